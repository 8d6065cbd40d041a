// SPDX-License-Identifier: MIT
// The device inspection of the C++ layer: the sysfs walk over a made-up
// sysfs, descriptor classes, ACL entries and who they let in, udev rule
// lines, udev's record of a device, and this process's own hold of a file.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "zansdk_devices.hpp"

namespace {

// The helpers build throwaway directory trees, binary descriptor blobs and ACL values, and the
// tests feed these to the zansdk inspection functions and compare the results with fixed
// expectations. A TempDir plays sysfs, udev's run directory or a plain folder of files, which
// works because those functions take the path they read from. add_device writes through a TempDir,
// while descriptors and acl_value build on bytes. A test writes its files before it calls the
// function that reads them, and the tree goes away with the TempDir.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array. It
    // returns a pointer into that array, and the assignment to path_ copies the text before the
    // array goes out of scope.
    char pattern[] = "/tmp/zansdk-devices-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  // Writes `text` to `name` below the directory, making its directories.
  void write(const std::string& name, const std::string& text) const {
    // The slash added here means rfind finds one even for a plain name such as "mb". For
    // "1-2/serial" the part before the last slash ends in "1-2", and that directory is made first
    // because ofstream does not create directories.
    const std::string file = path_ + "/" + name;
    std::filesystem::create_directories(file.substr(0, file.rfind('/')));
    // The stream is a temporary, so the file is flushed and closed when the statement ends and can
    // be read at once. An existing file is replaced, which lets a test write the same name twice.
    std::ofstream(file, std::ios::binary) << text;
  }

 private:
  std::string path_;
};

// The values are ints so that 0xff can be listed without a narrowing error. Appending one char at
// a time keeps zero bytes, where building from a C string would stop at the first.
std::string bytes(std::initializer_list<int> values) {
  std::string text;
  for (int v : values) text += static_cast<char>(v);
  return text;
}

// A device descriptor of class `device_class`, then a configuration with
// one interface per class in `interfaces`.
std::string descriptors(int device_class, std::initializer_list<int> interfaces) {
  // The class is byte 4 of the 18. The ids in here are 0x1209 and 0x0001, low byte first, whatever
  // ids add_device writes to the text files beside the blob.
  std::string blob =
      bytes({18, 1, 0, 2, device_class, 0, 0, 64, 0x09, 0x12, 1, 0, 0, 1, 0, 0, 0, 1});
  // The total length in bytes 2 and 3 stays zero, so no expected result can depend on it. Byte 4
  // is the number of interfaces.
  blob += bytes({9, 2, 0, 0, static_cast<int>(interfaces.size()), 1, 0, 0x80, 50});
  int number = 0;
  // The interface class is byte 5 of these nine. The endpoint count is zero, so the next interface
  // follows directly.
  for (int c : interfaces) blob += bytes({9, 4, number++, 0, 0, c, 0, 0, 0});
  return blob;
}

// `ids` is four hex digits, a colon and the product: "1209:0001" splits into "1209" and "0001".
// The text attributes end in a newline as in sysfs, but the descriptors are binary and get none.
void add_device(const TempDir& sys, const std::string& name, const std::string& ids,
                const std::string& speed, const std::string& blob, int bus, int address) {
  sys.write(name + "/idVendor", ids.substr(0, 4) + "\n");
  sys.write(name + "/idProduct", ids.substr(5) + "\n");
  sys.write(name + "/speed", speed + "\n");
  sys.write(name + "/busnum", std::to_string(bus) + "\n");
  sys.write(name + "/devnum", std::to_string(address) + "\n");
  sys.write(name + "/descriptors", blob);
}

TEST(UsbDevices, EveryDeviceWithItsNodeSpeedAndClassInterfacesLeftOut) {
  TempDir sys;
  add_device(sys, "usb1", "1d6b:0002", "480", descriptors(9, {9}), 1, 1);
  add_device(sys, "1-2", "1209:0001", "12", descriptors(0, {0xff}), 1, 3);
  add_device(sys, "1-1.4", "046d:c52b", "1.5", descriptors(0, {3, 3}), 1, 12);
  sys.write("1-2/serial", "ZC-000001\n");
  sys.write("1-2:1.0/idVendor", "ffff\n");  // an interface: never a device
  sys.write("1-2:1.0/bInterfaceClass", "ff\n");

  // The devices were added in another order than they are expected back: the result is sorted by
  // name as text, so "1-1.4" comes before "1-2" and "usb1" is last.
  const auto devices = zansdk::usb_devices(sys.path());
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].name, "1-1.4");
  // Bus and address are padded to three digits, so bus 1 and address 12 become 001/012.
  EXPECT_EQ(devices[0].node, "/dev/bus/usb/001/012");
  EXPECT_EQ(devices[0].speed_mbps, 1.5);
  EXPECT_FALSE(devices[0].vendor_specific);
  EXPECT_EQ(devices[1].name, "1-2");
  EXPECT_EQ(devices[1].id_text(), "1209:0001");
  EXPECT_EQ(devices[1].serial, "ZC-000001");
  EXPECT_EQ(devices[1].speed_mbps, 12);
  EXPECT_TRUE(devices[1].vendor_specific);
  // The build ids are compile-time macros, so the expected value is worked out from them and the
  // test holds for a build with other ids.
  EXPECT_EQ(devices[1].has_build_ids(),
            ZAN_USB_VENDOR_ID == 0x1209 && ZAN_USB_PRODUCT_ID == 0x0001);
  EXPECT_EQ(devices[2].name, "usb1");
  EXPECT_FALSE(devices[2].vendor_specific);
}

TEST(UsbDevices, VendorSpecificFromTheDeviceClassOrAnyInterface) {
  const struct {
    std::string blob;
    bool vendor_specific;
  } cases[] = {
      {descriptors(0xff, {}), true},
      {descriptors(0, {3, 0xff}), true},  // the second interface
      {descriptors(0, {3, 8}), false},
      {descriptors(9, {9}), false},
      // Cut short in the interface, or a zero length that would never end.
      {descriptors(0, {0xff}).substr(0, 30), false},
      {descriptors(0, {}) + bytes({0, 4, 0, 0, 0, 0xff}), false},
      {"", false},
  };
  // In the cut case the blob is 18 + 9 + 9 = 36 bytes and the class of the interface is byte 32,
  // so keeping 30 bytes loses it. In the zero-length case the 0xff sits where a class would be,
  // but the walk has to stop before it. A failing blob is printed with its bytes escaped.
  for (const auto& c : cases)
    EXPECT_EQ(zansdk::descriptors_vendor_specific(c.blob), c.vendor_specific)
        << testing::PrintToString(c.blob);
}

// The value is a four-byte version, then eight bytes per entry: tag, permissions and id, each low
// byte first. An id of 0x12345 is stored as 45 23 01 00.
std::string acl_value(std::initializer_list<zansdk::AclEntry> entries) {
  std::string value = bytes({2, 0, 0, 0});
  for (const auto& e : entries)
    value += bytes({e.tag & 0xff, e.tag >> 8, e.perm & 0xff, e.perm >> 8,
                    static_cast<int>(e.id & 0xff), static_cast<int>((e.id >> 8) & 0xff),
                    static_cast<int>((e.id >> 16) & 0xff), static_cast<int>(e.id >> 24)});
  return value;
}

TEST(NodeAccess, AclEntriesAsTheKernelStoresThem) {
  using E = zansdk::AclEntry;
  const auto acl = zansdk::parse_acl(acl_value({{E::user_obj, 6, 0},
                                                {E::user, 6, 0x12345},
                                                {E::group_obj, 6, 0},
                                                {E::mask, 6, 0},
                                                {E::other, 0, 0}}));
  ASSERT_EQ(acl.size(), 5u);
  EXPECT_EQ(acl[1].tag, E::user);
  EXPECT_EQ(acl[1].id, 0x12345u);
  // The id is printed in decimal, 0x12345 being 74565. The entries without an id of their own
  // leave that field out.
  EXPECT_EQ(zansdk::acl_text(acl), "user::rw-,user:74565:rw-,group::rw-,mask::rw-,other::---");
  // One entry makes 4 + 8 = 12 bytes. Nine bytes end inside the entry, and the whole value is then
  // refused instead of giving a partial entry.
  EXPECT_TRUE(zansdk::parse_acl(acl_value({{E::user_obj, 6, 0}}).substr(0, 9)).empty());
  EXPECT_TRUE(zansdk::parse_acl(bytes({1, 0, 0, 0})).empty()) << "only version 2";
}

TEST(NodeAccess, GrantedByFollowsThePosixAclCheck) {
  using E = zansdk::AclEntry;
  const uid_t me = 1000, owner = 0;
  const gid_t mine = 1000, plugdev = 46, other_group = 20;
  // Builds a character device node owned by uid 0, with the permission bits, group and ACL that a
  // case needs.
  auto node = [&](mode_t mode, gid_t group, std::vector<E> acl) {
    zansdk::NodeAccess n;
    n.mode = S_IFCHR | mode;
    n.owner = owner;
    n.group = group;
    n.acl = std::move(acl);
    return n;
  };
  // Access here means both reading and writing. Under the mask, the named user's 6 is cut by mask
  // 4 to 4, which is read only, so the answer is empty even though the user is also in the owning
  // group. Expected names come from user_name and group_name, so the cases hold whatever accounts
  // the machine has.
  const struct {
    const char* what;
    zansdk::NodeAccess node;
    uid_t uid;
    std::vector<gid_t> groups;
    std::string expected;
  } cases[] = {
      {"others", node(0666, plugdev, {}), me, {mine}, "others"},
      {"the owning group",
       node(0660, plugdev, {}),
       me,
       {mine, plugdev},
       "group " + zansdk::group_name(plugdev)},
      {"not in the group", node(0660, plugdev, {}), me, {mine}, ""},
      {"the owner's entry decides", node(0066, plugdev, {}), owner, {plugdev}, ""},
      // A matching group that denies is not passed over for others.
      {"a denying group", node(0606, plugdev, {}), me, {plugdev}, ""},
      {"a named user",
       node(0660, plugdev,
            {{E::user_obj, 6, 0},
             {E::user, 6, me},
             {E::group_obj, 6, 0},
             {E::mask, 6, 0},
             {E::other, 0, 0}}),
       me,
       {mine},
       "ACL user:" + zansdk::user_name(me)},
      {"a named user under the mask",
       node(0640, plugdev,
            {{E::user_obj, 6, 0},
             {E::user, 6, me},
             {E::group_obj, 4, 0},
             {E::mask, 4, 0},
             {E::other, 0, 0}}),
       me,
       {mine, plugdev},
       ""},
      {"a named group",
       node(0660, other_group,
            {{E::user_obj, 6, 0},
             {E::group_obj, 0, 0},
             {E::group, 6, plugdev},
             {E::mask, 6, 0},
             {E::other, 0, 0}}),
       me,
       {mine, plugdev},
       "ACL group:" + zansdk::group_name(plugdev)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zansdk::granted_by(c.node, c.uid, c.groups), c.expected) << c.what;
}

TEST(UdevRule, TheLineForTheDeviceAndWhatItSets) {
  // The comment line carries the same ids with another group, so a parser that read it as a rule
  // could report "wrong". The next two literals are one rule line.
  const std::string ours =
      "# comment: ATTR{idVendor}==\"1209\", ATTR{idProduct}==\"0001\", GROUP=\"wrong\"\n"
      "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"1209\", "
      "ATTR{idProduct}==\"0001\", TAG+=\"uaccess\", GROUP=\"plugdev\", MODE=\"0660\"\n";
  auto rule = zansdk::parse_udev_rule("/etc/udev/rules.d/70-zansdk.rules", ours, 0x1209, 0x0001);
  EXPECT_TRUE(rule.matches);
  EXPECT_EQ(rule.group, "plugdev");
  EXPECT_EQ(rule.mode, "0660");
  EXPECT_TRUE(rule.uaccess);
  EXPECT_EQ(rule.path, "/etc/udev/rules.d/70-zansdk.rules");
  // The ids differ from the rule in one digit each, first the product and then the vendor, so both
  // have to match.
  EXPECT_FALSE(zansdk::parse_udev_rule("", ours, 0x1209, 0x0002).matches);
  EXPECT_FALSE(zansdk::parse_udev_rule("", ours, 0x1208, 0x0001).matches);

  // A hand-written rule: ATTRS, upper-case hex, a pattern, no uaccess.
  rule = zansdk::parse_udev_rule("",
                                 "SUBSYSTEMS==\"usb\", ATTRS{idVendor}==\"ABCD\", "
                                 "ATTRS{idProduct}==\"00[0-9]*\", MODE=\"0666\"\n",
                                 0xabcd, 0x0042);
  // The pattern 00[0-9]* fits "0042": the two zeros, the digit 4, then anything. "ABCD" has to
  // match 0xabcd although the case differs.
  EXPECT_TRUE(rule.matches);
  EXPECT_EQ(rule.mode, "0666");
  EXPECT_EQ(rule.group, "");
  EXPECT_FALSE(rule.uaccess);
}

TEST(UdevState, RunningProcessedAndTags) {
  TempDir sys, run;
  add_device(sys, "1-2", "1209:0001", "480", descriptors(0, {0xff}), 1, 3);
  sys.write("1-2/dev", "189:2\n");
  // at() throws on an empty list, which fails the test here instead of reading past the end.
  const auto device = zansdk::usb_devices(sys.path()).at(0);

  auto state = zansdk::udev_state(device, run.path());
  EXPECT_FALSE(state.running);
  EXPECT_FALSE(state.processed);
  // The control file is what makes udev count as running. The data file is named after the "189:2"
  // in the device's dev file, with c for a character device, and makes it count as processed.
  run.write("control", "");
  run.write("data/c189:2", "I:123\nE:ID_VENDOR=x\nG:uaccess\nG:seat\nQ:uaccess\n");
  state = zansdk::udev_state(device, run.path());
  EXPECT_TRUE(state.running);
  EXPECT_TRUE(state.processed);
  // The tags come from the G lines in file order. The Q line names uaccess again and must not add
  // a third entry.
  EXPECT_EQ(state.tags, (std::vector<std::string>{"uaccess", "seat"}));
}

TEST(NodeOpenHere, WhileThisProcessHoldsTheFile) {
  TempDir dir;
  dir.write("node", "");
  const std::string node = dir.path() + "/node";
  EXPECT_FALSE(zansdk::node_open_here(node));
  {
    // The stream keeps the file open until the block ends, and the check after the block relies on
    // its destructor closing it.
    std::ifstream held(node);
    EXPECT_TRUE(zansdk::node_open_here(node));
    // write closes the file again, so this one exists but is not held, which shows that the answer
    // is for the file asked about.
    dir.write("other", "");
    EXPECT_FALSE(zansdk::node_open_here(dir.path() + "/other"));
  }
  EXPECT_FALSE(zansdk::node_open_here(node));
}

TEST(UsbfsMemory, TheLimitAsTheKernelGivesIt) {
  TempDir dir;
  dir.write("mb", "16\n");
  EXPECT_EQ(zansdk::usbfs_memory_mb(dir.path() + "/mb"), 16ul);
  dir.write("mb", "0\n");
  EXPECT_EQ(zansdk::usbfs_memory_mb(dir.path() + "/mb"), 0ul);
  EXPECT_FALSE(zansdk::usbfs_memory_mb(dir.path() + "/none"));
  // A whole frame read at once never holds more than one transfer.
  EXPECT_LT(zansdk::usbfs_read_charge(size_t{1} << 30), size_t{16} << 20);
  // One transfer is charged more than its data bytes alone, so the comparison is strict.
  EXPECT_GT(zansdk::usbfs_read_charge(ZANSDK_READ_TRANSFER_BYTES),
            size_t{ZANSDK_READ_TRANSFER_BYTES});
}

}  // namespace

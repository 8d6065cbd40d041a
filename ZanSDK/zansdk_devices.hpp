// SPDX-License-Identifier: MIT
// zansdk_devices.hpp: the USB devices with the camera's identifiers, as the
// system lists them (sysfs), why none could be opened, in a sentence that
// names the fix, and which programs hold them (/proc); then, for a doctor,
// every USB device and what stands between this user and it (node access,
// udev, usbfs memory). Part of the C++ layer (zansdk.hpp); Linux only.
#ifndef ZANSDK_DEVICES_HPP
#define ZANSDK_DEVICES_HPP

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ZanSDK.h"

namespace zansdk {

// The library's udev rule file, and the directories udev reads rules
// from, the first one winning for a name.
inline constexpr char kUdevRuleName[] = "70-zansdk.rules";

inline const std::vector<std::string>& udev_rule_dirs() {
  static const std::vector<std::string> dirs = {"/etc/udev/rules.d", "/run/udev/rules.d",
                                                "/usr/local/lib/udev/rules.d",
                                                "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};
  return dirs;
}

namespace detail {

struct UsbDevice {
  std::string name;  // sysfs name, e.g. 1-2
  std::string node;  // /dev/bus/usb/BBB/DDD
};

inline std::string read_attribute(const std::string& dir, const char* attribute) {
  std::ifstream in(dir + "/" + attribute);
  std::string value;
  std::getline(in, value);
  return value;
}

inline std::string hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value & 0xFFFFu);
  return text;
}

// The devices with the camera's identifiers, from sysfs (as libusb sees them).
inline std::vector<UsbDevice> matching_devices() {
  std::vector<UsbDevice> found;
  const std::string root = "/sys/bus/usb/devices";
  DIR* dir = opendir(root.c_str());
  if (!dir) return found;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string path = root + "/" + entry->d_name;
    if (read_attribute(path, "idVendor") != hex4(ZAN_USB_VENDOR_ID) ||
        read_attribute(path, "idProduct") != hex4(ZAN_USB_PRODUCT_ID))
      continue;
    UsbDevice device{entry->d_name, ""};
    const std::string bus = read_attribute(path, "busnum");
    const std::string address = read_attribute(path, "devnum");
    if (!bus.empty() && !address.empty()) {
      char node[64];
      std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", std::atoi(bus.c_str()),
                    std::atoi(address.c_str()));
      device.node = node;
    }
    found.push_back(device);
  }
  closedir(dir);
  return found;
}

inline bool is_file(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The udev rule installed under this program's own prefix (PREFIX/bin/..
// /lib/udev/rules.d), where udev may not read it; "" when there is none.
inline std::string rule_under_own_prefix() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  std::string dir(exe, static_cast<size_t>(n));
  dir = dir.substr(0, dir.rfind('/'));
  const std::string path = dir.substr(0, dir.rfind('/')) + "/lib/udev/rules.d/" + kUdevRuleName;
  return is_file(path) ? path : "";
}

// Where the udev rule is, and what to do about it.
inline std::string rule_advice() {
  const std::string then =
      " run 'udevadm control --reload' and re-plug the camera; on a headless machine also add"
      " your user to the group plugdev.";
  for (const std::string& dir : udev_rule_dirs()) {
    const std::string path = dir + "/" + kUdevRuleName;
    if (is_file(path)) return "The udev rule " + path + " is installed:" + then;
  }
  const std::string beside = rule_under_own_prefix();
  if (!beside.empty()) return "Copy the udev rule " + beside + " to /etc/udev/rules.d," + then;
  return std::string("Install the udev rule ") + kUdevRuleName +
         " (package libzansdk0, or 'cmake --install') into /etc/udev/rules.d," + then;
}

inline std::string ids_text() { return hex4(ZAN_USB_VENDOR_ID) + ":" + hex4(ZAN_USB_PRODUCT_ID); }

// The process that started `pid` (0 when unknown).
inline int parent_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // "PID (COMM) STATE PPID ...": COMM may hold spaces and parentheses.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  char state = 0;
  int parent = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) return 0;
  return parent;
}

// What the descriptor `link` (/proc/PID/fd/N) is to `node` (`wanted` its
// stat): the device itself (a character device with its numbers), the
// node's own file (an emulated node: a FIFO, as zansim makes), or neither.
// A descriptor counts only when its link ends in the node's path (an
// emulator keeps its nodes below another root); that text is read first,
// as a stat of every descriptor could wait on a file system that does not
// answer.
enum class Descriptor { other, device, node_file };
inline Descriptor descriptor_of(const std::string& link, const std::string& node,
                                const struct stat& wanted) {
  char target[4096];
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0 || static_cast<size_t>(n) < node.size() ||
      std::string(target + n - node.size(), target + n) != node)
    return Descriptor::other;
  struct stat seen {};
  if (stat(link.c_str(), &seen) != 0) return Descriptor::other;
  if (S_ISCHR(seen.st_mode))
    return S_ISCHR(wanted.st_mode) && seen.st_rdev == wanted.st_rdev ? Descriptor::device
                                                                     : Descriptor::other;
  return seen.st_dev == wanted.st_dev && seen.st_ino == wanted.st_ino ? Descriptor::node_file
                                                                      : Descriptor::other;
}

}  // namespace detail

// A process that has a device open: its PID and name (/proc/PID/comm).
struct Holder {
  int pid = 0;
  std::string name;
};

// The processes other than this one that have `node` open, from the
// descriptors in /proc/*/fd: those of other users only when this one may
// read them (root, or the same user). A descriptor counts when it is the
// node (detail::descriptor_of). An emulated node is held by the emulator
// that started this process as well: there, processes that started this one
// are left out; a real device node's holders are named whoever they are.
inline std::vector<Holder> node_holders(const std::string& node) {
  std::vector<Holder> holders;
  struct stat wanted {};
  if (node.empty() || stat(node.c_str(), &wanted) != 0) return holders;
  const int self = static_cast<int>(getpid());
  std::set<int> ancestors;
  for (int pid = detail::parent_of(self); pid > 1 && ancestors.insert(pid).second;
       pid = detail::parent_of(pid)) {
  }
  DIR* proc = opendir("/proc");
  if (!proc) return holders;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    const std::string fds = std::string("/proc/") + entry->d_name + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (!dir) continue;  // gone, or another user's
    bool holds = false;
    while (!holds) {
      const dirent* fd = readdir(dir);
      if (!fd) break;
      if (fd->d_name[0] == '.') continue;
      const auto kind = detail::descriptor_of(fds + "/" + fd->d_name, node, wanted);
      holds = kind == detail::Descriptor::device ||
              (kind == detail::Descriptor::node_file && !ancestors.count(static_cast<int>(pid)));
    }
    closedir(dir);
    if (!holds) continue;
    Holder holder;
    holder.pid = static_cast<int>(pid);
    holder.name = detail::read_attribute(std::string("/proc/") + entry->d_name, "comm");
    holders.push_back(holder);
  }
  closedir(proc);
  return holders;
}

// The processes other than this one that hold a device with the camera's
// identifiers, in PID order, each once.
inline std::vector<Holder> camera_holders() {
  std::vector<Holder> holders;
  std::set<int> seen;
  for (const auto& device : detail::matching_devices())
    for (Holder& holder : node_holders(device.node))
      if (seen.insert(holder.pid).second) holders.push_back(std::move(holder));
  std::sort(holders.begin(), holders.end(),
            [](const Holder& a, const Holder& b) { return a.pid < b.pid; });
  return holders;
}

// "zancam, PID 4242" for each holder, joined with "; "; "" for none.
inline std::string holders_text(const std::vector<Holder>& holders) {
  std::string text;
  for (const Holder& holder : holders) {
    if (!text.empty()) text += "; ";
    text += (holder.name.empty() ? std::string("PID ") : holder.name + ", PID ") +
            std::to_string(holder.pid);
  }
  return text;
}

// "in use by another program", naming the programs that hold a camera
// where /proc tells them: "in use by another program (zancam, PID 4242)".
inline std::string in_use_words() {
  const std::string holders = holders_text(camera_holders());
  return "in use by another program" + (holders.empty() ? "" : " (" + holders + ")");
}

// "1209:0001": the identifiers this build looks for.
inline std::string usb_id_text() { return detail::ids_text(); }

// Why zanOpen found nothing, as one sentence: no device with the camera's
// identifiers (then it names them, and zansim for trying without a camera),
// or devices that are present but cannot be opened (then it names the udev
// rule).
inline std::string no_camera_reason() {
  using namespace detail;
  const auto devices = matching_devices();
  if (devices.empty())
    return "no camera found: no USB device " + ids_text() +
           " is attached (without a camera, run the program under the simulated one: zansim -- "
           "COMMAND)";
  std::string nodes;
  bool denied = false;
  for (const auto& d : devices) {
    if (!nodes.empty()) nodes += ", ";
    nodes += d.node.empty() ? d.name : d.node;
    if (!d.node.empty() && access(d.node.c_str(), R_OK | W_OK) != 0) denied = true;
  }
  return "no camera found: USB device " + ids_text() + " is present (" + nodes +
         ") but cannot be opened" +
         (denied ? ": permission denied. " : ", most likely for lack of permission. ") +
         rule_advice();
}

// When fewer than the devices with the camera's identifiers were opened: one
// sentence saying how many could not be opened and naming the udev rule;
// otherwise "".
inline std::string unopened_note(size_t opened) {
  using namespace detail;
  const size_t present = matching_devices().size();
  if (present <= opened) return "";
  if (opened == ZAN_MAX_CAMERAS)
    return std::to_string(present - opened) + " more USB device(s) " + ids_text() +
           " present but not opened: the library opens at most " + std::to_string(ZAN_MAX_CAMERAS) +
           " cameras at once";
  return std::to_string(present - opened) + " more USB device(s) " + ids_text() +
         " present but not opened, most likely for lack of permission. " + rule_advice();
}

}  // namespace zansdk

// ---------------------------------------------------------------------------
// What stands between this user and a USB device: every USB device sysfs
// lists, who may open a device node and why, which processes hold it, what
// udev made of it, and the kernel's usbfs memory limit. Facts only; a
// program such as 'zancam doctor' turns them into advice.

#include <fnmatch.h>
#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>

namespace zansdk {

// One USB device (not an interface) as sysfs describes it.
struct UsbDeviceFacts {
  std::string name;  // sysfs name: "1-2", "1-2.4"; "usb1" for a root hub
  std::string path;  // its sysfs directory
  std::string node;  // /dev/bus/usb/BBB/DDD; "" when sysfs does not say
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  // Its string descriptors as the kernel read them; "" for none.
  std::string manufacturer;
  std::string product;
  std::string serial;
  double speed_mbps = 0;  // negotiated: 1.5, 12, 480, 5000, ...; 0 unknown
  // The device's class, or the class of one of its interfaces, is 0xff
  // (vendor-specific), as a camera with its own protocol has it.
  bool vendor_specific = false;

  // "1209:0001"
  std::string id_text() const { return detail::hex4(vendor_id) + ":" + detail::hex4(product_id); }
  // It carries the identifiers this build looks for.
  bool has_build_ids() const {
    return vendor_id == ZAN_USB_VENDOR_ID && product_id == ZAN_USB_PRODUCT_ID;
  }
};

namespace detail {

inline std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline uint16_t parse_hex4(const std::string& text) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 16);
  return (end == text.c_str() || value > 0xFFFF) ? 0 : static_cast<uint16_t>(value);
}

}  // namespace detail

// Whether a raw descriptor blob (sysfs "descriptors": the device
// descriptor, then each configuration with its interfaces) names the
// vendor-specific class 0xff for the device or for any interface.
inline bool descriptors_vendor_specific(const std::string& blob) {
  constexpr size_t kDeviceDescriptor = 18;
  constexpr uint8_t kInterface = 4;
  constexpr uint8_t kVendorClass = 0xff;
  auto byte = [&blob](size_t at) { return static_cast<uint8_t>(blob[at]); };
  if (blob.size() < kDeviceDescriptor || byte(1) != 1) return false;
  if (byte(4) == kVendorClass) return true;
  for (size_t at = kDeviceDescriptor; at + 2 <= blob.size();) {
    const size_t length = byte(at);
    if (length < 2 || at + length > blob.size()) break;
    if (byte(at + 1) == kInterface && length >= 9 && byte(at + 5) == kVendorClass) return true;
    at += length;
  }
  return false;
}

// Every USB device under `root` (sysfs), sorted by name.
inline std::vector<UsbDeviceFacts> usb_devices(const std::string& root = "/sys/bus/usb/devices") {
  std::vector<UsbDeviceFacts> found;
  DIR* dir = opendir(root.c_str());
  if (!dir) return found;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // Interfaces are "1-2:1.0"; devices have idVendor.
    if (name[0] == '.' || name.find(':') != std::string::npos) continue;
    const std::string path = root + "/" + name;
    const std::string vendor = detail::read_attribute(path, "idVendor");
    if (vendor.empty()) continue;
    UsbDeviceFacts device;
    device.name = name;
    device.path = path;
    device.vendor_id = detail::parse_hex4(vendor);
    device.product_id = detail::parse_hex4(detail::read_attribute(path, "idProduct"));
    device.manufacturer = detail::read_attribute(path, "manufacturer");
    device.product = detail::read_attribute(path, "product");
    device.serial = detail::read_attribute(path, "serial");
    const std::string speed = detail::read_attribute(path, "speed");
    device.speed_mbps = speed.empty() ? 0 : std::strtod(speed.c_str(), nullptr);
    const std::string bus = detail::read_attribute(path, "busnum");
    const std::string address = detail::read_attribute(path, "devnum");
    if (!bus.empty() && !address.empty()) {
      char node[64];
      std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", std::atoi(bus.c_str()),
                    std::atoi(address.c_str()));
      device.node = node;
    }
    device.vendor_specific =
        descriptors_vendor_specific(detail::read_whole_file(path + "/descriptors"));
    found.push_back(std::move(device));
  }
  closedir(dir);
  std::sort(found.begin(), found.end(),
            [](const UsbDeviceFacts& a, const UsbDeviceFacts& b) { return a.name < b.name; });
  return found;
}

// ---- Speed ----

// The most a bulk endpoint carries per second at a negotiated speed, in
// bytes: at full speed 19 packets of 64 bytes per 1 ms frame, at high speed
// 13 of 512 per 125 us microframe, at SuperSpeed a tenth of the line rate
// (8b/10b coding); 0 at low speed, which has no bulk endpoints.
constexpr double kHighSpeedMbps = 480;
inline double bulk_bytes_per_second(double speed_mbps) {
  if (speed_mbps < 12) return 0;
  if (speed_mbps < kHighSpeedMbps) return 19.0 * 64 * 1000;
  if (speed_mbps < 5000) return 13.0 * 512 * 8000;
  return speed_mbps * 1e6 / 10;
}

// "high speed (480 Mbit/s)"
inline std::string speed_text(double speed_mbps) {
  const char* name = speed_mbps <= 0               ? "unknown speed"
                     : speed_mbps < 12             ? "low speed"
                     : speed_mbps < kHighSpeedMbps ? "full speed"
                     : speed_mbps < 5000           ? "high speed"
                     : speed_mbps < 10000          ? "SuperSpeed"
                                                   : "SuperSpeed+";
  if (speed_mbps <= 0) return name;
  char text[64];
  std::snprintf(text, sizeof text, "%s (%g Mbit/s)", name, speed_mbps);
  return text;
}

// ---- Who may open a node ----

// One entry of a POSIX access ACL, as the kernel stores it in the extended
// attribute system.posix_acl_access.
struct AclEntry {
  enum Tag : uint16_t {
    user_obj = 0x01,
    user = 0x02,
    group_obj = 0x04,
    group = 0x08,
    mask = 0x10,
    other = 0x20,
  };
  uint16_t tag = 0;
  uint16_t perm = 0;  // 4 read, 2 write, 1 execute
  uint32_t id = 0;    // the user or group of a user or group entry
};

// The entries of a system.posix_acl_access value (version 2, then 8 bytes
// per entry, little-endian); empty for anything else.
inline std::vector<AclEntry> parse_acl(const std::string& value) {
  auto le = [&value](size_t at, size_t bytes) {
    uint32_t v = 0;
    for (size_t i = 0; i < bytes; ++i)
      v |= uint32_t{static_cast<uint8_t>(value[at + i])} << (8 * i);
    return v;
  };
  std::vector<AclEntry> entries;
  if (value.size() < 4 || (value.size() - 4) % 8 != 0 || le(0, 4) != 2) return entries;
  for (size_t at = 4; at < value.size(); at += 8)
    entries.push_back(AclEntry{static_cast<uint16_t>(le(at, 2)),
                               static_cast<uint16_t>(le(at + 2, 2)), le(at + 4, 4)});
  return entries;
}

inline std::string user_name(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name;
  return std::to_string(uid);
}

inline std::string group_name(gid_t gid) {
  group entry{};
  group* found = nullptr;
  char buffer[8192];
  if (getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found) return found->gr_name;
  return std::to_string(gid);
}

// The group of this name, if the system has it.
inline std::optional<gid_t> group_id(const std::string& name) {
  group entry{};
  group* found = nullptr;
  char buffer[8192];
  if (getgrnam_r(name.c_str(), &entry, buffer, sizeof buffer, &found) == 0 && found)
    return found->gr_gid;
  return std::nullopt;
}

// "rw-"
inline std::string perm_text(unsigned perm) {
  return std::string(perm & 4 ? "r" : "-") + (perm & 2 ? "w" : "-") + (perm & 1 ? "x" : "-");
}

// The ACL as getfacl writes it, entries separated by commas:
// "user::rw-,user:alice:rw-,group::rw-,mask::rw-,other::---".
inline std::string acl_text(const std::vector<AclEntry>& acl) {
  std::string text;
  for (const AclEntry& e : acl) {
    if (!text.empty()) text += ",";
    switch (e.tag) {
      case AclEntry::user_obj:
        text += "user::";
        break;
      case AclEntry::user:
        text += "user:" + user_name(e.id) + ":";
        break;
      case AclEntry::group_obj:
        text += "group::";
        break;
      case AclEntry::group:
        text += "group:" + group_name(e.id) + ":";
        break;
      case AclEntry::mask:
        text += "mask::";
        break;
      default:
        text += "other::";
        break;
    }
    text += perm_text(e.perm);
  }
  return text;
}

// What a device node is, and whether this process may open it for reading
// and writing, as libusb opens it.
struct NodeAccess {
  std::string node;
  int error = 0;  // errno of stat(2): ENOENT when there is no node; else 0
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  std::vector<AclEntry> acl;  // empty: no ACL beyond the mode
  bool may_open = false;      // access(2) grants read and write
  int denied = 0;             // errno of access(2) when it does not

  // "crw-rw----"
  std::string mode_text() const {
    const char type = S_ISCHR(mode)    ? 'c'
                      : S_ISBLK(mode)  ? 'b'
                      : S_ISDIR(mode)  ? 'd'
                      : S_ISFIFO(mode) ? 'p'
                                       : '-';
    return type + perm_text((mode >> 6) & 7) + perm_text((mode >> 3) & 7) + perm_text(mode & 7) +
           (acl.empty() ? "" : "+");
  }
};

inline NodeAccess node_access(const std::string& node) {
  NodeAccess access_facts;
  access_facts.node = node;
  struct stat info {};
  if (stat(node.c_str(), &info) != 0) {
    access_facts.error = errno;
    return access_facts;
  }
  access_facts.mode = info.st_mode;
  access_facts.owner = info.st_uid;
  access_facts.group = info.st_gid;
  char value[1024];
  const ssize_t size = getxattr(node.c_str(), "system.posix_acl_access", value, sizeof value);
  if (size > 0) access_facts.acl = parse_acl(std::string(value, static_cast<size_t>(size)));
  access_facts.may_open = access(node.c_str(), R_OK | W_OK) == 0;
  if (!access_facts.may_open) access_facts.denied = errno;
  return access_facts;
}

// Which part of the node's permissions gives read and write to a user
// `uid` with `groups`, by the POSIX ACL check (the owner entry, then a
// named-user entry, then any matching group entry, then others; named
// entries and the owning group limited by the mask): "owner", "ACL
// user:NAME", "group NAME", "ACL group:NAME", "others"; "" when none does.
// Root's override is left to the caller.
inline std::string granted_by(const NodeAccess& node, uid_t uid, const std::vector<gid_t>& groups) {
  constexpr unsigned kReadWrite = 6;
  auto grants = [](unsigned perm) { return (perm & kReadWrite) == kReadWrite; };
  unsigned owner = (node.mode >> 6) & 7, owning_group = (node.mode >> 3) & 7,
           others = node.mode & 7;
  unsigned mask = 7;
  for (const AclEntry& e : node.acl) {
    if (e.tag == AclEntry::user_obj) owner = e.perm;
    if (e.tag == AclEntry::group_obj) owning_group = e.perm;
    if (e.tag == AclEntry::other) others = e.perm;
    if (e.tag == AclEntry::mask) mask = e.perm;
  }
  if (uid == node.owner) return grants(owner) ? "owner" : "";
  for (const AclEntry& e : node.acl)
    if (e.tag == AclEntry::user && e.id == uid)
      return grants(e.perm & mask) ? "ACL user:" + user_name(uid) : "";
  auto member = [&groups](gid_t gid) {
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
  };
  bool matched = false;
  if (member(node.group)) {
    matched = true;
    if (grants(owning_group & mask)) return "group " + group_name(node.group);
  }
  for (const AclEntry& e : node.acl) {
    if (e.tag != AclEntry::group || !member(e.id)) continue;
    matched = true;
    if (grants(e.perm & mask)) return "ACL group:" + group_name(e.id);
  }
  if (matched) return "";
  return grants(others) ? "others" : "";
}

// This user, and its groups in this process and in the group database: a
// user added to a group is in it only from the next login on.
struct UserGroups {
  uid_t uid = 0;
  std::string name;
  std::vector<gid_t> process;  // effective group, then the supplementary ones
  std::vector<gid_t> account;  // primary group, then those /etc/group lists
};

inline UserGroups user_groups() {
  UserGroups user;
  user.uid = geteuid();
  user.name = user_name(user.uid);
  user.process.push_back(getegid());
  const int count = getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> supplementary(static_cast<size_t>(count));
    const int got = getgroups(count, supplementary.data());
    for (int i = 0; i < got; ++i)
      if (supplementary[static_cast<size_t>(i)] != getegid())
        user.process.push_back(supplementary[static_cast<size_t>(i)]);
  }
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(user.uid, &entry, buffer, sizeof buffer, &found) == 0 && found) {
    int size = 64;
    for (int attempt = 0; attempt < 4; ++attempt) {
      std::vector<gid_t> groups(static_cast<size_t>(size));
      int n = size;
      if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) >= 0) {
        groups.resize(static_cast<size_t>(n));
        user.account = groups;
        break;
      }
      size = n > size ? n : size * 4;
    }
  }
  return user;
}

// ---- This process's own hold ----

// Whether this process has `node` open (a camera it opened, say); see
// node_holders for the others.
inline bool node_open_here(const std::string& node) {
  struct stat wanted {};
  if (node.empty() || stat(node.c_str(), &wanted) != 0) return false;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return false;
  bool found = false;
  while (!found) {
    const dirent* fd = readdir(dir);
    if (!fd) break;
    if (fd->d_name[0] != '.')
      found = detail::descriptor_of(std::string("/proc/self/fd/") + fd->d_name, node, wanted) !=
              detail::Descriptor::other;
  }
  closedir(dir);
  return found;
}

// ---- udev ----

// The library's udev rule as udev reads it, and what its line for a
// device sets.
struct UdevRule {
  std::string path;
  bool matches = false;  // a line matches the device's identifiers
  std::string group;     // what that line sets: GROUP=, MODE=, TAG+="uaccess"
  std::string mode;
  bool uaccess = false;
};

namespace detail {

// The value of KEY=="value", KEY="value" or KEY+="value" in a rule line.
inline std::optional<std::string> rule_value(const std::string& line, const std::string& key,
                                             const char* op) {
  const std::string wanted = key + op + "\"";
  size_t at = 0;
  while ((at = line.find(wanted, at)) != std::string::npos) {
    // Not the tail of a longer key ("ATTRS" holds no "ATTR{" but "MODE" could be a suffix).
    if (at == 0 || line[at - 1] == ' ' || line[at - 1] == ',' || line[at - 1] == '\t') {
      const size_t start = at + wanted.size();
      const size_t end = line.find('"', start);
      if (end != std::string::npos) return line.substr(start, end - start);
    }
    at += wanted.size();
  }
  return std::nullopt;
}

inline bool id_matches(const std::optional<std::string>& pattern, uint16_t id) {
  if (!pattern) return false;
  std::string lower = *pattern;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return fnmatch(lower.c_str(), hex4(id).c_str(), 0) == 0;
}

}  // namespace detail

// What the rule text `text` (of file `path`) sets for a device with these
// identifiers: the first line matching idVendor and idProduct (ATTR or
// ATTRS, glob patterns allowed).
inline UdevRule parse_udev_rule(const std::string& path, const std::string& text, uint16_t vendor,
                                uint16_t product) {
  UdevRule rule;
  rule.path = path;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    auto attribute = [&line](const char* name) {
      auto value = detail::rule_value(line, std::string("ATTR{") + name + "}", "==");
      return value ? value : detail::rule_value(line, std::string("ATTRS{") + name + "}", "==");
    };
    if (!detail::id_matches(attribute("idVendor"), vendor) ||
        !detail::id_matches(attribute("idProduct"), product))
      continue;
    rule.matches = true;
    rule.group = detail::rule_value(line, "GROUP", "=").value_or("");
    rule.mode = detail::rule_value(line, "MODE", "=").value_or("");
    rule.uaccess = detail::rule_value(line, "TAG", "+=").value_or("") == "uaccess";
    break;
  }
  return rule;
}

// The library's rule file (70-zansdk.rules) that udev reads, with what it
// sets for these identifiers; nullopt when none is installed.
inline std::optional<UdevRule> installed_udev_rule(uint16_t vendor, uint16_t product) {
  for (const std::string& dir : udev_rule_dirs()) {
    const std::string path = dir + "/" + kUdevRuleName;
    if (detail::is_file(path))
      return parse_udev_rule(path, detail::read_whole_file(path), vendor, product);
  }
  return std::nullopt;
}

// What udev knows of a device node.
struct UdevState {
  bool running = false;           // udev runs here (its control socket exists)
  bool processed = false;         // its database holds the device: udev handled it
  std::vector<std::string> tags;  // the device's tags, e.g. "uaccess", "seat"
};

inline UdevState udev_state(const UsbDeviceFacts& device, const std::string& run = "/run/udev") {
  UdevState state;
  state.running = access((run + "/control").c_str(), F_OK) == 0;
  const std::string dev = detail::read_attribute(device.path, "dev");
  if (dev.empty()) return state;
  std::ifstream in(run + "/data/c" + dev);
  std::string line;
  while (std::getline(in, line)) {
    state.processed = true;
    if (line.size() > 2 && (line.compare(0, 2, "G:") == 0 || line.compare(0, 2, "Q:") == 0) &&
        std::find(state.tags.begin(), state.tags.end(), line.substr(2)) == state.tags.end())
      state.tags.push_back(line.substr(2));
  }
  return state;
}

// This process's login session as logind records it: uaccess gives the
// user of the active session on a local seat an ACL on the node.
struct LoginSeat {
  bool known = false;  // logind has a record of the session
  std::string session;
  std::string seat;  // "" for a session without seat (SSH, a service)
  bool active = false;
};

inline LoginSeat login_seat(const std::string& sessions = "/run/systemd/sessions") {
  LoginSeat login;
  const char* id = std::getenv("XDG_SESSION_ID");
  std::string session = id ? id : "";
  if (session.empty()) {
    // The audit session, which logind's session id follows.
    session = detail::read_attribute("/proc/self", "sessionid");
    if (session == "4294967295") session.clear();
  }
  if (session.empty() || session.find('/') != std::string::npos) return login;
  std::ifstream in(sessions + "/" + session);
  std::string line;
  while (std::getline(in, line)) {
    login.known = true;
    if (line.compare(0, 5, "SEAT=") == 0) login.seat = line.substr(5);
    if (line.compare(0, 7, "ACTIVE=") == 0) login.active = line.substr(7) == "1";
  }
  login.session = session;
  return login;
}

// ---- usbfs memory ----

// The kernel's limit of usbfs transfer memory in MiB (0: none); nullopt
// when the kernel does not say.
inline std::optional<unsigned long> usbfs_memory_mb(
    const std::string& path = "/sys/module/usbcore/parameters/usbfs_memory_mb") {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::strtoul(text.c_str(), nullptr, 10);
}

// The usbfs memory that the reads of a frame of `frame_bytes` hold at once:
// one transfer of at most ZANSDK_READ_TRANSFER_BYTES, plus the kernel's
// bookkeeping for its URBs (without scatter-gather libusb makes one URB per
// 16 KiB; each costs well under 512 bytes of it).
inline size_t usbfs_read_charge(size_t frame_bytes) {
  const size_t transfer = std::min<size_t>(frame_bytes, ZANSDK_READ_TRANSFER_BYTES);
  return transfer + (transfer / 16384 + 1) * 512;
}

}  // namespace zansdk

#endif  // ZANSDK_DEVICES_HPP

// SPDX-License-Identifier: MIT
// zancam doctor: everything between this user and the camera, each finding
// with what to do about it. The facts come from the C++ layer
// (zansdk_devices.hpp, zansdk_session.hpp); the advice is written here.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "options.hpp"
#include "zansdk_session.hpp"

namespace zancam {

namespace {

// The exit statuses promised here are produced at the end of run_doctor, where too small a usbfs
// limit also counts as having no usable camera.
const char kDoctorHelp[] =
    "Usage: zancam doctor\n"
    "\n"
    "Looks at everything between you and the camera and says, for each finding,\n"
    "what to do about it: the USB devices with the identifiers this build looks\n"
    "for (when there are none, the devices that could be the camera); whether you\n"
    "may open each one's device node, and if not why (mode, group, ACL, your\n"
    "groups, the udev rule and whether udev applied it); which program holds a\n"
    "camera; the USB speed; the kernel's usbfs memory limit against the frame;\n"
    "and the model, firmware and build of each camera it can open.\n"
    "It changes nothing. Exit status: 0 when a camera is usable, 1 when none is.\n";

// The usbfs limit is given in units of this size, while USB rates and frame sizes in show_speed
// are printed in decimal megabytes (1e6).
constexpr double kMiB = 1024.0 * 1024.0;

// Printed findings: "ok:", "warning:" or "problem:", then details and fixes.
struct Report {
  // A finding is indented by two spaces, its details and fixes by four, so callers must print the
  // finding first for the rest to line up under it. Texts are passed as arguments to "%s", never
  // as the format, so a percent sign in a device or program name does no harm.
  void ok(const std::string& text) const { std::printf("  ok: %s\n", text.c_str()); }
  void warning(const std::string& text) const { std::printf("  warning: %s\n", text.c_str()); }
  void problem(const std::string& text) const { std::printf("  problem: %s\n", text.c_str()); }
  void detail(const std::string& text) const { std::printf("    %s\n", text.c_str()); }
  void fix(const std::string& text) const { std::printf("    fix: %s\n", text.c_str()); }
};

// The pattern must contain exactly one conversion for a double. Output beyond 63 characters is cut
// off by snprintf.
std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// Short times keep two decimals and longer ones none: 3.456 gives "3.46 s", 42.3 gives "42 s".
std::string seconds_text(double seconds) {
  return format(seconds < 10 ? "%.2f s" : "%.0f s", seconds);
}

std::string mib_text(double bytes) { return format("%.1f MiB", bytes / kMiB); }

// Commands an ordinary user runs through sudo; root runs them as they are.
std::string as_root(const std::string& command) {
  // Tests the effective user ID, the one that decides permissions, so the commands come without
  // sudo when the program itself was started through it.
  return geteuid() == 0 ? command : "sudo " + command;
}

std::string groups_text(const std::vector<gid_t>& groups) {
  std::string text;
  for (gid_t gid : groups) text += (text.empty() ? "" : ", ") + zansdk::group_name(gid);
  return text.empty() ? "none" : text;
}

bool member(const std::vector<gid_t>& groups, gid_t gid) {
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// What became of one camera that zanOpen opened.
struct Opened {
  size_t index = 0;
  std::string device;  // sysfs name of its device, "" when not known
  // Set last, after identity, serial and frame size have all been read without an error; the other
  // fields have meaning only as far as the reading got.
  bool usable = false;
  bool in_use = false;
  // The library's words for the error that ended the reading. Stays empty for a camera that was
  // already marked in use when it was discovered.
  std::string failure;
  zansdk::Identity identity;
  std::string serial;
  size_t frame_bytes = 0;  // the largest frame: the whole sensor unbinned
};

// Returns the sysfs names of those devices whose node this process has open at the moment.
// open_cameras takes such a snapshot before and after each close and compares the two.
std::vector<std::string> open_here(const std::vector<zansdk::UsbDeviceFacts>& devices) {
  std::vector<std::string> names;
  for (const auto& d : devices)
    if (!d.node.empty() && zansdk::node_open_here(d.node)) names.push_back(d.name);
  return names;
}

// Opens every camera, asks each for its identity, and closes them one by
// one: the node this process stops holding at each close is that camera's,
// which ties each handle to its device exactly.
std::vector<Opened> open_cameras(const std::vector<zansdk::UsbDeviceFacts>& devices) {
  std::vector<Opened> opened;
  std::vector<zansdk::Camera> cameras = zansdk::discover();
  // Taken while the handles from discover() are still open; it is the baseline for the first
  // close.
  std::vector<std::string> held = open_here(devices);
  for (size_t i = 0; i < cameras.size(); ++i) {
    Opened o;
    o.index = i;
    if (cameras[i].in_use()) {
      o.in_use = true;
    } else {
      try {
        // The session takes the camera over and lives only inside this try block, so it is gone
        // again before the snapshot below, whether or not a read threw.
        zansdk::Session session(std::move(cameras[i]));
        o.identity = session.identity();
        o.serial = session.serial();
        // The first factor is size_t, so the whole product is computed in that type. Two bytes are
        // counted for each pixel: 1000 x 1000 pixels give 2,000,000 bytes.
        o.frame_bytes = size_t{session.params().width} * session.params().height * 2;
        o.usable = true;
      } catch (const zansdk::Error& e) {
        // A camera can also turn out to be in use only at this point, so the flag is taken from
        // the error and the camera is then reported like one found busy at discovery.
        o.in_use = e.in_use();
        o.failure = e.words();
      }
    }
    cameras[i].close();
    const std::vector<std::string> still = open_here(devices);
    std::vector<std::string> closed;
    for (const auto& name : held)
      if (std::find(still.begin(), still.end(), name) == still.end()) closed.push_back(name);
    // Only an unambiguous result is used. If no node disappeared, or several did, device stays
    // empty and run_doctor lists the camera at the end as one whose device is not known.
    if (closed.size() == 1) o.device = closed[0];
    // The next camera is compared with the nodes open now; against the first snapshot, the nodes
    // closed so far would be counted again.
    held = still;
    opened.push_back(o);
  }
  return opened;
}

// The way to make udev apply the rule to a camera already plugged in.
std::string trigger_command(const zansdk::UsbDeviceFacts& device) {
  // The rules are reloaded first, because a trigger before that would replay the add event under
  // the old ones; "&&" stops if the reload fails. The match is by vendor and product, so all
  // attached devices with these identifiers are processed again.
  return as_root("udevadm control --reload-rules") + " && " +
         as_root("udevadm trigger --action=add --subsystem-match=usb --attr-match=idVendor=" +
                 zansdk::detail::hex4(device.vendor_id) +
                 " --attr-match=idProduct=" + zansdk::detail::hex4(device.product_id)) +
         " (or unplug the camera and plug it in again)";
}

// The access a rule gives by hand, where no udev applies it.
std::string by_hand(const std::string& group, const std::string& mode, const std::string& node) {
  // Changes the group first and then the mode, so the group permissions are opened for the
  // intended group and not for the one the node had before.
  return as_root("chgrp " + group + " " + node) + " && " + as_root("chmod " + mode + " " + node) +
         " (until the camera is plugged in again)";
}

// Why this user may not open the node, and the fix: the rule first, then
// whether udev applied it, then the user's groups and seat.
void explain_denied(const Report& report, const zansdk::UsbDeviceFacts& device,
                    const zansdk::NodeAccess& node, const zansdk::UserGroups& user) {
  // Reports the denial once, then goes down a chain of causes and returns at the first that
  // applies: no matching rule, a group that does not exist, no running udev, a rule not yet
  // applied, and last the user's own membership or seat. Each step relies on the earlier ones
  // being ruled out, so their order matters.
  const std::string acl = node.acl.empty() ? "no ACL" : "ACL " + zansdk::acl_text(node.acl);
  report.problem("you (" + user.name + ") may not open " + node.node + ": " + node.mode_text() +
                 " " + zansdk::user_name(node.owner) + ":" + zansdk::group_name(node.group) + ", " +
                 acl + "; your groups: " + groups_text(user.process));
  const zansdk::UdevState udev = zansdk::udev_state(device);
  const std::string no_udev =
      "udev does not run here (no /run/udev/control), so nothing applies a rule: in a "
      "container, give access on the host";
  // Two different cases lead into the next block: no rule file at all (empty optional), and a file
  // that has no line for this device. They need different fixes, which is why rule is tested again
  // inside.
  const auto rule = zansdk::installed_udev_rule(device.vendor_id, device.product_id);
  if (!rule || !rule->matches) {
    if (!rule) {
      std::string dirs;
      for (const auto& dir : zansdk::udev_rule_dirs()) dirs += (dirs.empty() ? "" : ", ") + dir;
      report.detail(std::string("the udev rule ") + zansdk::kUdevRuleName +
                    " is not installed (udev reads " + dirs + ")");
      // When a rule file lies under the library's own installation prefix, copying it to where
      // udev looks is enough; otherwise the user is sent to the package or the install step. The
      // trigger is appended only where udev runs to obey it.
      const std::string beside = zansdk::detail::rule_under_own_prefix();
      report.fix((beside.empty() ? "install the package libzansdk0 (or '" +
                                       as_root("cmake --install BUILD_DIR") + "')"
                                 : as_root("cp " + beside + " /etc/udev/rules.d/")) +
                 (udev.running ? ", then " + trigger_command(device) : std::string()));
    } else {
      report.detail("the udev rule " + rule->path + " has no line for " + device.id_text() +
                    ": it was built for another camera");
      report.fix("build and install libzansdk for this camera (cmake -DZAN_USB_VENDOR_ID=" +
                 zansdk::detail::hex4(device.vendor_id) +
                 " -DZAN_USB_PRODUCT_ID=" + zansdk::detail::hex4(device.product_id) +
                 ", or scripts/build-debs.sh --usb-id " + device.id_text() + ")" +
                 (udev.running ? ", then " + trigger_command(device) : std::string()));
    }
    // Installing the rule has no effect without udev, so the access is also given by hand. There
    // is no matching rule to take values from, hence the fixed plugdev and 0660.
    if (!udev.running) {
      report.detail(no_udev);
      report.fix(by_hand("plugdev", "0660", node.node));
    }
    return;
  }
  // Lists only what the rule really sets, with separators that work from whichever part comes
  // first: "GROUP plugdev, MODE 0660, uaccess", or just "uaccess".
  std::string sets;
  if (!rule->group.empty()) sets += "GROUP " + rule->group;
  if (!rule->mode.empty()) sets += (sets.empty() ? "MODE " : ", MODE ") + rule->mode;
  if (rule->uaccess) sets += sets.empty() ? "uaccess" : ", uaccess";
  report.detail("the udev rule " + rule->path + " matches " + device.id_text() + " (" + sets + ")");
  // A rule without a group still needs one in the advice below, so plugdev stands in for it.
  const std::string group = rule->group.empty() ? "plugdev" : rule->group;

  // The rule's group, when it names one that exists.
  const std::optional<gid_t> found_group = zansdk::group_id(group);
  const bool has_group = found_group.has_value();
  // The 0 is a filler, and is root's group ID as well. It must not be used before the has_group
  // test below, which returns when the group was not found.
  const gid_t rule_gid = found_group.value_or(0);
  if (!has_group) {
    report.detail("the group " + group + " does not exist, so udev cannot give it the node");
    // The order counts: the group must exist before the user can be added and before udev can
    // assign it, and the new membership takes effect only with a new login.
    report.fix(as_root("groupadd --system " + group) + " && " +
               as_root("usermod -aG " + group + " " + user.name) +
               (udev.running ? ", then " + trigger_command(device) : std::string()) +
               ", then log out and in again");
    if (!udev.running) report.detail(no_udev);
    return;
  }
  if (!udev.running) {
    report.detail(no_udev);
    // The rule's own mode is used when it names one, so access given by hand equals what udev
    // would have set.
    report.fix(by_hand(group, rule->mode.empty() ? "0660" : rule->mode, node.node));
    return;
  }
  // Modes in rules are octal text: "0660" becomes 0660, or 432 in decimal. The 0 for an empty mode
  // is not compared, as the next statement checks for emptiness first.
  const unsigned long rule_mode =
      rule->mode.empty() ? 0 : std::strtoul(rule->mode.c_str(), nullptr, 8);
  // The rule counts as applied when udev has a record of the device and each thing the rule names
  // is found on the node; a group or mode it leaves out is not held against the node. The mask
  // 07777 drops the file type, which st_mode carries along with the permission bits.
  const bool applied = udev.processed && (rule->group.empty() || node.group == rule_gid) &&
                       (rule->mode.empty() || (node.mode & 07777) == rule_mode);
  if (!applied) {
    report.detail("udev has not applied it to this node (" + node.mode_text() + " " +
                  zansdk::group_name(node.group) +
                  (udev.processed ? "" : "; udev has no record of the device") + ")");
    report.fix(trigger_command(device));
    return;
  }
  // The rule is in force: the user lacks the group or the seat.
  if (rule->uaccess) {
    // uaccess works through an ACL for the user of an active local seat. With such a seat the
    // missing ACL is the surprise to report; without one, only the group can help.
    const zansdk::LoginSeat login = zansdk::login_seat();
    if (login.known && !login.seat.empty() && login.active)
      report.detail("this session is active on seat " + login.seat +
                    ", yet the node has no ACL for you: is systemd-logind running?");
    else
      report.detail(
          "uaccess gives the node to the user at the machine's own screen and keyboard; this "
          "session has no local seat (SSH, a service, a container), so the group " +
          group + " is the way");
  }
  // account holds the groups the user is entered in, user.process those this process runs with.
  // Being in the first while access is still denied means the login predates the change, so a
  // second usermod would not help.
  if (member(user.account, rule_gid)) {
    report.detail("you are in the group " + group +
                  ", but only from your next login on: this session started before");
    report.fix("log out and in again (or run 'newgrp " + group + "' in this shell)");
  } else {
    report.fix(as_root("usermod -aG " + group + " " + user.name) + ", then log out and in again");
  }
}

// Names the processes that hold the node and builds the kill command from them. Each PID is added
// with a space before it, so 12 and 34 become "kill 12 34". When none is found, the holder may
// belong to another user, whose open files an ordinary user cannot inspect; hence the advice to
// run as root.
void show_holders(const Report& report, const zansdk::UsbDeviceFacts& device) {
  const std::vector<zansdk::Holder> holders = zansdk::node_holders(device.node);
  std::string pids;
  for (const auto& holder : holders) {
    report.detail("held by " + (holder.name.empty() ? "a program" : holder.name) + " (PID " +
                  std::to_string(holder.pid) + ")");
    pids += " " + std::to_string(holder.pid);
  }
  if (!pids.empty())
    report.fix("end the program that holds it, or have it let go of the camera ('kill" + pids +
               "' ends it)");
  else
    report.fix("no program of yours holds " + device.node + ": run '" + as_root("zancam doctor") +
               "' to see another user's");
}

// Handles the speed from best known to worst: unknown, high speed or better, a speed without bulk
// transfers, and finally one that works but slowly. A frame_bytes of 0 means the size is unknown
// and leaves out the read time.
void show_speed(const Report& report, const zansdk::UsbDeviceFacts& device, size_t frame_bytes) {
  const double speed = device.speed_mbps;
  if (speed <= 0) {
    report.detail("the USB speed is unknown (sysfs has no speed for " + device.name + ")");
    return;
  }
  if (speed >= zansdk::kHighSpeedMbps) {
    report.ok("USB " + zansdk::speed_text(speed));
    return;
  }
  const double rate = zansdk::bulk_bytes_per_second(speed);
  const std::string fix =
      "plug the camera straight into a USB 2.0 or faster port, with a short cable known to be "
      "good, not through a USB 1.1 hub";
  // Must come before the division by rate below. USB low speed has no bulk transfers, so there is
  // no slower reading to estimate, only a problem to report.
  if (rate <= 0) {
    report.problem("USB " + zansdk::speed_text(speed) +
                   ": at this speed there is no bulk "
                   "transfer, and the camera cannot send images");
    report.fix(fix);
    return;
  }
  std::string cost = "at most " + format("%.1f", rate / 1e6) + " MB/s";
  if (frame_bytes) {
    // Both times are lower bounds, since they divide by the highest rate the bus can reach. At
    // 1,000,000 bytes a second, a frame of 2,000,000 bytes gives "2.00 s".
    const double slow = static_cast<double>(frame_bytes) / rate;
    const double fast =
        static_cast<double>(frame_bytes) / zansdk::bulk_bytes_per_second(zansdk::kHighSpeedMbps);
    cost += ": a full frame (" + format("%.1f", static_cast<double>(frame_bytes) / 1e6) +
            " MB) takes at least " + seconds_text(slow) + " to read, against " +
            seconds_text(fast) + " at high speed";
  }
  report.warning("USB " + zansdk::speed_text(speed) + ", below high speed (480 Mbit/s): " + cost);
  report.fix(fix);
}

// The order of the tests matters: a camera whose opening failed because it is in use may have
// failure text as well, and being in use is the more helpful thing to say.
void show_camera(const Report& report, const Opened& camera) {
  if (camera.usable) {
    report.ok("camera " + std::to_string(camera.index) + ": model " +
              std::to_string(camera.identity.model) + ", firmware " +
              zansdk::firmware_text(camera.identity.firmware_version) + ", build " +
              std::to_string(camera.identity.build_number) + ", serial " +
              (camera.serial.empty() ? "none" : camera.serial));
  } else if (camera.in_use) {
    report.problem("camera " + std::to_string(camera.index) + " is in use by another program");
  } else {
    report.problem("camera " + std::to_string(camera.index) + " opened, but " + camera.failure);
    report.fix("unplug the camera and plug it in again; check its power supply");
  }
}

// Why zanOpen did not open a device this user may open.
std::string open_failure(const std::string& node) {
  // Tries the open directly to obtain the system's reason, which the library's camera list does
  // not give. An empty result means the node opened fine just now, so the caller has no reason to
  // add. The descriptor is closed at once to leave the device free.
  const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  close(fd);
  return "";
}

// Returns false when no full frame fits the limit.
bool show_usbfs_memory(const Report& report, const std::vector<Opened>& cameras) {
  // Judges the limit by the largest frame among the usable cameras and by how many there are,
  // since usbfs has one limit for all devices together. An unknown limit, no limit or an unknown
  // frame size returns true: none of them shows that a camera cannot be read.
  size_t frame = 0;
  size_t usable = 0;
  for (const auto& c : cameras)
    if (c.usable) frame = std::max(frame, c.frame_bytes), ++usable;
  const auto limit = zansdk::usbfs_memory_mb();
  std::printf("USB transfer memory (usbfs):\n");
  const std::string path = "/sys/module/usbcore/parameters/usbfs_memory_mb";
  if (!limit) {
    report.detail("the kernel's limit is unknown here (" + path + " cannot be read)");
    return true;
  }
  if (*limit == 0) {
    report.ok("usbfs_memory_mb is 0: no limit");
    return true;
  }
  if (!frame) {
    report.detail("usbfs_memory_mb is " + std::to_string(*limit) +
                  "; with no camera open, the frame it must hold is unknown");
    return true;
  }
  // The charge is what the kernel counts for the read as the library splits it up, not the bare
  // frame size, so it comes from the library's own helper.
  const double need = static_cast<double>(zansdk::usbfs_read_charge(frame));
  const double have = static_cast<double>(*limit) * kMiB;
  // Truncation gives the number of whole frames that fit: a limit of 16 MiB and a need of 6 MiB
  // give 2. frame is not 0 here, as that case returned above.
  const size_t room = static_cast<size_t>(have / need);
  const std::string facts = "usbfs_memory_mb is " + std::to_string(*limit) +
                            "; a full frame, read as the library reads it (transfers of up to " +
                            mib_text(ZANSDK_READ_TRANSFER_BYTES) + "), holds " + mib_text(need) +
                            " at once";
  const unsigned long wanted =
      static_cast<unsigned long>(
          (need * static_cast<double>(std::max<size_t>(usable, 1)) / kMiB + 15) / 16) *
      16;
  const std::string fix = "echo " + std::to_string(wanted) + " | " + as_root("tee " + path) +
                          "; to keep it, add usbcore.usbfs_memory_mb=" + std::to_string(wanted) +
                          " to the kernel command line";
  // Not even one camera can read a full frame, which is the only case that returns false and makes
  // run_doctor report no usable camera.
  if (room == 0) {
    report.problem(facts +
                   ", more than the limit: such reads fail (\"out of memory for the transfer\")");
    report.fix(fix);
    return false;
  }
  // One camera at a time still works, so this is a warning and the result stays true.
  if (room < usable) {
    report.warning(facts + ": room for " + std::to_string(room) + " of the " +
                   std::to_string(usable) + " cameras reading at once");
    report.fix(fix);
  } else {
    report.ok(facts + ": room for " + std::to_string(room) + " camera(s) reading at once");
  }
  return true;
}

}  // namespace

// Collects the facts first and prints them device by device: access to the node, USB speed, then
// the camera opened through it. Cameras that could not be matched to a device follow, then the
// memory limit. The count of usable cameras gathered on the way decides the exit status.
int run_doctor(int argc, char** argv) {
  if (print_help(argc, argv, kDoctorHelp)) return 0;
  Args args("doctor", argc, argv, 2, {});
  args.expect_positional(0, 0, "");
  const Report report;
  const zansdk::UserGroups user = zansdk::user_groups();
  std::printf("zancam %s looks for USB devices %s; you are %s (groups: %s)\n\n",
              ZANSDK_VERSION_STRING, zansdk::usb_id_text().c_str(), user.name.c_str(),
              groups_text(user.process).c_str());

  // The full list is kept beside the filtered one, because the devices with other identifiers are
  // the candidates to suggest when none matches.
  const std::vector<zansdk::UsbDeviceFacts> all = zansdk::usb_devices();
  std::vector<zansdk::UsbDeviceFacts> devices;
  for (const auto& d : all)
    if (d.has_build_ids()) devices.push_back(d);

  if (devices.empty()) {
    std::printf("USB devices %s:\n", zansdk::usb_id_text().c_str());
    report.problem("no USB device " + zansdk::usb_id_text() + " is attached");
    bool any = false;
    for (const auto& d : all) {
      // Only devices of vendor-specific class are suggested; keyboards, disks and the like declare
      // standard classes and would just clutter the list.
      if (!d.vendor_specific) continue;
      any = true;
      std::string words = d.manufacturer;
      if (!d.product.empty()) words += (words.empty() ? "" : " ") + d.product;
      report.detail("candidate: " + d.id_text() + " at " + d.name +
                    (words.empty() ? "" : " (" + words + ")") +
                    ", a device of vendor-specific class");
      report.fix("if it is your camera, build for its identifiers: cmake -DZAN_USB_VENDOR_ID=" +
                 zansdk::detail::hex4(d.vendor_id) +
                 " -DZAN_USB_PRODUCT_ID=" + zansdk::detail::hex4(d.product_id) +
                 ", or scripts/build-debs.sh --usb-id " + d.id_text() + " for the packages");
    }
    if (all.empty())
      report.detail(
          "this system shows no USB bus at all (nothing in /sys/bus/usb/devices): in "
          "a container or a virtual machine, pass the camera's USB device through");
    // any is still false when the system shows no USB devices at all, so this advice then follows
    // the one about containers.
    if (!any)
      report.fix(
          "plug the camera in and switch on its power, then run 'lsusb': its line "
          "shows 'ID vvvv:pppp', the identifiers to build with");
    std::printf("\nNo usable camera.\n");
    return 1;
  }

  // All cameras are opened and closed again in this one call, before any device is examined, so
  // the program's own handles do not show up as holders or get in the way of the open test below.
  const std::vector<Opened> cameras = open_cameras(devices);
  size_t usable = 0;
  std::vector<bool> shown(cameras.size(), false);
  for (const auto& device : devices) {
    std::string words = device.manufacturer;
    if (!device.product.empty()) words += (words.empty() ? "" : " ") + device.product;
    std::printf("Device %s (%s): %s%s%s\n", device.name.c_str(),
                device.node.empty() ? "no device node" : device.node.c_str(),
                device.id_text().c_str(), words.empty() ? "" : (" " + words).c_str(),
                device.serial.empty() ? "" : (", serial " + device.serial).c_str());
    const Opened* camera = nullptr;
    // Records which cameras have been matched, so the loop after this one prints just the others.
    // A camera with an empty device name matches nothing here. The pointer stays valid because the
    // vector is const.
    for (size_t i = 0; i < cameras.size(); ++i)
      if (cameras[i].device == device.name) camera = &cameras[i], shown[i] = true;

    size_t frame = camera ? camera->frame_bytes : 0;
    // Without a size of its own, the device borrows the first known one from another camera, so
    // the speed report can still give a read time. It stays 0 when no camera was read.
    for (const auto& c : cameras) frame = frame ? frame : c.frame_bytes;
    if (device.node.empty()) {
      report.problem("sysfs gives no bus number and address for " + device.name);
      show_speed(report, device, frame);
      continue;
    }
    const zansdk::NodeAccess node = zansdk::node_access(device.node);
    // An error means the node could not be examined, typically because it does not exist. It is
    // tested first since the permission fields mean nothing then.
    if (node.error) {
      report.problem(device.node + ": " + std::strerror(node.error));
      report.fix("udev creates the node when the device is added: " + trigger_command(device));
    } else if (!node.may_open) {
      explain_denied(report, device, node, user);
    } else {
      std::string via = zansdk::granted_by(node, user.uid, user.process);
      // Neither owner, group, ACL nor mode explains the access when via is empty, so it must come
      // from root or from a privilege of the process.
      if (via.empty()) via = user.uid == 0 ? "root" : "your privileges";
      report.ok("you may open it (" + node.mode_text() + " " + zansdk::user_name(node.owner) + ":" +
                zansdk::group_name(node.group) +
                (node.acl.empty() ? "" : ", ACL " + zansdk::acl_text(node.acl)) + "; through " +
                via + ")");
    }
    show_speed(report, device, frame);
    if (camera) {
      show_camera(report, *camera);
      if (camera->usable) ++usable;
      // Runs after open_cameras has let go of the node, so what it lists are other programs.
      if (camera->in_use) show_holders(report, device);
    } else if (!node.error && node.may_open) {
      // Reached when the user may open the node, yet no camera was matched to it. At the library's
      // maximum that is expected and needs no search for a cause; below it, the system's error and
      // the holders are shown.
      if (cameras.size() >= ZAN_MAX_CAMERAS) {
        report.problem("not opened: the library opens at most " + std::to_string(ZAN_MAX_CAMERAS) +
                       " cameras at once");
      } else {
        const std::string why = open_failure(device.node);
        report.problem("the library could not open it" + (why.empty() ? "" : ": " + why));
        show_holders(report, device);
      }
    }
  }
  // Cameras whose device could not be told (their node was not seen).
  for (size_t i = 0; i < cameras.size(); ++i) {
    if (shown[i]) continue;
    std::printf("Camera %zu (device not known):\n", i);
    show_camera(report, cameras[i]);
    if (cameras[i].usable) ++usable;
  }
  std::printf("\n");
  // When the limit cannot hold one full frame, reading fails even on cameras that opened well, so
  // all of them lose their usable status.
  if (!show_usbfs_memory(report, cameras)) usable = 0;
  std::printf("\n");
  if (usable == 0) {
    std::printf("No usable camera.\n");
    return 1;
  }
  // The total counts attached devices with the right identifiers, not opened cameras, so one that
  // was denied or busy lowers the ratio: "1 of 2". A single usable camera is enough for status 0.
  std::printf("%zu of %zu camera(s) usable.\n", usable, devices.size());
  return 0;
}

}  // namespace zancam

// SPDX-License-Identifier: MIT
// zansdk_devices.hpp: the USB devices with the camera's identifiers, as the
// system lists them (sysfs), why none could be opened, in a sentence that
// names the fix, and which programs hold them (/proc). Part of the C++ layer
// (zansdk.hpp); Linux only.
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

// Where the udev rule is, and what to do about it.
inline std::string rule_advice() {
  static const char kRule[] = "70-zansdk.rules";
  const std::string then =
      " run 'udevadm control --reload' and re-plug the camera; on a headless machine also add"
      " your user to the group plugdev.";
  for (const char* dir : {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d",
                          "/lib/udev/rules.d", "/usr/local/lib/udev/rules.d"}) {
    const std::string path = std::string(dir) + "/" + kRule;
    if (is_file(path)) return "The udev rule " + path + " is installed:" + then;
  }
  // Installed under another prefix, which udev does not read.
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    std::string dir(exe, static_cast<size_t>(n));
    dir = dir.substr(0, dir.rfind('/'));
    const std::string path = dir.substr(0, dir.rfind('/')) + "/lib/udev/rules.d/" + kRule;
    if (is_file(path)) return "Copy the udev rule " + path + " to /etc/udev/rules.d," + then;
  }
  return std::string("Install the udev rule ") + kRule +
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

}  // namespace detail

// A process that has a device open: its PID and name (/proc/PID/comm).
struct Holder {
  int pid = 0;
  std::string name;
};

// The processes other than this one that have `node` open, from the
// descriptors in /proc/*/fd: those of other users only when this one may
// read them (root, or the same user). A descriptor counts when it names the
// node's file (its link ends in the node's path: an emulator keeps its nodes
// below another root) and is the node: a character device with the node's
// device numbers, or the node's own file. The latter is an emulated node (a
// FIFO, as zansim makes), which the emulator that started this process holds
// as well: there, processes that started this one are left out; a real
// device node's holders are named whoever they are.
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
      const std::string link = fds + "/" + fd->d_name;
      char target[4096];
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      // The link's text first: a stat of every descriptor could wait on a
      // file system that does not answer.
      if (n <= 0 || static_cast<size_t>(n) < node.size() ||
          std::string(target + n - node.size(), target + n) != node)
        continue;
      struct stat seen {};
      if (stat(link.c_str(), &seen) != 0) continue;
      if (S_ISCHR(seen.st_mode))
        holds = S_ISCHR(wanted.st_mode) && seen.st_rdev == wanted.st_rdev;
      else
        holds = seen.st_dev == wanted.st_dev && seen.st_ino == wanted.st_ino &&
                !ancestors.count(static_cast<int>(pid));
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
// identifiers, or devices that are present but cannot be opened (then it
// names the udev rule).
inline std::string no_camera_reason() {
  using namespace detail;
  const auto devices = matching_devices();
  if (devices.empty()) return "no camera found: no USB device " + ids_text() + " is attached";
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

#endif  // ZANSDK_DEVICES_HPP

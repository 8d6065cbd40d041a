// SPDX-License-Identifier: MIT
// zansdk_devices.hpp: the USB devices with the camera's identifiers, as the
// system lists them (sysfs), and why none could be opened, in a sentence
// that names the fix. Part of the C++ layer (zansdk.hpp); Linux only.
#ifndef ZANSDK_DEVICES_HPP
#define ZANSDK_DEVICES_HPP

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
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

}  // namespace detail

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

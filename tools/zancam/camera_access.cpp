// SPDX-License-Identifier: MIT
#include "camera_access.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "options.hpp"

namespace zancam {
namespace {

struct UsbDevice {
  std::string name;  // sysfs name, e.g. 1-2
  std::string node;  // /dev/bus/usb/BBB/DDD
};

std::string read_attribute(const std::string& dir, const char* attribute) {
  std::ifstream in(dir + "/" + attribute);
  std::string value;
  std::getline(in, value);
  return value;
}

std::string hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value & 0xFFFFu);
  return text;
}

// The devices with the camera's identifiers, from sysfs (as libusb sees them).
std::vector<UsbDevice> matching_devices() {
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

bool is_file(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Where the udev rule is, and what to do about it.
std::string rule_advice() {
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

std::string ids_text() { return hex4(ZAN_USB_VENDOR_ID) + ":" + hex4(ZAN_USB_PRODUCT_ID); }

}  // namespace

std::string no_camera_reason() {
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

std::string unopened_note(size_t opened) {
  const size_t present = matching_devices().size();
  if (present <= opened) return "";
  if (opened == ZAN_MAX_CAMERAS)
    return std::to_string(present - opened) + " more USB device(s) " + ids_text() +
           " present but not opened: the library opens at most " + std::to_string(ZAN_MAX_CAMERAS) +
           " cameras at once";
  return std::to_string(present - opened) + " more USB device(s) " + ids_text() +
         " present but not opened, most likely for lack of permission. " + rule_advice();
}

std::vector<zansdk::Camera> open_all_cameras() {
  auto cameras = zansdk::discover();
  if (cameras.empty()) throw Failure(no_camera_reason());
  return cameras;
}

std::string serial_number(const zansdk::Camera& camera) {
  return camera.serial_number(camera.params());
}

std::string failure_text(const zansdk::Error& error) {
  // An I/O error on a device that has gone from the bus is an unplug.
  if (error.in_use() && matching_devices().empty()) return "camera unplugged";
  return error.words();
}

zansdk::Camera open_camera(const std::string& selector) {
  auto cameras = open_all_cameras();
  const bool is_index =
      !selector.empty() && selector.find_first_not_of("0123456789") == std::string::npos;
  if (is_index) {
    const unsigned long index = selector.size() > 3 ? ~0ul : std::stoul(selector);
    if (index >= cameras.size())
      throw Failure("camera " + selector + " not found: " + std::to_string(cameras.size()) +
                    " camera(s) attached (see 'zancam list')");
    if (cameras[index].in_use()) throw Failure("camera " + selector + " in use by another program");
    return std::move(cameras[index]);
  }
  size_t in_use = 0;
  for (auto& camera : cameras) {
    if (camera.in_use()) {
      ++in_use;
      continue;
    }
    if (serial_number(camera) == selector) return std::move(camera);
  }
  throw Failure("no camera with serial number '" + selector + "' among the " +
                std::to_string(cameras.size()) + " attached" +
                (in_use ? " (" + std::to_string(in_use) + " in use by another program)" : "") +
                " (see 'zancam list')");
}

}  // namespace zancam

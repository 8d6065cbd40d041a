// SPDX-License-Identifier: MIT
#include "camera_holder.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "zansdk_devices.hpp"

namespace zanalpaca {
namespace {

// Processes with the file `node` open: the same file, not the same name
// (a simulated camera's node lies in its testbed, with a name like every
// other testbed's).
std::vector<std::string> processes_with(const std::string& node) {
  std::vector<std::string> found;
  struct stat wanted {};
  if (stat(node.c_str(), &wanted) != 0) return found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  const std::string self = std::to_string(getpid());
  while (dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    const std::string fd_dir = "/proc/" + pid + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    if (!fds) continue;  // another user's process
    bool holds = false;
    while (dirent* fd = readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      struct stat open_file {};
      if (stat((fd_dir + "/" + fd->d_name).c_str(), &open_file) == 0 &&
          open_file.st_dev == wanted.st_dev && open_file.st_ino == wanted.st_ino) {
        holds = true;
        break;
      }
    }
    closedir(fds);
    if (!holds) continue;
    std::ifstream comm("/proc/" + pid + "/comm");
    std::string name;
    std::getline(comm, name);
    found.push_back((name.empty() ? "a program" : name) + " (process " + pid + ")");
  }
  closedir(proc);
  return found;
}

}  // namespace

bool serial_on_bus(const std::string& serial) {
  if (serial.empty()) return false;
  for (const auto& device : zansdk::detail::matching_devices())
    if (zansdk::detail::read_attribute("/sys/bus/usb/devices/" + device.name, "serial") == serial)
      return true;
  return false;
}

std::string camera_holders(const std::string& serial) {
  const auto devices = zansdk::detail::matching_devices();
  std::vector<std::string> nodes;
  for (const auto& device : devices) {
    if (device.node.empty()) continue;
    const std::string attribute =
        zansdk::detail::read_attribute("/sys/bus/usb/devices/" + device.name, "serial");
    if (!serial.empty() && attribute == serial) nodes.push_back(device.node);
  }
  if (nodes.empty() && devices.size() == 1 && !devices[0].node.empty())
    nodes.push_back(devices[0].node);
  std::string text;
  for (const auto& node : nodes)
    for (const auto& holder : processes_with(node)) text += (text.empty() ? "" : ", ") + holder;
  return text;
}

}  // namespace zanalpaca

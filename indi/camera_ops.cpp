// SPDX-License-Identifier: MIT
#include "camera_ops.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <vector>

#include "zansdk_session.hpp"

namespace zan_indi {
namespace {

struct FileId {
  dev_t device;
  ino_t inode;
  bool operator==(const FileId& other) const {
    return device == other.device && inode == other.inode;
  }
};

// Whether process `pid` has one of `nodes` open: its descriptors are
// compared by the file they lead to, so a node reached under another root
// (a test bed's) counts only when it is the same file.
bool holds_any(const std::string& pid, const std::vector<FileId>& nodes) {
  const std::string fd_dir = "/proc/" + pid + "/fd";
  DIR* dir = opendir(fd_dir.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    struct stat info {};
    if (stat((fd_dir + "/" + entry->d_name).c_str(), &info) != 0) continue;
    if (std::find(nodes.begin(), nodes.end(), FileId{info.st_dev, info.st_ino}) != nodes.end()) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

// This process and the ones that started it (indiserver, and in tests the
// camera simulator, which keeps the node open to serve it).
std::set<std::string> self_and_ancestors() {
  std::set<std::string> pids;
  for (pid_t pid = getpid(); pid > 1 && pids.insert(std::to_string(pid)).second;) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    pid_t parent = 0;
    while (std::getline(status, line))
      if (line.rfind("PPid:", 0) == 0) parent = static_cast<pid_t>(std::stol(line.substr(5)));
    pid = parent;
  }
  return pids;
}

}  // namespace

std::string camera_holders() {
  std::vector<FileId> nodes;
  for (const auto& device : zansdk::detail::matching_devices()) {
    struct stat info {};
    if (!device.node.empty() && stat(device.node.c_str(), &info) == 0)
      nodes.push_back(FileId{info.st_dev, info.st_ino});
  }
  if (nodes.empty()) return "";
  const std::set<std::string> ours = self_and_ancestors();
  std::string holders;
  DIR* proc = opendir("/proc");
  if (!proc) return "";
  while (dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos || ours.count(pid)) continue;
    if (!holds_any(pid, nodes)) continue;
    std::string name;
    std::getline(std::ifstream("/proc/" + pid + "/comm"), name);
    if (!holders.empty()) holders += ", ";
    holders += (name.empty() ? "a program" : name) + " (pid " + pid + ")";
  }
  closedir(proc);
  return holders;
}

}  // namespace zan_indi

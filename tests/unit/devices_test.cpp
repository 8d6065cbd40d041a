// SPDX-License-Identifier: MIT
// Which programs hold a device node, as the "in use by another program"
// messages and zancam doctor name them: real processes with the node open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "zansdk_devices.hpp"

namespace {

// A child process that opens `path`, takes the name `name` and keeps the
// file open until the parent lets it go.
class HoldingChild {
 public:
  HoldingChild(const std::string& path, const char* name) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      const int fd = open(path.c_str(), O_RDONLY);
      prctl(PR_SET_NAME, name);
      const char byte = fd >= 0 ? 1 : 0;
      (void)!write(ready[1], &byte, 1);
      char ignored;
      (void)!read(release[0], &ignored, 1);  // returns when the parent closes its end
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char byte = 0;
    opened_ = read(ready[0], &byte, 1) == 1 && byte == 1;
    close(ready[0]);
  }
  ~HoldingChild() {
    close(release_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  int pid() const { return pid_; }
  bool opened() const { return opened_; }

 private:
  int pid_ = -1;
  int release_ = -1;
  bool opened_ = false;
};

// In a child of this process: the PIDs node_holders(path) lists there,
// written to a pipe.
std::vector<int> holders_seen_by_a_child(const std::string& path) {
  int out[2];
  if (pipe(out) != 0) std::abort();
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    for (const auto& holder : zansdk::node_holders(path))
      (void)!write(out[1], &holder.pid, sizeof holder.pid);
    _exit(0);
  }
  close(out[1]);
  std::vector<int> found;
  int pid = 0;
  while (read(out[0], &pid, sizeof pid) == static_cast<ssize_t>(sizeof pid)) found.push_back(pid);
  close(out[0]);
  waitpid(child, nullptr, 0);
  return found;
}

class Holders : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/zansdk-holders-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    node_ = dir_ + "/002";
    other_ = dir_ + "/003";
    for (const auto& path : {node_, other_}) close(open(path.c_str(), O_CREAT | O_WRONLY, 0600));
  }
  void TearDown() override {
    unlink(node_.c_str());
    unlink(other_.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_, node_, other_;
};

TEST_F(Holders, NameEachOtherProcessWithTheNodeOpenButNotThisOne) {
  const int own = open(node_.c_str(), O_RDONLY);
  ASSERT_GE(own, 0);
  HoldingChild holder(node_, "zan-holder");
  ASSERT_TRUE(holder.opened());
  const auto holders = zansdk::node_holders(node_);
  ASSERT_EQ(holders.size(), 1u) << zansdk::holders_text(holders);
  EXPECT_EQ(holders[0].pid, holder.pid());
  EXPECT_EQ(holders[0].name, "zan-holder");
  EXPECT_EQ(zansdk::holders_text(holders), "zan-holder, PID " + std::to_string(holder.pid()));
  // The same name in another file, and a file nobody else holds.
  EXPECT_TRUE(zansdk::node_holders(other_).empty());
  EXPECT_TRUE(zansdk::node_holders(dir_ + "/missing").empty());
  close(own);
}

// A descriptor of a file that is not a character device is one of an
// emulated node, which the emulator that started the program holds as well:
// processes that started the caller are not holders there. For a real
// device node they are.
TEST_F(Holders, LeaveOutTheProcessesThatStartedTheCallerOnlyForAnEmulatedNode) {
  const int own = open(node_.c_str(), O_RDONLY);
  const int null = open("/dev/null", O_RDONLY);
  ASSERT_GE(own, 0);
  ASSERT_GE(null, 0);
  const int self = static_cast<int>(getpid());
  const std::vector<int> emulated = holders_seen_by_a_child(node_);
  EXPECT_EQ(std::count(emulated.begin(), emulated.end(), self), 0);
  const std::vector<int> device = holders_seen_by_a_child("/dev/null");
  EXPECT_EQ(std::count(device.begin(), device.end(), self), 1);
  close(null);
  close(own);
}

TEST(HoldersText, JoinsEachHolderAndSaysNothingForNone) {
  EXPECT_EQ(zansdk::holders_text({}), "");
  EXPECT_EQ(zansdk::holders_text({{12, "zancam"}, {345, ""}, {6, "indi_zan_ccd"}}),
            "zancam, PID 12; PID 345; indi_zan_ccd, PID 6");
}

}  // namespace

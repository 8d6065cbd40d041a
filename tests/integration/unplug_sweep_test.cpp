// SPDX-License-Identifier: MIT
// A whole capture session with the camera unplugged after each of its
// transfers in turn: discovery, parameters, cooler, clear, expose, readout,
// EEPROM write and read. Every call that completes before the unplug
// succeeds, the one it interrupts and every later one return 0, nothing
// waits for ever (the library sets no time limit), every handle closes, and
// the process holds no more descriptors at the end than before it opened
// the camera. Once with a small frame (one readout transfer), once with a 32 MiB
// frame (eight transfers of 4 MiB).
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "ZanSDK.h"
#include "sim_helpers.h"
#include "usbfs_testbed.h"

namespace {

// The files this process has open (a handle is an open device node); with
// `path`, only those on that file. Left out are event and timer descriptors,
// which the testbed's threads make as they start, and sockets: the preload
// joins each open node to the in-process testbed by a socket pair, which
// umockdev closes on its own threads, and after an unplug in the middle of
// an exchange not always.
int open_descriptors(const std::string& path = "") {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    const std::string name(target, static_cast<size_t>(length));
    if (name.rfind("anon_inode:", 0) == 0 || name.rfind("socket:", 0) == 0) continue;
    if (!path.empty() && name.find(path) == std::string::npos) continue;
    ++count;
  }
  closedir(dir);
  return count;
}

// "fd -> target" for each descriptor, for a failure message.
std::string descriptor_list() {
  std::string text;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return text;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    target[length > 0 ? length : 0] = '\0';
    text += std::string(entry->d_name) + " -> " + target + "\n";
  }
  closedir(dir);
  return text;
}

constexpr USHORT kEepromAddress = 200;  // outside the protected identity block
constexpr int kDiscoveryTransfers = 2;  // the model query of zanOpen

struct Frame {
  uint16_t width, height;
  int readout_transfers;  // 4 MiB per transfer
};

// One step of the session: its name, its transfers, and whether it succeeded.
struct Step {
  const char* name;
  int transfers;
  bool ok;
};

// The steps after discovery, on an open handle; stops at nothing, so the
// calls after an unplug are made too.
std::vector<Step> capture_session(HANDLE h, const Frame& frame) {
  std::vector<Step> steps;
  t_zanccd_params params{};
  steps.push_back({"parameters", 2, zanGetCameraParams(h, 0, &params) == 1});
  UCHAR status = 0;
  USHORT temperature = 0;
  steps.push_back({"cooler", 2, zanSetCooler(h, 1, 0xFC18, &status, &temperature) == 1});
  steps.push_back({"clear", 1, zanClearPixels(h, 0, 0) == 1});
  steps.push_back(
      {"expose", 1, zanExposePixels(h, 0, 0, 0, 0, frame.width, frame.height, 1, 1, 5) == 1});
  std::vector<USHORT> pixels(size_t{frame.width} * frame.height);
  steps.push_back({"readout", frame.readout_transfers,
                   zanReadPixels(h, pixels.data(), static_cast<ULONG>(pixels.size())) == 1});
  BYTE data[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  steps.push_back({"EEPROM write", 1, zanWriteEEPROM(h, kEepromAddress, 4, data, 0) == 1});
  BYTE back[4] = {};
  steps.push_back({"EEPROM read", 2, zanReadEEPROM(h, kEepromAddress, 4, back) == 1});
  return steps;
}

constexpr Frame kSmall{64, 48, 1};
constexpr Frame kLarge{4096, 4096, 8};  // 32 MiB

constexpr int session_transfers(const Frame& frame) {
  return kDiscoveryTransfers + 2 + 2 + 1 + 1 + frame.readout_transfers + 1 + 2;
}

struct Case {
  Frame frame;
  int unplug_after;  // transfers that complete before the camera is gone
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return (info.param.frame.width == kSmall.width ? std::string("SmallFrame") : "LargeFrame") +
         "AfterTransfer" + std::to_string(info.param.unplug_after);
}

std::vector<Case> every_transfer() {
  std::vector<Case> cases;
  for (const Frame& frame : {kSmall, kLarge})
    for (int n = 0; n <= session_transfers(frame); ++n) cases.push_back({frame, n});
  return cases;
}

class UnplugSweep : public ::testing::TestWithParam<Case> {};

TEST_P(UnplugSweep, CallsAfterTheUnplugFailAndEverythingIsReleased) {
  const Case c = GetParam();
  zansim::UsbfsTestbed bed(zantest::fast_clock());
  // The library's context, created by a first zanOpen, lives for the
  // process: counting starts after it and after the testbed has set up the
  // camera's node.
  HANDLE none[ZAN_MAX_CAMERAS] = {};
  ASSERT_EQ(zanOpen(none), 0);
  const size_t camera = bed.add_camera(zantest::sensor(c.frame.width, c.frame.height));
  const std::string node = bed.info(camera).devnode;
  // The testbed serves the node from a descriptor of its own, opened on its
  // worker thread.
  ASSERT_TRUE(zansim::UsbfsTestbed::eventually([&] { return open_descriptors(node) == 1; }));
  const int descriptors = open_descriptors();
  const std::string at_start = descriptor_list();
  bed.unplug_after(camera, static_cast<uint64_t>(c.unplug_after));

  // Without a time limit a lost transfer would block: the session runs on a
  // thread of its own, and a hang fails the test instead of stalling it.
  auto session = std::async(std::launch::async, [&] {
    std::vector<Step> steps;
    HANDLE handles[ZAN_MAX_CAMERAS] = {};
    const int opened = zanOpen(handles);
    steps.push_back({"discovery", kDiscoveryTransfers, opened == 1 && zanGetLastError() == 0});
    if (opened == 1) {
      for (const Step& step : capture_session(handles[0], c.frame)) steps.push_back(step);
    }
    for (int i = 0; i < opened; ++i) zanClose(handles[i]);
    return std::make_pair(opened, steps);
  });
  if (session.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the session hangs";
    std::_Exit(1);  // its thread cannot be joined
  }
  const auto [opened, steps] = session.get();
  EXPECT_LE(opened, 1);

  int done = 0;
  for (const Step& step : steps) {
    const bool before_unplug = done + step.transfers <= c.unplug_after;
    EXPECT_EQ(step.ok, before_unplug)
        << step.name << ", transfers " << done + 1 << " to " << done + step.transfers;
    done += step.transfers;
  }
  // A camera unplugged before discovery may be found and fail, or not be
  // found at all; once opened, every step of the session was made.
  if (opened == 1) {
    EXPECT_EQ(done, session_transfers(c.frame));
  }
  if (c.unplug_after >= kDiscoveryTransfers) {
    EXPECT_EQ(opened, 1);
  }

  // Every handle is closed: nothing but the testbed's own is open on the
  // camera's node.
  EXPECT_EQ(open_descriptors(node), 1);
  // Unplugged in any case. libusb reads a new device's sysfs files on its
  // own thread, so the count settles some time after the library's
  // descriptors are closed; a leaked one would keep it above the start.
  if (!bed.stats(camera).unplugged) bed.unplug(camera);
  const bool released = zansim::UsbfsTestbed::eventually(
      [&] {
        // Until libusb has seen the removal, it still lists the camera.
        HANDLE again[ZAN_MAX_CAMERAS] = {};
        const int found = zanOpen(again);
        for (int i = 0; i < found; ++i) zanClose(again[i]);
        return found == 0 && open_descriptors() <= descriptors;
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(released) << "at the start:\n" << at_start << "at the end:\n" << descriptor_list();
}

INSTANTIATE_TEST_SUITE_P(EveryTransfer, UnplugSweep, ::testing::ValuesIn(every_transfer()),
                         case_name);

}  // namespace

// SPDX-License-Identifier: MIT
// Faults on the USB path, through the library and the real libusb: unplug,
// stalled endpoints, short and over-long replies, a camera that never
// answers. Every blocking call is bounded by the test, never by a sleep.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "ZanSDK.h"
#include "sim_helpers.h"
#include "usbfs_testbed.h"

#ifndef ZANSDK_SECOND_PROGRAM
#error "ZANSDK_SECOND_PROGRAM names the helper program"
#endif

extern char** environ;

namespace {

using zantest::in_background;

using namespace std::chrono_literals;
using zantest::Bytes;

constexpr uint16_t kUntouched = 0xABCD;

class OneCamera : public ::testing::Test {
 protected:
  void open(zansim::TestbedOptions options = {},
            zansim::FirmwareConfig config = zantest::sensor(640, 480)) {
    bed_ = std::make_unique<zansim::UsbfsTestbed>(options);
    camera_ = bed_->add_camera(config);
    HANDLE handles[ZAN_MAX_CAMERAS] = {};
    ASSERT_EQ(zanOpen(handles), 1);
    h_ = handles[0];
  }
  void TearDown() override {
    if (h_ != nullptr) zanClose(h_);
  }

  // The camera's calls all report failure, touch no out-parameter, and none
  // of them blocks.
  void expect_every_call_fails() {
    EXPECT_EQ(zanReset(h_), 0);
    EXPECT_EQ(zanGetCameraModel(h_), 0);
    EXPECT_EQ(zanGetTimer(h_), 0u);
    EXPECT_EQ(zanClearPixels(h_, 0, 0), 0);
    t_zanccd_params params;
    std::memset(&params, 0x5a, sizeof params);
    t_zanccd_params before = params;
    EXPECT_EQ(zanGetCameraParams(h_, 0, &params), 0u);
    EXPECT_EQ(std::memcmp(&params, &before, sizeof params), 0);
    UCHAR status = 0x77;
    USHORT temperature = 0x7777;
    EXPECT_EQ(zanSetCooler(h_, 1, 100, &status, &temperature), 0u);
    EXPECT_EQ(status, 0x77);
    EXPECT_EQ(temperature, 0x7777);
    EXPECT_EQ(zanSetShutter(h_, 1), 0);
    std::vector<uint16_t> pixels(64, kUntouched);
    EXPECT_EQ(zanReadPixels(h_, pixels.data(), 64), 0);
    EXPECT_EQ(pixels, std::vector<uint16_t>(64, kUntouched));
    ULONG moved = 99;
    UCHAR byte = 0;
    EXPECT_EQ(WriteFile(h_, &byte, 1, &moved, nullptr), 0);
    EXPECT_EQ(moved, 0u);
    moved = 99;
    EXPECT_EQ(ReadFile(h_, &byte, 1, &moved, nullptr), 0);
    EXPECT_EQ(moved, 0u);
  }

  std::unique_ptr<zansim::UsbfsTestbed> bed_;
  size_t camera_ = 0;
  HANDLE h_ = nullptr;
};

TEST_F(OneCamera, UnplugWhileWaitingForTheReadout) {
  open();  // real time: the exposure below lasts a minute
  ASSERT_EQ(zanExposePixels(h_, 0, 0, 0, 0, 64, 64, 1, 1, 60000), 1);
  std::vector<uint16_t> pixels(64 * 64, kUntouched);
  auto read = in_background([&] { return zanReadPixels(h_, pixels.data(), 64 * 64); });
  ASSERT_TRUE(zansim::UsbfsTestbed::eventually([&] {
    return bed_->stats(camera_).pending_in == 1;
  })) << "waited 2 s for the read to be pending";
  EXPECT_EQ(read.wait_for(0s), std::future_status::timeout);
  bed_->unplug(camera_);
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready)
      << "waited 10 s for the unplug to end the pending read";
  EXPECT_EQ(read.get(), 0);
  EXPECT_EQ(pixels, std::vector<uint16_t>(64 * 64, kUntouched));
  expect_every_call_fails();
}

TEST_F(OneCamera, UnplugPartWayThroughALongReadout) {
  open(zantest::fast_clock(), zantest::sensor(4096, 4096));
  ASSERT_EQ(zanExposePixels(h_, 0, 0, 0, 0, 4096, 4096, 1, 1, 10), 1);
  // The library reads 4 MiB per transfer: gone after three of eight.
  bed_->unplug_after(camera_, 3);
  const uint64_t before = bed_->stats(camera_).in_bytes;
  std::vector<uint16_t> pixels(size_t{4096} * 4096, kUntouched);
  auto read = in_background(
      [&] { return zanReadPixels(h_, pixels.data(), static_cast<ULONG>(pixels.size())); });
  ASSERT_EQ(read.wait_for(20s), std::future_status::ready)
      << "waited 20 s for the unplug to end the 32 MiB read";
  EXPECT_EQ(read.get(), 0);
  EXPECT_TRUE(bed_->stats(camera_).unplugged);
  EXPECT_EQ(bed_->stats(camera_).in_bytes - before, uint64_t{12} << 20);
  EXPECT_EQ(pixels[(size_t{12} << 20) / 2], kUntouched);
  EXPECT_EQ(pixels.back(), kUntouched);
  expect_every_call_fails();
}

TEST(Unplug, BetweenCallsFailsThatCameraOnlyAndLeavesTheList) {
  zansim::UsbfsTestbed bed(zantest::fast_clock());
  const size_t a = bed.add_camera(zantest::sensor(64, 64, 0x0A));
  const size_t b = bed.add_camera(zantest::sensor(64, 64, 0x0B));
  HANDLE handles[ZAN_MAX_CAMERAS] = {};
  ASSERT_EQ(zanOpen(handles), 2);
  HANDLE gone = zantest::device_of(bed, handles[0]) == a ? handles[0] : handles[1];
  HANDLE kept = gone == handles[0] ? handles[1] : handles[0];
  bed.unplug(a);
  EXPECT_EQ(zanGetCameraModel(gone), 0);
  EXPECT_EQ(zanReset(gone), 0);
  std::vector<uint16_t> pixels(16, kUntouched);
  EXPECT_EQ(zanReadPixels(gone, pixels.data(), 16), 0);
  EXPECT_EQ(zanGetCameraModel(kept), 0x0B);
  // The "remove" uevent takes it out of libusb's list.
  EXPECT_TRUE(zansim::UsbfsTestbed::eventually([&] {
    HANDLE again[ZAN_MAX_CAMERAS] = {};
    const int n = zanOpen(again);
    for (int i = 0; i < n; ++i) zanClose(again[i]);
    return n == 1;
  }));
  EXPECT_FALSE(bed.stats(b).unplugged);
  zanClose(gone);
  zanClose(kept);
}

class Stall : public OneCamera, public ::testing::WithParamInterface<uint8_t> {};

// A stalled endpoint fails each transfer on it at once; a command that could
// not be sent waits for no answer.
TEST_P(Stall, GivesZeroAtOnceUntilTheHaltIsCleared) {
  open();
  const uint8_t endpoint = GetParam();
  // A minute of exposure ahead: a read that waited for it would hang.
  ASSERT_EQ(zanExposePixels(h_, 0, 0, 0, 0, 64, 64, 1, 1, 60000), 1);
  bed_->stall(camera_, endpoint);
  auto calls = in_background([&] {
    std::vector<long> results;
    if (endpoint == 0x82) {
      std::vector<uint16_t> pixels(64 * 64);
      results.push_back(zanReadPixels(h_, pixels.data(), 64 * 64));
      results.push_back(zanGetCameraModel(h_));
      results.push_back(zanGetTimer(h_));
    } else {
      results.push_back(zanReset(h_));
      results.push_back(zanClearPixels(h_, 0, 0));
      UCHAR status = 0;
      USHORT temperature = 0;
      results.push_back(static_cast<long>(zanSetCooler(h_, 1, 100, &status, &temperature)));
      results.push_back(zanSetShutter(h_, 1));
      results.push_back(zanGetCameraModel(h_));
      results.push_back(zanGetTimer(h_));
      t_zanccd_params params{};
      results.push_back(static_cast<long>(zanGetCameraParams(h_, 0, &params)));
      BYTE data[16] = {};
      results.push_back(static_cast<long>(zanReadEEPROM(h_, 0, sizeof data, data)));
      results.push_back(static_cast<long>(zanReadSerialPort(h_, 0, sizeof data, data)));
    }
    return results;
  });
  ASSERT_EQ(calls.wait_for(10s), std::future_status::ready)
      << "waited 10 s for the calls on the halted endpoint to fail";
  for (long result : calls.get()) EXPECT_EQ(result, 0);
  ASSERT_EQ(libusb_clear_halt(static_cast<libusb_device_handle*>(h_), endpoint), 0);
  EXPECT_EQ(zanGetCameraModel(h_), 0x0059);
  EXPECT_EQ(zanReset(h_), 1);
}

INSTANTIATE_TEST_SUITE_P(Endpoints, Stall, ::testing::Values(uint8_t{0x82}, uint8_t{0x01}),
                         [](const ::testing::TestParamInfo<uint8_t>& info) {
                           return std::string(info.param == 0x82 ? "In" : "Out");
                         });

// Replies cut short or running long take the library's mended paths: a
// query counts the missing bytes as 0 and a failed read as 0; the record,
// cooler and shutter calls give 0 and leave the host's data alone.
TEST_F(OneCamera, ShortAndOverlongRepliesTakeTheMendedPaths) {
  zansim::FirmwareConfig config = zantest::sensor(64, 64, 0x1234);
  config.firmware_version = 0x01020003;
  open(zantest::fast_clock(), config);

  auto params_untouched = [&](HANDLE h) {
    t_zanccd_params params;
    std::memset(&params, 0x5a, sizeof params);
    const t_zanccd_params before = params;
    const ULONG result = zanGetCameraParams(h, 0, &params);
    return result == 0 && std::memcmp(&params, &before, sizeof params) == 0;
  };
  auto cooler_untouched = [&](HANDLE h) {
    UCHAR status = 0x77;
    USHORT temperature = 0x7777;
    return zanSetCooler(h, 1, 100, &status, &temperature) == 0 && status == 0x77 &&
           temperature == 0x7777;
  };
  struct Case {
    const char* what;
    size_t keep;
    size_t extra;
    std::function<bool(HANDLE)> holds;
  };
  const Case cases[] = {
      {"model, 1 of 2 bytes", 1, 0, [](HANDLE h) { return zanGetCameraModel(h) == 0x0034; }},
      {"model, no byte", 0, 0, [](HANDLE h) { return zanGetCameraModel(h) == 0; }},
      {"version, 3 of 4 bytes", 3, 0,
       [](HANDLE h) { return zanGetFirmwareVersion(h) == 0x00020003u; }},
      {"timer, no byte", 0, 0, [](HANDLE h) { return zanGetTimer(h) == 0u; }},
      {"record, 16 of 17 bytes", 16, 0, params_untouched},
      {"cooler, 2 of 3 bytes", 2, 0, cooler_untouched},
      {"shutter, 1 of 2 bytes", 1, 0, [](HANDLE h) { return zanSetShutter(h, 1) == 0; }},
      {"model, 3 bytes for 2", SIZE_MAX, 1, [](HANDLE h) { return zanGetCameraModel(h) == 0; }},
      {"record, 18 bytes for 17", SIZE_MAX, 1, params_untouched},
      {"cooler, 4 bytes for 3", SIZE_MAX, 1, cooler_untouched},
      {"shutter, 3 bytes for 2", SIZE_MAX, 1, [](HANDLE h) { return zanSetShutter(h, 1) == 0; }},
  };
  // Whole replies pass the same calls.
  {
    t_zanccd_params params{};
    EXPECT_EQ(zanGetCameraParams(h_, 0, &params), 1u);
    UCHAR status = 0;
    USHORT temperature = 0;
    EXPECT_EQ(zanSetCooler(h_, 1, 100, &status, &temperature), 1u);
    EXPECT_NE(zanSetShutter(h_, 1), 0);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bed_->set_reply_fault(camera_, zansim::ReplyFault{c.keep, c.extra, 1});
    EXPECT_TRUE(c.holds(h_));
    // Nothing is left over: the next answer is whole and in step.
    EXPECT_EQ(zanGetCameraModel(h_), 0x1234);
  }
}

// zanOpen waits on the model query of a camera that never answers. Another
// program shows it: once its query's read is pending it is still waiting
// when this process kills it. The program is started afresh (fork and exec),
// as a fork of this process, whose testbed threads may hold locks at the
// fork, could hang before it reached the camera.
TEST(NeverAnswering, ZanOpenWaitsUntilTheProgramIsKilled) {
  zansim::UsbfsTestbed bed;
  const size_t camera = bed.add_camera(zantest::sensor(64, 64));
  bed.set_silent(camera, true);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  char program[] = ZANSDK_SECOND_PROGRAM;
  char* argv[] = {program, nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, program, &quiet, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&quiet);
  // The program ends itself by an alarm after 20 s; this waits as long.
  const bool waiting = zansim::UsbfsTestbed::eventually(
      [&] { return bed.stats(camera).pending_in >= 1; }, std::chrono::seconds(20));
  kill(child, SIGTERM);
  EXPECT_TRUE(waiting) << "waited 20 s for the program's model query to reach its read";
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "zanOpen returned: exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM) << "not waiting when killed";
  EXPECT_EQ(bed.out_log(camera), std::vector<Bytes>{zantest::kModelQuery});
  // The dead program's read went with it, as usbfs drops the URBs of a closed
  // file: the camera answers this process's query.
  bed.set_silent(camera, false);
  auto opened = in_background([] {
    HANDLE handles[ZAN_MAX_CAMERAS] = {};
    const int n = zanOpen(handles);
    const USHORT model = n == 1 ? zanGetCameraModel(handles[0]) : 0;
    for (int i = 0; i < n; ++i) zanClose(handles[i]);
    return model;
  });
  ASSERT_EQ(opened.wait_for(10s), std::future_status::ready)
      << "waited 10 s for zanOpen and the model query";
  EXPECT_EQ(opened.get(), 0x0059);
}

// In process, an unplug is what releases the caller.
TEST_F(OneCamera, NeverAnsweringQueryIsReleasedByUnplug) {
  open(zantest::fast_clock());
  bed_->set_silent(camera_, true);
  auto timer = in_background([&] { return zanGetTimer(h_); });
  ASSERT_TRUE(zansim::UsbfsTestbed::eventually([&] {
    return bed_->stats(camera_).pending_in == 1;
  })) << "waited 2 s for the read to be pending";
  EXPECT_EQ(timer.wait_for(0s), std::future_status::timeout);
  bed_->unplug(camera_);
  ASSERT_EQ(timer.wait_for(10s), std::future_status::ready)
      << "waited 10 s for the unplug to end the unanswered query";
  EXPECT_EQ(timer.get(), 0u);
}

}  // namespace

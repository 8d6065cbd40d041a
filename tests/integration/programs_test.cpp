// SPDX-License-Identifier: MIT
// One program per camera, as the kernel has it: a second process, or a
// second zanOpen in the same process, cannot use a camera that a handle
// holds; its transfers fail at once, never reach the camera, never disturb
// the holder's readout, and succeed once the holder closes the camera.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ZanSDK.h"
#include "sim_helpers.h"
#include "usbfs_testbed.h"

#ifndef ZANSDK_SECOND_PROGRAM
#error "ZANSDK_SECOND_PROGRAM names the helper program"
#endif

namespace {

using zantest::in_background;

using namespace std::chrono_literals;

struct SecondProgram {
  int opened = -1;
  int open_error = 0;
  unsigned model = 0;
  int model_error = 0;
  unsigned clear = 0;
  int clear_error = 0;
};

// Runs the helper to its end (it bounds itself with an alarm).
SecondProgram run_second_program() {
  SecondProgram result;
  FILE* out = popen(ZANSDK_SECOND_PROGRAM " </dev/null", "r");
  if (out == nullptr) return result;
  char line[256] = {};
  if (std::fgets(line, sizeof line, out) != nullptr) {
    std::sscanf(line, "opened=%d open_error=%d model=%u model_error=%d clear=%u clear_error=%d",
                &result.opened, &result.open_error, &result.model, &result.model_error,
                &result.clear, &result.clear_error);
  }
  pclose(out);
  return result;
}

class HeldCamera : public ::testing::Test {
 protected:
  static constexpr uint16_t kWidth = 512;
  static constexpr uint16_t kHeight = 384;
  static constexpr size_t kCount = size_t{kWidth} * kHeight;

  // This process's handle takes the camera and starts a long exposure, and a
  // read waits for it.
  void SetUp() override {
    camera_ = bed_.add_camera(zantest::sensor(kWidth, kHeight, 0x0042));
    HANDLE handles[ZAN_MAX_CAMERAS] = {};
    ASSERT_EQ(zanOpen(handles), 1);
    holder_ = handles[0];
    ASSERT_EQ(zanClearPixels(holder_, 0, 0), 1);
    ASSERT_EQ(zanExposePixels(holder_, 0, 0, 0, 0, kWidth, kHeight, 1, 1, 4000), 1);
    pixels_.assign(kCount, 0xABCD);
    read_ = in_background(
        [this] { return zanReadPixels(holder_, pixels_.data(), static_cast<ULONG>(kCount)); });
    ASSERT_TRUE(
        zansim::UsbfsTestbed::eventually([&] { return bed_.stats(camera_).pending_in == 1; }));
    commands_ = bed_.out_log(camera_).size();
  }
  void TearDown() override {
    if (holder_ != nullptr) zanClose(holder_);
  }

  // The holder's readout arrives whole, and nothing of the other user's
  // reached the camera.
  void expect_readout_undisturbed() {
    ASSERT_EQ(read_.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(read_.get(), 1);
    const zantest::Readout readout = zantest::last_readout(bed_, camera_);
    EXPECT_EQ(readout.exposure.msec, 4000u);
    ASSERT_EQ(readout.pixels.size(), kCount);
    EXPECT_TRUE(zantest::same_pixels(readout.pixels, pixels_.data()));
    EXPECT_EQ(bed_.out_log(camera_).size(), commands_);
    EXPECT_EQ(zanGetCameraModel(holder_), 0x0042);
  }

  zansim::UsbfsTestbed bed_;  // real time: the exposure lasts 4 s
  size_t camera_ = 0;
  HANDLE holder_ = nullptr;
  std::vector<uint16_t> pixels_;
  std::future<int> read_;
  size_t commands_ = 0;
};

TEST_F(HeldCamera, SecondProcessFailsAtOnceWithoutDisturbingAndSucceedsOnceClosed) {
  const SecondProgram refused = run_second_program();
  // Done while the exposure still runs: nothing waited for it.
  EXPECT_EQ(read_.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(refused.opened, 1);  // stored, as every camera that opens
  EXPECT_EQ(refused.open_error, ZAN_ERROR_IO);
  EXPECT_EQ(refused.model, 0u);
  EXPECT_EQ(refused.model_error, ZAN_ERROR_IO);
  EXPECT_EQ(refused.clear, 0u);
  EXPECT_EQ(refused.clear_error, ZAN_ERROR_IO);
  EXPECT_EQ(bed_.stats(camera_).refused_busy, 3u);
  expect_readout_undisturbed();

  zanClose(holder_);
  holder_ = nullptr;
  const SecondProgram after = run_second_program();
  EXPECT_EQ(after.opened, 1);
  EXPECT_EQ(after.open_error, 0);
  EXPECT_EQ(after.model, 0x0042u);
  EXPECT_EQ(after.model_error, 0);
  EXPECT_EQ(after.clear, 1u);
  EXPECT_EQ(after.clear_error, 0);
}

// A second zanOpen in the same process gets handles of its own, as a second
// program would.
TEST_F(HeldCamera, SecondOpenInTheSameProcessCannotDisturbTheReadout) {
  HANDLE again[ZAN_MAX_CAMERAS] = {};
  ASSERT_EQ(zanOpen(again), 1);
  EXPECT_EQ(zanGetLastError(), ZAN_ERROR_IO);
  EXPECT_EQ(zanClearPixels(again[0], 0, 0), 0);
  EXPECT_EQ(zanGetLastError(), ZAN_ERROR_IO);
  std::vector<uint16_t> stolen(kCount, 0x1111);
  EXPECT_EQ(zanReadPixels(again[0], stolen.data(), static_cast<ULONG>(kCount)), 0);
  EXPECT_EQ(zanGetLastError(), ZAN_ERROR_IO);
  EXPECT_EQ(stolen[0], 0x1111);
  EXPECT_EQ(read_.wait_for(0s), std::future_status::timeout);
  expect_readout_undisturbed();

  zanClose(holder_);
  holder_ = nullptr;
  EXPECT_EQ(zanGetCameraModel(again[0]), 0x0042);
  EXPECT_EQ(zanGetLastError(), 0);
  zanClose(again[0]);
}

}  // namespace

// SPDX-License-Identifier: MIT
// The C++ layer's discovery through the real libusb: a camera that never
// answers costs the time limit once, as its message says.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sim_helpers.h"
#include "usbfs_testbed.h"
#include "zansdk_session.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// zanOpen's query waits out the limit on the silent camera; after that, the
// layer asks it once more briefly and then refuses every query at once with
// the words of the limit the user already waited. The camera beside it,
// whose query succeeded, is used as usual.
TEST(LayerDiscovery, ASilentCameraCostsTheTimeLimitOnceAndTheOtherStillWorks) {
  zansim::UsbfsTestbed bed;
  const size_t silent = bed.add_camera(zantest::sensor(64, 48));
  const size_t live = bed.add_camera(zantest::sensor(64, 48));
  bed.set_silent(silent, true);
  zansdk::set_open_time_limit(1500);

  std::vector<zansdk::Camera> cameras = zansdk::discover();
  ASSERT_EQ(cameras.size(), 2u);
  for (const zansdk::Camera& camera : cameras) {
    const size_t device = zantest::device_of(bed, camera.native_handle());
    if (device == live) {
      EXPECT_FALSE(camera.not_answering());
      EXPECT_EQ(camera.identity().model, 0x0059);
      continue;
    }
    ASSERT_EQ(device, silent);
    EXPECT_TRUE(camera.not_answering());
    const size_t commands = bed.out_log(silent).size();
    EXPECT_EQ(commands, 2u) << "zanOpen's model query and the probe";
    const Clock::time_point asked = Clock::now();
    try {
      (void)camera.identity();
      ADD_FAILURE() << "a silent camera answered";
    } catch (const zansdk::Error& e) {
      EXPECT_TRUE(e.timed_out());
      EXPECT_EQ(e.words(), "camera not answering after 1.5 s");
    }
    // Thrown without a transfer: far less than the limit, whatever the load.
    EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(750));
    EXPECT_EQ(bed.out_log(silent).size(), commands);
  }
}

// Without a time-out in zanOpen nobody is probed: a camera that is merely
// quiet (no pixels waiting) is not mistaken for a silent one.
TEST(LayerDiscovery, NoProbeWhenZanOpensQueriesWereAnswered) {
  zansim::UsbfsTestbed bed;
  const size_t camera = bed.add_camera(zantest::sensor(64, 48));
  zansdk::set_open_time_limit(1500);
  std::vector<zansdk::Camera> cameras = zansdk::discover();
  ASSERT_EQ(cameras.size(), 1u);
  EXPECT_FALSE(cameras[0].not_answering());
  EXPECT_EQ(bed.out_log(camera).size(), 1u) << "only zanOpen's model query";
}

}  // namespace

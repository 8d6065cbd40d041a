// SPDX-License-Identifier: MIT
// The sensor temperature a frame's facts carry: one the session read within
// kFreshTemperature (of the camera's clock) stands for the start, so frames
// taken back to back make no cooler exchange each; an older one is read
// again.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "fake_zansdk.hpp"
#include "zansdk_session.hpp"

namespace {

size_t cooler_exchanges() {
  return static_cast<size_t>(std::count(fake.calls.begin(), fake.calls.end(), "zanSetCooler"));
}

double frame_temperature(zansdk::Session& session) {
  const zansdk::FramePlan plan = session.plan(zansdk::whole_sensor(session.params()));
  session.start_exposure(zansdk::ExposureRequest{plan.window, 0});
  std::vector<uint16_t> pixels(plan.window.pixel_count());
  EXPECT_TRUE(session.read_frame(pixels.data(), pixels.size()));
  return session.last_frame()->ccd_temp_c.value_or(-999);
}

TEST(SessionTemperature, AFreshReadingStandsForTheStartAndAnOldOneIsReadAgain) {
  fake.reset();
  fake.attached = 1;
  fake.params.width = 16;
  fake.params.height = 8;
  fake.params.extra_caps = ZAN_CAP_COOLER;
  fake.answer_after_ms = 0;
  auto session = zansdk::Session::open("0");

  fake.cooler_temp = static_cast<USHORT>(-1000);  // -10.00 C
  EXPECT_DOUBLE_EQ(frame_temperature(*session), -10.0) << "nothing read yet: read now";
  EXPECT_EQ(cooler_exchanges(), 1u);

  fake.cooler_temp = static_cast<USHORT>(-1200);
  EXPECT_DOUBLE_EQ(frame_temperature(*session), -10.0);
  EXPECT_DOUBLE_EQ(frame_temperature(*session), -10.0);
  EXPECT_EQ(cooler_exchanges(), 1u) << "frames back to back take the reading just made";

  EXPECT_DOUBLE_EQ(session->temperature(), -12.0);
  fake.cooler_temp = static_cast<USHORT>(-1500);
  EXPECT_DOUBLE_EQ(frame_temperature(*session), -12.0) << "the caller's own reading counts";
  EXPECT_EQ(cooler_exchanges(), 2u);

  std::this_thread::sleep_for(session->to_host_clock(zansdk::kFreshTemperature) +
                              std::chrono::milliseconds(20));
  EXPECT_DOUBLE_EQ(frame_temperature(*session), -15.0) << "too old: read again";
  EXPECT_EQ(cooler_exchanges(), 3u);
}

}  // namespace

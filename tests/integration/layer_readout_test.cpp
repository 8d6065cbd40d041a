// SPDX-License-Identifier: MIT
// The C++ layer's readout through the real libusb: a large frame arrives in
// the library's own pieces, with progress after each, however fast the
// camera sends.
#include <gtest/gtest.h>

#include <vector>

#include "sim_helpers.h"
#include "usbfs_testbed.h"
#include "zansdk_session.hpp"

namespace {

TEST(LayerReadout, ALargeFrameComesInPiecesOfTheLibrarysTransferWithProgressAfterEach) {
  zansim::UsbfsTestbed bed(zantest::fast_clock());
  const size_t device = bed.add_camera(zantest::sensor(2048, 2048));
  auto session = zansdk::Session::open("0");
  const zansdk::FramePlan plan = session->plan(zansdk::whole_sensor(session->params()));
  session->start_exposure({plan.window, 1, zansdk::FrameType::light, false});
  std::vector<uint16_t> pixels(plan.window.pixel_count());
  std::vector<size_t> seen;
  zansdk::ReadOptions options;
  options.progress = [&](size_t done, size_t) {
    seen.push_back(done);
    return true;
  };
  ASSERT_TRUE(session->read_frame(pixels.data(), pixels.size(), options));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), pixels.size());
  size_t before = 0;
  for (const size_t done : seen) {
    EXPECT_LE(done - before, zansdk::kReadPiecePixels) << "progress at " << done;
    before = done;
  }
  EXPECT_TRUE(zantest::same_pixels(zantest::last_readout(bed, device).pixels, pixels.data()));
}

}  // namespace

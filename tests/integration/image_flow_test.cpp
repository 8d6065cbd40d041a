// SPDX-License-Identifier: MIT
// The whole image flow through the library: open, parameters, clear, expose,
// read, close, checked against the firmware model's own rendering.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ZanSDK.h"
#include "sim_helpers.h"
#include "usbfs_testbed.h"

namespace {

using zantest::Bytes;

constexpr uint16_t kUntouched = 0xABCD;

TEST(ImageFlow, OpenQueriesModelOnceAndTakesAnImage) {
  zansim::UsbfsTestbed bed(zantest::fast_clock());
  const size_t camera = bed.add_camera();

  HANDLE handles[ZAN_MAX_CAMERAS] = {};
  ASSERT_EQ(zanOpen(handles), 1);
  ASSERT_EQ(bed.out_log(camera), std::vector<Bytes>{zantest::kModelQuery});

  zansim::SensorParams sensor;
  bed.with_firmware(camera, [&](zansim::Firmware& fw) { sensor = fw.params(); });
  t_zanccd_params params{};
  params.vclk_delay = 77;
  ASSERT_EQ(zanGetCameraParams(handles[0], 0, &params), 1u);
  EXPECT_EQ(params.width, sensor.width);
  EXPECT_EQ(params.height, sensor.height);
  EXPECT_EQ(params.bits_per_pixel, sensor.bits_per_pixel);
  EXPECT_FLOAT_EQ(params.pix_width, sensor.pix_width_88 / 256.0f);
  EXPECT_EQ(params.vclk_delay, 77);  // not in the reply

  ASSERT_EQ(zanClearPixels(handles[0], 0, 0), 1);
  ASSERT_EQ(zanExposePixels(handles[0], 0, 0, 0, 0, params.width, params.height, 1, 1, 500), 1);
  const size_t count = size_t{params.width} * params.height;
  std::vector<uint16_t> pixels(count, kUntouched);
  ASSERT_EQ(zanReadPixels(handles[0], pixels.data(), static_cast<ULONG>(count)), 1);
  const zantest::Readout readout = zantest::last_readout(bed, camera);
  ASSERT_EQ(readout.pixels.size(), count);
  EXPECT_TRUE(zantest::same_pixels(readout.pixels, pixels.data()));
  EXPECT_EQ(readout.exposure.msec, 500u);
  zanClose(handles[0]);
}

// Windows and binning: the camera sends (width / xbin) x (height / ybin)
// values of the part of the window on the sensor, and the library hands over
// exactly those, leaving the rest of a larger buffer alone.
TEST(ImageFlow, WindowAndBinningGeometryMatchesTheModel) {
  struct Case {
    uint16_t x, y, width, height, xbin, ybin;
    uint32_t out_width, out_height;
  };
  const Case cases[] = {
      {0, 0, 640, 480, 1, 1, 640, 480},     // whole sensor
      {100, 50, 300, 200, 2, 2, 150, 100},  // window, 2x2
      {10, 20, 101, 99, 3, 4, 33, 24},      // remainders of a bin are dropped
      {600, 450, 100, 100, 1, 1, 40, 30},   // clipped at the sensor's edge
      {0, 0, 640, 480, 8, 16, 80, 30},      // coarse, unequal binning
      {5, 7, 1, 1, 1, 1, 1, 1},             // one pixel
      {0, 0, 256, 1, 1, 1, 256, 1},         // exactly one 512-byte packet
  };
  zansim::UsbfsTestbed bed(zantest::fast_clock());
  const size_t camera = bed.add_camera(zantest::sensor(640, 480));
  HANDLE handles[ZAN_MAX_CAMERAS] = {};
  ASSERT_EQ(zanOpen(handles), 1);
  HANDLE h = handles[0];
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.width << "x" << c.height
                                    << " bin " << c.xbin << "x" << c.ybin);
    ASSERT_EQ(zanClearPixels(h, 0, 0), 1);
    ASSERT_EQ(zanExposePixels(h, 0, 0, c.x, c.y, c.width, c.height, c.xbin, c.ybin, 100), 1);
    const size_t expected = size_t{c.out_width} * c.out_height;
    std::vector<uint16_t> pixels(expected + 700, kUntouched);
    ASSERT_EQ(zanReadPixels(h, pixels.data(), static_cast<ULONG>(pixels.size())), 1);
    const zantest::Readout readout = zantest::last_readout(bed, camera);
    EXPECT_EQ(readout.exposure.out_width, c.out_width);
    EXPECT_EQ(readout.exposure.out_height, c.out_height);
    ASSERT_EQ(readout.pixels.size(), expected);
    EXPECT_TRUE(zantest::same_pixels(readout.pixels, pixels.data()));
    size_t untouched = 0;
    for (size_t i = expected; i < pixels.size(); ++i) untouched += pixels[i] == kUntouched;
    EXPECT_EQ(untouched, pixels.size() - expected);
  }
  zanClose(h);
}

// A 16-bit 4096 x 4096 frame is 32 MiB, twice what usbfs lets be in flight.
TEST(ImageFlow, FullFrameOf32MiBThroughTheUsbfsMemoryLimit) {
  zansim::UsbfsTestbed bed(zantest::fast_clock());
  const size_t camera = bed.add_camera(zantest::sensor(4096, 4096));
  ASSERT_EQ(bed.options().memory_limit, size_t{16} << 20);

  {
    // The limit is real: one bulk transfer of the whole frame is refused.
    zantest::BareDevice bare(bed, camera);
    ASSERT_EQ(bare.open_result(), 0);
    ASSERT_EQ(bare.out(zantest::expose_message(0, 0, 4096, 4096, 1, 1, 10)), 0);
    std::vector<uint8_t> frame(size_t{32} << 20);
    int moved = -1;
    EXPECT_EQ(bare.in(frame.data(), static_cast<int>(frame.size()), &moved), LIBUSB_ERROR_NO_MEM);
    // The same frame in 8 MiB transfers arrives whole.
    size_t total = 0;
    while (total < frame.size()) {
      ASSERT_EQ(bare.in(frame.data() + total, 8 << 20, &moved), 0);
      ASSERT_EQ(moved, 8 << 20);
      total += static_cast<size_t>(moved);
    }
  }

  HANDLE handles[ZAN_MAX_CAMERAS] = {};
  ASSERT_EQ(zanOpen(handles), 1);
  ASSERT_EQ(zanClearPixels(handles[0], 0, 0), 1);
  ASSERT_EQ(zanExposePixels(handles[0], 0, 0, 0, 0, 4096, 4096, 1, 1, 2000), 1);
  const uint64_t transfers_before = bed.stats(camera).in_transfers;
  std::vector<uint16_t> pixels(size_t{4096} * 4096, kUntouched);
  ASSERT_EQ(zanReadPixels(handles[0], pixels.data(), static_cast<ULONG>(pixels.size())), 1);
  const zantest::Readout readout = zantest::last_readout(bed, camera);
  ASSERT_EQ(readout.pixels.size(), pixels.size());
  EXPECT_TRUE(zantest::same_pixels(readout.pixels, pixels.data()));
  EXPECT_GT(bed.stats(camera).in_transfers - transfers_before, 1u);
  EXPECT_LE(bed.peak_in_flight_bytes(), size_t{16} << 20);
  // And the camera is in step afterwards: its next answer is its own.
  EXPECT_EQ(zanGetCameraModel(handles[0]), 0x0059);
  zanClose(handles[0]);
}

}  // namespace

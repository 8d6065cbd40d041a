// The whole image flow through the library: open, parameters, clear, expose,
// read, close, checked against the firmware model's own rendering.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ZanSDK.h"
#include "usbfs_testbed.h"

namespace {

using Bytes = std::vector<uint8_t>;

zansim::TestbedOptions fast_clock() {
  zansim::TestbedOptions options;
  options.time_scale = 1000;  // exposures of seconds take milliseconds
  return options;
}

TEST(ImageFlow, OpenQueriesModelOnceAndTakesAnImage) {
  zansim::UsbfsTestbed bed(fast_clock());
  const size_t camera = bed.add_camera();

  HANDLE handles[ZAN_MAX_CAMERAS] = {};
  ASSERT_EQ(zanOpen(handles), 1);
  ASSERT_EQ(bed.out_log(camera), (std::vector<Bytes>{{0xC0, 0x0E, 0, 0, 0, 0, 2, 0}}));

  zansim::SensorParams sensor;
  bed.with_firmware(camera, [&](zansim::Firmware& fw) { sensor = fw.params(); });
  t_zanccd_params params{};
  params.vclk_delay = 77;
  ASSERT_EQ(zanGetCameraParams(handles[0], 0, &params), 1u);
  EXPECT_EQ(params.width, sensor.width);
  EXPECT_EQ(params.height, sensor.height);
  EXPECT_EQ(params.bits_per_pixel, sensor.bits_per_pixel);
  EXPECT_EQ(params.vclk_delay, 77);  // not in the reply

  ASSERT_EQ(zanClearPixels(handles[0], 0, 0), 1);
  ASSERT_EQ(zanExposePixels(handles[0], 0, 0, 100, 50, 300, 200, 2, 2, 500), 1);
  zansim::Exposure exposure;
  std::vector<uint16_t> expected;
  bed.with_firmware(camera, [&](zansim::Firmware& fw) {
    ASSERT_TRUE(fw.last_exposure().has_value());
    exposure = *fw.last_exposure();
    expected = fw.render(exposure);
  });
  ASSERT_EQ(exposure.out_width, 150u);
  ASSERT_EQ(exposure.out_height, 100u);
  ASSERT_EQ(expected.size(), 150u * 100u);

  // Room for more than the camera sends: the read ends at its short packet.
  constexpr uint16_t kUntouched = 0xABCD;
  std::vector<uint16_t> pixels(expected.size() + 300, kUntouched);
  ASSERT_EQ(zanReadPixels(handles[0], pixels.data(), static_cast<ULONG>(pixels.size())), 1);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), pixels.begin()));
  for (size_t i = expected.size(); i < pixels.size(); ++i) ASSERT_EQ(pixels[i], kUntouched) << i;
  zanClose(handles[0]);
}

}  // namespace

// SPDX-License-Identifier: MIT
// Readouts: their geometry and timing, and the synthetic sky they carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "sim_test_support.h"
#include "sky.h"

namespace zansim::test {
namespace {

// No noise and no hot pixels, so pixel values are exact functions of charge.
FirmwareConfig noiseless() {
  FirmwareConfig c;
  c.read_noise_adu = 0;
  c.shot_noise = false;
  c.hot_pixel_fraction = 0;
  return c;
}

// Runs one exposure and returns its pixel message.
InMessage expose_and_take(Camera& cam, const Window& w, uint32_t msec) {
  // The clear throws away earlier charge and any readout still waiting, so the exposure collects
  // from zero. No clock step follows: the firmware queues the pixel message at once, with the
  // later time at which it becomes ready, so even a 60 s exposure can be taken without waiting.
  cam.send(clear_message());
  cam.send(expose_message(w, msec));
  EXPECT_EQ(cam.fw().in_queue().size(), 1u);
  InMessage m = cam.fw().in_queue().back();
  // The queue is emptied because the size check above expects one message. Camera time has not
  // moved either, so repeated calls expose from the same moment.
  cam.fw().in_queue().clear();
  return m;
}

std::vector<uint16_t> expose_pixels(Camera& cam, const Window& w, uint32_t msec) {
  return decode(expose_and_take(cam, w, msec).bytes);
}

// Neither helper accepts an empty vector: the iterator returned would be the end and must not be
// dereferenced.
uint16_t max_of(const std::vector<uint16_t>& p) { return *std::max_element(p.begin(), p.end()); }
uint16_t min_of(const std::vector<uint16_t>& p) { return *std::min_element(p.begin(), p.end()); }

// The expected size is in binned pixels, after the window has been cut to the sensor. For x offset
// 1300, width 200 and binning 4, 1392 - 1300 leaves 92 columns, which make 23 bins.
struct GeometryCase {
  Window window;
  uint32_t out_width, out_height;
};

TEST(ReadoutGeometry, SendsExactlyTheBinnedWindowCutToTheSensor) {
  const GeometryCase cases[] = {
      {{0, 0, 1392, 1040, 1, 1}, 1392, 1040},
      {{10, 20, 100, 50, 2, 2}, 50, 25},
      {{0, 0, 101, 51, 2, 2}, 50, 25},  // partial bins are not read
      {{7, 3, 100, 60, 3, 4}, 33, 15},
      {{5, 5, 40, 30, 0, 0}, 40, 30},  // binning 0 reads as 1
      {{1300, 1000, 200, 100, 1, 1}, 92, 40},
      {{1300, 1000, 200, 100, 4, 4}, 23, 10},
      {{0, 0, 1392, 1040, 255, 255}, 5, 4},
      {{2000, 0, 10, 10, 1, 1}, 0, 0},  // wholly outside: an empty message
      {{0, 0, 0, 10, 1, 1}, 0, 0},
  };
  for (const GeometryCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.window.xoffset << "," << c.window.yoffset << " " << c.window.width << "x"
                 << c.window.height << " bin " << int(c.window.xbin) << "x" << int(c.window.ybin));
    Camera cam;
    // Taken before the command is sent, because the ready time is counted from the moment the
    // exposure starts.
    const double start = cam.clock().now_ms();
    InMessage m = expose_and_take(cam, c.window, 250);
    EXPECT_EQ(m.bytes.size(), size_t{c.out_width} * c.out_height * 2);
    EXPECT_EQ(m.ready, cam.clock().real_time_at(start + 250));
    const Exposure& e = *cam.fw().last_exposure();
    EXPECT_EQ(e.out_width, c.out_width);
    EXPECT_EQ(e.out_height, c.out_height);
    // Noise is on in this configuration, so equality means that rendering one Exposure twice
    // repeats its noise as well as its sky.
    EXPECT_EQ(cam.fw().render(e), decode(m.bytes));

    // A latch reads the same geometry, at once.
    std::vector<uint8_t> latched = cam.ask(latch_message(c.window));
    // The fallback that ask() returns when no single answer appears is two bytes long, so it fails
    // this comparison for every case in the table, the empty ones included.
    EXPECT_EQ(latched.size(), m.bytes.size());
    EXPECT_EQ(cam.fw().render(*cam.fw().last_exposure()), decode(latched));
  }
}

TEST(ReadoutGeometry, OverscanSendsTheWholeWindowWithBiasOutsideTheSensor) {
  FirmwareConfig config = noiseless();
  config.outside_sensor = OutsideSensor::kOverscan;
  Camera cam(config);
  std::vector<uint16_t> p = expose_pixels(cam, {1300, 1000, 200, 100, 1, 1}, 1000);
  ASSERT_EQ(p.size(), 200u * 100u);
  // The index is row times 200 plus column within the window. Without noise a pixel that holds no
  // charge is exactly the bias, 1000, so equality can be tested.
  EXPECT_EQ(p[50 * 200 + 150], 1000);  // column 1450 is beyond the sensor
  EXPECT_EQ(p[99 * 200 + 10], 1000);   // row 1099 too
  EXPECT_GT(p[10 * 200 + 10], 1000);   // on the sensor: sky and dark
}

TEST(ReadoutTiming, PixelsAreReadyWhenTheExposureEndsAndRepliesGoFirst) {
  Camera cam({}, 1000.0);
  const double start = cam.clock().now_ms();
  cam.send(clear_message());
  cam.send(expose_message({0, 0, 64, 64, 1, 1}, 60000));  // 60 s: 60 ms real
  ASSERT_EQ(cam.fw().in_queue().size(), 1u);
  EXPECT_EQ(cam.fw().in_queue().front().ready - cam.clock().real_time_at(start),
            std::chrono::milliseconds(60));
  EXPECT_TRUE(cam.fw().exposure_pending());

  // Ten real milliseconds are 10 s for the camera, so the 60 s exposure is still running when the
  // model is asked for.
  cam.wait_real_ms(10);
  cam.send(header(0xC0, Command::CameraModel, 0, 0, 2));
  ASSERT_EQ(cam.fw().in_queue().size(), 2u);
  EXPECT_EQ(cam.fw().in_queue().front().bytes.size(), 2u);  // the reply goes ahead
  EXPECT_LE(cam.fw().in_queue().front().ready, cam.clock().real_now());
  EXPECT_EQ(cam.fw().in_queue().back().bytes.size(), 64u * 64u * 2u);

  // Together with the earlier 10 ms this reaches the end of the exposure exactly, so the end
  // itself already counts as finished.
  cam.wait_real_ms(50);
  EXPECT_FALSE(cam.fw().exposure_pending());
  EXPECT_EQ(cam.fw().timer_ms(), 0u);
}

TEST(ReadoutTiming, NewReadoutCommandsDuringAnExposureAbortIt) {
  Camera cam;
  const Window w{0, 0, 32, 32, 1, 1};
  cam.send(expose_message(w, 10000));
  cam.send(expose_message(w, 2000));  // replaces it
  ASSERT_EQ(cam.fw().in_queue().size(), 1u);
  // The clock has stood at zero since the camera was made, so the second exposure ends at 2000.
  // Had it waited for the first, it would end at 12000.
  EXPECT_EQ(cam.fw().in_queue().front().ready, cam.clock().real_time_at(2000));
  cam.send(clear_message());
  EXPECT_TRUE(cam.fw().in_queue().empty());
  cam.send(expose_message(w, 2000));
  cam.send(latch_message(w));  // reads out now instead
  ASSERT_EQ(cam.fw().in_queue().size(), 1u);
  EXPECT_LE(cam.fw().in_queue().front().ready, cam.clock().real_now());
  // One abort each for the second expose, the clear that follows it, and the latch that cuts the
  // last exposure short.
  EXPECT_EQ(cam.fw().stats().aborted_exposures, 3u);
}

// Pixels that wait in the camera once the exposure has ended are dropped by a
// clear or a reset; the answers queued beside them stay.
TEST(ReadoutTiming, ClearAndResetDropAReadoutThatHasNotStartedToLeave) {
  const Window w{0, 0, 32, 32, 1, 1};
  for (const auto& ending : {clear_message(), header(0x40, Command::Reset)}) {
    Camera cam;
    cam.send(latch_message(w));
    cam.send(header(0xC0, Command::CameraModel, 0, 0, 2));
    cam.send(expose_message(w, 1));
    // The 1 ms exposure is over by now, so what follows concerns finished pixels and not an
    // exposure being aborted. The queue holds the latched pixels, the model answer and the exposed
    // pixels, and both pixel messages must go.
    cam.wait_real_ms(20);
    ASSERT_EQ(cam.fw().in_queue().size(), 3u);
    cam.send(ending);
    ASSERT_EQ(cam.fw().in_queue().size(), 1u);
    EXPECT_EQ(cam.fw().in_queue().front().bytes.size(), 2u) << "the model answer stays";
  }
}

TEST(SkyModel, DeterministicForASeedAndDifferentAcrossSeeds) {
  // Both frames come from one camera, so the second shows how the noise moves on from frame to
  // frame, while a new camera with the same seed must repeat the whole sequence.
  auto run = [](uint32_t seed) {
    FirmwareConfig config;
    config.seed = seed;
    Camera cam(config);
    std::vector<uint16_t> first = expose_pixels(cam, {100, 100, 256, 256, 1, 1}, 5000);
    std::vector<uint16_t> second = expose_pixels(cam, {100, 100, 256, 256, 1, 1}, 5000);
    return std::make_pair(first, second);
  };
  auto a = run(7), b = run(7), c = run(8);
  EXPECT_EQ(a.first, b.first);
  EXPECT_EQ(a.second, b.second);
  EXPECT_NE(a.first, c.first);
  // Frame by frame the noise changes, the sky does not.
  EXPECT_NE(a.first, a.second);
  double diff = 0;
  // The subtraction is done in int, so a darker first pixel gives a negative difference rather
  // than a wrapped one. The limit below is on the mean change per pixel.
  for (size_t i = 0; i < a.first.size(); ++i) diff += std::abs(a.first[i] - a.second[i]);
  EXPECT_LT(diff / a.first.size(), 30.0);

  // Without noise, another seed still gives another star field.
  auto sky = [](uint32_t seed) {
    FirmwareConfig config = noiseless();
    config.seed = seed;
    Camera cam(config);
    return expose_pixels(cam, {0, 0, 512, 512, 1, 1}, 5000);
  };
  std::vector<uint16_t> s7 = sky(7), s8 = sky(8);
  EXPECT_EQ(s7, sky(7));
  size_t differing = 0;
  for (size_t i = 0; i < s7.size(); ++i) differing += s7[i] != s8[i];
  EXPECT_GT(differing, s7.size() / 100);
}

TEST(SkyModel, ReadNoiseHasTheConfiguredSpread) {
  FirmwareConfig config;
  config.hot_pixel_fraction = 0;
  Camera cam(config);
  // A closed shutter and an exposure of zero length leave neither light nor dark charge, so the
  // spread measured is read noise about the bias. Shot noise stays enabled but has no charge to
  // act on.
  cam.ask(shutter_message(false));
  std::vector<uint16_t> p = expose_pixels(cam, {0, 0, 256, 256, 1, 1}, 0);
  const double m = mean(p);
  double var = 0;
  for (uint16_t v : p) var += (v - m) * (v - m);
  EXPECT_NEAR(m, 1000.0, 0.2);
  // With 65536 samples of spread 8, the mean is uncertain by about 8 / 256 = 0.03 and the spread
  // by about 0.02, so both tolerances of 0.2 leave wide room for chance.
  EXPECT_NEAR(std::sqrt(var / p.size()), 8.0, 0.2);
}

TEST(SkyModel, StarsStayPutAcrossWindowsAndSensorSizes) {
  FirmwareConfig config = noiseless();
  // The configuration is passed by value, so enlarging it afterwards changes the second camera and
  // not this one.
  Camera cam(config);
  config.params.width = 4096;
  config.params.height = 4096;
  Camera big(config);
  // The exposures are planned and rendered directly, without commands or clock. Each gets the same
  // 20 s of light by hand, so the three differ in window and sensor size alone.
  Exposure whole = cam.fw().plan({0, 0, 1392, 1040, 1, 1});
  whole.light_s = 20;
  Exposure part = cam.fw().plan({300, 200, 400, 300, 1, 1});
  part.light_s = 20;
  Exposure part_big = big.fw().plan({300, 200, 400, 300, 1, 1});
  part_big.light_s = 20;
  std::vector<uint16_t> w = cam.fw().render(whole), p = cam.fw().render(part);
  EXPECT_EQ(p, big.fw().render(part_big));
  size_t stars = 0;
  for (uint32_t y = 0; y < 300; ++y) {
    for (uint32_t x = 0; x < 400; ++x) {
      // Pixel (x, y) of the part lies at (x + 300, y + 200) on the sensor, and a row of the whole
      // frame is 1392 pixels long.
      ASSERT_EQ(p[y * 400 + x], w[(y + 200) * 1392 + (x + 300)]) << x << "," << y;
      stars += p[y * 400 + x] > 1000 + 100 + 50;  // well above the sky (100 e-)
    }
  }
  EXPECT_GT(stars, 20u);  // the window does hold stars
}

TEST(SkyModel, StarlightGrowsWithExposureAndNeedsAnOpenShutter) {
  Camera cam(noiseless());
  const Window w{0, 0, 512, 512, 1, 1};
  std::vector<uint16_t> short_exp = expose_pixels(cam, w, 1000);
  std::vector<uint16_t> long_exp = expose_pixels(cam, w, 4000);
  // Find an unsaturated star pixel and compare its excess over sky and dark.
  const double dark_s = dark_rate(cam.fw().config(), 20.0);
  // What remains after the bias of 1000, the sky at 5 e- per second and the dark current have been
  // taken off is starlight, which should scale with time alone.
  auto excess = [&](uint16_t v, double t) { return v - 1000.0 - (5.0 + dark_s) * t; };
  size_t best = 0;
  for (size_t i = 0; i < long_exp.size(); ++i) {
    if (long_exp[i] < 60000 && long_exp[i] > long_exp[best]) best = i;
  }
  // The values are whole numbers, so each may be off by 0.5. On an excess of 500 that shifts the
  // ratio of 4 by about 0.005 at worst, within the 0.01 allowed below; a fainter star could fail
  // through rounding.
  ASSERT_GT(excess(short_exp[best], 1), 500.0);
  EXPECT_NEAR(excess(long_exp[best], 4) / excess(short_exp[best], 1), 4.0, 0.01);

  // Shutter closed: a dark frame, flat without noise and hot pixels.
  cam.ask(shutter_message(false));
  std::vector<uint16_t> dark = expose_pixels(cam, w, 4000);
  EXPECT_LE(max_of(dark) - min_of(dark), 0);
  // All pixels hold the same charge here, so averaging does not smooth out the rounding to a whole
  // number, and the mean may be off by half a unit.
  EXPECT_NEAR(mean(dark), 1000.0 + dark_s * 4.0, 0.51);
  EXPECT_DOUBLE_EQ(cam.fw().last_exposure()->light_s, 0.0);

  // With noise, the open frame's stars still stand out of the closed one.
  Camera real;
  std::vector<uint16_t> lit = expose_pixels(real, w, 4000);
  real.ask(shutter_message(false));
  std::vector<uint16_t> unlit = expose_pixels(real, w, 4000);
  EXPECT_GT(max_of(lit), 20000);
  EXPECT_LT(std::count_if(unlit.begin(), unlit.end(), [](uint16_t v) { return v > 1200; }),
            long(unlit.size() / 500));  // hot pixels only
}

TEST(SkyModel, DarkCurrentGrowsWithTimeAndTemperature) {
  FirmwareConfig config;
  config.hot_pixel_fraction = 0;
  Camera cam(config);
  cam.ask(shutter_message(false));
  const Window w{0, 0, 256, 256, 1, 1};
  const double warm_10 = mean(expose_pixels(cam, w, 10000)) - 1000;
  const double warm_60 = mean(expose_pixels(cam, w, 60000)) - 1000;
  EXPECT_NEAR(warm_10, dark_rate(config, 20.0) * 10, 1.0);
  EXPECT_NEAR(warm_60 / warm_10, 6.0, 0.1);

  cam.ask(cooler_message(true, -10.0));
  // The ramp from 20 C to -10 C takes 30 s, so the sensor is at its final temperature. Charge
  // gathered on the way does not count, because the next exposure begins with a clear.
  cam.wait_camera_ms(31000);
  const double cold_60 = mean(expose_pixels(cam, w, 60000)) - 1000;
  EXPECT_NEAR(warm_60 / cold_60, 32.0, 1.0);  // doubling every 6 C over 30 C
}

TEST(SkyModel, DarkChargeFollowsTheCoolerRamp) {
  Camera cam(noiseless());
  cam.ask(shutter_message(false));
  cam.ask(cooler_message(true, -10.0));  // 30 s ramp from 20 C, then flat
  cam.send(clear_message());
  cam.send(expose_message({0, 0, 8, 8, 1, 1}, 40000));
  double expected = 0;
  // Sums the dark rate over 1 ms slices, each taken at its middle. The slice at 10000 ms uses 20 -
  // 10.0005 = 9.9995 C; from 30 s on the temperature stays at -10 C.
  for (int ms = 0; ms < 40000; ++ms) {
    double t = std::max(-10.0, 20.0 - (ms + 0.5) / 1000.0);
    expected += dark_rate(cam.fw().config(), t) / 1000.0;
  }
  // No time has passed since the command: the firmware works out the charge for the whole
  // exposure, the coming ramp included, when it starts.
  EXPECT_NEAR(cam.fw().last_exposure()->dark_e, expected, expected * 1e-6);
}

TEST(SkyModel, SaturatesAt65535AndBinningClipsTheSum) {
  FirmwareConfig config = noiseless();
  config.params.width = 256;
  config.params.height = 256;
  Camera cam(config);
  // 3000 s: sky alone brings 15000 e-, stars saturate.
  std::vector<uint16_t> full = expose_pixels(cam, {0, 0, 256, 256, 1, 1}, 3000000);
  EXPECT_EQ(max_of(full), 65535);
  EXPECT_GT(min_of(full), 15000);
  std::vector<uint16_t> binned = expose_pixels(cam, {0, 0, 256, 256, 2, 2}, 3000000);
  // Sky and bias alone come to 4 * 15000 + 1000 = 61000, so this also leans on the dark charge
  // gathered in 3000 s.
  EXPECT_EQ(min_of(binned), 65535);  // every sum of four exceeds the converter
}

TEST(SkyModel, BinningSumsCharge) {
  FirmwareConfig config = noiseless();
  config.star_max_e_per_s = 1e5;  // sums of four stay below saturation
  Camera cam(config);
  const Window w{64, 64, 128, 96, 1, 1};
  std::vector<uint16_t> unbinned = expose_pixels(cam, w, 500);
  ASSERT_GT(max_of(unbinned), 2000);  // there are stars to sum
  // The two factors differ so that a mix-up of the axes would show.
  const uint32_t bx = 2, by = 3;
  std::vector<uint16_t> binned = expose_pixels(cam, {64, 64, 128, 96, bx, by}, 500);
  ASSERT_LT(max_of(binned), 65535);  // and no sum saturates
  ASSERT_EQ(binned.size(), (128u / bx) * (96u / by));
  for (uint32_t oy = 0; oy < 96 / by; ++oy) {
    for (uint32_t ox = 0; ox < 128 / bx; ++ox) {
      // The bias is taken off each unbinned pixel because a bin carries it once, not six times.
      // Six rounded values can together be off by 3.0.
      double sum = 0;
      for (uint32_t r = 0; r < by; ++r)
        for (uint32_t c = 0; c < bx; ++c)
          sum += unbinned[(oy * by + r) * 128 + ox * bx + c] - 1000.0;
      ASSERT_NEAR(binned[oy * (128 / bx) + ox] - 1000.0, sum, 3.0) << ox << "," << oy;
    }
  }
}

TEST(SkyModel, GatedExposureCollectsLightOnlyWhileTheGateIsOpen) {
  Camera cam(noiseless());  // gate open 20 ms of every 100 ms
  const Window w{0, 0, 256, 256, 1, 1};
  std::vector<uint16_t> normal = expose_pixels(cam, w, 1050);
  EXPECT_DOUBLE_EQ(cam.fw().last_exposure()->light_s, 1.05);
  cam.send(clear_message());
  cam.send(gated_message(w, 1050));
  const Exposure gated_exposure = *cam.fw().last_exposure();
  std::vector<uint16_t> gated = decode(cam.fw().in_queue().back().bytes);
  // Sent without expose_and_take(), the gated frame has to be removed by hand, or that helper's
  // check for a single message would fail further down.
  cam.fw().in_queue().clear();
  EXPECT_EQ(gated_exposure.kind, Exposure::Kind::kGated);
  EXPECT_NEAR(gated_exposure.light_s, 0.22, 1e-12);  // ten full gates and a 20 ms one
  EXPECT_DOUBLE_EQ(gated_exposure.dark_e, cam.fw().last_exposure()->dark_e);
  EXPECT_LT(mean(gated), mean(normal));
  // Closed shutter: gating makes no difference to a dark frame.
  cam.ask(shutter_message(false));
  std::vector<uint16_t> dark_normal = expose_pixels(cam, w, 1050);
  cam.send(clear_message());
  cam.send(gated_message(w, 1050));
  EXPECT_EQ(decode(cam.fw().in_queue().back().bytes), dark_normal);
}

TEST(SkyModel, LatchReadsWhatGatheredSinceTheLastClear) {
  Camera cam(noiseless());
  const Window w{0, 0, 64, 64, 1, 1};
  cam.send(clear_message());
  cam.wait_camera_ms(10000);
  std::vector<uint8_t> first = cam.ask(latch_message(w));
  EXPECT_DOUBLE_EQ(cam.fw().last_exposure()->light_s, 10.0);
  EXPECT_NEAR(cam.fw().last_exposure()->dark_e, dark_rate(cam.fw().config(), 20.0) * 10, 1e-9);
  // Ten seconds of sky at 5 e- per second make 50; dark charge and stars lift the mean above that.
  EXPECT_GT(mean(decode(first)), 1000 + 50);
  // The readout emptied the sensor.
  std::vector<uint16_t> second = decode(cam.ask(latch_message(w)));
  EXPECT_EQ(min_of(second), 1000);
  EXPECT_EQ(max_of(second), 1000);
}

TEST(SkyModel, ExposeWithoutClearIncludesTheChargeAlreadyGathered) {
  Camera cam(noiseless());
  cam.send(clear_message());
  cam.wait_camera_ms(5000);
  cam.send(expose_message({0, 0, 16, 16, 1, 1}, 1000));
  EXPECT_DOUBLE_EQ(cam.fw().last_exposure()->light_s, 6.0);
  // The charge counts from the clear, 5 s before the expose command, which gives 5 + 1 = 6 s of
  // light.
  EXPECT_DOUBLE_EQ(cam.fw().last_exposure()->since_ms, cam.clock().now_ms() - 5000);
  // After the readout the sensor collects afresh from the exposure's end.
  cam.wait_camera_ms(3000);
  // Of the 3 s waited, the first belonged to the exposure, which leaves 2 s for the latch.
  cam.send(latch_message({0, 0, 16, 16, 1, 1}));
  EXPECT_DOUBLE_EQ(cam.fw().last_exposure()->light_s, 2.0);
}

TEST(SkyModel, ShutterOrCoolerChangesDuringAnExposureReachItsPixels) {
  Camera cam(noiseless());
  const Window w{0, 0, 128, 128, 1, 1};
  cam.send(clear_message());
  cam.send(expose_message(w, 10000));
  cam.wait_camera_ms(4000);
  cam.ask(shutter_message(false));
  // The shutter's own answer went ahead of the pixels and was taken by ask(). The pixel message is
  // updated in place, so there is still just one.
  ASSERT_EQ(cam.fw().in_queue().size(), 1u);
  const Exposure e = *cam.fw().last_exposure();
  EXPECT_DOUBLE_EQ(e.light_s, 4.0);
  EXPECT_EQ(decode(cam.fw().in_queue().front().bytes), cam.fw().render(e));

  const double warm_dark = e.dark_e;
  cam.ask(cooler_message(true, -20.0));
  // The cooler starts 4 s into the exposure, so only the remaining 6 s gather charge more slowly.
  EXPECT_LT(cam.fw().last_exposure()->dark_e, warm_dark);
  EXPECT_EQ(decode(cam.fw().in_queue().front().bytes), cam.fw().render(*cam.fw().last_exposure()));
}

}  // namespace
}  // namespace zansim::test

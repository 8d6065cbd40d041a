// SPDX-License-Identifier: MIT
// A camera session through the real libusb: opening the camera a user
// names, an exposure from start to the FITS facts, the pending-pixels rule,
// abort, what an earlier program left behind, and an unplug mid-readout.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim_helpers.h"
#include "usbfs_testbed.h"
#include "zan_protocol.h"
#include "zansdk_session.hpp"

namespace {

using namespace std::chrono_literals;

zansim::FirmwareConfig camera_with_seed(uint32_t seed, uint16_t width = 640,
                                        uint16_t height = 480) {
  zansim::FirmwareConfig config = zantest::sensor(width, height);
  config.seed = seed;
  return config;
}

TEST(Session, TakesAFrameAndDescribesIt) {
  zansim::UsbfsTestbed bed(zantest::fast_clock());
  const size_t device = bed.add_camera(camera_with_seed(123));
  auto session = zansdk::Session::open("0");
  EXPECT_EQ(session->serial(), "ZC-000123");
  const zansdk::FramePlan plan = session->plan({352, 100, 201, 100, 2, 2});
  ASSERT_TRUE(plan.trimmed);
  const auto before = std::chrono::steady_clock::now();
  session->start_exposure({plan.window, 1500, zansdk::FrameType::light, false});
  const auto after = std::chrono::steady_clock::now();
  std::vector<uint16_t> pixels(plan.window.pixel_count());
  size_t calls = 0;
  zansdk::ReadOptions options;
  options.progress = [&](size_t done, size_t total) {
    EXPECT_LE(done, total);
    ++calls;
    return true;
  };
  ASSERT_TRUE(session->read_frame(pixels.data(), pixels.size(), options));
  EXPECT_GE(calls, 2u) << "before the first slice and once complete";
  const zantest::Readout readout = zantest::last_readout(bed, device);
  ASSERT_EQ(readout.pixels.size(), pixels.size());
  EXPECT_TRUE(zantest::same_pixels(readout.pixels, pixels.data()));
  EXPECT_EQ(readout.exposure.msec, 1500u);

  const std::optional<zansdk::FrameFacts> facts = session->last_frame();
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->window.width, 200);
  EXPECT_EQ(facts->window.binned_x(), 176u);
  EXPECT_EQ(facts->msec, 1500u);
  EXPECT_EQ(facts->serial, "ZC-000123");
  EXPECT_EQ(facts->date_obs.size(), 23u) << facts->date_obs;
  EXPECT_TRUE(facts->started >= before && facts->started <= after)
      << "the start, on the steady clock";
  EXPECT_TRUE(facts->ccd_temp_c.has_value()) << "the camera has a cooler";
  EXPECT_FALSE(session->exposure_pending());
}

// Once an exposure ends its pixels come first: every call that needs an
// answer is refused until they are read or the exposure is aborted, and
// after the abort the camera answers in step.
TEST(Session, PendingPixelsComeFirstUntilAborted) {
  zansim::TestbedOptions options;
  options.time_scale = 1.0;
  zansim::UsbfsTestbed bed(options);
  bed.add_camera(camera_with_seed(1, 64, 64));
  auto session = zansdk::Session::open();
  const zansdk::Window window = session->plan(zansdk::whole_sensor(session->params())).window;
  session->start_exposure({window, 60000, zansdk::FrameType::light, false});
  try {
    (void)session->temperature();
    ADD_FAILURE() << "a query while the pixels are due";
  } catch (const zansdk::Error& e) {
    EXPECT_EQ(e.code(), ZAN_ERROR_BUSY);
  }
  EXPECT_THROW(session->start_exposure({window, 10, zansdk::FrameType::light, false}),
               zansdk::Error);
  // Predicted by the measured rate, which is never below the true one.
  const double left = session->exposure_remaining();
  EXPECT_GT(left, 60.0 / session->clock_rate() - 1.0);
  EXPECT_LE(left, 60.0);
  session->abort_exposure();
  EXPECT_FALSE(session->exposure_pending());
  // In step: the parameter record reads as the sensor's.
  EXPECT_EQ(session->refresh_params().width, 64);
  (void)session->temperature();
}

// Another thread stops a readout that waits for a long exposure.
TEST(Session, AbortFromAnotherThreadEndsTheReadout) {
  zansim::TestbedOptions options;
  options.time_scale = 1.0;
  zansim::UsbfsTestbed bed(options);
  bed.add_camera(camera_with_seed(1, 64, 64));
  auto session = zansdk::Session::open();
  const zansdk::Window window = session->plan(zansdk::whole_sensor(session->params())).window;
  session->start_exposure({window, 60000, zansdk::FrameType::light, false});
  std::promise<void> reading;
  auto result = zantest::in_background([&] {
    std::vector<uint16_t> pixels(window.pixel_count());
    zansdk::ReadOptions read;
    bool told = false;
    read.progress = [&](size_t, size_t) {
      if (!told) reading.set_value();
      told = true;
      return true;
    };
    return session->read_frame(pixels.data(), pixels.size(), read);
  });
  reading.get_future().wait();
  session->abort_exposure();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_FALSE(session->exposure_pending());
  EXPECT_EQ(session->refresh_params().width, 64);
}

// While another thread waits in read_frame, a call that needs an answer is
// refused at once, not held until the readout ends.
TEST(Session, CallsDuringAnotherThreadsReadoutAreRefusedAtOnce) {
  zansim::TestbedOptions options;
  options.time_scale = 1.0;
  zansim::UsbfsTestbed bed(options);
  bed.add_camera(camera_with_seed(1, 64, 64));
  auto session = zansdk::Session::open();
  const zansdk::Window window = session->plan(zansdk::whole_sensor(session->params())).window;
  session->start_exposure({window, 60000, zansdk::FrameType::light, false});
  std::promise<void> reading;
  auto result = zantest::in_background([&] {
    std::vector<uint16_t> pixels(window.pixel_count());
    zansdk::ReadOptions read;
    bool told = false;
    read.progress = [&](size_t, size_t) {
      if (!told) reading.set_value();
      told = true;
      return true;
    };
    return session->read_frame(pixels.data(), pixels.size(), read);
  });
  reading.get_future().wait();
  auto asked = zantest::in_background([&] {
    try {
      (void)session->temperature();
    } catch (const zansdk::Error& e) {
      return e.code();
    }
    return LONG{ZAN_SUCCESS};
  });
  ASSERT_EQ(asked.wait_for(10s), std::future_status::ready) << "held behind the readout";
  EXPECT_EQ(asked.get(), ZAN_ERROR_BUSY);
  session->abort_exposure();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(result.get());
}

// A program that died with an exposure's pixels unread leaves them on the
// reply endpoint; the next session reads them away and takes its own frame.
TEST(Session, OpensACameraThatAnEarlierProgramLeftMidFrame) {
  zansim::UsbfsTestbed bed(zantest::fast_clock());
  const size_t device = bed.add_camera(camera_with_seed(5, 320, 240));
  {
    HANDLE handles[ZAN_MAX_CAMERAS] = {};
    ASSERT_EQ(zanOpen(handles), 1);
    ASSERT_EQ(zanExposePixels(handles[0], 0, 0, 0, 0, 320, 240, 1, 1, 1), 1);
    zanClose(handles[0]);
  }
  auto session = zansdk::Session::open();
  const zansdk::Window window = session->plan({0, 0, 100, 60, 1, 1}).window;
  session->start_exposure({window, 1, zansdk::FrameType::light, false});
  std::vector<uint16_t> pixels(window.pixel_count());
  ASSERT_TRUE(session->read_frame(pixels.data(), pixels.size()));
  EXPECT_TRUE(zantest::same_pixels(zantest::last_readout(bed, device).pixels, pixels.data()));
}

// A camera held by another handle is skipped: the others can still be
// opened one at a time, by index or by serial number.
TEST(Session, OpensEachCameraAloneWhileAnotherIsHeld) {
  zansim::UsbfsTestbed bed(zantest::fast_clock());
  bed.add_camera(camera_with_seed(11, 32, 32));
  bed.add_camera(camera_with_seed(22, 32, 32));
  auto first = zansdk::Session::open("0");
  const std::string held = first->serial();
  const std::string other = held == "ZC-000011" ? "ZC-000022" : "ZC-000011";
  auto second = zansdk::Session::open("1");
  EXPECT_EQ(second->serial(), other);
  second.reset();
  EXPECT_EQ(zansdk::Session::open(other)->serial(), other);
  try {
    (void)zansdk::Session::open("0");
    ADD_FAILURE() << "camera 0 is held";
  } catch (const zansdk::Error& e) {
    EXPECT_TRUE(e.in_use()) << e.what();
  }
  const auto all = zansdk::Session::open_all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], nullptr);
  ASSERT_NE(all[1], nullptr);
  EXPECT_EQ(all[1]->serial(), other);
  EXPECT_EQ(first->refresh_params().width, 32) << "the holder was not disturbed";
}

TEST(Session, NoCameraSaysWhatWasLookedFor) {
  zansim::UsbfsTestbed bed(zantest::fast_clock());
  try {
    (void)zansdk::Session::open();
    ADD_FAILURE() << "no camera";
  } catch (const zansdk::Error& e) {
    EXPECT_EQ(e.code(), ZAN_ERROR_NOT_FOUND);
    EXPECT_NE(std::string(e.what()).find(zansdk::usb_id_text()), std::string::npos) << e.what();
  }
}

// An unplug part-way through the readout is an unplug, also when libusb
// splits the read into 16 KiB URBs (no scatter-gather) and the kernel ends
// them with an I/O error.
void unplug_during_the_readout(uint32_t capabilities) {
  zansim::TestbedOptions options = zantest::fast_clock();
  options.capabilities = capabilities;
  zansim::UsbfsTestbed bed(options);
  const size_t device = bed.add_camera(camera_with_seed(3, 1600, 1600));
  auto session = zansdk::Session::open();
  const zansdk::Window window = session->plan(zansdk::whole_sensor(session->params())).window;
  session->start_exposure({window, 1, zansdk::FrameType::light, false});
  bed.unplug_after(device, 1);
  std::vector<uint16_t> pixels(window.pixel_count());
  try {
    (void)session->read_frame(pixels.data(), pixels.size());
    ADD_FAILURE() << "the camera went mid-frame";
  } catch (const zansdk::Error& e) {
    EXPECT_TRUE(e.unplugged()) << e.what();
  }
  EXPECT_FALSE(session->exposure_pending());
}

TEST(Session, UnplugDuringTheReadoutIsAnUnplug) { unplug_during_the_readout(0x1f); }
TEST(Session, UnplugDuringTheReadoutIsAnUnplugWithoutScatterGather) {
  unplug_during_the_readout(0x02);
}

// exposure_remaining asks the camera's timer while exposure_askable_seconds
// says it can, and not once that is 0 (the pixels may be on their way), so
// a program that watches for a silent camera knows when its last question is.
TEST(Session, TheTimerIsAskedOnlyWhileTheExposureIsAskable) {
  zansim::TestbedOptions options;
  options.time_scale = 1.0;
  zansim::UsbfsTestbed bed(options);
  const size_t device = bed.add_camera(camera_with_seed(1, 64, 64));
  auto session = zansdk::Session::open();
  const zansdk::Window window = session->plan(zansdk::whole_sensor(session->params())).window;
  EXPECT_EQ(session->exposure_askable_seconds(), 0.0) << "nothing pending";
  session->start_exposure({window, 3000, zansdk::FrameType::light, false});
  const auto questions = [&] {
    const size_t before = bed.out_log(device).size();
    (void)session->exposure_remaining();
    return bed.out_log(device).size() - before;
  };
  const double askable = session->exposure_askable_seconds();
  // 3 s less the margin of 0.1 s and a fiftieth.
  EXPECT_GT(askable, 0.0);
  EXPECT_LE(askable, 3.0 - 0.16);
  EXPECT_EQ(questions(), 1u);
  while (session->exposure_askable_seconds() > 0) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(questions(), 0u);
  std::vector<uint16_t> pixels(window.pixel_count());
  ASSERT_TRUE(session->read_frame(pixels.data(), pixels.size()));
  EXPECT_TRUE(zantest::same_pixels(zantest::last_readout(bed, device).pixels, pixels.data()));
  EXPECT_EQ(session->exposure_askable_seconds(), 0.0);
}

// Once pixels flow, the camera's time limit holds between two pieces of the
// frame: a camera that falls silent part-way through its readout is known
// within that limit, not when the readout's allowance (10 s and more) is
// used up. Before the first pixels the exposure may outlast the limit, and
// a camera that answers again gives the next frame whole.
TEST(Session, ACameraSilentPartWayThroughTheReadoutIsKnownWithinItsTimeLimit) {
  zansim::TestbedOptions options;
  options.time_scale = 1.0;
  zansim::UsbfsTestbed bed(options);
  const size_t device = bed.add_camera(camera_with_seed(9, 2048, 2048));
  auto session = zansdk::Session::open();
  {
    auto io = session->io_lock();
    session->camera().set_time_limit(300);
  }
  const zansdk::Window window = session->plan(zansdk::whole_sensor(session->params())).window;
  ASSERT_GT(window.pixel_count(), zansdk::kReadPiecePixels) << "a readout of several pieces";
  std::vector<uint16_t> pixels(window.pixel_count());

  session->start_exposure({window, 1000, zansdk::FrameType::light, false});
  ASSERT_TRUE(session->read_frame(pixels.data(), pixels.size()))
      << "an exposure longer than the time limit";

  session->start_exposure({window, 1, zansdk::FrameType::light, false});
  std::optional<std::chrono::steady_clock::time_point> silenced;
  zansdk::ReadOptions read;
  read.progress = [&](size_t done, size_t) {
    if (done > 0 && !silenced) {
      bed.set_silent(device, true);
      silenced = std::chrono::steady_clock::now();
    }
    return true;
  };
  try {
    (void)session->read_frame(pixels.data(), pixels.size(), read);
    ADD_FAILURE() << "the camera fell silent mid-frame";
  } catch (const zansdk::Error& e) {
    ASSERT_TRUE(silenced);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - *silenced).count();
    EXPECT_TRUE(e.timed_out()) << e.what();
    EXPECT_NE(std::string(e.what()).find("stopped sending the image after " +
                                         std::to_string(zansdk::kReadPiecePixels) + " of its " +
                                         std::to_string(window.pixel_count()) + " pixels"),
              std::string::npos)
        << e.what();
    // 0.3 s without pixels, then at most 0.5 s of silence reading away the
    // rest; the readout's allowance is 18 s.
    EXPECT_LT(took, 5.0);
  }
  EXPECT_FALSE(session->exposure_pending());

  bed.set_silent(device, false);
  session->start_exposure({window, 1, zansdk::FrameType::light, false});
  ASSERT_TRUE(session->read_frame(pixels.data(), pixels.size()));
  EXPECT_TRUE(zantest::same_pixels(zantest::last_readout(bed, device).pixels, pixels.data()));
}

// A frame of whole 512-byte packets (the full 1392 x 1040 sensor) may leave
// a zero-length packet that a real endpoint keeps: the session reads it away,
// so the queries after the frame each read their own answer. Camera-level
// and session-level reads both, and a latch as well as an exposure.
TEST(Session, AZeroLengthPacketAfterAFrameCannotPutTheAnswersOneBehind) {
  zansim::UsbfsTestbed bed(zantest::fast_clock());
  const size_t device = bed.add_camera(camera_with_seed(7, 1392, 1040));
  bed.set_keep_zero_length_packet(device, true);
  auto session = zansdk::Session::open();
  const zansdk::Window window = session->plan(zansdk::whole_sensor(session->params())).window;
  ASSERT_EQ(window.pixel_count() * 2 % 512, 0u);
  std::vector<uint16_t> pixels(window.pixel_count());
  for (int frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    session->start_exposure({window, 1, zansdk::FrameType::light, false});
    ASSERT_TRUE(session->read_frame(pixels.data(), pixels.size()));
    // Each answer is the one asked for: the record, the identity, the timer.
    EXPECT_EQ(session->refresh_params().width, 1392);
    EXPECT_EQ(session->camera().model(), session->identity().model);
    // Loaded high enough that the fast clock cannot run it down near another
    // answer's value however slow the host is (2 minutes of host time here).
    constexpr uint32_t kLoaded = 3000000000u;
    session->camera().set_timer(kLoaded);
    EXPECT_LE(session->camera().timer(), kLoaded);
    EXPECT_GT(session->camera().timer(), kLoaded - 120000000u);
    EXPECT_EQ(session->refresh_params().height, 1040);
  }
  session->camera().latch(window);
  ASSERT_EQ(session->camera().read_pixels(pixels.data(), pixels.size()), pixels.size());
  EXPECT_EQ(session->refresh_params().width, 1392);
}

// A readout stopped part-way: a rest already on its way that one transfer
// takes is read away at once; a longer one, or one that may never come, is
// not waited for, and the next exchange reads it away first. Either way the
// answers after are in step and the next frame comes whole and right; a
// program that closes the camera leaves a rest to the next program's open.
struct StoppedReadout {
  const char* name;
  uint16_t width, height;  // the sensor; each frame is all of it
  size_t pieces;           // read before the stop (0: none of the frame had left)
  bool keep_zero_length_packet;
  bool rest_left;  // the stop returns with the rest still to be read away
};

class StoppedReadoutTest : public ::testing::TestWithParam<StoppedReadout> {};

TEST_P(StoppedReadoutTest, TheNextFrameIsWholeAndRight) {
  const StoppedReadout& c = GetParam();
  zansim::UsbfsTestbed bed(zantest::fast_clock());
  const size_t device = bed.add_camera(camera_with_seed(11, c.width, c.height));
  bed.set_keep_zero_length_packet(device, c.keep_zero_length_packet);
  const auto stop = [&](zansdk::Session& session) {
    const zansdk::Window whole = session.plan(zansdk::whole_sensor(session.params())).window;
    ASSERT_GT(whole.pixel_count(), c.pieces * zansdk::kReadPiecePixels);
    session.start_exposure({whole, 1, zansdk::FrameType::light, false});
    std::vector<uint16_t> pixels(whole.pixel_count());
    size_t calls = 0, arrived = 0;
    zansdk::ReadOptions options;
    options.progress = [&](size_t done, size_t) {
      arrived = done;
      return calls++ < c.pieces;
    };
    ASSERT_FALSE(session.read_frame(pixels.data(), pixels.size(), options));
    EXPECT_EQ(arrived, c.pieces * zansdk::kReadPiecePixels);
    EXPECT_FALSE(session.exposure_pending());
    EXPECT_EQ(session.camera().rest_pixels(), c.rest_left ? pixels.size() - arrived : 0);
  };
  const auto next_frame_is_right = [&](zansdk::Session& session) {
    const zansdk::Window part = session.plan({100, 50, 300, 200, 1, 1}).window;
    session.start_exposure({part, 1, zansdk::FrameType::light, false});
    std::vector<uint16_t> pixels(part.pixel_count());
    ASSERT_TRUE(session.read_frame(pixels.data(), pixels.size()));
    const zantest::Readout readout = zantest::last_readout(bed, device);
    EXPECT_EQ(readout.exposure.out_width, 300u);
    ASSERT_EQ(readout.pixels.size(), pixels.size());
    EXPECT_TRUE(zantest::same_pixels(readout.pixels, pixels.data()));
  };

  auto session = zansdk::Session::open();
  stop(*session);
  EXPECT_EQ(session->refresh_params().width, c.width);
  EXPECT_EQ(session->camera().model(), session->identity().model);
  next_frame_is_right(*session);
  stop(*session);
  next_frame_is_right(*session);

  stop(*session);
  session.reset();
  auto next_program = zansdk::Session::open();
  EXPECT_EQ(next_program->refresh_params().height, c.height);
  next_frame_is_right(*next_program);
}

INSTANTIATE_TEST_SUITE_P(
    Session, StoppedReadoutTest,
    // 2048 x 2560: two and a half of the layer's pieces, in whole 512-byte
    // packets; 2047 x 2559 ends in a part packet.
    ::testing::Values(StoppedReadout{"NothingHadLeft", 2048, 2560, 0, false, true},
                      StoppedReadout{"OnePieceRead", 2048, 2560, 1, false, true},
                      StoppedReadout{"OnePieceReadOfPartPackets", 2047, 2559, 1, false, true},
                      StoppedReadout{"TwoPiecesRead", 2048, 2560, 2, false, false},
                      StoppedReadout{"TwoPiecesReadZeroLengthPacketKept", 2048, 2560, 2, true,
                                     false},
                      StoppedReadout{"TwoPiecesReadOfPartPackets", 2047, 2559, 2, false, false}),
    [](const ::testing::TestParamInfo<StoppedReadout>& info) {
      return std::string(info.param.name);
    });

// The measured rate is never below the camera's true one, so a prediction
// of an exposure's end is early, not late. (How far above depends on how
// long the host takes to send a query, which a loaded machine stretches.)
TEST(Session, ClockRateIsAnUpperBound) {
  zansim::TestbedOptions options;
  options.time_scale = 4.0;
  zansim::UsbfsTestbed bed(options);
  bed.add_camera(camera_with_seed(1, 32, 32));
  auto session = zansdk::Session::open();
  const double rate = session->clock_rate();
  EXPECT_GE(rate, 4.0);
  EXPECT_LT(rate, 4.0 * 2);
}

// A camera running four times fast: its seconds are quarters of the host's,
// at the rate measured through the caller's wait at the first conversion.
TEST(Session, CameraTimeTurnsIntoHostTimeAtTheMeasuredRate) {
  zansim::TestbedOptions options;
  options.time_scale = 4.0;
  zansim::UsbfsTestbed bed(options);
  bed.add_camera(camera_with_seed(1, 32, 32));
  auto session = zansdk::Session::open();
  EXPECT_THROW((void)session->to_host_clock(1s, [](std::chrono::milliseconds) { return false; }),
               zansdk::Interrupted);
  size_t waits = 0;
  const zansdk::Wait counted = [&](std::chrono::milliseconds span) {
    ++waits;
    std::this_thread::sleep_for(span);
    return true;
  };
  const auto eight = session->to_host_clock(8s, counted);
  EXPECT_GT(waits, 0u) << "the interrupted measurement left no rate behind";
  const size_t measured = waits;
  const double rate = session->clock_rate(counted);
  EXPECT_EQ(waits, measured) << "measured once";
  EXPECT_NEAR(std::chrono::duration<double>(eight).count(), 8.0 / rate, 1e-6);
  // Never longer than the camera's true 2 s (the rate is an upper bound);
  // the lower end leaves room for a loaded host's slow queries.
  EXPECT_LE(eight, 2s);
  EXPECT_GT(eight, 500ms);
  const std::chrono::duration<double, std::milli> poll = session->to_host_clock(200ms);
  EXPECT_NEAR(poll.count(), 200.0 / rate, 1e-6);

  // Out of range: nothing below zero, nothing that wraps around.
  EXPECT_EQ(session->to_host_clock(-5s), std::chrono::steady_clock::duration::zero());
  EXPECT_EQ(session->to_host_clock(0s), std::chrono::steady_clock::duration::zero());
  const auto ages = session->to_host_clock(std::chrono::duration<double>(1e300));
  EXPECT_GE(ages, session->to_host_clock(std::chrono::duration<double>(1e9)));
  EXPECT_LT(ages, std::chrono::steady_clock::duration::max());
}

// How old a temperature may be is the camera's clock's second: at the
// host's pace frames back to back take the reading before them, while at a
// thousand times the host's it is old within a millisecond of the host's,
// less than one readout of this sensor, and each frame reads its own.
TEST(Session, ATemperatureStaysFreshForASecondOfTheCamerasClock) {
  for (const double scale : {1.0, 1000.0}) {
    SCOPED_TRACE(scale);
    zansim::TestbedOptions options;
    options.time_scale = scale;
    zansim::UsbfsTestbed bed(options);
    const size_t device = bed.add_camera(camera_with_seed(3, 1392, 1040));
    auto session = zansdk::Session::open();
    (void)session->clock_rate();  // measured before the reading below
    const zansdk::Window window = session->plan(zansdk::whole_sensor(session->params())).window;
    std::vector<uint16_t> pixels(window.pixel_count());
    (void)session->temperature();
    for (int frame = 0; frame < 3; ++frame) {
      session->start_exposure({window, 1, zansdk::FrameType::light, false});
      ASSERT_TRUE(session->read_frame(pixels.data(), pixels.size()));
    }
    const auto log = bed.out_log(device);
    const auto coolers = std::count_if(log.begin(), log.end(), [](const std::vector<uint8_t>& m) {
      return m.size() > 1 && m[1] == zan::wire::SetCooler;
    });
    if (scale == 1.0)
      EXPECT_EQ(coolers, 1) << "the frames take the reading before them";
    else
      EXPECT_GE(coolers, 3) << "the second and third frame each read their own";
  }
}

// A request the camera cannot take is refused before anything is sent, so
// a program can say so before it sets a cooler or a shutter.
TEST(Session, ARequestTheCameraCannotTakeIsRefusedWithoutATransfer) {
  zansim::UsbfsTestbed bed(zantest::fast_clock());
  zansim::FirmwareConfig config = camera_with_seed(4, 64, 48);
  config.params.extra_caps = ZAN_CAP_COOLER | ZAN_CAP_EEPROM;  // no shutter, no gate
  const size_t device = bed.add_camera(config);
  auto session = zansdk::Session::open();
  const zansdk::Window window = session->plan(zansdk::whole_sensor(session->params())).window;
  const size_t sent = bed.out_log(device).size();
  struct Case {
    zansdk::ExposureRequest request;
    bool camera_cannot;  // Error(NOT_SUPPORTED), else std::invalid_argument
  };
  const Case cases[] = {
      {{window, 100, zansdk::FrameType::dark, false}, true},
      {{window, 0, zansdk::FrameType::bias, false}, true},
      {{window, 100, zansdk::FrameType::light, true}, true},
      {{window, 100, zansdk::FrameType::bias, false}, false},
      {{zansdk::Window{}, 100, zansdk::FrameType::light, false}, false},
  };
  for (const Case& c : cases) {
    try {
      session->check_request(c.request);
      ADD_FAILURE() << "accepted: type " << static_cast<int>(c.request.type);
    } catch (const zansdk::Error& e) {
      EXPECT_TRUE(c.camera_cannot) << e.what();
      EXPECT_EQ(e.code(), ZAN_ERROR_NOT_SUPPORTED);
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.camera_cannot) << e.what();
    }
  }
  session->check_request({window, 100, zansdk::FrameType::flat, false});
  EXPECT_EQ(bed.out_log(device).size(), sent);
}

}  // namespace

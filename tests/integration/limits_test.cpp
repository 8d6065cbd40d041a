// SPDX-License-Identifier: MIT
// Time limits and the cause of a failure, through the real libusb: a silent
// camera gives up after the limit, also inside zanOpen; a limit set for a
// long exposure reads it out; unplug and stall have their own codes. Every
// blocking call runs on a thread of its own, bounded by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ZanSDK.h"
#include "sim_helpers.h"
#include "usbfs_testbed.h"

namespace {

using zantest::in_background;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Outcome {
  long result = 0;
  LONG error = 0;  // zanGetLastError() on the calling thread
  Clock::duration took{};
};

template <class F>
Outcome timed(F call) {
  const Clock::time_point start = Clock::now();
  Outcome outcome;
  outcome.result = static_cast<long>(call());
  outcome.error = zanGetLastError();
  outcome.took = Clock::now() - start;
  return outcome;
}

// Generous above: the limit must end the call, and load only delays it.
constexpr auto kSlack = 5s;

HANDLE open_one() {
  HANDLE handles[ZAN_MAX_CAMERAS] = {};
  return zanOpen(handles) == 1 ? handles[0] : nullptr;
}

TEST(TimeLimit, SilentCameraEndsAQueryAfterTheLimitAndStaysUsable) {
  zansim::UsbfsTestbed bed;
  const size_t camera = bed.add_camera(zantest::sensor(64, 64));
  HANDLE h = open_one();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(zanSetTimeout(h, 200), 1u);
  bed.set_silent(camera, true);
  auto query = in_background([&] { return timed([&] { return zanGetTimer(h); }); });
  ASSERT_EQ(query.wait_for(200ms + kSlack), std::future_status::ready);
  const Outcome outcome = query.get();
  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.error, ZAN_ERROR_TIMEOUT);
  EXPECT_GE(outcome.took, 200ms);
  EXPECT_STRNE(zanGetErrorText(ZAN_ERROR_TIMEOUT), "");
  // The abandoned read took nothing with it: the next answer is in step.
  bed.set_silent(camera, false);
  EXPECT_EQ(zanGetCameraModel(h), 0x0059);
  EXPECT_EQ(zanGetLastError(), 0);
  zanClose(h);
}

TEST(TimeLimit, ZanOpenWithADefaultLimitReturnsWithinIt) {
  zansim::UsbfsTestbed bed;
  const size_t silent = bed.add_camera(zantest::sensor(64, 64));
  bed.set_silent(silent, true);
  ASSERT_EQ(zanSetTimeout(nullptr, 300), 1u);
  struct Opened {
    Outcome open;
    HANDLE handle = nullptr;
  };
  auto open = in_background([] {
    Opened opened;
    HANDLE handles[ZAN_MAX_CAMERAS] = {};
    opened.open = timed([&] { return zanOpen(handles); });
    opened.handle = handles[0];
    return opened;
  });
  ASSERT_EQ(open.wait_for(300ms + kSlack), std::future_status::ready);
  const Opened opened = open.get();
  // The camera is stored whatever its query gave, and the cause is told.
  EXPECT_EQ(opened.open.result, 1);
  EXPECT_EQ(opened.open.error, ZAN_ERROR_TIMEOUT);
  EXPECT_GE(opened.open.took, 300ms);
  EXPECT_EQ(bed.out_log(silent), std::vector<zantest::Bytes>{zantest::kModelQuery});
  // The handle keeps the limit it was opened with.
  auto later =
      in_background([&] { return timed([&] { return zanGetCameraModel(opened.handle); }); });
  ASSERT_EQ(later.wait_for(300ms + kSlack), std::future_status::ready);
  EXPECT_EQ(later.get().error, ZAN_ERROR_TIMEOUT);
  zanClose(opened.handle);
}

// A host keeps a short limit for commands and sets one that covers the
// exposure and the readout before it reads the pixels.
TEST(TimeLimit, ExposureLongerThanAShortLimitReadsOutWithALimitSetForIt) {
  zansim::UsbfsTestbed bed;  // real time: the exposure lasts 2 s
  const size_t camera = bed.add_camera(zantest::sensor(320, 240));
  HANDLE h = open_one();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(zanSetTimeout(h, 100), 1u);
  ASSERT_EQ(zanClearPixels(h, 0, 0), 1);
  const Clock::time_point exposed = Clock::now();
  ASSERT_EQ(zanExposePixels(h, 0, 0, 0, 0, 320, 240, 1, 1, 2000), 1);
  const size_t count = size_t{320} * 240;
  std::vector<uint16_t> pixels(count, 0xABCD);

  auto early =
      in_background([&] { return timed([&] { return zanReadPixels(h, pixels.data(), count); }); });
  ASSERT_EQ(early.wait_for(100ms + kSlack), std::future_status::ready);
  const Outcome cut = early.get();
  ASSERT_LT(Clock::now() - exposed, 2000ms) << "too slow to see the short limit end the read";
  EXPECT_EQ(cut.result, 0);
  EXPECT_EQ(cut.error, ZAN_ERROR_TIMEOUT);
  EXPECT_EQ(pixels[0], 0xABCD);

  ASSERT_EQ(zanSetTimeout(h, 2000 + 5000), 1u);
  auto read =
      in_background([&] { return timed([&] { return zanReadPixels(h, pixels.data(), count); }); });
  ASSERT_EQ(read.wait_for(7s + kSlack), std::future_status::ready);
  const Outcome whole = read.get();
  EXPECT_EQ(whole.result, 1);
  EXPECT_EQ(whole.error, 0);
  EXPECT_GE(Clock::now() - exposed, 2000ms);
  const zantest::Readout readout = zantest::last_readout(bed, camera);
  ASSERT_EQ(readout.pixels.size(), count);
  EXPECT_TRUE(zantest::same_pixels(readout.pixels, pixels.data()));
  ASSERT_EQ(zanSetTimeout(h, 100), 1u);
  EXPECT_EQ(zanGetCameraModel(h), 0x0059);
  zanClose(h);
}

// The cause of each failure, on cameras of one testbed; a call that
// succeeds clears it.
TEST(ErrorCodes, UnplugGivesNoDeviceAndAStallPipe) {
  zansim::UsbfsTestbed bed(zantest::fast_clock());
  struct Case {
    const char* what;
    void (*fault)(zansim::UsbfsTestbed&, size_t);
    // A call that uses the faulty endpoint alone: a read, or a command
    // without an answer.
    bool (*call)(HANDLE);
    LONG expected;
  };
  auto read = [](HANDLE h) {
    std::vector<uint16_t> pixels(64);
    return zanReadPixels(h, pixels.data(), 64) != 0;
  };
  auto command = [](HANDLE h) { return zanClearPixels(h, 0, 0) != 0; };
  const Case cases[] = {
      {"unplugged", [](zansim::UsbfsTestbed& b, size_t d) { b.unplug(d); }, read,
       ZAN_ERROR_NO_DEVICE},
      {"IN stalled", [](zansim::UsbfsTestbed& b, size_t d) { b.stall(d, 0x82); }, read,
       ZAN_ERROR_PIPE},
      {"OUT stalled", [](zansim::UsbfsTestbed& b, size_t d) { b.stall(d, 0x01); }, command,
       ZAN_ERROR_PIPE},
  };
  std::vector<size_t> cameras;
  for (size_t i = 0; i <= std::size(cases); ++i) {
    cameras.push_back(bed.add_camera(zantest::sensor(64, 64, static_cast<uint16_t>(0x40 + i))));
  }
  HANDLE handles[ZAN_MAX_CAMERAS] = {};
  ASSERT_EQ(zanOpen(handles), static_cast<int>(cameras.size()));
  EXPECT_EQ(zanGetLastError(), 0);
  auto handle_of = [&](size_t camera) {
    for (size_t i = 0; i < cameras.size(); ++i) {
      if (zantest::device_of(bed, handles[i]) == camera) return handles[i];
    }
    return static_cast<HANDLE>(nullptr);
  };
  HANDLE healthy = handle_of(cameras.back());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    HANDLE h = handle_of(cameras[i]);
    ASSERT_NE(h, nullptr);
    cases[i].fault(bed, cameras[i]);
    auto calls = in_background([&] {
      std::vector<LONG> errors;
      errors.push_back(zanGetCameraModel(h) == 0 ? zanGetLastError() : 1);
      errors.push_back(cases[i].call(h) ? 1 : zanGetLastError());
      errors.push_back(zanGetCameraModel(healthy) == 0x40 + std::size(cases) ? zanGetLastError()
                                                                             : 1);
      return errors;
    });
    ASSERT_EQ(calls.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(calls.get(), (std::vector<LONG>{cases[i].expected, cases[i].expected, 0}));
    EXPECT_STRNE(zanGetErrorText(cases[i].expected), zanGetErrorText(ZAN_ERROR_IO));
  }
  for (size_t i = 0; i < cameras.size(); ++i) zanClose(handles[i]);
}

}  // namespace

// SPDX-License-Identifier: MIT
// Two cameras used on two threads at the same time, each seeing only its own
// answers and images; a session asked on one thread while another refreshes
// its parameter record.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ZanSDK.h"
#include "sim_helpers.h"
#include "usbfs_testbed.h"
#include "zansdk_session.hpp"

namespace {

TEST(Concurrency, TwoCamerasOnTwoThreadsAtOnce) {
  zansim::UsbfsTestbed bed;  // real time: the first exposures overlap
  zansim::FirmwareConfig first = zantest::sensor(320, 240, 0x0A);
  zansim::FirmwareConfig second = zantest::sensor(400, 300, 0x0B);
  second.seed = 7;
  bed.add_camera(first);
  bed.add_camera(second);
  HANDLE handles[ZAN_MAX_CAMERAS] = {};
  ASSERT_EQ(zanOpen(handles), 2);

  std::atomic<int> failures{0};
  auto work = [&](HANDLE h) {
    const size_t camera = zantest::device_of(bed, h);
    const USHORT model = zanGetCameraModel(h);
    t_zanccd_params params{};
    if (zanGetCameraParams(h, 0, &params) != 1) ++failures;
    for (int round = 0; round < 6; ++round) {
      // The first exposure lasts long enough for both reads to be waiting
      // together; the rest interleave freely.
      const ULONG msec = round == 0 ? 700 : 5;
      const uint16_t bin = static_cast<uint16_t>(1 + round % 3);
      if (zanClearPixels(h, 0, 0) != 1 ||
          zanExposePixels(h, 0, 0, 0, 0, params.width, params.height, bin, bin, msec) != 1) {
        ++failures;
        return;
      }
      const size_t count = static_cast<size_t>(params.width / bin) * (params.height / bin);
      std::vector<uint16_t> pixels(count);
      if (zanReadPixels(h, pixels.data(), static_cast<ULONG>(count)) != 1) ++failures;
      const zantest::Readout readout = zantest::last_readout(bed, camera);
      if (readout.pixels.size() != count || !zantest::same_pixels(readout.pixels, pixels.data())) {
        ++failures;
      }
      if (zanGetCameraModel(h) != model) ++failures;
    }
  };
  std::thread a(work, handles[0]);
  std::thread b(work, handles[1]);
  // Both cameras have a read waiting at the same moment.
  const bool overlapped = zansim::UsbfsTestbed::eventually(
      [&] { return bed.stats(0).pending_in == 1 && bed.stats(1).pending_in == 1; });
  a.join();
  b.join();
  EXPECT_TRUE(overlapped);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_NE(zanGetCameraModel(handles[0]), zanGetCameraModel(handles[1]));
  zanClose(handles[0]);
  zanClose(handles[1]);
}

// A server's health check reads the parameter record again while request
// threads look at the capabilities it holds, without the transfer lock: an
// unchanged record is not written over.
TEST(Concurrency, CapabilitiesAreReadWhileTheParameterRecordIsRefreshed) {
  zansim::UsbfsTestbed bed;
  bed.add_camera(zantest::sensor(64, 48));
  auto session = zansdk::Session::open();
  const bool cooler = session->has_cooler();
  std::atomic<bool> stop{false};
  std::atomic<int> differing{0};
  std::thread reader([&] {
    while (!stop)
      if (session->has_cooler() != cooler || session->params().width != 64) ++differing;
  });
  for (int i = 0; i < 50; ++i) EXPECT_EQ(session->refresh_params().width, 64);
  stop = true;
  reader.join();
  EXPECT_EQ(differing.load(), 0);
}

}  // namespace

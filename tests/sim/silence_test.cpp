// SPDX-License-Identifier: MIT
// A camera silenced at a moment (zansim's SIGRTMIN): it takes commands and
// answers none, and what it was about to send is lost; answering again, it
// answers what it is asked from then on, so a host that starts afresh is in
// step at once. Silence after a count of bytes stops it part-way through an
// answer.
#include <gtest/gtest.h>
#include <libusb.h>

#include <vector>

#include "sim_test_support.h"
#include "usbfs_test_support.h"
#include "usbfs_testbed.h"

namespace {

using zantest::BareDevice;

TEST(Silence, MidExposureLosesThePixelsAndAnsweringAgainIsInStep) {
  zansim::TestbedOptions options;
  options.time_scale = 1000;
  zansim::UsbfsTestbed bed(options);
  const size_t camera = bed.add_camera(zantest::sensor(64, 64, 0x1234));
  BareDevice device(bed, camera);
  ASSERT_EQ(device.open_result(), 0);
  // A 500 ms exposure of the camera's clock: its pixels are due in 0.5 ms.
  ASSERT_EQ(device.out(zansim::test::expose_message({0, 0, 64, 64, 1, 1}, 500)), 0);
  bed.set_silent(camera, true);
  std::vector<uint8_t> pixels(2 * 64 * 64);
  int moved = -1;
  EXPECT_EQ(libusb_bulk_transfer(device.handle(), 0x82, pixels.data(),
                                 static_cast<int>(pixels.size()), &moved, 300),
            LIBUSB_ERROR_TIMEOUT);
  EXPECT_EQ(moved, 0);
  // Commands still reach it while it is silent.
  ASSERT_EQ(device.out(zantest::kModelQuery), 0);
  uint8_t reply[512] = {};
  EXPECT_EQ(libusb_bulk_transfer(device.handle(), 0x82, reply, sizeof reply, &moved, 300),
            LIBUSB_ERROR_TIMEOUT);
  EXPECT_EQ(bed.out_log(camera).size(), 2u);

  bed.set_silent(camera, false);
  // Neither the pixels nor the model that fell due while silent come late:
  // the next read brings the answer to the next command.
  const std::vector<uint8_t> timer_query =
      zansim::test::header(0xC0, zansim::Command::GetTimer, 0, 0, 4);
  ASSERT_EQ(device.out(timer_query), 0);
  ASSERT_EQ(device.in(reply, sizeof reply, &moved), 0);
  EXPECT_EQ(moved, 4);
  ASSERT_EQ(device.out(zantest::kModelQuery), 0);
  ASSERT_EQ(device.in(reply, sizeof reply, &moved), 0);
  ASSERT_EQ(moved, 2);
  EXPECT_EQ(reply[0] | reply[1] << 8, 0x1234);
}

// Silent once 40,000 bytes are sent: the transfer that reaches them comes
// whole, the rest of the 128 KiB frame never; called off before, nothing is
// lost.
TEST(Silence, AfterACountOfBytesStopsAFramePartWay) {
  zansim::TestbedOptions options;
  options.time_scale = 1000;
  zansim::UsbfsTestbed bed(options);
  const size_t camera = bed.add_camera(zantest::sensor(256, 256, 0x1234));
  BareDevice device(bed, camera);
  ASSERT_EQ(device.open_result(), 0);
  std::vector<uint8_t> piece(32768);
  const auto read_piece = [&](int* moved) {
    return libusb_bulk_transfer(device.handle(), 0x82, piece.data(), static_cast<int>(piece.size()),
                                moved, 300);
  };
  int moved = -1;

  bed.silent_after(camera, 40000);
  bed.set_silent(camera, false);
  ASSERT_EQ(device.out(zansim::test::expose_message({0, 0, 256, 256, 1, 1}, 1)), 0);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(read_piece(&moved), 0) << "piece " << i << " of a frame whose silence was called off";
    EXPECT_EQ(moved, 32768);
  }

  bed.silent_after(camera, 40000);
  ASSERT_EQ(device.out(zansim::test::expose_message({0, 0, 256, 256, 1, 1}, 1)), 0);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(read_piece(&moved), 0) << "piece " << i;
    EXPECT_EQ(moved, 32768);
  }
  EXPECT_EQ(read_piece(&moved), LIBUSB_ERROR_TIMEOUT);
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(bed.stats(camera).in_bytes, 6u * 32768);

  bed.set_silent(camera, false);
  ASSERT_EQ(device.out(zantest::kModelQuery), 0);
  uint8_t reply[512] = {};
  ASSERT_EQ(device.in(reply, sizeof reply, &moved), 0);
  ASSERT_EQ(moved, 2);
  EXPECT_EQ(reply[0] | reply[1] << 8, 0x1234);
}

}  // namespace

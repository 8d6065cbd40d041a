// SPDX-License-Identifier: MIT
// The end of an answer of whole packets (512 bytes at high speed, 64 at full
// speed) on the IN endpoint: a zero-length packet follows it. A host that reads on receives it; a
// new command makes the simulated camera drop it, unless the camera keeps it as some hardware does,
// and then the first read after that command gets the empty packet and the command's answer waits
// behind it.
#include <gtest/gtest.h>

#include <vector>

#include "sim_test_support.h"
#include "usbfs_test_support.h"
#include "usbfs_testbed.h"

namespace {

using zantest::BareDevice;
using zantest::Bytes;

const Bytes kModelQuery = zansim::test::header(0xC0, zansim::Command::CameraModel, 0, 0, 2);

struct Case {
  const char* what;
  bool keep;
  zansim::UsbSpeed speed;
  zansim::Window window;   // of the readout before the query
  bool read_on;            // one more read after the readout, before the query
  std::vector<int> reads;  // bytes each read after the query receives
};

TEST(ZeroLengthPacket, AfterAWholePacketAnswerReachesOnlyTheReadThatTakesIt) {
  using zansim::UsbSpeed;
  const Case cases[] = {
      {"dropped by the next command", false, UsbSpeed::high, {0, 0, 64, 8, 1, 1}, false, {2}},
      {"kept: the query's read takes it", true, UsbSpeed::high, {0, 0, 64, 8, 1, 1}, false, {0, 2}},
      {"a host that reads on takes it", false, UsbSpeed::high, {0, 0, 64, 8, 1, 1}, true, {2}},
      {"kept, and taken by a host that reads on",
       true,
       UsbSpeed::high,
       {0, 0, 64, 8, 1, 1},
       true,
       {2}},
      {"none after a short packet, even kept",
       true,
       UsbSpeed::high,
       {0, 0, 63, 8, 1, 1},
       false,
       {2}},
      // 576 bytes: nine 64-byte packets, but a short one of 64 at high speed.
      {"full speed: whole 64-byte packets, kept",
       true,
       UsbSpeed::full,
       {0, 0, 32, 9, 1, 1},
       false,
       {0, 2}},
      {"high speed: the same bytes end in a short packet",
       true,
       UsbSpeed::high,
       {0, 0, 32, 9, 1, 1},
       false,
       {2}},
  };
  zansim::TestbedOptions options;
  options.time_scale = 1000;
  zansim::UsbfsTestbed bed(options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zansim::FirmwareConfig config;
    config.params.width = 64;
    config.params.height = 64;
    config.model = 0x1234;
    zansim::Attachment attachment;
    attachment.speed = c.speed;
    const size_t camera = bed.add_camera(config, zansim::OpenFault::none, attachment);
    bed.set_keep_zero_length_packet(camera, c.keep);
    BareDevice device(bed, camera);
    ASSERT_EQ(device.open_result(), 0);

    ASSERT_EQ(device.out(zansim::test::expose_message(c.window, 1)), 0);
    const int pixels_bytes = 2 * c.window.width * c.window.height;
    std::vector<uint8_t> pixels(pixels_bytes);
    int moved = -1;
    ASSERT_EQ(device.in(pixels.data(), pixels_bytes, &moved), 0);
    ASSERT_EQ(moved, pixels_bytes);
    if (c.read_on) {
      uint8_t rest[512];
      ASSERT_EQ(device.in(rest, sizeof rest, &moved), 0);
      EXPECT_EQ(moved, 0);
    }

    ASSERT_EQ(device.out(kModelQuery), 0);
    for (const int expected : c.reads) {
      uint8_t reply[512] = {};
      moved = -1;
      ASSERT_EQ(device.in(reply, sizeof reply, &moved), 0);
      ASSERT_EQ(moved, expected);
      if (expected == 2) {
        EXPECT_EQ(reply[0] | reply[1] << 8, 0x1234);
      }
    }
    EXPECT_EQ(bed.stats(camera).pending_in, 0u);
  }
}

// Kept, the packet puts a host that reads once per command one answer
// behind for as long as it goes on, with no error on the way.
TEST(ZeroLengthPacket, KeptLeavesAOneReadPerCommandHostOneAnswerBehind) {
  zansim::TestbedOptions options;
  options.time_scale = 1000;
  zansim::UsbfsTestbed bed(options);
  zansim::FirmwareConfig config;
  config.params.width = 256;
  config.params.height = 4;
  config.model = 0x1234;
  const size_t camera = bed.add_camera(config);
  bed.set_keep_zero_length_packet(camera, true);
  BareDevice device(bed, camera);
  ASSERT_EQ(device.open_result(), 0);
  ASSERT_EQ(device.out(zansim::test::expose_message({0, 0, 256, 4, 1, 1}, 1)), 0);
  std::vector<uint8_t> pixels(2048);
  int moved = 0;
  ASSERT_EQ(device.in(pixels.data(), 2048, &moved), 0);
  ASSERT_EQ(moved, 2048);

  const Bytes version_query =
      zansim::test::header(0xC0, zansim::Command::GetFirmwareVersion, 0, 0, 4);
  std::vector<int> got;
  for (const Bytes* query : {&kModelQuery, &version_query, &kModelQuery}) {
    ASSERT_EQ(device.out(*query), 0);
    uint8_t reply[512];
    ASSERT_EQ(device.in(reply, sizeof reply, &moved), 0);
    got.push_back(moved);
  }
  // Each read takes the answer of the query before.
  EXPECT_EQ(got, (std::vector<int>{0, 2, 4}));
}

}  // namespace

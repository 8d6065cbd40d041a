// SPDX-License-Identifier: MIT
// WriteFile and ReadFile on the real libusb: how a read ends (short packet,
// exact length, zero-length packet), long reads in bounded transfers, and the
// same under a host controller without scatter-gather.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "ZanSDK.h"
#include "sim_helpers.h"
#include "usbfs_testbed.h"

namespace {

using zantest::Bytes;

constexpr uint8_t kUntouched = 0xA5;

class UsbTransport : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    zansim::TestbedOptions options = zantest::fast_clock();
    options.capabilities = GetParam();
    bed_ = std::make_unique<zansim::UsbfsTestbed>(options);
    camera_ = bed_->add_camera(zantest::sensor(2048, 2048, 0x1234));
    HANDLE handles[ZAN_MAX_CAMERAS] = {};
    ASSERT_EQ(zanOpen(handles), 1);
    h_ = handles[0];
  }
  void TearDown() override {
    if (h_ != nullptr) zanClose(h_);
  }

  // Starts a readout of `pixels` values (a window `width` wide) and returns
  // the bytes the camera will send.
  Bytes expose(uint16_t width, uint16_t height) {
    EXPECT_EQ(zanExposePixels(h_, 0, 0, 0, 0, width, height, 1, 1, 1), 1);
    const zantest::Readout readout = zantest::last_readout(*bed_, camera_);
    return zansim::Firmware::to_bytes(readout.pixels);
  }

  // The camera is in step: its next answer is the one asked for.
  void expect_in_step() { EXPECT_EQ(zanGetCameraModel(h_), 0x1234); }

  std::unique_ptr<zansim::UsbfsTestbed> bed_;
  size_t camera_ = 0;
  HANDLE h_ = nullptr;
};

TEST_P(UsbTransport, ReadEndedByAShortPacketReturnsTrueWithFewerBytes) {
  UCHAR query[8] = {0xC0, 0x0E, 0, 0, 0, 0, 2, 0};
  ULONG moved = 0;
  int dummy = 0;
  ASSERT_EQ(WriteFile(h_, query, sizeof query, &moved, &dummy), 1);  // dummy is ignored
  EXPECT_EQ(moved, 8u);
  UCHAR reply[64];
  std::memset(reply, kUntouched, sizeof reply);
  moved = 0;
  ASSERT_EQ(ReadFile(h_, reply, sizeof reply, &moved, &dummy), 1);
  EXPECT_EQ(moved, 2u);
  EXPECT_EQ(reply[0], 0x34);
  EXPECT_EQ(reply[1], 0x12);
  for (size_t i = 2; i < sizeof reply; ++i) ASSERT_EQ(reply[i], kUntouched) << i;
  expect_in_step();
}

// Data that ends exactly at the length asked for returns at once, also on a
// packet or a 4 MiB transfer boundary, and leaves nothing behind.
TEST_P(UsbTransport, DataEndingAtTheRequestedLengthReturns) {
  struct Case {
    uint16_t width, height;  // of the readout
  };
  const Case cases[] = {
      {1, 1},        // 2 bytes
      {256, 1},      // one 512-byte packet
      {2048, 1024},  // 4 MiB: one whole transfer of the library
      {2048, 2048},  // 8 MiB: two
      {1025, 2048},  // 4 MiB + 4 KiB - 4 bytes: a short second transfer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const Bytes sent = expose(c.width, c.height);
    std::vector<UCHAR> buffer(sent.size() + 4096, kUntouched);
    ULONG moved = 0;
    ASSERT_EQ(ReadFile(h_, buffer.data(), sent.size(), &moved, nullptr), 1);
    ASSERT_EQ(moved, sent.size());
    EXPECT_EQ(std::memcmp(buffer.data(), sent.data(), sent.size()), 0);
    EXPECT_EQ(buffer[sent.size()], kUntouched);
    expect_in_step();
  }
}

// A read asking for more than the camera sends ends with the camera's short
// packet, which is a zero-length one when the data fill whole packets, even
// when they end exactly at the end of one of the library's transfers.
TEST_P(UsbTransport, LongerReadEndsAtTheCamerasShortPacket) {
  struct Case {
    uint16_t width, height;
    size_t asked;
  };
  const Case cases[] = {
      {100, 100, 65536},              // 20000 of 64 KiB: short packet
      {256, 4, 4096},                 // 2 KiB of 4 KiB: zero-length packet
      {2048, 1024, size_t{6} << 20},  // 4 MiB of 6 MiB: ZLP at a transfer boundary
      {2047, 1024, size_t{6} << 20},  // short packet in the second transfer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " of " << c.asked);
    const Bytes sent = expose(c.width, c.height);
    ASSERT_LT(sent.size(), c.asked);
    std::vector<UCHAR> buffer(c.asked, kUntouched);
    ULONG moved = 0;
    ASSERT_EQ(ReadFile(h_, buffer.data(), buffer.size(), &moved, nullptr), 1);
    ASSERT_EQ(moved, sent.size());
    EXPECT_EQ(std::memcmp(buffer.data(), sent.data(), sent.size()), 0);
    EXPECT_EQ(buffer[sent.size()], kUntouched);
    EXPECT_EQ(buffer.back(), kUntouched);
    expect_in_step();
  }
}

TEST_P(UsbTransport, ZeroLengthWriteReachesTheCamera) {
  ULONG moved = 99;
  UCHAR nothing = 0;
  EXPECT_EQ(WriteFile(h_, &nothing, 0, &moved, nullptr), 1);
  EXPECT_EQ(moved, 0u);
  const auto log = bed_->out_log(camera_);
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.back().empty());
  expect_in_step();
}

// 0x1f: one URB per transfer (scatter-gather, as on xHCI). 0x02: libusb
// splits each transfer into 16 KiB URBs with bulk continuation.
INSTANTIATE_TEST_SUITE_P(Capabilities, UsbTransport, ::testing::Values(0x1fu, 0x02u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return std::string(info.param == 0x1f ? "ScatterGather"
                                                                 : "Continuation");
                         });

}  // namespace

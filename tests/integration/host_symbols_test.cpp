// SPDX-License-Identifier: MIT
// A host program with its own ReadFile and WriteFile (common names on every
// platform) still talks to the camera: the library's calls bind to its own
// transfer functions, never to the host's. This binary is linked with its
// symbols exported, so the host's definitions are in the dynamic symbol table
// where the dynamic linker could pick them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "ZanSDK.h"
#include "sim_helpers.h"
#include "usbfs_testbed.h"

namespace {

std::atomic<int> host_reads{0};
std::atomic<int> host_writes{0};

}  // namespace

// The host's own transfer functions: they answer every read with 0x42 bytes
// and take every write, so data through them would be plain to see.
extern "C" BOOL ReadFile(HANDLE, UCHAR* packet, size_t length, ULONG* transferred, void*) {
  ++host_reads;
  std::memset(packet, 0x42, length);
  *transferred = static_cast<ULONG>(length);
  return 1;
}

extern "C" BOOL WriteFile(HANDLE, UCHAR*, size_t length, ULONG* transferred, void*) {
  ++host_writes;
  *transferred = static_cast<ULONG>(length);
  return 1;
}

namespace {

TEST(HostSymbols, HostReadFileAndWriteFileDoNotTakeOverTheLibrarysTransfers) {
  // The host's own calls reach the host's functions, as they must.
  UCHAR probe[2] = {};
  ULONG moved = 0;
  ASSERT_EQ(ReadFile(nullptr, probe, sizeof probe, &moved, nullptr), 1);
  ASSERT_EQ(probe[0], 0x42);
  host_reads = 0;

  zansim::UsbfsTestbed bed(zantest::fast_clock());
  const size_t camera = bed.add_camera(zantest::sensor(64, 48, 0x0059));
  HANDLE handles[ZAN_MAX_CAMERAS] = {};
  ASSERT_EQ(zanOpen(handles), 1);
  EXPECT_EQ(zanGetCameraModel(handles[0]), 0x0059);
  EXPECT_EQ(zanGetBuildNumber(handles[0]), 1234);

  t_zanccd_params params{};
  ASSERT_EQ(zanGetCameraParams(handles[0], 0, &params), 1u);
  EXPECT_EQ(params.width, 64);
  EXPECT_EQ(params.height, 48);
  ASSERT_EQ(zanExposePixels(handles[0], 0, 0, 0, 0, 64, 48, 1, 1, 10), 1);
  std::vector<uint16_t> pixels(64 * 48);
  ASSERT_EQ(zanReadPixels(handles[0], pixels.data(), static_cast<ULONG>(pixels.size())), 1);
  const zantest::Readout readout = zantest::last_readout(bed, camera);
  ASSERT_EQ(readout.pixels.size(), pixels.size());
  EXPECT_TRUE(zantest::same_pixels(readout.pixels, pixels.data()));

  // Every command reached the camera: the model query of zanOpen and four.
  EXPECT_EQ(bed.out_log(camera).size(), 5u);
  zanClose(handles[0]);
  EXPECT_EQ(host_reads.load(), 0);
  EXPECT_EQ(host_writes.load(), 0);
}

}  // namespace

// SPDX-License-Identifier: MIT
// A libusb that does nothing: one camera on the bus, every transfer moves
// all it was asked at once. The instruction benchmarks put it under the
// library and under hand-written libusb code alike, so that what they count
// is the code above libusb. It records transfers only when asked, outside
// the measured loops, to check that both sides send the same bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace null_libusb {

struct Transfer {
  unsigned char endpoint;
  int length;
  unsigned int timeout;
  std::vector<std::uint8_t> sent;  // OUT transfers
};

// Starts a fresh record (true) or stops recording (false).
__attribute__((visibility("default"))) void record(bool on);
__attribute__((visibility("default"))) const std::vector<Transfer>& recorded();

}  // namespace null_libusb

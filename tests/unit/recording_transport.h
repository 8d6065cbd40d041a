// SPDX-License-Identifier: MIT
// Test transport for the command code: stands in for the platform layer's
// WriteFile/ReadFile, records every call and plays back scripted outcomes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sysdep.h"

namespace zantest {

using Bytes = std::vector<std::uint8_t>;

// "40 06 00 00" -> {0x40, 0x06, 0x00, 0x00}
Bytes hex(const std::string& text);
std::string to_hex(const Bytes& bytes);

enum class Direction { write, read };

struct Call {
  Direction direction;
  HANDLE handle;
  UCHAR* packet;       // the buffer the library passed
  std::size_t length;  // bytes sent (write) or asked for (read)
  Bytes written;       // what the library sent (writes only)
  bool dummy_is_null;
};

// What one transfer call does. `transferred` < 0 means "as many as moved":
// the whole length for a write, the delivered bytes for a read.
struct Outcome {
  bool ok = true;
  Bytes data;  // delivered into the caller's buffer (reads; capped at length)
  long transferred = -1;
  // The cause the transport records for a failed transfer, as the platform
  // layer does (libusb's code); a successful one records 0.
  LONG error = -1;
};

// Forget all calls and scripts. Unscripted writes succeed in full; unscripted
// reads fail and move nothing, so an unexpected read cannot look like data.
void transport_reset();
void script_write(Outcome outcome);
void script_read(Outcome outcome);
// Where calls without a scripted outcome take theirs from, given what the
// library asked for (the fuzz target decides each reply as it comes).
using OutcomeSource = std::function<Outcome(Direction direction, std::size_t length)>;
void set_outcome_source(OutcomeSource source);
const std::vector<Call>& calls();

}  // namespace zantest

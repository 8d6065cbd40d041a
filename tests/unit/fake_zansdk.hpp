// SPDX-License-Identifier: MIT
// What the stand-in C functions were given, and how they answer.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ZanSDK.h"

struct FakeCamera {
  size_t attached = 0;                 // cameras zanOpen returns (handles 0x100, 0x101, ...)
  std::string failing;                 // this function reports failure
  LONG shutter_status = 0x8001;        // what zanSetShutter answers
  size_t sent_pixels = SIZE_MAX;       // pixels the camera sends for one read
  LONG failure_code = ZAN_ERROR_PIPE;  // zanGetLastError after the failing function
  // Bytes an earlier program left on the reply endpoint: every read takes
  // them first.
  size_t stale_bytes = 0;
  // When set, each read of them takes at most this many and runs out of
  // time: a camera that sends more slowly than the time limit allows.
  size_t stale_per_read = 0;
  // The camera's answer to a read comes this late: a read under a shorter
  // time limit (other than 0, none) ends in ZAN_ERROR_TIMEOUT.
  ULONG answer_after_ms = 1000;
  size_t stale_reads = 0;  // reads that took stale bytes

  std::vector<std::string> calls;
  std::vector<uintptr_t> closed;
  USHORT flags = 0, cam_index = 0, port = 0, flush = 0, address = 0, admin_code = 0;
  std::array<USHORT, 6> window{};
  ULONG msec = 0;
  ULONG count = 0;  // as the last read or write was asked for
  USHORT* buffer = nullptr;
  BYTE* byte_buffer = nullptr;
  std::vector<BYTE> data;
  t_zanccd_params params{};
  std::array<USHORT, 2> cooler_set{};
  USHORT cooler_temp = 0xFC18;  // what zanSetCooler reports (hundredths of a degree)
  USHORT shutter_state = 0;
  LONG last_error = 0;
  std::vector<std::pair<USHORT, USHORT>> serial_messages;  // (flush, count) of each write
  std::vector<std::pair<uintptr_t, ULONG>> time_limits;    // zanSetTimeout calls, in order
  ULONG limit_now = 0;  // the limit of the last handle set (one camera at a time)

  void reset();
};

extern FakeCamera fake;

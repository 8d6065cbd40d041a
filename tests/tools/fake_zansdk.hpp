// What the stand-in C functions were given, and how they answer.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ZanSDK.h"

struct FakeCamera {
  size_t attached = 0;            // cameras zanOpen returns (handles 0x100, 0x101, ...)
  std::string failing;            // this function reports failure
  LONG shutter_status = 0x8001;   // what zanSetShutter answers
  size_t sent_pixels = SIZE_MAX;  // pixels the camera sends for one read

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
  USHORT shutter_state = 0;

  void reset();
};

extern FakeCamera fake;

// SPDX-License-Identifier: MIT
// What each layer adds to the one below it, in instructions, on a libusb that
// does nothing (null_libusb): the three C calls zanGetTimer, zanExposePixels
// and zanGetCameraParams against the same exchanges written by hand on
// libusb; and a session cycle (timer, parameter record, exposure, readout)
// through zansdk::Camera against the same C calls.
//
//   zansdk_bench_layers check            both sides of each pair make the same
//                                        transfers; exit status 0 when they do
//   zansdk_bench_layers list             the pairs: upper side, lower side, what
//   zansdk_bench_layers SIDE ITERATIONS  runs one side in measured_loop, for
//                                        `valgrind --tool=callgrind
//                                        --toggle-collect=measured_loop`
//
// instruction_ratios.sh runs every side under callgrind and prints the ratios.
#include <libusb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZanSDK.h"
#include "null_libusb.h"
#include "zansdk.hpp"

namespace {

// Keeps the compiler from folding a value known at compile time into the
// code (the library cannot, it receives its arguments at run time) or from
// dropping a result nobody reads.
template <typename T>
T opaque(T value) {
  asm volatile("" : "+r"(value));
  return value;
}
template <typename T>
void keep(const T& value) {
  asm volatile("" : : "r"(&value) : "memory");
}

// The exposure that every side sends: a 64 x 63 window of 1 ms. Its bytes
// do not fill whole packets: after a frame that does, the C++ layer reads
// away the zero-length packet a camera may send, one transfer more than the
// C calls make.
constexpr USHORT kX = 16, kY = 8, kWidth = 64, kHeight = 63, kBin = 1;
constexpr ULONG kExposureMs = 1;
constexpr ULONG kPixels = ULONG{kWidth} * kHeight / (kBin * kBin);

HANDLE camera = nullptr;
USHORT pixels[kPixels];

// ---- Bare libusb: the library's three exchanges, as a careful host writes
// them by hand (results checked, answers decoded) ----

libusb_device_handle* usb() { return static_cast<libusb_device_handle*>(camera); }

unsigned int bare_time_limit = 0;

uint32_t bare_get_timer() {
  unsigned char query[8] = {0xC0, 5, 0, 0, 0, 0, 4, 0};
  unsigned char reply[4] = {};
  int moved = 0;
  if (libusb_bulk_transfer(usb(), 0x01, query, sizeof query, &moved, bare_time_limit) != 0 ||
      moved == 0)
    return 0;
  if (libusb_bulk_transfer(usb(), 0x82, reply, sizeof reply, &moved, bare_time_limit) != 0 ||
      moved < 4)
    return 0;
  return reply[0] | reply[1] << 8 | reply[2] << 16 | static_cast<uint32_t>(reply[3]) << 24;
}

void put16(unsigned char* at, unsigned value) {
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
}

bool bare_expose(USHORT x, USHORT y, USHORT width, USHORT height, USHORT bin, ULONG msec) {
  unsigned char message[22] = {0x40, 2, 0, 0, 0, 0, 14, 0};
  put16(message + 8, x);
  put16(message + 10, y);
  put16(message + 12, width);
  put16(message + 14, height);
  message[16] = static_cast<unsigned char>(bin);
  message[17] = static_cast<unsigned char>(bin);
  put16(message + 18, msec & 0xFFFF);
  put16(message + 20, msec >> 16);
  int moved = 0;
  return libusb_bulk_transfer(usb(), 0x01, message, sizeof message, &moved, bare_time_limit) == 0;
}

bool bare_get_params(t_zanccd_params* params) {
  unsigned char buffer[17] = {0xC0, 8, 0, 0, 0, 0, 17, 0};
  int moved = 0;
  if (libusb_bulk_transfer(usb(), 0x01, buffer, 8, &moved, bare_time_limit) != 0 || moved == 0)
    return false;
  if (libusb_bulk_transfer(usb(), 0x82, buffer, sizeof buffer, &moved, bare_time_limit) != 0 ||
      moved < 17)
    return false;
  auto le16 = [&](int i) { return static_cast<USHORT>(buffer[i] | buffer[i + 1] << 8); };
  params->hfront_porch = buffer[0];
  params->hback_porch = buffer[1];
  params->width = le16(2);
  params->vfront_porch = buffer[4];
  params->vback_porch = buffer[5];
  params->height = le16(6);
  params->pix_width = static_cast<float>(le16(8)) / 256.0f;
  params->pix_height = static_cast<float>(le16(10)) / 256.0f;
  params->color_matrix = le16(12);
  params->bits_per_pixel = buffer[14];
  params->num_serial_ports = buffer[15];
  params->extra_caps = buffer[16];
  return true;
}

void bare_once() {
  keep(bare_get_timer());
  keep(bare_expose(opaque(kX), opaque(kY), opaque(kWidth), opaque(kHeight), opaque(kBin),
                   opaque(kExposureMs)));
  t_zanccd_params params;
  keep(bare_get_params(&params));
  keep(params);
}

// ---- The library's C calls ----

void library_once() {
  keep(zanGetTimer(camera));
  keep(zanExposePixels(camera, 0, 0, opaque(kX), opaque(kY), opaque(kWidth), opaque(kHeight),
                       opaque(kBin), opaque(kBin), opaque(kExposureMs)));
  t_zanccd_params params;
  keep(zanGetCameraParams(camera, 0, &params));
  keep(params);
}

// ---- A session cycle: C calls, and the C++ layer over them ----

void c_cycle_once() {
  keep(zanGetTimer(camera));
  t_zanccd_params params;
  keep(zanGetCameraParams(camera, 0, &params));
  keep(params);
  keep(zanExposePixels(camera, 0, 0, opaque(kX), opaque(kY), opaque(kWidth), opaque(kHeight),
                       opaque(kBin), opaque(kBin), opaque(kExposureMs)));
  keep(zanReadPixels(camera, pixels, opaque(kPixels)));
  keep(pixels);
}

zansdk::Camera session;

void cpp_cycle_once() {
  keep(session.timer());
  keep(session.params());
  const zansdk::Window window{opaque(kX),      opaque(kY),   opaque(kWidth),
                              opaque(kHeight), opaque(kBin), opaque(kBin)};
  session.expose(window, opaque(kExposureMs));
  keep(session.read_pixels(pixels, opaque(kPixels)));
  keep(pixels);
}

// A limit on the measured handle, and on kOtherHandles more: the lookup of
// a limit costs the same however full the table is.
constexpr int kOtherHandles = 200;
constexpr ULONG kLimitMs = 60000;

bool no_limits() {
  bare_time_limit = 0;
  return zanSetTimeout(camera, 0) == 1;
}

bool limits_everywhere() {
  static bool others_open = false;
  for (int i = 0; !others_open && i < kOtherHandles; ++i) {
    HANDLE more[ZAN_MAX_CAMERAS];
    if (zanOpen(more) != 1 || zanSetTimeout(more[0], 1000 + static_cast<ULONG>(i)) != 1)
      return false;
  }
  others_open = true;
  bare_time_limit = kLimitMs;
  return zanSetTimeout(camera, kLimitMs) == 1;
}

struct Side {
  const char* name;
  void (*once)();
};

// Each layer and the one below it, in the same state.
struct Pair {
  const char* what;
  Side upper;
  Side lower;
  bool (*set_up)();
};
const Pair kPairs[] = {
    {"library / bare libusb: zanGetTimer + zanExposePixels + zanGetCameraParams",
     {"library", library_once},
     {"bare", bare_once},
     no_limits},
    {"the same, with a time limit on this and 200 other handles",
     {"library-limited", library_once},
     {"bare-limited", bare_once},
     limits_everywhere},
    {"C++ layer / C: timer, params, expose, read_pixels (64 x 63)",
     {"cpp-cycle", cpp_cycle_once},
     {"c-cycle", c_cycle_once},
     no_limits},
};

// The one function callgrind counts.
extern "C" __attribute__((noinline, noclone)) void measured_loop(void (*once)(), long iterations) {
  for (long i = 0; i < iterations; ++i) once();
}

std::vector<null_libusb::Transfer> transfers_of(void (*once)()) {
  null_libusb::record(true);
  once();
  null_libusb::record(false);
  return null_libusb::recorded();
}

// Both sides make the same exchanges, through the do-nothing libusb, so that
// their ratio compares code and nothing else.
bool ready(const Pair& pair) {
  if (!pair.set_up()) {
    std::fprintf(stderr, "%s: the time limits were refused\n", pair.upper.name);
    return false;
  }
  const auto x = transfers_of(pair.upper.once), y = transfers_of(pair.lower.once);
  if (x.empty()) {
    std::fprintf(stderr, "%s does not use the do-nothing libusb\n", pair.upper.name);
    return false;
  }
  bool same = x.size() == y.size();
  for (size_t i = 0; same && i < x.size(); ++i)
    same = x[i].endpoint == y[i].endpoint && x[i].length == y[i].length &&
           x[i].timeout == y[i].timeout && x[i].sent == y[i].sent;
  if (!same)
    std::fprintf(stderr, "%s and %s do not make the same transfers\n", pair.upper.name,
                 pair.lower.name);
  return same;
}

int usage(const char* program) {
  std::fprintf(stderr, "usage: %s check | list | SIDE ITERATIONS\n", program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  HANDLE handles[ZAN_MAX_CAMERAS];
  if (zanOpen(handles) != 1) {
    std::fprintf(stderr, "zanOpen did not open the one camera of the do-nothing libusb\n");
    return 1;
  }
  camera = handles[0];
  session = zansdk::Camera(camera);

  if (argc == 2 && std::strcmp(argv[1], "check") == 0) {
    for (const Pair& pair : kPairs)
      if (!ready(pair)) return 1;
    return 0;
  }
  // One line per pair for instruction_ratios.sh: upper side, lower side, what.
  if (argc == 2 && std::strcmp(argv[1], "list") == 0) {
    for (const Pair& pair : kPairs)
      std::printf("%s %s %s\n", pair.upper.name, pair.lower.name, pair.what);
    return 0;
  }
  if (argc != 3) return usage(argv[0]);
  const long iterations = std::atol(argv[2]);
  for (const Pair& pair : kPairs) {
    for (const Side* side : {&pair.upper, &pair.lower}) {
      if (std::strcmp(argv[1], side->name) != 0) continue;
      if (iterations <= 0) return usage(argv[0]);
      if (!ready(pair)) return 1;
      // Warm up outside the count: first calls touch fresh pages.
      for (int i = 0; i < 10; ++i) side->once();
      measured_loop(side->once, iterations);
      return 0;
    }
  }
  return usage(argv[0]);
}

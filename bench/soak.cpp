// SPDX-License-Identifier: MIT
// Soak: thousands of open, parameters, clear, expose, read, close cycles on
// one simulated camera, with the process's resident memory, heap in use and
// open descriptors before the first cycle, after it (libusb's context in
// place) and after each fifth of the run. What grows with the cycles and
// does not level off is a leak.
//
// Usage: zansdk_soak [CYCLES [WIDTHxHEIGHT [whole|open-close|images]]]
//        (default 2000 cycles of the whole cycle, 1392x1040)
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ZanSDK.h"
#include "preload.h"
#include "usbfs_testbed.h"

namespace {

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

int open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count - 1;  // not the one reading the folder
}

// The exposure and readout of one cycle on an open handle.
bool take_image(HANDLE h, std::vector<USHORT>& pixels) {
  t_zanccd_params params{};
  bool ok = zanGetCameraParams(h, 0, &params) == 1;
  ok = ok && zanClearPixels(h, 0, 0) == 1;
  ok = ok && zanExposePixels(h, 0, 0, 0, 0, params.width, params.height, 1, 1, 10) == 1;
  const ULONG count = ULONG{params.width} * params.height;
  return ok && count <= pixels.size() && zanReadPixels(h, pixels.data(), count) == 1;
}

enum class Mode { whole, open_close, images };

// One cycle as a host program makes it (or only its open and close, or only
// its image on a handle kept open); false if any call failed.
bool cycle(Mode mode, HANDLE kept, std::vector<USHORT>& pixels) {
  if (mode == Mode::images) return take_image(kept, pixels);
  HANDLE handles[ZAN_MAX_CAMERAS] = {};
  if (zanOpen(handles) != 1) return false;
  const bool ok = mode == Mode::open_close || take_image(handles[0], pixels);
  zanClose(handles[0]);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  zansim::ensure_preloaded(argc, argv);
  const long cycles = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 2000;
  unsigned width = 1392, height = 1040;
  const std::string mode_name = argc > 3 ? argv[3] : "whole";
  const Mode mode = mode_name == "open-close" ? Mode::open_close
                    : mode_name == "images"   ? Mode::images
                                              : Mode::whole;
  if ((argc > 2 && std::sscanf(argv[2], "%ux%u", &width, &height) != 2) ||
      (mode == Mode::whole && mode_name != "whole")) {
    std::fprintf(stderr, "usage: %s [CYCLES [WIDTHxHEIGHT [whole|open-close|images]]]\n", argv[0]);
    return 2;
  }
  zansim::TestbedOptions options;
  options.time_scale = 1000;  // the 10 ms exposure takes 10 us
  zansim::UsbfsTestbed bed(options);
  zansim::FirmwareConfig config;
  config.params.width = static_cast<uint16_t>(width);
  config.params.height = static_cast<uint16_t>(height);
  bed.add_camera(config);
  std::vector<USHORT> pixels(size_t{width} * height);

  // The testbed keeps the last 100000 command messages it received, four a
  // cycle here: heap in use shows what that and the rest of the process hold.
  std::printf("%10s %12s %14s %12s\n", "cycles", "resident KiB", "heap used KiB", "descriptors");
  auto report = [](long done) {
    std::printf("%10ld %12ld %14zu %12d\n", done, resident_kib(), mallinfo2().uordblks / 1024,
                open_descriptors());
    std::fflush(stdout);
  };
  HANDLE kept[ZAN_MAX_CAMERAS] = {};
  if (mode == Mode::images && zanOpen(kept) != 1) {
    std::fprintf(stderr, "no camera\n");
    return 1;
  }
  report(0);
  const auto started = std::chrono::steady_clock::now();
  long failed = 0;
  for (long i = 1; i <= cycles; ++i) {
    failed += cycle(mode, kept[0], pixels) ? 0 : 1;
    if (i == 1 || i % (cycles / 5 > 0 ? cycles / 5 : 1) == 0) report(i);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (mode == Mode::images) zanClose(kept[0]);
  std::printf(
      "%ld cycles (%s) of open, parameters, clear, expose, read %ux%u, close in %.1f s "
      "(%.1f ms each), %ld failed\n",
      cycles, mode_name.c_str(), width, height, seconds,
      1000 * seconds / static_cast<double>(cycles), failed);
  return failed == 0 ? 0 : 1;
}

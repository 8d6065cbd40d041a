// SPDX-License-Identifier: MIT
// The usbfs testbed of the simulated cameras, as a few C functions that the
// Python tests load with ctypes. The Python process runs under
// libumockdev-preload, so the library it loads reaches these cameras
// through the real libusb, and the tests can look at each camera's firmware
// and make it fail.
//
// Loaded into the global scope before the package, the shim also stands in
// for the ReadFile and zanGetLastError that the extension calls (the
// library's own calls stay its own): it records each read and, when a test
// asks, cuts reads short as a time slice running out mid-frame does, sends
// the process Ctrl-C after a read, or unplugs the camera part-way through a
// readout.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "ZanSDK.h"
#include "capabilities.h"
#include "usbfs_testbed.h"

namespace {

std::unique_ptr<zansim::UsbfsTestbed> bed;
std::optional<zansim::ScopedNoDacOverride> no_dac;

}  // namespace

extern "C" {

// What a readout was, for the tests.
struct ZtExposure {
  uint32_t kind;  // 0 normal, 1 gated, 2 latch
  uint32_t x0, y0, out_width, out_height, xbin, ybin;
  uint32_t frame, msec;
  double light_s, dark_e;
};

// `scatter_gather` 0: a host controller without it, so libusb splits each
// transfer into 16 KiB URBs.
__attribute__((visibility("default"))) int zt_create(double time_scale, int scatter_gather) {
  if (bed) return 0;
  zansim::TestbedOptions options;
  options.time_scale = time_scale;
  if (!scatter_gather) options.capabilities = 0x02;
  bed = std::make_unique<zansim::UsbfsTestbed>(options);
  return 1;
}

// A camera with the sky of `seed` and a sensor of width x height (0: the
// default); `unopenable` makes its node one nobody may open.
__attribute__((visibility("default"))) int zt_add_camera(uint32_t seed, uint16_t width,
                                                         uint16_t height, int unopenable) {
  zansim::FirmwareConfig config;
  config.seed = seed;
  if (width != 0) config.params.width = width;
  if (height != 0) config.params.height = height;
  return static_cast<int>(bed->add_camera(
      config, unopenable ? zansim::OpenFault::access_denied : zansim::OpenFault::none));
}

__attribute__((visibility("default"))) void zt_unplug(int device) {
  bed->unplug(static_cast<size_t>(device));
}

__attribute__((visibility("default"))) void zt_unplug_after(int device, uint64_t transfers) {
  bed->unplug_after(static_cast<size_t>(device), transfers);
}

__attribute__((visibility("default"))) void zt_set_silent(int device, int silent) {
  bed->set_silent(static_cast<size_t>(device), silent != 0);
}

// `keep` 1: the camera keeps the zero-length packet after an answer of
// whole packets until a read takes it, also across the next command.
__attribute__((visibility("default"))) void zt_set_keep_zlp(int device, int keep) {
  bed->set_keep_zero_length_packet(static_cast<size_t>(device), keep != 0);
}

// While held, the calling thread opens device nodes by their modes, also as
// root.
__attribute__((visibility("default"))) void zt_no_dac_override(int on) {
  if (on) {
    no_dac.emplace();
  } else {
    no_dac.reset();
  }
}

// The last readout queued; 0 when there was none.
__attribute__((visibility("default"))) int zt_last_exposure(int device, ZtExposure* out) {
  int found = 0;
  bed->with_firmware(static_cast<size_t>(device), [&](zansim::Firmware& firmware) {
    const auto& e = firmware.last_exposure();
    if (!e) return;
    found = 1;
    *out = ZtExposure{static_cast<uint32_t>(e->kind),
                      e->x0,
                      e->y0,
                      e->out_width,
                      e->out_height,
                      e->xbin,
                      e->ybin,
                      e->frame,
                      e->msec,
                      e->light_s,
                      e->dark_e};
  });
  return found;
}

// The pixels of the last readout, as the camera renders them; returns their
// count, of which at most `capacity` are stored.
__attribute__((visibility("default"))) size_t zt_render_last(int device, uint16_t* out,
                                                             size_t capacity) {
  size_t count = 0;
  bed->with_firmware(static_cast<size_t>(device), [&](zansim::Firmware& firmware) {
    const auto& e = firmware.last_exposure();
    if (!e) return;
    const std::vector<uint16_t> pixels = firmware.render(*e);
    count = pixels.size();
    std::memcpy(out, pixels.data(), std::min(count, capacity) * sizeof(uint16_t));
  });
  return count;
}

// The camera's state: shutter open, cooler on, sensor temperature (C),
// TOVRAN, exposure pending, answers waiting, aborted exposures, readouts.
struct ZtState {
  int shutter_open, cooler_on, exposure_pending;
  double temperature_c, set_point_c;
  uint32_t tovran, answers_waiting, aborted_exposures, readouts, rejected;
};

__attribute__((visibility("default"))) void zt_state(int device, ZtState* out) {
  bed->with_firmware(static_cast<size_t>(device), [&](zansim::Firmware& firmware) {
    *out = ZtState{firmware.shutter_open(),
                   firmware.cooler_on(),
                   firmware.exposure_pending(),
                   firmware.sensor_temperature_c(),
                   firmware.cooler_set_point_c(),
                   firmware.tovran(),
                   static_cast<uint32_t>(firmware.in_queue().size()),
                   firmware.stats().aborted_exposures,
                   firmware.stats().readouts,
                   firmware.stats().rejected_total()};
  });
}

__attribute__((visibility("default"))) size_t zt_eeprom(int device, uint8_t* out, size_t capacity) {
  size_t size = 0;
  bed->with_firmware(static_cast<size_t>(device), [&](zansim::Firmware& firmware) {
    size = firmware.eeprom().size();
    std::memcpy(out, firmware.eeprom().data(), std::min(size, capacity));
  });
  return size;
}

// Completed IN transfers of the device, with data or not.
__attribute__((visibility("default"))) uint64_t zt_in_transfers(int device) {
  return bed->stats(static_cast<size_t>(device)).in_transfers;
}

}  // extern "C"

// ---- Reads of the extension ----

namespace {

struct Reads {
  std::mutex mutex;
  std::vector<std::pair<uintptr_t, size_t>> made;  // (address, length) of each read
  size_t cut = 0;                                  // reads still to cut short
  size_t cut_bytes = 0;        // to this many bytes, ending in ZAN_ERROR_TIMEOUT
  size_t interrupt_after = 0;  // Ctrl-C after this many more reads (0: none)
  int unplug_device = -1;      // unplugged after the first read cut short
};
Reads reads;
thread_local std::optional<LONG> injected_error;

template <typename Function>
Function library_function(const char* name) {
  // The library the extension links, by the path CTest gives.
  static void* library = dlopen(std::getenv("ZANSDK_TEST_LIBRARY"), RTLD_NOW | RTLD_NOLOAD);
  if (!library) library = dlopen(std::getenv("ZANSDK_TEST_LIBRARY"), RTLD_NOW);
  if (!library) std::abort();
  return reinterpret_cast<Function>(dlsym(library, name));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) BOOL ReadFile(HANDLE handle, UCHAR* packet, size_t length,
                                                     ULONG* transferred, void* overlapped) {
  using Read = BOOL (*)(HANDLE, UCHAR*, size_t, ULONG*, void*);
  static const Read real = library_function<Read>("ReadFile");
  bool cut = false, interrupt = false;
  int unplug = -1;
  size_t asked = length;
  {
    std::lock_guard<std::mutex> lock(reads.mutex);
    reads.made.emplace_back(reinterpret_cast<uintptr_t>(packet), length);
    if (reads.cut && length > reads.cut_bytes) {
      cut = true;
      asked = reads.cut_bytes;
    }
    if (reads.interrupt_after && --reads.interrupt_after == 0) interrupt = true;
  }
  injected_error.reset();
  BOOL ok = real(handle, packet, asked, transferred, overlapped);
  if (cut && ok && *transferred == asked) {
    // The slice ran out with this much of the frame in.
    std::lock_guard<std::mutex> lock(reads.mutex);
    --reads.cut;
    unplug = std::exchange(reads.unplug_device, -1);
    injected_error = ZAN_ERROR_TIMEOUT;
    ok = 0;
  }
  if (unplug >= 0) bed->unplug(static_cast<size_t>(unplug));
  if (interrupt) kill(getpid(), SIGINT);
  return ok;
}

__attribute__((visibility("default"))) LONG zanGetLastError(void) {
  using LastError = LONG (*)(void);
  static const LastError real = library_function<LastError>("zanGetLastError");
  if (injected_error) return *std::exchange(injected_error, std::nullopt);
  return real();
}

// Forgets the reads made so far and every request below.
__attribute__((visibility("default"))) void zt_reads_reset() {
  std::lock_guard<std::mutex> lock(reads.mutex);
  reads.made.clear();
  reads.cut = reads.cut_bytes = reads.interrupt_after = 0;
  reads.unplug_device = -1;
}

// The reads made since the last reset: their count, and the address and
// length of read `i`.
__attribute__((visibility("default"))) size_t zt_reads_made(size_t i, uintptr_t* address,
                                                            size_t* length) {
  std::lock_guard<std::mutex> lock(reads.mutex);
  if (i < reads.made.size()) {
    *address = reads.made[i].first;
    *length = reads.made[i].second;
  }
  return reads.made.size();
}

// The next `count` reads asking for more than `bytes` stop after `bytes`
// and fail with ZAN_ERROR_TIMEOUT, as a read whose time slice runs out
// mid-frame does.
__attribute__((visibility("default"))) void zt_cut_reads(size_t count, size_t bytes) {
  std::lock_guard<std::mutex> lock(reads.mutex);
  reads.cut = count;
  reads.cut_bytes = bytes;
}

// The process gets SIGINT (Ctrl-C) once `count` more reads have ended.
__attribute__((visibility("default"))) void zt_interrupt_after_reads(size_t count) {
  std::lock_guard<std::mutex> lock(reads.mutex);
  reads.interrupt_after = count;
}

// The next read cut short (zt_cut_reads) unplugs `device` once its bytes
// are in: the rest of the readout meets an unplugged camera.
__attribute__((visibility("default"))) void zt_unplug_after_cut(int device) {
  std::lock_guard<std::mutex> lock(reads.mutex);
  reads.unplug_device = device;
}

}  // extern "C"

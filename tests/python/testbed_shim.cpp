// SPDX-License-Identifier: MIT
// The usbfs testbed of the simulated cameras, as a few C functions that the
// Python tests load with ctypes. The Python process runs under
// libumockdev-preload, so the library it loads reaches these cameras
// through the real libusb, and the tests can look at each camera's firmware
// and make it fail.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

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
    *out = ZtExposure{static_cast<uint32_t>(e->kind), e->x0, e->y0, e->out_width, e->out_height,
                      e->xbin, e->ybin, e->frame, e->msec, e->light_s, e->dark_e};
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

__attribute__((visibility("default"))) size_t zt_eeprom(int device, uint8_t* out,
                                                        size_t capacity) {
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

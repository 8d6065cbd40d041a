// SPDX-License-Identifier: MIT
// A readout window and the readout the firmware plans for it: what the image
// model renders and the firmware sends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zansim {

// A readout window as the latch and exposure commands carry it.
struct Window {
  uint16_t xoffset = 0;
  uint16_t yoffset = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t xbin = 1;
  uint8_t ybin = 1;
};

// One readout: what the camera integrated and which pixels it sends.
struct Exposure {
  enum class Kind : uint8_t { kNormal, kGated, kLatch };
  Kind kind = Kind::kNormal;
  Window requested;
  // Geometry sent: out_width x out_height binned values, row by row, from
  // sensor pixel (x0, y0) on, each summing xbin x ybin sensor pixels.
  uint32_t x0 = 0, y0 = 0;
  uint32_t out_width = 0, out_height = 0;
  uint32_t xbin = 1, ybin = 1;
  uint32_t sensor_width = 0, sensor_height = 0;
  uint32_t frame = 0;   // readouts since power-on or reset; keys the noise
  double since_ms = 0;  // charge collected since (last clear or readout)
  double end_ms = 0;    // readout time on the camera clock
  double light_s = 0;   // seconds of light collected (shutter and gate open)
  double dark_e = 0;    // dark charge of a normal pixel, electrons
  uint16_t flags = 0;
  uint8_t cam_index = 0;
  uint32_t msec = 0;  // exposure time asked for (0 for a latch)

  size_t pixel_count() const { return size_t{out_width} * out_height; }
};

}  // namespace zansim

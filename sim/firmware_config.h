// SPDX-License-Identifier: MIT
// The knobs of one simulated camera: its sensor, cooler, shutter, image model,
// EEPROM and serial ports, with the defaults of a plausible camera.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ZanSDK.h"

namespace zansim {

// The parameter record as the camera keeps it, in wire units (porches one
// byte, pixel sizes 8.8 fixed point in micrometres).
struct SensorParams {
  uint8_t hfront_porch = 16;
  uint8_t hback_porch = 40;
  uint16_t width = 1392;
  uint8_t vfront_porch = 4;
  uint8_t vback_porch = 12;
  uint16_t height = 1040;
  uint16_t pix_width_88 = 1651;  // 6.45 um
  uint16_t pix_height_88 = 1651;
  uint16_t color_matrix = 0;  // monochrome
  uint8_t bits_per_pixel = 16;
  uint8_t num_serial_ports = 2;
  uint8_t extra_caps = ZAN_CAP_COOLER | ZAN_CAP_SHUTTER | ZAN_CAP_GATED_EXPOSURE | ZAN_CAP_EEPROM;
  uint8_t vclk_delay = 4;
};

// What happens to the part of a readout window that lies outside the sensor.
enum class OutsideSensor : uint8_t {
  kClip,      // the window is cut to the sensor: fewer values are sent
  kOverscan,  // the full window is sent; outside pixels hold bias and noise
};

// The EEPROM sizes the simulated camera accepts: room for the identity block
// at least, and no more than 16-bit addresses reach.
constexpr size_t kEepromMinSize = ZAN_EEPROM_IDENTITY_SIZE;
constexpr size_t kEepromMaxSize = 65536;

// The factory identity the simulated camera writes into its EEPROM.
constexpr uint16_t kFactoryHardwareRevision = 3;

// Knobs of one simulated camera; the defaults are a plausible sensor.
struct FirmwareConfig {
  uint32_t seed = 1;        // synthetic sky and noise
  uint16_t model = 0x0059;  // factory model number, written into the EEPROM
  uint32_t firmware_version = 0x01020003;
  uint16_t build_number = 1234;
  SensorParams params;  // power-on parameter record
  OutsideSensor outside_sensor = OutsideSensor::kClip;

  // Cooler: ramps at a finite rate toward its set point, which it can hold
  // at most `cooler_max_delta_c` below ambient; it cannot heat.
  double ambient_c = 20.0;
  double cooler_rate_c_per_s = 1.0;
  double cooler_max_delta_c = 40.0;

  bool shutter_open_at_power_on = true;
  double shutter_travel_ms = 30.0;
  uint8_t tovran_at_power_on = 0;

  // Gated exposures collect light only while the gate is open: the gate
  // opens when the exposure starts and then every `gate_period_ms`, for
  // `gate_open_ms` each time. Dark charge collects for the whole exposure.
  double gate_period_ms = 100.0;
  double gate_open_ms = 20.0;

  // Image model (gain 1 e-/ADU).
  double bias_adu = 1000.0;
  double read_noise_adu = 8.0;
  bool shot_noise = true;
  double full_well_e = 100000.0;
  double dark_e_per_s_at_0c = 1.0;  // doubles every dark_doubling_c
  double dark_doubling_c = 6.0;
  double hot_pixel_fraction = 0.0005;  // pixels with 30x to 300x dark current
  double sky_e_per_s = 5.0;            // per pixel, while light is collected
  double stars_per_cell = 0.6;         // mean stars in each 64 x 64 pixel cell
  double star_min_e_per_s = 500.0;     // total flux of the faintest star
  double star_max_e_per_s = 5.0e6;
  double psf_sigma_px = 1.3;

  // EEPROM: writes that touch bytes below `eeprom_protected` need
  // `admin_code` in wIndex. `eeprom_contents`, if given, replaces the factory
  // contents (for keeping an EEPROM across runs). The size is kept within
  // kEepromMinSize and kEepromMaxSize.
  size_t eeprom_size = ZAN_EEPROM_SIZE;
  size_t eeprom_protected = ZAN_EEPROM_IDENTITY_SIZE;
  uint16_t admin_code = 0xC0DE;
  std::vector<uint8_t> eeprom_contents;

  size_t serial_buffer_size = 256;
  std::vector<uint32_t> serial_baud = {9600, 115200};  // per port, repeating
};

}  // namespace zansim

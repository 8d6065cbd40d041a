// SPDX-License-Identifier: MIT
// The sensor's physics, apart from the firmware that drives it: the cooler's
// ramp toward its set point, the dark charge that gathers along that ramp,
// the light that reaches the sensor while the shutter (and, in a gated
// exposure, the gate) is open, and the charge collected since the last clear
// or readout. Times are camera milliseconds; the firmware says when.
#pragma once

#include <cstdint>
#include <optional>

#include "firmware_config.h"

namespace zansim {

// Dark current of a normal pixel at `celsius`, electrons per second.
double dark_rate(const FirmwareConfig& config, double celsius);

// The charge on the sensor since it was last cleared or read out.
struct Charge {
  double since_ms = 0;  // collecting since
  double light_s = 0;   // seconds of light (shutter and gate open)
  double dark_e = 0;    // dark charge of a normal pixel, electrons
};

// Thread-compatible; keeps a reference to the configuration it is given,
// which must outlive it.
class Sensor {
 public:
  Sensor(const FirmwareConfig& config, double now_ms);
  Sensor(const Sensor&) = delete;
  Sensor& operator=(const Sensor&) = delete;

  // Power on, or a reset: the cooler off (the sensor's temperature goes on
  // from where it is), the shutter as at power-on, no gate, and the charge
  // collected afresh from `now_ms`.
  void power_on(double now_ms);

  // ---- Cooler ----
  // Ramps at the configured rate from the temperature at `now_ms` toward the
  // set point (wire units), which it holds at most the configured amount
  // below ambient; off, it drifts back to ambient. It cannot heat.
  void set_cooler(bool on, uint16_t set_point, double now_ms);
  bool cooler_on() const { return cooler_on_; }
  uint16_t cooler_set_point() const { return set_point_; }
  // Where the ramp ends: the set point within reach, or ambient when off.
  double cooler_target_c() const;
  double temperature_at(double camera_ms) const;

  // ---- Light ----
  void set_shutter(bool open, double now_ms);
  bool shutter_open() const { return shutter_open_; }
  // A gated exposure collects light only while its gate is open: the gate
  // opens at `origin_ms` and then every gate period, for the gate's open
  // time each time.
  void open_gate(double origin_ms);
  void close_gate(double now_ms);

  // ---- Charge ----
  // Collects up to `now_ms` under the state in force so far; a change of
  // state calls it first.
  void checkpoint(double now_ms);
  // Cleared or read out: collects afresh from `at_ms`.
  void restart(double at_ms);
  // The charge at `end_ms` (at or after the last checkpoint), if the state
  // stays as it is until then.
  Charge charge_at(double end_ms) const;

 private:
  double light_between(double from_ms, double to_ms) const;
  double dark_between(double from_ms, double to_ms) const;

  const FirmwareConfig& config_;
  bool cooler_on_ = false;
  uint16_t set_point_ = 0;
  double ramp_from_ms_ = 0;  // temperature_at() ramps from here
  double ramp_from_c_ = 0;
  bool shutter_open_ = true;
  std::optional<double> gate_origin_ms_;
  Charge charge_;
  double checkpoint_ms_ = 0;  // charge_ holds what was collected up to here
};

}  // namespace zansim

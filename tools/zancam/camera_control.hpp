// SPDX-License-Identifier: MIT
// Operating the camera's cooler and shutter, and timing against its clock:
// what more than one zancam command needs.
#pragma once

#include <cstdint>
#include <optional>

#include "progress.hpp"
#include "zansdk.hpp"

namespace zancam {

// The cooler set point for `celsius`, in the camera's unit
// (ZAN_TEMPERATURE_UNITS_PER_CELSIUS). Fails (UsageError) outside what 16
// bits carry, and on the read-only query value.
uint16_t set_point_to_wire(double celsius);

// Moves the shutter and waits (interruptibly, at most 5 s) until the camera
// reports it still; returns the last status word.
uint16_t move_shutter(const zansdk::Camera& camera, bool open);

// How fast the camera's clock runs against the wall clock (camera ms per
// wall ms): 1 for a real camera, the time scale for a simulated one.
double camera_clock_rate(const zansdk::Camera& camera);

// Waiting for the sensor to reach a set point.
struct SetPointWait {
  double target_c = 0;
  // How close counts as there: the camera's own at-set-point tolerance.
  double tolerance_c =
      static_cast<double>(ZAN_COOLER_AT_SET_POINT_TOLERANCE) / ZAN_TEMPERATURE_UNITS_PER_CELSIUS;
  // How long the sensor must stay there, in seconds of the camera's clock.
  double settle_s = 0;
  // When to give up, in seconds of the wall clock.
  double timeout_s = 900;
  // The camera's clock rate (camera_clock_rate).
  double rate = 1;
};

// Polls the cooler (read-only) until the sensor has been within the
// tolerance for the settle time, and returns the last reading; nothing when a
// signal arrived. Throws Failure when the time limit runs out.
std::optional<zansdk::CoolerState> wait_for_set_point(const zansdk::Camera& camera,
                                                      const SetPointWait& wait, Progress& progress);

}  // namespace zancam

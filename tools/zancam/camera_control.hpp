// SPDX-License-Identifier: MIT
// Operating the camera's cooler and shutter, and timing against its clock:
// what more than one zancam command needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "progress.hpp"
#include "zansdk.hpp"

namespace zancam {

// Checks a set point given on the command line against the layer's range;
// a UsageError says why not.
void check_set_point(double celsius);

// The layer's waits, ended by a signal (interrupt::wait_for).
bool interruptible_wait(std::chrono::milliseconds duration);

// Moves the shutter and waits until the camera reports it still; returns
// the last status word, or nothing when a signal arrived.
std::optional<uint16_t> move_shutter(const zansdk::Camera& camera, bool open);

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
  // The camera's clock rate (Camera::measure_clock_rate).
  double rate = 1;
};

// Polls the cooler (read-only) until the sensor has been within the
// tolerance for the settle time, and returns the last reading; nothing when a
// signal arrived. Throws Failure when the time limit runs out.
std::optional<zansdk::CoolerState> wait_for_set_point(const zansdk::Camera& camera,
                                                      const SetPointWait& wait, Progress& progress);

}  // namespace zancam

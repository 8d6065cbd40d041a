// SPDX-License-Identifier: MIT
// What more than one zancam command does with the camera's cooler and
// shutter, on the session layer, interruptible by Ctrl-C.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "progress.hpp"
#include "zansdk_session.hpp"

namespace zancam {

// Checks a set point given on the command line (as `option`) against the
// layer's range; a UsageError says why not.
void check_set_point(double celsius, const std::string& option);

// The layer's waits, ended by a signal (interrupt::wait_for).
bool interruptible_wait(std::chrono::milliseconds duration);

// Moves the shutter and waits until it settles; false when a signal came.
bool move_shutter(zansdk::Session& session, bool open);

// Waiting for the sensor to reach a set point.
struct SetPointWait {
  double target_c = 0;
  // How close counts as there: the camera's own at-set-point tolerance.
  double tolerance_c = zansdk::kAtSetPointToleranceC;
  // How long the sensor must stay there, and how often to ask, on the host's
  // clock (Session::to_host_clock turns the camera's time into it).
  std::chrono::steady_clock::duration settle{};
  std::chrono::steady_clock::duration poll = std::chrono::milliseconds(200);
  // When to give up, in seconds of the wall clock.
  double timeout_s = 900;
};

// Polls the cooler (read-only) until the sensor has been within the
// tolerance for the settle time, and returns the last reading; nothing when a
// signal arrived. Throws Failure when the time limit runs out.
std::optional<zansdk::CoolerState> wait_for_set_point(zansdk::Session& session,
                                                      const SetPointWait& wait, Progress& progress);

}  // namespace zancam

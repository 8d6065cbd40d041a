// SPDX-License-Identifier: MIT
#include "camera_control.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "interrupt.hpp"
#include "options.hpp"

namespace zancam {

using Clock = std::chrono::steady_clock;

// Puts the camera's slow operations behind calls that report their outcome in zancam's terms: a
// bad set point becomes a UsageError, an interrupted shutter move becomes false, and the cooler
// wait ends in a reading, an empty optional or a Failure. The pauses go through
// interrupt::wait_for, so a signal ends them early.
void check_set_point(double celsius, const std::string& option) {
  try {
    (void)zansdk::set_point_to_wire(celsius);
  } catch (const std::invalid_argument& e) {
    throw UsageError(option + ": " + e.what());
  }
}

bool interruptible_wait(std::chrono::milliseconds duration) {
  return interrupt::wait_for(duration);
}

bool move_shutter(zansdk::Session& session, bool open) {
  try {
    session.move_shutter(open, interruptible_wait);
    return true;
  } catch (const zansdk::Interrupted&) {
    return false;
  }
}

std::optional<zansdk::CoolerState> wait_for_set_point(zansdk::Session& session,
                                                      const SetPointWait& wait,
                                                      Progress& progress) {
  const auto start = Clock::now();
  std::optional<Clock::time_point> there_since;
  zansdk::CoolerState state = session.cooler();
  const double initial = state.celsius;
  while (true) {
    const double now_c = state.celsius;
    const auto now = Clock::now();
    // The 1e-9 lets a reading exactly at the limit count despite rounding: in doubles 0.4 - 0.3
    // comes out slightly above 0.1.
    if (std::fabs(now_c - wait.target_c) <= wait.tolerance_c + 1e-9) {
      if (!there_since) there_since = now;
      if (now - *there_since >= wait.settle) {
        progress.clear();
        return state;
      }
    } else {
      // One reading outside the tolerance starts the settle time again from zero.
      there_since.reset();
    }
    // Tested after the settle check, so a reading that completes the settle time succeeds even
    // when the limit has just passed.
    if (std::chrono::duration<double>(now - start).count() > wait.timeout_s) {
      progress.clear();
      char message[160];
      std::snprintf(message, sizeof message,
                    "cooler did not reach %.2f C within %g s (sensor at %.2f C)", wait.target_c,
                    wait.timeout_s, now_c);
      throw Failure(message);
    }
    const double span = std::fabs(initial - wait.target_c);
    char label[64];
    std::snprintf(label, sizeof label, "cooling %.2f C -> %.2f C%s", now_c, wait.target_c,
                  there_since ? ", settling" : "");
    // From 20 C towards -10 C the span is 30; at 5 C, 15 remain and the bar shows 0.5. A zero span
    // shows a full bar instead of dividing by zero.
    progress.show(label, span > 0 ? 1.0 - std::fabs(now_c - wait.target_c) / span : 1.0, -1);
    if (!interrupt::wait_for(wait.poll)) {
      progress.clear();
      return std::nullopt;
    }
    state = session.cooler();
  }
}

}  // namespace zancam

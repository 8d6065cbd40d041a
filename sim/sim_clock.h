// SPDX-License-Identifier: MIT
// The simulated camera's clock, on which every time-dependent thing of the
// firmware runs.
#pragma once

#include <chrono>
#include <functional>

namespace zansim {

using RealClock = std::chrono::steady_clock;

// The camera's clock: real time since construction, multiplied by `scale`
// (scale 1000 runs a 60 s exposure in 60 ms of real time).
class SimClock {
 public:
  using TimeSource = std::function<RealClock::time_point()>;

  explicit SimClock(double scale = 1.0);
  // Real time read from `source` instead of the steady clock, so tests can
  // step time by hand. `scale` must be positive and finite.
  SimClock(double scale, TimeSource source);

  double scale() const { return scale_; }
  // Camera time in milliseconds since construction.
  double now_ms() const;
  // The real instant at which the camera clock shows `camera_ms`.
  RealClock::time_point real_time_at(double camera_ms) const;
  // The present real instant as this clock sees it.
  RealClock::time_point real_now() const;

 private:
  double scale_;
  TimeSource source_;
  RealClock::time_point start_;
};

}  // namespace zansim

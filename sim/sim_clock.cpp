// SPDX-License-Identifier: MIT
#include "sim_clock.h"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace zansim {

// Converts between real and camera time through one start instant and one scale, both fixed at
// construction, so the two conversions are inverses up to rounding.
SimClock::SimClock(double scale) : SimClock(scale, [] { return RealClock::now(); }) {}

SimClock::SimClock(double scale, TimeSource source) : scale_(scale), source_(std::move(source)) {
  // The negated comparison also rejects NaN.
  if (!(scale > 0.0) || !std::isfinite(scale)) {
    throw std::invalid_argument("SimClock scale must be positive and finite");
  }
  if (!source_) throw std::invalid_argument("SimClock needs a time source");
  start_ = source_();
}

RealClock::time_point SimClock::real_now() const { return source_(); }

double SimClock::now_ms() const {
  std::chrono::duration<double, std::milli> elapsed = source_() - start_;
  return elapsed.count() * scale_;
}

RealClock::time_point SimClock::real_time_at(double camera_ms) const {
  std::chrono::duration<double, std::milli> real(camera_ms / scale_);
  // At scale 4, 1000 camera ms lie 250 real ms after start_; the cast truncates to whole clock
  // ticks.
  return start_ + std::chrono::duration_cast<RealClock::duration>(real);
}

}  // namespace zansim

// SPDX-License-Identifier: MIT
#include "sensor.h"

#include <algorithm>
#include <cmath>

#include "zan_protocol.h"

namespace zansim {

namespace {
// Integrates light and dark charge piecewise over camera time. Changes to cooler, shutter or gate
// first run checkpoint(), which adds the charge since the last checkpoint under the old state;
// only then is the new state stored. Temperature is not stored per instant but derived from the
// start of the current ramp. charge_at() extends the total to a later instant, and restart()
// begins a new one.
constexpr double kLn2 = 0.69314718055994530942;
}  // namespace

double dark_rate(const FirmwareConfig& config, double celsius) {
  return config.dark_e_per_s_at_0c * std::exp2(celsius / config.dark_doubling_c);
}

Sensor::Sensor(const FirmwareConfig& config, double now_ms) : config_(config) {
  ramp_from_c_ = config_.ambient_c;
  ramp_from_ms_ = now_ms;
  power_on(now_ms);
}

void Sensor::power_on(double now_ms) {
  // Must run before the cooler state changes, since it reads the old ramp and target. No
  // checkpoint is needed: restart() discards the charge.
  ramp_from_c_ = temperature_at(now_ms);
  ramp_from_ms_ = now_ms;
  cooler_on_ = false;
  set_point_ = zan::wire::temperature_to_wire(config_.ambient_c);
  shutter_open_ = config_.shutter_open_at_power_on;
  gate_origin_ms_.reset();
  restart(now_ms);
}

// ---- Cooler ----

void Sensor::set_cooler(bool on, uint16_t set_point, double now_ms) {
  checkpoint(now_ms);
  // Evaluated on the old ramp, so the temperature stays continuous when the target changes.
  ramp_from_c_ = temperature_at(now_ms);
  ramp_from_ms_ = now_ms;
  cooler_on_ = on;
  set_point_ = set_point;
}

double Sensor::cooler_target_c() const {
  if (!cooler_on_) return config_.ambient_c;
  // With ambient 20 and a maximum delta of 40, a set point of -30 gives -20.
  return std::clamp(zan::wire::temperature_from_wire(set_point_),
                    config_.ambient_c - config_.cooler_max_delta_c, config_.ambient_c);
}

double Sensor::temperature_at(double camera_ms) const {
  const double target = cooler_target_c();
  const double gap = target - ramp_from_c_;
  const double rate = config_.cooler_rate_c_per_s;
  if (camera_ms <= ramp_from_ms_ || !(rate > 0)) return ramp_from_c_;
  const double step = rate * (camera_ms - ramp_from_ms_) / 1000.0;
  // From 20 toward -10 at 1 C/s, 12 s give 8; from 30 s on, the target itself, without overshoot.
  return step >= std::abs(gap) ? target : ramp_from_c_ + std::copysign(step, gap);
}

// Dark charge of a normal pixel between two instants, along the cooler's
// ramp: linear in temperature, so exponential in time, then flat.
double Sensor::dark_between(double from_ms, double to_ms) const {
  if (to_ms <= from_ms) return 0.0;
  const double target = cooler_target_c();
  const double rate = config_.cooler_rate_c_per_s;
  const double gap = target - ramp_from_c_;
  double reach_ms = ramp_from_ms_;
  // A zero rate never reaches the target, so the whole interval counts as ramp at constant
  // temperature.
  if (gap != 0) reach_ms = rate > 0 ? ramp_from_ms_ + std::abs(gap) / rate * 1000.0 : 1e300;
  double total = 0.0;
  const double ramp_end = std::min(to_ms, reach_ms);
  if (ramp_end > from_ms) {
    const double t = (ramp_end - from_ms) / 1000.0;
    const double start_c = temperature_at(from_ms);
    const double slope = rate > 0 ? std::copysign(rate, gap) : 0.0;  // C per s
    const double d = config_.dark_doubling_c;
    // A flat slope would make the closed form below divide by zero.
    if (std::abs(slope * t) < 1e-9) {
      total += dark_rate(config_, start_c) * t;
    } else {
      // Integral of the doubling law: from 6 C to 0 C in 6 s, with 1 e/s at 0 C and doubling every
      // 6 C, about 8.66 e.
      total += dark_rate(config_, start_c) * std::expm1(slope * t / d * kLn2) * d / (slope * kLn2);
    }
  }
  const double flat_from = std::max(from_ms, reach_ms);
  if (to_ms > flat_from) total += dark_rate(config_, target) * (to_ms - flat_from) / 1000.0;
  return total;
}

// ---- Light ----

void Sensor::set_shutter(bool open, double now_ms) {
  checkpoint(now_ms);
  shutter_open_ = open;
}

void Sensor::open_gate(double origin_ms) {
  checkpoint(origin_ms);
  gate_origin_ms_ = origin_ms;
}

void Sensor::close_gate(double now_ms) {
  checkpoint(now_ms);
  gate_origin_ms_.reset();
}

// Seconds of light between two instants: while the shutter is open, and
// during a gated exposure only while the gate is open as well.
double Sensor::light_between(double from_ms, double to_ms) const {
  if (!shutter_open_ || to_ms <= from_ms) return 0.0;
  if (!gate_origin_ms_) return (to_ms - from_ms) / 1000.0;
  const double period = config_.gate_period_ms, open = config_.gate_open_ms;
  if (!(period > 0) || open >= period) return (to_ms - from_ms) / 1000.0;
  if (!(open > 0)) return 0.0;
  auto opened = [&](double t) {  // gate-open time from the origin to t
    t = std::max(0.0, t - *gate_origin_ms_);
    const double cycles = std::floor(t / period);
    return cycles * open + std::min(t - cycles * period, open);
  };
  // With period 100 and open 20, from 110 to 250 ms after the origin: 60 - 30 = 30 ms, or 0.03 s.
  return (opened(to_ms) - opened(from_ms)) / 1000.0;
}

// ---- Charge ----

void Sensor::checkpoint(double now_ms) {
  // An instant already covered adds nothing, so no charge counts twice.
  if (now_ms <= checkpoint_ms_) return;
  charge_.light_s += light_between(checkpoint_ms_, now_ms);
  charge_.dark_e += dark_between(checkpoint_ms_, now_ms);
  checkpoint_ms_ = now_ms;
}

void Sensor::restart(double at_ms) {
  charge_ = Charge{at_ms, 0.0, 0.0};
  checkpoint_ms_ = at_ms;
}

Charge Sensor::charge_at(double end_ms) const {
  // Works on a copy, so looking ahead leaves the running total untouched.
  Charge charge = charge_;
  charge.light_s += light_between(checkpoint_ms_, end_ms);
  charge.dark_e += dark_between(checkpoint_ms_, end_ms);
  return charge;
}

}  // namespace zansim

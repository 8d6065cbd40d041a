// SPDX-License-Identifier: MIT
#include "camera_control.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "interrupt.hpp"
#include "options.hpp"
#include "zan_protocol.h"

namespace zancam {

using Clock = std::chrono::steady_clock;

uint16_t set_point_to_wire(double celsius) {
  const double units = std::round(celsius * ZAN_TEMPERATURE_UNITS_PER_CELSIUS);
  // -327.68 C is the cooler's query value, not a set point.
  if (!(units > -32768.0 && units <= 32767.0))
    throw UsageError("temperature " + std::to_string(celsius) + " C is out of range");
  return zan::wire::temperature_to_wire(celsius);
}

uint16_t move_shutter(const zansdk::Camera& camera, bool open) {
  uint16_t status = camera.set_shutter(open);
  // Repeating the command reports the state without changing it.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (status & ZAN_SHUTTER_MOVING) {
    if (Clock::now() > deadline) throw Failure("the shutter did not settle");
    if (!interrupt::wait_for(std::chrono::milliseconds(5))) return status;
    status = camera.set_shutter(open);
  }
  return status;
}

// Loads the camera's count-down timer and reads it twice; 1 when it does not
// move.
double camera_clock_rate(const zansdk::Camera& camera) {
  constexpr uint32_t kLoad = 0x7FFFFFFF;
  camera.set_timer(kLoad);
  const auto first_wall = Clock::now();
  const uint32_t first = camera.timer();
  if (!interrupt::wait_for(std::chrono::milliseconds(20))) return 1.0;
  const uint32_t second = camera.timer();
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - first_wall).count();
  if (first <= second || first > kLoad || wall <= 0) return 1.0;
  return (first - second) / wall;
}

std::optional<zansdk::CoolerState> wait_for_set_point(const zansdk::Camera& camera,
                                                      const SetPointWait& wait,
                                                      Progress& progress) {
  const auto start = Clock::now();
  // A poll every 200 ms of the camera's clock, but not faster than the host
  // can sensibly ask.
  const auto poll = std::chrono::microseconds(
      static_cast<long long>(std::max(5000.0, 200000.0 / std::max(wait.rate, 1e-6))));
  const double settle_wall_s = wait.settle_s / std::max(wait.rate, 1e-6);
  std::optional<Clock::time_point> there_since;
  zansdk::CoolerState state = camera.set_cooler(false, ZAN_COOLER_QUERY_SET_POINT);
  const double initial = zan::wire::temperature_from_wire(state.raw_temperature);
  while (true) {
    const double now_c = zan::wire::temperature_from_wire(state.raw_temperature);
    const auto now = Clock::now();
    if (std::fabs(now_c - wait.target_c) <= wait.tolerance_c + 1e-9) {
      if (!there_since) there_since = now;
      if (std::chrono::duration<double>(now - *there_since).count() >= settle_wall_s) {
        progress.clear();
        return state;
      }
    } else {
      there_since.reset();
    }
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
    progress.show(label, span > 0 ? 1.0 - std::fabs(now_c - wait.target_c) / span : 1.0, -1);
    if (!interrupt::wait_for(poll)) {
      progress.clear();
      return std::nullopt;
    }
    state = camera.set_cooler(false, ZAN_COOLER_QUERY_SET_POINT);
  }
}

}  // namespace zancam

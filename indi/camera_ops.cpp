// SPDX-License-Identifier: MIT
#include "camera_ops.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace zan_indi {

void clear_and_drain(const zansdk::Camera& camera) {
  camera.clear();
  (void)camera.drain();
}

std::string read_serial_number(const zansdk::Camera& camera, const zansdk::Params& params) {
  return camera.serial_number(params);
}

namespace {

// One reading: the timer's count between the end of one query and the
// start of the next. The camera read its clock before the first instant
// and after the second, so this never comes out below the true rate.
double clock_rate_once(const zansdk::Camera& camera) {
  using Clock = std::chrono::steady_clock;
  constexpr uint32_t kLoad = 0x7FFFFFFF;
  camera.set_timer(kLoad);
  const uint32_t first = camera.timer();
  if (zanGetLastError() != ZAN_SUCCESS) throw zansdk::Error("zanGetTimer");
  const auto after_first = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto before_second = Clock::now();
  const uint32_t second = camera.timer();
  if (zanGetLastError() != ZAN_SUCCESS) throw zansdk::Error("zanGetTimer");
  const double wall_ms =
      std::chrono::duration<double, std::milli>(before_second - after_first).count();
  if (first <= second || first > kLoad || wall_ms <= 0) return 1.0;
  return (first - second) / wall_ms;
}

}  // namespace

double measure_clock_rate(const zansdk::Camera& camera) {
  // The smaller of two readings is the one less delayed; the margin covers
  // the timer's whole milliseconds. Too high a rate only makes the driver
  // start the readout a little early; too low a one would let it query
  // the camera after the exposure ended, and read pixels for the answer.
  const double rate = std::min(clock_rate_once(camera), clock_rate_once(camera));
  return rate * 1.02;
}

void move_shutter(const zansdk::Camera& camera, bool open) {
  uint16_t status = camera.set_shutter(open);
  // Repeating the command reports the state without changing it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (status & ZAN_SHUTTER_MOVING) {
    if (std::chrono::steady_clock::now() > deadline)
      throw zansdk::Error("zanSetShutter", "the shutter did not settle", ZAN_ERROR_TIMEOUT);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    status = camera.set_shutter(open);
  }
}

std::string firmware_text(uint32_t version) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u", version >> 24, (version >> 16) & 0xFF,
                version & 0xFFFF);
  return text;
}

}  // namespace zan_indi

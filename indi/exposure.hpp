// SPDX-License-Identifier: MIT
// One exposure, run on a thread of its own so that the INDI event loop
// never waits for the camera: shutter, temperature at the start, clear,
// expose, wait, read out. It can be aborted at any moment.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "camera_registry.hpp"

namespace zan_indi {

struct ExposureSettings {
  zansdk::Window window;
  uint32_t msec = 0;
  bool gated = false;
  bool shutter_open = true;  // light and flat frames; dark and bias close it
  bool has_shutter = false;
  bool has_cooler = false;
  double clock_rate = 1.0;  // camera ms per wall ms
};

struct ExposureOutcome {
  enum class State { complete, failed, aborted };
  State state = State::failed;
  zansdk::Image image;
  std::optional<zansdk::CoolerState> cooler_at_start;
  std::string message;      // why it failed
  LONG code = ZAN_SUCCESS;  // why it failed, a ZAN_ERROR_ code
};

class ExposureRun {
 public:
  using Clock = std::chrono::steady_clock;

  // Marks the camera's readout pending and starts the thread.
  ExposureRun(std::shared_ptr<CameraSlot> slot, ExposureSettings settings);
  // Aborts a run still going and waits for its thread.
  ~ExposureRun();
  ExposureRun(const ExposureRun&) = delete;
  ExposureRun& operator=(const ExposureRun&) = delete;

  // Clears the camera as soon as the thread can; a readout already on its
  // way is read and thrown away, so that it cannot pass for a later answer.
  void abort();
  bool aborting() const;
  bool finished() const;
  // Seconds until the exposure ends (its full length before it started).
  double seconds_left() const;
  // Waits for the thread; call once finished() (or to wait for an abort).
  ExposureOutcome take();

 private:
  void run();
  void expose_and_read();
  // Sleeps until the end of the exposure or an abort; true when aborted.
  bool wait_for_end();
  uint32_t readout_timeout_ms() const;
  Clock::duration query_margin() const;

  std::shared_ptr<CameraSlot> slot_;
  const ExposureSettings settings_;
  ExposureOutcome outcome_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool abort_ = false;
  bool finished_ = false;
  std::optional<Clock::time_point> end_;  // set once the exposure started
  std::thread thread_;
};

}  // namespace zan_indi

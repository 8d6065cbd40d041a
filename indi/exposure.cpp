// SPDX-License-Identifier: MIT
#include "exposure.hpp"

#include <algorithm>

namespace zan_indi {
namespace {

// An abort this close to the end may find the pixels already on their way
// (the camera's clock is not ours), so it reads them away.
constexpr auto kEndMargin = std::chrono::milliseconds(250);
// How often, and until how close to the end, the camera's timer is asked
// during an exposure.
constexpr auto kTimerQueryInterval = std::chrono::seconds(1);
constexpr auto kTimerQueryMargin = std::chrono::seconds(1);

}  // namespace

ExposureRun::ExposureRun(std::shared_ptr<CameraSlot> slot, ExposureSettings settings)
    : slot_(std::move(slot)), settings_(settings) {
  slot_->readout_pending = true;
  thread_ = std::thread([this] { run(); });
}

ExposureRun::~ExposureRun() {
  abort();
  if (thread_.joinable()) thread_.join();
}

void ExposureRun::abort() {
  std::lock_guard<std::mutex> lock(mutex_);
  abort_ = true;
  wake_.notify_all();
}

bool ExposureRun::aborting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return abort_;
}

bool ExposureRun::finished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_;
}

double ExposureRun::seconds_left() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!end_) return settings_.msec / 1000.0;
  return std::max(0.0, std::chrono::duration<double>(*end_ - Clock::now()).count());
}

ExposureOutcome ExposureRun::take() {
  if (thread_.joinable()) thread_.join();
  return std::move(outcome_);
}

ExposureRun::Clock::duration ExposureRun::query_margin() const {
  return std::chrono::duration_cast<Clock::duration>(
      kTimerQueryMargin +
      std::chrono::duration<double>(settings_.msec / settings_.clock_rate / 1000.0 * 0.02));
}

uint32_t ExposureRun::readout_timeout_ms() const {
  // The readout itself at a slow 1 MB/s, and the part of the exposure that
  // may still be left when the read starts early (the clock rate is taken
  // a little high).
  const double ms = 10000.0 + settings_.window.pixel_count() * 2 / 1000.0 +
                    settings_.msec / settings_.clock_rate / 5.0;
  return static_cast<uint32_t>(std::min(ms, 3.6e6));
}

bool ExposureRun::wait_for_end() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!abort_) {
    const Clock::time_point now = Clock::now();
    if (now >= *end_) return false;
    wake_.wait_until(lock, std::min(*end_, now + kTimerQueryInterval), [this] { return abort_; });
    // The end is never later than thought (the clock rate is never taken
    // too low); the margin also covers the camera's reply in transit.
    if (abort_ || Clock::now() + query_margin() >= *end_) continue;
    // Well before the end, answers still come ahead of the pixels: the
    // camera's timer tells the time left on its clock, and a camera
    // unplugged or silent during a long exposure is known at once rather
    // than at its end. zansdk.hpp refuses queries while pixels are due, so
    // this one goes to the C function.
    lock.unlock();
    uint32_t left = 0;
    LONG error = ZAN_SUCCESS;
    const Clock::time_point asked = Clock::now();
    {
      std::lock_guard<std::mutex> io(slot_->io);
      left = zanGetTimer(slot_->camera.native_handle());
      error = zanGetLastError();
    }
    if (error != ZAN_SUCCESS) throw zansdk::Error("zanGetTimer", error, kCommandTimeoutMs, false);
    lock.lock();
    if (left <= settings_.msec) {
      end_ = asked + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(left / settings_.clock_rate / 1000.0));
    }
  }
  return true;
}

void ExposureRun::expose_and_read() {
  const zansdk::Camera& camera = slot_->camera;
  {
    std::lock_guard<std::mutex> io(slot_->io);
    if (settings_.has_shutter) (void)camera.move_shutter(settings_.shutter_open);
    if (settings_.has_cooler) outcome_.cooler_at_start = camera.cooler();
    if (aborting()) {
      outcome_.state = ExposureOutcome::State::aborted;
      return;
    }
    camera.clear();
    camera.expose(settings_.window, settings_.msec,
                  settings_.gated ? zansdk::ExposureMode::gated : zansdk::ExposureMode::normal);
    std::lock_guard<std::mutex> lock(mutex_);
    end_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                              settings_.msec / settings_.clock_rate / 1000.0));
  }
  if (wait_for_end()) {
    std::lock_guard<std::mutex> io(slot_->io);
    const bool near_end = Clock::now() + kEndMargin >= *end_;
    camera.clear();
    // The pixels may have started on their way before the clear; a camera
    // still reading its sensor out sends them within a moment.
    if (near_end) (void)camera.drain(1000);
    outcome_.state = ExposureOutcome::State::aborted;
    return;
  }
  std::lock_guard<std::mutex> io(slot_->io);
  outcome_.image = camera.read_image(settings_.window, readout_timeout_ms());
  // An abort during the readout came too late to stop it: the image is
  // thrown away all the same.
  outcome_.state = aborting() ? ExposureOutcome::State::aborted : ExposureOutcome::State::complete;
}

void ExposureRun::run() {
  try {
    expose_and_read();
  } catch (const zansdk::Error& failure) {
    outcome_.state = ExposureOutcome::State::failed;
    outcome_.message = failure.what();
    outcome_.code = failure.code();
    if (!failure.unplugged()) {
      // Pixels that were late may still come: read them away now, or they
      // would be taken for the answer of the next command.
      try {
        std::lock_guard<std::mutex> io(slot_->io);
        clear_and_drain(slot_->camera);
      } catch (const zansdk::Error& again) {
        if (again.unplugged()) outcome_.code = again.code();
      }
    }
  } catch (const std::exception& error) {
    outcome_.state = ExposureOutcome::State::failed;
    outcome_.message = error.what();
  }
  slot_->readout_pending = false;
  std::lock_guard<std::mutex> lock(mutex_);
  finished_ = true;
}

}  // namespace zan_indi

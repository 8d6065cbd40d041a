// SPDX-License-Identifier: MIT
#include "exposure.hpp"

#include <algorithm>

namespace zan_indi {
namespace {

// An abort this close to the end may find the pixels already on their way
// (the camera's clock is not ours), so it reads them away.
constexpr auto kEndMargin = std::chrono::milliseconds(250);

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

uint32_t ExposureRun::readout_timeout_ms() const {
  // The readout itself at a slow 1 MB/s, and a little of the exposure for
  // a camera clock that runs behind ours.
  const double ms = 10000.0 + settings_.window.pixel_count() * 2 / 1000.0 +
                    settings_.msec / settings_.clock_rate / 20.0;
  return static_cast<uint32_t>(std::min(ms, 3.6e6));
}

bool ExposureRun::wait_for_end() {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_until(lock, *end_, [this] { return abort_; });
  return abort_;
}

void ExposureRun::expose_and_read() {
  const zansdk::Camera& camera = slot_->camera;
  {
    std::lock_guard<std::mutex> io(slot_->io);
    if (settings_.has_shutter) move_shutter(camera, settings_.shutter_open);
    if (settings_.has_cooler) {
      outcome_.cooler_at_start = checked("zanSetCooler", [&] {
        return camera.set_cooler(false, ZAN_COOLER_QUERY_SET_POINT);
      });
    }
    if (aborting()) {
      outcome_.state = ExposureOutcome::State::aborted;
      return;
    }
    checked("zanClearPixels", [&] { camera.clear(); });
    checked("zanExposePixels", [&] {
      camera.expose(settings_.window, settings_.msec,
                    settings_.gated ? zansdk::ExposureMode::gated : zansdk::ExposureMode::normal);
    });
    std::lock_guard<std::mutex> lock(mutex_);
    end_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                              settings_.msec / settings_.clock_rate / 1000.0));
  }
  if (wait_for_end()) {
    std::lock_guard<std::mutex> io(slot_->io);
    const bool near_end = Clock::now() + kEndMargin >= *end_;
    checked("zanClearPixels", [&] { camera.clear(); });
    if (near_end) discard_readout(camera, settings_.window.pixel_count(), readout_timeout_ms());
    outcome_.state = ExposureOutcome::State::aborted;
    return;
  }
  std::lock_guard<std::mutex> io(slot_->io);
  zanSetTimeout(camera.native_handle(), readout_timeout_ms());
  try {
    outcome_.image = checked("zanReadPixels", [&] { return camera.read_image(settings_.window); });
  } catch (...) {
    zanSetTimeout(camera.native_handle(), kCommandTimeoutMs);
    throw;
  }
  zanSetTimeout(camera.native_handle(), kCommandTimeoutMs);
  // An abort during the readout came too late to stop it: the image is
  // thrown away all the same.
  outcome_.state = aborting() ? ExposureOutcome::State::aborted : ExposureOutcome::State::complete;
}

void ExposureRun::run() {
  try {
    expose_and_read();
  } catch (const CameraFailure& failure) {
    outcome_.state = ExposureOutcome::State::failed;
    outcome_.message = failure.what();
    outcome_.code = failure.code();
    outcome_.unplugged = failure.unplugged();
    if (!failure.unplugged()) {
      // Pixels that were late may still come: read them away now, or they
      // would be taken for the answer of the next command.
      try {
        std::lock_guard<std::mutex> io(slot_->io);
        clear_and_drain(slot_->camera);
      } catch (const CameraFailure& again) {
        if (again.unplugged()) {
          outcome_.code = again.code();
          outcome_.unplugged = true;
        }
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

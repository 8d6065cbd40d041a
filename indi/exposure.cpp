// SPDX-License-Identifier: MIT
#include "exposure.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace zan_indi {
namespace {

// How often the session is asked for the time left during an exposure:
// well before the end it asks the camera, so a camera gone silent or
// unplugged is known within this time rather than at the end.
constexpr auto kProgressInterval = std::chrono::milliseconds(1000);
// Seconds left at which the readout starts.
constexpr double kReadNow = 0.05;
// How long before the session stops asking the camera the last question
// goes out.
constexpr double kAskAhead = 0.1;

}  // namespace

ExposureRun::ExposureRun(zansdk::Session& session, zansdk::ExposureRequest request,
                         FrameBuffer buffer, int wake_fd)
    : session_(session), request_(request), buffer_(buffer), wake_fd_(wake_fd) {
  thread_ = std::thread([this] { run(); });
}

ExposureRun::~ExposureRun() {
  abort();
  if (thread_.joinable()) thread_.join();
}

void ExposureRun::abort() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    abort_ = true;
    wake_.notify_all();
  }
  session_.request_abort();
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
  if (!started_) return request_.msec / 1000.0;
  if (finished_) return 0.0;
  const double since = std::chrono::duration<double>(Clock::now() - left_at_).count();
  return std::max(0.0, left_ - since);
}

ExposureOutcome ExposureRun::take() {
  if (thread_.joinable()) thread_.join();
  return std::move(outcome_);
}

bool ExposureRun::nap(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !wake_.wait_for(lock, duration, [this] { return abort_; });
}

bool ExposureRun::wait_for_end() {
  for (;;) {
    if (aborting()) return true;
    const double left = session_.exposure_remaining();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      left_ = left;
      left_at_ = Clock::now();
    }
    if (!session_.exposure_pending()) return aborting();
    // The readout waits for the pixels in slices that an abort can stop:
    // the last moments of the exposure need no sleep of their own.
    if (left <= kReadNow) return false;
    // One more question just before the session stops asking: a camera
    // silent in the exposure's last second is known then, not when the
    // readout's time is up.
    const double askable = session_.exposure_askable_seconds();
    const double until = askable > kAskAhead ? askable - kAskAhead : left;
    const auto sleep =
        std::min(kProgressInterval,
                 std::chrono::milliseconds(static_cast<int64_t>(std::ceil(until * 1000.0))));
    if (!nap(sleep)) return true;
  }
}

void ExposureRun::expose_and_read() {
  const auto wait = [this](std::chrono::milliseconds duration) { return nap(duration); };
  session_.start_exposure(request_, wait);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = true;
    outcome_.started = true;
    left_ = request_.msec / 1000.0;
    left_at_ = Clock::now();
  }
  if (wait_for_end()) {
    session_.abort_exposure();
    outcome_.state = ExposureOutcome::State::aborted;
    return;
  }
  zansdk::ReadOptions options;
  options.progress = [this](size_t, size_t) { return !aborting(); };
  std::lock_guard<std::mutex> frame(*buffer_.lock);
  if (!session_.read_frame(buffer_.pixels, request_.window.pixel_count(), options)) {
    outcome_.state = ExposureOutcome::State::aborted;
    return;
  }
  outcome_.facts = session_.last_frame();
  outcome_.state = ExposureOutcome::State::complete;
}

void ExposureRun::run() {
  try {
    expose_and_read();
  } catch (const zansdk::Interrupted&) {
    outcome_.state = ExposureOutcome::State::aborted;
  } catch (const zansdk::Error& failure) {
    outcome_.state = ExposureOutcome::State::failed;
    outcome_.message = failure.what();
    outcome_.code = failure.code();
  } catch (const std::exception& error) {
    outcome_.state = ExposureOutcome::State::failed;
    outcome_.message = error.what();
  }
  if (outcome_.state != ExposureOutcome::State::complete) {
    try {
      session_.abort_exposure();
    } catch (const zansdk::Error& again) {
      if (again.unplugged()) outcome_.code = again.code();
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  const char byte = 1;
  while (write(wake_fd_, &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace zan_indi

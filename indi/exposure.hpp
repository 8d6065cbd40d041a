// SPDX-License-Identifier: MIT
// One exposure, run on a thread of its own so that the INDI event loop
// never waits for the camera: the session starts it, the thread waits for
// its end (the session's timer queries notice a camera gone silent or
// unplugged), then reads the pixels straight into the caller's buffer. It
// can be aborted at any moment. When it is over, the thread writes one byte
// to `wake_fd`, so that the event loop finishes the frame at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "zansdk_session.hpp"

namespace zan_indi {

struct ExposureOutcome {
  enum class State { complete, failed, aborted };
  State state = State::failed;
  std::optional<zansdk::FrameFacts> facts;  // of a complete frame
  std::string message;                      // why it failed
  LONG code = ZAN_SUCCESS;                  // why it failed, a ZAN_ERROR_ code
  bool started = false;                     // the camera took the exposure
};

// Where the pixels go: `pixels` has room for the window's pixel_count(),
// and `lock` is held while they are written (the base class's frame buffer
// and its lock).
struct FrameBuffer {
  uint16_t* pixels = nullptr;
  std::mutex* lock = nullptr;
};

class ExposureRun {
 public:
  using Clock = std::chrono::steady_clock;

  ExposureRun(zansdk::Session& session, zansdk::ExposureRequest request, FrameBuffer buffer,
              int wake_fd);
  // Aborts a run still going and waits for its thread.
  ~ExposureRun();
  ExposureRun(const ExposureRun&) = delete;
  ExposureRun& operator=(const ExposureRun&) = delete;

  // Stops the exposure as soon as the thread can; the session clears the
  // camera and reads away pixels already on their way.
  void abort();
  bool aborting() const;
  bool finished() const;
  // Seconds until the exposure ends (its whole length before it started),
  // from what the exposure thread last learnt; never waits for the camera.
  double seconds_left() const;
  // Waits for the thread; call once finished() (or to wait for an abort).
  ExposureOutcome take();

 private:
  void run();
  void expose_and_read();
  // Sleeps until the exposure's end or an abort; true when aborted.
  bool wait_for_end();
  // Sleeps up to `duration`; false when aborted.
  bool nap(std::chrono::milliseconds duration);

  zansdk::Session& session_;
  const zansdk::ExposureRequest request_;
  const FrameBuffer buffer_;
  const int wake_fd_;
  ExposureOutcome outcome_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool abort_ = false;
  bool finished_ = false;
  bool started_ = false;
  // The session's last word on the time left, and when it was said: the
  // event loop never asks the camera itself.
  double left_ = 0;
  Clock::time_point left_at_{};
  std::thread thread_;
};

}  // namespace zan_indi

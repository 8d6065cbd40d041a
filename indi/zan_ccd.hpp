// SPDX-License-Identifier: MIT
// One INDI device per camera, on the base class INDI::CCD and the camera
// session of the C++ layer (zansdk::Session).
//
// Threads. INDI runs on the driver's event loop, which alone talks to the
// clients. An exposure runs on a thread of its own (ExposureRun), which
// touches nothing of INDI; when it ends it wakes the event loop through a
// pipe. The base class then sends the frame from a thread of its own, and
// that thread may read the driver's input while it waits for indiserver's
// ping reply: so the event loop waits until that thread has ended, and the
// input has one reader at any time (see ExposureComplete).
//
// The camera is held only while the device is connected.
#pragma once

#include <indiccd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "exposure.hpp"

namespace zan_indi {

class ZanCcd : public INDI::CCD {
 public:
  // `selector` names the camera as zansdk::Session::open takes it: its
  // serial number, or its index among the cameras attached.
  ZanCcd(std::string name, std::string selector);
  ~ZanCcd() override;

  const char* getDefaultName() override;
  bool initProperties() override;
  bool updateProperties() override;
  bool ISNewNumber(const char* dev, const char* name, double values[], char* names[],
                   int n) override;
  bool ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[],
                   int n) override;

 protected:
  bool Connect() override;
  bool Disconnect() override;
  bool StartExposure(float duration) override;
  bool AbortExposure() override;
  bool UpdateCCDFrame(int x, int y, int w, int h) override;
  bool UpdateCCDBin(int hor, int ver) override;
  bool UpdateCCDFrameType(INDI::CCDChip::CCD_FRAME type) override;
  int SetTemperature(double temperature) override;
  void TimerHit() override;
  void addFITSKeywords(INDI::CCDChip* chip) override;
  bool saveConfigItems(FILE* fp) override;
  // Hands the frame to the base class's sending thread and waits until
  // that thread has ended.
  bool ExposureComplete(INDI::CCDChip* chip) override;
  // Runs first on the base class's sending thread: marks the thread so that
  // its end is known, whatever way it ends.
  bool processFastExposure(INDI::CCDChip* chip) override;

 private:
  friend struct SendingThreadEnd;
  static void on_wake(int fd, void* self);
  void sending_thread_ended();

  bool exposing() const { return exposure_ != nullptr; }
  // Connected, with no exposure thread: the camera answers queries.
  bool camera_idle() const { return session_ && !exposure_; }
  std::unique_ptr<zansdk::Session> open_camera(const std::string& selector);
  // Opens the camera of this session again (by its serial number) after
  // its handle went stale; false when it is not back.
  bool reopen();
  // The window for the frame and binning asked for (the layer's rule),
  // or none with the reason logged.
  std::optional<zansdk::FramePlan> plan(int x, int y, int w, int h, int xbin, int ybin);
  bool set_frame(double values[], char* names[], int n);
  bool set_binning(double values[], char* names[], int n);
  void finish_exposure();
  void poll_camera();
  // Sends the cooler command wanted (on or off, set point) now, or after
  // the exposure when one runs.
  void apply_cooler();
  // The camera failed: an unplugged or silent camera takes the device into
  // the alert state, disconnected, until the client connects again.
  void camera_failed(LONG code, const std::string& message, const char* doing);
  void lose_camera(const std::string& message);
  // Ends the exposure and closes the camera.
  void let_go();
  void schedule_timer();

  const std::string name_;
  const std::string selector_;
  const std::thread::id event_loop_;
  std::unique_ptr<zansdk::Session> session_;

  std::unique_ptr<ExposureRun> exposure_;
  // Written by exposure threads, read by the event loop.
  int wake_pipe_[2] = {-1, -1};
  int wake_callback_ = -1;

  // The sending thread of the last frame is running.
  std::mutex sending_mutex_;
  std::condition_variable sending_done_;
  bool sending_ = false;

  // The facts of the frame being sent, for its FITS header.
  std::mutex header_mutex_;
  zansdk::FrameFacts header_;

  // The cooler as the client wants it; sent when the camera is idle.
  bool cooler_on_ = false;
  double set_point_c_ = 0.0;
  bool cooler_change_pending_ = false;
  std::chrono::steady_clock::time_point next_poll_{};
  int timer_id_ = -1;

  ISwitch CoolerS[2];
  ISwitchVectorProperty CoolerSP;
  ISwitch GatedS[2];
  ISwitchVectorProperty GatedSP;
  IText CameraT[4]{};
  ITextVectorProperty CameraTP;
};

}  // namespace zan_indi

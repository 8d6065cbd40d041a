// SPDX-License-Identifier: MIT
// One INDI device per camera, on the base class INDI::CCD.
//
// Everything INDI runs on the driver's event loop; the only other thread is
// an exposure's (ExposureRun), which touches nothing of INDI. The event loop
// sees its progress and its outcome on the timer, and it alone talks to the
// clients.
#pragma once

#include <indiccd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "camera_registry.hpp"
#include "exposure.hpp"

namespace zan_indi {

class ZanCcd : public INDI::CCD {
 public:
  // `serial` "" takes the first camera that no other device uses.
  ZanCcd(CameraRegistry& registry, std::string name, std::string serial);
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
  void UploadComplete(INDI::CCDChip* chip) override;

 private:
  bool exposing() const { return exposure_ != nullptr; }
  // The base class is still sending this device's last frame (a frame whose
  // sending failed counts as sent after kFrameSendLimit).
  bool sending_frame() const;
  // Whether any device of this process is sending a frame now.
  static bool any_sending_frame();
  // The camera is idle: no exposure thread and no readout on its way.
  bool camera_idle() const;
  void finish_exposure();
  void poll_temperature();
  // Sends the cooler command wanted (on or off, set point) now, or after
  // the exposure when one runs.
  void apply_cooler();
  // The camera failed: an unplugged or silent camera takes the device into
  // the alert state, disconnected, until the client connects again.
  void camera_failed(LONG code, const std::string& message, const char* doing);
  void lose_camera(const std::string& message);
  // Ends the exposure and gives the camera back (gone: closes its handle).
  void let_go(bool gone);
  void schedule_timer();

  CameraRegistry& registry_;
  const std::string name_;
  const std::string serial_;
  std::shared_ptr<CameraSlot> slot_;
  zansdk::Params params_{};
  double clock_rate_ = 1.0;
  std::string instrument_;
  std::string camera_serial_;

  std::unique_ptr<ExposureRun> exposure_;
  // What the FITS header of a frame says about it. The base class writes
  // the file on a thread of its own, so the header has its own copy,
  // made when the frame is handed over.
  struct FrameFacts {
    ExposureSettings settings;
    INDI::CCDChip::CCD_FRAME type = INDI::CCDChip::LIGHT_FRAME;
    std::optional<zansdk::CoolerState> cooler_at_start;
    std::optional<double> set_point;  // when this driver set it
  };
  FrameFacts running_;  // of the exposure in progress
  std::mutex header_mutex_;
  FrameFacts header_;  // of the frame being written
  std::atomic<bool> frame_in_flight_{false};
  std::chrono::steady_clock::time_point frame_handed_over_at_{};
  // Every device of this process, for the one-frame-at-a-time rule.
  static std::vector<const ZanCcd*> devices_;

  // The cooler as the client wants it; sent when the camera is idle.
  bool cooler_on_ = false;
  double set_point_c_ = 0.0;
  // The camera has set_point_c_ (sent in this connection): a cooler found on
  // at connect has a set point that nobody here knows.
  bool set_point_sent_ = false;
  bool cooler_change_pending_ = false;
  std::optional<zansdk::CoolerState> cooler_;  // last reading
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

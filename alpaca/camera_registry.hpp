// SPDX-License-Identifier: MIT
// The cameras the server serves, by device number. A camera keeps its number
// while the server runs: unplugged and plugged in again (the same serial
// number), it comes back as the same device. A new camera gets the next
// number. Each has a UniqueID made from its serial number, the same on every
// start of the server.
//
// Finding cameras opens each free one briefly (and leaves a camera that
// another program holds alone), so the server looks only when the system's
// list of USB devices with the camera's identifiers changes, and again from
// time to time while one of them could not be identified.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "camera_device.hpp"

namespace zanalpaca {

// The UniqueID of the camera with `serial`: a UUID-shaped text made from it
// (RFC 9562 version 8), the same on every interface and every start.
// A camera without a serial number gets one from its place among those
// without, `place`.
std::string unique_id_for(const std::string& serial, size_t place);

class CameraRegistry {
 public:
  CameraRegistry();
  ~CameraRegistry();
  CameraRegistry(const CameraRegistry&) = delete;
  CameraRegistry& operator=(const CameraRegistry&) = delete;

  // Looks for cameras now.
  void scan();
  // Starts the thread that notices cameras plugged in and unplugged.
  void watch();
  // Stops watching and ends every session (exposures are aborted).
  void stop();

  // The device with `number`, attached or not; nullptr when there never was one.
  std::shared_ptr<CameraDevice> device(int number) const;
  // The attached cameras, by number.
  std::vector<std::shared_ptr<CameraDevice>> attached() const;
  // Devices with the camera's identifiers that no scan could identify (held
  // by another program since the server started, or not permitted).
  size_t unidentified() const;

 private:
  std::unique_ptr<zansdk::Session> open(const std::string& selector);
  void run();
  std::set<std::string> bus_view() const;

  // Serialises zanOpen: a scan and a connect each list every camera.
  std::mutex open_mutex_;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<CameraDevice>> devices_;  // index = device number
  size_t unidentified_ = 0;

  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread watcher_;
};

}  // namespace zanalpaca

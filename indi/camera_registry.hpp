// SPDX-License-Identifier: MIT
// The cameras this driver process has open, shared by its INDI devices.
//
// zanOpen opens every attached camera and sends each a model query, also a
// camera that another device of this process is using: were it run while
// that camera's pixels are on their way, the query would read pixel bytes.
// So the process keeps one handle per camera for as long as it answers, and
// opens afresh (a rescan) only when a device asks for a camera it has not
// got, and only while no camera has a readout pending.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera_ops.hpp"

namespace zan_indi {

struct CameraSlot {
  explicit CameraSlot(zansdk::Camera camera_in, std::string serial_in)
      : camera(std::move(camera_in)), serial(std::move(serial_in)) {}

  zansdk::Camera camera;
  const std::string serial;  // "" when the camera has no identity block
  // Serialises every transfer on the handle.
  std::mutex io;
  // From the moment an exposure is asked for until its pixels are read or
  // it is known that none will come.
  std::atomic<bool> readout_pending{false};
  // Set once the camera is known gone; the slot is then never handed out.
  std::atomic<bool> gone{false};
  const void* owner = nullptr;  // the device using it; guarded by the registry
};

class CameraRegistry {
 public:
  // Opens every attached camera and reads its serial number.
  void scan();
  // Serial numbers of the cameras found, in the order they were found.
  std::vector<std::string> serials() const;

  // The camera with `serial` ("" for: the first one not in use) for `owner`.
  // Rescans when it is not open. Throws zansdk::Error with the reason.
  std::shared_ptr<CameraSlot> acquire(const void* owner, const std::string& serial);
  void release(const std::shared_ptr<CameraSlot>& slot);
  // The camera stopped answering or was unplugged: closes its handle.
  void drop(const std::shared_ptr<CameraSlot>& slot);

 private:
  std::shared_ptr<CameraSlot> find_locked(const std::string& serial) const;
  void rescan_locked();

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<CameraSlot>> slots_;
  std::string last_failure_;  // why the last rescan left a camera out
};

}  // namespace zan_indi

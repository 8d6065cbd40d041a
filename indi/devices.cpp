// SPDX-License-Identifier: MIT
// The driver's devices: one per camera attached when it starts. libindidriver
// supplies main() and hands every client message to the devices that exist,
// so they are made before main() runs. The cameras are only looked at here
// (serial numbers) and released again: a device opens its camera when it
// connects.
#include <algorithm>
#include <memory>
#include <vector>

#include "camera_ops.hpp"
#include "zan_ccd.hpp"

namespace zan_indi {
namespace {

struct Camera {
  std::string serial;  // "" when unknown (no identity block, or held elsewhere)
  size_t index = 0;    // in zanOpen's order
};

std::vector<Camera> attached_cameras() {
  std::vector<Camera> cameras;
  try {
    zansdk::set_open_time_limit(kCommandTimeoutMs);
    const auto sessions = zansdk::Session::open_all();
    for (size_t i = 0; i < sessions.size(); ++i)
      cameras.push_back({sessions[i] ? sessions[i]->serial() : "", i});
  } catch (const zansdk::Error&) {
    // A camera that does not answer now: the device says why at CONNECT.
  }
  return cameras;
}

struct Driver {
  std::vector<std::unique_ptr<ZanCcd>> devices;

  Driver() {
    std::vector<Camera> cameras = attached_cameras();
    // With one camera (or none yet) the device has a fixed name and takes
    // the first camera there when it connects. With several, each is named
    // by its serial number, so that a saved setup finds the same camera
    // whatever the order in which they were plugged in.
    if (cameras.size() < 2) {
      devices.push_back(std::make_unique<ZanCcd>("Zan CCD", "0"));
      return;
    }
    std::sort(cameras.begin(), cameras.end(),
              [](const Camera& a, const Camera& b) { return a.serial < b.serial; });
    for (const Camera& camera : cameras) {
      if (camera.serial.empty()) {
        const std::string index = std::to_string(camera.index);
        devices.push_back(
            std::make_unique<ZanCcd>("Zan CCD " + std::to_string(camera.index + 1), index));
      } else {
        devices.push_back(std::make_unique<ZanCcd>("Zan CCD " + camera.serial, camera.serial));
      }
    }
  }
};

// Never destroyed: libindi ends the process with exit() from whichever of
// its threads sees indiserver go (the event loop, or a frame's sending
// thread while the event loop waits for it), with other threads still on
// the devices. The kernel releases the cameras with the process.
Driver& driver = *new Driver;

}  // namespace
}  // namespace zan_indi

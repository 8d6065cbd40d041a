// SPDX-License-Identifier: MIT
// The driver's devices: one per camera attached when it starts. libindidriver
// supplies main() and hands every client message to the devices that exist,
// so they are made before main() runs.
#include <algorithm>
#include <memory>
#include <vector>

#include "camera_registry.hpp"
#include "zan_ccd.hpp"

namespace zan_indi {
namespace {

struct Driver {
  CameraRegistry registry;
  std::vector<std::unique_ptr<ZanCcd>> devices;

  Driver() {
    registry.scan();
    std::vector<std::string> serials = registry.serials();
    std::sort(serials.begin(), serials.end());
    // With one camera (or none yet) the device has a fixed name and takes
    // whichever camera is there when it connects. With several, each is
    // named by its serial number, so that a saved setup finds the same
    // camera whatever the order in which they were plugged in.
    if (serials.size() < 2) {
      devices.push_back(std::make_unique<ZanCcd>(registry, "Zan CCD", ""));
      return;
    }
    for (size_t i = 0; i < serials.size(); ++i) {
      const std::string suffix = serials[i].empty() ? std::to_string(i + 1) : serials[i];
      devices.push_back(std::make_unique<ZanCcd>(registry, "Zan CCD " + suffix, serials[i]));
    }
  }
};

Driver driver;

}  // namespace
}  // namespace zan_indi

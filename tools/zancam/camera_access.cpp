// SPDX-License-Identifier: MIT
#include "camera_access.hpp"

#include "options.hpp"
#include "zansdk_devices.hpp"

namespace zancam {
std::string no_camera_reason() { return zansdk::no_camera_reason(); }

std::string unopened_note(size_t opened) { return zansdk::unopened_note(opened); }

std::vector<zansdk::Camera> open_all_cameras() {
  auto cameras = zansdk::discover();
  if (cameras.empty()) throw Failure(no_camera_reason());
  return cameras;
}

std::string serial_number(const zansdk::Camera& camera) {
  return camera.serial_number(camera.params());
}

std::string failure_text(const zansdk::Error& error) {
  // An I/O error on a device that has gone from the bus is an unplug.
  if (error.in_use() && zansdk::detail::matching_devices().empty()) return "camera unplugged";
  return error.words();
}

zansdk::Camera open_camera(const std::string& selector) {
  auto cameras = open_all_cameras();
  const bool is_index =
      !selector.empty() && selector.find_first_not_of("0123456789") == std::string::npos;
  if (is_index) {
    const unsigned long index = selector.size() > 3 ? ~0ul : std::stoul(selector);
    if (index >= cameras.size())
      throw Failure("camera " + selector + " not found: " + std::to_string(cameras.size()) +
                    " camera(s) attached (see 'zancam list')");
    if (cameras[index].in_use()) throw Failure("camera " + selector + " in use by another program");
    return std::move(cameras[index]);
  }
  size_t in_use = 0;
  for (auto& camera : cameras) {
    if (camera.in_use()) {
      ++in_use;
      continue;
    }
    if (serial_number(camera) == selector) return std::move(camera);
  }
  throw Failure("no camera with serial number '" + selector + "' among the " +
                std::to_string(cameras.size()) + " attached" +
                (in_use ? " (" + std::to_string(in_use) + " in use by another program)" : "") +
                " (see 'zancam list')");
}

}  // namespace zancam

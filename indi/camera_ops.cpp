// SPDX-License-Identifier: MIT
#include "camera_ops.hpp"

namespace zan_indi {

void clear_and_drain(const zansdk::Camera& camera) {
  camera.clear();
  (void)camera.drain();
}

std::string read_serial_number(const zansdk::Camera& camera, const zansdk::Params& params) {
  return camera.serial_number(params);
}

}  // namespace zan_indi

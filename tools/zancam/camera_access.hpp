// Opening a camera by index, and saying why none could be opened.
#pragma once

#include <string>
#include <vector>

#include "zansdk.hpp"

namespace zancam {

// Every camera zanOpen opened; throws Failure with the reason when none.
std::vector<zansdk::Camera> open_all_cameras();
// Camera `index` of open_all_cameras(); the others are closed again.
zansdk::Camera open_camera(unsigned index);

// Why zanOpen found nothing, as one sentence: no device with the camera's
// identifiers, or devices that are present but cannot be opened (then it names
// the udev rule).
std::string no_camera_reason();

}  // namespace zancam

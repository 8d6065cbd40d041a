// SPDX-License-Identifier: MIT
// Opening a camera by index, and saying why none could be opened.
#pragma once

#include <string>
#include <vector>

#include "zansdk.hpp"

namespace zancam {

// Every camera zanOpen opened; throws Failure with the reason when none.
std::vector<zansdk::Camera> open_all_cameras();
// The camera that `selector` names: an index from 'zancam list' or a serial
// number; the other cameras are closed again. Throws Failure, also when
// another program holds the camera.
zansdk::Camera open_camera(const std::string& selector);

// The serial number in the camera's EEPROM identity block (which starts
// with "ZCAM"), or "" when the camera has none.
std::string serial_number(const zansdk::Camera& camera);

// Why zanOpen found nothing, as one sentence: no device with the camera's
// identifiers, or devices that are present but cannot be opened (then it names
// the udev rule).
std::string no_camera_reason();

// Why a camera call failed, in words: the error's own, or "camera unplugged"
// for an I/O error while no camera is attached any more.
std::string failure_text(const zansdk::Error& error);

// When fewer than the devices with the camera's identifiers were opened: one
// sentence saying how many could not be opened and naming the udev rule;
// otherwise "".
std::string unopened_note(size_t opened);

}  // namespace zancam

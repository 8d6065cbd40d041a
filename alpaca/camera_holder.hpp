// SPDX-License-Identifier: MIT
// Which attached device is a given camera, as the system lists them, and
// which programs hold it: for the message a client gets when it cannot
// connect. The finding itself is the C++ layer's (zansdk_devices.hpp).
#pragma once

#include <string>
#include <vector>

#include "zansdk_devices.hpp"

namespace zanalpaca {

// The USB devices with the build's identifiers.
std::vector<zansdk::UsbDeviceFacts> camera_devices();

// "zancam, PID 1234" for each other process that has the device node of the
// camera with `serial` open ("" serial, or none listed with it: the only
// camera attached); "" when none can be named (for instance, processes of
// another user).
std::string camera_holders(const std::string& serial);

// The system lists a camera with `serial` as its serial number (the EEPROM's,
// which the camera also reports on USB).
bool serial_on_bus(const std::string& serial);

}  // namespace zanalpaca

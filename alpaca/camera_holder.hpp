// SPDX-License-Identifier: MIT
// Which programs hold a camera: the processes with its USB device node open,
// for the message a client gets when it cannot connect.
#pragma once

#include <string>

namespace zanalpaca {

// "zancam (process 1234)" for each other process that has the device node of
// the camera with `serial` open ("" serial: the only camera attached);
// "" when none can be named (for instance, processes of another user).
std::string camera_holders(const std::string& serial);

// The system lists a USB device with the camera's identifiers and `serial` as
// its serial number (the EEPROM's, which the camera also reports on USB).
bool serial_on_bus(const std::string& serial);

}  // namespace zanalpaca

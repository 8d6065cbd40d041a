// SPDX-License-Identifier: MIT
// The standard requests a device answers on endpoint 0 by itself, whatever
// its function: status, descriptors, configuration. The kernel and tools
// such as lsusb ask them; the camera's own commands travel on bulk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zansim::usbfs {

// The eight bytes that open every control transfer.
struct Setup {
  uint8_t request_type = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
};

Setup parse_setup(const uint8_t* bytes);

// What a device says about itself on endpoint 0.
struct DeviceSelf {
  // The device descriptor followed by its configuration, as in sysfs.
  std::vector<uint8_t> descriptors;
  // The strings that the device descriptor's indexes name; "" for none.
  std::string manufacturer;
  std::string product;
  std::string serial;
  bool self_powered = false;
  // A high-speed device that could run at full speed too; Linux root hubs
  // have no qualifier.
  bool has_qualifier = true;
  // Attached at full speed: the other speed, which the other-speed
  // configuration describes, is high speed.
  bool full_speed = false;
  bool halted_out = false;
  bool halted_in = false;
};

// The data stage of a standard IN request (cut to its wLength), or nothing
// for a request the device stalls.
std::optional<std::vector<uint8_t>> answer_standard_request(const Setup& setup,
                                                            const DeviceSelf& self);

// A string descriptor of plain ASCII text (UTF-16LE, at most 126 characters).
std::vector<uint8_t> string_descriptor(const std::string& text);

}  // namespace zansim::usbfs

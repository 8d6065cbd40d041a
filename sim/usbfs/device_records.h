// SPDX-License-Identifier: MIT
// What a simulated device looks like from sysfs: its udev record and the
// descriptors that libusb reads from it instead of asking the device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zansim::usbfs {

inline constexpr uint8_t kOutEndpoint = 0x01;
inline constexpr uint8_t kInEndpoint = 0x82;
inline constexpr size_t kMaxPacket = 512;

// Device descriptor, then one configuration with one vendor interface and
// the two bulk endpoints, 512-byte packets (high speed).
std::vector<uint8_t> device_descriptors(uint16_t vendor, uint16_t product);

// The root hub of bus 1 (1d6b:0002).
std::vector<uint8_t> root_hub_descriptors();

// The umockdev record of a USB device at `syspath`.
std::string device_record(const std::string& syspath, int bus, int address, uint16_t vendor,
                          uint16_t product, const std::vector<uint8_t>& descriptors, int maxchild);

}  // namespace zansim::usbfs

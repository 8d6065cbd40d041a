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

// What the camera's string descriptors say. The serial number is the one in
// its EEPROM's identity block.
inline constexpr const char* kCameraManufacturer = "libzansdk";
inline constexpr const char* kCameraProduct = "Simulated cooled CCD camera";

// The string indexes of a device descriptor; 0 is no string.
struct StringIndexes {
  uint8_t manufacturer = 0;
  uint8_t product = 0;
  uint8_t serial = 0;
};

// Device descriptor, then one configuration with one vendor interface and
// the two bulk endpoints, 512-byte packets (high speed).
std::vector<uint8_t> device_descriptors(uint16_t vendor, uint16_t product, StringIndexes strings);

// The serial number in an EEPROM image's identity block, or "" when the
// block is missing or the number is not printable text.
std::string serial_from_identity(const std::vector<uint8_t>& eeprom);

// The root hub of bus 1 (1d6b:0002).
std::vector<uint8_t> root_hub_descriptors();

// The umockdev record of a USB device at `syspath`.
struct DeviceRecord {
  std::string syspath;
  int bus = 1;
  int address = 1;
  uint16_t vendor = 0;
  uint16_t product = 0;
  std::vector<uint8_t> descriptors;
  int maxchild = 0;
  // The kernel's copies of the strings; "" leaves an attribute out.
  std::string manufacturer;
  std::string product_name;
  std::string serial;
};
std::string device_record(const DeviceRecord& device);

}  // namespace zansim::usbfs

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
// Bulk packets at high speed (480 Mbit/s) and at full speed (12 Mbit/s).
inline constexpr size_t kMaxPacket = 512;
inline constexpr size_t kFullSpeedMaxPacket = 64;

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

// Device descriptor, then one configuration with one vendor-specific
// interface and the two bulk endpoints, of `bulk_packet` bytes (512 at high
// speed, 64 at full speed).
std::vector<uint8_t> device_descriptors(uint16_t vendor, uint16_t product, StringIndexes strings,
                                        size_t bulk_packet = kMaxPacket);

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
  int speed_mbps = 480;
  int maxchild = 0;
  // The kernel's copies of the strings; "" leaves an attribute out.
  std::string manufacturer;
  std::string product_name;
  std::string serial;
  // Its interfaces get records of their own (not the root hub's: tools that
  // count the entries of /sys/bus/usb/devices would take it for a device).
  bool with_interfaces = true;
};
// The record, then one for each interface of its configuration
// (SYSPATH/NAME:1.N), as the kernel lists them.
std::string device_record(const DeviceRecord& device);
// The sysfs paths of those interface records ("/sys/devices/usb1/1-2/1-2:1.0").
std::vector<std::string> interface_syspaths(const DeviceRecord& device);

}  // namespace zansim::usbfs

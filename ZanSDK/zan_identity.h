// SPDX-License-Identifier: MIT
// The EEPROM's identity block (its first ZAN_EEPROM_IDENTITY_SIZE bytes, laid
// out by the ZAN_EEPROM_ constants of ZanSDK.h), read and written in one
// place: the C++ layer reads the serial number from it, and the simulated
// camera writes its factory block with it and reads it back for its USB
// serial-number string. Header-only, C++17, no library needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ZanSDK.h"

namespace zan::identity {

// What a camera's factory writes into the block.
struct FactoryIdentity {
  uint16_t model = 0;
  std::string serial;  // at most ZAN_EEPROM_SERIAL_SIZE bytes are kept
  uint16_t hardware_revision = 0;
  uint16_t sensor_width = 0;
  uint16_t sensor_height = 0;
};

// Writes `identity` into `block`, which holds at least
// ZAN_EEPROM_IDENTITY_SIZE bytes; the bytes it does not name stay as they are.
inline void write_identity(uint8_t* block, const FactoryIdentity& identity) {
  auto store16 = [block](size_t at, uint16_t value) {
    block[at] = static_cast<uint8_t>(value & 0xFF);
    block[at + 1] = static_cast<uint8_t>(value >> 8);
  };
  std::memcpy(block + ZAN_EEPROM_MAGIC_OFFSET, ZAN_EEPROM_MAGIC, ZAN_EEPROM_MAGIC_SIZE);
  store16(ZAN_EEPROM_LAYOUT_OFFSET, ZAN_EEPROM_LAYOUT_VERSION);
  store16(ZAN_EEPROM_MODEL_OFFSET, identity.model);
  std::memset(block + ZAN_EEPROM_SERIAL_OFFSET, 0, ZAN_EEPROM_SERIAL_SIZE);
  std::memcpy(block + ZAN_EEPROM_SERIAL_OFFSET, identity.serial.data(),
              identity.serial.size() < ZAN_EEPROM_SERIAL_SIZE ? identity.serial.size()
                                                              : ZAN_EEPROM_SERIAL_SIZE);
  store16(ZAN_EEPROM_HARDWARE_OFFSET, identity.hardware_revision);
  store16(ZAN_EEPROM_SENSOR_WIDTH_OFFSET, identity.sensor_width);
  store16(ZAN_EEPROM_SENSOR_HEIGHT_OFFSET, identity.sensor_height);
}

// The serial number written in an EEPROM identity block (the EEPROM's first
// bytes): printable ASCII up to the first NUL, 16 bytes at most. "" when the
// block is too short, lacks ZAN_EEPROM_MAGIC or holds an unprintable byte
// there, as an erased EEPROM does.
[[nodiscard]] inline std::string serial_from_identity(const uint8_t* block, size_t size) {
  constexpr size_t end = ZAN_EEPROM_SERIAL_OFFSET + ZAN_EEPROM_SERIAL_SIZE;
  if (block == nullptr || size < end) return "";
  if (std::string(block + ZAN_EEPROM_MAGIC_OFFSET,
                  block + ZAN_EEPROM_MAGIC_OFFSET + ZAN_EEPROM_MAGIC_SIZE) != ZAN_EEPROM_MAGIC)
    return "";
  std::string serial;
  for (size_t i = ZAN_EEPROM_SERIAL_OFFSET; i < end && block[i] != 0; ++i) {
    if (block[i] < 0x20 || block[i] > 0x7E) return "";
    serial += static_cast<char>(block[i]);
  }
  return serial;
}

}  // namespace zan::identity

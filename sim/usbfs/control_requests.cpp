// SPDX-License-Identifier: MIT
#include "control_requests.h"

#include <algorithm>

#include "device_records.h"

namespace zansim::usbfs {

namespace {

constexpr uint8_t kDirectionIn = 0x80;
constexpr uint8_t kTypeMask = 0x60;
constexpr uint8_t kTypeStandard = 0x00;
constexpr uint8_t kRecipientMask = 0x1f;
constexpr uint8_t kRecipientDevice = 0;
constexpr uint8_t kRecipientInterface = 1;
constexpr uint8_t kRecipientEndpoint = 2;

constexpr uint8_t kGetStatus = 0x00;
constexpr uint8_t kGetDescriptor = 0x06;
constexpr uint8_t kGetConfiguration = 0x08;
constexpr uint8_t kGetInterface = 0x0a;

constexpr uint8_t kDeviceDescriptor = 1;
constexpr uint8_t kConfigurationDescriptor = 2;
constexpr uint8_t kStringDescriptor = 3;
constexpr uint8_t kDeviceQualifier = 6;
constexpr uint8_t kOtherSpeedConfiguration = 7;
constexpr uint8_t kEndpointDescriptor = 5;

constexpr uint16_t kLanguageEnglishUs = 0x0409;
constexpr size_t kDeviceDescriptorSize = 18;
constexpr size_t kFullSpeedBulkPacket = 64;

// The device descriptor's fields the answers need.
uint8_t field(const DeviceSelf& self, size_t offset) {
  return offset < self.descriptors.size() ? self.descriptors[offset] : 0;
}

// How the configuration would read at full speed: bulk packets of 64 bytes.
std::vector<uint8_t> other_speed_configuration(const std::vector<uint8_t>& configuration) {
  std::vector<uint8_t> other = configuration;
  if (other.size() > 1) other[1] = kOtherSpeedConfiguration;
  for (size_t at = 0; at + 6 < other.size() && other[at] != 0; at += other[at]) {
    if (other[at + 1] == kEndpointDescriptor && (other[at + 3] & 0x03) == 0x02) {
      other[at + 4] = static_cast<uint8_t>(kFullSpeedBulkPacket);
      other[at + 5] = 0;
    }
  }
  return other;
}

std::optional<std::vector<uint8_t>> descriptor(const Setup& setup, const DeviceSelf& self) {
  const uint8_t type = static_cast<uint8_t>(setup.value >> 8);
  const uint8_t index = static_cast<uint8_t>(setup.value & 0xff);
  const auto begin = self.descriptors.begin();
  if (self.descriptors.size() < kDeviceDescriptorSize) return std::nullopt;
  switch (type) {
    case kDeviceDescriptor:
      return std::vector<uint8_t>(begin, begin + kDeviceDescriptorSize);
    case kConfigurationDescriptor:
      if (index != 0) return std::nullopt;
      return std::vector<uint8_t>(begin + kDeviceDescriptorSize, self.descriptors.end());
    case kOtherSpeedConfiguration:
      if (index != 0) return std::nullopt;
      return other_speed_configuration({begin + kDeviceDescriptorSize, self.descriptors.end()});
    case kDeviceQualifier:
      if (!self.has_qualifier) return std::nullopt;
      // The device descriptor as the device would read at the other speed.
      return std::vector<uint8_t>{10,
                                  kDeviceQualifier,
                                  field(self, 2),
                                  field(self, 3),
                                  field(self, 4),
                                  field(self, 5),
                                  field(self, 6),
                                  field(self, 7),
                                  field(self, 17),
                                  0};
    case kStringDescriptor: {
      if (index == 0) {
        return std::vector<uint8_t>{4, kStringDescriptor, kLanguageEnglishUs & 0xff,
                                    kLanguageEnglishUs >> 8};
      }
      // The device descriptor's indexes: manufacturer, product, serial.
      const std::string* strings[] = {&self.manufacturer, &self.product, &self.serial};
      for (size_t i = 0; i < 3; ++i) {
        if (index == field(self, 14 + i)) return string_descriptor(*strings[i]);
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

Setup parse_setup(const uint8_t* bytes) {
  Setup setup;
  setup.request_type = bytes[0];
  setup.request = bytes[1];
  setup.value = static_cast<uint16_t>(bytes[2] | bytes[3] << 8);
  setup.index = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
  setup.length = static_cast<uint16_t>(bytes[6] | bytes[7] << 8);
  return setup;
}

std::vector<uint8_t> string_descriptor(const std::string& text) {
  const size_t characters = std::min<size_t>(text.size(), 126);
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(2 + 2 * characters), kStringDescriptor};
  for (size_t i = 0; i < characters; ++i) {
    bytes.push_back(static_cast<uint8_t>(text[i]));
    bytes.push_back(0);
  }
  return bytes;
}

std::optional<std::vector<uint8_t>> answer_standard_request(const Setup& setup,
                                                            const DeviceSelf& self) {
  if (!(setup.request_type & kDirectionIn) || (setup.request_type & kTypeMask) != kTypeStandard) {
    return std::nullopt;
  }
  const uint8_t recipient = setup.request_type & kRecipientMask;
  std::optional<std::vector<uint8_t>> answer;
  switch (setup.request) {
    case kGetStatus:
      if (recipient == kRecipientDevice) {
        answer = {static_cast<uint8_t>(self.self_powered ? 1 : 0), 0};
      } else if (recipient == kRecipientInterface && setup.index == 0) {
        answer = {0, 0};
      } else if (recipient == kRecipientEndpoint) {
        const uint8_t endpoint = static_cast<uint8_t>(setup.index);
        if (endpoint == 0 || endpoint == kDirectionIn) {
          answer = {0, 0};
        } else if (endpoint == kOutEndpoint || endpoint == kInEndpoint) {
          const bool halted = endpoint == kOutEndpoint ? self.halted_out : self.halted_in;
          answer = {static_cast<uint8_t>(halted ? 1 : 0), 0};
        }
      }
      break;
    case kGetDescriptor:
      if (recipient == kRecipientDevice) answer = descriptor(setup, self);
      break;
    case kGetConfiguration:
      if (recipient == kRecipientDevice) answer = {1};
      break;
    case kGetInterface:
      if (recipient == kRecipientInterface && setup.index == 0) answer = {0};
      break;
    default:
      break;
  }
  if (answer && answer->size() > setup.length) answer->resize(setup.length);
  return answer;
}

}  // namespace zansim::usbfs

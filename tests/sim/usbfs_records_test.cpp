// SPDX-License-Identifier: MIT
// What the simulated devices say about themselves: the descriptor tables as
// sysfs carries them, the serial number taken from the EEPROM, and the
// answers to the standard requests on endpoint 0.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ZanSDK.h"
#include "control_requests.h"
#include "device_records.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zansim::usbfs::answer_standard_request;
using zansim::usbfs::DeviceSelf;
using SetupPacket = zansim::usbfs::Setup;  // gtest has a Setup of its own

unsigned word(const Bytes& bytes, size_t at) { return bytes[at] | bytes[at + 1] << 8; }

// Walks a device descriptor and its configuration as a host parses them:
// every bLength lands on the next descriptor and the configuration's total
// length is what follows the device descriptor.
void expect_well_formed(const Bytes& descriptors, unsigned endpoints) {
  ASSERT_GE(descriptors.size(), 18u + 9u);
  EXPECT_EQ(descriptors[0], 18);
  EXPECT_EQ(descriptors[1], 1);
  const size_t config = 18;
  EXPECT_EQ(descriptors[config + 1], 2);
  EXPECT_EQ(word(descriptors, config + 2), descriptors.size() - config);
  unsigned interfaces = 0, seen_endpoints = 0, declared_endpoints = 0;
  size_t at = config;
  while (at < descriptors.size()) {
    ASSERT_GE(descriptors[at], 2u) << "at " << at;
    const uint8_t type = descriptors[at + 1];
    if (type == 4) {
      EXPECT_EQ(descriptors[at], 9);
      ++interfaces;
      declared_endpoints += descriptors[at + 4];
    } else if (type == 5) {
      EXPECT_EQ(descriptors[at], 7);
      ++seen_endpoints;
    }
    at += descriptors[at];
  }
  EXPECT_EQ(at, descriptors.size());
  EXPECT_EQ(interfaces, descriptors[config + 4]);
  EXPECT_EQ(seen_endpoints, declared_endpoints);
  EXPECT_EQ(seen_endpoints, endpoints);
}

TEST(DescriptorTables, CameraAndRootHubParseAsAHostParsesThem) {
  const Bytes camera = zansim::usbfs::device_descriptors(0x1209, 0xbeef, {1, 2, 3});
  expect_well_formed(camera, 2);
  EXPECT_EQ(word(camera, 8), 0x1209u);
  EXPECT_EQ(word(camera, 10), 0xbeefu);
  EXPECT_EQ(Bytes(camera.begin() + 14, camera.begin() + 17), (Bytes{1, 2, 3}));
  // Bulk OUT 0x01 and bulk IN 0x82 of 512 bytes, as the library expects.
  EXPECT_EQ(Bytes(camera.end() - 14, camera.end()),
            (Bytes{7, 5, 0x01, 0x02, 0x00, 0x02, 0, 7, 5, 0x82, 0x02, 0x00, 0x02, 0}));
  const Bytes plain = zansim::usbfs::device_descriptors(0x1209, 0x7000, {});
  EXPECT_EQ(Bytes(plain.begin() + 14, plain.begin() + 17), (Bytes{0, 0, 0}));
  expect_well_formed(zansim::usbfs::root_hub_descriptors(), 1);
}

TEST(SerialNumber, ComesFromTheIdentityBlockWhenItIsThere) {
  Bytes factory(ZAN_EEPROM_SIZE, 0xFF);
  const std::string magic = ZAN_EEPROM_MAGIC;
  std::copy(magic.begin(), magic.end(), factory.begin() + ZAN_EEPROM_MAGIC_OFFSET);
  auto with_serial = [&](const std::string& text) {
    Bytes image = factory;
    std::fill_n(image.begin() + ZAN_EEPROM_SERIAL_OFFSET, ZAN_EEPROM_SERIAL_SIZE, 0);
    std::copy(text.begin(), text.end(), image.begin() + ZAN_EEPROM_SERIAL_OFFSET);
    return image;
  };
  struct Case {
    const char* what;
    Bytes eeprom;
    std::string serial;
  };
  Bytes no_magic = with_serial("ZC-000001");
  no_magic[ZAN_EEPROM_MAGIC_OFFSET] = 'X';
  Bytes control_character = with_serial("ZC-0\n0001");
  const Case cases[] = {
      {"NUL padded", with_serial("ZC-000001"), "ZC-000001"},
      {"all 16 bytes, no NUL", with_serial("0123456789ABCDEF"), "0123456789ABCDEF"},
      {"no identity block", no_magic, ""},
      {"not printable", control_character, ""},
      {"erased", Bytes(ZAN_EEPROM_SIZE, 0xFF), ""},
      {"too small to hold one", Bytes(12, 0), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zansim::usbfs::serial_from_identity(c.eeprom), c.serial);
  }
}

TEST(StandardRequests, AnswersAreCutToTheRequestedLengthAndEverythingElseStalls) {
  DeviceSelf self;
  self.descriptors = zansim::usbfs::device_descriptors(0x1209, 0x0001, {1, 2, 3});
  self.manufacturer = "Maker";
  self.product = "Thing";
  self.serial = "S-1";
  auto ask = [&](uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    return answer_standard_request(SetupPacket{type, request, value, index, length}, self);
  };
  EXPECT_EQ(ask(0x80, 0x06, 0x0302, 0x0409, 255),
            (Bytes{12, 3, 'T', 0, 'h', 0, 'i', 0, 'n', 0, 'g', 0}));
  EXPECT_EQ(ask(0x80, 0x06, 0x0303, 0x0409, 4), (Bytes{8, 3, 'S', 0}));  // bLength stays
  EXPECT_EQ(ask(0x80, 0x06, 0x0100, 0, 8),
            Bytes(self.descriptors.begin(), self.descriptors.begin() + 8));
  EXPECT_EQ(ask(0x80, 0x06, 0x0200, 0, 0xffff)->size(), 32u);
  EXPECT_EQ(ask(0x80, 0x00, 0, 0, 2), (Bytes{0, 0}));
  self.self_powered = true;
  EXPECT_EQ(ask(0x80, 0x00, 0, 0, 2), (Bytes{1, 0}));
  self.halted_in = true;
  EXPECT_EQ(ask(0x82, 0x00, 0, 0x82, 2), (Bytes{1, 0}));
  EXPECT_EQ(ask(0x82, 0x00, 0, 0x01, 2), (Bytes{0, 0}));
  // The other-speed configuration differs in its type and its bulk packets.
  const std::optional<Bytes> other = ask(0x80, 0x06, 0x0700, 0, 255);
  ASSERT_TRUE(other);
  Bytes expected(self.descriptors.begin() + 18, self.descriptors.end());
  expected[1] = 7;
  expected[9 + 9 + 4] = 64;
  expected[9 + 9 + 5] = 0;
  expected[9 + 9 + 7 + 4] = 64;
  expected[9 + 9 + 7 + 5] = 0;
  EXPECT_EQ(*other, expected);

  const SetupPacket stalled[] = {
      {0x80, 0x06, 0x0304, 0x0409, 255},  // no string 4
      {0x80, 0x06, 0x0a00, 0, 4},         // no debug descriptor
      {0x80, 0x06, 0x0f00, 0, 5},         // no BOS below USB 2.01
      {0x82, 0x00, 0, 0x83, 2},           // no endpoint 0x83
      {0xC0, 0x0E, 0, 0, 2},              // vendor: the camera's commands go on bulk
      {0x00, 0x09, 1, 0, 0},              // OUT requests are the engine's
  };
  for (const SetupPacket& setup : stalled) {
    SCOPED_TRACE(testing::Message() << std::hex << unsigned{setup.request_type} << " "
                                    << unsigned{setup.request} << " " << setup.value);
    EXPECT_FALSE(answer_standard_request(setup, self));
  }
}

TEST(StandardRequests, StringDescriptorsAreUtf16AndClippedToTheirLengthByte) {
  EXPECT_EQ(zansim::usbfs::string_descriptor(""), (Bytes{2, 3}));
  const Bytes longest = zansim::usbfs::string_descriptor(std::string(300, 'x'));
  EXPECT_EQ(longest.size(), 254u);
  EXPECT_EQ(longest[0], 254);
}

}  // namespace

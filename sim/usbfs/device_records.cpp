// SPDX-License-Identifier: MIT
#include "device_records.h"

#include <cstdio>

#include "zan_identity.h"

namespace zansim::usbfs {

namespace {

// Turns a simulated USB device into the text record umockdev loads, and supplies the descriptor
// bytes behind it. device_record writes the device's own lines first, then the attributes and the
// H: line, both taken from the same descriptor vector, and last a record for each interface.
// interface_syspaths walks that vector with the same helpers, so its paths match the interface
// records apart from the /sys prefix. No state is kept between calls: a result depends only on its
// arguments.
std::string hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value & 0xffffu);
  return text;
}

// Two upper-case digits a byte with no separator, as the H: line needs: 0x12, 0x01 becomes "1201".
std::string hex_bytes(const std::vector<uint8_t>& bytes) {
  std::string text;
  char pair[3];
  for (uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02X", b);
    text += pair;
  }
  return text;
}

uint8_t low(uint16_t value) { return static_cast<uint8_t>(value & 0xff); }
uint8_t high(uint16_t value) { return static_cast<uint8_t>(value >> 8); }

std::string hex2(unsigned value) {
  char text[4];
  std::snprintf(text, sizeof text, "%02x", value & 0xffu);
  return text;
}

// What the kernel shows of a descriptor field: "A: name=value\n" lines.
std::string attribute(const char* name, const std::string& value) {
  // The value is followed by a backslash and an n as two characters, the record's escape for the
  // newline that ends a sysfs file; the real newline after them ends the record's line.
  return std::string("A: ") + name + "=" + value + "\\n\n";
}

constexpr size_t kDeviceDescriptorSize = 18;
constexpr uint8_t kInterfaceDescriptor = 4;

// The attributes sysfs derives from the device and configuration
// descriptors (lsusb -t and udev rules read them).
std::string descriptor_attributes(const std::vector<uint8_t>& d) {
  // The highest offset read below is 18 + 8 = 26, the last byte of the configuration header, so a
  // shorter vector yields no attributes at all.
  if (d.size() < kDeviceDescriptorSize + 9) return "";
  char version[8];
  // The version is little-endian, major part in d[3]. The width in %2x pads with a space: 0x00,
  // 0x02 gives " 2.00".
  std::snprintf(version, sizeof version, "%2x.%02x", d[3], d[2]);
  const uint8_t* config = d.data() + kDeviceDescriptorSize;
  std::string r;
  r += attribute("version", version);
  r += attribute("bDeviceClass", hex2(d[4]));
  r += attribute("bDeviceSubClass", hex2(d[5]));
  r += attribute("bDeviceProtocol", hex2(d[6]));
  r += attribute("bMaxPacketSize0", std::to_string(d[7]));
  r += attribute("bcdDevice", hex2(d[13]) + hex2(d[12]));
  // Padded to two columns as the kernel prints it, so 1 becomes " 1".
  r += attribute("bNumInterfaces", (config[4] < 10 ? " " : "") + std::to_string(config[4]));
  r += attribute("bmAttributes", hex2(config[7]));
  // The field counts units of 2 mA: 0x32 is 50, shown as "100mA".
  r += attribute("bMaxPower", std::to_string(config[8] * 2) + "mA");
  r += attribute("configuration", "");
  r += attribute("rx_lanes", "1");
  r += attribute("tx_lanes", "1");
  return r;
}

// The interface descriptors of the configuration, by their offset.
std::vector<size_t> interface_offsets(const std::vector<uint8_t>& d) {
  std::vector<size_t> offsets;
  // Each descriptor starts with its length, which is the step to the next; a length of 0 would
  // never advance, so anything under 2 ends the walk. Requiring 9 bytes keeps every interface
  // field in range. The 50 bytes of device_descriptors are visited at 18, 27 and 36, and the walk
  // stops at 43, where only a 7-byte endpoint is left; the result is {27}.
  for (size_t at = kDeviceDescriptorSize; at + 9 <= d.size() && d[at] >= 2; at += d[at]) {
    if (d[at + 1] == kInterfaceDescriptor) offsets.push_back(at);
  }
  return offsets;
}

// "1-2:1.0": the device's name, the configuration, the interface.
std::string interface_path(const DeviceRecord& device, size_t at) {
  // Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole path becomes the
  // name.
  const std::string name = device.syspath.substr(device.syspath.rfind('/') + 1);
  return device.syspath + "/" + name + ":1." + std::to_string(device.descriptors[at + 2]);
}

// A record for each interface of the configuration, below the device's.
std::string interface_records(const DeviceRecord& device) {
  const std::vector<uint8_t>& d = device.descriptors;
  std::string r;
  if (!device.with_interfaces) return r;
  for (const size_t at : interface_offsets(d)) {
    // The newline in front makes the blank line that separates this record from the one before it.
    r += "\nP: " + interface_path(device, at) + "\n";
    r += "E: SUBSYSTEM=usb\n";
    r += "E: DEVTYPE=usb_interface\n";
    // Decimal here but hex in the attributes below: class 0xff is "255/0/0" in this line and "ff"
    // in bInterfaceClass.
    r += "E: INTERFACE=" + std::to_string(d[at + 5]) + "/" + std::to_string(d[at + 6]) + "/" +
         std::to_string(d[at + 7]) + "\n";
    r += attribute("bInterfaceNumber", hex2(d[at + 2]));
    r += attribute("bAlternateSetting", (d[at + 3] < 10 ? " " : "") + std::to_string(d[at + 3]));
    r += attribute("bNumEndpoints", hex2(d[at + 4]));
    r += attribute("bInterfaceClass", hex2(d[at + 5]));
    r += attribute("bInterfaceSubClass", hex2(d[at + 6]));
    r += attribute("bInterfaceProtocol", hex2(d[at + 7]));
  }
  return r;
}

}  // namespace

// The lengths and counts in the table must agree with its layout. The configuration's total of 32
// is 9 + 9 + 7 + 7, so another endpoint means raising both that total and the interface's endpoint
// count.
std::vector<uint8_t> device_descriptors(uint16_t vendor, uint16_t product, StringIndexes strings,
                                        size_t bulk_packet) {
  // Multi-byte descriptor fields are little-endian: 512 is 0x0200, stored as 0x00, 0x02. Only the
  // lower 16 bits of the size survive the cast.
  const uint8_t packet_low = low(static_cast<uint16_t>(bulk_packet));
  const uint8_t packet_high = high(static_cast<uint16_t>(bulk_packet));
  // clang-format off
  return {
      // device: USB 2.00, class 0, EP0 64, vendor, product, bcdDevice 1.00, strings, 1 config
      0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, low(vendor), high(vendor), low(product), high(product), 0x00, 0x01, strings.manufacturer, strings.product, strings.serial, 0x01,
      // configuration 1: 32 bytes in all, 1 interface, bus powered, 100 mA
      0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
      // interface 0: 2 endpoints, vendor class
      0x09, 0x04, 0x00, 0x00, 0x02, 0xff, 0x00, 0x00, 0x00,
      // bulk OUT 0x01 and bulk IN 0x82
      0x07, 0x05, kOutEndpoint, 0x02, packet_low, packet_high, 0x00,
      0x07, 0x05, kInEndpoint, 0x02, packet_low, packet_high, 0x00,
  };
  // clang-format on
}

// Same layout with a single endpoint, hence a total of 9 + 9 + 7 = 25.
std::vector<uint8_t> root_hub_descriptors() {
  // clang-format off
  return {
      // device: USB 2.00, hub class, single TT, EP0 64, 1d6b:0002, bcdDevice 6.01, no strings, 1 config
      0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40, 0x6b, 0x1d, 0x02, 0x00, 0x01, 0x06, 0x00, 0x00, 0x00, 0x01,
      // configuration 1: 25 bytes in all, 1 interface, self powered
      0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xe0, 0x00,
      // interface 0: 1 endpoint, hub class
      0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,
      // interrupt IN 0x81, 4 bytes, interval 12
      0x07, 0x05, 0x81, 0x03, 0x04, 0x00, 0x0c,
  };
  // clang-format on
}

std::string serial_from_identity(const std::vector<uint8_t>& eeprom) {
  return zan::identity::serial_from_identity(eeprom.data(), eeprom.size());
}

std::vector<std::string> interface_syspaths(const DeviceRecord& device) {
  std::vector<std::string> paths;
  if (!device.with_interfaces) return paths;
  for (const size_t at : interface_offsets(device.descriptors)) {
    paths.push_back("/sys" + interface_path(device, at));
  }
  return paths;
}

std::string device_record(const DeviceRecord& device) {
  char busnum[8], devnum[8];
  std::snprintf(busnum, sizeof busnum, "%03d", device.bus);
  std::snprintf(devnum, sizeof devnum, "%03d", device.address);
  // Each bus owns 128 minor numbers and addresses count from 1: bus 1, address 2 gives 0 * 128 + 1
  // = 1, and bus 2, address 1 gives 128.
  const int minor = (device.bus - 1) * 128 + (device.address - 1);
  char product_property[32];
  // Unpadded hex, unlike idVendor and idProduct below: vendor 0x0123 is "123" here and "0123"
  // there.
  std::snprintf(product_property, sizeof product_property, "%x/%x/100", device.vendor,
                device.product);
  std::string r;
  r += "P: " + device.syspath + "\n";
  r += "E: SUBSYSTEM=usb\n";
  r += "E: DEVTYPE=usb_device\n";
  r += std::string("E: DEVNAME=/dev/bus/usb/") + busnum + "/" + devnum + "\n";
  r += std::string("E: BUSNUM=") + busnum + "\n";
  r += std::string("E: DEVNUM=") + devnum + "\n";
  r += std::string("E: PRODUCT=") + product_property + "\n";
  r += "E: TYPE=0/0/0\n";
  r += "E: MAJOR=189\n";
  r += "E: MINOR=" + std::to_string(minor) + "\n";
  r += "A: busnum=" + std::to_string(device.bus) + "\\n\n";
  r += "A: devnum=" + std::to_string(device.address) + "\\n\n";
  r += "A: speed=" + std::to_string(device.speed_mbps) + "\\n\n";
  r += "A: bConfigurationValue=1\\n\n";
  r += "A: bNumConfigurations=1\\n\n";
  r += "A: idVendor=" + hex4(device.vendor) + "\\n\n";
  r += "A: idProduct=" + hex4(device.product) + "\\n\n";
  if (!device.manufacturer.empty()) r += "A: manufacturer=" + device.manufacturer + "\\n\n";
  if (!device.product_name.empty()) r += "A: product=" + device.product_name + "\\n\n";
  if (!device.serial.empty()) r += "A: serial=" + device.serial + "\\n\n";
  r += "A: dev=189:" + std::to_string(minor) + "\\n\n";
  r += "A: maxchild=" + std::to_string(device.maxchild) + "\\n\n";
  r += descriptor_attributes(device.descriptors);
  r += "H: descriptors=" + hex_bytes(device.descriptors) + "\n";
  // Interface records go last because each opens a new P: block, and any device line added after
  // them would belong to an interface.
  return r + interface_records(device);
}

}  // namespace zansim::usbfs

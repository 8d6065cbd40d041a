// SPDX-License-Identifier: MIT
// The standard requests on endpoint 0 that the kernel and tools make, as the
// simulated camera answers them: through libusb's control transfers (control
// URBs) and through the USBDEVFS_CONTROL ioctl that other tools use.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ZanSDK.h"
#include "sim_test_support.h"
#include "usbfs_test_support.h"
#include "usbfs_testbed.h"

namespace {

using zantest::BareDevice;
using zantest::Bytes;

// Sends standard requests to a simulated camera on endpoint 0 by two routes and checks that both
// give the same bytes and refuse the same requests. One table of requests with expected answers is
// walked through libusb's control transfers and again through the raw ioctl; the two loops differ
// in how a refusal is reported. Other tests change the device's state, by writing its EEPROM,
// halting an endpoint or unplugging it, and check that later answers follow. The fixture puts a
// fresh camera in the testbed for each test, which then opens it by its index.
constexpr int kStall = LIBUSB_ERROR_PIPE;

// The fields after the name are those of a USB setup packet, in its order. The length is the most
// the host will take, so an answer may be shorter: "languages" asks for 255 bytes and gets 4. An
// empty answer would mean success with no data, which is why a stall is a missing optional
// instead.
struct Request {
  const char* what;
  uint8_t request_type;
  uint8_t request;
  uint16_t value;
  uint16_t index;
  uint16_t length;
  std::optional<Bytes> answer;  // nothing: the device stalls
};

// The camera as lsusb -v reads it, and what it must not answer.
const Request kRequests[] = {
    {"device status", 0x80, 0x00, 0, 0, 2, Bytes{0x00, 0x00}},  // bus powered
    {"configuration", 0x80, 0x08, 0, 0, 1, Bytes{0x01}},
    {"languages", 0x80, 0x06, 0x0300, 0, 255, Bytes{4, 3, 0x09, 0x04}},
    {"manufacturer", 0x80, 0x06, 0x0301, 0x0409, 8,
     Bytes{20, 3, 'l', 0, 'i', 0, 'b', 0}},  // cut: bLength stays
    {"device qualifier", 0x80, 0x06, 0x0600, 0, 10, Bytes{10, 6, 0x00, 0x02, 0, 0, 0, 64, 1, 0}},
    {"configuration, first 9 bytes", 0x80, 0x06, 0x0200, 0, 9,
     Bytes{9, 2, 0x20, 0, 1, 1, 0, 0x80, 0x32}},
    {"interface status", 0x81, 0x00, 0, 0, 2, Bytes{0, 0}},
    {"alternate setting", 0x81, 0x0a, 0, 0, 1, Bytes{0}},
    {"no string 4", 0x80, 0x06, 0x0304, 0x0409, 255, std::nullopt},
    {"no debug descriptor", 0x80, 0x06, 0x0a00, 0, 4, std::nullopt},
    {"no second configuration", 0x80, 0x06, 0x0201, 0, 9, std::nullopt},
    {"camera commands go on bulk", 0xC0, 0x0E, 0, 0, 2, std::nullopt},
    {"no interface 1", 0x81, 0x00, 0, 1, 2, std::nullopt},
};

// An error comes back as text, so a failed comparison prints libusb's name for it rather than an
// empty string. The length comes from the return value, not from a terminator.
std::string ascii_string(libusb_device_handle* handle, uint8_t index) {
  unsigned char text[256] = {};
  const int n = libusb_get_string_descriptor_ascii(handle, index, text, sizeof text);
  return n < 0 ? std::string("error ") + libusb_error_name(n)
               : std::string(reinterpret_cast<char*>(text), static_cast<size_t>(n));
}

class EndpointZero : public ::testing::Test {
 protected:
  void SetUp() override { camera_ = bed_.add_camera(zantest::sensor(64, 64)); }

  // Reads the serial number straight from the firmware model, without USB, to have something
  // independent to compare the string descriptor with. The loop stops at the first NUL or after 16
  // bytes, so a number that fills the field needs no terminator.
  std::string eeprom_serial() {
    std::string serial;
    bed_.with_firmware(camera_, [&](zansim::Firmware& firmware) {
      const auto& eeprom = firmware.eeprom();
      for (size_t i = ZAN_EEPROM_SERIAL_OFFSET; i < ZAN_EEPROM_SERIAL_OFFSET + 16 && eeprom[i];
           ++i) {
        serial += static_cast<char>(eeprom[i]);
      }
    });
    return serial;
  }

  zansim::UsbfsTestbed bed_;
  size_t camera_ = 0;
};

TEST_F(EndpointZero, StandardRequestsThroughLibusb) {
  BareDevice device(bed_, camera_);
  ASSERT_EQ(device.open_result(), 0);
  for (const Request& r : kRequests) {
    SCOPED_TRACE(r.what);
    uint8_t buffer[256];
    // The fill pattern makes a write past the answer visible at the check of buffer[n]. The
    // longest request is 255 bytes and the buffer 256, so that index stays inside it.
    std::memset(buffer, 0xA5, sizeof buffer);
    const int n = libusb_control_transfer(device.handle(), r.request_type, r.request, r.value,
                                          r.index, buffer, r.length, 1000);
    if (!r.answer) {
      // The low five bits of the request type name the recipient. Device requests (0x80, 0xC0)
      // give 0 and end in a stall; 0x81 gives 1, an interface, and asking for interface 1, which
      // the camera lacks, ends in an I/O error.
      EXPECT_EQ(n, r.request_type & 0x1f ? LIBUSB_ERROR_IO : kStall);
      continue;
    }
    ASSERT_EQ(n, static_cast<int>(r.answer->size()));
    EXPECT_EQ(Bytes(buffer, buffer + n), *r.answer);
    EXPECT_EQ(buffer[n], 0xA5);
  }
  // Nothing sent on endpoint 0 may reach the bulk command log, not even the row that carries a
  // camera command code.
  EXPECT_EQ(bed_.out_log(camera_).size(), 0u);
}

// What the descriptor's indexes name, and that they are what sysfs says.
TEST_F(EndpointZero, StringsNameTheMakerTheProductAndTheEepromSerialNumber) {
  BareDevice device(bed_, camera_);
  ASSERT_EQ(device.open_result(), 0);
  libusb_device_descriptor descriptor{};
  ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(device.handle()), &descriptor), 0);
  EXPECT_EQ(descriptor.iManufacturer, 1);
  EXPECT_EQ(descriptor.iProduct, 2);
  EXPECT_EQ(descriptor.iSerialNumber, 3);
  EXPECT_EQ(ascii_string(device.handle(), 1), "libzansdk");
  EXPECT_EQ(ascii_string(device.handle(), 2), "Simulated cooled CCD camera");
  const std::string serial = eeprom_serial();
  EXPECT_EQ(serial, "ZC-000001");
  EXPECT_EQ(ascii_string(device.handle(), 3), serial);

  // The device descriptor on endpoint 0 is the one in sysfs.
  uint8_t bytes[18] = {};
  // Value 0x0100 is descriptor type 1, index 0. In its 18 bytes the vendor is at offset 8, low
  // byte first, and the manufacturer and serial string indexes are at 14 and 16.
  ASSERT_EQ(libusb_control_transfer(device.handle(), 0x80, 0x06, 0x0100, 0, bytes, 18, 1000), 18);
  EXPECT_EQ(bytes[14], descriptor.iManufacturer);
  EXPECT_EQ(bytes[16], descriptor.iSerialNumber);
  EXPECT_EQ(bytes[8] | bytes[9] << 8, descriptor.idVendor);

  // At full speed the bulk endpoints would carry 64-byte packets.
  uint8_t other[64] = {};
  const int n =
      libusb_control_transfer(device.handle(), 0x80, 0x06, 0x0700, 0, other, sizeof other, 1000);
  ASSERT_EQ(n, 32);
  EXPECT_EQ(other[1], 7);
  // The 32 bytes are a configuration (9), an interface (9) and two endpoints (7 each), so the
  // endpoints start at 18 and 25. The packet size is at offset 4 of an endpoint descriptor, low
  // byte first.
  EXPECT_EQ(other[18 + 4] | other[18 + 5] << 8, 64);
  EXPECT_EQ(other[25 + 4] | other[25 + 5] << 8, 64);
}

// The serial number is read from the EEPROM when asked, as firmware would.
TEST_F(EndpointZero, SerialNumberFollowsTheEeprom) {
  BareDevice holder(bed_, camera_);
  ASSERT_EQ(holder.open_result(), 0);
  const std::string renamed = "ZC-RENAMED";
  // The serial number lies in the protected part of the EEPROM, so the write carries the admin
  // code 0xC0DE. The length must match the payload, hence the resize to the whole field; its zeros
  // also wipe what is left of the old number.
  Bytes write = zansim::test::header(0x40, zansim::Command::Eeprom, ZAN_EEPROM_SERIAL_OFFSET,
                                     0xC0DE, ZAN_EEPROM_SERIAL_SIZE);
  zansim::test::append(write, renamed);
  write.resize(zansim::wire::kSetupSize + ZAN_EEPROM_SERIAL_SIZE, 0);
  ASSERT_EQ(holder.out(write), 0);
  // Requests to the device need no interface: another file may ask while the
  // first holds it.
  BareDevice device(bed_, camera_);
  ASSERT_EQ(device.open_result(), 0);
  EXPECT_EQ(ascii_string(device.handle(), 3), renamed);
  EXPECT_EQ(eeprom_serial(), renamed);
}

TEST(EndpointZeroWithoutIdentity, NoSerialNumberStringAndForeignDevicesHaveNoStrings) {
  zansim::UsbfsTestbed bed;
  zansim::FirmwareConfig blank = zantest::sensor(64, 64);
  // An EEPROM of 0xFF bytes is an erased one and holds no serial number. The descriptor must then
  // say index 0, and asking for string 3 all the same must stall.
  blank.eeprom_contents.assign(ZAN_EEPROM_SIZE, 0xFF);
  const size_t camera = bed.add_camera(blank);
  const size_t foreign = bed.add_foreign(0x1209, 0x7001);
  for (size_t device_index : {camera, foreign}) {
    BareDevice device(bed, device_index);
    ASSERT_EQ(device.open_result(), 0);
    libusb_device_descriptor descriptor{};
    ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(device.handle()), &descriptor), 0);
    EXPECT_EQ(descriptor.iSerialNumber, 0);
    // The blank camera still names its maker; the foreign device has no strings, so its index is
    // 0.
    EXPECT_EQ(descriptor.iManufacturer, device_index == camera ? 1 : 0);
    uint8_t buffer[255];
    EXPECT_EQ(libusb_control_transfer(device.handle(), 0x80, 0x06, 0x0303, 0x0409, buffer,
                                      sizeof buffer, 1000),
              kStall);
    // Every device reports its status and, being high speed, its qualifier.
    EXPECT_EQ(libusb_control_transfer(device.handle(), 0x80, 0x00, 0, 0, buffer, 2, 1000), 2);
    EXPECT_EQ(libusb_control_transfer(device.handle(), 0x80, 0x06, 0x0600, 0, buffer, 10, 1000),
              10);
  }
}

// The endpoint's halt shows in its status, and a CLEAR_FEATURE clears it as
// libusb_clear_halt does.
TEST_F(EndpointZero, EndpointStatusShowsAHaltThatClearFeatureClears) {
  BareDevice device(bed_, camera_);
  ASSERT_EQ(device.open_result(), 0);
  // Starts as 0xff so that a 0 read later can only have come from the device.
  uint8_t status[2] = {0xff, 0xff};
  // The two 0x82 values differ in meaning: the first is the request type (device to host,
  // recipient endpoint), the second is the address of IN endpoint 2 in the index field.
  ASSERT_EQ(libusb_control_transfer(device.handle(), 0x82, 0x00, 0, 0x82, status, 2, 1000), 2);
  EXPECT_EQ(status[0], 0);
  bed_.stall(camera_, 0x82);
  ASSERT_EQ(libusb_control_transfer(device.handle(), 0x82, 0x00, 0, 0x82, status, 2, 1000), 2);
  EXPECT_EQ(status[0], 1);
  // CLEAR_FEATURE with value 0 is the endpoint halt feature. It has no data stage, so the buffer
  // is null and success is a return of 0.
  ASSERT_EQ(libusb_control_transfer(device.handle(), 0x02, 0x01, 0, 0x82, nullptr, 0, 1000), 0);
  ASSERT_EQ(libusb_control_transfer(device.handle(), 0x82, 0x00, 0, 0x82, status, 2, 1000), 2);
  EXPECT_EQ(status[0], 0);
  // A cleared status bit alone would not prove that the endpoint works again, so a query is sent
  // and its two-byte answer read through it.
  ASSERT_EQ(device.out(zantest::kModelQuery), 0);
  uint8_t reply[2] = {};
  int moved = 0;
  ASSERT_EQ(device.in(reply, sizeof reply, &moved), 0);
  EXPECT_EQ(moved, 2);
}

// The ioctl that tools other than libusb make: the same answers, a stall as
// EPIPE, an unplugged device as ENODEV.
TEST_F(EndpointZero, ControlIoctlGivesTheSameAnswers) {
  const std::string node = bed_.info(camera_).devnode;
  const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  for (const Request& r : kRequests) {
    SCOPED_TRACE(r.what);
    uint8_t buffer[256];
    std::memset(buffer, 0xA5, sizeof buffer);
    usbdevfs_ctrltransfer transfer{};
    transfer.bRequestType = r.request_type;
    transfer.bRequest = r.request;
    transfer.wValue = r.value;
    transfer.wIndex = r.index;
    transfer.wLength = r.length;
    transfer.timeout = 1000;
    transfer.data = buffer;
    // Cleared so that the value checked below belongs to this ioctl and not to an earlier row.
    errno = 0;
    const int n = ioctl(fd, USBDEVFS_CONTROL, &transfer);
    if (!r.answer) {
      EXPECT_EQ(n, -1);
      // A request to an interface that does not exist fails with ENOENT, where a stall gives
      // EPIPE. The index test keeps a stalled request to interface 0 on the EPIPE side.
      EXPECT_EQ(errno, r.request_type & 0x1f && r.index != 0 ? ENOENT : EPIPE);
      continue;
    }
    ASSERT_EQ(n, static_cast<int>(r.answer->size())) << std::strerror(errno);
    EXPECT_EQ(Bytes(buffer, buffer + n), *r.answer);
    EXPECT_EQ(buffer[n], 0xA5);
  }
  // The file stays open across the unplug, so the next ioctl meets a device that went away under a
  // valid descriptor.
  bed_.unplug(camera_);
  uint8_t status[2];
  usbdevfs_ctrltransfer transfer{0x80, 0x00, 0, 0, 2, 1000, status};
  EXPECT_EQ(ioctl(fd, USBDEVFS_CONTROL, &transfer), -1);
  EXPECT_EQ(errno, ENODEV);
  close(fd);
}

}  // namespace

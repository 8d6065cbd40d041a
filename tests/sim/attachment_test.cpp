// SPDX-License-Identifier: MIT
// How a simulated device sits on the bus, as libusb and the kernel's view
// of it show: the identifiers it carries, the speed its port negotiated
// (with the packet size that goes with it), and what a foreign device is.
#include <gtest/gtest.h>
#include <libusb.h>

#include <fstream>
#include <string>

#include "usbfs_test_support.h"
#include "usbfs_testbed.h"

namespace {

using zantest::BareDevice;

// wMaxPacketSize of each endpoint of a configuration descriptor's bytes.
std::vector<int> bulk_packets(const uint8_t* bytes, int length) {
  std::vector<int> packets;
  for (int at = 0; at + 6 < length && bytes[at] != 0; at += bytes[at]) {
    if (bytes[at + 1] == LIBUSB_DT_ENDPOINT) packets.push_back(bytes[at + 4] | bytes[at + 5] << 8);
  }
  return packets;
}

// A sysfs attribute of the device, or of its interface 0 with `interface`.
std::string sysfs(const zansim::UsbfsTestbed& bed, size_t device, const char* attribute,
                  bool interface = false) {
  const zansim::DeviceInfo info = bed.info(device);
  std::ifstream in(info.syspath + (interface ? "/" + info.sysname + ":1.0/" : "/") + attribute);
  std::string value;
  std::getline(in, value);
  return value;
}

bool listed(const std::string& name) {
  return std::ifstream("/sys/bus/usb/devices/" + name + "/uevent").good();
}

// The root hub's status word of the port a device is on.
int port_status(const zansim::UsbfsTestbed& bed, size_t device) {
  libusb_context* context = nullptr;
  if (libusb_init(&context) != 0) return -1;
  libusb_device_handle* hub = nullptr;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  for (ssize_t i = 0; i < count; ++i) {
    if (libusb_get_device_address(list[i]) == 1) libusb_open(list[i], &hub);
  }
  if (count >= 0) libusb_free_device_list(list, 1);
  int status = -1;
  uint8_t bytes[4] = {};
  const uint16_t port = static_cast<uint16_t>(bed.info(device).address - 1);
  if (hub != nullptr && libusb_control_transfer(hub, 0xA3, 0x00, 0, port, bytes, 4, 1000) == 4) {
    status = bytes[0] | bytes[1] << 8;
  }
  if (hub != nullptr) libusb_close(hub);
  libusb_exit(context);
  return status;
}

int model_of(BareDevice& device) {
  if (device.out(zantest::kModelQuery) != 0) return -1;
  uint8_t reply[2] = {};
  int moved = 0;
  if (device.in(reply, sizeof reply, &moved) != 0 || moved != 2) return -1;
  return reply[0] | reply[1] << 8;
}

// A camera with identifiers of its own is still a camera; by default it
// carries the pair the library looks for.
TEST(Attachment, ACameraCarriesTheIdentifiersItIsGiven) {
  zansim::UsbfsTestbed bed;
  const size_t usual = bed.add_camera(zantest::sensor(64, 64, 0x0A));
  const size_t other = bed.add_camera(zantest::sensor(64, 64, 0x0B), zansim::OpenFault::none,
                                      {0x1234, 0xABCD, zansim::UsbSpeed::high});
  const struct {
    size_t device;
    uint16_t vendor, product;
    int model;
  } cases[] = {
      {usual, zansim::camera_vendor_id(), zansim::camera_product_id(), 0x0A},
      {other, 0x1234, 0xABCD, 0x0B},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    BareDevice device(bed, c.device);
    ASSERT_EQ(device.open_result(), 0);
    libusb_device_descriptor descriptor{};
    ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(device.handle()), &descriptor), 0);
    EXPECT_EQ(descriptor.idVendor, c.vendor);
    EXPECT_EQ(descriptor.idProduct, c.product);
    EXPECT_EQ(bed.info(c.device).vendor_id, c.vendor);
    EXPECT_EQ(model_of(device), c.model);
  }
}

// At full speed the bulk endpoints carry 64-byte packets, the other-speed
// configuration describes high speed, sysfs says 12 and the hub's port does
// not show high speed; the camera still answers.
TEST(Attachment, FullSpeedShowsInSysfsTheDescriptorsAndThePort) {
  zansim::UsbfsTestbed bed;
  const size_t high = bed.add_camera(zantest::sensor(64, 64));
  zansim::Attachment slow;
  slow.speed = zansim::UsbSpeed::full;
  const size_t full = bed.add_camera(zantest::sensor(64, 64), zansim::OpenFault::none, slow);
  constexpr int kHighSpeedPort = 0x0400;
  const struct {
    size_t device;
    const char* sysfs;
    libusb_speed speed;
    int packet, other_packet, port_high_speed;
  } cases[] = {
      {high, "480", LIBUSB_SPEED_HIGH, 512, 64, kHighSpeedPort},
      {full, "12", LIBUSB_SPEED_FULL, 64, 512, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sysfs);
    EXPECT_EQ(sysfs(bed, c.device, "speed"), c.sysfs);
    EXPECT_EQ(port_status(bed, c.device) & (kHighSpeedPort | 0x0001), c.port_high_speed | 0x0001);
    BareDevice device(bed, c.device);
    ASSERT_EQ(device.open_result(), 0);
    EXPECT_EQ(libusb_get_device_speed(libusb_get_device(device.handle())), c.speed);
    uint8_t bytes[64] = {};
    ASSERT_EQ(libusb_control_transfer(device.handle(), 0x80, 0x06, 0x0200, 0, bytes, 64, 1000), 32);
    EXPECT_EQ(bulk_packets(bytes, 32), (std::vector<int>{c.packet, c.packet}));
    ASSERT_EQ(libusb_control_transfer(device.handle(), 0x80, 0x06, 0x0700, 0, bytes, 64, 1000), 32);
    EXPECT_EQ(bulk_packets(bytes, 32), (std::vector<int>{c.other_packet, c.other_packet}));
    EXPECT_EQ(model_of(device), 0x0059);
  }
}

// A foreign device has a vendor-specific interface as a camera has, takes
// every command and never answers.
TEST(Attachment, AForeignDeviceIsVendorSpecificAndNeverAnswers) {
  zansim::UsbfsTestbed bed;
  const size_t foreign = bed.add_foreign(0x1209, 0x7001);
  EXPECT_FALSE(bed.info(foreign).camera);
  BareDevice device(bed, foreign);
  ASSERT_EQ(device.open_result(), 0);
  libusb_config_descriptor* config = nullptr;
  ASSERT_EQ(libusb_get_active_config_descriptor(libusb_get_device(device.handle()), &config), 0);
  ASSERT_EQ(config->bNumInterfaces, 1);
  EXPECT_EQ(config->interface[0].altsetting[0].bInterfaceClass, LIBUSB_CLASS_VENDOR_SPEC);
  libusb_free_config_descriptor(config);
  // sysfs says so too, of the device (class 0: see the interfaces) and of
  // its interface.
  EXPECT_EQ(sysfs(bed, foreign, "bDeviceClass"), "00");
  EXPECT_EQ(sysfs(bed, foreign, "bInterfaceClass", true), "ff");
  ASSERT_EQ(device.out(zantest::kModelQuery), 0);
  uint8_t reply[2] = {};
  int moved = 0;
  EXPECT_EQ(libusb_bulk_transfer(device.handle(), 0x82, reply, sizeof reply, &moved, 200),
            LIBUSB_ERROR_TIMEOUT);
  EXPECT_EQ(bed.out_log(foreign).size(), 1u);
}

// An unplugged device leaves sysfs with its interface, as the kernel
// removes both.
TEST(Attachment, UnplugTakesTheDeviceAndItsInterfaceOutOfSysfs) {
  zansim::UsbfsTestbed bed;
  const size_t camera = bed.add_camera(zantest::sensor(64, 64));
  const std::string name = bed.info(camera).sysname;
  ASSERT_TRUE(listed(name));
  ASSERT_TRUE(listed(name + ":1.0"));
  EXPECT_EQ(sysfs(bed, camera, "bInterfaceClass", true), "ff");
  bed.unplug(camera);
  EXPECT_FALSE(listed(name));
  EXPECT_FALSE(listed(name + ":1.0"));
}

}  // namespace

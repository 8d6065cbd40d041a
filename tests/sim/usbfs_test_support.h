// SPDX-License-Identifier: MIT
// Helpers for tests on a usbfs testbed: cameras of a given sensor, and a
// private libusb context with one simulated device open, for bare transfers
// (the tests of the usbfs emulation itself, and those that put bare
// transfers beside the library's).
#pragma once

#include <libusb.h>

#include <cstdint>
#include <vector>

#include "usbfs_testbed.h"

namespace zantest {

using Bytes = std::vector<uint8_t>;

inline const Bytes kModelQuery = {0xC0, 0x0E, 0, 0, 0, 0, 2, 0};

// A camera whose sensor is `width` x `height`, answering `model`.
inline zansim::FirmwareConfig sensor(uint16_t width, uint16_t height, uint16_t model = 0x0059) {
  zansim::FirmwareConfig config;
  config.params.width = width;
  config.params.height = height;
  config.model = model;
  return config;
}

// A private libusb context with the camera's handle open.
class BareDevice {
 public:
  // Long enough for any answer of the simulated camera on a loaded machine
  // under a sanitizer, and well short of a test's time limit: a transfer
  // that ends in LIBUSB_ERROR_TIMEOUT is an answer that never came.
  static constexpr unsigned kTransferLimitMs = 10000;

  BareDevice(const zansim::UsbfsTestbed& bed, size_t device) {
    if (libusb_init(&context_) != 0) return;
    const zansim::DeviceInfo info = bed.info(device);
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context_, &list);
    for (ssize_t i = 0; i < count; ++i) {
      if (libusb_get_bus_number(list[i]) == info.bus &&
          libusb_get_device_address(list[i]) == info.address) {
        open_result_ = libusb_open(list[i], &handle_);
      }
    }
    if (count >= 0) libusb_free_device_list(list, 1);
  }
  ~BareDevice() {
    if (handle_ != nullptr) libusb_close(handle_);
    if (context_ != nullptr) libusb_exit(context_);
  }
  BareDevice(const BareDevice&) = delete;
  BareDevice& operator=(const BareDevice&) = delete;

  libusb_device_handle* handle() const { return handle_; }
  // LIBUSB_ERROR_NOT_FOUND when the device was not in the list.
  int open_result() const { return open_result_; }

  int out(const Bytes& message) {
    int moved = 0;
    return libusb_bulk_transfer(handle_, 0x01, const_cast<uint8_t*>(message.data()),
                                static_cast<int>(message.size()), &moved, kTransferLimitMs);
  }
  int in(uint8_t* buffer, int length, int* moved) {
    return libusb_bulk_transfer(handle_, 0x82, buffer, length, moved, kTransferLimitMs);
  }

 private:
  libusb_context* context_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
  int open_result_ = LIBUSB_ERROR_NOT_FOUND;
};

}  // namespace zantest

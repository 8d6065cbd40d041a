// SPDX-License-Identifier: MIT
// Built as a shared library whose SONAME is libusb-1.0.so.0: a program
// linked with it first loads it in place of the real libusb, for its own
// calls and for libzansdk's.
#include "null_libusb.h"

#include <libusb.h>

#include <cstring>

#include "zansdk_config.h"

struct libusb_context {
  int unused;
};
struct libusb_device {
  int unused;
};
struct libusb_device_handle {
  int unused;
};

namespace {

libusb_context the_context;
libusb_device the_camera;
libusb_device* the_list[] = {&the_camera, nullptr};
// Each libusb_open gives a handle of its own, as libusb does.
libusb_device_handle handles[256];
unsigned next_handle = 0;

bool recording = false;
std::vector<null_libusb::Transfer> record_of_transfers;

// Out of the transfer's own path, which stays a few instructions long.
__attribute__((noinline, cold)) void record_transfer(unsigned char endpoint,
                                                     const unsigned char* data, int length,
                                                     unsigned int timeout) {
  null_libusb::Transfer t{endpoint, length, timeout, {}};
  if ((endpoint & LIBUSB_ENDPOINT_IN) == 0) t.sent.assign(data, data + length);
  record_of_transfers.push_back(std::move(t));
}

}  // namespace

namespace null_libusb {

void record(bool on) {
  recording = on;
  if (on) record_of_transfers.clear();
}
const std::vector<Transfer>& recorded() { return record_of_transfers; }

}  // namespace null_libusb

extern "C" {

__attribute__((visibility("default"))) int libusb_init(libusb_context** ctx) {
  if (ctx) *ctx = &the_context;
  return 0;
}

__attribute__((visibility("default"))) ssize_t libusb_get_device_list(libusb_context*,
                                                                      libusb_device*** list) {
  *list = the_list;
  return 1;
}

__attribute__((visibility("default"))) void libusb_free_device_list(libusb_device**, int) {}

__attribute__((visibility("default"))) int libusb_get_device_descriptor(
    libusb_device*, libusb_device_descriptor* desc) {
  std::memset(desc, 0, sizeof *desc);
  desc->bLength = LIBUSB_DT_DEVICE_SIZE;
  desc->bDescriptorType = LIBUSB_DT_DEVICE;
  desc->idVendor = ZAN_USB_VENDOR_ID;
  desc->idProduct = ZAN_USB_PRODUCT_ID;
  desc->bNumConfigurations = 1;
  return 0;
}

__attribute__((visibility("default"))) int libusb_open(libusb_device*,
                                                       libusb_device_handle** handle) {
  if (next_handle == sizeof handles / sizeof handles[0]) return LIBUSB_ERROR_NO_MEM;
  *handle = &handles[next_handle++];
  return 0;
}

__attribute__((visibility("default"))) void libusb_close(libusb_device_handle*) {}

__attribute__((visibility("default"))) int libusb_bulk_transfer(libusb_device_handle*,
                                                                unsigned char endpoint,
                                                                unsigned char* data, int length,
                                                                int* transferred,
                                                                unsigned int timeout) {
  *transferred = length;
  if (recording) record_transfer(endpoint, data, length, timeout);
  return 0;
}

}  // extern "C"

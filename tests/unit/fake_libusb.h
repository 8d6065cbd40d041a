// SPDX-License-Identifier: MIT
// A libusb test double for the platform layer: a scripted bus of devices and
// a record of every call the library makes into libusb.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

struct libusb_context {
  int serial;
};
struct libusb_device {
  int index;  // position in FakeBus::devices
};
struct libusb_device_handle {
  libusb_device* device;
  bool open;
};

namespace fakeusb {

struct Device {
  std::uint16_t vendor;
  std::uint16_t product;
  int open_result = 0;        // libusb_open's return
  int descriptor_result = 0;  // libusb_get_device_descriptor's return
  int write_result = 0;       // what an OUT transfer on this device returns by default
  int query_result = 0;       // what an IN transfer on this device returns by default
  std::vector<std::uint8_t> model_reply = {0x47, 0x00};
};

struct BulkCall {
  libusb_device_handle* handle;
  unsigned char endpoint;
  unsigned char* data;
  int length;
  unsigned int timeout;
  std::vector<std::uint8_t> sent;  // OUT transfers only
  bool handle_was_open;
};

// One scripted bulk transfer: the return code, and the count to store (or
// leave the caller's counter untouched when `touch_count` is false).
struct BulkOutcome {
  int result = 0;
  int transferred = 0;
  bool touch_count = true;
};

struct Bus {
  std::vector<Device> devices;
  int init_failures = 0;          // this many libusb_init calls fail, then they succeed
  long list_result_override = 0;  // nonzero: libusb_get_device_list returns it
  // Recorded.
  int init_calls = 0;
  std::vector<libusb_context*> contexts_created;
  std::vector<libusb_context*> list_contexts;
  int lists_handed_out = 0;
  struct FreeCall {
    libusb_device** list;
    int unref;
    bool was_handed_out;
  };
  std::vector<FreeCall> frees;
  std::vector<int> open_attempts;  // device indexes passed to libusb_open
  std::vector<int> opened;         // device indexes in open order
  std::deque<libusb_device_handle> handles;
  std::vector<libusb_device_handle*> closed;
  int bad_closes = 0;  // closing something that is not an open handle
  std::vector<BulkCall> bulk;
  std::deque<BulkOutcome> scripted;  // consumed before the default behaviour
  // When set, decides every unscripted transfer in place of the default; it
  // may fill the transfer's buffer.
  std::function<BulkOutcome(const BulkCall&)> source;
};

// Fresh bus; keeps no memory of earlier tests.
void reset();
Bus& bus();
// Device index behind a handle the library returned, or -1.
int device_of(void* handle);
// Bulk transfers made on one handle.
std::vector<BulkCall> transfers_on(void* handle);

}  // namespace fakeusb

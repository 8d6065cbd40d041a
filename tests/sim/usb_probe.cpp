// SPDX-License-Identifier: MIT
// A bare libusb program for the tests of zansim: what a device on bus 1
// answers, with no library in between. Run under zansim:
//   usb_probe ADDRESS zlp   a readout of whole packets read exactly, then a
//                           model query: prints "query read N bytes"
// Every transfer is bounded, so a device that does not answer ends the
// program with a message rather than a hang.
#include <libusb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zan_protocol.h"

namespace {

constexpr unsigned kLimitMs = 10000;
constexpr uint8_t kOut = 0x01;
constexpr uint8_t kIn = 0x82;

[[noreturn]] void fail(const std::string& what, int error) {
  std::fprintf(stderr, "usb_probe: %s: %s\n", what.c_str(), libusb_error_name(error));
  std::exit(1);
}

std::vector<uint8_t> header(uint8_t type, uint8_t code, uint16_t length) {
  return {type, code, 0, 0, 0, 0, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
}

void send(libusb_device_handle* handle, std::vector<uint8_t> message) {
  int moved = 0;
  const int result = libusb_bulk_transfer(handle, kOut, message.data(),
                                          static_cast<int>(message.size()), &moved, kLimitMs);
  if (result != 0) fail("command", result);
}

int receive(libusb_device_handle* handle, std::vector<uint8_t>& buffer) {
  int moved = 0;
  const int result = libusb_bulk_transfer(handle, kIn, buffer.data(),
                                          static_cast<int>(buffer.size()), &moved, kLimitMs);
  if (result != 0) fail("answer", result);
  return moved;
}

// A 256 x 4 window of 16-bit pixels: 2048 bytes, four whole packets.
void zlp(libusb_device_handle* handle) {
  std::vector<uint8_t> expose =
      header(zan::wire::kHostToDevice, zan::wire::ExposePixels, zan::wire::kExposePayloadSize);
  const uint8_t payload[zan::wire::kExposePayloadSize] = {0, 0, 0, 0, 0, 1, 4, 0, 1, 1, 1, 0, 0, 0};
  expose.insert(expose.end(), payload, payload + sizeof payload);
  send(handle, expose);
  std::vector<uint8_t> pixels(2048);
  const int got = receive(handle, pixels);
  if (got != 2048) {
    std::fprintf(stderr, "usb_probe: readout of %d bytes, not 2048\n", got);
    std::exit(1);
  }
  send(handle, header(zan::wire::kDeviceToHost, zan::wire::CameraModel, 2));
  std::vector<uint8_t> reply(512);
  std::printf("query read %d bytes\n", receive(handle, reply));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: usb_probe ADDRESS zlp\n");
    return 2;
  }
  const int address = std::atoi(argv[1]);
  const std::string action = argv[2];
  libusb_context* context = nullptr;
  if (const int result = libusb_init(&context); result != 0) fail("libusb_init", result);
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  if (count < 0) fail("device list", static_cast<int>(count));
  libusb_device_handle* handle = nullptr;
  for (ssize_t i = 0; i < count; ++i) {
    if (libusb_get_bus_number(list[i]) == 1 && libusb_get_device_address(list[i]) == address) {
      if (const int result = libusb_open(list[i], &handle); result != 0) fail("open", result);
    }
  }
  libusb_free_device_list(list, 1);
  if (handle == nullptr) fail("no device at that address", LIBUSB_ERROR_NOT_FOUND);
  if (action == "zlp") {
    zlp(handle);
  } else {
    std::fprintf(stderr, "usb_probe: no action '%s'\n", action.c_str());
    return 2;
  }
  libusb_close(handle);
  libusb_exit(context);
  return 0;
}

// SPDX-License-Identifier: MIT
// A bare libusb program for the tests of zansim: what a device on bus 1
// answers, with no library in between. Run under zansim:
//   usb_probe ADDRESS zlp      a readout of whole packets read exactly, then a
//                              model query: prints "query read N bytes"
//   usb_probe ADDRESS query    one model query: "model 0xMMMM", "no answer"
//                              within a second, or the libusb error
//   usb_probe ADDRESS claim    claims interface 0: "claimed", or the error
//   usb_probe ADDRESS silence  a camera that answers is silenced by SIGRTMIN
//                              to zansim (its parent), answers again after
//                              SIGRTMIN+1: prints "silent", then the model
//   usb_probe ADDRESS revive   a camera silent from the start answers after
//                              SIGRTMIN+1: prints "silent", then the model
// Every transfer and every wait is bounded, so a device that does not
// answer ends the program with a message rather than a hang.
#include <libusb.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zan_protocol.h"

namespace {

constexpr unsigned kLimitMs = 10000;
constexpr unsigned kAnswerMs = 1000;  // a camera that answers does so well within this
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

// One model query: the model, -1 for no answer within `limit_ms`, or
// below -1 the libusb error of the command or the read.
int ask_model(libusb_device_handle* handle, unsigned limit_ms) {
  std::vector<uint8_t> query = header(zan::wire::kDeviceToHost, zan::wire::CameraModel, 2);
  int moved = 0;
  int result = libusb_bulk_transfer(handle, kOut, query.data(), static_cast<int>(query.size()),
                                    &moved, limit_ms);
  if (result != 0) return result == LIBUSB_ERROR_TIMEOUT ? -1 : result - 100;
  uint8_t reply[512];
  result = libusb_bulk_transfer(handle, kIn, reply, sizeof reply, &moved, limit_ms);
  if (result == LIBUSB_ERROR_TIMEOUT) return -1;
  if (result != 0) return result - 100;
  return moved == 2 ? reply[0] | reply[1] << 8 : -100;
}

std::string said(int model) {
  if (model == -1) return "no answer";
  if (model < -1) return std::string("error ") + libusb_error_name(model + 100);
  char text[32];
  std::snprintf(text, sizeof text, "model 0x%04x", static_cast<unsigned>(model));
  return text;
}

// Asks until `wanted` holds of the outcome, for up to 10 s.
bool ask_until(libusb_device_handle* handle, bool (*wanted)(int), int& outcome) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    outcome = ask_model(handle, kAnswerMs);
    if (wanted(outcome)) return true;
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

bool is_silent(int outcome) { return outcome == -1; }
bool answers(int outcome) { return outcome >= 0; }

// Silent now, and still after a second look; then SIGRTMIN+1 to zansim and
// the camera answers again.
int silent_then_revived(libusb_device_handle* handle) {
  int outcome = 0;
  if (!ask_until(handle, is_silent, outcome) || ask_model(handle, kAnswerMs) != -1) {
    std::printf("still answering: %s\n", said(outcome).c_str());
    return 1;
  }
  std::printf("silent\n");
  kill(getppid(), SIGRTMIN + 1);
  if (!ask_until(handle, answers, outcome)) {
    std::printf("still silent: %s\n", said(outcome).c_str());
    return 1;
  }
  std::printf("answering again: %s\n", said(outcome).c_str());
  return 0;
}

int silence(libusb_device_handle* handle) {
  const int first = ask_model(handle, kLimitMs);
  std::printf("answering: %s\n", said(first).c_str());
  if (first < 0) return 1;
  kill(getppid(), SIGRTMIN);
  return silent_then_revived(handle);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: usb_probe ADDRESS zlp|query|claim|silence|revive\n");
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
  int status = 0;
  if (action == "zlp") {
    zlp(handle);
  } else if (action == "query") {
    std::printf("%s\n", said(ask_model(handle, kAnswerMs)).c_str());
  } else if (action == "claim") {
    const int result = libusb_claim_interface(handle, 0);
    std::printf("%s\n", result == 0 ? "claimed" : libusb_error_name(result));
  } else if (action == "silence") {
    status = silence(handle);
  } else if (action == "revive") {
    status = silent_then_revived(handle);
  } else {
    std::fprintf(stderr, "usb_probe: no action '%s'\n", action.c_str());
    status = 2;
  }
  libusb_close(handle);
  libusb_exit(context);
  return status;
}

// SPDX-License-Identifier: MIT
// Small helpers shared by the integration tests.
#pragma once

#include <gtest/gtest.h>
#include <libusb.h>

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ZanSDK.h"
#include "usbfs_test_support.h"
#include "usbfs_testbed.h"

namespace zantest {

// Exposures of seconds take milliseconds.
inline zansim::TestbedOptions fast_clock() {
  zansim::TestbedOptions options;
  options.time_scale = 1000;
  return options;
}

// The simulated device behind a handle from zanOpen.
inline size_t device_of(const zansim::UsbfsTestbed& bed, HANDLE handle) {
  libusb_device* device = libusb_get_device(static_cast<libusb_device_handle*>(handle));
  return bed.find(libusb_get_bus_number(device), libusb_get_device_address(device));
}

inline std::string sysname_of(const zansim::UsbfsTestbed& bed, HANDLE handle) {
  const size_t device = device_of(bed, handle);
  return device == SIZE_MAX ? "?" : bed.info(device).sysname;
}

// The readout the camera queued last, and the pixels its model says it sends.
struct Readout {
  zansim::Exposure exposure;
  std::vector<uint16_t> pixels;
};

inline Readout last_readout(zansim::UsbfsTestbed& bed, size_t camera) {
  Readout readout;
  bed.with_firmware(camera, [&](zansim::Firmware& firmware) {
    if (!firmware.last_exposure()) return;
    readout.exposure = *firmware.last_exposure();
    readout.pixels = firmware.render(readout.exposure);
  });
  return readout;
}

// Pixels as they travel: the library hands them over unchanged, so on a
// little-endian host the USHORTs read back are the model's values.
inline bool same_pixels(const std::vector<uint16_t>& expected, const uint16_t* got) {
  for (size_t i = 0; i < expected.size(); ++i) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(got + i);
    if (static_cast<uint16_t>(bytes[0] | bytes[1] << 8) != expected[i]) return false;
  }
  return true;
}

// The exposure command as the library builds it.
inline Bytes expose_message(uint16_t x, uint16_t y, uint16_t width, uint16_t height, uint8_t xbin,
                            uint8_t ybin, uint32_t msec) {
  auto lo = [](unsigned v) { return static_cast<uint8_t>(v & 0xff); };
  auto hi = [](unsigned v) { return static_cast<uint8_t>((v >> 8) & 0xff); };
  Bytes message = {0x40, 0x02, 0, 0, 0, 0, 14, 0};
  for (unsigned field : {x, y, width, height}) {
    message.push_back(lo(field));
    message.push_back(hi(field));
  }
  message.push_back(xbin);
  message.push_back(ybin);
  for (unsigned part : {msec & 0xffffu, msec >> 16}) {
    message.push_back(lo(part));
    message.push_back(hi(part));
  }
  return message;
}

// Runs `body` on a thread of its own; the caller bounds the wait. A call that
// never returns leaves the thread behind and fails the test instead of
// hanging it.
template <class F>
auto in_background(F body) -> std::future<decltype(body())> {
  using Result = decltype(body());
  auto task = std::make_shared<std::packaged_task<Result()>>(std::move(body));
  std::future<Result> result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  return result;
}

}  // namespace zantest

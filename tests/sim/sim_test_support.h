// SPDX-License-Identifier: MIT
// Helpers for driving the firmware model: a hand-stepped clock and command
// messages built the way the library builds them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "firmware.h"

namespace zansim::test {

// A camera whose real time only moves when the test says so.
struct ManualTime {
  // Starting an hour after the clock's epoch puts a default time_point in the past.
  RealClock::time_point now = RealClock::time_point{} + std::chrono::hours(1);
  void advance_ms(double ms) {
    now += std::chrono::duration_cast<RealClock::duration>(
        std::chrono::duration<double, std::milli>(ms));
  }
};

// Joins a hand-stepped time, the camera's clock and the firmware. The members are built in the
// order they are declared, and that order matters: the clock's callback holds a plain pointer into
// time_, and the firmware is given the clock. The time lives on the heap, so its address stays
// fixed.
class Camera {
 public:
  explicit Camera(FirmwareConfig config = {}, double scale = 1.0)
      : time_(std::make_unique<ManualTime>()),
        clock_(scale, [t = time_.get()] { return t->now; }),
        firmware_(clock_, std::move(config)) {}

  Firmware& fw() { return firmware_; }
  const SimClock& clock() const { return clock_; }
  // Moves real time; with scale s the camera sees s times as much.
  void wait_real_ms(double ms) { time_->advance_ms(ms); }
  // Divides by the scale to get real time: at scale 1000, 31000 camera milliseconds are a real
  // step of 31.
  void wait_camera_ms(double ms) { time_->advance_ms(ms / clock_.scale()); }

  void send(const std::vector<uint8_t>& message) {
    firmware_.on_out(message.data(), message.size());
  }

  // Sends a command and pops the one answer it must produce.
  std::vector<uint8_t> ask(const std::vector<uint8_t>& message) {
    // Counting from the present size lets this work while pixels are pending, since replies are
    // queued ahead of them. An older unread answer would be popped in place of the new one, so
    // take those first.
    size_t before = firmware_.in_queue().size();
    send(message);
    if (firmware_.in_queue().size() != before + 1) return {0xDE, 0xAD};  // no answer: fails tests
    std::vector<uint8_t> bytes = firmware_.in_queue().front().bytes;
    firmware_.in_queue().pop_front();
    return bytes;
  }

 private:
  std::unique_ptr<ManualTime> time_;
  SimClock clock_;
  Firmware firmware_;
};

inline std::vector<uint8_t> header(uint8_t type, uint8_t code, uint16_t value = 0,
                                   uint16_t index = 0, uint16_t length = 0) {
  // The eight bytes follow the layout of a USB setup packet, low byte first in the 16-bit fields:
  // a value of 0x8000 is sent as 00 80.
  return {type,
          code,
          uint8_t(value),
          uint8_t(value >> 8),
          uint8_t(index),
          uint8_t(index >> 8),
          uint8_t(length),
          uint8_t(length >> 8)};
}

// Appends byte by byte (GCC 12 misreads vector::insert on these as overflowing).
template <typename Bytes>
inline void append(std::vector<uint8_t>& m, const Bytes& data) {
  m.reserve(m.size() + data.size());
  for (auto b : data) m.push_back(static_cast<uint8_t>(b));
}

inline void put16(std::vector<uint8_t>& m, uint16_t v) {
  m.push_back(uint8_t(v));
  m.push_back(uint8_t(v >> 8));
}
inline void put32(std::vector<uint8_t>& m, uint32_t v) {
  for (int i = 0; i < 4; ++i) m.push_back(uint8_t(v >> (8 * i)));
}

inline std::vector<uint8_t> window_message(uint8_t code, const Window& w, uint32_t msec,
                                           bool with_msec, uint16_t flags = 0) {
  // The length must match the bytes appended below: four 16-bit fields and two binning bytes make
  // 10, and the 32-bit time makes 14.
  std::vector<uint8_t> m = header(0x40, code, flags, 0, with_msec ? 14 : 10);
  put16(m, w.xoffset);
  put16(m, w.yoffset);
  put16(m, w.width);
  put16(m, w.height);
  m.push_back(w.xbin);
  m.push_back(w.ybin);
  if (with_msec) put32(m, msec);
  return m;
}
inline std::vector<uint8_t> clear_message() { return header(0x40, Command::ClearPixels); }
inline std::vector<uint8_t> expose_message(const Window& w, uint32_t msec) {
  return window_message(Command::ExposePixels, w, msec, true);
}
inline std::vector<uint8_t> gated_message(const Window& w, uint32_t msec) {
  return window_message(Command::ExposePixelsGated, w, msec, true);
}
inline std::vector<uint8_t> latch_message(const Window& w) {
  return window_message(Command::LatchPixels, w, 0, false);
}
inline std::vector<uint8_t> shutter_message(bool open) {
  return header(0x40, Command::SetShutter, open ? 0x8000 : 0x4000);
}
inline std::vector<uint8_t> cooler_message(bool on, double celsius) {
  return header(0x40, Command::SetCooler, wire::temperature_to_wire(celsius), on ? 1 : 0);
}

inline uint32_t le(const std::vector<uint8_t>& b) {
  uint32_t v = 0;
  // Runs from the last byte to the first, so {0x34, 0x12} gives 0x1234. An empty answer gives 0,
  // and beyond four bytes only the first four count.
  for (size_t i = b.size(); i-- > 0;) v = (v << 8) | b[i];
  return v;
}

inline std::vector<uint16_t> decode(const std::vector<uint8_t>& b) {
  // An odd last byte is dropped.
  std::vector<uint16_t> p(b.size() / 2);
  for (size_t i = 0; i < p.size(); ++i) p[i] = uint16_t(b[2 * i] | (b[2 * i + 1] << 8));
  return p;
}

inline double mean(const std::vector<uint16_t>& p) {
  double s = 0;
  for (uint16_t v : p) s += v;
  return p.empty() ? 0 : s / double(p.size());
}

}  // namespace zansim::test

// The simulated camera's firmware: a model of how the camera acts on each
// command message, independent of USB. The usbfs attachment feeds it every
// OUT transfer and delivers its IN messages on endpoint 0x82.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace zansim {

using RealClock = std::chrono::steady_clock;

// The camera's clock: real time since construction, multiplied by `scale`
// (scale 1000 runs a 60 s exposure in 60 ms of real time).
class SimClock {
 public:
  explicit SimClock(double scale = 1.0);
  double scale() const { return scale_; }
  // Camera time in milliseconds since construction.
  double now_ms() const;
  // The real instant at which the camera clock shows `camera_ms`.
  RealClock::time_point real_time_at(double camera_ms) const;

 private:
  double scale_;
  RealClock::time_point start_;
};

// One answer of the camera on endpoint 0x82: the bytes one IN transfer
// receives, ending in a short packet. The camera starts sending at `ready`.
struct InMessage {
  std::vector<uint8_t> bytes;
  RealClock::time_point ready;
};

// Knobs of one simulated camera; the defaults are a plausible sensor.
struct FirmwareConfig {
  uint32_t seed = 1;        // synthetic sky and noise
  uint16_t model = 0x0059;  // answered by the model query
  uint32_t firmware_version = 0x01020003;
  uint16_t build_number = 1234;
};

// Thread-compatible, not thread-safe: the usbfs attachment serialises calls.
class Firmware {
 public:
  Firmware(const SimClock& clock, FirmwareConfig config = {});

  // One OUT transfer as the camera received it (any length, also 0 or
  // malformed). Queues the answers the command produces, if any.
  void on_out(const uint8_t* data, size_t length);

  // Answers waiting to be sent, oldest first. The attachment pops a message
  // once it has been delivered completely.
  std::deque<InMessage>& in_queue() { return in_queue_; }

 private:
  const SimClock& clock_;
  FirmwareConfig config_;
  std::deque<InMessage> in_queue_;
};

}  // namespace zansim

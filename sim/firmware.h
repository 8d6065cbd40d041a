// SPDX-License-Identifier: MIT
// The simulated camera's firmware: a model of how the camera acts on each
// command message, independent of USB. The usbfs attachment feeds it every
// OUT transfer and delivers its IN messages on endpoint 0x82.
//
// What the firmware does with each command, its units, status bits and the
// EEPROM layout are described in firmware.md next to this header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "exposure.h"
#include "firmware_config.h"
#include "sensor.h"
#include "sim_clock.h"
#include "zan_protocol.h"

namespace zansim {

// One answer of the camera on endpoint 0x82: the bytes one IN transfer
// receives, ending in a short packet. The camera starts sending at `ready`.
struct InMessage {
  std::vector<uint8_t> bytes;
  RealClock::time_point ready;
  // The firmware's own bookkeeping (it finds a pending readout by it).
  uint64_t tag = 0;
  // Pixels of an exposure or latch, which a clear or reset drops while none
  // of it has left.
  bool readout = false;
};

// The camera's vocabulary: the wire codes, and the public meaning of its
// numbers (ZAN_ constants of ZanSDK.h).
namespace wire = zan::wire;
using wire::Command;

// Why a message was ignored.
enum class Rejection : uint8_t {
  kTooShort,          // fewer than 8 bytes
  kUnknownCode,       // no such command code
  kWrongRequestType,  // code known, request type not the one it takes
  kBadLength,         // payload length does not fit the command
  kNoSuchPort,        // serial write to a port the camera lacks
  kEepromRange,       // EEPROM write running past the end
  kEepromProtected,   // EEPROM write below the boundary without admin code
  kCount
};

struct RejectedMessage {
  Rejection reason;
  uint8_t request_type;  // 0 when the message was too short to carry one
  uint8_t code;
  size_t length;
};

struct FirmwareStats {
  std::array<uint32_t, 256> to_camera{};    // accepted 0x40 commands by code
  std::array<uint32_t, 256> from_camera{};  // accepted 0xC0 commands by code
  std::array<uint32_t, static_cast<size_t>(Rejection::kCount)> rejected{};
  uint32_t aborted_exposures = 0;  // readouts dropped by clear/expose/latch/reset
  uint32_t readouts = 0;
  uint32_t serial_overruns = 0;

  uint32_t rejected_total() const {
    uint32_t n = 0;
    for (uint32_t r : rejected) n += r;
    return n;
  }
  uint32_t rejected_for(Rejection r) const { return rejected[static_cast<size_t>(r)]; }
};

// Thread-compatible, not thread-safe: the usbfs attachment serialises calls.
class Firmware {
 public:
  Firmware(const SimClock& clock, FirmwareConfig config = {});
  // The sensor model keeps a reference to the configuration.
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;

  // One OUT transfer as the camera received it (any length, also 0 or
  // malformed). Queues the answers the command produces, if any.
  void on_out(const uint8_t* data, size_t length);

  // Answers waiting to be sent, in order of `ready`; a reply to a command
  // sent during an exposure goes ahead of the pending pixel message. The
  // attachment pops a message once it has been delivered completely. The
  // firmware changes or removes only messages whose `ready` is still ahead
  // (a readout re-rendered or aborted), never one that may be in delivery.
  std::deque<InMessage>& in_queue() { return in_queue_; }

  // ---- State, as of the clock's present time ----
  const FirmwareConfig& config() const { return config_; }
  const SensorParams& params() const { return params_; }
  uint16_t model() const;
  double sensor_temperature_c() const;
  bool cooler_on() const { return sensor_.cooler_on(); }
  double cooler_set_point_c() const {
    return wire::temperature_from_wire(sensor_.cooler_set_point());
  }
  uint8_t cooler_status() const;
  bool shutter_open() const { return sensor_.shutter_open(); }
  uint16_t shutter_status() const;
  uint8_t tovran() const { return tovran_; }
  uint32_t timer_ms() const;
  const std::vector<uint8_t>& eeprom() const { return eeprom_; }
  size_t serial_waiting(size_t port) const;
  // The exposure in progress whose readout is still ahead, if any.
  bool exposure_pending() const;
  // The last readout queued (also while it is still pending).
  const std::optional<Exposure>& last_exposure() const { return last_exposure_; }
  const FirmwareStats& stats() const { return stats_; }
  // The most recent rejected messages (up to 64), oldest first.
  const std::deque<RejectedMessage>& rejections() const { return rejections_; }

  // ---- Image model, for tests and tools ----
  // The readout geometry of `window` on the present sensor.
  Exposure plan(const Window& window) const;
  // The pixels the camera sends for `exposure`: exactly what the readout
  // message holds, decoded.
  std::vector<uint16_t> render(const Exposure& exposure) const;
  // Little-endian bytes of pixel values, as they travel.
  static std::vector<uint8_t> to_bytes(const std::vector<uint16_t>& pixels);

 private:
  struct SerialPort {
    std::deque<uint8_t> buffer;
    uint32_t baud = 9600;
    uint32_t overruns = 0;
  };
  void power_on(double now_ms);
  void advance(double now_ms);
  void reject(Rejection reason, const uint8_t* data, size_t length);
  void reply(std::vector<uint8_t> bytes);
  void queue(InMessage message);
  void drop_unsent_readouts();

  void abort_pending();
  void rerender_pending();

  // ---- Commands ----
  // A command message as the firmware received it: the setup header, then
  // the payload.
  struct Request {
    uint8_t request_type;
    uint8_t code;
    uint16_t value;   // wValue
    uint16_t index;   // wIndex
    uint16_t length;  // wLength
    const uint8_t* payload;
    size_t payload_size;
    const uint8_t* message;  // the whole message, as a rejection records it
    size_t message_size;

    uint8_t low_index() const { return static_cast<uint8_t>(index); }
  };
  // The handler of each row of the command table (zan_protocol.h), which
  // gives the code, request type and payload that on_out checks.
  struct Handler;
  static const Handler& handler_for(wire::Operation operation);

  // The handlers, named after the commands; each runs at now_ms_.
  void clear_pixels(const Request& request);
  void expose_pixels(const Request& request);
  void expose_pixels_gated(const Request& request);
  void latch_pixels(const Request& request);
  void set_timer(const Request& request);
  void get_timer(const Request& request);
  void reset(const Request& request);
  void set_camera_params(const Request& request);
  void get_camera_params(const Request& request);
  void set_tovran(const Request& request);
  void write_serial_port(const Request& request);
  void read_serial_port(const Request& request);
  void get_serial_port(const Request& request);
  void set_camera_model(const Request& request);
  void get_camera_model(const Request& request);
  void write_eeprom(const Request& request);
  void read_eeprom(const Request& request);
  void get_build_number(const Request& request);
  void set_cooler(const Request& request);
  void set_shutter(const Request& request);
  void get_firmware_version(const Request& request);

  void start_exposure(Exposure::Kind kind, const Request& request);

  const SimClock& clock_;
  FirmwareConfig config_;
  std::deque<InMessage> in_queue_;

  SensorParams params_;
  std::vector<uint8_t> eeprom_;
  std::vector<SerialPort> serial_;
  uint8_t tovran_ = 0;

  uint32_t timer_loaded_ = 0;
  double timer_loaded_at_ms_ = 0;

  Sensor sensor_;  // the cooler, the light and the charge; after config_
  double shutter_changed_ms_ = -1e300;

  std::optional<Exposure> pending_;  // readout still ahead
  uint64_t pending_tag_ = 0;
  uint64_t next_tag_ = 1;
  double now_ms_ = 0;  // camera time of the command being handled
  uint32_t frame_ = 0;
  std::optional<Exposure> last_exposure_;

  FirmwareStats stats_;
  std::deque<RejectedMessage> rejections_;
};

}  // namespace zansim

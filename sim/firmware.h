// The simulated camera's firmware: a model of how the camera acts on each
// command message, independent of USB. The usbfs attachment feeds it every
// OUT transfer and delivers its IN messages on endpoint 0x82.
//
// What the firmware does with each command, its units, status bits and the
// EEPROM layout are described in firmware.md next to this header.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "zan_protocol.h"

namespace zansim {

using RealClock = std::chrono::steady_clock;

// The camera's clock: real time since construction, multiplied by `scale`
// (scale 1000 runs a 60 s exposure in 60 ms of real time).
class SimClock {
 public:
  using TimeSource = std::function<RealClock::time_point()>;

  explicit SimClock(double scale = 1.0);
  // Real time read from `source` instead of the steady clock, so tests can
  // step time by hand. `scale` must be positive and finite.
  SimClock(double scale, TimeSource source);

  double scale() const { return scale_; }
  // Camera time in milliseconds since construction.
  double now_ms() const;
  // The real instant at which the camera clock shows `camera_ms`.
  RealClock::time_point real_time_at(double camera_ms) const;
  // The present real instant as this clock sees it.
  RealClock::time_point real_now() const;

 private:
  double scale_;
  TimeSource source_;
  RealClock::time_point start_;
};

// One answer of the camera on endpoint 0x82: the bytes one IN transfer
// receives, ending in a short packet. The camera starts sending at `ready`.
struct InMessage {
  std::vector<uint8_t> bytes;
  RealClock::time_point ready;
  // The firmware's own bookkeeping (it finds a pending readout by it).
  uint64_t tag = 0;
};

// The camera's vocabulary: the wire codes, and the public meaning of its
// numbers (ZAN_ constants of ZanSDK.h).
namespace wire = zan::wire;
using wire::Command;

// The parameter record as the camera keeps it, in wire units (porches one
// byte, pixel sizes 8.8 fixed point in micrometres).
struct SensorParams {
  uint8_t hfront_porch = 16;
  uint8_t hback_porch = 40;
  uint16_t width = 1392;
  uint8_t vfront_porch = 4;
  uint8_t vback_porch = 12;
  uint16_t height = 1040;
  uint16_t pix_width_88 = 1651;  // 6.45 um
  uint16_t pix_height_88 = 1651;
  uint16_t color_matrix = 0;  // monochrome
  uint8_t bits_per_pixel = 16;
  uint8_t num_serial_ports = 2;
  uint8_t extra_caps = ZAN_CAP_COOLER | ZAN_CAP_SHUTTER | ZAN_CAP_GATED_EXPOSURE | ZAN_CAP_EEPROM;
  uint8_t vclk_delay = 4;
};

// What happens to the part of a readout window that lies outside the sensor.
enum class OutsideSensor : uint8_t {
  kClip,      // the window is cut to the sensor: fewer values are sent
  kOverscan,  // the full window is sent; outside pixels hold bias and noise
};

// The EEPROM sizes the simulated camera accepts: room for the identity block
// at least, and no more than 16-bit addresses reach.
constexpr size_t kEepromMinSize = ZAN_EEPROM_IDENTITY_SIZE;
constexpr size_t kEepromMaxSize = 65536;

// The factory identity the simulated camera writes into its EEPROM.
constexpr uint16_t kFactoryHardwareRevision = 3;

// Knobs of one simulated camera; the defaults are a plausible sensor.
struct FirmwareConfig {
  uint32_t seed = 1;        // synthetic sky and noise
  uint16_t model = 0x0059;  // factory model number, written into the EEPROM
  uint32_t firmware_version = 0x01020003;
  uint16_t build_number = 1234;
  SensorParams params;  // power-on parameter record
  OutsideSensor outside_sensor = OutsideSensor::kClip;

  // Cooler: ramps at a finite rate toward its set point, which it can hold
  // at most `cooler_max_delta_c` below ambient; it cannot heat.
  double ambient_c = 20.0;
  double cooler_rate_c_per_s = 1.0;
  double cooler_max_delta_c = 40.0;

  bool shutter_open_at_power_on = true;
  double shutter_travel_ms = 30.0;
  uint8_t tovran_at_power_on = 0;

  // Gated exposures collect light only while the gate is open: the gate
  // opens when the exposure starts and then every `gate_period_ms`, for
  // `gate_open_ms` each time. Dark charge collects for the whole exposure.
  double gate_period_ms = 100.0;
  double gate_open_ms = 20.0;

  // Image model (gain 1 e-/ADU).
  double bias_adu = 1000.0;
  double read_noise_adu = 8.0;
  bool shot_noise = true;
  double full_well_e = 100000.0;
  double dark_e_per_s_at_0c = 1.0;  // doubles every dark_doubling_c
  double dark_doubling_c = 6.0;
  double hot_pixel_fraction = 0.0005;  // pixels with 30x to 300x dark current
  double sky_e_per_s = 5.0;            // per pixel, while light is collected
  double stars_per_cell = 0.6;         // mean stars in each 64 x 64 pixel cell
  double star_min_e_per_s = 500.0;     // total flux of the faintest star
  double star_max_e_per_s = 5.0e6;
  double psf_sigma_px = 1.3;

  // EEPROM: writes that touch bytes below `eeprom_protected` need
  // `admin_code` in wIndex. `eeprom_contents`, if given, replaces the factory
  // contents (for keeping an EEPROM across runs). The size is kept within
  // kEepromMinSize and kEepromMaxSize.
  size_t eeprom_size = ZAN_EEPROM_SIZE;
  size_t eeprom_protected = ZAN_EEPROM_IDENTITY_SIZE;
  uint16_t admin_code = 0xC0DE;
  std::vector<uint8_t> eeprom_contents;

  size_t serial_buffer_size = 256;
  std::vector<uint32_t> serial_baud = {9600, 115200};  // per port, repeating
};

// A readout window as the latch and exposure commands carry it.
struct Window {
  uint16_t xoffset = 0;
  uint16_t yoffset = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t xbin = 1;
  uint8_t ybin = 1;
};

// One readout: what the camera integrated and which pixels it sends.
struct Exposure {
  enum class Kind : uint8_t { kNormal, kGated, kLatch };
  Kind kind = Kind::kNormal;
  Window requested;
  // Geometry sent: out_width x out_height binned values, row by row, from
  // sensor pixel (x0, y0) on, each summing xbin x ybin sensor pixels.
  uint32_t x0 = 0, y0 = 0;
  uint32_t out_width = 0, out_height = 0;
  uint32_t xbin = 1, ybin = 1;
  uint32_t sensor_width = 0, sensor_height = 0;
  uint32_t frame = 0;   // readouts since power-on or reset; keys the noise
  double since_ms = 0;  // charge collected since (last clear or readout)
  double end_ms = 0;    // readout time on the camera clock
  double light_s = 0;   // seconds of light collected (shutter and gate open)
  double dark_e = 0;    // dark charge of a normal pixel, electrons
  uint16_t flags = 0;
  uint8_t cam_index = 0;
  uint32_t msec = 0;  // exposure time asked for (0 for a latch)

  size_t pixel_count() const { return size_t{out_width} * out_height; }
};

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
  bool cooler_on() const { return cooler_on_; }
  double cooler_set_point_c() const { return wire::temperature_from_wire(cooler_set_point_); }
  uint8_t cooler_status() const;
  bool shutter_open() const { return shutter_open_; }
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
  // Charge collected since the last clear or readout, integrated up to
  // `checkpoint_ms` under the state in force so far.
  struct Accumulator {
    double since_ms = 0;
    double checkpoint_ms = 0;
    double light_s = 0;
    double dark_e = 0;
  };

  void power_on(double now_ms);
  void advance(double now_ms);
  void reject(Rejection reason, const uint8_t* data, size_t length);
  void reply(std::vector<uint8_t> bytes);
  void queue(InMessage message);

  void checkpoint(double now_ms);
  double light_between(double from_ms, double to_ms) const;
  double dark_between(double from_ms, double to_ms) const;
  double temperature_at(double camera_ms) const;
  double cooler_target_c() const;
  void abort_pending();
  void restart_accumulator(double at_ms);
  void rerender_pending();

  void start_exposure(Exposure::Kind kind, uint16_t flags, uint8_t cam_index, const Window& window,
                      uint32_t msec, double now_ms);
  void latch(uint16_t flags, uint8_t cam_index, const Window& window, double now_ms);
  void write_eeprom(uint16_t address, uint16_t admin_code, const uint8_t* data, size_t count,
                    const uint8_t* message, size_t length);

  const SimClock& clock_;
  FirmwareConfig config_;
  std::deque<InMessage> in_queue_;

  SensorParams params_;
  std::vector<uint8_t> eeprom_;
  std::vector<SerialPort> serial_;
  uint8_t tovran_ = 0;

  uint32_t timer_loaded_ = 0;
  double timer_loaded_at_ms_ = 0;

  bool cooler_on_ = false;
  uint16_t cooler_set_point_ = 0;
  double cooler_ref_ms_ = 0;  // temperature_at() ramps from here
  double cooler_ref_c_ = 0;

  bool shutter_open_ = true;
  double shutter_changed_ms_ = -1e300;

  Accumulator accumulator_;
  std::optional<double> gate_origin_ms_;  // set during a gated exposure
  std::optional<Exposure> pending_;       // readout still ahead
  uint64_t pending_tag_ = 0;
  uint64_t next_tag_ = 1;
  double now_ms_ = 0;  // camera time of the command being handled
  uint32_t frame_ = 0;
  std::optional<Exposure> last_exposure_;

  FirmwareStats stats_;
  std::deque<RejectedMessage> rejections_;
};

}  // namespace zansim

// SPDX-License-Identifier: MIT
#include "firmware.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

#include "sky.h"
#include "zan_identity.h"

namespace zansim {
namespace {

// Limits the list of rejected messages that reject() keeps; the counters in stats_ go on past it.
constexpr size_t kMaxRejections = 64;
// A readout beyond this is cut short rather than exhausting memory.
constexpr size_t kMaxReadoutPixels = size_t{1} << 25;

// Multi-byte fields travel low byte first, so the bytes 34 12 read as 0x1234. The readers and
// store16 check no bounds: the caller must know the bytes exist.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void store16(std::vector<uint8_t>& mem, size_t at, uint16_t v) {
  mem[at] = static_cast<uint8_t>(v);
  mem[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Reads ten bytes: four 16-bit values, then one byte for each binning factor. Binning is taken as
// sent; plan() deals with a factor of 0.
Window parse_window(const uint8_t* p) {
  return Window{get16(p), get16(p + 2), get16(p + 4), get16(p + 6), p[8], p[9]};
}

}  // namespace

// The sensor is built from config_ and clock_, and members initialise in declaration order, so
// both must be declared ahead of sensor_.
Firmware::Firmware(const SimClock& clock, FirmwareConfig config)
    : clock_(clock), config_(std::move(config)), sensor_(config_, clock_.now_ms()) {
  // The size is clamped first because the protected range is then cut to the size that results.
  config_.eeprom_size = std::clamp(config_.eeprom_size, kEepromMinSize, kEepromMaxSize);
  config_.eeprom_protected = std::min(config_.eeprom_protected, config_.eeprom_size);
  // Erased cells read 0xFF. Supplied contents shorter than the EEPROM leave the rest that way, and
  // longer ones are cut off at its end.
  eeprom_.assign(config_.eeprom_size, 0xFF);
  if (!config_.eeprom_contents.empty()) {
    std::copy_n(config_.eeprom_contents.begin(),
                std::min(config_.eeprom_contents.size(), eeprom_.size()), eeprom_.begin());
  } else {
    char serial[ZAN_EEPROM_SERIAL_SIZE + 1] = {};
    // The modulo keeps the number to six digits: seed 1234567 gives ZC-234567, seed 42 gives
    // ZC-000042.
    std::snprintf(serial, sizeof serial, "ZC-%06u", static_cast<unsigned>(config_.seed % 1000000));
    zan::identity::write_identity(eeprom_.data(), {config_.model, serial, kFactoryHardwareRevision,
                                                   config_.params.width, config_.params.height});
  }
  power_on(clock_.now_ms());
}

// Power-on state; a reset returns here too. The EEPROM (and with it the
// model number) survives, and so does the sensor's physical temperature:
// the cooler switches off and the sensor drifts back to ambient.
void Firmware::power_on(double now_ms) {
  // Parameters changed by set_camera_params are lost here, and unread serial bytes go with the old
  // ports. The message queue and next_tag_ are left alone, so tags stay distinct across a reset.
  params_ = config_.params;
  serial_.assign(params_.num_serial_ports, SerialPort{});
  for (size_t i = 0; i < serial_.size(); ++i) {
    // A baud list shorter than the port count repeats: with two entries, the third port takes the
    // first one again.
    serial_[i].baud =
        config_.serial_baud.empty() ? 9600 : config_.serial_baud[i % config_.serial_baud.size()];
  }
  tovran_ = config_.tovran_at_power_on;
  timer_loaded_ = 0;
  timer_loaded_at_ms_ = now_ms;
  sensor_.power_on(now_ms);
  // A time this far back makes the shutter count as settled, so shutter_status does not report it
  // moving after power-on.
  shutter_changed_ms_ = -1e300;
  pending_.reset();
  frame_ = 0;
}

// A readout whose exposure has ended is on its way; the sensor collects
// afresh from the end of that exposure.
void Firmware::advance(double now_ms) {
  // The sensor restarts from the planned end, not from the time of this call. If an exposure ended
  // at 5000 ms and the next command comes at 8000 ms, 3000 ms of new charge already count. The end
  // time is copied first because reset() destroys the Exposure that holds it. The pixels stay in
  // in_queue_.
  if (pending_ && now_ms >= pending_->end_ms) {
    const double end = pending_->end_ms;
    pending_.reset();
    sensor_.close_gate(end);
    sensor_.restart(end);
  }
}

void Firmware::reject(Rejection reason, const uint8_t* data, size_t length) {
  ++stats_.rejected[static_cast<size_t>(reason)];
  // The first two bytes of the message are kept for diagnosis, with 0 standing in for a byte that
  // did not arrive, so a null pointer with length 0 is fine here.
  rejections_.push_back(RejectedMessage{reason, length > 0 ? data[0] : uint8_t{0},
                                        length > 1 ? data[1] : uint8_t{0}, length});
  // The oldest entry goes first, leaving the most recent ones.
  if (rejections_.size() > kMaxRejections) rejections_.pop_front();
}

// Keeps in_queue_ sorted by ready time; messages with equal times stay in the order they were
// queued. The search runs from the back, so a reply ready at 1200 goes ahead of pixels already
// queued for 5000.
void Firmware::queue(InMessage message) {
  auto at = in_queue_.end();
  while (at != in_queue_.begin() && std::prev(at)->ready > message.ready) --at;
  in_queue_.insert(at, std::move(message));
}

// A reply is ready at the time of the command and takes a tag of its own, so aborting an exposure
// cannot remove it.
void Firmware::reply(std::vector<uint8_t> bytes) {
  queue(InMessage{std::move(bytes), clock_.real_time_at(now_ms_), next_tag_++});
}

// A clear, a new exposure, a latch or a reset ends the exposure in progress
// without a readout; the charge stays on the sensor until cleared or read.
void Firmware::abort_pending() {
  // advance() has already cleared pending_ for an exposure whose time is up, so only one still
  // running is aborted; finished pixels stay queued.
  if (!pending_) return;
  sensor_.close_gate(now_ms_);
  const uint64_t tag = pending_tag_;
  // Matching by tag removes just this exposure's pixels and leaves replies and earlier readouts in
  // place.
  in_queue_.erase(std::remove_if(in_queue_.begin(), in_queue_.end(),
                                 [tag](const InMessage& m) { return m.tag == tag; }),
                  in_queue_.end());
  pending_.reset();
  ++stats_.aborted_exposures;
}

// Pixels of an ended exposure or a latch that wait in the camera's buffer,
// none of them sent yet; what has started to leave is in the endpoint.
void Firmware::drop_unsent_readouts() {
  in_queue_.erase(std::remove_if(in_queue_.begin(), in_queue_.end(),
                                 [](const InMessage& m) { return m.readout; }),
                  in_queue_.end());
}

// The shutter or the cooler changed while an exposure runs: its pixels,
// already queued for the end of the exposure, are rendered again.
void Firmware::rerender_pending() {
  if (!pending_) return;
  Exposure& e = *pending_;
  // The charge is worked out again for the unchanged end time. Only the bytes of the queued
  // message are replaced, so its tag, ready time and place in the queue still hold, and the frame
  // number that keys the noise stays the same.
  const Charge charge = sensor_.charge_at(e.end_ms);
  e.light_s = charge.light_s;
  e.dark_e = charge.dark_e;
  for (InMessage& m : in_queue_) {
    if (m.tag == pending_tag_) m.bytes = to_bytes(render(e));
  }
  last_exposure_ = e;
}

// ---- Readouts ----

Exposure Firmware::plan(const Window& window) const {
  Exposure e;
  e.requested = window;
  // Binning 0 counts as 1, which also keeps the divisions below from dividing by zero.
  e.xbin = std::max<uint32_t>(1, window.xbin);
  e.ybin = std::max<uint32_t>(1, window.ybin);
  e.sensor_width = params_.width;
  e.sensor_height = params_.height;
  uint32_t width = window.width, height = window.height;
  e.x0 = window.xoffset;
  e.y0 = window.yoffset;
  if (config_.outside_sensor == OutsideSensor::kClip) {
    // The offset is limited before the size, so the subtraction below cannot wrap around: an
    // offset past the edge leaves a width of 0.
    e.x0 = std::min(e.x0, e.sensor_width);
    e.y0 = std::min(e.y0, e.sensor_height);
    width = std::min(width, e.sensor_width - e.x0);
    height = std::min(height, e.sensor_height - e.y0);
  }
  // Integer division drops a partial bin at the edge: 101 pixels at binning 2 give 50 values.
  e.out_width = width / e.xbin;
  e.out_height = height / e.ybin;
  // If either side is empty, both become 0, so an empty readout has one form and yields no pixels.
  if (e.out_width == 0 || e.out_height == 0) e.out_width = e.out_height = 0;
  if (e.out_width > 0 && e.pixel_count() > kMaxReadoutPixels) {
    // Only whole rows are dropped. An unclipped, unbinned 65535 x 65535 window keeps 33554432 /
    // 65535 = 512 rows.
    e.out_height = static_cast<uint32_t>(kMaxReadoutPixels / e.out_width);
  }
  return e;
}

std::vector<uint16_t> Firmware::render(const Exposure& exposure) const {
  return render_sky(config_, exposure);
}

// Pixels go out low byte first, two bytes each, whatever the byte order of the host.
std::vector<uint8_t> Firmware::to_bytes(const std::vector<uint16_t>& pixels) {
  std::vector<uint8_t> bytes(pixels.size() * 2);
  for (size_t i = 0; i < pixels.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(pixels[i]);
    bytes[2 * i + 1] = static_cast<uint8_t>(pixels[i] >> 8);
  }
  return bytes;
}

// ---- Commands ----

// What the firmware adds to each row of the command table: its handler, and
// whether wIndex's low byte must name a serial port the camera has. One
// entry per row, in the table's order.
struct Firmware::Handler {
  // Used by the compile-time order check in handler_for; the lookup itself goes by position.
  wire::Operation operation;
  void (Firmware::*handle)(const Request&);
  bool needs_port = false;
};

// Uses the operation's numeric value as the index into the table, without searching. A new command
// needs its row at the matching position.
auto Firmware::handler_for(wire::Operation operation) -> const Handler& {
  using wire::Operation;
  static constexpr Handler kHandlers[] = {
      {Operation::ClearPixels, &Firmware::clear_pixels},
      {Operation::ExposePixels, &Firmware::expose_pixels},
      {Operation::LatchPixels, &Firmware::latch_pixels},
      {Operation::SetTimer, &Firmware::set_timer},
      {Operation::GetTimer, &Firmware::get_timer},
      {Operation::Reset, &Firmware::reset},
      {Operation::SetCameraParams, &Firmware::set_camera_params},
      {Operation::GetCameraParams, &Firmware::get_camera_params},
      {Operation::SetTovran, &Firmware::set_tovran},
      {Operation::WriteSerialPort, &Firmware::write_serial_port, true},
      {Operation::ReadSerialPort, &Firmware::read_serial_port},
      {Operation::GetSerialPort, &Firmware::get_serial_port},
      {Operation::SetCameraModel, &Firmware::set_camera_model},
      {Operation::GetCameraModel, &Firmware::get_camera_model},
      {Operation::WriteEeprom, &Firmware::write_eeprom},
      {Operation::ReadEeprom, &Firmware::read_eeprom},
      {Operation::ExposePixelsGated, &Firmware::expose_pixels_gated},
      {Operation::GetBuildNumber, &Firmware::get_build_number},
      {Operation::SetCooler, &Firmware::set_cooler},
      {Operation::SetShutter, &Firmware::set_shutter},
      {Operation::GetFirmwareVersion, &Firmware::get_firmware_version},
  };
  static_assert(std::size(kHandlers) == wire::kOperationCount, "a handler for every command");
  // Two swapped rows would still compile and pass the size check, but each command would then run
  // the other's handler; this check stops the build instead.
  static_assert(
      [] {
        for (size_t i = 0; i < std::size(kHandlers); ++i) {
          if (static_cast<size_t>(kHandlers[i].operation) != i) return false;
        }
        return true;
      }(),
      "handlers in the order of the command table");
  return kHandlers[static_cast<size_t>(operation)];
}

// Entry point for each message from the host: it brings the camera up to the present, checks the
// message, then runs one handler. A message that fails a check here is recorded by reject() and
// changes nothing else.
void Firmware::on_out(const uint8_t* data, size_t length) {
  // The handlers take the command's time from now_ms_, so the steps of one command agree on it
  // even while the clock runs on.
  now_ms_ = clock_.now_ms();
  // Must come before the handler: an exposure that has just ended would otherwise still look
  // pending, and a clear or a new exposure would abort it and throw its pixels away.
  advance(now_ms_);
  if (data == nullptr || length < wire::kSetupSize) {
    reject(Rejection::kTooShort, data, data ? length : 0);
    return;
  }
  // The request points into the caller's buffer instead of copying it, so it is valid only during
  // this call and a handler must not keep it.
  const Request request{data[0],
                        data[1],
                        get16(data + 2),
                        get16(data + 4),
                        get16(data + 6),
                        data + wire::kSetupSize,
                        length - wire::kSetupSize,
                        data,
                        length};

  const wire::CommandRow* row = wire::find_command(request.code, request.request_type);
  if (!row) {
    // A code that exists with another request type is told apart from one that does not exist at
    // all.
    reject(wire::code_known(request.code) ? Rejection::kWrongRequestType : Rejection::kUnknownCode,
           data, length);
    return;
  }
  // A fixed payload must match the table's size exactly. For the other commands the length field
  // must equal the payload size, or just its low byte: a 300-byte payload passes with 300 or with
  // 44.
  const bool length_ok = row->payload == wire::Payload::kFixed
                             ? request.payload_size == row->payload_size
                             : (request.length == request.payload_size ||
                                request.length == (request.payload_size & 0xFF));
  if (!length_ok) {
    reject(Rejection::kBadLength, data, length);
    return;
  }
  const Handler& handler = handler_for(row->operation);
  // write_serial_port indexes serial_ without a check and relies on this one. The two reading
  // handlers cope with a missing port themselves and so do not ask for it.
  if (handler.needs_port && request.low_index() >= serial_.size()) {
    reject(Rejection::kNoSuchPort, data, length);
    return;
  }
  // Counted once the general checks have passed; write_eeprom can still reject the message
  // afterwards.
  auto& counts =
      request.request_type == wire::kHostToDevice ? stats_.to_camera : stats_.from_camera;
  ++counts[request.code];
  (this->*handler.handle)(request);
}

// ---- Exposure and readout ----

void Firmware::clear_pixels(const Request&) {
  // A clear discards the running exposure and also finished readouts still waiting. A new exposure
  // or a latch calls only abort_pending, so finished pixels survive those.
  abort_pending();
  drop_unsent_readouts();
  // abort_pending closes the gate only when an exposure was running; this covers the other case.
  sensor_.close_gate(now_ms_);
  sensor_.restart(now_ms_);
}

void Firmware::expose_pixels(const Request& request) {
  start_exposure(Exposure::Kind::kNormal, request);
}

void Firmware::expose_pixels_gated(const Request& request) {
  start_exposure(Exposure::Kind::kGated, request);
}

// An exposure does not clear the sensor: what it reads out includes the
// charge collected since the last clear or readout before it.
void Firmware::start_exposure(Exposure::Kind kind, const Request& request) {
  const double now_ms = now_ms_;
  // The exposure time follows the window in the payload, as 32 bits in milliseconds.
  const uint32_t msec = get32(request.payload + wire::kWindowPayloadSize);
  abort_pending();
  sensor_.checkpoint(now_ms);
  Exposure e = plan(parse_window(request.payload));
  e.kind = kind;
  e.flags = request.value;
  e.cam_index = request.low_index();
  e.msec = msec;
  // An exposure that is later aborted has still used up its frame number.
  e.frame = frame_++;
  e.end_ms = now_ms + msec;
  // The gate must open before charge_at looks ahead to the end, or the light of a gated exposure
  // would be worked out with the gate still shut.
  if (kind == Exposure::Kind::kGated) sensor_.open_gate(now_ms);
  const Charge charge = sensor_.charge_at(e.end_ms);
  e.since_ms = charge.since_ms;
  e.light_s = charge.light_s;
  e.dark_e = charge.dark_e;
  // The timer shows the exposure time left.
  timer_loaded_ = msec;
  timer_loaded_at_ms_ = now_ms;
  // The tag ties pending_ to its queued message; abort_pending and rerender_pending find the
  // pixels by it.
  pending_tag_ = next_tag_++;
  queue(InMessage{to_bytes(render(e)), clock_.real_time_at(e.end_ms), pending_tag_, true});
  pending_ = e;
  last_exposure_ = e;
  ++stats_.readouts;
}

// Reads out what the sensor holds at this moment, with no exposure time. pending_ stays empty and
// the timer is untouched, so later shutter or cooler changes do not alter these pixels.
void Firmware::latch_pixels(const Request& request) {
  abort_pending();
  sensor_.checkpoint(now_ms_);
  Exposure e = plan(parse_window(request.payload));
  e.kind = Exposure::Kind::kLatch;
  e.flags = request.value;
  e.cam_index = request.low_index();
  e.frame = frame_++;
  const Charge charge = sensor_.charge_at(now_ms_);
  e.since_ms = charge.since_ms;
  e.end_ms = now_ms_;
  e.light_s = charge.light_s;
  e.dark_e = charge.dark_e;
  queue(InMessage{to_bytes(render(e)), clock_.real_time_at(now_ms_), next_tag_++, true});
  last_exposure_ = e;
  ++stats_.readouts;
  // Comes after charge_at, since reading out empties the sensor; the other way round, the latch
  // would see no charge.
  sensor_.restart(now_ms_);
}

// Loads the same countdown that an exposure loads with its own time, so the later of the two wins.
// The end of a running exposure does not move.
void Firmware::set_timer(const Request& request) {
  timer_loaded_ = get32(request.payload);
  timer_loaded_at_ms_ = now_ms_;
}

void Firmware::get_timer(const Request&) {
  std::vector<uint8_t> answer;
  put32(answer, timer_ms());
  reply(std::move(answer));
}

// ---- Reset, identity ----

void Firmware::reset(const Request&) {
  // Must run before power_on, which clears pending_ itself: after that, abort_pending would return
  // early and the aborted exposure would go uncounted.
  abort_pending();
  drop_unsent_readouts();
  power_on(now_ms_);
}

// The model number lives in the EEPROM, so it outlasts a reset.
void Firmware::set_camera_model(const Request& request) {
  // Written straight into the EEPROM image, so model() and read_eeprom see the new number at once.
  store16(eeprom_, ZAN_EEPROM_MODEL_OFFSET, request.value);
}

void Firmware::get_camera_model(const Request&) {
  std::vector<uint8_t> answer;
  put16(answer, model());
  reply(std::move(answer));
}

void Firmware::get_build_number(const Request&) {
  std::vector<uint8_t> answer;
  put16(answer, config_.build_number);
  reply(std::move(answer));
}

void Firmware::get_firmware_version(const Request&) {
  std::vector<uint8_t> answer;
  put32(answer, config_.firmware_version);
  reply(std::move(answer));
}

// ---- Parameter record ----

// Bit depth, port count and capabilities are the hardware's own.
void Firmware::set_camera_params(const Request& request) {
  const uint8_t* payload = request.payload;
  params_.hfront_porch = payload[0];
  params_.hback_porch = payload[1];
  params_.width = get16(payload + 2);
  params_.vfront_porch = payload[4];
  params_.vback_porch = payload[5];
  params_.height = get16(payload + 6);
  params_.pix_width_88 = get16(payload + 8);
  params_.pix_height_88 = get16(payload + 10);
  params_.color_matrix = get16(payload + 12);
  params_.vclk_delay = payload[14];
}

// The answer is 17 bytes and is not the mirror of what set_camera_params reads: after color_matrix
// come bit depth, port count and capabilities, and vclk_delay is not reported.
void Firmware::get_camera_params(const Request&) {
  std::vector<uint8_t> answer = {params_.hfront_porch, params_.hback_porch};
  put16(answer, params_.width);
  answer.push_back(params_.vfront_porch);
  answer.push_back(params_.vback_porch);
  put16(answer, params_.height);
  put16(answer, params_.pix_width_88);
  put16(answer, params_.pix_height_88);
  put16(answer, params_.color_matrix);
  answer.push_back(params_.bits_per_pixel);
  answer.push_back(params_.num_serial_ports);
  answer.push_back(params_.extra_caps);
  reply(std::move(answer));
}

// ---- Cooler, shutter, TOVRAN ----

void Firmware::set_cooler(const Request& request) {
  // The query value skips the change and the new rendering but still gets the temperature and
  // status below.
  if (request.value != ZAN_COOLER_QUERY_SET_POINT) {
    sensor_.set_cooler(request.low_index() != 0, request.value, now_ms_);
    rerender_pending();
  }
  std::vector<uint8_t> answer;
  put16(answer, wire::temperature_to_wire(sensor_.temperature_at(now_ms_)));
  answer.push_back(cooler_status());
  reply(std::move(answer));
}

// Any other high byte leaves the shutter as it is and just reports.
void Firmware::set_shutter(const Request& request) {
  const uint16_t asked = request.value & wire::kShutterRequestMask;
  const bool open = asked == wire::kShutterOpenRequest    ? true
                    : asked == wire::kShutterCloseRequest ? false
                                                          : sensor_.shutter_open();
  // Asking for the state the shutter is already in does nothing, so it neither restarts the travel
  // time nor renders a running exposure again.
  if (open != sensor_.shutter_open()) {
    sensor_.set_shutter(open, now_ms_);
    shutter_changed_ms_ = now_ms_;
    rerender_pending();
  }
  std::vector<uint8_t> answer;
  put16(answer, shutter_status());
  reply(std::move(answer));
}

// Only the low byte counts: 0x01FF stores 0xFF.
void Firmware::set_tovran(const Request& request) { tovran_ = static_cast<uint8_t>(request.value); }

// ---- Serial ports ----

// The ports loop back: what is written becomes readable at once.
void Firmware::write_serial_port(const Request& request) {
  SerialPort& port = serial_[request.low_index()];
  if ((request.value & 0xFF) != 0) port.buffer.clear();  // flush drops unread bytes first
  for (size_t i = 0; i < request.payload_size; ++i) {
    // When the buffer is full, the new bytes are lost and the waiting ones stay. With room for
    // 1024 and 1000 waiting, a write of 30 keeps 24 and adds 6 overruns to both the port and the
    // totals.
    if (port.buffer.size() < config_.serial_buffer_size) {
      port.buffer.push_back(request.payload[i]);
    } else {
      ++port.overruns;
      ++stats_.serial_overruns;
    }
  }
}

// A missing port, like an empty one, answers with no bytes.
void Firmware::read_serial_port(const Request& request) {
  std::vector<uint8_t> answer;
  if (request.low_index() < serial_.size()) {
    std::deque<uint8_t>& buffer = serial_[request.low_index()].buffer;
    // The host asks for up to this many bytes and may get fewer; what is returned leaves the
    // buffer, oldest first.
    const size_t n = std::min<size_t>(request.length, buffer.size());
    answer.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
  reply(std::move(answer));
}

// A missing port or an unknown property reads 0.
void Firmware::get_serial_port(const Request& request) {
  uint32_t v = 0;
  if (request.low_index() < serial_.size()) {
    const SerialPort& port = serial_[request.low_index()];
    switch (request.value) {
      case ZAN_SERIAL_BYTES_WAITING:
        v = static_cast<uint32_t>(port.buffer.size());
        break;
      case ZAN_SERIAL_BAUD_HUNDREDS:
        v = port.baud / 100;
        break;
      case ZAN_SERIAL_BUFFER_FREE:
        // Cannot go below zero, because write_serial_port stops adding bytes at this size.
        v = static_cast<uint32_t>(config_.serial_buffer_size - port.buffer.size());
        break;
      case ZAN_SERIAL_BUFFER_SIZE:
        v = static_cast<uint32_t>(config_.serial_buffer_size);
        break;
      case ZAN_SERIAL_OVERRUNS:
        v = port.overruns;
        break;
      default:
        break;
    }
  }
  std::vector<uint8_t> answer;
  // Values too large for the 16-bit answer stop at 65535 instead of wrapping: 70000 overruns read
  // as 65535, not 4464.
  put16(answer, static_cast<uint16_t>(std::min<uint32_t>(v, 0xFFFF)));
  reply(std::move(answer));
}

// ---- EEPROM ----

// Address in wValue, admin code in wIndex.
void Firmware::write_eeprom(const Request& request) {
  const uint16_t address = request.value;
  const size_t count = request.payload_size;
  // An empty write is ignored before the range check, so it is not rejected whatever its address.
  if (count == 0) return;
  // The sum is made in size_t, because in 16 bits address 0xFFFF plus 2 would wrap to 1 and pass.
  if (size_t{address} + count > eeprom_.size()) {
    reject(Rejection::kEepromRange, request.message, request.message_size);
    return;
  }
  // Testing the first address is enough: a write runs upward, so one that starts at or above the
  // protected range cannot reach into it.
  if (address < config_.eeprom_protected && request.index != config_.admin_code) {
    reject(Rejection::kEepromProtected, request.message, request.message_size);
    return;
  }
  std::copy_n(request.payload, count, eeprom_.begin() + address);
}

// A read past the end answers with the bytes up to the end.
void Firmware::read_eeprom(const Request& request) {
  // With 256 bytes, a read of 16 at address 250 returns 6. A start past the end puts both limits
  // at the end, and the answer is empty.
  const size_t from = std::min<size_t>(request.value, eeprom_.size());
  const size_t to = std::min<size_t>(size_t{request.value} + request.length, eeprom_.size());
  reply(std::vector<uint8_t>(eeprom_.begin() + static_cast<std::ptrdiff_t>(from),
                             eeprom_.begin() + static_cast<std::ptrdiff_t>(to)));
}

// ---- Accessors ----

uint16_t Firmware::model() const { return get16(&eeprom_[ZAN_EEPROM_MODEL_OFFSET]); }

double Firmware::sensor_temperature_c() const { return sensor_.temperature_at(clock_.now_ms()); }

uint8_t Firmware::cooler_status() const {
  // With the cooler off the other bits are not worked out, so the status is plain 0.
  if (!sensor_.cooler_on()) return 0;
  const double set_c = wire::temperature_from_wire(sensor_.cooler_set_point());
  uint8_t status = ZAN_COOLER_ON;
  if (std::abs(sensor_temperature_c() - set_c) <= wire::kCoolerAtSetPointCelsius)
    status |= ZAN_COOLER_AT_SET_POINT;
  // The sensor's own target is compared with the requested set point; a difference means the
  // sensor is steering to another temperature than the one asked for.
  if (sensor_.cooler_target_c() != set_c) status |= ZAN_COOLER_SET_POINT_OUT_OF_REACH;
  return status;
}

uint16_t Firmware::shutter_status() const {
  uint16_t status = ZAN_SHUTTER_FITTED;
  if (sensor_.shutter_open()) status |= ZAN_SHUTTER_OPEN;
  // The open bit shows the new state as soon as the command is handled, while the moving bit stays
  // on until the travel time has passed.
  if (clock_.now_ms() - shutter_changed_ms_ < config_.shutter_travel_ms)
    status |= ZAN_SHUTTER_MOVING;
  return status;
}

uint32_t Firmware::timer_ms() const {
  // Whole milliseconds count: loaded with 1000, the timer reads 750 after 250.7 ms.
  const double elapsed = std::floor(clock_.now_ms() - timer_loaded_at_ms_);
  // Written as a negation so that a NaN is caught as well as a load time ahead of the clock; both
  // show the full loaded value.
  if (!(elapsed >= 0)) return timer_loaded_;
  // The comparison comes before the cast, so the elapsed time always fits in 32 bits and the
  // countdown stops at 0 instead of wrapping.
  return elapsed >= timer_loaded_ ? 0 : timer_loaded_ - static_cast<uint32_t>(elapsed);
}

size_t Firmware::serial_waiting(size_t port) const {
  return port < serial_.size() ? serial_[port].buffer.size() : 0;
}

// pending_ is cleared only when the next message arrives, so the end time must be compared with
// the clock here too.
bool Firmware::exposure_pending() const { return pending_ && clock_.now_ms() < pending_->end_ms; }

}  // namespace zansim

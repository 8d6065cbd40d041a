// SPDX-License-Identifier: MIT
// zansdk_session.hpp: a camera session, the one every program runs. A
// `zansdk::Session` owns one open camera and knows what a program must know
// to take pictures with it: which camera a user means, its identity and
// serial number, the cooler in degrees Celsius, the shutter for each kind of
// frame, how fast the camera's clock runs, and an exposure's life: start,
// time left, readout into the caller's memory, abort. Part of the C++ layer
// (zansdk.hpp).
//
// Threads: camera transfers are serialised inside. While one thread reads a
// frame, others may ask exposure_remaining() and request_abort() without
// waiting for it; a call that needs the camera's answer throws Error with
// ZAN_ERROR_BUSY while an exposure's pixels are due.
#ifndef ZANSDK_SESSION_HPP
#define ZANSDK_SESSION_HPP

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zansdk.hpp"
#include "zansdk_devices.hpp"

namespace zansdk {

// What an exposure is asked to be.
struct ExposureRequest {
  Window window;  // from plan_frame
  uint32_t msec = 0;
  FrameType type = FrameType::light;
  bool gated = false;
};

// How a frame is read.
struct ReadOptions {
  // The most the whole readout may take from the call, the rest of the
  // exposure included; none: the rest of the exposure plus kReadoutAllowance.
  std::optional<std::chrono::milliseconds> timeout;
  // The readout is read in slices this long, each read at most
  // kReadPiecePixels; `progress` is called after each, so a program can
  // show progress and stop.
  std::chrono::milliseconds slice{100};
  // Pixels arrived so far and in all; returns false to stop: the exposure is
  // then aborted and read_frame returns false.
  std::function<bool(size_t done, size_t total)> progress;
};

// The most pixels one read of a frame asks for: the library's own transfer
// (ZANSDK_READ_TRANSFER_BYTES), so that a frame costs no more transfers than one zanReadPixels,
// while progress and a stop come after each piece even when the camera
// sends faster than a slice.
constexpr size_t kReadPiecePixels = ZANSDK_READ_TRANSFER_BYTES / sizeof(uint16_t);

// How old, on the camera's clock, a temperature the session read may be and
// still stand for the start of an exposure (the frame's CCD-TEMP): a cooled
// sensor moves a small fraction of a degree in that time, and frames taken
// back to back need not each wait for a cooler exchange before they begin.
constexpr auto kFreshTemperature = std::chrono::seconds(1);

// What a readout may take beyond the exposure: a slow camera's whole
// frame, and a clock that runs a little slower than measured.
inline std::chrono::milliseconds readout_allowance(size_t pixels, uint32_t exposure_host_ms) {
  // 10 s, the frame at 1 MB/s, a fifth of the exposure.
  return std::chrono::milliseconds(10000 + static_cast<int64_t>(pixels) * 2 / 1000 +
                                   exposure_host_ms / 5);
}

class Session {
 public:
  using Clock = std::chrono::steady_clock;
  // A span of the camera's clock, in milliseconds; seconds convert alike.
  using CameraTime = std::chrono::duration<double, std::milli>;

  // Takes the camera over and reads its identity, parameter record and
  // serial number. Throws Error.
  explicit Session(Camera camera)
      : camera_(std::move(camera)),
        identity_(camera_.identity()),
        params_(camera_.params()),
        serial_(camera_.serial_number(params_)) {}

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Aborts a pending exposure (its pixels read away), then closes.
  ~Session() {
    try {
      abort_exposure();
    } catch (...) {
      // The camera may be gone; closing is all that is left.
    }
  }

  // The camera that `selector` names: an index in zanOpen's order ("0" the
  // first), or a serial number. The other cameras are closed again; a
  // camera that another program (or another handle of this one) holds is
  // skipped without harm. Throws Error: ZAN_ERROR_NOT_FOUND with the
  // reason (no_camera_reason) when there is none, ZAN_ERROR_IO with
  // in_use() when the one named is held elsewhere.
  static std::unique_ptr<Session> open(const std::string& selector = "0") {
    std::vector<Camera> cameras = discover();
    if (cameras.empty()) throw Error("zanOpen", no_camera_reason(), ZAN_ERROR_NOT_FOUND);
    const bool is_index =
        !selector.empty() && selector.find_first_not_of("0123456789") == std::string::npos;
    if (is_index) {
      const size_t index = selector.size() > 3 ? SIZE_MAX : std::stoul(selector);
      if (index >= cameras.size())
        throw Error("zanOpen",
                    ("camera " + selector + " not found: " + std::to_string(cameras.size()) +
                     " camera(s) attached"),
                    ZAN_ERROR_NOT_FOUND);
      if (cameras[index].in_use()) throw in_use_error(selector);
      return std::make_unique<Session>(std::move(cameras[index]));
    }
    size_t busy = 0;
    for (Camera& camera : cameras) {
      if (camera.in_use()) {
        ++busy;
        continue;
      }
      auto session = std::make_unique<Session>(std::move(camera));
      if (session->serial() == selector) return session;
    }
    throw Error("zanOpen",
                ("no camera with serial number '" + selector + "' among the " +
                 std::to_string(cameras.size()) + " attached" +
                 (busy ? " (" + std::to_string(busy) + " in use by another program)" : "")),
                ZAN_ERROR_NOT_FOUND);
  }

  // Every attached camera in zanOpen's order: a session for each that can
  // be used, nullptr for one that another program holds. Empty when none is
  // attached (no_camera_reason says why).
  static std::vector<std::unique_ptr<Session>> open_all() {
    std::vector<Camera> cameras = discover();
    std::vector<std::unique_ptr<Session>> sessions;
    for (Camera& camera : cameras) {
      if (camera.in_use()) {
        sessions.emplace_back();
        continue;
      }
      try {
        sessions.push_back(std::make_unique<Session>(std::move(camera)));
      } catch (const Error& error) {
        if (!error.in_use()) throw;
        sessions.emplace_back();
      }
    }
    return sessions;
  }

  // The camera, for what the session does not cover (serial ports, EEPROM,
  // the parameter record). Serialise with the session through io_lock().
  const Camera& camera() const noexcept { return camera_; }
  [[nodiscard]] std::unique_lock<std::mutex> io_lock() const {
    return std::unique_lock<std::mutex>(io_);
  }
  // The pending-exposure guard: throws Error(ZAN_ERROR_BUSY), saying that
  // `what` must wait, while an exposure's pixels are still to be read. The
  // session's own calls apply it; a caller applies it, holding io_lock(),
  // before a command of its own on camera() whose effect must not come
  // before the pixels (a parameter record, an EEPROM write that it reads
  // back).
  void refuse_while_pending(const char* what) const {
    std::lock_guard<std::mutex> state(state_);
    if (pending_)
      throw Error("zansdk",
                  (std::string(what) +
                   " is not possible while an exposure is pending: its pixels would be taken "
                   "for the answer; read the frame or abort the exposure first"),
                  ZAN_ERROR_BUSY);
  }

  // The camera's transfer lock for a call that needs an answer. The
  // pending-exposure check comes first, so that such a call throws
  // ZAN_ERROR_BUSY at once rather than waiting out another thread's readout,
  // and again once the lock is held, for an exposure started meanwhile.
  [[nodiscard]] std::unique_lock<std::mutex> lock_io_unless_pending(const char* what) const {
    refuse_while_pending(what);
    std::unique_lock<std::mutex> io(io_);
    refuse_while_pending(what);
    return io;
  }

  // ---- Identity, read when the session began ----
  const Identity& identity() const noexcept { return identity_; }
  // The parameter record as last read (refresh_params reads it again).
  const Params& params() const noexcept { return params_; }
  // Other threads read the record without a lock (capabilities, pixel
  // sizes): it is written only when the camera's record changed.
  const Params& refresh_params() {
    const auto io = lock_io_unless_pending("reading the parameter record");
    const Params record = camera_.params();
    if (!same_record(record, params_)) params_ = record;
    return params_;
  }
  // "" when the camera has no EEPROM identity block.
  const std::string& serial() const noexcept { return serial_; }
  std::string firmware() const { return firmware_text(identity_.firmware_version); }
  std::string instrument() const { return instrument_name(identity_.model); }
  bool has_cooler() const noexcept { return params_.extra_caps & ZAN_CAP_COOLER; }
  bool has_shutter() const noexcept { return params_.extra_caps & ZAN_CAP_SHUTTER; }
  bool has_gated_exposure() const noexcept { return params_.extra_caps & ZAN_CAP_GATED_EXPOSURE; }
  bool has_eeprom() const noexcept { return params_.extra_caps & ZAN_CAP_EEPROM; }
  double pixel_width_um() const { return pixel_size_um(params_.pix_width); }
  double pixel_height_um() const { return pixel_size_um(params_.pix_height); }

  // The window and binning rule (plan_frame) on this camera's sensor.
  FramePlan plan(const WindowRequest& request) const { return plan_frame(params_, request); }

  // ---- Clock ----
  // Camera milliseconds per host millisecond (Camera::measure_clock_rate),
  // measured once, at the first call or exposure.
  double clock_rate(const Wait& wait = sleep_wait) {
    if (clock_rate_) return *clock_rate_;
    const auto io = lock_io_unless_pending("measuring the camera's clock");
    clock_rate_ = camera_.measure_clock_rate(wait);
    return *clock_rate_;
  }
  // How long `camera_time` of the camera's clock lasts on the host's, at
  // clock_rate(wait). Pass seconds or milliseconds alike.
  Clock::duration to_host_clock(CameraTime camera_time, const Wait& wait = sleep_wait) {
    return host_duration(camera_time, clock_rate(wait));
  }

  // ---- Cooler ----
  // Each throws Error(ZAN_ERROR_NOT_SUPPORTED) on a camera without a cooler.
  CoolerState cooler() const {
    need(has_cooler(), "cooler");
    const auto io = lock_io_unless_pending("reading the cooler");
    return note_cooler(camera_.cooler());
  }
  double temperature() const { return cooler().celsius; }
  // Regulates to `celsius` (std::invalid_argument outside
  // kLowestSetPointC to kHighestSetPointC or not finite).
  CoolerState set_cooler(double celsius) {
    need(has_cooler(), "cooler");
    const uint16_t wire = set_point_to_wire(celsius);
    (void)wire;  // checked before anything is sent
    const auto io = lock_io_unless_pending("setting the cooler");
    const CoolerState state = note_cooler(camera_.set_cooler(celsius));
    std::lock_guard<std::mutex> lock(state_);
    set_point_ = celsius;
    return state;
  }
  CoolerState cooler_off() {
    need(has_cooler(), "cooler");
    const auto io = lock_io_unless_pending("switching the cooler off");
    const CoolerState state = note_cooler(camera_.cooler_off());
    std::lock_guard<std::mutex> lock(state_);
    set_point_.reset();
    return state;
  }
  // The set point this session sent, while the cooler is on by its command;
  // a cooler found on has a set point nobody here knows.
  std::optional<double> set_point() const {
    std::lock_guard<std::mutex> state(state_);
    return set_point_;
  }

  // ---- Shutter ----
  // Opens or closes the shutter and waits until it settles
  // (Camera::move_shutter). Throws Error(ZAN_ERROR_NOT_SUPPORTED) without a
  // shutter.
  void move_shutter(bool open, const Wait& wait = sleep_wait) {
    need(has_shutter(), "shutter");
    const auto io = lock_io_unless_pending("moving the shutter");
    const uint16_t status = camera_.move_shutter(open, wait);
    std::lock_guard<std::mutex> state(state_);
    shutter_open_ = (status & ZAN_SHUTTER_OPEN) != 0;
  }
  // The shutter as last moved by this session; none before the first move.
  std::optional<bool> shutter_open() const {
    std::lock_guard<std::mutex> state(state_);
    return shutter_open_;
  }

  // ---- Exposure ----
  // Whether this camera can take `request`, without a transfer, so that a
  // program can refuse it before changing anything (a cooler to wait for):
  // a dark or bias frame needs a shutter, a gated one the gate, a bias frame
  // has no exposure time. Throws std::invalid_argument for a request that
  // cannot be, Error(ZAN_ERROR_NOT_SUPPORTED) for one this camera cannot take.
  void check_request(const ExposureRequest& request) const {
    if (request.window.pixel_count() == 0 || request.window.xbin < 1 || request.window.ybin < 1)
      throw std::invalid_argument("the window holds no pixel: plan it with plan()");
    if (request.type == FrameType::bias && request.msec != 0)
      throw std::invalid_argument("a bias frame has no exposure time");
    if (!shutter_open_for(request.type) && !has_shutter())
      throw Error("zanExposePixels", "this camera has no shutter for a dark frame",
                  ZAN_ERROR_NOT_SUPPORTED);
    if (request.gated && !has_gated_exposure())
      throw Error("zanExposePixelsGated", "this camera has no gated exposure",
                  ZAN_ERROR_NOT_SUPPORTED);
  }

  // Starts an exposure: checks the request (check_request), moves the
  // shutter for the frame type, reads the sensor's temperature (unless this
  // session read it within kFreshTemperature of the camera's clock), clears
  // the camera and sends the exposure. Its pixels are then read with
  // read_frame, or dropped with abort_exposure. Throws as check_request
  // does, and Error for the camera's failures (ZAN_ERROR_BUSY while another
  // exposure is pending).
  void start_exposure(const ExposureRequest& request, const Wait& wait = sleep_wait) {
    check_request(request);
    const bool dark = !shutter_open_for(request.type);
    const double rate = clock_rate(wait);
    const auto io = lock_io_unless_pending("starting an exposure");
    Pending pending;
    pending.request = request;
    pending.facts.msec = request.msec;
    pending.facts.window = request.window;
    pending.facts.pixel_width_um = pixel_width_um();
    pending.facts.pixel_height_um = pixel_height_um();
    pending.facts.type = request.type;
    pending.facts.gated = request.gated;
    pending.facts.model = identity_.model;
    pending.facts.serial = serial_;
    if (has_shutter() && shutter_open() != std::optional<bool>(!dark)) {
      const uint16_t status = camera_.move_shutter(!dark, wait);
      std::lock_guard<std::mutex> state(state_);
      shutter_open_ = (status & ZAN_SHUTTER_OPEN) != 0;
    }
    if (has_cooler()) {
      std::optional<CoolerState> cooler = fresh_cooler(rate);
      if (!cooler) cooler = note_cooler(camera_.cooler());
      pending.facts.ccd_temp_c = cooler->celsius;
      if (cooler->on) pending.facts.set_point_c = set_point();
    }
    camera_.clear();
    pending.facts.date_obs = utc_iso(std::chrono::system_clock::now());
    pending.started = Clock::now();
    pending.facts.started = pending.started;
    pending.predicted_end =
        pending.started + host_duration(std::chrono::milliseconds(request.msec), rate);
    {
      std::lock_guard<std::mutex> state(state_);
      pending_ = pending;
      abort_requested_ = false;
    }
    try {
      camera_.expose(request.window, request.msec,
                     request.gated ? ExposureMode::gated : ExposureMode::normal);
    } catch (...) {
      std::lock_guard<std::mutex> state(state_);
      pending_.reset();
      throw;
    }
  }

  // Whether an exposure was started and its pixels are not yet read.
  bool exposure_pending() const {
    std::lock_guard<std::mutex> state(state_);
    return pending_.has_value();
  }
  // The request of the pending exposure, if any.
  std::optional<ExposureRequest> pending_request() const {
    std::lock_guard<std::mutex> state(state_);
    if (!pending_) return std::nullopt;
    return pending_->request;
  }

  // Seconds (host clock) until the pending exposure ends; 0 once it has
  // ended or when none is pending. Well before the predicted end it asks
  // the camera's timer (the answer cannot be pixel bytes yet) and corrects
  // the prediction; near the end, or while another thread reads the frame,
  // it only predicts.
  double exposure_remaining() {
    std::unique_lock<std::mutex> state(state_);
    if (!pending_) return 0.0;
    const Clock::time_point now = Clock::now();
    if (!reading_ && askable_left(now) > Clock::duration::zero()) {
      std::unique_lock<std::mutex> io(io_, std::try_to_lock);
      if (io.owns_lock()) {
        const uint32_t msec = pending_->request.msec;
        state.unlock();
        const Clock::time_point asked = Clock::now();
        const uint32_t left = camera_.exposure_timer();
        const LONG code = zanGetLastError();
        const Clock::time_point answered = Clock::now();
        state.lock();
        if (code != ZAN_SUCCESS) fail_pending_query(code);
        if (pending_ && left <= msec) {
          refine_clock_rate(*pending_, asked, answered, left);
          pending_->predicted_end =
              asked + (answered - asked) / 2 +
              host_duration(std::chrono::milliseconds(left), clock_rate_.value_or(1.0));
        }
      }
    }
    if (!pending_) return 0.0;
    return std::max(0.0,
                    std::chrono::duration<double>(pending_->predicted_end - Clock::now()).count());
  }

  // Seconds (host clock) for which exposure_remaining() still asks the
  // camera's timer (unless another thread is reading the frame, when it asks
  // nothing): 0 once the pending exposure is in its last moments (its pixels
  // may be on their way), when pixels have come, or when none is pending.
  // A program that watches for a camera gone silent asks once more just
  // before then: after it, silence is known only once the readout's time is
  // up.
  double exposure_askable_seconds() const {
    std::lock_guard<std::mutex> state(state_);
    if (!pending_) return 0.0;
    return std::max(0.0, std::chrono::duration<double>(askable_left(Clock::now())).count());
  }

  // Reads the pending exposure's pixels into `pixels` (room for exactly the
  // window's pixel_count()), straight from the camera, in slices of
  // options.slice under the time limit options.timeout. Returns true with
  // the frame complete (last_frame() then describes it); false when
  // options.progress or request_abort() stopped it (the exposure is then
  // aborted and the camera clear). Once the first pixels have come, the
  // camera's time limit (Camera::time_limit, when it has one) holds between
  // two pieces as for any answer: a camera that stops sending part-way is
  // known then, not when the whole readout's time is up. Throws Error:
  // ZAN_ERROR_TIMEOUT when either time ran out, ZAN_ERROR_INCOMPLETE for a
  // short readout, the transfer's cause otherwise (an I/O error on a camera
  // that is gone reads as ZAN_ERROR_NO_DEVICE); the camera is cleared after
  // each but an unplug.
  bool read_frame(uint16_t* pixels, size_t count, const ReadOptions& options = {}) {
    std::lock_guard<std::mutex> io(io_);
    Pending pending;
    {
      std::lock_guard<std::mutex> state(state_);
      if (!pending_)
        throw std::logic_error("no exposure is pending: start one with start_exposure");
      if (count != pending_->request.window.pixel_count())
        throw std::invalid_argument("the buffer must hold the window's " +
                                    std::to_string(pending_->request.window.pixel_count()) +
                                    " pixels, not " + std::to_string(count));
      pending = *pending_;
      reading_ = true;
    }
    struct Reading {
      Session& session;
      ~Reading() {
        std::lock_guard<std::mutex> state(session.state_);
        session.reading_ = false;
      }
    } reading{*this};
    const Clock::time_point start = Clock::now();
    const auto limit =
        options.timeout.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(std::max(
                                     Clock::duration::zero(), pending.predicted_end - start)) +
                                 readout_allowance(count, host_ms(pending.request.msec)));
    const Clock::time_point deadline = start + limit;
    // The caller's limit for an answer, before the slices change it.
    const auto gap_limit = std::chrono::milliseconds(camera_.time_limit());
    Clock::time_point last_pixels = start;
    size_t done = 0;
    const uint32_t slice_ms = static_cast<uint32_t>(std::max<int64_t>(1, options.slice.count()));
    while (done < count) {
      if (abort_requested_ || (options.progress && !options.progress(done, count))) {
        abort_locked(done > 0);
        return false;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        abort_locked(true);
        char text[160];
        std::snprintf(text, sizeof text,
                      "no image from the camera within %.1f s; the exposure was cleared",
                      static_cast<double>(limit.count()) / 1000.0);
        throw Error("ReadFile", text, ZAN_ERROR_TIMEOUT);
      }
      Camera::ReadResult result;
      const size_t piece = std::min(count - done, kReadPiecePixels);
      {
        Camera::TimeLimit time_limit(
            camera_, std::min<uint32_t>(slice_ms, static_cast<uint32_t>(left.count())));
        result = camera_.read_some(pixels + done, piece);
      }
      done += result.pixels;
      if (result.pixels) {
        note_received(done);
        last_pixels = Clock::now();
      }
      if (result.ok) {
        // A zero-length packet an earlier answer left: the pixels follow.
        if (result.pixels == 0 && done == 0) continue;
        if (result.pixels == piece && done < count) continue;
        if (done < count) {
          finish_pending();
          throw Error("ReadFile",
                      ("short readout: the camera sent " + std::to_string(done) + " of the " +
                       std::to_string(count) + " pixels of the window"),
                      ZAN_ERROR_INCOMPLETE);
        }
        break;
      }
      if (result.code == ZAN_ERROR_TIMEOUT) {
        if (done == 0 || gap_limit.count() == 0 || Clock::now() - last_pixels < gap_limit) continue;
        abort_locked(true);
        char text[200];
        std::snprintf(text, sizeof text,
                      "the camera stopped sending the image after %zu of its %zu pixels (none "
                      "for %.1f s); the exposure was cleared",
                      done, count, static_cast<double>(gap_limit.count()) / 1000.0);
        throw Error("ReadFile", text, ZAN_ERROR_TIMEOUT);
      }
      fail_readout(result.code);
    }
    if (options.progress) (void)options.progress(done, count);
    std::lock_guard<std::mutex> state(state_);
    last_frame_ = pending.facts;
    pending_.reset();
    return true;
  }

  // Stops the pending exposure: clears the camera; pixels already on their
  // way are read away (more than one transfer's worth: before the next
  // exchange, so that a program about to exit does not wait for them), and
  // the next answer is the camera's own.
  // From another thread while read_frame runs, read_frame does it within a
  // slice and returns false. Does nothing when no exposure is pending.
  void abort_exposure() {
    {
      std::lock_guard<std::mutex> state(state_);
      if (!pending_) return;
      abort_requested_ = true;
      if (reading_) return;
    }
    std::lock_guard<std::mutex> io(io_);
    abort_locked(false);
  }
  // Asks a read_frame in progress (or about to start) to stop; never waits.
  void request_abort() noexcept { abort_requested_ = true; }

  // The facts of the last frame read whole, for its FITS cards
  // (frame_cards).
  std::optional<FrameFacts> last_frame() const {
    std::lock_guard<std::mutex> state(state_);
    return last_frame_;
  }

 private:
  struct TimerReading {
    Clock::time_point answered;
    uint32_t left;
  };
  struct Pending {
    ExposureRequest request;
    FrameFacts facts;
    Clock::time_point started{};
    Clock::time_point predicted_end{};
    size_t received = 0;                  // pixels
    std::optional<TimerReading> reading;  // the first timer reading during it
  };

  static Error in_use_error(const std::string& selector) {
    return Error("zanOpen", "camera " + selector + " " + in_use_words(), ZAN_ERROR_IO, true);
  }

  // `camera_time` on the host's clock at `rate`: nothing below zero, nor
  // past a century (the clock's duration holds less than three).
  static Clock::duration host_duration(CameraTime camera_time, double rate) {
    const double host_ms = camera_time.count() / std::max(rate, 1e-6);
    if (!(host_ms > 0)) return Clock::duration::zero();
    const CameraTime century = std::chrono::hours(24 * 365 * 100);
    return std::chrono::duration_cast<Clock::duration>(
        CameraTime(std::min(host_ms, century.count())));
  }
  uint32_t host_ms(uint32_t camera_ms) const {
    const CameraTime host =
        host_duration(std::chrono::milliseconds(camera_ms), clock_rate_.value_or(1.0));
    return static_cast<uint32_t>(std::min(host.count(), 4e9));
  }
  // No timer query this close to the predicted end: the query's time in
  // transit, and what the clock rate may be off over the exposure.
  Clock::duration query_margin() const {
    return std::chrono::milliseconds(100) +
           host_duration(std::chrono::milliseconds(pending_->request.msec),
                         clock_rate_.value_or(1.0)) /
               50;
  }
  // Host time before the pending exposure's last moments, when the timer is
  // no longer asked (its pixels may be on their way); none once pixels came.
  // Called with state_ held and an exposure pending.
  Clock::duration askable_left(Clock::time_point now) const {
    if (pending_->received != 0) return Clock::duration::zero();
    return pending_->predicted_end - now - query_margin();
  }

  // Two timer readings of one exposure, further apart than the first
  // measurement's, bound the rate more tightly the same way (from the first
  // answer to the second question, one count more): kept when lower.
  void refine_clock_rate(Pending& pending, Clock::time_point asked, Clock::time_point answered,
                         uint32_t left) {
    if (pending.reading && pending.reading->left > left) {
      const double host_ms =
          std::chrono::duration<double, std::milli>(asked - pending.reading->answered).count();
      if (host_ms > 500 && clock_rate_)
        clock_rate_ = std::min(*clock_rate_, (pending.reading->left - left + 1) / host_ms);
    }
    if (!pending.reading) pending.reading = TimerReading{answered, left};
  }

  static void need(bool has, const char* what) {
    if (!has)
      throw Error("zansdk", (std::string("this camera has no ") + what), ZAN_ERROR_NOT_SUPPORTED);
  }

  void note_received(size_t done) {
    std::lock_guard<std::mutex> state(state_);
    if (pending_) pending_->received = done;
  }
  void finish_pending() {
    std::lock_guard<std::mutex> state(state_);
    pending_.reset();
  }

  // Clears the camera and, when pixels may already be on their way (some
  // arrived, or the exposure is near or past its predicted end), has the
  // camera read away the rest of the frame, no more, before its next
  // exchange (Camera::expect_rest), so that the next answer is the camera's
  // own. A rest already on its way that one transfer takes is read away at
  // once, so the camera is clear also for a program that opens it next
  // without a drain; a longer one waits, so that a program that stops on a
  // signal stops at once. Called with io_ held.
  void abort_locked(bool pixels_may_come) {
    std::optional<Pending> pending;
    {
      std::lock_guard<std::mutex> state(state_);
      pending = pending_;
    }
    if (!pending) return;
    const bool near_end = Clock::now() + std::chrono::milliseconds(250) >= pending->predicted_end;
    try {
      camera_.clear();
      const size_t received = pending->received;
      const size_t rest = pending->request.window.pixel_count() - received;
      if (pixels_may_come || near_end || received) camera_.expect_rest(rest, received > 0);
      if (received && rest <= kReadPiecePixels) (void)camera_.read_away_rest();
    } catch (...) {
      finish_pending();
      abort_requested_ = false;
      throw;
    }
    finish_pending();
    abort_requested_ = false;
  }

  static bool same_record(const Params& a, const Params& b) noexcept {
    return a.hfront_porch == b.hfront_porch && a.hback_porch == b.hback_porch &&
           a.width == b.width && a.vfront_porch == b.vfront_porch &&
           a.vback_porch == b.vback_porch && a.height == b.height && a.pix_width == b.pix_width &&
           a.pix_height == b.pix_height && a.color_matrix == b.color_matrix &&
           a.bits_per_pixel == b.bits_per_pixel && a.num_serial_ports == b.num_serial_ports &&
           a.extra_caps == b.extra_caps && a.vclk_delay == b.vclk_delay;
  }

  // What the cooler last answered, for the exposures that begin soon after.
  CoolerState note_cooler(CoolerState answer) const {
    std::lock_guard<std::mutex> state(state_);
    cooler_seen_ = answer;
    cooler_seen_at_ = Clock::now();
    return answer;
  }
  std::optional<CoolerState> fresh_cooler(double rate) const {
    const auto fresh = host_duration(kFreshTemperature, rate);
    std::lock_guard<std::mutex> state(state_);
    if (cooler_seen_ && Clock::now() - cooler_seen_at_ <= fresh) return cooler_seen_;
    return std::nullopt;
  }

  // A failed readout: an I/O error may be an unplug without scatter-gather
  // (the kernel ends the URBs so); one more command tells.
  [[noreturn]] void fail_readout(LONG code) {
    if (code == ZAN_ERROR_IO && zanClearPixels(camera_.native_handle(), 0, 0) == 0 &&
        zanGetLastError() == ZAN_ERROR_NO_DEVICE)
      code = ZAN_ERROR_NO_DEVICE;
    if (code == ZAN_ERROR_NO_DEVICE) {
      finish_pending();
      throw Error("ReadFile", code, camera_.time_limit(), false);
    }
    try {
      abort_locked(true);
    } catch (const Error&) {
      // The readout's own failure says more.
    }
    finish_pending();
    throw Error("ReadFile", code, camera_.time_limit(), false);
  }
  // A timer query failed during the exposure: the camera is gone or silent,
  // and the exposure with it.
  [[noreturn]] void fail_pending_query(LONG code) {
    pending_.reset();
    throw Error("zanGetTimer", code, camera_.time_limit(), false);
  }

  Camera camera_;
  const Identity identity_;
  Params params_;
  const std::string serial_;
  std::optional<double> clock_rate_;

  // Serialises the camera's transfers.
  mutable std::mutex io_;
  // Guards what follows; never held across a transfer.
  mutable std::mutex state_;
  std::optional<double> set_point_;
  mutable std::optional<CoolerState> cooler_seen_;
  mutable Clock::time_point cooler_seen_at_;
  std::optional<bool> shutter_open_;
  std::optional<Pending> pending_;
  std::optional<FrameFacts> last_frame_;
  bool reading_ = false;
  std::atomic<bool> abort_requested_{false};
};

}  // namespace zansdk

#endif  // ZANSDK_SESSION_HPP

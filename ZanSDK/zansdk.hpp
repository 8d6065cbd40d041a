// SPDX-License-Identifier: MIT
// zansdk.hpp: a header-only C++17 interface over libzansdk's C functions.
//
// A `zansdk::Camera` owns one handle from zanOpen and closes it in its
// destructor; it is movable and not copyable. Every call that the C interface
// reports as failed throws `zansdk::Error`, which carries the cause
// (zanGetLastError) and says it in words; every call that returns a value is
// [[nodiscard]]. The layer does not copy pixels: `read_pixels` makes
// zanReadPixels' one read into the caller's buffer, and `read_image` reads
// straight into the image it returns.
//
// What the layer keeps per camera: its time limit, whether the camera has
// answered yet (an I/O error before that means another program holds it),
// and the pixels of an exposure still to be read. `discover` reads away
// whatever an earlier program left on the reply endpoint, so that a new
// program starts in step with the camera; while an exposure's pixels are
// still to be read, a call that would take them for its answer throws
// instead.
//
// Like the C functions, every call blocks until its transfers end, by default
// without a time limit (see set_time_limit and TimeLimit), and the calls on
// one camera must be serialised by the caller.
#ifndef ZANSDK_HPP
#define ZANSDK_HPP

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ZanSDK.h"
#include "zan_identity.h"
#include "zansdk_devices.hpp"
#include "zansdk_frame.hpp"
#include "zansdk_units.hpp"

namespace zansdk {

// The cause of a failure in a few words, as a user would say it: "camera
// unplugged", "camera not answering after 2 s" (with the time limit that ran
// out), "camera in use by another program" (naming the holder where /proc
// tells it, in_use_words), else the library's text.
inline std::string failure_words(LONG code, uint32_t time_limit_ms = 0, bool in_use = false) {
  if (in_use) return "camera " + in_use_words();
  switch (code) {
    case ZAN_SUCCESS:
      return "failed";
    case ZAN_ERROR_NO_DEVICE:
      return "camera unplugged";
    case ZAN_ERROR_TIMEOUT: {
      if (time_limit_ms == 0) return "camera not answering";
      const uint32_t tenths = (time_limit_ms + 50) / 100;
      std::string limit = std::to_string(tenths / 10);
      if (tenths % 10) limit += "." + std::to_string(tenths % 10);
      return "camera not answering after " + limit + " s";
    }
    case ZAN_ERROR_PIPE:
      return "camera endpoint stalled";
    case ZAN_ERROR_ACCESS:
      return "no permission to use the camera";
    default:
      return zanGetErrorText(code);
  }
}

// A C function that reported failure; `what()` names it and says why.
class Error : public std::runtime_error {
 public:
  // The cause is the calling thread's last error (zanGetLastError).
  explicit Error(const char* function) : Error(function, zanGetLastError(), 0, false) {}
  // A call that succeeded at the transfer level but whose result is unusable.
  // `in_use` says that another program holds the camera.
  Error(const char* function, const std::string& problem, LONG code = ZAN_SUCCESS,
        bool in_use = false)
      : std::runtime_error(std::string(function) + ": " + problem),
        function_(function),
        code_(code),
        in_use_(in_use),
        words_(problem) {}
  // `time_limit_ms` is the limit the call ran under, for a time-out's words;
  // `in_use` says that another program holds the camera.
  Error(const char* function, LONG code, uint32_t time_limit_ms, bool in_use)
      : Error(function, code, failure_words(code, time_limit_ms, in_use), in_use) {}
  // The C function that failed, e.g. "zanExposePixels".
  const char* function() const noexcept { return function_; }
  // A ZAN_ERROR_ code (0 when the C function gave no cause).
  LONG code() const noexcept { return code_; }
  // Another program holds the camera: the first transfer of this session
  // failed with an I/O error, which is how the kernel refuses a second
  // program the interface the first one uses.
  bool in_use() const noexcept { return in_use_; }
  bool unplugged() const noexcept { return code_ == ZAN_ERROR_NO_DEVICE; }
  bool timed_out() const noexcept { return code_ == ZAN_ERROR_TIMEOUT; }
  // The cause alone, e.g. "camera unplugged".
  const std::string& words() const noexcept { return words_; }

 private:
  Error(const char* function, LONG code, std::string words, bool in_use)
      : std::runtime_error(std::string(function) + " failed: " + words),
        function_(function),
        code_(code),
        in_use_(in_use),
        words_(std::move(words)) {}

  const char* function_;
  LONG code_;
  bool in_use_;
  std::string words_;
};

// How long `discover` waits for a camera's reply endpoint to fall silent when
// it reads away what an earlier program left there.
constexpr uint32_t kDrainTimeLimitMs = 100;
// How long the rest of a frame already on its way may pause before it counts
// as dropped after all: a stream's gaps on a loaded host. It costs nothing
// when the rest comes, as it does.
constexpr uint32_t kRestPauseLimitMs = 500;
// How long `discover` gives a camera to answer a model query once zanOpen's
// own query ran out of time on some camera: one that answers at all does so
// within milliseconds.
constexpr uint32_t kProbeTimeLimitMs = 250;

// A high-speed bulk packet: a frame of whole packets may end in a
// zero-length one.
constexpr size_t kPacketBytes = 512;
// How long the read that takes such a packet away waits for it.
constexpr uint32_t kZeroLengthPacketLimitMs = 20;

// How long a shutter may take to settle before it counts as stuck.
constexpr uint32_t kShutterSettleMs = 5000;
// How often a moving shutter is asked whether it stopped.
constexpr uint32_t kShutterPollMs = 5;

// Sleeps for the duration given and returns true, or returns false at once
// when the caller wants to stop (a signal, Ctrl-C, an abort): every wait of
// the layer goes through one, so that each program keeps its own way of
// being interrupted.
using Wait = std::function<bool(std::chrono::milliseconds)>;
inline bool sleep_wait(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
  return true;
}

// A Wait returned false: the operation stopped, and left the camera as its
// description says.
class Interrupted : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("interrupted") {}
};

namespace detail {
// The limit that set_open_time_limit gave zanOpen, which discover hands on.
inline std::atomic<uint32_t> open_time_limit_ms{0};
}  // namespace detail

// The time limit of every transfer of the cameras that later discover calls
// open, their model query included (zanSetTimeout(NULL, msec)); 0, the
// default, means none. Throws Error when the library refuses it.
inline void set_open_time_limit(uint32_t msec) {
  if (!zanSetTimeout(nullptr, msec)) throw Error("zanSetTimeout");
  detail::open_time_limit_ms = msec;
}

// The camera's parameter record, as the C interface defines it.
using Params = t_zanccd_params;

// Normal exposure (code 2) or gated exposure (code 18).
enum class ExposureMode { normal, gated };

// One image: `width` x `height` pixels, rows one after another, as the
// camera sent them.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint16_t> pixels;
};

// What the cooler answers: the sensor's present temperature in degrees
// Celsius, and whether the cooler is on (regulating).
struct CoolerState {
  double celsius = 0;
  bool on = false;
};

// What the identity queries answer.
struct Identity {
  uint16_t model = 0;
  uint32_t firmware_version = 0;
  uint16_t build_number = 0;
};

class Camera {
 public:
  // An empty camera: owns nothing, every call on it is the caller's error.
  Camera() noexcept = default;
  // Takes ownership of a handle from zanOpen.
  explicit Camera(HANDLE handle) noexcept : handle_(handle) {}
  // Takes ownership of a handle that zanOpen gave the time limit `msec`.
  Camera(HANDLE handle, uint32_t msec) noexcept : handle_(handle), time_limit_ms_(msec) {}
  ~Camera() { close(); }

  Camera(Camera&& other) noexcept : handle_(nullptr) { take(other); }
  Camera& operator=(Camera&& other) noexcept {
    if (this != &other) {
      close();
      take(other);
    }
    return *this;
  }
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  explicit operator bool() const noexcept { return handle_ != nullptr; }
  // The C handle, still owned by this object.
  HANDLE native_handle() const noexcept { return handle_; }
  // Gives up ownership: the caller must zanClose the handle returned.
  [[nodiscard]] HANDLE release() noexcept { return std::exchange(handle_, nullptr); }
  // Closes the handle now (also done by the destructor).
  void close() noexcept {
    if (handle_) zanClose(std::exchange(handle_, nullptr));
  }

  // ---- Time limits ----
  // The time limit of each transfer on this camera from now on, in ms; 0
  // means none. A camera from discover starts with set_open_time_limit's.
  void set_time_limit(uint32_t msec) const {
    if (!zanSetTimeout(handle_, msec)) throw Error("zanSetTimeout");
    time_limit_ms_ = msec;
  }
  [[nodiscard]] uint32_t time_limit() const noexcept { return time_limit_ms_; }

  // Reads away whatever waits on the reply endpoint (pixels of an exposure
  // nobody read, a late answer) until it stays silent for `msec`, and returns
  // the bytes dropped. discover does this for every camera it opens.
  size_t drain(uint32_t msec = kDrainTimeLimitMs) const {
    // Enough for the largest frames several times over, should a camera
    // never stop sending.
    constexpr size_t kMostBytes = size_t{1} << 28;
    if (!zanSetTimeout(handle_, msec)) return 0;
    // The library's own transfer, so that the rest of a large frame takes a
    // few round trips, not one per 64 KiB.
    constexpr size_t kSinkBytes = ZANSDK_READ_TRANSFER_BYTES;
    const std::unique_ptr<UCHAR[]> sink(new UCHAR[kSinkBytes]);
    size_t dropped = 0;
    while (dropped < kMostBytes) {
      ULONG transferred = 0;
      const BOOL ok = ReadFile(handle_, sink.get(), kSinkBytes, &transferred, nullptr);
      dropped += transferred;
      if (!ok) {
        const LONG code = zanGetLastError();
        if (code == ZAN_ERROR_IO && !answered_ && transferred == 0) in_use_ = true;
        // A time-out part-way through a transfer: still sending.
        if (code == ZAN_ERROR_TIMEOUT && transferred != 0) continue;
        break;
      }
      answered_ = true;
    }
    if (dropped) answered_ = true;
    pending_pixels_ = 0;
    rest_pixels_ = 0;
    (void)zanSetTimeout(handle_, time_limit_ms_);
    return dropped;
  }
  // After a clear: up to `pixels` of a frame may still be on their way (a
  // camera sends all of a frame that began to leave it; `started`: some of
  // it did). They are read away before the next exchange that reads (a
  // query, an exposure or latch), not now, so that a program that stops
  // stops at once; should it close the camera instead, the next program's
  // discover reads them away (drain).
  void expect_rest(size_t pixels, bool started) const noexcept {
    rest_pixels_ = pixels;
    rest_started_ = started;
  }
  // Pixels expect_rest announced and not yet read away.
  [[nodiscard]] size_t rest_pixels() const noexcept { return rest_pixels_; }
  // Reads away the rest expect_rest announced, in the library's transfer
  // size, and stops as soon as all of it came (with the zero-length packet
  // that may end a frame of whole packets) or the camera stayed silent: for
  // kDrainTimeLimitMs when none of the frame had left (nothing may come),
  // for kRestPauseLimitMs once it is on its way. Returns the pixels dropped.
  size_t read_away_rest() const {
    const size_t pixels = std::exchange(rest_pixels_, 0);
    if (pixels == 0) return 0;
    const uint32_t quiet = rest_started_ ? kRestPauseLimitMs : kDrainTimeLimitMs;
    if (!zanSetTimeout(handle_, quiet)) return 0;
    const size_t piece = std::min<size_t>(pixels, ZANSDK_READ_TRANSFER_BYTES / 2);
    const std::unique_ptr<uint16_t[]> sink(new uint16_t[piece]);
    size_t dropped = 0;
    bool zero_length_seen = false;
    while (dropped < pixels) {
      const size_t want = std::min(pixels - dropped, piece);
      ULONG transferred = 0;
      const BOOL ok =
          ReadFile(handle_, reinterpret_cast<UCHAR*>(sink.get()), want * 2, &transferred, nullptr);
      if (transferred && !dropped && !rest_started_)
        (void)zanSetTimeout(handle_, kRestPauseLimitMs);  // on its way after all
      dropped += transferred / 2;
      // A zero-length packet an earlier answer left: the pixels may follow.
      if (ok && transferred == 0 && dropped == 0 && !zero_length_seen) {
        zero_length_seen = true;
        continue;
      }
      // A failure with nothing moved is the silence (or the camera gone);
      // a short transfer is the end of what the camera sends.
      if ((!ok && transferred == 0) || (ok && transferred < want * 2)) break;
    }
    if (dropped) answered_ = true;
    if (dropped == pixels && (frame_pixels_ * 2) % kPacketBytes == 0) read_away_zero_length();
    (void)zanSetTimeout(handle_, time_limit_ms_);
    return dropped;
  }
  // The first transfer of this session failed as on a camera that another
  // program holds; every call then throws an Error whose in_use() is true.
  [[nodiscard]] bool in_use() const noexcept { return in_use_ && !answered_; }
  // The camera answered neither zanOpen's query within the time limit nor a
  // model query after it (discover asks): every call that waits for an
  // answer then throws Error(ZAN_ERROR_TIMEOUT) at once, with the words of
  // the time limit the user already waited, instead of waiting it again.
  [[nodiscard]] bool not_answering() const noexcept { return silent_ && !answered_; }
  // Asks the camera its model under a limit of `msec` and notes a camera
  // that lets it run out (not_answering); false then. discover calls it.
  bool probe(uint32_t msec = kProbeTimeLimitMs) const {
    if (!zanSetTimeout(handle_, msec)) return true;
    (void)noted(zanGetCameraModel(handle_));
    const bool timed_out = zanGetLastError() == ZAN_ERROR_TIMEOUT;
    (void)zanSetTimeout(handle_, time_limit_ms_);
    if (timed_out && !answered_) silent_ = true;
    return !not_answering();
  }

  // ---- Identity and reset ----
  // The query functions have no failure channel in the C interface: a failed
  // query reads as 0 (identity() tells the failure).
  [[nodiscard]] uint16_t model() const {
    guard("zanGetCameraModel");
    return noted(zanGetCameraModel(handle_));
  }
  [[nodiscard]] uint32_t firmware_version() const {
    guard("zanGetFirmwareVersion");
    return noted(zanGetFirmwareVersion(handle_));
  }
  [[nodiscard]] uint16_t build_number() const {
    guard("zanGetBuildNumber");
    return noted(zanGetBuildNumber(handle_));
  }
  // The three identity queries; throws Error naming the first that failed.
  [[nodiscard]] Identity identity() const {
    Identity identity;
    identity.model = model();
    if (zanGetLastError() != ZAN_SUCCESS) fail("zanGetCameraModel");
    identity.firmware_version = firmware_version();
    if (zanGetLastError() != ZAN_SUCCESS) fail("zanGetFirmwareVersion");
    identity.build_number = build_number();
    if (zanGetLastError() != ZAN_SUCCESS) fail("zanGetBuildNumber");
    return identity;
  }
  void set_model(uint16_t model) const {
    check(zanSetCameraModel(handle_, model), "zanSetCameraModel");
  }
  // Also ends an exposure whose pixels were not read.
  void reset() const {
    check(zanReset(handle_), "zanReset");
    pending_pixels_ = 0;
  }

  // ---- Parameter record ----
  // `vclk_delay` is not part of the camera's answer and reads as 0.
  [[nodiscard]] Params params(uint16_t cam_index = 0) const {
    guard("zanGetCameraParams");
    Params params{};
    check(zanGetCameraParams(handle_, cam_index, &params), "zanGetCameraParams");
    return params;
  }
  void set_params(const Params& params, uint16_t cam_index = 0) const {
    Params copy = params;  // the C function takes a non-const pointer
    check(zanSetCameraParams(handle_, cam_index, &copy), "zanSetCameraParams");
  }

  // ---- Exposure and readout ----
  // Also ends an exposure in progress; its pixels are not sent. Pixels that
  // have already started on their way still arrive: drain reads them away.
  void clear(uint16_t flags = 0, uint16_t cam_index = 0) const {
    check(zanClearPixels(handle_, flags, cam_index), "zanClearPixels");
    pending_pixels_ = 0;
  }
  // Starts an exposure of `msec` milliseconds; the pixels are then read with
  // read_pixels or read_image. Until they are (or the camera is cleared or
  // reset), every call that expects an answer throws Error: once the
  // exposure ends, its pixels come before any answer.
  // Throws std::invalid_argument for a binning factor outside 1 to 255.
  void expose(const Window& window, uint32_t msec, ExposureMode mode = ExposureMode::normal,
              uint16_t flags = 0, uint16_t cam_index = 0) const {
    check_binning(window);
    if (rest_pixels_ != 0) (void)read_away_rest();
    if (mode == ExposureMode::gated) {
      check(zanExposePixelsGated(handle_, flags, cam_index, window.x, window.y, window.width,
                                 window.height, window.xbin, window.ybin, msec),
            "zanExposePixelsGated");
    } else {
      check(zanExposePixels(handle_, flags, cam_index, window.x, window.y, window.width,
                            window.height, window.xbin, window.ybin, msec),
            "zanExposePixels");
    }
    expect_frame(window.pixel_count());
  }
  // Throws std::invalid_argument for a binning factor outside 1 to 255.
  void latch(const Window& window, uint16_t flags = 0, uint16_t cam_index = 0) const {
    check_binning(window);
    if (rest_pixels_ != 0) (void)read_away_rest();
    check(zanLatchPixels(handle_, flags, cam_index, window.x, window.y, window.width, window.height,
                         window.xbin, window.ybin),
          "zanLatchPixels");
    expect_frame(window.pixel_count());
  }
  // Reads up to `count` pixels into `pixels`, waiting as long as the camera
  // takes, and returns how many arrived (fewer when the camera sent fewer).
  // This is the one read zanReadPixels makes, made through the exported
  // ReadFile so that the count is known. The stream may also be read in
  // consecutive pieces whose byte sizes are multiples of 1024 (whole USB
  // packets at every speed), the last piece taking the rest.
  // A frame that ended on a packet boundary may leave a zero-length packet
  // behind, which this reads away (see kZeroLengthPacketLimitMs).
  [[nodiscard]] size_t read_pixels(uint16_t* pixels, size_t count) const {
    ReadResult result = read_some(pixels, count);
    if (!result.ok) fail("ReadFile");
    return result.pixels;
  }
  // What one read of pixels brought: whether the transfer succeeded, the
  // pixels that arrived (also when it failed, e.g. at a time limit) and the
  // cause of a failure.
  struct ReadResult {
    bool ok = false;
    size_t pixels = 0;
    LONG code = ZAN_SUCCESS;
  };
  // As read_pixels, without throwing for a failed transfer: for readers that
  // read a frame in slices under short time limits and go on after one ran
  // out (the pixels that arrived before it are counted).
  [[nodiscard]] ReadResult read_some(uint16_t* pixels, size_t count) const {
    if (count > ZAN_MAX_PIXEL_COUNT) throw std::length_error("ReadFile: too many pixels");
    ULONG transferred = 0;
    const BOOL ok =
        ReadFile(handle_, reinterpret_cast<UCHAR*>(pixels), count * 2, &transferred, nullptr);
    const LONG code = ok ? ZAN_SUCCESS : zanGetLastError();
    const size_t arrived = transferred / 2;
    if (ok || arrived) answered_ = true;
    const bool frame_was_pending = pending_pixels_ != 0;
    if (ok && arrived == count && arrived == pending_pixels_) {
      pending_pixels_ = 0;
      if (frame_was_pending && (frame_pixels_ * 2) % kPacketBytes == 0) read_away_zero_length();
    } else if ((ok && arrived < count) || arrived >= pending_pixels_ ||
               (!ok && code != ZAN_ERROR_TIMEOUT)) {
      // A short read is the end of the camera's frame; a failure other than
      // a time limit, its loss.
      pending_pixels_ = 0;
    } else {
      pending_pixels_ -= arrived;
    }
    return ReadResult{ok != 0, arrived, code};
  }
  // Pixels of the last exposure or latch still to come (0: none pending).
  [[nodiscard]] size_t pending_pixels() const noexcept { return pending_pixels_; }
  // As read_pixels, each transfer under a time limit of `msec` (0: none)
  // rather than the camera's own; a time-out throws Error.
  [[nodiscard]] size_t read_pixels(uint16_t* pixels, size_t count, uint32_t msec) const {
    TimeLimit limit(*this, msec);
    return read_pixels(pixels, count);
  }
  // Reads the image of an exposure or latch of `window`; a short readout
  // throws.
  [[nodiscard]] Image read_image(const Window& window) const {
    Image image;
    image.width = window.binned_width();
    image.height = window.binned_height();
    image.pixels.resize(window.pixel_count());
    if (read_pixels(image.pixels.data(), image.pixels.size()) != image.pixels.size())
      throw Error("zanReadPixels", "short readout", ZAN_ERROR_INCOMPLETE);
    return image;
  }
  // As read_image under a time limit of `msec`: a host waiting for an
  // exposure gives the exposure time plus the readout's.
  [[nodiscard]] Image read_image(const Window& window, uint32_t msec) const {
    TimeLimit limit(*this, msec);
    return read_image(window);
  }

  // Sets a camera's time limit for as long as it lives, then restores the
  // one it had.
  class TimeLimit {
   public:
    TimeLimit(const Camera& camera, uint32_t msec) : camera_(camera), before_(camera.time_limit()) {
      camera.set_time_limit(msec);
    }
    ~TimeLimit() {
      if (zanSetTimeout(camera_.handle_, before_)) camera_.time_limit_ms_ = before_;
    }
    TimeLimit(const TimeLimit&) = delete;
    TimeLimit& operator=(const TimeLimit&) = delete;

   private:
    const Camera& camera_;
    uint32_t before_;
  };

  // ---- Timer ----
  void set_timer(uint32_t msec) const { check(zanSetTimer(handle_, msec), "zanSetTimer"); }
  // No failure channel: a failed query reads as 0.
  [[nodiscard]] uint32_t timer() const {
    guard("zanGetTimer");
    return noted(zanGetTimer(handle_));
  }
  // The timer during an exposure, without the pending-pixels guard: only
  // for a caller that knows the exposure has not ended yet on the camera's
  // clock (its answer would otherwise be pixel bytes). A failed query reads
  // as 0; zanGetLastError tells.
  [[nodiscard]] uint32_t exposure_timer() const { return noted(zanGetTimer(handle_)); }

  // ---- Cooler, shutter, TOVRAN ----
  // Reads the cooler without changing it.
  [[nodiscard]] CoolerState cooler() const {
    return cooler_command(false, ZAN_COOLER_QUERY_SET_POINT);
  }
  // The sensor's temperature in degrees Celsius, read without changing the
  // cooler.
  [[nodiscard]] double temperature() const { return cooler().celsius; }
  // Switches the cooler on, regulating to `celsius` (kLowestSetPointC to
  // kHighestSetPointC; other values throw std::invalid_argument before
  // anything is sent), and returns its answer.
  CoolerState set_cooler(double celsius) const {
    return cooler_command(true, set_point_to_wire(celsius));
  }
  // Switches the cooler off; the sensor drifts back to ambient.
  CoolerState cooler_off() const { return cooler_command(false, 0); }
  // Opens or closes the shutter and returns the camera's status word. The C
  // interface reports a failure as status 0, so a camera status of 0 throws
  // as well.
  [[nodiscard]] uint16_t set_shutter(bool open) const {
    guard("zanSetShutter");
    const LONG status = zanSetShutter(handle_, open ? 1 : 0);
    check(status, "zanSetShutter");
    return static_cast<uint16_t>(status);
  }
  // Moves the shutter and, since the blades take a moment, repeats the
  // command (which then only reports) until the camera says they stopped,
  // for at most kShutterSettleMs; returns the last status word. `wait`
  // sleeps between two polls and returns false to stop (Interrupted).
  // Throws Error (ZAN_ERROR_TIMEOUT) for a shutter that does not settle.
  uint16_t move_shutter(bool open, const Wait& wait = sleep_wait) const;
  void set_tovran(uint8_t tovran) const { check(zanSetTOVRAN(handle_, tovran), "zanSetTOVRAN"); }

  // ---- Clock rate ----
  // How fast the camera's clock runs against the host's steady clock, in
  // camera milliseconds per host millisecond: about 1 for a real camera,
  // the time scale for a simulated one. See measure_clock_rate below.
  [[nodiscard]] double measure_clock_rate(const Wait& wait = sleep_wait) const;
  // One reading of it.
  [[nodiscard]] double clock_rate_reading(const Wait& wait = sleep_wait) const;

  // ---- Serial ports ----
  // No failure channel: a failed query reads as 0.
  [[nodiscard]] uint16_t serial_property(uint16_t port, uint16_t property) const {
    guard("zanGetSerialPort");
    return noted(zanGetSerialPort(handle_, port, property));
  }
  // Writes `count` bytes, in messages of up to ZAN_SERIAL_MAX_DATA bytes.
  // `flush` asks the camera to drop the port's unread received bytes before
  // the new ones; only the first message carries it, so that no message
  // drops what the one before it sent.
  void serial_write(uint16_t port, const uint8_t* data, size_t count, bool flush = true) const {
    size_t done = 0;
    do {
      const size_t piece = count - done < ZAN_SERIAL_MAX_DATA ? count - done : ZAN_SERIAL_MAX_DATA;
      // The C function only reads `data`; it is declared without const.
      check(zanWriteSerialPort(handle_, port, flush && done == 0 ? 1 : 0,
                               static_cast<USHORT>(piece), const_cast<BYTE*>(data + done)),
            "zanWriteSerialPort");
      done += piece;
    } while (done < count);
  }
  // Reads up to ZAN_MAX_DATA_COUNT bytes into `data`. When the camera sends
  // fewer, the rest of `data` is left as it was.
  void serial_read(uint16_t port, uint8_t* data, size_t count) const {
    if (count > ZAN_MAX_DATA_COUNT) throw std::length_error("zanReadSerialPort: too many bytes");
    guard("zanReadSerialPort");
    check(zanReadSerialPort(handle_, port, static_cast<USHORT>(count), data), "zanReadSerialPort");
  }

  // ---- EEPROM ----
  // The serial number in the EEPROM's identity block (see
  // serial_from_identity); "" for a camera whose record has no EEPROM.
  [[nodiscard]] std::string serial_number(const Params& params) const;
  // Reads up to ZAN_MAX_DATA_COUNT bytes at `address` into `data`.
  void eeprom_read(uint16_t address, uint8_t* data, size_t count) const {
    if (count > ZAN_MAX_DATA_COUNT) throw std::length_error("zanReadEEPROM: too many bytes");
    guard("zanReadEEPROM");
    check(zanReadEEPROM(handle_, address, static_cast<USHORT>(count), data), "zanReadEEPROM");
  }
  [[nodiscard]] std::vector<uint8_t> eeprom_read(uint16_t address, size_t count) const {
    std::vector<uint8_t> data(count);
    eeprom_read(address, data.data(), count);
    return data;
  }
  // Writes up to ZAN_MAX_DATA_COUNT bytes at `address`; `admin_code` goes to
  // the camera unexamined.
  void eeprom_write(uint16_t address, const uint8_t* data, size_t count,
                    uint16_t admin_code) const {
    if (count > ZAN_MAX_DATA_COUNT) throw std::length_error("zanWriteEEPROM: too many bytes");
    check(zanWriteEEPROM(handle_, address, static_cast<USHORT>(count), const_cast<BYTE*>(data),
                         admin_code),
          "zanWriteEEPROM");
  }

 private:
  // Only the low byte travels: a factor of 0 or above 255 would make the
  // camera's readout differ from the window's pixel count.
  static void check_binning(const Window& window) {
    if (window.xbin < 1 || window.xbin > 255 || window.ybin < 1 || window.ybin > 255)
      throw std::invalid_argument("zansdk: binning factors must be 1 to 255");
  }

  void take(Camera& other) noexcept {
    handle_ = other.release();
    time_limit_ms_ = other.time_limit_ms_;
    answered_ = other.answered_;
    in_use_ = other.in_use_;
    silent_ = other.silent_;
    pending_pixels_ = std::exchange(other.pending_pixels_, 0);
    frame_pixels_ = other.frame_pixels_;
    rest_pixels_ = std::exchange(other.rest_pixels_, 0);
    rest_started_ = other.rest_started_;
  }

  // Refuses a call that expects an answer while an exposure's pixels are
  // still to be read: the answer would be pixel bytes, and the pixels lost.
  void guard(const char* function) const {
    if (rest_pixels_ != 0) (void)read_away_rest();
    if (pending_pixels_ != 0)
      throw Error(function, "the pixels of the exposure come first: read the image or clear",
                  ZAN_ERROR_BUSY);
    if (not_answering()) throw Error(function, ZAN_ERROR_TIMEOUT, time_limit_ms_, false);
  }

  CoolerState cooler_command(bool on, uint16_t wire_set_point) const {
    guard("zanSetCooler");
    UCHAR status = 0;
    USHORT temperature = 0;
    check(zanSetCooler(handle_, on ? 1 : 0, wire_set_point, &status, &temperature), "zanSetCooler");
    return CoolerState{celsius_from_wire(temperature), status != 0};
  }

  void expect_frame(size_t pixels) const {
    pending_pixels_ = pixels;
    frame_pixels_ = pixels;
  }

  // After a frame whose bytes filled whole packets, a camera may send a
  // zero-length packet to end it, and a real endpoint may keep it until the
  // next read: the next query would take it for its answer, and every later
  // one the answer of the query before. One short read takes it away; a
  // camera that sends none costs that read's time limit.
  void read_away_zero_length() const {
    if (!zanSetTimeout(handle_, kZeroLengthPacketLimitMs)) return;
    UCHAR sink[kPacketBytes];
    ULONG transferred = 0;
    (void)ReadFile(handle_, sink, sizeof sink, &transferred, nullptr);
    (void)zanSetTimeout(handle_, time_limit_ms_);
  }

  // Notes a query without failure channel that the camera answered.
  template <typename Value>
  Value noted(Value value) const noexcept {
    if (zanGetLastError() == ZAN_SUCCESS) answered_ = true;
    return value;
  }

  [[noreturn]] void fail(const char* function) const {
    const LONG code = zanGetLastError();
    // An I/O error before the camera ever answered this session is the
    // kernel refusing a second program.
    throw Error(function, code, time_limit_ms_, code == ZAN_ERROR_IO && !answered_);
  }

  template <typename Result>
  void check(Result result, const char* function) const {
    if (result == 0) fail(function);
    answered_ = true;
  }

  HANDLE handle_ = nullptr;
  mutable uint32_t time_limit_ms_ = 0;
  // Some transfer of this session succeeded: the camera talks to us.
  mutable bool answered_ = false;
  // The drain's first transfer failed as on a camera held elsewhere.
  mutable bool in_use_ = false;
  // Neither zanOpen's query nor the probe after it had an answer.
  mutable bool silent_ = false;
  // Pixels of the last exposure or latch still to be read, and of the
  // whole frame.
  mutable size_t pending_pixels_ = 0;
  mutable size_t frame_pixels_ = 0;
  // What expect_rest announced after a clear, still to be read away.
  mutable size_t rest_pixels_ = 0;
  mutable bool rest_started_ = false;
};

// The serial number in an EEPROM identity block (zan_identity.h).
using zan::identity::serial_from_identity;

inline uint16_t Camera::move_shutter(bool open, const Wait& wait) const {
  uint16_t status = set_shutter(open);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kShutterSettleMs);
  while (status & ZAN_SHUTTER_MOVING) {
    if (std::chrono::steady_clock::now() > deadline)
      throw Error("zanSetShutter", "the shutter did not settle within 5 s", ZAN_ERROR_TIMEOUT);
    if (!wait(std::chrono::milliseconds(kShutterPollMs))) throw Interrupted();
    status = set_shutter(open);
  }
  return status;
}

// The camera's count-down timer is loaded and read twice, 100 ms apart on
// the host's clock, and that twice, the lower rate kept (the reading less
// delayed by the host). The camera reads its clock somewhere inside each query;
// the host time taken is from the end of the first query to the start of the
// second, which lies inside the camera's interval, and the count gets one
// millisecond more for the timer's whole-millisecond steps. So the rate is
// never below the true one, and above it only by the two queries' time in
// transit: a program that predicts the end of an exposure from it expects the
// end a little early, never late, and never queries a camera whose pixels
// are already on their way. 1 when the timer does not count down.
inline double Camera::measure_clock_rate(const Wait& wait) const {
  return std::min(clock_rate_reading(wait), clock_rate_reading(wait));
}

inline double Camera::clock_rate_reading(const Wait& wait) const {
  using Clock = std::chrono::steady_clock;
  constexpr uint32_t kLoad = 0x7FFFFFFF;
  constexpr auto kSpan = std::chrono::milliseconds(100);
  set_timer(kLoad);
  const uint32_t first = timer();
  if (zanGetLastError() != ZAN_SUCCESS) fail("zanGetTimer");
  const auto after_first = Clock::now();
  if (!wait(kSpan)) throw Interrupted();
  const auto before_second = Clock::now();
  const uint32_t second = timer();
  if (zanGetLastError() != ZAN_SUCCESS) fail("zanGetTimer");
  const double wall_ms =
      std::chrono::duration<double, std::milli>(before_second - after_first).count();
  if (first <= second || first > kLoad || wall_ms <= 0) return 1.0;
  return (first - second + 1) / wall_ms;
}

inline std::string Camera::serial_number(const Params& params) const {
  if (!(params.extra_caps & ZAN_CAP_EEPROM)) return "";
  const std::vector<uint8_t> block =
      eeprom_read(0, ZAN_EEPROM_SERIAL_OFFSET + ZAN_EEPROM_SERIAL_SIZE);
  return serial_from_identity(block.data(), block.size());
}

// Opens every attached camera, in the order zanOpen lists them, and reads
// away what an earlier program left on each reply endpoint (drain). A caller
// that keeps one camera closes the others by dropping them. When zanOpen's
// query ran out of time on some camera, each gets a short probe first: the
// one that does not answer is not_answering(), so that a silent camera costs
// the user the time limit once, as its message says, not once more.
[[nodiscard]] inline std::vector<Camera> discover() {
  HANDLE handles[ZAN_MAX_CAMERAS] = {};
  const int count = zanOpen(handles);
  const bool some_query_timed_out = zanGetLastError() == ZAN_ERROR_TIMEOUT;
  std::vector<Camera> cameras;
  try {
    cameras.reserve(static_cast<size_t>(count));
  } catch (...) {
    for (int i = 0; i < count; ++i) zanClose(handles[i]);
    throw;
  }
  for (int i = 0; i < count; ++i) cameras.emplace_back(handles[i], detail::open_time_limit_ms);
  for (const Camera& camera : cameras)
    if (!some_query_timed_out || camera.probe()) (void)camera.drain();
  return cameras;
}

}  // namespace zansdk

#endif  // ZANSDK_HPP

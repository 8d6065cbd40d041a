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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ZanSDK.h"

namespace zansdk {

// The cause of a failure in a few words, as a user would say it: "camera
// unplugged", "camera not answering after 2 s" (with the time limit that ran
// out), "camera in use by another program", else the library's text.
inline std::string failure_words(LONG code, uint32_t time_limit_ms = 0, bool in_use = false) {
  if (in_use) return "camera in use by another program";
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
  Error(const char* function, const char* problem, LONG code = ZAN_SUCCESS)
      : std::runtime_error(std::string(function) + ": " + problem),
        function_(function),
        code_(code),
        in_use_(false),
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

// A readout window in sensor pixels, with its binning factors (1 to 255: the
// camera receives one byte of each). The camera sends (width / xbin) x
// (height / ybin) pixels for it.
struct Window {
  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t xbin = 1;
  uint16_t ybin = 1;

  // The whole sensor of `params`, unbinned.
  static Window whole(const Params& params) noexcept {
    return Window{0, 0, params.width, params.height, 1, 1};
  }
  uint32_t binned_width() const noexcept { return xbin ? width / xbin : 0; }
  uint32_t binned_height() const noexcept { return ybin ? height / ybin : 0; }
  uint32_t pixel_count() const noexcept { return binned_width() * binned_height(); }
};

// Normal exposure (code 2) or gated exposure (code 18).
enum class ExposureMode { normal, gated };

// One image: `width` x `height` pixels, rows one after another, as the
// camera sent them.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint16_t> pixels;
};

// What the cooler answers: its present temperature, in the camera's 16-bit
// unit (signed hundredths of a degree Celsius, ZAN_TEMPERATURE_UNITS_PER_CELSIUS),
// and whether it is on.
struct CoolerState {
  uint16_t raw_temperature = 0;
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
    std::vector<UCHAR> sink(size_t{1} << 16);
    size_t dropped = 0;
    while (dropped < kMostBytes) {
      ULONG transferred = 0;
      const BOOL ok = ReadFile(handle_, sink.data(), sink.size(), &transferred, nullptr);
      dropped += transferred;
      if (!ok) {
        if (zanGetLastError() == ZAN_ERROR_IO && !answered_ && transferred == 0) in_use_ = true;
        break;
      }
      answered_ = true;
    }
    if (dropped) answered_ = true;
    pending_pixels_ = 0;
    (void)zanSetTimeout(handle_, time_limit_ms_);
    return dropped;
  }
  // The first transfer of this session failed as on a camera that another
  // program holds; every call then throws an Error whose in_use() is true.
  [[nodiscard]] bool in_use() const noexcept { return in_use_ && !answered_; }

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
    if (mode == ExposureMode::gated) {
      check(zanExposePixelsGated(handle_, flags, cam_index, window.x, window.y, window.width,
                                 window.height, window.xbin, window.ybin, msec),
            "zanExposePixelsGated");
    } else {
      check(zanExposePixels(handle_, flags, cam_index, window.x, window.y, window.width,
                            window.height, window.xbin, window.ybin, msec),
            "zanExposePixels");
    }
    pending_pixels_ = window.pixel_count();
  }
  // Throws std::invalid_argument for a binning factor outside 1 to 255.
  void latch(const Window& window, uint16_t flags = 0, uint16_t cam_index = 0) const {
    check_binning(window);
    check(zanLatchPixels(handle_, flags, cam_index, window.x, window.y, window.width, window.height,
                         window.xbin, window.ybin),
          "zanLatchPixels");
    pending_pixels_ = window.pixel_count();
  }
  // Reads up to `count` pixels into `pixels`, waiting as long as the camera
  // takes, and returns how many arrived (fewer when the camera sent fewer).
  // This is the one read zanReadPixels makes, made through the exported
  // ReadFile so that the count is known. The stream may also be read in
  // consecutive pieces whose byte sizes are multiples of 1024 (whole USB
  // packets at every speed), the last piece taking the rest.
  [[nodiscard]] size_t read_pixels(uint16_t* pixels, size_t count) const {
    if (count > ZAN_MAX_PIXEL_COUNT) throw std::length_error("zanReadPixels: too many pixels");
    ULONG transferred = 0;
    const BOOL ok =
        ReadFile(handle_, reinterpret_cast<UCHAR*>(pixels), count * 2, &transferred, nullptr);
    const size_t arrived = transferred / 2;
    // A short read is the end of the camera's frame, a failure its loss.
    if (!ok || arrived < count || arrived >= pending_pixels_)
      pending_pixels_ = 0;
    else
      pending_pixels_ -= arrived;
    if (!ok) fail("zanReadPixels");
    answered_ = true;
    return arrived;
  }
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

  // ---- Cooler, shutter, TOVRAN ----
  // Sets the cooler on or off with a set point in the camera's unit, and
  // returns its answer. The set point ZAN_COOLER_QUERY_SET_POINT only reads.
  [[nodiscard]] CoolerState set_cooler(bool on, uint16_t raw_set_point) const {
    guard("zanSetCooler");
    UCHAR status = 0;
    USHORT temperature = 0;
    check(zanSetCooler(handle_, on ? 1 : 0, raw_set_point, &status, &temperature), "zanSetCooler");
    return CoolerState{temperature, status != 0};
  }
  // Opens or closes the shutter and returns the camera's status word. The C
  // interface reports a failure as status 0, so a camera status of 0 throws
  // as well.
  [[nodiscard]] uint16_t set_shutter(bool open) const {
    guard("zanSetShutter");
    const LONG status = zanSetShutter(handle_, open ? 1 : 0);
    check(status, "zanSetShutter");
    return static_cast<uint16_t>(status);
  }
  void set_tovran(uint8_t tovran) const { check(zanSetTOVRAN(handle_, tovran), "zanSetTOVRAN"); }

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
    pending_pixels_ = std::exchange(other.pending_pixels_, 0);
  }

  // Refuses a call that expects an answer while an exposure's pixels are
  // still to be read: the answer would be pixel bytes, and the pixels lost.
  void guard(const char* function) const {
    if (pending_pixels_ != 0)
      throw Error(function, "the pixels of the exposure come first: read the image or clear",
                  ZAN_ERROR_INVALID_ARGUMENT);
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
  // Pixels of the last exposure or latch still to be read.
  mutable size_t pending_pixels_ = 0;
};

// The serial number written in an EEPROM identity block (the EEPROM's first
// bytes): printable ASCII up to the first NUL, 16 bytes at most. "" when the
// block is too short, lacks ZAN_EEPROM_MAGIC or holds an unprintable byte
// there, as an erased EEPROM does.
[[nodiscard]] inline std::string serial_from_identity(const uint8_t* block, size_t size) {
  constexpr size_t end = ZAN_EEPROM_SERIAL_OFFSET + ZAN_EEPROM_SERIAL_SIZE;
  if (block == nullptr || size < end) return "";
  if (std::string(block + ZAN_EEPROM_MAGIC_OFFSET,
                  block + ZAN_EEPROM_MAGIC_OFFSET + ZAN_EEPROM_MAGIC_SIZE) != ZAN_EEPROM_MAGIC)
    return "";
  std::string serial;
  for (size_t i = ZAN_EEPROM_SERIAL_OFFSET; i < end && block[i] != 0; ++i) {
    if (block[i] < 0x20 || block[i] > 0x7E) return "";
    serial += static_cast<char>(block[i]);
  }
  return serial;
}

inline std::string Camera::serial_number(const Params& params) const {
  if (!(params.extra_caps & ZAN_CAP_EEPROM)) return "";
  const std::vector<uint8_t> block =
      eeprom_read(0, ZAN_EEPROM_SERIAL_OFFSET + ZAN_EEPROM_SERIAL_SIZE);
  return serial_from_identity(block.data(), block.size());
}

// Opens every attached camera, in the order zanOpen lists them, and reads
// away what an earlier program left on each reply endpoint (drain). A caller
// that keeps one camera closes the others by dropping them.
[[nodiscard]] inline std::vector<Camera> discover() {
  HANDLE handles[ZAN_MAX_CAMERAS] = {};
  const int count = zanOpen(handles);
  std::vector<Camera> cameras;
  try {
    cameras.reserve(static_cast<size_t>(count));
  } catch (...) {
    for (int i = 0; i < count; ++i) zanClose(handles[i]);
    throw;
  }
  for (int i = 0; i < count; ++i) cameras.emplace_back(handles[i], detail::open_time_limit_ms);
  for (const Camera& camera : cameras) (void)camera.drain();
  return cameras;
}

}  // namespace zansdk

#endif  // ZANSDK_HPP

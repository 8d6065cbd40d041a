// zansdk.hpp: a header-only C++17 interface over libzansdk's C functions.
//
// A `zansdk::Camera` owns one handle from zanOpen and closes it in its
// destructor; it is movable and not copyable. Every call that the C interface
// reports as failed throws `zansdk::Error`, and every call that returns a
// value is [[nodiscard]]. The layer keeps no state of its own and does not
// copy pixels: `read_pixels` makes zanReadPixels' one read into the caller's
// buffer, and `read_image` reads straight into the image it returns.
//
// Like the C functions, every call blocks until its transfers end, without a
// time limit, and the calls on one camera must be serialised by the caller.
#ifndef ZANSDK_HPP
#define ZANSDK_HPP

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ZanSDK.h"

namespace zansdk {

// A C function that reported failure; `what()` names it.
class Error : public std::runtime_error {
 public:
  explicit Error(const char* function)
      : std::runtime_error(std::string(function) + " failed"), function_(function) {}
  // A call that succeeded at the transfer level but whose result is unusable.
  Error(const char* function, const char* problem)
      : std::runtime_error(std::string(function) + ": " + problem), function_(function) {}
  // The C function that failed, e.g. "zanExposePixels".
  const char* function() const noexcept { return function_; }

 private:
  const char* function_;
};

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

class Camera {
 public:
  // An empty camera: owns nothing, every call on it is the caller's error.
  Camera() noexcept = default;
  // Takes ownership of a handle from zanOpen.
  explicit Camera(HANDLE handle) noexcept : handle_(handle) {}
  ~Camera() { close(); }

  Camera(Camera&& other) noexcept : handle_(other.release()) {}
  Camera& operator=(Camera&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.release();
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

  // ---- Identity and reset ----
  // The query functions have no failure channel in the C interface: a failed
  // query reads as 0.
  [[nodiscard]] uint16_t model() const noexcept { return zanGetCameraModel(handle_); }
  [[nodiscard]] uint32_t firmware_version() const noexcept {
    return zanGetFirmwareVersion(handle_);
  }
  [[nodiscard]] uint16_t build_number() const noexcept { return zanGetBuildNumber(handle_); }
  void set_model(uint16_t model) const {
    check(zanSetCameraModel(handle_, model), "zanSetCameraModel");
  }
  void reset() const { check(zanReset(handle_), "zanReset"); }

  // ---- Parameter record ----
  // `vclk_delay` is not part of the camera's answer and reads as 0.
  [[nodiscard]] Params params(uint16_t cam_index = 0) const {
    Params params{};
    check(zanGetCameraParams(handle_, cam_index, &params), "zanGetCameraParams");
    return params;
  }
  void set_params(const Params& params, uint16_t cam_index = 0) const {
    Params copy = params;  // the C function takes a non-const pointer
    check(zanSetCameraParams(handle_, cam_index, &copy), "zanSetCameraParams");
  }

  // ---- Exposure and readout ----
  void clear(uint16_t flags = 0, uint16_t cam_index = 0) const {
    check(zanClearPixels(handle_, flags, cam_index), "zanClearPixels");
  }
  // Starts an exposure of `msec` milliseconds; the pixels are then read with
  // read_pixels or read_image.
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
  }
  // Throws std::invalid_argument for a binning factor outside 1 to 255.
  void latch(const Window& window, uint16_t flags = 0, uint16_t cam_index = 0) const {
    check_binning(window);
    check(zanLatchPixels(handle_, flags, cam_index, window.x, window.y, window.width, window.height,
                         window.xbin, window.ybin),
          "zanLatchPixels");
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
    if (!ReadFile(handle_, reinterpret_cast<UCHAR*>(pixels), count * 2, &transferred, nullptr))
      throw Error("zanReadPixels");
    return transferred / 2;
  }
  // Reads the image of an exposure or latch of `window`; a short readout
  // throws.
  [[nodiscard]] Image read_image(const Window& window) const {
    Image image;
    image.width = window.binned_width();
    image.height = window.binned_height();
    image.pixels.resize(window.pixel_count());
    if (read_pixels(image.pixels.data(), image.pixels.size()) != image.pixels.size())
      throw Error("zanReadPixels", "short readout");
    return image;
  }

  // ---- Timer ----
  void set_timer(uint32_t msec) const { check(zanSetTimer(handle_, msec), "zanSetTimer"); }
  // No failure channel: a failed query reads as 0.
  [[nodiscard]] uint32_t timer() const noexcept { return zanGetTimer(handle_); }

  // ---- Cooler, shutter, TOVRAN ----
  // Sets the cooler on or off with a set point in the camera's unit, and
  // returns its answer. The set point ZAN_COOLER_QUERY_SET_POINT only reads.
  [[nodiscard]] CoolerState set_cooler(bool on, uint16_t raw_set_point) const {
    UCHAR status = 0;
    USHORT temperature = 0;
    check(zanSetCooler(handle_, on ? 1 : 0, raw_set_point, &status, &temperature), "zanSetCooler");
    return CoolerState{temperature, status != 0};
  }
  // Opens or closes the shutter and returns the camera's status word. The C
  // interface reports a failure as status 0, so a camera status of 0 throws
  // as well.
  [[nodiscard]] uint16_t set_shutter(bool open) const {
    const LONG status = zanSetShutter(handle_, open ? 1 : 0);
    check(status, "zanSetShutter");
    return static_cast<uint16_t>(status);
  }
  void set_tovran(uint8_t tovran) const { check(zanSetTOVRAN(handle_, tovran), "zanSetTOVRAN"); }

  // ---- Serial ports ----
  // No failure channel: a failed query reads as 0.
  [[nodiscard]] uint16_t serial_property(uint16_t port, uint16_t property) const noexcept {
    return zanGetSerialPort(handle_, port, property);
  }
  // Writes up to ZAN_SERIAL_MAX_DATA bytes in one message.
  void serial_write(uint16_t port, const uint8_t* data, size_t count, bool flush = true) const {
    if (count > ZAN_SERIAL_MAX_DATA) throw std::length_error("zanWriteSerialPort: too many bytes");
    // The C function only reads `data`; it is declared without const.
    check(zanWriteSerialPort(handle_, port, flush ? 1 : 0, static_cast<USHORT>(count),
                             const_cast<BYTE*>(data)),
          "zanWriteSerialPort");
  }
  // Reads up to ZAN_MAX_DATA_COUNT bytes into `data`. When the camera sends
  // fewer, the rest of `data` is left as it was.
  void serial_read(uint16_t port, uint8_t* data, size_t count) const {
    if (count > ZAN_MAX_DATA_COUNT) throw std::length_error("zanReadSerialPort: too many bytes");
    check(zanReadSerialPort(handle_, port, static_cast<USHORT>(count), data), "zanReadSerialPort");
  }

  // ---- EEPROM ----
  // Reads up to ZAN_MAX_DATA_COUNT bytes at `address` into `data`.
  void eeprom_read(uint16_t address, uint8_t* data, size_t count) const {
    if (count > ZAN_MAX_DATA_COUNT) throw std::length_error("zanReadEEPROM: too many bytes");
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

  template <typename Result>
  static void check(Result result, const char* function) {
    if (result == 0) throw Error(function);
  }

  HANDLE handle_ = nullptr;
};

// Opens every attached camera, in the order zanOpen lists them. A caller that
// keeps one camera closes the others by dropping them.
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
  for (int i = 0; i < count; ++i) cameras.emplace_back(handles[i]);
  return cameras;
}

}  // namespace zansdk

#endif  // ZANSDK_HPP

// SPDX-License-Identifier: MIT
#include "camera_ops.hpp"

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace zan_indi {
namespace {

// Sets the handle's time limit for as long as the object lives.
class TimeLimit {
 public:
  TimeLimit(const zansdk::Camera& camera, uint32_t msec) : handle_(camera.native_handle()) {
    zanSetTimeout(handle_, msec);
  }
  ~TimeLimit() { zanSetTimeout(handle_, kCommandTimeoutMs); }
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;

 private:
  HANDLE handle_;
};

// Reads answers into `sink` until one read brings nothing within the
// handle's time limit; at most `max_reads` reads.
void read_until_quiet(const zansdk::Camera& camera, std::vector<UCHAR>& sink, int max_reads) {
  for (int i = 0; i < max_reads; ++i) {
    ULONG transferred = 0;
    const BOOL ok =
        ReadFile(camera.native_handle(), sink.data(), sink.size(), &transferred, nullptr);
    if (ok) continue;  // a whole answer, maybe more behind it
    const LONG error = zanGetLastError();
    if (error == ZAN_ERROR_TIMEOUT) {
      if (transferred == 0) return;
      continue;
    }
    // An answer longer than the sink overflows it; the rest follows.
    if (error == ZAN_ERROR_OVERFLOW) continue;
    throw CameraFailure("reading left-over answers", error);
  }
}

}  // namespace

void clear_and_drain(const zansdk::Camera& camera) {
  checked("zanClearPixels", [&] { camera.clear(); });
  // Multiples of 1024 bytes end only at whole USB packets.
  std::vector<UCHAR> sink(size_t{4} << 20);
  TimeLimit limit(camera, kDrainTimeoutMs);
  read_until_quiet(camera, sink, 64);
}

void discard_readout(const zansdk::Camera& camera, size_t pixels, uint32_t timeout_ms) {
  std::vector<uint16_t> sink(pixels);
  TimeLimit limit(camera, timeout_ms);
  checked("zanReadPixels", [&] { return camera.read_pixels(sink.data(), sink.size()); });
}

std::string read_serial_number(const zansdk::Camera& camera, const zansdk::Params& params) {
  if (!(params.extra_caps & ZAN_CAP_EEPROM)) return "";
  const auto block = checked("zanReadEEPROM", [&] {
    return camera.eeprom_read(0, ZAN_EEPROM_SERIAL_OFFSET + ZAN_EEPROM_SERIAL_SIZE);
  });
  if (std::string(block.begin() + ZAN_EEPROM_MAGIC_OFFSET,
                  block.begin() + ZAN_EEPROM_MAGIC_OFFSET + ZAN_EEPROM_MAGIC_SIZE) !=
      ZAN_EEPROM_MAGIC)
    return "";
  std::string serial;
  for (size_t i = ZAN_EEPROM_SERIAL_OFFSET;
       i < ZAN_EEPROM_SERIAL_OFFSET + ZAN_EEPROM_SERIAL_SIZE && block[i] != 0; ++i) {
    // Device names and FITS values carry it: printable ASCII only.
    if (block[i] < 0x21 || block[i] > 0x7E) return "";
    serial += static_cast<char>(block[i]);
  }
  return serial;
}

double measure_clock_rate(const zansdk::Camera& camera) {
  using Clock = std::chrono::steady_clock;
  constexpr uint32_t kLoad = 0x7FFFFFFF;
  checked("zanSetTimer", [&] { camera.set_timer(kLoad); });
  const auto first_at = Clock::now();
  const uint32_t first = checked_query("zanGetTimer", [&] { return camera.timer(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const uint32_t second = checked_query("zanGetTimer", [&] { return camera.timer(); });
  const double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - first_at).count();
  if (first <= second || first > kLoad || wall_ms <= 0) return 1.0;
  const double rate = (first - second) / wall_ms;
  // A real camera's clock and ours agree to far better than the reading.
  return rate < 2.0 ? 1.0 : rate;
}

void move_shutter(const zansdk::Camera& camera, bool open) {
  uint16_t status = checked("zanSetShutter", [&] { return camera.set_shutter(open); });
  // Repeating the command reports the state without changing it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (status & ZAN_SHUTTER_MOVING) {
    if (std::chrono::steady_clock::now() > deadline)
      throw CameraFailure("the shutter did not settle", ZAN_ERROR_TIMEOUT);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    status = checked("zanSetShutter", [&] { return camera.set_shutter(open); });
  }
}

std::string firmware_text(uint32_t version) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u", version >> 24, (version >> 16) & 0xFF,
                version & 0xFFFF);
  return text;
}

}  // namespace zan_indi

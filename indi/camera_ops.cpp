// SPDX-License-Identifier: MIT
#include "camera_ops.hpp"

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace zan_indi {

void clear_and_drain(const zansdk::Camera& camera) {
  camera.clear();
  (void)camera.drain();
}

std::string read_serial_number(const zansdk::Camera& camera, const zansdk::Params& params) {
  if (!(params.extra_caps & ZAN_CAP_EEPROM)) return "";
  const auto block = camera.eeprom_read(0, ZAN_EEPROM_SERIAL_OFFSET + ZAN_EEPROM_SERIAL_SIZE);
  if (std::string(block.begin() + ZAN_EEPROM_MAGIC_OFFSET,
                  block.begin() + ZAN_EEPROM_MAGIC_OFFSET + ZAN_EEPROM_MAGIC_SIZE) !=
      ZAN_EEPROM_MAGIC)
    return "";
  std::string serial;
  for (size_t i = ZAN_EEPROM_SERIAL_OFFSET;
       i < ZAN_EEPROM_SERIAL_OFFSET + ZAN_EEPROM_SERIAL_SIZE && block[i] != 0; ++i) {
    // Device names and FITS values carry it: printable ASCII without blanks.
    if (block[i] < 0x21 || block[i] > 0x7E) return "";
    serial += static_cast<char>(block[i]);
  }
  return serial;
}

double measure_clock_rate(const zansdk::Camera& camera) {
  using Clock = std::chrono::steady_clock;
  constexpr uint32_t kLoad = 0x7FFFFFFF;
  camera.set_timer(kLoad);
  const auto first_at = Clock::now();
  const uint32_t first = camera.timer();
  if (zanGetLastError() != ZAN_SUCCESS) throw zansdk::Error("zanGetTimer");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const uint32_t second = camera.timer();
  if (zanGetLastError() != ZAN_SUCCESS) throw zansdk::Error("zanGetTimer");
  const double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - first_at).count();
  if (first <= second || first > kLoad || wall_ms <= 0) return 1.0;
  const double rate = (first - second) / wall_ms;
  // A real camera's clock and ours agree far better than this reading can
  // tell; only a simulated camera's runs several times faster.
  return rate < 2.0 ? 1.0 : rate;
}

void move_shutter(const zansdk::Camera& camera, bool open) {
  uint16_t status = camera.set_shutter(open);
  // Repeating the command reports the state without changing it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (status & ZAN_SHUTTER_MOVING) {
    if (std::chrono::steady_clock::now() > deadline)
      throw zansdk::Error("zanSetShutter", "the shutter did not settle", ZAN_ERROR_TIMEOUT);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    status = camera.set_shutter(open);
  }
}

std::string firmware_text(uint32_t version) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u", version >> 24, (version >> 16) & 0xFF,
                version & 0xFFFF);
  return text;
}

}  // namespace zan_indi

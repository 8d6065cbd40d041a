// SPDX-License-Identifier: MIT
// zansdk_units.hpp: the camera's units as people read them. Temperatures in
// degrees Celsius both ways, the firmware version as text, pixel sizes in
// micrometres as the camera states them, exposure times in seconds, and
// UTC times as FITS writes them. Part of the C++ layer (zansdk.hpp).
#ifndef ZANSDK_UNITS_HPP
#define ZANSDK_UNITS_HPP

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>

#include "ZanSDK.h"

namespace zansdk {

// The set points a cooler may be asked for, in degrees Celsius. The wire
// carries -327.67 to 327.67; nothing outside this range is a temperature a
// sensor could be regulated to.
constexpr double kLowestSetPointC = -273.0;
constexpr double kHighestSetPointC = 100.0;

// The cooler's set point for `celsius`, in the camera's unit (signed
// hundredths of a degree, ZAN_TEMPERATURE_UNITS_PER_CELSIUS). Throws
// std::invalid_argument for a value that is not finite or lies outside
// kLowestSetPointC to kHighestSetPointC.
inline uint16_t set_point_to_wire(double celsius) {
  if (!std::isfinite(celsius) || celsius < kLowestSetPointC || celsius > kHighestSetPointC) {
    char text[120];
    std::snprintf(text, sizeof text, "the set point must be from %g to %g degrees C, got %g",
                  kLowestSetPointC, kHighestSetPointC, celsius);
    throw std::invalid_argument(text);
  }
  const long units = std::lround(celsius * ZAN_TEMPERATURE_UNITS_PER_CELSIUS);
  return static_cast<uint16_t>(static_cast<int16_t>(units));
}

// A temperature the camera reports, in degrees Celsius.
constexpr double celsius_from_wire(uint16_t value) {
  return static_cast<int16_t>(value) / double{ZAN_TEMPERATURE_UNITS_PER_CELSIUS};
}

// How close to its set point the camera counts the sensor as there.
constexpr double kAtSetPointToleranceC =
    ZAN_COOLER_AT_SET_POINT_TOLERANCE / double{ZAN_TEMPERATURE_UNITS_PER_CELSIUS};

// "1.2.3" for the version word 0x01020003: major and minor in the top two
// bytes, patch in the low 16 bits.
inline std::string firmware_text(uint32_t version) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u", version >> 24, (version >> 16) & 0xFFu,
                version & 0xFFFFu);
  return text;
}

// A pixel size as the camera states it, to the hundredth of a micrometre:
// the record carries 6.45 um as 8.8 fixed point, 6.44921875.
inline double pixel_size_um(float record_value) {
  return std::round(static_cast<double>(record_value) * 100.0) / 100.0;
}

// The longest exposure the camera takes: its 32-bit millisecond count.
constexpr double kLongestExposureS = 4294967.295;

// The exposure time in whole milliseconds for `seconds`, as the camera
// takes it. Throws std::invalid_argument for a value that is not finite or
// lies outside 0 to kLongestExposureS.
inline uint32_t exposure_ms(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0 || seconds > kLongestExposureS) {
    char text[120];
    std::snprintf(text, sizeof text, "the exposure time must be from 0 to %.3f s, got %g",
                  kLongestExposureS, seconds);
    throw std::invalid_argument(text);
  }
  return static_cast<uint32_t>(std::llround(seconds * 1000.0));
}

// A UTC instant, as DATE-OBS writes it: "2026-12-21T04:58:44.123".
inline std::string utc_iso(std::chrono::system_clock::time_point when) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[48];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>(ms % 1000));
  return text;
}

}  // namespace zansdk

#endif  // ZANSDK_UNITS_HPP

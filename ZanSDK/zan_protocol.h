// SPDX-License-Identifier: MIT
// The camera's wire protocol: request types, command codes and the sizes of
// payloads and replies, shared by the library that sends the messages, the
// simulated camera that answers them and the tools. What a host program
// needs (units, status and capability bits, property numbers, the EEPROM's
// identity layout) is public, in ZanSDK.h; this header adds what only the
// two ends of the wire need. Not installed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ZanSDK.h"

namespace zan::wire {

// bmRequestType of the setup header.
constexpr uint8_t kHostToDevice = 0x40;  // vendor request, host to device
constexpr uint8_t kDeviceToHost = 0xC0;  // vendor request, device to host

// Every command message starts with an 8-byte setup header: request type,
// code, wValue, wIndex, wLength, little-endian.
constexpr size_t kSetupSize = 8;

// Command codes (bRequest), named after the library function that sends
// them. Codes 14 and 15 serve two commands each, told apart by the request
// type: 0x40 sets the model or writes the EEPROM, 0xC0 queries or reads.
// Unscoped, so a code is also the byte it travels as.
enum Command : uint8_t {
  ClearPixels = 1,
  ExposePixels = 2,
  LatchPixels = 3,
  SetTimer = 4,
  GetTimer = 5,
  Reset = 6,
  SetCameraParams = 7,
  GetCameraParams = 8,
  SetTovran = 9,
  WriteSerialPort = 10,  // sent as 0xC0 although its data flows to the camera
  ReadSerialPort = 11,
  GetSerialPort = 13,
  CameraModel = 14,
  Eeprom = 15,
  ExposePixelsGated = 18,
  GetBuildNumber = 19,
  SetCooler = 30,
  SetShutter = 32,
  GetFirmwareVersion = 255,
};

// Payloads, after the setup header.
constexpr size_t kWindowPayloadSize = 10;  // xoffset, yoffset, width, height (16 bits); xbin, ybin
constexpr size_t kExposePayloadSize = kWindowPayloadSize + 4;  // the window, then msec (32 bits)
constexpr size_t kTimerPayloadSize = 4;                        // msec
constexpr size_t kParamsPayloadSize = 15;                      // the record without its last 3
constexpr size_t kParamsReplySize = 17;                        // the record but vclk_delay

// The cooler and shutter commands carry wLength 0 and are still answered.
constexpr size_t kCoolerReplySize = 3;   // temperature (16 bits), status byte
constexpr size_t kShutterReplySize = 2;  // status word

// wValue of the shutter command: the high byte asks to open or to close.
constexpr uint16_t kShutterOpenRequest = 0x8000;
constexpr uint16_t kShutterCloseRequest = 0x4000;
constexpr uint16_t kShutterRequestMask = 0xFF00;

// Temperatures travel as signed hundredths of a degree Celsius in 16 bits
// (two's complement): -10.00 C is 0xFC18, 25.5 C is 0x09F6. Out-of-range
// values are clamped to what 16 bits carry.
constexpr uint16_t temperature_to_wire(double celsius) {
  double units = celsius * ZAN_TEMPERATURE_UNITS_PER_CELSIUS;
  units = units < -32768.0 ? -32768.0 : units > 32767.0 ? 32767.0 : units;
  const long rounded = static_cast<long>(units < 0 ? units - 0.5 : units + 0.5);
  return static_cast<uint16_t>(static_cast<int16_t>(rounded));
}
constexpr double temperature_from_wire(uint16_t value) {
  return static_cast<int16_t>(value) / double{ZAN_TEMPERATURE_UNITS_PER_CELSIUS};
}

// ZAN_COOLER_AT_SET_POINT_TOLERANCE in degrees.
constexpr double kCoolerAtSetPointCelsius =
    ZAN_COOLER_AT_SET_POINT_TOLERANCE / double{ZAN_TEMPERATURE_UNITS_PER_CELSIUS};

}  // namespace zan::wire

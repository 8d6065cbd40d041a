// SPDX-License-Identifier: MIT
// The camera's wire protocol: request types, the command table (codes,
// payloads and replies) and the sizes they use, shared by the library that
// sends the messages, the simulated camera that answers them and the tools. What a host program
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

// Payloads, after the setup header.
constexpr size_t kWindowPayloadSize = 10;  // xoffset, yoffset, width, height (16 bits); xbin, ybin
constexpr size_t kExposePayloadSize = kWindowPayloadSize + 4;  // the window, then msec (32 bits)
constexpr size_t kTimerPayloadSize = 4;                        // msec
constexpr size_t kParamsPayloadSize = 15;                      // the record without its last 3
constexpr size_t kParamsReplySize = 17;                        // the record but vclk_delay

constexpr size_t kTimerReplySize = 4;    // msec left
constexpr size_t kWordReplySize = 2;     // model, build number, serial-port property
constexpr size_t kVersionReplySize = 4;  // firmware version
// The cooler and shutter commands carry wLength 0 and are still answered.
constexpr size_t kCoolerReplySize = 3;   // temperature (16 bits), status byte
constexpr size_t kShutterReplySize = 2;  // status word

// ---- The command table ----
//
// Every camera command, written once: the library builds its messages from
// it, the simulated firmware dispatches on it, and the lists of exported
// functions (the symbol checks, the Debian symbols file, the consumer and
// the C++ layer's stand-ins) are checked against it.

// The command codes (bRequest). Codes 14 and 15 serve two commands each,
// told apart by the request type: 0x40 sets the model or writes the EEPROM,
// 0xC0 queries or reads. X(name, code).
// clang-format off
#define ZAN_WIRE_COMMAND_CODES(X) \
  X(ClearPixels,        1)        \
  X(ExposePixels,       2)        \
  X(LatchPixels,        3)        \
  X(SetTimer,           4)        \
  X(GetTimer,           5)        \
  X(Reset,              6)        \
  X(SetCameraParams,    7)        \
  X(GetCameraParams,    8)        \
  X(SetTovran,          9)        \
  X(WriteSerialPort,    10)       \
  X(ReadSerialPort,     11)       \
  X(GetSerialPort,      13)       \
  X(CameraModel,        14)       \
  X(Eeprom,             15)       \
  X(ExposePixelsGated,  18)       \
  X(GetBuildNumber,     19)       \
  X(SetCooler,          30)       \
  X(SetShutter,         32)       \
  X(GetFirmwareVersion, 255)

// One row per command message, named after the C function that sends it:
//   X(operation, function, code, request type,
//     payload kind, payload size, reply kind, reply size)
// Payload: kFixed, exactly `payload size` bytes after the header; kCounted,
// as many as wLength says. Reply: kNone; kFixed, `reply size` bytes whatever
// wLength says; kCounted, up to wLength bytes; kPixels, the readout, when the
// exposure ends. The serial-port write goes out as 0xC0 although its data
// flows to the camera; the cooler and shutter commands are 0x40 and answered.
#define ZAN_WIRE_COMMANDS(X)                                                                                                                 \
  X(ClearPixels,        zanClearPixels,        ClearPixels,        kHostToDevice, kFixed,   0,                  kNone,    0)                 \
  X(ExposePixels,       zanExposePixels,       ExposePixels,       kHostToDevice, kFixed,   kExposePayloadSize, kPixels,  0)                 \
  X(LatchPixels,        zanLatchPixels,        LatchPixels,        kHostToDevice, kFixed,   kWindowPayloadSize, kPixels,  0)                 \
  X(SetTimer,           zanSetTimer,           SetTimer,           kHostToDevice, kFixed,   kTimerPayloadSize,  kNone,    0)                 \
  X(GetTimer,           zanGetTimer,           GetTimer,           kDeviceToHost, kFixed,   0,                  kFixed,   kTimerReplySize)   \
  X(Reset,              zanReset,              Reset,              kHostToDevice, kFixed,   0,                  kNone,    0)                 \
  X(SetCameraParams,    zanSetCameraParams,    SetCameraParams,    kHostToDevice, kFixed,   kParamsPayloadSize, kNone,    0)                 \
  X(GetCameraParams,    zanGetCameraParams,    GetCameraParams,    kDeviceToHost, kFixed,   0,                  kFixed,   kParamsReplySize)  \
  X(SetTovran,          zanSetTOVRAN,          SetTovran,          kHostToDevice, kFixed,   0,                  kNone,    0)                 \
  X(WriteSerialPort,    zanWriteSerialPort,    WriteSerialPort,    kDeviceToHost, kCounted, 0,                  kNone,    0)                 \
  X(ReadSerialPort,     zanReadSerialPort,     ReadSerialPort,     kDeviceToHost, kFixed,   0,                  kCounted, 0)                 \
  X(GetSerialPort,      zanGetSerialPort,      GetSerialPort,      kDeviceToHost, kFixed,   0,                  kFixed,   kWordReplySize)    \
  X(SetCameraModel,     zanSetCameraModel,     CameraModel,        kHostToDevice, kFixed,   0,                  kNone,    0)                 \
  X(GetCameraModel,     zanGetCameraModel,     CameraModel,        kDeviceToHost, kFixed,   0,                  kFixed,   kWordReplySize)    \
  X(WriteEeprom,        zanWriteEEPROM,        Eeprom,             kHostToDevice, kCounted, 0,                  kNone,    0)                 \
  X(ReadEeprom,         zanReadEEPROM,         Eeprom,             kDeviceToHost, kFixed,   0,                  kCounted, 0)                 \
  X(ExposePixelsGated,  zanExposePixelsGated,  ExposePixelsGated,  kHostToDevice, kFixed,   kExposePayloadSize, kPixels,  0)                 \
  X(GetBuildNumber,     zanGetBuildNumber,     GetBuildNumber,     kDeviceToHost, kFixed,   0,                  kFixed,   kWordReplySize)    \
  X(SetCooler,          zanSetCooler,          SetCooler,          kHostToDevice, kFixed,   0,                  kFixed,   kCoolerReplySize)  \
  X(SetShutter,         zanSetShutter,         SetShutter,         kHostToDevice, kFixed,   0,                  kFixed,   kShutterReplySize) \
  X(GetFirmwareVersion, zanGetFirmwareVersion, GetFirmwareVersion, kDeviceToHost, kFixed,   0,                  kFixed,   kVersionReplySize)

// The rest of the exported interface: functions that send no command
// message of their own (zanReadPixels reads the answer of an exposure).
#define ZAN_WIRE_OTHER_FUNCTIONS(X) \
  X(zanOpen)                        \
  X(zanClose)                       \
  X(WriteFile)                      \
  X(ReadFile)                       \
  X(zanReadPixels)                  \
  X(zanDebugInit)                   \
  X(zanDebugClose)                  \
  X(zanSetSerialPort)               \
  X(zanSetTimeout)                  \
  X(zanGetLastError)                \
  X(zanGetErrorText)
// clang-format on

// The codes; unscoped, so a code is also the byte it travels as.
enum Command : uint8_t {
#define ZAN_WIRE_CODE(name, code) name = code,
  ZAN_WIRE_COMMAND_CODES(ZAN_WIRE_CODE)
#undef ZAN_WIRE_CODE
};

// The command messages, one per row.
enum class Operation : uint8_t {
#define ZAN_WIRE_OPERATION(operation, ...) operation,
  ZAN_WIRE_COMMANDS(ZAN_WIRE_OPERATION)
#undef ZAN_WIRE_OPERATION
};

enum class Payload : uint8_t { kFixed, kCounted };
enum class Reply : uint8_t { kNone, kFixed, kCounted, kPixels };

struct CommandRow {
  Operation operation;
  const char* function;
  Command code;
  uint8_t request_type;
  Payload payload;
  uint16_t payload_size;
  Reply reply;
  uint16_t reply_size;
};

inline constexpr CommandRow kCommandTable[] = {
#define ZAN_WIRE_ROW(operation, function, code, type, payload, payload_size, reply, reply_size) \
  {Operation::operation, #function,    Command::code, type,                                     \
   Payload::payload,     payload_size, Reply::reply,  reply_size},
    ZAN_WIRE_COMMANDS(ZAN_WIRE_ROW)
#undef ZAN_WIRE_ROW
};
inline constexpr size_t kOperationCount = sizeof kCommandTable / sizeof kCommandTable[0];

inline constexpr const char* kOtherFunctions[] = {
#define ZAN_WIRE_NAME(function) #function,
    ZAN_WIRE_OTHER_FUNCTIONS(ZAN_WIRE_NAME)
#undef ZAN_WIRE_NAME
};

constexpr const CommandRow& row(Operation operation) {
  return kCommandTable[static_cast<size_t>(operation)];
}

// The row of a received header, or nullptr.
constexpr const CommandRow* find_command(uint8_t code, uint8_t request_type) {
  for (const CommandRow& command : kCommandTable) {
    if (command.code == code && command.request_type == request_type) return &command;
  }
  return nullptr;
}

constexpr bool code_known(uint8_t code) {
  for (const CommandRow& command : kCommandTable) {
    if (command.code == code) return true;
  }
  return false;
}

// A message is found by its code and request type, so no two rows share
// both; and a fixed reply has a size, and only a fixed one.
constexpr bool table_is_sound() {
  for (size_t i = 0; i < kOperationCount; ++i) {
    const CommandRow& a = kCommandTable[i];
    if (static_cast<size_t>(a.operation) != i) return false;
    if (a.request_type != kHostToDevice && a.request_type != kDeviceToHost) return false;
    if ((a.reply == Reply::kFixed) != (a.reply_size != 0)) return false;
    if (a.payload == Payload::kCounted && a.payload_size != 0) return false;
    for (size_t j = i + 1; j < kOperationCount; ++j) {
      const CommandRow& b = kCommandTable[j];
      if (a.code == b.code && a.request_type == b.request_type) return false;
    }
  }
  return true;
}
static_assert(table_is_sound(), "each command row is found by its code and request type alone");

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

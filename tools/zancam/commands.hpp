// zancam's subcommands. Each parses its own options from argv[2..], prints
// its --help, and returns the process exit status or throws UsageError or
// Failure (see options.hpp).
#pragma once

#include <cstdint>
#include <string>

#include "zansdk.hpp"

namespace zancam {

int run_list(int argc, char** argv);
int run_info(int argc, char** argv);
int run_capture(int argc, char** argv);
int run_cooler(int argc, char** argv);
int run_shutter(int argc, char** argv);
int run_eeprom(int argc, char** argv);
int run_serial(int argc, char** argv);
int run_reset(int argc, char** argv);

// The camera's units (its firmware's, not the library's, which attaches
// none): temperatures are signed hundredths of a degree Celsius.
double celsius_from_raw(uint16_t raw);
// Fails (UsageError) outside what 16 bits carry.
uint16_t raw_from_celsius(double celsius);
// The set point value that asks the cooler for a reading and changes nothing.
constexpr uint16_t kCoolerQuery = 0x8000;

// How close to its set point the cooler counts as settled, degrees C. (The
// library reports the cooler status only as on or off.)
constexpr double kCoolerSettled = 0.1;

// Capability bits of extra_caps.
constexpr uint8_t kCapCooler = 0x01;
constexpr uint8_t kCapShutter = 0x02;
constexpr uint8_t kCapGated = 0x04;
constexpr uint8_t kCapEeprom = 0x08;

// Shutter status bits.
constexpr uint16_t kShutterOpen = 0x0001;
constexpr uint16_t kShutterMoving = 0x0002;

// Moves the shutter and waits (interruptibly, at most 5 s) until the camera
// reports it still; returns the last status word.
uint16_t move_shutter(const zansdk::Camera& camera, bool open);

// "1.2.3" for the version word 0x01020003.
std::string firmware_text(uint32_t version);
// Escapes `text` for a JSON string literal (without the quotes).
std::string json_escape(const std::string& text);

}  // namespace zancam

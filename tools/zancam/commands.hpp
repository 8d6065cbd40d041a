// zancam's subcommands. Each parses its own options from argv[2..], prints
// its --help, and returns the process exit status or throws UsageError or
// Failure (see options.hpp).
#pragma once

#include <cstdint>
#include <string>

#include "zan_protocol.h"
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

// The cooler set point for `celsius`, in the camera's unit
// (ZAN_TEMPERATURE_UNITS_PER_CELSIUS). Fails (UsageError) outside what 16
// bits carry, and on the read-only query value.
uint16_t set_point_to_wire(double celsius);

// Moves the shutter and waits (interruptibly, at most 5 s) until the camera
// reports it still; returns the last status word.
uint16_t move_shutter(const zansdk::Camera& camera, bool open);

// "1.2.3" for the version word 0x01020003.
std::string firmware_text(uint32_t version);
// Escapes `text` for a JSON string literal (without the quotes).
std::string json_escape(const std::string& text);

}  // namespace zancam

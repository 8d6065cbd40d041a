// SPDX-License-Identifier: MIT
// zancam's subcommands. Each parses its own options from argv[2..], prints
// its --help, and returns the process exit status or throws UsageError or
// Failure (see options.hpp).
#pragma once

namespace zancam {

int run_list(int argc, char** argv);
int run_info(int argc, char** argv);
int run_capture(int argc, char** argv);
int run_cooler(int argc, char** argv);
int run_shutter(int argc, char** argv);
int run_eeprom(int argc, char** argv);
int run_serial(int argc, char** argv);
int run_reset(int argc, char** argv);
// doctor.cpp
int run_doctor(int argc, char** argv);

}  // namespace zancam

// SPDX-License-Identifier: MIT
// Command-line parsing for zancam: one subcommand's options and arguments,
// and strict number parsing. Bad input throws UsageError with a one-line
// message; nothing is done before the whole command line has been checked.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zancam {

// Wrong command line: reported on one line, exit status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Anything else that stops a command: reported on one line, exit status 1.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct OptionSpec {
  const char* name;  // long name without the dashes
  char short_name;   // 0 when there is none
  bool takes_value;
};

// Parses argv[first..argc) against `specs` as getopt_long does: "--name
// value", "--name=value", "-x value", "-xVALUE", bundled "-qv" and "-qt 1";
// "--" ends the options; the rest, "-" included, are positional arguments.
class Args {
 public:
  Args(std::string command, int argc, char** argv, int first, std::vector<OptionSpec> specs);

  bool has(const std::string& name) const;
  // The last value given for `name`.
  std::optional<std::string> value(const std::string& name) const;
  const std::vector<std::string>& positional() const { return positional_; }
  const std::string& command() const { return command_; }

  // Fails unless there are between `min` and `max` positional arguments.
  void expect_positional(size_t min, size_t max, const char* what) const;
  // Fails when more than one of `names` was given.
  void exclusive(const std::vector<std::string>& names) const;

  [[noreturn]] void fail(const std::string& message) const;

 private:
  std::string command_;
  std::vector<OptionSpec> specs_;
  std::vector<std::pair<std::string, std::string>> given_;
  std::vector<std::string> positional_;
};

// Strict parsers: the whole text must be the number and lie in [min, max].
// `what` names the value in the error message.
uint64_t parse_unsigned(const std::string& text, const std::string& what, uint64_t min,
                        uint64_t max);
// Without a range, any finite number (a rule elsewhere checks it).
double parse_number(const std::string& text, const std::string& what,
                    double min = -std::numeric_limits<double>::max(),
                    double max = std::numeric_limits<double>::max());
// A number as a person writes it: "4294967.295", "10000000", "0.01", never
// with an exponent.
std::string readable_number(double value);
// A list of unsigned numbers separated by `separator`, e.g. "0,0,100,50".
std::vector<uint64_t> parse_unsigned_list(const std::string& text, char separator,
                                          const std::string& what, uint64_t min, uint64_t max);

// Prints `help` and returns true when --help or -h comes before "--".
bool print_help(int argc, char** argv, const char* help);

// Options that several commands share.
inline const OptionSpec kCameraOption{"camera", 'c', true};
inline const OptionSpec kQuietOption{"quiet", 'q', false};
inline const OptionSpec kJsonOption{"json", 0, false};

// --camera: an index from 'zancam list' (default 0) or a serial number.
std::string camera_selector(const Args& args);

// Bytes written as hex: "de ad be ef", "de:ad", "deadbeef".
std::vector<uint8_t> parse_hex(const std::string& text);

}  // namespace zancam

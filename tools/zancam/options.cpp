// SPDX-License-Identifier: MIT
#include "options.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zancam {

// One pass from left to right. Each option is stored in given_ under its long name, however it was
// spelled, so has() and value() need only that name; repeats are kept in order. The first error
// throws, so a constructed Args holds only options found in `specs`.
Args::Args(std::string command, int argc, char** argv, int first, std::vector<OptionSpec> specs)
    : command_(std::move(command)), specs_(std::move(specs)) {
  bool options_done = false;
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    // "-" alone is an argument (standard output, say), not an option.
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      // Parsing goes on after a positional argument, so options may follow it.
      positional_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      // Only the first "--" is dropped; a later one is caught by the options_done test above and
      // becomes positional.
      options_done = true;
      continue;
    }
    if (arg[1] == '-') {
      std::string name = arg.substr(2);
      std::optional<std::string> inline_value;
      const auto equals = name.find('=');
      // Splits at the first '=' only: "--name=a=b" gives the value "a=b". "--name=" gives an empty
      // value, which still counts as given.
      if (equals != std::string::npos) {
        inline_value = name.substr(equals + 1);
        name.resize(equals);
      }
      const OptionSpec* option = nullptr;
      for (const auto& s : specs_)
        if (name == s.name) option = &s;
      if (!option) fail("unknown option '" + arg + "'");
      const std::string display = std::string("--") + option->name;
      if (option->takes_value) {
        if (!inline_value) {
          if (i + 1 >= argc) fail("option " + display + " needs a value");
          // The next argument is taken whatever it looks like, so a negative number such as "-5"
          // works as a value. Advancing i keeps it from being parsed again.
          inline_value = argv[++i];
        }
        given_.emplace_back(option->name, *inline_value);
      } else {
        if (inline_value) fail("option " + display + " takes no value");
        given_.emplace_back(option->name, "");
      }
      continue;
    }
    // Short options, bundled as getopt has them: "-qv" is "-q -v", and the
    // value of the last one may follow attached ("-t1", "-qt1") or as the
    // next argument ("-qt 1").
    for (size_t at = 1; at < arg.size(); ++at) {
      // With q a flag and t taking a value, "-qt1" records q at position 1, then t at position 2
      // with the rest, "1", as its value.
      const OptionSpec* option = nullptr;
      for (const auto& s : specs_)
        if (s.short_name != 0 && s.short_name == arg[at]) option = &s;
      if (!option) fail(std::string("unknown option '-") + arg[at] + "'");
      if (!option->takes_value) {
        given_.emplace_back(option->name, "");
        continue;
      }
      std::string value;
      if (at + 1 < arg.size()) {
        value = arg.substr(at + 1);
      } else {
        if (i + 1 >= argc) fail(std::string("option -") + arg[at] + " needs a value");
        value = argv[++i];
      }
      given_.emplace_back(option->name, value);
      // The rest of this argument was the value, so its characters must not be read as further
      // options.
      break;
    }
  }
}

bool Args::has(const std::string& name) const {
  for (const auto& g : given_)
    if (g.first == name) return true;
  return false;
}

// An empty optional means the option was not given; an empty string means a flag, or an option
// given an empty value.
std::optional<std::string> Args::value(const std::string& name) const {
  std::optional<std::string> found;
  for (const auto& g : given_)
    if (g.first == name) found = g.second;
  return found;
}

// The argument named in the second message is the first one too many; index `max` exists because
// the size is larger.
void Args::expect_positional(size_t min, size_t max, const char* what) const {
  if (positional_.size() < min) fail(std::string("missing ") + what);
  if (positional_.size() > max) fail("unexpected argument '" + positional_[max] + "'");
}

// Repeating one option is no conflict, as each name is looked up once. The message names the first
// two found, in the order of `names`.
void Args::exclusive(const std::vector<std::string>& names) const {
  std::string first;
  for (const auto& n : names) {
    if (!has(n)) continue;
    if (first.empty())
      first = n;
    else
      fail("--" + first + " and --" + n + " cannot be combined");
  }
}

void Args::fail(const std::string& message) const {
  throw UsageError(command_ + ": " + message + " (see 'zancam " + command_ + " --help')");
}

uint64_t parse_unsigned(const std::string& text, const std::string& what, uint64_t min,
                        uint64_t max) {
  const std::string rule = what + " must be a whole number from " + std::to_string(min) + " to " +
                           std::to_string(max) + ", got '" + text + "'";
  // A bare "0x" is too short to count as hex; it is read as decimal, stops at the 'x' and is
  // rejected below. Leading zeros do not mean octal: "010" is 10.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* digits = text.c_str() + (hex ? 2 : 0);
  // strtoull would skip leading blanks and accept a sign, wrapping "-1" to a huge value, so the
  // first character must be a digit. A letter in a decimal number passes here but fails the end
  // check.
  if (text.empty() || !std::isxdigit(static_cast<unsigned char>(*digits))) throw UsageError(rule);
  // strtoull sets errno on overflow but does not clear it on success, so an older ERANGE would
  // reject a good number.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(digits, &end, hex ? 16 : 10);
  if (*end != '\0' || errno == ERANGE || v < min || v > max) throw UsageError(rule);
  return v;
}

double parse_number(const std::string& text, const std::string& what, double min, double max) {
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // strtod also accepts "nan" and "inf", and returns infinity on overflow; the finite check turns
  // all of these away.
  if (text.empty() || *end != '\0' || !std::isfinite(v))
    throw UsageError(what + " must be a number, got '" + text + "'");
  if (errno == ERANGE || v < min || v > max)
    throw UsageError(what + " must be from " + readable_number(min) + " to " +
                     readable_number(max) + ", got " + text);
  return v;
}

// Six decimals, then trailing zeros and a bare point are cut: 0.01 goes from "0.010000" to "0.01".
// The point stops the cutting, so 10000000 keeps its own zeros.
std::string readable_number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", value);
  std::string out = text;
  while (!out.empty() && out.back() == '0') out.pop_back();
  if (!out.empty() && out.back() == '.') out.pop_back();
  // A tiny negative value such as -0.0000001 rounds to "-0.000000", which is cut to "-0".
  return out == "-0" ? "0" : out;
}

std::vector<uint64_t> parse_unsigned_list(const std::string& text, char separator,
                                          const std::string& what, uint64_t min, uint64_t max) {
  std::vector<uint64_t> values;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    // For the last item `end` is npos, and substr clamps the huge length to the end of the text.
    // Empty items, as in "1,,2" or an empty text, are rejected by parse_unsigned, so the list has
    // at least one value.
    values.push_back(parse_unsigned(text.substr(start, end - start), what, min, max));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return values;
}

bool print_help(int argc, char** argv, const char* help) {
  // Starts after the program and command names. Only a separate "-h" counts, not one bundled as
  // "-qh".
  for (int i = 2; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(help, stdout);
      return true;
    }
  }
  return false;
}

std::string camera_selector(const Args& args) {
  const auto text = args.value("camera");
  if (!text) return "0";
  if (text->empty()) args.fail("--camera needs an index or a serial number");
  return *text;
}

// Separators are dropped before the digits are paired, so they do not mark byte boundaries: "1 2"
// is the single byte 0x12.
std::vector<uint8_t> parse_hex(const std::string& text) {
  std::vector<uint8_t> bytes;
  std::string digits;
  for (const char c : text) {
    if (c == ' ' || c == ':' || c == ',') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      throw UsageError(std::string("--hex: '") + c + "' is not a hex digit");
    digits += c;
  }
  if (digits.size() % 2) throw UsageError("--hex: odd number of hex digits");
  for (size_t i = 0; i < digits.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

}  // namespace zancam

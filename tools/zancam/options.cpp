#include "options.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zancam {

Args::Args(std::string command, int argc, char** argv, int first, std::vector<OptionSpec> specs)
    : command_(std::move(command)), specs_(std::move(specs)) {
  bool options_done = false;
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      positional_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    const OptionSpec* option = nullptr;
    std::string value;
    bool has_inline_value = false;
    if (arg[1] == '-') {
      std::string name = arg.substr(2);
      const auto equals = name.find('=');
      if (equals != std::string::npos) {
        value = name.substr(equals + 1);
        name.resize(equals);
        has_inline_value = true;
      }
      for (const auto& s : specs_)
        if (name == s.name) option = &s;
    } else if (arg.size() == 2) {
      for (const auto& s : specs_)
        if (s.short_name == arg[1]) option = &s;
    }
    if (!option) fail("unknown option '" + arg + "'");
    const std::string display = std::string("--") + option->name;
    if (option->takes_value) {
      if (!has_inline_value) {
        if (i + 1 >= argc) fail("option " + display + " needs a value");
        value = argv[++i];
      }
    } else if (has_inline_value) {
      fail("option " + display + " takes no value");
    }
    given_.emplace_back(option->name, value);
  }
}

bool Args::has(const std::string& name) const {
  for (const auto& g : given_)
    if (g.first == name) return true;
  return false;
}

std::optional<std::string> Args::value(const std::string& name) const {
  std::optional<std::string> found;
  for (const auto& g : given_)
    if (g.first == name) found = g.second;
  return found;
}

void Args::expect_positional(size_t min, size_t max, const char* what) const {
  if (positional_.size() < min) fail(std::string("missing ") + what);
  if (positional_.size() > max) fail("unexpected argument '" + positional_[max] + "'");
}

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
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* digits = text.c_str() + (hex ? 2 : 0);
  if (text.empty() || !std::isxdigit(static_cast<unsigned char>(*digits)))
    throw UsageError(what + " must be a number, got '" + text + "'");
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(digits, &end, hex ? 16 : 10);
  if (*end != '\0') throw UsageError(what + " must be a number, got '" + text + "'");
  if (errno == ERANGE || v < min || v > max)
    throw UsageError(what + " must be between " + std::to_string(min) + " and " +
                     std::to_string(max) + ", got " + text);
  return v;
}

double parse_number(const std::string& text, const std::string& what, double min, double max) {
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(v))
    throw UsageError(what + " must be a number, got '" + text + "'");
  if (errno == ERANGE || v < min || v > max) {
    char range[96];
    std::snprintf(range, sizeof range, " must be between %g and %g, got ", min, max);
    throw UsageError(what + range + text);
  }
  return v;
}

std::vector<uint64_t> parse_unsigned_list(const std::string& text, char separator,
                                          const std::string& what, uint64_t max) {
  std::vector<uint64_t> values;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    values.push_back(parse_unsigned(text.substr(start, end - start), what, 0, max));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return values;
}

}  // namespace zancam

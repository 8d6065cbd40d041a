// SPDX-License-Identifier: MIT
#include "formatting.hpp"

#include <cmath>
#include <cstdio>

namespace zancam {

// Turns raw values into the form zancam shows: a packed version into dotted text, a string into
// JSON string content, and a float into a double rounded to hundredths.
std::string firmware_text(uint32_t version) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u", version >> 24, (version >> 16) & 0xFF,
                version & 0xFFFF);
  return text;
}

std::string json_escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

double pixel_size_um(float record_value) {
  // Widening alone would expose float error: 3.76f is slightly off 3.76 as a double, and rounding
  // 376 / 100 restores it.
  return std::round(static_cast<double>(record_value) * 100.0) / 100.0;
}

}  // namespace zancam

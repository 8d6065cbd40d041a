// SPDX-License-Identifier: MIT
#include "formatting.hpp"

#include <cstdio>

namespace zancam {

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
      // Bytes from 0x80 up, as in UTF-8 text, pass unchanged; the unsigned cast keeps a negative
      // char out of the branch above.
      out += c;
    }
  }
  return out;
}

}  // namespace zancam

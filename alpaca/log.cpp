// SPDX-License-Identifier: MIT
#include "log.hpp"

#include <unistd.h>

namespace zanalpaca {

void log_line(const std::string& message) {
  // One write per line, so that lines of two threads never interleave.
  std::string line = "zanalpaca: " + message + "\n";
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace zanalpaca

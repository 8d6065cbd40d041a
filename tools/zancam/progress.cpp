// SPDX-License-Identifier: MIT
#include "progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace zancam {

// Off unless stderr is a terminal, which keeps control sequences out of redirected output.
Progress::Progress(bool enabled) : enabled_(enabled && isatty(STDERR_FILENO)) {}

Progress::~Progress() { clear(); }

void Progress::show(const std::string& label, double fraction, double seconds_left) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // Redraws at most every 50 ms, but the first draw and a finished bar always get through.
  if (drawn_ && fraction < 1.0 && now - last_ < std::chrono::milliseconds(50)) return;
  last_ = now;
  winsize size{};
  int columns = 80;
  // Asked again at each draw, so the bar follows a resized window; 80 columns stand in when the
  // width is unknown.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) columns = size.ws_col;

  char tail[48];
  fraction = std::clamp(fraction, 0.0, 1.0);
  if (seconds_left >= 0)
    std::snprintf(tail, sizeof tail, " %3d%%  %6.1f s left", static_cast<int>(fraction * 100),
                  seconds_left);
  else
    std::snprintf(tail, sizeof tail, " %3d%%", static_cast<int>(fraction * 100));
  // The 3 is the space and two brackets; the 1 leaves the last column free. With 80 columns, an
  // 8-character label and the tail "  50%", 63 remain, capped to a bar of 40 with 20 filled.
  const int room =
      columns - 1 - static_cast<int>(label.size()) - static_cast<int>(strlen(tail)) - 3;
  const int bar = std::clamp(room, 0, 40);
  std::string line = "\r" + label + " [";
  const int filled = static_cast<int>(std::lround(fraction * bar));
  line.append(static_cast<size_t>(filled), '#');
  line.append(static_cast<size_t>(bar - filled), '-');
  line += "]";
  line += tail;
  // Erases what a longer previous line left to the right.
  line += "\x1b[K";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  drawn_ = true;
}

void Progress::clear() {
  if (!enabled_ || !drawn_) return;
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace zancam

// SPDX-License-Identifier: MIT
// A one-line progress bar with time remaining, drawn on stderr only when
// stderr is a terminal and --quiet was not given.
#pragma once

#include <chrono>
#include <string>

namespace zancam {

class Progress {
 public:
  explicit Progress(bool enabled);
  ~Progress();
  bool enabled() const { return enabled_; }
  // Redraws the line: `label`, a bar at `fraction` (0 to 1) and the seconds
  // left, when known (negative: unknown). Redraws at most every 50 ms.
  void show(const std::string& label, double fraction, double seconds_left);
  // Removes the line.
  void clear();

 private:
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace zancam

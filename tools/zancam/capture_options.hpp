// SPDX-License-Identifier: MIT
// zancam capture's command line: what the user asked for, checked before
// the camera is touched, and the file names it makes.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zansdk_frame.hpp"

namespace zancam {

extern const char kCaptureHelp[];

struct CaptureSettings {
  uint32_t msec = 0;
  // The window in sensor pixels and the binning, as asked: the session's
  // rule (plan_frame) decides what the camera reads. No window: the whole
  // sensor.
  std::optional<zansdk::WindowRequest> window;
  int64_t xbin = 1, ybin = 1;
  bool gated = false;
  zansdk::FrameType type = zansdk::FrameType::light;
  unsigned count = 1;
  double interval_s = 0;
  std::string pattern = "zancam-{date}-{n}.fits";
  bool png = false;
  bool overwrite = false;
  std::optional<double> set_temp;
  bool wait_for_temp = true;
  double temp_tolerance_c = zansdk::kAtSetPointToleranceC;
  double settle_s = 30;
  double temp_timeout_s = 900;
  bool to_stdout = false;  // -o -
  bool quiet = false;
  bool verbose = false;
  std::string camera = "0";
  // OBJECT, OBSERVER, TELESCOP, FILTER: keyword and value.
  std::vector<std::pair<std::string, std::string>> text_keywords;
};

// Parses argv[2..] (after "capture"). Throws UsageError for a bad command
// line, "-o -" on a terminal included.
CaptureSettings parse_capture(int argc, char** argv);

// UTC wall time with milliseconds.
struct UtcTime {
  std::time_t seconds = 0;
  int milliseconds = 0;
  static UtcTime now();
  std::string format(const char* pattern) const;
};

// The file name for frame `n` (from 1): {n} 0001..., {date} the UTC start,
// {type} light, dark, bias or flat. Throws UsageError for an unknown token.
std::string expand_pattern(const std::string& pattern, unsigned n, const UtcTime& start,
                           zansdk::FrameType type);

// The preview's name beside a FITS file: NAME.fits -> NAME.png.
std::string png_name(const std::string& fits_name);

}  // namespace zancam

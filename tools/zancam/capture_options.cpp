// SPDX-License-Identifier: MIT
#include "capture_options.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "camera_control.hpp"
#include "options.hpp"

namespace zancam {

// Turns the capture command line into one CaptureSettings and output patterns into file names.
// parse_capture runs before a camera is opened, so mistakes in the options end the command with
// the hardware untouched; what depends on the sensor is left to the session. It expands the
// pattern once as a trial and discards the name. The capture loop then calls expand_pattern again
// for each frame with that frame's number and time, and png_name derives the preview's name from
// the result.
const char kCaptureHelp[] =
    "Usage: zancam capture [OPTIONS]\n"
    "\n"
    "Takes one or more frames and writes each to a FITS file (16-bit, with\n"
    "DATE-OBS, EXPTIME and EXPOSURE, binning, pixel sizes (XPIXSZ binned, PIXSIZE1\n"
    "unbinned), window origin in binned pixels, temperatures, frame type (IMAGETYP,\n"
    "FRAME), instrument, serial number and row order in the header). Files appear\n"
    "only when complete; Ctrl-C clears the camera, leaves no partial file and exits\n"
    "130.\n"
    "\n"
    "  -t, --exposure S      exposure time in seconds (millisecond steps)\n"
    "      --window X,Y,W,H  readout window in sensor pixels (default: whole sensor);\n"
    "                        it must lie on the sensor\n"
    "      --bin N | NxM     binning, the same or per axis, 1 to 255 (default 1); a\n"
    "                        window that is not a multiple of it loses its last\n"
    "                        columns or rows (with a note)\n"
    "      --gated           gated exposure instead of a normal one\n"
    "      --dark            dark frame: shutter closed\n"
    "      --bias            bias frame: shutter closed, exposure 0\n"
    "      --flat            flat frame: shutter open (recorded as 'Flat Frame')\n"
    "  -n, --count N         number of frames (default 1)\n"
    "      --interval S      seconds from the start of one frame to the next\n"
    "                        (default 0: one after the other)\n"
    "  -o, --output PATTERN  file names; {n} is the frame number (0001...), {date}\n"
    "                        the UTC start (YYYYMMDDTHHMMSS), {type} light, dark,\n"
    "                        bias or flat (default zancam-{date}-{n}.fits); '-'\n"
    "                        writes the FITS file to standard output (not to a\n"
    "                        terminal)\n"
    "      --png             also write a stretched 8-bit PNG preview next to each\n"
    "                        FITS file (same name, .png)\n"
    "      --overwrite       replace existing files (default: refuse)\n"
    "      --set-temp T      switch the cooler on at T degrees C and wait until the\n"
    "                        sensor holds it (SET-TEMP)\n"
    "      --temp-tolerance C  how close counts as there (default 0.1 C)\n"
    "      --settle S        how long the sensor must stay there (default 30 s)\n"
    "      --temp-timeout S  give up waiting after S seconds (default 900); exit 1\n"
    "      --no-wait         with --set-temp: take the frames without waiting\n"
    "      --object NAME, --observer NAME, --telescope NAME, --filter NAME\n"
    "                        recorded as OBJECT, OBSERVER, TELESCOP, FILTER (long\n"
    "                        values continue on CONTINUE cards)\n"
    "  -c, --camera N        camera index or serial number from 'zancam list'\n"
    "  -q, --quiet           no progress bar and no file names on stdout\n"
    "  -v, --verbose         a line on stderr as each exposure starts\n";

// Splits one reading of the clock, so seconds and milliseconds belong to the same instant:
// 1700000000123 ms becomes 1700000000 s and 123 ms.
UtcTime UtcTime::now() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
  return UtcTime{static_cast<std::time_t>(ms / 1000), static_cast<int>(ms % 1000)};
}

// Formats the whole seconds only; the milliseconds are not available to the pattern. The result
// must fit in 63 characters, and the file name's date takes 15.
std::string UtcTime::format(const char* pattern) const {
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::strftime(text, sizeof text, pattern, &utc);
  return text;
}

// Copies text outside braces unchanged and replaces each token, so "m31-{type}-{n}.fits" for dark
// frame 7 gives the type's token and then "0007". An unknown token throws a UsageError, which is
// what lets parse_capture use this as a check.
std::string expand_pattern(const std::string& pattern, unsigned n, const UtcTime& start,
                           zansdk::FrameType type) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '{') {
      out += pattern[i];
      continue;
    }
    // Without a closing brace the token keeps its '{', as in "{n", so it matches none of the names
    // and ends in the throw below. The jump to `close` at the end of the loop therefore never sees
    // npos.
    const size_t close = pattern.find('}', i);
    const std::string token =
        close == std::string::npos ? pattern.substr(i) : pattern.substr(i + 1, close - i - 1);
    if (token == "n") {
      char number[16];
      // Four digits is a minimum, not a limit: frame 10000 is written with five. Names sort in
      // frame order only up to 9999.
      std::snprintf(number, sizeof number, "%04u", n);
      out += number;
    } else if (token == "date") {
      out += start.format("%Y%m%dT%H%M%S");
    } else if (token == "type") {
      out += zansdk::frame_type_token(type);
    } else {
      throw UsageError("capture: unknown token '{" + token +
                       "}' in --output (use {n}, {date}, {type})");
    }
    // Lands on the closing brace; the loop's increment then steps past it.
    i = close;
  }
  return out;
}

// "m31.fits" becomes "m31.png", while a name with another ending keeps it: "m31.dat" becomes
// "m31.dat.png". The match is case-sensitive, so "M31.FITS" becomes "M31.FITS.png".
std::string png_name(const std::string& fits_name) {
  for (const char* ext : {".fits", ".fit", ".fts"}) {
    const size_t len = std::strlen(ext);
    // The strict comparison keeps a name that is nothing but an extension from becoming a bare
    // ".png": ".fits" gives ".fits.png".
    if (fits_name.size() > len && fits_name.compare(fits_name.size() - len, len, ext) == 0)
      return fits_name.substr(0, fits_name.size() - len) + ".png";
  }
  return fits_name + ".png";
}

// Checks run in dependency order: the frame type decides whether an exposure is required, the
// final pattern and count decide the output rules, and the set point decides whether the cooler's
// options are allowed.
CaptureSettings parse_capture(int argc, char** argv) {
  Args args("capture", argc, argv, 2,
            {{"exposure", 't', true},     {"window", 0, true},     {"bin", 0, true},
             {"gated", 0, false},         {"dark", 0, false},      {"bias", 0, false},
             {"flat", 0, false},          {"count", 'n', true},    {"interval", 0, true},
             {"output", 'o', true},       {"png", 0, false},       {"overwrite", 0, false},
             {"set-temp", 0, true},       {"object", 0, true},     {"observer", 0, true},
             {"telescope", 0, true},      {"filter", 0, true},     {"camera", 'c', true},
             {"quiet", 'q', false},       {"verbose", 'v', false}, {"no-wait", 0, false},
             {"temp-tolerance", 0, true}, {"settle", 0, true},     {"temp-timeout", 0, true}});
  args.expect_positional(0, 0, "");
  args.exclusive({"dark", "bias", "flat"});
  args.exclusive({"quiet", "verbose"});
  CaptureSettings s;
  if (args.has("dark")) s.type = zansdk::FrameType::dark;
  if (args.has("bias")) s.type = zansdk::FrameType::bias;
  if (args.has("flat")) s.type = zansdk::FrameType::flat;
  if (const auto t = args.value("exposure")) {
    // The range is the layer's: what the camera's millisecond count holds.
    try {
      s.msec = zansdk::exposure_ms(parse_number(*t, "--exposure"));
    } catch (const std::invalid_argument& e) {
      args.fail(std::string("--exposure: ") + e.what());
    }
  } else if (s.type != zansdk::FrameType::bias) {
    args.fail("missing --exposure");
  }
  if (const auto w = args.value("window")) {
    // These limits bound the numbers only. Whether the window lies on the sensor is decided by the
    // session's plan once the camera is open.
    const auto v = parse_unsigned_list(*w, ',', "--window", 0, 65535);
    if (v.size() != 4) args.fail("--window takes X,Y,WIDTH,HEIGHT");
    // The two ones are placeholders for the binning: run_capture overwrites them with xbin and
    // ybin, so --window and --bin may come in either order.
    s.window = zansdk::WindowRequest{static_cast<int64_t>(v[0]),
                                     static_cast<int64_t>(v[1]),
                                     static_cast<int64_t>(v[2]),
                                     static_cast<int64_t>(v[3]),
                                     1,
                                     1};
  }
  if (const auto b = args.value("bin")) {
    // Accepts "2x1" and "2,1" alike; a single number has no separator and parses either way.
    const char separator = b->find('x') != std::string::npos ? 'x' : ',';
    const auto v = parse_unsigned_list(*b, separator, "--bin", 1, zansdk::kMaxBinning);
    if (v.size() > 2) args.fail("--bin takes N or XxY");
    s.xbin = static_cast<int64_t>(v[0]);
    // One number serves both axes: "2" gives 2 by 2, "2x1" gives 2 across and 1 down.
    s.ybin = static_cast<int64_t>(v.size() == 2 ? v[1] : v[0]);
  }
  s.gated = args.has("gated");
  if (const auto c = args.value("count"))
    s.count = static_cast<unsigned>(parse_unsigned(*c, "--count", 1, 1000000));
  if (const auto i = args.value("interval")) s.interval_s = parse_number(*i, "--interval", 0, 1e7);
  if (const auto o = args.value("output")) s.pattern = *o;
  if (s.pattern.empty()) args.fail("--output is empty");
  // Only a pattern that is exactly "-" means standard output; "-{n}.fits" is an ordinary file
  // name.
  s.to_stdout = s.pattern == "-";
  if (s.to_stdout && s.count > 1) args.fail("-o - writes one frame: --count must be 1");
  if (s.to_stdout && args.has("png")) args.fail("--png needs a file name, not -o -");
  // As gzip does: binary data is not for a terminal.
  if (s.to_stdout && isatty(STDOUT_FILENO))
    args.fail(
        "-o - would write FITS data to the terminal: redirect standard output to a file "
        "or a pipe");
  // Check the tokens now, and that frames cannot overwrite each other.
  (void)expand_pattern(s.pattern, 1, UtcTime::now(), s.type);
  // {date} does not do instead of {n}, because it changes once a second and two short frames can
  // start within the same one.
  if (s.count > 1 && s.pattern.find("{n}") == std::string::npos && !s.to_stdout)
    args.fail("--output needs {n} when --count is above 1");
  s.png = args.has("png");
  s.overwrite = args.has("overwrite");
  if (const auto t = args.value("set-temp")) {
    s.set_temp = parse_number(*t, "--set-temp");
    // Throws its UsageError itself rather than through args.fail, so the command's name is passed
    // along with the option.
    check_set_point(*s.set_temp, "capture: --set-temp");
  }
  // run_capture reads these settings only when a set point is given, so without one they would be
  // ignored silently.
  for (const char* o : {"no-wait", "temp-tolerance", "settle", "temp-timeout"})
    if (args.has(o) && !s.set_temp) args.fail(std::string("--") + o + " needs --set-temp");
  // True also when no set point was given; it has an effect only together with set_temp.
  s.wait_for_temp = !args.has("no-wait");
  if (const auto v = args.value("temp-tolerance"))
    s.temp_tolerance_c = parse_number(*v, "--temp-tolerance", 0.01, 50);
  // With 0 the first reading within the tolerance ends the wait.
  if (const auto v = args.value("settle")) s.settle_s = parse_number(*v, "--settle", 0, 1e6);
  if (const auto v = args.value("temp-timeout"))
    s.temp_timeout_s = parse_number(*v, "--temp-timeout", 0, 1e7);
  // The first pair spells out its type because the list's element type is deduced from it. The
  // cards keep this order in the header, whatever the order on the command line.
  for (const auto& [option, keyword] : {std::pair<const char*, const char*>{"object", "OBJECT"},
                                        {"observer", "OBSERVER"},
                                        {"telescope", "TELESCOP"},
                                        {"filter", "FILTER"}}) {
    if (const auto v = args.value(option)) {
      // A FITS header holds printable ASCII only, 0x20 to 0x7E. An accented letter in UTF-8 is
      // made of bytes above that range and is refused here, before a frame is taken.
      for (const char c : *v)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
          args.fail(std::string("--") + option + " must be printable ASCII");
      s.text_keywords.emplace_back(keyword, *v);
    }
  }
  s.quiet = args.has("quiet");
  s.verbose = args.has("verbose");
  s.camera = camera_selector(args);
  return s;
}

}  // namespace zancam

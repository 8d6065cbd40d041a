// SPDX-License-Identifier: MIT
// zancam capture: expose, read out and write FITS files (and PNG previews).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "camera_access.hpp"
#include "camera_control.hpp"
#include "commands.hpp"
#include "formatting.hpp"
#include "image_files.hpp"
#include "interrupt.hpp"
#include "options.hpp"
#include "progress.hpp"
#include "zan_protocol.h"

namespace zancam {
namespace {

const char kCaptureHelp[] =
    "Usage: zancam capture [OPTIONS]\n"
    "\n"
    "Takes one or more frames and writes each to a FITS file (16-bit, with\n"
    "DATE-OBS, EXPTIME and EXPOSURE, binning, pixel size (XPIXSZ, PIXSIZE1),\n"
    "window origin in binned pixels, temperatures, frame type (IMAGETYP, FRAME),\n"
    "instrument, serial number and row order in the header). Files appear only\n"
    "when complete; Ctrl-C clears the camera, leaves no partial file and exits 130.\n"
    "\n"
    "  -t, --exposure S      exposure time in seconds (millisecond steps)\n"
    "      --window X,Y,W,H  readout window in sensor pixels (default: whole sensor)\n"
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
    "                        writes the FITS file to standard output\n"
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

enum class FrameType { light, dark, bias, flat };

const char* type_token(FrameType t) {
  switch (t) {
    case FrameType::dark:
      return "dark";
    case FrameType::bias:
      return "bias";
    case FrameType::flat:
      return "flat";
    default:
      return "light";
  }
}

const char* type_keyword(FrameType t) {
  switch (t) {
    case FrameType::dark:
      return "Dark Frame";
    case FrameType::bias:
      return "Bias Frame";
    case FrameType::flat:
      return "Flat Frame";
    default:
      return "Light Frame";
  }
}

// FRAME, as KStars/INDI writes it.
const char* frame_keyword(FrameType t) {
  switch (t) {
    case FrameType::dark:
      return "Dark";
    case FrameType::bias:
      return "Bias";
    case FrameType::flat:
      return "Flat";
    default:
      return "Light";
  }
}

// Pixels per piece of the readout: 256 KiB, whole USB packets at any speed,
// small enough for a steady progress bar and a prompt stop.
constexpr size_t kReadPiece = size_t{128} * 1024;

struct Settings {
  uint32_t msec = 0;
  std::optional<zansdk::Window> window;  // none: the whole sensor
  uint16_t xbin = 1, ybin = 1;
  bool gated = false;
  FrameType type = FrameType::light;
  unsigned count = 1;
  double interval_s = 0;
  std::string pattern = "zancam-{date}-{n}.fits";
  bool png = false;
  bool overwrite = false;
  std::optional<double> set_temp;
  bool wait_for_temp = true;
  double temp_tolerance_c =
      static_cast<double>(ZAN_COOLER_AT_SET_POINT_TOLERANCE) / ZAN_TEMPERATURE_UNITS_PER_CELSIUS;
  double settle_s = 30;
  double temp_timeout_s = 900;
  bool to_stdout = false;  // -o -
  bool quiet = false;
  bool verbose = false;
  std::string camera = "0";
  std::vector<std::pair<std::string, std::string>> text_keywords;  // OBJECT, ...
};

// UTC wall time with milliseconds.
struct UtcTime {
  std::time_t seconds;
  int milliseconds;
  static UtcTime now() {
    const auto t = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
    return UtcTime{static_cast<std::time_t>(ms / 1000), static_cast<int>(ms % 1000)};
  }
  std::string format(const char* pattern) const {
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::strftime(text, sizeof text, pattern, &utc);
    return text;
  }
  std::string iso() const {
    char ms[8];
    std::snprintf(ms, sizeof ms, ".%03d", milliseconds);
    return format("%Y-%m-%dT%H:%M:%S") + ms;
  }
};

std::string expand_pattern(const std::string& pattern, unsigned n, const UtcTime& start,
                           FrameType type) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '{') {
      out += pattern[i];
      continue;
    }
    const size_t close = pattern.find('}', i);
    const std::string token =
        close == std::string::npos ? pattern.substr(i) : pattern.substr(i + 1, close - i - 1);
    if (token == "n") {
      char number[16];
      std::snprintf(number, sizeof number, "%04u", n);
      out += number;
    } else if (token == "date") {
      out += start.format("%Y%m%dT%H%M%S");
    } else if (token == "type") {
      out += type_token(type);
    } else {
      throw UsageError("capture: unknown token '{" + token +
                       "}' in --output (use {n}, {date}, "
                       "{type})");
    }
    i = close;
  }
  return out;
}

std::string png_name(const std::string& fits_name) {
  for (const char* ext : {".fits", ".fit", ".fts"}) {
    const size_t len = std::strlen(ext);
    if (fits_name.size() > len && fits_name.compare(fits_name.size() - len, len, ext) == 0)
      return fits_name.substr(0, fits_name.size() - len) + ".png";
  }
  return fits_name + ".png";
}

Settings parse(int argc, char** argv) {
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
  Settings s;
  if (args.has("dark")) s.type = FrameType::dark;
  if (args.has("bias")) s.type = FrameType::bias;
  if (args.has("flat")) s.type = FrameType::flat;
  if (const auto t = args.value("exposure")) {
    const double seconds = parse_number(*t, "--exposure", 0, 4294967.295);
    s.msec = static_cast<uint32_t>(std::llround(seconds * 1000.0));
    if (s.type == FrameType::bias && s.msec != 0) args.fail("a bias frame has no exposure time");
  } else if (s.type != FrameType::bias) {
    args.fail("missing --exposure");
  }
  if (const auto w = args.value("window")) {
    const auto v = parse_unsigned_list(*w, ',', "--window", 0, 65535);
    if (v.size() != 4) args.fail("--window takes X,Y,WIDTH,HEIGHT");
    if (v[2] == 0 || v[3] == 0) args.fail("--window: width and height must be at least 1");
    s.window = zansdk::Window{static_cast<uint16_t>(v[0]),
                              static_cast<uint16_t>(v[1]),
                              static_cast<uint16_t>(v[2]),
                              static_cast<uint16_t>(v[3]),
                              1,
                              1};
  }
  if (const auto b = args.value("bin")) {
    const char separator = b->find('x') != std::string::npos ? 'x' : ',';
    const auto v = parse_unsigned_list(*b, separator, "--bin", 1, 255);
    if (v.size() > 2) args.fail("--bin takes N or XxY");
    s.xbin = static_cast<uint16_t>(v[0]);
    s.ybin = static_cast<uint16_t>(v.size() == 2 ? v[1] : v[0]);
  }
  s.gated = args.has("gated");
  if (const auto c = args.value("count"))
    s.count = static_cast<unsigned>(parse_unsigned(*c, "--count", 1, 1000000));
  if (const auto i = args.value("interval")) s.interval_s = parse_number(*i, "--interval", 0, 1e7);
  if (const auto o = args.value("output")) s.pattern = *o;
  if (s.pattern.empty()) args.fail("--output is empty");
  s.to_stdout = s.pattern == "-";
  if (s.to_stdout && s.count > 1) args.fail("-o - writes one frame: --count must be 1");
  if (s.to_stdout && args.has("png")) args.fail("--png needs a file name, not -o -");
  // Check the tokens now, and that frames cannot overwrite each other.
  (void)expand_pattern(s.pattern, 1, UtcTime::now(), s.type);
  if (s.count > 1 && s.pattern.find("{n}") == std::string::npos && !s.to_stdout)
    args.fail("--output needs {n} when --count is above 1");
  s.png = args.has("png");
  s.overwrite = args.has("overwrite");
  if (const auto t = args.value("set-temp")) {
    s.set_temp = parse_number(*t, "--set-temp", -273.0, 100.0);
    check_set_point(*s.set_temp);
  }
  for (const char* o : {"no-wait", "temp-tolerance", "settle", "temp-timeout"})
    if (args.has(o) && !s.set_temp) args.fail(std::string("--") + o + " needs --set-temp");
  s.wait_for_temp = !args.has("no-wait");
  if (const auto v = args.value("temp-tolerance"))
    s.temp_tolerance_c = parse_number(*v, "--temp-tolerance", 0.01, 50);
  if (const auto v = args.value("settle")) s.settle_s = parse_number(*v, "--settle", 0, 1e6);
  if (const auto v = args.value("temp-timeout"))
    s.temp_timeout_s = parse_number(*v, "--temp-timeout", 0, 1e7);
  for (const auto& [option, keyword] : {std::pair<const char*, const char*>{"object", "OBJECT"},
                                        {"observer", "OBSERVER"},
                                        {"telescope", "TELESCOP"},
                                        {"filter", "FILTER"}}) {
    if (const auto v = args.value(option)) {
      for (const char c : *v)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
          args.fail(std::string("--") + option + " must be printable ASCII");
      s.text_keywords.emplace_back(keyword, *v);
    }
  }
  s.quiet = args.has("quiet");
  s.verbose = args.has("verbose");
  if (const auto c = args.value("camera")) s.camera = *c;
  if (s.camera.empty()) args.fail("--camera needs an index or a serial number");
  return s;
}

// The files of one frame, created before its exposure starts.
struct FrameFiles {
  std::unique_ptr<OutputFile> fits;
  std::unique_ptr<OutputFile> png;
  UtcTime named_at;
};

FrameFiles make_files(const Settings& s, unsigned n) {
  FrameFiles files;
  files.named_at = UtcTime::now();
  if (s.to_stdout) {
    files.fits = OutputFile::standard_output();
    return files;
  }
  const std::string name = expand_pattern(s.pattern, n, files.named_at, s.type);
  files.fits = std::make_unique<OutputFile>(name, s.overwrite);
  if (s.png) files.png = std::make_unique<OutputFile>(png_name(name), s.overwrite);
  return files;
}

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

Clock::time_point after_ms(Clock::time_point from, double ms) {
  return from + std::chrono::microseconds(static_cast<long long>(ms * 1000));
}

// Waits out an exposure started at `started`, interruptibly, by the camera's
// clock rate. Nothing is asked of the camera meanwhile: once the exposure
// has ended on the camera's clock, its pixels come before any answer.
bool wait_exposure(uint32_t msec, double rate, Clock::time_point started, Progress& progress,
                   const std::string& label) {
  const double duration = msec / rate;
  const Clock::time_point end = after_ms(started, duration);
  while (true) {
    const double remaining = ms_between(Clock::now(), end);
    if (remaining <= 0) return true;
    progress.show(label + " exposing", duration > 0 ? 1.0 - remaining / duration : 1.0,
                  remaining / 1000.0);
    const double step = std::min(100.0, remaining);
    if (!interrupt::wait_for(std::chrono::microseconds(static_cast<long long>(step * 1000))))
      return false;
  }
}

// How long one piece of the readout may take to arrive; the first piece
// also waits for what is left of the exposure.
constexpr uint32_t kPieceLimitMs = 10000;

// Reads the frame in pieces into `image`; false when the camera sent fewer
// pixels than the window holds. After a signal it goes on reading to the end
// of the frame, so that no pixel data is left in the camera's pipe to be
// taken for the reply of a later command; the watchdog ends the process
// should that not finish promptly.
bool read_frame(const zansdk::Camera& camera, zansdk::Image& image, Progress& progress,
                const std::string& label, double exposure_left_ms) {
  interrupt::BlockingTransfer blocking(camera);
  const size_t total = image.pixels.size();
  const auto start = std::chrono::steady_clock::now();
  const uint32_t first_limit =
      kPieceLimitMs + static_cast<uint32_t>(std::min(std::max(exposure_left_ms, 0.0), 4e9));
  size_t done = 0;
  do {
    const size_t piece = std::min(kReadPiece, total - done);
    const uint32_t limit = done == 0 ? first_limit : kPieceLimitMs;
    size_t got = camera.read_pixels(image.pixels.data() + done, piece, limit);
    // A zero-length packet left over from an earlier answer that ended on a
    // packet boundary is not the frame: the pixels follow it.
    if (got == 0 && done == 0 && piece > 0)
      got = camera.read_pixels(image.pixels.data(), piece, limit);
    done += got;
    if (got < piece) return false;
    if (!interrupt::requested() && total > 0) {
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const double fraction = static_cast<double>(done) / static_cast<double>(total);
      progress.show(label + " reading ", fraction, elapsed / fraction * (1.0 - fraction));
    }
  } while (done < total);
  return true;
}

}  // namespace

int run_capture(int argc, char** argv) {
  for (int i = 2; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kCaptureHelp, stdout);
      return 0;
    }
  }
  const Settings s = parse(argc, argv);
  const auto camera = open_camera(s.camera);
  const zansdk::Params params = camera.params();

  zansdk::Window window = s.window.value_or(zansdk::Window::whole(params));
  window.xbin = s.xbin;
  window.ybin = s.ybin;
  if (uint32_t{window.x} + window.width > params.width ||
      uint32_t{window.y} + window.height > params.height) {
    throw UsageError(
        "capture: window " + std::to_string(window.x) + "," + std::to_string(window.y) + "," +
        std::to_string(window.width) + "," + std::to_string(window.height) + " lies outside the " +
        std::to_string(params.width) + " x " + std::to_string(params.height) + " sensor");
  }
  if (window.width < window.xbin || window.height < window.ybin)
    throw UsageError("capture: window " + std::to_string(window.width) + " x " +
                     std::to_string(window.height) + " is smaller than one " +
                     std::to_string(window.xbin) + "x" + std::to_string(window.ybin) + " bin");
  if (window.width % window.xbin || window.height % window.ybin) {
    // The camera does not read partial bins: say which pixels are left out.
    const uint16_t width = static_cast<uint16_t>(window.width - window.width % window.xbin);
    const uint16_t height = static_cast<uint16_t>(window.height - window.height % window.ybin);
    std::fprintf(stderr,
                 "zancam: note: window %u x %u trimmed to %u x %u, a multiple of the binning "
                 "%ux%u\n",
                 window.width, window.height, width, height, window.xbin, window.ybin);
    window.width = width;
    window.height = height;
  }
  const bool has_shutter = params.extra_caps & ZAN_CAP_SHUTTER;
  const bool has_cooler = params.extra_caps & ZAN_CAP_COOLER;
  const bool dark = s.type == FrameType::dark || s.type == FrameType::bias;
  if (dark && !has_shutter) throw Failure("this camera has no shutter for a dark frame");
  if (s.gated && !(params.extra_caps & ZAN_CAP_GATED_EXPOSURE))
    throw Failure("this camera has no gated exposure");
  if (s.set_temp && !has_cooler) throw Failure("this camera has no cooler");

  const zansdk::Identity identity = camera.identity();
  const std::string instrument = "Zan CCD model " + std::to_string(identity.model);
  const std::string serial = serial_number(camera);
  const double pixel_width = zansdk::pixel_size_um(params.pix_width);
  const double pixel_height = zansdk::pixel_size_um(params.pix_height);
  Progress progress(!s.quiet);

  // The first frame's files prove the output is writable before the camera
  // changes at all.
  FrameFiles files = make_files(s, 1);
  double rate = 1.0;
  try {
    rate = camera.measure_clock_rate(interruptible_wait);
  } catch (const zansdk::Interrupted&) {
    return interrupt::exit_status();
  }
  // The interval runs on the wall clock, the exposure on the camera's.
  if (s.count > 1 && s.interval_s > 0 && s.interval_s * 1000.0 < s.msec / rate)
    std::fprintf(stderr,
                 "zancam: warning: --interval %g s is shorter than the exposure (%.3f s): each "
                 "frame starts as soon as the one before it is saved\n",
                 s.interval_s, s.msec / rate / 1000.0);
  if (s.set_temp) {
    (void)camera.set_cooler(*s.set_temp);
    if (s.wait_for_temp) {
      SetPointWait wait;
      wait.target_c = *s.set_temp;
      wait.tolerance_c = s.temp_tolerance_c;
      wait.settle_s = s.settle_s;
      wait.timeout_s = s.temp_timeout_s;
      wait.rate = rate;
      if (!wait_for_set_point(camera, wait, progress)) {
        std::fprintf(stderr, "zancam: interrupted; the cooler stays on at %.2f C\n", *s.set_temp);
        return interrupt::exit_status();
      }
    }
  }
  if (has_shutter && !move_shutter(camera, !dark)) return interrupt::exit_status();

  for (unsigned n = 1; n <= s.count; ++n) {
    if (n > 1) files = make_files(s, n);
    const std::string label = "frame " + std::to_string(n) + "/" + std::to_string(s.count);
    std::optional<zansdk::CoolerState> cooler;
    if (has_cooler) cooler = camera.cooler();
    if (interrupt::requested()) break;

    zansdk::Image image;
    image.width = window.binned_width();
    image.height = window.binned_height();
    image.pixels.resize(window.pixel_count());
    Clock::time_point started;
    UtcTime date_obs{};
    bool complete = false;
    try {
      camera.clear();
      started = Clock::now();
      date_obs = UtcTime::now();
      camera.expose(window, s.msec,
                    s.gated ? zansdk::ExposureMode::gated : zansdk::ExposureMode::normal);
      if (s.verbose)
        std::fprintf(stderr, "zancam: %s: exposing %.3f s\n", label.c_str(), s.msec / 1000.0);
      if (!wait_exposure(s.msec, rate, started, progress, label)) break;
      complete = read_frame(camera, image, progress, label,
                            ms_between(Clock::now(), after_ms(started, s.msec / rate)));
    } catch (const zansdk::Error& e) {
      progress.clear();
      if (interrupt::requested()) throw;
      throw Failure(failure_text(e) + " during the exposure (" + e.function() + " failed)");
    }
    progress.clear();
    if (interrupt::requested()) break;
    if (!complete)
      throw Failure("short readout: the camera sent fewer than the " +
                    std::to_string(image.pixels.size()) + " pixels of the window");

    Header header;
    header.text("DATE-OBS", date_obs.iso(), "UTC start of the exposure");
    header.number("EXPTIME", s.msec / 1000.0, "[s] exposure time");
    header.number("EXPOSURE", s.msec / 1000.0, "[s] exposure time");
    header.integer("XBINNING", window.xbin, "binning factor in width");
    header.integer("YBINNING", window.ybin, "binning factor in height");
    header.number("XPIXSZ", pixel_width * window.xbin, "[um] pixel width, binning included");
    header.number("YPIXSZ", pixel_height * window.ybin, "[um] pixel height, binning included");
    header.number("PIXSIZE1", pixel_width * window.xbin, "[um] pixel width, binning included");
    header.number("PIXSIZE2", pixel_height * window.ybin, "[um] pixel height, binning included");
    header.integer("XORGSUBF", window.x / window.xbin, "window origin x, binned pixels");
    header.integer("YORGSUBF", window.y / window.ybin, "window origin y, binned pixels");
    if (cooler) {
      header.number("CCD-TEMP", cooler->celsius,
                    "[C] sensor temperature at the start");
      if (cooler->on && s.set_temp) header.number("SET-TEMP", *s.set_temp, "[C] cooler set point");
    }
    header.text("IMAGETYP", type_keyword(s.type), "frame type");
    header.text("FRAME", frame_keyword(s.type), "frame type");
    header.text("INSTRUME", instrument, "camera");
    if (!serial.empty()) header.text("SERIALNO", serial, "camera serial number");
    header.text("ROWORDER", "TOP-DOWN", "first row is the top of the image");
    header.logical("GATED", s.gated, "gated exposure");
    for (const auto& [keyword, value] : s.text_keywords) header.text(keyword, value, "");
    header.text("SWCREATE", std::string("zancam ") + ZANSDK_VERSION_STRING, "software");

    write_fits(*files.fits, image, header);
    if (files.png) write_png_preview(*files.png, image);
    if (interrupt::requested()) break;
    files.fits->commit();
    if (files.png) files.png->commit();
    if (!s.quiet && !s.to_stdout) {
      std::printf("%s\n", files.fits->path().c_str());
      if (files.png) std::printf("%s\n", files.png->path().c_str());
      std::fflush(stdout);
    }
    if (n < s.count && s.interval_s > 0) {
      // From the start of one exposure to the start of the next.
      const auto next = started + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(s.interval_s));
      if (!interrupt::wait_for(next - std::chrono::steady_clock::now())) break;
    }
  }
  if (interrupt::requested()) {
    progress.clear();
    // Ends the exposure, and reads away pixels that were already on their
    // way (the exposure may have ended on the camera's clock just before the
    // signal), so the camera is ready for the next user.
    camera.clear();
    (void)camera.drain();
    std::fprintf(stderr, "zancam: interrupted; the camera was cleared\n");
    return interrupt::exit_status();
  }
  return 0;
}

}  // namespace zancam

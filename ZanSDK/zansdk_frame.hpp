// SPDX-License-Identifier: MIT
// zansdk_frame.hpp: what a frame is. The readout window and its binning
// (one rule for every program), and the FITS cards that describe a frame,
// made from the frame's facts by one function. Part of the C++ layer
// (zansdk.hpp).
#ifndef ZANSDK_FRAME_HPP
#define ZANSDK_FRAME_HPP

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "ZanSDK.h"
#include "zansdk_units.hpp"

namespace zansdk {

// A readout window in sensor pixels, with its binning factors. The camera
// sends (width / xbin) x (height / ybin) pixels for it.
struct Window {
  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t xbin = 1;
  uint16_t ybin = 1;

  // The whole sensor of `params`, unbinned.
  static Window whole(const t_zanccd_params& params) noexcept {
    return Window{0, 0, params.width, params.height, 1, 1};
  }
  uint32_t binned_width() const noexcept { return xbin ? width / xbin : 0; }
  uint32_t binned_height() const noexcept { return ybin ? height / ybin : 0; }
  uint32_t pixel_count() const noexcept { return binned_width() * binned_height(); }
  // The window's origin in binned pixels, as XORGSUBF and YORGSUBF state it.
  uint32_t binned_x() const noexcept { return xbin ? x / xbin : 0; }
  uint32_t binned_y() const noexcept { return ybin ? y / ybin : 0; }
};

// The binning factors a window may have, per axis. The camera receives one
// byte of each, so 255 is the most it can be told.
constexpr int kMaxBinning = 255;

// A window as a program asks for it: in sensor pixels, not yet checked.
// Wide types, so that any value a caller passes reaches the rule.
struct WindowRequest {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
  int64_t xbin = 1;
  int64_t ybin = 1;
};

// A request the window rule refuses: the message says why, in words.
class WindowError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The window the camera will read for a request, and whether it was
// trimmed to whole bins.
struct FramePlan {
  Window window;
  bool trimmed = false;
  // What trimming left out, for the user ("window 1392 x 1040 trimmed to
  // 1392 x 1038, a multiple of the binning 3x3"); "" when not trimmed.
  std::string note;
};

// The window and binning rule, the same for every program:
// - binning factors are 1 to kMaxBinning on each axis;
// - the window lies wholly on the sensor of `params` (x + width <= sensor
//   width, y + height <= sensor height) and is at least one bin in each
//   direction; a window past the sensor's edge is refused, not shrunk;
// - a width or height that is not a multiple of its binning factor is
//   trimmed to one, the last partial bin's columns or rows left out,
//   because the camera reads only whole bins.
// Throws WindowError (a std::invalid_argument) for a request it refuses.
inline FramePlan plan_frame(const t_zanccd_params& params, const WindowRequest& request) {
  const auto text = [](int64_t v) { return std::to_string(v); };
  if (request.xbin < 1 || request.xbin > kMaxBinning || request.ybin < 1 ||
      request.ybin > kMaxBinning)
    throw WindowError("binning " + text(request.xbin) + "x" + text(request.ybin) +
                      " is not possible: each factor must be from 1 to " +
                      std::to_string(kMaxBinning));
  const std::string window = text(request.x) + "," + text(request.y) + "," + text(request.width) +
                             "," + text(request.height);
  if (request.width < 1 || request.height < 1)
    throw WindowError("window " + window + ": width and height must be at least 1");
  if (request.x < 0 || request.y < 0 || request.x + request.width > params.width ||
      request.y + request.height > params.height)
    throw WindowError("window " + window + " lies outside the " + std::to_string(params.width) +
                      " x " + std::to_string(params.height) + " sensor");
  if (request.width < request.xbin || request.height < request.ybin)
    throw WindowError("window " + text(request.width) + " x " + text(request.height) +
                      " is smaller than one " + text(request.xbin) + "x" + text(request.ybin) +
                      " bin");
  FramePlan plan;
  plan.window.x = static_cast<uint16_t>(request.x);
  plan.window.y = static_cast<uint16_t>(request.y);
  plan.window.width = static_cast<uint16_t>(request.width - request.width % request.xbin);
  plan.window.height = static_cast<uint16_t>(request.height - request.height % request.ybin);
  plan.window.xbin = static_cast<uint16_t>(request.xbin);
  plan.window.ybin = static_cast<uint16_t>(request.ybin);
  plan.trimmed = plan.window.width != request.width || plan.window.height != request.height;
  if (plan.trimmed)
    plan.note = "window " + text(request.width) + " x " + text(request.height) + " trimmed to " +
                std::to_string(plan.window.width) + " x " + std::to_string(plan.window.height) +
                ", a multiple of the binning " + text(request.xbin) + "x" + text(request.ybin);
  return plan;
}

// The whole sensor at a binning: the request every program makes when the
// user names no window.
inline WindowRequest whole_sensor(const t_zanccd_params& params, int64_t xbin = 1,
                                  int64_t ybin = 1) {
  return WindowRequest{0, 0, params.width, params.height, xbin, ybin};
}

// What kind of frame: the shutter is open for light and flat frames and
// closed for dark and bias frames; a bias frame has no exposure time.
enum class FrameType { light, dark, bias, flat };

inline bool shutter_open_for(FrameType type) noexcept {
  return type == FrameType::light || type == FrameType::flat;
}
// "light", "dark", "bias", "flat".
inline const char* frame_type_token(FrameType type) noexcept {
  switch (type) {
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

// Everything the FITS header says about a frame.
struct FrameFacts {
  std::string date_obs;  // UTC start of the exposure (utc_iso)
  // The same instant on the host's steady clock, for a program that times
  // frames from their starts (intervals); not a card.
  std::chrono::steady_clock::time_point started{};
  uint32_t msec = 0;  // exposure time
  Window window;      // in sensor pixels, with the binning
  // The sensor's pixel size, unbinned, as the camera states it
  // (pixel_size_um).
  double pixel_width_um = 0;
  double pixel_height_um = 0;
  std::optional<double> ccd_temp_c;   // at the start, when the camera has a cooler
  std::optional<double> set_point_c;  // when the cooler regulates to a known set point
  FrameType type = FrameType::light;
  bool gated = false;
  uint16_t model = 0;
  std::string serial;  // "" when the camera has none
};

// One header card: a keyword, its value and a comment.
struct Card {
  using Value = std::variant<std::string, double, int64_t, bool>;
  std::string keyword;
  Value value;
  std::string comment;
};

// "Zan CCD model 7" for model 7: INSTRUME.
inline std::string instrument_name(uint16_t model) {
  return "Zan CCD model " + std::to_string(model);
}

// The cards that describe a frame, in the order they are written after the
// mandatory ones. Conventions: DATE-OBS is UTC; EXPTIME and EXPOSURE both
// carry the exposure time; XPIXSZ/YPIXSZ include the binning while
// PIXSIZE1/PIXSIZE2 are the sensor's own pixel size; XORGSUBF/YORGSUBF are
// the window's origin in binned pixels; IMAGETYP says 'Light Frame' and so
// on, FRAME 'Light'; the first row is the top of the image.
inline std::vector<Card> frame_cards(const FrameFacts& facts) {
  static const char* const kImageType[] = {"Light Frame", "Dark Frame", "Bias Frame", "Flat Frame"};
  static const char* const kFrame[] = {"Light", "Dark", "Bias", "Flat"};
  const auto index = static_cast<size_t>(facts.type);
  const Window& w = facts.window;
  const double seconds = facts.msec / 1000.0;
  std::vector<Card> cards;
  if (!facts.date_obs.empty())
    cards.push_back({"DATE-OBS", facts.date_obs, "UTC start of the exposure"});
  cards.push_back({"EXPTIME", seconds, "[s] exposure time"});
  cards.push_back({"EXPOSURE", seconds, "[s] exposure time"});
  cards.push_back({"XBINNING", int64_t{w.xbin}, "binning factor in width"});
  cards.push_back({"YBINNING", int64_t{w.ybin}, "binning factor in height"});
  cards.push_back({"XPIXSZ", facts.pixel_width_um * w.xbin, "[um] pixel width, binning included"});
  cards.push_back(
      {"YPIXSZ", facts.pixel_height_um * w.ybin, "[um] pixel height, binning included"});
  cards.push_back({"PIXSIZE1", facts.pixel_width_um, "[um] sensor pixel width, unbinned"});
  cards.push_back({"PIXSIZE2", facts.pixel_height_um, "[um] sensor pixel height, unbinned"});
  cards.push_back({"XORGSUBF", int64_t{w.binned_x()}, "window origin x, binned pixels"});
  cards.push_back({"YORGSUBF", int64_t{w.binned_y()}, "window origin y, binned pixels"});
  if (facts.ccd_temp_c)
    cards.push_back({"CCD-TEMP", *facts.ccd_temp_c, "[C] sensor temperature at the start"});
  if (facts.set_point_c) cards.push_back({"SET-TEMP", *facts.set_point_c, "[C] cooler set point"});
  cards.push_back({"IMAGETYP", std::string(kImageType[index]), "frame type"});
  cards.push_back({"FRAME", std::string(kFrame[index]), "frame type"});
  cards.push_back({"INSTRUME", instrument_name(facts.model), "camera"});
  if (!facts.serial.empty()) cards.push_back({"SERIALNO", facts.serial, "camera serial number"});
  cards.push_back({"ROWORDER", std::string("TOP-DOWN"), "first row is the top of the image"});
  cards.push_back({"GATED", facts.gated, "gated exposure"});
  return cards;
}

}  // namespace zansdk

#endif  // ZANSDK_FRAME_HPP

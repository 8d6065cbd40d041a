// SPDX-License-Identifier: MIT
// What a frame is, as every program takes it from the C++ layer: the window
// and binning rule, the FITS cards of a frame, and the camera's units.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>

#include "zansdk_frame.hpp"
#include "zansdk_units.hpp"

namespace {

// Checks the calculations of the C++ layer, with no camera involved: planning a window on a
// sensor, building FITS cards and converting units. The window tests hand plan_frame a 1392 x 1040
// sensor built by sensor() and compare the plan, the error text or the trimming note. The card
// tests fill a FrameFacts, pass it to frame_cards and look the result up through by_keyword, which
// also checks the keywords. The unit tests compare conversions with worked values and probe the
// ends of the accepted ranges.
t_zanccd_params sensor(uint16_t width, uint16_t height) {
  t_zanccd_params params{};
  params.width = width;
  params.height = height;
  return params;
}

// The shared table of cases (tests/data/window_cases.tsv), which the other
// programs' tests read too.
TEST(WindowRule, EveryCaseOfTheSharedTable) {
  std::ifstream table(ZANSDK_WINDOW_CASES);
  ASSERT_TRUE(table) << ZANSDK_WINDOW_CASES;
  const t_zanccd_params params = sensor(1392, 1040);
  size_t cases = 0;
  std::string line;
  while (std::getline(table, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    zansdk::WindowRequest r;
    std::string outcome;
    // A row holds x, y, width, height, xbin, ybin and the outcome; an ok row goes on with the
    // width and height expected after trimming.
    fields >> r.x >> r.y >> r.width >> r.height >> r.xbin >> r.ybin >> outcome;
    SCOPED_TRACE(line);
    ++cases;
    if (outcome == "refused") {
      EXPECT_THROW((void)zansdk::plan_frame(params, r), zansdk::WindowError);
      continue;
    }
    ASSERT_EQ(outcome, "ok");
    uint32_t width = 0, height = 0;
    fields >> width >> height;
    const zansdk::FramePlan plan = zansdk::plan_frame(params, r);
    EXPECT_EQ(plan.window.x, r.x);
    EXPECT_EQ(plan.window.y, r.y);
    EXPECT_EQ(plan.window.width, width);
    EXPECT_EQ(plan.window.height, height);
    EXPECT_EQ(plan.window.xbin, r.xbin);
    EXPECT_EQ(plan.window.ybin, r.ybin);
    // A side is rounded down to a multiple of its bin factor: 1040 rows binned by 3 become 346 * 3
    // = 1038. The plan must flag this, and carry a note, exactly when a side changed.
    const bool trimmed = width != r.width || height != r.height;
    EXPECT_EQ(plan.trimmed, trimmed);
    EXPECT_EQ(plan.note.empty(), !trimmed);
  }
  // Without this count, a table holding nothing but remarks would pass.
  EXPECT_GT(cases, 0u) << "the table was read";
}

TEST(WindowRule, RefusalsSayWhy) {
  const t_zanccd_params params = sensor(1392, 1040);
  const auto message = [&](zansdk::WindowRequest r) -> std::string {
    try {
      (void)zansdk::plan_frame(params, r);
    } catch (const zansdk::WindowError& e) {
      return e.what();
    }
    return "accepted";
  };
  // 1300 + 500 = 1800 runs past the 1392 columns; such a window is refused, not cut to fit.
  EXPECT_EQ(message({1300, 0, 500, 100, 1, 1}),
            "window 1300,0,500,100 lies outside the 1392 x 1040 sensor");
  EXPECT_EQ(message({0, 0, 10, 10, 0, 1}),
            "binning 0x1 is not possible: each factor must be from 1 to 255");
  // Rounding 2 down to a multiple of 3 would leave 0 pixels, so this is an error and not a trim.
  EXPECT_EQ(message({0, 0, 2, 2, 3, 3}), "window 2 x 2 is smaller than one 3x3 bin");
  EXPECT_EQ(zansdk::plan_frame(params, zansdk::whole_sensor(params, 3, 3)).note,
            "window 1392 x 1040 trimmed to 1392 x 1038, a multiple of the binning 3x3");
}

std::map<std::string, zansdk::Card::Value> by_keyword(const std::vector<zansdk::Card>& cards) {
  std::map<std::string, zansdk::Card::Value> values;
  for (const zansdk::Card& card : cards) {
    // emplace refuses a key that is already there, so a card written twice fails here instead of
    // vanishing in the map. FITS keywords have at most 8 characters.
    EXPECT_TRUE(values.emplace(card.keyword, card.value).second) << "twice: " << card.keyword;
    EXPECT_LE(card.keyword.size(), 8u) << card.keyword;
  }
  return values;
}

// A 2x2-binned window at x = 352: the cards every program writes for it.
TEST(FrameCards, DescribeABinnedSubframe) {
  zansdk::FrameFacts facts;
  facts.date_obs = "2026-12-21T04:58:44.123";
  facts.msec = 1500;
  facts.window = zansdk::Window{352, 100, 640, 480, 2, 2};
  facts.pixel_width_um = zansdk::pixel_size_um(6.44921875f);
  facts.pixel_height_um = zansdk::pixel_size_um(6.44921875f);
  facts.ccd_temp_c = -9.87;
  facts.set_point_c = -10.0;
  facts.type = zansdk::FrameType::dark;
  facts.model = 89;
  facts.serial = "ZS-000123";
  auto cards = by_keyword(zansdk::frame_cards(facts));
  // A missing card makes at() throw and a card of another type makes std::get throw, so these
  // lookups check presence and type as well as the value.
  const auto number = [&](const char* k) { return std::get<double>(cards.at(k)); };
  const auto integer = [&](const char* k) { return std::get<int64_t>(cards.at(k)); };
  const auto text = [&](const char* k) { return std::get<std::string>(cards.at(k)); };
  EXPECT_EQ(text("DATE-OBS"), facts.date_obs);
  EXPECT_DOUBLE_EQ(number("EXPTIME"), 1.5);
  EXPECT_DOUBLE_EQ(number("EXPOSURE"), 1.5);
  EXPECT_EQ(integer("XBINNING"), 2);
  EXPECT_EQ(integer("YBINNING"), 2);
  // The binned pixel size is 2 * 6.45 = 12.9, while PIXSIZE1 and PIXSIZE2 keep the unbinned 6.45.
  EXPECT_DOUBLE_EQ(number("XPIXSZ"), 12.9);
  EXPECT_DOUBLE_EQ(number("YPIXSZ"), 12.9);
  EXPECT_DOUBLE_EQ(number("PIXSIZE1"), 6.45);
  EXPECT_DOUBLE_EQ(number("PIXSIZE2"), 6.45);
  // The origin is counted in binned pixels: 352 / 2 = 176 and 100 / 2 = 50.
  EXPECT_EQ(integer("XORGSUBF"), 176);
  EXPECT_EQ(integer("YORGSUBF"), 50);
  EXPECT_DOUBLE_EQ(number("CCD-TEMP"), -9.87);
  EXPECT_DOUBLE_EQ(number("SET-TEMP"), -10.0);
  EXPECT_EQ(text("IMAGETYP"), "Dark Frame");
  EXPECT_EQ(text("FRAME"), "Dark");
  EXPECT_EQ(text("INSTRUME"), "Zan CCD model 89");
  EXPECT_EQ(text("SERIALNO"), "ZS-000123");
  EXPECT_EQ(text("ROWORDER"), "TOP-DOWN");
  EXPECT_FALSE(std::get<bool>(cards.at("GATED")));
}

TEST(FrameCards, WhatIsUnknownIsLeftOut) {
  zansdk::FrameFacts facts;
  facts.window = zansdk::Window{0, 0, 10, 10, 1, 1};
  const auto cards = by_keyword(zansdk::frame_cards(facts));
  for (const char* absent : {"DATE-OBS", "CCD-TEMP", "SET-TEMP", "SERIALNO"})
    EXPECT_EQ(cards.count(absent), 0u) << absent;
  EXPECT_EQ(std::get<std::string>(cards.at("IMAGETYP")), "Light Frame");
}

TEST(Units, TemperaturesBothWays) {
  struct Case {
    double celsius;
    uint16_t wire;
  };
  // The wire value is hundredths of a degree as a 16-bit two's complement number: -10.0 gives
  // -1000, which is 0xFC18. It is rounded to the nearest step, so -0.004 becomes 0 and -0.006
  // becomes -1, or 0xFFFF.
  for (const Case c : {Case{-10.0, 0xFC18}, Case{25.5, 0x09F6}, Case{0.0, 0}, Case{-273.0, 0x955C},
                       Case{100.0, 0x2710}, Case{-0.004, 0}, Case{-0.006, 0xFFFF}}) {
    EXPECT_EQ(zansdk::set_point_to_wire(c.celsius), c.wire) << c.celsius;
    // Half a step of 0.01 degrees is the most that rounding can lose.
    EXPECT_NEAR(zansdk::celsius_from_wire(c.wire), c.celsius, 0.005) << c.celsius;
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // -273.01 and 100.01 lie one step outside the accepted range, whose ends pass above.
  for (const double bad : {nan, inf, -inf, -273.01, 100.01, 1e308})
    EXPECT_THROW((void)zansdk::set_point_to_wire(bad), std::invalid_argument) << bad;
}

TEST(Units, ExposureTimesAndTexts) {
  EXPECT_EQ(zansdk::exposure_ms(0), 0u);
  // 1000.5 ms is rounded up, not cut off to 1000.
  EXPECT_EQ(zansdk::exposure_ms(1.0005), 1001u);
  EXPECT_EQ(zansdk::exposure_ms(zansdk::kLongestExposureS), 0xFFFFFFFFu);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 4294967.296 s is 2^32 ms, one more than 32 bits can hold.
  for (const double bad : {nan, -0.001, 4294967.296, std::numeric_limits<double>::infinity()})
    EXPECT_THROW((void)zansdk::exposure_ms(bad), std::invalid_argument) << bad;
  // The top byte is the first number, the next byte the second and the low 16 bits the third.
  EXPECT_EQ(zansdk::firmware_text(0x01020003), "1.2.3");
  EXPECT_EQ(zansdk::firmware_text(0xFF00FFFF), "255.0.65535");
  EXPECT_DOUBLE_EQ(zansdk::pixel_size_um(6.44921875f), 6.45);
  EXPECT_EQ(zansdk::utc_iso(
                std::chrono::system_clock::time_point(std::chrono::milliseconds(1798779524123))),
            "2027-01-01T04:58:44.123");
}

}  // namespace

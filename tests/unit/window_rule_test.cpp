// SPDX-License-Identifier: MIT
// The window and binning rule (plan_frame) against the table of cases that
// the front ends' tests read too (tests/data/window_rule.txt).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zansdk_frame.hpp"

namespace {

// Parses a text table into cases and checks plan_frame against each of them. A row holds the
// sensor size, the six numbers of the request, and then either "refused" with a word of the
// message or the six numbers of the expected window with "trimmed" or "whole". The test goes
// through the rows in file order and names the row's line in each failure.
struct Case {
  int line = 0;
  int64_t sensor_width = 0, sensor_height = 0;
  zansdk::WindowRequest request;
  bool refused = false;
  std::string reason;  // a word of the refusal
  zansdk::Window window;
  bool trimmed = false;
};

std::vector<Case> read_cases() {
  std::ifstream in(ZANSDK_WINDOW_RULE_CASES);
  std::vector<Case> cases;
  std::string text;
  for (int line = 1; std::getline(in, text); ++line) {
    // The loop header counts skipped lines too, so the number reported is the one an editor shows.
    if (text.empty() || text[0] == '#') continue;
    for (char& c : text)
      if (c == '|') c = ' ';
    std::istringstream fields(text);
    Case c;
    c.line = line;
    auto& r = c.request;
    fields >> c.sensor_width >> c.sensor_height >> r.x >> r.y >> r.width >> r.height >> r.xbin >>
        r.ybin;
    // Read as text because this field is either the word "refused" or the window's x.
    std::string first;
    fields >> first;
    if (first == "refused") {
      c.refused = true;
      fields >> c.reason;
    } else {
      auto& w = c.window;
      w.x = static_cast<uint16_t>(std::stoi(first));
      std::string how;
      fields >> w.y >> w.width >> w.height >> w.xbin >> w.ybin >> how;
      c.trimmed = how == "trimmed";
      if (how != "trimmed" && how != "whole") ADD_FAILURE() << "line " << line << ": " << how;
    }
    // A failed extraction makes the later ones fail too, so one check at the end covers the whole
    // row.
    if (fields.fail()) ADD_FAILURE() << "line " << line << " does not read as a case";
    cases.push_back(c);
  }
  return cases;
}

TEST(WindowRule, EveryCaseOfTheTable) {
  const std::vector<Case> cases = read_cases();
  // A file that cannot be opened yields no rows, and without this the test would pass having
  // checked nothing.
  ASSERT_FALSE(cases.empty()) << "no cases in " << ZANSDK_WINDOW_RULE_CASES;
  for (const Case& c : cases) {
    SCOPED_TRACE("line " + std::to_string(c.line));
    t_zanccd_params params{};
    params.width = static_cast<USHORT>(c.sensor_width);
    params.height = static_cast<USHORT>(c.sensor_height);
    if (c.refused) {
      try {
        (void)zansdk::plan_frame(params, c.request);
        ADD_FAILURE() << "not refused";
      } catch (const zansdk::WindowError& error) {
        EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
      }
      continue;
    }
    const zansdk::FramePlan plan = zansdk::plan_frame(params, c.request);
    const zansdk::Window& w = plan.window;
    EXPECT_EQ((std::vector<int>{w.x, w.y, w.width, w.height, w.xbin, w.ybin}),
              (std::vector<int>{c.window.x, c.window.y, c.window.width, c.window.height,
                                c.window.xbin, c.window.ybin}));
    EXPECT_EQ(plan.trimmed, c.trimmed);
    EXPECT_EQ(plan.note.empty(), !c.trimmed) << plan.note;
  }
}

}  // namespace

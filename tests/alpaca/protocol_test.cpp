// SPDX-License-Identifier: MIT
// The server's own encodings, without HTTP or a camera: ImageBytes and JSON
// images in x-major order, read back in the pieces a network send takes;
// request parameters; the UniqueID a camera keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alpaca_protocol.hpp"
#include "camera_registry.hpp"
#include "image_bodies.hpp"

namespace zanalpaca {
namespace {

// A frame of 3 x 2 pixels whose values say where they are: 10 * row + column,
// plus 0x100 so that both bytes of each matter.
std::shared_ptr<Frame> small_frame() {
  auto frame = std::make_shared<Frame>();
  frame->width = 3;
  frame->height = 2;
  frame->pixels = {0x100, 0x101, 0x102, 0x10A, 0x10B, 0x10C};
  return frame;
}

// The whole body, read `piece` bytes at a time as the HTTP library asks.
std::string read_all(BodySource& body, size_t piece) {
  std::string out;
  std::vector<char> buffer(piece);
  while (true) {
    if (body.size() != BodySource::kUnknownSize && out.size() == body.size()) break;
    const long n = body.read(out.size(), buffer.data(), piece);
    if (n < 0) break;
    EXPECT_GT(n, 0) << "a read that moved nothing before the end";
    if (n <= 0) break;
    out.append(buffer.data(), static_cast<size_t>(n));
  }
  return out;
}

uint32_t field(const std::string& bytes, size_t index) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[4 * index + i]);
  return v;
}

TEST(ImageBytes, HeaderThenPixelsColumnByColumnWhateverThePieces) {
  const Transaction transaction{77, 1234};
  const std::string expected_pixels = {
      // x = 0: y = 0, 1; then x = 1; then x = 2 (little-endian UInt16).
      '\x00', '\x01', '\x0A', '\x01', '\x01', '\x01',
      '\x0B', '\x01', '\x02', '\x01', '\x0C', '\x01'};
  for (size_t piece : {1, 3, 7, 44, 45, 4096}) {
    auto body = image_bytes_body(transaction, small_frame());
    ASSERT_EQ(body->size(), 44u + 12u);
    const std::string bytes = read_all(*body, piece);
    ASSERT_EQ(bytes.size(), 56u) << "piece " << piece;
    const uint32_t header[11] = {1, 0, 77, 1234, 44, 2, 8, 2, 3, 2, 0};
    for (size_t i = 0; i < 11; ++i) EXPECT_EQ(field(bytes, i), header[i]) << "field " << i;
    EXPECT_EQ(bytes.substr(44), expected_pixels) << "piece " << piece;
  }
}

// A frame larger than the 32 x 32 tiles the columns are turned in, with
// partial tiles at its right and bottom edges: every pixel at its place,
// whatever the send buffer's size.
TEST(ImageBytes, LargeFrameInTilesAndPartialTiles) {
  auto frame = std::make_shared<Frame>();
  frame->width = 70;
  frame->height = 45;
  for (uint32_t y = 0; y < frame->height; ++y)
    for (uint32_t x = 0; x < frame->width; ++x)
      frame->pixels.push_back(static_cast<uint16_t>(y * 1000 + x));
  std::string expected;
  for (uint32_t x = 0; x < frame->width; ++x)
    for (uint32_t y = 0; y < frame->height; ++y) {
      const uint16_t v = static_cast<uint16_t>(y * 1000 + x);
      expected += static_cast<char>(v & 0xFF);
      expected += static_cast<char>(v >> 8);
    }
  for (size_t piece : {size_t{89}, size_t{90}, size_t{2 * 45 * 33}, size_t{256 * 1024}}) {
    auto body = image_bytes_body({}, frame);
    const std::string bytes = read_all(*body, piece);
    ASSERT_EQ(bytes.size(), 44 + expected.size()) << "piece " << piece;
    EXPECT_TRUE(bytes.substr(44) == expected) << "piece " << piece;
  }
}

TEST(ImageBytes, ErrorIsTheHeaderWithTheNumberThenTheMessage) {
  const HttpResponse r = image_bytes_error({5, 6}, 0x40B, "no image");
  EXPECT_EQ(r.content_type, "application/imagebytes");
  ASSERT_EQ(r.body.size(), 44u + 8u);
  const uint32_t header[11] = {1, 0x40B, 5, 6, 44, 0, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ(field(r.body, i), header[i]) << "field " << i;
  EXPECT_EQ(r.body.substr(44), "no image");
}

TEST(ImageJson, ValueIsIndexedXThenY) {
  for (size_t piece : {1, 5, 64, 100000}) {
    auto body = image_json_body({9, 10}, small_frame());
    const Json j = Json::parse(read_all(*body, piece));
    EXPECT_EQ(j["Type"], 2);
    EXPECT_EQ(j["Rank"], 2);
    EXPECT_EQ(j["Value"], Json::parse("[[256,266],[257,267],[258,268]]")) << "piece " << piece;
    EXPECT_EQ(j["ClientTransactionID"], 9);
    EXPECT_EQ(j["ServerTransactionID"], 10);
    EXPECT_EQ(j["ErrorNumber"], 0);
    EXPECT_EQ(j["ErrorMessage"], "");
  }
}

TEST(Parameters, NamesInAnyCasingValuesAsTheStandardWritesThem) {
  const Parameters p(Fields{{"BinX", "2"},
                            {"duration", "1.5"},
                            {"LIGHT", "False"},
                            {"Connected", "TRUE"},
                            {"ClientTransactionID", "41"},
                            {"Exp", "1e3"}});
  EXPECT_EQ(p.int32("binx"), 2);
  EXPECT_EQ(p.number("Duration"), 1.5);
  EXPECT_EQ(p.number("EXP"), 1000.0);
  EXPECT_FALSE(p.boolean("Light"));
  EXPECT_TRUE(p.boolean("connected"));
  EXPECT_EQ(p.client_transaction_id(), 41u);
  EXPECT_THROW((void)p.int32("NumX"), BadRequest);  // missing
  EXPECT_THROW(Parameters(Fields{{"BinX", "1"}, {"binx", "2"}}), BadRequest);
}

TEST(Parameters, TextThatIsNotOfTheTypeIsABadRequest) {
  struct Case {
    const char* text;
    bool int32, number, boolean;
  };
  const Case cases[] = {
      {"-7", true, true, false},          {"2147483647", true, true, false},
      {"2147483648", false, true, false}, {"2.0", false, true, false},
      {"1,5", false, false, false},       {"abc", false, false, false},
      {"", false, false, false},          {" 1", false, false, false},
      {"+1", false, false, false},        {"nan", false, false, false},
      {"inf", false, false, false},       {"true", false, false, true},
      {"yes", false, false, false},       {"1", true, true, false},
  };
  for (const Case& c : cases) {
    const Parameters p(Fields{{"V", c.text}});
    if (c.int32)
      EXPECT_NO_THROW((void)p.int32("v")) << c.text;
    else
      EXPECT_THROW((void)p.int32("v"), BadRequest) << c.text;
    if (c.number)
      EXPECT_NO_THROW((void)p.number("v")) << c.text;
    else
      EXPECT_THROW((void)p.number("v"), BadRequest) << c.text;
    if (c.boolean)
      EXPECT_NO_THROW((void)p.boolean("v")) << c.text;
    else
      EXPECT_THROW((void)p.boolean("v"), BadRequest) << c.text;
  }
}

TEST(Parameters, ClientTransactionIdThatIsNotAUInt32IsZero) {
  for (const char* text : {"-1", "4294967296", "x", "", "1.0"})
    EXPECT_EQ(Parameters(Fields{{"clienttransactionid", text}}).client_transaction_id(), 0u)
        << text;
  EXPECT_EQ(Parameters(Fields{{"ClientTransactionID", "4294967295"}}).client_transaction_id(),
            4294967295u);
  EXPECT_EQ(Parameters(Fields{}).client_transaction_id(), 0u);
}

// xxxxxxxx-xxxx-8xxx-[89ab]xxx-xxxxxxxxxxxx in lower-case hex: a version 8
// (name-based, custom) UUID of the RFC 9562 variant. Checked by hand, as
// GCC's <regex> does not build warning-free under an optimised ASan build.
bool version8_uuid(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return id[14] == '8' && std::string("89ab").find(id[19]) != std::string::npos;
}

TEST(UniqueId, FromTheSerialNumberTheSameInEveryBuild) {
  const std::string first = unique_id_for("ZC-000001", 0);
  EXPECT_TRUE(version8_uuid(first)) << first;
  for (const char* wrong :
       {"693d2bbe-39c1-44e3-8e81-19400aa80614", "693d2bbe-39c1-84e3-ce81-19400aa80614",
        "693D2BBE-39c1-84e3-8e81-19400aa80614", "693d2bbe39c1-84e3-8e81-19400aa806140"})
    EXPECT_FALSE(version8_uuid(wrong)) << wrong;
  // Clients remember devices by it: a change of the rule would make every
  // camera a new device to them.
  EXPECT_EQ(first, "693d2bbe-39c1-84e3-8e81-19400aa80614");
  EXPECT_NE(unique_id_for("ZC-000002", 0), first);
  EXPECT_NE(unique_id_for("", 0), unique_id_for("", 1));
  EXPECT_EQ(unique_id_for("ZC-000001", 3), first);  // the place matters only without a serial
}

}  // namespace
}  // namespace zanalpaca

// SPDX-License-Identifier: MIT
#include "image_bodies.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

namespace zanalpaca {
namespace {

// Must stay in lower case: wants_image_bytes looks for it in a lower-cased header.
constexpr char kImageBytesType[] = "application/imagebytes";

// Least significant byte first on any machine: 0x01020304 is stored as 04 03 02 01.
void put32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The binary image: a header, then the pixels column by column, two bytes each. The frame holds
// them row by row, so read() transposes as it goes. It derives everything from `position` and
// keeps no state between calls.
class ImageBytesBody : public BodySource {
 public:
  // header_ reads the frame before frame_ takes it over. That order comes from the declaration of
  // the members, not from this list; with frame_ declared first, `frame` would already be empty
  // here.
  ImageBytesBody(const Transaction& transaction, std::shared_ptr<const Frame> frame)
      : header_(image_bytes_header(transaction, 0, frame->width, frame->height)),
        frame_(std::move(frame)) {}

  uint64_t size() const override {
    // Widened before the multiplication. This is the announced length, so read() has to add up to
    // it exactly.
    return kImageBytesHeaderSize + uint64_t{2} * frame_->pixels.size();
  }

  long read(uint64_t position, char* buffer, size_t max) override {
    auto* out = reinterpret_cast<uint8_t*>(buffer);
    // The header alone, so that the pixels start on a column boundary.
    if (position < kImageBytesHeaderSize) {
      const size_t n = std::min<size_t>(max, kImageBytesHeaderSize - position);
      std::memcpy(out, header_.data() + position, n);
      return static_cast<long>(n);
    }
    // With a height of 100 a column takes 200 bytes: byte 600 is the start of column 3, and a
    // buffer of 1000 bytes takes 5 columns. A position inside a column, or a buffer shorter than
    // one, goes the slow way; both give the same bytes. The test for 0 guards the modulo for a
    // frame without rows.
    const uint64_t column_bytes = uint64_t{2} * frame_->height;
    const uint64_t byte = position - kImageBytesHeaderSize;
    if (column_bytes > 0 && byte % column_bytes == 0 && max >= column_bytes)
      return static_cast<long>(whole_columns(byte / column_bytes, max / column_bytes, out));
    return static_cast<long>(part_of_column(byte, max, out));
  }

 private:
  // Columns x0 on, as many as fit, in tiles of 32 x 32 pixels: each tile's
  // rows are read whole, turned in a local tile, and its columns written
  // whole, so that neither the frame nor the send buffer is walked with a
  // stride (a power-of-two stride also puts every access in one cache set).
  size_t whole_columns(uint64_t x0, uint64_t fit, uint8_t* out) const {
    constexpr uint64_t kTile = 32;
    const uint64_t width = frame_->width;
    const uint64_t height = frame_->height;
    // Columns left in the frame: at width 100 and x0 = 98, a buffer with room for 5 gets 2. x0
    // must not exceed the width, or the subtraction wraps.
    const uint64_t columns = std::min(fit, width - x0);
    const uint16_t* pixels = frame_->pixels.data();
    uint16_t rows[kTile][kTile];
    uint16_t turned[kTile][kTile];
    for (uint64_t c0 = 0; c0 < columns; c0 += kTile) {
      const uint64_t tile_columns = std::min(kTile, columns - c0);
      for (uint64_t y0 = 0; y0 < height; y0 += kTile) {
        const uint64_t tile_rows = std::min(kTile, height - y0);
        // The source counts in pixels along rows, the target in bytes along columns. With a height
        // of 100, the tile at c0 = 32, y0 = 64 starts at byte 2 * (32 * 100 + 64) = 6528 of the
        // buffer.
        const uint16_t* source = pixels + y0 * width + x0 + c0;
        uint8_t* target = out + 2 * (c0 * height + y0);
        if (tile_rows == kTile && tile_columns == kTile) {
          // Whole tiles with constant bounds, which the compiler unrolls.
          for (uint64_t r = 0; r < kTile; ++r) std::memcpy(rows[r], source + r * width, 2 * kTile);
          for (uint64_t r = 0; r < kTile; ++r)
            for (uint64_t c = 0; c < kTile; ++c) turned[c][r] = little_endian(rows[r][c]);
          // Copied as bytes because `out` need not be aligned for 16-bit values.
          for (uint64_t c = 0; c < kTile; ++c)
            std::memcpy(target + 2 * c * height, turned[c], 2 * kTile);
          continue;
        }
        // Tiles at the right or lower edge. Only the part filled here is copied on, since the rest
        // of both local tiles holds no valid pixels.
        for (uint64_t r = 0; r < tile_rows; ++r)
          std::memcpy(rows[r], source + r * width, 2 * tile_columns);
        for (uint64_t r = 0; r < tile_rows; ++r)
          for (uint64_t c = 0; c < tile_columns; ++c) turned[c][r] = little_endian(rows[r][c]);
        for (uint64_t c = 0; c < tile_columns; ++c)
          std::memcpy(target + 2 * c * height, turned[c], 2 * tile_rows);
      }
    }
    return static_cast<size_t>(2 * columns * height);
  }

  // The pixel as it travels: UInt16, least significant byte first.
  static uint16_t little_endian(uint16_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    // Swapped in memory, so that copying the value puts its low byte first.
    return static_cast<uint16_t>((v << 8) | (v >> 8));
#else
    return v;
#endif
  }

  // Elements one by one from any byte on: for a send buffer smaller than a
  // column.
  size_t part_of_column(uint64_t byte, size_t max, uint8_t* out) const {
    const uint64_t height = frame_->height;
    const uint64_t width = frame_->width;
    const uint16_t* pixels = frame_->pixels.data();
    const uint64_t total = uint64_t{2} * frame_->pixels.size();
    size_t written = 0;
    // Byte 203 at height 100 is the high byte of element 101, that is column 1, row 1; at width 50
    // it comes from pixels[51]. A frame without pixels has a total of 0, so the division by height
    // is not reached.
    for (; written < max && byte < total; ++written, ++byte) {
      const uint64_t element = byte / 2;
      const uint16_t v = pixels[(element % height) * width + element / height];
      out[written] = static_cast<uint8_t>(byte % 2 ? v >> 8 : v);
    }
    return written;
  }

  // Must stay declared before frame_, see the constructor.
  std::array<uint8_t, kImageBytesHeaderSize> header_;
  std::shared_ptr<const Frame> frame_;
};

// The image as JSON text, made one column at a time so that the whole text is never in memory.
// Unlike ImageBytesBody it remembers how far it got and ignores the position, so an object serves
// one response, read from start to end.
class ImageJsonBody : public BodySource {
 public:
  ImageJsonBody(const Transaction& transaction, std::shared_ptr<const Frame> frame)
      : frame_(std::move(frame)) {
    pending_ = "{\"Type\":" + std::to_string(kJsonImageType) +
               ",\"Rank\":" + std::to_string(kImageRank) + ",\"Value\":[";
    // Without its opening brace the envelope continues the object begun in pending_: "]," closes
    // the array and its fields follow.
    std::string rest = dump(envelope(transaction));  // {"ClientTransactionID":...}
    suffix_ = "]," + rest.substr(1);
  }

  // The length depends on the number of digits of each pixel and is not known before the text is
  // made.
  uint64_t size() const override { return kUnknownSize; }

  long read(uint64_t, char* buffer, size_t max) override {
    size_t written = 0;
    while (written < max) {
      // pending_ is used up. A column longer than the buffer is spread over several calls, with
      // offset_ marking the place.
      if (offset_ == pending_.size()) {
        if (!refill()) break;
      }
      const size_t n = std::min(max - written, pending_.size() - offset_);
      std::memcpy(buffer + written, pending_.data() + offset_, n);
      offset_ += n;
      written += n;
    }
    // The end is reported only by a call that wrote nothing; a partly filled last buffer is
    // returned first.
    if (written == 0) return -1;
    return static_cast<long>(written);
  }

 private:
  // The next column (or the end of the object) into pending_.
  bool refill() {
    pending_.clear();
    offset_ = 0;
    const uint32_t width = frame_->width;
    const uint32_t height = frame_->height;
    // For the rows 1 2 and 3 4 the calls give "[1,3]", then ",[2,4]", then the suffix.
    if (next_x_ < width) {
      if (next_x_ > 0) pending_ += ',';
      pending_ += '[';
      // Enough for the five digits of 65535, so the conversion cannot fail. to_chars writes no
      // terminator; `end` marks the length.
      char digits[8];
      const uint16_t* p = frame_->pixels.data() + next_x_;
      for (uint32_t y = 0; y < height; ++y, p += width) {
        if (y > 0) pending_ += ',';
        const auto [end, error] = std::to_chars(digits, digits + sizeof digits, *p);
        (void)error;
        pending_.append(digits, end);
      }
      pending_ += ']';
      ++next_x_;
      return true;
    }
    // Handed out once: the emptied suffix_ makes the next call return false, which ends the body.
    if (!suffix_.empty()) {
      pending_.swap(suffix_);
      suffix_.clear();
      return true;
    }
    return false;
  }

  std::shared_ptr<const Frame> frame_;
  std::string pending_;
  size_t offset_ = 0;
  std::string suffix_;
  uint32_t next_x_ = 0;
};

}  // namespace

// Field i lies at byte 4 * i, so the width, at index 8, starts at byte 32. With an error number
// other than 0, the element types, the rank and the dimensions are all 0, whatever size is passed.
std::array<uint8_t, kImageBytesHeaderSize> image_bytes_header(const Transaction& transaction,
                                                              int error_number, uint32_t width,
                                                              uint32_t height) {
  std::array<uint8_t, kImageBytesHeaderSize> h{};
  const bool ok = error_number == 0;
  const uint32_t fields[11] = {1,
                               static_cast<uint32_t>(error_number),
                               transaction.client,
                               transaction.server,
                               static_cast<uint32_t>(kImageBytesHeaderSize),
                               ok ? uint32_t{kImageElementInt32} : 0,
                               ok ? uint32_t{kTransmissionUInt16} : 0,
                               ok ? uint32_t{kImageRank} : 0,
                               ok ? width : 0,
                               ok ? height : 0,
                               0};
  for (size_t i = 0; i < 11; ++i) put32(h.data() + 4 * i, fields[i]);
  return h;
}

// Needs a frame that is not null, as the constructor reads its size. Only the body is made here;
// the content type is up to the caller.
std::shared_ptr<BodySource> image_bytes_body(const Transaction& transaction,
                                             std::shared_ptr<const Frame> frame) {
  return std::make_shared<ImageBytesBody>(transaction, std::move(frame));
}

// The message follows the header directly, without length or terminator. The HTTP status stays
// 200; the error number is in the header.
HttpResponse image_bytes_error(const Transaction& transaction, int error_number,
                               const std::string& message) {
  const auto header = image_bytes_header(transaction, error_number, 0, 0);
  HttpResponse response;
  response.content_type = kImageBytesType;
  response.body.assign(header.begin(), header.end());
  response.body += message;
  return response;
}

// Each response needs a new object, because reading it uses it up.
std::shared_ptr<BodySource> image_json_body(const Transaction& transaction,
                                            std::shared_ptr<const Frame> frame) {
  return std::make_shared<ImageJsonBody>(transaction, std::move(frame));
}

bool wants_image_bytes(const HttpRequest& request) {
  std::string accept = request.accept;
  for (char& c : accept)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return accept.find(kImageBytesType) != std::string::npos;
}

}  // namespace zanalpaca

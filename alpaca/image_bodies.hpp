// SPDX-License-Identifier: MIT
// A frame as the answer to imagearray: ImageBytes (a 44-byte header, then
// the pixels) or JSON (Value indexed [x][y]). Both are written while they
// are sent, straight from the buffer the camera read into: the camera sends
// rows, the answer goes column by column (x-major: all y of x = 0, then of
// x = 1, ...), and that reordering is the one copy the pixels make on the
// way to the network.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "alpaca_protocol.hpp"
#include "http_server.hpp"

namespace zanalpaca {

// Pixels as the camera sent them: `height` rows of `width` (binned) pixels.
struct Frame {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint16_t> pixels;
};

constexpr size_t kImageBytesHeaderSize = 44;
// ImageElementType: what the interface defines the image as (Int32).
constexpr int32_t kImageElementInt32 = 2;
// TransmissionElementType: how the pixels travel (UInt16).
constexpr int32_t kTransmissionUInt16 = 8;
// The JSON image's Type (Int32) and Rank.
constexpr int kJsonImageType = 2;
constexpr int kImageRank = 2;

// The header: MetadataVersion 1, ErrorNumber, ClientTransactionID,
// ServerTransactionID, DataStart, ImageElementType, TransmissionElementType,
// Rank, Dimension1 (x), Dimension2 (y), Dimension3, as little-endian 32-bit
// fields. An error has zeros from ImageElementType on.
std::array<uint8_t, kImageBytesHeaderSize> image_bytes_header(const Transaction& transaction,
                                                              int error_number, uint32_t width,
                                                              uint32_t height);

// ImageBytes of `frame`, x-major, as UInt16.
std::shared_ptr<BodySource> image_bytes_body(const Transaction& transaction,
                                             std::shared_ptr<const Frame> frame);
// An Alpaca error to a client that asked for ImageBytes: the header with the
// error number, then the message in UTF-8.
HttpResponse image_bytes_error(const Transaction& transaction, int error_number,
                               const std::string& message);
// The JSON answer: {"Type":2,"Rank":2,"Value":[[...],...], ...envelope}.
std::shared_ptr<BodySource> image_json_body(const Transaction& transaction,
                                            std::shared_ptr<const Frame> frame);

// The response to a client whose Accept header names ImageBytes.
bool wants_image_bytes(const HttpRequest& request);

}  // namespace zanalpaca

// SPDX-License-Identifier: MIT
// The camera command protocol: every camera operation as one command message
// (an 8-byte setup header plus payload) sent with WriteFile, and where the
// camera answers, one ReadFile of the reply. Reaches USB only through the two
// transfer calls of sysdep.h.
#include "ZanSDK.h"

#include <cstring>

#include "last_error.h"
#include "zan_protocol.h"

using zansdk_internal::last_error;
using zansdk_internal::set_last_error;

static_assert(sizeof(BOOL) == 1 && sizeof(BYTE) == 1 && sizeof(UCHAR) == 1, "one-byte types");
static_assert(sizeof(USHORT) == 2, "USHORT is 16 bits");
static_assert(sizeof(LONG) == 4 && sizeof(ULONG) == 4, "LONG and ULONG are 32 bits");

namespace {

using zan::wire::kParamsPayloadSize;
using zan::wire::kParamsReplySize;
using zan::wire::kSetupSize;
using zan::wire::Operation;

// The transport records the outcome of each transfer; these record what the
// command code decides on its own. Out of line: the thread's last error is
// reached through the TLS machinery, which would otherwise sit in the frame
// of every command that can fail.
[[gnu::cold, gnu::noinline]] ULONG refuse() {
  set_last_error(ZAN_ERROR_INVALID_ARGUMENT);
  return 0;
}

// Fails a call whose transfers all succeeded but moved too little.
[[gnu::cold, gnu::noinline]] ULONG incomplete() {
  if (last_error() == ZAN_SUCCESS) set_last_error(ZAN_ERROR_INCOMPLETE);
  return 0;
}

constexpr uint8_t low_byte(USHORT value) { return static_cast<uint8_t>(value & 0xFF); }

// A command message in a fixed buffer of N bytes: the setup header, with the
// request type and code of the operation's row in the command table, then
// little-endian payload puts. Puts beyond N are dropped, never written.
template <size_t N>
class Message {
  static_assert(N >= kSetupSize, "a message holds at least its setup header");

 public:
  constexpr explicit Message(Operation operation, USHORT value = 0, USHORT index = 0,
                             USHORT length = 0) {
    put8(zan::wire::row(operation).request_type);
    put8(static_cast<uint8_t>(zan::wire::row(operation).code));
    put16(value);
    put16(index);
    put16(length);
  }

  constexpr Message& put8(uint8_t byte) {
    if (size_ < N) bytes_[size_++] = byte;
    return *this;
  }
  constexpr Message& put16(USHORT value) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // One store where the host's order is the wire's: byte by byte, the
    // compiler reassembles the payload with shifts, some thirty instructions
    // for an exposure.
    if (!__builtin_is_constant_evaluated() && size_ + 2 <= N) {
      std::memcpy(bytes_ + size_, &value, 2);
      size_ += 2;
      return *this;
    }
#endif
    put8(static_cast<uint8_t>(value & 0xFF));
    return put8(static_cast<uint8_t>(value >> 8));
  }
  constexpr Message& put32(ULONG value) {
    put16(static_cast<USHORT>(value & 0xFFFF));
    return put16(static_cast<USHORT>(value >> 16));
  }
  // Callers check `count` against the room left before building.
  Message& put_bytes(const BYTE* data, size_t count) {
    if (count > N - size_) count = N - size_;
    if (count != 0) std::memcpy(bytes_ + size_, data, count);
    size_ += count;
    return *this;
  }

  UCHAR* data() { return bytes_; }
  constexpr size_t size() const { return size_; }
  constexpr uint8_t operator[](size_t i) const { return bytes_[i]; }

 private:
  UCHAR bytes_[N] = {};
  size_t size_ = 0;
};

template <size_t N, size_t M>
constexpr bool same_bytes(const Message<N>& message, const uint8_t (&expected)[M]) {
  if (message.size() != M) return false;
  for (size_t i = 0; i < M; ++i)
    if (message[i] != expected[i]) return false;
  return true;
}

constexpr uint8_t kResetBytes[] = {0x40, 0x06, 0, 0, 0, 0, 0, 0};
static_assert(same_bytes(Message<8>(Operation::Reset), kResetBytes), "reset message");
constexpr uint8_t kSetTimerBytes[] = {0x40, 0x04, 0, 0, 0, 0, 0x04, 0, 0xF4, 0x01, 0, 0};
static_assert(same_bytes(Message<12>(Operation::SetTimer, 0, 0, 4).put32(500), kSetTimerBytes),
              "timer message, msec lowest byte first");

// The readout window: coordinates whole, binning factors as their low byte.
template <size_t N>
constexpr Message<N>& put_window(Message<N>& message, USHORT xoffset, USHORT yoffset, USHORT width,
                                 USHORT height, USHORT xbin, USHORT ybin) {
  return message.put16(xoffset)
      .put16(yoffset)
      .put16(width)
      .put16(height)
      .put8(low_byte(xbin))
      .put8(low_byte(ybin));
}

constexpr uint8_t kLatchBytes[] = {0x40, 0x03, 0, 0,    0, 0,    0x0A, 0,    0x0A,
                                   0,    0x14, 0, 0x64, 0, 0x32, 0,    0x02, 0x02};
static_assert(
    [] {
      Message<18> message(Operation::LatchPixels, 0, 0, 10);
      return same_bytes(put_window(message, 10, 20, 100, 50, 258, 2), kLatchBytes);
    }(),
    "window payload");

// Assembles a little-endian value from the reply bytes that arrived; the
// others count as 0 so that a missing byte is never taken for camera data.
constexpr ULONG decode_le(const UCHAR* reply, size_t width, ULONG arrived) {
  ULONG value = 0;
  for (size_t i = width; i-- > 0;) value = (value << 8) | (i < arrived ? reply[i] : 0u);
  return value;
}

// The same, for a reply that arrived whole: unrolled at compile time, so
// that the compiler reads it as one little-endian load.
template <size_t Width>
constexpr ULONG decode_whole_le(const UCHAR* reply) {
  if constexpr (Width == 0)
    return 0;
  else
    return reply[0] | (decode_whole_le<Width - 1>(reply + 1) << 8);
}

constexpr USHORT le16(const UCHAR* bytes) {
  return static_cast<USHORT>(bytes[0] | (static_cast<unsigned>(bytes[1]) << 8));
}

// Pixel sizes travel as 8.8 fixed point, truncated toward zero. Products
// that do not fit a signed 32-bit integer, and NaN, go out as 0.
USHORT encode_pixel_size(float value) {
  const double product = static_cast<double>(value) * 256.0;
  if (!(product > -2147483649.0 && product < 2147483648.0)) return 0;
  return static_cast<USHORT>(static_cast<uint32_t>(static_cast<int32_t>(product)) & 0xFFFF);
}

float decode_pixel_size(USHORT wire) { return static_cast<float>(wire) * (1.0f / 256.0f); }

// Send pattern: one WriteFile of the whole message; its success is the result.
template <size_t N>
ULONG send(HANDLE handle, Message<N>& message) {
  ULONG written;  // set by the transport, read by nobody
  return WriteFile(handle, message.data(), message.size(), &written, nullptr) ? 1 : 0;
}

// Sends a command that the camera answers. Its result is not examined, but a
// command that moved no byte never reached the camera: waiting for its answer
// would block for ever (a stalled endpoint) or take a stray one.
template <size_t N>
bool sent_to_camera(HANDLE handle, Message<N>& message) {
  ULONG written = 0;
  WriteFile(handle, message.data(), message.size(), &written, nullptr);
  if (written == 0) incomplete();
  return written != 0;
}

// Query pattern: the header, then a reply of `Width` (at most 4) bytes
// decoded little-endian. A failed read brings nothing. Inlined into each
// query function: the frame of a helper would cost more than its body.
template <size_t Width>
[[gnu::always_inline]] inline ULONG query(HANDLE handle, Message<kSetupSize>& message) {
  static_assert(Width <= 4, "the reply of a query fits a ULONG");
  if (!sent_to_camera(handle, message)) return 0;
  UCHAR reply[Width] = {};
  ULONG arrived = 0;
  if (!ReadFile(handle, reply, Width, &arrived, nullptr)) return 0;
  if (arrived >= Width) return decode_whole_le<Width>(reply);
  // No failure channel in the value: a partial answer is told by the code.
  incomplete();
  return decode_le(reply, Width, arrived);
}

// A query of the fixed reply size its row gives, also its wLength.
template <Operation operation>
[[gnu::always_inline]] inline ULONG query(HANDLE handle) {
  constexpr USHORT width = zan::wire::row(operation).reply_size;
  Message<kSetupSize> message(operation, 0, 0, width);
  return query<width>(handle, message);
}

// Reads a fixed-size reply; true only when all of it arrived.
template <size_t N>
bool read_whole_reply(HANDLE handle, UCHAR (&reply)[N]) {
  ULONG arrived = 0;
  if (!ReadFile(handle, reply, N, &arrived, nullptr)) return false;
  if (arrived < N) incomplete();
  return arrived >= N;
}

// Read-into-host-buffer pattern: the header, then one ReadFile straight into
// the host's buffer; the read's success is the result.
ULONG read_into(HANDLE handle, Message<kSetupSize>& message, BYTE* data, USHORT count) {
  if (!sent_to_camera(handle, message)) return 0;
  ULONG arrived = 0;
  return ReadFile(handle, data, count, &arrived, nullptr) ? 1 : 0;
}

[[gnu::always_inline]] inline LONG expose(HANDLE handle, Operation operation, USHORT flags,
                                          USHORT camIndex, USHORT xoffset, USHORT yoffset,
                                          USHORT width, USHORT height, USHORT xbin, USHORT ybin,
                                          ULONG msec) {
  Message<kSetupSize + zan::wire::kExposePayloadSize> message(operation, flags, low_byte(camIndex),
                                                              zan::wire::kExposePayloadSize);
  put_window(message, xoffset, yoffset, width, height, xbin, ybin).put32(msec);
  return static_cast<LONG>(send(handle, message));
}

}  // namespace

// ---- Reset, identity and debug entry points ----

LONG zanReset(HANDLE zanHandle) {
  Message<kSetupSize> message(Operation::Reset);
  return static_cast<LONG>(send(zanHandle, message));
}

USHORT zanGetCameraModel(HANDLE zanHandle) {
  return static_cast<USHORT>(query<Operation::GetCameraModel>(zanHandle));
}

ULONG zanSetCameraModel(HANDLE zanHandle, USHORT model) {
  Message<kSetupSize> message(Operation::SetCameraModel, model);
  return send(zanHandle, message);
}

ULONG zanGetFirmwareVersion(HANDLE zanHandle) {
  return query<Operation::GetFirmwareVersion>(zanHandle);
}

USHORT zanGetBuildNumber(HANDLE zanHandle) {
  return static_cast<USHORT>(query<Operation::GetBuildNumber>(zanHandle));
}

void zanDebugInit(void) { set_last_error(ZAN_SUCCESS); }

void zanDebugClose(void) { set_last_error(ZAN_SUCCESS); }

// ---- Exposure and pixel readout ----

LONG zanClearPixels(HANDLE zanHandle, USHORT flags, USHORT camIndex) {
  Message<kSetupSize> message(Operation::ClearPixels, flags, low_byte(camIndex));
  return static_cast<LONG>(send(zanHandle, message));
}

LONG zanLatchPixels(HANDLE zanHandle, USHORT flags, USHORT camIndex, USHORT xoffset, USHORT yoffset,
                    USHORT width, USHORT height, USHORT xbin, USHORT ybin) {
  Message<kSetupSize + zan::wire::kWindowPayloadSize> message(
      Operation::LatchPixels, flags, low_byte(camIndex), zan::wire::kWindowPayloadSize);
  put_window(message, xoffset, yoffset, width, height, xbin, ybin);
  return static_cast<LONG>(send(zanHandle, message));
}

LONG zanExposePixels(HANDLE zanHandle, USHORT flags, USHORT camIndex, USHORT xoffset,
                     USHORT yoffset, USHORT width, USHORT height, USHORT xbin, USHORT ybin,
                     ULONG msec) {
  return expose(zanHandle, Operation::ExposePixels, flags, camIndex, xoffset, yoffset, width,
                height, xbin, ybin, msec);
}

LONG zanExposePixelsGated(HANDLE zanHandle, USHORT flags, USHORT camIndex, USHORT xoffset,
                          USHORT yoffset, USHORT width, USHORT height, USHORT xbin, USHORT ybin,
                          ULONG msec) {
  return expose(zanHandle, Operation::ExposePixelsGated, flags, camIndex, xoffset, yoffset, width,
                height, xbin, ybin, msec);
}

LONG zanReadPixels(HANDLE zanHandle, USHORT* pixels, ULONG count) {
  // Twice the count must fit the signed 32-bit length of a USB transfer.
  if (count > ZAN_MAX_PIXEL_COUNT) return static_cast<LONG>(refuse());
  ULONG arrived = 0;
  return ReadFile(zanHandle, reinterpret_cast<UCHAR*>(pixels), static_cast<size_t>(count) * 2,
                  &arrived, nullptr)
             ? 1
             : 0;
}

ULONG zanSetTimer(HANDLE zanHandle, ULONG msec) {
  Message<kSetupSize + zan::wire::kTimerPayloadSize> message(Operation::SetTimer, 0, 0,
                                                             zan::wire::kTimerPayloadSize);
  message.put32(msec);
  return send(zanHandle, message);
}

ULONG zanGetTimer(HANDLE zanHandle) { return query<Operation::GetTimer>(zanHandle); }

// ---- Parameter record ----

ULONG zanSetCameraParams(HANDLE zanHandle, USHORT camIndex, t_zanccd_params* params) {
  if (params == nullptr) return refuse();
  Message<kSetupSize + kParamsPayloadSize> message(Operation::SetCameraParams, 0,
                                                   low_byte(camIndex), kParamsPayloadSize);
  message.put8(low_byte(params->hfront_porch))
      .put8(low_byte(params->hback_porch))
      .put16(params->width)
      .put8(low_byte(params->vfront_porch))
      .put8(low_byte(params->vback_porch))
      .put16(params->height)
      .put16(encode_pixel_size(params->pix_width))
      .put16(encode_pixel_size(params->pix_height))
      .put16(params->color_matrix)
      .put8(params->vclk_delay);
  return send(zanHandle, message);
}

ULONG zanGetCameraParams(HANDLE zanHandle, USHORT camIndex, t_zanccd_params* params) {
  if (params == nullptr) return refuse();
  Message<kSetupSize> message(Operation::GetCameraParams, 0, low_byte(camIndex), kParamsReplySize);
  if (!sent_to_camera(zanHandle, message)) return 0;
  UCHAR reply[kParamsReplySize] = {};
  // Only a complete record is the camera's; anything less leaves the host's.
  if (!read_whole_reply(zanHandle, reply)) return 0;
  params->hfront_porch = reply[0];
  params->hback_porch = reply[1];
  params->width = le16(reply + 2);
  params->vfront_porch = reply[4];
  params->vback_porch = reply[5];
  params->height = le16(reply + 6);
  params->pix_width = decode_pixel_size(le16(reply + 8));
  params->pix_height = decode_pixel_size(le16(reply + 10));
  params->color_matrix = le16(reply + 12);
  params->bits_per_pixel = reply[14];
  params->num_serial_ports = reply[15];
  params->extra_caps = reply[16];
  return 1;
}

// ---- Cooler, shutter and TOVRAN ----

ULONG zanSetCooler(HANDLE zanHandle, UCHAR SetStatus, USHORT SetTemp, UCHAR* RetStatus,
                   USHORT* RetTemp) {
  if (RetStatus == nullptr || RetTemp == nullptr) return refuse();
  // wLength stays 0 although the camera answers with 3 bytes.
  Message<kSetupSize> message(Operation::SetCooler, SetTemp, SetStatus ? 1 : 0);
  if (!sent_to_camera(zanHandle, message)) return 0;
  UCHAR reply[zan::wire::kCoolerReplySize] = {};
  if (!read_whole_reply(zanHandle, reply)) return 0;
  *RetTemp = le16(reply);
  *RetStatus = reply[2] ? 1 : 0;
  return 1;
}

LONG zanSetShutter(HANDLE zanHandle, USHORT state) {
  Message<kSetupSize> message(Operation::SetShutter, state ? zan::wire::kShutterOpenRequest
                                                           : zan::wire::kShutterCloseRequest);
  if (!sent_to_camera(zanHandle, message)) return 0;
  UCHAR reply[zan::wire::kShutterReplySize] = {};
  if (!read_whole_reply(zanHandle, reply)) return 0;
  return le16(reply);
}

ULONG zanSetTOVRAN(HANDLE zanHandle, BYTE tovran) {
  Message<kSetupSize> message(Operation::SetTovran, tovran);
  return send(zanHandle, message);
}

// ---- Serial ports and EEPROM ----

ULONG zanSetSerialPort(HANDLE, USHORT, USHORT, ULONG) {
  set_last_error(ZAN_SUCCESS);
  return 1;
}

USHORT zanGetSerialPort(HANDLE zanHandle, USHORT portIndex, USHORT property) {
  constexpr USHORT width = zan::wire::row(Operation::GetSerialPort).reply_size;
  Message<kSetupSize> message(Operation::GetSerialPort, property, low_byte(portIndex), width);
  return static_cast<USHORT>(query<width>(zanHandle, message));
}

// The serial-port write goes out with request type 0xC0, as the camera
// expects (its row in the command table says so).
ULONG zanWriteSerialPort(HANDLE zanHandle, USHORT portIndex, USHORT flush, USHORT count,
                         BYTE* data) {
  if (count > ZAN_SERIAL_MAX_DATA) return refuse();
  Message<kSetupSize + ZAN_SERIAL_MAX_DATA> message(Operation::WriteSerialPort, low_byte(flush),
                                                    low_byte(portIndex), count);
  message.put_bytes(data, count);
  return send(zanHandle, message);
}

// Counts above 255 would not match the one-byte count in the header.
ULONG zanReadSerialPort(HANDLE zanHandle, USHORT portIndex, USHORT count, BYTE* data) {
  if (count > ZAN_MAX_DATA_COUNT) return refuse();
  Message<kSetupSize> message(Operation::ReadSerialPort, 0, low_byte(portIndex), count);
  return read_into(zanHandle, message, data, count);
}

ULONG zanWriteEEPROM(HANDLE zanHandle, USHORT address, USHORT count, BYTE* data,
                     USHORT admin_code) {
  if (count > ZAN_MAX_DATA_COUNT) return refuse();
  Message<kSetupSize + ZAN_MAX_DATA_COUNT> message(Operation::WriteEeprom, address, admin_code,
                                                   count);
  message.put_bytes(data, count);
  return send(zanHandle, message);
}

ULONG zanReadEEPROM(HANDLE zanHandle, USHORT address, USHORT count, BYTE* data) {
  if (count > ZAN_MAX_DATA_COUNT) return refuse();
  Message<kSetupSize> message(Operation::ReadEeprom, address, 0, count);
  return read_into(zanHandle, message, data, count);
}

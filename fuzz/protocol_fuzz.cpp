// SPDX-License-Identifier: MIT
// Fuzzes every camera function of the command code through the recording
// transport. The input chooses the calls, their arguments and, for each
// transfer the library makes, its outcome: success or any libusb error, any
// count up to what was asked, any bytes. Host buffers are exactly as large
// as the call says, so AddressSanitizer sees any access beyond them. After
// each call the target checks what ZanSDK.h promises; a broken promise
// aborts with the promise's text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ZanSDK.h"
#include "promise.h"
#include "recording_transport.h"

namespace {

using zantest::Bytes;
using zantest::Call;
using zantest::Direction;
using zantest::Outcome;

constexpr LONG kUsbErrors[] = {
    ZAN_ERROR_IO,        ZAN_ERROR_INVALID_PARAM, ZAN_ERROR_ACCESS,  ZAN_ERROR_NO_DEVICE,
    ZAN_ERROR_NOT_FOUND, ZAN_ERROR_BUSY,          ZAN_ERROR_TIMEOUT, ZAN_ERROR_OVERFLOW,
    ZAN_ERROR_PIPE,      ZAN_ERROR_INTERRUPTED,   ZAN_ERROR_NO_MEM,  ZAN_ERROR_NOT_SUPPORTED,
    ZAN_ERROR_OTHER};

// What the transport did on one transfer, as the fuzz input chose it.
struct Transfer {
  Direction direction;
  size_t asked;
  bool ok;
  LONG error;
  Bytes bytes;   // delivered (reads)
  size_t moved;  // bytes moved
};

// A transport as libusb behaves: never more than asked, the bytes that moved
// are in the buffer, a failure may come after some bytes.
class FuzzedCamera {
 public:
  explicit FuzzedCamera(FuzzedDataProvider& input) : input_(input) {}

  Outcome next(Direction direction, size_t asked) {
    Transfer transfer{direction, asked, input_.ConsumeBool(), 0, {}, 0};
    if (!transfer.ok) transfer.error = input_.PickValueInArray(kUsbErrors);
    const size_t moved = input_.ConsumeIntegralInRange<size_t>(0, asked);
    Outcome outcome;
    outcome.ok = transfer.ok;
    outcome.error = transfer.error;
    if (direction == Direction::read) {
      transfer.bytes = input_.ConsumeBytes<uint8_t>(moved);
      transfer.moved = transfer.bytes.size();
      outcome.data = transfer.bytes;
    } else {
      transfer.moved = moved;
      outcome.transferred = static_cast<long>(moved);
    }
    log_.push_back(std::move(transfer));
    return outcome;
  }

  const std::vector<Transfer>& log() const { return log_; }
  void clear() { log_.clear(); }

 private:
  FuzzedDataProvider& input_;
  std::vector<Transfer> log_;
};

// The exchange a camera function makes: one command message of `message`
// bytes with this request type and code, then, if the camera answers and the
// message moved a byte, one read of `reply` bytes.
struct Exchange {
  size_t message = 0;  // 0: no message (reads pixels only, or nothing at all)
  uint8_t request_type = 0;
  uint8_t code = 0;
  bool answered = false;
  size_t reply = 0;
};

constexpr Exchange send_only(size_t size, uint8_t code, uint8_t type = 0x40) {
  return Exchange{size, type, code, false, 0};
}
constexpr Exchange answered(uint8_t code, size_t reply, uint8_t type = 0xC0) {
  return Exchange{8, type, code, true, reply};
}

uint32_t le(const Bytes& bytes, size_t width) {
  uint32_t value = 0;
  for (size_t i = width; i-- > 0;) value = (value << 8) | (i < bytes.size() ? bytes[i] : 0u);
  return value;
}

class Session {
 public:
  explicit Session(FuzzedDataProvider& input) : input_(input), camera_(input) {}

  void run() {
    for (int step = 0; step < 24 && input_.remaining_bytes() > 0; ++step) one_call();
  }

 private:
  // The transfers recorded for the call just made match its exchange; returns
  // the outcome of the message and of the reply, if they happened.
  void expect_exchange(const Exchange& exchange, const Transfer** message, const Transfer** reply) {
    const std::vector<Call>& calls = zantest::calls();
    const std::vector<Transfer>& log = camera_.log();
    PROMISE(calls.size() == log.size());
    *message = nullptr;
    *reply = nullptr;
    size_t next = 0;
    for (const Call& call : calls) {
      PROMISE(call.handle == handle_);
      PROMISE(call.dummy_is_null);
    }
    if (exchange.message != 0) {
      PROMISE(calls.size() >= 1);
      const Call& call = calls[0];
      PROMISE(call.direction == Direction::write);
      PROMISE(call.length == exchange.message);
      PROMISE(call.written.size() >= 8);
      PROMISE(call.written[0] == exchange.request_type);
      PROMISE(call.written[1] == exchange.code);
      *message = &log[0];
      next = 1;
      // No read after a command that moved nothing: it never reached the camera.
      if (!exchange.answered || log[0].moved == 0) {
        PROMISE(calls.size() == 1);
        return;
      }
    }
    if (exchange.answered) {
      PROMISE(calls.size() == next + 1);
      PROMISE(calls[next].direction == Direction::read);
      PROMISE(calls[next].length == exchange.reply);
      *reply = &log[next];
    } else {
      PROMISE(calls.size() == next);
    }
  }

  // A send-only command: its result is the transfer's success.
  void expect_sent(LONG result, const Exchange& exchange) {
    const Transfer* message = nullptr;
    const Transfer* reply = nullptr;
    expect_exchange(exchange, &message, &reply);
    PROMISE(result == (message->ok ? 1 : 0));
    PROMISE(zanGetLastError() == (message->ok ? ZAN_SUCCESS : message->error));
  }

  // Refused before any transfer: 0, the cause, nothing sent.
  void expect_refused(LONG result) {
    PROMISE(result == 0);
    PROMISE(zantest::calls().empty());
    PROMISE(zanGetLastError() == ZAN_ERROR_INVALID_ARGUMENT);
  }

  // The cause after an answered command whose reply did not arrive whole.
  static LONG cause_without_reply(const Transfer* message, const Transfer* reply, size_t needed) {
    if (reply == nullptr) return message->ok ? ZAN_ERROR_INCOMPLETE : message->error;
    if (!reply->ok) return reply->error;
    return reply->moved < needed ? ZAN_ERROR_INCOMPLETE : ZAN_SUCCESS;
  }

  // A query: the value is the little-endian bytes that arrived, missing ones 0.
  void expect_query(uint32_t value, const Exchange& exchange) {
    const Transfer* message = nullptr;
    const Transfer* reply = nullptr;
    expect_exchange(exchange, &message, &reply);
    const uint32_t expected = reply != nullptr && reply->ok ? le(reply->bytes, exchange.reply) : 0;
    PROMISE(value == expected);
    PROMISE(zanGetLastError() == cause_without_reply(message, reply, exchange.reply));
  }

  // A read into the host's buffer: the bytes that arrived, the rest untouched.
  void expect_read_into(LONG result, const Transfer* reply, const uint8_t* buffer, size_t size,
                        uint8_t fill) {
    if (reply == nullptr) {
      PROMISE(result == 0);
    } else {
      PROMISE(result == (reply->ok ? 1 : 0));
      PROMISE(zanGetLastError() == (reply->ok ? ZAN_SUCCESS : reply->error));
    }
    const size_t arrived = reply != nullptr ? reply->moved : 0;
    PROMISE(arrived <= size);
    if (arrived != 0) PROMISE(std::memcmp(buffer, reply->bytes.data(), arrived) == 0);
    for (size_t i = arrived; i < size; ++i) PROMISE(buffer[i] == fill);
  }

  USHORT u16() { return input_.ConsumeIntegral<USHORT>(); }
  ULONG u32() { return input_.ConsumeIntegral<ULONG>(); }

  // A data count: mostly within the limit, sometimes just past it or anywhere.
  USHORT count(USHORT limit) {
    switch (input_.ConsumeIntegralInRange(0, 3)) {
      case 0:
        return static_cast<USHORT>(limit + input_.ConsumeIntegralInRange(1, 3));
      case 1:
        return u16();
      default:
        return input_.ConsumeIntegralInRange<USHORT>(0, limit);
    }
  }

  void one_call() {
    zantest::transport_reset();
    camera_.clear();
    zantest::set_outcome_source(
        [this](Direction direction, size_t length) { return camera_.next(direction, length); });
    handle_ = reinterpret_cast<HANDLE>(input_.ConsumeIntegral<uintptr_t>());
    const Transfer* message = nullptr;
    const Transfer* reply = nullptr;

    switch (input_.ConsumeIntegralInRange(0, 27)) {
      case 0:
        expect_sent(zanReset(handle_), send_only(8, 6));
        break;
      case 1:
        expect_query(zanGetCameraModel(handle_), answered(14, 2));
        break;
      case 2:
        expect_sent(static_cast<LONG>(zanSetCameraModel(handle_, u16())), send_only(8, 14));
        break;
      case 3:
        expect_query(zanGetFirmwareVersion(handle_), answered(255, 4));
        break;
      case 4:
        expect_query(zanGetBuildNumber(handle_), answered(19, 2));
        break;
      case 5:
        zanDebugInit();
        PROMISE(zantest::calls().empty() && zanGetLastError() == ZAN_SUCCESS);
        break;
      case 6:
        zanDebugClose();
        PROMISE(zantest::calls().empty() && zanGetLastError() == ZAN_SUCCESS);
        break;
      case 7:
        expect_sent(zanClearPixels(handle_, u16(), u16()), send_only(8, 1));
        break;
      case 8: {
        const LONG result =
            zanLatchPixels(handle_, u16(), u16(), u16(), u16(), u16(), u16(), u16(), u16());
        expect_sent(result, send_only(18, 3));
        break;
      }
      case 9: {
        const LONG result =
            zanExposePixels(handle_, u16(), u16(), u16(), u16(), u16(), u16(), u16(), u16(), u32());
        expect_sent(result, send_only(22, 2));
        break;
      }
      case 10: {
        const LONG result = zanExposePixelsGated(handle_, u16(), u16(), u16(), u16(), u16(), u16(),
                                                 u16(), u16(), u32());
        expect_sent(result, send_only(22, 18));
        break;
      }
      case 11:
        read_pixels();
        break;
      case 12:
        expect_sent(static_cast<LONG>(zanSetTimer(handle_, u32())), send_only(12, 4));
        break;
      case 13:
        expect_query(zanGetTimer(handle_), answered(5, 4));
        break;
      case 14:
        set_camera_params();
        break;
      case 15:
        get_camera_params();
        break;
      case 16:
        set_cooler();
        break;
      case 17: {
        const LONG result = zanSetShutter(handle_, u16());
        expect_exchange(Exchange{8, 0x40, 32, true, 2}, &message, &reply);
        const bool whole = reply != nullptr && reply->ok && reply->moved >= 2;
        PROMISE(result == (whole ? static_cast<LONG>(le(reply->bytes, 2)) : 0));
        PROMISE(zanGetLastError() == cause_without_reply(message, reply, 2));
        break;
      }
      case 18:
        expect_sent(static_cast<LONG>(zanSetTOVRAN(handle_, input_.ConsumeIntegral<BYTE>())),
                    send_only(8, 9));
        break;
      case 19:
        PROMISE(zanSetSerialPort(handle_, u16(), u16(), u32()) == 1);
        PROMISE(zantest::calls().empty() && zanGetLastError() == ZAN_SUCCESS);
        break;
      case 20:
        expect_query(zanGetSerialPort(handle_, u16(), u16()), answered(13, 2));
        break;
      case 21:
        write_data(true);
        break;
      case 22:
        read_data(true);
        break;
      case 23:
        write_data(false);
        break;
      case 24:
        read_data(false);
        break;
      case 25: {
        // Reading the cause twice changes nothing.
        const LONG first = zanGetLastError();
        PROMISE(zanGetLastError() == first);
        break;
      }
      default: {
        const LONG code = input_.ConsumeIntegral<LONG>();
        const char* text = zanGetErrorText(code);
        PROMISE(text != nullptr && text[0] != '\0' && std::strlen(text) < 200);
        break;
      }
    }
  }

  void read_pixels() {
    ULONG pixels = 0;
    if (input_.ConsumeIntegralInRange(0, 7) == 0) {
      // Past the limit: refused, so no buffer could be large enough.
      pixels = ZAN_MAX_PIXEL_COUNT + input_.ConsumeIntegralInRange<ULONG>(1, 0xC0000000u);
      expect_refused(zanReadPixels(handle_, nullptr, pixels));
      return;
    }
    pixels = input_.ConsumeIntegralInRange<ULONG>(0, 4096);
    std::vector<USHORT> buffer(pixels, 0xA5A5);
    const LONG result = zanReadPixels(handle_, buffer.data(), pixels);
    const Transfer* message = nullptr;
    const Transfer* reply = nullptr;
    expect_exchange(Exchange{0, 0, 0, true, size_t{pixels} * 2}, &message, &reply);
    expect_read_into(result, reply, reinterpret_cast<const uint8_t*>(buffer.data()),
                     buffer.size() * 2, 0xA5);
  }

  void set_camera_params() {
    if (input_.ConsumeIntegralInRange(0, 7) == 0) {
      expect_refused(static_cast<LONG>(zanSetCameraParams(handle_, u16(), nullptr)));
      return;
    }
    t_zanccd_params params;
    const Bytes raw = input_.ConsumeBytes<uint8_t>(sizeof params);
    std::memset(&params, 0, sizeof params);
    if (!raw.empty()) std::memcpy(&params, raw.data(), raw.size());  // any bits, NaN too
    const t_zanccd_params before = params;
    const LONG result = static_cast<LONG>(zanSetCameraParams(handle_, u16(), &params));
    expect_sent(result, send_only(23, 7));
    PROMISE(std::memcmp(&before, &params, sizeof params) == 0);  // only read
  }

  void get_camera_params() {
    if (input_.ConsumeIntegralInRange(0, 7) == 0) {
      expect_refused(static_cast<LONG>(zanGetCameraParams(handle_, u16(), nullptr)));
      return;
    }
    t_zanccd_params params;
    std::memset(&params, 0x5C, sizeof params);
    const t_zanccd_params before = params;
    const ULONG result = zanGetCameraParams(handle_, u16(), &params);
    const Transfer* message = nullptr;
    const Transfer* reply = nullptr;
    expect_exchange(answered(8, 17), &message, &reply);
    const bool whole = reply != nullptr && reply->ok && reply->moved >= 17;
    PROMISE(result == (whole ? 1u : 0u));
    PROMISE(zanGetLastError() == cause_without_reply(message, reply, 17));
    if (!whole) {
      PROMISE(std::memcmp(&before, &params, sizeof params) == 0);
      return;
    }
    const Bytes& b = reply->bytes;
    PROMISE(params.hfront_porch == b[0] && params.hback_porch == b[1]);
    PROMISE(params.width == le(Bytes(b.begin() + 2, b.begin() + 4), 2));
    PROMISE(params.vfront_porch == b[4] && params.vback_porch == b[5]);
    PROMISE(params.height == le(Bytes(b.begin() + 6, b.begin() + 8), 2));
    PROMISE(params.pix_width == static_cast<float>(b[8] | b[9] << 8) / 256.0f);
    PROMISE(params.pix_height == static_cast<float>(b[10] | b[11] << 8) / 256.0f);
    PROMISE(params.color_matrix == (b[12] | b[13] << 8));
    PROMISE(params.bits_per_pixel == b[14] && params.num_serial_ports == b[15] &&
            params.extra_caps == b[16]);
    PROMISE(params.vclk_delay == before.vclk_delay);  // not in the reply
  }

  void set_cooler() {
    const UCHAR set_status = input_.ConsumeIntegral<UCHAR>();
    const USHORT set_temp = u16();
    const int missing = input_.ConsumeIntegralInRange(0, 7);
    UCHAR status = 0x77;
    USHORT temp = 0x7777;
    if (missing == 1 || missing == 2) {
      const ULONG result =
          zanSetCooler(handle_, set_status, set_temp, missing == 1 ? nullptr : &status,
                       missing == 2 ? nullptr : &temp);
      expect_refused(static_cast<LONG>(result));
      PROMISE(status == 0x77 && temp == 0x7777);
      return;
    }
    const ULONG result = zanSetCooler(handle_, set_status, set_temp, &status, &temp);
    const Transfer* message = nullptr;
    const Transfer* reply = nullptr;
    expect_exchange(Exchange{8, 0x40, 30, true, 3}, &message, &reply);
    PROMISE(zantest::calls()[0].written[2] == (set_temp & 0xFF));
    PROMISE(zantest::calls()[0].written[4] == (set_status ? 1 : 0));
    const bool whole = reply != nullptr && reply->ok && reply->moved >= 3;
    PROMISE(result == (whole ? 1u : 0u));
    PROMISE(zanGetLastError() == cause_without_reply(message, reply, 3));
    if (whole) {
      PROMISE(temp == le(reply->bytes, 2));
      PROMISE(status == (reply->bytes[2] ? 1 : 0));
    } else {
      PROMISE(status == 0x77 && temp == 0x7777);
    }
  }

  // zanWriteSerialPort (serial) or zanWriteEEPROM: the data goes out whole
  // after the header, or, past the limit, nothing goes out.
  void write_data(bool serial) {
    const USHORT limit = serial ? ZAN_SERIAL_MAX_DATA : ZAN_MAX_DATA_COUNT;
    const USHORT n = count(limit);
    Bytes data = input_.ConsumeBytes<uint8_t>(n);
    data.resize(n, 0x3C);
    const USHORT first = u16();
    const USHORT second = u16();
    const ULONG result = serial ? zanWriteSerialPort(handle_, first, second, n, data.data())
                                : zanWriteEEPROM(handle_, first, n, data.data(), second);
    if (n > limit) {
      expect_refused(static_cast<LONG>(result));
      return;
    }
    expect_sent(static_cast<LONG>(result),
                serial ? send_only(8 + n, 10, 0xC0) : send_only(8 + n, 15, 0x40));
    const Bytes& written = zantest::calls()[0].written;
    PROMISE(written[6] == (n & 0xFF) && written[7] == (n >> 8));
    if (n != 0) PROMISE(std::memcmp(written.data() + 8, data.data(), n) == 0);
  }

  // zanReadSerialPort (serial) or zanReadEEPROM into a buffer of `count`.
  void read_data(bool serial) {
    const USHORT n = count(ZAN_MAX_DATA_COUNT);
    std::vector<BYTE> buffer(n, 0xE7);
    const USHORT where = u16();
    const ULONG result = serial ? zanReadSerialPort(handle_, where, n, buffer.data())
                                : zanReadEEPROM(handle_, where, n, buffer.data());
    if (n > ZAN_MAX_DATA_COUNT) {
      expect_refused(static_cast<LONG>(result));
      for (BYTE b : buffer) PROMISE(b == 0xE7);
      return;
    }
    const Transfer* message = nullptr;
    const Transfer* reply = nullptr;
    expect_exchange(answered(serial ? 11 : 15, n), &message, &reply);
    if (reply == nullptr)
      PROMISE(zanGetLastError() == (message->ok ? ZAN_ERROR_INCOMPLETE : message->error));
    expect_read_into(static_cast<LONG>(result), reply, buffer.data(), buffer.size(), 0xE7);
  }

  FuzzedDataProvider& input_;
  FuzzedCamera camera_;
  HANDLE handle_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  Session(input).run();
  zantest::transport_reset();
  return 0;
}

// SPDX-License-Identifier: MIT
// Command code against the recording transport: bytes on the wire, the
// exchange pattern of each command and how replies (full, short, failed)
// are decoded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "ZanSDK.h"
#include "last_error.h"
#include "recording_transport.h"

namespace {

using zantest::Bytes;
using zantest::calls;
using zantest::Direction;
using zantest::hex;
using zantest::Outcome;
using zantest::script_read;
using zantest::script_write;
using zantest::to_hex;

// Only the address of this object matters: it is a non-null handle value that nothing else in the
// test shares, and the tests never read through it. The fixture compares it with the handle of the
// recorded calls.
int camera_token;
HANDLE const cam = &camera_token;

// One expected transfer call, rendered as text so a mismatch prints the whole
// exchange side by side.
std::string sent(const Bytes& bytes) {
  // The byte count comes first, so a message of the wrong length stands out before its bytes are
  // compared. zanReset renders as "write[8] 40 06 00 00 00 00 00 00".
  return "write[" + std::to_string(bytes.size()) + "] " + to_hex(bytes);
}
// A read is described by the length that was requested. How much arrived is left out, so a full,
// short or failed reply gives the same text and has to be checked through results and buffers.
std::string asked(std::size_t length) { return "read " + std::to_string(length); }

// Renders the calls logged since the last transport_reset, in order. Comparing the whole list also
// catches extra, missing or reordered transfers, which checks on single calls would miss.
std::vector<std::string> exchange() {
  std::vector<std::string> out;
  for (const auto& call : calls())
    out.push_back(call.direction == Direction::write ? sent(call.written) : asked(call.length));
  return out;
}

// The head is taken by value, so appending to it leaves the caller's bytes as they were.
Bytes concat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Values wrap modulo 256. Starting at 1 with n = 255 gives 01 to FF without a zero byte, the
// longest such run a byte can hold.
Bytes counting(std::size_t n, std::uint8_t first = 0) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// Shared fixture for the tests that talk to the transport. The log and the scripted outcomes are
// global to the process, so each test starts with a reset. The checks after the test cover the
// calls logged since the latest reset, including resets made inside the test body.
class Protocol : public ::testing::Test {
 protected:
  void SetUp() override { zantest::transport_reset(); }
  void TearDown() override {
    for (std::size_t i = 0; i < calls().size(); ++i) {
      EXPECT_EQ(calls()[i].handle, cam) << "call " << i << " went to another handle";
      EXPECT_TRUE(calls()[i].dummy_is_null) << "call " << i << " passed a non-null fifth argument";
    }
  }
};

// ---- Send pattern: one WriteFile of the whole message, its BOOL returned ----

struct SendCase {
  // Doubles as the suffix of the generated test name, so it must be unique within the table and
  // made of letters, digits and underscores.
  const char* name;
  // Returns long long so that entry points with different integer return types can share one
  // table.
  std::function<long long(HANDLE)> call;
  Bytes message;
};

// GoogleTest prints a parameter through this operator when a case fails. Without it the struct
// would be dumped as raw bytes. It has to live in the same namespace as SendCase to be found.
std::ostream& operator<<(std::ostream& os, const SendCase& c) { return os << c.name; }

// These arrays have static storage because the capture-free lambdas in send_cases use them after
// that function has returned. send_cases gives the two large ones their contents.
BYTE serial_64[64];
BYTE eeprom_255[255];
BYTE abc[] = {0x61, 0x62, 0x63};
// The "Empty" cases pass this array or abc with a count of 0 and expect just the 8 header bytes,
// so a valid pointer alone must not put data on the wire.
BYTE two_bytes[] = {0xD0, 0xD1};

// A record whose fields show how each one is encoded. Values too wide for their wire byte are
// deliberate: 300 is 0x012C and travels as 2C, and 0x0107 travels as 07.
t_zanccd_params sample_record() {
  t_zanccd_params p{};
  p.hfront_porch = 300;  // one byte on the wire: 0x2C
  p.hback_porch = 0x0107;
  p.width = 640;
  p.vfront_porch = 5;
  p.vback_porch = 6;
  p.height = 480;
  p.pix_width = 1.5f;
  p.pix_height = 0.3f;
  p.color_matrix = 0xA1B2;
  // This field and the next two are nonzero although SetCameraParams does not send them. If one
  // slipped into the message, the comparison with sample_record_payload would fail.
  p.bits_per_pixel = 16;
  p.num_serial_ports = 2;
  p.extra_caps = 0x55;
  p.vclk_delay = 7;
  return p;
}

// The 15 bytes expected for sample_record: two porch bytes, 640 as 80 02, two porch bytes, 480 as
// E0 01, 1.5 x 256 = 384 as 80 01, 0.3 x 256 = 76.8 cut to 76 as 4C 00, the colour matrix low byte
// first, then vclk_delay. Keep it in step with sample_record.
const Bytes sample_record_payload = hex("2C 07 80 02 05 06 E0 01 80 01 4C 00 B2 A1 07");

// Fills the data arrays before the table is built, because the expected messages copy them at that
// point while the lambdas read them later, when the case runs. In the expected messages the last
// two header bytes are the payload length, low byte first: LatchPixels has 0A 00 for its 10 bytes.
std::vector<SendCase> send_cases() {
  for (int i = 0; i < 64; ++i) serial_64[i] = static_cast<BYTE>(0xA0 + i);
  for (int i = 0; i < 255; ++i) eeprom_255[i] = static_cast<BYTE>(i ^ 0x5A);
  return {
      {"Reset", [](HANDLE h) { return zanReset(h); }, hex("40 06 00 00 00 00 00 00")},
      {"SetCameraModel", [](HANDLE h) { return zanSetCameraModel(h, 0x59); },
       hex("40 0E 59 00 00 00 00 00")},
      {"SetCameraModelBothBytes", [](HANDLE h) { return zanSetCameraModel(h, 0x1234); },
       hex("40 0E 34 12 00 00 00 00")},
      {"ClearPixelsDropsCamIndexHighByte", [](HANDLE h) { return zanClearPixels(h, 258, 769); },
       hex("40 01 02 01 01 00 00 00")},
      {"LatchPixels", [](HANDLE h) { return zanLatchPixels(h, 0, 0, 10, 20, 100, 50, 2, 2); },
       hex("40 03 00 00 00 00 0A 00 0A 00 14 00 64 00 32 00 02 02")},
      {"LatchPixelsWholeWindowLowBinning",
       [](HANDLE h) {
         // The four window words use both bytes, so a swapped or dropped byte shows up. The
         // binning values are cut to one byte each: 258 is 0x0102 and travels as 02, and 0x0103
         // travels as 03.
         return zanLatchPixels(h, 0xABCD, 0x0102, 0x1234, 0x5678, 0x9ABC, 0xDEF0, 258, 0x0103);
       },
       hex("40 03 CD AB 02 00 0A 00 34 12 78 56 BC 9A F0 DE 02 03")},
      {"ExposePixels",
       [](HANDLE h) { return zanExposePixels(h, 0, 0, 10, 20, 100, 50, 2, 2, 500); },
       hex("40 02 00 00 00 00 0E 00 0A 00 14 00 64 00 32 00 02 02 F4 01 00 00")},
      {"ExposePixelsGated",
       [](HANDLE h) { return zanExposePixelsGated(h, 0, 0, 10, 20, 100, 50, 2, 2, 500); },
       hex("40 12 00 00 00 00 0E 00 0A 00 14 00 64 00 32 00 02 02 F4 01 00 00")},
      {"ExposePixelsAllFieldsLittleEndian",
       [](HANDLE h) {
         // No two neighbouring bytes are equal, which exposes a wrong order. 0x0305 keeps its low
         // byte as 05 00, the binnings shrink to 09 and 0A, and the exposure 0x0A0B0C0D goes out
         // as 0D 0C 0B 0A. The payload is 8 + 2 + 4 = 14 bytes, hence 0E 00.
         return zanExposePixels(h, 0x0304, 0x0305, 0x0102, 0x0304, 0x0506, 0x0708, 0x0109, 0x020A,
                                0x0A0B0C0D);
       },
       hex("40 02 04 03 05 00 0E 00 02 01 04 03 06 05 08 07 09 0A 0D 0C 0B 0A")},
      {"ExposePixelsGatedAllFields",
       [](HANDLE h) {
         // All-ones arguments reveal bits spilling into a neighbour: the second 0xFFFF must give
         // FF 00, and the binning of 0 next to a cut 0xFFFF must stay 00.
         return zanExposePixelsGated(h, 0xFFFF, 0xFFFF, 1, 2, 3, 4, 0xFFFF, 0, 0xFFFFFFFF);
       },
       hex("40 12 FF FF FF 00 0E 00 01 00 02 00 03 00 04 00 FF 00 FF FF FF FF")},
      {"SetTimer", [](HANDLE h) { return zanSetTimer(h, 500); },
       hex("40 04 00 00 00 00 04 00 F4 01 00 00")},
      {"SetTimerHighBytes", [](HANDLE h) { return zanSetTimer(h, 0xDEADBEEF); },
       hex("40 04 00 00 00 00 04 00 EF BE AD DE")},
      {"SetTOVRAN", [](HANDLE h) { return zanSetTOVRAN(h, 3); }, hex("40 09 03 00 00 00 00 00")},
      {"SetCameraParams",
       [](HANDLE h) {
         // Built inside the lambda because the test runs each case twice, and both runs must start
         // from the same record.
         t_zanccd_params p = sample_record();
         return zanSetCameraParams(h, 0, &p);
       },
       concat(hex("40 07 00 00 00 00 0F 00"), sample_record_payload)},
      {"SetCameraParamsCamIndexLowByte",
       [](HANDLE h) {
         // 0x0201 has a nonzero high byte that must not reach the wire: the header carries 01 00.
         t_zanccd_params p = sample_record();
         return zanSetCameraParams(h, 0x0201, &p);
       },
       concat(hex("40 07 00 00 01 00 0F 00"), sample_record_payload)},
      {"WriteSerialPort", [](HANDLE h) { return zanWriteSerialPort(h, 0, 1, 3, abc); },
       hex("C0 0A 01 00 00 00 03 00 61 62 63")},
      {"WriteSerialPortLowBytes",
       [](HANDLE h) { return zanWriteSerialPort(h, 0x0105, 0x0203, 3, abc); },
       hex("C0 0A 03 00 05 00 03 00 61 62 63")},
      {"WriteSerialPortEmpty", [](HANDLE h) { return zanWriteSerialPort(h, 0, 0, 0, abc); },
       hex("C0 0A 00 00 00 00 00 00")},
      {"WriteSerialPortFull", [](HANDLE h) { return zanWriteSerialPort(h, 2, 0, 64, serial_64); },
       concat(hex("C0 0A 00 00 02 00 40 00"), Bytes(serial_64, serial_64 + 64))},
      {"WriteEEPROM", [](HANDLE h) { return zanWriteEEPROM(h, 16, 2, two_bytes, 0xA55A); },
       hex("40 0F 10 00 5A A5 02 00 D0 D1")},
      {"WriteEEPROMEmpty", [](HANDLE h) { return zanWriteEEPROM(h, 0x1234, 0, two_bytes, 0x5678); },
       hex("40 0F 34 12 78 56 00 00")},
      {"WriteEEPROMFull", [](HANDLE h) { return zanWriteEEPROM(h, 0x0100, 255, eeprom_255, 1); },
       concat(hex("40 0F 00 01 01 00 FF 00"), Bytes(eeprom_255, eeprom_255 + 255))},
  };
}

// WithParamInterface adds the parameter without bringing in a second ::testing::Test base, which
// TestWithParam would do alongside Protocol.
class SendPattern : public Protocol, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SendPattern, SendsOneMessageAndReturnsTheWriteResult) {
  const SendCase& c = GetParam();
  // Plants an error first. Otherwise a last error of 0 after the call could simply be what was
  // there before, and the clearing would go untested.
  zansdk_internal::set_last_error(ZAN_ERROR_OTHER);
  EXPECT_EQ(c.call(cam), 1);
  EXPECT_EQ(exchange(), std::vector<std::string>{sent(c.message)});
  EXPECT_EQ(zanGetLastError(), 0) << "a call that succeeded clears the last error";

  // Drops the first run's log, so the comparison below sees just the messages of the failing run.
  zantest::transport_reset();
  // The outcome holds the reported result, the reply bytes, the count moved and the error code.
  // Here the write reports failure, moves 0 bytes and gives ZAN_ERROR_PIPE, which must come
  // through unchanged as the last error.
  script_write({false, {}, 0, ZAN_ERROR_PIPE});
  EXPECT_EQ(c.call(cam), 0) << "a failed write must give 0";
  EXPECT_EQ(exchange(), std::vector<std::string>{sent(c.message)}) << "and nothing else is tried";
  EXPECT_EQ(zanGetLastError(), ZAN_ERROR_PIPE);
}

INSTANTIATE_TEST_SUITE_P(Commands, SendPattern, ::testing::ValuesIn(send_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Query pattern: header out, N bytes back, only bytes that arrived count ----

struct QueryCase {
  const char* name;
  // ULONG holds the 2-byte and 4-byte answers alike, so one set of expectations serves the whole
  // table.
  std::function<ULONG(HANDLE)> call;
  Bytes header;
  Bytes reply;  // every byte nonzero, so a byte that is wrongly kept or dropped shows
};

std::ostream& operator<<(std::ostream& os, const QueryCase& c) { return os << c.name; }

// The expected value for a reply cut after a number of bytes: 01 02 03 04 with 2 arrived gives
// 0x0201, the missing bytes counting as zero. Each byte is widened to ULONG before the shift,
// because a byte promotes to int and 0x80 shifted by 24 would not fit a signed 32-bit int.
ULONG little_endian(const Bytes& reply, std::size_t arrived) {
  ULONG value = 0;
  for (std::size_t i = 0; i < arrived && i < reply.size(); ++i) value |= ULONG{reply[i]} << (8 * i);
  return value;
}

// The braces in ULONG{...} reject narrowing, so a getter changed to a signed return type would
// stop compiling. Replies with a high top byte, such as F4 01 33 80 for GetTimer, expose sign
// extension. The GetSerialPort cases show its last argument travelling whole (0xBEEF as EF BE) and
// the one before it cut to a byte (0x0203 as 03 00).
std::vector<QueryCase> query_cases() {
  return {
      {"GetCameraModel", [](HANDLE h) { return ULONG{zanGetCameraModel(h)}; },
       hex("C0 0E 00 00 00 00 02 00"), hex("47 A1")},
      {"GetFirmwareVersion", [](HANDLE h) { return zanGetFirmwareVersion(h); },
       hex("C0 FF 00 00 00 00 04 00"), hex("01 02 03 04")},
      {"GetBuildNumber", [](HANDLE h) { return ULONG{zanGetBuildNumber(h)}; },
       hex("C0 13 00 00 00 00 02 00"), hex("34 12")},
      {"GetTimer", [](HANDLE h) { return zanGetTimer(h); }, hex("C0 05 00 00 00 00 04 00"),
       hex("F4 01 33 80")},
      {"GetSerialPort", [](HANDLE h) { return ULONG{zanGetSerialPort(h, 1, 2)}; },
       hex("C0 0D 02 00 01 00 02 00"), hex("02 01")},
      {"GetSerialPortWholePropertyLowPort",
       [](HANDLE h) { return ULONG{zanGetSerialPort(h, 0x0203, 0xBEEF)}; },
       hex("C0 0D EF BE 03 00 02 00"), hex("FE FF")},
  };
}

class QueryPattern : public Protocol, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(QueryPattern, DecodesOnlyTheBytesThatArrived) {
  const QueryCase& c = GetParam();
  const std::size_t n = c.reply.size();
  const std::vector<std::string> expected{sent(c.header), asked(n)};

  // One way the exchange can go. An empty Outcome stands for a transfer that succeeds, so a
  // scenario spells out only the side it disturbs.
  struct Scenario {
    std::string what;
    Outcome write;
    Outcome read;
    ULONG result;
    LONG error;  // what zanGetLastError tells afterwards
    // False where the header moved no bytes; the exchange must then end after the write.
    bool reads = true;
  };
  // For the header, the count moved decides and the reported result does not: a failed write that
  // moved bytes is followed by a read, a successful one that moved none is not. For the reply, a
  // failed read gives 0 even if it reports bytes, while a successful short one gives the part that
  // came.
  std::vector<Scenario> scenarios{
      {"full reply", {}, {true, c.reply, -1}, little_endian(c.reply, n), 0},
      {"failed header write that moved the header is not examined",
       {false, {}, -1},
       {true, c.reply, -1},
       little_endian(c.reply, n),
       0},
      // A stray answer (or none, for ever) is all a read could bring.
      {"header write that moved nothing: no read",
       {false, {}, 0, ZAN_ERROR_PIPE},
       {true, c.reply, -1},
       0,
       ZAN_ERROR_PIPE,
       false},
      {"header write that reports success but moved nothing",
       {true, {}, 0},
       {true, c.reply, -1},
       0,
       ZAN_ERROR_INCOMPLETE,
       false},
      {"failed read", {}, {false, {}, 0, ZAN_ERROR_TIMEOUT}, 0, ZAN_ERROR_TIMEOUT},
      {"failed read that reports bytes",
       {},
       {false, c.reply, static_cast<long>(n), ZAN_ERROR_NO_DEVICE},
       0,
       ZAN_ERROR_NO_DEVICE},
      {"successful read of nothing", {}, {true, {}, 0}, 0, ZAN_ERROR_INCOMPLETE},
      // The count decides, not what happens to be in the buffer.
      {"count says one byte",
       {},
       {true, c.reply, 1},
       little_endian(c.reply, 1),
       ZAN_ERROR_INCOMPLETE},
  };
  // Adds the partial lengths 1 to n - 1, so a 4-byte reply gets three more scenarios and a 2-byte
  // reply gets one. Firmware bytes 01 02 03 must give 0x030201 together with ZAN_ERROR_INCOMPLETE.
  // Length 0 is already in the table.
  for (std::size_t t = 1; t < n; ++t)
    scenarios.push_back({"short reply of " + std::to_string(t),
                         {},
                         {true, Bytes(c.reply.begin(), c.reply.begin() + static_cast<long>(t)), -1},
                         little_endian(c.reply, t),
                         ZAN_ERROR_INCOMPLETE});

  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.what);
    // Needed in every round: a scenario without a read leaves its scripted reply unused, and that
    // reply would otherwise answer the next scenario's read.
    zantest::transport_reset();
    script_write(s.write);
    script_read(s.read);
    EXPECT_EQ(c.call(cam), s.result);
    EXPECT_EQ(exchange(), s.reads ? expected : std::vector<std::string>{sent(c.header)});
    EXPECT_EQ(zanGetLastError(), s.error) << zanGetErrorText(zanGetLastError());
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, QueryPattern, ::testing::ValuesIn(query_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Protocol, CameraModelAndFirmwareDecodeLittleEndian) {
  // Each scripted read serves the one call after it, so the three queries can follow each other
  // without a reset. 47 00 is 0x0047, which is 71.
  script_read({true, hex("47 00"), -1});
  EXPECT_EQ(zanGetCameraModel(cam), 71);
  script_read({true, hex("01 02 03 04"), -1});
  EXPECT_EQ(zanGetFirmwareVersion(cam), 0x04030201u);
  // All bits set must come back as the largest unsigned value, not as a negative number.
  script_read({true, hex("FF FF FF FF"), -1});
  EXPECT_EQ(zanGetTimer(cam), 0xFFFFFFFFu);
}

// ---- Read into the host's buffer ----

struct HostReadCase {
  const char* name;
  // The second argument is the destination buffer, which the test allocates and keeps alive for
  // the call.
  std::function<ULONG(HANDLE, BYTE*)> call;
  Bytes header;
  // Must equal the count passed inside the lambda and the length in the last two header bytes. It
  // also sizes the buffer, so a smaller value here would let the read run past the intended area.
  std::size_t count;
};

std::ostream& operator<<(std::ostream& os, const HostReadCase& c) { return os << c.name; }

class HostBufferRead : public Protocol, public ::testing::WithParamInterface<HostReadCase> {};

// Unlike the numeric queries, these functions give 1 for a short reply too, so the result alone
// does not tell the host how many bytes it received.
TEST_P(HostBufferRead, ReadsStraightIntoTheHostBuffer) {
  const HostReadCase& c = GetParam();
  const std::vector<std::string> expected{sent(c.header), asked(c.count)};
  // Starts at 1 so that no reply byte is zero. The largest case, 255, runs from 01 to FF without
  // wrapping.
  const Bytes reply = counting(c.count, 1);
  // Rounds down: 255 gives a short reply of 127 bytes, 10 gives 5 and 8 gives 4.
  const std::size_t half = c.count / 2;

  struct Scenario {
    std::string what;
    Outcome write;
    Outcome read;
    ULONG result;
    std::size_t arrived;  // bytes of `reply` expected at the front of the buffer
    bool reads = true;
  };
  const std::vector<Scenario> scenarios{
      {"full reply", {}, {true, reply, -1}, 1, c.count},
      {"failed header write that moved the header is not examined",
       {false, {}, -1},
       {true, reply, -1},
       1,
       c.count},
      {"header write that moved nothing: no read", {false, {}, 0}, {true, reply, -1}, 0, 0, false},
      {"short reply leaves the rest",
       {},
       {true, Bytes(reply.begin(), reply.begin() + static_cast<long>(half)), -1},
       1,
       half},
      {"failed read", {}, {false, {}, 0}, 0, 0},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.what);
    zantest::transport_reset();
    script_write(s.write);
    script_read(s.read);
    // The buffer is 16 bytes longer than the request and filled with EE, so a write past the
    // requested count becomes visible.
    Bytes data(c.count + 16, 0xEE);
    EXPECT_EQ(c.call(cam, data.data()), s.result);
    if (s.reads) {
      // ASSERT rather than EXPECT, because the next check indexes the second call and would run
      // off the log if the read were missing.
      ASSERT_EQ(exchange(), expected);
      EXPECT_EQ(calls()[1].packet, data.data())
          << "the reply must go straight into the host's buffer";
    } else {
      EXPECT_EQ(exchange(), std::vector<std::string>{sent(c.header)});
    }
    // Builds the expected buffer as the bytes that arrived followed by untouched filler. A half
    // reply to the 8-byte EEPROM read is 01 02 03 04 and then twenty EE.
    Bytes want(c.count + 16, 0xEE);
    std::copy(reply.begin(), reply.begin() + static_cast<long>(s.arrived), want.begin());
    EXPECT_EQ(to_hex(data), to_hex(want));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, HostBufferRead,
    ::testing::Values(
        HostReadCase{"ReadSerialPort",
                     [](HANDLE h, BYTE* d) { return zanReadSerialPort(h, 1, 10, d); },
                     hex("C0 0B 00 00 01 00 0A 00"), 10},
        HostReadCase{"ReadSerialPortLargest",
                     [](HANDLE h, BYTE* d) { return zanReadSerialPort(h, 0x0102, 255, d); },
                     hex("C0 0B 00 00 02 00 FF 00"), 255},
        HostReadCase{"ReadEEPROM", [](HANDLE h, BYTE* d) { return zanReadEEPROM(h, 16, 8, d); },
                     hex("C0 0F 10 00 00 00 08 00"), 8},
        HostReadCase{"ReadEEPROMLargestWholeAddress",
                     [](HANDLE h, BYTE* d) { return zanReadEEPROM(h, 0xABCD, 255, d); },
                     hex("C0 0F CD AB 00 00 FF 00"), 255}),
    [](const auto& info) { return std::string(info.param.name); });

// A count of 0 is not a shortcut. The header goes out with length 00 00, a read of 0 bytes
// follows, and its success gives 1, whereas a numeric query that receives nothing gives 0.
TEST_F(Protocol, ReadOfZeroBytesIsStillOneHeaderAndOneRead) {
  BYTE data[4] = {9, 9, 9, 9};
  script_read({true, {}, 0});
  EXPECT_EQ(zanReadEEPROM(cam, 3, 0, data), 1u);
  EXPECT_EQ(exchange(), (std::vector<std::string>{sent(hex("C0 0F 03 00 00 00 00 00")), asked(0)}));
}

// ---- Counts that do not fit the message buffer or a transfer ----

struct OversizeCase {
  // Names the entry point and the rejected count, so a failing test tells which limit was broken.
  const char* name;
  std::function<long long(HANDLE, BYTE*)> call;
};

std::ostream& operator<<(std::ostream& os, const OversizeCase& c) { return os << c.name; }

class Oversize : public Protocol, public ::testing::WithParamInterface<OversizeCase> {};

// The count must be checked before the header is sent. A refusal after the write would leave the
// camera with a request that nobody completes.
TEST_P(Oversize, GivesZeroWithoutAnyTransfer) {
  // Big enough for every count tried, so only the library's own buffers are at stake.
  std::vector<BYTE> data(2 * 65536, 0x42);
  // Puts a ready answer in the script, so that a read made by mistake would succeed and not be
  // hidden behind a transport failure.
  script_read({true, Bytes(16, 1), -1});
  EXPECT_EQ(GetParam().call(cam, data.data()), 0);
  EXPECT_EQ(exchange(), std::vector<std::string>{});
  EXPECT_EQ(zanGetLastError(), ZAN_ERROR_INVALID_ARGUMENT);
}

// The smallest refused counts sit just above accepted ones tested elsewhere: 65 against 64 for
// serial writes, 256 against 255 for the others. 256 also has a low byte of 00, so a check made
// after cutting the count to a byte would let it through.
INSTANTIATE_TEST_SUITE_P(
    Limits, Oversize,
    ::testing::Values(
        OversizeCase{"WriteSerialPort65",
                     [](HANDLE h, BYTE* d) { return zanWriteSerialPort(h, 0, 0, 65, d); }},
        OversizeCase{"WriteSerialPort256",
                     [](HANDLE h, BYTE* d) { return zanWriteSerialPort(h, 0, 0, 256, d); }},
        OversizeCase{"WriteSerialPortMax",
                     [](HANDLE h, BYTE* d) { return zanWriteSerialPort(h, 0, 0, 65535, d); }},
        OversizeCase{"ReadSerialPort256",
                     [](HANDLE h, BYTE* d) { return zanReadSerialPort(h, 0, 256, d); }},
        OversizeCase{"ReadSerialPortMax",
                     [](HANDLE h, BYTE* d) { return zanReadSerialPort(h, 0, 65535, d); }},
        OversizeCase{"WriteEEPROM256",
                     [](HANDLE h, BYTE* d) { return zanWriteEEPROM(h, 0, 256, d, 0); }},
        OversizeCase{"WriteEEPROMMax",
                     [](HANDLE h, BYTE* d) { return zanWriteEEPROM(h, 0, 65535, d, 0); }},
        OversizeCase{"ReadEEPROM256",
                     [](HANDLE h, BYTE* d) { return zanReadEEPROM(h, 0, 256, d); }},
        OversizeCase{"ReadEEPROMMax",
                     [](HANDLE h, BYTE* d) { return zanReadEEPROM(h, 0, 65535, d); }},
        OversizeCase{"ReadPixels2Pow30",
                     [](HANDLE h, BYTE* d) {
                       // 2^30 pixels are 0x80000000 bytes, one more than a signed 32-bit length
                       // can hold.
                       return zanReadPixels(h, reinterpret_cast<USHORT*>(d), 0x40000000u);
                     }},
        OversizeCase{"ReadPixels2Pow31",
                     [](HANDLE h, BYTE* d) {
                       // Doubling 2^31 wraps to 0 in 32 bits, so a check on the product would see
                       // an ordinary empty read. The count has to be checked before it is
                       // multiplied.
                       return zanReadPixels(h, reinterpret_cast<USHORT*>(d), 0x80000000u);
                     }},
        OversizeCase{"ReadPixelsMax",
                     [](HANDLE h, BYTE* d) {
                       // Doubled in 32 bits this wraps to 0xFFFFFFFE, which is -2 when taken as a
                       // signed length.
                       return zanReadPixels(h, reinterpret_cast<USHORT*>(d), 0xFFFFFFFFu);
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Pixel readout: one bare read of count x 2 bytes into the host's array ----

TEST_F(Protocol, ReadPixelsIsOneReadIntoTheHostArray) {
  // Eight elements for a request of six: the read may fill 12 of the 16 bytes, and the last 4 show
  // whether anything was written beyond it.
  USHORT pixels[8];
  std::memset(pixels, 0xEE, sizeof pixels);
  const Bytes image = hex("01 02 03 04 05 06 07 08 09 0A 0B 0C");
  script_read({true, image, -1});
  EXPECT_EQ(zanReadPixels(cam, pixels, 6), 1);
  // No header precedes the pixels, so the read is the first and only call. The ASSERT guards the
  // index into the log below.
  ASSERT_EQ(exchange(), std::vector<std::string>{asked(12)});
  EXPECT_EQ(calls()[0].packet, reinterpret_cast<UCHAR*>(pixels));
  // Handed over as received: no byte swapping, the rest of the array untouched.
  Bytes got(reinterpret_cast<UCHAR*>(pixels), reinterpret_cast<UCHAR*>(pixels) + sizeof pixels);
  // The expected bytes are the 12 of the image in arrival order, then four bytes of filler.
  EXPECT_EQ(to_hex(got), to_hex(concat(image, Bytes(4, 0xEE))));
}

TEST_F(Protocol, ReadPixelsResultIsTheReadResult) {
  USHORT pixels[6];
  std::memset(pixels, 0xEE, sizeof pixels);
  // Four of the twelve requested bytes arrive, which is two pixels. The call still gives 1, so the
  // result does not say how much of the image is valid.
  script_read({true, hex("AA BB CC DD"), -1});
  EXPECT_EQ(zanReadPixels(cam, pixels, 6), 1) << "a short read still succeeds";
  // Byte 4 is the first one that did not arrive, so it must still hold the filler.
  EXPECT_EQ(reinterpret_cast<UCHAR*>(pixels)[4], 0xEE);

  zantest::transport_reset();
  script_read({false, {}, 0});
  EXPECT_EQ(zanReadPixels(cam, pixels, 6), 0);
  EXPECT_EQ(exchange(), std::vector<std::string>{asked(12)});
}

TEST_F(Protocol, ReadPixelsCountLimits) {
  // A single element is enough even for the largest count, because the scripted reads deliver 0
  // bytes. A script with data would need an array to match.
  USHORT pixels[1] = {0x1234};
  script_read({true, {}, 0});
  EXPECT_EQ(zanReadPixels(cam, pixels, 0), 1);
  EXPECT_EQ(exchange(), std::vector<std::string>{asked(0)});

  // The largest count still fits a transfer; the transport moves nothing here.
  zantest::transport_reset();
  script_read({true, {}, 0});
  EXPECT_EQ(zanReadPixels(cam, pixels, ZAN_MAX_PIXEL_COUNT), 1);
  // The length is twice ZAN_MAX_PIXEL_COUNT, which makes that limit 0x3FFFFFFF. The next count up,
  // 0x40000000, is the first one refused in the Oversize cases.
  ASSERT_EQ(exchange(), std::vector<std::string>{asked(0x7FFFFFFEu)});
  EXPECT_EQ(calls()[0].packet, reinterpret_cast<UCHAR*>(pixels));
  EXPECT_EQ(pixels[0], 0x1234);
}

// ---- Parameter record ----

TEST_F(Protocol, SetCameraParamsOnlyReadsTheRecord) {
  t_zanccd_params p = sample_record();
  t_zanccd_params before = p;
  EXPECT_EQ(zanSetCameraParams(cam, 1, &p), 1u);
  // Compares the whole record, so a change to a field that is not sent would be noticed as well.
  EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0);
  EXPECT_EQ(exchange(), std::vector<std::string>{
                            sent(concat(hex("40 07 00 00 01 00 0F 00"), sample_record_payload))});
}

struct PixelSizeCase {
  float value;
  // The two wire bytes as to_hex prints them, low byte first: 0x0180 is written "80 01".
  const char* wire;
};

std::ostream& operator<<(std::ostream& os, const PixelSizeCase& c) {
  return os << c.value << " -> " << c.wire;
}

class PixelSizeEncoding : public Protocol, public ::testing::WithParamInterface<PixelSizeCase> {};

// The size is multiplied by 256 and its fraction dropped: 7.4 gives 1894.4, then 1894 = 0x0766,
// sent as 66 07. Beyond the range, 300 gives 76800 = 0x12C00, whose low 16 bits are 00 2C on the
// wire, and -1 gives -256, whose low 16 bits are 0xFF00, sent as 00 FF.
TEST_P(PixelSizeEncoding, TruncatesTo8Dot8) {
  t_zanccd_params p = sample_record();
  p.pix_width = GetParam().value;
  p.pix_height = GetParam().value;
  ASSERT_EQ(zanSetCameraParams(cam, 0, &p), 1u);
  ASSERT_EQ(calls().size(), 1u);
  // Refers to the bytes inside the call log rather than a copy, so a reset must not come before
  // the last use of m.
  const Bytes& m = calls()[0].written;
  // 8 header bytes plus 15 of payload. The fixed offsets below depend on this length: pix_width
  // starts at payload byte 8, message byte 16, and pix_height follows at 18.
  ASSERT_EQ(m.size(), 23u);
  EXPECT_EQ(to_hex(Bytes(m.begin() + 16, m.begin() + 18)), GetParam().wire) << "pix_width";
  EXPECT_EQ(to_hex(Bytes(m.begin() + 18, m.begin() + 20)), GetParam().wire) << "pix_height";
}

INSTANTIATE_TEST_SUITE_P(
    InRange, PixelSizeEncoding,
    ::testing::Values(PixelSizeCase{1.5f, "80 01"}, PixelSizeCase{0.3f, "4C 00"},
                      PixelSizeCase{1.999f, "FF 01"}, PixelSizeCase{0.0f, "00 00"},
                      PixelSizeCase{0.00390625f, "01 00"}, PixelSizeCase{255.99609375f, "FF FF"},
                      PixelSizeCase{7.4f, "66 07"}));

// Outside 0..256 only the low 16 bits of the truncated product travel while it
// fits 32 bits; anything larger or not a number travels as 0.
INSTANTIATE_TEST_SUITE_P(
    OutOfRange, PixelSizeEncoding,
    ::testing::Values(PixelSizeCase{256.0f, "00 00"}, PixelSizeCase{300.0f, "00 2C"},
                      PixelSizeCase{-1.0f, "00 FF"}, PixelSizeCase{1e10f, "00 00"},
                      PixelSizeCase{-1e10f, "00 00"},
                      PixelSizeCase{std::numeric_limits<float>::infinity(), "00 00"},
                      PixelSizeCase{std::numeric_limits<float>::quiet_NaN(), "00 00"}));

// The 17-byte reply is not the mirror image of the record that is sent. The first 14 bytes have
// the same layout, but then come bits_per_pixel (10), num_serial_ports (02) and extra_caps (55)
// where the sent record has vclk_delay. The leading FF exposes a sign-extended porch byte.
const Bytes params_reply = hex("FF 07 80 02 05 06 E0 01 80 01 4C 00 B2 A1 10 02 55");

// Filling by memset also sets any padding, so two patterned records compare equal with memcmp, and
// a field that was not written is recognisable by its A5 bytes.
t_zanccd_params patterned_record() {
  t_zanccd_params p;
  std::memset(&p, 0xA5, sizeof p);
  return p;
}

TEST_F(Protocol, GetCameraParamsFillsEveryFieldButVclkDelay) {
  script_read({true, params_reply, -1});
  t_zanccd_params p = patterned_record();
  EXPECT_EQ(zanGetCameraParams(cam, 0x0301, &p), 1u);
  EXPECT_EQ(exchange(),
            (std::vector<std::string>{sent(hex("C0 08 00 00 01 00 11 00")), asked(17)}));
  EXPECT_EQ(p.hfront_porch, 255) << "porch bytes are zero-extended";
  EXPECT_EQ(p.hback_porch, 7);
  EXPECT_EQ(p.width, 640);
  EXPECT_EQ(p.vfront_porch, 5);
  EXPECT_EQ(p.vback_porch, 6);
  EXPECT_EQ(p.height, 480);
  EXPECT_EQ(p.pix_width, 1.5f);
  // 4C 00 is 76, and 76 / 256 = 0.296875. A size of 0.3 sent to the camera and read back therefore
  // does not compare equal to 0.3f.
  EXPECT_EQ(p.pix_height, 76.0f / 256.0f);
  EXPECT_EQ(p.color_matrix, 0xA1B2);
  EXPECT_EQ(p.bits_per_pixel, 16);
  EXPECT_EQ(p.num_serial_ports, 2);
  EXPECT_EQ(p.extra_caps, 0x55);
  EXPECT_EQ(p.vclk_delay, 0xA5) << "vclk_delay is not in the reply";
}

TEST_F(Protocol, GetCameraParamsDecodesLargestPixelSizeExactly) {
  Bytes reply = params_reply;
  // Bytes 8 and 9 are pix_width, 10 and 11 pix_height. 0xFFFF / 256 needs 16 significant bits and
  // fits a float exactly, so plain equality is correct in the checks below.
  reply[8] = 0xFF, reply[9] = 0xFF, reply[10] = 0x00, reply[11] = 0x00;
  script_read({true, reply, -1});
  t_zanccd_params p = patterned_record();
  ASSERT_EQ(zanGetCameraParams(cam, 0, &p), 1u);
  EXPECT_EQ(p.pix_width, 255.99609375f);
  EXPECT_EQ(p.pix_height, 0.0f);
  EXPECT_EQ(exchange()[0], sent(hex("C0 08 00 00 00 00 11 00")));
}

TEST_F(Protocol, GetCameraParamsIgnoresTheHeaderWriteResultUnlessNothingMoved) {
  // The write reports failure, yet -1 lets the whole header through, so the reply is still read
  // and decoded.
  script_write({false, {}, -1});
  script_read({true, params_reply, -1});
  t_zanccd_params p = patterned_record();
  EXPECT_EQ(zanGetCameraParams(cam, 0, &p), 1u);
  EXPECT_EQ(p.width, 640);
  EXPECT_EQ(exchange().size(), 2u);

  zantest::transport_reset();
  script_write({false, {}, 0});
  script_read({true, params_reply, -1});
  // The first call filled the record, so the pattern has to be restored before checking that the
  // refused exchange leaves it alone.
  p = patterned_record();
  EXPECT_EQ(zanGetCameraParams(cam, 0, &p), 0u);
  const t_zanccd_params untouched = patterned_record();
  EXPECT_EQ(std::memcmp(&p, &untouched, sizeof p), 0);
  EXPECT_EQ(exchange().size(), 1u) << "no read for a request that never left";
}

TEST_F(Protocol, GetCameraParamsLeavesTheRecordAloneUnlessAll17BytesArrive) {
  struct Scenario {
    const char* what;
    Outcome read;
  };
  // The result and the count each have a veto: a failed read is rejected even with 17 bytes
  // reported, and a count of 16 is rejected even with 17 bytes in the buffer. There is no partial
  // decode here, since a half-filled record would mix old and new fields.
  const Scenario scenarios[] = {
      {"failed read", {false, {}, 0}},
      {"failed read that reports all bytes", {false, params_reply, 17}},
      {"nothing arrived", {true, {}, 0}},
      {"one byte", {true, Bytes(params_reply.begin(), params_reply.begin() + 1), -1}},
      {"sixteen bytes", {true, Bytes(params_reply.begin(), params_reply.begin() + 16), -1}},
      {"count says sixteen", {true, params_reply, 16}},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.what);
    zantest::transport_reset();
    script_read(s.read);
    t_zanccd_params p = patterned_record();
    const t_zanccd_params before = p;
    EXPECT_EQ(zanGetCameraParams(cam, 0, &p), 0u);
    EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0) << "record changed";
    EXPECT_EQ(exchange().size(), 2u);
  }
}

// ---- Cooler ----

TEST_F(Protocol, SetCoolerSendsStatusAndSetPointAndDecodesTheReply) {
  struct Case {
    UCHAR set_status;
    USHORT set_temp;
    const char* message;
    const char* reply;
    USHORT temp;
    UCHAR status;
  };
  // Any nonzero status is sent as 01: both 2 and 0xFF do so. The set point follows low byte first,
  // 300 as 2C 01. The reply is decoded likewise: 2D 01 is 301, and status bytes 05 and 80 both
  // become 1, so testing a single bit would not be enough.
  const Case cases[] = {
      {2, 300, "40 1E 2C 01 01 00 00 00", "2D 01 05", 301, 1},
      {1, 0x1234, "40 1E 34 12 01 00 00 00", "FF FF 01", 0xFFFF, 1},
      {0, 0xFFFF, "40 1E FF FF 00 00 00 00", "00 80 00", 0x8000, 0},
      {0xFF, 0, "40 1E 00 00 01 00 00 00", "01 00 80", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    zantest::transport_reset();
    script_read({true, hex(c.reply), -1});
    // Both outputs start with values that differ from the expected ones, so an output that was
    // never written cannot pass.
    UCHAR status = 0x5A;
    USHORT temp = 0xBEEF;
    EXPECT_EQ(zanSetCooler(cam, c.set_status, c.set_temp, &status, &temp), 1u);
    EXPECT_EQ(exchange(), (std::vector<std::string>{sent(hex(c.message)), asked(3)}));
    EXPECT_EQ(temp, c.temp);
    EXPECT_EQ(status, c.status);
  }
}

TEST_F(Protocol, SetCoolerReportsOnlyACompleteReply) {
  const Bytes reply = hex("2D 01 05");
  const std::vector<std::string> with_read{sent(hex("40 1E 2C 01 01 00 00 00")), asked(3)};
  const std::vector<std::string> without_read{sent(hex("40 1E 2C 01 01 00 00 00"))};
  struct Scenario {
    const char* what;
    Outcome write;
    Outcome read;
    ULONG result;
    std::vector<std::string> exchange;
  };
  // Only a write that moved nothing stops the exchange; 4 of 8 command bytes are enough for the
  // read to follow. The reply has to be successful and complete, and both outputs are then set
  // together or not at all.
  const Scenario scenarios[] = {
      {"write moved nothing", {true, {}, 0}, {true, reply, -1}, 0, without_read},
      {"write failed and moved nothing", {false, {}, 0}, {true, reply, -1}, 0, without_read},
      {"write failed but moved the bytes", {false, {}, 8}, {true, reply, -1}, 1, with_read},
      {"write moved part of the command", {true, {}, 4}, {true, reply, -1}, 1, with_read},
      {"read failed", {}, {false, {}, 0}, 0, with_read},
      {"read failed though it reports 3 bytes", {}, {false, reply, 3}, 0, with_read},
      {"nothing arrived", {}, {true, {}, 0}, 0, with_read},
      {"two bytes arrived", {}, {true, hex("2D 01"), -1}, 0, with_read},
      {"count says two", {}, {true, reply, 2}, 0, with_read},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.what);
    zantest::transport_reset();
    script_write(s.write);
    script_read(s.read);
    UCHAR status = 0x5A;
    USHORT temp = 0xBEEF;
    EXPECT_EQ(zanSetCooler(cam, 2, 300, &status, &temp), s.result);
    EXPECT_EQ(exchange(), s.exchange);
    if (s.result == 1) {
      EXPECT_EQ(temp, 301);
      EXPECT_EQ(status, 1);
    } else {
      EXPECT_EQ(temp, 0xBEEF) << "RetTemp touched";
      EXPECT_EQ(status, 0x5A) << "RetStatus touched";
    }
  }
}

// ---- Shutter and TOVRAN ----

TEST_F(Protocol, SetShutterSendsTheStateAndReturnsTheStatus) {
  struct Case {
    USHORT state;
    const char* message;
  };
  // Any nonzero state sends 80 and zero sends 40. 256 is included because its low byte is 0, so a
  // state cut to a byte before the test would be taken as zero.
  const Case cases[] = {{1, "40 20 00 80 00 00 00 00"},
                        {256, "40 20 00 80 00 00 00 00"},
                        {0xFFFF, "40 20 00 80 00 00 00 00"},
                        {0, "40 20 00 40 00 00 00 00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    zantest::transport_reset();
    script_read({true, hex("01 02"), -1});
    // Both status bytes are combined low byte first: 01 02 is 0x0201, which is 513.
    EXPECT_EQ(zanSetShutter(cam, c.state), 513);
    EXPECT_EQ(exchange(), (std::vector<std::string>{sent(hex(c.message)), asked(2)}));
  }
}

TEST_F(Protocol, SetShutterIsZeroUnlessBothStatusBytesArrive) {
  const std::vector<std::string> with_read{sent(hex("40 20 00 80 00 00 00 00")), asked(2)};
  const std::vector<std::string> without_read{sent(hex("40 20 00 80 00 00 00 00"))};
  struct Scenario {
    const char* what;
    Outcome write;
    Outcome read;
    LONG result;
    std::vector<std::string> exchange;
  };
  // FF FF must give 65535 and not -1, as the 16-bit status is zero-extended into the signed
  // result. One byte alone gives 0, unlike the numeric queries, which return the part that
  // arrived.
  const Scenario scenarios[] = {
      {"full reply", {}, {true, hex("FF FF"), -1}, 65535, with_read},
      {"write moved nothing", {true, {}, 0}, {true, hex("01 02"), -1}, 0, without_read},
      {"write failed and moved nothing", {false, {}, 0}, {true, hex("01 02"), -1}, 0, without_read},
      {"write failed but moved the bytes",
       {false, {}, 8},
       {true, hex("01 02"), -1},
       513,
       with_read},
      {"read failed", {}, {false, {}, 0}, 0, with_read},
      {"read failed though it reports 2 bytes", {}, {false, hex("01 02"), 2}, 0, with_read},
      {"nothing arrived", {}, {true, {}, 0}, 0, with_read},
      {"one byte arrived", {}, {true, hex("01"), -1}, 0, with_read},
      {"count says one", {}, {true, hex("01 02"), 1}, 0, with_read},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.what);
    zantest::transport_reset();
    script_write(s.write);
    script_read(s.read);
    EXPECT_EQ(zanSetShutter(cam, 1), s.result);
    EXPECT_EQ(exchange(), s.exchange);
  }
}

// ---- Entry points without traffic ----

TEST_F(Protocol, SetSerialPortAndDebugEntryPointsMakeNoTraffic) {
  // The result is 1 for ordinary values, all-ones values and a null handle alike, so it tells the
  // host nothing about the device.
  EXPECT_EQ(zanSetSerialPort(cam, 1, 2, 3), 1u);
  EXPECT_EQ(zanSetSerialPort(cam, 0xFFFF, 0xFFFF, 0xFFFFFFFF), 1u);
  EXPECT_EQ(zanSetSerialPort(nullptr, 0, 0, 0), 1u);
  zanDebugInit();
  zanDebugClose();
  EXPECT_EQ(exchange(), std::vector<std::string>{});
}

// ---- Why a call failed ----

TEST_F(Protocol, MissingOutPointersAreRefusedWithoutATransfer) {
  // The two SetCooler cases each pass one valid pointer. The value 7 shows afterwards that a
  // refused call did not write through it.
  UCHAR status = 7;
  USHORT temperature = 7;
  const std::vector<std::pair<const char*, std::function<ULONG()>>> refused{
      {"SetCameraParams", [] { return zanSetCameraParams(cam, 0, nullptr); }},
      {"GetCameraParams", [] { return zanGetCameraParams(cam, 0, nullptr); }},
      {"SetCooler status", [&] { return zanSetCooler(cam, 1, 0, nullptr, &temperature); }},
      {"SetCooler temperature", [&] { return zanSetCooler(cam, 1, 0, &status, nullptr); }},
  };
  for (const auto& [what, call] : refused) {
    SCOPED_TRACE(what);
    zantest::transport_reset();
    // A 17-byte answer would satisfy the longest reply involved, so a missing pointer check could
    // not hide behind a failed read.
    script_read({true, Bytes(17, 1), -1});
    EXPECT_EQ(call(), 0u);
    EXPECT_EQ(exchange(), std::vector<std::string>{});
    EXPECT_EQ(zanGetLastError(), ZAN_ERROR_INVALID_ARGUMENT);
  }
  EXPECT_EQ(status, 7);
  EXPECT_EQ(temperature, 7);
}

TEST_F(Protocol, ShortFixedAnswersAreIncompleteAndFailedOnesKeepTheirCause) {
  t_zanccd_params record{};
  UCHAR status = 0;
  USHORT temperature = 0;
  // The unnamed struct is unpacked by a structured binding below, which goes by member order. The
  // last member is the full reply length of each command.
  const struct {
    const char* what;
    std::function<long long()> call;
    std::size_t answer;
  } calls_under_test[] = {
      {"GetCameraParams", [&] { return zanGetCameraParams(cam, 0, &record); }, 17},
      {"SetCooler", [&] { return zanSetCooler(cam, 1, 0, &status, &temperature); }, 3},
      {"SetShutter", [] { return zanSetShutter(cam, 1); }, 2},
  };
  for (const auto& [what, call, answer] : calls_under_test) {
    SCOPED_TRACE(what);
    zantest::transport_reset();
    // One byte is short for all three commands, whose replies take 17, 3 and 2 bytes.
    script_read({true, hex("01"), -1});
    EXPECT_EQ(call(), 0);
    EXPECT_EQ(zanGetLastError(), ZAN_ERROR_INCOMPLETE);

    zantest::transport_reset();
    script_read({false, {}, 0, ZAN_ERROR_TIMEOUT});
    EXPECT_EQ(call(), 0);
    EXPECT_EQ(zanGetLastError(), ZAN_ERROR_TIMEOUT);

    zantest::transport_reset();
    script_read({true, Bytes(answer, 1), -1});
    // The success values differ: with replies made of 01 bytes SetShutter gives 0x0101 = 257 and
    // the other two give 1, so the check is just for nonzero.
    EXPECT_NE(call(), 0);
    EXPECT_EQ(zanGetLastError(), 0);
  }
}

TEST_F(Protocol, LastErrorBelongsToTheCallingThread) {
  script_write({false, {}, 0, ZAN_ERROR_NO_DEVICE});
  EXPECT_EQ(zanReset(cam), 0);
  // Starts at 1 so that the 0 seen later must have been stored by the other thread.
  LONG seen_elsewhere = 1;
  // Joined at once, so the store has finished before seen_elsewhere is read here.
  std::thread([&] { seen_elsewhere = zanGetLastError(); }).join();
  EXPECT_EQ(seen_elsewhere, 0);
  // The error is still there after the other thread's query, so each thread keeps its own value.
  EXPECT_EQ(zanGetLastError(), ZAN_ERROR_NO_DEVICE);
}

TEST(ErrorText, EveryCodeHasItsOwnText) {
  // This list is kept by hand: a new error code is covered only after it has been added here.
  const LONG codes[] = {ZAN_SUCCESS,
                        ZAN_ERROR_IO,
                        ZAN_ERROR_INVALID_PARAM,
                        ZAN_ERROR_ACCESS,
                        ZAN_ERROR_NO_DEVICE,
                        ZAN_ERROR_NOT_FOUND,
                        ZAN_ERROR_BUSY,
                        ZAN_ERROR_TIMEOUT,
                        ZAN_ERROR_OVERFLOW,
                        ZAN_ERROR_PIPE,
                        ZAN_ERROR_INTERRUPTED,
                        ZAN_ERROR_NO_MEM,
                        ZAN_ERROR_NOT_SUPPORTED,
                        ZAN_ERROR_OTHER,
                        ZAN_ERROR_INVALID_ARGUMENT,
                        ZAN_ERROR_INCOMPLETE,
                        ZAN_ERROR_NO_ROOM};
  // 12345 matches none of the listed codes and so brings out the fallback text, which no listed
  // code may share.
  const std::string unknown = zanGetErrorText(12345);
  EXPECT_EQ(unknown, "unknown error");
  EXPECT_EQ(std::string(zanGetErrorText(ZAN_ERROR_TIMEOUT)), "time limit reached");
  std::vector<std::string> seen;
  for (LONG code : codes) {
    SCOPED_TRACE(code);
    // ASSERT stops the test here, because building a std::string from a null pointer is undefined.
    ASSERT_NE(zanGetErrorText(code), nullptr);
    const std::string text = zanGetErrorText(code);
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text, unknown);
    // seen holds the texts of the codes before this one, so a count of 0 for each code in turn
    // proves that all the texts differ.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), text), 0) << "two codes share '" << text << "'";
    seen.push_back(text);
  }
}

}  // namespace

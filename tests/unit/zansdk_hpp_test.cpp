// SPDX-License-Identifier: MIT
// The C++ layer over stand-in C functions: ownership of handles, failures
// turned into exceptions, and arguments and buffers passed through unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <type_traits>

#include "fake_zansdk.hpp"
#include "zansdk.hpp"

namespace {

// Drives zansdk::Camera against the global fake, which records calls, closed handles and time
// limits and can be told to fail a function by name. The fixture resets the fake before each of
// its tests, so settings do not carry over. A typical test sets fake.attached, calls discover(),
// which opens that many cameras, uses one of them and then compares the fake's record. The serial
// number test at the end parses bytes in memory and works without the fixture.
class CppLayer : public ::testing::Test {
 protected:
  void SetUp() override { fake.reset(); }
};

// Two copies would both close the same handle, so copying must not compile. Moves that cannot
// throw let a vector of cameras grow without the risk of losing one half-way.
static_assert(!std::is_copy_constructible_v<zansdk::Camera>);
static_assert(!std::is_copy_assignable_v<zansdk::Camera>);
static_assert(std::is_nothrow_move_constructible_v<zansdk::Camera>);
static_assert(std::is_nothrow_move_assignable_v<zansdk::Camera>);

TEST_F(CppLayer, DiscoveryOwnsEveryHandleAndClosesEachOnce) {
  fake.attached = 3;
  {
    auto cameras = zansdk::discover();
    ASSERT_EQ(cameras.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
      EXPECT_EQ(reinterpret_cast<uintptr_t>(cameras[i].native_handle()), 0x100 + i);
    // Keeping one camera: the others close when the list goes.
    zansdk::Camera kept = std::move(cameras[1]);
    // The moved-from camera owns nothing, so clear() closes 0x100 and 0x102 but not 0x101. That
    // one closes when kept leaves the inner block, which is why it comes last in the second list.
    EXPECT_FALSE(cameras[1]);
    cameras.clear();
    EXPECT_EQ(fake.closed, (std::vector<uintptr_t>{0x100, 0x102}));
    EXPECT_TRUE(kept);
  }
  EXPECT_EQ(fake.closed, (std::vector<uintptr_t>{0x100, 0x102, 0x101}));
}

TEST_F(CppLayer, NoCameraIsAnEmptyList) {
  EXPECT_TRUE(zansdk::discover().empty());
  EXPECT_TRUE(fake.closed.empty());
}

TEST_F(CppLayer, MoveAssignmentClosesTheHandleItReplaces) {
  fake.attached = 2;
  auto cameras = zansdk::discover();
  // Slot 0 held 0x100, which must close here or it would leak; it now owns 0x101 and slot 1 is
  // empty.
  cameras[0] = std::move(cameras[1]);
  EXPECT_EQ(fake.closed, (std::vector<uintptr_t>{0x100}));
  cameras[0] = std::move(cameras[0]);  // self-move keeps the handle
  EXPECT_EQ(fake.closed.size(), 1u);
  // After release() neither slot owns a handle, so clear() has nothing to close and the count
  // stays at 1.
  HANDLE released = cameras[0].release();
  cameras.clear();
  EXPECT_EQ(fake.closed.size(), 1u) << "a released handle is the caller's";
  EXPECT_EQ(reinterpret_cast<uintptr_t>(released), 0x101u);
}

// Every call whose C function reports failure throws, naming the function.
TEST_F(CppLayer, FailuresThrowErrorNamingTheFunction) {
  fake.attached = 1;
  // The list is a temporary that dies at the end of this statement. Moving its first camera out
  // leaves the list an empty one to destroy, so the handle stays open for the test.
  auto camera = std::move(zansdk::discover().front());
  const zansdk::Window window{0, 0, 4, 4, 1, 1};
  uint16_t pixels[16];
  uint8_t bytes[8] = {};
  // The order of the rows matters. Each call is also run once successfully, so expose and latch
  // leave 16 pixels pending, and the read_pixels row takes all 16. Were the reads moved below
  // set_shutter or serial_read, those would throw for pending pixels even in their successful run.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"zanReset", [&] { camera.reset(); }},
      {"zanSetCameraModel", [&] { camera.set_model(1); }},
      {"zanGetCameraParams", [&] { (void)camera.params(); }},
      {"zanSetCameraParams", [&] { camera.set_params({}); }},
      {"zanClearPixels", [&] { camera.clear(); }},
      {"zanExposePixels", [&] { camera.expose(window, 10); }},
      {"zanExposePixelsGated", [&] { camera.expose(window, 10, zansdk::ExposureMode::gated); }},
      {"zanLatchPixels", [&] { camera.latch(window); }},
      {"ReadFile", [&] { (void)camera.read_pixels(pixels, 16); }},
      {"ReadFile", [&] { (void)camera.read_image(window); }},
      {"zanSetTimer", [&] { camera.set_timer(5); }},
      {"zanSetCooler", [&] { (void)camera.set_cooler(0.0); }},
      {"zanSetShutter", [&] { (void)camera.set_shutter(true); }},
      {"zanSetTOVRAN", [&] { camera.set_tovran(3); }},
      {"zanWriteSerialPort", [&] { camera.serial_write(0, bytes, 8); }},
      {"zanReadSerialPort", [&] { camera.serial_read(0, bytes, 8); }},
      {"zanWriteEEPROM", [&] { camera.eeprom_write(0, bytes, 8, 0); }},
      {"zanReadEEPROM", [&] { camera.eeprom_read(0, bytes, 8); }},
  };
  for (const auto& [function, call] : cases) {
    fake.failing = function;
    try {
      call();
      ADD_FAILURE() << function << " failure was not reported";
    } catch (const zansdk::Error& e) {
      EXPECT_STREQ(e.function(), function);
      EXPECT_NE(std::string(e.what()).find(function), std::string::npos);
    }
    // The same call must now succeed, which shows that the exception came from the scripted
    // failure and not from the arguments, and that a failure leaves the camera usable.
    fake.failing.clear();
    EXPECT_NO_THROW(call()) << function;
  }
}

TEST_F(CppLayer, ExposureAndReadoutPassArgumentsAndTheCallersBuffer) {
  fake.attached = 1;
  auto camera = std::move(zansdk::discover().front());
  // All six values differ, so two swapped arguments would show. The width of 101 does not divide
  // by 2: 101 / 2 rounds down to 50 columns, and 50 / 5 gives 10 rows.
  const zansdk::Window window{10, 20, 101, 50, 2, 5};
  camera.expose(window, 1500, zansdk::ExposureMode::gated, 0x0102, 1);
  EXPECT_EQ(fake.calls.back(), "zanExposePixelsGated");
  EXPECT_EQ(fake.window, (std::array<USHORT, 6>{10, 20, 101, 50, 2, 5}));
  EXPECT_EQ(fake.msec, 1500u);
  EXPECT_EQ(fake.flags, 0x0102);
  EXPECT_EQ(fake.cam_index, 1);
  camera.expose(window, 7);
  EXPECT_EQ(fake.calls.back(), "zanExposePixels");

  // The camera sends (width / xbin) x (height / ybin) values, read in place
  // with one read of two bytes per pixel.
  const zansdk::Image image = camera.read_image(window);
  EXPECT_EQ(image.width, 50u);
  EXPECT_EQ(image.height, 10u);
  // 50 x 10 pixels; the fake counts in bytes, hence 1000 below.
  ASSERT_EQ(image.pixels.size(), 500u);
  EXPECT_EQ(fake.count, 1000u);
  EXPECT_EQ(fake.byte_buffer, reinterpret_cast<const BYTE*>(image.pixels.data()))
      << "no copy between the read and the image";
  // The fake fills pixel i with the value i, so the last of 500 holds 499.
  EXPECT_EQ(image.pixels[499], 499);

  uint16_t mine[8];
  EXPECT_EQ(camera.read_pixels(mine, 8), 8u);
  EXPECT_EQ(fake.byte_buffer, reinterpret_cast<BYTE*>(mine));
  EXPECT_EQ(fake.count, 16u);
}

TEST_F(CppLayer, AShortReadoutIsCountedAndNeverTakenForAnImage) {
  fake.attached = 1;
  auto camera = std::move(zansdk::discover().front());
  // Limits what the fake delivers to 5 pixels, whatever the read asks for.
  fake.sent_pixels = 5;
  uint16_t pixels[8] = {};
  EXPECT_EQ(camera.read_pixels(pixels, 8), 5u);
  EXPECT_EQ(pixels[4], 4);
  // The array started as zeros; had a sixth pixel been written it would hold 5.
  EXPECT_EQ(pixels[5], 0) << "pixels that did not arrive are left as they were";
  // The same shortage is an error here: a 4 x 2 window needs 8 pixels and 5 arrive. read_pixels
  // leaves the count to its caller, while an Image has no way to say that it is incomplete.
  try {
    (void)camera.read_image(zansdk::Window{0, 0, 4, 2, 1, 1});
    ADD_FAILURE() << "a short readout was taken for an image";
  } catch (const zansdk::Error& e) {
    EXPECT_STREQ(e.function(), "zanReadPixels");
    EXPECT_NE(std::string(e.what()).find("short"), std::string::npos);
  }
}

TEST_F(CppLayer, CountsBeyondWhatOneMessageCarriesThrowWithoutACall) {
  fake.attached = 1;
  auto camera = std::move(zansdk::discover().front());
  uint8_t bytes[300] = {};
  // Discovery has already logged calls. Emptying the log lets the check at the end prove that none
  // of the refused requests got through.
  fake.calls.clear();
  EXPECT_THROW(camera.serial_read(0, bytes, ZAN_MAX_DATA_COUNT + 1), std::length_error);
  EXPECT_THROW(camera.eeprom_read(0, bytes, ZAN_MAX_DATA_COUNT + 1), std::length_error);
  EXPECT_THROW(camera.eeprom_write(0, bytes, ZAN_MAX_DATA_COUNT + 1, 0), std::length_error);
  // A null buffer will do because the count is refused before the buffer is used.
  EXPECT_THROW((void)camera.read_pixels(nullptr, size_t{ZAN_MAX_PIXEL_COUNT} + 1),
               std::length_error);
  // One bin below the range and one above it, on different axes. A bin of 0 would also divide by
  // zero when the pixels are counted. Both are bad arguments, hence a different exception type
  // from the counts above.
  for (const zansdk::Window bad :
       {zansdk::Window{0, 0, 8, 8, 0, 1}, zansdk::Window{0, 0, 8, 8, 1, 256}}) {
    EXPECT_THROW(camera.expose(bad, 10), std::invalid_argument);
    EXPECT_THROW(camera.latch(bad), std::invalid_argument);
  }
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(CppLayer, RecordCoolerShutterSerialAndEepromValues) {
  fake.attached = 1;
  auto camera = std::move(zansdk::discover().front());
  fake.params.width = 1392;
  fake.params.height = 1040;
  fake.params.pix_width = 6.4453125f;
  fake.params.vclk_delay = 9;
  const zansdk::Params p = camera.params(2);
  EXPECT_EQ(fake.cam_index, 2);
  EXPECT_EQ(p.width, 1392);
  EXPECT_EQ(p.pix_width, 6.4453125f);
  // The fake's record says 9, so the 0 shows that the field is not handed on as if the camera had
  // reported it.
  EXPECT_EQ(p.vclk_delay, 0) << "not part of the camera's answer";
  const zansdk::Window whole = zansdk::Window::whole(p);
  EXPECT_EQ(whole.pixel_count(), 1392u * 1040u);

  // Degrees Celsius both ways: -10 C travels as 0xFC18, and the answer
  // (the fake echoes the set point) reads back as -10 C.
  const zansdk::CoolerState cooler = camera.set_cooler(-10.0);
  // The value is in hundredths of a degree in 16 bits: -10.0 gives -1000, and 65536 - 1000 = 64536
  // = 0xFC18. The 1 in front switches the cooler on.
  EXPECT_EQ(fake.cooler_set, (std::array<USHORT, 2>{1, 0xFC18}));
  EXPECT_TRUE(cooler.on);
  EXPECT_DOUBLE_EQ(cooler.celsius, -10.0);
  (void)camera.cooler();
  // Querying and switching off both send 0 in front, so the set point is what tells them apart.
  EXPECT_EQ(fake.cooler_set, (std::array<USHORT, 2>{0, ZAN_COOLER_QUERY_SET_POINT}))
      << "reading the cooler changes nothing";
  (void)camera.cooler_off();
  EXPECT_EQ(fake.cooler_set, (std::array<USHORT, 2>{0, 0}));
  // A set point that is no temperature is refused before anything is sent.
  fake.calls.clear();
  // NaN compares false with every number, so a plain test for too low or too high would let it
  // pass. 1e308 is finite but far beyond 16 bits once scaled. -273.5 lies below absolute zero and
  // 100.5 just above the upper bound.
  for (const double bad : {std::nan(""), double{INFINITY}, -double{INFINITY}, -273.5, 100.5, 1e308})
    EXPECT_THROW((void)camera.set_cooler(bad), std::invalid_argument) << bad;
  EXPECT_TRUE(fake.calls.empty());

  // What comes back is the camera's status word, not the state asked for, which the fake keeps
  // separately as 0.
  EXPECT_EQ(camera.set_shutter(false), 0x8001);
  EXPECT_EQ(fake.shutter_state, 0);
  fake.shutter_status = 0;  // indistinguishable from a failed exchange
  EXPECT_THROW((void)camera.set_shutter(true), zansdk::Error);

  const uint8_t text[3] = {'a', 'b', 'c'};
  camera.serial_write(1, text, 3, false);
  EXPECT_EQ(fake.port, 1);
  EXPECT_EQ(fake.flush, 0);
  EXPECT_EQ(fake.data, (std::vector<BYTE>{'a', 'b', 'c'}));
  EXPECT_EQ(camera.serial_property(1, 2), 102);

  // This overload returns the bytes in a vector. The fake answers each address with its own value,
  // so a wrong start address or count would show.
  const auto eeprom = camera.eeprom_read(16, 4);
  EXPECT_EQ(eeprom, (std::vector<uint8_t>{16, 17, 18, 19}));
  // Two of the three bytes in text are sent, so the 'c' must not appear in the fake's data.
  camera.eeprom_write(32, text, 2, 0xC0DE);
  EXPECT_EQ(fake.address, 32);
  EXPECT_EQ(fake.admin_code, 0xC0DE);
  EXPECT_EQ(fake.data, (std::vector<BYTE>{'a', 'b'}));

  EXPECT_EQ(camera.model(), 0x59);
  EXPECT_EQ(camera.firmware_version(), 0x01020003u);
  EXPECT_EQ(camera.build_number(), 1234);
  EXPECT_EQ(camera.timer(), 77u);
}

// The cause travels with the exception, in words a user understands; an
// I/O error before the camera ever answered is another program holding it.
TEST_F(CppLayer, ErrorsCarryTheCodeAndSayTheCause) {
  struct Case {
    LONG code;
    // Makes the difference for ZAN_ERROR_IO: without an earlier answer it means that another
    // program holds the camera, with one it is "other". A stalled endpoint keeps its own words
    // even on a camera that has not answered.
    bool answered_before;
    // Appears in the time-out's words in seconds, with a fraction where needed: 2000 gives "2 s",
    // 1500 gives "1.5 s".
    uint32_t limit_ms;
    const char* words;
    bool in_use;
  };
  const Case cases[] = {
      {ZAN_ERROR_NO_DEVICE, true, 0, "camera unplugged", false},
      {ZAN_ERROR_TIMEOUT, true, 2000, "camera not answering after 2 s", false},
      {ZAN_ERROR_TIMEOUT, true, 1500, "camera not answering after 1.5 s", false},
      {ZAN_ERROR_IO, false, 0, "camera in use by another program", true},
      {ZAN_ERROR_IO, true, 0, "other", false},
      {ZAN_ERROR_PIPE, false, 0, "camera endpoint stalled", false},
  };
  for (const Case& c : cases) {
    // SetUp runs once for the whole test, so each row has to clear the failure left by the row
    // before.
    fake.reset();
    fake.attached = 1;
    auto camera = std::move(zansdk::discover().front());
    camera.set_time_limit(c.limit_ms);
    // One successful call is enough to count as an answer. Discovery alone is not, or the row with
    // ZAN_ERROR_IO and false could not expect "in use".
    if (c.answered_before) camera.set_timer(1);
    fake.failing = "zanSetCooler";
    fake.failure_code = c.code;
    try {
      (void)camera.set_cooler(0.0);
      ADD_FAILURE() << c.words << ": no exception";
    } catch (const zansdk::Error& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.words(), c.words);
      EXPECT_EQ(e.in_use(), c.in_use) << c.words;
      EXPECT_EQ(e.unplugged(), c.code == ZAN_ERROR_NO_DEVICE);
      EXPECT_EQ(e.timed_out(), c.code == ZAN_ERROR_TIMEOUT);
      EXPECT_EQ(std::string(e.what()), std::string("zanSetCooler failed: ") + c.words);
    }
  }
}

TEST_F(CppLayer, IdentityNamesTheQueryThatFailed) {
  fake.attached = 1;
  auto camera = std::move(zansdk::discover().front());
  const zansdk::Identity identity = camera.identity();
  EXPECT_EQ(identity.model, 0x59);
  EXPECT_EQ(identity.firmware_version, 0x01020003u);
  EXPECT_EQ(identity.build_number, 1234);
  // identity() makes three queries. Failing them one at a time shows that the error names the
  // query itself and not identity() as a whole.
  for (const char* function : {"zanGetCameraModel", "zanGetFirmwareVersion", "zanGetBuildNumber"}) {
    fake.failing = function;
    try {
      (void)camera.identity();
      ADD_FAILURE() << function;
    } catch (const zansdk::Error& e) {
      EXPECT_STREQ(e.function(), function);
      // No failure_code is set in this test, so this is the code the fake gives by default.
      EXPECT_EQ(e.code(), ZAN_ERROR_PIPE);
    }
  }
}

// What an earlier program left waiting (pixels nobody read, more than one
// of the library's transfers) is read away under a short limit, and the
// cameras keep the limit they were opened with.
TEST_F(CppLayer, DiscoveryDrainsTheReplyEndpointUnderAShortLimit) {
  fake.attached = 2;
  // Two bytes more than 4096 x 4096 pixels of two bytes each, which comes to 33,554,434.
  fake.stale_bytes = 4096 * 4096 * 2 + 2;
  // Cameras take this limit when they are opened, so it has to be set before discover(). Setting
  // it back to 0 afterwards must not change the cameras already open.
  zansdk::set_open_time_limit(2000);
  auto cameras = zansdk::discover();
  zansdk::set_open_time_limit(0);
  EXPECT_EQ(fake.stale_bytes, 0u);
  EXPECT_GT(fake.stale_reads, 1u) << "read in pieces";
  // Handle 0 stands for the limit at opening. Each camera gets the drain's limit and then its own
  // 2000 back before the next one is touched; the closing pair is the return to 0.
  const std::vector<std::pair<uintptr_t, ULONG>> limits = {
      {0, 2000},     {0x100, zansdk::kDrainTimeLimitMs},
      {0x100, 2000}, {0x101, zansdk::kDrainTimeLimitMs},
      {0x101, 2000}, {0, 0}};
  EXPECT_EQ(fake.time_limits, limits);
  EXPECT_EQ(cameras[1].time_limit(), 2000u);
  EXPECT_FALSE(cameras[0].in_use());

  // A camera that sends more slowly than the drain's limit: each read runs
  // out of time part-way, and the drain goes on until it falls silent.
  fake.reset();
  fake.attached = 1;
  fake.stale_bytes = 1392 * 1040 * 2;
  fake.stale_per_read = 65536;
  (void)zansdk::discover();
  EXPECT_EQ(fake.stale_bytes, 0u);
  // Division rounded up: 2,895,360 bytes in pieces of 65,536 are 44 full reads and one of 11,776
  // bytes, so 45.
  EXPECT_EQ(fake.stale_reads, (1392u * 1040u * 2u + 65535u) / 65536u);

  // The drain's first read refused as the kernel refuses a second program.
  fake.reset();
  fake.attached = 1;
  fake.failing = "zanReadPixels";
  fake.failure_code = ZAN_ERROR_IO;
  auto held = std::move(zansdk::discover().front());
  // A refused drain does not make discover() throw; the camera is still returned and remembers
  // that it is in use.
  EXPECT_TRUE(held.in_use());
  // Moves the failure from the drain to a query. The failure code is still ZAN_ERROR_IO, so the
  // exception has to report the same cause.
  fake.failing = "zanGetCameraParams";
  try {
    (void)held.params();
    ADD_FAILURE() << "no exception";
  } catch (const zansdk::Error& e) {
    EXPECT_TRUE(e.in_use());
  }
}

// Once an exposure ends its pixels come before any answer, so a query sent
// before they are read would take pixel bytes for its answer.
TEST_F(CppLayer, QueriesWhileAnExposuresPixelsAreUnreadThrowWithoutATransfer) {
  fake.attached = 1;
  auto camera = std::move(zansdk::discover().front());
  const zansdk::Window window{0, 0, 8, 4, 2, 2};  // 8 pixels
  uint8_t bytes[4];
  // These calls wait for an answer from the camera. Those that only send, such as expose and
  // clear, are not in the list.
  const std::vector<std::pair<const char*, std::function<void()>>> queries = {
      {"zanGetCameraParams", [&] { (void)camera.params(); }},
      {"zanSetCooler", [&] { (void)camera.cooler(); }},
      {"zanSetShutter", [&] { (void)camera.set_shutter(true); }},
      {"zanGetCameraModel", [&] { (void)camera.model(); }},
      {"zanGetFirmwareVersion", [&] { (void)camera.firmware_version(); }},
      {"zanGetBuildNumber", [&] { (void)camera.build_number(); }},
      {"zanGetTimer", [&] { (void)camera.timer(); }},
      {"zanGetSerialPort", [&] { (void)camera.serial_property(0, 0); }},
      {"zanReadSerialPort", [&] { camera.serial_read(0, bytes, 4); }},
      {"zanReadEEPROM", [&] { camera.eeprom_read(0, bytes, 4); }},
  };
  // How the pixels stop being pending: read whole, cleared, reset, or the
  // camera ending the frame early.
  const std::vector<std::pair<const char*, std::function<void()>>> endings = {
      {"read_image", [&] { (void)camera.read_image(window); }},
      {"read in two pieces",
       [&] {
         // Asking for 5 and getting 5 leaves 8 - 5 = 3 pending, so the camera has to count pixels
         // and not just note that a read took place.
         uint16_t pixels[8];
         EXPECT_EQ(camera.read_pixels(pixels, 5), 5u);
         EXPECT_THROW((void)camera.params(), zansdk::Error) << "3 pixels still to come";
         EXPECT_EQ(camera.read_pixels(pixels, 3), 3u);
       }},
      {"clear", [&] { camera.clear(); }},
      {"reset", [&] { camera.reset(); }},
      {"short frame",
       [&] {
         uint16_t pixels[8];
         fake.sent_pixels = 2;
         // Here fewer arrive than were asked for, which means that the frame is over: the 6
         // missing pixels are no longer waited for.
         EXPECT_EQ(camera.read_pixels(pixels, 8), 2u);
         // Lifts the cap again; otherwise the frames of the next round would be short as well.
         fake.sent_pixels = SIZE_MAX;
       }},
  };
  // Latching leaves pixels to be read just as exposing does, so both are tried with every ending.
  for (const bool latch : {false, true}) {
    for (const auto& [ending, end] : endings) {
      if (latch)
        camera.latch(window);
      else
        camera.expose(window, 100);
      for (const auto& [function, query] : queries) {
        fake.calls.clear();
        try {
          query();
          ADD_FAILURE() << function << " ran with pixels pending";
        } catch (const zansdk::Error& e) {
          EXPECT_STREQ(e.function(), function);
          EXPECT_NE(std::string(e.what()).find("read the image or clear"), std::string::npos);
        }
        EXPECT_TRUE(fake.calls.empty()) << function << " reached the camera";
      }
      end();
      // Besides proving that the ending worked, this shows that the refused queries left nothing
      // behind that blocks later ones.
      for (const auto& [function, query] : queries) EXPECT_NO_THROW(query()) << ending << function;
    }
  }
}

// A host waiting for an exposure gives the read a limit that covers it; the
// camera's own limit comes back afterwards, also after a time-out.
TEST_F(CppLayer, ATimeLimitPerCallIsRestoredAfterwards) {
  fake.attached = 1;
  // Lies between the limits used below: 5000 covers it, 1000 does not, and 0 waits without limit.
  fake.answer_after_ms = 3000;
  auto camera = std::move(zansdk::discover().front());
  camera.set_time_limit(200);
  const zansdk::Window window{0, 0, 4, 4, 1, 1};
  // Drops the entries made by discovery and set_time_limit, so that the list compared below holds
  // just those of the three reads.
  fake.time_limits.clear();
  EXPECT_EQ(camera.read_image(window, 5000).pixels.size(), 16u);
  try {
    (void)camera.read_image(window, 1000);
    ADD_FAILURE() << "a read under too short a limit succeeded";
  } catch (const zansdk::Error& e) {
    EXPECT_TRUE(e.timed_out());
    EXPECT_EQ(e.words(), "camera not answering after 1 s");
  }
  uint16_t pixels[4];
  EXPECT_EQ(camera.read_pixels(pixels, 4, 0), 4u) << "0: no limit";
  // Two entries for each read, its own limit and then the camera's 200. The fourth entry follows
  // the read that timed out, so the limit is restored on the way out of an exception too.
  const std::vector<std::pair<uintptr_t, ULONG>> limits = {
      {0x100, 5000}, {0x100, 200}, {0x100, 1000}, {0x100, 200}, {0x100, 0}, {0x100, 200}};
  EXPECT_EQ(fake.time_limits, limits);
  EXPECT_EQ(camera.time_limit(), 200u);
}

// Any number of bytes, in as many messages as needed; a flush only with the
// first, so that no message drops what the one before it sent.
TEST_F(CppLayer, LongSerialWritesGoInPiecesFlushingOnce) {
  fake.attached = 1;
  auto camera = std::move(zansdk::discover().front());
  std::vector<uint8_t> text(150);
  // Each byte holds its own position, so a piece sent from the wrong offset would be noticed.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>(i);
  camera.serial_write(1, text.data(), text.size(), true);
  // Pairs of flush and byte count: 150 = 64 + 64 + 22. The fake's data keeps the last message,
  // bytes 128 to 149.
  EXPECT_EQ(fake.serial_messages,
            (std::vector<std::pair<USHORT, USHORT>>{{1, 64}, {0, 64}, {0, 22}}));
  EXPECT_EQ(fake.data, std::vector<BYTE>(text.begin() + 128, text.end()));
  fake.serial_messages.clear();
  camera.serial_write(1, text.data(), 64, false);
  // An empty write still sends one message with a count of 0, while exactly 64 bytes send one
  // message and no empty one after it.
  camera.serial_write(1, text.data(), 0, false);
  EXPECT_EQ(fake.serial_messages, (std::vector<std::pair<USHORT, USHORT>>{{0, 64}, {0, 0}}));
}

TEST(SerialFromIdentity, PrintableUpToTheFirstNulBehindTheMagic) {
  auto block = [](const char* serial) {
    // Ends right behind the serial number field, the shortest block that can be read.
    std::vector<uint8_t> bytes(ZAN_EEPROM_SERIAL_OFFSET + ZAN_EEPROM_SERIAL_SIZE, 0);
    std::copy(ZAN_EEPROM_MAGIC, ZAN_EEPROM_MAGIC + ZAN_EEPROM_MAGIC_SIZE,
              bytes.begin() + ZAN_EEPROM_MAGIC_OFFSET);
    // Stops at the field's size, so a serial of 16 characters fills it and leaves no NUL to end
    // it.
    for (size_t i = 0; serial[i] != 0 && i < ZAN_EEPROM_SERIAL_SIZE; ++i)
      bytes[ZAN_EEPROM_SERIAL_OFFSET + i] = static_cast<uint8_t>(serial[i]);
    return bytes;
  };
  std::vector<uint8_t> no_magic = block("ZC-000001");
  no_magic[ZAN_EEPROM_MAGIC_OFFSET] = 'X';
  std::vector<uint8_t> short_block = block("ZC-000001");
  // One byte short of the end of the field. The serial's own characters are all still there, yet
  // the block must be refused.
  short_block.pop_back();
  // An empty serial means that none could be read. The tab case shows that an unprintable
  // character discards the whole serial instead of cutting it to "ZC".
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string serial;
  } cases[] = {
      {"NUL padded", block("ZC-000001"), "ZC-000001"},
      {"all 16 bytes", block("0123456789ABCDEF"), "0123456789ABCDEF"},
      {"a blank is printable", block("ZC 7"), "ZC 7"},
      {"control character", block("ZC\t7"), ""},
      {"no magic", no_magic, ""},
      {"erased", std::vector<uint8_t>(64, 0xFF), ""},
      {"too short", short_block, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zansdk::serial_from_identity(c.bytes.data(), c.bytes.size()), c.serial);
  }
}

}  // namespace

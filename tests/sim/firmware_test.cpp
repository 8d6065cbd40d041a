// SPDX-License-Identifier: MIT
// The firmware model's answers to each command, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "sim_test_support.h"

namespace zansim::test {
namespace {

// Builds command messages byte by byte, hands them to a camera's firmware model and checks the
// answers, the queue of waiting answers, the rejection counts and the state left behind. A message
// is an eight-byte header, with a value, an index and a length after the request type and code,
// followed by a payload where the command has one. Tests that need a camera build their own, so no
// state passes between them. Time moves on when a test asks for it, which lets timers, cooling and
// shutter travel be compared with worked figures. This helper makes a vector from a braced list,
// whose commas a test macro would otherwise split.
std::vector<uint8_t> bytes(std::initializer_list<uint8_t> b) { return b; }

// Numbers travel low byte first: 0x59, 0x00 is model 0x0059, and 0xD2, 0x04 is build 0x04D2, or
// 1234.
TEST(FirmwareIdentity, AnswersModelVersionAndBuild) {
  Camera cam;
  EXPECT_EQ(cam.ask(header(0xC0, Command::CameraModel, 0, 0, 2)), bytes({0x59, 0x00}));
  EXPECT_EQ(cam.ask(header(0xC0, Command::GetFirmwareVersion, 0, 0, 4)),
            bytes({0x03, 0x00, 0x02, 0x01}));
  EXPECT_EQ(cam.ask(header(0xC0, Command::GetBuildNumber, 0, 0, 2)), bytes({0xD2, 0x04}));
}

// The new model number travels in the value field, so the set command has no payload. The
// direction in the request type tells setting from asking, as both use the same code.
TEST(FirmwareIdentity, SetModelChangesTheAnswerAndSurvivesReset) {
  Camera cam;
  cam.send(header(0x40, Command::CameraModel, 0x0147));
  EXPECT_TRUE(cam.fw().in_queue().empty());  // a send pattern command: no answer
  EXPECT_EQ(cam.ask(header(0xC0, Command::CameraModel, 0, 0, 2)), bytes({0x47, 0x01}));
  cam.send(header(0x40, Command::Reset));
  EXPECT_EQ(cam.ask(header(0xC0, Command::CameraModel, 0, 0, 2)), bytes({0x47, 0x01}));
  // It is kept where the EEPROM header says.
  EXPECT_EQ(cam.ask(header(0xC0, Command::Eeprom, 6, 0, 2)), bytes({0x47, 0x01}));
}

// Width 1392 is 0x0570, sent as 0x70, 0x05, and height 1040 is 0x0410. A pixel size is in 1/256
// um: 6.45 x 256 is 1651.2, stored as 1651, or 0x0673. The last byte, 0x0F, has the four
// capability bits set.
TEST(FirmwareParams, DefaultRecordIsAPlausibleSensor) {
  Camera cam;
  // 1392 x 1040, porches 16/40/4/12, 6.45 um (1651/256), mono, 16 bits,
  // 2 ports, cooler+shutter+gate+EEPROM.
  EXPECT_EQ(cam.ask(header(0xC0, Command::GetCameraParams, 0, 0, 17)),
            bytes({0x10, 0x28, 0x70, 0x05, 0x04, 0x0C, 0x10, 0x04, 0x73, 0x06, 0x73, 0x06, 0x00,
                   0x00, 0x10, 0x02, 0x0F}));
}

// The first 14 payload bytes have the same layout as the first 14 of the record read back. The
// 15th, 9 here, is the vertical clock delay, which the answer does not include, so it is checked
// in the model itself.
TEST(FirmwareParams, SetParamsChangesRecordAndReadoutSize) {
  Camera cam;
  std::vector<uint8_t> m = header(0x40, Command::SetCameraParams, 0, 0, 15);
  std::vector<uint8_t> payload = {0x2C, 0x05, 0x80, 0x02, 0x06, 0x07, 0xE0, 0x01,
                                  0x80, 0x01, 0x00, 0x02, 0x34, 0x12, 0x09};
  append(m, payload);
  cam.send(m);
  EXPECT_TRUE(cam.fw().in_queue().empty());
  // Bit depth, port count and capabilities are not sent and stay.
  EXPECT_EQ(cam.ask(header(0xC0, Command::GetCameraParams, 0, 0, 17)),
            bytes({0x2C, 0x05, 0x80, 0x02, 0x06, 0x07, 0xE0, 0x01, 0x80, 0x01, 0x00, 0x02, 0x34,
                   0x12, 0x10, 0x02, 0x0F}));
  EXPECT_EQ(cam.fw().params().vclk_delay, 9);

  // The sensor is now 640 x 480: a larger window is cut to it.
  cam.send(clear_message());
  // The 2000 x 2000 window is cut to 640 x 480 (0x0280 and 0x01E0 in the payload) rather than
  // refused. At two bytes a pixel that makes 614400 bytes.
  std::vector<uint8_t> pixels = cam.ask(latch_message({0, 0, 2000, 2000, 1, 1}));
  EXPECT_EQ(pixels.size(), 640u * 480u * 2u);

  // Unlike the model number, sensor parameters set by command are not kept: a reset brings back
  // the configured ones.
  cam.send(header(0x40, Command::Reset));
  EXPECT_EQ(cam.fw().params().width, 1392);
  EXPECT_EQ(cam.fw().params().vclk_delay, 4);
}

TEST(FirmwareTimer, CountsDownInCameraMillisecondsToZero) {
  Camera cam({}, 1000.0);  // 1 ms of real time is one camera second
  std::vector<uint8_t> set = header(0x40, Command::SetTimer, 0, 0, 4);
  put32(set, 10000);
  cam.send(set);
  EXPECT_EQ(le(cam.ask(header(0xC0, Command::GetTimer, 0, 0, 4))), 10000u);
  // At a scale of 1000, 2.5 ms of real time is 2500 camera milliseconds, which leaves 7500 of the
  // 10000.
  cam.wait_real_ms(2.5);
  std::vector<uint8_t> answer = cam.ask(header(0xC0, Command::GetTimer, 0, 0, 4));
  ASSERT_EQ(answer.size(), 4u);
  EXPECT_EQ(le(answer), 7500u);
  // This is 60000 camera milliseconds, far more than remain. The timer must stop at 0 and not wrap
  // round to a huge unsigned value.
  cam.wait_real_ms(60);
  EXPECT_EQ(le(cam.ask(header(0xC0, Command::GetTimer, 0, 0, 4))), 0u);
}

// No SetTimer is sent: the exposure itself loads 4000, and after 1000 camera milliseconds 3000
// remain.
TEST(FirmwareTimer, ExposureLoadsTheTimerWithItsLength) {
  Camera cam;
  cam.send(expose_message({0, 0, 8, 8, 1, 1}, 4000));
  cam.wait_camera_ms(1000);
  EXPECT_EQ(le(cam.ask(header(0xC0, Command::GetTimer, 0, 0, 4))), 3000u);
}

// The figures follow from the configuration: the sensor starts at 20 C, moves 1 C per camera
// second and can get no colder than 20 - 40 = -20 C. The cooler command answers even though its
// request type is 0x40, so it is sent with ask.
TEST(FirmwareCooler, RampsTowardSetPointAndReportsStatus) {
  FirmwareConfig config;
  config.ambient_c = 20.0;
  config.cooler_rate_c_per_s = 1.0;
  config.cooler_max_delta_c = 40.0;
  Camera cam(config);
  // 20.00 C is 2000 hundredths = 0x07D0; on, not yet at the set point.
  EXPECT_EQ(cam.ask(cooler_message(true, -10.0)), bytes({0xD0, 0x07, ZAN_COOLER_ON}));
  // Ten seconds at 1 C per second take 20 C to 10 C, reported as 1000 hundredths, or 0x03E8.
  cam.wait_camera_ms(10000);
  EXPECT_NEAR(cam.fw().sensor_temperature_c(), 10.0, 1e-6);
  EXPECT_EQ(cam.ask(cooler_message(true, -10.0)), bytes({0xE8, 0x03, ZAN_COOLER_ON}));
  // The remaining 20 C need 20 seconds. The other five show that the ramp stops at the set point
  // instead of overshooting.
  cam.wait_camera_ms(25000);
  // -10.00 C = -1000 = 0xFC18, reached.
  EXPECT_EQ(cam.ask(cooler_message(true, -10.0)),
            bytes({0x18, 0xFC, ZAN_COOLER_ON | ZAN_COOLER_AT_SET_POINT}));

  // Beyond reach: it stops 40 C below ambient and says so.
  cam.ask(cooler_message(true, -60.0));
  // From -10 C the limit of -20 C is ten seconds away, so a minute is ample. The answer is -2000,
  // or 0xF830, without the at-set-point flag, since -60 C was not reached.
  cam.wait_camera_ms(60000);
  EXPECT_NEAR(cam.fw().sensor_temperature_c(), -20.0, 1e-6);
  EXPECT_EQ(cam.ask(cooler_message(true, -60.0)),
            bytes({0x30, 0xF8, ZAN_COOLER_ON | ZAN_COOLER_SET_POINT_OUT_OF_REACH}));

  // Off: status 0, and the sensor warms back to ambient at the same rate.
  EXPECT_EQ(cam.ask(cooler_message(false, -60.0)), bytes({0x30, 0xF8, 0x00}));
  cam.wait_camera_ms(5000);
  EXPECT_NEAR(cam.fw().sensor_temperature_c(), -15.0, 1e-6);
  // From -15 C it takes 35 seconds to reach 20 C; the long wait shows that warming stops at
  // ambient.
  cam.wait_camera_ms(100000);
  EXPECT_NEAR(cam.fw().sensor_temperature_c(), 20.0, 1e-6);
}

// A special value in place of the temperature turns the set command into a query. The on/off index
// is then ignored: sending 0 must not switch the cooler off.
TEST(FirmwareCooler, QuerySetPointReportsWithoutChangingAnything) {
  Camera cam;
  cam.ask(cooler_message(true, -10.0));
  cam.wait_camera_ms(5000);
  // 15.00 C = 0x05DC; still on, with either on/off byte.
  for (uint16_t on : {0, 1}) {
    EXPECT_EQ(cam.ask(header(0x40, Command::SetCooler, ZAN_COOLER_QUERY_SET_POINT, on)),
              bytes({0xDC, 0x05, ZAN_COOLER_ON}));
  }
  EXPECT_TRUE(cam.fw().cooler_on());
  EXPECT_DOUBLE_EQ(cam.fw().cooler_set_point_c(), -10.0);
  // The ramp goes on after the queries: 25 more seconds take the sensor from 15 C to the set point
  // of -10 C that was given before them.
  cam.wait_camera_ms(25000);
  EXPECT_NEAR(cam.fw().sensor_temperature_c(), -10.0, 1e-6);
}

TEST(FirmwareCooler, WireTemperatureIsSignedHundredths) {
  // -10 C is -1000 hundredths, and 65536 - 1000 = 64536 = 0xFC18. The same word read back as a
  // signed number gives -10 again. -500 C would be -50000, which does not fit 16 bits, so it is
  // held at -32768, or 0x8000.
  EXPECT_EQ(wire::temperature_to_wire(-10.0), 0xFC18);
  EXPECT_EQ(wire::temperature_to_wire(25.5), 0x09F6);
  EXPECT_EQ(wire::temperature_to_wire(-500.0), 0x8000);  // clamped
  EXPECT_DOUBLE_EQ(wire::temperature_from_wire(0xFC18), -10.0);
}

// In the status word 0x8000 means fitted, 0x0002 moving and 0x0001 open. The open bit shows the
// state asked for as soon as the command is taken, while the blades still move: opening answers
// 0x8003 at once and 0x8001 after the travel time.
TEST(FirmwareShutter, StatusWordFollowsTheBlades) {
  FirmwareConfig config;
  config.shutter_travel_ms = 30;
  Camera cam(config);
  EXPECT_TRUE(cam.fw().shutter_open());                     // open at power-on
  EXPECT_EQ(le(cam.ask(shutter_message(false))), 0x8002u);  // fitted, moving, closed
  // One millisecond more than the travel time of 30. Asking again for the closed state then
  // answers 0x8000, so a repeated command does not start a new movement.
  cam.wait_camera_ms(31);
  EXPECT_EQ(le(cam.ask(shutter_message(false))), 0x8000u);
  EXPECT_EQ(le(cam.ask(shutter_message(true))), 0x8003u);
  cam.wait_camera_ms(31);
  // Another high byte leaves the shutter alone and reports it.
  EXPECT_EQ(le(cam.ask(header(0x40, Command::SetShutter, 0x0000))), 0x8001u);
  EXPECT_TRUE(cam.fw().shutter_open());
}

TEST(FirmwareTovran, IsStoredAndResetClearsIt) {
  Camera cam;
  cam.send(header(0x40, Command::SetTovran, 3));
  EXPECT_TRUE(cam.fw().in_queue().empty());
  EXPECT_EQ(cam.fw().tovran(), 3);
  cam.send(header(0x40, Command::Reset));
  EXPECT_EQ(cam.fw().tovran(), 0);
}

// The request type is 0xC0 although the data goes to the camera and no answer comes back. The
// flush flag is the value and the port is the index. The length field holds just the low byte of
// the size.
std::vector<uint8_t> serial_write(uint8_t port, bool flush, const std::string& data) {
  std::vector<uint8_t> m =
      header(0xC0, Command::WriteSerialPort, flush, port, uint16_t(data.size() & 0xFF));
  append(m, data);
  return m;
}
// The count is an upper limit: the camera returns what is waiting, which may be less or nothing.
std::string serial_read(Camera& cam, uint8_t port, uint16_t count) {
  std::vector<uint8_t> b = cam.ask(header(0xC0, Command::ReadSerialPort, 0, port, count));
  return std::string(b.begin(), b.end());
}
// The property number goes in the value and the port in the index; the answer is two bytes, low
// byte first.
uint16_t serial_property(Camera& cam, uint8_t port, uint16_t property) {
  return uint16_t(le(cam.ask(header(0xC0, Command::GetSerialPort, property, port, 2))));
}

TEST(FirmwareSerial, PortsLoopBackWhatIsWritten) {
  Camera cam;
  cam.send(serial_write(0, false, "abc"));
  cam.send(serial_write(1, false, "XY"));
  EXPECT_TRUE(cam.fw().in_queue().empty());
  // Each port has its own buffer. Three bytes waiting and 253 free give the default size of 256,
  // and the two bytes written to port 1 do not count here.
  EXPECT_EQ(serial_property(cam, 0, ZAN_SERIAL_BYTES_WAITING), 3);
  EXPECT_EQ(serial_property(cam, 0, ZAN_SERIAL_BUFFER_FREE), 253);
  EXPECT_EQ(serial_read(cam, 0, 2), "ab");
  EXPECT_EQ(serial_read(cam, 0, 10), "c");  // what is there, fewer than asked
  EXPECT_EQ(serial_read(cam, 0, 10), "");   // a zero-length answer
  EXPECT_EQ(serial_read(cam, 1, 10), "XY");

  // Flush drops what was not read before the new bytes go in.
  cam.send(serial_write(1, false, "old"));
  cam.send(serial_write(1, true, "new"));
  EXPECT_EQ(serial_read(cam, 1, 10), "new");
}

TEST(FirmwareSerial, PropertiesOverrunsAndMissingPorts) {
  FirmwareConfig config;
  config.serial_buffer_size = 4;
  Camera cam(config);
  // Baud rates are in hundreds, so that 115200 fits 16 bits: 96 is 9600 and 1152 is 115200.
  EXPECT_EQ(serial_property(cam, 0, ZAN_SERIAL_BAUD_HUNDREDS), 96);
  EXPECT_EQ(serial_property(cam, 1, ZAN_SERIAL_BAUD_HUNDREDS), 1152);
  EXPECT_EQ(serial_property(cam, 1, ZAN_SERIAL_BUFFER_SIZE), 4);
  // Six bytes meet a buffer of four. The first four are kept, and the two that did not fit are
  // dropped and counted as overruns.
  cam.send(serial_write(0, false, "123456"));
  EXPECT_EQ(serial_property(cam, 0, ZAN_SERIAL_OVERRUNS), 2);
  EXPECT_EQ(serial_read(cam, 0, 10), "1234");
  EXPECT_EQ(serial_property(cam, 0, 99), 0);  // unknown property

  // The camera has two ports: port 2 takes nothing and answers empty.
  cam.send(serial_write(2, false, "zz"));
  EXPECT_EQ(cam.fw().stats().rejected_for(Rejection::kNoSuchPort), 1u);
  EXPECT_EQ(serial_read(cam, 2, 10), "");
  EXPECT_EQ(serial_property(cam, 2, ZAN_SERIAL_BAUD_HUNDREDS), 0);
}

// The address goes in the value and the admin code in the index. Reading uses the same command
// code with request type 0xC0.
std::vector<uint8_t> eeprom_write(uint16_t address, uint16_t admin,
                                  const std::vector<uint8_t>& data) {
  std::vector<uint8_t> m =
      header(0x40, Command::Eeprom, address, admin, uint16_t(data.size() & 0xFF));
  append(m, data);
  return m;
}
std::vector<uint8_t> eeprom_read(Camera& cam, uint16_t address, uint16_t count) {
  return cam.ask(header(0xC0, Command::Eeprom, address, 0, count));
}

TEST(FirmwareEeprom, FactoryHeaderIsReadable) {
  FirmwareConfig config;
  // The seed sets the factory serial number: 42 gives "ZC-000042". Its nine characters start at
  // offset 8 and seven NULs fill the 16-byte field, which puts the hardware revision at offset 24
  // and the sensor size at 26.
  config.seed = 42;
  Camera cam(config);
  // Magic, layout 1, model 0x0059, the serial number padded with NULs,
  // hardware revision 3, the sensor as built (1392 x 1040); then erased.
  const std::vector<uint8_t> expected = {'Z', 'C', 'A', 'M', 1,    0,    0x59, 0,    'Z',  'C', '-',
                                         '0', '0', '0', '0', '4',  '2',  0,    0,    0,    0,   0,
                                         0,   0,   3,   0,   0x70, 0x05, 0x10, 0x04, 0xFF, 0xFF};
  EXPECT_EQ(eeprom_read(cam, 0, static_cast<uint16_t>(expected.size())), expected);
  EXPECT_EQ(eeprom_read(cam, 64, 2), bytes({0xFF, 0xFF}));  // erased user area
}

TEST(FirmwareEeprom, KeepsWritesAndGuardsTheHeaderWithTheAdminCode) {
  Camera cam;
  cam.send(eeprom_write(100, 0, {1, 2, 3}));
  EXPECT_TRUE(cam.fw().in_queue().empty());
  EXPECT_EQ(eeprom_read(cam, 100, 3), bytes({1, 2, 3}));

  // Below the boundary (64) it takes the admin code; a wrong one changes nothing.
  cam.send(eeprom_write(60, 0x1234, {9, 9, 9, 9, 9, 9}));
  EXPECT_EQ(cam.fw().stats().rejected_for(Rejection::kEepromProtected), 1u);
  EXPECT_EQ(eeprom_read(cam, 60, 6), bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  cam.send(eeprom_write(60, 0xC0DE, {9, 9, 9, 9, 9, 9}));
  EXPECT_EQ(eeprom_read(cam, 60, 6), bytes({9, 9, 9, 9, 9, 9}));

  // A write running past the end is refused whole; a read stops at the end.
  cam.send(eeprom_write(510, 0, {7, 7, 7}));
  EXPECT_EQ(cam.fw().stats().rejected_for(Rejection::kEepromRange), 1u);
  EXPECT_EQ(eeprom_read(cam, 510, 8), bytes({0xFF, 0xFF}));
  EXPECT_TRUE(eeprom_read(cam, 600, 8).empty());

  // A count above 255 travels as its low byte; the payload says how much.
  std::vector<uint8_t> big(300, 0x5A);
  // 300 is 0x012C, so the length field says 0x2C, or 44. The whole payload is still written, to
  // addresses 200 to 499, and 500 stays erased.
  cam.send(eeprom_write(200, 0, big));
  EXPECT_EQ(cam.fw().eeprom()[499], 0x5A);
  EXPECT_EQ(cam.fw().eeprom()[500], 0xFF);

  cam.send(header(0x40, Command::Reset));
  EXPECT_EQ(eeprom_read(cam, 100, 3), bytes({1, 2, 3}));
  EXPECT_EQ(eeprom_read(cam, 60, 2), bytes({9, 9}));
}

TEST(FirmwareEeprom, ContentsCarryOverToANewCameraAndAdminWritesReachTheModel) {
  Camera first;
  // A write to address 6 changes the model at once, without a reset, because the answer comes from
  // the EEPROM.
  first.send(eeprom_write(6, 0xC0DE, {0x34, 0x12}));  // the model number's place
  EXPECT_EQ(first.ask(header(0xC0, Command::CameraModel, 0, 0, 2)), bytes({0x34, 0x12}));
  first.send(eeprom_write(300, 0, {0xAB}));

  FirmwareConfig config;
  // A camera given stored contents keeps them instead of getting a factory header, so the second
  // one answers 0x1234 and not the default 0x0059.
  config.eeprom_contents = first.fw().eeprom();
  Camera second(config);
  EXPECT_EQ(eeprom_read(second, 300, 1), bytes({0xAB}));
  EXPECT_EQ(second.ask(header(0xC0, Command::CameraModel, 0, 0, 2)), bytes({0x34, 0x12}));
}

// Each row of the command table, sent as the table describes it, is taken
// and answered as the table says: nothing, a fixed size whatever wLength
// says, up to wLength, or the pixels of a readout.
TEST(FirmwareTable, AnswersEveryCommandAsTheTableSays) {
  const Window window{0, 0, 8, 8, 1, 1};
  // Each row gets a new camera, so a command cannot affect the answers or counts of the next row.
  for (const wire::CommandRow& row : wire::kCommandTable) {
    SCOPED_TRACE(row.function);
    Camera cam;
    // Must equal the number of payload bytes appended below, as a counted write whose length and
    // payload disagree is refused.
    constexpr uint16_t kCounted = 3;
    // Writes above the EEPROM's protected identity block need no admin code.
    const uint16_t value = row.operation == wire::Operation::WriteEeprom
                               ? uint16_t{ZAN_EEPROM_IDENTITY_SIZE}
                               : uint16_t{0};
    // The first case that fits wins: a counted payload is 3 bytes long, a fixed payload gives its
    // own size, a command with no payload but a fixed reply asks for that size, and the rest ask
    // for up to 3 bytes.
    const uint16_t length = row.payload == wire::Payload::kCounted ? kCounted
                            : row.payload_size != 0                ? row.payload_size
                            : row.reply == wire::Reply::kFixed     ? row.reply_size
                                                                   : kCounted;
    std::vector<uint8_t> message = header(row.request_type, row.code, value, 0, length);
    if (row.reply == wire::Reply::kPixels) {  // an 8 x 8 window, and a time of 0
      // Replaces the plain header, since a readout needs a window. The exposure time is added when
      // the row's payload size is that of an exposure.
      message = window_message(row.code, window, 0, row.payload_size == wire::kExposePayloadSize);
    } else if (row.payload == wire::Payload::kCounted) {
      append(message, std::vector<uint8_t>{1, 2, 3});
    } else {
      append(message, std::vector<uint8_t>(row.payload_size, 0));
    }
    cam.send(message);
    EXPECT_EQ(cam.fw().stats().rejected_total(), 0u);
    const std::deque<InMessage>& answers = cam.fw().in_queue();
    switch (row.reply) {
      case wire::Reply::kNone:
        EXPECT_TRUE(answers.empty());
        break;
      case wire::Reply::kFixed:
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers.front().bytes.size(), row.reply_size);
        break;
      case wire::Reply::kCounted:
        ASSERT_EQ(answers.size(), 1u);
        // An upper bound and not an exact size, because a new camera's serial buffer is empty and
        // its answer may have no bytes.
        EXPECT_LE(answers.front().bytes.size(), length);
        break;
      case wire::Reply::kPixels:
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_TRUE(answers.front().readout);
        // Two bytes for each of the 64 pixels, 128 in all.
        EXPECT_EQ(answers.front().bytes.size(), 2u * 8 * 8);
        break;
    }
  }
}

struct BadMessage {
  const char* name;
  std::vector<uint8_t> bytes;
  Rejection reason;
};

TEST(FirmwareMalformed, IgnoredWithoutAnswerAndCounted) {
  // The last argument leaves out the exposure time, so the payload is too short for this command
  // though its window is valid.
  std::vector<uint8_t> short_expose =
      window_message(Command::ExposePixels, {0, 0, 8, 8, 1, 1}, 0, false);
  std::vector<uint8_t> query_with_payload = header(0xC0, Command::CameraModel, 0, 0, 2);
  query_with_payload.push_back(0);
  // The header announces five bytes and one follows.
  std::vector<uint8_t> counted_mismatch = header(0x40, Command::Eeprom, 100, 0, 5);
  counted_mismatch.push_back(1);
  const BadMessage cases[] = {
      {"empty", {}, Rejection::kTooShort},
      {"seven bytes", {0xC0, 0x0E, 0, 0, 0, 0, 2}, Rejection::kTooShort},
      {"unused code 12", header(0xC0, 12, 0, 0, 2), Rejection::kUnknownCode},
      {"unused code 0", header(0x40, 0), Rejection::kUnknownCode},
      {"unused code 254", header(0xC0, 254), Rejection::kUnknownCode},
      {"timer query as 0x40", header(0x40, Command::GetTimer, 0, 0, 4),
       Rejection::kWrongRequestType},
      {"reset as 0xC0", header(0xC0, Command::Reset), Rejection::kWrongRequestType},
      {"serial write as 0x40", header(0x40, Command::WriteSerialPort),
       Rejection::kWrongRequestType},
      {"odd request type", header(0x21, Command::CameraModel, 0, 0, 2),
       Rejection::kWrongRequestType},
      {"expose without msec", short_expose, Rejection::kBadLength},
      {"query with payload", query_with_payload, Rejection::kBadLength},
      {"EEPROM count mismatch", counted_mismatch, Rejection::kBadLength},
  };
  for (const BadMessage& c : cases) {
    SCOPED_TRACE(c.name);
    // A new camera for each case lets the total of 1 prove that the message was counted once and
    // for a single reason.
    Camera cam;
    cam.send(c.bytes);
    EXPECT_TRUE(cam.fw().in_queue().empty());
    EXPECT_EQ(cam.fw().stats().rejected_total(), 1u);
    EXPECT_EQ(cam.fw().stats().rejected_for(c.reason), 1u);
    ASSERT_EQ(cam.fw().rejections().size(), 1u);
    EXPECT_EQ(cam.fw().rejections().back().length, c.bytes.size());
    // A refused message must have no side effect: the short exposure starts nothing, and the
    // mismatched EEPROM write leaves address 100 erased.
    EXPECT_FALSE(cam.fw().last_exposure().has_value());
    EXPECT_EQ(cam.fw().eeprom()[100], 0xFF);
    // Still answering after it.
    EXPECT_EQ(cam.ask(header(0xC0, Command::CameraModel, 0, 0, 2)), bytes({0x59, 0x00}));
  }
  Camera cam;
  // A null pointer with length 0 is counted like an empty message.
  cam.fw().on_out(nullptr, 0);
  EXPECT_EQ(cam.fw().stats().rejected_for(Rejection::kTooShort), 1u);
}

// Asking for and setting the model share one code, so the counts are kept by direction as well as
// by code.
TEST(FirmwareStats, CountsAcceptedCommandsByDirectionAndCode) {
  Camera cam;
  cam.ask(header(0xC0, Command::CameraModel, 0, 0, 2));
  cam.ask(header(0xC0, Command::CameraModel, 0, 0, 2));
  cam.send(header(0x40, Command::CameraModel, 5));
  EXPECT_EQ(cam.fw().stats().from_camera[Command::CameraModel], 2u);
  EXPECT_EQ(cam.fw().stats().to_camera[Command::CameraModel], 1u);
  EXPECT_EQ(cam.fw().stats().rejected_total(), 0u);
}

// Puts each part of the state away from its power-on value first, so that a single reset has
// something to undo in all of them.
TEST(FirmwareReset, ReturnsToPowerOnStateButKeepsEepromAndTemperature) {
  Camera cam({}, 1.0);
  std::vector<uint8_t> set = header(0x40, Command::SetTimer, 0, 0, 4);
  // 90000 is above 65535, so the timer takes a 32-bit payload; the header's value field would be
  // too small.
  put32(set, 90000);
  cam.send(set);
  cam.send(header(0x40, Command::SetTovran, 7));
  cam.ask(shutter_message(false));
  cam.ask(cooler_message(true, -10.0));
  cam.send(serial_write(0, false, "left"));
  cam.send(eeprom_write(70, 0, {0x42}));
  cam.wait_camera_ms(5000);  // cooled to 15 C
  cam.send(expose_message({0, 0, 16, 16, 1, 1}, 60000));
  // The readout is queued as soon as the exposure starts, long before its 60 seconds are over.
  // That entry is what the reset must drop and count as aborted.
  ASSERT_EQ(cam.fw().in_queue().size(), 1u);

  cam.send(header(0x40, Command::Reset));
  EXPECT_TRUE(cam.fw().in_queue().empty());  // the pending readout is dropped
  EXPECT_EQ(cam.fw().stats().aborted_exposures, 1u);
  EXPECT_FALSE(cam.fw().exposure_pending());
  EXPECT_EQ(cam.fw().timer_ms(), 0u);
  EXPECT_EQ(cam.fw().tovran(), 0);
  EXPECT_TRUE(cam.fw().shutter_open());
  EXPECT_FALSE(cam.fw().cooler_on());
  EXPECT_EQ(cam.fw().cooler_status(), 0);
  EXPECT_EQ(cam.fw().serial_waiting(0), 0u);
  EXPECT_EQ(cam.fw().eeprom()[70], 0x42);
  EXPECT_NEAR(cam.fw().sensor_temperature_c(), 15.0, 1e-6);  // physics is not reset
  // With the cooler now off, the sensor warms at 1 C per second, from 15 C to 17 C.
  cam.wait_camera_ms(2000);
  EXPECT_NEAR(cam.fw().sensor_temperature_c(), 17.0, 1e-6);
}

TEST(SimClockTest, ScalesRealTime) {
  ManualTime t;
  // The clock reads time through this function, and the reference to t lets it see the steps made
  // below.
  SimClock clock(1000.0, [&t] { return t.now; });
  EXPECT_DOUBLE_EQ(clock.now_ms(), 0.0);
  t.advance_ms(60);
  // 60 ms of real time at a scale of 1000 is 60000 camera milliseconds. real_time_at is the
  // inverse and must lead back to the same instant.
  EXPECT_NEAR(clock.now_ms(), 60000.0, 1e-6);
  EXPECT_EQ(clock.real_time_at(60000.0), t.now);
  // A scale of zero would stop camera time and leave real_time_at without an answer, so the
  // constructor refuses it.
  EXPECT_THROW(SimClock(0.0), std::invalid_argument);
  // With no arguments the clock runs at scale 1 on time the test does not control, so its reading
  // can be checked for sign but not for an exact value.
  SimClock real;
  EXPECT_GE(real.now_ms(), 0.0);
  EXPECT_DOUBLE_EQ(real.scale(), 1.0);
}

}  // namespace
}  // namespace zansim::test

// SPDX-License-Identifier: MIT
// zancam's subcommands other than capture and eeprom.
#include "commands.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "camera_access.hpp"
#include "camera_control.hpp"
#include "formatting.hpp"
#include "interrupt.hpp"
#include "options.hpp"
#include "progress.hpp"
#include "zansdk_session.hpp"

namespace zancam {

namespace {

// Joins the names of the known bits that are set with ", ", then adds whatever bits remain as one
// hex number, so a capability this table does not name still shows up in 'info'. A new capability
// needs an entry in kNames and its bit in the mask below; with only one of the two it would be
// printed twice or not at all.
std::string capabilities_text(uint8_t caps) {
  static const struct {
    uint8_t bit;
    const char* name;
  } kNames[] = {{ZAN_CAP_COOLER, "cooler"},
                {ZAN_CAP_SHUTTER, "shutter"},
                {ZAN_CAP_GATED_EXPOSURE, "gated exposure"},
                {ZAN_CAP_EEPROM, "EEPROM"}};
  std::string text;
  for (const auto& n : kNames) {
    if (!(caps & n.bit)) continue;
    if (!text.empty()) text += ", ";
    text += n.name;
  }
  // The complement is computed as int; storing it in a uint8_t keeps just the eight bits of caps.
  // With all four named bits set and nothing else, the result is 0 and no hex part is added.
  const uint8_t unknown =
      caps & ~(ZAN_CAP_COOLER | ZAN_CAP_SHUTTER | ZAN_CAP_GATED_EXPOSURE | ZAN_CAP_EEPROM);
  if (unknown) {
    char bits[32];
    // The separator depends on whether a name came before: "cooler, other bits 0x.." against a
    // bare "other bits 0x..". The longest form has 17 characters, well inside the 32.
    std::snprintf(bits, sizeof bits, "%sother bits 0x%02x", text.empty() ? "" : ", ", unknown);
    text += bits;
  }
  return text.empty() ? "none" : text;
}

// ---- list ----

const char kListHelp[] =
    "Usage: zancam list [--json]\n"
    "\n"
    "Lists every attached camera with its index (for --camera), model number,\n"
    "firmware version, build number and serial number (also good for --camera).\n"
    "\n"
    "  --json     one JSON array instead of a table\n";

}  // namespace

// Opens all cameras at once and prints one entry for each slot of the result. The position in that
// vector is the index shown, so a camera that could not be opened because it is in use keeps its
// slot and the ones after it keep their numbers. The JSON array is written piece by piece as the
// loop goes, with warnings kept off stdout.
int run_list(int argc, char** argv) {
  if (print_help(argc, argv, kListHelp)) return 0;
  Args args("list", argc, argv, 2, {kJsonOption});
  args.expect_positional(0, 0, "");
  const bool json = args.has("json");
  const auto sessions = zansdk::Session::open_all();
  if (sessions.empty()) {
    // No camera is a failure in both forms; scripts still get valid JSON.
    if (json) std::printf("[]\n");
    throw Failure(zansdk::no_camera_reason());
  }
  // The opening bracket has no newline, because each element begins with one. The comma is printed
  // before an element, for every index but 0, which leaves none trailing after the last.
  if (json) std::printf("[");
  for (size_t i = 0; i < sessions.size(); ++i) {
    const auto& session = sessions[i];
    // A null session marks a camera that another program holds. It has no identity to read, so
    // this branch must finish the entry and continue before anything dereferences the session.
    if (!session) {
      // The holder query takes no index: the text covers camera holders in general and is not tied
      // to entry i. Program names may contain characters JSON reserves, hence json_escape.
      const std::string holders = zansdk::holders_text(zansdk::camera_holders());
      if (json)
        std::printf("%s\n  {\"index\": %zu, \"in_use\": true, \"held_by\": \"%s\"}", i ? "," : "",
                    i, json_escape(holders).c_str());
      else
        std::printf("%zu  %s\n", i, zansdk::in_use_words().c_str());
      continue;
    }
    const zansdk::Identity& id = session->identity();
    const std::string& serial = session->serial();
    if (json) {
      // The firmware version appears twice on purpose: as formatted text for people and as the raw
      // number for scripts that compare versions.
      std::printf(
          "%s\n  {\"index\": %zu, \"model\": %u, \"firmware\": \"%s\", \"firmware_raw\": %u, "
          "\"build\": %u, \"serial\": \"%s\"}",
          i ? "," : "", i, id.model, session->firmware().c_str(), id.firmware_version,
          id.build_number, json_escape(serial).c_str());
    } else {
      // An empty serial is shown as "-" so that the line keeps its columns; the JSON form above
      // gives the empty string instead.
      std::printf("%zu  model %u (0x%04x)  firmware %s  build %u  serial %s\n", i, id.model,
                  id.model, session->firmware().c_str(), id.build_number,
                  serial.empty() ? "-" : serial.c_str());
    }
  }
  if (json) std::printf("\n]\n");
  // The note goes to stderr, after the array is closed, so stdout stays parseable with --json. It
  // is given the number of sessions found and may come back empty, in which case nothing is
  // printed.
  const std::string note = zansdk::unopened_note(sessions.size());
  if (!note.empty()) std::fprintf(stderr, "zancam: note: %s\n", note.c_str());
  return 0;
}

// ---- info ----

namespace {

const char kInfoHelp[] =
    "Usage: zancam info [--camera N] [--json]\n"
    "\n"
    "Shows the camera's identity and parameter record in plain words: sensor size,\n"
    "porches, pixel size, bit depth, serial ports, capability bits, and the\n"
    "cooler's present temperature and status. Changes nothing on the camera.\n"
    "\n"
    "  -c, --camera N   camera index or serial number from 'zancam list' (default 0)\n"
    "      --json       one JSON object\n";

}  // namespace

// Collects all values first, then prints them either as one JSON object or as a text table. Both
// forms draw on the same locals, so a new field has to be added to each of them by hand.
int run_info(int argc, char** argv) {
  if (print_help(argc, argv, kInfoHelp)) return 0;
  Args args("info", argc, argv, 2, {kCameraOption, kJsonOption});
  args.expect_positional(0, 0, "");
  const auto session = open_session(camera_selector(args));
  const std::string& serial = session->serial();
  const zansdk::Params& p = session->params();
  const zansdk::Identity& id = session->identity();
  const uint16_t model = id.model;
  const uint32_t firmware = id.firmware_version;
  const uint16_t build = id.build_number;
  const double pixel_width = session->pixel_width_um();
  const double pixel_height = session->pixel_height_um();
  const bool has_cooler = session->has_cooler();
  // Zero-initialised because a camera without a cooler is never asked for its state; both output
  // forms test has_cooler before they print anything from it.
  zansdk::CoolerState cooler{};
  if (has_cooler) cooler = session->cooler();
  const double temperature = cooler.celsius;

  if (args.has("json")) {
    std::printf("{\n");
    std::printf("  \"serial\": \"%s\",\n  \"model\": %u,\n  \"firmware\": \"%s\",\n",
                json_escape(serial).c_str(), model, session->firmware().c_str());
    std::printf("  \"firmware_raw\": %u,\n  \"build\": %u,\n", firmware, build);
    std::printf("  \"width\": %u,\n  \"height\": %u,\n", p.width, p.height);
    std::printf("  \"hfront_porch\": %u,\n  \"hback_porch\": %u,\n", p.hfront_porch, p.hback_porch);
    std::printf("  \"vfront_porch\": %u,\n  \"vback_porch\": %u,\n", p.vfront_porch, p.vback_porch);
    std::printf("  \"pixel_width_um\": %.2f,\n  \"pixel_height_um\": %.2f,\n", pixel_width,
                pixel_height);
    std::printf("  \"color_matrix\": %u,\n  \"bits_per_pixel\": %u,\n", p.color_matrix,
                p.bits_per_pixel);
    std::printf("  \"serial_ports\": %u,\n  \"extra_caps\": %u,\n", p.num_serial_ports,
                p.extra_caps);
    std::printf(
        "  \"capabilities\": {\"cooler\": %s, \"shutter\": %s, \"gated\": %s, "
        "\"eeprom\": %s},\n",
        has_cooler ? "true" : "false", session->has_shutter() ? "true" : "false",
        session->has_gated_exposure() ? "true" : "false", session->has_eeprom() ? "true" : "false");
    // The cooler is the last member of the object, so each branch also writes the closing brace.
    // The key is present either way, null when there is no cooler, and scripts need not test for
    // its existence.
    if (has_cooler)
      std::printf("  \"cooler\": {\"on\": %s, \"temperature_c\": %.2f}\n}\n",
                  cooler.on ? "true" : "false", temperature);
    else
      std::printf("  \"cooler\": null\n}\n");
    return 0;
  }
  std::printf("Camera:        model %u (0x%04x), firmware %s, build %u, serial %s\n", model, model,
              session->firmware().c_str(), build, serial.empty() ? "unknown" : serial.c_str());
  std::printf("Sensor:        %u x %u pixels, %u bits per pixel\n", p.width, p.height,
              p.bits_per_pixel);
  std::printf("Pixel size:    %.2f x %.2f um\n", pixel_width, pixel_height);
  std::printf("Porches:       horizontal %u front, %u back; vertical %u front, %u back\n",
              p.hfront_porch, p.hback_porch, p.vfront_porch, p.vback_porch);
  std::printf("Colour matrix: %u%s\n", p.color_matrix, p.color_matrix == 0 ? " (monochrome)" : "");
  std::printf("Serial ports:  %u\n", p.num_serial_ports);
  // The raw byte follows the names, so the reader can check the decoding against it.
  std::printf("Capabilities:  %s (0x%02x)\n", capabilities_text(p.extra_caps).c_str(),
              p.extra_caps);
  if (has_cooler)
    std::printf("Cooler:        %s, sensor at %.2f C\n", cooler.on ? "on" : "off", temperature);
  else
    std::printf("Cooler:        none\n");
  return 0;
}

// ---- cooler ----

namespace {

// The default of 900 seconds is plain text here and a literal in run_cooler; changing one means
// changing the other.
const char kCoolerHelp[] =
    "Usage: zancam cooler [--camera N] [--set T [--wait [--timeout S]] | --off] [--json]\n"
    "\n"
    "Without --set or --off, reads the sensor temperature and whether the cooler is\n"
    "on, changing nothing. The camera does not report its set point: zancam shows\n"
    "the one it sets.\n"
    "\n"
    "  -c, --camera N    camera index or serial number from 'zancam list' (default 0)\n"
    "      --set T       switch the cooler on, regulating to T degrees C\n"
    "      --off         switch the cooler off\n"
    "      --wait        after --set, wait until the sensor is within 0.1 C of T\n"
    "      --timeout S   give up waiting after S seconds (default 900); exit 1\n"
    "  -q, --quiet       no progress line\n"
    "      --json        print the final reading as JSON\n";

// Prints one reading in either form. The set point comes in separately because the camera's state
// does not contain it; nullopt means this run does not know it, which becomes null in JSON and an
// explanation in the text form.
void print_cooler(const zansdk::CoolerState& state, std::optional<double> set_point, bool json) {
  const double t = state.celsius;
  // Starts as the JSON literal null and is overwritten with the number when there is one, so the
  // JSON line needs no second format. The text branch uses this buffer only when set_point holds a
  // value.
  char set[48] = "null";
  if (set_point) std::snprintf(set, sizeof set, "%.2f", *set_point);
  if (json) {
    std::printf("{\"on\": %s, \"temperature_c\": %.2f, \"set_point_c\": %s}\n",
                state.on ? "true" : "false", t, set);
  } else if (!state.on) {
    std::printf("Cooler off, sensor at %.2f C\n", t);
  } else if (set_point) {
    std::printf("Cooler on, set point %s C, sensor at %.2f C\n", set, t);
  } else {
    std::printf("Cooler on, sensor at %.2f C (the camera does not report its set point)\n", t);
  }
}

}  // namespace

// Checks the whole command line, the range of the set point included, before the camera is opened,
// so a mistyped option cannot leave the cooler half changed. Then it makes exactly one cooler call
// (set, off or read), optionally waits, and prints the latest state.
int run_cooler(int argc, char** argv) {
  if (print_help(argc, argv, kCoolerHelp)) return 0;
  Args args("cooler", argc, argv, 2,
            {kCameraOption,
             {"set", 0, true},
             {"off", 0, false},
             {"wait", 0, false},
             {"timeout", 0, true},
             kQuietOption,
             kJsonOption});
  args.expect_positional(0, 0, "");
  args.exclusive({"set", "off"});
  // These two checks form a chain: --timeout needs --wait, and --wait needs --set. The waiting
  // code below relies on it when it dereferences set_point without a test.
  if (args.has("wait") && !args.has("set")) args.fail("--wait needs --set");
  if (args.has("timeout") && !args.has("wait")) args.fail("--timeout needs --wait");
  std::optional<double> set_point;
  if (const auto text = args.value("set")) {
    set_point = parse_number(*text, "--set");
    check_set_point(*set_point, "cooler: --set");
  }
  // Accepts 0 to 1e7 seconds. Without --wait the value is computed but not used.
  const double timeout =
      args.value("timeout") ? parse_number(*args.value("timeout"), "--timeout", 0, 1e7) : 900.0;
  const auto session = open_session(camera_selector(args));
  if (!session->has_cooler()) throw Failure("this camera has no cooler");

  // Each branch yields a fresh state, so the line printed at the end reflects the camera after the
  // command and not before it.
  zansdk::CoolerState state{};
  if (set_point)
    state = session->set_cooler(*set_point);
  else if (args.has("off"))
    state = session->cooler_off();
  else
    state = session->cooler();

  if (args.has("wait")) {
    // --quiet turns off only the progress display; the final reading is still printed.
    Progress progress(!args.has("quiet"));
    SetPointWait wait;
    wait.target_c = *set_point;
    wait.timeout_s = timeout;
    const auto reached = wait_for_set_point(*session, wait, progress);
    // An empty result means the user interrupted the wait. The set point was already sent and
    // nothing here takes it back, so the message says that cooling goes on, and no reading is
    // printed.
    if (!reached) {
      std::fprintf(stderr, "zancam: interrupted; the cooler stays on at %.2f C\n", *set_point);
      return interrupt::exit_status();
    }
    state = *reached;
  }
  // The set point is passed on only while the cooler is on; after --off, or when the reading says
  // off, the JSON form shows null even if the session remembers a value.
  print_cooler(state, state.on ? session->set_point() : std::nullopt, args.has("json"));
  return 0;
}

// ---- shutter ----

namespace {

const char kShutterHelp[] =
    "Usage: zancam shutter [--camera N] open|close\n"
    "\n"
    "Opens or closes the shutter and waits until the blades have stopped.\n"
    "\n"
    "  -c, --camera N   camera index or serial number from 'zancam list' (default 0)\n";

}  // namespace

// Moves the shutter, then reads its position back and compares it with what was asked, so "Shutter
// open" is the camera's own report and not just an echo of the command.
int run_shutter(int argc, char** argv) {
  if (print_help(argc, argv, kShutterHelp)) return 0;
  Args args("shutter", argc, argv, 2, {kCameraOption});
  // Exactly one positional argument must be present before positional()[0] is read on the next
  // line.
  args.expect_positional(1, 1, "'open' or 'close'");
  const std::string& action = args.positional()[0];
  if (action != "open" && action != "close")
    args.fail("expected 'open' or 'close', got '" + action + "'");
  const auto session = open_session(camera_selector(args));
  if (!session->has_shutter()) throw Failure("this camera has no shutter");
  // An interrupt ends the command here even if the move itself succeeded: the position is then
  // neither checked nor printed, and the exit status tells the caller.
  if (!move_shutter(*session, action == "open") || interrupt::requested())
    return interrupt::exit_status();
  const bool open = session->shutter_open().value_or(false);
  if (open != (action == "open"))
    throw Failure("the shutter reports " + std::string(open ? "open" : "closed"));
  std::printf("Shutter %s\n", open ? "open" : "closed");
  return 0;
}

// ---- serial ----

namespace {

// The default of 255 bytes and the 64-byte message size are plain text here. The code takes its
// limit from ZAN_MAX_DATA_COUNT, so this text must be kept in step by hand.
const char kSerialHelp[] =
    "Usage: zancam serial write [--camera N] [--port P] [--hex] [--flush] DATA\n"
    "       zancam serial read [--camera N] [--port P] [--count N] [--hex]\n"
    "\n"
    "write sends DATA (text, or hex bytes with --hex) to serial port P, in as many\n"
    "messages as it takes (the camera takes 64 bytes in each).\n"
    "read prints the bytes the port has received (at most --count), as text, or\n"
    "as hex with --hex.\n"
    "\n"
    "  -c, --camera N   camera index or serial number from 'zancam list' (default 0)\n"
    "  -p, --port P     serial port number (default 0)\n"
    "      --count N    read: at most N bytes (default 255)\n"
    "      --hex        DATA or the output as hex bytes\n"
    "      --flush      write: first drop the bytes the port has received and not\n"
    "                   yet passed on (answers to earlier commands, say)\n";

}  // namespace

// Write and read share one option list, so each branch rejects by hand the option that belongs to
// the other. All of that comes before the camera is opened; the only check left for later is the
// port against the camera's real number of ports.
int run_serial(int argc, char** argv) {
  if (print_help(argc, argv, kSerialHelp)) return 0;
  Args args("serial", argc, argv, 2,
            {kCameraOption,
             {"port", 'p', true},
             {"count", 0, true},
             {"hex", 0, false},
             {"flush", 0, false}});
  // The action is needed before the number of positionals can be checked, since write takes two
  // and read one. This test covers the empty list so that index 0 below exists.
  if (args.positional().empty()) args.fail("missing 'write' or 'read'");
  const std::string action = args.positional()[0];
  if (action != "write" && action != "read")
    args.fail("expected 'write' or 'read', got '" + action + "'");
  // 0 to 255 is merely the range the parser admits. Whether the port exists is known only once the
  // camera's parameters can be read.
  const uint16_t port =
      args.value("port")
          ? static_cast<uint16_t>(parse_unsigned(*args.value("port"), "--port", 0, 255))
          : 0;
  std::vector<uint8_t> data;
  size_t count = ZAN_MAX_DATA_COUNT;
  if (action == "write") {
    args.expect_positional(2, 2, "DATA");
    if (args.has("count")) args.fail("--count belongs to 'serial read'");
    const std::string& text = args.positional()[1];
    // Without --hex the argument's bytes are sent as typed, with no newline added; a device that
    // expects a line ending needs it inside DATA.
    data = args.has("hex") ? parse_hex(text) : std::vector<uint8_t>(text.begin(), text.end());
  } else {
    args.expect_positional(1, 1, "");
    if (args.has("flush")) args.fail("--flush belongs to 'serial write'");
    if (args.value("count"))
      count = parse_unsigned(*args.value("count"), "--count", 1, ZAN_MAX_DATA_COUNT);
  }
  const auto session = open_session(camera_selector(args));
  const unsigned ports = session->params().num_serial_ports;
  // Ports count from 0, so with two ports 0 and 1 are accepted and 2 fails.
  if (port >= ports)
    throw Failure("serial port " + std::to_string(port) + " does not exist: the camera has " +
                  std::to_string(ports));
  // Held until the function returns, since the calls below go straight to the Camera and bypass
  // the session. For a read, it also keeps the query for waiting bytes and the read that relies on
  // it together.
  const auto io = session->io_lock();
  const zansdk::Camera& camera = session->camera();
  if (action == "write") {
    camera.serial_write(port, data.data(), data.size(), args.has("flush"));
    return 0;
  }
  const size_t waiting = camera.serial_property(port, ZAN_SERIAL_BYTES_WAITING);
  // Asks for no more than what has already arrived: with --count 255 and 10 bytes waiting, 10 are
  // read; with --count 4, 4 are, and the other 6 are not asked for. With nothing waiting the read
  // is skipped altogether.
  data.resize(std::min(count, waiting));
  if (!data.empty()) camera.serial_read(port, data.data(), data.size());
  // Hex output is separated by spaces and ends with a newline, which is all that appears when no
  // bytes were waiting. The raw form adds nothing, so the output can be piped on byte for byte,
  // zero bytes included.
  if (args.has("hex")) {
    for (size_t i = 0; i < data.size(); ++i) std::printf("%s%02x", i ? " " : "", data[i]);
    std::printf("\n");
  } else {
    std::fwrite(data.data(), 1, data.size(), stdout);
  }
  return 0;
}

// ---- reset ----

namespace {

const char kResetHelp[] =
    "Usage: zancam reset [--camera N]\n"
    "\n"
    "Resets the camera: a pending exposure is dropped, and whatever waited on the\n"
    "camera's reply endpoint (pixels nobody read) is read away first, so the camera\n"
    "answers in step again.\n"
    "\n"
    "  -c, --camera N   camera index or serial number from 'zancam list' (default 0)\n";

}  // namespace

// Works on the Camera directly, under the session's lock, so that the drains and the reset form
// one unbroken sequence.
int run_reset(int argc, char** argv) {
  if (print_help(argc, argv, kResetHelp)) return 0;
  Args args("reset", argc, argv, 2, {kCameraOption});
  args.expect_positional(0, 0, "");
  const auto session = open_session(camera_selector(args));
  const auto io = session->io_lock();
  // The reply endpoint is drained on both sides of the reset: first to remove old data that would
  // be taken for the answer to the next command, then to remove anything that was still left or
  // arrived around the reset. What the drains return is deliberately ignored, as it does not
  // change the outcome.
  const zansdk::Camera& camera = session->camera();
  (void)camera.drain();
  camera.reset();
  (void)camera.drain();
  return 0;
}

}  // namespace zancam

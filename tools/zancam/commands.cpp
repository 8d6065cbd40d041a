// zancam's subcommands other than capture.
#include "commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "camera_access.hpp"
#include "interrupt.hpp"
#include "options.hpp"
#include "progress.hpp"

namespace zancam {

uint16_t set_point_to_wire(double celsius) {
  const double units = std::round(celsius * ZAN_TEMPERATURE_UNITS_PER_CELSIUS);
  // -327.68 C is the cooler's query value, not a set point.
  if (!(units > -32768.0 && units <= 32767.0))
    throw UsageError("temperature " + std::to_string(celsius) + " C is out of range");
  return zan::wire::temperature_to_wire(celsius);
}

std::string firmware_text(uint32_t version) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u", version >> 24, (version >> 16) & 0xFF,
                version & 0xFFFF);
  return text;
}

std::string json_escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// Prints `help` and returns true when --help or -h comes before "--".
bool print_help(int argc, char** argv, const char* help) {
  for (int i = 2; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(help, stdout);
      return true;
    }
  }
  return false;
}

const OptionSpec kCameraOption{"camera", 'c', true};
const OptionSpec kQuietOption{"quiet", 'q', false};
const OptionSpec kJsonOption{"json", 0, false};

// --camera: an index from 'zancam list' (default 0) or a serial number.
std::string camera_selector(const Args& args) {
  const auto text = args.value("camera");
  if (!text) return "0";
  if (text->empty()) args.fail("--camera needs an index or a serial number");
  return *text;
}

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
  const uint8_t unknown =
      caps & ~(ZAN_CAP_COOLER | ZAN_CAP_SHUTTER | ZAN_CAP_GATED_EXPOSURE | ZAN_CAP_EEPROM);
  if (unknown) {
    char bits[32];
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

int run_list(int argc, char** argv) {
  if (print_help(argc, argv, kListHelp)) return 0;
  Args args("list", argc, argv, 2, {kJsonOption});
  args.expect_positional(0, 0, "");
  const auto cameras = open_all_cameras();
  const bool json = args.has("json");
  if (json) std::printf("[");
  for (size_t i = 0; i < cameras.size(); ++i) {
    const auto& camera = cameras[i];
    const uint16_t model = camera.model();
    const uint32_t firmware = camera.firmware_version();
    const uint16_t build = camera.build_number();
    const std::string serial = serial_number(camera);
    if (json) {
      std::printf(
          "%s\n  {\"index\": %zu, \"model\": %u, \"firmware\": \"%s\", \"firmware_raw\": %u, "
          "\"build\": %u, \"serial\": \"%s\"}",
          i ? "," : "", i, model, firmware_text(firmware).c_str(), firmware, build,
          json_escape(serial).c_str());
    } else {
      std::printf("%zu  model %u (0x%04x)  firmware %s  build %u  serial %s\n", i, model, model,
                  firmware_text(firmware).c_str(), build, serial.empty() ? "-" : serial.c_str());
    }
  }
  if (json) std::printf("\n]\n");
  const std::string note = unopened_note(cameras.size());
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

int run_info(int argc, char** argv) {
  if (print_help(argc, argv, kInfoHelp)) return 0;
  Args args("info", argc, argv, 2, {kCameraOption, kJsonOption});
  args.expect_positional(0, 0, "");
  const auto camera = open_camera(camera_selector(args));
  const std::string serial = serial_number(camera);
  const zansdk::Params p = camera.params();
  const uint16_t model = camera.model();
  const uint32_t firmware = camera.firmware_version();
  const uint16_t build = camera.build_number();
  const bool has_cooler = p.extra_caps & ZAN_CAP_COOLER;
  zansdk::CoolerState cooler{};
  if (has_cooler) cooler = camera.set_cooler(false, ZAN_COOLER_QUERY_SET_POINT);
  const double temperature = zan::wire::temperature_from_wire(cooler.raw_temperature);

  if (args.has("json")) {
    std::printf("{\n");
    std::printf("  \"serial\": \"%s\",\n  \"model\": %u,\n  \"firmware\": \"%s\",\n",
                json_escape(serial).c_str(), model, firmware_text(firmware).c_str());
    std::printf("  \"firmware_raw\": %u,\n  \"build\": %u,\n", firmware, build);
    std::printf("  \"width\": %u,\n  \"height\": %u,\n", p.width, p.height);
    std::printf("  \"hfront_porch\": %u,\n  \"hback_porch\": %u,\n", p.hfront_porch, p.hback_porch);
    std::printf("  \"vfront_porch\": %u,\n  \"vback_porch\": %u,\n", p.vfront_porch, p.vback_porch);
    std::printf("  \"pixel_width_um\": %.8g,\n  \"pixel_height_um\": %.8g,\n", p.pix_width,
                p.pix_height);
    std::printf("  \"color_matrix\": %u,\n  \"bits_per_pixel\": %u,\n", p.color_matrix,
                p.bits_per_pixel);
    std::printf("  \"serial_ports\": %u,\n  \"extra_caps\": %u,\n", p.num_serial_ports,
                p.extra_caps);
    std::printf(
        "  \"capabilities\": {\"cooler\": %s, \"shutter\": %s, \"gated\": %s, "
        "\"eeprom\": %s},\n",
        has_cooler ? "true" : "false", p.extra_caps & ZAN_CAP_SHUTTER ? "true" : "false",
        p.extra_caps & ZAN_CAP_GATED_EXPOSURE ? "true" : "false",
        p.extra_caps & ZAN_CAP_EEPROM ? "true" : "false");
    if (has_cooler)
      std::printf("  \"cooler\": {\"on\": %s, \"temperature_c\": %.2f}\n}\n",
                  cooler.on ? "true" : "false", temperature);
    else
      std::printf("  \"cooler\": null\n}\n");
    return 0;
  }
  std::printf("Camera:        model %u (0x%04x), firmware %s, build %u, serial %s\n", model, model,
              firmware_text(firmware).c_str(), build, serial.empty() ? "unknown" : serial.c_str());
  std::printf("Sensor:        %u x %u pixels, %u bits per pixel\n", p.width, p.height,
              p.bits_per_pixel);
  std::printf("Pixel size:    %.2f x %.2f um\n", p.pix_width, p.pix_height);
  std::printf("Porches:       horizontal %u front, %u back; vertical %u front, %u back\n",
              p.hfront_porch, p.hback_porch, p.vfront_porch, p.vback_porch);
  std::printf("Colour matrix: %u%s\n", p.color_matrix, p.color_matrix == 0 ? " (monochrome)" : "");
  std::printf("Serial ports:  %u\n", p.num_serial_ports);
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

const char kCoolerHelp[] =
    "Usage: zancam cooler [--camera N] [--set T [--wait [--timeout S]] | --off] [--json]\n"
    "\n"
    "Without --set or --off, reads the sensor temperature and whether the cooler is\n"
    "on, changing nothing.\n"
    "\n"
    "  -c, --camera N    camera index or serial number from 'zancam list' (default 0)\n"
    "      --set T       switch the cooler on, regulating to T degrees C\n"
    "      --off         switch the cooler off\n"
    "      --wait        after --set, wait until the sensor is within 0.1 C of T\n"
    "      --timeout S   give up waiting after S seconds (default 900); exit 1\n"
    "  -q, --quiet       no progress line\n"
    "      --json        print the final reading as JSON\n";

void print_cooler(const zansdk::CoolerState& state, bool json) {
  const double t = zan::wire::temperature_from_wire(state.raw_temperature);
  if (json)
    std::printf("{\"on\": %s, \"temperature_c\": %.2f}\n", state.on ? "true" : "false", t);
  else
    std::printf("Cooler %s, sensor at %.2f C\n", state.on ? "on" : "off", t);
}

}  // namespace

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
  if (args.has("wait") && !args.has("set")) args.fail("--wait needs --set");
  if (args.has("timeout") && !args.has("wait")) args.fail("--timeout needs --wait");
  std::optional<uint16_t> set_point;
  double target = 0;
  if (const auto text = args.value("set")) {
    target = parse_number(*text, "--set", -273.0, 100.0);
    set_point = set_point_to_wire(target);
  }
  const double timeout =
      args.value("timeout") ? parse_number(*args.value("timeout"), "--timeout", 0, 1e7) : 900.0;
  const auto camera = open_camera(camera_selector(args));
  if (!(camera.params().extra_caps & ZAN_CAP_COOLER)) throw Failure("this camera has no cooler");

  zansdk::CoolerState state{};
  if (set_point)
    state = camera.set_cooler(true, *set_point);
  else if (args.has("off"))
    state = camera.set_cooler(false, 0);
  else
    state = camera.set_cooler(false, ZAN_COOLER_QUERY_SET_POINT);

  if (args.has("wait")) {
    Progress progress(!args.has("quiet"));
    const auto start = std::chrono::steady_clock::now();
    const double initial = zan::wire::temperature_from_wire(state.raw_temperature);
    while (std::fabs(zan::wire::temperature_from_wire(state.raw_temperature) - target) >
           zan::wire::kCoolerAtSetPointCelsius) {
      const double waited =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (waited > timeout) {
        progress.clear();
        char message[128];
        std::snprintf(message, sizeof message,
                      "cooler did not reach %.2f C within %g s (sensor at %.2f C)", target, timeout,
                      zan::wire::temperature_from_wire(state.raw_temperature));
        throw Failure(message);
      }
      const double now = zan::wire::temperature_from_wire(state.raw_temperature);
      const double span = std::fabs(initial - target);
      char label[64];
      std::snprintf(label, sizeof label, "cooling %.2f C -> %.2f C", now, target);
      progress.show(label, span > 0 ? 1.0 - std::fabs(now - target) / span : 1.0, -1);
      if (!interrupt::wait_for(std::chrono::milliseconds(200))) {
        progress.clear();
        std::fprintf(stderr, "zancam: interrupted; the cooler stays on at %.2f C\n", target);
        return interrupt::exit_status();
      }
      state = camera.set_cooler(false, ZAN_COOLER_QUERY_SET_POINT);
    }
  }
  print_cooler(state, args.has("json"));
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

uint16_t move_shutter(const zansdk::Camera& camera, bool open) {
  uint16_t status = camera.set_shutter(open);
  // Repeating the command reports the state without changing it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (status & ZAN_SHUTTER_MOVING) {
    if (std::chrono::steady_clock::now() > deadline) throw Failure("the shutter did not settle");
    if (!interrupt::wait_for(std::chrono::milliseconds(5))) return status;
    status = camera.set_shutter(open);
  }
  return status;
}

int run_shutter(int argc, char** argv) {
  if (print_help(argc, argv, kShutterHelp)) return 0;
  Args args("shutter", argc, argv, 2, {kCameraOption});
  args.expect_positional(1, 1, "'open' or 'close'");
  const std::string& action = args.positional()[0];
  if (action != "open" && action != "close")
    args.fail("expected 'open' or 'close', got '" + action + "'");
  const auto camera = open_camera(camera_selector(args));
  if (!(camera.params().extra_caps & ZAN_CAP_SHUTTER)) throw Failure("this camera has no shutter");
  const uint16_t status = move_shutter(camera, action == "open");
  if (interrupt::requested()) return interrupt::exit_status();
  if (((status & ZAN_SHUTTER_OPEN) != 0) != (action == "open"))
    throw Failure("the shutter reports " +
                  std::string(status & ZAN_SHUTTER_OPEN ? "open" : "closed"));
  std::printf("Shutter %s\n", status & ZAN_SHUTTER_OPEN ? "open" : "closed");
  return 0;
}

// ---- eeprom ----

namespace {

#define ZANCAM_STRINGIFY(x) #x
#define ZANCAM_TEXT(x) ZANCAM_STRINGIFY(x)

const char kEepromHelp[] =
    "Usage: zancam eeprom dump [--camera N] [--address A] [--count N] [--output FILE]\n"
    "       zancam eeprom write [--camera N] [--address A] (--file FILE | --hex BYTES)\n"
    "                           [--admin-code C] [--backup FILE] --yes\n"
    "\n"
    "dump prints the EEPROM bytes as hex (or writes them raw to --output).\n"
    "write first saves the whole EEPROM to a backup file, then writes the bytes and\n"
    "reads them back to verify them. Without --yes it changes nothing.\n"
    "\n"
    "  -c, --camera N      camera index or serial number (default 0)\n"
    "      --address A     first byte (default 0; decimal or 0x hex)\n"
    "      --count N       bytes to dump (default: to the end)\n"
    "      --size N        the EEPROM's size in bytes (default " ZANCAM_TEXT(ZAN_EEPROM_SIZE) ")\n"
    "  -o, --output FILE   dump: write raw bytes to FILE instead of hex to stdout\n"
    "      --file FILE     write: the bytes to write\n"
    "      --hex BYTES     write: the bytes as hex, e.g. 'de ad be ef' or deadbeef\n"
    "      --admin-code C  write: code that unlocks the protected low addresses\n"
    "      --backup FILE   write: where to save the previous contents (default\n"
    "                      zancam-eeprom-backup-YYYYMMDDTHHMMSSZ.bin here)\n"
    "      --yes           write: confirm the write\n";

constexpr size_t kEepromPiece = 128;  // bytes per message; below the 255-byte limit

std::vector<uint8_t> read_eeprom(const zansdk::Camera& camera, size_t address, size_t count) {
  std::vector<uint8_t> data(count);
  for (size_t done = 0; done < count;) {
    const size_t piece = std::min(kEepromPiece, count - done);
    camera.eeprom_read(static_cast<uint16_t>(address + done), data.data() + done, piece);
    done += piece;
  }
  return data;
}

std::vector<uint8_t> parse_hex(const std::string& text) {
  std::vector<uint8_t> bytes;
  std::string digits;
  for (const char c : text) {
    if (c == ' ' || c == ':' || c == ',') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      throw UsageError(std::string("--hex: '") + c + "' is not a hex digit");
    digits += c;
  }
  if (digits.size() % 2) throw UsageError("--hex: odd number of hex digits");
  for (size_t i = 0; i < digits.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("cannot read " + path + ": " + std::strerror(errno));
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Writes `data` to a new file (never replacing one) and syncs it.
void save_new_file(const std::string& path, const std::vector<uint8_t>& data) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw Failure("cannot create " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool ok = done == data.size() && fsync(fd) == 0;
  if (close(fd) != 0 || !ok) {
    unlink(path.c_str());
    throw Failure("cannot write " + path + ": " + std::strerror(errno));
  }
}

void print_hex(const std::vector<uint8_t>& data, size_t address) {
  for (size_t i = 0; i < data.size(); i += 16) {
    std::printf("%04zx:", address + i);
    for (size_t j = i; j < i + 16 && j < data.size(); ++j) std::printf(" %02x", data[j]);
    std::printf("\n");
  }
}

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

}  // namespace

int run_eeprom(int argc, char** argv) {
  if (print_help(argc, argv, kEepromHelp)) return 0;
  Args args("eeprom", argc, argv, 2,
            {kCameraOption,
             {"address", 0, true},
             {"count", 0, true},
             {"size", 0, true},
             {"output", 'o', true},
             {"file", 0, true},
             {"hex", 0, true},
             {"admin-code", 0, true},
             {"backup", 0, true},
             {"yes", 'y', false}});
  args.expect_positional(1, 1, "'dump' or 'write'");
  const std::string& action = args.positional()[0];
  const size_t size = args.value("size") ? parse_unsigned(*args.value("size"), "--size", 1, 65536)
                                         : ZAN_EEPROM_SIZE;
  const size_t address =
      args.value("address") ? parse_unsigned(*args.value("address"), "--address", 0, size - 1) : 0;

  if (action == "dump") {
    for (const char* o : {"file", "hex", "admin-code", "backup", "yes"})
      if (args.has(o)) args.fail(std::string("--") + o + " belongs to 'eeprom write'");
    const size_t count = args.value("count")
                             ? parse_unsigned(*args.value("count"), "--count", 1, size - address)
                             : size - address;
    const auto camera = open_camera(camera_selector(args));
    const auto data = read_eeprom(camera, address, count);
    if (const auto output = args.value("output"))
      save_new_file(*output, data);
    else
      print_hex(data, address);
    return 0;
  }
  if (action != "write") args.fail("expected 'dump' or 'write', got '" + action + "'");
  for (const char* o : {"count", "output"})
    if (args.has(o)) args.fail(std::string("--") + o + " belongs to 'eeprom dump'");
  args.exclusive({"file", "hex"});
  if (!args.has("file") && !args.has("hex")) args.fail("write needs --file or --hex");
  const std::vector<uint8_t> data =
      args.has("file") ? read_file(*args.value("file")) : parse_hex(*args.value("hex"));
  if (data.empty()) args.fail("nothing to write");
  if (address + data.size() > size)
    args.fail(std::to_string(data.size()) + " bytes at address " + std::to_string(address) +
              " run past the end of the " + std::to_string(size) + "-byte EEPROM");
  const uint16_t admin_code = args.value("admin-code")
                                  ? static_cast<uint16_t>(parse_unsigned(*args.value("admin-code"),
                                                                         "--admin-code", 0, 0xFFFF))
                                  : 0;
  if (!args.has("yes"))
    args.fail("writing the EEPROM changes the camera for good; add --yes to confirm");
  const std::string backup =
      args.value("backup") ? *args.value("backup") : "zancam-eeprom-backup-" + utc_stamp() + ".bin";
  {
    // Refuse an existing backup name before touching the camera.
    struct stat info {};
    if (stat(backup.c_str(), &info) == 0) throw Failure("backup file " + backup + " exists");
  }

  const auto camera = open_camera(camera_selector(args));
  if (!(camera.params().extra_caps & ZAN_CAP_EEPROM)) throw Failure("this camera has no EEPROM");
  save_new_file(backup, read_eeprom(camera, 0, size));
  std::fprintf(stderr, "zancam: previous EEPROM contents saved to %s\n", backup.c_str());

  for (size_t done = 0; done < data.size();) {
    const size_t piece = std::min(kEepromPiece, data.size() - done);
    camera.eeprom_write(static_cast<uint16_t>(address + done), data.data() + done, piece,
                        admin_code);
    done += piece;
  }
  const auto written = read_eeprom(camera, address, data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    if (written[i] != data[i]) {
      char message[200];
      std::snprintf(message, sizeof message,
                    "verify failed: address 0x%04zx reads 0x%02x, wrote 0x%02x%s; previous "
                    "contents are in ",
                    address + i, written[i], data[i],
                    address + i < ZAN_EEPROM_IDENTITY_SIZE && !args.has("admin-code")
                        ? " (protected: --admin-code?)"
                        : "");
      throw Failure(message + backup);
    }
  }
  std::printf("Wrote and verified %zu bytes at 0x%04zx\n", data.size(), address);
  return 0;
}

// ---- serial ----

namespace {

const char kSerialHelp[] =
    "Usage: zancam serial write [--camera N] [--port P] [--hex] [--no-flush] DATA\n"
    "       zancam serial read [--camera N] [--port P] [--count N] [--hex]\n"
    "\n"
    "write sends DATA (text, or hex bytes with --hex) to serial port P.\n"
    "read prints the bytes the port has received (at most --count), as text, or\n"
    "as hex with --hex.\n"
    "\n"
    "  -c, --camera N   camera index or serial number from 'zancam list' (default 0)\n"
    "  -p, --port P     serial port number (default 0)\n"
    "      --count N    read: at most N bytes (default 255)\n"
    "      --hex        DATA or the output as hex bytes\n"
    "      --no-flush   write: do not ask the camera to send at once\n";

constexpr uint16_t kSerialBytesWaiting = 0;

}  // namespace

int run_serial(int argc, char** argv) {
  if (print_help(argc, argv, kSerialHelp)) return 0;
  Args args("serial", argc, argv, 2,
            {kCameraOption,
             {"port", 'p', true},
             {"count", 0, true},
             {"hex", 0, false},
             {"no-flush", 0, false}});
  if (args.positional().empty()) args.fail("missing 'write' or 'read'");
  const std::string action = args.positional()[0];
  if (action != "write" && action != "read")
    args.fail("expected 'write' or 'read', got '" + action + "'");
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
    data = args.has("hex") ? parse_hex(text) : std::vector<uint8_t>(text.begin(), text.end());
  } else {
    args.expect_positional(1, 1, "");
    if (args.has("no-flush")) args.fail("--no-flush belongs to 'serial write'");
    if (args.value("count"))
      count = parse_unsigned(*args.value("count"), "--count", 1, ZAN_MAX_DATA_COUNT);
  }
  const auto camera = open_camera(camera_selector(args));
  const unsigned ports = camera.params().num_serial_ports;
  if (port >= ports)
    throw Failure("serial port " + std::to_string(port) + " does not exist: the camera has " +
                  std::to_string(ports));
  if (action == "write") {
    for (size_t done = 0; done < data.size() || done == 0;) {
      const size_t piece = std::min<size_t>(ZAN_SERIAL_MAX_DATA, data.size() - done);
      camera.serial_write(port, data.data() + done, piece, !args.has("no-flush"));
      done += piece;
      if (piece == 0) break;
    }
    return 0;
  }
  const size_t waiting = camera.serial_property(port, kSerialBytesWaiting);
  data.resize(std::min(count, waiting));
  if (!data.empty()) camera.serial_read(port, data.data(), data.size());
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
    "Resets the camera: a pending exposure is dropped.\n"
    "\n"
    "  -c, --camera N   camera index or serial number from 'zancam list' (default 0)\n";

}  // namespace

int run_reset(int argc, char** argv) {
  if (print_help(argc, argv, kResetHelp)) return 0;
  Args args("reset", argc, argv, 2, {kCameraOption});
  args.expect_positional(0, 0, "");
  const auto camera = open_camera(camera_selector(args));
  camera.reset();
  return 0;
}

}  // namespace zancam

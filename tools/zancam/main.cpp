// SPDX-License-Identifier: MIT
// zancam: take pictures with the camera and operate it from the command line.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "camera_access.hpp"
#include "commands.hpp"
#include "interrupt.hpp"
#include "options.hpp"

namespace {

// Goes to stderr with status 2 when no command is given, and to stdout with status 0 when asked
// for. The text is separate from kCommands, so a command added to that table must be described
// here by hand.
const char kUsage[] =
    "Usage: zancam COMMAND [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  list                    every attached camera: index, model, firmware, build\n"
    "  info                    the parameter record, capabilities and cooler reading\n"
    "  capture                 take one or more frames and write FITS files\n"
    "  cooler                  read, set or switch off the cooler\n"
    "  shutter open|close      move the shutter\n"
    "  eeprom dump|write       read or write the camera's EEPROM\n"
    "  serial write|read       talk to one of the camera's serial ports\n"
    "  reset                   reset the camera\n"
    "  doctor                  what stands between you and the camera, and the fixes\n"
    "\n"
    "Options: -h, --help this help; --version the version of zancam.\n"
    "'zancam COMMAND --help' describes each command; 'man zancam' has the details.\n"
    "Exit status: 0 done, 1 failed, 2 bad command line, 130 interrupted (Ctrl-C).\n";

constexpr uint32_t kAnswerLimitMs = 2000;

// One subcommand. `run` gets the whole argc and argv, so argv[1] is still the command's name, and
// what it returns becomes the exit status.
struct Command {
  const char* name;
  int (*run)(int, char**);
};

// Searched from the top for an exact match, so an abbreviated command name is unknown.
const Command kCommands[] = {
    {"list", zancam::run_list},       {"info", zancam::run_info},
    {"capture", zancam::run_capture}, {"cooler", zancam::run_cooler},
    {"shutter", zancam::run_shutter}, {"eeprom", zancam::run_eeprom},
    {"serial", zancam::run_serial},   {"reset", zancam::run_reset},
    {"doctor", zancam::run_doctor},
};

}  // namespace

// Help and version are answered first, without signal handlers or any command being run. Otherwise
// the matching command runs, and the exceptions it throws are turned into one line on stderr and
// an exit status.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (name == "--version") {
    std::printf("zancam %s (cameras with USB ID %04x:%04x)\n", ZANSDK_VERSION_STRING,
                static_cast<unsigned>(ZAN_USB_VENDOR_ID),
                static_cast<unsigned>(ZAN_USB_PRODUCT_ID));
    return 0;
  }
  for (const auto& command : kCommands) {
    if (name != command.name) continue;
    // Must come before the command runs: until then a signal has its default effect, and no
    // watchdog exists to clear the camera or remove temporary files.
    zancam::interrupt::install();
    try {
      // Every call on the camera gives up after this long (an exposure's
      // readout sets its own limit), so a camera that stopped answering
      // ends the command with a message instead of hanging it.
      zansdk::set_open_time_limit(kAnswerLimitMs);
      return command.run(argc, argv);
    } catch (const zancam::UsageError& e) {
      // UsageError and Failure both derive from std::runtime_error, so their handlers must stay
      // ahead of the std::exception one, which would otherwise catch them and give a bad command
      // line status 1.
      std::fprintf(stderr, "zancam: %s\n", e.what());
      return 2;
    } catch (const zancam::Failure& e) {
      std::fprintf(stderr, "zancam: %s\n", e.what());
      // A signal can surface as an ordinary failure once a wait ends early. The status then names
      // the signal, 130 for SIGINT (128 + 2) or 143 for SIGTERM (128 + 15), instead of 1.
      return zancam::interrupt::requested() ? zancam::interrupt::exit_status() : 1;
    } catch (const zansdk::Error& e) {
      std::fprintf(stderr, "zancam: %s (%s failed)\n", zancam::failure_text(e).c_str(),
                   e.function());
      return zancam::interrupt::requested() ? zancam::interrupt::exit_status() : 1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zancam: %s\n", e.what());
      return 1;
    }
  }
  // Reached only when no table entry matched, since a matching command leaves main from inside the
  // loop.
  std::fprintf(stderr, "zancam: unknown command '%s' (see 'zancam --help')\n", name.c_str());
  return 2;
}

// SPDX-License-Identifier: MIT
// zansim: runs any program that uses libzansdk (or libusb) with simulated
// cameras attached. The cameras live in this process, on a umockdev testbed;
// the program runs as a child under libumockdev-preload and sees them as
// real USB devices.
#include <fcntl.h>
#include <getopt.h>
#include <linux/usbdevice_fs.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capabilities.h"
#include "preload.h"
#include "usbfs_testbed.h"
#include "zansdk_config.h"

extern char** environ;

namespace {

constexpr int kUsageError = 2;
constexpr unsigned kMaxDevices = 126;  // addresses 2 to 127 on bus 1

const char kUsage[] =
    "Usage: zansim [OPTION]... [--] COMMAND [ARG]...\n"
    "Run COMMAND with simulated cameras attached to USB, and exit with its status\n"
    "(128+N when it dies of signal N).\n"
    "\n"
    "  -c, --cameras N          simulated cameras (default 1)\n"
    "  -t, --time-scale X       camera clock speed: 1000 runs a 60 s exposure in\n"
    "                           60 ms (default 1)\n"
    "  -s, --seed S             seed of the synthetic sky; camera k gets S+k\n"
    "                           (default 1)\n"
    "      --sensor WxH         sensor size of every camera, e.g. 4096x4096\n"
    "      --usb-id VVVV:PPPP   the cameras' USB identifiers (default: the pair\n"
    "                           this build looks for)\n"
    "      --foreign N          also attach N USB devices of another kind\n"
    "      --foreign-id VVVV:PPPP  also attach a device of another kind with these\n"
    "                           identifiers; may be repeated\n"
    "      --unopenable         also attach a camera that cannot be opened (no\n"
    "                           permission); may be repeated\n"
    "      --unplug-after N     the first camera is unplugged after N transfers\n"
    "      --silent             the first camera never answers\n"
    "      --silent-after-bytes N  the first camera falls silent once it has sent\n"
    "                           N bytes (at the end of that transfer)\n"
    "      --full-speed         the first camera is attached at full speed\n"
    "                           (12 Mbit/s), as behind a USB 1.1 hub\n"
    "      --held               another process (zansim-holder) holds the first\n"
    "                           camera's interface while COMMAND runs\n"
    "      --keep-zlp           cameras keep the zero-length packet that ends an\n"
    "                           answer of whole packets until the host reads it,\n"
    "                           as some hardware does (default: the next command\n"
    "                           drops it)\n"
    "      --usbfs-memory-mb M  limit of USB transfer memory in flight, as the\n"
    "                           kernel's usbfs_memory_mb (default 16; 0: none)\n"
    "      --no-scatter-gather  a host controller without scatter-gather: libusb\n"
    "                           then splits transfers into 16 KiB pieces\n"
    "  -v, --verbose            list the devices on stderr\n"
    "      --trace              print every USB request on stderr\n"
    "  -h, --help               show this help and exit\n"
    "      --version            show the version and the cameras' default USB\n"
    "                           identifiers, and exit\n"
    "\n"
    "Devices sit on bus 1: first the unopenable cameras, then the cameras, then\n"
    "the foreign devices (vendor-specific, like a camera, and never answering).\n"
    "A camera that cannot be opened is a device node of\n"
    "mode 000; when zansim runs as root, COMMAND runs without the capabilities\n"
    "that ignore file modes (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH).\n"
    "\n"
    "SIGUSR1 sent to zansim unplugs the first camera still plugged in; SIGUSR2\n"
    "plugs the camera unplugged first in again, as it was, or a new one.\n"
    "SIGRTMIN silences the first camera that still answers (it takes commands\n"
    "and answers none, and what it was about to send is lost); SIGRTMIN+1\n"
    "makes the camera silenced first answer again.\n";

[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "zansim: %s\nTry 'zansim --help' for more information.\n", message.c_str());
  std::exit(kUsageError);
}

unsigned long parse_count(const char* option, const char* text, unsigned long max) {
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (text[0] == '\0' || text[0] == '-' || *end != '\0' || errno != 0 || value > max) {
    usage_error(std::string(option) + " needs a whole number from 0 to " + std::to_string(max) +
                ", got '" + text + "'");
  }
  return value;
}

double parse_scale(const char* text) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  if (text[0] == '\0' || *end != '\0' || errno != 0 || !std::isfinite(value) || value <= 0 ||
      value > 1e6) {
    usage_error(std::string("--time-scale needs a number above 0 and at most 1000000, got '") +
                text + "'");
  }
  return value;
}

void parse_sensor(const char* text, uint16_t* width, uint16_t* height) {
  unsigned w = 0, h = 0;
  char extra = 0;
  if (std::sscanf(text, "%5ux%5u%c", &w, &h, &extra) != 2 || w == 0 || h == 0 || w > 65535 ||
      h > 65535) {
    usage_error(std::string("--sensor needs WIDTHxHEIGHT, each 1 to 65535, got '") + text + "'");
  }
  *width = static_cast<uint16_t>(w);
  *height = static_cast<uint16_t>(h);
}

// "VVVV:PPPP", four hexadecimal digits each.
void parse_usb_id(const char* option, const char* text, uint16_t* vendor, uint16_t* product) {
  bool ok = std::strlen(text) == 9 && text[4] == ':';
  for (size_t i = 0; ok && i < 9; ++i) {
    ok = i == 4 || std::isxdigit(static_cast<unsigned char>(text[i]));
  }
  if (!ok) {
    usage_error(std::string(option) + " needs VVVV:PPPP, four hexadecimal digits each, got '" +
                text + "'");
  }
  const unsigned long value = std::strtoul(text, nullptr, 16);
  *vendor = static_cast<uint16_t>(value);
  *product = static_cast<uint16_t>(std::strtoul(text + 5, nullptr, 16));
}

struct UsbId {
  uint16_t vendor;
  uint16_t product;
};

struct Options {
  unsigned cameras = 1;
  double time_scale = 1.0;
  uint32_t seed = 1;
  bool sensor = false;
  uint16_t sensor_width = 0;
  uint16_t sensor_height = 0;
  unsigned foreign = 0;
  unsigned unopenable = 0;
  bool unplug = false;
  uint64_t unplug_after = 0;
  bool silent = false;
  std::optional<uint64_t> silent_after_bytes;
  bool full_speed = false;
  bool held = false;
  UsbId usb_id{zansim::camera_vendor_id(), zansim::camera_product_id()};
  std::vector<UsbId> foreign_ids;
  bool keep_zlp = false;
  size_t memory_mb = 16;
  bool scatter_gather = true;
  bool verbose = false;
  bool trace = false;
  char** command = nullptr;
};

Options parse(int argc, char** argv) {
  enum {
    kSensor = 256,
    kForeign,
    kUnopenable,
    kUnplugAfter,
    kSilent,
    kSilentAfterBytes,
    kFullSpeed,
    kHeld,
    kUsbId,
    kForeignId,
    kVersion,
    kKeepZlp,
    kMemory,
    kNoScatterGather,
    kTrace,
  };
  static const option long_options[] = {
      {"cameras", required_argument, nullptr, 'c'},
      {"time-scale", required_argument, nullptr, 't'},
      {"seed", required_argument, nullptr, 's'},
      {"sensor", required_argument, nullptr, kSensor},
      {"foreign", required_argument, nullptr, kForeign},
      {"unopenable", no_argument, nullptr, kUnopenable},
      {"unplug-after", required_argument, nullptr, kUnplugAfter},
      {"silent", no_argument, nullptr, kSilent},
      {"silent-after-bytes", required_argument, nullptr, kSilentAfterBytes},
      {"full-speed", no_argument, nullptr, kFullSpeed},
      {"held", no_argument, nullptr, kHeld},
      {"usb-id", required_argument, nullptr, kUsbId},
      {"foreign-id", required_argument, nullptr, kForeignId},
      {"version", no_argument, nullptr, kVersion},
      {"keep-zlp", no_argument, nullptr, kKeepZlp},
      {"usbfs-memory-mb", required_argument, nullptr, kMemory},
      {"no-scatter-gather", no_argument, nullptr, kNoScatterGather},
      {"verbose", no_argument, nullptr, 'v'},
      {"trace", no_argument, nullptr, kTrace},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  Options options;
  opterr = 0;
  int opt;
  // '+': options end at the command, whose own options are left alone.
  while ((opt = getopt_long(argc, argv, "+:c:t:s:vh", long_options, nullptr)) != -1) {
    switch (opt) {
      case 'c':
        options.cameras = static_cast<unsigned>(parse_count("--cameras", optarg, kMaxDevices));
        break;
      case 't':
        options.time_scale = parse_scale(optarg);
        break;
      case 's':
        options.seed = static_cast<uint32_t>(parse_count("--seed", optarg, UINT32_MAX));
        break;
      case kSensor:
        options.sensor = true;
        parse_sensor(optarg, &options.sensor_width, &options.sensor_height);
        break;
      case kForeign:
        options.foreign = static_cast<unsigned>(parse_count("--foreign", optarg, kMaxDevices));
        break;
      case kUnopenable:
        ++options.unopenable;
        break;
      case kUnplugAfter:
        options.unplug = true;
        options.unplug_after = parse_count("--unplug-after", optarg, UINT32_MAX);
        break;
      case kSilent:
        options.silent = true;
        break;
      case kSilentAfterBytes:
        options.silent_after_bytes = parse_count("--silent-after-bytes", optarg, uint64_t{1} << 40);
        break;
      case kFullSpeed:
        options.full_speed = true;
        break;
      case kHeld:
        options.held = true;
        break;
      case kUsbId:
        parse_usb_id("--usb-id", optarg, &options.usb_id.vendor, &options.usb_id.product);
        break;
      case kForeignId: {
        UsbId id{};
        parse_usb_id("--foreign-id", optarg, &id.vendor, &id.product);
        options.foreign_ids.push_back(id);
        break;
      }
      case kVersion:
        std::printf("zansim %s (cameras with USB ID %04x:%04x)\n", ZANSDK_VERSION_STRING,
                    zansim::camera_vendor_id(), zansim::camera_product_id());
        std::exit(0);
      case kKeepZlp:
        options.keep_zlp = true;
        break;
      case kMemory:
        options.memory_mb = parse_count("--usbfs-memory-mb", optarg, 1u << 20);
        break;
      case kNoScatterGather:
        options.scatter_gather = false;
        break;
      case 'v':
        options.verbose = true;
        break;
      case kTrace:
        options.trace = true;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        std::exit(0);
      case ':':
        usage_error(std::string("option '") + argv[optind - 1] + "' needs a value");
      default:
        usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
    }
  }
  if (optind >= argc) usage_error("no command given");
  if (options.cameras + options.unopenable + options.foreign + options.foreign_ids.size() >
      kMaxDevices) {
    usage_error("at most " + std::to_string(kMaxDevices) + " devices fit on the bus");
  }
  if ((options.unplug || options.silent || options.silent_after_bytes || options.full_speed ||
       options.held) &&
      options.cameras == 0) {
    usage_error(
        "--unplug-after, --silent, --silent-after-bytes, --full-speed and --held need a camera");
  }
  if (options.silent && options.silent_after_bytes)
    usage_error("--silent and --silent-after-bytes exclude each other");
  options.command = argv + optind;
  return options;
}

// The files that exec would try for the command, as execvp searches PATH,
// worked out before fork.
struct Program {
  std::vector<std::string> candidates;
  char** argv = nullptr;
  // For a candidate without an executable format: "/bin/sh CANDIDATE ARG...",
  // with the candidate filled in by the child.
  std::vector<char*> shell_argv;
};

Program find_program(char** argv, const std::vector<std::string>& environment) {
  Program program;
  program.argv = argv;
  const std::string name = argv[0];
  if (name.find('/') != std::string::npos) {
    program.candidates.push_back(name);
  } else if (!name.empty()) {
    std::string path = "/bin:/usr/bin";
    for (const std::string& entry : environment) {
      if (entry.compare(0, 5, "PATH=") == 0) path = entry.substr(5);
    }
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      const std::string folder = path.substr(start, end - start);
      program.candidates.push_back(folder.empty() ? name : folder + "/" + name);
      start = end + 1;
    }
  }
  program.shell_argv.push_back(const_cast<char*>("/bin/sh"));
  program.shell_argv.push_back(nullptr);
  for (char** arg = argv + 1; *arg != nullptr; ++arg) program.shell_argv.push_back(*arg);
  program.shell_argv.push_back(nullptr);
  return program;
}

// In the child: system calls only. Returns the errno that execvp would leave
// when no candidate runs.
int run_program(Program& program, char** envp) {
  bool denied = false;
  int error = ENOENT;
  for (std::string& candidate : program.candidates) {
    execve(candidate.c_str(), program.argv, envp);
    error = errno;
    if (error == ENOEXEC) {
      program.shell_argv[1] = candidate.data();
      execve(program.shell_argv[0], program.shell_argv.data(), envp);
      return errno;
    }
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
               error != ETIMEDOUT) {
      return error;
    }
  }
  return denied ? EACCES : error;
}

int exit_status_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// ---- Signals ----

constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

volatile sig_atomic_t g_child = 0;

// Ctrl-C reaches the child from the terminal already (same process group);
// a signal sent to zansim alone is passed on. kill() may set errno, which
// the interrupted code must find as it left it.
void forward_signal(int signal_number, siginfo_t* info, void*) {
  const int saved_errno = errno;
  if (g_child > 0 && (info == nullptr || info->si_code != SI_KERNEL)) {
    kill(static_cast<pid_t>(g_child), signal_number);
  }
  errno = saved_errno;
}

// Which thread takes which signal. The plug signals (SIGUSR1 and SIGUSR2,
// SIGRTMIN and SIGRTMIN+1 for silence) are blocked in every thread of
// zansim: the plug thread waits for them. The forwarded ones are
// blocked while threads start, so that only the main thread takes them,
// and while the child starts, so that one sent before its pid is known
// waits and is passed on instead of being lost. The program starts with the
// mask zansim had.
struct SignalMasks {
  sigset_t plug;
  sigset_t forwarded;
  sigset_t original;  // as zansim started
  sigset_t main;      // the main thread's, the plug signals blocked

  SignalMasks() {
    sigemptyset(&plug);
    sigaddset(&plug, SIGUSR1);
    sigaddset(&plug, SIGUSR2);
    sigaddset(&plug, SIGRTMIN);
    sigaddset(&plug, SIGRTMIN + 1);
    sigemptyset(&forwarded);
    for (int signal_number : kForwarded) sigaddset(&forwarded, signal_number);
    pthread_sigmask(SIG_BLOCK, &plug, &original);
    pthread_sigmask(SIG_BLOCK, nullptr, &main);
  }
  void hold_forwarded() const { pthread_sigmask(SIG_BLOCK, &forwarded, nullptr); }
  void release_forwarded() const { pthread_sigmask(SIG_SETMASK, &main, nullptr); }
};

// Installs the forwarding handler; returns the signals it handles. A signal
// ignored by whoever started zansim (a background job's SIGINT) stays
// ignored, and so it is for the program.
std::vector<int> forward_signals_to_child() {
  struct sigaction action {};
  action.sa_sigaction = forward_signal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  std::vector<int> handled;
  for (int signal_number : kForwarded) {
    struct sigaction previous {};
    if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
      continue;
    }
    sigaction(signal_number, &action, nullptr);
    handled.push_back(signal_number);
  }
  return handled;
}

// ---- The simulated devices ----

// The testbed and its devices, with what the plug signals need: the cameras
// that can be unplugged, oldest first, and those unplugged, to be plugged in
// again with the same firmware settings. Thread-safe.
class Devices {
 public:
  explicit Devices(const Options& options) : options_(options), seed_(options.seed) {}

  // Throws when umockdev cannot set them up.
  void set_up() {
    zansim::TestbedOptions testbed_options;
    testbed_options.time_scale = options_.time_scale;
    testbed_options.memory_limit = options_.memory_mb << 20;
    testbed_options.capabilities = options_.scatter_gather ? 0x1f : 0x02;
    testbed_options.trace = options_.trace;
    std::lock_guard<std::mutex> lock(mutex_);
    bed_ = std::make_unique<zansim::UsbfsTestbed>(testbed_options);
    for (unsigned i = 0; i < options_.unopenable; ++i) {
      add_camera(next_config(), zansim::OpenFault::access_denied, attachment());
    }
    for (unsigned i = 0; i < options_.cameras; ++i) {
      Plugged camera{0, next_config(), attachment()};
      if (i == 0 && options_.full_speed) camera.attachment.speed = zansim::UsbSpeed::full;
      camera.index = add_camera(camera.config, zansim::OpenFault::none, camera.attachment);
      plugged_.push_back(camera);
      if (first_camera_ == SIZE_MAX) first_camera_ = camera.index;
    }
    for (unsigned i = 0; i < options_.foreign; ++i) {
      bed_->add_foreign(0x1209, static_cast<uint16_t>(0x7000 + i));
    }
    for (const UsbId& id : options_.foreign_ids) bed_->add_foreign(id.vendor, id.product);
    if (options_.unplug) bed_->unplug_after(first_camera_, options_.unplug_after);
    if (options_.silent) {
      bed_->set_silent(first_camera_, true);
      silenced_.push_back(first_camera_);
    }
    if (options_.silent_after_bytes) {
      // Counts as silenced first: SIGRTMIN+1 makes it answer again, or
      // before then calls the silence off.
      bed_->silent_after(first_camera_, *options_.silent_after_bytes);
      silenced_.push_back(first_camera_);
    }
  }

  // The device node of the first camera, for --held.
  std::string first_camera_node() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bed_->info(first_camera_).devnode;
  }

  // The first camera plugged in that still answers takes commands from now
  // on and answers none.
  void silence_first() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    for (const Plugged& camera : plugged_) {
      if (std::find(silenced_.begin(), silenced_.end(), camera.index) != silenced_.end()) continue;
      if (bed_->stats(camera.index).unplugged) continue;
      bed_->set_silent(camera.index, true);
      silenced_.push_back(camera.index);
      return;
    }
  }

  // The camera silenced first answers again.
  void answer_again() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || silenced_.empty()) return;
    bed_->set_silent(silenced_.front(), false);
    silenced_.pop_front();
  }

  // The first camera still plugged in goes (also one that --unplug-after
  // took away counts as unplugged).
  void unplug_first() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    forget_unplugged();
    if (plugged_.empty()) return;
    bed_->unplug(plugged_.front().index);
    unplugged_.push_back(plugged_.front());
    plugged_.pop_front();
  }

  // The camera unplugged first comes back, or a new one.
  void plug_in() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    forget_unplugged();
    Plugged camera =
        unplugged_.empty() ? Plugged{0, next_config(), attachment()} : unplugged_.front();
    if (!unplugged_.empty()) unplugged_.pop_front();
    camera.index = add_camera(camera.config, zansim::OpenFault::none, camera.attachment);
    plugged_.push_back(camera);
  }

  void list() const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < bed_->device_count(); ++i) {
      const zansim::DeviceInfo info = bed_->info(i);
      std::fprintf(stderr, "zansim: %s %04x:%04x %s%s%s\n", info.sysname.c_str(), info.vendor_id,
                   info.product_id, info.devnode.c_str(),
                   !info.camera              ? " (foreign"
                   : i < options_.unopenable ? " (camera, cannot be opened"
                                             : " (camera",
                   info.speed == zansim::UsbSpeed::full ? ", full speed)" : ")");
    }
  }

  // Takes the devices away; the plug signals do nothing after.
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    bed_.reset();
  }

 private:
  struct Plugged {
    size_t index;
    zansim::FirmwareConfig config;
    zansim::Attachment attachment;
  };

  zansim::Attachment attachment() const {
    zansim::Attachment attachment;
    attachment.vendor_id = options_.usb_id.vendor;
    attachment.product_id = options_.usb_id.product;
    return attachment;
  }

  zansim::FirmwareConfig next_config() {
    zansim::FirmwareConfig config;
    config.seed = seed_++;
    if (options_.sensor) {
      config.params.width = options_.sensor_width;
      config.params.height = options_.sensor_height;
    }
    return config;
  }

  size_t add_camera(const zansim::FirmwareConfig& config, zansim::OpenFault fault,
                    const zansim::Attachment& attachment) {
    const size_t index = bed_->add_camera(config, fault, attachment);
    if (options_.keep_zlp) bed_->set_keep_zero_length_packet(index, true);
    return index;
  }

  void forget_unplugged() {
    while (!plugged_.empty() && bed_->stats(plugged_.front().index).unplugged) {
      unplugged_.push_back(plugged_.front());
      plugged_.pop_front();
    }
  }

  const Options& options_;
  mutable std::mutex mutex_;
  std::unique_ptr<zansim::UsbfsTestbed> bed_;
  uint32_t seed_;
  std::deque<Plugged> plugged_;
  std::deque<Plugged> unplugged_;
  std::deque<size_t> silenced_;
  size_t first_camera_ = SIZE_MAX;
  bool closed_ = false;
};

// SIGUSR1 unplugs, SIGUSR2 plugs in: a test's hands on the USB cable;
// SIGRTMIN silences a camera, SIGRTMIN+1 makes it answer again.
// Started while the forwarded signals are still blocked, like the testbed's
// threads: a thread that took one before the child's pid is known would
// drop it.
void start_plug_thread(Devices& devices, const SignalMasks& masks) {
  std::thread([&devices, &masks] {
    for (;;) {
      int signal_number = 0;
      if (sigwait(&masks.plug, &signal_number) != 0) continue;
      try {
        if (signal_number == SIGUSR1) devices.unplug_first();
        if (signal_number == SIGUSR2) devices.plug_in();
        if (signal_number == SIGRTMIN) devices.silence_first();
        if (signal_number == SIGRTMIN + 1) devices.answer_again();
      } catch (const std::exception& error) {
        std::fprintf(stderr, "zansim: %s\n", error.what());
      }
    }
  }).detach();
}

// ---- The program ----

// Everything the child needs, prepared before fork: the process has
// threads, so the child only makes system calls until exec.
struct Launch {
  std::vector<std::string> environment;
  std::vector<char*> envp;
  Program program;
  bool drop_dac = false;
};

void prepare_launch(const Options& options, Launch& launch) {
  const std::string preload = zansim::child_ld_preload(std::getenv("LD_PRELOAD"));
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "LD_PRELOAD=", 11) != 0) launch.environment.emplace_back(*entry);
  }
  launch.environment.push_back("LD_PRELOAD=" + preload);
  for (std::string& entry : launch.environment) launch.envp.push_back(entry.data());
  launch.envp.push_back(nullptr);
  launch.drop_dac = options.unopenable > 0 && geteuid() == 0;
  launch.program = find_program(options.command, launch.environment);
}

// Forks and runs the program; returns its pid, or -1. A failed exec is
// reported on stderr, through a pipe that a successful exec closes.
pid_t start_program(const Options& options, Launch& launch, const SignalMasks& masks,
                    const std::vector<int>& handled) {
  int exec_report[2];
  if (pipe2(exec_report, O_CLOEXEC) != 0) {
    std::perror("zansim: pipe");
    return -1;
  }
  masks.hold_forwarded();
  const pid_t child = fork();
  if (child == 0) {
    // A signal meant for the program that arrives before exec acts on it.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int signal_number : handled) sigaction(signal_number, &default_action, nullptr);
    pthread_sigmask(SIG_SETMASK, &masks.original, nullptr);
    if (launch.drop_dac && !zansim::drop_dac_override_for_exec()) {
      const char warning[] =
          "zansim: cannot drop CAP_DAC_OVERRIDE; the unopenable camera will open\n";
      ssize_t n = write(STDERR_FILENO, warning, sizeof warning - 1);
      (void)n;
    }
    const int error = run_program(launch.program, launch.envp.data());
    ssize_t n = write(exec_report[1], &error, sizeof error);
    (void)n;
    _exit(error == ENOENT ? 127 : 126);
  }
  if (child > 0) g_child = child;
  masks.release_forwarded();
  close(exec_report[1]);
  if (child < 0) {
    std::perror("zansim: fork");
    close(exec_report[0]);
    return -1;
  }
  int exec_error = 0;
  ssize_t got;
  while ((got = read(exec_report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  close(exec_report[0]);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    std::fprintf(stderr, "zansim: cannot run '%s': %s\n", options.command[0],
                 std::strerror(exec_error));
  }
  return child;
}

// ---- A camera held by another process ----

// zansim runs itself again, as the holder, with this first argument.
constexpr const char kHoldMode[] = "--hold-interface-of";
constexpr const char kHolderName[] = "zansim-holder";

// The holder: opens the node, claims interface 0 as any program would, says
// so on its standard output and keeps it until it is killed or zansim (its
// parent, `parent`) ends.
int hold_interface(const char* node, const char* parent) {
  prctl(PR_SET_NAME, kHolderName);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (std::to_string(getppid()) != parent) return 1;  // zansim ended already
  const int fd = open(node, O_RDWR | O_CLOEXEC);
  unsigned interface = 0;
  if (fd < 0 || ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface) != 0) {
    std::fprintf(stderr, "zansim: %s cannot hold %s: %s\n", kHolderName, node,
                 std::strerror(errno));
    return 1;
  }
  const char held = 'h';
  if (write(STDOUT_FILENO, &held, 1) != 1) return 1;
  for (;;) pause();
}

// Starts the holder of `node` and waits until it holds the interface;
// returns its pid, or -1.
pid_t start_holder(const std::string& node, Launch& launch) {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  int report[2];
  if (length <= 0 || pipe2(report, O_CLOEXEC) != 0) {
    std::perror("zansim: holder");
    return -1;
  }
  self[length] = '\0';
  std::string mode = kHoldMode;
  std::string node_arg = node;
  std::string parent = std::to_string(getpid());
  char* argv[] = {self, mode.data(), node_arg.data(), parent.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, report[1], STDOUT_FILENO);
  pid_t holder = -1;
  const int error = posix_spawn(&holder, self, &actions, nullptr, argv, launch.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(report[1]);
  char held = 0;
  ssize_t got = -1;
  if (error == 0) {
    while ((got = read(report[0], &held, 1)) < 0 && errno == EINTR) {
    }
  }
  close(report[0]);
  if (got == 1) return holder;
  std::fprintf(stderr, "zansim: no process holds the camera: %s\n",
               error != 0 ? std::strerror(error) : "the holder ended");
  if (error == 0) waitpid(holder, nullptr, 0);
  return -1;
}

// The program's wait status, or -1 when waitpid fails.
int wait_for_program(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      std::perror("zansim: waitpid");
      return -1;
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], kHoldMode) == 0) return hold_interface(argv[2], argv[3]);
  const Options options = parse(argc, argv);
  // Under the preload, the testbed's uevents (a camera plugged in or
  // unplugged while the program runs) reach the program's libusb: the
  // sender looks the device up in the testbed's sysfs.
  zansim::ensure_preloaded(argc, argv);

  const SignalMasks masks;
  masks.hold_forwarded();  // for the threads that start now
  Devices devices(options);
  try {
    devices.set_up();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zansim: cannot set up the simulated USB devices: %s\n", error.what());
    return 1;
  }
  start_plug_thread(devices, masks);
  masks.release_forwarded();
  if (options.verbose) devices.list();

  Launch launch;
  prepare_launch(options, launch);
  pid_t holder = -1;
  if (options.held) {
    holder = start_holder(devices.first_camera_node(), launch);
    if (holder < 0) return 1;
  }
  const std::vector<int> handled = forward_signals_to_child();
  const pid_t child = start_program(options, launch, masks, handled);
  const int status = child < 0 ? -1 : wait_for_program(child);
  if (holder > 0) {
    kill(holder, SIGTERM);
    waitpid(holder, nullptr, 0);
  }
  devices.close();
  return status < 0 ? 1 : exit_status_of(status);
}

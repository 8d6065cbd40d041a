// SPDX-License-Identifier: MIT
// zansim: runs any program that uses libzansdk (or libusb) with simulated
// cameras attached. The cameras live in this process, on a umockdev testbed;
// the program runs as a child under libumockdev-preload and sees them as
// real USB devices.
#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capabilities.h"
#include "preload.h"
#include "usbfs_testbed.h"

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
    "      --foreign N          also attach N USB devices of another kind\n"
    "      --unopenable         also attach a camera that cannot be opened (no\n"
    "                           permission); may be repeated\n"
    "      --unplug-after N     the first camera is unplugged after N transfers\n"
    "      --silent             the first camera never answers\n"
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
    "\n"
    "Devices sit on bus 1: first the unopenable cameras, then the cameras, then\n"
    "the foreign devices. A camera that cannot be opened is a device node of\n"
    "mode 000; when zansim runs as root, COMMAND runs without the capabilities\n"
    "that ignore file modes (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH).\n"
    "\n"
    "SIGUSR1 sent to zansim unplugs the first camera still plugged in; SIGUSR2\n"
    "plugs the camera unplugged first in again, as it was, or a new one.\n";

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
  if (options.cameras + options.unopenable + options.foreign > kMaxDevices) {
    usage_error("at most " + std::to_string(kMaxDevices) + " devices fit on the bus");
  }
  if ((options.unplug || options.silent) && options.cameras == 0) {
    usage_error("--unplug-after and --silent need a camera");
  }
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

// Which thread takes which signal. The plug signals are blocked in every
// thread of zansim: the plug thread waits for them. The forwarded ones are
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
      add_camera(next_config(), zansim::OpenFault::access_denied);
    }
    size_t first_camera = SIZE_MAX;
    for (unsigned i = 0; i < options_.cameras; ++i) {
      const zansim::FirmwareConfig config = next_config();
      const size_t index = add_camera(config, zansim::OpenFault::none);
      plugged_.push_back(Plugged{index, config});
      if (first_camera == SIZE_MAX) first_camera = index;
    }
    for (unsigned i = 0; i < options_.foreign; ++i) {
      bed_->add_foreign(0x1209, static_cast<uint16_t>(0x7000 + i));
    }
    if (options_.unplug) bed_->unplug_after(first_camera, options_.unplug_after);
    if (options_.silent) bed_->set_silent(first_camera, true);
  }

  // The first camera still plugged in goes (also one that --unplug-after
  // took away counts as unplugged).
  void unplug_first() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    forget_unplugged();
    if (plugged_.empty()) return;
    bed_->unplug(plugged_.front().index);
    unplugged_.push_back(plugged_.front().config);
    plugged_.pop_front();
  }

  // The camera unplugged first comes back, or a new one.
  void plug_in() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    forget_unplugged();
    const zansim::FirmwareConfig config = unplugged_.empty() ? next_config() : unplugged_.front();
    if (!unplugged_.empty()) unplugged_.pop_front();
    plugged_.push_back(Plugged{add_camera(config, zansim::OpenFault::none), config});
  }

  void list() const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < bed_->device_count(); ++i) {
      const zansim::DeviceInfo info = bed_->info(i);
      std::fprintf(stderr, "zansim: %s %04x:%04x %s%s\n", info.sysname.c_str(), info.vendor_id,
                   info.product_id, info.devnode.c_str(),
                   !info.camera              ? " (foreign)"
                   : i < options_.unopenable ? " (camera, cannot be opened)"
                                             : " (camera)");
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
  };

  zansim::FirmwareConfig next_config() {
    zansim::FirmwareConfig config;
    config.seed = seed_++;
    if (options_.sensor) {
      config.params.width = options_.sensor_width;
      config.params.height = options_.sensor_height;
    }
    return config;
  }

  size_t add_camera(const zansim::FirmwareConfig& config, zansim::OpenFault fault) {
    const size_t index = bed_->add_camera(config, fault);
    if (options_.keep_zlp) bed_->set_keep_zero_length_packet(index, true);
    return index;
  }

  void forget_unplugged() {
    while (!plugged_.empty() && bed_->stats(plugged_.front().index).unplugged) {
      unplugged_.push_back(plugged_.front().config);
      plugged_.pop_front();
    }
  }

  const Options& options_;
  mutable std::mutex mutex_;
  std::unique_ptr<zansim::UsbfsTestbed> bed_;
  uint32_t seed_;
  std::deque<Plugged> plugged_;
  std::deque<zansim::FirmwareConfig> unplugged_;
  bool closed_ = false;
};

// SIGUSR1 unplugs, SIGUSR2 plugs in: a test's hands on the USB cable.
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
  const std::vector<int> handled = forward_signals_to_child();
  const pid_t child = start_program(options, launch, masks, handled);
  if (child < 0) return 1;
  const int status = wait_for_program(child);
  devices.close();
  return status < 0 ? 1 : exit_status_of(status);
}

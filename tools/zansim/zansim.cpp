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

constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

volatile sig_atomic_t g_child = 0;

// Ctrl-C reaches the child from the terminal already (same process group);
// a signal sent to zansim alone is passed on.
void forward_signal(int signal_number, siginfo_t* info, void*) {
  if (g_child <= 0) return;
  if (info != nullptr && info->si_code == SI_KERNEL) return;
  kill(static_cast<pid_t>(g_child), signal_number);
}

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

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  // Under the preload, the testbed's uevents (a camera plugged in or
  // unplugged while the program runs) reach the program's libusb: the
  // sender looks the device up in the testbed's sysfs.
  zansim::ensure_preloaded(argc, argv);

  // The testbed's threads start with the forwarded signals blocked, so that
  // only this thread takes them, and only once the child's pid is known.
  // The plug signals stay blocked in every thread of zansim: the plug
  // thread waits for them. The program starts with the mask zansim had.
  sigset_t plug_signals;
  sigemptyset(&plug_signals);
  sigaddset(&plug_signals, SIGUSR1);
  sigaddset(&plug_signals, SIGUSR2);
  sigset_t original_mask;
  pthread_sigmask(SIG_BLOCK, &plug_signals, &original_mask);
  sigset_t forwarded;
  sigemptyset(&forwarded);
  for (int signal_number : kForwarded) sigaddset(&forwarded, signal_number);
  sigset_t parent_mask;
  pthread_sigmask(SIG_BLOCK, &forwarded, &parent_mask);

  zansim::TestbedOptions testbed_options;
  testbed_options.time_scale = options.time_scale;
  testbed_options.memory_limit = options.memory_mb << 20;
  testbed_options.capabilities = options.scatter_gather ? 0x1f : 0x02;
  testbed_options.trace = options.trace;

  std::unique_ptr<zansim::UsbfsTestbed> bed;
  size_t first_camera = SIZE_MAX;
  uint32_t seed = options.seed;
  auto config = [&] {
    zansim::FirmwareConfig c;
    c.seed = seed++;
    if (options.sensor) {
      c.params.width = options.sensor_width;
      c.params.height = options.sensor_height;
    }
    return c;
  };
  // Cameras that can be unplugged by signal, oldest first, and those
  // unplugged, to be plugged in again with the same firmware settings.
  struct Plugged {
    size_t index;
    zansim::FirmwareConfig config;
  };
  std::deque<Plugged> plugged;
  std::deque<zansim::FirmwareConfig> unplugged;
  auto add_camera = [&](const zansim::FirmwareConfig& c, zansim::OpenFault fault) {
    const size_t index = bed->add_camera(c, fault);
    if (options.keep_zlp) bed->set_keep_zero_length_packet(index, true);
    return index;
  };
  try {
    bed = std::make_unique<zansim::UsbfsTestbed>(testbed_options);
    for (unsigned i = 0; i < options.unopenable; ++i) {
      add_camera(config(), zansim::OpenFault::access_denied);
    }
    for (unsigned i = 0; i < options.cameras; ++i) {
      const zansim::FirmwareConfig c = config();
      const size_t index = add_camera(c, zansim::OpenFault::none);
      plugged.push_back(Plugged{index, c});
      if (first_camera == SIZE_MAX) first_camera = index;
    }
    for (unsigned i = 0; i < options.foreign; ++i) {
      bed->add_foreign(0x1209, static_cast<uint16_t>(0x7000 + i));
    }
    if (options.unplug) bed->unplug_after(first_camera, options.unplug_after);
    if (options.silent) bed->set_silent(first_camera, true);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zansim: cannot set up the simulated USB devices: %s\n", error.what());
    return 1;
  }
  // SIGUSR1 unplugs, SIGUSR2 plugs in: a test's hands on the USB cable.
  // Started while the forwarded signals are still blocked, like the
  // testbed's threads: a thread that took one before the child's pid is
  // known would drop it.
  std::mutex plug_mutex;
  bool closing = false;
  std::thread([&] {
    for (;;) {
      int signal_number = 0;
      if (sigwait(&plug_signals, &signal_number) != 0) continue;
      std::lock_guard<std::mutex> lock(plug_mutex);
      if (closing) return;
      try {
        // Cameras that --unplug-after took away can come back too.
        while (!plugged.empty() && bed->stats(plugged.front().index).unplugged) {
          unplugged.push_back(plugged.front().config);
          plugged.pop_front();
        }
        if (signal_number == SIGUSR1 && !plugged.empty()) {
          bed->unplug(plugged.front().index);
          unplugged.push_back(plugged.front().config);
          plugged.pop_front();
        } else if (signal_number == SIGUSR2) {
          zansim::FirmwareConfig c = unplugged.empty() ? config() : unplugged.front();
          if (!unplugged.empty()) unplugged.pop_front();
          plugged.push_back(Plugged{add_camera(c, zansim::OpenFault::none), c});
        }
      } catch (const std::exception& error) {
        std::fprintf(stderr, "zansim: %s\n", error.what());
      }
    }
  }).detach();
  pthread_sigmask(SIG_SETMASK, &parent_mask, nullptr);

  if (options.verbose) {
    for (size_t i = 0; i < bed->device_count(); ++i) {
      const zansim::DeviceInfo info = bed->info(i);
      std::fprintf(stderr, "zansim: %s %04x:%04x %s%s\n", info.sysname.c_str(), info.vendor_id,
                   info.product_id, info.devnode.c_str(),
                   !info.camera             ? " (foreign)"
                   : i < options.unopenable ? " (camera, cannot be opened)"
                                            : " (camera)");
    }
  }

  // Everything the child needs is prepared before fork: the process has
  // threads, so the child only makes system calls until exec.
  std::vector<std::string> environment;
  const std::string preload = zansim::child_ld_preload(std::getenv("LD_PRELOAD"));
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "LD_PRELOAD=", 11) != 0) environment.emplace_back(*entry);
  }
  environment.push_back("LD_PRELOAD=" + preload);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const bool drop_dac = options.unopenable > 0 && geteuid() == 0;
  Program program = find_program(options.command, environment);

  // The child reports a failed exec through this pipe, which closes on a
  // successful one.
  int exec_report[2];
  if (pipe2(exec_report, O_CLOEXEC) != 0) {
    std::perror("zansim: pipe");
    return 1;
  }

  struct sigaction action {};
  action.sa_sigaction = forward_signal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  std::vector<int> handled;
  for (int signal_number : kForwarded) {
    // A signal ignored by whoever started zansim (a background job's SIGINT)
    // stays ignored, and so it is for the program.
    struct sigaction previous {};
    if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
      continue;
    }
    sigaction(signal_number, &action, nullptr);
    handled.push_back(signal_number);
  }

  // Held from fork until the child's pid is known, so that one sent in
  // between waits and is passed on instead of being lost.
  pthread_sigmask(SIG_BLOCK, &forwarded, nullptr);
  const pid_t child = fork();
  if (child == 0) {
    // A signal meant for the program that arrives before exec acts on it.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int signal_number : handled) sigaction(signal_number, &default_action, nullptr);
    pthread_sigmask(SIG_SETMASK, &original_mask, nullptr);
    if (drop_dac && !zansim::drop_dac_override_for_exec()) {
      const char warning[] =
          "zansim: cannot drop CAP_DAC_OVERRIDE; the unopenable camera will open\n";
      ssize_t n = write(STDERR_FILENO, warning, sizeof warning - 1);
      (void)n;
    }
    const int error = run_program(program, envp.data());
    ssize_t n = write(exec_report[1], &error, sizeof error);
    (void)n;
    _exit(error == ENOENT ? 127 : 126);
  }
  if (child > 0) g_child = child;
  pthread_sigmask(SIG_SETMASK, &parent_mask, nullptr);
  close(exec_report[1]);
  if (child < 0) {
    std::perror("zansim: fork");
    return 1;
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

  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      std::perror("zansim: waitpid");
      return 1;
    }
  }
  {
    std::lock_guard<std::mutex> lock(plug_mutex);
    closing = true;
    bed.reset();
  }
  return exit_status_of(status);
}

// SPDX-License-Identifier: MIT
#include "preload.h"

#include <link.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace zansim {

namespace {

// Gets the program running with the umockdev preload mapped. The dynamic loader reads LD_PRELOAD
// only when a program starts, so ensure_preloaded sets it and executes the same binary again.
// ZANSIM_REEXECUTED survives that step and marks the attempt: a second start that still lacks the
// library exits with status 2 instead of looping. tune_for_emulated_usb is independent of this and
// adjusts scheduling.
std::string loaded_object_containing(const char* name) {
  struct Search {
    const char* name;
    std::string found;
  } search{name, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        // A substring test, so a full path or a version suffix still matches.
        if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, s->name) != nullptr) {
          s->found = info->dlpi_name;
          // Non-zero stops the walk, so the first match wins.
          return 1;
        }
        return 0;
      },
      &search);
  return search.found;
}

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool preload_active() { return !loaded_object_containing("libumockdev-preload.so").empty(); }

std::string asan_runtime() { return loaded_object_containing("libasan.so"); }

std::string child_ld_preload(const char* current) {
  std::vector<std::string> entries;
  const std::string asan = asan_runtime();
  if (!asan.empty()) entries.push_back(asan);
  entries.push_back(kPreloadLibrary);
  if (current != nullptr) {
    std::string rest = current;
    size_t start = 0;
    // At start == size the entry is empty and start moves to size + 1, which ends the loop.
    while (start <= rest.size()) {
      // The loader accepts colons and spaces as separators; two in a row give an empty entry,
      // skipped below.
      size_t end = rest.find_first_of(": ", start);
      if (end == std::string::npos) end = rest.size();
      const std::string entry = rest.substr(start, end - start);
      start = end + 1;
      if (entry.empty()) continue;
      bool duplicate = false;
      for (const std::string& kept : entries) {
        // libumockdev-preload.so.0 and /usr/lib/.../libumockdev-preload.so.0
        // are the same library; so are two paths of one ASan runtime.
        if (kept == entry || base_name(kept) == base_name(entry)) duplicate = true;
      }
      if (!duplicate) entries.push_back(entry);
    }
  }
  std::string joined;
  for (const std::string& entry : entries) {
    if (!joined.empty()) joined += ':';
    joined += entry;
  }
  return joined;
}

void ensure_preloaded(int argc, char** argv) {
  (void)argc;
  if (preload_active()) {
    // Children of this program start afresh.
    unsetenv("ZANSIM_REEXECUTED");
    return;
  }
  if (std::getenv("ZANSIM_REEXECUTED") != nullptr) {
    std::fprintf(stderr, "%s: %s did not load; is umockdev installed?\n", argv[0], kPreloadLibrary);
    std::exit(2);
  }
  const std::string preload = child_ld_preload(std::getenv("LD_PRELOAD"));
  setenv("LD_PRELOAD", preload.c_str(), 1);
  setenv("ZANSIM_REEXECUTED", "1", 1);
  // By its own path, so that the process keeps its name (/proc/PID/comm)
  // rather than "exe".
  char self[4096];
  // readlink adds no terminator, so one byte is held back for it.
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    self[length] = '\0';
    execv(self, argv);
  }
  // Reached only if the path could not be read or executed, as a successful execv does not return.
  execv("/proc/self/exe", argv);
  std::perror("re-executing under the umockdev preload");
  std::exit(2);
}

void tune_for_emulated_usb(bool pin) {
  // One nanosecond, because 0 would restore the default slack.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  if (!pin) return;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  // Takes the lowest CPU already allowed, so an inherited restriction holds: with 2 and 3 allowed,
  // it pins to 2.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
    return;
  }
}

}  // namespace zansim

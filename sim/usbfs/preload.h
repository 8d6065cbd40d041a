// SPDX-License-Identifier: MIT
// Running a program under libumockdev-preload, which redirects /sys, /dev
// and the udev netlink socket into the testbed and forwards ioctls on its
// device nodes to the handlers.
#pragma once

#include <string>

namespace zansim {

inline constexpr const char* kPreloadLibrary = "libumockdev-preload.so.0";

// Whether libumockdev-preload is mapped into this process. (umockdev's own
// check stats /sys, looks unmocked before a testbed exists and caches that.)
bool preload_active();

// The path of the ASan runtime this process runs with, or "".
std::string asan_runtime();

// LD_PRELOAD for a child under the preload: this process's ASan runtime first
// (it must come first in the library list), then the preload, then the
// entries of `current` (may be null), none twice.
std::string child_ld_preload(const char* current);

// Re-executes this program under the preload unless it is already active, so
// a test or benchmark binary runs the same from a shell, CTest or a debugger.
// Returns only when the preload is active; exits with a message otherwise.
void ensure_preloaded(int argc, char** argv);

// Less timer slack (the preload ends every ioctl with usleep(0)) and, when
// `pin` is set, this process on one CPU (cross-CPU wake-ups dominate an
// emulated ioctl). Call before any thread starts.
void tune_for_emulated_usb(bool pin);

}  // namespace zansim

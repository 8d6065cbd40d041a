// SPDX-License-Identifier: MIT
// Preloaded into zansim by a test: holds the parent on its first fork(),
// after the child has started and before fork() returns, until SIGTERM is
// pending or the file named by ZANSIM_FORK_HOLD_UNTIL exists. The child can
// then signal zansim inside the window between fork and zansim's knowing the
// child's pid, every time rather than once in a while.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static char marker[4096];

__attribute__((constructor)) static void take_marker(void) {
  // Only zansim is held, not the programs it runs. zansim executes itself
  // again to take on the USB preload, so the setting must survive that: the
  // program's name, not the environment, tells which process is zansim.
  if (strcmp(program_invocation_short_name, "zansim") != 0) return;
  const char* path = getenv("ZANSIM_FORK_HOLD_UNTIL");
  if (path == NULL || strlen(path) >= sizeof marker) return;
  strcpy(marker, path);
}

pid_t fork(void) {
  pid_t (*real_fork)(void) = (pid_t(*)(void))dlsym(RTLD_NEXT, "fork");
  const pid_t child = real_fork();
  if (child <= 0 || marker[0] == '\0') return child;
  // Bounded: ten seconds at most.
  for (int i = 0; i < 10000; ++i) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGTERM) == 1 || access(marker, F_OK) == 0) break;
    const struct timespec tick = {0, 1000000};
    nanosleep(&tick, NULL);
  }
  marker[0] = '\0';
  return child;
}

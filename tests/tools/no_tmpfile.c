/* SPDX-License-Identifier: MIT */
/* Preloaded into zancam by its tests: a file system without unnamed files,
 * where open() with O_TMPFILE fails with EOPNOTSUPP as on FAT or NFS, so
 * that zancam's hidden temporary files are tested too. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>

typedef int (*Open)(const char*, int, ...);
typedef int (*OpenAt)(int, const char*, int, ...);

static int refused(int flags) {
  if ((flags & O_TMPFILE) != O_TMPFILE) return 0;
  errno = EOPNOTSUPP;
  return 1;
}

static mode_t mode_of(int flags, va_list arguments) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t) : 0;
}

#define OPEN(name)                                   \
  int name(const char* path, int flags, ...) {       \
    va_list arguments;                               \
    va_start(arguments, flags);                      \
    const mode_t mode = mode_of(flags, arguments);   \
    va_end(arguments);                               \
    if (refused(flags)) return -1;                   \
    static Open next;                                \
    if (!next) next = (Open)dlsym(RTLD_NEXT, #name); \
    return next(path, flags, mode);                  \
  }
#define OPENAT(name)                                    \
  int name(int dir, const char* path, int flags, ...) { \
    va_list arguments;                                  \
    va_start(arguments, flags);                         \
    const mode_t mode = mode_of(flags, arguments);      \
    va_end(arguments);                                  \
    if (refused(flags)) return -1;                      \
    static OpenAt next;                                 \
    if (!next) next = (OpenAt)dlsym(RTLD_NEXT, #name);  \
    return next(dir, path, flags, mode);                \
  }

OPEN(open)
OPEN(open64)
OPENAT(openat)
OPENAT(openat64)

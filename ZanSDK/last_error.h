// SPDX-License-Identifier: MIT
// Why the most recent call on this thread failed. The transport records the
// outcome of every transfer, the command code its own refusals and short
// answers; zanGetLastError reads it back. Internal to the library.
#ifndef ZANSDK_LAST_ERROR_H
#define ZANSDK_LAST_ERROR_H

#include "sysdep.h"

namespace zansdk_internal {

// Set on every transfer, so inline and plain: __thread, unlike an extern
// thread_local, needs no call to a wrapper that would run its initialiser.
// A plain integer: no constructor, so no allocation and no per-thread setup.
extern __thread LONG last_error_code;

inline void set_last_error(LONG code) noexcept { last_error_code = code; }
inline LONG last_error() noexcept { return last_error_code; }

}  // namespace zansdk_internal

#endif  // ZANSDK_LAST_ERROR_H

// SPDX-License-Identifier: MIT
// Why the most recent call on this thread failed. The transport records the
// outcome of every transfer, the command code its own refusals and short
// answers; zanGetLastError reads it back. Internal to the library.
#ifndef ZANSDK_LAST_ERROR_H
#define ZANSDK_LAST_ERROR_H

#include "sysdep.h"

namespace zansdk_internal {

void set_last_error(LONG code) noexcept;
LONG last_error() noexcept;

}  // namespace zansdk_internal

#endif  // ZANSDK_LAST_ERROR_H

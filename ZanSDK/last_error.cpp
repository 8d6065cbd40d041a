// SPDX-License-Identifier: MIT
// The thread-local cause of the last failed call, and the texts of the codes.
#include "last_error.h"

#include "ZanSDK.h"

// Keeps one outcome per thread, which the transport overwrites on success as well as failure, and
// turns codes into fixed texts without touching that state.
__thread LONG zansdk_internal::last_error_code = 0;

// Reading does not clear the code, so ask on the same thread before its next library call. It can
// be nonzero even after zanOpen returned handles, when another camera failed.
LONG zanGetLastError(void) { return zansdk_internal::last_error(); }

// The texts are string literals: they stay valid for the whole process and must not be freed.
const char* zanGetErrorText(LONG code) {
  switch (code) {
    case ZAN_SUCCESS:
      return "success";
    case ZAN_ERROR_IO:
      return "input/output error";
    case ZAN_ERROR_INVALID_PARAM:
      return "invalid parameter";
    case ZAN_ERROR_ACCESS:
      return "access denied";
    case ZAN_ERROR_NO_DEVICE:
      return "device unplugged";
    case ZAN_ERROR_NOT_FOUND:
      return "not found";
    case ZAN_ERROR_BUSY:
      return "device busy";
    case ZAN_ERROR_TIMEOUT:
      return "time limit reached";
    case ZAN_ERROR_OVERFLOW:
      return "device sent more than was asked for";
    case ZAN_ERROR_PIPE:
      return "endpoint stalled";
    case ZAN_ERROR_INTERRUPTED:
      return "interrupted";
    case ZAN_ERROR_NO_MEM:
      return "out of memory for the transfer";
    case ZAN_ERROR_NOT_SUPPORTED:
      return "not supported";
    case ZAN_ERROR_OTHER:
      return "other USB error";
    // Also what zanSetTimeout reports for a non-null handle missing from the open-handle table.
    case ZAN_ERROR_INVALID_ARGUMENT:
      return "invalid argument: count too large or pointer missing";
    case ZAN_ERROR_INCOMPLETE:
      return "incomplete transfer";
    case ZAN_ERROR_NO_ROOM:
      return "no room to keep another open handle";
    default:
      // Unlisted codes still get a text, never null.
      return "unknown error";
  }
}

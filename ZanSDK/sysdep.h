// SPDX-License-Identifier: MIT
/* Platform types and the two bulk transfer calls of libzansdk.
 *
 * The camera command code is written only against this header: another
 * platform layer (or a test transport) supplies WriteFile and ReadFile
 * without any change to it. Usable from C99 and C++. */
#ifndef ZANSDK_SYSDEP_H
#define ZANSDK_SYSDEP_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define ZANSDK_API __attribute__((visibility("default")))
#else
#define ZANSDK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque to the host; on Linux an open libusb device handle from zanOpen. */
typedef void* HANDLE;
/* One byte: false is 0, true is 1. */
typedef uint8_t BOOL;
typedef uint8_t BYTE;
typedef uint8_t UCHAR;
typedef uint16_t USHORT;
/* Fixed widths on every platform (never `long`). */
typedef int32_t LONG;
typedef uint32_t ULONG;

/** Sends `length` bytes from `packet` on bulk OUT endpoint 0x01 in one
 * transfer, within the handle's time limit (none unless zanSetTimeout set
 * one).
 *
 * `*transferred` is set to 0 first and then to the number of bytes moved;
 * `dummy` is ignored. Returns 1 on success, 0 on any USB failure and, without
 * making a transfer, when `length` exceeds INT32_MAX. */
ZANSDK_API BOOL WriteFile(HANDLE zanHandle, UCHAR* packet, size_t length, ULONG* transferred,
                          void* dummy);

/** Reads at most `length` bytes from bulk IN endpoint 0x82 into `packet`,
 * within the handle's time limit (none unless zanSetTimeout set one; each
 * transfer of a long read gets the whole limit).
 *
 * A long read is made of consecutive bounded bulk transfers into the same
 * buffer (the kernel limits what one transfer may hold); it ends at the first
 * short transfer, like a single transfer ends at a short packet.
 * `*transferred` is set to 0 first and then to the total moved; `dummy` is
 * ignored. Returns 1 on success, 0 on any USB failure (with the bytes moved
 * before it in `*transferred`) and, without making a transfer, when `length`
 * exceeds INT32_MAX. */
ZANSDK_API BOOL ReadFile(HANDLE zanHandle, UCHAR* packet, size_t length, ULONG* transferred,
                         void* dummy);

#ifdef __cplusplus
}
#endif

#endif /* ZANSDK_SYSDEP_H */

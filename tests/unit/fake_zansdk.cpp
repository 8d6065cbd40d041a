// SPDX-License-Identifier: MIT
// A stand-in for libzansdk's C functions, so the C++ layer can be tested for
// what it hands to them and what it makes of their results.
#include "fake_zansdk.hpp"

#include <algorithm>

#include "zan_protocol.h"

FakeCamera fake;

namespace {
HANDLE as_handle(uintptr_t id) { return reinterpret_cast<HANDLE>(id); }
// `failing` is compared with the name by its text, so it has to be spelled exactly like the
// function. Failure is zero in the function's own return type, and success also clears an earlier
// last_error.
template <typename T>
T result_of(const char* function, T success) {
  fake.calls.push_back(function);
  const bool fails = fake.failing == function;
  fake.last_error = fails ? fake.failure_code : ZAN_SUCCESS;
  return fails ? T{0} : success;
}
}  // namespace

void FakeCamera::reset() { *this = FakeCamera{}; }

extern "C" {

// These calls go to time_limits and not to `calls`. A null handle is recorded too but leaves
// limit_now alone, so it does not affect later reads.
ULONG zanSetTimeout(HANDLE handle, ULONG msec) {
  fake.time_limits.emplace_back(reinterpret_cast<uintptr_t>(handle), msec);
  if (handle) fake.limit_now = msec;
  fake.last_error = ZAN_SUCCESS;
  return 1;
}
LONG zanGetLastError(void) { return fake.last_error; }
const char* zanGetErrorText(LONG code) { return code == ZAN_ERROR_PIPE ? "stall" : "other"; }
// With two cameras attached the handles are 0x100 and 0x101. The caller's array must have room for
// `attached` entries, as no size is passed. `failing` has no effect here.
int zanOpen(HANDLE* handles) {
  fake.calls.push_back("zanOpen");
  for (size_t i = 0; i < fake.attached; ++i) handles[i] = as_handle(0x100 + i);
  return static_cast<int>(fake.attached);
}
void zanClose(HANDLE handle) {
  fake.calls.push_back("zanClose");
  fake.closed.push_back(reinterpret_cast<uintptr_t>(handle));
}
LONG zanReset(HANDLE) { return result_of<LONG>("zanReset", 1); }
USHORT zanGetCameraModel(HANDLE) { return result_of<USHORT>("zanGetCameraModel", 0x59); }
ULONG zanSetCameraModel(HANDLE, USHORT) { return result_of<ULONG>("zanSetCameraModel", 1); }
ULONG zanGetFirmwareVersion(HANDLE) {
  return result_of<ULONG>("zanGetFirmwareVersion", 0x01020003);
}
USHORT zanGetBuildNumber(HANDLE) { return result_of<USHORT>("zanGetBuildNumber", 1234); }
void zanDebugInit(void) {}
void zanDebugClose(void) {}
// The arguments are stored before the result is chosen, so a test can check them for a failing
// call as well.
LONG zanClearPixels(HANDLE, USHORT flags, USHORT cam_index) {
  fake.flags = flags;
  fake.cam_index = cam_index;
  return result_of<LONG>("zanClearPixels", 1);
}
LONG zanLatchPixels(HANDLE, USHORT flags, USHORT cam_index, USHORT x, USHORT y, USHORT w, USHORT h,
                    USHORT xbin, USHORT ybin) {
  fake.flags = flags;
  fake.cam_index = cam_index;
  fake.window = {x, y, w, h, xbin, ybin};
  return result_of<LONG>("zanLatchPixels", 1);
}
LONG zanExposePixels(HANDLE, USHORT flags, USHORT cam_index, USHORT x, USHORT y, USHORT w, USHORT h,
                     USHORT xbin, USHORT ybin, ULONG msec) {
  fake.flags = flags;
  fake.cam_index = cam_index;
  fake.window = {x, y, w, h, xbin, ybin};
  fake.msec = msec;
  return result_of<LONG>("zanExposePixels", 1);
}
LONG zanExposePixelsGated(HANDLE, USHORT flags, USHORT cam_index, USHORT x, USHORT y, USHORT w,
                          USHORT h, USHORT xbin, USHORT ybin, ULONG msec) {
  fake.flags = flags;
  fake.cam_index = cam_index;
  fake.window = {x, y, w, h, xbin, ybin};
  fake.msec = msec;
  return result_of<LONG>("zanExposePixelsGated", 1);
}
LONG zanReadPixels(HANDLE, USHORT*, ULONG) { return result_of<LONG>("zanReadPixels", 1); }
// The count stays 0 even when the call succeeds.
BOOL WriteFile(HANDLE, UCHAR*, size_t, ULONG* transferred, void*) {
  *transferred = 0;
  return result_of<BOOL>("WriteFile", 1);
}
// Stale bytes first; then the pixel read: `fake.sent` pixels arrive, each
// holding its own index.
BOOL ReadFile(HANDLE, UCHAR* packet, size_t length, ULONG* transferred, void*) {
  // With 100 stale bytes, stale_per_read at 40 and a length of 64, three reads take 40, 40 and 20,
  // and each one times out. With stale_per_read at 0 the reads take 64 and 36, and both succeed.
  // These reads are counted in stale_reads and not in `calls`.
  if (fake.stale_bytes) {
    const bool slow = fake.stale_per_read != 0 && fake.stale_per_read < length;
    const size_t taken = std::min(slow ? fake.stale_per_read : length, fake.stale_bytes);
    fake.stale_bytes -= taken;
    ++fake.stale_reads;
    *transferred = static_cast<ULONG>(taken);
    fake.last_error = slow ? ZAN_ERROR_TIMEOUT : ZAN_SUCCESS;
    return slow ? 0 : 1;
  }
  // A failure scripted for zanReadPixels also applies to pixel reads made through ReadFile, but
  // only once the stale bytes are gone. It is not logged in `calls`.
  if (fake.failing == "zanReadPixels") {
    *transferred = 0;
    fake.last_error = fake.failure_code;
    return 0;
  }
  // The comparison is strict: with an answer after 1000 ms, a limit of 999 times out and a limit
  // of 1000 does not. A limit of 0 means none, so it is tested first.
  if (fake.limit_now != 0 && fake.limit_now < fake.answer_after_ms) {
    fake.calls.push_back("ReadFile");
    *transferred = 0;
    fake.last_error = ZAN_ERROR_TIMEOUT;
    return 0;
  }
  fake.byte_buffer = packet;
  fake.count = static_cast<ULONG>(length);
  // The length is halved for the comparison because doubling sent_pixels first would overflow at
  // its default of SIZE_MAX. Enough pixels fill the whole request, and fewer give two bytes each.
  const size_t sent = fake.sent_pixels >= length / 2 ? length : fake.sent_pixels * 2;
  // Even bytes hold the low half of the pixel's index and odd bytes the high half, so pixel 300
  // (0x012C) is 2C at byte 600 and 01 at byte 601. The index starts again at 0 with each read.
  for (size_t i = 0; i < sent; ++i) packet[i] = static_cast<UCHAR>(i % 2 ? (i / 2) >> 8 : i / 2);
  *transferred = static_cast<ULONG>(sent);
  return result_of<BOOL>("ReadFile", 1);
}
ULONG zanSetTimer(HANDLE, ULONG msec) {
  fake.msec = msec;
  return result_of<ULONG>("zanSetTimer", 1);
}
ULONG zanGetTimer(HANDLE) { return result_of<ULONG>("zanGetTimer", 77); }
ULONG zanSetCameraParams(HANDLE, USHORT cam_index, t_zanccd_params* params) {
  fake.cam_index = cam_index;
  fake.params = *params;
  return result_of<ULONG>("zanSetCameraParams", 1);
}
ULONG zanGetCameraParams(HANDLE, USHORT cam_index, t_zanccd_params* params) {
  fake.cam_index = cam_index;
  if (fake.failing != "zanGetCameraParams") {
    // The caller's vclk_delay is put back after the copy, so a caller gets its own value there and
    // the stored parameters everywhere else.
    const BYTE kept = params->vclk_delay;  // not in the camera's answer
    *params = fake.params;
    params->vclk_delay = kept;
  }
  return result_of<ULONG>("zanGetCameraParams", 1);
}
ULONG zanSetCooler(HANDLE, UCHAR set_status, USHORT set_temp, UCHAR* ret_status, USHORT* ret_temp) {
  fake.cooler_set = {set_status, set_temp};
  // On failure the two outputs are left untouched, so a caller's own initial values show through.
  if (fake.failing != "zanSetCooler") {
    *ret_status = 1;
    *ret_temp = fake.cooler_temp;
  }
  return result_of<ULONG>("zanSetCooler", 1);
}
// The success value comes from shutter_status, so a test can choose the status the camera reports.
LONG zanSetShutter(HANDLE, USHORT state) {
  fake.shutter_state = state;
  return result_of<LONG>("zanSetShutter", fake.shutter_status);
}
ULONG zanSetTOVRAN(HANDLE, BYTE) { return result_of<ULONG>("zanSetTOVRAN", 1); }
ULONG zanSetSerialPort(HANDLE, USHORT, USHORT, ULONG) {
  return result_of<ULONG>("zanSetSerialPort", 1);
}
// The answer depends on the property, 3 giving 103, so a test can tell which one was asked for.
USHORT zanGetSerialPort(HANDLE, USHORT, USHORT property) {
  return result_of<USHORT>("zanGetSerialPort", static_cast<USHORT>(property + 100));
}
// The bytes are copied, so the caller's buffer may go away. `data` holds just the latest write,
// while serial_messages keeps the flush and count of each one.
ULONG zanWriteSerialPort(HANDLE, USHORT port, USHORT flush, USHORT count, BYTE* data) {
  fake.port = port;
  fake.flush = flush;
  fake.data.assign(data, data + count);
  fake.serial_messages.emplace_back(flush, count);
  return result_of<ULONG>("zanWriteSerialPort", 1);
}
// Only the pointer is kept and the buffer is not filled.
ULONG zanReadSerialPort(HANDLE, USHORT port, USHORT count, BYTE* data) {
  fake.port = port;
  fake.count = count;
  fake.byte_buffer = data;
  return result_of<ULONG>("zanReadSerialPort", 1);
}
ULONG zanWriteEEPROM(HANDLE, USHORT address, USHORT count, BYTE* data, USHORT admin_code) {
  fake.address = address;
  fake.admin_code = admin_code;
  fake.data.assign(data, data + count);
  return result_of<ULONG>("zanWriteEEPROM", 1);
}
ULONG zanReadEEPROM(HANDLE, USHORT address, USHORT count, BYTE* data) {
  fake.address = address;
  fake.count = count;
  fake.byte_buffer = data;
  // Each byte is the low half of its own EEPROM address, so four bytes from 0xFE read FE FF 00 01.
  // A read stitched together from several calls therefore shows a piece in the wrong place.
  for (USHORT i = 0; i < count; ++i) data[i] = static_cast<BYTE>(address + i);
  return result_of<ULONG>("zanReadEEPROM", 1);
}

}  // extern "C"

// Every function of the exported interface, as the command table lists it,
// has a stand-in above: the link fails on one that is missing.
using AnyFunction = void (*)();
// A const array at namespace scope is private to its file by default. Declaring it extern first
// gives it external linkage, so the compiler has to keep it and its references.
extern const AnyFunction kEveryStandIn[];
// Each table row shrinks to the address of its function, and the other columns are dropped. The
// cast gives functions of different signatures one element type, and the addresses are stored here
// without being called.
const AnyFunction kEveryStandIn[] = {
#define ZAN_STAND_IN_ROW(operation, function, ...) reinterpret_cast<AnyFunction>(&function),
#define ZAN_STAND_IN(function) reinterpret_cast<AnyFunction>(&function),
    ZAN_WIRE_COMMANDS(ZAN_STAND_IN_ROW) ZAN_WIRE_OTHER_FUNCTIONS(ZAN_STAND_IN)
#undef ZAN_STAND_IN
#undef ZAN_STAND_IN_ROW
};

// SPDX-License-Identifier: MIT
// The Linux platform layer: bulk transfers, camera discovery and handles on
// libusb-1.0. The only code of the library that calls libusb.
#include <libusb.h>

#include <atomic>
#include <climits>
#include <cstdint>

#include "ZanSDK.h"
#include "last_error.h"

using zansdk_internal::set_last_error;

static_assert(
    ZAN_ERROR_IO == LIBUSB_ERROR_IO && ZAN_ERROR_INVALID_PARAM == LIBUSB_ERROR_INVALID_PARAM &&
        ZAN_ERROR_ACCESS == LIBUSB_ERROR_ACCESS && ZAN_ERROR_NO_DEVICE == LIBUSB_ERROR_NO_DEVICE &&
        ZAN_ERROR_NOT_FOUND == LIBUSB_ERROR_NOT_FOUND && ZAN_ERROR_BUSY == LIBUSB_ERROR_BUSY &&
        ZAN_ERROR_TIMEOUT == LIBUSB_ERROR_TIMEOUT && ZAN_ERROR_OVERFLOW == LIBUSB_ERROR_OVERFLOW &&
        ZAN_ERROR_PIPE == LIBUSB_ERROR_PIPE && ZAN_ERROR_INTERRUPTED == LIBUSB_ERROR_INTERRUPTED &&
        ZAN_ERROR_NO_MEM == LIBUSB_ERROR_NO_MEM &&
        ZAN_ERROR_NOT_SUPPORTED == LIBUSB_ERROR_NOT_SUPPORTED &&
        ZAN_ERROR_OTHER == LIBUSB_ERROR_OTHER,
    "the public error codes are libusb's");

namespace {

// A lock for the few instructions that read or change a setting: unlike
// std::mutex it can neither fail nor throw across the C interface.
class SpinLock {
 public:
  void lock() noexcept {
    while (flag_.test_and_set(std::memory_order_acquire)) {
    }
  }
  void unlock() noexcept { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

class Hold {
 public:
  explicit Hold(SpinLock& lock) noexcept : lock_(lock) { lock_.lock(); }
  ~Hold() { lock_.unlock(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  SpinLock& lock_;
};

constexpr unsigned char kCommandEndpoint = 0x01;  // bulk OUT 1
constexpr unsigned char kReplyEndpoint = 0x82;    // bulk IN 2

// usbfs caps the memory of all transfers in flight (16 MiB by default, shared
// by every device, kernel bookkeeping included), so long reads are made of
// transfers of this size. It is a multiple of every bulk packet size and
// leaves room for three cameras reading at once.
constexpr size_t kReadChunk = ZANSDK_READ_TRANSFER_BYTES;
static_assert(kReadChunk % 1024 == 0, "a transfer of whole packets at every speed");

// Private, so that a host program's own use of libusb does not collide with
// ours; created by the first successful zanOpen and kept for the process.
libusb_context* ctx = nullptr;

// Time limits set with zanSetTimeout. A handle is libusb's own pointer, with
// no room for our data, so limits live in a fixed table keyed by handle; a
// handle without an entry has no limit, as the interface has it by default.
class TimeLimits {
 public:
  static constexpr size_t kSlots = 256;

  unsigned int of(HANDLE handle) {
    Hold hold(lock_);
    const Slot* slot = find(handle);
    return slot ? slot->msec : 0;
  }
  bool set(HANDLE handle, ULONG msec) {
    Hold hold(lock_);
    Slot* slot = find(handle);
    if (msec == 0) {
      if (slot) *slot = Slot{};
      return true;
    }
    if (!slot) slot = find(nullptr);
    if (!slot) return false;
    *slot = Slot{handle, msec};
    return true;
  }
  void forget(HANDLE handle) { set(handle, 0); }

 private:
  struct Slot {
    HANDLE handle = nullptr;
    ULONG msec = 0;
  };
  Slot* find(HANDLE handle) {
    // An empty slot is one with a null handle.
    for (Slot& slot : slots_)
      if (slot.handle == handle) return &slot;
    return nullptr;
  }

  SpinLock lock_;
  Slot slots_[kSlots];
};

TimeLimits time_limits;
// What zanSetTimeout(NULL, msec) asked the next zanOpen to give its handles.
std::atomic<ULONG> default_time_limit{0};

libusb_device_handle* device_handle(HANDLE handle) {
  return static_cast<libusb_device_handle*>(handle);
}

}  // namespace

BOOL WriteFile(HANDLE zanHandle, UCHAR* packet, size_t length, ULONG* transferred, void*) {
  *transferred = 0;
  if (length > static_cast<size_t>(INT_MAX)) {
    set_last_error(ZAN_ERROR_INVALID_ARGUMENT);
    return 0;
  }
  int moved = 0;
  const int result =
      libusb_bulk_transfer(device_handle(zanHandle), kCommandEndpoint, packet,
                           static_cast<int>(length), &moved, time_limits.of(zanHandle));
  if (moved > 0) *transferred = static_cast<ULONG>(moved);
  set_last_error(result);
  return result == 0 ? 1 : 0;
}

BOOL ReadFile(HANDLE zanHandle, UCHAR* packet, size_t length, ULONG* transferred, void*) {
  *transferred = 0;
  if (length > static_cast<size_t>(INT_MAX)) {
    set_last_error(ZAN_ERROR_INVALID_ARGUMENT);
    return 0;
  }
  const unsigned int limit = time_limits.of(zanHandle);
  size_t total = 0;
  // A zero-length read is still one transfer.
  do {
    const size_t asked = length - total < kReadChunk ? length - total : kReadChunk;
    int moved = 0;
    const int result = libusb_bulk_transfer(device_handle(zanHandle), kReplyEndpoint,
                                            packet + total, static_cast<int>(asked), &moved, limit);
    if (moved > 0) total += static_cast<size_t>(moved) < asked ? static_cast<size_t>(moved) : asked;
    *transferred = static_cast<ULONG>(total);
    set_last_error(result);
    if (result != 0) return 0;
    // A short transfer is the camera's end of data, as a short packet is.
    if (static_cast<size_t>(moved) < asked) break;
  } while (total < length);
  return 1;
}

ULONG zanSetTimeout(HANDLE zanHandle, ULONG msec) {
  if (zanHandle == nullptr) {
    default_time_limit.store(msec);
  } else if (!time_limits.set(zanHandle, msec)) {
    set_last_error(ZAN_ERROR_NO_ROOM);
    return 0;
  }
  set_last_error(ZAN_SUCCESS);
  return 1;
}

int zanOpen(HANDLE* zanHandles) {
  if (ctx == nullptr) {
    libusb_context* created = nullptr;
    const int result = libusb_init(&created);
    if (result != 0) {
      set_last_error(result);
      return 0;
    }
    ctx = created;
  }
  libusb_device** devices = nullptr;
  const ssize_t count = libusb_get_device_list(ctx, &devices);
  if (count < 0) {
    set_last_error(static_cast<LONG>(count));
    return 0;
  }
  const ULONG limit = default_time_limit.load();

  // The first camera that could not be opened or did not answer tells the
  // host why a camera it expected is missing or unusable.
  LONG first_error = ZAN_SUCCESS;
  int opened = 0;
  for (ssize_t i = 0; i < count && opened < ZAN_MAX_CAMERAS; ++i) {
    libusb_device_descriptor descriptor{};
    const int result = libusb_get_device_descriptor(devices[i], &descriptor);
    if (result != 0) {
      // The host learns of no handle from a 0, so none may stay open.
      for (int k = 0; k < opened; ++k) {
        time_limits.forget(zanHandles[k]);
        libusb_close(device_handle(zanHandles[k]));
      }
      libusb_free_device_list(devices, 1);
      set_last_error(result);
      return 0;
    }
    if (descriptor.idVendor != ZAN_USB_VENDOR_ID || descriptor.idProduct != ZAN_USB_PRODUCT_ID)
      continue;
    libusb_device_handle* handle = nullptr;
    const int open_result = libusb_open(devices[i], &handle);
    if (open_result != 0) {
      if (first_error == ZAN_SUCCESS) first_error = open_result;
      continue;
    }
    // A limit the host asked for that cannot be kept would leave a handle
    // that may block for ever: such a camera is not handed out.
    if (!time_limits.set(handle, limit)) {
      libusb_close(handle);
      if (first_error == ZAN_SUCCESS) first_error = ZAN_ERROR_NO_ROOM;
      continue;
    }
    // Every opened camera gets one model query; its answer is not needed.
    (void)zanGetCameraModel(handle);
    if (first_error == ZAN_SUCCESS) first_error = zansdk_internal::last_error();
    zanHandles[opened++] = handle;
  }
  libusb_free_device_list(devices, 1);
  set_last_error(first_error);
  return opened;
}

void zanClose(HANDLE zanHandle) {
  time_limits.forget(zanHandle);
  libusb_close(device_handle(zanHandle));
  set_last_error(ZAN_SUCCESS);
}

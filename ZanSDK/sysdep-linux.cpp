// SPDX-License-Identifier: MIT
// The Linux platform layer: bulk transfers, camera discovery and handles on
// libusb-1.0. The only code of the library that calls libusb.
#include <libusb.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <type_traits>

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

// Every handle that zanOpen handed out and zanClose has not closed, with its
// time limit. A handle is libusb's own pointer, with no room for our data, so
// the table is keyed by it: open addressing in a fixed array, no heap. Only
// zanOpen, zanClose and zanSetTimeout change it, one at a time under a spin
// lock; a transfer reads it without one. While no handle has a limit, a
// transfer reads one counter and nothing else; otherwise it probes from the
// handle's hash, at most as many slots as handles have been open at once.
class OpenHandles {
 public:
  // More than the descriptors a process may hold by default, each open
  // handle holding one.
  static constexpr size_t kSlots = 1024;

  // Whether any handle has a limit: while none has, a transfer looks no
  // further.
  bool any_limit() const noexcept { return limited_.load(std::memory_order_relaxed) != 0; }

  // The time limit of a transfer on `handle`; 0, none, for a handle that is
  // not in the table. Asked only while any_limit() holds.
  unsigned int limit_of(HANDLE handle) const noexcept {
    const Slot* slot = find(handle);
    return slot ? slot->msec.load(std::memory_order_relaxed) : 0;
  }

  // A handle zanOpen opened, with the limit it gives; false when the table
  // is full.
  bool add(HANDLE handle, ULONG msec) noexcept {
    Hold hold(lock_);
    // Found only if libusb reused the address of a handle closed behind the
    // library's back: the new handle takes its slot.
    Slot* slot = find(handle);
    for (size_t probe = 0; slot == nullptr && probe < kSlots; ++probe) {
      Slot& here = slots_[(home(handle) + probe) % kSlots];
      if (here.handle.load(std::memory_order_relaxed) != nullptr) continue;
      slot = &here;
      if (probe > longest_probe_.load(std::memory_order_relaxed))
        longest_probe_.store(probe, std::memory_order_relaxed);
    }
    if (slot == nullptr) return false;
    change(*slot, msec);
    // The limit is in place before a reader can find the handle.
    slot->handle.store(handle, std::memory_order_release);
    return true;
  }

  // zanSetTimeout: false for a handle that zanOpen did not hand out or that
  // was closed.
  bool set(HANDLE handle, ULONG msec) noexcept {
    Hold hold(lock_);
    Slot* slot = find(handle);
    if (slot == nullptr) return false;
    change(*slot, msec);
    return true;
  }

  void remove(HANDLE handle) noexcept {
    Hold hold(lock_);
    Slot* slot = find(handle);
    if (slot == nullptr) return;
    change(*slot, 0);
    slot->handle.store(nullptr, std::memory_order_relaxed);
  }

 private:
  struct Slot {
    std::atomic<HANDLE> handle{nullptr};  // null: free
    std::atomic<ULONG> msec{0};
  };

  static size_t home(HANDLE handle) noexcept {
    // Fibonacci hashing: the product's high bits mix every bit of the address.
    const uint64_t product = uint64_t{reinterpret_cast<uintptr_t>(handle)} * 0x9E3779B97F4A7C15u;
    return static_cast<size_t>(product >> 54);  // 10 bits: kSlots
  }
  static_assert(kSlots == size_t{1} << 10, "home() gives 10 bits");

  // A handle sits at most longest_probe_ slots past its home, and the slots
  // between may be free (a handle closed since), so a search looks at all of
  // them rather than stopping at a free one.
  const Slot* find(HANDLE handle) const noexcept {
    if (handle == nullptr) return nullptr;
    const size_t longest = longest_probe_.load(std::memory_order_relaxed);
    size_t index = home(handle);
    for (size_t probe = 0;; ++probe) {
      const Slot& here = slots_[index];
      if (here.handle.load(std::memory_order_acquire) == handle) return &here;
      if (probe == longest) return nullptr;
      index = (index + 1) % kSlots;
    }
  }
  Slot* find(HANDLE handle) noexcept {
    return const_cast<Slot*>(static_cast<const OpenHandles*>(this)->find(handle));
  }

  // Under the lock: a slot's limit, and the count of slots with one.
  void change(Slot& slot, ULONG msec) noexcept {
    const ULONG before = slot.msec.load(std::memory_order_relaxed);
    if (before == 0 && msec != 0) limited_.fetch_add(1, std::memory_order_relaxed);
    if (before != 0 && msec == 0) limited_.fetch_sub(1, std::memory_order_relaxed);
    slot.msec.store(msec, std::memory_order_relaxed);
  }

  SpinLock lock_;
  std::atomic<size_t> limited_{0};        // slots whose limit is not 0
  std::atomic<size_t> longest_probe_{0};  // only grows
  Slot slots_[kSlots];
};

OpenHandles open_handles;
// What zanSetTimeout(NULL, msec) asked the next zanOpen to give its handles.
std::atomic<ULONG> default_time_limit{0};

libusb_device_handle* device_handle(HANDLE handle) {
  return static_cast<libusb_device_handle*>(handle);
}

// libusb stores its count straight into the caller's counter, an int where
// the counter is its unsigned twin: no local count whose address escapes, so
// neither a stack guard nor a copy on the path of every transfer. libusb's
// count is never negative nor more than was asked.
static_assert(std::is_same_v<ULONG, unsigned int>, "a ULONG counter can take libusb's int count");

// One bulk transfer of at most INT_MAX bytes, whose outcome becomes the
// thread's last error; `*transferred` was set to 0 by the caller and ends
// as the bytes moved.
BOOL transfer(HANDLE handle, unsigned char endpoint, UCHAR* data, size_t length, ULONG* transferred,
              unsigned int limit) {
  const int result =
      libusb_bulk_transfer(device_handle(handle), endpoint, data, static_cast<int>(length),
                           reinterpret_cast<int*>(transferred), limit);
  set_last_error(result);
  return result == 0 ? 1 : 0;
}

// A read longer than one transfer may carry: consecutive transfers into the
// same buffer, ending at the first short one. Each count is held to what its
// transfer asked, so that the next one starts inside the buffer whatever
// libusb says.
__attribute__((noinline)) BOOL read_in_chunks(HANDLE handle, UCHAR* packet, size_t length,
                                              ULONG* transferred, unsigned int limit) {
  size_t total = 0;
  do {
    const size_t asked = length - total < kReadChunk ? length - total : kReadChunk;
    ULONG moved = 0;
    const BOOL ok = transfer(handle, kReplyEndpoint, packet + total, asked, &moved, limit);
    total += moved < asked ? moved : asked;
    *transferred = static_cast<ULONG>(total);
    if (!ok) return 0;
    // A short transfer is the camera's end of data, as a short packet is.
    if (moved < asked) break;
  } while (total < length);
  return 1;
}

// A length that one transfer cannot carry: refused without a transfer.
[[gnu::cold, gnu::noinline]] BOOL refuse_length() {
  set_last_error(ZAN_ERROR_INVALID_ARGUMENT);
  return 0;
}

// A transfer while some handle has a limit, and a long read: out of line, so
// that the plain case (a short transfer while no handle has a limit) saves
// no registers and builds no frame. One for each endpoint: with the
// endpoint a constant the compiler folds it into the transfer (one shared
// function took 40 instructions more for the three benchmarked commands).
__attribute__((noinline)) BOOL write_limited(HANDLE handle, UCHAR* packet, size_t length,
                                             ULONG* transferred) {
  return transfer(handle, kCommandEndpoint, packet, length, transferred,
                  open_handles.limit_of(handle));
}

__attribute__((noinline)) BOOL read_limited(HANDLE handle, UCHAR* packet, size_t length,
                                            ULONG* transferred) {
  return transfer(handle, kReplyEndpoint, packet, length, transferred,
                  open_handles.limit_of(handle));
}

__attribute__((noinline)) BOOL read_long(HANDLE handle, UCHAR* packet, size_t length,
                                         ULONG* transferred) {
  if (length > static_cast<size_t>(INT_MAX)) return refuse_length();
  return read_in_chunks(handle, packet, length, transferred,
                        open_handles.any_limit() ? open_handles.limit_of(handle) : 0);
}

}  // namespace

BOOL WriteFile(HANDLE zanHandle, UCHAR* packet, size_t length, ULONG* transferred, void*) {
  *transferred = 0;
  if (length > static_cast<size_t>(INT_MAX)) return refuse_length();
  if (open_handles.any_limit()) return write_limited(zanHandle, packet, length, transferred);
  return transfer(zanHandle, kCommandEndpoint, packet, length, transferred, 0);
}

BOOL ReadFile(HANDLE zanHandle, UCHAR* packet, size_t length, ULONG* transferred, void*) {
  *transferred = 0;
  if (length > kReadChunk) return read_long(zanHandle, packet, length, transferred);
  // A zero-length read is still one transfer.
  if (open_handles.any_limit()) return read_limited(zanHandle, packet, length, transferred);
  return transfer(zanHandle, kReplyEndpoint, packet, length, transferred, 0);
}

ULONG zanSetTimeout(HANDLE zanHandle, ULONG msec) {
  if (zanHandle == nullptr) {
    default_time_limit.store(msec);
  } else if (!open_handles.set(zanHandle, msec)) {
    set_last_error(ZAN_ERROR_INVALID_ARGUMENT);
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
        open_handles.remove(zanHandles[k]);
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
    // A handle the table cannot hold could not keep a time limit, nor take
    // one later: such a camera is not handed out.
    if (!open_handles.add(handle, limit)) {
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
  open_handles.remove(zanHandle);
  libusb_close(device_handle(zanHandle));
  set_last_error(ZAN_SUCCESS);
}

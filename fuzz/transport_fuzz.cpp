// SPDX-License-Identifier: MIT
// Fuzzes the length handling of WriteFile and ReadFile, and zanOpen and
// zanClose on a fuzzed bus, against the libusb test double: fuzzed lengths (around the 4 MiB read
// chunk, up to 40 MiB, and past what one transfer can carry), fuzzed time limits, and for every
// bulk transfer a fuzzed result and count, the count's bytes written into the buffer libusb was
// given. The host buffer ends where the call says it does and AddressSanitizer guards the memory
// before it, so a transfer outside it is a crash; the target checks the counts and causes the
// header promises.
#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/asan_interface.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <vector>

#include "ZanSDK.h"
#include "fake_libusb.h"
#include "promise.h"

namespace {

constexpr size_t kChunk = size_t{4} << 20;  // what the library reads at most per transfer
constexpr size_t kLargest = size_t{40} << 20;

constexpr int kUsbErrors[] = {
    LIBUSB_ERROR_IO,          LIBUSB_ERROR_INVALID_PARAM, LIBUSB_ERROR_ACCESS,
    LIBUSB_ERROR_NO_DEVICE,   LIBUSB_ERROR_NOT_FOUND,     LIBUSB_ERROR_BUSY,
    LIBUSB_ERROR_TIMEOUT,     LIBUSB_ERROR_OVERFLOW,      LIBUSB_ERROR_PIPE,
    LIBUSB_ERROR_INTERRUPTED, LIBUSB_ERROR_NO_MEM,        LIBUSB_ERROR_NOT_SUPPORTED,
    LIBUSB_ERROR_OTHER};

// One allocation for every host buffer: a buffer of n bytes is its last n.
uint8_t* arena() {
  static uint8_t* memory = static_cast<uint8_t*>(std::malloc(kLargest));
  return memory;
}

HANDLE camera = nullptr;

// A fresh bus with one camera, opened: the handle the transfers use.
void open_camera() {
  fakeusb::reset();
  fakeusb::bus().devices.push_back(fakeusb::Device{ZAN_USB_VENDOR_ID, ZAN_USB_PRODUCT_ID});
  HANDLE handles[ZAN_MAX_CAMERAS] = {};
  if (zanOpen(handles) != 1) {
    std::fprintf(stderr, "no camera on the fake bus\n");
    std::abort();
  }
  camera = handles[0];
}

struct Moved {
  int result;
  int count;  // what libusb reported (bytes written into the buffer)
};

class Session {
 public:
  explicit Session(FuzzedDataProvider& input) : input_(input) {}

  void run() {
    for (int step = 0; step < 12 && input_.remaining_bytes() > 0; ++step) {
      switch (input_.ConsumeIntegralInRange(0, 5)) {
        case 0:
          set_limit();
          break;
        case 1:
          transfer(false);
          break;
        case 2:
          discover();
          break;
        default:
          transfer(true);
          break;
      }
    }
    // Back to the default, for the next input.
    PROMISE(zanSetTimeout(camera, 0) == 1);
  }

 private:
  void set_limit() {
    const ULONG msec = input_.ConsumeBool() ? 0 : input_.ConsumeIntegral<ULONG>();
    PROMISE(zanSetTimeout(camera, msec) == 1);
    PROMISE(zanGetLastError() == ZAN_SUCCESS);
    limit_ = msec;
  }

  // zanOpen on a fuzzed bus, then zanClose of what it opened: exactly the
  // openable cameras in list order, at most 20, none left open on a 0.
  void discover() {
    // The bus is replaced: its camera is closed first, and opened anew on
    // a bus of its own after.
    zanClose(camera);
    limit_ = 0;
    fakeusb::reset();
    fakeusb::Bus& bus = fakeusb::bus();
    const int devices = input_.ConsumeIntegralInRange(0, 24);
    for (int i = 0; i < devices; ++i) {
      fakeusb::Device device{ZAN_USB_VENDOR_ID, ZAN_USB_PRODUCT_ID};
      switch (input_.ConsumeIntegralInRange(0, 3)) {
        case 0:
          device.vendor = static_cast<uint16_t>(device.vendor ^ 1);
          break;
        case 1:
          device.product = static_cast<uint16_t>(device.product ^ 1);
          break;
        default:
          break;
      }
      if (input_.ConsumeIntegralInRange(0, 4) == 0)
        device.open_result = input_.PickValueInArray(kUsbErrors);
      if (input_.ConsumeIntegralInRange(0, 31) == 0) device.descriptor_result = LIBUSB_ERROR_IO;
      device.model_reply = input_.ConsumeBytes<uint8_t>(input_.ConsumeIntegralInRange(0, 3));
      bus.devices.push_back(device);
    }
    const int list_error =
        input_.ConsumeIntegralInRange(0, 15) == 0 ? input_.PickValueInArray(kUsbErrors) : 0;
    bus.list_result_override = list_error;

    // What zanOpen must do, device by device in list order.
    std::vector<int> expected;
    bool gave_up = list_error != 0;
    for (int i = 0; i < devices && !gave_up && expected.size() < ZAN_MAX_CAMERAS; ++i) {
      const fakeusb::Device& device = bus.devices[static_cast<size_t>(i)];
      if (device.descriptor_result != 0)
        gave_up = true;
      else if (device.vendor == ZAN_USB_VENDOR_ID && device.product == ZAN_USB_PRODUCT_ID &&
               device.open_result == 0)
        expected.push_back(i);
    }
    if (gave_up) expected.clear();

    HANDLE const unwritten = reinterpret_cast<HANDLE>(&bus);
    HANDLE handles[ZAN_MAX_CAMERAS + 2];
    for (HANDLE& h : handles) h = unwritten;
    const int opened = zanOpen(handles);
    PROMISE(opened == static_cast<int>(expected.size()));
    for (int i = 0; i < opened; ++i)
      PROMISE(fakeusb::device_of(handles[i]) == expected[static_cast<size_t>(i)]);
    // After a descriptor read failed part-way, the array still holds the
    // handles opened before it (closed again); otherwise nothing past the
    // result is written.
    const bool descriptor_failed = gave_up && list_error == 0;
    for (size_t i = static_cast<size_t>(opened); i < std::size(handles); ++i)
      PROMISE(handles[i] == unwritten || (descriptor_failed && i < ZAN_MAX_CAMERAS));
    if (list_error != 0) PROMISE(zanGetLastError() == list_error && bus.open_attempts.empty());
    // Every list handed out is freed once, with its devices.
    PROMISE(bus.frees.size() == static_cast<size_t>(bus.lists_handed_out));
    for (const auto& free : bus.frees) PROMISE(free.was_handed_out && free.unref == 1);
    // A 0 leaves nothing open; otherwise nothing was closed behind the host.
    if (opened == 0) {
      PROMISE(bus.closed.size() == bus.opened.size());
    } else {
      PROMISE(bus.closed.empty());
    }
    // One model query per camera handed out: its command, then its answer.
    for (int i = 0; i < opened; ++i) {
      const std::vector<fakeusb::BulkCall> calls = fakeusb::transfers_on(handles[i]);
      PROMISE(calls.size() == 2 && calls[0].endpoint == 0x01 && calls[1].endpoint == 0x82);
    }
    for (int i = 0; i < opened; ++i) zanClose(handles[i]);
    PROMISE(bus.closed.size() == bus.opened.size() && bus.bad_closes == 0);
    open_camera();
  }

  size_t length() {
    switch (input_.ConsumeIntegralInRange(0, 5)) {
      case 0:
        return input_.ConsumeIntegralInRange<size_t>(0, 64);
      case 1: {  // around a chunk boundary
        const size_t chunks = input_.ConsumeIntegralInRange<size_t>(0, 9);
        const size_t near = chunks * kChunk + input_.ConsumeIntegralInRange<size_t>(0, 4);
        return near >= 2 ? near - 2 : near;
      }
      case 2:
        return input_.ConsumeIntegralInRange<size_t>(0, kLargest);
      case 3:  // past one transfer's signed 32-bit length
        return static_cast<size_t>(INT_MAX) + input_.ConsumeIntegralInRange<size_t>(1, 1000);
      case 4:
        return SIZE_MAX - input_.ConsumeIntegralInRange<size_t>(0, 1000);
      default:
        return input_.ConsumeIntegralInRange<size_t>(0, 3 * kChunk);
    }
  }

  // The outcome of one bulk transfer: mostly a full or a short success,
  // sometimes a failure after any part of it. The bytes land in the buffer.
  fakeusb::BulkOutcome next(const fakeusb::BulkCall& call) {
    fakeusb::BulkOutcome outcome;
    const int kind = input_.ConsumeIntegralInRange(0, 7);
    outcome.result = kind == 0 ? input_.PickValueInArray(kUsbErrors) : 0;
    const int asked = call.length < 0 ? 0 : call.length;
    outcome.transferred = kind <= 4 ? input_.ConsumeIntegralInRange(0, asked) : asked;
    outcome.touch_count = input_.ConsumeIntegralInRange(0, 15) != 0;
    if (outcome.touch_count && outcome.transferred > 0)
      std::memset(call.data, 0xD1, static_cast<size_t>(outcome.transferred));
    moved_.push_back(Moved{outcome.result, outcome.touch_count ? outcome.transferred : 0});
    return outcome;
  }

  void transfer(bool read) {
    const size_t n = length();
    const bool fits = n <= kLargest;
    // A length no buffer here can hold must be refused before any transfer.
    uint8_t* packet = fits ? arena() + (kLargest - n) : arena();
    if (fits) ASAN_POISON_MEMORY_REGION(arena(), kLargest - n);
    fakeusb::bus().bulk.clear();
    moved_.clear();
    fakeusb::bus().source = [this](const fakeusb::BulkCall& call) { return next(call); };
    ULONG transferred = 0xDEADBEEF;
    const BOOL ok =
        read ? ReadFile(camera, packet, n, &transferred, input_.ConsumeBool() ? packet : nullptr)
             : WriteFile(camera, packet, n, &transferred, nullptr);
    fakeusb::bus().source = nullptr;
    if (fits) ASAN_UNPOISON_MEMORY_REGION(arena(), kLargest - n);

    const std::vector<fakeusb::BulkCall>& calls = fakeusb::bus().bulk;
    PROMISE(calls.size() == moved_.size());
    if (n > static_cast<size_t>(INT_MAX)) {
      PROMISE(ok == 0 && transferred == 0 && calls.empty());
      PROMISE(zanGetLastError() == ZAN_ERROR_INVALID_ARGUMENT);
      return;
    }
    PROMISE(fits);
    PROMISE(!calls.empty());
    size_t total = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      const fakeusb::BulkCall& call = calls[i];
      PROMISE(call.handle == camera);
      PROMISE(call.endpoint == (read ? 0x82 : 0x01));
      PROMISE(call.timeout == limit_);
      PROMISE(call.length >= 0);
      // Each transfer continues where the last one ended, inside the buffer.
      PROMISE(call.data == packet + total);
      PROMISE(static_cast<size_t>(call.length) <= n - total);
      if (read) {
        PROMISE(static_cast<size_t>(call.length) <= kChunk);
        // Only the last call may be short, or have failed, or the length be reached.
        PROMISE(call.length != 0 || n == 0);
      } else {
        PROMISE(calls.size() == 1 && static_cast<size_t>(call.length) == n);
      }
      total += static_cast<size_t>(moved_[i].count);
      const bool last = i + 1 == calls.size();
      if (!last) PROMISE(moved_[i].result == 0 && moved_[i].count == call.length);
    }
    PROMISE(total <= n);
    PROMISE(transferred == total);
    const Moved& end = moved_.back();
    PROMISE(ok == (end.result == 0 ? 1 : 0));
    PROMISE(zanGetLastError() == end.result);
    // A successful read stops at the first short transfer or at the length.
    if (read && ok) PROMISE(total == n || end.count < calls.back().length);
    if (read) {
      const size_t most = n == 0 ? 1 : (n + kChunk - 1) / kChunk;
      PROMISE(calls.size() <= most);
    }
  }

  FuzzedDataProvider& input_;
  ULONG limit_ = 0;
  std::vector<Moved> moved_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (arena() == nullptr) std::abort();
  open_camera();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  Session(input).run();
  return 0;
}

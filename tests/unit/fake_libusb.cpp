// SPDX-License-Identifier: MIT
#include "fake_libusb.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace fakeusb {
namespace {

// These definitions take the place of libusb's functions and act on a bus held in memory. A test
// calls reset, fills the bus with devices and perhaps scripted outcomes, runs the library and then
// reads the recorded calls. A libusb_device holds an index into Bus::devices, and a handle points
// to its libusb_device. All of this lives in one World, so device, list and handle pointers are
// valid only until the next reset, while contexts survive it.
struct World {
  Bus bus;
  // A deque does not move its elements when it grows at the end, so device pointers already handed
  // out stay valid when a later list needs more.
  std::deque<libusb_device> device_objects;
  // Lists are kept even after they are freed, so an address is not reused and a freed pointer can
  // still be recognised.
  std::vector<std::unique_ptr<libusb_device*[]>> lists;
};

World& world() {
  static World w;
  return w;
}

// Outlives reset(): the library keeps its context for the life of the process.
std::deque<libusb_context>& contexts() {
  static std::deque<libusb_context> c;
  return c;
}

// Only addresses are compared and `h` is not dereferenced, so null or a stale pointer gives false.
bool is_handle(libusb_device_handle* h) {
  for (auto& mine : world().bus.handles)
    if (&mine == h) return true;
  return false;
}

}  // namespace

void reset() { world() = World{}; }
Bus& bus() { return world().bus; }

// A closed handle still gives its index, because closing marks the entry and leaves it in the
// deque.
int device_of(void* handle) {
  auto* h = static_cast<libusb_device_handle*>(handle);
  if (!is_handle(h)) return -1;
  return h->device->index;
}

std::vector<BulkCall> transfers_on(void* handle) {
  std::vector<BulkCall> out;
  for (const auto& call : world().bus.bulk)
    if (call.handle == handle) out.push_back(call);
  return out;
}

}  // namespace fakeusb

using fakeusb::world;

extern "C" {

// With init_failures at 2, the first two calls fail and the third succeeds, and init_calls counts
// all three.
int libusb_init(libusb_context** ctx) {
  auto& b = world().bus;
  ++b.init_calls;
  if (b.init_failures > 0) {
    --b.init_failures;
    return LIBUSB_ERROR_OTHER;
  }
  if (ctx != nullptr) {
    auto& all = fakeusb::contexts();
    all.push_back(libusb_context{static_cast<int>(all.size())});
    *ctx = &all.back();
    b.contexts_created.push_back(*ctx);
  }
  return 0;
}

ssize_t libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
  auto& w = world();
  auto& b = w.bus;
  b.list_contexts.push_back(ctx);
  // The override returns before `*list` is written, so the caller's pointer stays as it was.
  if (b.list_result_override != 0) return b.list_result_override;
  const std::size_t n = b.devices.size();
  // Objects are only added, so a device has the same pointer in each list until reset.
  while (w.device_objects.size() < n)
    w.device_objects.push_back(libusb_device{static_cast<int>(w.device_objects.size())});
  // The extra slot holds the null that ends a libusb device list.
  w.lists.emplace_back(new libusb_device*[n + 1]);
  libusb_device** out = w.lists.back().get();
  for (std::size_t i = 0; i < n; ++i) out[i] = &w.device_objects[i];
  out[n] = nullptr;
  *list = out;
  ++b.lists_handed_out;
  return static_cast<ssize_t>(n);
}

void libusb_free_device_list(libusb_device** list, int unref_devices) {
  bool known = false;
  for (auto& l : world().lists) known = known || l.get() == list;
  world().bus.frees.push_back({list, unref_devices, known});
}

int libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc) {
  const auto& d = world().bus.devices.at(static_cast<std::size_t>(dev->index));
  if (d.descriptor_result != 0) return d.descriptor_result;
  std::memset(desc, 0, sizeof *desc);
  desc->bLength = LIBUSB_DT_DEVICE_SIZE;
  desc->bDescriptorType = LIBUSB_DT_DEVICE;
  desc->idVendor = d.vendor;
  desc->idProduct = d.product;
  desc->bNumConfigurations = 1;
  return 0;
}

int libusb_open(libusb_device* dev, libusb_device_handle** dev_handle) {
  auto& b = world().bus;
  const auto& d = b.devices.at(static_cast<std::size_t>(dev->index));
  // The attempt is recorded before the result is looked at, so a refused open appears here but not
  // in `opened`.
  b.open_attempts.push_back(dev->index);
  if (d.open_result != 0) return d.open_result;
  b.handles.push_back(libusb_device_handle{dev, true});
  b.opened.push_back(dev->index);
  *dev_handle = &b.handles.back();
  return 0;
}

void libusb_close(libusb_device_handle* dev_handle) {
  auto& b = world().bus;
  // The order matters: `open` is read only once the pointer is known to be a handle. A second
  // close of the same handle counts as bad.
  if (!fakeusb::is_handle(dev_handle) || !dev_handle->open) {
    ++b.bad_closes;
    return;
  }
  dev_handle->open = false;
  b.closed.push_back(dev_handle);
}

int libusb_bulk_transfer(libusb_device_handle* dev_handle, unsigned char endpoint,
                         unsigned char* data, int length, int* actual_length,
                         unsigned int timeout) {
  auto& b = world().bus;
  fakeusb::BulkCall call{dev_handle, endpoint, data, length, timeout, {}, false};
  const bool known = fakeusb::is_handle(dev_handle);
  call.handle_was_open = known && dev_handle->open;
  // Only small OUT messages are copied; the transport tests pass huge lengths.
  if ((endpoint & LIBUSB_ENDPOINT_IN) == 0 && length > 0 && length <= 4096)
    call.sent.assign(data, data + length);
  // The call is recorded before its outcome is chosen, so failed transfers are listed too, and
  // `source` below is given this entry.
  b.bulk.push_back(std::move(call));

  // Scripted outcomes are used up first, then `source` decides if it is set, and only then the
  // device's own defaults.
  if (!b.scripted.empty()) {
    fakeusb::BulkOutcome o = b.scripted.front();
    b.scripted.pop_front();
    if (o.touch_count) *actual_length = o.transferred;
    return o.result;
  }
  if (b.source) {
    const fakeusb::BulkOutcome o = b.source(b.bulk.back());
    if (o.touch_count) *actual_length = o.transferred;
    return o.result;
  }
  // Default: the device accepts commands and answers with its model reply.
  if (!known) return LIBUSB_ERROR_NO_DEVICE;
  const auto& d = b.devices.at(static_cast<std::size_t>(dev_handle->device->index));
  if ((endpoint & LIBUSB_ENDPOINT_IN) == 0) {
    if (d.write_result != 0) return d.write_result;
    *actual_length = length;
    return 0;
  }
  if (d.query_result != 0) return d.query_result;
  // The reply is cut to what was asked for: two bytes stored and a length of 1 give 1, and a
  // length of 64 gives 2.
  const int n = std::min<int>(length, static_cast<int>(d.model_reply.size()));
  if (n > 0) std::memcpy(data, d.model_reply.data(), static_cast<std::size_t>(n));
  *actual_length = n;
  return 0;
}

}  // extern "C"

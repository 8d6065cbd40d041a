// The Linux platform layer: bulk transfers, camera discovery and handles on
// libusb-1.0. The only code of the library that calls libusb.
#include <libusb.h>

#include <climits>
#include <cstdint>

#include "ZanSDK.h"

namespace {

constexpr unsigned char kCommandEndpoint = 0x01;  // bulk OUT 1
constexpr unsigned char kReplyEndpoint = 0x82;    // bulk IN 2
constexpr unsigned int kNoTimeout = 0;

// usbfs caps the memory of all transfers in flight (16 MiB by default, shared
// by every device, kernel bookkeeping included), so long reads are made of
// transfers of this size. It is a multiple of every bulk packet size and
// leaves room for three cameras reading at once.
constexpr size_t kReadChunk = size_t{4} << 20;

// Private, so that a host program's own use of libusb does not collide with
// ours; created by the first successful zanOpen and kept for the process.
libusb_context* ctx = nullptr;

libusb_device_handle* device_handle(HANDLE handle) {
  return static_cast<libusb_device_handle*>(handle);
}

}  // namespace

BOOL WriteFile(HANDLE zanHandle, UCHAR* packet, size_t length, ULONG* transferred, void*) {
  *transferred = 0;
  if (length > static_cast<size_t>(INT_MAX)) return 0;
  int moved = 0;
  const int result = libusb_bulk_transfer(device_handle(zanHandle), kCommandEndpoint, packet,
                                          static_cast<int>(length), &moved, kNoTimeout);
  if (moved > 0) *transferred = static_cast<ULONG>(moved);
  return result == 0 ? 1 : 0;
}

BOOL ReadFile(HANDLE zanHandle, UCHAR* packet, size_t length, ULONG* transferred, void*) {
  *transferred = 0;
  if (length > static_cast<size_t>(INT_MAX)) return 0;
  size_t total = 0;
  // A zero-length read is still one transfer.
  do {
    const size_t asked = length - total < kReadChunk ? length - total : kReadChunk;
    int moved = 0;
    const int result =
        libusb_bulk_transfer(device_handle(zanHandle), kReplyEndpoint, packet + total,
                             static_cast<int>(asked), &moved, kNoTimeout);
    if (moved > 0) total += static_cast<size_t>(moved) < asked ? static_cast<size_t>(moved) : asked;
    *transferred = static_cast<ULONG>(total);
    if (result != 0) return 0;
    // A short transfer is the camera's end of data, as a short packet is.
    if (static_cast<size_t>(moved) < asked) break;
  } while (total < length);
  return 1;
}

int zanOpen(HANDLE* zanHandles) {
  if (ctx == nullptr) {
    libusb_context* created = nullptr;
    if (libusb_init(&created) != 0) return 0;
    ctx = created;
  }
  libusb_device** devices = nullptr;
  const ssize_t count = libusb_get_device_list(ctx, &devices);
  if (count < 0) return 0;

  int opened = 0;
  for (ssize_t i = 0; i < count && opened < ZAN_MAX_CAMERAS; ++i) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(devices[i], &descriptor) != 0) {
      // The host learns of no handle from a 0, so none may stay open.
      for (int k = 0; k < opened; ++k) libusb_close(device_handle(zanHandles[k]));
      libusb_free_device_list(devices, 1);
      return 0;
    }
    if (descriptor.idVendor != ZAN_USB_VENDOR_ID || descriptor.idProduct != ZAN_USB_PRODUCT_ID)
      continue;
    libusb_device_handle* handle = nullptr;
    if (libusb_open(devices[i], &handle) != 0) continue;
    // Every opened camera gets one model query; its answer is not needed.
    (void)zanGetCameraModel(handle);
    zanHandles[opened++] = handle;
  }
  libusb_free_device_list(devices, 1);
  return opened;
}

void zanClose(HANDLE zanHandle) { libusb_close(device_handle(zanHandle)); }

// SPDX-License-Identifier: MIT
// Simulated USB devices on the real usbfs path: a umockdev testbed whose
// device nodes answer the usbfs ioctls that libusb-1.0 makes, so an
// unmodified libusb (running under libumockdev-preload) enumerates, opens and
// talks to them as to real hardware. Cameras are driven by their own
// `Firmware`; foreign devices accept every command and never answer.
//
// Every public member is thread-safe. The ioctl handlers run on umockdev's
// worker threads, timed deliveries on a thread of the testbed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "firmware.h"

namespace zansim {

// The identifiers of the camera model the library opens (its build constants).
uint16_t camera_vendor_id();
uint16_t camera_product_id();

// The speed a device's port negotiated: high (480 Mbit/s, 512-byte bulk
// packets), or full (12 Mbit/s, 64-byte packets), as a high-speed device
// shows behind a USB 1.1 hub or a poor cable.
enum class UsbSpeed { high, full };

// How a device sits on the bus.
struct Attachment {
  uint16_t vendor_id = camera_vendor_id();
  uint16_t product_id = camera_product_id();
  UsbSpeed speed = UsbSpeed::high;
};

struct TestbedOptions {
  // What GET_CAPABILITIES reports. The default is a current kernel on xHCI
  // (scatter-gather: libusb submits one URB per transfer); 0x02 alone makes
  // libusb split transfers into 16 KiB URBs with bulk continuation.
  uint32_t capabilities = 0x1f;
  // Memory of all URBs in flight, bookkeeping included, shared by every
  // device like the kernel's usbfs_memory_mb; 0 means no limit.
  size_t memory_limit = size_t{16} << 20;
  // Camera clock speed: 1000 runs a 60 s exposure in 60 ms.
  double time_scale = 1.0;
  // Print every ioctl to stderr.
  bool trace = false;
};

// How opening a device node fails, as libusb reports it.
enum class OpenFault {
  none,
  access_denied,  // node mode 000: LIBUSB_ERROR_ACCESS (see capabilities.h)
  missing_node,   // no node: LIBUSB_ERROR_NO_DEVICE, and libusb drops the device
  not_a_node,     // a directory in its place: LIBUSB_ERROR_IO
};

// Replies altered on their way out (applied when a reply starts to be sent).
struct ReplyFault {
  size_t keep = SIZE_MAX;         // send at most this many bytes of each reply
  size_t extra = 0;               // then append this many junk bytes
  uint64_t replies = UINT64_MAX;  // for this many replies, then stop
};

struct DeviceInfo {
  bool camera = false;
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  UsbSpeed speed = UsbSpeed::high;
  int bus = 1;
  int address = 0;      // 2, 3, ... in the order of adding
  std::string sysname;  // "1-1", "1-2", ...
  std::string syspath;  // "/sys/devices/usb1/1-1"
  std::string devnode;  // "/dev/bus/usb/001/002"
};

// What a device has seen so far.
struct DeviceStats {
  uint64_t opens = 0;          // usbfs clients that connected
  uint64_t out_transfers = 0;  // OUT URBs completed
  uint64_t in_transfers = 0;   // IN URBs completed, with data or not
  uint64_t in_bytes = 0;
  size_t pending_in = 0;  // IN URBs waiting for the device now
  bool unplugged = false;
  // The usbfs client (1, 2, ... over the testbed, in order of connecting)
  // that holds the interface now, 0 for none; and the requests refused with
  // EBUSY because another client held it.
  int claimed_by = 0;
  uint64_t refused_busy = 0;
  uint64_t control_transfers = 0;  // control URBs and USBDEVFS_CONTROL requests
};

class UsbfsTestbed {
 public:
  // Creates the testbed (and sets UMOCKDEV_DIR for this process and its
  // children) with the root hub of bus 1. Only one may exist at a time.
  explicit UsbfsTestbed(TestbedOptions options = {});
  ~UsbfsTestbed();
  UsbfsTestbed(const UsbfsTestbed&) = delete;
  UsbfsTestbed& operator=(const UsbfsTestbed&) = delete;

  // Devices get the next address on bus 1; returns the device's index. A
  // camera carries the library's identifiers unless `attachment` says
  // otherwise. A foreign device has a vendor-specific interface too, and
  // takes every command without ever answering.
  size_t add_camera(FirmwareConfig config = {}, OpenFault fault = OpenFault::none,
                    Attachment attachment = {});
  size_t add_foreign(uint16_t vendor_id, uint16_t product_id, UsbSpeed speed = UsbSpeed::high);

  const TestbedOptions& options() const;
  const SimClock& clock() const;
  std::string root_dir() const;
  size_t device_count() const;
  DeviceInfo info(size_t device) const;
  DeviceStats stats(size_t device) const;
  // The OUT transfers the device received, in order (the last 100000).
  std::vector<std::vector<uint8_t>> out_log(size_t device) const;
  // The device with this bus and address, or SIZE_MAX.
  size_t find(int bus, int address) const;
  // Device indexes in the order libusb_get_device_list returns them: the
  // reverse of the sorted sysfs paths (lexicographic, so 1-2 before 1-19).
  // Unplugged devices are left out.
  std::vector<size_t> libusb_order() const;

  // Runs `body` on the camera's firmware while no transfer touches it.
  void with_firmware(size_t camera, const std::function<void(Firmware&)>& body);

  // ---- Faults ----
  // Gone at once: pending URBs fail with ENODEV, and so does every later
  // submission; a "remove" uevent takes it out of libusb's list.
  void unplug(size_t device);
  // Unplugs after `transfers` more bulk URBs have completed on the device.
  void unplug_after(size_t device, uint64_t transfers);
  // Halts an endpoint (0x01 or 0x82): its URBs fail with EPIPE until the
  // host clears the halt. Answers that fall due on a halted IN endpoint are
  // lost, as the device flushes its endpoint buffer.
  void stall(size_t device, uint8_t endpoint);
  // The firmware still runs, but nothing it answers is ever sent.
  void set_silent(size_t device, bool silent);
  // Falls silent, as set_silent, once it has sent `bytes` more bytes: at the
  // end of the transfer that reaches them, the rest of that answer lost.
  // set_silent(device, false) before then calls it off.
  void silent_after(size_t device, uint64_t bytes);
  void set_reply_fault(size_t device, ReplyFault fault);
  // After an answer of whole 512-byte packets that filled the host's read
  // exactly, the device leaves a zero-length packet on its IN endpoint. By
  // default the next command drops it; kept, it stays until an IN URB takes
  // it, as some hardware keeps it: the first read after the next command
  // then ends with 0 bytes and that command's answer comes with the read
  // after. Halts and unplugs still flush it.
  void set_keep_zero_length_packet(size_t device, bool keep);

  // ---- Observation ----
  size_t in_flight_bytes() const;  // as the memory limit counts them
  size_t peak_in_flight_bytes() const;
  // Polls `condition` until it holds or `timeout` passes; for hotplug effects
  // and "the URB is pending now", which have no completion to wait on.
  static bool eventually(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout = std::chrono::seconds(2));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What the memory limit charges for one URB of `length` bytes: the buffer,
// the kernel's per-URB bookkeeping and, with scatter-gather, one list entry
// per 16 KiB.
size_t urb_memory_charge(size_t length, bool scatter_gather);

}  // namespace zansim

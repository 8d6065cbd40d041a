// SPDX-License-Identifier: MIT
// The testbed's public interface: devices added to the umockdev testbed,
// their faults, and what they have seen. The URBs themselves are handled in
// urb_engine.cpp.
#include "usbfs_testbed.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "testbed_impl.h"
#include "uevents.h"
#include "zansdk_config.h"

namespace zansim {

// Builds a simulated USB bus in a umockdev testbed and gives callers indexes with which to add
// devices, inject faults and read counters. Construction sets up the root hub and then a timer
// thread; add_device() creates the device record, its node, its sysfs entry and lastly the "add"
// event. Ioctls arriving on a node run against the same Device records, so the public methods take
// `mutex` before touching them. Where `testbed_mutex` is needed too, it is taken first. Fault
// setters change flags that the URB engine reads, and several then call pump() so that waiting
// URBs see the change.
uint16_t camera_vendor_id() { return ZAN_USB_VENDOR_ID; }
uint16_t camera_product_id() { return ZAN_USB_PRODUCT_ID; }

namespace {

// A umockdev call that failed becomes an exception with its message.
void throw_if_failed(gboolean ok, GError* error) {
  // The error is consumed here: its message is copied before g_clear_error() frees it, since the
  // exception outlives the GError.
  if (ok) return;
  const std::string message = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  throw std::runtime_error("umockdev: " + message);
}

}  // namespace

UsbfsTestbed::UsbfsTestbed(TestbedOptions options) : impl_(std::make_unique<Impl>(options)) {
  impl_->testbed = umockdev_testbed_new();
  gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
  impl_->root = root;
  g_free(root);
  usbfs::DeviceRecord hub;
  hub.syspath = "/devices/usb1";
  hub.vendor = 0x1d6b;
  hub.product = 0x0002;
  hub.descriptors = usbfs::root_hub_descriptors();
  hub.with_interfaces = false;
  // attach_node() calls mkfifo(), which creates no parent directories, so the bus directory has to
  // exist first.
  g_mkdir_with_parents((impl_->root + "/dev/bus/usb/001").c_str(), 0755);
  // The hub is kept out of `by_index`, so it has no index, is not counted by device_count() and is
  // not found by find().
  Impl::Device& root_hub = impl_->root_hub;
  root_hub.testbed = impl_.get();
  root_hub.root_hub = true;
  root_hub.info.bus = 1;
  root_hub.info.address = 1;
  root_hub.info.vendor_id = hub.vendor;
  root_hub.info.product_id = hub.product;
  root_hub.info.sysname = "usb1";
  root_hub.info.syspath = "/sys/devices/usb1";
  root_hub.info.devnode = "/dev/bus/usb/001/001";
  root_hub.descriptors = hub.descriptors;
  impl_->attach_node(root_hub, OpenFault::none);
  GError* error = nullptr;
  throw_if_failed(
      umockdev_testbed_add_from_string(impl_->testbed, usbfs::device_record(hub).c_str(), &error),
      error);
  // Started last, once everything above that can throw has succeeded: destroying a std::thread
  // that is still joinable would terminate the process.
  impl_->timer = std::thread([this] { impl_->timer_loop(); });
}

UsbfsTestbed::~UsbfsTestbed() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->timer_wake.notify_all();
  // The timer thread works on `impl_`, so it must have ended before the testbed and the devices
  // are released.
  impl_->timer.join();
  g_object_unref(impl_->testbed);
  for (Impl::Device& device : impl_->devices) impl_->detach(device);
  impl_->detach(impl_->root_hub);
}

// For teardown only: URBs are dropped without being completed, and `in_flight` is not adjusted. It
// gives back the client reference taken in client_of() and the duplicate socket made in
// find_socket().
void UsbfsTestbed::Impl::detach(Device& device) {
  if (device.handler != nullptr) g_object_unref(device.handler);
  if (device.fifo >= 0) close(device.fifo);
  device.pending_in.clear();
  for (ClientState& client : device.clients) {
    client.done.clear();
    if (client.object != nullptr) g_object_unref(client.object);
    if (client.socket >= 0) close(client.socket);
  }
}

// The device node: a FIFO whose ioctls the handler answers, or the fault.
void UsbfsTestbed::Impl::attach_node(Device& device, OpenFault fault) {
  const DeviceInfo& info = device.info;
  const std::string path = root + info.devnode;
  switch (fault) {
    case OpenFault::none:
    case OpenFault::access_denied:
      if (mkfifo(path.c_str(), 0666) != 0 && errno != EEXIST) {
        throw std::runtime_error("mkfifo " + path + ": " + std::strerror(errno));
      }
      // The umask cuts the mode given to mkfifo(), so the permissions are set again explicitly.
      chmod(path.c_str(), 0666);
      // Opening a FIFO read-write on Linux succeeds without a peer and keeps a reader present.
      // O_NONBLOCK makes the filling loop below end with an error on a full pipe, where it would
      // otherwise block.
      device.fifo = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (device.fifo < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
      {
        // Full pipe: no POLLOUT until a URB is ready to reap.
        char chunk[usbfs::kPipeChunk] = {};
        // set_ready() later reads one chunk to make room, which raises POLLOUT, and writes one
        // chunk back to take it away. Both must use the same chunk size as this loop.
        while (write(device.fifo, chunk, sizeof chunk) == static_cast<ssize_t>(sizeof chunk)) {
        }
      }
      // Permissions are checked when a file is opened, so our own descriptor keeps working after
      // this; it has to come after the open() above.
      if (fault == OpenFault::access_denied) chmod(path.c_str(), 0);
      break;
    case OpenFault::missing_node:
      break;
    case OpenFault::not_a_node:
      g_mkdir_with_parents(path.c_str(), 0755);
      break;
  }
  if (device.fifo >= 0) {
    GError* error = nullptr;
    device.handler = umockdev_ioctl_base_new();
    // The handlers get the Device's address as user data and cast it back, so a Device must not
    // move in memory once attached.
    g_signal_connect(device.handler, "handle-ioctl", G_CALLBACK(Impl::on_ioctl), &device);
    g_signal_connect(device.handler, "client-connected", G_CALLBACK(Impl::on_connected), &device);
    throw_if_failed(
        umockdev_testbed_attach_ioctl(testbed, info.devnode.c_str(), device.handler, &error),
        error);
  }
}

size_t UsbfsTestbed::Impl::add_device(bool camera, const Attachment& attachment,
                                      FirmwareConfig config, OpenFault fault) {
  const uint16_t vendor = attachment.vendor_id;
  const uint16_t product = attachment.product_id;
  const bool full_speed = attachment.speed == UsbSpeed::full;
  // Held for the whole call, so that adding and remove() do not interleave. `mutex` is taken only
  // for short stretches, because the ioctl handlers need it too.
  std::lock_guard<std::mutex> testbed_lock(testbed_mutex);
  Device* device;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // USB addresses have seven bits. remove() does not give an address back, so unplugged devices
    // still count towards the limit.
    if (next_address > 127) throw std::runtime_error("bus 1 is full");
    devices.emplace_back();
    device = &devices.back();
    device->testbed = this;
    // Taken before the push_back, so the index equals the position in `by_index`. Entries stay
    // there after an unplug, which keeps old indexes valid.
    device->index = by_index.size();
    by_index.push_back(device);
    const int address = next_address++;
    DeviceInfo& info = device->info;
    info.camera = camera;
    info.vendor_id = vendor;
    info.product_id = product;
    info.speed = attachment.speed;
    info.bus = 1;
    info.address = address;
    // The hub has address 1, so ports are numbered one below the address: address 2 becomes "1-1"
    // with node /dev/bus/usb/001/002.
    info.sysname = "1-" + std::to_string(address - 1);
    info.syspath = "/sys/devices/usb1/" + info.sysname;
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", address);
    info.devnode = node;
    device->open_fault = fault;
    usbfs::StringIndexes strings;
    if (camera) {
      device->firmware = std::make_unique<Firmware>(clock, config);
      // In a USB descriptor, string index 0 means that there is no such string.
      strings = {1, 2, 0};
      // A serial number string only where the EEPROM has one.
      if (!usbfs::serial_from_identity(device->firmware->eeprom()).empty()) strings.serial = 3;
    }
    device->max_packet = full_speed ? usbfs::kFullSpeedMaxPacket : usbfs::kMaxPacket;
    device->descriptors = usbfs::device_descriptors(vendor, product, strings, device->max_packet);
  }
  const DeviceInfo& info = device->info;
  // The node comes before the sysfs record and the event, so a program that reacts to "add"
  // already finds the node, or its fault, in place.
  attach_node(*device, fault);
  GError* error = nullptr;
  usbfs::DeviceRecord record;
  record.syspath = "/devices/usb1/" + info.sysname;
  record.address = info.address;
  record.vendor = vendor;
  record.product = product;
  record.descriptors = device->descriptors;
  record.speed_mbps = full_speed ? 12 : 480;
  if (camera) {
    record.manufacturer = usbfs::kCameraManufacturer;
    record.product_name = usbfs::kCameraProduct;
    record.serial = usbfs::serial_from_identity(device->firmware->eeprom());
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Kept for remove(), which has to take the interfaces out before the device itself.
    device->interface_syspaths = usbfs::interface_syspaths(record);
  }
  throw_if_failed(
      umockdev_testbed_add_from_string(testbed, usbfs::device_record(record).c_str(), &error),
      error);
  // Programs already running learn of it as of a plugged-in device; their
  // libusb keeps its device list from these events.
  usbfs::send_uevent(testbed, info.syspath.c_str(), "add");
  return device->index;
}

// The caller must hold `mutex`. The SIZE_MAX that find() returns for no match ends in out_of_range
// here.
UsbfsTestbed::Impl::Device& UsbfsTestbed::Impl::device_at(size_t index) {
  if (index >= by_index.size()) throw std::out_of_range("no such simulated device");
  return *by_index[index];
}

size_t UsbfsTestbed::add_camera(FirmwareConfig config, OpenFault fault, Attachment attachment) {
  return impl_->add_device(true, attachment, config, fault);
}

size_t UsbfsTestbed::add_foreign(uint16_t vendor_id, uint16_t product_id, UsbSpeed speed) {
  return impl_->add_device(false, Attachment{vendor_id, product_id, speed}, {}, OpenFault::none);
}

const TestbedOptions& UsbfsTestbed::options() const { return impl_->options; }
const SimClock& UsbfsTestbed::clock() const { return impl_->clock; }
std::string UsbfsTestbed::root_dir() const { return impl_->root; }

size_t UsbfsTestbed::device_count() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->by_index.size();
}

DeviceInfo UsbfsTestbed::info(size_t device) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->device_at(device).info;
}

DeviceStats UsbfsTestbed::stats(size_t device) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Impl::Device& d = impl_->device_at(device);
  // Two fields are filled in on the copy, from the live state. Client id 0 stands for an unclaimed
  // interface.
  DeviceStats stats = d.stats;
  stats.pending_in = d.pending_in.size();
  stats.claimed_by = d.interface_owner != nullptr ? d.interface_owner->id : 0;
  return stats;
}

std::vector<std::vector<uint8_t>> UsbfsTestbed::out_log(size_t device) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const auto& log = impl_->device_at(device).out_log;
  // A copy, oldest transfer first; submit() drops the oldest entry once the log holds
  // kOutLogLimit.
  return {log.begin(), log.end()};
}

size_t UsbfsTestbed::find(int bus, int address) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (const Impl::Device* device : impl_->by_index) {
    // Unplugged devices are not skipped, so their addresses still match.
    if (device->info.bus == bus && device->info.address == address) return device->index;
  }
  return SIZE_MAX;
}

std::vector<size_t> UsbfsTestbed::libusb_order() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<const Impl::Device*> sorted;
  for (const Impl::Device* device : impl_->by_index) {
    if (!device->removed) sorted.push_back(device);
  }
  std::sort(sorted.begin(), sorted.end(), [](const Impl::Device* a, const Impl::Device* b) {
    // Paths compare as text, in descending order, not by port number: 1-9, 1-2, 1-10, 1-1.
    return a->info.syspath > b->info.syspath;
  });
  std::vector<size_t> order;
  for (const Impl::Device* device : sorted) order.push_back(device->index);
  return order;
}

void UsbfsTestbed::with_firmware(size_t camera, const std::function<void(Firmware&)>& body) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Impl::Device& device = impl_->device_at(camera);
  if (device.firmware == nullptr) throw std::invalid_argument("not a simulated camera");
  // Runs with `mutex` held, and std::mutex is not recursive, so the body must not call testbed
  // methods that lock it. The pump() afterwards delivers any answer the body made ready.
  body(*device.firmware);
  impl_->pump(device);
}

void UsbfsTestbed::unplug(size_t device) {
  Impl::Device* d;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    d = &impl_->device_at(device);
    impl_->disconnect(*d);
  }
  // Called without `mutex`, since remove() takes `testbed_mutex` first and then `mutex`. A
  // repeated unplug does nothing, because disconnect() and remove() each check their own flag.
  impl_->remove(*d);
}

void UsbfsTestbed::unplug_after(size_t device, uint64_t transfers) {
  // Zero is handled apart because complete() decrements before comparing, so a countdown of 0
  // would wrap around. unplug() locks `mutex` itself, hence the call before the lock.
  if (transfers == 0) {
    unplug(device);
    return;
  }
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // complete() counts bulk transfers in both directions, failed ones included, but not control or
  // cancelled ones. With 3, the third such completion disconnects the device.
  impl_->device_at(device).unplug_countdown = transfers;
}

void UsbfsTestbed::stall(size_t device, uint8_t endpoint) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Impl::Device& d = impl_->device_at(device);
  if (endpoint == usbfs::kOutEndpoint) {
    // A flag is enough for OUT: those URBs complete within submit(), so none are waiting. IN URBs
    // may be queued, and halt_in() fails them with EPIPE.
    d.halted_out = true;
  } else if (endpoint == usbfs::kInEndpoint) {
    impl_->halt_in(d);
  } else {
    throw std::invalid_argument("no such endpoint");
  }
}

void UsbfsTestbed::set_silent(size_t device, bool silent) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Impl::Device& d = impl_->device_at(device);
  d.silent = silent;
  // UINT64_MAX means no countdown; ending the silence also cancels one that is running or has run
  // out.
  if (!silent) d.silence_countdown = UINT64_MAX;
  impl_->pump(d);
}

void UsbfsTestbed::silent_after(size_t device, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Impl::Device& d = impl_->device_at(device);
  // complete() subtracts the bytes of each bulk IN transfer and stops at 0: of 1000, a 512-byte
  // transfer leaves 488.
  d.silence_countdown = bytes;
  impl_->pump(d);
}

void UsbfsTestbed::set_keep_zero_length_packet(size_t device, bool keep) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Impl::Device& d = impl_->device_at(device);
  d.keep_zlp = keep;
  // A packet already pending is dropped at once, without waiting for the next OUT transfer to
  // clear it.
  if (!keep) d.zlp_pending = false;
}

void UsbfsTestbed::set_reply_fault(size_t device, ReplyFault fault) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->device_at(device).reply_fault = fault;
}

size_t UsbfsTestbed::in_flight_bytes() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // A URB is charged until it is reaped or its client closes, not merely until it completes. With
  // scatter-gather, a 65536-byte bulk URB counts 400 + 65536 + 4 * 32 = 66064.
  return impl_->in_flight;
}

size_t UsbfsTestbed::peak_in_flight_bytes() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->peak_in_flight;
}

bool UsbfsTestbed::eventually(const std::function<bool()>& condition,
                              std::chrono::milliseconds timeout) {
  const auto deadline = RealClock::now() + timeout;
  // The condition is tested before the deadline, so it runs at least once even with a zero
  // timeout. No lock is held, so it may call the testbed's own methods.
  while (!condition()) {
    if (RealClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zansim

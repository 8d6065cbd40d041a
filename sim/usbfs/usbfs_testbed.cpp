#include "usbfs_testbed.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace zansim {

#ifndef ZANSIM_CAMERA_VENDOR_ID
#define ZANSIM_CAMERA_VENDOR_ID 0x1209
#endif
#ifndef ZANSIM_CAMERA_PRODUCT_ID
#define ZANSIM_CAMERA_PRODUCT_ID 0x0001
#endif

uint16_t camera_vendor_id() { return ZANSIM_CAMERA_VENDOR_ID; }
uint16_t camera_product_id() { return ZANSIM_CAMERA_PRODUCT_ID; }

namespace {

constexpr uint8_t kOutEndpoint = 0x01;
constexpr uint8_t kInEndpoint = 0x82;
constexpr size_t kMaxPacket = 512;
constexpr size_t kPipeChunk = 4096;
constexpr uint32_t kCapScatterGather = USBDEVFS_CAP_BULK_SCATTER_GATHER;
// struct async plus struct urb of the kernel, roughly.
constexpr size_t kUrbBookkeeping = 400;
constexpr size_t kScatterEntry = 32;
constexpr size_t kScatterChunk = 16384;
// A long session keeps the most recent commands only.
constexpr size_t kOutLogLimit = 100000;

// Index of an endpoint in the per-client "disabled for continuation" mask,
// as the kernel numbers bulk streams.
unsigned endpoint_bit(uint8_t endpoint) {
  return (endpoint & 0x0fu) + ((endpoint & 0x80u) ? 16u : 0u);
}

std::string hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value & 0xffffu);
  return text;
}

std::string hex_bytes(const std::vector<uint8_t>& bytes) {
  std::string text;
  char pair[3];
  for (uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02X", b);
    text += pair;
  }
  return text;
}

// Device descriptor, then one configuration with one vendor interface and
// the two bulk endpoints, 512-byte packets (high speed).
std::vector<uint8_t> device_descriptors(uint16_t vendor, uint16_t product) {
  return {
      0x12,
      0x01,
      0x00,
      0x02,
      0x00,
      0x00,
      0x00,
      0x40,  // USB 2.00, class 0, EP0 64
      static_cast<uint8_t>(vendor & 0xff),
      static_cast<uint8_t>(vendor >> 8),
      static_cast<uint8_t>(product & 0xff),
      static_cast<uint8_t>(product >> 8),
      0x00,
      0x01,
      0x00,
      0x00,
      0x00,
      0x01,  // bcdDevice 1.00, no strings
      0x09,
      0x02,
      0x20,
      0x00,
      0x01,
      0x01,
      0x00,
      0x80,
      0x32,  // config 1, 100 mA
      0x09,
      0x04,
      0x00,
      0x00,
      0x02,
      0xff,
      0x00,
      0x00,
      0x00,  // vendor interface
      0x07,
      0x05,
      kOutEndpoint,
      0x02,
      0x00,
      0x02,
      0x00,  // bulk OUT 0x01
      0x07,
      0x05,
      kInEndpoint,
      0x02,
      0x00,
      0x02,
      0x00,  // bulk IN 0x82
  };
}

std::vector<uint8_t> root_hub_descriptors() {
  return {
      0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40, 0x6b, 0x1d, 0x02, 0x00, 0x01, 0x06, 0x00,
      0x00, 0x00, 0x01, 0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xe0, 0x00, 0x09, 0x04, 0x00,
      0x00, 0x01, 0x09, 0x00, 0x00, 0x00, 0x07, 0x05, 0x81, 0x03, 0x04, 0x00, 0x0c,
  };
}

std::string device_record(const std::string& syspath, int bus, int address, uint16_t vendor,
                          uint16_t product, const std::vector<uint8_t>& descriptors, int maxchild) {
  char busnum[8], devnum[8];
  std::snprintf(busnum, sizeof busnum, "%03d", bus);
  std::snprintf(devnum, sizeof devnum, "%03d", address);
  const int minor = (bus - 1) * 128 + (address - 1);
  char product_property[32];
  std::snprintf(product_property, sizeof product_property, "%x/%x/100", vendor, product);
  std::string r;
  r += "P: " + syspath + "\n";
  r += "E: SUBSYSTEM=usb\n";
  r += "E: DEVTYPE=usb_device\n";
  r += std::string("E: DEVNAME=/dev/bus/usb/") + busnum + "/" + devnum + "\n";
  r += std::string("E: BUSNUM=") + busnum + "\n";
  r += std::string("E: DEVNUM=") + devnum + "\n";
  r += std::string("E: PRODUCT=") + product_property + "\n";
  r += "E: TYPE=0/0/0\n";
  r += "E: MAJOR=189\n";
  r += "E: MINOR=" + std::to_string(minor) + "\n";
  r += "A: busnum=" + std::to_string(bus) + "\\n\n";
  r += "A: devnum=" + std::to_string(address) + "\\n\n";
  r += "A: speed=480\\n\n";
  r += "A: bConfigurationValue=1\\n\n";
  r += "A: bNumConfigurations=1\\n\n";
  r += "A: idVendor=" + hex4(vendor) + "\\n\n";
  r += "A: idProduct=" + hex4(product) + "\\n\n";
  r += "A: dev=189:" + std::to_string(minor) + "\\n\n";
  r += "A: maxchild=" + std::to_string(maxchild) + "\\n\n";
  r += "H: descriptors=" + hex_bytes(descriptors) + "\n";
  return r;
}

struct Device;
struct ClientState;

struct Urb {
  UMockdevIoctlData* data = nullptr;  // the client's usbdevfs_urb, kept until reaped
  ClientState* client = nullptr;
  gulong client_addr = 0;
  uint8_t endpoint = 0;
  uint32_t flags = 0;
  size_t length = 0;
  size_t charge = 0;
  int status = 0;
  size_t actual = 0;
  std::vector<uint8_t> in_data;  // copied into the client's buffer at reap

  ~Urb() {
    if (data != nullptr) umockdev_ioctl_data_unref(data);
  }
};

struct ClientState {
  Device* device = nullptr;
  UMockdevIoctlClient* object = nullptr;  // referenced, to see it disconnect
  int id = 0;
  bool closed = false;
  std::deque<std::unique_ptr<Urb>> done;
  uint32_t disabled_endpoints = 0;  // after an error, refuse continuations
};

struct Device {
  UsbfsTestbed::Impl* testbed = nullptr;
  size_t index = 0;
  DeviceInfo info;
  OpenFault open_fault = OpenFault::none;
  std::unique_ptr<Firmware> firmware;  // null for a foreign device
  UMockdevIoctlBase* handler = nullptr;
  int fifo = -1;
  bool fifo_ready = false;
  std::list<ClientState> clients;
  std::deque<std::unique_ptr<Urb>> pending_in;
  size_t done_count = 0;

  bool gone = false;
  bool removed = false;
  bool halted_out = false;
  bool halted_in = false;
  bool silent = false;
  ReplyFault reply_fault;
  bool zlp_pending = false;                     // the answer just sent ended on a URB boundary
  std::optional<std::vector<uint8_t>> current;  // the answer in delivery
  size_t current_offset = 0;                    // bytes of it already sent
  uint64_t unplug_countdown = UINT64_MAX;
  std::optional<RealClock::time_point> wake_at;

  DeviceStats stats;
  std::deque<std::vector<uint8_t>> out_log;
};

}  // namespace

struct UsbfsTestbed::Impl {
  TestbedOptions options;
  SimClock clock;
  UMockdevTestbed* testbed = nullptr;
  std::string root;
  std::mutex testbed_mutex;  // umockdev calls on the testbed object

  mutable std::mutex mutex;  // everything below, and every Device
  std::condition_variable timer_wake;
  std::list<Device> devices;
  std::vector<Device*> by_index;
  std::deque<Device*> removals;
  int next_address = 2;
  int next_client = 1;
  size_t in_flight = 0;
  size_t peak_in_flight = 0;
  bool stopping = false;
  std::thread timer;

  explicit Impl(TestbedOptions opts) : options(opts), clock(opts.time_scale) {}

  void trace(const Device& device, const char* format, ...) const
      __attribute__((format(printf, 3, 4)));

  // ---- readiness: the node is a FIFO kept full; a free slot is POLLOUT ----
  void set_ready(Device& device, bool ready) {
    if (device.fifo < 0 || device.fifo_ready == ready) return;
    char chunk[kPipeChunk] = {};
    ssize_t n =
        ready ? read(device.fifo, chunk, sizeof chunk) : write(device.fifo, chunk, sizeof chunk);
    (void)n;
    device.fifo_ready = ready;
  }

  void add_done(Device& device, std::unique_ptr<Urb> urb) {
    ClientState* client = urb->client;
    client->done.push_back(std::move(urb));
    if (device.done_count++ == 0) set_ready(device, true);
  }

  std::unique_ptr<Urb> take_done(Device& device, ClientState& client) {
    if (client.done.empty()) return nullptr;
    std::unique_ptr<Urb> urb = std::move(client.done.front());
    client.done.pop_front();
    if (--device.done_count == 0) set_ready(device, false);
    in_flight -= urb->charge;
    return urb;
  }

  // Marks a URB complete; errors on a bulk endpoint cancel the client's
  // queued continuation URBs there, as the kernel does.
  void complete(Device& device, std::unique_ptr<Urb> urb, int status, size_t actual) {
    urb->status = status;
    urb->actual = actual;
    const uint8_t endpoint = urb->endpoint;
    ClientState* client = urb->client;
    const bool cancelled = status == -ECONNRESET || status == -ENOENT;
    if (endpoint & 0x80) {
      ++device.stats.in_transfers;
      device.stats.in_bytes += actual;
    } else {
      ++device.stats.out_transfers;
    }
    trace(device, "complete ep=0x%02x status=%d actual=%zu", endpoint, status, actual);
    add_done(device, std::move(urb));
    if (status < 0 && !cancelled && !device.gone) {
      client->disabled_endpoints |= 1u << endpoint_bit(endpoint);
      for (auto it = device.pending_in.begin(); it != device.pending_in.end();) {
        if ((*it)->client == client && (*it)->endpoint == endpoint &&
            ((*it)->flags & USBDEVFS_URB_BULK_CONTINUATION)) {
          std::unique_ptr<Urb> queued = std::move(*it);
          it = device.pending_in.erase(it);
          complete(device, std::move(queued), -ECONNRESET, 0);
        } else {
          ++it;
        }
      }
    }
    if (!cancelled && !device.gone && device.unplug_countdown != UINT64_MAX &&
        --device.unplug_countdown == 0) {
      disconnect(device);
      removals.push_back(&device);
      timer_wake.notify_all();
    }
  }

  // The electrical part of an unplug; the sysfs part follows in remove().
  void disconnect(Device& device) {
    if (device.gone) return;
    device.gone = true;
    device.stats.unplugged = true;
    device.wake_at.reset();
    trace(device, "unplugged");
    while (!device.pending_in.empty()) {
      std::unique_ptr<Urb> urb = std::move(device.pending_in.front());
      device.pending_in.pop_front();
      complete(device, std::move(urb), -ENODEV, 0);
    }
  }

  void remove(Device& device) {
    std::lock_guard<std::mutex> testbed_lock(testbed_mutex);
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (device.removed) return;
      device.removed = true;
    }
    umockdev_testbed_uevent(testbed, device.info.syspath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed, device.info.syspath.c_str());
  }

  // The answer that is ready first moves out of the firmware's queue: from
  // here on it is in delivery and the firmware no longer owns it.
  bool take_next_answer(Device& device) {
    std::deque<InMessage>& queue = device.firmware->in_queue();
    if (queue.empty()) return false;
    if (queue.front().ready > RealClock::now()) {
      if (!device.wake_at || *device.wake_at != queue.front().ready) {
        device.wake_at = queue.front().ready;
        timer_wake.notify_all();
      }
      return false;
    }
    device.current = std::move(queue.front().bytes);
    device.current_offset = 0;
    queue.pop_front();
    ReplyFault& fault = device.reply_fault;
    if (fault.replies != 0 && (fault.keep != SIZE_MAX || fault.extra != 0)) {
      --fault.replies;
      if (device.current->size() > fault.keep) device.current->resize(fault.keep);
      device.current->insert(device.current->end(), fault.extra, 0xEE);
    }
    return true;
  }

  // A halted IN endpoint loses what fell due while it was halted, as the
  // device flushes its endpoint buffer.
  void drop_ready_answers(Device& device) {
    device.current.reset();
    device.zlp_pending = false;
    if (device.firmware == nullptr) return;
    std::deque<InMessage>& queue = device.firmware->in_queue();
    const RealClock::time_point now = RealClock::now();
    while (!queue.empty() && queue.front().ready <= now) queue.pop_front();
  }

  // usbfs drops the URBs of a file when it is closed; a process that died
  // in a read must not take the next answer with it.
  void forget_closed_clients(Device& device) {
    for (ClientState& client : device.clients) {
      if (client.closed || umockdev_ioctl_client_get_connected(client.object)) continue;
      client.closed = true;
      trace(device, "client %d gone", client.id);
      for (auto it = device.pending_in.begin(); it != device.pending_in.end();) {
        if ((*it)->client == &client) {
          in_flight -= (*it)->charge;
          it = device.pending_in.erase(it);
        } else {
          ++it;
        }
      }
      while (!client.done.empty()) take_done(device, client);
    }
  }

  // Moves ready firmware answers into the pending IN URBs.
  void pump(Device& device) {
    if (device.firmware == nullptr || device.gone) return;
    forget_closed_clients(device);
    if (device.silent) {
      device.firmware->in_queue().clear();
      device.current.reset();
      device.zlp_pending = false;
      return;
    }
    device.wake_at.reset();
    while (!device.pending_in.empty() && !device.halted_in) {
      if (device.zlp_pending) {
        std::unique_ptr<Urb> zlp = std::move(device.pending_in.front());
        device.pending_in.pop_front();
        device.zlp_pending = false;
        const bool error = zlp->length != 0 && (zlp->flags & USBDEVFS_URB_SHORT_NOT_OK);
        complete(device, std::move(zlp), error ? -EREMOTEIO : 0, 0);
        continue;
      }
      if (!device.current && !take_next_answer(device)) return;
      const std::vector<uint8_t>& message = *device.current;
      std::unique_ptr<Urb> urb = std::move(device.pending_in.front());
      device.pending_in.pop_front();
      const size_t remaining = message.size() - device.current_offset;
      const uint8_t* from = message.data() + device.current_offset;
      if (remaining <= urb->length) {
        // The rest fits and ends in a short packet. An answer of whole
        // packets that ends exactly at the end of this URB ends in a
        // zero-length packet, which only a host that goes on reading
        // receives: a host that asked for exactly this much sends its next
        // command instead, and a new command makes the camera forget it.
        urb->in_data.assign(from, from + remaining);
        const bool exact = remaining == urb->length && remaining != 0;
        device.zlp_pending = exact && message.size() % kMaxPacket == 0;
        device.current.reset();
        const bool short_error =
            !exact && remaining < urb->length && (urb->flags & USBDEVFS_URB_SHORT_NOT_OK);
        complete(device, std::move(urb), short_error ? -EREMOTEIO : 0, remaining);
      } else if (urb->length % kMaxPacket != 0) {
        // The device sent a packet the buffer cannot hold: babble. That
        // packet is lost; the rest of the answer waits.
        const size_t consumed = std::min(remaining, (urb->length / kMaxPacket + 1) * kMaxPacket);
        urb->in_data.assign(from, from + urb->length);
        device.current_offset += consumed;
        if (device.current_offset >= message.size()) device.current.reset();
        const size_t length = urb->length;
        complete(device, std::move(urb), -EOVERFLOW, length);
      } else {
        urb->in_data.assign(from, from + urb->length);
        device.current_offset += urb->length;
        const size_t length = urb->length;
        complete(device, std::move(urb), 0, length);
      }
      if (device.gone) return;
    }
  }

  void timer_loop() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
      if (!removals.empty()) {
        Device* device = removals.front();
        removals.pop_front();
        lock.unlock();
        remove(*device);
        lock.lock();
        continue;
      }
      std::optional<RealClock::time_point> next;
      for (Device& device : devices) {
        if (device.wake_at && (!next || *device.wake_at < *next)) next = device.wake_at;
      }
      if (!next) {
        timer_wake.wait(lock);
        continue;
      }
      if (*next > RealClock::now()) {
        timer_wake.wait_until(lock, *next);
        continue;
      }
      const RealClock::time_point now = RealClock::now();
      for (Device& device : devices) {
        if (device.wake_at && *device.wake_at <= now) {
          device.wake_at.reset();
          pump(device);
        }
      }
    }
  }

  ClientState& client_of(Device& device, UMockdevIoctlClient* client) {
    auto* state = static_cast<ClientState*>(g_object_get_data(G_OBJECT(client), "zansim-client"));
    if (state != nullptr) return *state;
    device.clients.emplace_back();
    state = &device.clients.back();
    state->device = &device;
    state->object = UMOCKDEV_IOCTL_CLIENT(g_object_ref(client));
    state->id = next_client++;
    ++device.stats.opens;
    g_object_set_data(G_OBJECT(client), "zansim-client", state);
    trace(device, "client %d connected", state->id);
    return *state;
  }

  static gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto* device = static_cast<Device*>(user);
    device->testbed->handle(*device, client);
    return TRUE;
  }

  void handle(Device& device, UMockdevIoctlClient* client);
  void submit(Device& device, ClientState& state, UMockdevIoctlClient* client,
              UMockdevIoctlData* arg);
  void reap(Device& device, ClientState& state, UMockdevIoctlClient* client,
            UMockdevIoctlData* arg);
};

void UsbfsTestbed::Impl::trace(const Device& device, const char* format, ...) const {
  if (!options.trace) return;
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fprintf(stderr, "zansim %s: %s\n", device.info.sysname.c_str(), text);
}

void UsbfsTestbed::Impl::handle(Device& device, UMockdevIoctlClient* client) {
  const gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  ClientState* state;
  {
    std::lock_guard<std::mutex> lock(mutex);
    state = &client_of(device, client);
  }
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      GError* error = nullptr;
      UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), &error);
      if (caps == nullptr) {
        g_clear_error(&error);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
      }
      const uint32_t value = options.capabilities;
      std::memcpy(caps->data, &value, sizeof value);
      umockdev_ioctl_client_complete(client, 0, 0);
      umockdev_ioctl_data_unref(caps);
      return;
    }
    case USBDEVFS_SUBMITURB:
      submit(device, *state, client, arg);
      return;
    case USBDEVFS_REAPURBNDELAY:
      reap(device, *state, client, arg);
      return;
    case USBDEVFS_DISCARDURB: {
      gulong address = 0;
      std::memcpy(&address, arg->data,
                  std::min<size_t>(sizeof address, static_cast<size_t>(arg->data_len)));
      std::lock_guard<std::mutex> lock(mutex);
      for (auto it = device.pending_in.begin(); it != device.pending_in.end(); ++it) {
        if ((*it)->client == state && (*it)->client_addr == address) {
          std::unique_ptr<Urb> urb = std::move(*it);
          device.pending_in.erase(it);
          complete(device, std::move(urb), -ECONNRESET, 0);
          umockdev_ioctl_client_complete(client, 0, 0);
          return;
        }
      }
      // Already complete: libusb then expects to reap it.
      umockdev_ioctl_client_complete(client, -1, EINVAL);
      return;
    }
    case USBDEVFS_CLEAR_HALT: {
      GError* error = nullptr;
      UMockdevIoctlData* ep = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), &error);
      if (ep == nullptr) {
        g_clear_error(&error);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
      }
      unsigned endpoint = 0;
      std::memcpy(&endpoint, ep->data, sizeof endpoint);
      {
        std::lock_guard<std::mutex> lock(mutex);
        trace(device, "clear halt ep=0x%02x", endpoint);
        if (device.gone) {
          umockdev_ioctl_client_complete(client, -1, ENODEV);
        } else if (endpoint == kInEndpoint || endpoint == kOutEndpoint) {
          if (endpoint == kInEndpoint && device.halted_in) drop_ready_answers(device);
          (endpoint == kInEndpoint ? device.halted_in : device.halted_out) = false;
          state->disabled_endpoints &= ~(1u << endpoint_bit(static_cast<uint8_t>(endpoint)));
          umockdev_ioctl_client_complete(client, 0, 0);
          pump(device);
        } else {
          umockdev_ioctl_client_complete(client, -1, ENOENT);
        }
      }
      umockdev_ioctl_data_unref(ep);
      return;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_RESET:
    case USBDEVFS_RESETEP: {
      bool gone;
      {
        std::lock_guard<std::mutex> lock(mutex);
        gone = device.gone;
      }
      if (gone) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
      } else {
        umockdev_ioctl_client_complete(client, 0, 0);
      }
      return;
    }
    case USBDEVFS_GETDRIVER:
      umockdev_ioctl_client_complete(client, -1, ENODATA);
      return;
    case USBDEVFS_CONTROL:
      umockdev_ioctl_client_complete(client, -1, EPIPE);
      return;
    default:
      umockdev_ioctl_client_complete(client, -1, ENOTTY);
      return;
  }
}

void UsbfsTestbed::Impl::submit(Device& device, ClientState& state, UMockdevIoctlClient* client,
                                UMockdevIoctlData* arg) {
  GError* error = nullptr;
  UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
  if (data == nullptr) {
    g_clear_error(&error);
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return;
  }
  auto urb = std::make_unique<Urb>();
  urb->data = data;
  urb->client = &state;
  urb->client_addr = data->client_addr;
  usbdevfs_urb header;
  std::memcpy(&header, data->data, sizeof header);
  urb->endpoint = header.endpoint;
  urb->flags = header.flags;
  const bool is_in = (header.endpoint & 0x80) != 0;

  if (header.type != USBDEVFS_URB_TYPE_BULK || header.buffer_length < 0 ||
      (header.endpoint != kInEndpoint && header.endpoint != kOutEndpoint)) {
    const int code =
        header.endpoint != kInEndpoint && header.endpoint != kOutEndpoint ? ENOENT : EINVAL;
    umockdev_ioctl_client_complete(client, -1, code);
    return;
  }
  urb->length = static_cast<size_t>(header.buffer_length);

  // The command bytes are only reachable while the client waits in this
  // ioctl, so they are copied now.
  std::vector<uint8_t> out_bytes;
  if (!is_in && urb->length > 0) {
    UMockdevIoctlData* buffer =
        umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_urb, buffer), urb->length, &error);
    if (buffer == nullptr) {
      g_clear_error(&error);
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return;
    }
    out_bytes.assign(buffer->data, buffer->data + urb->length);
    umockdev_ioctl_data_unref(buffer);
  }

  std::lock_guard<std::mutex> lock(mutex);
  trace(device, "submit ep=0x%02x len=%zu flags=0x%x", urb->endpoint, urb->length, urb->flags);
  if (device.gone) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return;
  }
  const uint32_t bit = 1u << endpoint_bit(urb->endpoint);
  if (urb->flags & USBDEVFS_URB_BULK_CONTINUATION) {
    if (state.disabled_endpoints & bit) {
      umockdev_ioctl_client_complete(client, -1, EREMOTEIO);
      return;
    }
  } else {
    state.disabled_endpoints &= ~bit;
  }
  urb->charge = urb_memory_charge(urb->length, (options.capabilities & kCapScatterGather) != 0);
  if (options.memory_limit != 0 && in_flight + urb->charge > options.memory_limit) {
    trace(device, "submit refused: %zu bytes in flight", in_flight);
    umockdev_ioctl_client_complete(client, -1, ENOMEM);
    return;
  }
  in_flight += urb->charge;
  peak_in_flight = std::max(peak_in_flight, in_flight);
  umockdev_ioctl_client_complete(client, 0, 0);

  if (is_in) {
    if (device.halted_in) {
      complete(device, std::move(urb), -EPIPE, 0);
      return;
    }
    device.pending_in.push_back(std::move(urb));
    pump(device);
    return;
  }
  if (device.halted_out) {
    complete(device, std::move(urb), -EPIPE, 0);
    return;
  }
  device.zlp_pending = false;
  if (device.out_log.size() == kOutLogLimit) device.out_log.pop_front();
  device.out_log.push_back(out_bytes);
  if (device.firmware != nullptr) {
    device.firmware->on_out(out_bytes.data(), out_bytes.size());
  }
  const size_t length = urb->length;
  complete(device, std::move(urb), 0, length);
  pump(device);
}

void UsbfsTestbed::Impl::reap(Device& device, ClientState& state, UMockdevIoctlClient* client,
                              UMockdevIoctlData* arg) {
  std::unique_ptr<Urb> urb;
  {
    std::lock_guard<std::mutex> lock(mutex);
    urb = take_done(device, state);
    if (urb == nullptr) {
      umockdev_ioctl_client_complete(client, -1, device.gone ? ENODEV : EAGAIN);
      return;
    }
    trace(device, "reap ep=0x%02x status=%d actual=%zu", urb->endpoint, urb->status, urb->actual);
  }
  GError* error = nullptr;
  // Only `actual` bytes are resolved, so nothing past them is written back.
  if ((urb->endpoint & 0x80) && urb->actual > 0) {
    UMockdevIoctlData* buffer =
        umockdev_ioctl_data_resolve(urb->data, offsetof(usbdevfs_urb, buffer), urb->actual, &error);
    if (buffer == nullptr) {
      g_clear_error(&error);
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return;
    }
    std::memcpy(buffer->data, urb->in_data.data(), urb->actual);
    umockdev_ioctl_data_unref(buffer);
  }
  auto* header = reinterpret_cast<usbdevfs_urb*>(urb->data->data);
  header->status = urb->status;
  header->actual_length = static_cast<int>(urb->actual);
  UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
  if (slot == nullptr) {
    g_clear_error(&error);
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return;
  }
  umockdev_ioctl_data_set_ptr(slot, 0, urb->data);
  umockdev_ioctl_client_complete(client, 0, 0);
  umockdev_ioctl_data_unref(slot);
}

// ---- UsbfsTestbed ----

size_t urb_memory_charge(size_t length, bool scatter_gather) {
  size_t entries = scatter_gather ? (length + kScatterChunk - 1) / kScatterChunk : 0;
  if (entries == 1) entries = 0;
  return kUrbBookkeeping + length + entries * kScatterEntry;
}

UsbfsTestbed::UsbfsTestbed(TestbedOptions options) : impl_(std::make_unique<Impl>(options)) {
  impl_->testbed = umockdev_testbed_new();
  gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
  impl_->root = root;
  g_free(root);
  GError* error = nullptr;
  const std::string hub =
      device_record("/devices/usb1", 1, 1, 0x1d6b, 0x0002, root_hub_descriptors(), 0);
  const std::string dir = impl_->root + "/dev/bus/usb/001";
  g_mkdir_with_parents(dir.c_str(), 0755);
  // The root hub's node is a plain file: nothing here talks to it.
  const int hub_node = open((dir + "/001").c_str(), O_CREAT | O_WRONLY, 0664);
  if (hub_node >= 0) close(hub_node);
  if (!umockdev_testbed_add_from_string(impl_->testbed, hub.c_str(), &error)) {
    const std::string message = error->message;
    g_clear_error(&error);
    throw std::runtime_error("umockdev: " + message);
  }
  impl_->timer = std::thread([this] { impl_->timer_loop(); });
}

UsbfsTestbed::~UsbfsTestbed() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->timer_wake.notify_all();
  impl_->timer.join();
  g_object_unref(impl_->testbed);
  for (Device& device : impl_->devices) {
    if (device.handler != nullptr) g_object_unref(device.handler);
    if (device.fifo >= 0) close(device.fifo);
    device.pending_in.clear();
    for (ClientState& client : device.clients) {
      client.done.clear();
      if (client.object != nullptr) g_object_unref(client.object);
    }
  }
}

static size_t add_device(UsbfsTestbed::Impl& impl, bool camera, uint16_t vendor, uint16_t product,
                         FirmwareConfig config, OpenFault fault) {
  std::lock_guard<std::mutex> testbed_lock(impl.testbed_mutex);
  Device* device;
  {
    std::lock_guard<std::mutex> lock(impl.mutex);
    if (impl.next_address > 127) throw std::runtime_error("bus 1 is full");
    impl.devices.emplace_back();
    device = &impl.devices.back();
    device->testbed = &impl;
    device->index = impl.by_index.size();
    impl.by_index.push_back(device);
    const int address = impl.next_address++;
    DeviceInfo& info = device->info;
    info.camera = camera;
    info.vendor_id = vendor;
    info.product_id = product;
    info.bus = 1;
    info.address = address;
    info.sysname = "1-" + std::to_string(address - 1);
    info.syspath = "/sys/devices/usb1/" + info.sysname;
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", address);
    info.devnode = node;
    device->open_fault = fault;
    if (camera) device->firmware = std::make_unique<Firmware>(impl.clock, config);
  }
  const DeviceInfo& info = device->info;
  const std::string path = impl.root + info.devnode;
  switch (fault) {
    case OpenFault::none:
    case OpenFault::access_denied:
      if (mkfifo(path.c_str(), 0666) != 0 && errno != EEXIST) {
        throw std::runtime_error("mkfifo " + path + ": " + std::strerror(errno));
      }
      chmod(path.c_str(), 0666);
      device->fifo = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (device->fifo < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
      {
        // Full pipe: no POLLOUT until a URB is ready to reap.
        char chunk[kPipeChunk] = {};
        while (write(device->fifo, chunk, sizeof chunk) == static_cast<ssize_t>(sizeof chunk)) {
        }
      }
      if (fault == OpenFault::access_denied) chmod(path.c_str(), 0);
      break;
    case OpenFault::missing_node:
      break;
    case OpenFault::not_a_node:
      g_mkdir_with_parents(path.c_str(), 0755);
      break;
  }
  GError* error = nullptr;
  if (device->fifo >= 0) {
    device->handler = umockdev_ioctl_base_new();
    g_signal_connect(device->handler, "handle-ioctl", G_CALLBACK(UsbfsTestbed::Impl::on_ioctl),
                     device);
    if (!umockdev_testbed_attach_ioctl(impl.testbed, info.devnode.c_str(), device->handler,
                                       &error)) {
      const std::string message = error->message;
      g_clear_error(&error);
      throw std::runtime_error("umockdev: " + message);
    }
  }
  const std::string record = device_record("/devices/usb1/" + info.sysname, 1, info.address, vendor,
                                           product, device_descriptors(vendor, product), 0);
  if (!umockdev_testbed_add_from_string(impl.testbed, record.c_str(), &error)) {
    const std::string message = error->message;
    g_clear_error(&error);
    throw std::runtime_error("umockdev: " + message);
  }
  return device->index;
}

size_t UsbfsTestbed::add_camera(FirmwareConfig config, OpenFault fault) {
  return add_device(*impl_, true, camera_vendor_id(), camera_product_id(), config, fault);
}

size_t UsbfsTestbed::add_foreign(uint16_t vendor_id, uint16_t product_id) {
  return add_device(*impl_, false, vendor_id, product_id, {}, OpenFault::none);
}

const TestbedOptions& UsbfsTestbed::options() const { return impl_->options; }
const SimClock& UsbfsTestbed::clock() const { return impl_->clock; }
std::string UsbfsTestbed::root_dir() const { return impl_->root; }

size_t UsbfsTestbed::device_count() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->by_index.size();
}

static Device& device_at(UsbfsTestbed::Impl& impl, size_t index) {
  if (index >= impl.by_index.size()) throw std::out_of_range("no such simulated device");
  return *impl.by_index[index];
}

DeviceInfo UsbfsTestbed::info(size_t device) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return device_at(*impl_, device).info;
}

DeviceStats UsbfsTestbed::stats(size_t device) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Device& d = device_at(*impl_, device);
  DeviceStats stats = d.stats;
  stats.pending_in = d.pending_in.size();
  return stats;
}

std::vector<std::vector<uint8_t>> UsbfsTestbed::out_log(size_t device) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const auto& log = device_at(*impl_, device).out_log;
  return {log.begin(), log.end()};
}

size_t UsbfsTestbed::find(int bus, int address) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (const Device* device : impl_->by_index) {
    if (device->info.bus == bus && device->info.address == address) return device->index;
  }
  return SIZE_MAX;
}

std::vector<size_t> UsbfsTestbed::libusb_order() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<const Device*> sorted;
  for (const Device* device : impl_->by_index) {
    if (!device->removed) sorted.push_back(device);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const Device* a, const Device* b) { return a->info.syspath > b->info.syspath; });
  std::vector<size_t> order;
  for (const Device* device : sorted) order.push_back(device->index);
  return order;
}

void UsbfsTestbed::with_firmware(size_t camera, const std::function<void(Firmware&)>& body) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Device& device = device_at(*impl_, camera);
  if (device.firmware == nullptr) throw std::invalid_argument("not a simulated camera");
  body(*device.firmware);
  impl_->pump(device);
}

void UsbfsTestbed::unplug(size_t device) {
  Device* d;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    d = &device_at(*impl_, device);
    impl_->disconnect(*d);
  }
  impl_->remove(*d);
}

void UsbfsTestbed::unplug_after(size_t device, uint64_t transfers) {
  if (transfers == 0) {
    unplug(device);
    return;
  }
  std::lock_guard<std::mutex> lock(impl_->mutex);
  device_at(*impl_, device).unplug_countdown = transfers;
}

void UsbfsTestbed::stall(size_t device, uint8_t endpoint) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Device& d = device_at(*impl_, device);
  if (endpoint == kOutEndpoint) {
    d.halted_out = true;
    return;
  }
  if (endpoint != kInEndpoint) throw std::invalid_argument("no such endpoint");
  d.halted_in = true;
  d.current.reset();
  d.zlp_pending = false;
  while (!d.pending_in.empty()) {
    std::unique_ptr<Urb> urb = std::move(d.pending_in.front());
    d.pending_in.pop_front();
    impl_->complete(d, std::move(urb), -EPIPE, 0);
  }
}

void UsbfsTestbed::set_silent(size_t device, bool silent) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Device& d = device_at(*impl_, device);
  d.silent = silent;
  impl_->pump(d);
}

void UsbfsTestbed::set_reply_fault(size_t device, ReplyFault fault) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  device_at(*impl_, device).reply_fault = fault;
}

size_t UsbfsTestbed::in_flight_bytes() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->in_flight;
}

size_t UsbfsTestbed::peak_in_flight_bytes() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->peak_in_flight;
}

bool UsbfsTestbed::eventually(const std::function<bool()>& condition,
                              std::chrono::milliseconds timeout) {
  const auto deadline = RealClock::now() + timeout;
  while (!condition()) {
    if (RealClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// ---- capabilities ----

namespace {

constexpr uint32_t kDacBits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

bool caps_get(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &header, data) == 0;
}

bool caps_set(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

ScopedNoDacOverride::ScopedNoDacOverride() {
  __user_cap_data_struct data[2] = {};
  if (!caps_get(data)) return;
  saved_[0] = data[0].effective;
  saved_[1] = data[1].effective;
  if ((data[0].effective & kDacBits) == 0) return;
  data[0].effective &= ~kDacBits;
  restore_ = caps_set(data);
}

ScopedNoDacOverride::~ScopedNoDacOverride() {
  if (!restore_) return;
  __user_cap_data_struct data[2] = {};
  if (!caps_get(data)) return;
  data[0].effective = saved_[0];
  data[1].effective = saved_[1];
  caps_set(data);
}

bool drop_dac_override_for_exec() {
  bool ok = true;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1 && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
      ok = false;
    }
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, cap, 0, 0);
  }
  __user_cap_data_struct data[2] = {};
  if (!caps_get(data)) return false;
  data[0].effective &= ~kDacBits;
  data[0].permitted &= ~kDacBits;
  data[0].inheritable &= ~kDacBits;
  return caps_set(data) && ok;
}

}  // namespace zansim

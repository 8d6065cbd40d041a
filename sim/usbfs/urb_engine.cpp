// SPDX-License-Identifier: MIT
// The URB engine: the usbfs ioctls that libusb makes on a device node, the
// URBs they submit and reap, and the delivery of each firmware answer into
// the pending IN URBs.
#include <errno.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "testbed_impl.h"

namespace zansim {

namespace {

using usbfs::kInEndpoint;
using usbfs::kMaxPacket;
using usbfs::kOutEndpoint;

constexpr uint32_t kCapScatterGather = USBDEVFS_CAP_BULK_SCATTER_GATHER;
// struct async plus struct urb of the kernel, roughly.
constexpr size_t kUrbBookkeeping = 400;
constexpr size_t kScatterEntry = 32;
constexpr size_t kScatterChunk = 16384;
constexpr size_t kSetupSize = 8;  // of a control transfer, before its data stage

// Index of an endpoint in the per-client "disabled for continuation" mask,
// as the kernel numbers bulk streams.
unsigned endpoint_bit(uint8_t endpoint) {
  return (endpoint & 0x0fu) + ((endpoint & 0x80u) ? 16u : 0u);
}

// `length` bytes of the client's memory at `offset` into `parent`, for
// reading and for writing back when the ioctl completes. When the client's
// pointer is bad, the ioctl is completed with EFAULT and the result is empty.
class ClientMemory {
 public:
  ClientMemory(UMockdevIoctlClient* client, UMockdevIoctlData* parent, size_t offset,
               size_t length) {
    GError* error = nullptr;
    data_ = umockdev_ioctl_data_resolve(parent, offset, length, &error);
    if (data_ == nullptr) {
      g_clear_error(&error);
      umockdev_ioctl_client_complete(client, -1, EFAULT);
    }
  }
  ~ClientMemory() {
    if (data_ != nullptr) umockdev_ioctl_data_unref(data_);
  }
  ClientMemory(const ClientMemory&) = delete;
  ClientMemory& operator=(const ClientMemory&) = delete;

  explicit operator bool() const { return data_ != nullptr; }
  UMockdevIoctlData* get() const { return data_; }
  uint8_t* bytes() const { return data_->data; }
  // Hands the reference over to the caller.
  UMockdevIoctlData* release() { return std::exchange(data_, nullptr); }

 private:
  UMockdevIoctlData* data_ = nullptr;
};

}  // namespace

size_t urb_memory_charge(size_t length, bool scatter_gather) {
  size_t entries = scatter_gather ? (length + kScatterChunk - 1) / kScatterChunk : 0;
  if (entries == 1) entries = 0;
  return kUrbBookkeeping + length + entries * kScatterEntry;
}

void UsbfsTestbed::Impl::trace(const Device& device, const char* format, ...) const {
  if (!options.trace) return;
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fprintf(stderr, "zansim %s: %s\n", device.info.sysname.c_str(), text);
}

// ---- completion and readiness ----

void UsbfsTestbed::Impl::set_ready(Device& device, bool ready) {
  if (device.fifo < 0 || device.fifo_ready == ready) return;
  char chunk[usbfs::kPipeChunk] = {};
  ssize_t n =
      ready ? read(device.fifo, chunk, sizeof chunk) : write(device.fifo, chunk, sizeof chunk);
  (void)n;
  device.fifo_ready = ready;
}

void UsbfsTestbed::Impl::add_done(Device& device, std::unique_ptr<Urb> urb) {
  ClientState* client = urb->client;
  client->done.push_back(std::move(urb));
  if (device.done_count++ == 0) set_ready(device, true);
}

auto UsbfsTestbed::Impl::take_done(Device& device, ClientState& client) -> std::unique_ptr<Urb> {
  if (client.done.empty()) return nullptr;
  std::unique_ptr<Urb> urb = std::move(client.done.front());
  client.done.pop_front();
  if (--device.done_count == 0) set_ready(device, false);
  in_flight -= urb->charge;
  return urb;
}

// Marks a URB complete; errors on a bulk endpoint cancel the client's
// queued continuation URBs there, as the kernel does.
void UsbfsTestbed::Impl::complete(Device& device, std::unique_ptr<Urb> urb, int status,
                                  size_t actual) {
  urb->status = status;
  urb->actual = actual;
  const uint8_t endpoint = urb->endpoint;
  ClientState* client = urb->client;
  const bool cancelled = status == -ECONNRESET || status == -ENOENT;
  if (urb->control) {
    ++device.stats.control_transfers;
    trace(device, "complete control status=%d actual=%zu", status, actual);
    add_done(device, std::move(urb));
    return;
  }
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

// ---- unplug and halt ----

// The electrical part of an unplug; the sysfs part follows in remove().
void UsbfsTestbed::Impl::disconnect(Device& device) {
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

void UsbfsTestbed::Impl::remove(Device& device) {
  std::lock_guard<std::mutex> testbed_lock(testbed_mutex);
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (device.removed) return;
    device.removed = true;
  }
  umockdev_testbed_uevent(testbed, device.info.syspath.c_str(), "remove");
  umockdev_testbed_remove_device(testbed, device.info.syspath.c_str());
}

void UsbfsTestbed::Impl::halt_in(Device& device) {
  device.halted_in = true;
  device.current.reset();
  device.zlp_pending = false;
  while (!device.pending_in.empty()) {
    std::unique_ptr<Urb> urb = std::move(device.pending_in.front());
    device.pending_in.pop_front();
    complete(device, std::move(urb), -EPIPE, 0);
  }
}

// A halted IN endpoint loses what fell due while it was halted, as the
// device flushes its endpoint buffer.
void UsbfsTestbed::Impl::drop_ready_answers(Device& device) {
  device.current.reset();
  device.zlp_pending = false;
  if (device.firmware == nullptr) return;
  std::deque<InMessage>& queue = device.firmware->in_queue();
  const RealClock::time_point now = RealClock::now();
  while (!queue.empty() && queue.front().ready <= now) queue.pop_front();
}

// ---- delivery of answers ----

// The answer that is ready first moves out of the firmware's queue: from
// here on it is in delivery and the firmware no longer owns it.
bool UsbfsTestbed::Impl::take_next_answer(Device& device) {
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

// usbfs drops the URBs of a file when it is closed, and the interfaces it
// claimed are free again; a process that died in a read must not take the
// next answer with it.
void UsbfsTestbed::Impl::close_client(Device& device, ClientState& client) {
  if (client.closed) return;
  client.closed = true;
  trace(device, "client %d gone", client.id);
  if (device.interface_owner == &client) device.interface_owner = nullptr;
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

void UsbfsTestbed::Impl::forget_closed_clients(Device& device) {
  for (ClientState& client : device.clients) {
    if (!client.closed && !umockdev_ioctl_client_get_connected(client.object)) {
      close_client(device, client);
    }
  }
}

// ---- interfaces ----

// As usbfs's checkintf: an interface that no open file holds is claimed for
// this one, without being asked; one that another holds is refused.
int UsbfsTestbed::Impl::check_interface(Device& device, ClientState& state, unsigned interface) {
  if (interface >= 32) return EINVAL;
  if (interface != 0) return ENOENT;
  if (device.interface_owner == &state) return 0;
  if (const int held = held_by_another(device, state); held != 0) {
    if (held == kLookAgain) return kLookAgain;
    ++device.stats.refused_busy;
    trace(device, "client %d: interface 0 busy (client %d)", state.id, device.interface_owner->id);
    return EBUSY;
  }
  device.interface_owner = &state;
  trace(device, "client %d claims interface 0", state.id);
  return 0;
}

// umockdev learns that a file was closed only when its worker reads the end
// of that client's socket, which on a loaded machine may come well after
// another client's request; the kernel releases the claim inside close().
// So a request that finds the interface held by a client umockdev still
// thinks connected is looked at again, every few milliseconds, until the
// holder is seen to go or a grace time passes: only then is it refused.
// Returns EBUSY, kLookAgain, or 0 when no other client holds it.
int UsbfsTestbed::Impl::held_by_another(Device& device, ClientState& state) {
  ClientState* holder = device.interface_owner;
  if (holder != nullptr && holder != &state &&
      !umockdev_ioctl_client_get_connected(holder->object)) {
    close_client(device, *holder);
    holder = device.interface_owner;
  }
  if (holder == nullptr || holder == &state) {
    state.look_until.reset();
    return 0;
  }
  constexpr auto kCloseGrace = std::chrono::milliseconds(100);
  const auto now = std::chrono::steady_clock::now();
  if (!state.look_until) state.look_until = now + kCloseGrace;
  if (now < *state.look_until) return kLookAgain;
  state.look_until.reset();
  return EBUSY;
}

// Ends a request that `refusal` (an errno value, or kLookAgain) refused;
// false for 0, when the request goes on.
bool UsbfsTestbed::Impl::refuse(Device& device, UMockdevIoctlClient* client, int refusal) {
  if (refusal == 0) return false;
  if (refusal != kLookAgain) {
    umockdev_ioctl_client_complete(client, -1, refusal);
    return true;
  }
  // Again in a little while, after what the worker loop has pending; the
  // request has changed nothing yet.
  auto* again = new Deferred{this, &device, UMOCKDEV_IOCTL_CLIENT(g_object_ref(client))};
  GSource* source = g_timeout_source_new(2);
  g_source_set_priority(source, G_PRIORITY_LOW);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* deferred = static_cast<Deferred*>(data);
        deferred->impl->handle(*deferred->device, deferred->client);
        return G_SOURCE_REMOVE;
      },
      again,
      [](gpointer data) {
        auto* deferred = static_cast<Deferred*>(data);
        g_object_unref(deferred->client);
        delete deferred;
      });
  GMainContext* context = g_main_context_ref_thread_default();
  g_source_attach(source, context);
  g_source_unref(source);
  g_main_context_unref(context);
  return true;
}

// Releasing cancels the client's URBs on the interface; they are reaped as
// cancelled.
void UsbfsTestbed::Impl::release_interface(Device& device, ClientState& state) {
  if (device.interface_owner != &state) return;
  device.interface_owner = nullptr;
  trace(device, "client %d releases interface 0", state.id);
  for (auto it = device.pending_in.begin(); it != device.pending_in.end();) {
    if ((*it)->client == &state) {
      std::unique_ptr<Urb> urb = std::move(*it);
      it = device.pending_in.erase(it);
      complete(device, std::move(urb), -ENOENT, 0);
    } else {
      ++it;
    }
  }
}

// ---- endpoint 0 ----

// As usbfs's check_ctrlrecip: a request to an interface or to one of its
// endpoints needs that interface, and claims it like a transfer does.
int UsbfsTestbed::Impl::check_control_recipient(Device& device, ClientState& state,
                                                const usbfs::Setup& setup) {
  if ((setup.request_type & 0x60) == 0x40) return 0;  // vendor requests pass
  const uint8_t index = static_cast<uint8_t>(setup.index & 0xff);
  switch (setup.request_type & 0x1f) {
    case 1:  // interface
      return check_interface(device, state, index);
    case 2:  // endpoint
      if ((index & 0x7f) == 0) return 0;
      if (index != kInEndpoint && index != kOutEndpoint) return ENOENT;
      return check_interface(device, state, 0);
    default:
      return 0;
  }
}

std::optional<std::vector<uint8_t>> UsbfsTestbed::Impl::control_answer(Device& device,
                                                                       const usbfs::Setup& setup) {
  std::optional<std::vector<uint8_t>> answer = standard_answer(device, setup);
  trace(device, "control 0x%02x 0x%02x value=0x%04x index=0x%04x length=%u: %s", setup.request_type,
        setup.request, setup.value, setup.index, setup.length, answer ? "answered" : "stall");
  return answer;
}

// The root hub's class requests, as lsusb asks them: its descriptor, and the
// status of each port, one per device added.
std::optional<std::vector<uint8_t>> UsbfsTestbed::Impl::hub_answer(const usbfs::Setup& setup) {
  constexpr uint8_t kHubDescriptor = 0x29;
  constexpr uint16_t kConnected = 0x0001, kEnabled = 0x0002, kPowered = 0x0100, kHighSpeed = 0x0400;
  const size_t ports = std::max<size_t>(1, by_index.size());
  std::vector<uint8_t> answer;
  if (setup.request_type == 0xA0 && setup.request == 0x06 && (setup.value >> 8) == kHubDescriptor) {
    // Bitmaps of ports + 1 bits: which devices are fixed, and power control.
    const size_t bitmap = (ports + 1 + 7) / 8;
    answer = {static_cast<uint8_t>(7 + 2 * bitmap),
              kHubDescriptor,
              static_cast<uint8_t>(ports),
              0x0a,
              0x00,  // no power switching, overcurrent per port
              10,
              0};  // 20 ms from power-on to power good; no current drawn
    answer.insert(answer.end(), bitmap, 0x00);
    answer.insert(answer.end(), bitmap, 0xff);
  } else if (setup.request_type == 0xA0 && setup.request == 0x00) {
    answer = {0, 0, 0, 0};
  } else if (setup.request_type == 0xA3 && setup.request == 0x00 && setup.index >= 1 &&
             setup.index <= ports) {
    uint16_t status = kPowered;
    if (setup.index <= by_index.size() && !by_index[setup.index - 1]->removed) {
      status |= kConnected | kEnabled | kHighSpeed;
    }
    answer = {static_cast<uint8_t>(status & 0xff), static_cast<uint8_t>(status >> 8), 0, 0};
  } else {
    return std::nullopt;
  }
  if (answer.size() > setup.length) answer.resize(setup.length);
  return answer;
}

std::optional<std::vector<uint8_t>> UsbfsTestbed::Impl::standard_answer(Device& device,
                                                                        const usbfs::Setup& setup) {
  if (device.root_hub && (setup.request_type & 0x60) == 0x20) return hub_answer(setup);
  if (setup.request_type & 0x80) {
    usbfs::DeviceSelf self;
    self.descriptors = device.descriptors;
    if (device.root_hub) {
      self.self_powered = true;
      self.has_qualifier = false;
    }
    if (device.firmware != nullptr) {
      self.manufacturer = usbfs::kCameraManufacturer;
      self.product = usbfs::kCameraProduct;
      // Read when asked, as firmware reads its EEPROM.
      self.serial = usbfs::serial_from_identity(device.firmware->eeprom());
    }
    self.halted_in = device.halted_in;
    self.halted_out = device.halted_out;
    return usbfs::answer_standard_request(setup, self);
  }
  // Standard OUT requests: the endpoint halt feature, and the one
  // configuration and alternate setting there are.
  const std::vector<uint8_t> done;
  const uint8_t endpoint = static_cast<uint8_t>(setup.index & 0xff);
  const bool halt_feature = setup.request_type == 0x02 && setup.value == 0 &&
                            (endpoint == kInEndpoint || endpoint == kOutEndpoint);
  if (halt_feature && setup.request == 0x01) {  // CLEAR_FEATURE
    if (endpoint == kInEndpoint && device.halted_in) drop_ready_answers(device);
    (endpoint == kInEndpoint ? device.halted_in : device.halted_out) = false;
    pump(device);
    return done;
  }
  if (halt_feature && setup.request == 0x03) {  // SET_FEATURE
    if (endpoint == kInEndpoint) {
      halt_in(device);
    } else {
      device.halted_out = true;
    }
    return done;
  }
  if (setup.request_type == 0x00 && setup.request == 0x09 && setup.value == 1) return done;
  if (setup.request_type == 0x01 && setup.request == 0x0b && setup.value == 0 && setup.index == 0) {
    return done;
  }
  return std::nullopt;
}

// Moves ready firmware answers into the pending IN URBs.
void UsbfsTestbed::Impl::pump(Device& device) {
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
      // command instead, and a new command makes the camera forget it
      // (unless it keeps it: then the next read after that command gets
      // the empty packet, and the answer waits behind it).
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

void UsbfsTestbed::Impl::timer_loop() {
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

// ---- ioctls ----

gboolean UsbfsTestbed::Impl::on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client,
                                      gpointer user) {
  auto* device = static_cast<Device*>(user);
  device->testbed->handle(*device, client);
  return TRUE;
}

auto UsbfsTestbed::Impl::client_of(Device& device, UMockdevIoctlClient* client) -> ClientState& {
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
      ClientMemory caps(client, arg, 0, sizeof(uint32_t));
      if (!caps) return;
      const uint32_t value = options.capabilities;
      std::memcpy(caps.bytes(), &value, sizeof value);
      umockdev_ioctl_client_complete(client, 0, 0);
      return;
    }
    case USBDEVFS_SUBMITURB:
      submit(device, *state, client, arg);
      return;
    case USBDEVFS_REAPURBNDELAY:
      reap(device, *state, client, arg);
      return;
    case USBDEVFS_DISCARDURB:
      discard(device, *state, client, arg);
      return;
    case USBDEVFS_CLEAR_HALT:
      clear_halt(device, *state, client, arg);
      return;
    case USBDEVFS_CONTROL:
      control(device, *state, client, arg);
      return;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_RESETEP:
    case USBDEVFS_GETDRIVER:
      interface_request(device, *state, client, request, arg);
      return;
    case USBDEVFS_RESET: {
      std::lock_guard<std::mutex> lock(mutex);
      umockdev_ioctl_client_complete(client, device.gone ? -1 : 0, device.gone ? ENODEV : 0);
      return;
    }
    default:
      umockdev_ioctl_client_complete(client, -1, ENOTTY);
      return;
  }
}

void UsbfsTestbed::Impl::discard(Device& device, ClientState& state, UMockdevIoctlClient* client,
                                 UMockdevIoctlData* arg) {
  gulong address = 0;
  std::memcpy(&address, arg->data,
              std::min<size_t>(sizeof address, static_cast<size_t>(arg->data_len)));
  std::lock_guard<std::mutex> lock(mutex);
  for (auto it = device.pending_in.begin(); it != device.pending_in.end(); ++it) {
    if ((*it)->client == &state && (*it)->client_addr == address) {
      std::unique_ptr<Urb> urb = std::move(*it);
      device.pending_in.erase(it);
      complete(device, std::move(urb), -ECONNRESET, 0);
      umockdev_ioctl_client_complete(client, 0, 0);
      return;
    }
  }
  // Already complete: libusb then expects to reap it.
  umockdev_ioctl_client_complete(client, -1, EINVAL);
}

void UsbfsTestbed::Impl::clear_halt(Device& device, ClientState& state, UMockdevIoctlClient* client,
                                    UMockdevIoctlData* arg) {
  ClientMemory ep(client, arg, 0, sizeof(unsigned));
  if (!ep) return;
  unsigned endpoint = 0;
  std::memcpy(&endpoint, ep.bytes(), sizeof endpoint);
  std::lock_guard<std::mutex> lock(mutex);
  trace(device, "clear halt ep=0x%02x", endpoint);
  if (device.gone) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
  } else if (endpoint != kInEndpoint && endpoint != kOutEndpoint) {
    umockdev_ioctl_client_complete(client, -1, ENOENT);
  } else if (!refuse(device, client, check_interface(device, state, 0))) {
    if (endpoint == kInEndpoint && device.halted_in) drop_ready_answers(device);
    (endpoint == kInEndpoint ? device.halted_in : device.halted_out) = false;
    state.disabled_endpoints &= ~(1u << endpoint_bit(static_cast<uint8_t>(endpoint)));
    umockdev_ioctl_client_complete(client, 0, 0);
    pump(device);
  }
}

void UsbfsTestbed::Impl::interface_request(Device& device, ClientState& state,
                                           UMockdevIoctlClient* client, gulong request,
                                           UMockdevIoctlData* arg) {
  // Every one of these starts with an unsigned number: the interface, the
  // configuration or the endpoint.
  const size_t size = request == USBDEVFS_SETINTERFACE ? sizeof(usbdevfs_setinterface)
                      : request == USBDEVFS_GETDRIVER  ? sizeof(usbdevfs_getdriver)
                                                       : sizeof(unsigned);
  ClientMemory memory(client, arg, 0, size);
  if (!memory) return;
  unsigned number = 0;
  std::memcpy(&number, memory.bytes(), sizeof number);
  std::lock_guard<std::mutex> lock(mutex);
  if (device.gone) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return;
  }
  int error = 0;
  switch (request) {
    case USBDEVFS_CLAIMINTERFACE:
      error = check_interface(device, state, number);
      break;
    case USBDEVFS_RELEASEINTERFACE:
      if (number >= 32) {
        error = EINVAL;
      } else if (number != 0) {
        error = ENOENT;
      } else {
        release_interface(device, state);
      }
      break;
    case USBDEVFS_SETINTERFACE: {
      usbdevfs_setinterface setting;
      std::memcpy(&setting, memory.bytes(), sizeof setting);
      error = check_interface(device, state, setting.interface);
      if (error == 0 && setting.altsetting != 0) error = EINVAL;
      break;
    }
    case USBDEVFS_SETCONFIGURATION:
      // usbfs leaves the configuration alone while any interface is held,
      // by this file or another.
      if (device.interface_owner == &state) {
        error = EBUSY;
      } else {
        error = held_by_another(device, state);
        if (error == 0 && static_cast<int>(number) != 1) error = EINVAL;
      }
      break;
    case USBDEVFS_RESETEP:
      if (number != kInEndpoint && number != kOutEndpoint) {
        error = ENOENT;
      } else {
        error = check_interface(device, state, 0);
      }
      break;
    case USBDEVFS_GETDRIVER:
      if (number != 0 || device.interface_owner == nullptr) {
        error = ENODATA;
      } else {
        auto* driver = reinterpret_cast<usbdevfs_getdriver*>(memory.bytes());
        std::snprintf(driver->driver, sizeof driver->driver, "usbfs");
      }
      break;
  }
  if (!refuse(device, client, error)) umockdev_ioctl_client_complete(client, 0, 0);
}

void UsbfsTestbed::Impl::control(Device& device, ClientState& state, UMockdevIoctlClient* client,
                                 UMockdevIoctlData* arg) {
  ClientMemory memory(client, arg, 0, sizeof(usbdevfs_ctrltransfer));
  if (!memory) return;
  usbdevfs_ctrltransfer transfer;
  std::memcpy(&transfer, memory.bytes(), sizeof transfer);
  usbfs::Setup setup;
  setup.request_type = transfer.bRequestType;
  setup.request = transfer.bRequest;
  setup.value = transfer.wValue;
  setup.index = transfer.wIndex;
  setup.length = transfer.wLength;
  std::optional<std::vector<uint8_t>> answer;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (device.gone) {
      umockdev_ioctl_client_complete(client, -1, ENODEV);
      return;
    }
    if (refuse(device, client, check_control_recipient(device, state, setup))) return;
    ++device.stats.control_transfers;
    answer = control_answer(device, setup);
  }
  if (!answer) {
    umockdev_ioctl_client_complete(client, -1, EPIPE);
    return;
  }
  const bool in = (setup.request_type & 0x80) != 0;
  if (in && !answer->empty()) {
    ClientMemory data(client, memory.get(), offsetof(usbdevfs_ctrltransfer, data), answer->size());
    if (!data) return;
    std::memcpy(data.bytes(), answer->data(), answer->size());
    umockdev_ioctl_client_complete(client, static_cast<long>(answer->size()), 0);
    return;
  }
  umockdev_ioctl_client_complete(client, in ? 0 : setup.length, 0);
}

void UsbfsTestbed::Impl::submit(Device& device, ClientState& state, UMockdevIoctlClient* client,
                                UMockdevIoctlData* arg) {
  ClientMemory header_memory(client, arg, 0, sizeof(usbdevfs_urb));
  if (!header_memory) return;
  usbdevfs_urb header;
  std::memcpy(&header, header_memory.bytes(), sizeof header);
  if (header.type == USBDEVFS_URB_TYPE_CONTROL && (header.endpoint & 0x7f) == 0) {
    auto urb = std::make_unique<Urb>();
    urb->client_addr = header_memory.get()->client_addr;
    urb->data = header_memory.release();
    urb->client = &state;
    urb->flags = header.flags;
    submit_control(device, state, client, std::move(urb), header.buffer_length);
    return;
  }
  if (device.root_hub) {  // no bulk endpoints; its interrupt endpoint is not simulated
    umockdev_ioctl_client_complete(client, -1, ENOENT);
    return;
  }
  if (header.type != USBDEVFS_URB_TYPE_BULK || header.buffer_length < 0 ||
      (header.endpoint != kInEndpoint && header.endpoint != kOutEndpoint)) {
    const int code =
        header.endpoint != kInEndpoint && header.endpoint != kOutEndpoint ? ENOENT : EINVAL;
    umockdev_ioctl_client_complete(client, -1, code);
    return;
  }
  auto urb = std::make_unique<Urb>();
  urb->client_addr = header_memory.get()->client_addr;
  urb->data = header_memory.release();
  urb->client = &state;
  urb->endpoint = header.endpoint;
  urb->flags = header.flags;
  urb->length = static_cast<size_t>(header.buffer_length);
  const bool is_in = (header.endpoint & 0x80) != 0;

  // The command bytes are only reachable while the client waits in this
  // ioctl, so they are copied now.
  std::vector<uint8_t> out_bytes;
  if (!is_in && urb->length > 0) {
    ClientMemory buffer(client, urb->data, offsetof(usbdevfs_urb, buffer), urb->length);
    if (!buffer) return;
    out_bytes.assign(buffer.bytes(), buffer.bytes() + urb->length);
  }

  std::lock_guard<std::mutex> lock(mutex);
  trace(device, "submit ep=0x%02x len=%zu flags=0x%x", urb->endpoint, urb->length, urb->flags);
  if (device.gone) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return;
  }
  if (refuse(device, client, check_interface(device, state, 0))) return;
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
  if (!device.keep_zlp) device.zlp_pending = false;
  if (device.out_log.size() == usbfs::kOutLogLimit) device.out_log.pop_front();
  device.out_log.push_back(out_bytes);
  if (device.firmware != nullptr) {
    device.firmware->on_out(out_bytes.data(), out_bytes.size());
  }
  const size_t length = urb->length;
  complete(device, std::move(urb), 0, length);
  pump(device);
}

// A control URB's buffer holds the setup packet, then the data stage. The
// device answers at once.
void UsbfsTestbed::Impl::submit_control(Device& device, ClientState& state,
                                        UMockdevIoctlClient* client, std::unique_ptr<Urb> urb,
                                        int buffer_length) {
  if (buffer_length < static_cast<int>(kSetupSize)) {
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return;
  }
  ClientMemory buffer(client, urb->data, offsetof(usbdevfs_urb, buffer),
                      static_cast<size_t>(buffer_length));
  if (!buffer) return;
  const usbfs::Setup setup = usbfs::parse_setup(buffer.bytes());
  if (static_cast<size_t>(buffer_length) < kSetupSize + setup.length) {
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return;
  }
  const bool in = (setup.request_type & 0x80) != 0;
  urb->control = true;
  urb->control_buffer = buffer.release();
  urb->endpoint = in ? 0x80 : 0x00;
  urb->length = setup.length;

  std::lock_guard<std::mutex> lock(mutex);
  if (device.gone) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return;
  }
  if (refuse(device, client, check_control_recipient(device, state, setup))) return;
  urb->charge = urb_memory_charge(urb->length, false);
  if (options.memory_limit != 0 && in_flight + urb->charge > options.memory_limit) {
    umockdev_ioctl_client_complete(client, -1, ENOMEM);
    return;
  }
  in_flight += urb->charge;
  peak_in_flight = std::max(peak_in_flight, in_flight);
  umockdev_ioctl_client_complete(client, 0, 0);
  std::optional<std::vector<uint8_t>> answer = control_answer(device, setup);
  if (!answer) {
    complete(device, std::move(urb), -EPIPE, 0);
    return;
  }
  const size_t actual = in ? answer->size() : setup.length;
  urb->in_data = std::move(*answer);
  complete(device, std::move(urb), 0, actual);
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
  if (urb->control) {
    // The data stage follows the setup packet.
    if ((urb->endpoint & 0x80) && urb->actual > 0) {
      std::memcpy(urb->control_buffer->data + kSetupSize, urb->in_data.data(), urb->actual);
    }
  } else if ((urb->endpoint & 0x80) && urb->actual > 0) {
    // Only the bytes that arrived are resolved, so nothing past them is
    // written back.
    ClientMemory buffer(client, urb->data, offsetof(usbdevfs_urb, buffer), urb->actual);
    if (!buffer) return;
    std::memcpy(buffer.bytes(), urb->in_data.data(), urb->actual);
  }
  auto* header = reinterpret_cast<usbdevfs_urb*>(urb->data->data);
  header->status = urb->status;
  header->actual_length = static_cast<int>(urb->actual);
  ClientMemory slot(client, arg, 0, sizeof(void*));
  if (!slot) return;
  umockdev_ioctl_data_set_ptr(slot.get(), 0, urb->data);
  umockdev_ioctl_client_complete(client, 0, 0);
}

}  // namespace zansim

// SPDX-License-Identifier: MIT
// The URB engine: the usbfs ioctls that libusb makes on a device node, and
// the life of the URBs they submit, complete, reap and discard. Answers reach
// IN URBs in answer_delivery.cpp; interface claims are in
// interface_claims.cpp, endpoint 0 in control_requests.cpp.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "testbed_impl.h"
#include "uevents.h"

namespace zansim {

namespace {

using usbfs::ClientMemory;
using usbfs::kInEndpoint;
using usbfs::kOutEndpoint;

constexpr uint32_t kCapScatterGather = USBDEVFS_CAP_BULK_SCATTER_GATHER;
// struct async plus struct urb of the kernel, roughly.
constexpr size_t kUrbBookkeeping = 400;
constexpr size_t kScatterEntry = 32;
constexpr size_t kScatterChunk = 16384;

// Index of an endpoint in the per-client "disabled for continuation" mask,
// as the kernel numbers bulk streams.
unsigned endpoint_bit(uint8_t endpoint) {
  return (endpoint & 0x0fu) + ((endpoint & 0x80u) ? 16u : 0u);
}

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
    if (device.silence_countdown != UINT64_MAX)
      device.silence_countdown -= std::min<uint64_t>(device.silence_countdown, actual);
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
  // The interfaces go first, as the kernel removes them.
  for (const std::string& interface : device.interface_syspaths) {
    umockdev_testbed_remove_device(testbed, interface.c_str());
  }
  usbfs::send_uevent(testbed, device.info.syspath.c_str(), "remove");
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

// usbfs drops the URBs of a file when it is closed, and the interfaces it
// claimed are free again; a process that died in a read must not take the
// next answer with it.
void UsbfsTestbed::Impl::close_client(Device& device, ClientState& client) {
  if (client.closed) return;
  client.closed = true;
  trace(device, "client %d gone", client.id);
  if (client.socket >= 0) {
    close(client.socket);
    client.socket = -1;
  }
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
    if (!client.closed && client_gone(client)) close_client(device, client);
  }
}

// umockdev sees a client go only when it reads the end of its socket, and it
// reads a client's socket only between requests: once it has failed to
// deliver an answer (the process died inside its ioctl), it never reads that
// socket again and reports the client connected for good. The kernel closes
// the process's end of the socket when it exits, whatever it was doing, as
// it closes a usbfs file; the other end then shows the hang-up.
bool UsbfsTestbed::Impl::client_gone(const ClientState& client) const {
  if (!umockdev_ioctl_client_get_connected(client.object)) return true;
  if (client.socket < 0) return false;
  pollfd peer = {client.socket, POLLRDHUP, 0};
  return poll(&peer, 1, 0) == 1 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// umockdev keeps a client's socket to itself, so it is found among the
// process's descriptors: the connection accepted on this node's socket that
// no known client has. umockdev accepts a node's connections one at a time
// and announces each before accepting the next, on this thread, so at the
// announcement there is exactly one such socket. Ours is a duplicate: the
// inode stays the client's while we hold it.
void UsbfsTestbed::Impl::find_socket(Device& device, ClientState& state) {
  const std::string path = root + "/ioctl" + device.info.devnode;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return;
  int found = -1;
  ino_t found_inode = 0;
  int matches = 0;
  while (const dirent* entry = readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == dirfd(fds)) continue;
    struct stat info;
    if (fstat(static_cast<int>(fd), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    int listening = 0;
    socklen_t size = sizeof listening;
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 ||
        listening != 0) {
      continue;
    }
    sockaddr_un address = {};
    size = sizeof address;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        address.sun_family != AF_UNIX ||
        strncmp(address.sun_path, path.c_str(), sizeof address.sun_path) != 0) {
      continue;
    }
    const bool known = std::any_of(
        device.clients.begin(), device.clients.end(),
        [&](const ClientState& c) { return &c != &state && c.socket_inode == info.st_ino; });
    if (known) continue;
    ++matches;
    found = static_cast<int>(fd);
    found_inode = info.st_ino;
  }
  if (matches == 1) {
    state.socket = fcntl(found, F_DUPFD_CLOEXEC, 0);
    if (state.socket >= 0) state.socket_inode = found_inode;
  }
  closedir(fds);
  if (state.socket < 0) trace(device, "client %d: its socket was not found", state.id);
}

// ---- ioctls ----

gboolean UsbfsTestbed::Impl::on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client,
                                      gpointer user) {
  auto* device = static_cast<Device*>(user);
  device->testbed->handle(*device, client);
  return TRUE;
}

void UsbfsTestbed::Impl::on_connected(UMockdevIoctlBase*, UMockdevIoctlClient* client,
                                      gpointer user) {
  auto* device = static_cast<Device*>(user);
  Impl& impl = *device->testbed;
  std::lock_guard<std::mutex> lock(impl.mutex);
  impl.find_socket(*device, impl.client_of(*device, client));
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
      std::memcpy(urb->control_buffer->data + usbfs::kSetupSize, urb->in_data.data(), urb->actual);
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

// SPDX-License-Identifier: MIT
// Interface 0 as usbfs lends it: to one open file (usbfs client) at a time,
// claimed by asking or by a first transfer, refused to every other file
// until released or closed; and the ioctls that claim, release and set it.
#include <errno.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "testbed_impl.h"

namespace zansim {

using usbfs::ClientMemory;
using usbfs::kInEndpoint;
using usbfs::kOutEndpoint;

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

// The kernel releases a claim inside close(). A holder whose socket has hung
// up is gone at once (client_gone); without its socket, only umockdev tells,
// when its worker reads the end of that socket, which on a loaded machine may
// come well after another client's request. So a request that finds the
// interface held by a client not seen to go is looked at again, every few
// milliseconds, until the holder goes or a grace time passes: only then is it
// refused.
// Returns EBUSY, kLookAgain, or 0 when no other client holds it.
int UsbfsTestbed::Impl::held_by_another(Device& device, ClientState& state) {
  ClientState* holder = device.interface_owner;
  if (holder != nullptr && holder != &state && client_gone(*holder)) {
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

}  // namespace zansim

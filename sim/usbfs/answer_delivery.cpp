// SPDX-License-Identifier: MIT
// The delivery of each firmware answer into the pending IN URBs: when it is
// ready (a timer thread wakes for it), how it fills URBs and ends (a short
// packet, a zero-length one, babble), and what a halted endpoint loses.
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>

#include "testbed_impl.h"

namespace zansim {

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

bool UsbfsTestbed::Impl::keep_quiet(Device& device) {
  if (device.silence_countdown == 0) {
    device.silent = true;
    device.silence_countdown = UINT64_MAX;
  }
  if (!device.silent) return false;
  device.firmware->in_queue().clear();
  device.current.reset();
  device.zlp_pending = false;
  return true;
}

// Moves ready firmware answers into the pending IN URBs.
void UsbfsTestbed::Impl::pump(Device& device) {
  if (device.firmware == nullptr || device.gone) return;
  forget_closed_clients(device);
  if (keep_quiet(device)) return;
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
      device.zlp_pending = exact && message.size() % device.max_packet == 0;
      device.current.reset();
      const bool short_error =
          !exact && remaining < urb->length && (urb->flags & USBDEVFS_URB_SHORT_NOT_OK);
      complete(device, std::move(urb), short_error ? -EREMOTEIO : 0, remaining);
    } else if (urb->length % device.max_packet != 0) {
      // The device sent a packet the buffer cannot hold: babble. That
      // packet is lost; the rest of the answer waits.
      const size_t consumed =
          std::min(remaining, (urb->length / device.max_packet + 1) * device.max_packet);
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
    if (device.gone || keep_quiet(device)) return;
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

}  // namespace zansim

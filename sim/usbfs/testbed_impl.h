// SPDX-License-Identifier: MIT
// The testbed's private state: the simulated devices, the usbfs clients
// (open files) on them, their URBs, and the engine that moves commands and
// answers between the clients and each camera's firmware. Every member of
// Impl and every Device is guarded by Impl::mutex unless it says otherwise.
#pragma once

#include <sys/types.h>
#include <umockdev.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control_requests.h"
#include "device_records.h"
#include "usbfs_testbed.h"

namespace zansim {

namespace usbfs {

inline constexpr size_t kPipeChunk = 4096;
// A long session keeps the most recent commands only.
inline constexpr size_t kOutLogLimit = 100000;
inline constexpr size_t kSetupSize = 8;  // of a control transfer, before its data stage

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

}  // namespace usbfs

struct UsbfsTestbed::Impl {
  struct ClientState;
  struct Device;

  struct Urb {
    UMockdevIoctlData* data = nullptr;  // the client's usbdevfs_urb, kept until reaped
    ClientState* client = nullptr;
    gulong client_addr = 0;
    uint8_t endpoint = 0;
    uint32_t flags = 0;
    size_t length = 0;
    size_t charge = 0;
    // On endpoint 0 the client's buffer holds the setup packet and then the
    // data stage; it is resolved whole at submission, once, as umockdev
    // resolves a pointer with one length only.
    bool control = false;
    UMockdevIoctlData* control_buffer = nullptr;
    int status = 0;
    size_t actual = 0;
    std::vector<uint8_t> in_data;  // copied into the client's buffer at reap

    Urb() = default;
    Urb(const Urb&) = delete;
    Urb& operator=(const Urb&) = delete;
    ~Urb() {
      if (control_buffer != nullptr) umockdev_ioctl_data_unref(control_buffer);
      if (data != nullptr) umockdev_ioctl_data_unref(data);
    }
  };

  struct ClientState {
    Device* device = nullptr;
    UMockdevIoctlClient* object = nullptr;  // referenced, to see it disconnect
    // Our own descriptor of umockdev's end of the client's socket, and that
    // socket's inode; -1 when it could not be told apart from the others.
    int socket = -1;
    ino_t socket_inode = 0;
    int id = 0;
    bool closed = false;
    std::deque<std::unique_ptr<Urb>> done;
    uint32_t disabled_endpoints = 0;  // after an error, refuse continuations
    // While its request waits to see whether the interface's holder has
    // gone: when the wait ends.
    std::optional<std::chrono::steady_clock::time_point> look_until;
  };

  struct Device {
    Impl* testbed = nullptr;
    size_t index = 0;
    DeviceInfo info;
    OpenFault open_fault = OpenFault::none;
    std::unique_ptr<Firmware> firmware;  // null for a foreign device and the root hub
    bool root_hub = false;
    UMockdevIoctlBase* handler = nullptr;
    int fifo = -1;
    bool fifo_ready = false;
    std::vector<uint8_t> descriptors;             // as sysfs has them, for requests on endpoint 0
    size_t max_packet = usbfs::kMaxPacket;        // of the bulk endpoints, at the speed attached
    std::vector<std::string> interface_syspaths;  // sysfs records below the device's
    std::list<ClientState> clients;
    ClientState* interface_owner = nullptr;  // the client that claimed interface 0
    std::deque<std::unique_ptr<Urb>> pending_in;
    size_t done_count = 0;

    bool gone = false;
    bool removed = false;
    bool halted_out = false;
    bool halted_in = false;
    bool silent = false;
    ReplyFault reply_fault;
    // The answer just sent ended on a URB boundary: its zero-length packet
    // waits for the next IN URB. A new command drops it, unless the device
    // keeps it as some hardware does.
    bool zlp_pending = false;
    bool keep_zlp = false;
    std::optional<std::vector<uint8_t>> current;  // the answer in delivery
    size_t current_offset = 0;                    // bytes of it already sent
    uint64_t unplug_countdown = UINT64_MAX;
    // Bytes still to send before the device falls silent (none: never).
    uint64_t silence_countdown = UINT64_MAX;
    std::optional<RealClock::time_point> wake_at;

    DeviceStats stats;
    std::deque<std::vector<uint8_t>> out_log;
  };

  TestbedOptions options;
  SimClock clock;
  UMockdevTestbed* testbed = nullptr;
  std::string root;
  std::mutex testbed_mutex;  // umockdev calls on the testbed object

  mutable std::mutex mutex;  // everything below, and every Device
  std::condition_variable timer_wake;
  std::list<Device> devices;
  Device root_hub;  // bus 1's, whose ports the devices are
  std::vector<Device*> by_index;
  std::deque<Device*> removals;
  int next_address = 2;
  int next_client = 1;
  size_t in_flight = 0;
  size_t peak_in_flight = 0;
  bool stopping = false;
  std::thread timer;

  explicit Impl(TestbedOptions opts) : options(opts), clock(opts.time_scale) {}

  // ---- the testbed (usbfs_testbed.cpp) ----
  size_t add_device(bool camera, const Attachment& attachment, FirmwareConfig config,
                    OpenFault fault);
  Device& device_at(size_t index);
  void attach_node(Device& device, OpenFault fault);
  void detach(Device& device);

  // ---- the URB engine (urb_engine.cpp) and the delivery of answers
  // (answer_delivery.cpp) ----
  void trace(const Device& device, const char* format, ...) const
      __attribute__((format(printf, 3, 4)));
  // Readiness: the node is a FIFO kept full; a free slot is POLLOUT.
  void set_ready(Device& device, bool ready);
  void add_done(Device& device, std::unique_ptr<Urb> urb);
  std::unique_ptr<Urb> take_done(Device& device, ClientState& client);
  void complete(Device& device, std::unique_ptr<Urb> urb, int status, size_t actual);
  void disconnect(Device& device);
  void remove(Device& device);
  bool take_next_answer(Device& device);
  void drop_ready_answers(Device& device);
  // A silent device (or one whose silence countdown ran out) loses what it
  // was about to send; true then.
  bool keep_quiet(Device& device);
  void forget_closed_clients(Device& device);
  // Whether the client's file was closed: umockdev says so, or the process
  // at the other end of its socket is gone.
  bool client_gone(const ClientState& client) const;
  void close_client(Device& device, ClientState& client);
  void pump(Device& device);
  void timer_loop();
  void halt_in(Device& device);

  // ---- interfaces, as usbfs lends them to one open file at a time
  // (interface_claims.cpp) ----
  int check_interface(Device& device, ClientState& state, unsigned interface);
  int held_by_another(Device& device, ClientState& state);
  // A refusal that may be umockdev's not having seen the holder go yet.
  static constexpr int kLookAgain = -1;
  bool refuse(Device& device, UMockdevIoctlClient* client, int refusal);
  struct Deferred {
    Impl* impl;
    Device* device;
    UMockdevIoctlClient* client;
  };
  void release_interface(Device& device, ClientState& state);

  // ---- requests on endpoint 0, the root hub's among them
  // (control_requests.cpp) ----
  int check_control_recipient(Device& device, ClientState& state, const usbfs::Setup& setup);
  // The data stage of an IN request, or an empty one for an OUT request
  // that was carried out; nothing for a stall.
  std::optional<std::vector<uint8_t>> control_answer(Device& device, const usbfs::Setup& setup);
  std::optional<std::vector<uint8_t>> standard_answer(Device& device, const usbfs::Setup& setup);
  std::optional<std::vector<uint8_t>> hub_answer(const usbfs::Setup& setup);

  // ---- ioctls on a device node (urb_engine.cpp) ----
  static gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user);
  static void on_connected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user);
  ClientState& client_of(Device& device, UMockdevIoctlClient* client);
  void find_socket(Device& device, ClientState& state);
  void handle(Device& device, UMockdevIoctlClient* client);
  void submit(Device& device, ClientState& state, UMockdevIoctlClient* client,
              UMockdevIoctlData* arg);
  void submit_control(Device& device, ClientState& state, UMockdevIoctlClient* client,
                      std::unique_ptr<Urb> urb, int buffer_length);
  void control(Device& device, ClientState& state, UMockdevIoctlClient* client,
               UMockdevIoctlData* arg);
  void interface_request(Device& device, ClientState& state, UMockdevIoctlClient* client,
                         gulong request, UMockdevIoctlData* arg);
  void reap(Device& device, ClientState& state, UMockdevIoctlClient* client,
            UMockdevIoctlData* arg);
  void clear_halt(Device& device, ClientState& state, UMockdevIoctlClient* client,
                  UMockdevIoctlData* arg);
  void discard(Device& device, ClientState& state, UMockdevIoctlClient* client,
               UMockdevIoctlData* arg);
};

}  // namespace zansim

// SPDX-License-Identifier: MIT
// Endpoint 0: the standard requests every device answers by itself, the root
// hub's class requests, and the testbed's handling of both, as control URBs
// and as the USBDEVFS_CONTROL ioctl.
#include "control_requests.h"

#include <errno.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "device_records.h"
#include "testbed_impl.h"

namespace zansim::usbfs {

namespace {

// The first setup byte holds three fields: direction (0x80), type (0x60) and recipient (0x1f). So
// 0xA3 reads as IN, class, recipient 3 (a hub's port), and 0x02 as OUT, standard, endpoint.
constexpr uint8_t kDirectionIn = 0x80;
constexpr uint8_t kTypeMask = 0x60;
constexpr uint8_t kTypeStandard = 0x00;
constexpr uint8_t kRecipientMask = 0x1f;
constexpr uint8_t kRecipientDevice = 0;
constexpr uint8_t kRecipientInterface = 1;
constexpr uint8_t kRecipientEndpoint = 2;

constexpr uint8_t kGetStatus = 0x00;
constexpr uint8_t kGetDescriptor = 0x06;
constexpr uint8_t kGetConfiguration = 0x08;
constexpr uint8_t kGetInterface = 0x0a;

constexpr uint8_t kDeviceDescriptor = 1;
constexpr uint8_t kConfigurationDescriptor = 2;
constexpr uint8_t kStringDescriptor = 3;
constexpr uint8_t kDeviceQualifier = 6;
constexpr uint8_t kOtherSpeedConfiguration = 7;
constexpr uint8_t kEndpointDescriptor = 5;

constexpr uint16_t kLanguageEnglishUs = 0x0409;
constexpr size_t kDeviceDescriptorSize = 18;

// The device descriptor's fields the answers need.
uint8_t field(const DeviceSelf& self, size_t offset) {
  return offset < self.descriptors.size() ? self.descriptors[offset] : 0;
}

// How the configuration would read at the other speed: bulk packets of 64
// bytes at full speed, of 512 at high speed.
std::vector<uint8_t> other_speed_configuration(const std::vector<uint8_t>& configuration,
                                               size_t bulk_packet) {
  std::vector<uint8_t> other = configuration;
  if (other.size() > 1) other[1] = kOtherSpeedConfiguration;
  // Each descriptor starts with its own length, which leads to the next one. A length of 0 ends
  // the walk, as it would otherwise never advance, and at + 6 < size keeps all seven bytes of an
  // endpoint descriptor in range, even for the last one.
  for (size_t at = 0; at + 6 < other.size() && other[at] != 0; at += other[at]) {
    if (other[at + 1] == kEndpointDescriptor && (other[at + 3] & 0x03) == 0x02) {
      // The packet size is stored low byte first: 512 (0x0200) becomes 0x00, 0x02. Only bulk
      // endpoints (transfer type 2) are rewritten.
      other[at + 4] = static_cast<uint8_t>(bulk_packet & 0xff);
      other[at + 5] = static_cast<uint8_t>(bulk_packet >> 8);
    }
  }
  return other;
}

std::optional<std::vector<uint8_t>> descriptor(const Setup& setup, const DeviceSelf& self) {
  // The high byte names the descriptor type and the low byte the index, so 0x0302 asks for string
  // 2. An empty optional from here on ends as a stall.
  const uint8_t type = static_cast<uint8_t>(setup.value >> 8);
  const uint8_t index = static_cast<uint8_t>(setup.value & 0xff);
  const auto begin = self.descriptors.begin();
  if (self.descriptors.size() < kDeviceDescriptorSize) return std::nullopt;
  switch (type) {
    case kDeviceDescriptor:
      return std::vector<uint8_t>(begin, begin + kDeviceDescriptorSize);
    case kConfigurationDescriptor:
      if (index != 0) return std::nullopt;
      // Everything after the 18 bytes of the device descriptor counts as one configuration, which
      // is why only index 0 exists. The cut to the requested length comes later, in
      // answer_standard_request().
      return std::vector<uint8_t>(begin + kDeviceDescriptorSize, self.descriptors.end());
    case kOtherSpeedConfiguration:
      if (index != 0) return std::nullopt;
      return other_speed_configuration({begin + kDeviceDescriptorSize, self.descriptors.end()},
                                       self.full_speed ? kMaxPacket : kFullSpeedMaxPacket);
    case kDeviceQualifier:
      // The ten bytes repeat the USB version (2, 3), class triple (4 to 6), endpoint 0 packet size
      // (7) and configuration count (17) of the device descriptor, unchanged, and end in a
      // reserved zero.
      if (!self.has_qualifier) return std::nullopt;
      // The device descriptor as the device would read at the other speed.
      return std::vector<uint8_t>{10,
                                  kDeviceQualifier,
                                  field(self, 2),
                                  field(self, 3),
                                  field(self, 4),
                                  field(self, 5),
                                  field(self, 6),
                                  field(self, 7),
                                  field(self, 17),
                                  0};
    case kStringDescriptor: {
      // Index 0 is no text but the list of languages, here a single one: 04 03 09 04.
      if (index == 0) {
        return std::vector<uint8_t>{4, kStringDescriptor, kLanguageEnglishUs & 0xff,
                                    kLanguageEnglishUs >> 8};
      }
      // The device descriptor's indexes: manufacturer, product, serial.
      const std::string* strings[] = {&self.manufacturer, &self.product, &self.serial};
      // Bytes 14, 15 and 16 hold the three indexes. An index of 0 there means no string and cannot
      // match, because a request for index 0 has already returned. The language in the setup's
      // index is not looked at.
      for (size_t i = 0; i < 3; ++i) {
        if (index == field(self, 14 + i)) return string_descriptor(*strings[i]);
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

// The caller must supply eight readable bytes; the 16-bit fields come low byte first. For example,
// 80 06 00 01 00 00 12 00 gives value 0x0100 (the device descriptor) and length 18.
Setup parse_setup(const uint8_t* bytes) {
  Setup setup;
  setup.request_type = bytes[0];
  setup.request = bytes[1];
  setup.value = static_cast<uint16_t>(bytes[2] | bytes[3] << 8);
  setup.index = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
  setup.length = static_cast<uint16_t>(bytes[6] | bytes[7] << 8);
  return setup;
}

std::vector<uint8_t> string_descriptor(const std::string& text) {
  // The length has to fit in one byte: 126 characters give 2 + 252 = 254, while 127 would give 256
  // and wrap to 0. Longer text is cut.
  const size_t characters = std::min<size_t>(text.size(), 126);
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(2 + 2 * characters), kStringDescriptor};
  for (size_t i = 0; i < characters; ++i) {
    bytes.push_back(static_cast<uint8_t>(text[i]));
    bytes.push_back(0);
  }
  return bytes;
}

std::optional<std::vector<uint8_t>> answer_standard_request(const Setup& setup,
                                                            const DeviceSelf& self) {
  // Only standard IN requests are answered here; OUT requests are left to the caller, since they
  // change the device's state, which this function sees only as a copy.
  if (!(setup.request_type & kDirectionIn) || (setup.request_type & kTypeMask) != kTypeStandard) {
    return std::nullopt;
  }
  const uint8_t recipient = setup.request_type & kRecipientMask;
  std::optional<std::vector<uint8_t>> answer;
  switch (setup.request) {
    case kGetStatus:
      if (recipient == kRecipientDevice) {
        // A status is two bytes, low byte first. For a device, bit 0 tells that it is
        // self-powered; bit 1, remote wakeup, stays clear.
        answer = {static_cast<uint8_t>(self.self_powered ? 1 : 0), 0};
      } else if (recipient == kRecipientInterface && setup.index == 0) {
        answer = {0, 0};
      } else if (recipient == kRecipientEndpoint) {
        const uint8_t endpoint = static_cast<uint8_t>(setup.index);
        // An endpoint address carries its direction in bit 7, so endpoint 0 can be named as 0x00
        // or 0x80. It never reports a halt. An unknown address leaves the answer unset and stalls.
        if (endpoint == 0 || endpoint == kDirectionIn) {
          answer = {0, 0};
        } else if (endpoint == kOutEndpoint || endpoint == kInEndpoint) {
          const bool halted = endpoint == kOutEndpoint ? self.halted_out : self.halted_in;
          answer = {static_cast<uint8_t>(halted ? 1 : 0), 0};
        }
      }
      break;
    case kGetDescriptor:
      if (recipient == kRecipientDevice) answer = descriptor(setup, self);
      break;
    case kGetConfiguration:
      // Configuration 1 is the only value that standard_answer() lets a host select, so the answer
      // is constant.
      if (recipient == kRecipientDevice) answer = {1};
      break;
    case kGetInterface:
      if (recipient == kRecipientInterface && setup.index == 0) answer = {0};
      break;
    default:
      break;
  }
  // The host's length is an upper limit: with 18 bytes to send, a length of 8 gets the first 8 and
  // a length of 64 gets all 18.
  if (answer && answer->size() > setup.length) answer->resize(setup.length);
  return answer;
}

}  // namespace zansim::usbfs

namespace zansim {

using usbfs::ClientMemory;
using usbfs::kInEndpoint;
using usbfs::kOutEndpoint;
using usbfs::kSetupSize;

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
      // Endpoint 0 belongs to no interface, so requests to it need no claim in either direction.
      if ((index & 0x7f) == 0) return 0;
      if (index != kInEndpoint && index != kOutEndpoint) return ENOENT;
      // Both bulk endpoints belong to interface 0, so that is the one checked; the result is 0 to
      // go on, or a positive errno that the callers hand to refuse().
      return check_interface(device, state, 0);
    default:
      return 0;
  }
}

std::optional<std::vector<uint8_t>> UsbfsTestbed::Impl::control_answer(Device& device,
                                                                       const usbfs::Setup& setup) {
  // Both the ioctl and the URB path come through here with the mutex held, so the trace shows each
  // request that passed their checks, with its outcome.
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
  // With no devices added, the hub still shows one port, which reads as powered but empty.
  const size_t ports = std::max<size_t>(1, by_index.size());
  std::vector<uint8_t> answer;
  if (setup.request_type == 0xA0 && setup.request == 0x06 && (setup.value >> 8) == kHubDescriptor) {
    // Bitmaps of ports + 1 bits: which devices are fixed, and power control.
    const size_t bitmap = (ports + 1 + 7) / 8;
    // Bit 0 of each bitmap is not a port, hence ports + 1 bits, rounded up to bytes: 7 ports take
    // one byte and 8 take two, making the descriptor 7 + 2 * 2 = 11 bytes long.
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
    // Ports count from 1 and by_index from 0. A removed device keeps its slot, so the other ports
    // keep their numbers. An empty port reads 0x0100 and one with a high-speed device 0x0503, sent
    // as 03 05 00 00; the last two bytes, the change bits, stay zero.
    uint16_t status = kPowered;
    if (setup.index <= by_index.size() && !by_index[setup.index - 1]->removed) {
      status |= kConnected | kEnabled;
      if (by_index[setup.index - 1]->info.speed == UsbSpeed::high) status |= kHighSpeed;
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
  // Only class requests go to the hub's own answers; its standard requests take the same path as
  // any other device's.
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
    self.full_speed = device.info.speed == UsbSpeed::full;
    // The description is built anew for each request, so a status request sees the halts as they
    // stand now.
    self.halted_in = device.halted_in;
    self.halted_out = device.halted_out;
    return usbfs::answer_standard_request(setup, self);
  }
  // Standard OUT requests: the endpoint halt feature, and the one
  // configuration and alternate setting there are.
  const std::vector<uint8_t> done;
  const uint8_t endpoint = static_cast<uint8_t>(setup.index & 0xff);
  // Value 0 selects the endpoint halt feature, the only one handled here. Other features and
  // endpoints fall through to the stall at the end.
  const bool halt_feature = setup.request_type == 0x02 && setup.value == 0 &&
                            (endpoint == kInEndpoint || endpoint == kOutEndpoint);
  if (halt_feature && setup.request == 0x01) {  // CLEAR_FEATURE
    // The drop must come before pump(), which would otherwise deliver the answers that fell due
    // during the halt. Clearing an endpoint that was not halted drops nothing.
    if (endpoint == kInEndpoint && device.halted_in) drop_ready_answers(device);
    (endpoint == kInEndpoint ? device.halted_in : device.halted_out) = false;
    // IN URBs stay pending through a halt because pump() stops at halted_in, so delivery has to be
    // started again here.
    pump(device);
    // An empty vector means accepted with no data to return; it differs from an empty optional,
    // which means a stall.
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
  // Selecting what is already in force is accepted without any effect. Another configuration, such
  // as 0, or another alternate setting stalls.
  if (setup.request_type == 0x00 && setup.request == 0x09 && setup.value == 1) return done;
  if (setup.request_type == 0x01 && setup.request == 0x0b && setup.value == 0 && setup.index == 0) {
    return done;
  }
  return std::nullopt;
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
    // The lock covers the checks and the making of the answer. The answer is a copy of its own, so
    // it can be written to the client after the lock is released.
    std::lock_guard<std::mutex> lock(mutex);
    if (device.gone) {
      umockdev_ioctl_client_complete(client, -1, ENODEV);
      return;
    }
    if (refuse(device, client, check_control_recipient(device, state, setup))) return;
    // Counted after the checks, so a refused request leaves the number alone, while a stalled one
    // is included.
    ++device.stats.control_transfers;
    answer = control_answer(device, setup);
  }
  if (!answer) {
    umockdev_ioctl_client_complete(client, -1, EPIPE);
    return;
  }
  const bool in = (setup.request_type & 0x80) != 0;
  if (in && !answer->empty()) {
    // The client's data pointer is followed only now, and for the answer's size rather than the
    // requested length, so a short answer does not touch the rest of the client's buffer.
    ClientMemory data(client, memory.get(), offsetof(usbdevfs_ctrltransfer, data), answer->size());
    if (!data) return;
    std::memcpy(data.bytes(), answer->data(), answer->size());
    umockdev_ioctl_client_complete(client, static_cast<long>(answer->size()), 0);
    return;
  }
  // An OUT request reports its whole length as taken, although its data is not read: the OUT
  // requests accepted here need none. An empty IN answer reports 0.
  umockdev_ioctl_client_complete(client, in ? 0 : setup.length, 0);
}

// A control URB's buffer holds the setup packet, then the data stage. The
// device answers at once.
void UsbfsTestbed::Impl::submit_control(Device& device, ClientState& state,
                                        UMockdevIoctlClient* client, std::unique_ptr<Urb> urb,
                                        int buffer_length) {
  // The comparison is made in signed integers so that a negative length is refused too; converted
  // to unsigned, -1 would pass as a huge size.
  if (buffer_length < static_cast<int>(kSetupSize)) {
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return;
  }
  ClientMemory buffer(client, urb->data, offsetof(usbdevfs_urb, buffer),
                      static_cast<size_t>(buffer_length));
  if (!buffer) return;
  const usbfs::Setup setup = usbfs::parse_setup(buffer.bytes());
  // The buffer must hold the data stage the setup packet announces as well: a length of 18 needs
  // at least 26 bytes.
  if (static_cast<size_t>(buffer_length) < kSetupSize + setup.length) {
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return;
  }
  const bool in = (setup.request_type & 0x80) != 0;
  urb->control = true;
  // The URB takes over the buffer, which is why the setup packet is parsed before this. Its
  // length, set below, counts the data stage alone, without the eight setup bytes.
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
  // A limit of 0 means none. Otherwise the charge may reach the limit but not pass it: with 900 of
  // 1000 in flight, 100 more is accepted and 101 gets ENOMEM. The total grows only after this
  // test, so a refused URB leaves it unchanged.
  if (options.memory_limit != 0 && in_flight + urb->charge > options.memory_limit) {
    umockdev_ioctl_client_complete(client, -1, ENOMEM);
    return;
  }
  in_flight += urb->charge;
  peak_in_flight = std::max(peak_in_flight, in_flight);
  // Submission succeeds before the device answers, because a stall belongs to the URB: it shows up
  // as the URB's status, -EPIPE, and not as an error of the submitting ioctl.
  umockdev_ioctl_client_complete(client, 0, 0);
  std::optional<std::vector<uint8_t>> answer = control_answer(device, setup);
  if (!answer) {
    complete(device, std::move(urb), -EPIPE, 0);
    return;
  }
  // The size has to be taken before the next line moves the bytes out of the answer. For OUT, the
  // whole announced length counts as transferred.
  const size_t actual = in ? answer->size() : setup.length;
  urb->in_data = std::move(*answer);
  complete(device, std::move(urb), 0, actual);
}

}  // namespace zansim

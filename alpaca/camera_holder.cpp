// SPDX-License-Identifier: MIT
#include "camera_holder.hpp"

#include <set>

namespace zanalpaca {

// Matches a camera's serial number against the USB devices that carry the build's identifiers, and
// from their device nodes names the programs that have the camera open.
std::vector<zansdk::UsbDeviceFacts> camera_devices() {
  std::vector<zansdk::UsbDeviceFacts> cameras;
  for (auto& device : zansdk::usb_devices())
    if (device.has_build_ids()) cameras.push_back(std::move(device));
  return cameras;
}

bool serial_on_bus(const std::string& serial) {
  // An empty serial would compare equal to a device that lists none.
  if (serial.empty()) return false;
  for (const auto& device : camera_devices())
    if (device.serial == serial) return true;
  return false;
}

std::string camera_holders(const std::string& serial) {
  const auto devices = camera_devices();
  std::vector<std::string> nodes;
  for (const auto& device : devices)
    if (!serial.empty() && device.serial == serial && !device.node.empty())
      nodes.push_back(device.node);
  // With no match by serial, a single attached camera must be the one meant; with several, none is
  // guessed.
  if (nodes.empty() && devices.size() == 1) nodes.push_back(devices[0].node);
  std::vector<zansdk::Holder> holders;
  // A process found on more than one node is named once.
  std::set<int> seen;
  for (const auto& node : nodes)
    for (auto& holder : zansdk::node_holders(node))
      if (seen.insert(holder.pid).second) holders.push_back(std::move(holder));
  return zansdk::holders_text(holders);
}

}  // namespace zanalpaca

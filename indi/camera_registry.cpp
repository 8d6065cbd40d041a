// SPDX-License-Identifier: MIT
#include "camera_registry.hpp"

#include <algorithm>

namespace zan_indi {
namespace {

// Opens every attached camera; each is cleared of left-over answers and
// named by its serial number. A camera that does not answer is left out.
std::vector<std::pair<zansdk::Camera, std::string>> open_cameras() {
  // Also bounds the model query that zanOpen sends to each camera.
  zanSetTimeout(nullptr, kCommandTimeoutMs);
  std::vector<std::pair<zansdk::Camera, std::string>> found;
  for (zansdk::Camera& camera : zansdk::discover()) {
    try {
      clear_and_drain(camera);
      const zansdk::Params params = checked("zanGetCameraParams", [&] { return camera.params(); });
      std::string serial = read_serial_number(camera, params);
      found.emplace_back(std::move(camera), std::move(serial));
    } catch (const CameraFailure&) {
      // Not usable now; a later rescan tries again.
    }
  }
  return found;
}

}  // namespace

void CameraRegistry::scan() {
  std::lock_guard<std::mutex> lock(mutex_);
  rescan_locked();
}

std::vector<std::string> CameraRegistry::serials() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> serials;
  for (const auto& slot : slots_)
    if (!slot->gone) serials.push_back(slot->serial);
  return serials;
}

std::shared_ptr<CameraSlot> CameraRegistry::find_locked(const std::string& serial) const {
  for (const auto& slot : slots_) {
    if (slot->gone || slot->owner != nullptr) continue;
    if (serial.empty() || slot->serial == serial) return slot;
  }
  return nullptr;
}

void CameraRegistry::rescan_locked() {
  for (const auto& slot : slots_) {
    if (slot->readout_pending)
      throw CameraFailure("another camera of this driver is exposing; connect again after its "
                          "exposure",
                          ZAN_ERROR_BUSY);
  }
  // Cameras that other devices hold come back as second handles: those are
  // closed again, the held ones stay as they are.
  for (auto& [camera, serial] : open_cameras()) {
    const bool held = std::any_of(slots_.begin(), slots_.end(), [&](const auto& slot) {
      return !slot->gone && !serial.empty() && slot->serial == serial;
    });
    if (!held) slots_.push_back(std::make_shared<CameraSlot>(std::move(camera), serial));
  }
}

std::shared_ptr<CameraSlot> CameraRegistry::acquire(const void* owner, const std::string& serial) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto slot = find_locked(serial);
  if (!slot) {
    rescan_locked();
    slot = find_locked(serial);
  }
  if (!slot) {
    throw CameraFailure(serial.empty() ? std::string("no free camera found")
                                       : "camera " + serial + " not found",
                        ZAN_ERROR_NOT_FOUND);
  }
  slot->owner = owner;
  return slot;
}

void CameraRegistry::release(const std::shared_ptr<CameraSlot>& slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  slot->owner = nullptr;
}

void CameraRegistry::drop(const std::shared_ptr<CameraSlot>& slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  slot->gone = true;
  slot->owner = nullptr;
  {
    std::lock_guard<std::mutex> io(slot->io);
    slot->camera.close();
  }
  slots_.erase(std::remove(slots_.begin(), slots_.end(), slot), slots_.end());
}

}  // namespace zan_indi

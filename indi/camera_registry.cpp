// SPDX-License-Identifier: MIT
#include "camera_registry.hpp"

#include <algorithm>

namespace zan_indi {
namespace {

// Opens every attached camera; each is cleared of left-over answers and
// named by its serial number. A camera that does not answer is left out,
// and `failure` says why.
std::vector<std::pair<zansdk::Camera, std::string>> open_cameras(std::string& failure) {
  // Also bounds the model query that zanOpen sends to each camera.
  zansdk::set_open_time_limit(kCommandTimeoutMs);
  std::vector<std::pair<zansdk::Camera, std::string>> found;
  for (zansdk::Camera& camera : zansdk::discover()) {
    try {
      clear_and_drain(camera);
      std::string serial = read_serial_number(camera, camera.params());
      found.emplace_back(std::move(camera), std::move(serial));
    } catch (const zansdk::Error& error) {
      // Not usable now; a later rescan tries again. A camera that a
      // device of this driver holds refuses a second handle: no failure.
      if (failure.empty() && !error.in_use()) failure = error.words();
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
      throw zansdk::Error("zanOpen",
                          "another camera of this driver is exposing; connect again after its "
                          "exposure",
                          ZAN_ERROR_BUSY);
  }
  // Cameras that other devices hold come back as second handles: those are
  // closed again, the held ones stay as they are.
  last_failure_.clear();
  for (auto& [camera, serial] : open_cameras(last_failure_)) {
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
    if (!last_failure_.empty())
      throw zansdk::Error("zanOpen",
                          ("a camera is attached but unusable: " + last_failure_).c_str(),
                          ZAN_ERROR_NOT_FOUND);
    throw zansdk::Error("zanOpen",
                        serial.empty() ? "no camera found" : "this camera is not attached",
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

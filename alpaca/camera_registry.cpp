// SPDX-License-Identifier: MIT
#include "camera_registry.hpp"

#include <algorithm>
#include <cstdio>

#include "camera_holder.hpp"
#include "log.hpp"

namespace zanalpaca {
namespace {

// How long the watcher waits between two looks at the bus, and the longest
// it waits before trying again to identify a camera it could not.
constexpr auto kBusPoll = std::chrono::seconds(1);
constexpr auto kLongestRetry = std::chrono::seconds(60);

// 64 bits of `text`: FNV-1a from `seed`, then a finaliser that spreads
// every input bit over the whole value (serial numbers differ in one digit).
uint64_t hash64(const std::string& text, uint64_t seed) {
  uint64_t h = seed;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001B3ULL;
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace

std::string unique_id_for(const std::string& serial, size_t place) {
  const std::string key = serial.empty()
                              ? "zansdk camera without serial number #" + std::to_string(place)
                              : "zansdk camera " + serial;
  const uint64_t halves[2] = {hash64(key, 0xCBF29CE484222325ULL),
                              hash64(key, 0x84222325CBF29CE4ULL)};
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(halves[i / 8] >> (8 * (i % 8)));
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x80);  // version 8: made by its own rule
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // the RFC's variant
  char text[40];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

CameraRegistry::CameraRegistry() = default;

CameraRegistry::~CameraRegistry() { stop(); }

void CameraRegistry::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  std::vector<std::shared_ptr<CameraDevice>> devices;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    devices = devices_;
  }
  for (const auto& d : devices) d->release();
}

std::unique_ptr<zansdk::Session> CameraRegistry::open(const std::string& selector) {
  std::lock_guard<std::mutex> open(open_mutex_);
  return zansdk::Session::open(selector);
}

void CameraRegistry::scan() {
  std::vector<CameraIdentity> found;
  size_t held = 0;
  {
    std::lock_guard<std::mutex> open(open_mutex_);
    try {
      auto sessions = zansdk::Session::open_all();
      for (size_t index = 0; index < sessions.size(); ++index) {
        if (!sessions[index]) {
          ++held;
          continue;
        }
        const std::string& serial = sessions[index]->serial();
        found.push_back(
            CameraIdentity::of(*sessions[index], serial.empty() ? std::to_string(index) : serial));
      }
    } catch (const std::exception& e) {
      log_line(std::string("looking for cameras: ") + e.what());
      return;
    }
  }
  // New cameras are numbered in the order of their serial numbers, so that
  // the same cameras get the same numbers on every start.
  std::stable_sort(found.begin(), found.end(),
                   [](const CameraIdentity& a, const CameraIdentity& b) {
                     return !a.serial.empty() && (b.serial.empty() || a.serial < b.serial);
                   });
  std::set<std::string> bus_serials;
  for (const auto& device : camera_devices()) bus_serials.insert(device.serial);

  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<bool> seen(devices_.size(), false);
  size_t without_serial = 0;
  for (const CameraIdentity& id : found) {
    const std::string unique = unique_id_for(id.serial, id.serial.empty() ? without_serial++ : 0);
    size_t i = 0;
    while (i < devices_.size() && devices_[i]->unique_id() != unique) ++i;
    if (i < devices_.size()) {
      devices_[i]->found(id);
      seen[i] = true;
      continue;
    }
    const int number = static_cast<int>(devices_.size());
    devices_.push_back(std::make_shared<CameraDevice>(
        number, id, unique, [this](const std::string& selector) { return open(selector); }));
    seen.push_back(true);
    log_line("camera " + std::to_string(number) + ": " + devices_.back()->name() + ", UniqueID " +
             unique);
  }
  // A camera this server holds, or one whose serial number the bus still
  // shows (another program holds it), is still there.
  size_t accounted = 0;
  for (size_t i = 0; i < devices_.size(); ++i) {
    if (seen[i]) continue;
    const CameraIdentity id = devices_[i]->identity();
    if (devices_[i]->holds_camera()) {
      ++accounted;
      continue;
    }
    if (!id.serial.empty() && bus_serials.count(id.serial)) {
      ++accounted;
      devices_[i]->found(id);
      continue;
    }
    devices_[i]->gone();
  }
  unidentified_ = held > accounted ? held - accounted : 0;
}

std::set<std::string> CameraRegistry::bus_view() const {
  std::set<std::string> view;
  for (const auto& device : camera_devices())
    view.insert(device.name + " " + device.node + " " + device.serial);
  return view;
}

void CameraRegistry::watch() {
  watcher_ = std::thread([this] { run(); });
}

void CameraRegistry::run() {
  using Clock = std::chrono::steady_clock;
  std::set<std::string> last = bus_view();
  auto retry = std::chrono::seconds(2);
  Clock::time_point next_retry = Clock::now() + retry;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, kBusPoll);
    if (stopping_) break;
    const bool unidentified = unidentified_ > 0;
    std::vector<std::shared_ptr<CameraDevice>> devices = devices_;
    lock.unlock();
    const std::set<std::string> now = bus_view();
    bool look = false;
    if (now != last) {
      // Something was plugged in or unplugged: a connected camera that went
      // finds out now rather than at its next request.
      for (const auto& d : devices) d->probe();
      last = now;
      look = true;
      retry = std::chrono::seconds(2);
    } else if (unidentified && Clock::now() >= next_retry) {
      look = true;
      retry = std::min<std::chrono::seconds>(retry * 2, kLongestRetry);
    }
    if (look) {
      scan();
      next_retry = Clock::now() + retry;
    }
    lock.lock();
  }
}

std::shared_ptr<CameraDevice> CameraRegistry::device(int number) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (number < 0 || static_cast<size_t>(number) >= devices_.size()) return nullptr;
  return devices_[static_cast<size_t>(number)];
}

std::vector<std::shared_ptr<CameraDevice>> CameraRegistry::attached() const {
  std::vector<std::shared_ptr<CameraDevice>> list;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& d : devices_)
    if (d->present()) list.push_back(d);
  return list;
}

size_t CameraRegistry::unidentified() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unidentified_;
}

}  // namespace zanalpaca

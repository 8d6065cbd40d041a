// SPDX-License-Identifier: MIT
// Camera operations of the driver on top of zansdk.hpp, each bounded in time
// and failing with the library's error code, so that a device can tell an
// unplugged camera from one that stopped answering.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "zansdk.hpp"

namespace zan_indi {

// Time limit of every command and its answer.
constexpr uint32_t kCommandTimeoutMs = 2000;
// How long a drain waits for further left-over answers.
constexpr uint32_t kDrainTimeoutMs = 150;

// A camera call that failed; `code` is its zanGetLastError().
class CameraFailure : public std::runtime_error {
 public:
  CameraFailure(const std::string& what, long code)
      : std::runtime_error(what + ": " + zanGetErrorText(static_cast<LONG>(code))), code_(code) {}
  long code() const noexcept { return code_; }
  // The device is gone (as opposed to: it did not answer in time).
  bool unplugged() const noexcept { return code_ == ZAN_ERROR_NO_DEVICE; }

 private:
  long code_;
};

// Runs `call` (a zansdk.hpp call) and turns a zansdk::Error into a
// CameraFailure that carries the cause.
template <typename Call>
auto checked(const char* what, Call&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const zansdk::Error&) {
    // A short answer is a failure that the transfer did not report.
    const LONG code = zanGetLastError();
    throw CameraFailure(what, code != ZAN_SUCCESS ? code : ZAN_ERROR_INCOMPLETE);
  }
}

// For queries whose result cannot say that they failed.
template <typename Call>
auto checked_query(const char* what, Call&& call) -> decltype(call()) {
  const auto value = call();
  const LONG error = zanGetLastError();
  if (error != ZAN_SUCCESS) throw CameraFailure(what, error);
  return value;
}

// Aborts whatever the camera is doing and reads away the answers it still
// had queued (pixels of an exposure that another program left behind), so
// that the next query reads its own answer.
void clear_and_drain(const zansdk::Camera& camera);

// Reads away one readout of `pixels` values that is on its way.
void discard_readout(const zansdk::Camera& camera, size_t pixels, uint32_t timeout_ms);

// The serial number in the EEPROM's identity block, or "" when there is none.
std::string read_serial_number(const zansdk::Camera& camera, const zansdk::Params& params);

// Camera milliseconds per wall-clock millisecond: 1 for a real camera, the
// time scale of a simulated one. From two readings of the count-down timer.
double measure_clock_rate(const zansdk::Camera& camera);

// Opens or closes the shutter and waits until its blades have settled.
void move_shutter(const zansdk::Camera& camera, bool open);

// Firmware version as major.minor.patch.
std::string firmware_text(uint32_t version);

}  // namespace zan_indi

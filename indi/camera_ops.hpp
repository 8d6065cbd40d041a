// SPDX-License-Identifier: MIT
// Camera operations of the driver on top of zansdk.hpp. Every call runs
// under a time limit, so that a camera that stopped answering fails with
// zansdk::Error (timed_out()) instead of blocking the driver for ever.
#pragma once

#include <cstdint>
#include <string>

#include "zansdk.hpp"

namespace zan_indi {

// Time limit of every command and its answer.
constexpr uint32_t kCommandTimeoutMs = 2000;

// Aborts whatever the camera is doing and reads away what it still had
// queued (pixels of an exposure that another program left behind, a late
// answer), so that the next query reads its own answer.
void clear_and_drain(const zansdk::Camera& camera);

// The serial number in the EEPROM's identity block, or "" when there is none.
std::string read_serial_number(const zansdk::Camera& camera, const zansdk::Params& params);


}  // namespace zan_indi

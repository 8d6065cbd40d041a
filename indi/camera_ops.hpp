// SPDX-License-Identifier: MIT
// What only the INDI driver needs beside the camera session: the time limit
// of its commands, and who holds a camera that it cannot open.
#pragma once

#include <cstdint>
#include <string>

namespace zan_indi {

// Time limit of every command and its answer: a camera that stopped
// answering fails with zansdk::Error (timed_out()) instead of blocking.
constexpr uint32_t kCommandTimeoutMs = 2000;

// The other processes that have a camera's device node open, as
// "zancam (pid 1234)", comma-separated; "" when none can be seen.
std::string camera_holders();

}  // namespace zan_indi

// SPDX-License-Identifier: MIT
// What only the INDI driver needs beside the camera session: the time limit
// of its commands.
#pragma once

#include <cstdint>

namespace zan_indi {

// Time limit of every command and its answer: a camera that stopped
// answering fails with zansdk::Error (timed_out()) instead of blocking.
constexpr uint32_t kCommandTimeoutMs = 2000;

}  // namespace zan_indi

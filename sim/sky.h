// SPDX-License-Identifier: MIT
// The synthetic sky behind every readout: a pure function of the
// configuration and the exposure, so tests can render what the camera sends.
#pragma once

#include <cstdint>
#include <vector>

#include "exposure.h"
#include "firmware_config.h"

namespace zansim {

std::vector<uint16_t> render_sky(const FirmwareConfig& config, const Exposure& exposure);

}  // namespace zansim

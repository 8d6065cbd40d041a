// SPDX-License-Identifier: MIT
// Text that zancam prints: version words, JSON strings.
#pragma once

#include <cstdint>
#include <string>

namespace zancam {

// "1.2.3" for the version word 0x01020003.
std::string firmware_text(uint32_t version);
// A pixel size as the camera states it, to the hundredth of a micrometre:
// the record carries 6.45 um as 8.8 fixed point, 6.44921875.
double pixel_size_um(float record_value);
// Escapes `text` for a JSON string literal (without the quotes).
std::string json_escape(const std::string& text);

}  // namespace zancam

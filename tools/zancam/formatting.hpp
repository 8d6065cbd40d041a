// SPDX-License-Identifier: MIT
// Text that zancam prints: JSON strings.
#pragma once

#include <cstdint>
#include <string>

namespace zancam {

// Escapes `text` for a JSON string literal (without the quotes).
std::string json_escape(const std::string& text);

}  // namespace zancam

// SPDX-License-Identifier: MIT
// The server's messages: one line each on standard error (the journal, when
// systemd runs it), whole even when threads write at once.
#pragma once

#include <string>

namespace zanalpaca {

void log_line(const std::string& message);

}  // namespace zanalpaca

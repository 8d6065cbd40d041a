// SPDX-License-Identifier: MIT
#include "camera_access.hpp"

#include "options.hpp"

namespace zancam {

std::unique_ptr<zansdk::Session> open_session(const std::string& selector) {
  try {
    return zansdk::Session::open(selector);
  } catch (const zansdk::Error& error) {
    if (error.in_use()) throw Failure(error.words());
    if (error.code() != ZAN_ERROR_NOT_FOUND) throw;
    // Cameras are attached, but not the one named: the list shows them.
    // (Without any, the words are no_camera_reason's and say why.)
    const bool none = error.words().rfind("no camera found", 0) == 0;
    throw Failure(error.words() + (none ? "" : " (see 'zancam list')"));
  }
}

std::string failure_text(const zansdk::Error& error) {
  // An I/O error on a device that has gone from the bus is an unplug.
  if (error.in_use() && zansdk::detail::matching_devices().empty()) return "camera unplugged";
  return error.words();
}

}  // namespace zancam

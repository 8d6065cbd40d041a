// SPDX-License-Identifier: MIT
// Opening the camera a user names, and the words for a camera's failure.
#pragma once

#include <memory>
#include <string>

#include "zansdk_session.hpp"

namespace zancam {

// The camera that `selector` names: an index from 'zancam list' or a serial
// number (zansdk::Session::open). Throws Failure with the session's reason:
// none attached, none with that index or serial number, held by another
// program (named where it can be).
std::unique_ptr<zansdk::Session> open_session(const std::string& selector);

// Why a camera call failed, in words: the error's own, or "camera unplugged"
// for an I/O error while no camera is attached any more.
std::string failure_text(const zansdk::Error& error);

}  // namespace zancam

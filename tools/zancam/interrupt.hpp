// SPDX-License-Identifier: MIT
// Ctrl-C (SIGINT) and SIGTERM for zancam.
//
// The handler only records the signal; the main thread notices it in its
// waits and between transfers, clears the camera, removes its temporary
// files and exits with 128 + signal (130 for Ctrl-C).
//
// A synchronous libusb transfer cannot be interrupted, so the main thread
// marks every wait on the camera that may last (BlockingTransfer). Should the
// process still run 1.5 s after a signal (at once on a second one), a
// watchdog thread ends it: it clears the camera if the main thread is in a
// marked transfer (the command endpoint is free while the main thread waits
// on the reply endpoint), removes the registered temporary files and calls
// _exit; the kernel discards the pending transfer as the process exits.
#pragma once

#include <chrono>
#include <string>

#include "zansdk.hpp"

namespace zancam::interrupt {

// Installs the handlers and starts the watchdog. Call once, early.
void install();

// Whether SIGINT or SIGTERM arrived.
bool requested();
// 128 + the signal that arrived.
int exit_status();

// Waits `duration`, returning early (false) when a signal arrives.
bool wait_for(std::chrono::steady_clock::duration duration);

// A file that is removed should the watchdog end the process.
class TempRegistration {
 public:
  explicit TempRegistration(std::string path);
  ~TempRegistration();
  TempRegistration(const TempRegistration&) = delete;
  TempRegistration& operator=(const TempRegistration&) = delete;

 private:
  std::string path_;
};

// Marks a transfer on `camera` that may block for long.
class BlockingTransfer {
 public:
  explicit BlockingTransfer(const zansdk::Camera& camera);
  ~BlockingTransfer();
  BlockingTransfer(const BlockingTransfer&) = delete;
  BlockingTransfer& operator=(const BlockingTransfer&) = delete;
};

}  // namespace zancam::interrupt

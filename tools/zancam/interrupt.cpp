// SPDX-License-Identifier: MIT
#include "interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace zancam::interrupt {
namespace {

// How long the main thread has to end the process by itself after a signal.
constexpr auto kGrace = std::chrono::milliseconds(1500);

std::atomic<int> received_signal{0};
int wake_pipe[2] = {-1, -1};

// Shared with the watchdog, which may still wait on them while the process
// exits: never destroyed.
struct Shared {
  std::mutex mutex;
  std::condition_variable changed;
  int signals_seen = 0;  // by the watchdog
  HANDLE blocking_handle = nullptr;
  std::vector<std::string> temp_paths;
};
Shared& shared = *new Shared;
std::mutex& mutex = shared.mutex;
std::condition_variable& changed = shared.changed;
int& signals_seen = shared.signals_seen;
HANDLE& blocking_handle = shared.blocking_handle;
std::vector<std::string>& temp_paths = shared.temp_paths;

extern "C" void on_signal(int signal_number) {
  const int saved_errno = errno;
  int expected = 0;
  received_signal.compare_exchange_strong(expected, signal_number);
  const char byte = 1;
  (void)!write(wake_pipe[1], &byte, 1);
  errno = saved_errno;
}

[[noreturn]] void end_process() {
  // Holding `mutex`: the main thread is blocked in libusb.
  if (blocking_handle) (void)zanClearPixels(blocking_handle, 0, 0);
  for (const auto& path : temp_paths) unlink(path.c_str());
  static const char message[] = "zancam: interrupted\n";
  (void)!write(STDERR_FILENO, message, sizeof message - 1);
  _exit(exit_status());
}

void watchdog() {
  char byte;
  ssize_t got;
  do got = read(wake_pipe[0], &byte, 1);
  while (got < 0 && errno == EINTR);
  if (got <= 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++signals_seen;
    changed.notify_all();  // wakes the main thread's waits
  }
  // The main thread normally ends the process well within the grace period;
  // one stuck in a USB transfer ends here, and a second signal ends it at once.
  pollfd wake{wake_pipe[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + kGrace;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int ready = poll(&wake, 1, static_cast<int>(left.count()));
    if (ready > 0 || (ready < 0 && errno != EINTR)) break;
  }
  std::lock_guard<std::mutex> lock(mutex);
  end_process();
}

}  // namespace

void install() {
  if (pipe2(wake_pipe, O_CLOEXEC) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // Also when the signals were ignored at start (a background job of a
  // script): Ctrl-C and kill must still abort cleanly.
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::thread(watchdog).detach();
}

bool requested() { return received_signal.load() != 0; }

int exit_status() { return 128 + (received_signal.load() ? received_signal.load() : SIGINT); }

bool wait_for(std::chrono::steady_clock::duration duration) {
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait_for(lock, duration, [] { return requested(); });
  return !requested();
}

TempRegistration::TempRegistration(std::string path) : path_(std::move(path)) {
  std::lock_guard<std::mutex> lock(mutex);
  temp_paths.push_back(path_);
}

TempRegistration::~TempRegistration() {
  std::lock_guard<std::mutex> lock(mutex);
  temp_paths.erase(std::remove(temp_paths.begin(), temp_paths.end(), path_), temp_paths.end());
}

BlockingTransfer::BlockingTransfer(const zansdk::Camera& camera) {
  std::lock_guard<std::mutex> lock(mutex);
  blocking_handle = camera.native_handle();
}

BlockingTransfer::~BlockingTransfer() {
  std::lock_guard<std::mutex> lock(mutex);
  blocking_handle = nullptr;
  changed.notify_all();
}

}  // namespace zancam::interrupt

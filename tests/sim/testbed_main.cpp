// SPDX-License-Identifier: MIT
// Runs tests that need a testbed under the umockdev preload: libusb in this
// process then sees the testbed's devices, and the handlers answer it from
// umockdev's worker threads. Shared by the usbfs tests and the integration
// tests.
//
// The library's libusb context lives as long as the process, so every test
// needs a process of its own. CTest runs them one by one; run directly with
// more than one test selected, the binary runs each in a child of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "preload.h"

namespace {

constexpr const char* kChildMarker = "ZANSIM_TEST_CHILD";

// The tests the filter selects, from this binary's own listing.
std::vector<std::string> selected_tests(const std::string& filter) {
  std::vector<std::string> names;
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return names;
  self[length] = '\0';
  const std::string command = std::string(kChildMarker) + "=1 '" + self +
                              "' --gtest_list_tests '--gtest_filter=" + filter + "' </dev/null";
  FILE* listing = popen(command.c_str(), "r");
  if (listing == nullptr) return names;
  std::string suite;
  char line[1024];
  while (std::fgets(line, sizeof line, listing) != nullptr) {
    std::string text = line;
    const size_t comment = text.find("  #");
    if (comment != std::string::npos) text.erase(comment);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.empty()) continue;
    if (text[0] != ' ') {
      suite = text;  // "Suite." as listed
    } else {
      names.push_back(suite + text.substr(text.find_first_not_of(' ')));
    }
  }
  pclose(listing);
  return names;
}

int run_each_in_its_own_process(int argc, char** argv, const std::vector<std::string>& tests) {
  int passed = 0;
  std::vector<std::string> failed;
  for (const std::string& test : tests) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      std::vector<char*> args(argv, argv + argc);
      std::string filter = "--gtest_filter=" + test;
      args.push_back(filter.data());
      args.push_back(nullptr);
      setenv(kChildMarker, "1", 1);
      execv("/proc/self/exe", args.data());
      _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      failed.push_back(test);
    } else {
      ++passed;
    }
  }
  for (const std::string& test : failed) std::printf("FAILED: %s\n", test.c_str());
  std::printf("%d passed, %zu failed\n", passed, failed.size());
  return failed.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  zansim::ensure_preloaded(argc, argv);
  zansim::tune_for_emulated_usb(false);
  const bool child = std::getenv(kChildMarker) != nullptr;
  ::testing::InitGoogleTest(&argc, argv);
  if (!child && !GTEST_FLAG_GET(list_tests)) {
    const std::vector<std::string> tests = selected_tests(GTEST_FLAG_GET(filter));
    if (tests.size() > 1) return run_each_in_its_own_process(argc, argv, tests);
  }
  return RUN_ALL_TESTS();
}

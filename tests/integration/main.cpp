// Runs the integration tests under the umockdev preload: libusb in this
// process then sees the testbed's devices, and the handlers answer it from
// umockdev's worker threads.
#include <gtest/gtest.h>

#include "preload.h"

int main(int argc, char** argv) {
  zansim::ensure_preloaded(argc, argv);
  zansim::tune_for_emulated_usb(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

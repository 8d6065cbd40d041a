// SPDX-License-Identifier: MIT
// What every program says when no camera is attached: the identifiers it
// looked for, and how to try it without one.
#include <gtest/gtest.h>

#include "zansdk_devices.hpp"

namespace {

TEST(NoCamera, TheReasonNamesTheIdentifiersAndTheSimulatedCamera) {
  if (!zansdk::detail::matching_devices().empty())
    GTEST_SKIP() << "a device with the build's identifiers is attached to this machine";
  const std::string reason = zansdk::no_camera_reason();
  EXPECT_EQ(
      reason.rfind("no camera found: no USB device " + zansdk::usb_id_text() + " is attached", 0),
      0u)
      << reason;
  EXPECT_NE(reason.find("zansim -- "), std::string::npos) << reason;
}

}  // namespace

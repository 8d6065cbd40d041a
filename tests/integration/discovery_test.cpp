// SPDX-License-Identifier: MIT
// zanOpen and zanClose against enumerated USB devices, through the real
// libusb: which devices are opened, in which order, and what they receive.
#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "ZanSDK.h"
#include "capabilities.h"
#include "sim_helpers.h"
#include "usbfs_testbed.h"

namespace {

using zantest::Bytes;
using zantest::kModelQuery;

HANDLE const kUnwritten = reinterpret_cast<HANDLE>(0x5a5a5a5a);

struct HandleArray {
  HANDLE at[ZAN_MAX_CAMERAS + 4];
  HandleArray() { std::fill(std::begin(at), std::end(at), kUnwritten); }
};

// Each case is its own test, so its own process: the library's libusb
// context lives as long as the process and must see one testbed only.
class NoCamera : public ::testing::TestWithParam<int> {};

TEST_P(NoCamera, GivesZeroAndWritesNothing) {
  zansim::UsbfsTestbed bed;
  std::vector<size_t> others;
  for (int i = 0; i < GetParam(); ++i) {
    others.push_back(bed.add_foreign(0x1209, static_cast<uint16_t>(0x7000 + i)));
  }
  // Same vendor, other product, and the other way round: both must match.
  if (GetParam() > 0) {
    others.push_back(bed.add_foreign(zansim::camera_vendor_id(), 0x0002));
    others.push_back(bed.add_foreign(0x1208, zansim::camera_product_id()));
  }
  HandleArray handles;
  EXPECT_EQ(zanOpen(handles.at), 0);
  for (HANDLE h : handles.at) EXPECT_EQ(h, kUnwritten);
  for (size_t device : others) {
    EXPECT_EQ(bed.stats(device).opens, 0u);
    EXPECT_TRUE(bed.out_log(device).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(ForeignDevices, NoCamera, ::testing::Values(0, 3));

TEST(Discovery, ThreeCamerasAmongForeignDevicesInListOrder) {
  zansim::UsbfsTestbed bed;
  // Twelve devices, 1-1 to 1-12; cameras at 1-2, 1-10 and 1-11. libusb lists
  // the reverse of the sorted sysfs names, which sort as text.
  std::vector<size_t> cameras;
  for (int n = 1; n <= 12; ++n) {
    if (n == 2 || n == 10 || n == 11) {
      cameras.push_back(bed.add_camera(zantest::sensor(64, 64, static_cast<uint16_t>(0x100 + n))));
    } else {
      bed.add_foreign(0x1209, static_cast<uint16_t>(0x7000 + n));
    }
  }
  HandleArray handles;
  ASSERT_EQ(zanOpen(handles.at), 3);
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) order.push_back(zantest::sysname_of(bed, handles.at[i]));
  EXPECT_EQ(order, (std::vector<std::string>{"1-2", "1-11", "1-10"}));
  for (size_t i = 3; i < std::size(handles.at); ++i) EXPECT_EQ(handles.at[i], kUnwritten);

  // The order libusb itself reports, matching cameras only.
  std::vector<size_t> listed;
  for (size_t device : bed.libusb_order()) {
    if (bed.info(device).camera) listed.push_back(device);
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(zantest::device_of(bed, handles.at[i]), listed[i]);

  for (size_t device = 0; device < bed.device_count(); ++device) {
    const auto log = bed.out_log(device);
    if (bed.info(device).camera) {
      EXPECT_EQ(log, std::vector<Bytes>{kModelQuery}) << bed.info(device).sysname;
    } else {
      EXPECT_TRUE(log.empty()) << bed.info(device).sysname;
      EXPECT_EQ(bed.stats(device).opens, 0u);
    }
  }
  // Each handle talks to its own camera.
  for (int i = 0; i < 3; ++i) {
    const std::string name = zantest::sysname_of(bed, handles.at[i]);
    const int n = std::stoi(name.substr(2));
    EXPECT_EQ(zanGetCameraModel(handles.at[i]), 0x100 + n);
    zanClose(handles.at[i]);
  }
}

TEST(Discovery, TwentyOneCamerasGiveTwentyOpenAtOnce) {
  zansim::UsbfsTestbed bed;
  for (int n = 1; n <= 21; ++n)
    bed.add_camera(zantest::sensor(32, 32, static_cast<uint16_t>(0x200 + n)));
  HandleArray handles;
  ASSERT_EQ(zanOpen(handles.at), 20);
  for (size_t i = 20; i < std::size(handles.at); ++i) EXPECT_EQ(handles.at[i], kUnwritten);

  // The last in list order, 1-1, is neither opened nor queried.
  const std::vector<size_t> order = bed.libusb_order();
  const size_t left_out = order.back();
  EXPECT_EQ(bed.info(left_out).sysname, "1-1");
  EXPECT_EQ(bed.stats(left_out).opens, 0u);
  EXPECT_TRUE(bed.out_log(left_out).empty());

  std::set<size_t> seen;
  for (int i = 0; i < 20; ++i) {
    const size_t device = zantest::device_of(bed, handles.at[i]);
    EXPECT_EQ(device, order[i]);
    seen.insert(device);
    EXPECT_EQ(bed.out_log(device), std::vector<Bytes>{kModelQuery});
  }
  EXPECT_EQ(seen.size(), 20u);
  // All twenty answer at once, each as itself.
  for (int i = 0; i < 20; ++i) {
    const int n = std::stoi(zantest::sysname_of(bed, handles.at[i]).substr(2));
    EXPECT_EQ(zanGetCameraModel(handles.at[i]), 0x200 + n);
  }
  for (int i = 0; i < 20; ++i) zanClose(handles.at[i]);
}

struct OpenFaultCase {
  zansim::OpenFault fault;
  int libusb_error;
  friend void PrintTo(const OpenFaultCase& c, std::ostream* os) {
    *os << libusb_error_name(c.libusb_error);
  }
};

class Unopenable : public ::testing::TestWithParam<OpenFaultCase> {};

// How the fault looks to libusb, and that zanOpen skips the camera without
// counting it: 21 cameras, one of them unopenable, still give 20.
TEST_P(Unopenable, CameraIsSkippedAndNotCounted) {
  zansim::UsbfsTestbed bed;
  size_t unopenable = SIZE_MAX;
  for (int n = 1; n <= 21; ++n) {
    // 1-9 comes first in list order.
    const size_t device = bed.add_camera(zantest::sensor(32, 32),
                                         n == 9 ? GetParam().fault : zansim::OpenFault::none);
    if (n == 9) unopenable = device;
  }
  {
    zansim::ScopedNoDacOverride as_a_user;
    zantest::BareDevice bare(bed, unopenable);
    EXPECT_EQ(bare.open_result(), GetParam().libusb_error);
  }
  HandleArray handles;
  int opened;
  {
    zansim::ScopedNoDacOverride as_a_user;
    opened = zanOpen(handles.at);
  }
  ASSERT_EQ(opened, 20);
  std::set<size_t> devices;
  for (int i = 0; i < 20; ++i) devices.insert(zantest::device_of(bed, handles.at[i]));
  EXPECT_EQ(devices.size(), 20u);
  EXPECT_EQ(devices.count(unopenable), 0u);
  EXPECT_TRUE(bed.out_log(unopenable).empty());
  for (int i = 0; i < 20; ++i) zanClose(handles.at[i]);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Unopenable,
    ::testing::Values(OpenFaultCase{zansim::OpenFault::access_denied, LIBUSB_ERROR_ACCESS},
                      OpenFaultCase{zansim::OpenFault::missing_node, LIBUSB_ERROR_NO_DEVICE},
                      OpenFaultCase{zansim::OpenFault::not_a_node, LIBUSB_ERROR_IO}),
    [](const ::testing::TestParamInfo<OpenFaultCase>& info) {
      switch (info.param.fault) {
        case zansim::OpenFault::access_denied:
          return std::string("AccessDenied");
        case zansim::OpenFault::missing_node:
          return std::string("MissingNode");
        default:
          return std::string("NotANode");
      }
    });

// A second zanOpen opens every camera again, as files of their own: usbfs
// lends each camera's interface to the file whose transfer came first, so
// the second call's model queries are refused before they reach the cameras,
// and its handles are stored all the same.
TEST(Discovery, SecondOpenGivesFreshHandlesOnTheSameContext) {
  zansim::UsbfsTestbed bed;
  const size_t a = bed.add_camera(zantest::sensor(32, 32, 0x0A));
  const size_t b = bed.add_camera(zantest::sensor(32, 32, 0x0B));
  HandleArray first, second;
  ASSERT_EQ(zanOpen(first.at), 2);
  EXPECT_EQ(zanGetLastError(), 0);
  ASSERT_EQ(zanOpen(second.at), 2);
  EXPECT_EQ(zanGetLastError(), ZAN_ERROR_IO);
  std::set<HANDLE> all = {first.at[0], first.at[1], second.at[0], second.at[1]};
  EXPECT_EQ(all.size(), 4u);
  for (int i = 0; i < 2; ++i) {
    // One context: libusb hands out the very same device objects again.
    EXPECT_EQ(libusb_get_device(static_cast<libusb_device_handle*>(first.at[i])),
              libusb_get_device(static_cast<libusb_device_handle*>(second.at[i])));
  }
  for (size_t camera : {a, b}) {
    EXPECT_EQ(bed.out_log(camera), std::vector<Bytes>{kModelQuery});
    EXPECT_EQ(bed.stats(camera).opens, 2u);
    // The command was refused; a command that moved no byte waits for no answer.
    EXPECT_EQ(bed.stats(camera).refused_busy, 1u);
  }
}

// Each camera belongs to the handle that used it first until that handle is
// closed; closing one handle frees its camera only.
TEST(Discovery, CloseReleasesOnlyItsHandle) {
  zansim::UsbfsTestbed bed;
  bed.add_camera(zantest::sensor(32, 32, 0x0A));
  bed.add_camera(zantest::sensor(32, 32, 0x0B));
  HandleArray first, second;
  ASSERT_EQ(zanOpen(first.at), 2);
  ASSERT_EQ(zanOpen(second.at), 2);
  const USHORT model0 = zanGetCameraModel(first.at[0]);
  const USHORT model1 = zanGetCameraModel(first.at[1]);
  EXPECT_NE(model0, model1);
  for (HANDLE refused : {second.at[0], second.at[1]}) {
    EXPECT_EQ(zanGetCameraModel(refused), 0);
    EXPECT_EQ(zanGetLastError(), ZAN_ERROR_IO);
  }

  zanClose(first.at[0]);
  // The same camera through the other call's handle now, and the other
  // camera still through the first call's.
  EXPECT_EQ(zanGetCameraModel(second.at[0]), model0);
  EXPECT_EQ(zanSetTimer(second.at[0], 1234), 1u);
  EXPECT_EQ(zanGetCameraModel(first.at[1]), model1);
  EXPECT_EQ(zanGetCameraModel(second.at[1]), 0);
  EXPECT_EQ(zanGetLastError(), ZAN_ERROR_IO);
  zanClose(second.at[0]);
  EXPECT_EQ(zanGetCameraModel(first.at[1]), model1);
  zanClose(first.at[1]);
  EXPECT_EQ(zanGetCameraModel(second.at[1]), model1);
  EXPECT_EQ(zanGetLastError(), 0);
  zanClose(second.at[1]);
}

// Every zanOpen lists the devices afresh: a camera plugged in after the
// first call (its "add" uevent reaching libusb's hotplug thread) is found by a
// later one. The first camera is still the first call's, so the later
// handle to it is refused.
TEST(Discovery, CameraPluggedInLaterIsFoundByALaterOpen) {
  zansim::UsbfsTestbed bed;
  bed.add_camera(zantest::sensor(32, 32, 0x0A));
  HandleArray first;
  ASSERT_EQ(zanOpen(first.at), 1);
  const size_t later = bed.add_camera(zantest::sensor(32, 32, 0x0B));
  std::vector<USHORT> models;
  EXPECT_TRUE(zansim::UsbfsTestbed::eventually([&] {
    HandleArray again;
    const int n = zanOpen(again.at);
    models.clear();
    for (int i = 0; i < n; ++i) {
      models.push_back(zanGetCameraModel(again.at[i]));
      zanClose(again.at[i]);
    }
    return n == 2;
  }));
  std::sort(models.begin(), models.end());
  EXPECT_EQ(models, (std::vector<USHORT>{0, 0x0B}));
  EXPECT_EQ(zanGetCameraModel(first.at[0]), 0x0A);
  EXPECT_GE(bed.stats(later).opens, 1u);
  zanClose(first.at[0]);
}

}  // namespace

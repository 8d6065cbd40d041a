// SPDX-License-Identifier: MIT
// Interfaces as usbfs lends them: a transfer on an unclaimed interface claims
// it for that open file, an explicit claim does the same, another file's
// claims and transfers fail until the holder releases the interface or closes
// the file. Two bare libusb contexts are two open files here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "usbfs_test_support.h"
#include "usbfs_testbed.h"

namespace {

using zantest::BareDevice;
using zantest::Bytes;
using zantest::kModelQuery;

class InterfaceClaims : public ::testing::Test {
 protected:
  void SetUp() override {
    camera_ = bed_.add_camera(zantest::sensor(64, 64, 0x1234));
    holder_ = std::make_unique<BareDevice>(bed_, camera_);
    other_ = std::make_unique<BareDevice>(bed_, camera_);
    ASSERT_EQ(holder_->open_result(), 0);
    ASSERT_EQ(other_->open_result(), 0);
  }

  // The model query and its answer on one open file: 0 on success, else
  // libusb's error.
  static int query(BareDevice& device) {
    const int sent = device.out(kModelQuery);
    if (sent != 0) return sent;
    uint8_t reply[2] = {};
    int moved = 0;
    const int read = device.in(reply, sizeof reply, &moved);
    if (read != 0) return read;
    return moved == 2 && reply[0] == 0x34 && reply[1] == 0x12 ? 0 : LIBUSB_ERROR_OTHER;
  }

  zansim::UsbfsTestbed bed_;
  size_t camera_ = 0;
  std::unique_ptr<BareDevice> holder_;
  std::unique_ptr<BareDevice> other_;
};

TEST_F(InterfaceClaims, FirstTransferClaimsAndOtherFilesAreRefusedWithoutReachingTheCamera) {
  EXPECT_EQ(bed_.stats(camera_).claimed_by, 0);
  ASSERT_EQ(query(*holder_), 0);
  const int holder_id = bed_.stats(camera_).claimed_by;
  EXPECT_NE(holder_id, 0);
  const size_t commands = bed_.out_log(camera_).size();

  // What each refused request gives through libusb 1.0.26, for EBUSY.
  struct Case {
    const char* what;
    std::function<int(BareDevice&)> call;
    int expected;
  };
  const Case cases[] = {
      {"bulk OUT", [](BareDevice& d) { return d.out(kModelQuery); }, LIBUSB_ERROR_IO},
      {"bulk IN",
       [](BareDevice& d) {
         uint8_t byte = 0;
         int moved = 0;
         const int result = d.in(&byte, 1, &moved);
         return moved == 0 ? result : LIBUSB_ERROR_OTHER;
       },
       LIBUSB_ERROR_IO},
      {"claim", [](BareDevice& d) { return libusb_claim_interface(d.handle(), 0); },
       LIBUSB_ERROR_BUSY},
      {"clear halt", [](BareDevice& d) { return libusb_clear_halt(d.handle(), 0x82); },
       LIBUSB_ERROR_OTHER},
      {"interface request on endpoint 0",
       [](BareDevice& d) {
         uint8_t status[2];
         return libusb_control_transfer(d.handle(), 0x81, 0x00, 0, 0, status, 2, 1000);
       },
       LIBUSB_ERROR_IO},
      {"set configuration", [](BareDevice& d) { return libusb_set_configuration(d.handle(), 1); },
       LIBUSB_ERROR_BUSY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(*other_), c.expected);
  }
  EXPECT_EQ(bed_.out_log(camera_).size(), commands);
  EXPECT_EQ(bed_.stats(camera_).claimed_by, holder_id);
  // Set configuration is refused for any claim, not as a claim of its own.
  EXPECT_EQ(bed_.stats(camera_).refused_busy, 5u);

  // Requests to the device itself need no interface.
  uint8_t status[2] = {0xff, 0xff};
  EXPECT_EQ(libusb_control_transfer(other_->handle(), 0x80, 0x00, 0, 0, status, 2, 1000), 2);
  // The holder goes on undisturbed, and may claim what it holds already.
  EXPECT_EQ(libusb_claim_interface(holder_->handle(), 0), 0);
  EXPECT_EQ(query(*holder_), 0);
}

TEST_F(InterfaceClaims, ExplicitClaimHoldsTheInterfaceUntilReleased) {
  ASSERT_EQ(libusb_claim_interface(holder_->handle(), 0), 0);
  EXPECT_NE(bed_.stats(camera_).claimed_by, 0);
  EXPECT_EQ(query(*other_), LIBUSB_ERROR_IO);
  EXPECT_TRUE(bed_.out_log(camera_).empty());
  // An interface the device lacks.
  EXPECT_EQ(libusb_claim_interface(other_->handle(), 1), LIBUSB_ERROR_NOT_FOUND);

  ASSERT_EQ(libusb_release_interface(holder_->handle(), 0), 0);
  EXPECT_EQ(bed_.stats(camera_).claimed_by, 0);
  EXPECT_EQ(query(*other_), 0);
  // Now the other file holds it, implicitly.
  EXPECT_EQ(query(*holder_), LIBUSB_ERROR_IO);
  EXPECT_EQ(libusb_claim_interface(holder_->handle(), 0), LIBUSB_ERROR_BUSY);
}

// Closing the file releases what it held, at once: the next file's first
// transfer, made right after the close, succeeds every time.
TEST_F(InterfaceClaims, ClosingTheFileReleasesItsClaim) {
  ASSERT_EQ(query(*holder_), 0);
  ASSERT_EQ(query(*other_), LIBUSB_ERROR_IO);
  holder_.reset();
  EXPECT_EQ(query(*other_), 0);
  other_.reset();
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    BareDevice next(bed_, camera_);
    ASSERT_EQ(next.open_result(), 0);
    ASSERT_EQ(query(next), 0);
  }
  EXPECT_EQ(bed_.stats(camera_).refused_busy, 1u);
}

// A process that dies inside one of its requests has its file closed by the
// kernel all the same, and what it held is free for the next file at once.
// umockdev never reads the end of such a client's socket (it stops listening
// to a client whose answer it could not deliver), so its own "connected" stays
// true for good. The child dies in the request every time: a URB pointer the
// preload cannot read makes it abort there.
TEST_F(InterfaceClaims, ProcessThatDiesInsideARequestReleasesItsClaim) {
  const std::string node = bed_.info(camera_).devnode;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDERR_FILENO);
    const int fd = open(node.c_str(), O_RDWR);
    unsigned interface = 0;
    if (fd < 0 || ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface) != 0) _exit(1);
    ioctl(fd, USBDEVFS_SUBMITURB, reinterpret_cast<void*>(8));
    _exit(2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_EQ(query(*other_), 0);
  EXPECT_EQ(bed_.stats(camera_).refused_busy, 0u);
}

}  // namespace

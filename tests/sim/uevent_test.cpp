// SPDX-License-Identifier: MIT
// A program that closes its udev monitor while a uevent is being sent to it
// (it exits as a camera is plugged or unplugged) must not end the process
// that runs the testbed: umockdev aborts when such a send fails.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "usbfs_testbed.h"

namespace {

// Sends one byte, addressed as umockdev addresses a uevent, on a socket
// connected to a listener that has since closed.
ssize_t send_to_closed_listener(const std::string& path, int* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const auto* where = reinterpret_cast<const sockaddr*>(&address);
  const int listener = socket(AF_UNIX, SOCK_RAW, 0);
  const int sender = socket(AF_UNIX, SOCK_RAW | SOCK_NONBLOCK, 0);
  EXPECT_EQ(bind(listener, where, sizeof address), 0) << std::strerror(errno);
  EXPECT_EQ(connect(sender, where, sizeof address), 0) << std::strerror(errno);
  close(listener);
  char byte = 'x';
  iovec iov{&byte, 1};
  msghdr message{};
  message.msg_name = &address;  // with msg_namelen 0, as umockdev sends
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  errno = 0;
  const ssize_t sent = sendmsg(sender, &message, 0);
  *error = errno;
  close(sender);
  unlink(path.c_str());
  return sent;
}

}  // namespace

TEST(Uevents, AMonitorClosedMidSendCostsItsMessageAndNothingElse) {
  // libumockdev's calls bind to the sendmsg of this executable.
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "sendmsg"), reinterpret_cast<void*>(&sendmsg));

  zansim::UsbfsTestbed bed;
  const std::string root = bed.root_dir();
  int error = 0;
  // To a udev monitor of a program under the testbed: counts as sent.
  EXPECT_EQ(send_to_closed_listener(root + "/event1", &error), 1) << std::strerror(error);
  // Any other send still reports the failure.
  char dir[] = "/tmp/zansim-uevent-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  EXPECT_EQ(send_to_closed_listener(std::string(dir) + "/event1", &error), -1);
  EXPECT_EQ(error, ECONNREFUSED);
  rmdir(dir);
}

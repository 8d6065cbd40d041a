// SPDX-License-Identifier: MIT
#include "uevents.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

namespace zansim::usbfs {

void send_uevent(UMockdevTestbed* testbed, const char* syspath, const char* action) {
  umockdev_testbed_uevent(testbed, syspath, action);
}

}  // namespace zansim::usbfs

// umockdev sends a uevent by connecting a raw Unix socket to each monitor's
// socket and then sending on it, and it aborts the process when the send
// fails. A monitor closed between the two (its program exiting while a
// camera is plugged or unplugged) fails the send with ECONNREFUSED, so any
// program's exit could end zansim or a test. This definition, in the
// executable, is the one libumockdev's calls bind to: such a message counts
// as sent, as netlink drops one for a socket that has gone. Every other
// send and error is left as it is.
extern "C" __attribute__((visibility("default"))) ssize_t sendmsg(int fd, const msghdr* message,
                                                                  int flags) {
  using Send = ssize_t (*)(int, const msghdr*, int);
  static const Send next = reinterpret_cast<Send>(dlsym(RTLD_NEXT, "sendmsg"));
  const ssize_t sent = next(fd, message, flags);
  if (sent >= 0 || errno != ECONNREFUSED) return sent;
  // Only umockdev's own sends: to "event<n>" in the testbed's directory,
  // which it names in msg_name (leaving msg_namelen 0: it has connected).
  const char* root = getenv("UMOCKDEV_DIR");
  const size_t root_length = root != nullptr ? std::strlen(root) : 0;
  const auto* to = static_cast<const sockaddr_un*>(message->msg_name);
  const bool to_monitor = root_length != 0 && root_length + 6 < sizeof to->sun_path &&
                          to != nullptr && to->sun_family == AF_UNIX &&
                          std::strncmp(to->sun_path, root, root_length) == 0 &&
                          std::strncmp(to->sun_path + root_length, "/event", 6) == 0;
  if (!to_monitor) {
    errno = ECONNREFUSED;
    return -1;
  }
  ssize_t total = 0;
  for (size_t i = 0; i < message->msg_iovlen; ++i) {
    total += static_cast<ssize_t>(message->msg_iov[i].iov_len);
  }
  return total;
}

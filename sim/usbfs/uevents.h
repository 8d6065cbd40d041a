// SPDX-License-Identifier: MIT
// The uevents the testbed sends to the programs under it.
#pragma once

#include <umockdev.h>

namespace zansim::usbfs {

// Sends ACTION ("add", "remove") for a sysfs device to every udev monitor of
// the programs under the testbed. A program that closes its monitor at that
// moment (it exits, say) costs it that one message, as with netlink, and
// does not end this process; see the sendmsg() in uevents.cpp. Sending
// through here also keeps that sendmsg() in every program linked with this
// static library, so call this rather than umockdev_testbed_uevent().
void send_uevent(UMockdevTestbed* testbed, const char* syspath, const char* action);

}  // namespace zansim::usbfs

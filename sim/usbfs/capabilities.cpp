// SPDX-License-Identifier: MIT
#include "capabilities.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <initializer_list>

namespace zansim {

namespace {

// Both capabilities have numbers below 32 (1 and 2), so the mask is 0x6 and applies only to
// data[0], the low half of the two-word sets.
constexpr uint32_t kDacBits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

bool caps_get(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &header, data) == 0;
}

bool caps_set(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

ScopedNoDacOverride::ScopedNoDacOverride() {
  __user_cap_data_struct data[2] = {};
  if (!caps_get(data)) return;
  saved_[0] = data[0].effective;
  saved_[1] = data[1].effective;
  if ((data[0].effective & kDacBits) == 0) return;
  data[0].effective &= ~kDacBits;
  // Only a successful drop sets restore_, so the destructor changes nothing when there was nothing
  // to drop or the call failed.
  restore_ = caps_set(data);
}

ScopedNoDacOverride::~ScopedNoDacOverride() {
  if (!restore_) return;
  __user_cap_data_struct data[2] = {};
  // Reading the sets again keeps the permitted and inheritable ones as they are now; only the
  // effective words go back.
  if (!caps_get(data)) return;
  data[0].effective = saved_[0];
  data[1].effective = saved_[1];
  caps_set(data);
}

bool drop_dac_override_for_exec() {
  bool ok = true;
  // When root calls exec, its new permitted set is built from the bounding set too, so clearing
  // the process's own sets would not last.
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1 && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
      ok = false;
    }
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, cap, 0, 0);
  }
  __user_cap_data_struct data[2] = {};
  if (!caps_get(data)) return false;
  data[0].effective &= ~kDacBits;
  data[0].permitted &= ~kDacBits;
  data[0].inheritable &= ~kDacBits;
  return caps_set(data) && ok;
}

}  // namespace zansim

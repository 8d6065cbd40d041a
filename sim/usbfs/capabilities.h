// SPDX-License-Identifier: MIT
// Root ignores file modes, so a device node of mode 000 opens for it all the
// same. These drop the two capabilities that let it, so that a test or a
// program run as root sees such a node refuse its open() as any user would.
#pragma once

#include <cstdint>

namespace zansim {

// While this lives, the calling thread alone lacks CAP_DAC_OVERRIDE and
// CAP_DAC_READ_SEARCH. Harmless without those capabilities.
class ScopedNoDacOverride {
 public:
  ScopedNoDacOverride();
  ~ScopedNoDacOverride();
  ScopedNoDacOverride(const ScopedNoDacOverride&) = delete;
  ScopedNoDacOverride& operator=(const ScopedNoDacOverride&) = delete;

 private:
  bool restore_ = false;
  uint32_t saved_[2] = {0, 0};
};

// For a process about to exec: removes CAP_DAC_OVERRIDE and
// CAP_DAC_READ_SEARCH for good (bounding, inheritable, effective and
// permitted sets), so the program it runs honours file modes even as root.
// Returns false if the capabilities could not be dropped. Makes system calls
// only, so a child may call it between fork() and exec().
bool drop_dac_override_for_exec();

}  // namespace zansim

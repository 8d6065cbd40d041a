// SPDX-License-Identifier: MIT
// Prints the exported functions as the command table lists them, one a
// line: the functions that send a command message, then the others. The
// checks of the symbol table, the Debian symbols file and the consumer
// program compare their own lists with this one.
#include <cstdio>

#include "zan_protocol.h"

int main() {
  for (const zan::wire::CommandRow& row : zan::wire::kCommandTable) std::puts(row.function);
  for (const char* function : zan::wire::kOtherFunctions) std::puts(function);
  return 0;
}

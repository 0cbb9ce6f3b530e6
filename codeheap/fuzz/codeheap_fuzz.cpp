// SPDX-License-Identifier: MIT
// Turns bytes into operation sequences on one allocator and checks every invariant after
// each operation. An odd first byte makes executable chunks read-only, and the driver then
// never write-enables anything.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "HeapDriver.h"
#include "RecordingHost.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  recording::clear();
  if (size == 0)
    return 0;
  bool strict = data[0] & 1;
  recording::strictProtection = strict;
  size_t used = 1;
  auto pick = [&](unsigned long bound) {
    unsigned long value = 0;
    for (int i = 0; i < 3 && used < size; ++i)
      value = value << 8 | data[used++];
    return value % bound;
  };
  {
    HeapDriver driver(pick, strict);
    while (used < size) {
      std::string fault = driver.step();
      if (!fault.empty()) {
        std::fprintf(stderr, "%s\n", fault.c_str());
        std::abort();
      }
    }
  }
  if (!recording::hookErrors.empty()) {
    std::fprintf(stderr, "%s\n", recording::hookErrors.front().c_str());
    std::abort();
  }
  return 0;
}

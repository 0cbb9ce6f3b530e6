// SPDX-License-Identifier: MIT
#include "BenchHost.h"

#include <sys/mman.h>

#include <cstdlib>

#include "CodeAlloc.h"

namespace benchhost {
// Both counts only grow here, without locking: zero them before a counted run and use one thread.
unsigned long execCalls = 0;
unsigned long writeCalls = 0;
}  // namespace benchhost

namespace ferrite {

void* CodeAlloc::allocCodeChunk(unsigned long nbytes) {
  void* chunk = mmap(nullptr, nbytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (chunk == MAP_FAILED)
    std::abort();
  return chunk;
}

void CodeAlloc::freeCodeChunk(void* addr, unsigned long nbytes) {
  munmap(addr, nbytes);
}
// The chunk keeps the read+write protection mmap gave it, so code placed in it must not be called.
void CodeAlloc::markCodeChunkExec(void*, unsigned long) {
  ++benchhost::execCalls;
}
void CodeAlloc::markCodeChunkWrite(void*, unsigned long) {
  ++benchhost::writeCalls;
}

}  // namespace ferrite

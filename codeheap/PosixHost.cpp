// SPDX-License-Identifier: MIT
// A host for CodeAlloc on POSIX systems: chunks from mmap, strict W^X through mprotect
// (read+write while writable, read+execute once marked executable), the log on standard
// error. A chunk the system refuses is a null chunk; a refused protection change (the
// system's limit on mappings) reports and aborts, as the allocator writes next. It keeps
// no state: chunks are private mappings, so after fork() each process has its own copy of
// them, made page by page by the system as either side writes.
#include <sys/mman.h>

#include "CodeAlloc.h"
#include "HostSupport.h"

using hostsupport::fail;

namespace {

void protect(void* addr, unsigned long nbytes, int protection) {
  if (mprotect(addr, nbytes, protection) != 0)
    fail("cannot change the protection of a chunk");
}

}  // namespace

bool hostsupport::ownCodeMemory() {
  return true;
}

unsigned long hostsupport::copiedBytes() {
  return 0;
}

// Code runs where it is written.
namespace codeheap {

void* executableAddress(const void* writable) {
  return const_cast<void*>(writable);
}

void* writableAddress(const void* executable) {
  return const_cast<void*>(executable);
}

}  // namespace codeheap

namespace ferrite {

void* CodeAlloc::allocCodeChunk(unsigned long nbytes) {
  void* chunk = mmap(nullptr, nbytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return chunk == MAP_FAILED ? nullptr : chunk;
}

// A chunk the system cannot unmap (it would need one mapping more than its limit) stays
// mapped and unused.
void CodeAlloc::freeCodeChunk(void* addr, unsigned long nbytes) {
  munmap(addr, nbytes);
}

void CodeAlloc::markCodeChunkExec(void* addr, unsigned long nbytes) {
  protect(addr, nbytes, PROT_READ | PROT_EXEC);
}

void CodeAlloc::markCodeChunkWrite(void* addr, unsigned long nbytes) {
  protect(addr, nbytes, PROT_READ | PROT_WRITE);
}

// munmap takes the chunk as it is: giving code back changes no protection, so it cannot fail.
void CodeAlloc::markCodeChunkWriteToFree(void*, unsigned long) {}

}  // namespace ferrite

#include "BenchHost.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "CodeAlloc.h"

namespace benchhost {
unsigned long execCalls = 0;
unsigned long writeCalls = 0;
}  // namespace benchhost

unsigned long VMPI_getVMPageSize() {
  return static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
}

namespace tovar {
void KestLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}
}  // namespace tovar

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
void CodeAlloc::markCodeChunkExec(void*, unsigned long) {
  ++benchhost::execCalls;
}
void CodeAlloc::markCodeChunkWrite(void*, unsigned long) {
  ++benchhost::writeCalls;
}

}  // namespace ferrite

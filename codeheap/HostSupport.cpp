// SPDX-License-Identifier: MIT
#include "HostSupport.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CodeAlloc.h"

namespace hostsupport {

// errno is read here, so call this straight after the failed call, before anything else can change
// it.
void fail(const char* what) {
  std::fprintf(stderr, "code-heap: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

}  // namespace hostsupport

unsigned long VMPI_getVMPageSize() {
  long size = sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1, which the cast below would turn into a huge page size.
  if (size <= 0)
    hostsupport::fail("cannot read the page size");
  return static_cast<unsigned long>(size);
}

namespace tovar {
void KestLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}
}  // namespace tovar

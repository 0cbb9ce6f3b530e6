// SPDX-License-Identifier: MIT
// Running out of address space, descriptors or the dual-mapped host's ranges: requests fail
// back to the caller, through the allocator and through the sljit adapter, and small code
// still compiles and runs afterwards. Built once per ready host; each case runs in a child
// process that sets its limit first.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "AddressSanitizer.h"
#include "CodeAlloc.h"
#include "codeheap/sljit.h"

using ferrite::CodeAlloc;
using ferrite::CodeList;

namespace {

constexpr unsigned long kMiB = 1ul << 20;

bool dualMapped() {
  CodeAlloc heap;
  unsigned char *start, *end;
  if (!heap.allocAtLeast(start, end, 8))
    return false;
  return codeheap::executableAddress(start) != start;
}

// mov eax, 42; ret
const unsigned char kAnswer[] = {0xb8, 42, 0, 0, 0, 0xc3};

bool directCompileRuns(CodeAlloc& heap) {
  unsigned char *start, *end;
  if (!heap.allocAtLeast(start, end, sizeof kAnswer))
    return false;
  std::memcpy(start, kAnswer, sizeof kAnswer);
  CodeList* code = nullptr;
  heap.addRemainder(code, start, start + sizeof kAnswer);
  heap.markExec(code);
  bool right = reinterpret_cast<int (*)()>(codeheap::executableAddress(start))() == 42;
  heap.freeAll(code);
  return right;
}

bool adapterCompileRuns() {
  auto* writable = static_cast<unsigned char*>(codeheap_sljit_malloc_exec(sizeof kAnswer));
  if (!writable)
    return false;
  std::memcpy(writable, kAnswer, sizeof kAnswer);
  unsigned char* executable = writable + codeheap_sljit_exec_offset(writable);
  codeheap_sljit_update_wx_flags(executable, executable + sizeof kAnswer, 1);
  bool right = reinterpret_cast<int (*)()>(executable)() == 42;
  codeheap_sljit_free_exec(executable);
  return right;
}

// Large requests, `asked` on each path, the granted ones kept; how many were granted.
int takeLarge(CodeAlloc& heap, unsigned long size, int asked) {
  int granted = 0;
  unsigned char *start, *end;
  for (int i = 0; i < asked; ++i)
    granted += heap.allocAtLeast(start, end, size);
  for (int i = 0; i < asked; ++i)
    granted += codeheap_sljit_malloc_exec(size) != nullptr;
  return granted;
}

void limit(int resource, rlim_t value) {
  rlimit r = {value, value};
  if (setrlimit(resource, &r) != 0)
    _exit(90);
}

unsigned long addressSpaceInUse() {
  unsigned long pages = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm || std::fscanf(statm, "%lu", &pages) != 1)
    _exit(91);
  std::fclose(statm);
  return pages * sysconf(_SC_PAGESIZE);
}

// Descriptors 0 to the highest open one are all that may be open.
void useUpDescriptors() {
  int highest = dup(0);
  close(highest);
  limit(RLIMIT_NOFILE, highest);
}

struct ExhaustionCase {
  const char* name;
  void (*limitProcess)();
  bool limitsAddressSpace;
  unsigned long largeSize;
  int asked;  // large requests on each path
  int fewestGranted, mostGranted;
  bool dualMappedOnly;
};

const ExhaustionCase kCases[] = {
    // 32 MiB more than is mapped: a first range (8 MiB) fits, a 256 MiB chunk does not.
    {"AddressSpace", [] { limit(RLIMIT_AS, addressSpaceInUse() + 32 * kMiB); }, true, 256 * kMiB, 2,
     0, 0, false},
    // Neither host needs a descriptor: requests of 2 GiB are served.
    {"Descriptors", useUpDescriptors, false, 2048 * kMiB, 2, 4, 4, false},
    // Chunks of 1 GiB, each in a range of its own, until the 64th range: then refused,
    // however much address space is left.
    {"AllRanges", [] {}, false, 1024 * kMiB, 50, 1, 63, true},
};

// The child's side: false when the large requests were not answered as expected.
bool largeRequestsAnswered(const ExhaustionCase& c) {
  CodeAlloc heap;
  c.limitProcess();
  int granted = takeLarge(heap, c.largeSize, c.asked);
  return granted >= c.fewestGranted && granted <= c.mostGranted;
}

class Exhaustion : public ::testing::TestWithParam<ExhaustionCase> {};

TEST_P(Exhaustion, RequestsFailBackAndSmallCodeStillCompiles) {
  const ExhaustionCase& c = GetParam();
  if (c.dualMappedOnly && !dualMapped())
    GTEST_SKIP() << "only the dual-mapped host has ranges";
  if (c.limitsAddressSpace && kAddressSanitizer)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CodeAlloc heap;
    _exit(!largeRequestsAnswered(c)  ? 1
          : !directCompileRuns(heap) ? 2
          : !adapterCompileRuns()    ? 3
                                     : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's check that failed";
}

INSTANTIATE_TEST_SUITE_P(Limits, Exhaustion, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ExhaustionCase>& info) {
                           return info.param.name;
                         });

}  // namespace

// SPDX-License-Identifier: MIT
// The dual-mapped host's views and chunk slots, through its hooks.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "CodeAlloc.h"
#include "DualMapHost.h"

using ferrite::CodeAlloc;

namespace {

TEST(DualMapHost, BothViewsShowTheSameBytesAndFreedSlotsComeBackEmpty) {
  CodeAlloc heap;
  unsigned char* chunk = static_cast<unsigned char*>(heap.allocCodeChunk(heap.chunkSize));
  auto* executable = static_cast<volatile unsigned char*>(codeheap::executableAddress(chunk));
  EXPECT_NE(static_cast<volatile void*>(chunk), static_cast<volatile void*>(executable));
  std::memset(chunk, 0xc3, heap.chunkSize);
  EXPECT_EQ(executable[0], 0xc3);
  EXPECT_EQ(executable[heap.chunkSize - 1], 0xc3);

  heap.freeCodeChunk(chunk, heap.chunkSize);
  unsigned char* again = static_cast<unsigned char*>(heap.allocCodeChunk(heap.chunkSize));
  EXPECT_EQ(again, chunk);  // the slot is reused
  EXPECT_EQ(again[0], 0);   // and its memory was given back
  heap.freeCodeChunk(again, heap.chunkSize);
}

// Chunks of more than 16 pages take a run of slots; a freed run serves a chunk that fits in
// it, and one that does not fit goes above.
TEST(DualMapHost, LargeChunksTakeContiguousSlotsAndFreedRunsAreReused) {
  CodeAlloc heap;
  unsigned long slot = heap.chunkSize;
  auto take = [&](unsigned long bytes) {
    auto* chunk = static_cast<unsigned char*>(heap.allocCodeChunk(bytes));
    std::memset(chunk, 0xc3, bytes);  // all of it is there
    return chunk;
  };
  unsigned char* below = take(slot);
  unsigned char* threeSlots = take(2 * slot + heap.pageSize);
  unsigned char* above = take(slot);
  EXPECT_EQ(threeSlots, below + slot);
  EXPECT_EQ(above, threeSlots + 3 * slot);
  auto* executable = static_cast<volatile unsigned char*>(codeheap::executableAddress(threeSlots));
  EXPECT_EQ(executable[2 * slot + heap.pageSize - 1], 0xc3);

  heap.freeCodeChunk(threeSlots, 2 * slot + heap.pageSize);
  unsigned char* twoSlots = take(2 * slot);
  EXPECT_EQ(twoSlots, threeSlots);
  unsigned char* fourSlots = take(4 * slot);
  EXPECT_GT(fourSlots, above);
  heap.freeCodeChunk(fourSlots, 4 * slot);
  heap.freeCodeChunk(twoSlots, 2 * slot);
  heap.freeCodeChunk(above, slot);
  heap.freeCodeChunk(below, slot);
}

// The address space that the host's mappings take, in bytes.
unsigned long reservedAddressSpace() {
  std::ifstream maps("/proc/self/maps");
  unsigned long total = 0;
  for (std::string line; std::getline(maps, line);) {
    unsigned long start, end;
    char permissions[5];
    if (line.find("/memfd:codeheap") != std::string::npos &&
        std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, permissions) == 3 &&
        permissions[3] == 's')
      total += end - start;
  }
  return total;
}

// The first chunk reserves two views of 4 MiB; a chunk larger than all ranges so far gets
// a range of its own size.
bool reservesAddressSpaceAsNeeded() {
  CodeAlloc heap;
  unsigned long before = reservedAddressSpace();
  unsigned char *start, *end;
  bool small = heap.allocAtLeast(start, end, 100);
  unsigned long first = reservedAddressSpace() - before;
  bool large = heap.allocAtLeast(start, end, 64ul << 20);
  unsigned long second = reservedAddressSpace() - before - first;
  return small && large && first == 2 * 64 * heap.chunkSize &&
         second == 2 * ((64ul << 20) / heap.chunkSize + 1) * heap.chunkSize;
}

// A fresh process (a death test re-runs the binary), so that the host has no range yet.
TEST(DualMapHostDeathTest, ReservesAddressSpaceAsItIsNeeded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(reservesAddressSpaceAsNeeded() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// With no descriptor left at fork() for the child's copy of a range holding a writable
// chunk, the child keeps sharing it; the parent must then copy it before rewriting code
// there, or the child's code changes under it.
int parentRewritesCodeWithoutDescriptors() {
  CodeAlloc heap;
  void* writable = heap.allocCodeChunk(heap.chunkSize);  // stays writable across fork()
  auto* code = static_cast<unsigned char*>(heap.allocCodeChunk(heap.chunkSize));
  code[0] = 0x11;
  heap.markCodeChunkExec(code, heap.chunkSize);
  int toChild[2];
  rlimit all, few;
  if (getrlimit(RLIMIT_NOFILE, &all) != 0)
    return 2;
  few = {256, all.rlim_max};
  if (!writable || !code || pipe(toChild) != 0 || setrlimit(RLIMIT_NOFILE, &few) != 0)
    return 2;
  while (dup(0) >= 0) {
  }
  pid_t child = fork();
  if (child == 0) {
    char done;
    close(toChild[1]);
    _exit(read(toChild[0], &done, 1) != 1                                                    ? 3
          : *static_cast<volatile unsigned char*>(codeheap::executableAddress(code)) == 0x11 ? 0
                                                                                             : 4);
  }
  setrlimit(RLIMIT_NOFILE, &all);  // the parent's copy needs a descriptor
  heap.markCodeChunkWrite(code, heap.chunkSize);
  code[0] = 0x22;
  heap.markCodeChunkExec(code, heap.chunkSize);
  int status = 0;
  if (child < 0 || write(toChild[1], "x", 1) != 1 || waitpid(child, &status, 0) != child ||
      !WIFEXITED(status))
    return 5;
  return WEXITSTATUS(status);
}

TEST(DualMapHostDeathTest, ParentCopiesARangeTheChildStillSharesBeforeRewritingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(parentRewritesCodeWithoutDescriptors()), ::testing::ExitedWithCode(0), "");
}

}  // namespace

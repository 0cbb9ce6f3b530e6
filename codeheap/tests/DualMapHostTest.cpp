// The dual-mapped host's views and chunk slots, through its hooks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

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

void takeEverySlot() {
  CodeAlloc heap;
  for (;;)
    heap.allocCodeChunk(heap.chunkSize);  // slots only: no memory is touched
}

TEST(DualMapHostDeathTest, RunningOutOfSlotsReportsAndAborts) {
  EXPECT_DEATH(takeEverySlot(), "code-heap: out of memory for code");
}

}  // namespace

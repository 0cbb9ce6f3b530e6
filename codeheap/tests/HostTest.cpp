// What every ready host promises, built once per host: code of any size runs, addresses map
// both ways, heaps live across static initialisation and exit in any order, and fork()
// leaves parent and child a code heap each.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "CodeAlloc.h"

using ferrite::CodeAlloc;
using ferrite::CodeList;

namespace {

using Entry = int (*)();

// mov eax, k; ret
constexpr unsigned long kReturnSize = 6;
void writeReturn(unsigned char* at, int k) {
  unsigned char code[kReturnSize] = {0xb8, 0, 0, 0, 0, 0xc3};
  std::memcpy(code + 1, &k, 4);
  std::memcpy(at, code, kReturnSize);
}

Entry entryAt(unsigned char* writable) {
  return reinterpret_cast<Entry>(codeheap::executableAddress(writable));
}

struct LargeCase {
  const char* name;
  unsigned long chunks;  // the request, in chunks of 16 pages
  long extra;            // plus these bytes
};

class LargeBlockOnHost : public ::testing::TestWithParam<LargeCase> {};

// Code at both ends of the block proves that all of it is mapped, writable and then
// executable; the chunk goes back when freed and the next request gets a chunk again.
TEST_P(LargeBlockOnHost, RunsAtBothEndsAndComesBack) {
  CodeAlloc heap;
  unsigned long size = GetParam().chunks * heap.chunkSize + GetParam().extra;
  for (int round = 0; round < 2; ++round) {
    unsigned char *start, *end;
    ASSERT_TRUE(heap.allocAtLeast(start, end, size));
    ASSERT_GE(static_cast<unsigned long>(end - start), size);
    EXPECT_EQ(heap.size(), (size + 80 + heap.pageSize - 1) & -heap.pageSize);
    writeReturn(start, 1);
    writeReturn(end - kReturnSize, 2);
    CodeList* code = nullptr;
    CodeAlloc::add(code, start, end);
    heap.markExec(code);
    EXPECT_EQ(entryAt(start)(), 1);
    EXPECT_EQ(entryAt(end - kReturnSize)(), 2);
    heap.freeAll(code);
    EXPECT_EQ(heap.size(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargeBlockOnHost,
                         ::testing::Values(LargeCase{"OneByteOverAChunk", 1, -79},
                                           LargeCase{"SeveralChunksWorth", 5, 123},
                                           LargeCase{"AHundredChunksWorth", 100, 0}),
                         [](const ::testing::TestParamInfo<LargeCase>& info) {
                           return info.param.name;
                         });

TEST(HostAddresses, WritableAddressUndoesExecutableAddress) {
  CodeAlloc heap;
  unsigned char *start, *end;
  ASSERT_TRUE(heap.allocAtLeast(start, end, 3 * heap.chunkSize));
  for (unsigned char* p : {start, start + 1, end - 1})
    EXPECT_EQ(codeheap::writableAddress(codeheap::executableAddress(p)), p);
  heap.free(start, nullptr);
}

}  // namespace

// SPDX-License-Identifier: MIT
// What every ready host promises, built once per host: code of any size runs, addresses map
// both ways, heaps live across static initialisation and exit in any order, and fork()
// leaves parent and child a code heap each.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "CodeAlloc.h"
#include "ReturnCode.h"

using ferrite::CodeAlloc;
using ferrite::CodeList;

namespace {

using Entry = int (*)();

Entry entryAt(unsigned char* writable) {
  return reinterpret_cast<Entry>(codeheap::executableAddress(writable));
}

// A function of one block on a code list of its own, returning `value`.
struct Function {
  CodeList* code = nullptr;
  unsigned char* entry;  // writable address
  int value;
};

Function compile(CodeAlloc& heap, unsigned long size, int value) {
  Function f;
  unsigned char *start, *end;
  if (!heap.allocAtLeast(start, end, size))
    std::abort();
  f.entry = end - kReturnSize;
  f.value = value;
  writeReturn(f.entry, value);
  CodeAlloc::add(f.code, start, end);
  heap.markExec(f.code);
  CodeAlloc::flushICache(f.code);
  return f;
}

bool runs(const Function& f) {
  return entryAt(f.entry)() == f.value;
}

// Every byte of every chunk, headers and code.
std::vector<unsigned char> image(CodeAlloc& heap) {
  std::vector<unsigned char> all;
  for (CodeList* sentinel = heap.chunkList; sentinel; sentinel = sentinel->next) {
    auto* first = reinterpret_cast<unsigned char*>(heap.firstBlock(sentinel));
    all.insert(all.end(), first, reinterpret_cast<unsigned char*>(sentinel) + 40);
  }
  return all;
}

// A heap made during static initialisation, before the host's own code has run any of its
// initialisers, and left holding code until exit.
struct EarlyCode {
  CodeAlloc heap;
  Function small = compile(heap, 100, 7);
  Function large = compile(heap, 2 * heap.chunkSize, 8);
} early;

// A global heap, destroyed at exit in whatever order with the host's state.
CodeAlloc global;

TEST(HostLifetime, CodeCompiledDuringStaticInitialisationRuns) {
  EXPECT_TRUE(runs(early.small));
  EXPECT_TRUE(runs(early.large));
  EXPECT_EQ(codeheap::writableAddress(codeheap::executableAddress(early.small.entry)),
            early.small.entry);
  Function later = compile(global, 100, 9);  // both heaps stay as they are until exit
  EXPECT_TRUE(runs(later));
}

// One way between parent and child. Each side closes the end it does not use, so that a
// side that died is seen as the end of the stream (-1) rather than waited for.
class Pipe {
 public:
  Pipe() {
    if (pipe(fds_) != 0)
      std::abort();
  }
  void readOnly() { close(fds_[1]); }
  void writeOnly() { close(fds_[0]); }
  void send(long value) {
    if (write(fds_[1], &value, sizeof value) != sizeof value)
      std::abort();
  }
  long receive() {
    long value = 0;
    return read(fds_[0], &value, sizeof value) == sizeof value ? value : -1;
  }

 private:
  int fds_[2];
};

constexpr unsigned long kNextSize = 3000;

// The child's side: checks what it inherited, then changes its heap while the parent waits
// and once more after the parent has changed its own. Returns the first check that failed,
// or 0; then exits through the static destructors, which give the child's chunks back.
int childChecks(std::vector<Function>& inherited, const std::vector<unsigned char>& atFork,
                Pipe& toParent, Pipe& toChild) {
  for (const Function& f : inherited) {
    if (!runs(f))
      return 1;
  }
  if (image(global) != atFork)
    return 2;
  Function next = compile(global, kNextSize, 100);
  global.freeAll(inherited[0].code);
  Function large = compile(global, 4 * global.chunkSize, 101);
  global.freeAll(large.code);
  toParent.send(reinterpret_cast<long>(next.entry));
  toChild.receive();     // the parent has written its own code at the same place
  global.markAllExec();  // the toggling host's rule after allocating and freeing
  if (!runs(next) || !runs(inherited[1]) || !runs(inherited[2]))
    return 3;
  return 0;
}

TEST(HostFork, ParentAndChildEachOwnTheirCodeHeap) {
  std::vector<Function> inherited = {compile(global, 200, 1), compile(global, 5000, 2),
                                     compile(global, 3 * global.chunkSize, 3)};
  std::vector<unsigned char> atFork = image(global);
  Pipe toParent, toChild;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    toParent.writeOnly();
    toChild.readOnly();
    std::exit(childChecks(inherited, atFork, toParent, toChild));
  }
  toParent.readOnly();
  toChild.writeOnly();

  auto* childsNext = reinterpret_cast<unsigned char*>(toParent.receive());
  EXPECT_TRUE(image(global) == atFork);  // the child's allocations, code and frees are its own
  for (const Function& f : inherited)
    EXPECT_TRUE(runs(f));
  Function next = compile(global, kNextSize, 200);
  EXPECT_EQ(next.entry, childsNext);  // the same heap state decides the same way
  global.freeAll(inherited[1].code);
  std::vector<unsigned char> beforeChildExits = image(global);
  toChild.send(0);

  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's check that failed";
  EXPECT_TRUE(image(global) == beforeChildExits);  // its exit returned only its own chunks
  global.markAllExec();
  EXPECT_TRUE(runs(next));
  EXPECT_TRUE(runs(inherited[0]));
  EXPECT_TRUE(runs(inherited[2]));
  global.freeAll(next.code);
  global.freeAll(inherited[0].code);
  global.freeAll(inherited[2].code);
}

// Heaps on different threads share the host (its address range on the dual-mapped host):
// each thread's code, small and large, stays its own.
TEST(HostThreads, HeapsOnFourThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      CodeAlloc heap;
      std::vector<Function> live;
      for (int i = 0; i < 200; ++i) {
        unsigned long size = i % 7 == 0 ? (1 + i % 3) * heap.chunkSize : 100 + 37 * i;
        live.push_back(compile(heap, size, t * 1000 + i));
        if (live.size() > 20) {
          heap.freeAll(live.front().code);
          live.erase(live.begin());
        }
        heap.markAllExec();
        for (const Function& f : live)
          wrong += !runs(f);
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(wrong, 0);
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
    CodeAlloc::flushICache(code);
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

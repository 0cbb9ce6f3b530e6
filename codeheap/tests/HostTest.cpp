// SPDX-License-Identifier: MIT
// What every ready host promises, built once per host: code of any size runs, addresses map
// both ways, heaps live across static initialisation and exit in any order, and fork()
// leaves parent and child a code heap each.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "AddressSanitizer.h"
#include "CodeAlloc.h"
#include "HostSupport.h"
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

// Runs `check` in a process of its own, so that the limits it sets stay there; its exit
// status, or -1 if it did not exit.
int inOwnProcess(int (*check)()) {
  pid_t process = fork();
  if (process == 0)
    _exit(check());
  int status = 0;
  if (process < 0 || waitpid(process, &status, 0) != process || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

// No descriptor can be opened afterwards: 0 up to the lowest free one are all that may be.
void useUpDescriptors() {
  int lowestFree = dup(0);
  close(lowestFree);
  rlimit r;
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = lowestFree;
  setrlimit(RLIMIT_NOFILE, &r);
}

// The exit status of a child, or -1 if it did not exit (an abort, say).
int statusOf(pid_t child) {
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

rlimit addressSpace;

// Neither a descriptor nor a mapping of a few MiB can be had any more.
void useUpDescriptorsAndAddressSpace() {
  getrlimit(RLIMIT_AS, &addressSpace);
  unsigned long pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%lu", &pages) != 1)
      pages = 0;
    std::fclose(statm);
  }
  useUpDescriptors();
  rlimit r = addressSpace;
  r.rlim_cur = pages * sysconf(_SC_PAGESIZE) + (1ul << 20);
  setrlimit(RLIMIT_AS, &r);
}

void giveAddressSpaceBack() {
  setrlimit(RLIMIT_AS, &addressSpace);
}

struct ForkLimitCase {
  const char* name;
  void (*limitBeforeFork)();
  void (*afterFork)();  // in both processes, before they write code
  bool limitsAddressSpace;
  bool copiedAtFork;  // a function being written at the fork may be finished by both
};

const ForkLimitCase kForkLimitCases[] = {
    {"EveryDescriptorInUse", useUpDescriptors, [] {}, false, true},
    // Nothing can be copied at the fork; each process copies before its allocator's first
    // change, but what a process writes into an area it was writing at the fork reaches
    // the other.
    {"NoMemoryForACopyAtFork", useUpDescriptorsAndAddressSpace, giveAddressSpaceBack, true, false},
};

const ForkLimitCase* forkLimitCase;

// Fork while a chunk is writable (a function is being written into it) under the case's
// limits. Then, in turn, the parent and the child each write a function of their own into
// that chunk, without a hook call; each checks once the other has written (or marked its
// chunks) that its own code and headers are as it left them.
int eachProcessKeepsItsOwnCode() {
  CodeAlloc heap;
  Function finished = compile(heap, 200, 1);
  unsigned char *start, *end;
  if (!heap.allocAtLeast(start, end, 300))  // the chunk of `finished` is writable again
    return 10;
  Function beingWritten;
  beingWritten.entry = start;
  CodeAlloc::add(beingWritten.code, start, end);
  Pipe toParent, toChild;
  forkLimitCase->limitBeforeFork();
  pid_t child = fork();
  bool isChild = child == 0;
  forkLimitCase->afterFork();
  Pipe& out = isChild ? toParent : toChild;
  Pipe& in = isChild ? toChild : toParent;
  out.writeOnly();
  in.readOnly();
  while (dup(0) >= 0) {  // the descriptors just closed are in use again
  }
  if (isChild)
    in.receive();  // the parent has written its function
  beingWritten.value = isChild ? 6 : 5;
  if (forkLimitCase->copiedAtFork)
    writeReturn(beingWritten.entry, beingWritten.value);
  Function own;
  own.value = isChild ? 4 : 3;
  if (!heap.allocAtLeast(start, end, 400))
    return 11;
  own.entry = start;
  writeReturn(own.entry, own.value);
  std::vector<unsigned char> written = image(heap);
  out.send(0);
  in.receive();  // -1 when the other process died
  int failed = image(heap) != written ? 1 : 0;
  CodeAlloc::add(own.code, start, end);
  heap.markAllExec();
  failed = failed                                               ? failed
           : !runs(own)                                         ? 2
           : !runs(finished)                                    ? 3
           : forkLimitCase->copiedAtFork && !runs(beingWritten) ? 4
                                                                : 0;
  if (isChild)
    _exit(failed);
  out.send(0);  // the parent has marked its chunks
  int childFailed = statusOf(child);
  return failed ? failed : childFailed ? 10 * childFailed : 0;
}

class HostForkUnderLimits : public ::testing::TestWithParam<ForkLimitCase> {};

TEST_P(HostForkUnderLimits, EachProcessKeepsItsOwnCode) {
  forkLimitCase = &GetParam();
  if (forkLimitCase->limitsAddressSpace && kAddressSanitizer)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
  EXPECT_EQ(inOwnProcess(eachProcessKeepsItsOwnCode), 0)
      << "1-4: the parent's heap image or function changed, or the one finished before the "
         "fork or the one it went on writing; 10 times that: the child's";
}

INSTANTIATE_TEST_SUITE_P(Limits, HostForkUnderLimits, ::testing::ValuesIn(kForkLimitCases),
                         [](const ::testing::TestParamInfo<ForkLimitCase>& info) {
                           return info.param.name;
                         });

constexpr unsigned long kHeldCode = 64ul << 20;

// Whole chunks of written code, one of them a function, all marked executable.
Function holdCode(CodeAlloc& heap) {
  Function f = compile(heap, 100, 5);
  while (heap.size() < kHeldCode) {
    unsigned char *start, *end;
    if (!heap.allocAtLeast(start, end, heap.chunkSize - 80))
      std::abort();
    std::memset(start, 0xc3, end - start);
  }
  heap.markAllExec();
  return f;
}

// How a child is done with the code heap it inherited.
struct EndCase {
  const char* name;
  void (*end)(CodeAlloc* heap);
};

// Exiting destroys a heap of static storage, made in the child's parent before the fork.
CodeAlloc* staticHeap() {
  static CodeAlloc heap;
  return &heap;
}

unsigned long copiedBeforeExit;

void exitWithCopyCheck() {
  _exit(hostsupport::copiedBytes() == copiedBeforeExit ? 0 : 3);
}

const EndCase kEndCases[] = {
    {"Destroyed", [](CodeAlloc* heap) { heap->~CodeAlloc(); }},
    {"Reset", [](CodeAlloc* heap) { heap->reset(); }},
    {"Exited",
     [](CodeAlloc*) {
       copiedBeforeExit = hostsupport::copiedBytes();
       std::exit(0);  // exitWithCopyCheck runs after the heap's destructor
     }},
};

const EndCase* endCase;

// A process holding 64 MiB of code, with every descriptor in use, forks; the child runs a
// function and is done with its heap: nothing is copied, and nothing aborts.
int childEndsWithoutCopying() {
  std::atexit(exitWithCopyCheck);
  CodeAlloc* heap = staticHeap();
  Function f = holdCode(*heap);
  useUpDescriptors();
  pid_t child = fork();
  if (child == 0) {
    unsigned long copied = hostsupport::copiedBytes();
    if (!runs(f))
      _exit(1);
    endCase->end(heap);
    _exit(hostsupport::copiedBytes() == copied ? 0 : 2);
  }
  int childFailed = statusOf(child);
  if (childFailed)
    _exit(childFailed < 0 ? 4 : childFailed);
  _exit(runs(f) ? 0 : 5);
}

class ChildEndingItsHeap : public ::testing::TestWithParam<EndCase> {};

TEST_P(ChildEndingItsHeap, CopiesNothingAndNeverAborts) {
  endCase = &GetParam();
  EXPECT_EQ(inOwnProcess(childEndsWithoutCopying), 0)
      << "1: the function did not run, 2 or 3: code was copied, 4: the child did not exit";
}

INSTANTIATE_TEST_SUITE_P(Ends, ChildEndingItsHeap, ::testing::ValuesIn(kEndCases),
                         [](const ::testing::TestParamInfo<EndCase>& info) {
                           return info.param.name;
                         });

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

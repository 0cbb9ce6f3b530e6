// SPDX-License-Identifier: MIT
// The sljit adapter driven the way sljit drives it (allocate, write, complete, run, free),
// built once per ready host.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "codeheap/sljit.h"

namespace {

using Entry = int (*)();

// One compile: code returning k in an area of `size` bytes, of which the last 6 are used
// when `size` allows, so that both the area's ends are written. Returns the entry.
Entry compile(unsigned long size, int k) {
  auto* writable = static_cast<unsigned char*>(codeheap_sljit_malloc_exec(size));
  if (!writable)
    return nullptr;
  unsigned char code[6] = {0xb8, 0, 0, 0, 0, 0xc3};  // mov eax, k; ret
  std::memcpy(code + 1, &k, 4);
  unsigned long at = size - sizeof code;
  std::memset(writable, 0xcc, at);  // int3: only the entry at the end is run
  std::memcpy(writable + at, code, sizeof code);
  auto* executable = writable + codeheap_sljit_exec_offset(writable);
  codeheap_sljit_update_wx_flags(executable, executable + size, 1);
  return reinterpret_cast<Entry>(executable + at);
}

void release(Entry entry, unsigned long size) {
  codeheap_sljit_free_exec(reinterpret_cast<unsigned char*>(entry) - (size - 6));
}

unsigned long sizeFor(int thread, int i) {
  unsigned long page = sysconf(_SC_PAGESIZE);
  return i % 10 == 9 ? 16 * page + 8 * thread : 32 + 97 * ((thread * 31 + i) % 200);
}

// Four threads compile at once; on the toggling host they wait for each other before
// running code and before freeing it, which is the rule there.
void fourThreadsCompile(bool phased, std::atomic<int>& wrong) {
  constexpr int kThreads = 4, kRounds = 20, kBatch = 10;
  std::atomic<int> arrived{0};
  auto barrier = [&](int& generation) {
    if (!phased)
      return;
    ++generation;
    ++arrived;
    while (arrived.load() < generation * kThreads)
      std::this_thread::yield();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int generation = 0;
      for (int round = 0; round < kRounds; ++round) {
        Entry batch[kBatch];
        for (int i = 0; i < kBatch; ++i)
          batch[i] = compile(sizeFor(t, i), t * 1000 + i);
        barrier(generation);
        for (int i = 0; i < kBatch; ++i)
          wrong += !batch[i] || batch[i]() != t * 1000 + i;
        barrier(generation);
        for (int i = 0; i < kBatch; ++i)
          release(batch[i], sizeFor(t, i));
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
}

bool toggling() {
  unsigned char* probe = static_cast<unsigned char*>(codeheap_sljit_malloc_exec(8));
  bool same = codeheap_sljit_exec_offset(probe) == 0;
  codeheap_sljit_free_exec(probe + codeheap_sljit_exec_offset(probe));
  return same;
}

TEST(SljitAdapter, FourThreadsCompileAtOnce) {
  std::atomic<int> wrong{0};
  fourThreadsCompile(toggling(), wrong);
  EXPECT_EQ(wrong.load(), 0);
}

TEST(SljitAdapter, CodeRunsWhileOtherThreadsCompileOnTheDualMappedHost) {
  if (toggling())
    GTEST_SKIP() << "the toggling host cannot run code while another thread compiles";
  Entry early = compile(64, 7);
  std::atomic<bool> compiling{true};
  std::atomic<int> wrong{0};
  std::thread runner([&] {
    while (compiling.load())
      wrong += early() != 7;
  });
  fourThreadsCompile(false, wrong);
  compiling = false;
  runner.join();
  release(early, 64);
  EXPECT_EQ(wrong.load(), 0);
}

// sljit_set_const's way: the constant is rewritten at its writable address between the two
// switches, while other code stays runnable afterwards.
TEST(SljitAdapter, PatchesFinishedCode) {
  Entry other = compile(64, 5);
  auto* writable = static_cast<unsigned char*>(codeheap_sljit_malloc_exec(6));
  const unsigned char code[6] = {0xb8, 1, 0, 0, 0, 0xc3};  // mov eax, 1; ret
  std::memcpy(writable, code, sizeof code);
  auto* executable = writable + codeheap_sljit_exec_offset(writable);
  codeheap_sljit_update_wx_flags(executable, executable + sizeof code, 1);
  Entry patched = reinterpret_cast<Entry>(executable);
  EXPECT_EQ(patched(), 1);
  codeheap_sljit_update_wx_flags(writable + 1, writable + 5, 0);
  writable[1] = 2;
  codeheap_sljit_update_wx_flags(writable + 1, writable + 5, 1);
  EXPECT_EQ(patched(), 2);
  EXPECT_EQ(other(), 5);
  codeheap_sljit_free_exec(executable);
  release(other, 64);
}

// A writer thread keeps compiling a function that returns its generation, publishing it and
// then freeing the one before (so that the next compile rewrites its memory), while the
// main thread forks: every child must run the code that was published when it was forked.
TEST(SljitAdapterFork, ChildrenRunWhatWasPublishedBeforeTheirFork) {
  constexpr int kForks = 300;
  std::atomic<Entry> entries[2] = {};
  std::atomic<int> published{-1};
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int g = 0; writing.load(); ++g) {
      unsigned long size = 64 + 40 * (g % 5);
      entries[g % 2].store(compile(size, g));
      published.store(g);
      if (g > 0)
        release(entries[(g - 1) % 2].load(), 64 + 40 * ((g - 1) % 5));
    }
  });
  while (published.load() < 0)
    std::this_thread::yield();
  int stale = 0;
  for (int i = 0; i < kForks; ++i) {
    int before = published.load();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int now = published.load();
      Entry entry = entries[now % 2].load();
      _exit(now >= before && entry && entry() == now ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    stale += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  writing = false;
  writer.join();
  EXPECT_EQ(stale, 0) << "children that ran older code than was published, of " << kForks;
}

// A process of its own (a death test re-runs this binary), so that the report is asked for
// before the adapter's first use.
std::string reportOfProcess(bool makeWritableExecutableMapping) {
  // The same name in the re-run, which computes it again; one per program.
  std::string path = ::testing::TempDir() + program_invocation_short_name + "-report";
  std::remove(path.c_str());
  EXPECT_EXIT(
      {
        setenv("CODEHEAP_SLJIT_REPORT", path.c_str(), 1);
        if (makeWritableExecutableMapping)
          mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1,
               0);
        Entry small = compile(64, 1);
        Entry large = compile(20 * sysconf(_SC_PAGESIZE), 2);
        int sum = small() + large();
        release(small, 64);
        std::exit(sum == 3 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  std::remove(path.c_str());
  return line;
}

TEST(SljitAdapter, ReportCountsRequestsAndWritableExecutableMappings) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string large = std::to_string(20 * sysconf(_SC_PAGESIZE));
  EXPECT_EQ(reportOfProcess(false), "codeheap-sljit: requests 2 large 1 largest " + large +
                                        " failed 0 freed 1 wx-checks 3 wx-mappings 0");
  EXPECT_EQ(reportOfProcess(true), "codeheap-sljit: requests 2 large 1 largest " + large +
                                       " failed 0 freed 1 wx-checks 3 wx-mappings 3");
}

}  // namespace

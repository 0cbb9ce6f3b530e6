// SPDX-License-Identifier: MIT
// Real x86-64 code in chunks of the POSIX host, with strict W^X pages.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "CodeAlloc.h"

using ferrite::CodeAlloc;
using ferrite::CodeList;

namespace {

using Entry = int (*)(int);

// lea eax, [rdi + k]; ret
std::vector<unsigned char> plus(int k) {
  std::vector<unsigned char> code = {0x8d, 0x87, 0, 0, 0, 0, 0xc3};
  std::memcpy(&code[2], &k, 4);
  return code;
}

// Emits at the top of a fresh area and gives the rest back, as a backwards-emitting
// compiler does.
Entry emitAtTop(CodeAlloc& heap, CodeList*& list, const std::vector<unsigned char>& code,
                unsigned long limit) {
  unsigned char *start, *end;
  heap.alloc(start, end, limit);
  unsigned char* entry = end - code.size();
  std::memcpy(entry, code.data(), code.size());
  heap.addRemainder(list, start, end, start, entry);
  return reinterpret_cast<Entry>(entry);
}

Entry emitAtBottom(CodeAlloc& heap, CodeList*& list, const std::vector<unsigned char>& code,
                   unsigned long limit) {
  unsigned char *start, *end;
  heap.alloc(start, end, limit);
  std::memcpy(start, code.data(), code.size());
  heap.addRemainder(list, start, end, start + code.size(), end);
  return reinterpret_cast<Entry>(start);
}

// Runs `action` in a child process; returns the signal that ended it, or 0.
int signalOfChild(void (*action)(void*), void* argument) {
  pid_t child = fork();
  if (child == 0) {
    action(argument);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

void writeByte(void* address) {
  signal(SIGSEGV, SIG_DFL);  // no sanitizer report, just the fault
  *static_cast<volatile unsigned char*>(address) = 0x90;
}

std::string statsLine(CodeAlloc& heap) {
  testing::internal::CaptureStderr();
  heap.logStats();
  return testing::internal::GetCapturedStderr();
}

TEST(PosixHost, GeneratedCodeRunsAndItsChunkRefusesWrites) {
  CodeAlloc heap;
  EXPECT_EQ(heap.pageSize, static_cast<unsigned long>(sysconf(_SC_PAGESIZE)));
  CodeList* list = nullptr;
  std::vector<Entry> entries;
  for (int k : {1, 20, 300})
    entries.push_back(emitAtTop(heap, list, plus(k), 256));
  entries.push_back(emitAtBottom(heap, list, plus(4000), 1024));
  heap.markExec(list);

  EXPECT_EQ(entries[0](5), 6);
  EXPECT_EQ(entries[1](5), 25);
  EXPECT_EQ(entries[2](-300), 0);
  EXPECT_EQ(entries[3](5), 4005);
  EXPECT_EQ(signalOfChild(writeByte, reinterpret_cast<void*>(entries[0])), SIGSEGV);

  heap.markWrite(list);  // for patching code in place
  EXPECT_EQ(signalOfChild(writeByte, reinterpret_cast<void*>(entries[0])), 0);
  heap.freeAll(list);
  EXPECT_EQ(statsLine(heap), "code-heap: 64k free 64k fragmented 0\n");
}

// Code compiled into a second chunk while the first one is executable: alloc and a
// remainder at the start write only into the chunk being compiled into.
TEST(PosixHost, CompilingIntoOneChunkLeavesExecutableChunksAlone) {
  CodeAlloc heap;
  CodeList* first = nullptr;
  CodeList* second = nullptr;
  Entry a = emitAtTop(heap, first, plus(1), 0);  // the whole first chunk; its rest is listed
  heap.addMem();
  heap.markExec(first);
  Entry b = emitAtTop(heap, second, plus(2), 0);  // the second chunk's block
  heap.markExec(second);
  Entry c = emitAtTop(heap, second, plus(3), 1000);  // makes the second chunk writable again
  heap.markExec(second);
  EXPECT_EQ(a(10), 11);
  EXPECT_EQ(b(10), 12);
  EXPECT_EQ(c(10), 13);

  heap.freeAll(first);  // write-enables what it writes: no protocol for the caller
  heap.freeAll(second);
  EXPECT_EQ(statsLine(heap), "code-heap: 128k free 128k fragmented 0\n");
  heap.markAllExec();
  heap.reset();  // makes the chunks writable before unmapping them
  EXPECT_EQ(heap.size(), 0u);
}

}  // namespace

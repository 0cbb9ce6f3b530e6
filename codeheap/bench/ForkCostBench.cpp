// SPDX-License-Identifier: MIT
// What fork() costs with code held on the host this program is linked with, against the
// same program holding as much written memory of its own instead (no codeheap): fork, the
// child's _exit and wait; fork, the child's execve of /bin/true and wait; fork, the child
// running a function and exiting, without and with giving its code heap back first (as a
// static heap's destructor would), and wait, against a child running a function of the
// program's own and exiting; and the first compile after the fork in
// the child (on the dual-mapped host it copies the range it changes), the child's copy of
// all code memory (what the sljit adapter's first call makes), and the first compile in the
// parent, with 0 to 256 MiB held. Per size, the code is held and timed, given back, and then
// the program's own memory; medians are printed. Argument: [forks per size].
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CodeAlloc.h"
#include "HostSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

double microsecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void waitFor(pid_t child) {
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    std::abort();
}

// Compiles and runs one small function (mov eax, 42; ret); the microseconds it took.
double firstCompile(ferrite::CodeAlloc& heap) {
  Clock::time_point start = Clock::now();
  unsigned char *code, *end;
  const unsigned char answer[] = {0xb8, 42, 0, 0, 0, 0xc3};
  if (!heap.allocAtLeast(code, end, sizeof answer))
    std::abort();
  std::memcpy(code, answer, sizeof answer);
  ferrite::CodeList* list = nullptr;
  heap.addRemainder(list, code, code + sizeof answer);
  heap.markExec(list);
  if (reinterpret_cast<int (*)()>(codeheap::executableAddress(code))() != 42)
    std::abort();
  double took = microsecondsSince(start);
  heap.freeAll(list);
  heap.markAllExec();
  return took;
}

struct Samples {
  std::vector<double> exits, execs, runs, runsGivingBack, childCompiles, childCopies,
      parentCompiles;
};

using Answer = int (*)();

__attribute__((noinline)) int answerOfTheProgram() {
  return 42;
}

// The child runs `answer` and gives back the heap, if given one, without copying anything.
void forkRunAndExit(ferrite::CodeAlloc* heap, Answer answer, std::vector<double>& samples) {
  Clock::time_point start = Clock::now();
  pid_t child = fork();
  if (child == 0) {
    unsigned long copied = hostsupport::copiedBytes();
    if (answer() != 42)
      _exit(1);
    if (heap)
      heap->reset();
    _exit(hostsupport::copiedBytes() == copied ? 0 : 2);
  }
  waitFor(child);
  samples.push_back(microsecondsSince(start));
}

void forkAndExit(Samples& s) {
  Clock::time_point start = Clock::now();
  pid_t child = fork();
  if (child == 0)
    _exit(0);
  waitFor(child);
  s.exits.push_back(microsecondsSince(start));
}

void forkAndExec(Samples& s) {
  Clock::time_point start = Clock::now();
  pid_t child = fork();
  if (child == 0) {
    char* const argv[] = {const_cast<char*>("true"), nullptr};
    execve("/bin/true", argv, environ);
    _exit(1);
  }
  waitFor(child);
  s.execs.push_back(microsecondsSince(start));
}

void forkAndCompile(ferrite::CodeAlloc& heap, Samples& s) {
  int report[2];
  if (pipe(report) != 0)
    std::abort();
  pid_t child = fork();
  if (child == 0) {
    double took[2] = {firstCompile(heap), 0};
    Clock::time_point start = Clock::now();
    hostsupport::ownCodeMemory();  // what the sljit adapter does first: copy all that is shared
    took[1] = took[0] + microsecondsSince(start);
    _exit(write(report[1], took, sizeof took) == sizeof took ? 0 : 1);
  }
  waitFor(child);
  double took[2];
  if (read(report[0], took, sizeof took) != sizeof took)
    std::abort();
  close(report[0]);
  close(report[1]);
  s.childCompiles.push_back(took[0]);
  s.childCopies.push_back(took[1]);
  s.parentCompiles.push_back(firstCompile(heap));
}

// Whole chunks, their code areas written as a JIT would (the first one a function returning
// 42, which is returned), all marked executable.
Answer holdCode(ferrite::CodeAlloc& heap, unsigned long mebibytes) {
  const unsigned char answer[] = {0xb8, 42, 0, 0, 0, 0xc3};
  unsigned char* function = nullptr;
  do {
    unsigned char *start, *end;
    heap.alloc(start, end, 0);
    std::memset(start, 0xc3, end - start);
    if (!function)
      function = static_cast<unsigned char*>(std::memcpy(start, answer, sizeof answer));
  } while (heap.size() < mebibytes << 20);
  heap.markAllExec();
  return reinterpret_cast<Answer>(codeheap::executableAddress(function));
}

// The same amount of the program's own written memory.
void* holdMemory(unsigned long mebibytes) {
  unsigned long bytes = (mebibytes << 20) + 4096;
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED)
    std::abort();
  std::memset(memory, 0xc3, bytes);
  return memory;
}

void printRow(unsigned long mebibytes, const Samples& code, const Samples& plain) {
  double exits = median(code.exits), plainExits = median(plain.exits);
  double execs = median(code.execs), plainExecs = median(plain.execs);
  double runs = median(code.runs), plainRuns = median(plain.runs);
  double givingBack = median(code.runsGivingBack);
  double copies = median(code.childCopies);
  std::printf(
      "%4lu %6.0f %6.0f %5.2fx %6.0f %6.0f %5.2fx %6.0f %6.0f %5.2fx %6.0f %5.2fx %6.0f %6.0f "
      "%6.1f %6.0f\n",
      mebibytes, exits, plainExits, exits / plainExits, execs, plainExecs, execs / plainExecs, runs,
      plainRuns, runs / plainRuns, givingBack, givingBack / plainRuns, median(code.childCompiles),
      copies, mebibytes ? copies / mebibytes : 0.0, median(code.parentCompiles));
}

}  // namespace

int main(int argc, char** argv) {
  int forks = argc > 1 ? std::atoi(argv[1]) : 21;
#ifdef FORK_BENCH_DUALMAP
  const char* host = "dual-mapped host";
#else
  const char* host = "toggling POSIX host";
#endif
  std::printf(
      "fork with code held on the %s, against no codeheap (as much written memory of\n"
      "the program's own); medians of %d forks per size, microseconds\n",
      host, forks);
  std::printf("%4s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s\n", "MiB", "+exit",
              "plain", "ratio", "+exec", "plain", "ratio", "+run", "plain", "ratio", "+free",
              "ratio", "child1", "child*", "*/MiB", "parnt1");
  for (unsigned long mebibytes : {0ul, 16ul, 64ul, 256ul}) {
    Samples code, plain;
    ferrite::CodeAlloc heap;
    Answer answer = holdCode(heap, mebibytes);
    for (int i = 0; i < forks; ++i) {
      forkAndExit(code);
      forkAndExec(code);
      forkRunAndExit(nullptr, answer, code.runs);
      forkRunAndExit(&heap, answer, code.runsGivingBack);
      forkAndCompile(heap, code);
    }
    heap.reset();
    void* memory = holdMemory(mebibytes);
    for (int i = 0; i < forks; ++i) {
      forkAndExit(plain);
      forkAndExec(plain);
      forkRunAndExit(nullptr, answerOfTheProgram, plain.runs);
    }
    munmap(memory, (mebibytes << 20) + 4096);
    printRow(mebibytes, code, plain);
  }
}

// SPDX-License-Identifier: MIT
// What fork() costs with code held on the host this program is linked with: the parent's
// fork() call (until it returns in the parent; on the dual-mapped host this includes copying
// the code for the child) and the whole fork, child exit and wait, with 0 to 256 MiB of
// written code held. Prints medians and the cost per MiB held above an empty heap.
// Argument: [forks per size].
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CodeAlloc.h"

namespace {

using Clock = std::chrono::steady_clock;

double microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct ForkTimes {
  double call;   // fork() in the parent
  double round;  // fork, the child's _exit, waitpid
};

ForkTimes timeForks(int forks) {
  std::vector<double> calls, rounds;
  for (int i = 0; i < forks; ++i) {
    Clock::time_point start = Clock::now();
    pid_t child = fork();
    if (child == 0)
      _exit(0);
    Clock::time_point forked = Clock::now();
    if (child < 0 || waitpid(child, nullptr, 0) != child)
      std::abort();
    calls.push_back(microseconds(forked - start));
    rounds.push_back(microseconds(Clock::now() - start));
  }
  return {median(calls), median(rounds)};
}

// Whole chunks, their code areas written as a JIT would.
void holdCode(ferrite::CodeAlloc& heap, unsigned long mebibytes) {
  while (heap.size() < mebibytes << 20) {
    unsigned char *start, *end;
    heap.alloc(start, end, 0);
    std::memset(start, 0xc3, end - start);
  }
  heap.markAllExec();
}

}  // namespace

int main(int argc, char** argv) {
  int forks = argc > 1 ? std::atoi(argv[1]) : 21;
#ifdef FORK_BENCH_DUALMAP
  std::printf("fork with code held, dual-mapped host (%d forks per size)\n", forks);
#else
  std::printf("fork with code held, toggling POSIX host (%d forks per size)\n", forks);
#endif
  std::printf("%8s %12s %12s %14s %14s\n", "MiB", "fork() us", "round us", "fork() us/MiB",
              "round us/MiB");
  ForkTimes empty{};
  for (unsigned long mebibytes : {0ul, 16ul, 64ul, 256ul}) {
    ferrite::CodeAlloc heap;
    holdCode(heap, mebibytes);
    ForkTimes t = timeForks(forks);
    if (mebibytes == 0) {
      empty = t;
      std::printf("%8lu %12.1f %12.1f\n", mebibytes, t.call, t.round);
      continue;
    }
    std::printf("%8lu %12.1f %12.1f %14.1f %14.1f\n", mebibytes, t.call, t.round,
                (t.call - empty.call) / mebibytes, (t.round - empty.round) / mebibytes);
  }
}

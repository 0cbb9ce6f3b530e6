// SPDX-License-Identifier: MIT
// A JIT's pattern with real code: functions that asmjit assembled beforehand (a*x+b, loops,
// jump tables with RIP-relative data, host calls; up to 7 KB) are placed, relocated, made
// executable and called once, in modules of 1-8 functions, with about 460 live; modules die
// at random. Run on codeheap with the host this program is linked with, and on asmjit's
// JitRuntime, by default and with dual mapping. Prints, per back end, the median time per
// function and the protection (mprotect) calls per function, and the time against asmjit's
// dual-mapped runtime. Arguments: [functions per run] [repetitions].
#include <asmjit/core.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "CodeAlloc.h"
#include "JitFunctions.h"

namespace {

unsigned long protectionCalls = 0;

}  // namespace

// Every protection change in this process, asmjit's included, passes here to be counted.
extern "C" int mprotect(void* addr, size_t len, int prot) {
  ++protectionCalls;
  return static_cast<int>(syscall(SYS_mprotect, addr, len, prot));
}

namespace {

#ifdef JIT_BENCH_DUALMAP
const char* const kCodeheapName = "codeheap, dual-mapped host";
#else
const char* const kCodeheapName = "codeheap, toggling POSIX host";
#endif

constexpr unsigned kPoolSize = 256;
constexpr unsigned kLiveFunctions = 460;

using Entry = int (*)(int);

struct Step {
  std::vector<unsigned> functions;  // indices into the pool: the module compiled
  unsigned victim;                  // taken modulo the number of live modules
};

// The same functions and the same steps for every back end.
struct Workload {
  std::vector<JitFunction> pool;
  std::vector<Step> steps;
  unsigned long functions = 0;

  explicit Workload(unsigned long count) {
    std::mt19937 random(17);
    for (unsigned i = 0; i < kPoolSize; ++i) {
      unsigned padding = i % 16 == 0 ? 1000 + random() % 6000 : random() % 400;
      pool.push_back(
          assembleFunction(static_cast<FunctionKind>(i % kFunctionKinds), padding, random()));
    }
    while (functions < count) {
      Step step;
      for (unsigned n = 1 + random() % 8; n; --n)
        step.functions.push_back(random() % kPoolSize);
      step.victim = random();
      functions += step.functions.size();
      steps.push_back(step);
    }
  }
};

void call(const JitFunction& function, void* entry) {
  if (reinterpret_cast<Entry>(entry)(function.argument) != function.result) {
    std::fprintf(stderr, "wrong result\n");
    std::abort();
  }
}

// Keeps about kLiveFunctions alive by freeing modules picked at random.
template <typename Module, typename Free>
void retire(std::vector<Module>& live, unsigned long& liveFunctions, unsigned victim, Free free) {
  while (liveFunctions > kLiveFunctions) {
    size_t i = victim++ % live.size();
    liveFunctions -= live[i].count;
    free(live[i]);
    live[i] = std::move(live.back());
    live.pop_back();
  }
}

bool hasWritableExecutableMapping() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    size_t permissions = line.find(' ') + 1;
    if (line.compare(permissions, 2, "rw") == 0 && line[permissions + 2] == 'x')
      return true;
  }
  return false;
}

struct CodeheapModule {
  ferrite::CodeList* code = nullptr;
  unsigned long count = 0;
};

// Each run returns whether a mapping was writable and executable at its end.
bool runCodeheap(Workload& work) {
  ferrite::CodeAlloc heap;
  std::vector<CodeheapModule> live;
  unsigned long liveFunctions = 0;
  std::vector<void*> entries;
  for (const Step& step : work.steps) {
    retire(live, liveFunctions, step.victim, [&](CodeheapModule& m) { heap.freeAll(m.code); });
    CodeheapModule module;
    entries.clear();
    for (unsigned index : step.functions) {
      JitFunction& function = work.pool[index];
      unsigned char *start, *end;
      heap.allocAtLeast(start, end, function.size);
      void* entry = codeheap::executableAddress(start);
      unsigned long used = placeFunction(function, start, entry);
      heap.addRemainder(module.code, start, end, start + used, end);
      entries.push_back(entry);
    }
    heap.markAllExec();
    for (size_t i = 0; i < entries.size(); ++i)
      call(work.pool[step.functions[i]], entries[i]);
    module.count = entries.size();
    liveFunctions += module.count;
    live.push_back(module);
  }
  return hasWritableExecutableMapping();
}

struct AsmjitModule {
  std::vector<void*> entries;
  unsigned long count = 0;
};

bool runAsmjit(Workload& work, bool dualMapping) {
  asmjit::JitAllocator::CreateParams params{};
  if (dualMapping)
    params.options = asmjit::JitAllocatorOptions::kUseDualMapping;
  asmjit::JitRuntime runtime(&params);
  std::vector<AsmjitModule> live;
  unsigned long liveFunctions = 0;
  for (const Step& step : work.steps) {
    retire(live, liveFunctions, step.victim, [&](AsmjitModule& m) {
      for (void* entry : m.entries)
        runtime.release(entry);
    });
    AsmjitModule module;
    for (unsigned index : step.functions) {
      void* entry;
      if (runtime.add(&entry, work.pool[index].code.get()) != asmjit::kErrorOk)
        std::abort();
      module.entries.push_back(entry);
    }
    for (size_t i = 0; i < module.entries.size(); ++i)
      call(work.pool[step.functions[i]], module.entries[i]);
    module.count = module.entries.size();
    liveFunctions += module.count;
    live.push_back(std::move(module));
  }
  return hasWritableExecutableMapping();
}

struct Backend {
  const char* name;
  bool (*run)(Workload&);
  std::vector<double> nsPerFunction;
  std::vector<double> callsPerFunction;
  bool sawWritableExecutable = false;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 120000;
  int repetitions = argc > 2 ? std::atoi(argv[2]) : 5;
  Workload work(count);
  std::vector<Backend> backends = {
      {kCodeheapName, runCodeheap, {}, {}},
      {"asmjit JitRuntime, default", [](Workload& w) { return runAsmjit(w, false); }, {}, {}},
      {"asmjit JitRuntime, dual mapping", [](Workload& w) { return runAsmjit(w, true); }, {}, {}},
  };
  // Interleaved repetitions, so that a burst of load on the machine hits all back ends.
  for (int r = 0; r < repetitions; ++r) {
    for (Backend& backend : backends) {
      protectionCalls = 0;
      auto begin = std::chrono::steady_clock::now();
      backend.sawWritableExecutable |= backend.run(work);
      std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - begin;
      backend.nsPerFunction.push_back(took.count() / work.functions);
      backend.callsPerFunction.push_back(double(protectionCalls) / work.functions);
    }
  }
  double peer = median(backends.back().nsPerFunction);
  std::printf("%lu functions per run, about %u live; median of %d runs\n", work.functions,
              kLiveFunctions, repetitions);
  std::printf("%-32s %12s %17s %15s %5s\n", "back end", "ns/function", "mprotect/function",
              "vs asmjit dual", "W+X");
  for (Backend& backend : backends) {
    double ns = median(backend.nsPerFunction);
    std::printf("%-32s %12.0f %17.3f %14.2fx %5s\n", backend.name, ns,
                median(backend.callsPerFunction), ns / peer,
                backend.sawWritableExecutable ? "yes" : "no");
  }
  return 0;
}

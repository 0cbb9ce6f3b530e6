// SPDX-License-Identifier: MIT
// A JIT's pattern of code memory use, on CodeAlloc, on glibc malloc/free and on asmjit's
// JitAllocator: each function's code goes into a 4 KiB area (two when it is larger), a
// little of it is written and the rest of the area is given back (addRemainder, realloc,
// shrink); functions are kept in modules of up to 6, and when a module is done one of the
// live modules (64, or 512), picked at random, is freed as a whole to make room for it.
// CodeAlloc runs it without protection changes, and with markExec or markAllExec of each
// finished module on a host that counts the calls.
// Prints ns per function and the ratios, then the protection calls per marking cycle
// against the minimum.
#include <benchmark/benchmark.h>

#include <asmjit/core.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "BenchHost.h"
#include "CodeAlloc.h"

using ferrite::CodeAlloc;
using ferrite::CodeList;

namespace {

constexpr int kMaxLiveModules = 512;
constexpr int kMaxModuleFunctions = 6;
constexpr unsigned long kArea = 4096;
constexpr unsigned long kFill = 16;  // bytes written per function: the time is the allocator's
constexpr size_t kPatternLength = 8192;

// Code sizes (mostly small, some large), where modules end and which live module then
// dies: the same for every allocator.
struct Pattern {
  std::vector<unsigned long> sizes;
  std::vector<bool> endsModule;
  std::vector<unsigned> victim;  // taken modulo the number of live modules
  Pattern() {
    std::mt19937 random(7);
    int left = 0;
    for (size_t i = 0; i < kPatternLength; ++i) {
      sizes.push_back(64 + (random() % 8 == 0 ? random() % 6000 : random() % 700));
      if (left == 0)
        left = 1 + random() % kMaxModuleFunctions;
      endsModule.push_back(--left == 0);
      victim.push_back(random());
    }
  }
};

const Pattern& pattern() {
  static const Pattern instance;
  return instance;
}

void fill(unsigned char* code, unsigned long size) {
  std::memset(code, 0xc3, std::min(size, kFill));
}

enum class Marking { None, List, All };

class CodeAllocJit {
 public:
  explicit CodeAllocJit(Marking marking) : marking_(marking) {}
  // Emits backwards from the top of each area, spilling into a further area when one is
  // too small, and gives back what the code left free.
  void compile(unsigned long size) {
    while (size) {
      unsigned char *start, *end;
      if (countMinimum && heap_.availableList)
        minimum += heap_.availableList->sentinel->execFlag;
      heap_.alloc(start, end, 0);
      unsigned long part = std::min(size, static_cast<unsigned long>(end - start));
      fill(end - part, part);
      heap_.addRemainder(current_, start, end, start, end - part);
      size -= part;
    }
  }
  void closeModule(int victim) {
    mark();
    replace(victim);
  }
  void mark() {
    if (marking_ == Marking::List) {
      heap_.markExec(current_);
    } else if (marking_ == Marking::All) {
      heap_.markAllExec();
    }
  }
  void replace(int victim) {
    CodeList*& dying = ring_[victim];
    heap_.freeAll(dying);
    dying = current_;
    current_ = nullptr;
  }
  CodeAlloc& heap() { return heap_; }
  CodeList* current() { return current_; }
  CodeList* module(int slot) { return ring_[slot]; }

  bool countMinimum = false;
  unsigned long minimum = 0;  // allocs from a head in an executable chunk

 private:
  Marking marking_;
  CodeAlloc heap_;
  CodeList* current_ = nullptr;
  CodeList* ring_[kMaxLiveModules] = {};
};

struct Module {
  void* code[2 * kMaxModuleFunctions];
  int count = 0;
};

class MallocJit {
 public:
  ~MallocJit() {
    for (Module& module : ring_)
      release(module);
  }
  void compile(unsigned long size) {
    while (size) {
      unsigned long part = std::min(size, kArea);
      void* area = std::malloc(kArea);
      fill(static_cast<unsigned char*>(area), part);
      void* code = std::realloc(area, part);
      current_.code[current_.count++] = code;
      size -= part;
    }
  }
  void closeModule(int victim) {
    release(ring_[victim]);
    ring_[victim] = current_;
    current_.count = 0;
  }

 private:
  static void release(Module& module) {
    for (int i = 0; i < module.count; ++i)
      std::free(module.code[i]);
    module.count = 0;
  }
  Module current_;
  Module ring_[kMaxLiveModules];
};

class AsmjitJit {
 public:
  ~AsmjitJit() {
    for (Module& module : ring_)
      release(module);
  }
  void compile(unsigned long size) {
    void *rx, *rw;
    if (jit_.alloc(&rx, &rw, size) != asmjit::kErrorOk)
      std::abort();
    fill(static_cast<unsigned char*>(rw), size);
    current_.code[current_.count++] = rx;
  }
  void closeModule(int victim) {
    release(ring_[victim]);
    ring_[victim] = current_;
    current_.count = 0;
  }

 private:
  void release(Module& module) {
    for (int i = 0; i < module.count; ++i)
      jit_.release(module.code[i]);
    module.count = 0;
  }
  asmjit::JitAllocator jit_;
  Module current_;
  Module ring_[kMaxLiveModules];
};

template <typename Jit>
void runPattern(benchmark::State& state, Jit& jit) {
  const Pattern& p = pattern();
  const unsigned live = static_cast<unsigned>(state.range(0));
  size_t i = 0;
  auto one = [&] {
    jit.compile(p.sizes[i]);
    if (p.endsModule[i])
      jit.closeModule(p.victim[i] % live);
    i = (i + 1) % kPatternLength;
  };
  for (size_t warm = 0; warm < kPatternLength; ++warm)
    one();  // reach the steady state
  for (auto _ : state)
    one();
  state.SetItemsProcessed(state.iterations());
}

void BM_CodeAlloc(benchmark::State& state) {
  CodeAllocJit jit(Marking::None);
  runPattern(state, jit);
}
void BM_CodeAlloc_markExec(benchmark::State& state) {
  CodeAllocJit jit(Marking::List);
  runPattern(state, jit);
}
void BM_CodeAlloc_markAllExec(benchmark::State& state) {
  CodeAllocJit jit(Marking::All);
  runPattern(state, jit);
}
void BM_malloc_free(benchmark::State& state) {
  MallocJit jit;
  runPattern(state, jit);
}
void BM_asmjit_JitAllocator(benchmark::State& state) {
  AsmjitJit jit;
  runPattern(state, jit);
}
BENCHMARK(BM_CodeAlloc)->Arg(64)->Arg(kMaxLiveModules);
BENCHMARK(BM_CodeAlloc_markExec)->Arg(64)->Arg(kMaxLiveModules);
BENCHMARK(BM_CodeAlloc_markAllExec)->Arg(64)->Arg(kMaxLiveModules);
BENCHMARK(BM_malloc_free)->Arg(64)->Arg(kMaxLiveModules);
BENCHMARK(BM_asmjit_JitAllocator)->Arg(64)->Arg(kMaxLiveModules);

// Keeps each benchmark's time per function for the ratios: the median of the repetitions.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
        continue;
      nsPerOp[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> nsPerOp;
};

unsigned long writableChunks(CodeList* sentinels) {
  unsigned long count = 0;
  for (CodeList* s = sentinels; s; s = s->next)
    count += !s->execFlag;
  return count;
}

unsigned long chunksOf(CodeList* list, bool executable) {
  std::set<CodeList*> chunks;
  for (CodeList* b = list; b; b = b->next) {
    if (b->sentinel->execFlag == executable)
      chunks.insert(b->sentinel);
  }
  return chunks.size();
}

// Replays the pattern, counting the protection calls made and the fewest possible: one per
// chunk whose state has to change.
void reportProtectionCalls(Marking marking, const char* name, unsigned live) {
  const Pattern& p = pattern();
  CodeAllocJit jit(marking);
  jit.countMinimum = true;
  CodeAlloc& heap = jit.heap();
  unsigned long minimum = 0, cycles = 0;
  benchhost::execCalls = benchhost::writeCalls = 0;
  for (size_t n = 0; n < 4 * kPatternLength; ++n) {
    size_t i = n % kPatternLength;
    jit.compile(p.sizes[i]);
    if (!p.endsModule[i])
      continue;
    minimum +=
        marking == Marking::List ? chunksOf(jit.current(), false) : writableChunks(heap.chunkList);
    jit.mark();
    minimum += chunksOf(jit.module(p.victim[i] % live), true);
    jit.replace(p.victim[i] % live);
    ++cycles;
  }
  minimum += jit.minimum;
  unsigned long calls = benchhost::execCalls + benchhost::writeCalls;
  std::printf("%-24s protection calls per marking cycle: %.3f (minimum %.3f)\n", name,
              double(calls) / cycles, double(minimum) / cycles);
}

}  // namespace

int main(int argc, char** argv) {
  // Five repetitions by default, as the machine may be busy; flags given override them.
  std::vector<char*> args(argv, argv + argc);
  char repetitions[] = "--benchmark_repetitions=5";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {repetitions, aggregates});
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  for (unsigned live : {64u, unsigned(kMaxLiveModules)}) {
    std::string suffix = "/" + std::to_string(live);
    auto ns = [&](const std::string& name) { return reporter.nsPerOp[name + suffix]; };
    double malloc = ns("BM_malloc_free"), asmjit = ns("BM_asmjit_JitAllocator");
    std::printf("\n%u live modules: ns per function: malloc/free %.1f, asmjit JitAllocator %.1f\n",
                live, malloc, asmjit);
    for (const char* name : {"BM_CodeAlloc", "BM_CodeAlloc_markExec", "BM_CodeAlloc_markAllExec"}) {
      if (malloc > 0 && asmjit > 0 && ns(name) > 0) {
        std::printf("%-24s %.1f ns: %.2fx malloc/free, %.2fx JitAllocator\n", name + 3, ns(name),
                    ns(name) / malloc, ns(name) / asmjit);
      }
    }
    reportProtectionCalls(Marking::List, "CodeAlloc_markExec", live);
    reportProtectionCalls(Marking::All, "CodeAlloc_markAllExec", live);
  }
  return 0;
}

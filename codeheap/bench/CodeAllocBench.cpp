// A JIT's pattern of code memory use, on CodeAlloc, on glibc malloc/free and on asmjit's
// JitAllocator: each function's code goes into an area, a little of it is written, the rest
// is given back; functions are kept in modules, and the oldest of 64 live modules is freed
// as a whole when a new one is done. Prints ns per function and the ratios, then the
// protection calls per marking cycle against the minimum.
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

constexpr int kLiveModules = 64;
constexpr int kMaxModuleFunctions = 6;
constexpr unsigned long kFill = 16;  // bytes written per function: the time is the allocator's
constexpr size_t kPatternLength = 8192;

// Code sizes (mostly small, some large) and where modules end, the same for every allocator.
struct Pattern {
  std::vector<unsigned long> sizes;
  std::vector<bool> endsModule;
  Pattern() {
    std::mt19937 random(7);
    int left = 0;
    for (size_t i = 0; i < kPatternLength; ++i) {
      sizes.push_back(64 + (random() % 8 == 0 ? random() % 6000 : random() % 700));
      if (left == 0)
        left = 1 + random() % kMaxModuleFunctions;
      endsModule.push_back(--left == 0);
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

enum class Marking { List, All };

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
  void closeModule() {
    mark();
    freeOldest();
  }
  void mark() {
    if (marking_ == Marking::List) {
      heap_.markExec(current_);
    } else {
      heap_.markAllExec();
    }
  }
  void freeOldest() {
    CodeList*& oldest = ring_[next_];
    heap_.markWrite(oldest);  // what a host with strict W^X pages has to do before freeing
    heap_.freeAll(oldest);
    oldest = current_;
    current_ = nullptr;
    next_ = (next_ + 1) % kLiveModules;
  }
  CodeAlloc& heap() { return heap_; }
  CodeList* current() { return current_; }
  CodeList* oldest() { return ring_[next_]; }

  bool countMinimum = false;
  unsigned long minimum = 0;  // allocs from a head in an executable chunk

 private:
  Marking marking_;
  CodeAlloc heap_;
  CodeList* current_ = nullptr;
  CodeList* ring_[kLiveModules] = {};
  int next_ = 0;
};

struct Module {
  void* code[kMaxModuleFunctions];
  int count = 0;
};

class MallocJit {
 public:
  ~MallocJit() {
    for (Module& module : ring_)
      release(module);
  }
  void compile(unsigned long size) {
    void* code = std::malloc(size);
    fill(static_cast<unsigned char*>(code), size);
    current_.code[current_.count++] = code;
  }
  void closeModule() {
    release(ring_[next_]);
    ring_[next_] = current_;
    current_.count = 0;
    next_ = (next_ + 1) % kLiveModules;
  }

 private:
  static void release(Module& module) {
    for (int i = 0; i < module.count; ++i)
      std::free(module.code[i]);
    module.count = 0;
  }
  Module current_;
  Module ring_[kLiveModules];
  int next_ = 0;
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
  void closeModule() {
    release(ring_[next_]);
    ring_[next_] = current_;
    current_.count = 0;
    next_ = (next_ + 1) % kLiveModules;
  }

 private:
  void release(Module& module) {
    for (int i = 0; i < module.count; ++i)
      jit_.release(module.code[i]);
    module.count = 0;
  }
  asmjit::JitAllocator jit_;
  Module current_;
  Module ring_[kLiveModules];
  int next_ = 0;
};

template <typename Jit>
void runPattern(benchmark::State& state, Jit& jit) {
  const Pattern& p = pattern();
  size_t i = 0;
  auto one = [&] {
    jit.compile(p.sizes[i]);
    if (p.endsModule[i])
      jit.closeModule();
    i = (i + 1) % kPatternLength;
  };
  for (size_t warm = 0; warm < kPatternLength; ++warm)
    one();  // reach the steady state
  for (auto _ : state)
    one();
  state.SetItemsProcessed(state.iterations());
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
BENCHMARK(BM_CodeAlloc_markExec);
BENCHMARK(BM_CodeAlloc_markAllExec);
BENCHMARK(BM_malloc_free);
BENCHMARK(BM_asmjit_JitAllocator);

// Keeps each benchmark's time per function for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      nsPerOp[run.benchmark_name()] = run.GetAdjustedRealTime();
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
void reportProtectionCalls(Marking marking, const char* name) {
  const Pattern& p = pattern();
  CodeAllocJit jit(marking);
  jit.countMinimum = true;
  CodeAlloc& heap = jit.heap();
  unsigned long minimum = 0, cycles = 0;
  benchhost::execCalls = benchhost::writeCalls = 0;
  for (size_t i = 0; i < 4 * kPatternLength; ++i) {
    jit.compile(p.sizes[i % kPatternLength]);
    if (!p.endsModule[i % kPatternLength])
      continue;
    minimum +=
        marking == Marking::List ? chunksOf(jit.current(), false) : writableChunks(heap.chunkList);
    jit.mark();
    minimum += chunksOf(jit.oldest(), true);
    jit.freeOldest();
    ++cycles;
  }
  minimum += jit.minimum;
  unsigned long calls = benchhost::execCalls + benchhost::writeCalls;
  std::printf("%-24s protection calls per marking cycle: %.3f (minimum %.3f)\n", name,
              double(calls) / cycles, double(minimum) / cycles);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto ns = [&](const char* name) { return reporter.nsPerOp[name]; };
  double malloc = ns("BM_malloc_free"), asmjit = ns("BM_asmjit_JitAllocator");
  std::printf("\nns per function: malloc/free %.1f, asmjit JitAllocator %.1f\n", malloc, asmjit);
  for (const char* name : {"BM_CodeAlloc_markExec", "BM_CodeAlloc_markAllExec"}) {
    if (malloc > 0 && asmjit > 0 && ns(name) > 0) {
      std::printf("%-24s %.1f ns: %.2fx malloc/free, %.2fx JitAllocator\n", name + 3, ns(name),
                  ns(name) / malloc, ns(name) / asmjit);
    }
  }
  reportProtectionCalls(Marking::List, "CodeAlloc_markExec");
  reportProtectionCalls(Marking::All, "CodeAlloc_markAllExec");
  return 0;
}

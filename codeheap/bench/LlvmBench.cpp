// SPDX-License-Identifier: MIT
// LLVM's MCJIT on codeheap's memory manager against LLVM's own SectionMemoryManager, in one
// run, built once per ready host:
// - compile + link + run of the C test programs, one engine per program, in interleaved
//   rounds: median processor time of the thread per program (kernel time included) and the
//   ratio, and mprotect calls per module;
// - 1,000 small modules in one engine, each in a child process of its own: peak memory
//   (resident set) added by loading them, and mprotect calls per module.
// Usage: codeheap_llvm_bench PROGRAMS_DIR [rounds]
#include <llvm/AsmParser/Parser.h>
#include <llvm/ExecutionEngine/ExecutionEngine.h>
#include <llvm/ExecutionEngine/MCJIT.h>
#include <llvm/ExecutionEngine/SectionMemoryManager.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/IRReader/IRReader.h>
#include <llvm/Support/SourceMgr.h>
#include <llvm/Support/TargetSelect.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "llvm.h"

namespace {
unsigned long mprotectCalls = 0;
}

// Every mprotect in the process, LLVM's included, is counted here: the definition is
// exported, so that it takes the place of the C library's for libLLVM too.
extern "C" __attribute__((visibility("default"))) int mprotect(void* addr, size_t len, int prot) {
  ++mprotectCalls;
  return static_cast<int>(syscall(SYS_mprotect, addr, len, prot));
}

namespace {

const char* const kPrograms[] = {"wordfreq", "calculator", "numerics"};
constexpr int kSmallModules = 1000;

struct Manager {
  const char* name;
  std::unique_ptr<llvm::RTDyldMemoryManager> (*make)();
};

const Manager kManagers[] = {
    {"SectionMemoryManager",
     []() -> std::unique_ptr<llvm::RTDyldMemoryManager> {
       return std::make_unique<llvm::SectionMemoryManager>();
     }},
    {"codeheap LlvmMemoryManager",
     []() -> std::unique_ptr<llvm::RTDyldMemoryManager> {
       return std::make_unique<codeheap::LlvmMemoryManager>();
     }},
};

std::unique_ptr<llvm::ExecutionEngine> engineFor(std::unique_ptr<llvm::Module> module,
                                                 const Manager& manager) {
  std::unique_ptr<llvm::ExecutionEngine> engine(llvm::EngineBuilder(std::move(module))
                                                    .setEngineKind(llvm::EngineKind::JIT)
                                                    .setMCJITMemoryManager(manager.make())
                                                    .create());
  if (!engine)
    std::abort();
  return engine;
}

// Processor time of this thread, so that other load on the machine does not count.
double threadSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec * 1e-9;
}

// Reads, compiles, links and runs one program (its output to /dev/null); processor seconds.
double compileLinkRun(const std::string& bitcode, const Manager& manager, FILE* sink) {
  double start = threadSeconds();
  llvm::LLVMContext context;
  llvm::SMDiagnostic error;
  auto engine = engineFor(llvm::parseIRFile(bitcode, error, context), manager);
  auto run = reinterpret_cast<int (*)(FILE*)>(engine->getFunctionAddress("run"));
  run(sink);
  engine.reset();
  return threadSeconds() - start;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void timePrograms(const std::string& dir, int rounds) {
  FILE* sink = std::fopen("/dev/null", "w");
  constexpr int kCount = sizeof kPrograms / sizeof kPrograms[0];
  std::vector<double> seconds[2][kCount];
  unsigned long calls[2] = {0, 0};
  for (int round = 0; round < rounds; ++round) {
    for (int p = 0; p < kCount; ++p) {
      // Alternating which goes first cancels the order's effect.
      for (int i = 0; i < 2; ++i) {
        int m = (round + i) % 2;
        unsigned long before = mprotectCalls;
        seconds[m][p].push_back(
            compileLinkRun(dir + "/" + kPrograms[p] + ".bc", kManagers[m], sink));
        calls[m] += mprotectCalls - before;
      }
    }
  }
  std::fclose(sink);
  std::printf(
      "compile + link + run, one engine per program, %d interleaved rounds (median processor "
      "time):\n",
      rounds);
  double total[2] = {0, 0};
  for (int p = 0; p < kCount; ++p) {
    double ms[2] = {median(seconds[0][p]) * 1e3, median(seconds[1][p]) * 1e3};
    std::printf("  %-10s SectionMemoryManager %8.3f ms  codeheap %8.3f ms  %.3fx\n", kPrograms[p],
                ms[0], ms[1], ms[1] / ms[0]);
    total[0] += ms[0];
    total[1] += ms[1];
  }
  unsigned long modules = static_cast<unsigned long>(rounds) * kCount;
  std::printf(
      "  all three: codeheap / SectionMemoryManager %.3fx; mprotect per module %.2f "
      "(SectionMemoryManager %.2f)\n",
      total[1] / total[0], static_cast<double>(calls[1]) / modules,
      static_cast<double>(calls[0]) / modules);
}

std::unique_ptr<llvm::Module> smallModule(llvm::LLVMContext& context, int k) {
  std::string n = std::to_string(k);
  std::string source =
      "@counter" + n + " = global i64 " + n + "\n@step" + n +
      " = constant i64 3\n"
      "define i64 @bump" +
      n + "() {\n  %v = load i64, i64* @counter" + n + "\n  %s = load i64, i64* @step" + n +
      "\n  %r = add i64 %v, %s\n  store i64 %r, i64* @counter" + n + "\n  ret i64 %r\n}\n";
  llvm::SMDiagnostic error;
  return llvm::parseAssemblyString(source, error, context);
}

long residentKiB(const char* field) {
  FILE* status = std::fopen("/proc/self/status", "r");
  char line[256];
  long kib = -1;
  size_t length = std::strlen(field);
  while (status && std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, field, length) == 0)
      kib = std::atol(line + length + 1);
  }
  if (status)
    std::fclose(status);
  return kib;
}

// In a child process: the peak resident set added by 1,000 live modules, and mprotect calls.
void smallModulesChild(const Manager& manager, int out) {
  llvm::LLVMContext context;
  auto engine = engineFor(smallModule(context, 0), manager);
  engine->getFunctionAddress("bump0");
  long before = residentKiB("VmRSS:");
  unsigned long callsBefore = mprotectCalls;
  long sum = 0;
  for (int k = 1; k <= kSmallModules; ++k) {
    engine->addModule(smallModule(context, k));
    sum += reinterpret_cast<long (*)()>(engine->getFunctionAddress("bump" + std::to_string(k)))();
  }
  long result[3] = {residentKiB("VmHWM:") - before, static_cast<long>(mprotectCalls - callsBefore),
                    sum};
  if (write(out, result, sizeof result) != sizeof result)
    std::abort();
}

void measureSmallModules() {
  std::printf(
      "%d small modules (a function, a read-write and a read-only global) in one "
      "engine:\n",
      kSmallModules);
  for (const Manager& manager : kManagers) {
    int fds[2];
    if (pipe(fds) != 0)
      std::abort();
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
      smallModulesChild(manager, fds[1]);
      _exit(0);
    }
    long result[3] = {0, 0, 0};
    if (read(fds[0], result, sizeof result) != sizeof result)
      std::abort();
    waitpid(child, nullptr, 0);
    close(fds[0]);
    close(fds[1]);
    std::printf("  %-28s peak resident set +%ld KiB (%.1f KiB/module)  mprotect/module %.2f\n",
                manager.name, result[0], static_cast<double>(result[0]) / kSmallModules,
                static_cast<double>(result[1]) / kSmallModules);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAMS_DIR [rounds]\n", argv[0]);
    return 2;
  }
  llvm::InitializeNativeTarget();
  llvm::InitializeNativeTargetAsmPrinter();
  int rounds = argc > 2 ? std::atoi(argv[2]) : 30;
  timePrograms(argv[1], rounds);
  measureSmallModules();
}

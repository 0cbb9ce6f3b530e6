// SPDX-License-Identifier: MIT
// A JIT on a real host: asmjit assembles functions, which are placed in code areas,
// relocated to their executable addresses, marked executable, called and freed in random
// modules. The caller never write-enables anything: the allocator does what it needs.
// Built once per ready host.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "CodeAlloc.h"
#include "JitFunctions.h"

using ferrite::CodeAlloc;
using ferrite::CodeList;

namespace {

// The mappings of this process that are both writable and executable.
std::vector<std::string> writableExecutableMappings() {
  std::ifstream maps("/proc/self/maps");
  std::vector<std::string> found;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, permissions;
    fields >> range >> permissions;
    if (permissions.size() >= 3 && permissions[1] == 'w' && permissions[2] == 'x')
      found.push_back(line);
  }
  return found;
}

enum class Placement { AllocAndRemainder, AllocAtLeast };

struct Placed {
  JitFunction* function;
  void* entry;
};

struct Module {
  CodeList* code = nullptr;
  std::vector<Placed> functions;
};

class Jit {
 public:
  explicit Jit(Placement placement) : placement_(placement) {}

  void place(Module& module, JitFunction& function) {
    unsigned char *start, *end;
    if (placement_ == Placement::AllocAtLeast) {
      ASSERT_TRUE(heap_.allocAtLeast(start, end, function.size));
    } else {
      allocLargeEnough(function.size, start, end);
    }
    ASSERT_GE(static_cast<unsigned long>(end - start), function.size);
    void* entry = codeheap::executableAddress(start);
    unsigned long used = placeFunction(function, start, entry);
    heap_.addRemainder(module.code, start, end, start + used, end);
    module.functions.push_back({&function, entry});
  }

  void markExec(Module& module) { heap_.markExec(module.code); }
  void markAllExec() { heap_.markAllExec(); }
  void free(Module& module) { heap_.freeAll(module.code); }
  CodeAlloc& heap() { return heap_; }

 private:
  // alloc hands out the head block, perhaps smaller than asked for: such blocks are set
  // aside until one fits, then given back.
  void allocLargeEnough(unsigned long size, unsigned char*& start, unsigned char*& end) {
    std::vector<unsigned char*> tooSmall;
    for (;;) {
      heap_.alloc(start, end, size);
      if (static_cast<unsigned long>(end - start) >= size)
        break;
      tooSmall.push_back(start);
    }
    for (unsigned char* area : tooSmall)
      heap_.free(area, nullptr);
  }

  Placement placement_;
  CodeAlloc heap_;
};

void expectCallsWork(const Module& module) {
  for (const Placed& placed : module.functions) {
    auto entry = reinterpret_cast<int (*)(int)>(placed.entry);
    ASSERT_EQ(entry(placed.function->argument), placed.function->result)
        << "kind " << static_cast<int>(placed.function->kind);
  }
}

class JitTest : public ::testing::TestWithParam<Placement> {};

TEST_P(JitTest, GeneratedModulesRunAndComeBackWithoutWriteEnableCalls) {
  std::mt19937 random(11);
  std::vector<JitFunction> functions;
  for (unsigned i = 0; i < 96; ++i) {
    unsigned padding = i % 12 == 0 ? 1000 + random() % 6000 : random() % 300;
    functions.push_back(
        assembleFunction(static_cast<FunctionKind>(i % kFunctionKinds), padding, random()));
  }

  Jit jit(GetParam());
  std::vector<Module> live;
  constexpr size_t kLiveModules = 40;
  for (int step = 0; step < 600; ++step) {
    Module module;
    for (unsigned n = 1 + random() % 8; n; --n)
      jit.place(module, functions[random() % functions.size()]);
    jit.markExec(module);
    expectCallsWork(module);
    live.push_back(module);
    if (live.size() > kLiveModules) {
      size_t victim = random() % live.size();
      jit.free(live[victim]);
      live.erase(live.begin() + victim);
    }
    Module& older = live[random() % live.size()];
    jit.markExec(older);  // a free may have made its chunk writable
    expectCallsWork(older);
    if (step % 50 == 0) {
      ASSERT_EQ(writableExecutableMappings(), std::vector<std::string>{});
    }
  }
  jit.markAllExec();
  for (const Module& module : live)
    expectCallsWork(module);
  ASSERT_EQ(writableExecutableMappings(), std::vector<std::string>{});
  for (Module& module : live)
    jit.free(module);
  EXPECT_EQ(writableExecutableMappings(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Placements, JitTest,
                         ::testing::Values(Placement::AllocAndRemainder, Placement::AllocAtLeast),
                         [](const ::testing::TestParamInfo<Placement>& info) {
                           return info.param == Placement::AllocAtLeast ? "allocAtLeast"
                                                                        : "allocAndRemainder";
                         });

}  // namespace

// SPDX-License-Identifier: MIT
// LLVM's JITs on codeheap, built once per ready host: C programs compiled to bitcode by
// clang run through MCJIT and through ORC's RTDyldObjectLinkingLayer and must print what the
// same programs compiled natively print; modules come and go by the hundred and give their
// memory back; engines run on several threads at once; no mapping is ever writable and
// executable.
#include <gtest/gtest.h>
#include <llvm/AsmParser/Parser.h>
#include <llvm/ExecutionEngine/ExecutionEngine.h>
#include <llvm/ExecutionEngine/MCJIT.h>
#include <llvm/ExecutionEngine/Orc/ExecutionUtils.h>
#include <llvm/ExecutionEngine/Orc/LLJIT.h>
#include <llvm/ExecutionEngine/Orc/RTDyldObjectLinkingLayer.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/IRReader/IRReader.h>
#include <llvm/Support/Host.h>
#include <llvm/Support/SourceMgr.h>
#include <llvm/Support/TargetSelect.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "llvm.h"

using codeheap::LlvmHeap;
using codeheap::LlvmMemoryManager;

namespace {

// Compares what JIT-compiled programs write into a memory stream with what their native builds
// write into a pipe, and probes the process's mappings to see whether memory was returned. Modules
// come from bitcode files or from generated IR text. Mcjit and orcJit wrap the two engines, and
// mcjitOutput and orcOutput give them one signature, so kEngines can drive both the parameterized
// and the threaded tests. Compiled code and its globals live only as long as their engine or
// resource tracker, so addresses are called before the owner goes and only probed afterwards.
const char* const kPrograms[] = {"wordfreq", "calculator", "numerics"};

using ProgramEntry = int (*)(FILE*);

// Runs during static initialization, ahead of the tests. Without a registered native target and
// assembly printer neither engine could be built or emit code.
bool initialised = [] {
  llvm::InitializeNativeTarget();
  llvm::InitializeNativeTargetAsmPrinter();
  return true;
}();

std::string programPath(const std::string& name) {
  return std::string(CODEHEAP_LLVM_PROGRAMS) + "/" + name;
}

std::string nativeOutput(const std::string& name) {
  std::string output;
  FILE* pipe = popen(programPath(name).c_str(), "r");
  // Null means that the pipe or the process could not be made. A missing program still gives a
  // pipe, because the shell starts, and ends up as empty output.
  if (!pipe)
    return "cannot run " + name;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    output.append(buffer, got);
  pclose(pipe);
  return output;
}

// What every program prints natively, read once.
const std::string& expectedOutput(const std::string& name) {
  // The first call runs all the programs. Initialization of a local static is serialized between
  // threads, and later calls only read the map.
  static std::map<std::string, std::string> outputs = [] {
    std::map<std::string, std::string> all;
    for (const char* program : kPrograms)
      all[program] = nativeOutput(program);
    return all;
  }();
  return outputs.at(name);
}

std::string outputOf(ProgramEntry run) {
  char* text = nullptr;
  size_t length = 0;
  FILE* out = open_memstream(&text, &length);
  run(out);
  // The stream sets text and length on flush or close, so they are read only after this. The
  // buffer is then the caller's to free.
  std::fclose(out);
  std::string output(text, length);
  std::free(text);
  return output;
}

// The module refers to the context throughout its life, so the context must outlive it. A parse
// error is recorded as a test failure and gives null.
std::unique_ptr<llvm::Module> bitcode(llvm::LLVMContext& context, const std::string& name) {
  llvm::SMDiagnostic error;
  auto module = llvm::parseIRFile(programPath(name) + ".bc", error, context);
  if (!module)
    ADD_FAILURE() << error.getMessage().str();
  return module;
}

// A module of one function, bump<suffix>, and two globals, counter<suffix> (read-write) and
// step<suffix> (read-only).
std::unique_ptr<llvm::Module> smallModule(llvm::LLVMContext& context, int k,
                                          const std::string& suffix = "") {
  // With k = 10 and suffix "3", @counter3 starts at 10 and @step3 is 10 % 7 + 1 = 4, so bump3
  // returns 14, then 18. The step stays between 1 and 7 for k from 0 up, so each call changes the
  // counter.
  std::string counter = "@counter" + suffix, step = "@step" + suffix;
  std::string source = counter + " = global i64 " + std::to_string(k) + "\n" + step +
                       " = constant i64 " + std::to_string(k % 7 + 1) + "\n" + "define i64 @bump" +
                       suffix + "() {\n" + "  %v = load i64, i64* " + counter + "\n" +
                       "  %s = load i64, i64* " + step + "\n" + "  %n = add i64 %v, %s\n" +
                       "  store i64 %n, i64* " + counter + "\n" +
                       "  ret i64 %n\n"
                       "}\n";
  llvm::SMDiagnostic error;
  auto module = llvm::parseAssemblyString(source, error, context);
  if (!module)
    ADD_FAILURE() << error.getMessage().str();
  return module;
}

bool anyWritableExecutableMapping() {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  // If the mappings can't be read the answer is true, so that the callers' EXPECT_FALSE fails
  // instead of passing unchecked.
  if (!maps)
    return true;
  char line[1024];
  bool found = false;
  while (std::fgets(line, sizeof line, maps)) {
    // A line begins "start-end rwxp", so from the first space the write flag is at index 2 and the
    // execute flag at index 3.
    const char* permissions = std::strchr(line, ' ');
    found |= permissions && permissions[2] == 'w' && permissions[3] == 'x';
  }
  std::fclose(maps);
  return found;
}

bool isMapped(std::uint64_t address) {
  long page = sysconf(_SC_PAGESIZE);
  // msync wants a page-aligned start: with 4096-byte pages, 0x7012 becomes 0x7000. It reports
  // ENOMEM for an unmapped page; any other error counts as mapped.
  void* start = reinterpret_cast<void*>(address & ~static_cast<std::uint64_t>(page - 1));
  return msync(start, page, MS_ASYNC) == 0 || errno != ENOMEM;
}

// MCJIT with one memory manager (on a heap of its own) for all its modules.
class Mcjit {
 public:
  explicit Mcjit(std::unique_ptr<llvm::Module> first) {
    std::string error;
    engine_.reset(llvm::EngineBuilder(std::move(first))
                      .setEngineKind(llvm::EngineKind::JIT)
                      .setErrorStr(&error)
                      .setMCJITMemoryManager(std::make_unique<LlvmMemoryManager>())
                      .create());
    if (!engine_)
      ADD_FAILURE() << error;
  }
  void add(std::unique_ptr<llvm::Module> module) { engine_->addModule(std::move(module)); }
  // Asking for an address compiles and finalizes the modules added so far, so the code is ready to
  // call. An unknown name gives 0.
  std::uint64_t address(const std::string& name) { return engine_->getFunctionAddress(name); }
  std::uint64_t global(const std::string& name) { return engine_->getGlobalValueAddress(name); }

 private:
  // Owns the modules as well as the code, so the LLVMContext has to be declared before the Mcjit
  // and is then destroyed after it.
  std::unique_ptr<llvm::ExecutionEngine> engine_;
};

std::unique_ptr<llvm::orc::LLJIT> orcJit(std::shared_ptr<LlvmHeap> heap) {
  using namespace llvm::orc;
  auto jit = LLJITBuilder()
                 // No host features: programs print the same with or without FMA.
                 .setJITTargetMachineBuilder(
                     JITTargetMachineBuilder(llvm::Triple(llvm::sys::getProcessTriple())))
                 .setObjectLinkingLayerCreator(
                     [heap](ExecutionSession& session,
                            const llvm::Triple&) -> llvm::Expected<std::unique_ptr<ObjectLayer>> {
                       // The layer asks for a memory manager for each object it links. Each module
                       // thus has its own manager, whose memory can go with the module, while all
                       // draw on the one heap that the lambdas keep alive.
                       return std::make_unique<RTDyldObjectLinkingLayer>(
                           session, [heap] { return std::make_unique<LlvmMemoryManager>(heap); });
                     })
                 .create();
  if (!jit) {
    // takeError and toString consume the error; an Expected destroyed with its error unhandled
    // aborts in builds of LLVM that check for this.
    ADD_FAILURE() << llvm::toString(jit.takeError());
    return nullptr;
  }
  JITDylib& main = (*jit)->getMainJITDylib();
  // Lets modules call functions of this process, such as those of the C library. The prefix is
  // what the platform puts before C symbol names.
  main.addGenerator(llvm::cantFail(DynamicLibrarySearchGenerator::GetForCurrentProcess(
      (*jit)->getDataLayout().getGlobalPrefix())));
  return std::move(*jit);
}

// One module in a resource tracker of its own, so that it can be removed alone.
llvm::orc::ResourceTrackerSP addModule(llvm::orc::LLJIT& jit, std::unique_ptr<llvm::Module> module,
                                       std::unique_ptr<llvm::LLVMContext> context) {
  auto tracker = jit.getMainJITDylib().createResourceTracker();
  // The module travels with its context, which keeps the context alive as long as the module needs
  // it. cantFail ends the process if the module is refused, for instance for a duplicate symbol.
  llvm::cantFail(
      jit.addIRModule(tracker, llvm::orc::ThreadSafeModule(std::move(module), std::move(context))));
  return tracker;
}

// Adding a module only registers its symbols; the first lookup compiles and links it. Failure is
// recorded and gives 0, which callers test before calling.
std::uint64_t lookup(llvm::orc::LLJIT& jit, const std::string& name) {
  auto symbol = jit.lookup(name);
  if (!symbol) {
    ADD_FAILURE() << llvm::toString(symbol.takeError());
    return 0;
  }
  return symbol->getAddress();
}

std::string mcjitOutput(const std::string& program, int runs) {
  llvm::LLVMContext context;
  Mcjit jit(bitcode(context, program));
  auto run = reinterpret_cast<ProgramEntry>(jit.address("run"));
  std::string output;
  // A null entry skips the loop, and the empty result then differs from the expected output.
  for (int i = 0; i < runs && run; ++i)
    output += outputOf(run);
  return output;
}

std::string orcOutput(const std::string& program, int runs) {
  auto jit = orcJit(std::make_shared<LlvmHeap>());
  auto context = std::make_unique<llvm::LLVMContext>();
  // Parsed in a statement of its own: inside the call below, the context could be moved from
  // before it was dereferenced.
  auto module = bitcode(*context, program);
  addModule(*jit, std::move(module), std::move(context));
  auto run = reinterpret_cast<ProgramEntry>(lookup(*jit, "run"));
  std::string output;
  for (int i = 0; i < runs && run; ++i)
    output += outputOf(run);
  return output;
}

struct EngineCase {
  const char* name;
  std::string (*output)(const std::string& program, int runs);
};

const EngineCase kEngines[] = {{"Mcjit", mcjitOutput}, {"OrcRtdyld", orcOutput}};

class LlvmPrograms : public ::testing::TestWithParam<std::tuple<EngineCase, const char*>> {};

// Twice in a row: the programs reset their globals, so the second run prints the same.
TEST_P(LlvmPrograms, PrintWhatTheNativeProgramPrints) {
  const EngineCase& engine = std::get<0>(GetParam());
  std::string program = std::get<1>(GetParam());
  const std::string& expected = expectedOutput(program);
  // A native program that failed to start would give little or no output, and an engine that
  // printed nothing could then match it.
  ASSERT_GT(expected.size(), 500u);
  EXPECT_EQ(engine.output(program, 2), expected + expected);
  EXPECT_FALSE(anyWritableExecutableMapping());
}

INSTANTIATE_TEST_SUITE_P(Engines, LlvmPrograms,
                         ::testing::Combine(::testing::ValuesIn(kEngines),
                                            ::testing::ValuesIn(kPrograms)),
                         [](const ::testing::TestParamInfo<LlvmPrograms::ParamType>& info) {
                           // Gives names such as Mcjit_wordfreq; googletest accepts only letters,
                           // digits and underscores here.
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param);
                         });

// All three programs as modules of one engine, each module loaded and finalized on its own
// before the next is added.
TEST(LlvmModules, ProgramsShareOneMcjitEngine) {
  llvm::LLVMContext context;
  // MCJIT can't be created without a first module, so a small one stands in before the programs
  // are added.
  Mcjit jit(smallModule(context, 0));
  for (const char* program : kPrograms) {
    auto module = bitcode(context, program);
    std::string entry = std::string("run_") + program;
    // Each program defines run and main, which would clash within one engine. The renaming comes
    // before add, since code is generated under the names the module has then.
    module->getFunction("run")->setName(entry);
    module->getFunction("main")->eraseFromParent();
    jit.add(std::move(module));
    auto run = reinterpret_cast<ProgramEntry>(jit.address(entry));
    ASSERT_TRUE(run);
    EXPECT_EQ(outputOf(run), expectedOutput(program)) << program;
  }
  // Runs the programs again once all are loaded: finalizing later modules must not have disturbed
  // earlier code or data.
  for (const char* program : kPrograms) {
    auto run = reinterpret_cast<ProgramEntry>(jit.address(std::string("run_") + program));
    EXPECT_EQ(outputOf(run), expectedOutput(program)) << program;
  }
  EXPECT_FALSE(anyWritableExecutableMapping());
}

// Engines one after another: each one's data is unmapped when it goes.
TEST(LlvmModules, HundredsOfMcjitEnginesComeAndGo) {
  for (int k = 0; k < 300; ++k) {
    // Declared outside the inner block so that the addresses can be probed after the engine is
    // destroyed.
    std::uint64_t counter, step;
    {
      llvm::LLVMContext context;
      Mcjit jit(smallModule(context, k));
      auto bump = reinterpret_cast<long (*)()>(jit.address("bump"));
      ASSERT_TRUE(bump);
      // For k = 13 the step is 7, so the calls return 20 and 27; the second shows that the store
      // to the counter lasted.
      ASSERT_EQ(bump(), k + k % 7 + 1);
      ASSERT_EQ(bump(), k + 2 * (k % 7 + 1));
      counter = jit.global("counter");
      step = jit.global("step");
      // Shows that isMapped can say yes for these addresses, so that the checks after the block
      // mean something.
      ASSERT_TRUE(isMapped(counter) && isMapped(step));
    }
    ASSERT_FALSE(isMapped(counter)) << "engine " << k;
    ASSERT_FALSE(isMapped(step)) << "engine " << k;
  }
  EXPECT_FALSE(anyWritableExecutableMapping());
}

// Hundreds of modules live at once on one heap, then removed, twice over: the second round
// fits in the memory the first gave back.
TEST(LlvmModules, OrcModulesRemovedGiveTheirMemoryBack) {
  auto heap = std::make_shared<LlvmHeap>();
  auto jit = orcJit(heap);
  ASSERT_TRUE(jit);
  unsigned long peak = 0;
  for (int round = 0; round < 2; ++round) {
    std::vector<llvm::orc::ResourceTrackerSP> trackers;
    std::vector<std::uint64_t> data;
    for (int k = 0; k < 300; ++k) {
      auto context = std::make_unique<llvm::LLVMContext>();
      // All modules share one JITDylib, so names must differ within a round. The second round can
      // reuse them because removal also drops the symbols.
      std::string suffix = std::to_string(k);
      auto module = smallModule(*context, k, suffix);
      trackers.push_back(addModule(*jit, std::move(module), std::move(context)));
      auto bump = reinterpret_cast<long (*)()>(lookup(*jit, "bump" + suffix));
      ASSERT_TRUE(bump);
      ASSERT_EQ(bump(), k + k % 7 + 1);
      data.push_back(lookup(*jit, "counter" + suffix));
    }
    // Measured while all 300 modules are live. The comparison below tells something only in the
    // second round, when the heap must not have grown.
    if (round == 0)
      peak = heap->size();
    EXPECT_EQ(heap->size(), peak) << "round " << round;
    // Removal has to be explicit: a tracker that is merely dropped hands its resources to the
    // default tracker, and the code would stay.
    for (auto& tracker : trackers)
      llvm::cantFail(tracker->remove());
    for (std::uint64_t address : data)
      ASSERT_FALSE(isMapped(address));
  }
  EXPECT_FALSE(anyWritableExecutableMapping());
}

// Engines of both kinds on four threads, each compiling and running while the others do.
TEST(LlvmThreads, EnginesOnFourThreadsAtOnce) {
  for (const char* program : kPrograms)
    expectedOutput(program);  // read before the threads start
  std::vector<std::thread> threads;
  // One slot for each thread, so no lock is needed; the slots are read after the joins.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int round = 0; round < 3; ++round) {
        // Thread 1 takes programs 1, 2, 0 on engines 1, 0, 1. Each thread runs all three programs,
        // and in each round both kinds of engine are chosen.
        std::string program = kPrograms[(t + round) % 3];
        std::string output = kEngines[(t + round) % 2].output(program, 1);
        wrong[t] += output != expectedOutput(program);
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  EXPECT_FALSE(anyWritableExecutableMapping());
}

}  // namespace

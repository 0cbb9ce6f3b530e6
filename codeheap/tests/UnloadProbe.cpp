// SPDX-License-Identifier: MIT
// A shared library with codeheap inside, for the unload test. Its one exported function
// compiles and runs a function returning 42: through the sljit adapter or, with
// PROBE_LLVM, through the LLVM memory manager (on a heap of its own).
#include <cstring>
#include <string>

#ifdef PROBE_LLVM
#include "codeheap/llvm.h"
#else
#include "CodeAlloc.h"
#include "codeheap/sljit.h"
#endif

namespace {

const unsigned char kAnswer[] = {0xb8, 42, 0, 0, 0, 0xc3};  // mov eax, 42; ret
using Entry = int (*)();

#ifdef PROBE_LLVM
int compileAndRun() {
  codeheap::LlvmMemoryManager manager;
  unsigned char* code = manager.allocateCodeSection(sizeof kAnswer, 16, 0, "text");
  std::string error;
  if (!code)
    return -1;
  std::memcpy(code, kAnswer, sizeof kAnswer);
  if (manager.finalizeMemory(&error))
    return -2;
  return reinterpret_cast<Entry>(codeheap::executableAddress(code))();
}
#else
int compileAndRun() {
  auto* writable = static_cast<unsigned char*>(codeheap_sljit_malloc_exec(sizeof kAnswer));
  if (!writable)
    return -1;
  std::memcpy(writable, kAnswer, sizeof kAnswer);
  unsigned char* executable = writable + codeheap_sljit_exec_offset(writable);
  codeheap_sljit_update_wx_flags(executable, executable + sizeof kAnswer, 1);
  int answer = reinterpret_cast<Entry>(executable)();
  codeheap_sljit_free_exec(executable);
  return answer;
}
#endif

}  // namespace

extern "C" __attribute__((visibility("default"))) int codeheap_probe() {
  return compileAndRun();
}

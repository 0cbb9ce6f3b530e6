// SPDX-License-Identifier: MIT
// A program whose own JIT is on codeheap's toggling host, using two shared libraries whose
// JITs have codeheap inside: the dual-mapped library's threads run code while others compile,
// and the program compiles with its own heap meanwhile. Prints the host each copy reports
// and the wrong answers.
#include <CodeAlloc.h>

#include <cstdio>
#include <cstring>
#include <thread>

extern "C" {
const char* jit_dualmap_host();
int jit_dualmap_stress(int threads);
const char* jit_posix_host();
int jit_posix_stress(int threads);
}

namespace {

// Compiles, runs and frees code returning k; false for a wrong answer.
bool compileAndRun(ferrite::CodeAlloc& heap, int k) {
  unsigned char code[6] = {0xb8, 0, 0, 0, 0, 0xc3};  // mov eax, k; ret
  std::memcpy(code + 1, &k, 4);
  unsigned char *start, *end;
  if (!heap.allocAtLeast(start, end, sizeof code))
    return false;
  std::memcpy(start, code, sizeof code);
  ferrite::CodeList* list = nullptr;
  heap.addRemainder(list, start, start + sizeof code);
  heap.markExec(list);
  bool right = reinterpret_cast<int (*)()>(codeheap::executableAddress(start))() == k;
  heap.freeAll(list);
  return right;
}

const char* ownHost(ferrite::CodeAlloc& heap) {
  unsigned char *start, *end;
  heap.allocAtLeast(start, end, 8);
  bool toggling = codeheap::executableAddress(start) == start;
  heap.free(start, nullptr);
  return toggling ? "toggling" : "dual-mapped";
}

}  // namespace

int main() {
  ferrite::CodeAlloc heap;
  int dualWrong = 0;
  std::thread library([&] { dualWrong = jit_dualmap_stress(1); });
  int ownWrong = 0;
  for (int k = 0; k < 300; ++k)
    ownWrong += !compileAndRun(heap, k);
  library.join();
  int posixWrong = jit_posix_stress(0);
  std::printf("program %s, jit_dualmap %s, jit_posix %s, wrong %d %d %d\n", ownHost(heap),
              jit_dualmap_host(), jit_posix_host(), ownWrong, dualWrong, posixWrong);
}

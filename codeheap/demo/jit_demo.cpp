// SPDX-License-Identifier: MIT
// A small JIT session on the POSIX host: emits a few x86-64 functions into code areas the
// way a compiler that emits backwards does (code at the top of each area), gives the rest
// back, marks the code executable, calls it and prints the heap statistics.
#include <cstdio>
#include <cstring>
#include <vector>

#include "CodeAlloc.h"

namespace {

struct Function {
  const char* name;
  std::vector<unsigned char> code;  // int f(int x), System V calling convention
  int argument;
};

const Function kFunctions[] = {
    {"answer", {0xb8, 42, 0, 0, 0, 0xc3}, 0},                 // mov eax, 42; ret
    {"plus1000", {0x8d, 0x87, 0xe8, 0x03, 0, 0, 0xc3}, 234},  // lea eax, [rdi+1000]; ret
    {"square", {0x89, 0xf8, 0x0f, 0xaf, 0xc7, 0xc3}, 12},     // mov eax, edi; imul eax, edi; ret
    // xor eax, eax; test edi, edi; jle done; loop: add eax, edi; dec edi; jnz loop; done: ret
    {"sum1to", {0x31, 0xc0, 0x85, 0xff, 0x7e, 0x06, 0x01, 0xf8, 0xff, 0xcf, 0x75, 0xfa, 0xc3}, 100},
};

}  // namespace

int main() {
  ferrite::CodeAlloc heap;
  ferrite::CodeList* code = nullptr;
  std::vector<int (*)(int)> entries;
  for (const Function& f : kFunctions) {
    unsigned char *start, *end;
    heap.alloc(start, end, 256);
    unsigned char* entry = end - f.code.size();
    std::memcpy(entry, f.code.data(), f.code.size());
    heap.addRemainder(code, start, end, start, entry);
    entries.push_back(reinterpret_cast<int (*)(int)>(entry));
  }
  heap.flushICache(code);
  heap.markExec(code);
  for (size_t i = 0; i < entries.size(); ++i) {
    std::printf("%s(%d) = %d\n", kFunctions[i].name, kFunctions[i].argument,
                entries[i](kFunctions[i].argument));
  }
  std::printf("with the code live:\n");
  std::fflush(stdout);
  heap.logStats();
  heap.freeAll(code);
  std::printf("after freeing it:\n");
  std::fflush(stdout);
  heap.logStats();
  return 0;
}

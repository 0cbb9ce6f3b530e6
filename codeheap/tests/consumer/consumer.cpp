// SPDX-License-Identifier: MIT
// A program that uses an installed codeheap: one generated function, called.
#include <CodeAlloc.h>
#ifdef CONSUMER_DUALMAP
#include <DualMapHost.h>  // still there for programs that include it
#endif

#include <cstdio>
#include <cstring>

int main() {
  ferrite::CodeAlloc heap;
  unsigned char *start, *end;
  heap.allocAtLeast(start, end, 6);
  const unsigned char answer[] = {0xb8, 42, 0, 0, 0, 0xc3};  // mov eax, 42; ret
  std::memcpy(start, answer, sizeof answer);
  ferrite::CodeList* code = nullptr;
  heap.addRemainder(code, start, end, start + sizeof answer, end);
  heap.markExec(code);
  void* entry = codeheap::executableAddress(start);
  if (codeheap::writableAddress(entry) != start)
    return 1;
  std::printf("%d\n", reinterpret_cast<int (*)()>(entry)());
  heap.freeAll(code);
}

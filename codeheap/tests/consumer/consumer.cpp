// A program that uses an installed codeheap: one generated function, called.
#include <CodeAlloc.h>
#include <DualMapHost.h>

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
#ifdef CONSUMER_DUALMAP
  void* entry = codeheap::executableAddress(start);
#else
  void* entry = start;
#endif
  std::printf("%d\n", reinterpret_cast<int (*)()>(entry)());
  heap.freeAll(code);
}

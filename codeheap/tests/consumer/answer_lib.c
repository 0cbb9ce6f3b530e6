// SPDX-License-Identifier: MIT
/* A shared library in C that makes code the way sljit does, through the macros that
 * `-include codeheap/sljit.h` defines: codeheap's archives, linked into a shared object. */
#include <stddef.h>
#include <string.h>

#ifndef SLJIT_MALLOC_EXEC
#error "build with -include codeheap/sljit.h"
#endif

int answer(void) {
  static const unsigned char code[] = {0xb8, 42, 0, 0, 0, 0xc3}; /* mov eax, 42; ret */
  unsigned char* writable = SLJIT_MALLOC_EXEC(sizeof code, NULL);
  if (!writable)
    return -1;
  memcpy(writable, code, sizeof code);
  unsigned char* executable = writable + SLJIT_EXEC_OFFSET(writable);
  SLJIT_UPDATE_WX_FLAGS(executable, executable + sizeof code, 1);
  int result = ((int (*)(void))executable)();
  SLJIT_FREE_EXEC(executable, NULL);
  return result;
}

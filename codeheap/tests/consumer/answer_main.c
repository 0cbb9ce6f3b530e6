// SPDX-License-Identifier: MIT
/* Prints what the shared library's generated code returns. */
#include <stdio.h>

int answer(void);

int main(void) {
  printf("%d\n", answer());
  return 0;
}

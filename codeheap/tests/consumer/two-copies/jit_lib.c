// SPDX-License-Identifier: MIT
/* A shared library with a JIT on codeheap, through the sljit adapter's macros. Built once
 * per host; LIBRARY names it and prefixes the two functions it exports. */
#include <pthread.h>
#include <stdatomic.h>
#include <stddef.h>
#include <string.h>

#define JOIN_(a, b) a##_##b
#define JOIN(a, b) JOIN_(a, b)
#define EXPORTED(name) JOIN(LIBRARY, name)

typedef int (*Entry)(void);

/* mov eax, k; ret */
static Entry compile(int k) {
  unsigned char code[6] = {0xb8, 0, 0, 0, 0, 0xc3};
  memcpy(code + 1, &k, 4);
  unsigned char* writable = SLJIT_MALLOC_EXEC(sizeof code, NULL);
  if (!writable)
    return NULL;
  memcpy(writable, code, sizeof code);
  unsigned char* executable = writable + SLJIT_EXEC_OFFSET(writable);
  SLJIT_UPDATE_WX_FLAGS(executable, executable + sizeof code, 1);
  return (Entry)(void*)executable;
}

const char* EXPORTED(host)(void) {
  unsigned char* writable = SLJIT_MALLOC_EXEC(8, NULL);
  long offset = SLJIT_EXEC_OFFSET(writable);
  SLJIT_FREE_EXEC(writable + offset, NULL);
  return offset ? "dual-mapped" : "toggling";
}

enum { kCompilers = 4, kCompiles = 500 };
static atomic_int wrong;
static atomic_int compilersLeft;

/* Compiles, runs and frees its own code. */
static void* compiler(void* arg) {
  int base = (int)(size_t)arg;
  for (int i = 0; i < kCompiles; ++i) {
    Entry entry = compile(base + i);
    if (!entry || entry() != base + i)
      atomic_fetch_add(&wrong, 1);
    if (entry)
      SLJIT_FREE_EXEC((void*)entry, NULL);
  }
  atomic_fetch_sub(&compilersLeft, 1);
  return NULL;
}

/* Keeps running code compiled before the compilers started. */
static void* runner(void* arg) {
  Entry early = (Entry)arg;
  while (atomic_load(&compilersLeft) > 0) {
    if (early() != 7)
      atomic_fetch_add(&wrong, 1);
  }
  return NULL;
}

/* With threads (the dual-mapped host's way): four compilers while a fifth thread runs
 * code; without, one compiler. Returns the wrong answers. */
int EXPORTED(stress)(int threads) {
  int compilers = threads ? kCompilers : 1;
  atomic_store(&wrong, 0);
  atomic_store(&compilersLeft, compilers);
  Entry early = compile(7);
  pthread_t started[kCompilers + 1];
  for (int t = 0; t < compilers; ++t)
    pthread_create(&started[t], NULL, compiler, (void*)(size_t)(t * 100000));
  if (threads)
    pthread_create(&started[compilers], NULL, runner, (void*)early);
  for (int t = 0; t < compilers + threads; ++t)
    pthread_join(started[t], NULL);
  if (early)
    SLJIT_FREE_EXEC((void*)early, NULL);
  return atomic_load(&wrong);
}

// SPDX-License-Identifier: MIT
/* Compiles, JIT-compiles and frees every pattern of PCRE2's testdata/testinput1, with the
 * PCRE2 (and so the sljit allocator) this program is linked with. Prints one line:
 *   <patterns JIT-compiled> <median ns per pattern> <mprotect calls per pattern>
 *   <1 if a writable and executable mapping existed at the end, else 0> <label>
 * Arguments: LABEL TESTINPUT1 [repetitions]. run-pcre2-bench.sh builds and compares. */
#define _GNU_SOURCE
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static unsigned long protectionCalls;

/* Every protection change in this process passes here to be counted. */
int mprotect(void* addr, size_t len, int prot) {
  ++protectionCalls;
  return (int)syscall(SYS_mprotect, addr, len, prot);
}

struct Pattern {
  char* text;
  size_t length;
  uint32_t options;
};

static uint32_t optionsOf(const char* modifiers) {
  uint32_t options = 0;
  char copy[256];
  snprintf(copy, sizeof copy, "%s", modifiers);
  for (char* word = strtok(copy, ","); word; word = strtok(NULL, ",")) {
    if (strcmp(word, "dupnames") == 0)
      options |= PCRE2_DUPNAMES;
    else if (strcmp(word, "xx") == 0)
      options |= PCRE2_EXTENDED_MORE;
    else if (strspn(word, "imsxn") == strlen(word)) {
      options |= strchr(word, 'i') ? PCRE2_CASELESS : 0;
      options |= strchr(word, 'm') ? PCRE2_MULTILINE : 0;
      options |= strchr(word, 's') ? PCRE2_DOTALL : 0;
      options |= strchr(word, 'x') ? PCRE2_EXTENDED : 0;
      options |= strchr(word, 'n') ? PCRE2_NO_AUTO_CAPTURE : 0;
    }
  }
  return options;
}

/* The closing delimiter: the last unescaped '/' followed only by modifier characters. */
static char* closingSlash(char* text) {
  for (char* p = text + strlen(text); p-- > text + 1;) {
    if (*p == '/' && p[-1] != '\\' &&
        strspn(p + 1, "abcdefghijklmnopqrstuvwxyz_=,0123456789-") == strlen(p + 1))
      return p;
  }
  return NULL;
}

/* Patterns start with '/' at the start of a line and may go on over several lines. */
static size_t readPatterns(const char* path, struct Pattern** patterns) {
  FILE* file = fopen(path, "r");
  if (!file) {
    perror(path);
    exit(1);
  }
  size_t count = 0, capacity = 0;
  char line[4096];
  char pending[65536];
  int inPattern = 0;
  while (fgets(line, sizeof line, file)) {
    if (!inPattern && line[0] != '/')
      continue;
    if (!inPattern)
      pending[0] = 0;
    inPattern = 1;
    line[strcspn(line, "\n")] = 0;
    strncat(pending, line, sizeof pending - strlen(pending) - 1);
    char* close = closingSlash(pending);
    if (!close) {
      strncat(pending, "\n", sizeof pending - strlen(pending) - 1);
      continue;
    }
    inPattern = 0;
    if (count == capacity) {
      capacity = capacity ? 2 * capacity : 1024;
      *patterns = realloc(*patterns, capacity * sizeof **patterns);
    }
    *close = 0;
    (*patterns)[count].options = optionsOf(close + 1);
    (*patterns)[count].length = strlen(pending + 1);
    (*patterns)[count].text = strdup(pending + 1);
    ++count;
  }
  fclose(file);
  return count;
}

/* Patterns JIT-compiled in one pass over all of them. */
static unsigned long compileAll(const struct Pattern* patterns, size_t count) {
  unsigned long compiled = 0;
  for (size_t i = 0; i < count; ++i) {
    int error;
    PCRE2_SIZE offset;
    pcre2_code* code = pcre2_compile((PCRE2_SPTR)patterns[i].text, patterns[i].length,
                                     patterns[i].options, &error, &offset, NULL);
    if (!code)
      continue;
    compiled += pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
    pcre2_code_free(code);
  }
  return compiled;
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e9 + t.tv_nsec;
}

static int compareDoubles(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static int hasWritableExecutableMapping(void) {
  FILE* maps = fopen("/proc/self/maps", "r");
  char line[512];
  int found = 0;
  while (maps && fgets(line, sizeof line, maps)) {
    const char* permissions = strchr(line, ' ');
    found |= permissions && permissions[2] == 'w' && permissions[3] == 'x';
  }
  if (maps)
    fclose(maps);
  return found;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s LABEL TESTINPUT1 [repetitions]\n", argv[0]);
    return 2;
  }
  int repetitions = argc > 3 ? atoi(argv[3]) : 15;
  struct Pattern* patterns = NULL;
  size_t count = readPatterns(argv[2], &patterns);
  compileAll(patterns, count); /* warm-up: the heap and caches in their steady state */
  double* times = malloc(repetitions * sizeof *times);
  unsigned long compiled = 0;
  unsigned long calls = 0;
  for (int r = 0; r < repetitions; ++r) {
    unsigned long before = protectionCalls;
    double start = now();
    compiled = compileAll(patterns, count);
    times[r] = now() - start;
    calls = protectionCalls - before;
  }
  int writableExecutable = hasWritableExecutableMapping();
  qsort(times, repetitions, sizeof *times, compareDoubles);
  printf("%lu %.0f %.3f %d %s\n", compiled, times[repetitions / 2] / compiled,
         (double)calls / compiled, writableExecutable, argv[1]);
  return 0;
}

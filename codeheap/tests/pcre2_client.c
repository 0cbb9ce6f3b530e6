// SPDX-License-Identifier: MIT
/* A PCRE2 client in the ways that stress an executable-memory allocator. Modes:
 *   threads: four threads compile, JIT-compile, match and free patterns at once, in rounds
 *     of a batch each; they wait for each other before matching and before freeing, so that
 *     threads only compile at the same time (all that the toggling host allows).
 *   threads-while-running: the same without waiting, while a fifth thread keeps matching
 *     with JIT code compiled before the others started (the dual-mapped host allows it).
 *   fork: the parent compiles, forks; the child matches with the parent's code, compiles
 *     and frees its own, and returns from main; then the parent matches and compiles again.
 * Exits 0 when every match gave the expected answer through JIT code. */
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string.h>

enum { kCompilers = 4, kRounds = 30, kBatch = 10 };

static atomic_int compilersLeft = kCompilers;
static atomic_int wrong = 0;

static pcre2_code* compileJit(const char* pattern) {
  int error;
  PCRE2_SIZE offset;
  pcre2_code* code =
      pcre2_compile((PCRE2_SPTR)pattern, PCRE2_ZERO_TERMINATED, 0, &error, &offset, NULL);
  if (!code || pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) != 0) {
    fprintf(stderr, "cannot JIT-compile %s\n", pattern);
    atomic_fetch_add(&wrong, 1);
  }
  return code;
}

/* Where `subject` matches, through JIT code only; -1 for no match. */
static int jitMatchAt(pcre2_code* code, const char* subject) {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, NULL);
  int rc = pcre2_jit_match(code, (PCRE2_SPTR)subject, strlen(subject), 0, 0, data, NULL);
  int at = rc > 0 ? (int)pcre2_get_ovector_pointer(data)[0] : -1;
  pcre2_match_data_free(data);
  return at;
}

static void expect(pcre2_code* code, const char* subject, int at) {
  if (!code || jitMatchAt(code, subject) != at)
    atomic_fetch_add(&wrong, 1);
}

static int phased;
static pthread_barrier_t phase;

static void nextPhase(void) {
  if (phased)
    pthread_barrier_wait(&phase);
}

/* A pattern that needs n + 1 x's, and a subject where it matches at 2 when `matches`. */
static void makeCase(unsigned n, int matches, char* pattern, char* subject) {
  n %= 50;
  snprintf(pattern, 64, "(a|bc)+x{%u}y", n + 1);
  memset(subject, 0, 64);
  memcpy(subject, "--abcbc", 7);
  memset(subject + 7, 'x', n + 1);
  subject[8 + n] = matches ? 'y' : 'z';
}

static void* compiler(void* arg) {
  unsigned seed = (unsigned)(size_t)arg;
  char pattern[64];
  char subject[64];
  for (int round = 0; round < kRounds; ++round) {
    pcre2_code* batch[kBatch];
    for (unsigned i = 0; i < kBatch; ++i) {
      makeCase(seed + i * 7, 1, pattern, subject);
      batch[i] = compileJit(pattern);
    }
    nextPhase();
    for (unsigned i = 0; i < kBatch; ++i) {
      makeCase(seed + i * 7, 1, pattern, subject);
      expect(batch[i], subject, 2);
      makeCase(seed + i * 7, 0, pattern, subject);
      expect(batch[i], subject, -1);
    }
    nextPhase();
    for (unsigned i = 0; i < kBatch; ++i)
      pcre2_code_free(batch[i]);
    ++seed;
  }
  atomic_fetch_sub(&compilersLeft, 1);
  return NULL;
}

static void* runner(void* arg) {
  pcre2_code* code = arg;
  do
    expect(code, "the year 2026 ends", 9);
  while (atomic_load(&compilersLeft) > 0);
  return NULL;
}

static int threads(int runWhileCompiling) {
  phased = !runWhileCompiling;
  pthread_barrier_init(&phase, NULL, kCompilers);
  pcre2_code* early = compileJit("[0-9]{4}");
  pthread_t threads[kCompilers + 1];
  for (size_t i = 0; i < kCompilers; ++i)
    pthread_create(&threads[i], NULL, compiler, (void*)(i * 13));
  if (runWhileCompiling)
    pthread_create(&threads[kCompilers], NULL, runner, early);
  for (int i = 0; i < kCompilers + runWhileCompiling; ++i)
    pthread_join(threads[i], NULL);
  expect(early, "in 1999", 3);
  pcre2_code_free(early);
  return 0;
}

/* One side of a fork: uses the code compiled before it, then compiles and frees its own. */
static void useAfterFork(pcre2_code* early, const char* pattern, const char* subject, int at) {
  expect(early, "in 1999", 3);
  for (int i = 0; i < 50; ++i) {
    pcre2_code* own = compileJit(pattern);
    expect(own, subject, at);
    pcre2_code_free(own);
  }
  expect(early, "year 2026", 5);
}

static int forked(void) {
  pcre2_code* early = compileJit("[0-9]{4}");
  pcre2_code* kept = compileJit("b+c");
  pid_t child = fork();
  if (child == 0) {
    useAfterFork(early, "x[yz]+", "axzy", 1);
    pcre2_code_free(kept);
    return atomic_load(&wrong) != 0;
  }
  int status;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    fprintf(stderr, "the child failed\n");
    return 1;
  }
  expect(kept, "abbc", 1);
  useAfterFork(early, "q+r", "qqqr", 0);
  pcre2_code_free(kept);
  pcre2_code_free(early);
  return 0;
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  int failed;
  if (strcmp(mode, "threads") == 0 || strcmp(mode, "threads-while-running") == 0)
    failed = threads(strcmp(mode, "threads-while-running") == 0);
  else if (strcmp(mode, "fork") == 0)
    failed = forked();
  else
    failed = 1;
  if (failed || atomic_load(&wrong)) {
    fprintf(stderr, "%s: %d wrong answers\n", mode, atomic_load(&wrong));
    return 1;
  }
  return 0;
}

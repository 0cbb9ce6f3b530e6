// SPDX-License-Identifier: MIT
// Text statistics over a built-in text: a hash table of words in global storage, sorting
// through libc's qsort with a comparison function, a binary search tree built and walked
// recursively, a merge sort, and character classes from <ctype.h>.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* const kText[] = {
    "It was the best of times, it was the worst of times, it was the age of wisdom,",
    "it was the age of foolishness, it was the epoch of belief, it was the epoch of",
    "incredulity, it was the season of Light, it was the season of Darkness, it was the",
    "spring of hope, it was the winter of despair, we had everything before us, we had",
    "nothing before us, we were all going direct to Heaven, we were all going direct the",
    "other way - in short, the period was so far like the present period, that some of",
    "its noisiest authorities insisted on its being received, for good or for evil, in",
    "the superlative degree of comparison only. There were a king with a large jaw and a",
    "queen with a plain face, on the throne of England; there were a king with a large",
    "jaw and a queen with a fair face, on the throne of France. In both countries it was",
    "clearer than crystal to the lords of the State preserves of loaves and fishes, that",
    "things in general were settled for ever.",
};

enum { kBuckets = 257, kMaxWords = 512, kMaxWordLength = 32 };

struct Word {
  char text[kMaxWordLength];
  int count;
  int firstLine;
  struct Word* nextInBucket;
};

static struct Word words[kMaxWords];
static int wordCount;
static struct Word* buckets[kBuckets];
static unsigned long lettersSeen[26];

static unsigned hashOf(const char* s) {
  unsigned h = 2166136261u;
  while (*s)
    h = (h ^ (unsigned char)*s++) * 16777619u;
  return h;
}

static struct Word* intern(const char* text, int line) {
  unsigned bucket = hashOf(text) % kBuckets;
  for (struct Word* w = buckets[bucket]; w; w = w->nextInBucket) {
    if (strcmp(w->text, text) == 0)
      return w;
  }
  struct Word* w = &words[wordCount++];
  strncpy(w->text, text, kMaxWordLength - 1);
  w->firstLine = line;
  w->nextInBucket = buckets[bucket];
  buckets[bucket] = w;
  return w;
}

static void countLine(const char* line, int lineNumber) {
  char word[kMaxWordLength];
  int length = 0;
  for (const char* p = line;; ++p) {
    if (isalpha((unsigned char)*p)) {
      char c = (char)tolower((unsigned char)*p);
      ++lettersSeen[c - 'a'];
      if (length < kMaxWordLength - 1)
        word[length++] = c;
      continue;
    }
    if (length > 0) {
      word[length] = '\0';
      ++intern(word, lineNumber)->count;
      length = 0;
    }
    if (*p == '\0')
      break;
  }
}

static int byCountThenText(const void* a, const void* b) {
  const struct Word* x = *(const struct Word* const*)a;
  const struct Word* y = *(const struct Word* const*)b;
  if (x->count != y->count)
    return y->count - x->count;
  return strcmp(x->text, y->text);
}

// A binary search tree over word lengths, walked in order.
struct Node {
  int length;
  int words;
  struct Node *left, *right;
};

static struct Node* insertLength(struct Node* node, int length) {
  if (!node) {
    node = calloc(1, sizeof *node);
    node->length = length;
  }
  if (length < node->length)
    node->left = insertLength(node->left, length);
  else if (length > node->length)
    node->right = insertLength(node->right, length);
  else
    ++node->words;
  return node;
}

static int printLengths(FILE* out, const struct Node* node, int depth) {
  if (!node)
    return depth;
  int left = printLengths(out, node->left, depth + 1);
  fprintf(out, "length %2d: %3d words\n", node->length, node->words);
  int right = printLengths(out, node->right, depth + 1);
  return left > right ? left : right;
}

static void freeTree(struct Node* node) {
  if (!node)
    return;
  freeTree(node->left);
  freeTree(node->right);
  free(node);
}

// Merge sort of the words' first lines, stable, to list where each line's words begin.
static void mergeSort(int* values, int* scratch, int n) {
  if (n < 2)
    return;
  int half = n / 2;
  mergeSort(values, scratch, half);
  mergeSort(values + half, scratch, n - half);
  int i = 0, j = half, k = 0;
  while (i < half && j < n)
    scratch[k++] = values[j] < values[i] ? values[j++] : values[i++];
  while (i < half)
    scratch[k++] = values[i++];
  while (j < n)
    scratch[k++] = values[j++];
  memcpy(values, scratch, (size_t)n * sizeof *values);
}

static int isPalindrome(const char* s, int from, int to) {
  if (from >= to)
    return 1;
  return s[from] == s[to] && isPalindrome(s, from + 1, to - 1);
}

int run(FILE* out) {
  int lines = (int)(sizeof kText / sizeof kText[0]);
  for (int i = 0; i < lines; ++i)
    countLine(kText[i], i + 1);

  struct Word** sorted = malloc((size_t)wordCount * sizeof *sorted);
  for (int i = 0; i < wordCount; ++i)
    sorted[i] = &words[i];
  qsort(sorted, (size_t)wordCount, sizeof *sorted, byCountThenText);
  fprintf(out, "%d distinct words\n", wordCount);
  for (int i = 0; i < 15 && i < wordCount; ++i)
    fprintf(out, "%-12s %3d (first on line %d)\n", sorted[i]->text, sorted[i]->count,
            sorted[i]->firstLine);

  struct Node* lengths = NULL;
  int longest = 0;
  for (int i = 0; i < wordCount; ++i) {
    int length = (int)strlen(words[i].text);
    lengths = insertLength(lengths, length);
    if (length > longest)
      longest = length;
  }
  int depth = printLengths(out, lengths, 0);
  fprintf(out, "tree depth %d, longest word %d letters\n", depth, longest);
  freeTree(lengths);

  int* firstLines = malloc((size_t)wordCount * sizeof *firstLines);
  int* scratch = malloc((size_t)wordCount * sizeof *scratch);
  for (int i = 0; i < wordCount; ++i)
    firstLines[i] = words[wordCount - 1 - i].firstLine;
  mergeSort(firstLines, scratch, wordCount);
  for (int line = 1, i = 0; line <= lines; ++line) {
    int fresh = 0;
    while (i < wordCount && firstLines[i] == line) {
      ++fresh;
      ++i;
    }
    fprintf(out, "line %2d brings %2d new words\n", line, fresh);
  }
  free(scratch);
  free(firstLines);

  char letters[27];
  for (int i = 0; i < 26; ++i) {
    int rank = 0;
    for (int j = 0; j < 26; ++j)
      rank += lettersSeen[j] > lettersSeen[i] || (lettersSeen[j] == lettersSeen[i] && j < i);
    letters[rank] = (char)('a' + i);
  }
  letters[26] = '\0';
  fprintf(out, "letters by frequency: %s\n", letters);

  int palindromes = 0;
  for (int i = 0; i < wordCount; ++i) {
    int length = (int)strlen(words[i].text);
    if (length > 1 && isPalindrome(words[i].text, 0, length - 1)) {
      fprintf(out, "palindrome: %s\n", words[i].text);
      ++palindromes;
    }
  }
  fprintf(out, "%d palindromes\n", palindromes);
  free(sorted);

  // Global state back to the start, so that run may be called again.
  memset(words, 0, sizeof words);
  memset(buckets, 0, sizeof buckets);
  memset(lettersSeen, 0, sizeof lettersSeen);
  wordCount = 0;
  return 0;
}

int main(void) {
  return run(stdout);
}

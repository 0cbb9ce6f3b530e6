// SPDX-License-Identifier: MIT
// A calculator: a recursive-descent parser compiles expressions with variables into
// bytecode, and a stack machine runs it through one dense switch (a jump table). Variables
// and the program live in global storage; numbers are read with strtol and results
// formatted with snprintf.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Compiles each source string straight into a flat array of words, operands before operators and
// no tree between, then runs it on a stack machine. The parser moves cursor along the text and
// emits; execute reads the words back, taking an extra word after a push, load or store. Variables
// and opcode counts carry over between sources, so later ones see earlier assignments, while
// codeLength and parseErrors restart for each. The order of opcodes must match kOpNames, and
// OP_HALT must stay last because it sizes opCounts.
enum Op {
  OP_PUSH,
  OP_LOAD,
  OP_STORE,
  OP_ADD,
  OP_SUB,
  OP_MUL,
  OP_DIV,
  OP_MOD,
  OP_NEG,
  OP_NOT,
  OP_LESS,
  OP_EQUAL,
  OP_AND,
  OP_OR,
  OP_XOR,
  OP_SHL,
  OP_SHR,
  OP_GCD,
  OP_FACT,
  OP_FIB,
  OP_POP,
  OP_HALT,
};

static const char* const kOpNames[] = {
    "push",  "load", "store", "add", "sub", "mul", "div", "mod",  "neg", "not", "less",
    "equal", "and",  "or",    "xor", "shl", "shr", "gcd", "fact", "fib", "pop", "halt",
};

static long code[1024];
static int codeLength;
static long variables[26];
static const char* cursor;
static int parseErrors;
static long opCounts[OP_HALT + 1];

static void emit(long word) {
  code[codeLength++] = word;
}

static void skipSpaces(void) {
  while (*cursor == ' ')
    ++cursor;
}

// Skips spaces even when the token does not match, which is why primary can look at *cursor
// directly after a failed accept.
static int accept(const char* token) {
  skipSpaces();
  size_t length = strlen(token);
  if (strncmp(cursor, token, length) != 0)
    return 0;
  cursor += length;
  return 1;
}

static void expression(void);

// Function names are tried before single-letter variables, or fib would be read as the variable f.
// Their arguments are primaries too, so fact 12 / fact 10 divides two factorials and gives 132.
static void primary(void) {
  if (accept("gcd")) {
    primary();
    primary();
    emit(OP_GCD);
  } else if (accept("fact")) {
    primary();
    emit(OP_FACT);
  } else if (accept("fib")) {
    primary();
    emit(OP_FIB);
  } else if (*cursor >= '0' && *cursor <= '9') {
    char* end;
    emit(OP_PUSH);
    // Base 0 lets strtol read hexadecimal such as 0x7f, and a leading 0 as octal.
    emit(strtol(cursor, &end, 0));
    cursor = end;
  } else if (*cursor >= 'a' && *cursor <= 'z') {
    char name = *cursor++;
    skipSpaces();
    // A second = means a comparison, so only a single one assigns. The store pops its value and
    // the load below pushes it back, which lets a = b = c = 9 chain.
    if (cursor[0] == '=' && cursor[1] != '=') {
      ++cursor;
      expression();
      emit(OP_STORE);
      emit(name - 'a');
    }
    emit(OP_LOAD);
    emit(name - 'a');
  } else if (accept("(")) {
    expression();
    if (!accept(")"))
      ++parseErrors;
  } else if (accept("-")) {
    primary();
    emit(OP_NEG);
  } else if (accept("!")) {
    primary();
    emit(OP_NOT);
  } else {
    ++parseErrors;
    ++cursor;
  }
}

// Tokens end at a NULL, so a level holds at most three; ops runs parallel to them.
struct Level {
  const char* tokens[4];
  enum Op ops[4];
};

// Loosest binding first. The level with < can ignore << because the deeper shift level has already
// consumed it.
static const struct Level kLevels[] = {
    {{"|", NULL}, {OP_OR}},
    {{"^", NULL}, {OP_XOR}},
    {{"&", NULL}, {OP_AND}},
    {{"==", "<", NULL}, {OP_EQUAL, OP_LESS}},
    {{"<<", ">>", NULL}, {OP_SHL, OP_SHR}},
    {{"+", "-", NULL}, {OP_ADD, OP_SUB}},
    {{"*", "/", "%", NULL}, {OP_MUL, OP_DIV, OP_MOD}},
};
enum { kLevelCount = sizeof kLevels / sizeof kLevels[0] };

// Operators of one level group from the left: x < y == 0 means (x < y) == 0. In 1 + 2 * 3 the +
// level gets push 1 from its left side and push 2, push 3, mul from its right, and only then emits
// add.
static void binary(int level) {
  if (level == kLevelCount) {
    primary();
    return;
  }
  binary(level + 1);
  for (;;) {
    int matched = -1;
    for (int i = 0; kLevels[level].tokens[i]; ++i) {
      if (accept(kLevels[level].tokens[i])) {
        matched = i;
        break;
      }
    }
    if (matched < 0)
      return;
    binary(level + 1);
    emit(kLevels[level].ops[matched]);
  }
}

static void expression(void) {
  binary(0);
}

// Euclid's algorithm: (1071, 462) goes to (462, 147), (147, 21), (21, 0) and gives 21. A negative
// result is negated at the end, since % can leave a negative remainder.
static long gcd(long a, long b) {
  return b == 0 ? (a < 0 ? -a : a) : gcd(b, a % b);
}

static long factorial(long n) {
  return n <= 1 ? 1 : n * factorial(n - 1);
}

static long fibonacci(long n) {
  return n < 2 ? n : fibonacci(n - 1) + fibonacci(n - 2);
}

static int execute(long* result) {
  long stack[64];
  int top = 0;
  for (int pc = 0;;) {
    long op = code[pc++];
    ++opCounts[op];
    switch (op) {
      case OP_PUSH:
        stack[top++] = code[pc++];
        break;
      case OP_LOAD:
        stack[top++] = variables[code[pc++]];
        break;
      case OP_STORE:
        variables[code[pc++]] = stack[--top];
        break;
      case OP_ADD:
        // The right operand was pushed last, so binary operators pop it and overwrite the left one
        // with the result.
        --top;
        stack[top - 1] += stack[top];
        break;
      case OP_SUB:
        --top;
        stack[top - 1] -= stack[top];
        break;
      case OP_MUL:
        --top;
        stack[top - 1] *= stack[top];
        break;
      case OP_DIV:
        --top;
        if (stack[top] == 0)
          return 0;
        stack[top - 1] /= stack[top];
        break;
      case OP_MOD:
        --top;
        if (stack[top] == 0)
          return 0;
        stack[top - 1] %= stack[top];
        break;
      case OP_NEG:
        stack[top - 1] = -stack[top - 1];
        break;
      case OP_NOT:
        stack[top - 1] = !stack[top - 1];
        break;
      case OP_LESS:
        --top;
        stack[top - 1] = stack[top - 1] < stack[top];
        break;
      case OP_EQUAL:
        --top;
        stack[top - 1] = stack[top - 1] == stack[top];
        break;
      case OP_AND:
        --top;
        stack[top - 1] &= stack[top];
        break;
      case OP_OR:
        --top;
        stack[top - 1] |= stack[top];
        break;
      case OP_XOR:
        --top;
        stack[top - 1] ^= stack[top];
        break;
      case OP_SHL:
        --top;
        // The mask keeps the count within 0 to 63, the valid range for a 64-bit long.
        stack[top - 1] <<= stack[top] & 63;
        break;
      case OP_SHR:
        --top;
        stack[top - 1] >>= stack[top] & 63;
        break;
      case OP_GCD:
        --top;
        stack[top - 1] = gcd(stack[top - 1], stack[top]);
        break;
      case OP_FACT:
        stack[top - 1] = factorial(stack[top - 1]);
        break;
      case OP_FIB:
        // The remainder keeps the doubly recursive fibonacci at 29 or below; 30 becomes 0.
        stack[top - 1] = fibonacci(stack[top - 1] % 30);
        break;
      case OP_POP:
        --top;
        break;
      case OP_HALT:
        *result = top ? stack[top - 1] : 0;
        return 1;
      default:
        return 0;
    }
  }
}

static const char* const kSources[] = {
    "1 + 2 * 3",
    "(1 + 2) * 3",
    "x = 40 + 2",
    "x * x - 1",
    "y = x / 5 + x % 5",
    "gcd 1071 462",
    "fact 12 / fact 10",
    "fib 25",
    "0x7f & 0x3c | 1 << 8",
    "-(3 - 10) * -2",
    "z = 1 << 40 >> 3",
    "x < y == 0",
    "!0 + !7",
    "a = b = c = 9",
    "a + b + c + z % 1000",
    "10 / (5 - 5)",
    "(2 + ",
    "fib (x - 20) ^ 12345",
};

int run(FILE* out) {
  long sum = 0;
  int count = (int)(sizeof kSources / sizeof kSources[0]);
  for (int i = 0; i < count; ++i) {
    codeLength = 0;
    parseErrors = 0;
    cursor = kSources[i];
    expression();
    emit(OP_HALT);
    char line[128];
    // Stays 0 when execute meets a zero divisor, so that line adds nothing to the sum.
    long result = 0;
    if (parseErrors)
      snprintf(line, sizeof line, "%-24s => parse error (%d)", kSources[i], parseErrors);
    else if (!execute(&result))
      snprintf(line, sizeof line, "%-24s => division by zero", kSources[i]);
    else
      snprintf(line, sizeof line, "%-24s => %ld (%d words of code)", kSources[i], result,
               codeLength);
    fprintf(out, "%s\n", line);
    sum += result;
  }
  fprintf(out, "sum of results: %ld\n", sum);
  for (int op = 0; op <= OP_HALT; ++op) {
    if (opCounts[op])
      fprintf(out, "%-6s ran %ld times\n", kOpNames[op], opCounts[op]);
  }
  for (int v = 0; v < 26; ++v) {
    if (variables[v])
      fprintf(out, "%c = %ld\n", 'a' + v, variables[v]);
  }
  memset(variables, 0, sizeof variables);
  memset(opCounts, 0, sizeof opCounts);
  return 0;
}

int main(void) {
  return run(stdout);
}

// SPDX-License-Identifier: MIT
// x86-64 functions assembled by asmjit, placed by the caller at any address, as often as it
// likes: a*x+b, a loop, a jump table with RIP-relative data, and a call to a function of this
// program. Shared by the JIT test and the JIT benchmark.
#ifndef CODEHEAP_TESTS_JITFUNCTIONS_H
#define CODEHEAP_TESTS_JITFUNCTIONS_H

#include <asmjit/x86.h>

#include <memory>

enum class FunctionKind { Affine, Loop, JumpTable, HostCall };
constexpr int kFunctionKinds = 4;

// One assembled function, int f(int), and a call with its expected result.
struct JitFunction {
  FunctionKind kind;
  std::unique_ptr<asmjit::CodeHolder> code;
  unsigned long size;  // bytes that placing it may need
  int argument;
  int result;
};

// `padding` bytes of no-ops lead the code; `seed` picks the constants and the argument.
JitFunction assembleFunction(FunctionKind kind, unsigned padding, unsigned seed);

// Writes the function at `writable`, relocated to run at `executable`, which are the same
// memory seen through two addresses. Returns the bytes written (at most `size`).
unsigned long placeFunction(JitFunction& function, unsigned char* writable, void* executable);

#endif

// SPDX-License-Identifier: MIT
#include "JitFunctions.h"

#include <cstdlib>

using namespace asmjit;

namespace {

// Ends the process on any asmjit error, so the callers below go on without testing results.
void check(Error error) {
  if (error != kErrorOk) {
    std::fprintf(stderr, "asmjit: %s\n", DebugUtils::errorAsString(error));
    std::abort();
  }
}

int affine(int a, int b, int x) {
  return a * x + b;
}
int sumTo(int n) {
  return n * (n + 1) / 2;
}
// The sum is computed in unsigned arithmetic, so a large seed wraps instead of overflowing. The
// same function supplies both the embedded constants and the expected result.
int tableValue(unsigned seed, int i) {
  return static_cast<int>(seed * 31 + i * 1000);
}
int hostTriple(int x) {
  return 3 * x;
}

// eax = a * edi + b
void emitAffine(x86::Assembler& a, JitFunction& f, unsigned seed) {
  // m lies in 2..51 and b in -500..499, so the result stays far inside int: seed 120 gives m = 22,
  // b = -380, argument 120 and result 2260.
  int m = 2 + seed % 50, b = static_cast<int>(seed % 1000) - 500;
  a.imul(x86::eax, x86::edi, m);
  a.add(x86::eax, b);
  a.ret();
  f.argument = static_cast<int>(seed % 997);
  f.result = affine(m, b, f.argument);
}

// eax = edi + (edi - 1) + ... + 1
void emitLoop(x86::Assembler& a, JitFunction& f, unsigned seed) {
  Label loop = a.newLabel(), done = a.newLabel();
  a.xor_(x86::eax, x86::eax);
  a.test(x86::edi, x86::edi);
  // An argument of 0 (seed a multiple of 2000) must skip the loop, since dec would take edi to -1
  // and jnz would keep going.
  a.jle(done);
  a.bind(loop);
  a.add(x86::eax, x86::edi);
  a.dec(x86::edi);
  a.jnz(loop);
  a.bind(done);
  a.ret();
  f.argument = static_cast<int>(seed % 2000);
  f.result = sumTo(f.argument);
}

// switch (edi & 3): each case loads its value from a RIP-relative table of constants; the
// cases are reached through a table of label offsets.
void emitJumpTable(x86::Assembler& a, JitFunction& f, unsigned seed) {
  Label table = a.newLabel(), data = a.newLabel();
  Label cases[4] = {a.newLabel(), a.newLabel(), a.newLabel(), a.newLabel()};
  // Writing edi also clears the upper half of rdi, which the load below uses as its index.
  a.and_(x86::edi, 3);
  a.lea(x86::rcx, x86::ptr(table));
  // Entries are 4 bytes, hence the shift of 2. They are sign-extended because the table follows
  // the cases, which makes each offset negative.
  a.movsxd(x86::rax, x86::dword_ptr(x86::rcx, x86::rdi, 2));
  // Offset plus table address gives the case's address wherever the code is placed, so the table
  // needs no relocation.
  a.add(x86::rax, x86::rcx);
  a.jmp(x86::rax);
  for (int i = 0; i < 4; ++i) {
    a.bind(cases[i]);
    a.mov(x86::eax, x86::dword_ptr(data, i * 4));
    a.ret();
  }
  a.align(AlignMode::kData, 4);
  a.bind(table);
  for (Label c : cases)
    a.embedLabelDelta(c, table, 4);
  a.bind(data);
  for (int i = 0; i < 4; ++i)
    a.embedInt32(tableValue(seed, i));
  f.argument = static_cast<int>(seed % 64);
  f.result = tableValue(seed, f.argument & 3);
}

// eax = hostTriple(edi) + 1, called through the function's own pointer to it (asmjit's
// relocated direct calls cannot be placed a second time).
void emitHostCall(x86::Assembler& a, JitFunction& f, unsigned seed) {
  Label target = a.newLabel();
  a.sub(x86::rsp, 8);  // keeps the stack 16-byte aligned at the call
  a.call(x86::qword_ptr(target));
  a.add(x86::eax, 1);
  a.add(x86::rsp, 8);
  a.ret();
  a.align(AlignMode::kData, 8);
  a.bind(target);
  a.embedUInt64(reinterpret_cast<uint64_t>(&hostTriple));
  f.argument = static_cast<int>(seed % 10000);
  f.result = hostTriple(f.argument) + 1;
}

// In FunctionKind's order.
using Emitter = void (*)(x86::Assembler&, JitFunction&, unsigned seed);
constexpr Emitter kEmitters[kFunctionKinds] = {emitAffine, emitLoop, emitJumpTable, emitHostCall};

}  // namespace

JitFunction assembleFunction(FunctionKind kind, unsigned padding, unsigned seed) {
  JitFunction f;
  f.kind = kind;
  f.code = std::make_unique<CodeHolder>();
  check(f.code->init(Environment::host()));
  x86::Assembler a(f.code.get());
  if (padding)
    a.embedUInt8(0x90, padding);  // nop
  kEmitters[static_cast<int>(kind)](a, f, seed);
  // Sections need their final offsets before links between them are resolved and the size is read.
  check(f.code->flatten());
  check(f.code->resolveUnresolvedLinks());
  f.size = f.code->codeSize();
  return f;
}

unsigned long placeFunction(JitFunction& f, unsigned char* writable, void* executable) {
  check(f.code->relocateToBase(reinterpret_cast<uint64_t>(executable)));
  unsigned long used = f.code->codeSize();
  // The caller reserved f.size bytes, so larger code aborts here before anything is copied.
  if (used > f.size)
    check(kErrorInvalidState);
  check(f.code->copyFlattenedData(writable, used));
  return used;
}

// SPDX-License-Identifier: MIT
// Machine code of a function returning a constant int, for the processor the tests run on.
#ifndef CODEHEAP_TESTS_RETURNCODE_H
#define CODEHEAP_TESTS_RETURNCODE_H

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
// mov eax, k; ret
constexpr unsigned long kReturnSize = 6;
inline void writeReturn(unsigned char* at, int k) {
  unsigned char code[kReturnSize] = {0xb8, 0, 0, 0, 0, 0xc3};
  std::memcpy(code + 1, &k, 4);
  std::memcpy(at, code, kReturnSize);
}
#elif defined(__aarch64__)
// movz w0, #low; movk w0, #high, lsl 16; ret
constexpr unsigned long kReturnSize = 12;
inline void writeReturn(unsigned char* at, int k) {
  auto bits = static_cast<std::uint32_t>(k);
  const std::uint32_t code[3] = {0x52800000u | (bits & 0xffff) << 5,
                                 0x72a00000u | (bits >> 16) << 5, 0xd65f03c0u};
  std::memcpy(at, code, kReturnSize);
}
#endif

#endif

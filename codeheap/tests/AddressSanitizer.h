// SPDX-License-Identifier: MIT
// Whether the tests run under AddressSanitizer, whose shadow memory needs terabytes of
// address space: tests that take the address space away skip there.
#ifndef CODEHEAP_TESTS_ADDRESSSANITIZER_H
#define CODEHEAP_TESTS_ADDRESSSANITIZER_H

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

#endif

// SPDX-License-Identifier: MIT
#pragma once

// Defined when the build checks for leaks at exit (AddressSanitizer's, under GCC or clang).
#if defined(__SANITIZE_ADDRESS__)
#define RAVELIN_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RAVELIN_LEAK_CHECKED 1
#endif
#endif

// SPDX-License-Identifier: MIT
// Sanitizer settings of the ravelin program (not of the tests or the fuzz target, which
// are not confined).
#include "leak-checked.h"

#ifdef RAVELIN_LEAK_CHECKED
// Fontconfig, which the SVG loader starts for text, keeps what it loaded to the end of the
// process without a pointer to it. Built in, since a confined run could no longer read a
// suppressions file at exit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
// The symbolizer is a program, which a confined run cannot start; the list of suppressions
// used would only add to the standard error. An allocation that fails returns null, as in
// the release build: a refused header leaves the loader's full-size allocation to fail under
// the lowered data limit, and the loader reports that.
extern "C" const char* __asan_default_options() {
  return "symbolize=0:print_suppressions=0:allocator_may_return_null=1";
}
#endif

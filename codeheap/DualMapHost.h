// SPDX-License-Identifier: MIT
// The dual-mapped host for CodeAlloc: strict W^X without protection calls.
//
// Chunks live in ranges of memory mapped twice: a read+write view, which the allocator sees
// and hands out, and a read+execute view, at a distance of the range's own. A JIT assembles
// for executableAddress(start), writes at start and calls the executable address;
// writableAddress maps back. Relative branches within a chunk are the same in both views.
// The mark hooks change no protection, and no mapping is ever both writable and executable.
//
// Both address functions are declared in CodeAlloc.h, which every host defines them for;
// this header stays for programs that include it.
#ifndef CODEHEAP_DUALMAPHOST_H
#define CODEHEAP_DUALMAPHOST_H

#include "CodeAlloc.h"

#endif

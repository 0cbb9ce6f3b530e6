// The dual-mapped host for CodeAlloc: strict W^X without protection calls.
//
// Chunks live in one memory file mapped twice: a read+write view, which the allocator sees
// and hands out, and a read+execute view at one constant distance from it. A JIT assembles
// for executableAddress(start), writes at start and calls the executable address. Relative
// branches between code addresses are the same in both views. The mark hooks do nothing,
// and no mapping is ever both writable and executable.
#ifndef CODEHEAP_DUALMAPHOST_H
#define CODEHEAP_DUALMAPHOST_H

namespace codeheap {

// The executable address of a byte that the allocator handed out (its writable address).
void* executableAddress(const void* writable);

}  // namespace codeheap

#endif

// SPDX-License-Identifier: MIT
// Checks every invariant of an allocator's chunks and lists, for tests and the fuzzer.
#ifndef CODEHEAP_TESTS_HEAPCHECK_H
#define CODEHEAP_TESTS_HEAPCHECK_H

#include <string>
#include <vector>

#include "CodeAlloc.h"

struct Area {
  unsigned char* start;
  unsigned char* end;
};

// The bytes of a block's code area.
unsigned long codeSize(ferrite::CodeList* b);

// Empty when the heap is sound: every chunk as the recording host handed it out, the
// blocks tile each chunk, no large chunk wholly free, no free neighbours, exactly
// the free blocks of 32 code bytes or more listed once each (their back links safe to
// read through), right sentinels, sentinel flags matching the recording host, and
// `held` (every area the caller holds, on a code list or not) exactly the code areas of
// the blocks in use, one each. Otherwise the first fault found.
std::string checkHeap(const ferrite::CodeAlloc& heap, const std::vector<Area>& held);

#endif

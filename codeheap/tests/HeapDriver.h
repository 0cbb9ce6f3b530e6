// SPDX-License-Identifier: MIT
// Runs random operation sequences on one allocator over a recording host, keeping a model
// of what the caller holds, and checks every invariant after each step. Shared by the
// property test and the fuzzer.
#ifndef CODEHEAP_TESTS_HEAPDRIVER_H
#define CODEHEAP_TESTS_HEAPDRIVER_H

#include <functional>
#include <string>
#include <vector>

#include "CodeAlloc.h"
#include "HeapCheck.h"

class HeapDriver {
 public:
  // Returns a number below `bound` (bound > 0).
  using Pick = std::function<unsigned long(unsigned long bound)>;

  // Strict: for hosts whose executable chunks cannot be written. The driver then never
  // write-enables anything, and uses the static list operations only on blocks whose chunk
  // is still writable.
  HeapDriver(Pick pick, bool strict) : pick_(std::move(pick)), strict_(strict) {}

  // Runs one operation; returns "" or the operation and the first fault it left.
  std::string step();

 private:
  static constexpr int kLists = 4;

  unsigned long pickLimit();
  unsigned long pickSize();
  std::string allocAtLeast();
  Area takeLoose();
  void fillCode(const Area& area);
  void addRemainder(ferrite::CodeList*& list, const Area& area);
  std::vector<Area> held() const;
  bool inWritableChunk(const Area& area) const;
  bool isHeld(ferrite::CodeList* sentinel) const;

  Pick pick_;
  bool strict_;
  ferrite::CodeAlloc heap_;
  std::vector<Area> loose_;  // handed out and on no code list
  ferrite::CodeList* lists_[kLists] = {};
};

#endif

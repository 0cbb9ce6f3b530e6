#include "HeapDriver.h"

#include <algorithm>
#include <cstring>

#include "RecordingHost.h"

using ferrite::CodeAlloc;
using ferrite::CodeList;

unsigned long HeapDriver::pickLimit() {
  switch (pick_(8)) {
    case 0:
      return 0;
    case 1:
      return 1 + pick_(120);  // below the minimum, raised to it
    case 2:
      return 30000 + pick_(40000);  // often the whole block
    default:
      return 104 + pick_(3000);
  }
}

Area HeapDriver::takeLoose() {
  unsigned long i = pick_(loose_.size());
  Area area = loose_[i];
  loose_[i] = loose_.back();
  loose_.pop_back();
  return area;
}

// Stands in for generated code: the allocator must not read what the caller writes.
void HeapDriver::fillCode(const Area& area) {
  unsigned long size = area.end - area.start;
  unsigned long edge = std::min(size, 64ul);
  std::memset(area.start, 0x5a, edge);
  std::memset(area.end - edge, 0xc3, edge);
}

void HeapDriver::addRemainder(CodeList*& list, const Area& area) {
  unsigned long size = area.end - area.start;
  unsigned long a = pick_(size + 1);
  unsigned long b = pick_(size + 1);
  if (a > b)
    std::swap(a, b);
  switch (pick_(5)) {
    case 0:  // code at the top
      a = 0;
      break;
    case 1:  // code at the bottom
      b = size;
      break;
    case 2:  // no code at all
      a = 0;
      b = size;
      break;
    default:
      break;
  }
  heap_.addRemainder(list, area.start, area.end, area.start + a, area.start + b);
}

void HeapDriver::beforeHeaderWrites() {
  if (strict_)
    heap_.markAllWrite();
}

std::vector<Area> HeapDriver::held() const {
  std::vector<Area> areas = loose_;
  for (CodeList* list : lists_) {
    for (CodeList* b = list; b; b = b->next) {
      areas.push_back({b->codeArea, reinterpret_cast<unsigned char*>(b->upperBlock)});
    }
  }
  return areas;
}

std::string HeapDriver::step() {
  CodeList*& list = lists_[pick_(kLists)];
  std::string op;
  unsigned long choice = pick_(100);
  if (choice < 30) {
    unsigned long limit = pickLimit();
    Area area;
    heap_.alloc(area.start, area.end, limit);
    fillCode(area);
    loose_.push_back(area);
    op = "alloc " + std::to_string(limit);
  } else if (choice < 42 && !loose_.empty()) {
    Area area = takeLoose();
    beforeHeaderWrites();
    heap_.free(area.start, area.end);
    op = "free";
  } else if (choice < 50 && !loose_.empty()) {
    Area area = takeLoose();
    beforeHeaderWrites();
    CodeAlloc::add(list, area.start, area.end);
    op = "add";
  } else if (choice < 68 && !loose_.empty()) {
    beforeHeaderWrites();
    addRemainder(list, takeLoose());
    op = "addRemainder";
  } else if (choice < 72 && list) {
    beforeHeaderWrites();
    CodeList* b = CodeAlloc::removeBlock(list);
    loose_.push_back({b->codeArea, reinterpret_cast<unsigned char*>(b->upperBlock)});
    op = "removeBlock";
  } else if (choice < 78) {
    beforeHeaderWrites();
    heap_.freeAll(list);
    op = "freeAll";
  } else if (choice < 83) {
    heap_.markExec(list);
    op = "markExec";
  } else if (choice < 86) {
    heap_.markAllExec();
    op = "markAllExec";
  } else if (choice < 90) {
    heap_.markWrite(list);
    op = "markWrite";
  } else if (choice < 92) {
    heap_.markAllWrite();
    op = "markAllWrite";
  } else if (choice < 94 && heap_.chunkList) {
    CodeList* sentinel = heap_.chunkList;
    for (unsigned long skip = pick_(8); skip && sentinel->next; --skip)
      sentinel = sentinel->next;
    heap_.markChunkExec(sentinel);
    op = "markChunkExec";
  } else if (choice < 96) {
    heap_.addMem();
    op = "addMem";
  } else if (choice < 98) {
    heap_.logStats();
    op = "logStats";
  } else if (choice == 98) {
    heap_.reset();
    loose_.clear();
    std::fill(std::begin(lists_), std::end(lists_), nullptr);
    op = "reset";
  } else {
    op = "nothing";
  }
  std::string fault = checkHeap(heap_, held());
  if (fault.empty() && !recording::hookErrors.empty())
    fault = recording::hookErrors.front();
  return fault.empty() ? "" : op + ": " + fault;
}

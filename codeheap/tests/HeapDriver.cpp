// SPDX-License-Identifier: MIT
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

unsigned long HeapDriver::pickSize() {
  unsigned long fits = heap_.chunkSize - 80;
  switch (pick_(8)) {
    case 0:
      return pick_(200);
    case 1:
      return fits - 16 + pick_(32);  // around the most one chunk holds
    case 2:
      return pick_(4) ? fits + pick_(4 * heap_.chunkSize) : ~0ul - pick_(16);
    default:
      return pick_(4000);
  }
}

// Checks allocAtLeast against the availability list it found: the first block that holds the
// rounded size, cut to exactly that size when it can keep 72 bytes, else taken whole; a new
// chunk when none holds it; beyond what a chunk of 16 pages holds, the whole block of a new
// chunk of the fewest pages, the list untouched; nothing at all beyond 2^32 - 1 pages.
std::string HeapDriver::allocAtLeast() {
  std::vector<std::pair<CodeList*, unsigned long>> listed;  // blocks and their code sizes
  for (CodeList* b = heap_.availableList; b; b = b->next)
    listed.push_back({b, codeSize(b)});
  CodeList* newestChunk = heap_.chunkList;
  size_t callsBefore = recording::calls.size();
  unsigned long size = pickSize();
  Area area = {nullptr, nullptr};
  bool got = heap_.allocAtLeast(area.start, area.end, size);
  std::string op = "allocAtLeast " + std::to_string(size);
  CodeList* listHead = listed.empty() ? nullptr : listed[0].first;
  if (size > 0xffffffffu * heap_.pageSize - 80) {
    bool untouched = !got && !area.start && recording::calls.size() == callsBefore &&
                     heap_.availableList == listHead;
    return untouched ? "" : op + ": not refused cleanly";
  }
  if (!got)
    return op + ": refused";
  fillCode(area);
  loose_.push_back(area);
  if (size > heap_.chunkSize - 80) {
    unsigned long chunkBytes = (size + 80 + heap_.pageSize - 1) & -heap_.pageSize;
    CodeList* first = heap_.firstBlock(heap_.chunkList);
    bool own = heap_.chunkList != newestChunk && area.start == first->codeArea &&
               area.end == reinterpret_cast<unsigned char*>(heap_.chunkList) &&
               recording::chunkBytes(first) == chunkBytes && heap_.availableList == listHead;
    return own ? "" : op + ": not the whole block of a chunk of its own";
  }
  unsigned long rounded = std::max(104ul, (size + 7) & ~7ul);
  unsigned long handed = area.end - area.start;
  CodeList* taken = CodeAlloc::getBlock(area.start, area.end);
  auto takenFrom = [&](CodeList* b, unsigned long blockSize) {
    bool cut = handed == rounded && taken->lowerBlock == b && blockSize >= rounded + 112;
    bool whole = taken == b && handed == blockSize && blockSize < rounded + 112;
    return cut || whole;
  };
  for (auto [b, blockSize] : listed) {
    if (blockSize >= rounded)
      return takenFrom(b, blockSize) ? "" : op + ": not the first fitting block";
  }
  bool fromNewChunk = heap_.chunkList != newestChunk && taken->sentinel == heap_.chunkList &&
                      takenFrom(heap_.firstBlock(taken->sentinel), heap_.chunkSize - 80);
  return fromNewChunk ? "" : op + ": not from a new chunk";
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

bool HeapDriver::inWritableChunk(const Area& area) const {
  return !CodeAlloc::getBlock(area.start, area.end)->sentinel->execFlag;
}

// Chunks given back by the operation (large ones, wholly free) are not held any more.
bool HeapDriver::isHeld(CodeList* sentinel) const {
  for (CodeList* held = heap_.chunkList; held; held = held->next) {
    if (held == sentinel)
      return true;
  }
  return false;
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

// Besides the heap's invariants, the write-enable rule: an operation that hands out or gives
// back memory leaves the chunks of its blocks writable, and one that writes no chunk makes
// none writable.
std::string HeapDriver::step() {
  CodeList*& list = lists_[pick_(kLists)];
  std::string op;
  std::vector<CodeList*> written;  // sentinels of the chunks the operation writes into
  bool writesChunks = true;
  size_t callsBefore = recording::calls.size();
  unsigned long choice = pick_(100);
  if (choice < 22) {
    unsigned long limit = pickLimit();
    Area area;
    heap_.alloc(area.start, area.end, limit);
    fillCode(area);
    loose_.push_back(area);
    written.push_back(CodeAlloc::getBlock(area.start, area.end)->sentinel);
    op = "alloc " + std::to_string(limit);
  } else if (choice < 30) {
    std::string fault = allocAtLeast();
    if (!fault.empty())
      return fault;
    op = "allocAtLeast";
  } else if (choice < 42 && !loose_.empty()) {
    Area area = takeLoose();
    written.push_back(CodeAlloc::getBlock(area.start, area.end)->sentinel);
    heap_.free(area.start, area.end);
    op = "free";
  } else if (choice < 50 && !loose_.empty() && (!strict_ || inWritableChunk(loose_.back()))) {
    Area area = loose_.back();
    loose_.pop_back();
    CodeAlloc::add(list, area.start, area.end);
    writesChunks = false;
    op = "add";
  } else if (choice < 68 && !loose_.empty()) {
    Area area = takeLoose();
    written.push_back(CodeAlloc::getBlock(area.start, area.end)->sentinel);
    addRemainder(list, area);
    op = "addRemainder";
  } else if (choice < 72 && list && (!strict_ || !list->sentinel->execFlag)) {
    CodeList* b = CodeAlloc::removeBlock(list);
    loose_.push_back({b->codeArea, reinterpret_cast<unsigned char*>(b->upperBlock)});
    writesChunks = false;
    op = "removeBlock";
  } else if (choice < 78) {
    for (CodeList* b = list; b; b = b->next)
      written.push_back(b->sentinel);
    heap_.freeAll(list);
    op = "freeAll";
  } else if (choice < 83) {
    heap_.markExec(list);
    writesChunks = false;
    op = "markExec";
  } else if (choice < 86) {
    heap_.markAllExec();
    writesChunks = false;
    op = "markAllExec";
  } else if (choice < 90 && !strict_) {
    heap_.markWrite(list);
    op = "markWrite";
  } else if (choice < 92 && !strict_) {
    heap_.markAllWrite();
    op = "markAllWrite";
  } else if (choice < 94 && heap_.chunkList) {
    CodeList* sentinel = heap_.chunkList;
    for (unsigned long skip = pick_(8); skip && sentinel->next; --skip)
      sentinel = sentinel->next;
    heap_.markChunkExec(sentinel);
    writesChunks = false;
    op = "markChunkExec";
  } else if (choice < 96) {
    heap_.addMem();
    writesChunks = false;
    op = "addMem";
  } else if (choice < 98) {
    heap_.logStats();
    writesChunks = false;
    op = "logStats";
  } else if (choice == 98) {
    heap_.reset();
    loose_.clear();
    std::fill(std::begin(lists_), std::end(lists_), nullptr);
    op = "reset";
  } else {
    writesChunks = false;
    op = "nothing";
  }
  std::string fault = checkHeap(heap_, held());
  if (fault.empty() && !recording::hookErrors.empty())
    fault = recording::hookErrors.front();
  for (CodeList* sentinel : written) {
    if (fault.empty() && isHeld(sentinel) && sentinel->execFlag)
      fault = "left a chunk it wrote marked executable";
  }
  for (size_t i = callsBefore; i < recording::calls.size(); ++i) {
    if (fault.empty() && !writesChunks && recording::calls[i].hook == recording::Hook::MarkWrite)
      fault = "write-enabled a chunk without writing";
  }
  return fault.empty() ? "" : op + ": " + fault;
}

// SPDX-License-Identifier: MIT
#include "CodeAlloc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace ferrite {
namespace {

constexpr unsigned long kHeaderSize = offsetof(CodeList, codeArea);
constexpr unsigned long kMinListedCode = 32;  // smaller free blocks wait on no list
constexpr unsigned long kMinLimit = 104;      // any split then leaves 32 code bytes or more
constexpr unsigned long kSmallCarve = 72;     // a 40-byte header and 32 code bytes
constexpr unsigned long kMinKeptByCut = 72;   // code bytes a limit-sized cut must leave below
constexpr unsigned long kMinCut = 152;        // two headers and 72 bytes more
constexpr std::uintptr_t kListedMark = 0x6b4c69737465644cu;
constexpr unsigned long kChunkPages = 16;
constexpr unsigned long kMaxChunkPages = 0xffffffffu;  // what a sentinel's chunkPages holds

unsigned char* codeEnd(CodeList* b) {
  return reinterpret_cast<unsigned char*>(b->upperBlock);
}
unsigned long codeSize(CodeList* b) {
  return codeEnd(b) - b->codeArea;
}
unsigned long blockSize(CodeList* b) {
  return codeEnd(b) - reinterpret_cast<unsigned char*>(b);
}
CodeList* headerAt(unsigned char* p) {
  return reinterpret_cast<CodeList*>(p);
}

unsigned char* roundUp8(unsigned char* p) {
  return reinterpret_cast<unsigned char*>((reinterpret_cast<std::uintptr_t>(p) + 7) & ~7ul);
}
unsigned char* roundDown8(unsigned char* p) {
  return reinterpret_cast<unsigned char*>(reinterpret_cast<std::uintptr_t>(p) & ~7ul);
}

// A limit within 7 of the largest value wraps to 0, which asks for the whole block too.
unsigned long roundLimit(unsigned long limit) {
  if (limit == 0)
    return 0;
  if (limit < kMinLimit)
    return kMinLimit;
  return limit + (-limit & 7);
}

// The availability list's back links and listed marks live in the first 16 bytes of a
// listed block's code area. A back link is written only into a chunk not marked
// executable, so it may be stale; it is null or names a place where a listed block was,
// inside a chunk of 16 pages (held until reset: a large chunk goes back to the host while
// links into it might remain, so none is made), and it is trusted only when that block is
// listed and links here. Otherwise the list is searched, and the search mends the links it
// passes.

bool inWritableChunk(CodeList* b) {
  return !b->sentinel->execFlag;
}

CodeList* backLink(CodeList* b) {
  CodeList* prev;
  std::memcpy(&prev, b->codeArea, sizeof prev);
  return prev;
}

void writeBackLink(CodeList* b, CodeList* prev) {
  std::memcpy(b->codeArea, &prev, sizeof prev);
}

bool isLarge(const CodeList* sentinel) {
  return sentinel->chunkPages != kChunkPages;
}

void setBackLink(CodeList* b, CodeList* prev) {
  if (inWritableChunk(b))
    writeBackLink(b, prev && isLarge(prev->sentinel) ? nullptr : prev);
}

std::uintptr_t listedMarkOf(CodeList* b) {
  return reinterpret_cast<std::uintptr_t>(b) ^ kListedMark;
}

bool hasListedMark(CodeList* b) {
  std::uintptr_t mark;
  std::memcpy(&mark, b->codeArea + 8, sizeof mark);
  return mark == listedMarkOf(b);
}

void setListedMark(CodeList* b, bool listed) {
  std::uintptr_t mark = listed ? listedMarkOf(b) : 0;
  std::memcpy(b->codeArea + 8, &mark, sizeof mark);
}

[[noreturn]] void missingFromAvailableList(CodeList* b) {
  tovar::KestLog("code-heap: free block %p is not on the availability list\n",
                 static_cast<void*>(b));
  std::abort();
}

// b is written like its header: a head needs no back link.
void pushAvailable(CodeList*& head, CodeList* b) {
  b->next = head;
  writeBackLink(b, nullptr);
  setListedMark(b, true);
  if (head)
    setBackLink(head, b);
  head = b;
}

CodeList* popAvailable(CodeList*& head) {
  CodeList* b = head;
  head = b->next;
  b->next = nullptr;
  setListedMark(b, false);
  return b;
}

CodeList* searchPredecessor(CodeList* head, CodeList* b) {
  for (CodeList* prev = head; prev; prev = prev->next) {
    CodeList* next = prev->next;
    if (next == b)
      return prev;
    if (next)
      setBackLink(next, prev);
  }
  missingFromAvailableList(b);
}

CodeList* predecessor(CodeList* head, CodeList* b) {
  CodeList* prev = backLink(b);
  if (prev && hasListedMark(prev) && prev->next == b)
    return prev;
  return searchPredecessor(head, b);
}

unsigned long chunkBytes(const CodeAlloc& heap, const CodeList* sentinel) {
  return sentinel->chunkPages * heap.pageSize;
}

// The write-enable step.
void makeWritable(CodeAlloc& heap, CodeList* sentinel) {
  if (!sentinel->execFlag)
    return;
  heap.markCodeChunkWrite(heap.firstBlock(sentinel), chunkBytes(heap, sentinel));
  sentinel->execFlag = false;
}

// Takes b off the availability list, given the block before it (null when b is the head).
// The predecessor may lie in another chunk, which is made writable first.
void unlinkAfter(CodeAlloc& heap, CodeList* prev, CodeList* b) {
  if (!prev) {
    popAvailable(heap.availableList);
    return;
  }
  makeWritable(heap, prev->sentinel);
  prev->next = b->next;
  if (b->next)
    setBackLink(b->next, prev);
  b->next = nullptr;
  setListedMark(b, false);
}

void unlinkAvailable(CodeAlloc& heap, CodeList* b) {
  if (!hasListedMark(b))
    missingFromAvailableList(b);
  CodeList* head = heap.availableList;
  unlinkAfter(heap, b == head ? nullptr : predecessor(head, b), b);
}

// Obtains a chunk of `bytes` and pushes its sentinel on the chunk list; returns its one
// block, free and on no list, or null with nothing changed when the host has no chunk.
CodeList* addChunk(CodeAlloc& heap, unsigned long bytes) {
  unsigned char* chunk = static_cast<unsigned char*>(heap.allocCodeChunk(bytes));
  if (!chunk)
    return nullptr;
  heap.totalBytes += bytes;
  CodeList* sentinel = headerAt(chunk + bytes - kHeaderSize);
  CodeList* first = headerAt(chunk);
  first->next = nullptr;
  first->lowerBlock = nullptr;
  first->freeFlag = true;
  first->upperBlock = sentinel;
  first->sentinel = sentinel;
  sentinel->upperBlock = nullptr;
  sentinel->lowerBlock = first;
  sentinel->freeFlag = false;
  sentinel->execFlag = false;
  sentinel->chunkPages = static_cast<unsigned>(bytes / heap.pageSize);
  sentinel->sentinel = nullptr;
  CodeAlloc::addBlock(heap.chunkList, sentinel);
  return first;
}

// The chunk is not written: a host may leave its memory as it is until it is freed.
void giveBackChunk(CodeAlloc& heap, CodeList* sentinel) {
  CodeList* first = heap.firstBlock(sentinel);
  unsigned long bytes = chunkBytes(heap, sentinel);
  if (sentinel->execFlag)
    heap.markCodeChunkWriteToFree(first, bytes);
  heap.freeCodeChunk(first, bytes);
  heap.totalBytes -= bytes;
}

void returnAllChunks(CodeAlloc& heap) {
  for (CodeList* sentinel = heap.chunkList; sentinel;) {
    CodeList* next = sentinel->next;
    giveBackChunk(heap, sentinel);
    sentinel = next;
  }
}

// Takes a chunk off the chunk list; the sentinel before it, in another chunk, is rewritten.
void unlinkChunk(CodeAlloc& heap, CodeList* sentinel) {
  if (heap.chunkList == sentinel) {
    heap.chunkList = sentinel->next;
    return;
  }
  CodeList* prev = heap.chunkList;
  while (prev->next != sentinel)
    prev = prev->next;
  makeWritable(heap, prev);
  prev->next = sentinel->next;
}

bool spansChunk(CodeList* b) {
  return !b->lowerBlock && b->upperBlock == b->sentinel;
}

// Writes a header at x, in use and on no list, directly above b.
void linkAbove(CodeList* b, CodeList* x) {
  x->next = nullptr;
  x->freeFlag = false;
  x->sentinel = b->sentinel;
  x->lowerBlock = b;
  x->upperBlock = b->upperBlock;
  x->upperBlock->lowerBlock = x;
  b->upperBlock = x;
}

// Cuts the top `consume` bytes of b off as a new block, which is returned.
CodeList* carveTop(CodeList* b, unsigned long consume) {
  CodeList* upper = b->upperBlock;
  CodeList* n = headerAt(codeEnd(b) - consume);
  b->upperBlock = n;
  upper->lowerBlock = n;
  n->upperBlock = upper;
  n->lowerBlock = b;
  n->sentinel = b->sentinel;
  return n;
}

void handOut(CodeList* b, unsigned char*& start, unsigned char*& end) {
  b->next = nullptr;
  b->freeFlag = false;
  start = b->codeArea;
  end = codeEnd(b);
}

// Marks b free, merging it with free neighbours, and lists the result when it is large
// enough. Does not touch code lists.
void releaseBlock(CodeAlloc& heap, CodeList* b) {
  makeWritable(heap, b->sentinel);
  CodeList* current = b;
  bool listed = false;
  CodeList* lower = b->lowerBlock;
  if (lower && lower->freeFlag) {
    listed = codeSize(lower) >= kMinListedCode;
    lower->upperBlock = b->upperBlock;
    lower->upperBlock->lowerBlock = lower;
    current = lower;
  }
  CodeList* upper = current->upperBlock;
  if (upper->freeFlag) {
    if (codeSize(upper) >= kMinListedCode)
      unlinkAvailable(heap, upper);
    current->upperBlock = upper->upperBlock;
    current->upperBlock->lowerBlock = current;
  }
  current->freeFlag = true;
  if (spansChunk(current) && isLarge(current->sentinel)) {
    if (listed)
      unlinkAvailable(heap, current);
    unlinkChunk(heap, current->sentinel);
    giveBackChunk(heap, current->sentinel);
    return;
  }
  if (!listed && codeSize(current) >= kMinListedCode)
    pushAvailable(heap.availableList, current);
}

// The new chunk's block, now the head of the availability list; null without a chunk.
CodeList* addListedChunk(CodeAlloc& heap) {
  CodeList* first = addChunk(heap, heap.chunkSize);
  if (first)
    pushAvailable(heap.availableList, first);
  return first;
}

}  // namespace

CodeAlloc::CodeAlloc()
    : chunkList(nullptr),
      availableList(nullptr),
      totalBytes(0),
      pageSize(VMPI_getVMPageSize()),
      chunkSize(pageSize << 4) {}

CodeAlloc::~CodeAlloc() {
  returnAllChunks(*this);
}

void CodeAlloc::addMem() {
  addListedChunk(*this);
}

void CodeAlloc::alloc(unsigned char*& start, unsigned char*& end, unsigned long limit) {
  if (!availableList && !addListedChunk(*this)) {
    start = end = nullptr;
    return;
  }
  CodeList* head = availableList;
  makeWritable(*this, head->sentinel);
  limit = roundLimit(limit);
  unsigned long size = codeSize(head);
  CodeList* handed;
  if (limit != 0 && limit < size) {
    // The lower piece stays listed at the head, where taking it off and pushing it back
    // would put it.
    bool cutFits = size >= limit + kHeaderSize + kMinKeptByCut;
    handed = carveTop(head, cutFits ? limit + kHeaderSize : kSmallCarve);
  } else {
    handed = popAvailable(availableList);
  }
  handOut(handed, start, end);
}

bool CodeAlloc::allocAtLeast(unsigned char*& start, unsigned char*& end, unsigned long size) {
  if (size > chunkSize - 2 * kHeaderSize) {
    unsigned long maxBytes = kMaxChunkPages * pageSize;
    if (size > maxBytes - 2 * kHeaderSize)
      return false;
    unsigned long bytes = (size + 2 * kHeaderSize + pageSize - 1) & -pageSize;
    CodeList* block = addChunk(*this, bytes);
    if (!block)
      return false;
    handOut(block, start, end);
    return true;
  }
  size = roundLimit(size == 0 ? kMinLimit : size);
  CodeList* prev = nullptr;
  CodeList* fit = availableList;
  while (fit && codeSize(fit) < size) {
    prev = fit;
    fit = fit->next;
  }
  if (!fit) {
    fit = addListedChunk(*this);
    if (!fit)
      return false;
    prev = nullptr;
  }
  makeWritable(*this, fit->sentinel);
  CodeList* handed;
  if (codeSize(fit) >= size + kHeaderSize + kMinKeptByCut) {
    handed = carveTop(fit, size + kHeaderSize);  // the lower piece keeps its place in the list
  } else {
    unlinkAfter(*this, prev, fit);
    handed = fit;
  }
  handOut(handed, start, end);
  return true;
}

void CodeAlloc::free(unsigned char* start, unsigned char* end) {
  releaseBlock(*this, getBlock(start, end));
}

void CodeAlloc::reset() {
  returnAllChunks(*this);
  availableList = nullptr;
  chunkList = nullptr;
}

unsigned long CodeAlloc::size() const {
  return totalBytes;
}

CodeList* CodeAlloc::firstBlock(CodeList* sentinel) const {
  return headerAt(reinterpret_cast<unsigned char*>(sentinel) + kHeaderSize -
                  chunkBytes(*this, sentinel));
}

CodeList* CodeAlloc::getBlock(unsigned char* start, unsigned char*) {
  return headerAt(start - kHeaderSize);
}

void CodeAlloc::add(CodeList*& list, unsigned char* start, unsigned char* end) {
  addBlock(list, getBlock(start, end));
}

void CodeAlloc::addBlock(CodeList*& list, CodeList* block) {
  block->next = list;
  list = block;
}

CodeList* CodeAlloc::removeBlock(CodeList*& list) {
  CodeList* block = list;
  if (!block)
    return nullptr;
  list = block->next;
  block->next = nullptr;
  return block;
}

void CodeAlloc::addRemainder(CodeList*& list, unsigned char* start, unsigned char* end,
                             unsigned char* gapStart, unsigned char* gapEnd) {
  CodeList* block = getBlock(start, end);
  makeWritable(*this, block->sentinel);
  unsigned char* g0 = roundUp8(gapStart);
  unsigned char* g1 = roundDown8(gapEnd);
  if (g1 < g0 + kMinCut) {
    addBlock(list, block);
  } else if (start == g0 && end == g1) {
    releaseBlock(*this, block);
  } else if (start == g0) {  // code at the top
    CodeList* top = headerAt(g1 - kHeaderSize);
    linkAbove(block, top);
    releaseBlock(*this, block);
    addBlock(list, top);
  } else if (end == g1) {  // code at the bottom
    CodeList* rest = headerAt(g0);
    linkAbove(block, rest);
    releaseBlock(*this, rest);
    addBlock(list, block);
  } else {  // code below and above the gap
    CodeList* top = headerAt(g1 - kHeaderSize);
    linkAbove(block, top);
    CodeList* middle = headerAt(g0);
    linkAbove(block, middle);
    releaseBlock(*this, middle);
    addBlock(list, top);
    addBlock(list, block);
  }
}

void CodeAlloc::addRemainder(CodeList*& list, unsigned char* start, unsigned char* usedEnd) {
  unsigned char* end = codeEnd(getBlock(start, nullptr));
  addRemainder(list, start, end, usedEnd, end);
}

void CodeAlloc::freeAll(CodeList*& list) {
  while (list) {
    makeWritable(*this, list->sentinel);  // taking the head off writes its next
    releaseBlock(*this, removeBlock(list));
  }
}

// Each block's code area, wherever the processor needs a flush.
void CodeAlloc::flushICache(CodeList*& list) {
  for (CodeList* b = list; b; b = b->next)
    flushICache(b->codeArea, codeSize(b));
}

#if defined(__aarch64__)
// Code written through the data cache reaches the instruction stream only once the data
// cache is cleaned and the instruction cache invalidated over the addresses it runs at.
void CodeAlloc::flushICache(void* start, unsigned long length) {
  auto* runsAt = static_cast<char*>(codeheap::executableAddress(start));
  __builtin___clear_cache(runsAt, runsAt + length);
}
#elif defined(__x86_64__)
// x86-64 keeps instruction and data caches coherent.
void CodeAlloc::flushICache(void*, unsigned long) {}
#else
#error "no instruction-cache flush for this processor"
#endif

// Hosts that do not define it make the chunk writable as for any write.
__attribute__((weak)) void CodeAlloc::markCodeChunkWriteToFree(void* addr, unsigned long nbytes) {
  markCodeChunkWrite(addr, nbytes);
}

void CodeAlloc::markChunkExec(CodeList* sentinel) {
  if (sentinel->execFlag)
    return;
  sentinel->execFlag = true;
  markCodeChunkExec(firstBlock(sentinel), chunkBytes(*this, sentinel));
}

void CodeAlloc::markExec(CodeList*& list) {
  for (CodeList* b = list; b; b = b->next)
    markChunkExec(b->sentinel);
}

void CodeAlloc::markAllExec() {
  for (CodeList* sentinel = chunkList; sentinel; sentinel = sentinel->next) {
    markChunkExec(sentinel);
  }
}

void CodeAlloc::markWrite(CodeList*& list) {
  for (CodeList* b = list; b; b = b->next)
    makeWritable(*this, b->sentinel);
}

void CodeAlloc::markAllWrite() {
  for (CodeList* sentinel = chunkList; sentinel; sentinel = sentinel->next)
    makeWritable(*this, sentinel);
}

void CodeAlloc::logStats() {
  unsigned long total = 0;
  unsigned long freeBytes = 0;
  unsigned long fragmented = 0;
  for (CodeList* sentinel = chunkList; sentinel; sentinel = sentinel->next) {
    total += chunkBytes(*this, sentinel);
    for (CodeList* b = sentinel->lowerBlock; b; b = b->lowerBlock) {
      if (!b->freeFlag)
        continue;
      freeBytes += blockSize(b);
      if (codeSize(b) < kMinListedCode)
        fragmented += blockSize(b);
    }
  }
  tovar::KestLog("code-heap: %dk free %dk fragmented %d\n", static_cast<int>((total + 512) >> 10),
                 static_cast<int>((freeBytes + 512) >> 10), static_cast<int>(fragmented));
}

}  // namespace ferrite

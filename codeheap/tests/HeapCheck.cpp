// SPDX-License-Identifier: MIT
#include "HeapCheck.h"

#include <cstdint>
#include <cstring>
#include <set>
#include <sstream>

#include "RecordingHost.h"

using ferrite::CodeAlloc;
using ferrite::CodeList;

namespace {

unsigned char* bytes(CodeList* b) {
  return reinterpret_cast<unsigned char*>(b);
}

// Walks one chunk from its first block to its sentinel; adds its blocks to `blocks` and its
// free blocks of 32 code bytes or more to `listable`.
std::string checkChunk(const CodeAlloc& heap, CodeList* sentinel, std::set<CodeList*>& blocks,
                       std::set<CodeList*>& listable) {
  std::ostringstream fault;
  CodeList* first = heap.firstBlock(sentinel);
  if (reinterpret_cast<std::uintptr_t>(first) % heap.pageSize != 0)
    return "chunk not aligned";
  // The size comes from the recording host, not from the heap's own fields, so the sentinel's
  // place is checked against an independent figure. Zero means the host has no such chunk.
  unsigned long chunkBytes = recording::chunkBytes(first);
  if (chunkBytes == 0)
    return "chunk not obtained from the host";
  if (bytes(sentinel) != bytes(first) + chunkBytes - 40)
    return "sentinel misplaced";
  // The walk below relies on the clear freeFlag: the highest block has the sentinel as its upper
  // neighbour and may itself be free.
  if (sentinel->freeFlag || sentinel->sentinel || sentinel->upperBlock)
    return "sentinel fields";
  if (sentinel->execFlag != recording::isExecutable(first))
    return "execFlag differs from host";
  if (first->lowerBlock)
    return "first block has a lower block";
  unsigned long total = 0;
  CodeList* previous = nullptr;
  for (CodeList* b = first; b != sentinel; b = b->upperBlock) {
    fault << "block " << static_cast<void*>(b) << ": ";
    if (reinterpret_cast<std::uintptr_t>(b) % 8 != 0)
      return fault.str() + "unaligned";
    if (b->sentinel != sentinel)
      return fault.str() + "wrong sentinel";
    if (b->lowerBlock != previous)
      return fault.str() + "lowerBlock broken";
    CodeList* upper = b->upperBlock;
    // Checked before upper is read. Each step must move up past the block's header and not beyond
    // the sentinel, so the walk ends even when the links are damaged.
    if (bytes(upper) < b->codeArea || bytes(upper) > bytes(sentinel)) {
      return fault.str() + "upperBlock outside the chunk";
    }
    if (b->freeFlag && upper->freeFlag)
      return fault.str() + "two free neighbours";
    // A smaller free block is legal but must stay off the availability list; with 24 code bytes it
    // lands in `blocks` only.
    if (b->freeFlag && codeSize(b) >= 32)
      listable.insert(b);
    blocks.insert(b);
    total += bytes(upper) - bytes(b);
    previous = b;
    // Drops this block's prefix, so that the next message names one block only.
    fault.str("");
  }
  if (sentinel->lowerBlock != previous)
    return "sentinel's lowerBlock is not the highest block";
  if (total != chunkBytes - 40)
    return "blocks do not add up to the chunk";
  bool large = chunkBytes != heap.chunkSize;
  if (large && first->freeFlag && first->upperBlock == sentinel)
    return "a large chunk wholly free is still held";
  return "";
}

// Where a back link may point: a place with room for a listed block in a held chunk of 16
// pages (a larger one goes back to the host as soon as it is free).
bool backLinkInChunk(CodeList* link, const std::vector<CodeList*>& sentinels,
                     const CodeAlloc& heap) {
  if (!link)
    return true;
  if (reinterpret_cast<std::uintptr_t>(link) % 8 != 0)
    return false;
  for (CodeList* sentinel : sentinels) {
    unsigned char* first = bytes(heap.firstBlock(sentinel));
    bool ordinary = static_cast<unsigned long>(bytes(sentinel) + 40 - first) == heap.chunkSize;
    // The 72 bytes are a 40-byte header and the 32 code bytes a listed block has at least. With
    // pages of 4096 bytes the sentinel lies at offset 65496, so the highest link accepted is at
    // 65424.
    if (ordinary && bytes(link) >= first && bytes(link) + 72 <= bytes(sentinel)) {
      return true;
    }
  }
  return false;
}

std::string checkAvailableList(const CodeAlloc& heap, const std::set<CodeList*>& listable,
                               const std::vector<CodeList*>& sentinels) {
  std::set<CodeList*> seen;
  for (CodeList* b = heap.availableList; b; b = b->next) {
    // Membership comes first: only a block found by the chunk walk has its code area and next
    // read.
    if (!listable.count(b))
      return "availability list holds a block that should not be listed";
    // This also ends the loop when the list runs in a circle.
    if (!seen.insert(b).second)
      return "availability list holds a block twice";
    // The allocator's own bookkeeping: a back link that is safe to read through, and the
    // listed mark.
    CodeList* backLink;
    std::memcpy(&backLink, b->codeArea, sizeof backLink);
    if (!backLinkInChunk(backLink, sentinels, heap))
      return "back link outside the chunks";
    std::uintptr_t mark;
    std::memcpy(&mark, b->codeArea + 8, sizeof mark);
    // The mark depends on the block's own address, so one copied from another block does not
    // match.
    if (mark != (reinterpret_cast<std::uintptr_t>(b) ^ 0x6b4c69737465644cu))
      return "unmarked";
  }
  // Every block seen is in `listable` and was counted once, so equal sizes mean equal sets.
  if (seen.size() != listable.size())
    return "a free block of 32 code bytes or more is unlisted";
  return "";
}

}  // namespace

// Must not be given a sentinel, whose upperBlock is null. For the highest block the sentinel's
// address is the end.
unsigned long codeSize(CodeList* b) {
  return bytes(b->upperBlock) - b->codeArea;
}

// The chunk walks come first because they fill `blocks` and `listable`, which the list and
// held-area checks then trust as the true set of blocks.
std::string checkHeap(const CodeAlloc& heap, const std::vector<Area>& held) {
  std::set<CodeList*> blocks, listable;
  std::vector<CodeList*> sentinels;
  unsigned long totalBytes = 0;
  for (CodeList* sentinel = heap.chunkList; sentinel; sentinel = sentinel->next) {
    sentinels.push_back(sentinel);
    totalBytes += bytes(sentinel) + 40 - bytes(heap.firstBlock(sentinel));
    // Tested inside the loop so that a circular chunk list ends here, once its sum passes the
    // heap's total.
    if (totalBytes > heap.totalBytes)
      return "more chunks than totalBytes";
    std::string fault = checkChunk(heap, sentinel, blocks, listable);
    if (!fault.empty())
      return fault;
  }
  if (totalBytes != heap.totalBytes)
    return "totalBytes differs from the chunks";
  std::string fault = checkAvailableList(heap, listable, sentinels);
  if (!fault.empty())
    return fault;
  std::set<CodeList*> heldBlocks;
  for (const Area& area : held) {
    CodeList* b = CodeAlloc::getBlock(area.start, area.end);
    // An area that matches no walked block is turned away before its header fields are read.
    if (!blocks.count(b))
      return "a held area is not a block";
    if (b->freeFlag)
      return "a held block is free";
    if (bytes(b->upperBlock) != area.end)
      return "a held area does not end at its block's end";
    if (!heldBlocks.insert(b).second)
      return "two held areas share a block";
  }
  unsigned long inUse = 0;
  for (CodeList* b : blocks)
    inUse += !b->freeFlag;
  // The held blocks are distinct and in use by now, so a differing count can only mean a block
  // that no caller holds, such as one leaked by an operation.
  if (inUse != heldBlocks.size())
    return "a block in use is held by nobody";
  return "";
}

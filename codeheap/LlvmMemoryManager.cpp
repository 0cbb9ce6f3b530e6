// SPDX-License-Identifier: MIT
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "llvm.h"

namespace codeheap {

using ferrite::CodeAlloc;
using ferrite::CodeList;

namespace {

unsigned char* alignUp(unsigned char* p, unsigned alignment) {
  std::uintptr_t mask = std::max(alignment, 1u) - 1;
  return reinterpret_cast<unsigned char*>((reinterpret_cast<std::uintptr_t>(p) + mask) & ~mask);
}

size_t wholePages(size_t bytes) {
  size_t page = VMPI_getVMPageSize();
  return (bytes + page - 1) & ~(page - 1);
}

bool holdsCode(const CodeList* sentinel) {
  for (const CodeList* b = sentinel->lowerBlock; b; b = b->lowerBlock) {
    if (!b->freeFlag)
      return true;
  }
  return false;
}

CodeList* blockOf(unsigned char* start) {
  return CodeAlloc::getBlock(start, nullptr);
}

}  // namespace

unsigned long LlvmHeap::size() {
  std::lock_guard<std::mutex> guard(lock_);
  return heap_.size();
}

void LlvmHeap::close(CodeList* block) {
  open_.erase(std::find(open_.begin(), open_.end(), block));
}

bool LlvmHeap::holdsOpenBlock(const CodeList* sentinel) const {
  return std::any_of(open_.begin(), open_.end(),
                     [sentinel](const CodeList* b) { return b->sentinel == sentinel; });
}

// After any change to the heap: every chunk holding finished code runs again, the chunks
// still being written stay writable, and chunks without code stay writable so that the
// next object placed there costs no protection call.
void LlvmHeap::markChunksWithCodeExec() {
  for (CodeList* s = heap_.chunkList; s; s = s->next) {
    if (!s->execFlag && holdsCode(s) && !holdsOpenBlock(s))
      heap_.markChunkExec(s);
  }
}

unsigned char* LlvmMemoryManager::Room::take(uintptr_t size, unsigned alignment) {
  if (!next)
    return nullptr;
  unsigned char* at = alignUp(next, alignment);
  if (at > end || size > static_cast<uintptr_t>(end - at))
    return nullptr;
  next = at + size;
  return at;
}

// Not make_shared: its type tag is a unique symbol of the C++ runtime, which a shared library
// linking this archive would export and which would keep it from ever being unloaded.
LlvmMemoryManager::LlvmMemoryManager()
    : LlvmMemoryManager(std::shared_ptr<LlvmHeap>(new LlvmHeap)) {}

LlvmMemoryManager::LlvmMemoryManager(std::shared_ptr<LlvmHeap> heap) : heap_(std::move(heap)) {}

LlvmMemoryManager::~LlvmMemoryManager() {
  deregisterEHFrames();
  {
    std::lock_guard<std::mutex> guard(heap_->lock_);
    for (OpenBlock& block : open_) {
      heap_->close(blockOf(block.start));
      heap_->heap_.free(block.start, nullptr);
    }
    heap_->heap_.freeAll(code_);
    heap_->markChunksWithCodeExec();
  }
  for (DataMapping& mapping : data_)
    munmap(mapping.start, mapping.bytes);
}

unsigned char* LlvmMemoryManager::openCodeBlock(unsigned long size) {
  std::lock_guard<std::mutex> guard(heap_->lock_);
  unsigned char *start, *end;
  if (!heap_->heap_.allocAtLeast(start, end, size))
    return nullptr;
  open_.push_back({start, {start, end}});
  heap_->open_.push_back(blockOf(start));
  heap_->markChunksWithCodeExec();  // the allocation may have made other code writable
  return start;
}

// One mapping, read-only part first, each part in whole pages; either part may be empty.
bool LlvmMemoryManager::mapData(size_t readOnlyBytes, size_t readWriteBytes) {
  size_t readOnlyPages = wholePages(readOnlyBytes);
  size_t bytes = readOnlyPages + wholePages(readWriteBytes);
  if (bytes == 0)
    return true;
  void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED)
    return false;
  auto* start = static_cast<unsigned char*>(mapped);
  data_.push_back({start, bytes, readOnlyPages});
  if (readOnlyBytes)
    readOnly_ = {start, start + readOnlyPages};
  if (readWriteBytes)
    readWrite_ = {start + readOnlyPages, start + bytes};
  return true;
}

void LlvmMemoryManager::reserveAllocationSpace(uintptr_t codeSize, uint32_t codeAlign,
                                               uintptr_t roDataSize, uint32_t roDataAlign,
                                               uintptr_t rwDataSize, uint32_t rwDataAlign) {
  // Failures here are not final: each section then asks for its own memory.
  if (codeSize)
    openCodeBlock(codeSize + codeAlign);
  mapData(roDataSize ? roDataSize + roDataAlign : 0, rwDataSize ? rwDataSize + rwDataAlign : 0);
}

uint8_t* LlvmMemoryManager::allocateCodeSection(uintptr_t size, unsigned alignment, unsigned,
                                                llvm::StringRef) {
  unsigned char* at = open_.empty() ? nullptr : open_.back().room.take(size, alignment);
  if (!at) {
    if (!openCodeBlock(size + alignment))
      return nullptr;
    at = open_.back().room.take(size, alignment);
  }
  unmoved_.push_back({at});
  return at;
}

uint8_t* LlvmMemoryManager::allocateDataSection(uintptr_t size, unsigned alignment, unsigned,
                                                llvm::StringRef, bool readOnly) {
  Room& room = readOnly ? readOnly_ : readWrite_;
  unsigned char* at = room.take(size, alignment);
  if (!at) {
    size_t bytes = size + alignment;
    if (!mapData(readOnly ? bytes : 0, readOnly ? 0 : bytes))
      return nullptr;
    at = room.take(size, alignment);
  }
  return at;
}

// Relocations are resolved after this, for the addresses the code will run at.
void LlvmMemoryManager::notifyObjectLoaded(llvm::RuntimeDyld& dyld,
                                           const llvm::object::ObjectFile&) {
  for (const Section& section : unmoved_)
    dyld.mapSectionAddress(section.start,
                           reinterpret_cast<std::uintptr_t>(executableAddress(section.start)));
  unmoved_.clear();
}

// The unused rest of each block goes back; the code joins the manager's list while its
// chunk is still writable, then its chunk is marked executable.
void LlvmMemoryManager::finishCode() {
  if (open_.empty())
    return;
  {
    std::lock_guard<std::mutex> guard(heap_->lock_);
    for (OpenBlock& block : open_) {
      heap_->close(blockOf(block.start));
      heap_->heap_.addRemainder(code_, block.start, block.room.next);
    }
    heap_->markChunksWithCodeExec();
  }
  for (OpenBlock& block : open_)
    CodeAlloc::flushICache(block.start, block.room.next - block.start);
  open_.clear();
}

bool LlvmMemoryManager::sealData(std::string* errorMessage) {
  for (; sealed_ < data_.size(); ++sealed_) {
    const DataMapping& mapping = data_[sealed_];
    if (mapping.readOnlyBytes && mprotect(mapping.start, mapping.readOnlyBytes, PROT_READ) != 0) {
      // Assigned and appended, not constructed from characters: that constructor's
      // template would be instantiated here, with the C++ runtime's visibility.
      if (errorMessage) {
        *errorMessage = "cannot make data read-only: ";
        *errorMessage += std::strerror(errno);
      }
      return true;
    }
  }
  readOnly_ = {};
  readWrite_ = {};
  return false;
}

bool LlvmMemoryManager::finalizeMemory(std::string* errorMessage) {
  finishCode();
  return sealData(errorMessage);
}

}  // namespace codeheap

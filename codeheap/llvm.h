// SPDX-License-Identifier: MIT
// LLVM's RuntimeDyld on codeheap: a memory manager for MCJIT and for ORC's
// RTDyldObjectLinkingLayer, on either ready host, chosen at link time.
//
// Code sections come from a codeheap heap and are linked for their executable address:
// RuntimeDyld writes them at the writable address the heap hands out and resolves their
// relocations for codeheap::executableAddress of it. Read-only and read-write data sections
// share one private mapping per object, read-only part first. finalizeMemory gives back the
// part of the code block that the object did not fill, marks code executable (flushing the
// instruction cache where the processor needs it) and the read-only data read-only. No
// mapping is ever writable and executable. Destroying the manager gives back all its code and
// data: with MCJIT that happens when the engine goes, with ORC when the object's resource
// tracker is removed (or the JIT goes).
//
//   MCJIT: EngineBuilder(std::move(module))
//              .setMCJITMemoryManager(std::make_unique<codeheap::LlvmMemoryManager>())
//   ORC:   auto heap = std::make_shared<codeheap::LlvmHeap>();
//          RTDyldObjectLinkingLayer layer(session, [heap] {
//            return std::make_unique<codeheap::LlvmMemoryManager>(heap);
//          });
//
// Threads: a manager is used by one thread at a time, as LLVM does. Managers sharing a heap
// may load objects on different threads at once. On the dual-mapped host code runs on any
// thread at any time. On the toggling host, loading an object or destroying a manager
// makes the chunks it writes to writable until it is done, and those chunks may hold code
// of other managers on the same heap: no code from a heap may run while another thread
// loads into it or destroys one of its managers. Managers on heaps of their own (the
// default constructor) never affect each other's code.
#ifndef CODEHEAP_LLVM_H
#define CODEHEAP_LLVM_H

#include <llvm/ExecutionEngine/RTDyldMemoryManager.h>

#include <memory>
#include <mutex>
#include <vector>

#include "CodeAlloc.h"

namespace codeheap {

// A code heap that memory managers share, for instance ORC's one manager per object. It
// lives as long as the last manager on it.
class LlvmHeap {
 public:
  LlvmHeap() = default;
  LlvmHeap(const LlvmHeap&) = delete;
  LlvmHeap& operator=(const LlvmHeap&) = delete;

  unsigned long size();  // bytes held in chunks

 private:
  friend class LlvmMemoryManager;
  void close(ferrite::CodeList* block);
  bool holdsOpenBlock(const ferrite::CodeList* sentinel) const;
  void markChunksWithCodeExec();

  std::mutex lock_;
  ferrite::CodeAlloc heap_;
  std::vector<ferrite::CodeList*> open_;  // blocks that managers are still writing
};

class LlvmMemoryManager : public llvm::RTDyldMemoryManager {
 public:
  LlvmMemoryManager();  // on a heap of its own
  explicit LlvmMemoryManager(std::shared_ptr<LlvmHeap> heap);
  ~LlvmMemoryManager() override;

  uint8_t* allocateCodeSection(uintptr_t size, unsigned alignment, unsigned sectionId,
                               llvm::StringRef sectionName) override;
  uint8_t* allocateDataSection(uintptr_t size, unsigned alignment, unsigned sectionId,
                               llvm::StringRef sectionName, bool readOnly) override;
  bool needsToReserveAllocationSpace() override { return true; }
  void reserveAllocationSpace(uintptr_t codeSize, uint32_t codeAlign, uintptr_t roDataSize,
                              uint32_t roDataAlign, uintptr_t rwDataSize,
                              uint32_t rwDataAlign) override;
  // MCJIT's overload with the engine stays as it is.
  using llvm::RTDyldMemoryManager::notifyObjectLoaded;
  void notifyObjectLoaded(llvm::RuntimeDyld& dyld, const llvm::object::ObjectFile& object) override;
  bool finalizeMemory(std::string* errorMessage) override;

 private:
  // Free room in a code block or data mapping being filled: [next, end).
  struct Room {
    unsigned char* next = nullptr;
    unsigned char* end = nullptr;
    // The next `size` bytes at `alignment`, or null when they do not fit.
    unsigned char* take(uintptr_t size, unsigned alignment);
  };
  struct OpenBlock {
    unsigned char* start;
    Room room;
  };
  // A type of ours, so that the vector's code is ours too: over a plain pointer type it
  // would be the C++ runtime's, exported from any shared library linking this archive.
  struct Section {
    unsigned char* start;
  };
  struct DataMapping {
    unsigned char* start;
    size_t bytes;
    size_t readOnlyBytes;  // at the start
  };

  unsigned char* openCodeBlock(unsigned long size);
  bool mapData(size_t readOnlyBytes, size_t readWriteBytes);
  void finishCode();
  bool sealData(std::string* errorMessage);

  std::shared_ptr<LlvmHeap> heap_;
  ferrite::CodeList* code_ = nullptr;  // finished code
  std::vector<OpenBlock> open_;        // code blocks of objects not yet finalized
  std::vector<Section> unmoved_;       // code sections not yet linked for their address
  std::vector<DataMapping> data_;
  size_t sealed_ = 0;  // mappings before this one are finished
  Room readOnly_;
  Room readWrite_;
};

}  // namespace codeheap

#endif

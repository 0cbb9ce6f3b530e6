// SPDX-License-Identifier: MIT
// The executable-memory allocator of a just-in-time compiler.
//
// Memory comes in chunks from hooks that the host defines: chunks of 16 pages, and for a
// request larger than such a chunk holds, a chunk of its own sized to the request. Each
// chunk is tiled by blocks; a 40-byte CodeList header sits in front of every block's code
// area, and a bare header (the sentinel) fills the chunk's last 40 bytes. Nothing is kept
// outside the chunks. The host serialises every call on one allocator; distinct allocators
// may be used on different threads at once.
//
// Protection, for hosts whose executable chunks cannot be written (the toggling POSIX host):
// - Code runs only in chunks marked executable.
// - Any allocator call may turn chunks writable: the one it hands out from, the ones it
//   gives memory back to, and a list neighbour's (of the availability list or of the chunk
//   list), so chunks holding finished code of other modules too.
// - Call markExec(list) or markAllExec() before running code again. Both touch only the
//   chunks whose state changes.
// - Threads: while one thread is inside an allocator call, and until it has marked the
//   chunks executable again, code in any chunk of that allocator may be unrunnable (a call
//   faults). Threads that run code from an allocator must therefore be excluded while
//   another thread allocates, frees or compiles with it: a reader-writer lock, runners
//   shared, compilers exclusive until their markAllExec, does it. Hosts that never change
//   protection (the dual-mapped host) have no such rule: code runs while other threads
//   compile, as long as its own blocks are not given back.
// markWrite and markAllWrite are for callers that patch code in place. The static code-list
// operations (add, addBlock, removeBlock) cannot call hooks: they write only headers of
// blocks still writable from their alloc, so use them before marking those blocks'
// chunks executable (addRemainder and freeAll take care of that themselves).
//
// Addresses: the allocator hands out writable addresses. A host may show the same memory
// at a second, executable address: generate code for executableAddress(start), write it at
// start, and call the executable address. writableAddress is the inverse, for a client that
// keeps only executable addresses. Hosts whose code runs where it is written (the toggling
// host) define both as the identity, so a client compiles unchanged against either host.
//
// Running out: the ready hosts' allocCodeChunk returns null when the system refuses memory or
// address space; allocAtLeast then returns false, alloc hands out null start and end, and
// addMem adds nothing, each with nothing changed. A host whose hook never returns null
// (it ends the program instead) never sees these.
//
// fork: with either ready host, parent and child each own their code heap after fork().
// The child runs every function completed before it; nothing either side does afterwards
// changes the other's code or headers. The dual-mapped host copies no code at fork(): each
// process makes its own copy of a shared range when it first changes it (a hook call), so a
// child that only runs code, execs, or destroys its heaps (giving chunks back writes nothing
// into them) never copies. That needs every chunk marked executable at the fork. A chunk
// still writable then (code being written) makes the host copy its range for the child
// during fork(): what another thread writes there meanwhile may reach the child half
// written. So a program that writes code on one thread while another forks should take the
// compile lock in a pthread_atfork prepare handler and markAllExec there (the sljit adapter
// does).
#ifndef CODEHEAP_CODEALLOC_H
#define CODEHEAP_CODEALLOC_H

#include <cstddef>

namespace tovar {
void KestLog(const char* format, ...);  // defined by the host
}
unsigned long VMPI_getVMPageSize();  // defined by the host

namespace codeheap {
// Defined by the host: where a byte that the allocator handed out (at its writable address)
// can be run, and back.
void* executableAddress(const void* writable);
void* writableAddress(const void* executable);
}  // namespace codeheap

namespace ferrite {

// A block header, written in place in front of its code area; also the element of code
// lists, of the availability list and (for sentinels) of the chunk list. A block's code
// area runs from codeArea up to the header of upperBlock.
//
// Invariants, kept as long as callers honour the contracts:
// 1. The blocks of a chunk tile it without gaps, from the chunk's first byte up to its
//    sentinel: every block's upperBlock begins right after its code area and names it as
//    lowerBlock; the first block has no lowerBlock; the sentinel's lowerBlock is the
//    highest block.
// 2. No two free blocks are neighbours.
// 3. A free block is on the availability list exactly once if its code area has at least
//    32 bytes, and on no list otherwise.
// 4. A block that has been handed out is on no list of the allocator (perhaps on one code
//    list of the caller).
// 5. Every block's sentinel is the sentinel of its own chunk; a sentinel is never free and
//    has null sentinel and upperBlock.
// 6. No chunk of more than 16 pages is wholly free: it goes back to the host at once.
// Every header starts at a multiple of 8 bytes.
struct CodeList {
  CodeList* next;        // link in the one list that holds the block; null when on none
  CodeList* lowerBlock;  // block directly below in the chunk; null for the first block
  CodeList* sentinel;    // the chunk's sentinel; null in a sentinel
  bool freeFlag;         // the block is free
  bool execFlag;         // only in a sentinel: the chunk is marked executable
  unsigned chunkPages;   // only in a sentinel: the chunk's size in pages
  CodeList* upperBlock;  // block directly above in the chunk; null in a sentinel
  unsigned char codeArea[1];
};

class CodeAlloc {
 public:
  CodeList* chunkList;  // sentinels of all chunks held, newest first
  // Free blocks of 32 code bytes or more, last added first. A listed block keeps in its
  // unused code area a mark that it is listed (bytes 8-15) and a back link to the block
  // before it (bytes 0-7). A back link is null or names a place inside a held chunk of 16
  // pages where a listed block was, so reading through it is safe; it is exact unless a
  // change next to the block happened while the block's chunk was marked executable (such
  // chunks are not written), and it is trusted only when it names a listed block that
  // links back.
  CodeList* availableList;
  unsigned long totalBytes;  // bytes of all chunks held
  unsigned long pageSize;    // from VMPI_getVMPageSize, a power of two above 40
  unsigned long chunkSize;   // pageSize * 16

  CodeAlloc();
  ~CodeAlloc();

  // Hands out the code area [start, end) of the head of the availability list. A non-zero
  // limit caps the size handed out; it is rounded up to a multiple of 8 and to at least 104.
  // Both are null when a chunk was needed and the host had none.
  void alloc(unsigned char*& start, unsigned char*& end, unsigned long limit);
  // Hands out the code area of the first listed block that holds `size` bytes (rounded like
  // a limit), cutting exactly that much off its top when the block can keep 72 code bytes
  // below, and obtaining a chunk when no block fits. A size above what a chunk of 16 pages
  // holds (chunkSize - 80) gets a chunk of its own, of the fewest pages that hold it and its
  // two headers, whose one block is handed out whole; such a chunk goes back to the host as
  // soon as all of it is free again. False, with nothing changed, for a size beyond 2^32 - 1
  // pages and when a chunk was needed and the host had none.
  bool allocAtLeast(unsigned char*& start, unsigned char*& end, unsigned long size);
  // Gives back a code area that alloc or allocAtLeast handed out. Only start is read: end
  // may be anything, null included.
  void free(unsigned char* start, unsigned char* end);
  void addMem();
  void reset();
  unsigned long size() const;
  CodeList* firstBlock(CodeList* sentinel) const;  // the chunk's start
  static CodeList* getBlock(unsigned char* start, unsigned char* end);

  // Code lists: singly linked through next, pushed and popped at the head.
  static void add(CodeList*& list, unsigned char* start, unsigned char* end);
  static void addBlock(CodeList*& list, CodeList* block);
  static CodeList* removeBlock(CodeList*& list);  // null on an empty list
  // Gives back the gap [gapStart, gapEnd) that the code left in the handed-out area
  // [start, end) when it is large enough, and puts the parts holding code on the list.
  void addRemainder(CodeList*& list, unsigned char* start, unsigned char* end,
                    unsigned char* gapStart, unsigned char* gapEnd);
  // The same for code written from start up to usedEnd: gives back the rest of the block,
  // whose end is read from its header.
  void addRemainder(CodeList*& list, unsigned char* start, unsigned char* usedEnd);
  void freeAll(CodeList*& list);
  // Makes code written into handed-out areas visible to instruction fetch at its executable
  // address: call after writing code and before running it. Both take writable addresses
  // (the code areas of the list's blocks; a start within a handed-out area and a length).
  // Nothing to do on x86-64; cleans and invalidates the caches on AArch64.
  static void flushICache(CodeList*& list);
  static void flushICache(void* start, unsigned long length);

  // Protection: one hook call per chunk whose state changes, never one per block.
  void markExec(CodeList*& list);
  void markAllExec();
  void markChunkExec(CodeList* sentinel);
  void markWrite(CodeList*& list);
  void markAllWrite();
  void logStats();

  // The chunk hooks, defined by the host. nbytes is chunkSize, or for a chunk holding one
  // large request a larger multiple of pageSize (below 2^32 pages); each chunk is marked
  // and freed with the size it was obtained with. allocCodeChunk returns page-aligned
  // writable memory, or null when it has none (the ready hosts; a host that ends the
  // program instead keeps the allocator from ever seeing null).
  void* allocCodeChunk(unsigned long nbytes);
  void freeCodeChunk(void* addr, unsigned long nbytes);
  void markCodeChunkExec(void* addr, unsigned long nbytes);
  void markCodeChunkWrite(void* addr, unsigned long nbytes);
  // The write-enable step of a chunk marked executable that reset or destruction gives back:
  // freeCodeChunk follows, and nothing is written into the chunk in between (its flag
  // included). The allocator's own definition calls markCodeChunkWrite; a host may define
  // it too, to skip what a chunk about to be freed does not need (a copy, a protection
  // change).
  void markCodeChunkWriteToFree(void* addr, unsigned long nbytes);
};

static_assert(sizeof(void*) == 8 && sizeof(unsigned long) == 8, "a 64-bit target");
static_assert(offsetof(CodeList, next) == 0 && offsetof(CodeList, lowerBlock) == 8 &&
                  offsetof(CodeList, sentinel) == 16 && offsetof(CodeList, freeFlag) == 24 &&
                  offsetof(CodeList, execFlag) == 25 && offsetof(CodeList, chunkPages) == 28 &&
                  offsetof(CodeList, upperBlock) == 32,
              "block header layout");
static_assert(offsetof(CodeList, codeArea) == 40, "the code area starts 40 bytes in");
static_assert(sizeof(CodeAlloc) == 40 && offsetof(CodeAlloc, chunkList) == 0 &&
                  offsetof(CodeAlloc, availableList) == 8 &&
                  offsetof(CodeAlloc, totalBytes) == 16 && offsetof(CodeAlloc, pageSize) == 24 &&
                  offsetof(CodeAlloc, chunkSize) == 32,
              "five 64-bit fields in order");

}  // namespace ferrite

#endif

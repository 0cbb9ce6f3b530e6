// SPDX-License-Identifier: MIT
// sljit's executable-memory hooks on one codeheap heap, shared by every thread under one
// lock. Works with either ready host, chosen at link time.
//
// A compile is one area from malloc_exec, written by sljit, then completed by
// update_wx_flags(start, end, 1): the unused rest of the area goes back to the heap and the
// chunks holding code are marked executable. Areas being written are "open"; their chunks
// stay writable until they complete, whatever other threads complete meanwhile.
//
// Running out: a request that finds no memory (or no memory to copy what a fork left
// shared) returns null and is counted; a free that cannot copy keeps the area; a compile
// completed then keeps its whole area.
//
// fork: the lock is held across fork(). On the dual-mapped host every chunk without an area
// being written is marked executable first (no system call there), so that the host leaves
// its memory shared until a process changes it; only ranges with areas being written, or
// everything while finished code is patched, are copied at fork().
#include "sljit.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "CodeAlloc.h"
#include "HostSupport.h"

using ferrite::CodeAlloc;
using ferrite::CodeList;
using hostsupport::Locked;

namespace {

// What CODEHEAP_SLJIT_REPORT asks for: counts appended to a file at exit.
struct Report {
  const char* path = nullptr;
  unsigned long requests = 0;
  unsigned long largeRequests = 0;  // more than one chunk's code area
  unsigned long largest = 0;
  unsigned long failed = 0;
  unsigned long freed = 0;
  unsigned long wxChecks = 0;
  unsigned long wxMappings = 0;  // writable and executable mappings seen
};

// Constant-initialised and never destroyed: code may still run during exit.
struct Adapter {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  CodeAlloc* heap = nullptr;
  bool hostKnown = false;          // toggling is set and the fork handlers are registered
  bool toggling = false;           // the host has one address per byte and switches protection
  unsigned char** open = nullptr;  // starts of the areas being written
  unsigned long openCount = 0;
  unsigned long openCapacity = 0;
  unsigned long patches = 0;  // patches of finished code in progress
  Report report;
};

Adapter adapter;
alignas(CodeAlloc) unsigned char heapStorage[sizeof(CodeAlloc)];

bool holdsCode(const CodeList* sentinel) {
  for (const CodeList* b = sentinel->lowerBlock; b; b = b->lowerBlock) {
    if (!b->freeFlag)
      return true;
  }
  return false;
}

bool holdsOpenArea(const CodeList* sentinel) {
  for (unsigned long i = 0; i < adapter.openCount; ++i) {
    if (CodeAlloc::getBlock(adapter.open[i], nullptr)->sentinel == sentinel)
      return true;
  }
  return false;
}

// The chunks that hold no area being written (and, when asked, that hold code).
void markChunksExec(bool onlyWithCode) {
  for (CodeList* s = adapter.heap->chunkList; s; s = s->next) {
    if (!s->execFlag && (!onlyWithCode || holdsCode(s)) && !holdsOpenArea(s))
      adapter.heap->markChunkExec(s);
  }
}

// fork() waits until no thread is inside the adapter, so the child's heap is whole and its
// lock free.
void lockForFork() {
  pthread_mutex_lock(&adapter.lock);
  if (!adapter.toggling && adapter.patches == 0)
    markChunksExec(false);
}
void unlockInParent() {
  pthread_mutex_unlock(&adapter.lock);
}
// The threads writing areas and patches are gone: all other code is complete and may run
// at once, on the toggling host too.
void unlockInChild() {
  adapter.openCount = 0;
  adapter.patches = 0;
  if (adapter.heap)
    markChunksExec(false);
  pthread_mutex_unlock(&adapter.lock);
}

// Once the heap holds its first chunk (at `start`), the host has made its address mapping
// and its own fork handlers. Ours are registered after those, so that they take the
// adapter's lock before the host takes its own, as every call here does. False when they
// cannot be registered.
bool learnHost(unsigned char* start) {
  if (adapter.hostKnown)
    return true;
  adapter.toggling = codeheap::executableAddress(start) == start;
  adapter.hostKnown = pthread_atfork(lockForFork, unlockInParent, unlockInChild) == 0;
  return adapter.hostKnown;
}

void writeReport() {
  Locked locked(adapter.lock);
  const Report& r = adapter.report;
  char line[256];
  int length = std::snprintf(line, sizeof line,
                             "codeheap-sljit: requests %lu large %lu largest %lu failed %lu freed "
                             "%lu wx-checks %lu wx-mappings %lu\n",
                             r.requests, r.largeRequests, r.largest, r.failed, r.freed, r.wxChecks,
                             r.wxMappings);
  // One append per process, so that processes sharing the file do not interleave.
  if (FILE* file = std::fopen(r.path, "a")) {
    std::fwrite(line, 1, static_cast<size_t>(length), file);
    std::fclose(file);
  }
}

// Called with the lock held.
CodeAlloc& heap() {
  if (!adapter.heap) {
    adapter.heap = new (heapStorage) CodeAlloc;
    adapter.report.path = std::getenv("CODEHEAP_SLJIT_REPORT");
    if (adapter.report.path)
      std::atexit(writeReport);
  }
  return *adapter.heap;
}

bool isWritableAndExecutable(const char* mapsLine) {
  const char* permissions = std::strchr(mapsLine, ' ');
  return permissions && permissions[2] == 'w' && permissions[3] == 'x';
}

unsigned long countWritableExecutableMappings() {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (!maps)
    return 0;
  unsigned long found = 0;
  char line[512];
  bool lineStart = true;
  while (std::fgets(line, sizeof line, maps)) {
    if (lineStart && isWritableAndExecutable(line))
      ++found;
    lineStart = std::strchr(line, '\n') != nullptr;
  }
  std::fclose(maps);
  return found;
}

// Code may run next: with a report asked for, count the mappings that break W^X.
void checkMappings() {
  Report& r = adapter.report;
  if (!r.path)
    return;
  ++r.wxChecks;
  r.wxMappings += countWritableExecutableMappings();
}

// Takes the area at `start` off the open list; false if it is not there.
bool closeArea(unsigned char* start) {
  for (unsigned long i = 0; i < adapter.openCount; ++i) {
    if (adapter.open[i] == start) {
      adapter.open[i] = adapter.open[--adapter.openCount];
      return true;
    }
  }
  return false;
}

// Room on the open list for one more area; false if there is no memory for it.
bool roomToOpen() {
  if (adapter.openCount < adapter.openCapacity)
    return true;
  unsigned long capacity = adapter.openCapacity ? 2 * adapter.openCapacity : 8;
  void* grown = std::realloc(adapter.open, capacity * sizeof *adapter.open);
  if (!grown)
    return false;
  adapter.open = static_cast<unsigned char**>(grown);
  adapter.openCapacity = capacity;
  return true;
}

// Takes an area for a compile and opens it; null when none can be had.
unsigned char* openArea(CodeAlloc& h, unsigned long size) {
  unsigned char *start, *end;
  if (!hostsupport::ownCodeMemory() || !roomToOpen() || !h.allocAtLeast(start, end, size))
    return nullptr;
  if (!learnHost(start)) {
    h.free(start, nullptr);
    return nullptr;
  }
  adapter.open[adapter.openCount++] = start;
  return start;
}

void countRequest(unsigned long size) {
  Report& r = adapter.report;
  ++r.requests;
  if (size > adapter.heap->chunkSize - 2 * offsetof(CodeList, codeArea))
    ++r.largeRequests;
  if (size > r.largest)
    r.largest = size;
}

}  // namespace

extern "C" {

void* codeheap_sljit_malloc_exec(unsigned long size) {
  Locked locked(adapter.lock);
  CodeAlloc& h = heap();
  countRequest(size);
  unsigned char* start = openArea(h, size);
  if (!start)
    ++adapter.report.failed;
  return start;
}

void codeheap_sljit_free_exec(void* executable) {
  Locked locked(adapter.lock);
  CodeAlloc& h = heap();
  auto* start = static_cast<unsigned char*>(codeheap::writableAddress(executable));
  closeArea(start);  // an area may be given back without having been completed
  if (hostsupport::ownCodeMemory()) {
    h.free(start, nullptr);
    ++adapter.report.freed;
  }
  if (adapter.toggling)
    markChunksExec(true);
  checkMappings();
}

long codeheap_sljit_exec_offset(void* writable) {
  return static_cast<unsigned char*>(codeheap::executableAddress(writable)) -
         static_cast<unsigned char*>(writable);
}

void codeheap_sljit_update_wx_flags(void* from, void* to, int enable_exec) {
  Locked locked(adapter.lock);
  CodeAlloc& h = heap();
  if (!enable_exec) {  // a patch of finished code follows, written without a hook call
    if (!hostsupport::ownCodeMemory())
      hostsupport::fail("cannot copy code memory shared with another process");
    ++adapter.patches;
    h.markAllWrite();
    return;
  }
  auto* start = static_cast<unsigned char*>(codeheap::writableAddress(from));
  if (closeArea(start)) {
    CodeList* code = nullptr;  // one block: the adapter frees by start
    if (hostsupport::ownCodeMemory())
      h.addRemainder(code, start, static_cast<unsigned char*>(codeheap::writableAddress(to)));
  } else if (adapter.patches > 0) {
    --adapter.patches;
  }
  if (adapter.toggling)
    markChunksExec(true);
  checkMappings();
}

}  // extern "C"

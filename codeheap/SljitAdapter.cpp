// SPDX-License-Identifier: MIT
// sljit's executable-memory hooks on one codeheap heap, shared by every thread under one
// lock. Works with either ready host, chosen at link time.
//
// A compile is one area from malloc_exec, written by sljit, then completed by
// update_wx_flags(start, end, 1): the unused rest of the area goes back to the heap and the
// chunks holding code are marked executable. Areas being written are "open"; their chunks
// stay writable until they complete, whatever other threads complete meanwhile.
#include "sljit.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "CodeAlloc.h"

using ferrite::CodeAlloc;
using ferrite::CodeList;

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

struct Adapter {
  std::mutex lock;
  CodeAlloc* heap = nullptr;         // never destroyed: code may still run during exit
  bool hostKnown = false;            // toggling is set and the fork handlers are registered
  bool toggling = false;             // the host has one address per byte and switches protection
  std::vector<unsigned char*> open;  // starts of the areas being written
  Report report;
};

Adapter adapter;

// fork() waits until no thread is inside the adapter, so the child's heap is whole and its
// lock free.
void lockForFork() {
  adapter.lock.lock();
}
void unlockAfterFork() {
  adapter.lock.unlock();
}

// Once the heap holds its first chunk (at `start`), the host has made its address mapping
// and its own fork handlers. Ours are registered after those, so that they take the
// adapter's lock before the host takes its own, as every call here does.
void learnHost(unsigned char* start) {
  if (adapter.hostKnown)
    return;
  adapter.toggling = codeheap::executableAddress(start) == start;
  if (pthread_atfork(lockForFork, unlockAfterFork, unlockAfterFork) != 0)
    std::abort();
  adapter.hostKnown = true;
}

void writeReport() {
  std::lock_guard<std::mutex> guard(adapter.lock);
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
    adapter.heap = new CodeAlloc;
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

bool holdsCode(const CodeList* sentinel) {
  for (const CodeList* b = sentinel->lowerBlock; b; b = b->lowerBlock) {
    if (!b->freeFlag)
      return true;
  }
  return false;
}

bool holdsOpenArea(const CodeList* sentinel) {
  for (unsigned char* start : adapter.open) {
    if (CodeAlloc::getBlock(start, nullptr)->sentinel == sentinel)
      return true;
  }
  return false;
}

// Chunks that hold no code stay writable, so that the next compile there needs no call.
void markChunksWithCodeExec() {
  if (!adapter.toggling)
    return;
  for (CodeList* s = adapter.heap->chunkList; s; s = s->next) {
    if (!s->execFlag && holdsCode(s) && !holdsOpenArea(s))
      adapter.heap->markChunkExec(s);
  }
}

// Takes the area at `start` off the open list; false if it is not there.
bool closeArea(unsigned char* start) {
  for (size_t i = 0; i < adapter.open.size(); ++i) {
    if (adapter.open[i] == start) {
      adapter.open[i] = adapter.open.back();
      adapter.open.pop_back();
      return true;
    }
  }
  return false;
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
  std::lock_guard<std::mutex> guard(adapter.lock);
  CodeAlloc& h = heap();
  countRequest(size);
  unsigned char *start, *end;
  if (!h.allocAtLeast(start, end, size)) {
    ++adapter.report.failed;
    return nullptr;
  }
  learnHost(start);
  adapter.open.push_back(start);
  return start;
}

void codeheap_sljit_free_exec(void* executable) {
  std::lock_guard<std::mutex> guard(adapter.lock);
  CodeAlloc& h = heap();
  auto* start = static_cast<unsigned char*>(codeheap::writableAddress(executable));
  closeArea(start);  // an area may be given back without having been completed
  h.free(start, nullptr);
  ++adapter.report.freed;
  markChunksWithCodeExec();
  checkMappings();
}

long codeheap_sljit_exec_offset(void* writable) {
  return static_cast<unsigned char*>(codeheap::executableAddress(writable)) -
         static_cast<unsigned char*>(writable);
}

void codeheap_sljit_update_wx_flags(void* from, void* to, int enable_exec) {
  std::lock_guard<std::mutex> guard(adapter.lock);
  CodeAlloc& h = heap();
  if (!enable_exec) {  // a patch of finished code follows
    if (adapter.toggling)
      h.markAllWrite();
    return;
  }
  auto* start = static_cast<unsigned char*>(codeheap::writableAddress(from));
  if (closeArea(start)) {
    CodeList* code = nullptr;  // one block: the adapter frees by start
    h.addRemainder(code, start, static_cast<unsigned char*>(codeheap::writableAddress(to)));
  }
  markChunksWithCodeExec();
  checkMappings();
}

}  // extern "C"

// SPDX-License-Identifier: MIT
#include "RecordingHost.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <map>

#include "CodeAlloc.h"

namespace recording {

// Backs CodeAlloc's platform hooks with page-aligned C heap memory and collects misuse as text
// instead of stopping the test. Hook calls, except refused allocations, go through record, which
// logs the call and checks it against liveChunks, the current state and size of each chunk. Page
// protection is changed only after that. The state is global and has no lock, so calls must not
// overlap between threads.
std::vector<Call> calls;
bool echoLog = false;
bool strictProtection = false;
bool refuseChunks = false;
std::vector<std::string> logLines;
std::vector<std::string> hookErrors;

namespace {

enum class State { Writable, Exec };
struct Chunk {
  State state;
  unsigned long bytes;
};
// Keyed by a chunk's start address; a pointer into its middle finds nothing.
std::map<void*, Chunk> liveChunks;

void record(Hook hook, void* addr, unsigned long nbytes, const char* name) {
  // Logged before the checks, so a wrong call appears in calls too, and one call can add several
  // errors.
  calls.push_back({hook, addr, nbytes});
  auto chunk = liveChunks.find(addr);
  auto complain = [&](const char* why) {
    char text[160];
    std::snprintf(text, sizeof text, "%s(%p, %lu): %s", name, addr, nbytes, why);
    hookErrors.push_back(text);
  };
  // 69632 bytes (17 pages) pass; 61440 (15 pages) are too few, and 65537 are not whole pages.
  if (nbytes < kChunkSize || nbytes % kPageSize != 0)
    complain("not a chunk size");
  if (chunk == liveChunks.end())
    return complain("not a live chunk");
  if (nbytes != chunk->second.bytes)
    complain("not the size the chunk was obtained with");
  State& state = chunk->second.state;
  switch (hook) {
    case Hook::MarkExec:
      if (state != State::Writable)
        complain("chunk already executable");
      // The state moves on even after a complaint, so the next call is judged by what was last
      // asked for.
      state = State::Exec;
      break;
    case Hook::MarkWrite:
      if (state != State::Exec)
        complain("chunk already writable");
      state = State::Writable;
      break;
    case Hook::FreeChunk:
      if (state != State::Writable)
        complain("chunk still executable");
      // Ends the life of both chunk and state, so nothing may use them after this.
      liveChunks.erase(chunk);
      break;
    case Hook::AllocChunk:
      break;
  }
}

}  // namespace

bool isExecutable(const void* chunk) {
  auto found = liveChunks.find(const_cast<void*>(chunk));
  return found != liveChunks.end() && found->second.state == State::Exec;
}

unsigned long chunkBytes(const void* chunk) {
  auto found = liveChunks.find(const_cast<void*>(chunk));
  return found == liveChunks.end() ? 0 : found->second.bytes;
}

void clear() {
  calls.clear();
  logLines.clear();
  hookErrors.clear();
}

}  // namespace recording

using namespace recording;

unsigned long VMPI_getVMPageSize() {
  return kPageSize;
}

// Code would run where it is written (the instruction-cache flush asks).
namespace codeheap {
void* executableAddress(const void* writable) {
  return const_cast<void*>(writable);
}
void* writableAddress(const void* executable) {
  return const_cast<void*>(executable);
}
}  // namespace codeheap

namespace tovar {
void KestLog(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  // Longer text is cut to 511 characters. Each call adds one entry, whether or not it ends in a
  // newline.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  logLines.push_back(line);
  if (echoLog)
    std::fputs(line, stderr);
}
}  // namespace tovar

namespace ferrite {

void* CodeAlloc::allocCodeChunk(unsigned long nbytes) {
  if (refuseChunks)
    return nullptr;
  // mprotect needs page alignment, and aligned_alloc expects a size that is a multiple of it.
  void* chunk = std::aligned_alloc(kPageSize, nbytes);
  if (!chunk)
    std::abort();
  std::memset(chunk, 0xa5, nbytes);  // the allocator must not rely on zeroed memory
  // Entered before record is called, which would otherwise report that the chunk is not live.
  liveChunks[chunk] = {State::Writable, nbytes};
  record(Hook::AllocChunk, chunk, nbytes, "allocCodeChunk");
  return chunk;
}

void CodeAlloc::freeCodeChunk(void* addr, unsigned long nbytes) {
  record(Hook::FreeChunk, addr, nbytes, "freeCodeChunk");
  std::free(addr);
}

void CodeAlloc::markCodeChunkExec(void* addr, unsigned long nbytes) {
  record(Hook::MarkExec, addr, nbytes, "markCodeChunkExec");
  // Read-only and not executable: code in these chunks is never run, and a stray write faults.
  // Without strictProtection the pages stay writable and only the state changes.
  if (strictProtection && mprotect(addr, nbytes, PROT_READ) != 0)
    std::abort();
}

void CodeAlloc::markCodeChunkWrite(void* addr, unsigned long nbytes) {
  record(Hook::MarkWrite, addr, nbytes, "markCodeChunkWrite");
  // Done whatever strictProtection says now, since the chunk may have been made read-only while it
  // was still set.
  if (mprotect(addr, nbytes, PROT_READ | PROT_WRITE) != 0)
    std::abort();
}

}  // namespace ferrite

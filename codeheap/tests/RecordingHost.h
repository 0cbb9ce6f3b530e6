// SPDX-License-Identifier: MIT
// A host for tests: 4096-byte pages, chunks from the C heap filled with junk, every hook
// call recorded in order and checked against the protection state machine, and the log
// captured line by line.
#ifndef CODEHEAP_TESTS_RECORDINGHOST_H
#define CODEHEAP_TESTS_RECORDINGHOST_H

#include <string>
#include <vector>

namespace recording {

constexpr unsigned long kPageSize = 4096;
constexpr unsigned long kChunkSize = kPageSize * 16;

enum class Hook { AllocChunk, FreeChunk, MarkExec, MarkWrite };

struct Call {
  Hook hook;
  void* addr;
  unsigned long nbytes;
  bool operator==(const Call& other) const {
    return hook == other.hook && addr == other.addr && nbytes == other.nbytes;
  }
};

extern std::vector<Call> calls;
// When set, log lines also go to standard error (for death tests).
extern bool echoLog;
// When set, chunks marked executable are made read-only, so any write into them faults.
extern bool strictProtection;
// When set, allocCodeChunk has no chunk (returns null, recording nothing).
extern bool refuseChunks;
extern std::vector<std::string> logLines;
// Calls that broke the chunk state machine: allocated, then exec and write alternating
// starting with exec, freed only while writable, always with the size it was obtained with.
extern std::vector<std::string> hookErrors;

// Whether the hooks left a live chunk executable.
bool isExecutable(const void* chunk);
// The size a live chunk was obtained with; 0 for anything else.
unsigned long chunkBytes(const void* chunk);

// Forgets the recorded calls, log lines and errors (not the state of live chunks).
void clear();

}  // namespace recording

#endif

// SPDX-License-Identifier: MIT
// A host for timing the allocator: chunks from mmap, protection calls counted but not
// made, so that the allocator's own time is measured. The page size and the log come from
// the ready hosts' support file.
#ifndef CODEHEAP_BENCH_BENCHHOST_H
#define CODEHEAP_BENCH_BENCHHOST_H

namespace benchhost {
extern unsigned long execCalls;
extern unsigned long writeCalls;
}  // namespace benchhost

#endif

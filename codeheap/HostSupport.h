// SPDX-License-Identifier: MIT
// What both ready hosts and the sljit adapter share: the page size, the log on standard
// error, a lock, and the two ways a hook deals with what it cannot do.
#ifndef CODEHEAP_HOSTSUPPORT_H
#define CODEHEAP_HOSTSUPPORT_H

#include <pthread.h>

namespace hostsupport {

// Prints "code-heap: <what>: <the reason errno gives>" and aborts: only for what a hook
// that returns nothing cannot do and the program cannot go on without.
[[noreturn]] void fail(const char* what);

// Makes all code memory of this process its own after a fork (copying what it still shares
// with another process), so that changing it changes nobody else's code. False, with what
// could not be copied still shared, when the memory for the copy cannot be had. Defined by
// each ready host; the toggling host's memory is always the process's own.
bool ownCodeMemory();

// Bytes of code memory this process has copied so that it or a child has code memory of
// its own after a fork (inherited by a child, as all memory). Always 0 on the toggling host,
// whose copies the system makes page by page.
unsigned long copiedBytes();

// Holds a mutex for its lifetime. pthread's own, so that nothing from the C++ runtime's
// inline code is instantiated (and exported) by the archives.
class Locked {
 public:
  explicit Locked(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
  ~Locked() { pthread_mutex_unlock(&mutex_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pthread_mutex_t& mutex_;
};

}  // namespace hostsupport

#endif

// SPDX-License-Identifier: MIT
// Chunks come from one address range reserved at the first chunk: a memory file mapped
// read+write and, at a constant distance, read+execute. The range is cut into slots of 16
// pages; a chunk takes the lowest run of free slots that holds it, and its memory goes back
// to the system when it is freed. A hook that cannot do its work reports and aborts.
//
// The host's state is made on first use and never destroyed, so heaps may be created
// during static initialisation and destroyed at exit in any order.
//
// fork: both views are shared mappings of one file, which a child would share with its
// parent. So just before fork() the file's contents are copied into a new memory file, and
// the child maps that one at the same two addresses: from then on each process has its own.
#include "DualMapHost.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "HostSupport.h"

using hostsupport::fail;

namespace {

// Address space only: pages are backed once written.
constexpr unsigned long kSlots = 16384;
constexpr unsigned long kSlotPages = 16;
constexpr unsigned long kWordBits = 64;

struct Reservation {
  std::mutex lock;  // allocators on different threads share the range
  int file = -1;
  int childFile = -1;  // the copy that the child of a fork in progress maps
  unsigned char* writable = nullptr;
  std::ptrdiff_t distance = 0;  // executable view minus writable view
  unsigned long slotBytes = 0;
  std::uint64_t used[kSlots / kWordBits] = {};  // one bit per slot
};

void prepareFork();
void parentAfterFork();
void childAfterFork();

// Made on first use and never destroyed (it stays reachable through this pointer).
Reservation& reservation() {
  static Reservation* const state = [] {
    auto* made = new Reservation;
    if (pthread_atfork(prepareFork, parentAfterFork, childAfterFork) != 0)
      fail("cannot prepare for fork");
    return made;
  }();
  return *state;
}

unsigned long reservedBytes(const Reservation& r) {
  return r.slotBytes * kSlots;
}

[[noreturn]] void outOfMemory() {
  errno = ENOMEM;
  fail("out of memory for code");
}

int newFile(unsigned long bytes) {
  int file = memfd_create("codeheap", MFD_CLOEXEC);
  if (file < 0 || ftruncate(file, bytes) != 0)
    fail("out of memory for code");
  return file;
}

// At `at` when given, replacing what is mapped there.
unsigned char* mapView(int file, unsigned long bytes, int protection, void* at) {
  int flags = MAP_SHARED | (at ? MAP_FIXED : 0);
  void* view = mmap(at, bytes, protection, flags, file, 0);
  if (view == MAP_FAILED)
    fail("out of memory for code");
  return static_cast<unsigned char*>(view);
}

void reserve(Reservation& r) {
  r.slotBytes = VMPI_getVMPageSize() * kSlotPages;
  r.file = newFile(reservedBytes(r));
  r.writable = mapView(r.file, reservedBytes(r), PROT_READ | PROT_WRITE, nullptr);
  r.distance = mapView(r.file, reservedBytes(r), PROT_READ | PROT_EXEC, nullptr) - r.writable;
}

bool slotUsed(const Reservation& r, unsigned long slot) {
  return r.used[slot / kWordBits] >> (slot % kWordBits) & 1;
}

void markSlots(Reservation& r, unsigned long first, unsigned long count, bool used) {
  for (unsigned long slot = first; slot < first + count; ++slot) {
    std::uint64_t& word = r.used[slot / kWordBits];
    std::uint64_t bit = std::uint64_t{1} << (slot % kWordBits);
    word = used ? word | bit : word & ~bit;
  }
}

// The lowest run of `count` free slots.
unsigned long findFreeRun(const Reservation& r, unsigned long count) {
  unsigned long run = 0;
  for (unsigned long slot = 0; slot < kSlots; ++slot) {
    if (slot % kWordBits == 0 && r.used[slot / kWordBits] == ~std::uint64_t{0}) {
      run = 0;
      slot += kWordBits - 1;
      continue;
    }
    run = slotUsed(r, slot) ? 0 : run + 1;
    if (run == count)
      return slot + 1 - count;
  }
  outOfMemory();
}

unsigned long slotsFor(const Reservation& r, unsigned long nbytes) {
  return (nbytes + r.slotBytes - 1) / r.slotBytes;
}

void writeAll(int file, const unsigned char* from, unsigned long bytes, off_t at) {
  while (bytes > 0) {
    ssize_t written = pwrite(file, from, bytes, at);
    if (written <= 0)
      fail("cannot copy the code for a child process");
    from += written;
    bytes -= written;
    at += written;
  }
}

// Only the file's data is copied: freed slots are holes, and so are pages never written.
int copyOfFile(const Reservation& r) {
  int copy = newFile(reservedBytes(r));
  off_t data = 0;
  while ((data = lseek(r.file, data, SEEK_DATA)) >= 0) {
    off_t hole = lseek(r.file, data, SEEK_HOLE);
    if (hole < 0)
      break;
    writeAll(copy, r.writable + data, hole - data, data);
    data = hole;
  }
  if (errno != ENXIO)
    fail("cannot copy the code for a child process");
  return copy;
}

// The lock is held across fork(), so no chunk comes or goes while the code is copied.
void prepareFork() {
  Reservation& r = reservation();
  r.lock.lock();
  if (r.writable)
    r.childFile = copyOfFile(r);
}

void parentAfterFork() {
  Reservation& r = reservation();
  if (r.childFile >= 0)
    close(r.childFile);
  r.childFile = -1;
  r.lock.unlock();
}

void childAfterFork() {
  Reservation& r = reservation();
  if (r.childFile >= 0) {
    mapView(r.childFile, reservedBytes(r), PROT_READ | PROT_WRITE, r.writable);
    mapView(r.childFile, reservedBytes(r), PROT_READ | PROT_EXEC, r.writable + r.distance);
    close(r.file);
    r.file = r.childFile;
    r.childFile = -1;
  }
  r.lock.unlock();
}

}  // namespace

namespace codeheap {

void* executableAddress(const void* writable) {
  return const_cast<unsigned char*>(static_cast<const unsigned char*>(writable)) +
         reservation().distance;
}

void* writableAddress(const void* executable) {
  return const_cast<unsigned char*>(static_cast<const unsigned char*>(executable)) -
         reservation().distance;
}

}  // namespace codeheap

namespace ferrite {

void* CodeAlloc::allocCodeChunk(unsigned long nbytes) {
  Reservation& r = reservation();
  std::lock_guard<std::mutex> guard(r.lock);
  if (!r.writable)
    reserve(r);
  unsigned long count = slotsFor(r, nbytes);
  if (count > kSlots)
    outOfMemory();
  unsigned long first = findFreeRun(r, count);
  markSlots(r, first, count, true);
  return r.writable + first * r.slotBytes;
}

// The slots' pages go back to the system; both views then read zeros there.
void CodeAlloc::freeCodeChunk(void* addr, unsigned long nbytes) {
  Reservation& r = reservation();
  std::lock_guard<std::mutex> guard(r.lock);
  unsigned long offset = static_cast<unsigned char*>(addr) - r.writable;
  unsigned long count = slotsFor(r, nbytes);
  if (fallocate(r.file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, count * r.slotBytes) !=
      0)
    fail("cannot return a chunk");
  markSlots(r, offset / r.slotBytes, count, false);
}

void CodeAlloc::markCodeChunkExec(void*, unsigned long) {}
void CodeAlloc::markCodeChunkWrite(void*, unsigned long) {}

}  // namespace ferrite

// Chunks come from one address range reserved at the first chunk: a memory file mapped
// read+write and, at a constant distance, read+execute. Freed chunk slots are reused; their
// memory goes back to the system. A hook that cannot do its work reports and aborts.
#include "DualMapHost.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <vector>

#include "CodeAlloc.h"
#include "HostSupport.h"

using hostsupport::fail;

namespace {

// Address space only: pages are backed once written.
constexpr unsigned long kReservedChunks = 16384;

struct Reservation {
  int file = -1;
  unsigned char* writable = nullptr;
  std::ptrdiff_t distance = 0;       // executable view minus writable view
  unsigned long fresh = 0;           // slots below were handed out at least once
  std::vector<unsigned long> freed;  // slots given back, reused last freed first
  std::mutex lock;                   // allocators on different threads share the range
};

Reservation reservation;

unsigned char* mapView(unsigned long bytes, int protection) {
  void* view = mmap(nullptr, bytes, protection, MAP_SHARED, reservation.file, 0);
  if (view == MAP_FAILED)
    fail("out of memory for code");
  return static_cast<unsigned char*>(view);
}

void reserve(unsigned long chunkSize) {
  unsigned long bytes = chunkSize * kReservedChunks;
  reservation.file = memfd_create("codeheap", MFD_CLOEXEC);
  if (reservation.file < 0 || ftruncate(reservation.file, bytes) != 0)
    fail("out of memory for code");
  reservation.writable = mapView(bytes, PROT_READ | PROT_WRITE);
  reservation.distance = mapView(bytes, PROT_READ | PROT_EXEC) - reservation.writable;
}

unsigned long takeSlot() {
  if (!reservation.freed.empty()) {
    unsigned long slot = reservation.freed.back();
    reservation.freed.pop_back();
    return slot;
  }
  if (reservation.fresh == kReservedChunks) {
    errno = ENOMEM;
    fail("out of memory for code");
  }
  return reservation.fresh++;
}

}  // namespace

namespace codeheap {

void* executableAddress(const void* writable) {
  return const_cast<unsigned char*>(static_cast<const unsigned char*>(writable)) +
         reservation.distance;
}

}  // namespace codeheap

namespace ferrite {

void* CodeAlloc::allocCodeChunk(unsigned long nbytes) {
  std::lock_guard<std::mutex> guard(reservation.lock);
  if (!reservation.writable)
    reserve(nbytes);
  reservation.freed.reserve(reservation.fresh + 1);  // so that freeing a chunk cannot fail
  return reservation.writable + takeSlot() * nbytes;
}

// The slot's pages go back to the system; both views then read zeros there.
void CodeAlloc::freeCodeChunk(void* addr, unsigned long nbytes) {
  std::lock_guard<std::mutex> guard(reservation.lock);
  unsigned long offset = static_cast<unsigned char*>(addr) - reservation.writable;
  if (fallocate(reservation.file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, nbytes) != 0)
    fail("cannot return a chunk");
  reservation.freed.push_back(offset / nbytes);
}

void CodeAlloc::markCodeChunkExec(void*, unsigned long) {}
void CodeAlloc::markCodeChunkWrite(void*, unsigned long) {}

}  // namespace ferrite

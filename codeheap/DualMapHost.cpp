// SPDX-License-Identifier: MIT
// Chunks come from ranges reserved as they are needed. A range is a memory file mapped
// twice, read+write (which the allocator sees) and read+execute; with no descriptor left
// it is shared anonymous memory, its second view made with mremap. Each range is cut into
// slots of 16 pages. A chunk takes the lowest run of free slots in the first range that has
// one; when none has, a new range is reserved, as large as all the earlier ones together
// (4 MiB at first, at most 1 GiB unless the chunk needs more), up to 64 ranges. A freed
// chunk's memory goes back to the system at once; address space stays reserved. What the
// system refuses makes a null chunk.
//
// The state is constant-initialised and never destroyed, so heaps may be created during
// static initialisation and destroyed at exit in any order. A range's addresses never
// change once it is published, so the address functions read them without the lock.
//
// fork: the child inherits the shared memory. A range whose chunks are all marked
// executable stays shared, and both processes note that: whichever changes it first (a
// hook making one of its chunks writable, taking or giving back a chunk there) copies its
// used slots into a new memory file (file to file, without touching pages) and maps that
// over both of its views; without a descriptor for it, the change fails back. As
// marked chunks are written only after such a hook, sharing until then is exact. A range
// holding a writable chunk may be written at any moment without a hook: it is copied for the
// child before fork() (the lock held), and the child maps the copy.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "CodeAlloc.h"
#include "HostSupport.h"

using hostsupport::Locked;

namespace {

constexpr unsigned long kSlotPages = 16;
constexpr unsigned long kFirstRangeSlots = 64;
constexpr unsigned long kMaxGrowthSlots = 16384;
constexpr int kMaxRanges = 64;
constexpr unsigned long kWordBits = 64;
constexpr unsigned long kNoRun = ~0ul;

struct Views {
  unsigned char* writable = nullptr;
  unsigned char* executable = nullptr;
};

// A memory file and what identifies it, so that a descriptor the program closed and reused
// for something else is not taken for it.
struct File {
  int descriptor = -1;
  dev_t device = 0;
  ino_t inode = 0;
};

struct Range {
  Views views;  // fixed once published
  File file;
  unsigned long bytes = 0;
  unsigned long slots = 0;
  std::uint64_t* used = nullptr;  // one bit per slot
  unsigned long usedSlots = 0;
  unsigned long writableChunks = 0;  // chunks held here and not marked executable
  bool shared = false;               // another process may map it: copy before changing it
  File childCopy;                    // during fork(): what the child maps over its views
};

struct State {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // heaps on all threads share the ranges
  bool ready = false;                                // slotBytes set, fork handlers registered
  unsigned long slotBytes = 0;
  unsigned long reservedSlots = 0;
  int published = 0;  // ranges usable without the lock; stored with release
  Range ranges[kMaxRanges];
};

State state;

int publishedRanges() {
  return __atomic_load_n(&state.published, __ATOMIC_ACQUIRE);
}

// The range whose view (writable or executable) holds p, or null.
const Range* rangeOf(const void* p, unsigned char* Views::*view) {
  auto* byte = static_cast<const unsigned char*>(p);
  for (int i = 0, n = publishedRanges(); i < n; ++i) {
    const Range& r = state.ranges[i];
    const unsigned char* start = r.views.*view;
    if (byte >= start && byte < start + r.bytes)
      return &r;
  }
  return nullptr;
}

Range& rangeHolding(const void* chunk) {
  return const_cast<Range&>(*rangeOf(chunk, &Views::writable));
}

File newFile(unsigned long bytes) {
  File file;
  file.descriptor = memfd_create("codeheap", MFD_CLOEXEC);
  struct stat status;
  if (file.descriptor >= 0 && ftruncate(file.descriptor, bytes) == 0 &&
      fstat(file.descriptor, &status) == 0) {
    file.device = status.st_dev;
    file.inode = status.st_ino;
    return file;
  }
  if (file.descriptor >= 0)
    close(file.descriptor);
  return File{};
}

bool isOurs(const File& file) {
  struct stat status;
  return fstat(file.descriptor, &status) == 0 && status.st_dev == file.device &&
         status.st_ino == file.inode;
}

void closeFile(File& file) {
  if (file.descriptor >= 0 && isOurs(file))
    close(file.descriptor);
  file = File{};
}

unsigned char* mapView(const File& file, unsigned long bytes, int protection, void* at) {
  void* view = mmap(at, bytes, protection, MAP_SHARED | (at ? MAP_FIXED : 0), file.descriptor, 0);
  return view == MAP_FAILED ? nullptr : static_cast<unsigned char*>(view);
}

// Both views of the file, at new addresses; false if the system refuses either.
bool mapFileViews(const File& file, unsigned long bytes, Views& v) {
  v.writable = mapView(file, bytes, PROT_READ | PROT_WRITE, nullptr);
  v.executable = v.writable ? mapView(file, bytes, PROT_READ | PROT_EXEC, nullptr) : nullptr;
  return v.executable;
}

// Without a descriptor: shared anonymous memory, its second view made with mremap.
bool mapAnonymousViews(unsigned long bytes, Views& v) {
  void* writable = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (writable == MAP_FAILED)
    return false;
  v.writable = static_cast<unsigned char*>(writable);
  void* executable = mremap(writable, 0, bytes, MREMAP_MAYMOVE);
  v.executable = executable == MAP_FAILED ? nullptr : static_cast<unsigned char*>(executable);
  return v.executable && mprotect(executable, bytes, PROT_READ | PROT_EXEC) == 0;
}

// A memory file mapped twice or, with no descriptor left, shared anonymous memory.
bool mapViews(Range& r) {
  r.file = newFile(r.bytes);
  bool mapped = r.file.descriptor >= 0 ? mapFileViews(r.file, r.bytes, r.views)
                                       : mapAnonymousViews(r.bytes, r.views);
  if (mapped)
    return true;
  if (r.views.writable)
    munmap(r.views.writable, r.bytes);
  if (r.views.executable)
    munmap(r.views.executable, r.bytes);
  closeFile(r.file);
  return false;
}

bool slotUsed(const Range& r, unsigned long slot) {
  return r.used[slot / kWordBits] >> (slot % kWordBits) & 1;
}

void markSlots(Range& r, unsigned long first, unsigned long count, bool used) {
  for (unsigned long slot = first; slot < first + count; ++slot) {
    std::uint64_t& word = r.used[slot / kWordBits];
    std::uint64_t bit = std::uint64_t{1} << (slot % kWordBits);
    word = used ? word | bit : word & ~bit;
  }
  r.usedSlots = used ? r.usedSlots + count : r.usedSlots - count;
}

// The first slot of the lowest run of `count` free slots, or kNoRun.
unsigned long findFreeRun(const Range& r, unsigned long count) {
  if (r.slots - r.usedSlots < count)
    return kNoRun;
  unsigned long run = 0;
  for (unsigned long slot = 0; slot < r.slots; ++slot) {
    if (slot % kWordBits == 0 && r.used[slot / kWordBits] == ~std::uint64_t{0}) {
      run = 0;
      slot += kWordBits - 1;
      continue;
    }
    run = slotUsed(r, slot) ? 0 : run + 1;
    if (run == count)
      return slot + 1 - count;
  }
  return kNoRun;
}

bool copyBytes(const Range& r, const File& copy, unsigned long at, unsigned long bytes) {
  off64_t from = at, to = at;
  while (bytes > 0) {
    ssize_t copied = copy_file_range(r.file.descriptor, &from, copy.descriptor, &to, bytes, 0);
    if (copied <= 0)
      return false;
    bytes -= copied;
  }
  return true;
}

// The same bytes written from the writable view, for a file that is no longer at hand.
bool writeBytes(const Range& r, const File& copy, unsigned long at, unsigned long bytes) {
  while (bytes > 0) {
    ssize_t written = pwrite(copy.descriptor, r.views.writable + at, bytes, at);
    if (written <= 0)
      return false;
    at += written;
    bytes -= written;
  }
  return true;
}

// A new memory file holding the data of the range's used slots (free slots are holes),
// copied a run of used slots at a time.
File copyRange(const Range& r) {
  File copy = newFile(r.bytes);
  bool fromFile = isOurs(r.file);
  for (unsigned long slot = 0; copy.descriptor >= 0 && slot < r.slots; ++slot) {
    unsigned long first = slot;
    while (slot < r.slots && slotUsed(r, slot))
      ++slot;
    unsigned long at = first * state.slotBytes, bytes = (slot - first) * state.slotBytes;
    if (bytes > 0 && !(fromFile ? copyBytes(r, copy, at, bytes) : writeBytes(r, copy, at, bytes)))
      closeFile(copy);
  }
  return copy;
}

// Maps the copy over the range's views. Each mapping replaces a view at once, so code
// running in the executable view meanwhile finds the same bytes.
bool mapOver(Range& r, File& copy) {
  bool mapped = mapView(copy, r.bytes, PROT_READ | PROT_WRITE, r.views.writable);
  if (mapped && !mapView(copy, r.bytes, PROT_READ | PROT_EXEC, r.views.executable)) {
    mapView(r.file, r.bytes, PROT_READ | PROT_WRITE, r.views.writable);  // back to the old
    mapped = false;
  }
  if (!mapped) {
    closeFile(copy);
    return false;
  }
  closeFile(r.file);
  r.file = copy;
  copy = File{};
  return true;
}

bool makeOwn(Range& r) {
  if (!r.shared)
    return true;
  File copy = copyRange(r);
  r.shared = copy.descriptor < 0 || !mapOver(r, copy);
  return !r.shared;
}

// fork() waits for the lock, so no hook runs while the ranges are noted or copied.
void prepareFork() {
  pthread_mutex_lock(&state.lock);
  for (int i = 0; i < state.published; ++i) {
    Range& r = state.ranges[i];
    if (r.writableChunks == 0)
      r.shared = true;
    else
      r.childCopy = copyRange(r);  // none: the child shares it then; see childAfterFork
  }
}

// A range the child could not get a copy of stays shared: the parent copies it too
// before its next change.
void parentAfterFork() {
  for (int i = 0; i < state.published; ++i) {
    Range& r = state.ranges[i];
    if (r.writableChunks > 0 && r.childCopy.descriptor < 0)
      r.shared = true;
    closeFile(r.childCopy);
  }
  pthread_mutex_unlock(&state.lock);
}

// Without its copy (no memory for it at fork) the child shares the range and copies it
// before its own first change; what the parent writes there meanwhile shows here too.
void childAfterFork() {
  for (int i = 0; i < state.published; ++i) {
    Range& r = state.ranges[i];
    if (r.writableChunks == 0)
      continue;
    r.shared = r.childCopy.descriptor < 0 || !mapOver(r, r.childCopy);
  }
  pthread_mutex_unlock(&state.lock);
}

// Called with the lock held.
bool ready() {
  if (!state.ready && pthread_atfork(prepareFork, parentAfterFork, childAfterFork) == 0) {
    state.slotBytes = VMPI_getVMPageSize() * kSlotPages;
    state.ready = true;
  }
  return state.ready;
}

// A new range of at least `count` slots, published last; false if the system refuses.
bool reserveRange(unsigned long count) {
  if (state.published == kMaxRanges)
    return false;
  unsigned long growth = state.reservedSlots < kFirstRangeSlots  ? kFirstRangeSlots
                         : state.reservedSlots > kMaxGrowthSlots ? kMaxGrowthSlots
                                                                 : state.reservedSlots;
  unsigned long slots = count > growth ? count : growth;
  Range& r = state.ranges[state.published];
  r.bytes = slots * state.slotBytes;
  r.slots = slots;
  r.used = static_cast<std::uint64_t*>(std::calloc((slots + kWordBits - 1) / kWordBits, 8));
  if (!r.used || !mapViews(r)) {
    std::free(r.used);
    r = Range{};
    return false;
  }
  state.reservedSlots += slots;
  __atomic_store_n(&state.published, state.published + 1, __ATOMIC_RELEASE);
  return true;
}

void* takeSlots(Range& r, unsigned long first, unsigned long count) {
  if (!makeOwn(r))
    return nullptr;
  markSlots(r, first, count, true);
  ++r.writableChunks;
  return r.views.writable + first * state.slotBytes;
}

}  // namespace

bool hostsupport::ownCodeMemory() {
  Locked locked(state.lock);
  for (int i = 0; i < state.published; ++i) {
    if (!makeOwn(state.ranges[i]))
      return false;
  }
  return true;
}

namespace codeheap {

void* executableAddress(const void* writable) {
  auto* byte = const_cast<unsigned char*>(static_cast<const unsigned char*>(writable));
  const Range* r = rangeOf(writable, &Views::writable);
  return r ? byte + (r->views.executable - r->views.writable) : byte;
}

void* writableAddress(const void* executable) {
  auto* byte = const_cast<unsigned char*>(static_cast<const unsigned char*>(executable));
  const Range* r = rangeOf(executable, &Views::executable);
  return r ? byte - (r->views.executable - r->views.writable) : byte;
}

}  // namespace codeheap

namespace ferrite {

void* CodeAlloc::allocCodeChunk(unsigned long nbytes) {
  Locked locked(state.lock);
  if (!ready())
    return nullptr;
  unsigned long count = (nbytes + state.slotBytes - 1) / state.slotBytes;
  for (int i = 0; i < state.published; ++i) {
    unsigned long first = findFreeRun(state.ranges[i], count);
    if (first != kNoRun)
      return takeSlots(state.ranges[i], first, count);
  }
  if (!reserveRange(count))
    return nullptr;
  return takeSlots(state.ranges[state.published - 1], 0, count);
}

// The slots' memory goes back to the system (both views then read zeros there); if it
// cannot, the slots are reused as they are.
void CodeAlloc::freeCodeChunk(void* addr, unsigned long nbytes) {
  Locked locked(state.lock);
  Range& r = rangeHolding(addr);
  unsigned long count = (nbytes + state.slotBytes - 1) / state.slotBytes;
  if (!r.shared)
    madvise(addr, count * state.slotBytes, MADV_REMOVE);  // needs no descriptor
  markSlots(r, (static_cast<unsigned char*>(addr) - r.views.writable) / state.slotBytes, count,
            false);
  --r.writableChunks;
}

void CodeAlloc::markCodeChunkExec(void* addr, unsigned long) {
  Locked locked(state.lock);
  --rangeHolding(addr).writableChunks;
}

// The allocator writes the chunk next, which must not reach another process.
void CodeAlloc::markCodeChunkWrite(void* addr, unsigned long) {
  Locked locked(state.lock);
  Range& r = rangeHolding(addr);
  if (!makeOwn(r))
    hostsupport::fail("cannot copy code memory shared with another process");
  ++r.writableChunks;
}

}  // namespace ferrite

// SPDX-License-Identifier: MIT
// Chunks come from ranges reserved as they are needed. A range is a memory file mapped
// twice, read+write (which the allocator sees) and read+execute; with no descriptor left
// it is shared anonymous memory, its second view made with mremap. Each range is cut into
// slots of 16 pages. A chunk takes the lowest run of free slots in the first range that has
// one; when none has, a new range is reserved, as large as all the earlier ones together
// (4 MiB at first, at most 1 GiB unless the chunk needs more), up to 64 ranges. A freed
// chunk's memory goes back to the system at once, unless another process still shares it;
// address space stays reserved. What the system refuses makes a null chunk.
//
// The state is constant-initialised and never destroyed, so heaps may be created during
// static initialisation and destroyed at exit in any order. A range's addresses never
// change once it is published, so the address functions read them without the lock.
//
// fork: the child inherits the shared memory. A range whose chunks are all marked
// executable stays shared, and both processes note that: whichever changes it first (a
// hook making one of its chunks writable to write, or taking a chunk there) copies its used
// slots and maps the copy over both of its views. As marked chunks are
// written only after such a hook, sharing until then is exact. Chunks made writable only
// to be freed need no copy: the shared memory is left as it is. A range holding a writable
// chunk may be written at any moment without a hook: it is copied for the child before
// fork() (the lock held), and the child maps the copy. A copy is a memory file (copied
// file to file, without touching pages) or, with no descriptor left, shared anonymous
// memory. With no memory for a copy at fork(), the range's writable chunks are flagged
// executable in their sentinels, which both processes share: each then calls a hook, and
// copies, before its allocator writes there again.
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

// A copy of a range's used slots (free slots are holes), to be mapped over its views: a
// memory file or, with no descriptor left, shared anonymous memory mapped at `memory`.
struct Copy {
  File file;
  unsigned char* memory = nullptr;
};

struct Range {
  Views views;  // fixed once published
  File file;
  unsigned long bytes = 0;
  unsigned long slots = 0;
  std::uint64_t* used = nullptr;  // one bit per slot
  unsigned long usedSlots = 0;
  std::uint32_t* chunkPages = nullptr;  // per slot: the pages of the chunk starting there
  unsigned long writableChunks = 0;     // chunks held here and not marked executable
  bool shared = false;                  // another process may map it: copy before changing it
  Copy childCopy;                       // during fork(): what the child maps over its views
};

struct State {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // heaps on all threads share the ranges
  bool ready = false;                                // slotBytes set, fork handlers registered
  unsigned long slotBytes = 0;
  unsigned long reservedSlots = 0;
  int published = 0;  // ranges usable without the lock; stored with release
  unsigned long copiedBytes = 0;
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

unsigned char* mapAnonymous(unsigned long bytes) {
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return memory == MAP_FAILED ? nullptr : static_cast<unsigned char*>(memory);
}

// Maps the shared memory at `view` a second time, with the same protection, at `at`
// (replacing what is there at once) or, when `at` is null, at a new address.
unsigned char* secondView(unsigned char* view, unsigned long bytes, unsigned char* at) {
  void* second = at ? mremap(view, 0, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, at)
                    : mremap(view, 0, bytes, MREMAP_MAYMOVE);
  return second == MAP_FAILED ? nullptr : static_cast<unsigned char*>(second);
}

// Without a descriptor: shared anonymous memory, its second view made with mremap.
bool mapAnonymousViews(unsigned long bytes, Views& v) {
  v.writable = mapAnonymous(bytes);
  v.executable = v.writable ? secondView(v.writable, bytes, nullptr) : nullptr;
  return v.executable && mprotect(v.executable, bytes, PROT_READ | PROT_EXEC) == 0;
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

unsigned long slotsFor(unsigned long nbytes) {
  return (nbytes + state.slotBytes - 1) / state.slotBytes;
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

bool isCopy(const Copy& copy) {
  return copy.file.descriptor >= 0 || copy.memory;
}

void discard(Copy& copy, unsigned long bytes) {
  closeFile(copy.file);
  if (copy.memory)
    munmap(copy.memory, bytes);
  copy = Copy{};
}

bool copyRun(const Range& r, const Copy& copy, bool fromFile, unsigned long at,
             unsigned long bytes) {
  if (copy.memory) {
    std::memcpy(copy.memory + at, r.views.writable + at, bytes);
    return true;
  }
  return fromFile ? copyBytes(r, copy.file, at, bytes) : writeBytes(r, copy.file, at, bytes);
}

// The range's used slots, copied a run of used slots at a time; no copy when neither a
// memory file nor anonymous memory can be had.
Copy copyRange(const Range& r) {
  Copy copy;
  copy.file = newFile(r.bytes);
  if (copy.file.descriptor < 0 && !(copy.memory = mapAnonymous(r.bytes)))
    return copy;
  bool fromFile = isOurs(r.file);
  for (unsigned long slot = 0; slot < r.slots; ++slot) {
    unsigned long first = slot;
    while (slot < r.slots && slotUsed(r, slot))
      ++slot;
    unsigned long at = first * state.slotBytes, bytes = (slot - first) * state.slotBytes;
    if (bytes == 0)
      continue;
    if (!copyRun(r, copy, fromFile, at, bytes)) {
      discard(copy, r.bytes);
      return copy;
    }
    state.copiedBytes += bytes;
  }
  return copy;
}

// The copy over a view, replacing it at once and needing no more address space.
bool mapCopy(Copy& copy, unsigned long bytes, int protection, unsigned char* view) {
  if (!copy.memory)
    return mapView(copy.file, bytes, protection, view);
  if (mprotect(copy.memory, bytes, protection) != 0)
    return false;
  if (protection & PROT_EXEC)
    return secondView(copy.memory, bytes, view);
  if (mremap(copy.memory, bytes, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, view) == MAP_FAILED)
    return false;
  copy.memory = nullptr;  // moved to the view
  return true;
}

// Maps the copy over the range's views, the executable one first. Code running in the
// executable view meanwhile finds the same bytes; the writable one is not written meanwhile
// (the range is shared, so nothing writes it before a hook, and hooks wait for the lock).
bool mapOver(Range& r, Copy& copy) {
  bool executable = mapCopy(copy, r.bytes, PROT_READ | PROT_EXEC, r.views.executable);
  if (!executable || !mapCopy(copy, r.bytes, PROT_READ | PROT_WRITE, r.views.writable)) {
    if (executable && secondView(r.views.writable, r.bytes, r.views.executable))  // back
      mprotect(r.views.executable, r.bytes, PROT_READ | PROT_EXEC);
    discard(copy, r.bytes);
    return false;
  }
  closeFile(r.file);
  r.file = copy.file;
  copy = Copy{};
  return true;
}

bool makeOwn(Range& r) {
  if (!r.shared)
    return true;
  Copy copy = copyRange(r);
  r.shared = !isCopy(copy) || !mapOver(r, copy);
  return !r.shared;
}

// No memory for the child's copy: every writable chunk is flagged executable in its
// sentinel, in the memory that both processes share, so that each process's allocator
// calls a hook, which copies, before it writes here again.
void flagChunksExecutable(Range& r) {
  unsigned long pageSize = state.slotBytes / kSlotPages;
  for (unsigned long slot = 0; slot < r.slots; ++slot) {
    if (r.chunkPages[slot] == 0)
      continue;
    unsigned char* end = r.views.writable + slot * state.slotBytes + r.chunkPages[slot] * pageSize;
    reinterpret_cast<ferrite::CodeList*>(end - offsetof(ferrite::CodeList, codeArea))->execFlag =
        true;
  }
  r.writableChunks = 0;
  r.shared = true;
}

// fork() waits for the lock, so no hook runs while the ranges are noted or copied.
void prepareFork() {
  pthread_mutex_lock(&state.lock);
  for (int i = 0; i < state.published; ++i) {
    Range& r = state.ranges[i];
    if (r.writableChunks == 0) {
      r.shared = true;
      continue;
    }
    r.childCopy = copyRange(r);
    if (!isCopy(r.childCopy))
      flagChunksExecutable(r);
  }
}

void parentAfterFork() {
  for (int i = 0; i < state.published; ++i) {
    Range& r = state.ranges[i];
    discard(r.childCopy, r.bytes);
  }
  pthread_mutex_unlock(&state.lock);
}

// The child is the only thread here: nothing runs or writes code while its views change.
// If the copy cannot be mapped, the child's allocator cannot be kept from writing into
// memory the parent uses: that is the end.
void childAfterFork() {
  for (int i = 0; i < state.published; ++i) {
    Range& r = state.ranges[i];
    if (isCopy(r.childCopy) && !mapOver(r, r.childCopy))
      hostsupport::fail("cannot map the child's copy of code memory");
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
  r.chunkPages = static_cast<std::uint32_t*>(std::calloc(slots, sizeof *r.chunkPages));
  if (!r.used || !r.chunkPages || !mapViews(r)) {
    std::free(r.used);
    std::free(r.chunkPages);
    r = Range{};
    return false;
  }
  state.reservedSlots += slots;
  __atomic_store_n(&state.published, state.published + 1, __ATOMIC_RELEASE);
  return true;
}

void* takeSlots(Range& r, unsigned long first, unsigned long nbytes) {
  if (!makeOwn(r))
    return nullptr;
  markSlots(r, first, slotsFor(nbytes), true);
  r.chunkPages[first] = static_cast<std::uint32_t>(nbytes / (state.slotBytes / kSlotPages));
  ++r.writableChunks;
  return r.views.writable + first * state.slotBytes;
}

}  // namespace

unsigned long hostsupport::copiedBytes() {
  Locked locked(state.lock);
  return state.copiedBytes;
}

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
  unsigned long count = slotsFor(nbytes);
  for (int i = 0; i < state.published; ++i) {
    unsigned long first = findFreeRun(state.ranges[i], count);
    if (first != kNoRun)
      return takeSlots(state.ranges[i], first, nbytes);
  }
  if (!reserveRange(count))
    return nullptr;
  return takeSlots(state.ranges[state.published - 1], 0, nbytes);
}

// The slots' memory goes back to the system (both views then read zeros there) unless
// another process shares it; if it cannot, the slots are reused as they are.
void CodeAlloc::freeCodeChunk(void* addr, unsigned long nbytes) {
  Locked locked(state.lock);
  Range& r = rangeHolding(addr);
  unsigned long count = slotsFor(nbytes);
  if (!r.shared)
    madvise(addr, count * state.slotBytes, MADV_REMOVE);  // needs no descriptor
  unsigned long first = (static_cast<unsigned char*>(addr) - r.views.writable) / state.slotBytes;
  markSlots(r, first, count, false);
  r.chunkPages[first] = 0;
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

// Freed next and not written before: memory shared with another process stays as it is.
void CodeAlloc::markCodeChunkWriteToFree(void* addr, unsigned long) {
  Locked locked(state.lock);
  ++rangeHolding(addr).writableChunks;
}

}  // namespace ferrite

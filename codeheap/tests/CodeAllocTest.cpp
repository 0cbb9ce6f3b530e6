// SPDX-License-Identifier: MIT
// Positions, list orders and hook sequences of the allocator over a recording host.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "CodeAlloc.h"
#include "HeapCheck.h"
#include "RecordingHost.h"

using ferrite::CodeAlloc;
using ferrite::CodeList;
using recording::Call;
using recording::Hook;
using recording::kChunkSize;

namespace {

constexpr unsigned long kFreshCode = kChunkSize - 80;

unsigned char* bytes(CodeList* b) {
  return reinterpret_cast<unsigned char*>(b);
}
CodeList* header(unsigned char* start) {
  return CodeAlloc::getBlock(start, nullptr);
}

struct Held {
  unsigned char* start;
  unsigned char* end;
};

class CodeAllocTest : public ::testing::Test {
 protected:
  void SetUp() override { recording::clear(); }
  void TearDown() override {
    recording::strictProtection = false;
    recording::refuseChunks = false;
    EXPECT_EQ(recording::hookErrors, std::vector<std::string>{});
  }

  Held alloc(unsigned long limit) {
    Held area;
    heap.alloc(area.start, area.end, limit);
    return area;
  }
  unsigned char* chunkStart(CodeList* sentinel) { return bytes(heap.firstBlock(sentinel)); }
  std::vector<CodeList*> available() {
    std::vector<CodeList*> blocks;
    for (CodeList* b = heap.availableList; b; b = b->next)
      blocks.push_back(b);
    return blocks;
  }
  std::string check(const std::vector<Area>& held) { return checkHeap(heap, held); }

  CodeAlloc heap;
};

TEST_F(CodeAllocTest, NewAllocatorHoldsNothingUntilTheFirstAlloc) {
  EXPECT_EQ(heap.size(), 0u);
  EXPECT_EQ(heap.pageSize, 4096u);
  EXPECT_EQ(heap.chunkSize, kChunkSize);
  EXPECT_TRUE(recording::calls.empty());

  Held whole = alloc(0);
  ASSERT_EQ(recording::calls.size(), 1u);
  unsigned char* chunk = static_cast<unsigned char*>(recording::calls[0].addr);
  EXPECT_EQ(recording::calls[0], (Call{Hook::AllocChunk, chunk, kChunkSize}));
  EXPECT_EQ(whole.start, chunk + 40);
  EXPECT_EQ(whole.end, chunk + kChunkSize - 40);
  EXPECT_EQ(heap.size(), kChunkSize);
  EXPECT_EQ(heap.availableList, nullptr);
  EXPECT_EQ(check({{whole.start, whole.end}}), "");
}

// Each case first cuts the fresh block down to `headCode` bytes (by handing out its top),
// then allocates with `limit`.
struct SplitCase {
  unsigned long headCode;
  unsigned long limit;
  unsigned long handedOut;   // code bytes handed out
  unsigned long leftListed;  // code bytes of the head afterwards, 0 when taken whole
};

std::ostream& operator<<(std::ostream& out, const SplitCase& c) {
  return out << "head " << c.headCode << ", limit " << c.limit;
}

class SplitTest : public CodeAllocTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitTest, HandsOutTheTopOfTheHeadBlock) {
  const SplitCase& c = GetParam();
  std::vector<Area> held;
  heap.addMem();
  if (c.headCode != kFreshCode) {
    Held top = alloc(kFreshCode - c.headCode - 40);
    held.push_back({top.start, top.end});
  }
  CodeList* head = heap.availableList;
  ASSERT_EQ(codeSize(head), c.headCode);
  unsigned char* headEnd = bytes(head->upperBlock);

  Held got = alloc(c.limit);
  held.push_back({got.start, got.end});
  EXPECT_EQ(got.end, headEnd);
  EXPECT_EQ(got.end - got.start, static_cast<long>(c.handedOut));
  if (c.leftListed) {
    EXPECT_EQ(heap.availableList, head);
    EXPECT_EQ(codeSize(head), c.leftListed);
    EXPECT_EQ(bytes(head->upperBlock), got.start - 40);
  } else {
    EXPECT_EQ(got.start, head->codeArea);
    EXPECT_EQ(heap.availableList, nullptr);
  }
  EXPECT_EQ(check(held), "");
}

INSTANTIATE_TEST_SUITE_P(Limits, SplitTest,
                         ::testing::Values(SplitCase{kFreshCode, 1000, 1000, kFreshCode - 1040},
                                           SplitCase{kFreshCode, 1001, 1008, kFreshCode - 1048},
                                           SplitCase{kFreshCode, 1, 104, kFreshCode - 144},
                                           SplitCase{200, 150, 32, 128},  // 72-byte carve
                                           SplitCase{200, 1, 32, 128}, SplitCase{256, 144, 144, 72},
                                           SplitCase{256, 136, 136, 80},
                                           SplitCase{240, 136, 32, 168},
                                           SplitCase{200, 200, 200, 0},
                                           SplitCase{200, 5000, 200, 0},
                                           SplitCase{200, 0, 200, 0}));

// allocAtLeast over a list of three free blocks, head first: 200, 400 and 2000 code bytes, the
// first two in the newer chunk and the last in the older one, blocks in use around them.
class AtLeastTest : public CodeAllocTest {
 protected:
  void SetUp() override {
    CodeAllocTest::SetUp();
    heap.addMem();
    Held older = alloc(0);
    CodeList* last = cutFree(older, 2000);
    heap.addMem();
    Held newer = alloc(0);
    CodeList* middle = cutFree(newer, 400);
    CodeList* head = cutFree(newer, 200);
    held.push_back({older.start, older.end});
    held.push_back({newer.start, newer.end});
    blocks = {head, middle, last};
    ASSERT_EQ(available(), blocks);
  }
  // Gives back `code` bytes from a little above the start of an area in use; the part
  // below stays held and the area keeps the part above.
  CodeList* cutFree(Held& area, unsigned long code) {
    CodeList* list = nullptr;
    unsigned char* gapStart = area.start + 104;
    unsigned char* gapEnd = gapStart + code + 80;
    heap.addRemainder(list, area.start, area.end, gapStart, gapEnd);
    held.push_back({area.start, gapStart});
    area.start = gapEnd;
    return header(gapStart + 40);
  }
  std::vector<CodeList*> blocks;
  std::vector<Area> held;
};

struct AtLeastCase {
  unsigned long size;
  int taken;                // index in the list, -1 for a new chunk
  unsigned long handedOut;  // code bytes handed out
  bool cut;                 // the taken block keeps its lower part listed
};

std::ostream& operator<<(std::ostream& out, const AtLeastCase& c) {
  return out << "size " << c.size;
}

class AtLeastCaseTest : public AtLeastTest, public ::testing::WithParamInterface<AtLeastCase> {};

TEST_P(AtLeastCaseTest, TakesTheFirstBlockThatHoldsTheSize) {
  const AtLeastCase& c = GetParam();
  Held got;
  ASSERT_TRUE(heap.allocAtLeast(got.start, got.end, c.size));
  held.push_back({got.start, got.end});
  EXPECT_EQ(static_cast<unsigned long>(got.end - got.start), c.handedOut);
  std::vector<CodeList*> rest = blocks;
  if (c.taken < 0) {
    EXPECT_EQ(heap.size(), 3 * kChunkSize);
    EXPECT_EQ(got.end, bytes(heap.chunkList));  // cut from the top of the new chunk
    if (c.cut)
      rest.insert(rest.begin(), heap.firstBlock(heap.chunkList));
  } else {
    CodeList* taken = blocks[c.taken];
    EXPECT_EQ(bytes(taken->upperBlock) == got.start - 40, c.cut);
    if (!c.cut) {
      EXPECT_EQ(got.start, taken->codeArea);
      rest.erase(rest.begin() + c.taken);
    }
  }
  EXPECT_EQ(available(), rest);
  EXPECT_EQ(check(held), "");
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, AtLeastCaseTest,
    ::testing::Values(AtLeastCase{0, 0, 200, false},      // raised to 104; 200 < 104 + 112
                      AtLeastCase{88, 0, 200, false},     // the same
                      AtLeastCase{200, 0, 200, false},    // exactly the head
                      AtLeastCase{201, 1, 208, true},     // rounded to 208, cut
                      AtLeastCase{288, 1, 288, true},     // leaves 72 code bytes below
                      AtLeastCase{289, 1, 400, false},    // would leave too little: whole
                      AtLeastCase{400, 1, 400, false},    // from the middle of the list
                      AtLeastCase{401, 2, 408, true},     // skips two blocks
                      AtLeastCase{1889, 2, 2000, false},  // the end of the list, whole
                      AtLeastCase{2001, -1, 2008, true},  // nothing fits: a new chunk
                      AtLeastCase{kFreshCode, -1, kFreshCode, false}));

TEST_F(AtLeastTest, RefusesOnlyWhatNoChunkCanHoldAndChangesNothing) {
  recording::clear();
  for (unsigned long size : {0xfffffffful * 4096 - 79, ~0ul - 6, ~0ul}) {
    Held got = {nullptr, nullptr};
    EXPECT_FALSE(heap.allocAtLeast(got.start, got.end, size)) << size;
    EXPECT_EQ(got.start, nullptr);
  }
  EXPECT_EQ(recording::calls, std::vector<Call>{});
  EXPECT_EQ(available(), blocks);
  EXPECT_EQ(heap.size(), 2 * kChunkSize);
}

TEST_F(CodeAllocTest, WithoutAChunkFromTheHostNothingChanges) {
  Held kept = alloc(200);
  std::vector<CodeList*> listed = available();
  recording::refuseChunks = true;
  recording::clear();
  Held none = {nullptr, nullptr};
  EXPECT_FALSE(heap.allocAtLeast(none.start, none.end, kFreshCode));  // no listed block holds it
  EXPECT_FALSE(heap.allocAtLeast(none.start, none.end, 2 * kChunkSize));
  heap.addMem();
  EXPECT_EQ(available(), listed);
  EXPECT_EQ(heap.size(), kChunkSize);
  Held rest = alloc(0);  // the listed rest of the chunk; then nothing is left
  none = alloc(0);
  EXPECT_EQ(none.start, nullptr);
  EXPECT_EQ(none.end, nullptr);
  EXPECT_EQ(recording::calls, std::vector<Call>{});
  EXPECT_EQ(check({{kept.start, kept.end}, {rest.start, rest.end}}), "");
}

// Requests above what a chunk of 16 pages holds, next to an ordinary chunk whose free block
// must stay as it is.
struct LargeCase {
  const char* name;
  unsigned long size;
  unsigned long chunkBytes;  // the fewest pages holding the size and two headers
};

class LargeBlockTest : public CodeAllocTest, public ::testing::WithParamInterface<LargeCase> {};

TEST_P(LargeBlockTest, GetsAChunkOfItsOwnGivenBackAsSoonAsItIsFree) {
  const LargeCase& c = GetParam();
  heap.addMem();
  heap.markAllExec();
  CodeList* ordinary = heap.availableList;
  for (int round = 0; round < 2; ++round) {  // freed, then asked for again
    recording::clear();
    Held got;
    ASSERT_TRUE(heap.allocAtLeast(got.start, got.end, c.size));
    ASSERT_EQ(recording::calls.size(), 1u);
    unsigned char* chunk = static_cast<unsigned char*>(recording::calls[0].addr);
    EXPECT_EQ(recording::calls[0], (Call{Hook::AllocChunk, chunk, c.chunkBytes}));
    EXPECT_EQ(got.start, chunk + 40);
    EXPECT_EQ(got.end, chunk + c.chunkBytes - 40);
    EXPECT_EQ(bytes(heap.firstBlock(heap.chunkList)), chunk);
    EXPECT_EQ(available(), std::vector<CodeList*>{ordinary});
    EXPECT_EQ(heap.size(), kChunkSize + c.chunkBytes);
    EXPECT_EQ(check({{got.start, got.end}}), "");

    heap.markAllExec();
    heap.free(got.start, nullptr);
    std::vector<Call> expected = {{Hook::AllocChunk, chunk, c.chunkBytes},
                                  {Hook::MarkExec, chunk, c.chunkBytes},
                                  {Hook::MarkWrite, chunk, c.chunkBytes},
                                  {Hook::FreeChunk, chunk, c.chunkBytes}};
    EXPECT_EQ(recording::calls, expected);
    EXPECT_EQ(heap.size(), kChunkSize);
    EXPECT_EQ(check({}), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, LargeBlockTest,
    ::testing::Values(LargeCase{"OneByteOverAChunk", kFreshCode + 1, 17 * 4096},
                      LargeCase{"SeventeenPagesExactly", 17 * 4096 - 80, 17 * 4096},
                      LargeCase{"ThreeChunksWorth", 3 * kChunkSize, 49 * 4096},
                      LargeCase{"PcreLargest", 330791, 81 * 4096}),
    [](const ::testing::TestParamInfo<LargeCase>& info) { return info.param.name; });

// Taking a large chunk off the middle of the chunk list rewrites the sentinel before it, in
// the newer chunk: with executable chunks read-only, that chunk is write-enabled too.
TEST_F(CodeAllocTest, GivingBackALargeChunkWriteEnablesItsChunkListNeighbour) {
  recording::strictProtection = true;
  Held older, newer;
  ASSERT_TRUE(heap.allocAtLeast(older.start, older.end, 2 * kChunkSize));
  ASSERT_TRUE(heap.allocAtLeast(newer.start, newer.end, 3 * kChunkSize));
  heap.markAllExec();
  recording::clear();
  heap.free(older.start, nullptr);
  unsigned long olderBytes = 33 * 4096;
  EXPECT_EQ(recording::calls, (std::vector<Call>{{Hook::MarkWrite, older.start - 40, olderBytes},
                                                 {Hook::MarkWrite, newer.start - 40, 49 * 4096},
                                                 {Hook::FreeChunk, older.start - 40, olderBytes}}));
  EXPECT_EQ(check({{newer.start, newer.end}}), "");
}

// The unused rest of a large block serves other requests; the chunk goes back to the host
// with the last of its blocks.
TEST_F(CodeAllocTest, TheRestOfALargeBlockServesOthersUntilTheChunkIsFree) {
  Held large;
  ASSERT_TRUE(heap.allocAtLeast(large.start, large.end, 3 * kChunkSize));
  unsigned long chunkBytes = heap.size();
  CodeList* code = nullptr;
  heap.addRemainder(code, large.start, large.start + 1000);  // the block's end from its header
  ASSERT_EQ(available().size(), 1u);
  EXPECT_EQ(available()[0], header(large.start + 1040));
  EXPECT_EQ(codeSize(available()[0]), chunkBytes - 80 - 1040);

  Held small = alloc(500);
  EXPECT_EQ(header(small.start)->sentinel, heap.chunkList);
  EXPECT_EQ(check({{large.start, large.start + 1000}, {small.start, small.end}}), "");
  heap.freeAll(code);
  EXPECT_EQ(heap.size(), chunkBytes);
  EXPECT_EQ(check({{small.start, small.end}}), "");
  heap.free(small.start, nullptr);
  EXPECT_EQ(heap.size(), 0u);
  EXPECT_EQ(heap.chunkList, nullptr);
  EXPECT_EQ(heap.availableList, nullptr);
  EXPECT_EQ(recording::calls.back().hook, Hook::FreeChunk);
}

// Taking the last block off the list rewrites its predecessor, in the other chunk: that chunk
// is write-enabled too, after the chunk handed out from.
TEST_F(AtLeastTest, WriteEnablesTheChunksItWrites) {
  recording::strictProtection = true;  // executable chunks become read-only
  heap.markAllExec();
  recording::clear();
  Held got;
  ASSERT_TRUE(heap.allocAtLeast(got.start, got.end, 1900));
  CodeList* older = blocks[2]->sentinel;
  CodeList* newer = blocks[0]->sentinel;
  EXPECT_EQ(recording::calls,
            (std::vector<Call>{{Hook::MarkWrite, bytes(heap.firstBlock(older)), kChunkSize},
                               {Hook::MarkWrite, bytes(heap.firstBlock(newer)), kChunkSize}}));
  held.push_back({got.start, got.end});
  EXPECT_EQ(check(held), "");
}

// With executable chunks read-only, giving memory back write-enables the block's chunk and,
// when a merge takes a free neighbour off the middle of the list, the chunk of the block
// before it there; no other chunk.
TEST_F(AtLeastTest, GivingBackWriteEnablesTheChunksItWrites) {
  recording::strictProtection = true;
  std::vector<unsigned char*> olderChunk = {bytes(heap.firstBlock(blocks[2]->sentinel))};
  std::vector<unsigned char*> bothChunks = {olderChunk[0],
                                            bytes(heap.firstBlock(blocks[0]->sentinel))};
  auto writesSinceMarking = [&]() {
    std::vector<unsigned char*> chunks;
    for (const Call& call : recording::calls) {
      EXPECT_EQ(call.hook, Hook::MarkWrite);
      chunks.push_back(static_cast<unsigned char*>(call.addr));
    }
    heap.markAllExec();
    recording::clear();
    return chunks;
  };
  heap.markAllExec();
  recording::clear();

  Area below = held[0];  // merges with the older chunk's free block, which follows `middle`
  heap.free(below.start, below.end);
  EXPECT_EQ(writesSinceMarking(), bothChunks);

  Area rest = held[3];  // the rest of the older chunk
  CodeList* list = nullptr;
  heap.addRemainder(list, rest.start, rest.end, rest.start, rest.start);  // listed whole
  EXPECT_EQ(writesSinceMarking(), olderChunk);
  heap.freeAll(list);
  EXPECT_EQ(writesSinceMarking(), olderChunk);
  EXPECT_EQ(check({held[1], held[2], held[4]}), "");
}

TEST_F(CodeAllocTest, LargeLimitTakesTheWholeHeadEvenWithALargerBlockBehind) {
  heap.addMem();
  heap.addMem();
  Held top = alloc(kFreshCode - 240);  // leaves the head with 200 code bytes
  CodeList* behind = heap.availableList->next;
  ASSERT_EQ(codeSize(behind), kFreshCode);
  Held got = alloc(1000);
  EXPECT_EQ(got.end - got.start, 200);
  EXPECT_EQ(heap.availableList, behind);
  EXPECT_EQ(check({{top.start, top.end}, {got.start, got.end}}), "");
}

// Three 1,000-byte areas from the top of a fresh chunk: `high` under the sentinel, `mid`
// below it, `low` below that, then the free first block.
class ThreeAreasTest : public CodeAllocTest {
 protected:
  void SetUp() override {
    CodeAllocTest::SetUp();
    high = alloc(1000);
    mid = alloc(1000);
    low = alloc(1000);
    first = heap.availableList;
  }
  Held high, mid, low;
  CodeList* first;
};

struct SmallFreeCase {
  unsigned long code;
  bool listed;
  unsigned long fragmented;
};

std::ostream& operator<<(std::ostream& out, const SmallFreeCase& c) {
  return out << c.code << " code bytes";
}

class SmallFreeBlockTest : public ThreeAreasTest,
                           public ::testing::WithParamInterface<SmallFreeCase> {};

TEST_P(SmallFreeBlockTest, WaitsUnlistedUntilANeighbourMerges) {
  const SmallFreeCase& c = GetParam();
  CodeList* list = nullptr;
  // Keep `code` bytes of `mid` and give the rest back; then take the rest again, so that
  // both neighbours of the small block are in use.
  heap.addRemainder(list, mid.start, mid.end, mid.start + c.code, mid.end);
  Held rest = alloc(0);
  ASSERT_EQ(rest.start, mid.start + c.code + 40);
  ASSERT_EQ(CodeAlloc::removeBlock(list), header(mid.start));

  heap.free(mid.start, mid.start + c.code);
  CodeList* small = header(mid.start);
  EXPECT_TRUE(small->freeFlag);
  EXPECT_EQ(heap.availableList == small, c.listed);
  EXPECT_EQ(check({{high.start, high.end}, {low.start, low.end}, {rest.start, rest.end}}), "");
  heap.logStats();
  unsigned long freeBytes = kFreshCode + 40 - 3 * 1040 + c.code + 40;
  EXPECT_EQ(recording::logLines.back(), "code-heap: 64k free " +
                                            std::to_string((freeBytes + 512) >> 10) +
                                            "k fragmented " + std::to_string(c.fragmented) + "\n");

  heap.free(rest.start, rest.end);
  EXPECT_EQ(codeSize(small), 1000u);
  EXPECT_EQ(available(), (std::vector<CodeList*>{small, first}));
  EXPECT_EQ(check({{high.start, high.end}, {low.start, low.end}}), "");
}

INSTANTIATE_TEST_SUITE_P(Sizes, SmallFreeBlockTest,
                         ::testing::Values(SmallFreeCase{24, false, 64},
                                           SmallFreeCase{32, true, 0}));

TEST_F(CodeAllocTest, FreeingEveryAreaLeavesOneBlockSpanningTheChunk) {
  std::vector<Held> areas;
  for (unsigned long limit : {0ul, 104ul, 500ul, 2000ul, 7ul, 30000ul}) {
    heap.reset();
    areas.clear();
    for (int i = 0; i < 6; ++i)
      areas.push_back(alloc(limit ? limit * (i + 1) : 0));
    if (limit == 0) {
      ASSERT_EQ(heap.size(), 6 * kChunkSize);  // each takes a whole fresh chunk
    }
    for (size_t i : {3u, 0u, 5u, 1u, 4u, 2u})
      heap.free(areas[i].start, areas[i].end);
    EXPECT_EQ(check({}), "");
    for (CodeList* b = heap.availableList; b; b = b->next)
      EXPECT_EQ(codeSize(b), kFreshCode);
    EXPECT_EQ(available().size(), heap.size() / kChunkSize);
  }
}

TEST_F(CodeAllocTest, ResetAndDestructionReturnEveryChunkNewestFirst) {
  heap.reset();
  EXPECT_TRUE(recording::calls.empty());
  { CodeAlloc empty; }
  EXPECT_TRUE(recording::calls.empty());

  heap.addMem();
  void* older = recording::calls.back().addr;
  heap.addMem();
  void* newer = recording::calls.back().addr;
  heap.markChunkExec(heap.chunkList->next);  // the older chunk
  recording::clear();
  heap.reset();
  EXPECT_EQ(recording::calls, (std::vector<Call>{{Hook::FreeChunk, newer, kChunkSize},
                                                 {Hook::MarkWrite, older, kChunkSize},
                                                 {Hook::FreeChunk, older, kChunkSize}}));
  EXPECT_EQ(heap.size(), 0u);
  EXPECT_EQ(heap.chunkList, nullptr);
  EXPECT_EQ(heap.availableList, nullptr);

  Held again = alloc(0);
  EXPECT_EQ(check({{again.start, again.end}}), "");
  {
    CodeAlloc other;
    other.addMem();
    other.markAllExec();
    recording::clear();
  }
  ASSERT_EQ(recording::calls.size(), 2u);
  EXPECT_EQ(recording::calls[0].hook, Hook::MarkWrite);
  EXPECT_EQ(recording::calls[1].hook, Hook::FreeChunk);
}

// addRemainder on a block [s, s + 1000) handed out between two blocks in use (`mid`).
struct RemainderCase {
  const char* name;
  long gapStart, gapEnd;  // relative to s
  // Expected code list, head first, as code areas relative to s.
  std::vector<std::pair<long, long>> list;
  // Expected free blocks of the range as code areas relative to s.
  std::vector<std::pair<long, long>> freed;
};

std::ostream& operator<<(std::ostream& out, const RemainderCase& c) {
  return out << "gap [" << c.gapStart << ", " << c.gapEnd << ")";
}

class RemainderTest : public ThreeAreasTest, public ::testing::WithParamInterface<RemainderCase> {};

TEST_P(RemainderTest, GivesBackTheGapAndListsTheCode) {
  const RemainderCase& c = GetParam();
  unsigned char* s = mid.start;
  CodeList* list = nullptr;
  heap.addRemainder(list, s, mid.end, s + c.gapStart, s + c.gapEnd);

  std::vector<std::pair<long, long>> listed;
  std::vector<Area> held = {{high.start, high.end}, {low.start, low.end}};
  for (CodeList* b = list; b; b = b->next) {
    listed.push_back({b->codeArea - s, bytes(b->upperBlock) - s});
    held.push_back({b->codeArea, bytes(b->upperBlock)});
  }
  EXPECT_EQ(listed, c.list);
  std::vector<std::pair<long, long>> freed;
  for (CodeList* b = header(high.start)->lowerBlock; b != header(low.start); b = b->lowerBlock) {
    if (b->freeFlag)
      freed.insert(freed.begin(), {b->codeArea - s, bytes(b->upperBlock) - s});
  }
  EXPECT_EQ(freed, c.freed);
  EXPECT_EQ(check(held), "");

  // Everything comes back as the one block it was.
  heap.freeAll(list);
  EXPECT_EQ(list, nullptr);
  CodeList* whole = header(s);
  EXPECT_TRUE(whole->freeFlag);
  EXPECT_EQ(whole->upperBlock, header(high.start));
  EXPECT_EQ(available().front(), whole);
  EXPECT_EQ(check({{high.start, high.end}, {low.start, low.end}}), "");
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, RemainderTest,
    ::testing::Values(RemainderCase{"middle", 100, 900, {{0, 104}, {896, 1000}}, {{144, 856}}},
                      RemainderCase{"middle_unaligned", 3, 997, {{0, 8}, {992, 1000}}, {{48, 952}}},
                      RemainderCase{"start", 0, 800, {{800, 1000}}, {{0, 760}}},
                      RemainderCase{"end", 200, 1000, {{0, 200}}, {{240, 1000}}},
                      RemainderCase{"whole", 0, 1000, {}, {{0, 1000}}},
                      RemainderCase{"too_small", 400, 544, {{0, 1000}}, {}},
                      RemainderCase{"just_enough", 400, 552, {{0, 400}, {552, 1000}}, {{440, 512}}},
                      RemainderCase{"vanishing", 401, 407, {{0, 1000}}, {}}),
    [](const ::testing::TestParamInfo<RemainderCase>& info) { return info.param.name; });

TEST_F(ThreeAreasTest, StartGapMergesWithAFreeLowerNeighbour) {
  heap.free(low.start, low.end);
  CodeList* list = nullptr;
  heap.addRemainder(list, mid.start, mid.end, mid.start, mid.start + 800);
  EXPECT_EQ(list, header(mid.start + 800));
  EXPECT_EQ(list->next, nullptr);
  EXPECT_EQ(first->upperBlock, list);
  EXPECT_EQ(available(), (std::vector<CodeList*>{first}));
  EXPECT_EQ(check({{high.start, high.end}, {list->codeArea, mid.end}}), "");
}

TEST_F(ThreeAreasTest, EndGapMergesWithAFreeUpperNeighbourAndIsMarkedWithItsList) {
  heap.free(high.start, high.end);
  CodeList* list = nullptr;
  heap.addRemainder(list, mid.start, mid.end, mid.start + 200, mid.end);
  CodeList* rest = header(mid.start + 240);
  EXPECT_EQ(list, header(mid.start));
  EXPECT_EQ(header(mid.start)->upperBlock, rest);
  EXPECT_EQ(bytes(rest->upperBlock), mid.end + 1040);  // the sentinel
  EXPECT_EQ(available(), (std::vector<CodeList*>{rest, first}));
  EXPECT_EQ(check({{low.start, low.end}, {mid.start, mid.start + 200}}), "");

  heap.markExec(list);
  EXPECT_EQ(recording::calls.back().hook, Hook::MarkExec);
  heap.freeAll(list);
  EXPECT_EQ(check({{low.start, low.end}}), "");
}

TEST_F(CodeAllocTest, ListOperations) {
  CodeList* list = nullptr;
  EXPECT_EQ(CodeAlloc::removeBlock(list), nullptr);
  heap.freeAll(list);
  EXPECT_EQ(list, nullptr);
  EXPECT_TRUE(recording::calls.empty());

  Held a = alloc(200);
  Held b = alloc(200);
  CodeAlloc::add(list, a.start, a.end);
  CodeAlloc::addBlock(list, header(b.start));
  EXPECT_EQ(list, header(b.start));
  EXPECT_EQ(list->next, header(a.start));
  EXPECT_FALSE(list->freeFlag);
  CodeAlloc::flushICache(list);
  CodeAlloc::flushICache(a.start, 200);
  EXPECT_EQ(CodeAlloc::removeBlock(list), header(b.start));
  EXPECT_EQ(header(b.start)->next, nullptr);
  CodeList* last = CodeAlloc::removeBlock(list);
  EXPECT_EQ(last, header(a.start));
  EXPECT_EQ(last->next, nullptr);
  EXPECT_EQ(list, nullptr);
}

TEST_F(CodeAllocTest, StatisticsLines) {
  heap.logStats();
  heap.addMem();
  heap.logStats();
  Held whole = alloc(0);
  heap.logStats();
  EXPECT_EQ(recording::logLines, (std::vector<std::string>{
                                     "code-heap: 0k free 0k fragmented 0\n",
                                     "code-heap: 64k free 64k fragmented 0\n",
                                     "code-heap: 64k free 0k fragmented 0\n",
                                 }));
  EXPECT_EQ(check({{whole.start, whole.end}}), "");
}

// Two chunks, each with one area on its own code list.
class TwoChunksTest : public CodeAllocTest {
 protected:
  void SetUp() override {
    CodeAllocTest::SetUp();
    Held a = alloc(0);
    Held b = alloc(0);
    CodeAlloc::add(older, a.start, a.end);
    CodeAlloc::add(newer, b.start, b.end);
    olderChunk = bytes(heap.firstBlock(older->sentinel));
    newerChunk = bytes(heap.firstBlock(newer->sentinel));
    recording::clear();
  }
  std::vector<Call> exec(unsigned char* chunk) { return {{Hook::MarkExec, chunk, kChunkSize}}; }
  std::vector<Call> write(unsigned char* chunk) { return {{Hook::MarkWrite, chunk, kChunkSize}}; }
  std::vector<Call> calls() {
    std::vector<Call> made = recording::calls;
    recording::clear();
    return made;
  }
  CodeList* older = nullptr;
  CodeList* newer = nullptr;
  unsigned char* olderChunk;
  unsigned char* newerChunk;
};

TEST_F(TwoChunksTest, MarkingCallsOncePerChunkThatChangesState) {
  CodeList* empty = nullptr;
  heap.markExec(empty);
  EXPECT_EQ(calls(), std::vector<Call>{});

  heap.markChunkExec(older->sentinel);
  EXPECT_EQ(calls(), exec(olderChunk));
  heap.markChunkExec(older->sentinel);
  EXPECT_EQ(calls(), std::vector<Call>{});

  CodeList* both = nullptr;
  CodeAlloc::addBlock(both, CodeAlloc::removeBlock(older));
  CodeAlloc::addBlock(both, CodeAlloc::removeBlock(newer));
  heap.markExec(both);
  EXPECT_EQ(calls(), exec(newerChunk));
  heap.markAllExec();
  EXPECT_EQ(calls(), std::vector<Call>{});

  heap.markWrite(both);
  std::vector<Call> writes = calls();
  EXPECT_EQ(writes.size(), 2u);
  heap.markAllWrite();
  EXPECT_EQ(calls(), std::vector<Call>{});
  heap.markAllExec();
  EXPECT_EQ(calls().size(), 2u);
  heap.markAllWrite();
  EXPECT_EQ(calls().size(), 2u);
  heap.freeAll(both);
}

TEST_F(TwoChunksTest, AllocMakesOnlyItsChunkWritable) {
  heap.freeAll(newer);
  heap.markAllExec();
  calls();
  Held a = alloc(1000);
  Held b = alloc(1000);
  EXPECT_EQ(calls(), write(newerChunk));  // two allocs from it, one call
  heap.markAllExec();
  EXPECT_EQ(calls(), exec(newerChunk));
  EXPECT_EQ(
      check({{a.start, a.end}, {b.start, b.end}, {older->codeArea, bytes(older->upperBlock)}}), "");
  heap.freeAll(older);
}

// Frees after the chunk was marked executable (which make it writable again) leave the list
// in the same order as frees in a chunk that stayed writable.
TEST_F(TwoChunksTest, MergesInsideExecutableChunksKeepTheListOrder) {
  for (bool markedFirst : {false, true}) {
    heap.reset();
    recording::clear();
    std::vector<Held> areas;
    for (int i = 0; i < 6; ++i)
      areas.push_back(alloc(1000));
    if (markedFirst)
      heap.markAllExec();
    for (int i : {4, 2, 0})
      heap.free(areas[i].start, areas[i].end);
    CodeList* first = header(areas[5].start)->lowerBlock;
    ASSERT_EQ(available(), (std::vector<CodeList*>{header(areas[0].start), header(areas[2].start),
                                                   header(areas[4].start), first}));
    heap.free(areas[3].start, areas[3].end);  // merges down into 4's block, absorbs 2's
    EXPECT_EQ(available(),
              (std::vector<CodeList*>{header(areas[0].start), header(areas[4].start), first}));
    EXPECT_EQ(check({{areas[1].start, areas[1].end}, {areas[5].start, areas[5].end}}), "");
    heap.markAllWrite();
    EXPECT_EQ(check({{areas[1].start, areas[1].end}, {areas[5].start, areas[5].end}}), "");
  }
}

TEST_F(ThreeAreasTest, AFreeUpperNeighbourMissingFromTheListStopsTheProgram) {
  EXPECT_DEATH(
      {
        recording::echoLog = true;
        header(high.start)->freeFlag = true;  // as a double free could leave it
        heap.free(mid.start, mid.end);
      },
      "code-heap: free block 0x[0-9a-f]+ is not on the availability list");
}

}  // namespace

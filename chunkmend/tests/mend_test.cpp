// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "mend_in_memory.h"
#include "png_bytes.h"

namespace chunkmend_test {
namespace {

constexpr std::uint32_t kLargest = 499987;

const Bytes kIhdr = chunk("IHDR", Bytes("\0\0\0\1\0\0\0\1\x08\0\0\0\0", 13));
const Bytes kText = chunk("iTXt", Bytes("Comment\0\0\0\0\0a short comment", 27));
const Bytes kOtherText = chunk("iTXt", Bytes("Title\0\0\0\0\0second", 16));
const Bytes kHead = kSignature + kIhdr;
const Bytes kData = chunk("IDAT", Bytes("\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01", 10));

Bytes filler(std::size_t size) {
  Bytes bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>(i * 7 + (i >> 9));
  return bytes;
}

Bytes itxt_of_size(std::size_t size) {
  return chunk("iTXt", filler(size));
}

Bytes with_bad_crc(Bytes chunk_bytes) {
  chunk_bytes.back() = static_cast<char>(chunk_bytes.back() ^ 0x5a);
  return chunk_bytes;
}

struct Case {
  const char* name;
  Bytes input;
  Bytes expected;
};

std::vector<Case> cases() {
  const Bytes short_text = with_length(kText, 27 - 3);
  const Bytes big_text = itxt_of_size(kLargest);
  // Declared data and CRC fit, the CRC is wrong, and exactly enough bytes follow to
  // run the search to its bound; the next header starts right after them.
  const Bytes unmatched = with_bad_crc(chunk("iTXt", "abc")) + filler(kLargest - 3);
  return {
      {"ShortInput", kSignature.substr(0, 5), kSignature.substr(0, 5)},
      {"SignatureOnly", kSignature, kSignature},
      {"AnySignaturePasses", "NOTAPNG!" + kIhdr + iend(), "NOTAPNG!" + kIhdr + iend()},
      {"NothingAfterIend", kHead + iend() + "trailing", kHead + iend()},
      {"IendWithData", kHead + chunk("IEND", "xyz") + kIhdr, kHead + chunk("IEND", "xyz")},
      // Neither repaired (a bad CRC would make the search drop them) nor ending the run.
      {"CaseVariantsAreOrdinary",
       kHead + with_bad_crc(chunk("itxt", "abc")) + with_bad_crc(chunk("ITXT", "abc")) +
           chunk("iEND", "") + chunk("IENd", "") + iend() + "trailing",
       kHead + with_bad_crc(chunk("itxt", "abc")) + with_bad_crc(chunk("ITXT", "abc")) +
           chunk("iEND", "") + chunk("IENd", "") + iend()},
      {"CorrectTextUnchanged", kHead + kText + iend(), kHead + kText + iend()},
      {"LengthThreeShort", kHead + short_text + iend(), kHead + kText + iend()},
      {"LengthZero", kHead + with_length(kText, 0) + iend(), kHead + kText + iend()},
      {"TwoShortInARow", kHead + with_length(kText, 1) + with_length(kOtherText, 15) + iend(),
       kHead + kText + kOtherText + iend()},
      {"LargestCorrect", kHead + big_text + iend(), kHead + big_text + iend()},
      {"LargestSevenShort", kHead + with_length(big_text, kLargest - 7) + iend(),
       kHead + big_text + iend()},
      // Too large to hold: copied through as it stands, and the stream goes on.
      {"AboveLargestCopied", kHead + itxt_of_size(kLargest + 1) + kText + iend(),
       kHead + itxt_of_size(kLargest + 1) + kText + iend()},
      {"AboveLargestWrappingTotal", kHead + with_length(kText, 0xFFFFFFF6u) + kIhdr + iend(),
       kHead + with_length(kText, 0xFFFFFFF6u) + kIhdr + iend()},
      // Exhausted search: the chunk goes out as read, then the next header is read.
      {"SearchExhausted", kHead + unmatched + kText + iend(), kHead + unmatched + kText + iend()},
      // An iTXt chunk that input cuts short goes out as read, like any other chunk.
      {"BadCrcKeepsImageData", kHead + with_bad_crc(kText) + kData + iend(),
       kHead + with_bad_crc(kText) + kData + iend()},
      {"TextCutAfterHeader", kHead + kText.substr(0, 8), kHead + kText.substr(0, 8)},
      {"TextCutInDeclaredData", kHead + kText + kOtherText.substr(0, 12),
       kHead + kText + kOtherText.substr(0, 12)},
      {"TextCutInCrc", kHead + kText.substr(0, 8 + 27 + 2), kHead + kText.substr(0, 8 + 27 + 2)},
      {"TextCutDuringSearch", kHead + with_length(kText, 10).substr(0, 8 + 10 + 4 + 5),
       kHead + with_length(kText, 10).substr(0, 8 + 10 + 4 + 5)},
      // So does a header that input cuts short, whatever its type would have been.
      {"OneHeaderByteWritten", kHead + kIhdr.substr(0, 1), kHead + kIhdr.substr(0, 1)},
      {"TextHeaderCutWritten", kHead + kText.substr(0, 7), kHead + kText.substr(0, 7)},
      {"TruncatedHeaderWritten", kHead + kIhdr.substr(0, 7), kHead + kIhdr.substr(0, 7)},
      {"TruncatedChunkCopied", kHead + kIhdr.substr(0, 15), kHead + kIhdr.substr(0, 15)},
      // Chunk totals wrap modulo 2^32.
      {"TotalWrapsToTwo", kHead + be32(0xFFFFFFF6u) + "IDAT" + kIhdr + iend(),
       kHead + be32(0xFFFFFFF6u) + "IDAT" + kIhdr + iend()},
      {"TotalWrapsToEleven", kHead + be32(0xFFFFFFFFu) + "IDAT" + "abc" + iend(),
       kHead + be32(0xFFFFFFFFu) + "IDAT" + "abc" + iend()},
      {"TotalWrapsBelowHeaderLow", kHead + be32(0xFFFFFFF4u) + "IDAT" + iend(),
       kHead + be32(0xFFFFFFF4u) + "IDAT" + iend()},
      {"TotalWrapsBelowHeaderHigh", kHead + be32(0xFFFFFFFCu) + "IDAT" + iend(),
       kHead + be32(0xFFFFFFFCu) + "IDAT" + iend()},
  };
}

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class MendCase : public testing::TestWithParam<Case> {};

TEST_P(MendCase, WritesExpectedStream) {
  const Bytes output = mend(GetParam().input);
  ASSERT_EQ(output.size(), GetParam().expected.size());
  EXPECT_TRUE(output == GetParam().expected);
}

// Reads that return only a few bytes split headers, data and CRCs anywhere.
TEST_P(MendCase, SameWhenReadInPieces) {
  for (std::size_t piece : {1, 6, 4099}) {
    const Bytes output = mend_in_pieces(GetParam().input, piece);
    ASSERT_EQ(output.size(), GetParam().expected.size()) << "pieces of " << piece;
    EXPECT_TRUE(output == GetParam().expected) << "pieces of " << piece;
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, MendCase, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(Mend, EmptyInputGivesEmptyOutput) {
  EXPECT_EQ(mend(""), "");
}

TEST(Mend, TakesFirstMatchingLengthEvenByChance) {
  // The CRC of the type and the first three data bytes stands right after them, so
  // length 3 matches before the true one; the rest is read as the next header.
  const Bytes prefix = "abc";
  const Bytes data = prefix + be32(crc_of("iTXt" + prefix)) + "more text";
  const Bytes damaged = with_length(chunk("iTXt", data), 0);
  const Bytes output = mend(kHead + damaged);
  EXPECT_TRUE(output.substr(kHead.size(), 4) == be32(3));
  EXPECT_TRUE(output.substr(kHead.size() + 4, 11) == damaged.substr(4, 11));
}

}  // namespace
}  // namespace chunkmend_test

// A small MacPaint writer for the sample, the tests and the benchmark: packs a one-bit
// bitmap (set bit = black, as MacPaint stores it) line by line with PackBits runs behind
// an all-zero 640-byte MacBinary + MacPaint header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace macwriter {

constexpr size_t kLineBytes = 72;
constexpr size_t kLines = 720;
constexpr size_t kHeaderBytes = 640;

using Bytes = std::vector<uint8_t>;

// A bitmap of kLines lines of kLineBytes bytes each; bit 7 of a byte is its leftmost pixel.
struct Bitmap {
  Bytes bits = Bytes(kLineBytes * kLines, 0);

  void set_black(size_t x, size_t y) {
    if (x < kLineBytes * 8 && y < kLines)
      bits[y * kLineBytes + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
  }
  const uint8_t* line(size_t y) const { return &bits[y * kLineBytes]; }
};

inline Bytes Header() {
  return Bytes(kHeaderBytes, 0);
}

// Repeat runs for stretches of 2 or more equal bytes, literal runs for the rest.
inline void PackLine(const uint8_t* line, size_t length, Bytes& out) {
  size_t i = 0;
  while (i < length) {
    size_t same = 1;
    while (i + same < length && same < 128 && line[i + same] == line[i])
      same++;
    if (same >= 2) {
      out.push_back(static_cast<uint8_t>(257 - same));  // -(same - 1) as a count byte
      out.push_back(line[i]);
      i += same;
      continue;
    }
    size_t literal = 1;
    while (i + literal < length && literal < 128 &&
           !(i + literal + 1 < length && line[i + literal] == line[i + literal + 1]))
      literal++;
    out.push_back(static_cast<uint8_t>(literal - 1));
    out.insert(out.end(), line + i, line + i + literal);
    i += literal;
  }
}

inline Bytes Encode(const Bitmap& bitmap) {
  Bytes document = Header();
  for (size_t y = 0; y < kLines; y++)
    PackLine(bitmap.line(y), kLineBytes, document);
  return document;
}

}  // namespace macwriter

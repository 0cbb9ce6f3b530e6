// SPDX-License-Identifier: MIT
// A small MacPaint writer for the sample, the tests and the benchmark: packs a one-bit
// bitmap (set bit = black, as MacPaint stores it) line by line with PackBits runs behind
// an all-zero 640-byte MacBinary + MacPaint header, and wraps a bare MacPaint document (the
// data fork alone) in a MacBinary II header as file transfer tools do.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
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

// CRC-16 with polynomial 0x1021 and start value 0, over the first 124 header bytes.
inline uint16_t MacBinaryCrc(const uint8_t* bytes, size_t count) {
  uint16_t crc = 0;
  for (size_t i = 0; i < count; i++) {
    crc = static_cast<uint16_t>(crc ^ (bytes[i] << 8));
    for (int bit = 0; bit < 8; bit++)
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

inline void PutBigEndian32(Bytes& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; i++)
    bytes[offset + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// A MacBinary II file: the 128-byte header with the name, type "PNTG", creator "MPNT", the
// data fork's length and the header's CRC, then the data fork padded to 128 bytes.
inline Bytes WrapInMacBinary(const std::string& name, const Bytes& data_fork) {
  Bytes file((128 + data_fork.size() + 127) / 128 * 128, 0);
  file[1] = static_cast<uint8_t>(name.size());  // 1 to 63
  std::copy(name.begin(), name.end(), file.begin() + 2);
  const std::string type_and_creator = "PNTGMPNT";
  std::copy(type_and_creator.begin(), type_and_creator.end(), file.begin() + 65);
  PutBigEndian32(file, 83, static_cast<uint32_t>(data_fork.size()));
  file[122] = 129;  // written by MacBinary II
  file[123] = 129;  // readable by MacBinary II
  const uint16_t crc = MacBinaryCrc(file.data(), 124);
  file[124] = static_cast<uint8_t>(crc >> 8);
  file[125] = static_cast<uint8_t>(crc);
  std::copy(data_fork.begin(), data_fork.end(), file.begin() + 128);
  return file;
}

}  // namespace macwriter

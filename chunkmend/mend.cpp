// SPDX-License-Identifier: MIT
#include "mend.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "stream.h"

namespace chunkmend {
namespace {

// The fuzz build makes it small, so that its inputs reach the length search's bound.
#ifndef CHUNKMEND_BUFFER_SIZE
#define CHUNKMEND_BUFFER_SIZE 500000
#endif
constexpr std::size_t kBufferSize = CHUNKMEND_BUFFER_SIZE;
// Bounds both the declared length the repair path accepts and the largest
// candidate length of the search; the buffer's last position is never filled.
constexpr std::uint32_t kLargestItxtLength = kBufferSize - 13;
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kCrcSize = 4;

// The one chunk buffer of the run:
//   [0, 4)  length field as read; for a repaired iTXt chunk, the length found
//   [4, 8)  chunk type
//   [8, …)  iTXt only: data, then every byte read after it
unsigned char chunk_buffer[kBufferSize];

bool has_type(const char (&type)[5]) {
  return std::memcmp(chunk_buffer + 4, type, 4) == 0;
}

std::uint32_t read_be32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void write_be32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// Any 8 bytes pass as the signature; a short one is passed on as far as it goes.
bool copy_signature(Stream& stream) {
  return stream.pass(kHeaderSize);
}

// Reads the next chunk header into the chunk buffer without consuming it; an
// incomplete one goes out as read, like any chunk that input cuts short.
bool read_header(Stream& stream) {
  return stream.peek(chunk_buffer, kHeaderSize);
}

// Passes the header and the rest of the chunk, whose total (declared length + 12)
// wraps modulo 2^32. Returns false when input ended inside the chunk.
bool copy_chunk(Stream& stream, std::uint32_t declared_length) {
  const std::uint32_t chunk_total = declared_length + 12;
  return stream.pass(std::max<std::uint32_t>(chunk_total, kHeaderSize));
}

// Searches upward from the declared length for the data length whose CRC matches
// the four bytes after it, reading one more byte per candidate. The declared data
// and CRC are already at [8, declared length + 12). Whatever the outcome, the
// buffer holds the chunk as read up to position n + 11.
enum class Search { kFound, kExhausted, kInputEnded };

Search find_length(Stream& stream, std::uint32_t declared_length, std::uint32_t& n) {
  std::uint32_t crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, chunk_buffer + 4, 4 + declared_length);
  for (n = declared_length;; ++n) {
    if (read_be32(chunk_buffer + 8 + n) == crc)
      return Search::kFound;
    if (n == kLargestItxtLength)
      return Search::kExhausted;
    if (stream.take(chunk_buffer + 12 + n, 1) == 0)
      return Search::kInputEnded;
    crc = crc32(crc, chunk_buffer + 8 + n, 1);
  }
}

// Returns false when the run ends inside the chunk. Nothing read is lost: a chunk
// that input cuts short, or whose CRC matches no length, goes out as read.
bool repair_itxt(Stream& stream, std::uint32_t declared_length) {
  // Too large to hold: passed on as it stands rather than losing the rest of the
  // stream (an XMP packet, say).
  if (declared_length > kLargestItxtLength)
    return copy_chunk(stream, declared_length);
  // The header, as peeked, then the declared data and CRC.
  const std::size_t declared_total = kHeaderSize + declared_length + kCrcSize;
  const std::size_t got = stream.take(chunk_buffer, declared_total);
  if (got < declared_total) {
    stream.write(chunk_buffer, got);
    return false;
  }
  std::uint32_t n = 0;
  const Search search = find_length(stream, declared_length, n);
  if (search == Search::kFound)
    write_be32(chunk_buffer, n);
  stream.write(chunk_buffer, kHeaderSize + n + kCrcSize);
  return search != Search::kInputEnded;
}

}  // namespace

Failure mend_stream(int in, int out) {
  Stream stream(in, out);
  if (copy_signature(stream)) {
    while (read_header(stream)) {
      const std::uint32_t declared_length = read_be32(chunk_buffer);
      const bool go_on = has_type("iTXt")
                             ? repair_itxt(stream, declared_length)
                             : copy_chunk(stream, declared_length) && !has_type("IEND");
      if (!go_on)
        break;
    }
  }
  return stream.finish();
}

}  // namespace chunkmend

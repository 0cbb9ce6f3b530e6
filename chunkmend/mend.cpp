#include "mend.h"

#include <zlib.h>

#include <cstdint>
#include <cstring>

namespace chunkmend {
namespace {

constexpr std::size_t kBufferSize = 500000;
// Bounds both the declared length the repair path accepts and the largest
// candidate length of the search; the buffer's last position is never filled.
constexpr std::uint32_t kLargestItxtLength = kBufferSize - 13;
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kCrcSize = 4;

// The one chunk buffer of the run:
//   [0, 4)  length field as read; for a repaired iTXt chunk, the length found
//   [4, 8)  chunk type
//   [8, …)  iTXt only: data, then every byte read after it; for other chunks a
//           staging area for their bodies, which pass through in blocks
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

bool read_exactly(std::FILE* in, unsigned char* to, std::size_t count) {
  return std::fread(to, 1, count, in) == count;
}

void write_bytes(std::FILE* out, const unsigned char* from, std::size_t count) {
  std::fwrite(from, 1, count, out);
}

// Any 8 bytes pass as the signature; a short one is passed on as far as it goes.
bool copy_signature(std::FILE* in, std::FILE* out) {
  std::size_t got = std::fread(chunk_buffer, 1, kHeaderSize, in);
  write_bytes(out, chunk_buffer, got);
  return got == kHeaderSize;
}

// Streams the header and the rest of the chunk, whose total (declared length + 12)
// wraps modulo 2^32. Returns false when input ended inside the chunk; what was read
// has been written.
bool copy_chunk(std::FILE* in, std::FILE* out, std::uint32_t declared_length) {
  write_bytes(out, chunk_buffer, kHeaderSize);
  const std::uint32_t chunk_total = declared_length + 12;
  std::uint64_t left = chunk_total > kHeaderSize ? chunk_total - kHeaderSize : 0;
  unsigned char* const staging = chunk_buffer + kHeaderSize;
  constexpr std::size_t kStagingSize = kBufferSize - kHeaderSize;
  while (left > 0) {
    std::size_t want = left < kStagingSize ? static_cast<std::size_t>(left) : kStagingSize;
    std::size_t got = std::fread(staging, 1, want, in);
    write_bytes(out, staging, got);
    if (got != want)
      return false;
    left -= got;
  }
  return true;
}

// Searches upward from the declared length for the data length whose CRC matches
// the four bytes after it, reading one more byte per candidate. The declared data
// and CRC are already at [8, declared length + 12).
enum class Search { kFound, kExhausted, kInputEnded };

Search find_length(std::FILE* in, std::uint32_t declared_length, std::uint32_t& n) {
  std::uint32_t crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, chunk_buffer + 4, 4 + declared_length);
  for (n = declared_length;; ++n) {
    if (read_be32(chunk_buffer + 8 + n) == crc)
      return Search::kFound;
    if (n == kLargestItxtLength)
      return Search::kExhausted;
    int byte = getc_unlocked(in);
    if (byte == EOF)
      return Search::kInputEnded;
    chunk_buffer[12 + n] = static_cast<unsigned char>(byte);
    crc = crc32(crc, chunk_buffer + 8 + n, 1);
  }
}

// Returns false when the run ends inside the chunk; the chunk is then dropped.
bool repair_itxt(std::FILE* in, std::FILE* out, std::uint32_t declared_length) {
  // Too large to hold: passed on as it stands rather than losing the rest of the
  // stream (an XMP packet, say).
  if (declared_length > kLargestItxtLength)
    return copy_chunk(in, out, declared_length);
  if (!read_exactly(in, chunk_buffer + kHeaderSize, declared_length + kCrcSize))
    return false;
  std::uint32_t n = 0;
  switch (find_length(in, declared_length, n)) {
    case Search::kInputEnded:
      return false;
    case Search::kExhausted:
      // No length fits: the chunk goes out exactly as read, nothing lost.
      write_bytes(out, chunk_buffer, kHeaderSize + kLargestItxtLength + kCrcSize);
      return true;
    case Search::kFound:
      write_be32(chunk_buffer, n);
      write_bytes(out, chunk_buffer, kHeaderSize + n + kCrcSize);
      return true;
  }
  return false;
}

}  // namespace

void mend_stream(std::FILE* in, std::FILE* out) {
  if (!copy_signature(in, out))
    return;
  while (read_exactly(in, chunk_buffer, kHeaderSize)) {
    const std::uint32_t declared_length = read_be32(chunk_buffer);
    if (has_type("iTXt")) {
      if (!repair_itxt(in, out, declared_length))
        return;
    } else {
      if (!copy_chunk(in, out, declared_length) || has_type("IEND"))
        return;
    }
  }
}

}  // namespace chunkmend

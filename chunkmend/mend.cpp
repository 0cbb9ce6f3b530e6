#include "mend.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "fd_io.h"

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

// Input is read in blocks into this window, and the bytes that pass unchanged are
// written straight from it, many chunks per call. The size of a pipe's default
// capacity: a write that fits the pipe never waits for its reader half-way.
constexpr std::size_t kWindowSize = 64 * 1024;
unsigned char window[kWindowSize];

// The input and output of one run. Reading ends for good at the first end of input;
// after a write error nothing more is written and every operation reports the end.
//   window[0, pending)    written, or dropped as part of an iTXt chunk
//   window[pending, pos)  consumed, passing unchanged, not yet written
//   window[pos, end)      read ahead, not yet consumed
class Stream {
 public:
  Stream(int in, int out) : in_(in), out_(out) {}

  // Consumes `count` bytes and writes them unchanged. Returns false when input
  // ended first; every byte read has then been written.
  bool pass(std::uint64_t count) {
    while (count > 0) {
      if (pos_ == end_ && !read_more())
        return false;
      const std::size_t step =
          static_cast<std::size_t>(std::min<std::uint64_t>(count, end_ - pos_));
      pos_ += step;
      count -= step;
    }
    return true;
  }

  // Copies the next `count` bytes (at most the window's size) to `to` without
  // consuming them. Returns false, with the bytes consumed, when input ends first.
  bool peek(unsigned char* to, std::size_t count) {
    while (end_ - pos_ < count) {
      if (!read_more()) {
        pending_ = pos_ = end_;
        return false;
      }
    }
    std::memcpy(to, window + pos_, count);
    return true;
  }

  // Consumes up to `count` bytes into `to` without writing them; returns how many
  // there were before input ended.
  std::size_t take(unsigned char* to, std::size_t count) {
    flush();
    std::size_t taken = 0;
    while (taken < count && (pos_ < end_ || read_more())) {
      const std::size_t step = std::min(count - taken, end_ - pos_);
      std::memcpy(to + taken, window + pos_, step);
      pos_ += step;
      pending_ = pos_;
      taken += step;
    }
    return taken;
  }

  void write(const unsigned char* from, std::size_t count) {
    flush();
    if (!failed_ && !write_all(out_, from, count))
      failed_ = true;
  }

  // Writes what is still pending and, where the input can seek, gives back the bytes
  // read ahead, so that the input stands just after the last byte consumed.
  void finish() {
    flush();
    if (end_ > pos_)
      lseek(in_, -static_cast<off_t>(end_ - pos_), SEEK_CUR);
  }

 private:
  void flush() {
    if (pos_ > pending_ && !failed_ && !write_all(out_, window + pending_, pos_ - pending_))
      failed_ = true;
    pending_ = pos_;
  }

  // Appends what input has next to the window's unconsumed bytes, moved to its start.
  bool read_more() {
    flush();
    if (failed_ || input_ended_)
      return false;
    std::memmove(window, window + pos_, end_ - pos_);
    end_ -= pos_;
    pending_ = pos_ = 0;
    const std::size_t got = read_some(in_, window + end_, kWindowSize - end_);
    if (got == 0) {
      input_ended_ = true;
      return false;
    }
    end_ += got;
    return true;
  }

  const int in_, out_;
  std::size_t pending_ = 0, pos_ = 0, end_ = 0;
  bool input_ended_ = false;
  bool failed_ = false;
};

// Any 8 bytes pass as the signature; a short one is passed on as far as it goes.
bool copy_signature(Stream& stream) {
  return stream.pass(kHeaderSize);
}

// Reads the next chunk header into the chunk buffer without consuming it; an
// incomplete one is dropped.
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
  stream.take(chunk_buffer, kHeaderSize);
  const std::size_t declared_rest = declared_length + kCrcSize;
  const std::size_t got = stream.take(chunk_buffer + kHeaderSize, declared_rest);
  if (got < declared_rest) {
    stream.write(chunk_buffer, kHeaderSize + got);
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

void mend_stream(int in, int out) {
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
  stream.finish();
}

}  // namespace chunkmend

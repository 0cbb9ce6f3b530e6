// SPDX-License-Identifier: MIT
// The filter's input and output: two raw file descriptors, with input read ahead in
// large blocks and unchanged bytes written straight from them.
#ifndef CHUNKMEND_STREAM_H
#define CHUNKMEND_STREAM_H

#include <cstddef>
#include <cstdint>

namespace chunkmend {

// The first read or write error of a run, if any: which side, and its errno.
struct Failure {
  enum class Side { kNone, kInput, kOutput };
  Side side = Side::kNone;
  int error = 0;
};

// Reading ends for good at the first end of input or read error. After a write
// error nothing more is written and reading ends too; the bytes consumed but not
// written then count as not consumed, so that input and output,
// which correspond byte for byte, stand at the same place. EINTR, EAGAIN on
// non-blocking descriptors, and short reads and writes are handled here. One run at
// a time: the read-ahead window is static.
class Stream {
 public:
  Stream(int in, int out) : in_(in), out_(out) {}

  // Consumes `count` bytes and writes them unchanged. Returns false when input
  // ended first; every byte read has then been written.
  bool pass(std::uint64_t count);

  // Copies the next `count` bytes (8 at most) to `to` without consuming them.
  // Returns false when input ends first; the bytes there were are then consumed
  // and written unchanged.
  bool peek(unsigned char* to, std::size_t count);

  // Consumes up to `count` bytes into `to` without writing them; returns how many
  // there were before input ended.
  std::size_t take(unsigned char* to, std::size_t count);

  void write(const unsigned char* from, std::size_t count);

  // Writes what is still pending and, where the input can seek, gives back the
  // bytes read ahead (and after a write error those not written), so that it
  // stands just after the last byte consumed. Returns the first read or write error.
  Failure finish();

 private:
  void flush();
  void put(const unsigned char* from, std::size_t count);
  bool read_more();
  void fail(Failure::Side side, int error);

  // Positions in the window:
  //   [0, pending)    written, or taken
  //   [pending, pos)  consumed, passing unchanged, not yet written
  //   [pos, end)      read ahead, not yet consumed
  const int in_, out_;
  std::size_t pending_ = 0, pos_ = 0, end_ = 0;
  // Consumed bytes that a failed write did not deliver.
  std::size_t unwritten_ = 0;
  bool input_ended_ = false;
  bool write_failed_ = false;
  Failure failure_;
};

}  // namespace chunkmend

#endif

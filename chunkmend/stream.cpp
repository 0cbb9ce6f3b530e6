#include "stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace chunkmend {
namespace {

// Unchanged bytes go out in calls of up to this size, many chunks at a time. The
// size of a pipe's default capacity: a write that fits the pipe never waits for its
// reader half-way (measured faster, with a file as input, than larger blocks).
constexpr std::size_t kWindowSize = 64 * 1024;
unsigned char window[kWindowSize];

// Returns 0 when input has ended or failed.
std::size_t read_some(int fd, unsigned char* to, std::size_t count) {
  for (;;) {
    const ssize_t got = read(fd, to, count);
    if (got >= 0)
      return static_cast<std::size_t>(got);
    if (errno != EINTR)
      return 0;
  }
}

bool write_all(int fd, const unsigned char* from, std::size_t count) {
  while (count > 0) {
    const ssize_t put = write(fd, from, count);
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0)
      return false;
    from += put;
    count -= static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace

bool Stream::pass(std::uint64_t count) {
  while (count > 0) {
    if (pos_ == end_ && !read_more())
      return false;
    const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(count, end_ - pos_));
    pos_ += step;
    count -= step;
  }
  return true;
}

bool Stream::peek(unsigned char* to, std::size_t count) {
  while (end_ - pos_ < count) {
    if (!read_more()) {
      pending_ = pos_ = end_;
      return false;
    }
  }
  std::memcpy(to, window + pos_, count);
  return true;
}

std::size_t Stream::take(unsigned char* to, std::size_t count) {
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

void Stream::write(const unsigned char* from, std::size_t count) {
  flush();
  if (!failed_ && !write_all(out_, from, count))
    failed_ = true;
}

void Stream::finish() {
  flush();
  if (end_ > pos_)
    lseek(in_, -static_cast<off_t>(end_ - pos_), SEEK_CUR);
}

void Stream::flush() {
  if (pos_ > pending_ && !failed_ && !write_all(out_, window + pending_, pos_ - pending_))
    failed_ = true;
  pending_ = pos_;
}

// Moves the unconsumed bytes to the window's start and appends what input has next.
bool Stream::read_more() {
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

}  // namespace chunkmend

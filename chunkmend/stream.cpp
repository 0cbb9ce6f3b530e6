// SPDX-License-Identifier: MIT
#include "stream.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace chunkmend {
namespace {

// Unchanged bytes go out in calls of up to this size, many chunks at a time. The
// size of a pipe's default capacity: a write that fits the pipe never waits for its
// reader half-way (measured faster, with a file as input, than larger blocks). The
// fuzz build makes it small, so that chunks span many windows within its inputs.
#ifndef CHUNKMEND_WINDOW_SIZE
#define CHUNKMEND_WINDOW_SIZE (64 * 1024)
#endif
constexpr std::size_t kWindowSize = CHUNKMEND_WINDOW_SIZE;
unsigned char window[kWindowSize];

// Whether a call on `fd` that just failed is worth another try: after a signal, or
// once a non-blocking descriptor (the flag belongs to every holder of a pipe, not to
// us) is ready for `events`. Polling only after EAGAIN keeps it off the usual path.
bool worth_retrying(int fd, short events) {
  if (errno == EINTR)
    return true;
  if (errno != EAGAIN && errno != EWOULDBLOCK)
    return false;
  pollfd ready{fd, events, 0};
  int polled;
  while ((polled = poll(&ready, 1, -1)) < 0 && errno == EINTR) {
  }
  return polled > 0;
}

// Returns 0 at the end of input, -1 with errno set when reading failed.
ssize_t read_some(int fd, unsigned char* to, std::size_t count) {
  for (;;) {
    const ssize_t got = read(fd, to, count);
    if (got >= 0 || !worth_retrying(fd, POLLIN))
      return got;
  }
}

// Returns how many bytes went out before a write failed (errno then tells why): `count`
// when none did.
std::size_t write_all(int fd, const unsigned char* from, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t put = write(fd, from + done, count - done);
    if (put > 0) {
      done += static_cast<std::size_t>(put);
    } else if (put == 0) {
      // Taking nothing is no error of its own, but trying again would never end.
      errno = EIO;
      break;
    } else if (!worth_retrying(fd, POLLOUT)) {
      break;
    }
  }
  return done;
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
      pos_ = end_;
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
  put(from, count);
}

Failure Stream::finish() {
  flush();
  const std::size_t give_back = end_ - pos_ + unwritten_;
  if (give_back > 0)
    lseek(in_, -static_cast<off_t>(give_back), SEEK_CUR);
  return failure_;
}

void Stream::flush() {
  put(window + pending_, pos_ - pending_);
  pending_ = pos_;
}

void Stream::put(const unsigned char* from, std::size_t count) {
  const std::size_t done = write_failed_ ? 0 : write_all(out_, from, count);
  if (done < count) {
    fail(Failure::Side::kOutput, errno);
    write_failed_ = true;
    unwritten_ += count - done;
  }
}

// The first failure is the one that ended the run; later ones follow from it.
void Stream::fail(Failure::Side side, int error) {
  if (failure_.side == Failure::Side::kNone)
    failure_ = {side, error};
}

// Moves the unconsumed bytes to the window's start and appends what input has next.
bool Stream::read_more() {
  flush();
  if (write_failed_ || input_ended_)
    return false;
  std::memmove(window, window + pos_, end_ - pos_);
  end_ -= pos_;
  pending_ = pos_ = 0;
  const ssize_t got = read_some(in_, window + end_, kWindowSize - end_);
  if (got <= 0) {
    if (got < 0)
      fail(Failure::Side::kInput, errno);
    input_ended_ = true;
    return false;
  }
  end_ += static_cast<std::size_t>(got);
  return true;
}

}  // namespace chunkmend

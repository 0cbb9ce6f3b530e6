/*
 * Retries POSIX read and write after EINTR alone; any other error, EAGAIN included, ends the call.
 */
#include "fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace chunkmend {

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
    // Zero counts as failure too: with bytes still left, retrying a write that takes nothing could
    // loop forever.
    if (put <= 0)
      return false;
    from += put;
    count -= static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace chunkmend

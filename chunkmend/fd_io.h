// Whole reads and writes on raw file descriptors: EINTR and short writes are
// handled here.
#ifndef CHUNKMEND_FD_IO_H
#define CHUNKMEND_FD_IO_H

#include <cstddef>

namespace chunkmend {

// Reads what is available, at most `count` bytes (count > 0). Returns 0 when input
// has ended; a read error counts as the end of input.
std::size_t read_some(int fd, unsigned char* to, std::size_t count);

// Writes all `count` bytes. Returns false on a write error.
bool write_all(int fd, const unsigned char* from, std::size_t count);

}  // namespace chunkmend

#endif

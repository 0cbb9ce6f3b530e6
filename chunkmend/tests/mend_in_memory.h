// SPDX-License-Identifier: MIT
// The filter on in-memory input, for the tests and the fuzz target.
#ifndef CHUNKMEND_TESTS_MEND_IN_MEMORY_H
#define CHUNKMEND_TESTS_MEND_IN_MEMORY_H

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include "mend.h"

namespace chunkmend_test {

struct Mended {
  std::string output;
  // Where the input stood after the run; only known for a seekable input.
  std::size_t consumed;
};

inline void check(bool ok) {
  if (!ok)
    std::abort();
}

inline std::string read_back(int memory_file) {
  std::string bytes(static_cast<std::size_t>(lseek(memory_file, 0, SEEK_CUR)), '\0');
  check(pread(memory_file, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
  return bytes;
}

// Input from a memory file, read in whatever blocks the filter asks for.
inline Mended mend_file(const std::string& input) {
  const int in = memfd_create("chunkmend-in", 0);
  const int out = memfd_create("chunkmend-out", 0);
  check(in >= 0 && out >= 0);
  check(write(in, input.data(), input.size()) == static_cast<ssize_t>(input.size()));
  lseek(in, 0, SEEK_SET);
  chunkmend::mend_stream(in, out);
  Mended result{read_back(out), static_cast<std::size_t>(lseek(in, 0, SEEK_CUR))};
  close(in);
  close(out);
  return result;
}

inline std::string mend(const std::string& input) {
  return mend_file(input).output;
}

// Input through a packet socket, which hands out one packet per read: every read of
// the filter returns at most `piece` bytes, wherever chunks begin and end.
inline std::string mend_in_pieces(const std::string& input, std::size_t piece) {
  int pair[2];
  check(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) == 0);
  std::thread writer([&] {
    for (std::size_t at = 0; at < input.size(); at += piece) {
      const std::size_t size = std::min(piece, input.size() - at);
      // The filter may stop reading early and close its end.
      if (send(pair[1], input.data() + at, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size))
        break;
    }
    close(pair[1]);
  });
  const int out = memfd_create("chunkmend-out", 0);
  check(out >= 0);
  chunkmend::mend_stream(pair[0], out);
  close(pair[0]);
  writer.join();
  std::string output = read_back(out);
  close(out);
  return output;
}

}  // namespace chunkmend_test

#endif

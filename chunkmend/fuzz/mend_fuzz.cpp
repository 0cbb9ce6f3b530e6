// SPDX-License-Identifier: MIT
// Arbitrary bytes through the filter, compared with a plain reading of its rules that
// takes one byte at a time from memory: the output must be the same, and so must the
// number of input bytes consumed. The input goes in once as a memory file and once
// in small reads, so that headers, data and CRCs are split across reads. The filter
// under test is built with a small chunk buffer and read window, so that inputs of a
// few KB reach the length search's bound and span many windows.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "../tests/mend_in_memory.h"
#include "../tests/png_bytes.h"

namespace {

using chunkmend_test::be32;
using chunkmend_test::be32_at;

constexpr std::uint32_t kLargestItxtLength = CHUNKMEND_BUFFER_SIZE - 13;

std::uint32_t crc_step(std::uint32_t crc, char byte) {
  const auto b = static_cast<unsigned char>(byte);
  return static_cast<std::uint32_t>(crc32(crc, &b, 1));
}

struct Reference {
  const std::string& in;
  std::size_t at = 0;
  std::string out;

  bool next(char& byte) {
    if (at == in.size())
      return false;
    byte = in[at++];
    return true;
  }

  // Fills `out`; returns when the run ends.
  void run() {
    char byte;
    for (int i = 0; i < 8; ++i) {
      if (!next(byte))
        return;
      out += byte;
    }
    for (;;) {
      std::string header;
      while (header.size() < 8 && next(byte))
        header += byte;
      if (header.size() < 8) {
        out += header;
        return;
      }
      const std::uint32_t declared = be32_at(header, 0);
      const std::string type = header.substr(4);
      if (type == "iTXt" && declared <= kLargestItxtLength) {
        if (!repair_text(header, declared))
          return;
        continue;
      }
      out += header;
      const std::uint32_t total = declared + 12;
      for (std::uint32_t p = 8; p < total; ++p) {
        if (!next(byte))
          return;
        out += byte;
      }
      if (type == "IEND")
        return;
    }
  }

  // The chunk as read, with the length found if any; false when input ended in it.
  bool repair_text(std::string chunk, std::uint32_t declared) {
    char byte;
    for (std::uint32_t i = 0; i < declared + 4; ++i) {
      if (!next(byte)) {
        out += chunk;
        return false;
      }
      chunk += byte;
    }
    std::uint32_t crc = 0;
    for (std::uint32_t i = 4; i < 8 + declared; ++i)
      crc = crc_step(crc, chunk[i]);
    for (std::uint32_t n = declared;; ++n) {
      if (be32_at(chunk, 8 + n) == crc) {
        chunk.replace(0, 4, be32(n));
        break;
      }
      if (n == kLargestItxtLength)
        break;
      if (!next(byte)) {
        out += chunk;
        return false;
      }
      chunk += byte;
      crc = crc_step(crc, chunk[8 + n]);
    }
    out += chunk;
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  Reference expected{input, 0, {}};
  expected.run();

  const chunkmend_test::Mended mended = chunkmend_test::mend_file(input);
  if (mended.output != expected.out || mended.consumed != expected.at)
    std::abort();
  // About a hundred reads at most, split at places that move with the input's size.
  const std::size_t piece = 1 + size % 61 + size / 64;
  if (chunkmend_test::mend_in_pieces(input, piece) != expected.out)
    std::abort();
  return 0;
}

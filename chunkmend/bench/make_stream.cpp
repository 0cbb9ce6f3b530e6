// SPDX-License-Identifier: MIT
// Writes a PNG-like datastream of about the given size for the throughput benchmark:
//   make_stream synthetic FILE MEGABYTES
//     many ordinary chunks of 1 KiB to 257 KiB, and every 64th chunk an iTXt chunk
//     whose length field is a few bytes short;
//   make_stream real FILE MEGABYTES < list of PNG files
//     the chunks of those files (IEND left out) in the order given, the list repeated
//     until the size is reached, and after every 2000th chunk an iTXt chunk whose
//     length field is a few bytes short.
// Both end with one IEND chunk.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

void put_be32(std::FILE* out, std::uint32_t v) {
  const unsigned char b[4] = {static_cast<unsigned char>(v >> 24),
                              static_cast<unsigned char>(v >> 16),
                              static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  std::fwrite(b, 1, 4, out);
}

std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Returns the bytes written.
std::uint64_t put_chunk(std::FILE* out, const char* type, const Bytes& data,
                        std::uint32_t length_field) {
  put_be32(out, length_field);
  std::fwrite(type, 1, 4, out);
  std::fwrite(data.data(), 1, data.size(), out);
  std::uint32_t crc = crc32(0L, reinterpret_cast<const unsigned char*>(type), 4);
  crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
  put_be32(out, crc);
  return data.size() + 12;
}

class Random {
 public:
  std::uint32_t next() { return seed_ = seed_ * 1103515245u + 12345u; }

 private:
  std::uint32_t seed_ = 12345;
};

// Chunk data of `size` bytes that varies with `seed`.
Bytes patterned(std::size_t size, std::uint32_t seed) {
  Bytes data(size);
  for (std::size_t j = 0; j < size; ++j)
    data[j] = static_cast<unsigned char>(seed >> 16 ^ j);
  return data;
}

// An iTXt chunk of 200 to 999 bytes whose length field is 1 to 5 too small.
std::uint64_t put_short_text(std::FILE* out, Random& random) {
  const std::uint32_t seed = random.next();
  const Bytes data = patterned(200 + seed % 800, seed);
  const auto length = static_cast<std::uint32_t>(data.size());
  return put_chunk(out, "iTXt", data, length - 1 - seed % 5);
}

void write_synthetic(std::FILE* out, std::uint64_t target) {
  Random random;
  std::uint64_t written = 8;
  for (unsigned i = 0; written < target; ++i) {
    if (i % 64 == 63) {
      written += put_short_text(out, random);
      continue;
    }
    const std::uint32_t seed = random.next();
    const Bytes data = patterned(1024 + seed % (256 * 1024), seed);
    written += put_chunk(out, "IDAT", data, static_cast<std::uint32_t>(data.size()));
  }
}

// The complete chunks of one PNG file, IEND and anything after it left out.
std::vector<Bytes> chunks_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const Bytes file{std::istreambuf_iterator<char>(in), {}};
  std::vector<Bytes> chunks;
  if (file.size() < 8 || std::memcmp(file.data(), "\x89PNG\r\n\x1a\n", 8) != 0)
    return chunks;
  for (std::size_t pos = 8; file.size() - pos >= 12;) {
    const std::uint64_t total = std::uint64_t{be32(&file[pos])} + 12;
    if (total > file.size() - pos || std::memcmp(&file[pos + 4], "IEND", 4) == 0)
      break;
    chunks.emplace_back(file.begin() + pos, file.begin() + pos + total);
    pos += total;
  }
  return chunks;
}

bool write_real(std::FILE* out, std::uint64_t target) {
  std::vector<Bytes> chunks;
  for (std::string path; std::getline(std::cin, path);) {
    for (Bytes& chunk : chunks_of(path))
      chunks.push_back(std::move(chunk));
  }
  if (chunks.empty())
    return false;
  Random random;
  std::uint64_t written = 8;
  for (std::size_t i = 0; written < target; ++i) {
    const Bytes& chunk = chunks[i % chunks.size()];
    std::fwrite(chunk.data(), 1, chunk.size(), out);
    written += chunk.size();
    if (i % 2000 == 1999)
      written += put_short_text(out, random);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool real = argc == 4 && std::strcmp(argv[1], "real") == 0;
  if (argc != 4 || (!real && std::strcmp(argv[1], "synthetic") != 0)) {
    std::fprintf(stderr, "usage: make_stream synthetic|real FILE MEGABYTES\n");
    return 2;
  }
  std::FILE* out = std::fopen(argv[2], "wb");
  if (!out) {
    std::perror(argv[2]);
    return 1;
  }
  const std::uint64_t target = std::strtoull(argv[3], nullptr, 10) << 20;
  std::fwrite("\x89PNG\r\n\x1a\n", 1, 8, out);
  if (!real) {
    write_synthetic(out, target);
  } else if (!write_real(out, target)) {
    std::fprintf(stderr, "make_stream: no PNG chunks on the list\n");
    std::fclose(out);
    return 1;
  }
  put_chunk(out, "IEND", {}, 0);
  return std::fclose(out) == 0 ? 0 : 1;
}

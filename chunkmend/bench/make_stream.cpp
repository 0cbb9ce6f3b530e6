// make_stream FILE MEGABYTES: writes a PNG-like datastream of about that size for the
// throughput benchmark: many ordinary chunks of mixed sizes, and every 64th chunk an
// iTXt chunk whose length field is a few bytes short.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

void put_be32(std::FILE* out, std::uint32_t v) {
  const unsigned char b[4] = {static_cast<unsigned char>(v >> 24),
                              static_cast<unsigned char>(v >> 16),
                              static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  std::fwrite(b, 1, 4, out);
}

void put_chunk(std::FILE* out, const char* type, const std::vector<unsigned char>& data,
               std::uint32_t length_field) {
  put_be32(out, length_field);
  std::fwrite(type, 1, 4, out);
  std::fwrite(data.data(), 1, data.size(), out);
  std::uint32_t crc = crc32(0L, reinterpret_cast<const unsigned char*>(type), 4);
  crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
  put_be32(out, crc);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_stream FILE MEGABYTES\n");
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "wb");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  const std::uint64_t target = std::strtoull(argv[2], nullptr, 10) << 20;
  std::fwrite("\x89PNG\r\n\x1a\n", 1, 8, out);
  std::uint64_t written = 8;
  std::uint32_t seed = 12345;
  for (unsigned i = 0; written < target; ++i) {
    seed = seed * 1103515245u + 12345u;
    const bool text = i % 64 == 63;
    const std::size_t size = text ? 200 + seed % 800 : 1024 + seed % (256 * 1024);
    std::vector<unsigned char> data(size);
    for (std::size_t j = 0; j < size; ++j)
      data[j] = static_cast<unsigned char>(seed >> 16 ^ j);
    const auto length = static_cast<std::uint32_t>(size);
    put_chunk(out, text ? "iTXt" : "IDAT", data, text ? length - 1 - seed % 5 : length);
    written += size + 12;
  }
  put_chunk(out, "IEND", {}, 0);
  return std::fclose(out) == 0 ? 0 : 1;
}

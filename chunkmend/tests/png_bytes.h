// SPDX-License-Identifier: MIT
// Builders for crafted PNG datastreams, held as binary std::strings.
#ifndef CHUNKMEND_TESTS_PNG_BYTES_H
#define CHUNKMEND_TESTS_PNG_BYTES_H

#include <zlib.h>

#include <cstdint>
#include <string>

namespace chunkmend_test {

using Bytes = std::string;

inline const Bytes kSignature("\x89PNG\r\n\x1a\n", 8);

inline Bytes be32(std::uint32_t v) {
  return Bytes{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
}

inline std::uint32_t be32_at(const Bytes& bytes, std::size_t at) {
  auto b = [&](std::size_t i) { return std::uint32_t{static_cast<unsigned char>(bytes[at + i])}; };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

inline std::uint32_t crc_of(const Bytes& type_and_data) {
  return crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const unsigned char*>(type_and_data.data()),
               static_cast<uInt>(type_and_data.size()));
}

// A well-formed chunk: true length, type, data, CRC.
inline Bytes chunk(const Bytes& type, const Bytes& data) {
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc_of(type + data));
}

// The same chunk with another value in its length field.
inline Bytes with_length(Bytes chunk_bytes, std::uint32_t length) {
  return chunk_bytes.replace(0, 4, be32(length));
}

inline Bytes iend() {
  return chunk("IEND", "");
}

}  // namespace chunkmend_test

#endif

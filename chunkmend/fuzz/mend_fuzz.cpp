// Arbitrary bytes through the filter in memory. Checks what holds for every input:
// the output is never longer than the input, it matches the input byte for byte
// except in the length fields of iTXt chunks, every rewritten field names a length
// at which the chunk's CRC matches, and filtering the output again changes nothing.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../tests/mend_in_memory.h"

namespace {

std::uint32_t be32(const std::string& s, std::size_t at) {
  auto b = [&](std::size_t i) { return std::uint32_t{static_cast<unsigned char>(s[at + i])}; };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// A byte may differ only inside a rewritten iTXt length field whose new length
// fits the output and whose CRC matches there.
bool is_repaired_length_byte(const std::string& in, const std::string& out, std::size_t i) {
  for (std::size_t field = i >= 3 ? i - 3 : 0; field <= i; ++field) {
    if (field + 8 > out.size() || out.compare(field + 4, 4, "iTXt") != 0 ||
        in.compare(field + 4, 4, "iTXt") != 0) {
      continue;
    }
    const std::uint32_t length = be32(out, field);
    if (field + 12 + std::uint64_t{length} > out.size())
      continue;
    const auto* type = reinterpret_cast<const unsigned char*>(out.data() + field + 4);
    if (crc32(crc32(0L, Z_NULL, 0), type, 4 + length) == be32(out, field + 8 + length)) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string output = chunkmend_test::mend(input);
  if (output.size() > input.size())
    std::abort();
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (output[i] != input[i] && !is_repaired_length_byte(input, output, i))
      std::abort();
  }
  if (chunkmend_test::mend(output) != output)
    std::abort();
  return 0;
}

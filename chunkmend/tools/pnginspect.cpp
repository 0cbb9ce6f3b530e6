// SPDX-License-Identifier: MIT
// pnginspect FILE: lists the chunks of a PNG (length field, type, whether the stored
// CRC matches), then decodes it with libpng with CRC errors fatal for every chunk and
// prints its size and text entries. Exit status 0 when libpng read the whole file.
#include <png.h>
#include <zlib.h>

#include <cctype>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

std::uint32_t be32(const unsigned char* p) {
  // Each byte is widened before its shift, since a promoted int would overflow for 0x80 or more
  // moved up 24 bits. Bytes 00 00 01 02 give 258.
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Starts just past the 8-byte signature, which it does not check, and steps from chunk to chunk by
// the stored length fields alone.
void list_chunks(const std::vector<unsigned char>& png) {
  std::size_t pos = 8;
  while (pos + 12 <= png.size()) {
    const std::uint32_t length = be32(&png[pos]);
    const unsigned char* type = &png[pos + 4];
    char name[5] = {};
    for (int i = 0; i < 4; ++i)
      name[i] = std::isalpha(type[i]) ? static_cast<char>(type[i]) : '?';
    // The loop condition keeps this subtraction from wrapping. With 57 bytes and pos 33, 12 are
    // left for data: length 12 fits, 13 does not.
    const bool fits = length <= png.size() - pos - 12;
    bool crc_ok = false;
    if (fits) {
      // The CRC covers type and data but not the length field.
      crc_ok = crc32(crc32(0L, Z_NULL, 0), type, 4 + length) == be32(&png[pos + 8 + length]);
    }
    std::printf("  %s  length %10u  %s\n", name, length,
                !fits    ? "runs past the end of the file"
                : crc_ok ? "crc ok"
                         : "crc MISMATCH");
    // Without a usable length there is no telling where the next chunk starts.
    if (!fits)
      return;
    pos += 12 + length;
  }
}

// libpng requires that an error handler not return; the jump lands at the setjmp in decode.
void on_png_error(png_structp png, png_const_charp message) {
  std::printf("  libpng: error: %s\n", message);
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp message) {
  std::printf("  libpng: warning: %s\n", message);
}

bool decode(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (!file)
    return false;
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, on_png_warning);
  png_infop info = png_create_info_struct(png);
  png_infop end_info = png_create_info_struct(png);
  bool ok = false;
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
    png_init_io(png, file);
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    std::printf("  libpng: read %ux%u image\n", png_get_image_width(png, info),
                png_get_image_height(png, info));
    png_textp text = nullptr;
    int count = png_get_text(png, info, &text, nullptr);
    for (int i = 0; i < count; ++i) {
      std::printf("  text %s = %s\n", text[i].key, text[i].text);
    }
    // Set after the last libpng call that could jump, so an error leaves it false.
    ok = true;
  }
  // Reached on success and after an error jump alike.
  png_destroy_read_struct(&png, &info, &end_info);
  std::fclose(file);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pnginspect FILE\n");
    return 2;
  }
  std::FILE* file = std::fopen(argv[1], "rb");
  if (!file) {
    std::perror(argv[1]);
    return 2;
  }
  std::vector<unsigned char> png;
  // An int keeps EOF distinct from a 0xFF byte.
  for (int c; (c = std::fgetc(file)) != EOF;)
    png.push_back(static_cast<unsigned char>(c));
  std::fclose(file);
  // Listed before decoding, so the chunks show even when libpng rejects the file.
  list_chunks(png);
  return decode(argv[1]) ? 0 : 1;
}

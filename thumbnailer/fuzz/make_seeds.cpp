// SPDX-License-Identifier: MIT
// Writes the load fuzzer's seeds into the folder given: one small image, or a few, in every
// format that GdkPixbuf's loaders read here, made the way the tests make theirs (the
// quadrants, GdkPixbuf's savers, heif-enc for HEIC). Run by hand; the seeds are committed.
//   ravelin_make_seeds thumbnailer/fuzz/seeds
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "helpers.h"

namespace {

using namespace ravelin_test;

// Builds every seed as a name and its bytes, then writes them one by one into the folder on the
// command line. Many come straight from the test helpers; the cursor is assembled here from RIFF
// chunks, HEIC goes through an outside encoder and scratch files, and the plain bitmap formats are
// spelled out as literals. An empty string stands for a seed that could not be made, and main ends
// the run on it.
constexpr int kWidth = 16, kHeight = 12;

std::string little_endian32(uint32_t value) {
  return little_endian16(value & 0xffff) + little_endian16(value >> 16);
}

// The size field counts the data alone, while data of odd length is followed by one NUL: with a
// type of four characters, 5 bytes of data make 4 + 4 + 5 + 1 = 14 bytes with a size of 5.
std::string riff_chunk(const std::string& type, const std::string& data) {
  return type + little_endian32(data.size()) + data + std::string(data.size() % 2, '\0');
}

// An animated cursor of one frame, the icon given.
std::string ani_holding(const std::string& ico) {
  // The fields add up to 4 + 4 + 4 + 16 + 4 + 4 = 36 bytes, the number the first one states.
  const std::string header = little_endian32(36) + little_endian32(1) + little_endian32(1) +
                             std::string(16, '\0') + little_endian32(10) + little_endian32(1);
  return riff_chunk("RIFF", "ACON" + riff_chunk("anih", header) +
                                riff_chunk("LIST", "fram" + riff_chunk("icon", ico)));
}

std::string heic() {
  ScratchDir dir;
  write_file(dir.file("in.png"), quadrants_as("png", kWidth, kHeight));
  run({"heif-enc", "--quality", "50", dir.file("in.png"), "--output", dir.file("out.heic")});
  g_autofree char* bytes = nullptr;
  gsize length = 0;
  g_file_get_contents(dir.file("out.heic").c_str(), &bytes, &length, nullptr);
  // When there is no output file to read, bytes stays null and length 0, and the empty result
  // makes main report this seed.
  return std::string(bytes != nullptr ? bytes : "", length);
}

std::string with_alpha(const char* format) {
  g_autoptr(GdkPixbuf) image = make_quadrants(kWidth, kHeight, true);
  return encode(image, format);
}

std::vector<std::pair<std::string, std::string>> seeds() {
  const std::string png = quadrants_as("png", kWidth, kHeight);
  const std::string ico = quadrants_as("ico", kWidth, kHeight);
  g_autoptr(GdkPixbuf) icon = make_quadrants(256, 256);
  // The binary literals give their length because a NUL among the pixels would end a plain one
  // early: binary.pgm is 11 bytes of header and 4 of pixels, so 15.
  return {
      {"quadrants.png", png},
      {"alpha.png", with_alpha("png")},
      {"orientation-6.jpg", jpeg_with_orientation(kWidth, kHeight, 6)},
      {"quadrants.gif", quadrants_as("gif", kWidth, kHeight)},
      {"animated.gif", gif_header() + gif_frame(0) + gif_frame(1) + ";"},
      {"quadrants.bmp", quadrants_as("bmp", kWidth, kHeight)},
      {"quadrants.ico", ico},
      {"cursor.ani", ani_holding(ico)},
      {"quadrants.tiff", quadrants_as("tiff", kWidth, kHeight)},
      {"quadrants.webp", quadrants_as("webp", kWidth, kHeight)},
      {"alpha.webp", with_alpha("webp")},
      {"quadrants.avif", quadrants_as("avif", kWidth, kHeight)},
      {"quadrants.heic", heic()},
      {"quadrants.tga", quadrants_as("tga", kWidth, kHeight)},
      {"quadrants.svg", quadrants_as("svg", kWidth, kHeight)},
      {"quadrants.xpm", quadrants_as("xpm", kWidth, kHeight)},
      // The loader reads the values from the lines after the brace only.
      {"checks.xbm",
       "#define c_width 8\n#define c_height 2\nstatic char c_bits[] = {\n0x0f, 0xf0};\n"},
      {"ascii.pbm", "P1\n4 2\n0 1 0 1\n1 0 1 0\n"},
      {"binary.pbm", std::string("P4\n8 2\n\x0f\xf0", 9)},
      {"ascii.pgm", "P2\n2 2\n255\n0 64\n128 255\n"},
      {"binary.pgm", std::string("P5\n2 2\n255\n\x00\x40\x80\xff", 15)},
      {"ascii.ppm", "P3\n2 1\n255\n255 0 0 0 0 255\n"},
      {"binary.ppm", std::string("P6\n2 1\n255\n\xff\x00\x00\x00\x00\xff", 17)},
      {"png-inside.qtif", qtif_holding("png ", png, kWidth, kHeight)},
      {"png-inside.icns", icns_holding(encode(icon, "png"))},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  for (const auto& [name, bytes] : seeds()) {
    // All seeds are made before the first is written, but those ahead of an empty one are already
    // in the folder when the run stops here.
    if (bytes.empty()) {
      fprintf(stderr, "%s: could not be made\n", name.c_str());
      return 1;
    }
    write_file(std::string(argv[1]) + "/" + name, bytes);
  }
  return 0;
}

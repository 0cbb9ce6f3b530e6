// SPDX-License-Identifier: MIT
// make_sample OUTPUT.mac: draws the bundled MacPaint sample (a framed sun over a
// chequered field, titled "MACPAINT") and writes it with the small PackBits writer.

#include <cmath>
#include <cstdio>

#include "mac_writer.h"

namespace {

// 5 x 7 glyphs, '#' = black.
struct Glyph {
  char letter;
  // DrawText reads 7 rows of 5 characters unchecked, so a new glyph must fill them all.
  const char* rows[7];
};
constexpr Glyph kFont[] = {
    {'M', {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"}},
    {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'C', {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."}},
    {'P', {"####.", "#...#", "#...#", "####.", "#....", "#....", "#...."}},
    {'I', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "#####"}},
    {'N', {"#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"}},
    {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
};

// The right and bottom edges are exclusive. Parts outside the bitmap are dropped by set_black,
// negative coordinates too, as they become huge when converted to size_t.
void FillRect(macwriter::Bitmap& b, int x0, int y0, int x1, int y1) {
  for (int y = y0; y < y1; y++)
    for (int x = x0; x < x1; x++)
      b.set_black(x, y);
}

// Each letter advances 6 cells, 5 for the glyph and 1 blank: 48 pixels at scale 8. A character
// without a glyph leaves a gap.
void DrawText(macwriter::Bitmap& b, const char* text, int x, int y, int scale) {
  for (; *text != '\0'; text++, x += 6 * scale)
    for (const Glyph& g : kFont)
      if (g.letter == *text)
        for (int r = 0; r < 7; r++)
          for (int c = 0; c < 5; c++)
            if (g.rows[r][c] == '#')
              FillRect(b, x + c * scale, y + r * scale, x + (c + 1) * scale, y + (r + 1) * scale);
}

void DrawPicture(macwriter::Bitmap& b) {
  FillRect(b, 16, 16, 560, 24);  // frame
  FillRect(b, 16, 696, 560, 704);
  FillRect(b, 16, 16, 24, 704);
  FillRect(b, 552, 16, 560, 704);
  DrawText(b, "MACPAINT", 48, 56, 8);
  for (int y = 200; y < 440; y++)  // sun with rays
    for (int x = 168; x < 408; x++) {
      const double dx = x - 288, dy = y - 320, r = std::sqrt(dx * dx + dy * dy);
      const double angle = std::atan2(dy, dx);
      // The modulus yields 12 rays, each 0.08 radians wide. fmod keeps the sign of its first
      // argument, so without the added 4 pi every negative angle would pass the test; being a
      // multiple of pi / 6, it moves no ray.
      if (r < 80 || (r < 118 && std::fmod(angle + 4 * M_PI, M_PI / 6) < 0.08))
        b.set_black(x, y);
    }
  // Squares align to multiples of 16, not to the field's edge, so the first column, x = 40 to 47,
  // is half a square wide.
  for (int y = 480; y < 680; y++)  // chequered field
    for (int x = 40; x < 536; x++)
      if (((x / 16) + (y / 16)) % 2 == 0)
        b.set_black(x, y);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.mac\n", argv[0]);
    return 2;
  }
  macwriter::Bitmap bitmap;
  DrawPicture(bitmap);
  const macwriter::Bytes document = macwriter::Encode(bitmap);
  FILE* out = std::fopen(argv[1], "wb");
  // fclose is checked too, since buffered bytes may fail to reach the disk only then.
  if (out == nullptr || std::fwrite(document.data(), 1, document.size(), out) != document.size() ||
      std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}

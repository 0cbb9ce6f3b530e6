// SPDX-License-Identifier: MIT
// Writes a synthetic photo-like image: smooth sky and ground gradients, hills, textured
// detail and sensor-like noise, so that JPEG and PNG sizes resemble a real photograph.
//   make-photo WIDTH HEIGHT OUTPUT FORMAT   (FORMAT: jpeg, png or bmp, as GdkPixbuf names them)
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace {

// Fills an RGB pixbuf pixel by pixel and saves it in the format named on the command line. main
// allocates the image, paint computes each pixel from a few sine curves plus pseudo-random grain,
// and clamp_byte brings the sums into byte range. The noise starts from a fixed seed, so a given
// width and height give the same pixels on every run.
guchar clamp_byte(double v) {
  return static_cast<guchar>(v < 0 ? 0 : v > 255 ? 255 : v);
}

void paint(GdkPixbuf* image) {
  const int width = gdk_pixbuf_get_width(image), height = gdk_pixbuf_get_height(image);
  const int rowstride = gdk_pixbuf_get_rowstride(image);
  guchar* pixels = gdk_pixbuf_get_pixels(image);
  std::vector<double> horizon(width), texture_x(width);
  for (int x = 0; x < width; x++) {
    const double u = static_cast<double>(x) / width;
    horizon[x] = 0.55 + 0.08 * std::sin(u * 9.0) + 0.04 * std::sin(u * 23.0 + 1.0);
    texture_x[x] = std::sin(x * 0.21) * std::sin(x * 0.047);
  }
  // The three shifts below would leave a zero state at zero for good, so the seed must not be 0.
  uint32_t noise = 2463534242u;
  for (int y = 0; y < height; y++) {
    const double v = static_cast<double>(y) / height;
    const double texture_y = std::sin(y * 0.17) * std::cos(y * 0.031);
    // Rows may end in padding, so each starts at a multiple of rowstride, not of width * 3.
    guchar* p = pixels + static_cast<ptrdiff_t>(y) * rowstride;
    for (int x = 0; x < width; x++, p += 3) {
      noise ^= noise << 13;
      noise ^= noise >> 17;
      noise ^= noise << 5;
      // Maps the low byte, 0 to 255, onto -5 to 5; one value shifts all three channels alike.
      const double grain = static_cast<double>(noise & 0xff) / 255.0 * 10.0 - 5.0;
      const double detail = 18.0 * texture_x[x] * texture_y;
      if (v < horizon[x]) {  // sky
        p[0] = clamp_byte(90 + 80 * v + grain);
        p[1] = clamp_byte(140 + 60 * v + grain);
        p[2] = clamp_byte(230 - 40 * v + grain);
      } else {  // ground
        p[0] = clamp_byte(70 + 40 * v + detail + grain);
        p[1] = clamp_byte(110 - 30 * v + detail + grain);
        p[2] = clamp_byte(40 + detail * 0.5 + grain);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    g_printerr("usage: %s WIDTH HEIGHT OUTPUT FORMAT\n", argv[0]);
    return 1;
  }
  g_autoptr(GdkPixbuf) image =
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, atoi(argv[1]), atoi(argv[2]));
  if (image == nullptr) {
    g_printerr("cannot make a %s x %s image\n", argv[1], argv[2]);
    return 1;
  }
  paint(image);
  g_autoptr(GError) error = nullptr;
  const bool jpeg = g_str_equal(argv[4], "jpeg");
  // Only JPEG gets the quality option: otherwise the first key is null, which ends the option list
  // before "90" is read.
  if (!gdk_pixbuf_save(image, argv[3], argv[4], &error, jpeg ? "quality" : nullptr, "90",
                       nullptr)) {
    g_printerr("%s: %s\n", argv[3], error->message);
    return 1;
  }
  return 0;
}

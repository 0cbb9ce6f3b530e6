// SPDX-License-Identifier: MIT
#include "thumbnailer-skeleton.h"

#include <cstdint>
#include <cstdlib>

namespace {

// Sums over one box. 64 bits wide: with alpha each colour grows by up to 255 * 255 per
// pixel, so 32-bit sums would overflow past about 33,000 pixels per box.
struct BoxSums {
  // With alpha, r, g and b hold colour times alpha. Without it they hold plain colour, and a stays
  // 0 and is not read.
  int64_t r = 0, g = 0, b = 0, a = 0;
  int n_pixels = 0;
};

BoxSums sum_box(const guint8* first_row, int rowstride, int box_width, int box_height,
                bool has_alpha) {
  const int channels = has_alpha ? 4 : 3;
  BoxSums sums;
  for (int row = 0; row < box_height; row++) {
    // Rows are found through rowstride because they may end in padding. The offset is widened
    // before multiplying so that it cannot overflow an int on a large image.
    const guint8* pixel = first_row + static_cast<ptrdiff_t>(row) * rowstride;
    for (int column = 0; column < box_width; column++, pixel += channels) {
      if (has_alpha) {
        const int64_t a = pixel[3];
        sums.a += a;
        sums.r += pixel[0] * a;
        sums.g += pixel[1] * a;
        sums.b += pixel[2] * a;
      } else {
        sums.r += pixel[0];
        sums.g += pixel[1];
        sums.b += pixel[2];
      }
      sums.n_pixels++;
    }
  }
  return sums;
}

// Expects a box of at least one pixel. Integer division rounds every average down.
void write_average(const BoxSums& sums, bool has_alpha, guint8* dest) {
  if (!has_alpha) {
    dest[0] = static_cast<guint8>(sums.r / sums.n_pixels);
    dest[1] = static_cast<guint8>(sums.g / sums.n_pixels);
    dest[2] = static_cast<guint8>(sums.b / sums.n_pixels);
  } else if (sums.a == 0) {
    // A fully transparent box has no weight to divide by, so it becomes transparent black.
    dest[0] = dest[1] = dest[2] = dest[3] = 0;
  } else {
    // Dividing by the alpha sum keeps hidden colours out: opaque red beside fully transparent
    // green gives r = 65025 / 255 = 255, g = 0 and a = 255 / 2 = 127.
    dest[0] = static_cast<guint8>(sums.r / sums.a);
    dest[1] = static_cast<guint8>(sums.g / sums.a);
    dest[2] = static_cast<guint8>(sums.b / sums.a);
    dest[3] = static_cast<guint8>(sums.a / sums.n_pixels);
  }
}

}  // namespace

GdkPixbuf* velum_desktop_thumbnail_scale_down_pixbuf(const GdkPixbuf* pixbuf, int dest_width,
                                                     int dest_height) {
  // Must come before the div() calls, which would divide by zero.
  if (dest_width == 0 || dest_height == 0) {
    return nullptr;
  }
  const int source_width = gdk_pixbuf_get_width(pixbuf);
  const int source_height = gdk_pixbuf_get_height(pixbuf);
  g_assert(source_width >= dest_width);
  g_assert(source_height >= dest_height);

  // Boxes are dx or dx + 1 columns wide; the error terms spread the x_remainder wider
  // ones evenly over a row, the way a line-drawing algorithm spreads its steps.
  const div_t x_step = div(source_width, dest_width);
  const div_t y_step = div(source_height, dest_height);
  const int dx = x_step.quot, x_remainder = x_step.rem;
  const int dy = y_step.quot, y_remainder = y_step.rem;
  // A negative side passes the size checks above but gives a quotient below 1, so it stops here.
  g_assert(dx >= 1);
  g_assert(dy >= 1);

  const bool has_alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const int channels = has_alpha ? 4 : 3;
  const int source_rowstride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* source_pixels = gdk_pixbuf_read_pixels(pixbuf);
  // The new pixels start uninitialised; the loops below write each one.
  GdkPixbuf* dest = gdk_pixbuf_new(GDK_COLORSPACE_RGB, has_alpha, 8, dest_width, dest_height);
  if (dest == nullptr) {
    return nullptr;
  }
  const int dest_rowstride = gdk_pixbuf_get_rowstride(dest);
  guint8* dest_row = gdk_pixbuf_get_pixels(dest);

  // Starting at minus half centres the wider boxes. For 10 rows into 4, dy and y_remainder are
  // both 2 and the heights run 2, 3, 2, 3. Exactly y_remainder boxes get the extra row, so y
  // reaches source_height just as the last destination row is filled.
  int y_error = -(dest_height / 2);
  for (int y = 0; y < source_height; dest_row += dest_rowstride) {
    y_error += y_remainder;
    int box_height = dy;
    if (y_error > 0) {
      box_height++;
      y_error -= dest_height;
    }
    const guint8* source_row = source_pixels + static_cast<ptrdiff_t>(y) * source_rowstride;
    guint8* dest_pixel = dest_row;
    // Restarted for each row, so that column boundaries line up all the way down the image.
    int x_error = -(dest_width / 2);
    for (int x = 0; x < source_width; dest_pixel += channels) {
      x_error += x_remainder;
      int box_width = dx;
      if (x_error > 0) {
        box_width++;
        x_error -= dest_width;
      }
      const BoxSums sums = sum_box(source_row + static_cast<ptrdiff_t>(x) * channels,
                                   source_rowstride, box_width, box_height, has_alpha);
      const int n_pixels = sums.n_pixels;
      g_assert(n_pixels > 0);
      write_average(sums, has_alpha, dest_pixel);
      x += box_width;
    }
    y += box_height;
  }
  return dest;
}

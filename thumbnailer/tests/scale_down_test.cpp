// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "thumbnailer-skeleton.h"

namespace {

// Checks velum_desktop_thumbnail_scale_down_pixbuf on pictures whose averages can be worked out by
// hand. make_image builds a source from a function of x and y, the scaler reduces it, and pixel_at
// reads the result back as four ints for comparison. The cases cover which source pixels fall into
// which box, alpha weighting, padding between rows, sums beyond 31 bits, a side of zero and
// arguments that end the process. The tests share no state, and each picture is released at the
// end of its scope.
struct Rgba {
  int r, g, b, a;
};

// A width x height image whose pixels come from `pixel(x, y)`; rows are `rowstride` bytes
// apart (0: tight) and any slack is filled with 0xEE, which must never show up.
template <typename PixelFn>
GdkPixbuf* make_image(int width, int height, bool has_alpha, PixelFn pixel, int rowstride = 0) {
  const int channels = has_alpha ? 4 : 3;
  if (rowstride == 0) {
    rowstride = width * channels;
  }
  // The pixbuf made below does not copy this buffer, so it must stay alive until the last
  // reference to the pixbuf goes; the callback then hands it to g_free, the counterpart of
  // g_malloc.
  auto* data = static_cast<guchar*>(g_malloc(static_cast<gsize>(rowstride) * height));
  memset(data, 0xEE, static_cast<gsize>(rowstride) * height);
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      const Rgba c = pixel(x, y);
      guchar* p = data + y * rowstride + x * channels;
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      if (has_alpha) {
        p[3] = c.a;
      }
    }
  }
  return gdk_pixbuf_new_from_data(
      data, GDK_COLORSPACE_RGB, has_alpha, 8, width, height, rowstride,
      [](guchar* pixels, gpointer) { g_free(pixels); }, nullptr);
}

Rgba pixel_at(GdkPixbuf* image, int x, int y) {
  const guchar* p = gdk_pixbuf_read_pixels(image) + y * gdk_pixbuf_get_rowstride(image) +
                    x * gdk_pixbuf_get_n_channels(image);
  // Without an alpha channel there is no fourth byte to read: p[3] would be the next pixel's red
  // or lie past the row. Such pixels count as opaque, 255.
  return {p[0], p[1], p[2], gdk_pixbuf_get_has_alpha(image) ? p[3] : 255};
}

struct BoxCase {
  int source, dest;
  std::vector<int> box_sizes;
};

// The source's red values are 10 * position, so each destination pixel tells the mean
// position of its box and hence which boxes got the extra column or row.
std::vector<int> expected_means(const std::vector<int>& box_sizes) {
  // For {2, 3, 2} the boxes cover positions 0-1, 2-4 and 5-6, giving 10 / 2 = 5, 90 / 3 = 30 and
  // 110 / 2 = 55. For the sizes used here each division is exact, so rounding cannot blur which
  // box a position fell into.
  std::vector<int> means;
  int start = 0;
  for (const int size : box_sizes) {
    int sum = 0;
    for (int i = start; i < start + size; i++) {
      sum += 10 * i;
    }
    means.push_back(sum / size);
    start += size;
  }
  return means;
}

class BoxSizes : public testing::TestWithParam<BoxCase> {};

TEST_P(BoxSizes, SpreadsTheRemainderEvenlyAcrossAndDown) {
  const BoxCase& c = GetParam();
  // Boxes that do not add up to the source would describe means of other positions, so such a case
  // stops here.
  ASSERT_EQ(std::accumulate(c.box_sizes.begin(), c.box_sizes.end(), 0), c.source);
  const std::vector<int> means = expected_means(c.box_sizes);

  // The same ramp is laid out as a row and as a column, because widths and heights must be split
  // into the same boxes.
  g_autoptr(GdkPixbuf) row = make_image(c.source, 1, false, [](int x, int) {
    return Rgba{10 * x, 0, 0, 255};
  });
  g_autoptr(GdkPixbuf) row_result = velum_desktop_thumbnail_scale_down_pixbuf(row, c.dest, 1);
  g_autoptr(GdkPixbuf) column = make_image(1, c.source, false, [](int, int y) {
    return Rgba{10 * y, 0, 0, 255};
  });
  g_autoptr(GdkPixbuf) column_result = velum_desktop_thumbnail_scale_down_pixbuf(column, 1, c.dest);

  ASSERT_EQ(gdk_pixbuf_get_width(row_result), c.dest);
  ASSERT_EQ(gdk_pixbuf_get_height(column_result), c.dest);
  for (int i = 0; i < c.dest; i++) {
    EXPECT_EQ(pixel_at(row_result, i, 0).r, means[i]) << "box " << i << " across";
    EXPECT_EQ(pixel_at(column_result, 0, i).r, means[i]) << "box " << i << " down";
  }
}

INSTANTIATE_TEST_SUITE_P(ScaleDown, BoxSizes,
                         testing::Values(BoxCase{5, 2, {2, 3}}, BoxCase{7, 3, {2, 3, 2}},
                                         BoxCase{10, 4, {2, 3, 2, 3}}, BoxCase{6, 3, {2, 2, 2}},
                                         BoxCase{4, 1, {4}}));

TEST(ScaleDown, FiveRedsToTwoAverageColumnsZeroOneAndTwoToFour) {
  g_autoptr(GdkPixbuf) source = make_image(5, 1, false, [](int x, int) {
    return Rgba{10 * x, 0, 0, 255};
  });
  g_autoptr(GdkPixbuf) result = velum_desktop_thumbnail_scale_down_pixbuf(source, 2, 1);
  ASSERT_NE(result, nullptr);
  EXPECT_FALSE(gdk_pixbuf_get_has_alpha(result));
  // Columns 0 and 1 give (0 + 10) / 2 = 5; columns 2 to 4 give (20 + 30 + 40) / 3 = 30.
  EXPECT_EQ(pixel_at(result, 0, 0).r, 5);
  EXPECT_EQ(pixel_at(result, 1, 0).r, 30);
}

TEST(ScaleDown, WeightsColoursByAlphaAndZeroesTransparentBoxes) {
  const Rgba pixels[2][2] = {{{10, 20, 30, 3}, {250, 250, 250, 1}},
                             {{200, 100, 50, 0}, {200, 100, 50, 0}}};
  g_autoptr(GdkPixbuf) source = make_image(2, 2, true, [&](int x, int y) { return pixels[y][x]; });
  g_autoptr(GdkPixbuf) result = velum_desktop_thumbnail_scale_down_pixbuf(source, 1, 2);
  ASSERT_NE(result, nullptr);
  const Rgba weighted = pixel_at(result, 0, 0);
  // Each row is one box. Red is (10 * 3 + 250 * 1) / 4 = 70, green 310 / 4 = 77.5 cut to 77, blue
  // 340 / 4 = 85; alpha is the plain mean, (3 + 1) / 2 = 2.
  EXPECT_EQ((std::vector<int>{weighted.r, weighted.g, weighted.b, weighted.a}),
            (std::vector<int>{70, 77, 85, 2}));
  const Rgba transparent = pixel_at(result, 0, 1);
  EXPECT_EQ((std::vector<int>{transparent.r, transparent.g, transparent.b, transparent.a}),
            (std::vector<int>{0, 0, 0, 0}));
}

TEST(ScaleDown, SameSizeCopiesPixelsButClearsFullyTransparentOnes) {
  auto pattern = [](int x, int y) {
    // The transparent pixel starts out as 40, 100, 7, so a plain copy of the row would be noticed.
    return Rgba{x * 40, y * 50, 7, x == 1 && y == 2 ? 0 : 200 + x};
  };
  g_autoptr(GdkPixbuf) source = make_image(4, 3, true, pattern);
  g_autoptr(GdkPixbuf) result = velum_desktop_thumbnail_scale_down_pixbuf(source, 4, 3);
  for (int y = 0; y < 3; y++) {
    for (int x = 0; x < 4; x++) {
      const Rgba got = pixel_at(result, x, y);
      const Rgba want = x == 1 && y == 2 ? Rgba{0, 0, 0, 0} : pattern(x, y);
      EXPECT_EQ((std::vector<int>{got.r, got.g, got.b, got.a}),
                (std::vector<int>{want.r, want.g, want.b, want.a}))
          << x << "," << y;
    }
  }
}

TEST(ScaleDown, IgnoresRowstrideSlack) {
  auto pattern = [](int x, int y) { return Rgba{x * 30, y * 20, (x + y) * 9, 255}; };
  for (const bool has_alpha : {false, true}) {
    g_autoptr(GdkPixbuf) tight = make_image(7, 5, has_alpha, pattern);
    // 41 bytes a row leave 20 bytes of slack for RGB and 13 for RGBA. A scaler that took width
    // times channels as the row distance would read 0xEE bytes and shifted pixels.
    g_autoptr(GdkPixbuf) padded = make_image(7, 5, has_alpha, pattern, 7 * 4 + 13);
    g_autoptr(GdkPixbuf) from_tight = velum_desktop_thumbnail_scale_down_pixbuf(tight, 3, 2);
    g_autoptr(GdkPixbuf) from_padded = velum_desktop_thumbnail_scale_down_pixbuf(padded, 3, 2);
    for (int y = 0; y < 2; y++) {
      for (int x = 0; x < 3; x++) {
        const Rgba a = pixel_at(from_tight, x, y), b = pixel_at(from_padded, x, y);
        EXPECT_EQ((std::vector<int>{a.r, a.g, a.b, a.a}), (std::vector<int>{b.r, b.g, b.b, b.a}))
            << "alpha " << has_alpha << " at " << x << "," << y;
      }
    }
  }
}

// 40,000 opaque white pixels in one box: 40,000 * 255 * 255 passes 2^31.
TEST(ScaleDown, HugeAlphaBoxAveragesExactly) {
  g_autoptr(GdkPixbuf) source = make_image(200, 200, true, [](int, int) {
    return Rgba{255, 128, 1, 255};
  });
  g_autoptr(GdkPixbuf) result = velum_desktop_thumbnail_scale_down_pixbuf(source, 1, 1);
  const Rgba got = pixel_at(result, 0, 0);
  // Red is the sum that grows too large, 2,601,000,000; green reaches 1,305,600,000 and would
  // still fit in 31 bits.
  EXPECT_EQ((std::vector<int>{got.r, got.g, got.b, got.a}), (std::vector<int>{255, 128, 1, 255}));
}

TEST(ScaleDown, ZeroSideGivesNullWithoutChecks) {
  g_autoptr(GdkPixbuf) source = make_image(4, 4, false, [](int, int) {
    return Rgba{1, 2, 3, 255};
  });
  // 99 is more than the source's 4, so the zero side has to be handled before the size assertions,
  // which would end the process.
  EXPECT_EQ(velum_desktop_thumbnail_scale_down_pixbuf(source, 0, 99), nullptr);
  EXPECT_EQ(velum_desktop_thumbnail_scale_down_pixbuf(source, 99, 0), nullptr);
}

TEST(ScaleDownDeathTest, BrokenInvariantsEndTheProcess) {
  // In this style the child runs the test program afresh up to the death statement instead of
  // going on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  g_autoptr(GdkPixbuf) source = make_image(4, 3, false, [](int, int) {
    return Rgba{1, 2, 3, 255};
  });
  const char* where = "velum_desktop_thumbnail_scale_down_pixbuf.*assertion failed: ";
  EXPECT_DEATH(velum_desktop_thumbnail_scale_down_pixbuf(source, 5, 3),
               std::string(where) + "\\(source_width >= dest_width\\)");
  EXPECT_DEATH(velum_desktop_thumbnail_scale_down_pixbuf(source, 4, 4),
               std::string(where) + "\\(source_height >= dest_height\\)");
  // A negative side passes the comparison with the source, as 4 >= -2, and is caught by the later
  // assertion on dx.
  EXPECT_DEATH(velum_desktop_thumbnail_scale_down_pixbuf(source, -2, 3),
               std::string(where) + "\\(dx >= 1\\)");
  EXPECT_DEATH(velum_desktop_thumbnail_scale_down_pixbuf(source, 2, -1),
               std::string(where) + "\\(dy >= 1\\)");
}

}  // namespace

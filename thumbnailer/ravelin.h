// SPDX-License-Identifier: MIT
// The loading step of ravelin, shared with its fuzz target and tests.
#pragma once

#include <functional>

#include <gdk-pixbuf/gdk-pixbuf.h>

// Opens the regular file at `path` for reading; -1 with `error` filled when it is no
// regular file or cannot be opened.
int open_regular_file(const char* path, GError** error);

// Loads the image at the local path `path`, decoded already reduced so that its longer
// side is `size` where the format allows (0 or less: full size), turned or flipped as its
// embedded orientation asks. The image carries "tEXt::Thumb::Image::Width" and
// "tEXt::Thumb::Image::Height" with the full size unless it had its own. Returns a new
// reference, or NULL with `error` filled.
GdkPixbuf* load_oriented_pixbuf(const char* path, int size, GError** error);

// The same from `fd`, the file at `path` opened with open_regular_file. `before_decoding`
// runs once its loader is made (and the loader's module loaded), before the loader is
// given the first byte.
GdkPixbuf* load_oriented_pixbuf_from(int fd, const char* path, int size, GError** error,
                                     const std::function<void()>& before_decoding);

// The image scaled down with the box filter so that its longer side is `requested_size`
// exactly and the shorter one follows, rounded, at least 1 pixel; it carries the image's
// options. NULL with `error` filled when memory runs out.
GdkPixbuf* scale_to_requested_size(GdkPixbuf* image, int requested_size, GError** error);

// At most this many pixels are decoded, however large the image claims to be: a 16384 x
// 16384 image, 1 GiB at 4 bytes a pixel. More than any camera photo needs; a few bytes of
// header can claim billions.
constexpr gint64 kPixelBudget = gint64{1} << 28;

// SPDX-License-Identifier: MIT
// Box-filter scale-down of an 8-bit RGB(A) GdkPixbuf to an exact smaller size.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

// Returns a new image of exactly dest_width x dest_height pixels (the caller owns the
// reference), or NULL when either side is 0. Each destination pixel is the average of
// one box of source pixels, colours weighted by alpha; the boxes tile the source.
// Growing the image, or a negative side, is a fatal assertion.
GdkPixbuf* velum_desktop_thumbnail_scale_down_pixbuf(const GdkPixbuf* pixbuf, int dest_width,
                                                     int dest_height);

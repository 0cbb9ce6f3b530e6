// SPDX-License-Identifier: MIT
// Tells of every loader that learns an image's size while ravelin's loading code runs: the
// one it picked for the file and those that loaders run for images inside their files.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

using SizePreparedFunc = void (*)(const char* format, int width, int height);

inline gboolean on_size_prepared(GSignalInvocationHint*, guint n_values, const GValue* values,
                                 gpointer data) {
  if (n_values == 3) {
    GdkPixbufFormat* format =
        gdk_pixbuf_loader_get_format(GDK_PIXBUF_LOADER(g_value_get_object(&values[0])));
    g_autofree char* name = format != nullptr ? gdk_pixbuf_format_get_name(format) : nullptr;
    reinterpret_cast<SizePreparedFunc>(data)(name != nullptr ? name : "unknown",
                                             g_value_get_int(&values[1]),
                                             g_value_get_int(&values[2]));
  }
  return TRUE;
}

// For the rest of the process.
inline void watch_size_prepared(SizePreparedFunc func) {
  g_type_class_ref(GDK_TYPE_PIXBUF_LOADER);  // its signals exist once its class does
  g_signal_add_emission_hook(g_signal_lookup("size-prepared", GDK_TYPE_PIXBUF_LOADER), 0,
                             on_size_prepared, reinterpret_cast<gpointer>(func), nullptr);
}

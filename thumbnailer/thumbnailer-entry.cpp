// SPDX-License-Identifier: MIT
// Writes ravelin's freedesktop thumbnailer entry to OUTPUT, naming the installed program
// by its absolute path (thumbnail services run entries with whatever PATH their sandbox
// has) and listing the MIME types of every GdkPixbuf loader installed on the build machine.
#include <cstdio>

#include <gdk-pixbuf/gdk-pixbuf.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    g_printerr("usage: %s OUTPUT PROGRAM\n", argv[0]);
    return 1;
  }
  g_autoptr(GString) mime_types = g_string_new(nullptr);
  // Loaders may share a type (two AVIF loaders, say): each is listed once.
  g_autoptr(GHashTable) listed = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
  GSList* formats = gdk_pixbuf_get_formats();
  for (GSList* link = formats; link != nullptr; link = link->next) {
    auto* format = static_cast<GdkPixbufFormat*>(link->data);
    if (gdk_pixbuf_format_is_disabled(format)) {
      continue;
    }
    g_auto(GStrv) types = gdk_pixbuf_format_get_mime_types(format);
    for (char** type = types; *type != nullptr; type++) {
      if (g_hash_table_add(listed, g_strdup(*type))) {
        g_string_append_printf(mime_types, "%s;", *type);
      }
    }
  }
  g_slist_free(formats);

  g_autofree char* entry = g_strdup_printf(
      "[Thumbnailer Entry]\n"
      "TryExec=%s\n"
      "Exec=%s -s %%s %%u %%o\n"
      "MimeType=%s\n",
      argv[2], argv[2], mime_types->str);
  g_autoptr(GError) error = nullptr;
  if (!g_file_set_contents(argv[1], entry, -1, &error)) {
    g_printerr("%s\n", error->message);
    return 1;
  }
  return 0;
}

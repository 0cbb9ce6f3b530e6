// SPDX-License-Identifier: MIT
#include "loaders.h"

#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

namespace {

constexpr size_t kSniffBytes = 4096;

}  // namespace

// Takes one snapshot of the loaders: the two lists grow in step, so an index means the same type
// in both, and a type that two loaders share appears twice.
ImageTypes::ImageTypes() {
  GSList* formats = gdk_pixbuf_get_formats();
  for (GSList* link = formats; link != nullptr; link = link->next) {
    auto* format = static_cast<GdkPixbufFormat*>(link->data);
    g_auto(GStrv) mime_types = gdk_pixbuf_format_get_mime_types(format);
    for (char** mime_type = mime_types;
         !gdk_pixbuf_format_is_disabled(format) && mime_type != nullptr && *mime_type != nullptr;
         mime_type++) {
      g_autofree char* type = g_content_type_from_mime_type(*mime_type);
      if (type != nullptr) {
        types_.emplace_back(type);
        mime_types_.emplace_back(*mime_type);
      }
    }
  }
  // Frees only the list; the formats in it belong to GdkPixbuf.
  g_slist_free(formats);
}

std::string ImageTypes::mime_type_of(int fd, const std::string& path) const {
  guchar head[kSniffBytes];
  const ssize_t n = pread(fd, head, sizeof head, 0);
  // An empty file and a failed read both end here, so a name alone never gives a type.
  if (n <= 0) {
    return "";
  }
  g_autofree char* type = g_content_type_guess(path.c_str(), head, n, nullptr);
  for (const std::string& known : types_) {
    if (g_content_type_equals(type, known.c_str())) {
      // Names the guessed type, which may be an alias of the loader's own name: compare it through
      // reads(), not by text with mime_types().
      g_autofree char* mime_type = g_content_type_get_mime_type(type);
      return mime_type != nullptr ? mime_type : "";
    }
  }
  return "";
}

bool ImageTypes::reads(const std::string& mime_type) const {
  g_autofree char* type = g_content_type_from_mime_type(mime_type.c_str());
  for (const std::string& known : types_) {
    if (type != nullptr && g_content_type_equals(type, known.c_str())) {
      return true;
    }
  }
  return false;
}

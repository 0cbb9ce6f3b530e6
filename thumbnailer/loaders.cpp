// SPDX-License-Identifier: MIT
#include "loaders.h"

#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

namespace {

constexpr size_t kSniffBytes = 4096;

void drop_message(const char*, GLogLevelFlags, const char*, gpointer) {}

// The PNG saver's converter for text chunks, and the log's when the locale is not UTF-8:
// iconv loads them from files, which takes a child milliseconds in a process with this
// many libraries. Held open while children run, each child finds them loaded.
class HeldConverters {
 public:
  HeldConverters() = default;
  ~HeldConverters() {
    for (const GIConv converter : held_) {
      g_iconv_close(converter);
    }
  }
  HeldConverters(const HeldConverters&) = delete;
  HeldConverters& operator=(const HeldConverters&) = delete;

  void open() {
    const char* charset = nullptr;
    hold(g_iconv_open("ISO-8859-1", "UTF-8"));
    if (!g_get_charset(&charset)) {
      hold(g_iconv_open(charset, "UTF-8"));
    }
  }

 private:
  void hold(GIConv converter) {
    if (converter != reinterpret_cast<GIConv>(-1)) {
      held_.push_back(converter);
    }
  }

  std::vector<GIConv> held_;
};

// Every loader module, loaded once. Loaders closed without data complain; that is dropped. The SVG
// loader drops its context when closed without data: the loaders of scalable formats, which keep no
// temporary file, stay open to the end instead.
void load_loader_modules() {
  static std::vector<GdkPixbufLoader*> held_open;
  const GLogFunc previous = g_log_set_default_handler(drop_message, nullptr);
  GSList* formats = gdk_pixbuf_get_formats();
  for (GSList* link = formats; link != nullptr; link = link->next) {
    auto* format = static_cast<GdkPixbufFormat*>(link->data);
    g_autofree char* name = gdk_pixbuf_format_get_name(format);
    g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_format_is_disabled(format)
                                            ? nullptr
                                            : gdk_pixbuf_loader_new_with_type(name, nullptr);
    if (loader != nullptr && gdk_pixbuf_format_is_scalable(format)) {
      held_open.push_back(g_steal_pointer(&loader));
    } else if (loader != nullptr) {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
  }
  g_slist_free(formats);
  g_log_set_default_handler(previous, nullptr);
}

}  // namespace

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
  g_slist_free(formats);
}

std::string ImageTypes::mime_type_of(int fd, const std::string& path) const {
  guchar head[kSniffBytes];
  const ssize_t n = pread(fd, head, sizeof head, 0);
  if (n <= 0) {
    return "";
  }
  g_autofree char* type = g_content_type_guess(path.c_str(), head, n, nullptr);
  for (const std::string& known : types_) {
    if (g_content_type_equals(type, known.c_str())) {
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

void prepare_fork_server() {
  static HeldConverters converters;
  load_loader_modules();
  converters.open();
}

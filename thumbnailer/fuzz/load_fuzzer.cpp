// SPDX-License-Identifier: MIT
// Feeds arbitrary bytes through the decoding child's path in ravelin: the file opened as a
// regular file, the loader picked from the content, decoded already reduced under the pixel
// budget, the animation stopped early, turned upright and scaled down with the box filter.
// A critical log message that ravelin's own code brings about (a precondition of GLib or
// GdkPixbuf that it broke) ends the run as a crash. One raised inside a loader module, or a
// library that a loader uses, is the loader's: it is told and counted as an outcome, and
// the run goes on (GdkPixbuf's GIF loader breaks one on a frame 0 pixels wide, then fails
// the load with an error).
//
// The loader modules are not instrumented: libFuzzer would see one path for every format
// and keep a handful of inputs. The loaders each input reached and what became of it
// (sizes, the error's text) are counted as coverage of their own, so that inputs of every
// format, and each new outcome of a format, stay in the corpus and are mutated.
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <glib/gstdio.h>

#include "ravelin.h"
#include "size-prepared-watch.h"

namespace {

constexpr int kThumbnailSize = 128;

__attribute__((used, section("__libfuzzer_extra_counters"))) uint8_t outcome_counters[1 << 14];

// The loaders that the current input reached, by format.
std::string formats_reached;

void count(const std::string& outcome) {
  outcome_counters[g_str_hash(outcome.c_str()) % sizeof outcome_counters] = 1;
}

// Sizes by their number of bits: the values themselves would flood the counters.
int bits(int value) {
  return value > 0 ? g_bit_storage(static_cast<gulong>(value)) : value;
}

void count_size(const char* format, int width, int height) {
  formats_reached += std::string(format) + " ";
  count(formats_reached + std::to_string(bits(width)) + "x" + std::to_string(bits(height)));
}

// An error's text without its numbers: the same failure at another offset or size is no
// new outcome.
std::string without_digits(const char* text) {
  std::string kept;
  for (const char* c = text; *c != '\0'; c++) {
    if (!g_ascii_isdigit(*c)) {
      kept += *c;
    }
  }
  return kept;
}

bool in_object(void* address, const char* object) {
  Dl_info info = {};
  return dladdr(address, &info) != 0 && g_strcmp0(info.dli_fname, object) == 0;
}

bool in_glib_or_gdk_pixbuf(void* address) {
  Dl_info info = {};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
    return false;
  }
  for (const char* library :
       {"/libglib-2.0.so", "/libgobject-2.0.so", "/libgio-2.0.so", "/libgdk_pixbuf-2.0.so"}) {
    if (strstr(info.dli_fname, library) != nullptr) {
      return true;
    }
  }
  return false;
}

// Whether the first caller of GLib or GdkPixbuf on the way to the log message is code of
// this program: past the handler's own frames, then past those of the two libraries.
bool raised_by_own_code() {
  Dl_info self = {};
  dladdr(reinterpret_cast<void*>(&raised_by_own_code), &self);
  void* frames[64];
  const int n = backtrace(frames, G_N_ELEMENTS(frames));
  int i = 0;
  while (i < n && in_object(frames[i], self.dli_fname)) {
    i++;
  }
  while (i < n && in_glib_or_gdk_pixbuf(frames[i])) {
    i++;
  }
  return i < n && in_object(frames[i], self.dli_fname);
}

void on_log(const char* domain, GLogLevelFlags level, const char* message, gpointer) {
  g_log_default_handler(domain, level, message, nullptr);
  if ((level & G_LOG_LEVEL_CRITICAL) != 0) {
    if (raised_by_own_code()) {
      abort();
    }
    count("critical " + without_digits(message));
  }
}

const char* input_path() {
  static char* path = [] {
    char* name = nullptr;
    const int fd = g_file_open_tmp("ravelin-fuzz-XXXXXX", &name, nullptr);
    if (fd < 0) {
      abort();
    }
    close(fd);
    atexit([] { g_unlink(input_path()); });
    return name;
  }();
  return path;
}

GdkPixbuf* thumbnail(const char* path, GError** error) {
  const int fd = open_regular_file(path, error);
  if (fd < 0) {
    return nullptr;
  }
  GdkPixbuf* image = load_oriented_pixbuf_from(fd, path, kThumbnailSize, error, {});
  close(fd);
  if (image == nullptr || (gdk_pixbuf_get_width(image) <= kThumbnailSize &&
                           gdk_pixbuf_get_height(image) <= kThumbnailSize)) {
    return image;
  }
  GdkPixbuf* scaled = scale_to_requested_size(image, kThumbnailSize, error);
  g_object_unref(image);
  return scaled;
}

}  // namespace

// Memory capped at the pixel budget's: no allocation larger than 2^28 pixels of 4 bytes
// (with room for row padding) succeeds, as in a decoding process limited to that. Larger
// ones fail, as they do in release builds: a refused header leaves the loader's own
// allocation at full size to fail, and the loader reports that.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=1025";
}

// Fontconfig, which the SVG loader starts for text, keeps what it loaded to the end of the
// process without a pointer to it.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_log_set_default_handler(on_log, nullptr);
  watch_size_prepared(count_size);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* path = input_path();
  if (!g_file_set_contents(path, reinterpret_cast<const char*>(data), static_cast<gssize>(size),
                           nullptr)) {
    abort();
  }
  formats_reached.clear();
  g_autoptr(GError) error = nullptr;
  g_autoptr(GdkPixbuf) image = thumbnail(path, &error);
  // Every failure carries a reason for ravelin to report.
  if ((image == nullptr) == (error == nullptr)) {
    abort();
  }
  count(formats_reached + (image != nullptr
                               ? "thumbnail " + std::to_string(gdk_pixbuf_get_n_channels(image))
                               : "error " + without_digits(error->message)));
  return 0;
}

// SPDX-License-Identifier: MIT
// Feeds arbitrary bytes through ravelin's loading path (content-type sniffing, incremental
// loader at a reduced size, early stop, orientation) at a small thumbnail size.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <glib/gstdio.h>

#include "ravelin.h"

namespace {

constexpr int64_t kMaxPixels = 1 << 22;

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* path = input_path();
  if (!g_file_set_contents(path, reinterpret_cast<const char*>(data), static_cast<gssize>(size),
                           nullptr)) {
    abort();
  }
  // Loaders without reduced decoding (GIF, BMP, ...) fill the whole canvas that the header
  // claims, and the pixel budget still lets through 2^28 pixels, seconds of work each: far
  // too slow for a fuzzer. Leave large claims out so the runs stay quick.
  int width = 0, height = 0;
  if (gdk_pixbuf_get_file_info(path, &width, &height) != nullptr &&
      static_cast<int64_t>(width) * height > kMaxPixels) {
    return 0;
  }
  g_autoptr(GError) error = nullptr;
  g_autoptr(GdkPixbuf) image = load_oriented_pixbuf(path, 32, &error);
  // Every failure carries a reason for the driver to report.
  if ((image == nullptr) == (error == nullptr)) {
    abort();
  }
  return 0;
}

// Feeds arbitrary bytes through ravelin's loading path (content-type sniffing, incremental
// loader at a reduced size, early stop, orientation) at a small thumbnail size.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <glib/gstdio.h>

#include "ravelin.h"

namespace {

const char* input_path() {
  static char* path = [] {
    char* name = nullptr;
    const int fd = g_file_open_tmp("ravelin-fuzz-XXXXXX", &name, nullptr);
    if (fd < 0) {
      abort();
    }
    close(fd);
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
  g_autoptr(GError) error = nullptr;
  g_autoptr(GdkPixbuf) image = load_oriented_pixbuf(path, 32, &error);
  // Every failure carries a reason for the driver to report.
  if ((image == nullptr) == (error == nullptr)) {
    abort();
  }
  return 0;
}

// SPDX-License-Identifier: MIT
// What the thumbnailer's benchmarks share: shell steps that must succeed, a library of
// camera-sized photos made on first use, medians and ratios against goals.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <glib/gstdio.h>

namespace bench {

// Runs the shell command, which must succeed; its wall time in seconds.
inline double seconds_of(const std::string& command) {
  const gint64 start = g_get_monotonic_time();
  const int status = system(command.c_str());
  const double seconds = (g_get_monotonic_time() - start) / 1e6;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    g_printerr("failed: %s\n", command.c_str());
    exit(1);
  }
  return seconds;
}

inline std::string quoted(const std::string& text) {
  g_autofree char* quoted = g_shell_quote(text.c_str());
  return quoted;
}

// A camera-sized photo per format and size, copied to `copies` files of the library.
struct Master {
  const char* format;  // jpg, png, webp, heic
  int width, height;
  int copies;
};

// The master in its format; PNG and JPEG from make-photo, WebP and HEIC encoded from its
// PNG by cwebp and heif-enc as a camera or an editor would.
inline std::string make_master(const std::string& dir, const Master& m) {
  const std::string base =
      dir + "/master-" + std::to_string(m.width) + "x" + std::to_string(m.height);
  const std::string path = base + "." + m.format;
  if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
    return path;
  }
  g_print("making %s...\n", path.c_str());
  const std::string size = std::to_string(m.width) + " " + std::to_string(m.height);
  const std::string png = base + ".master.png";
  if (g_str_equal(m.format, "jpg")) {
    seconds_of(std::string(MAKE_PHOTO_PATH) + " " + size + " " + quoted(path) + " jpeg");
    return path;
  }
  if (!g_file_test(png.c_str(), G_FILE_TEST_EXISTS)) {
    seconds_of(std::string(MAKE_PHOTO_PATH) + " " + size + " " + quoted(png) + " png");
  }
  if (g_str_equal(m.format, "png")) {
    seconds_of("cp " + quoted(png) + " " + quoted(path));
  } else if (g_str_equal(m.format, "webp")) {
    seconds_of("cwebp -quiet -q 85 " + quoted(png) + " -o " + quoted(path));
  } else {
    seconds_of("heif-enc -q 60 -o " + quoted(path) + " " + quoted(png) + " >/dev/null");
  }
  return path;
}

// The library's files, in the order find lists them.
inline std::vector<std::string> make_library(const std::string& dir,
                                             const std::vector<Master>& masters) {
  const std::string library = dir + "/library";
  g_mkdir_with_parents(library.c_str(), 0755);
  std::vector<std::string> files;
  for (const Master& m : masters) {
    const std::string master = make_master(dir, m);
    for (int i = 0; i < m.copies; i++) {
      const std::string file = library + "/" + std::to_string(m.width) + "x" +
                               std::to_string(m.height) + "-" + std::to_string(i) + "." + m.format;
      if (!g_file_test(file.c_str(), G_FILE_TEST_EXISTS)) {
        seconds_of("cp " + quoted(master) + " " + quoted(file));
      }
      files.push_back(file);
    }
  }
  return files;
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline void print_ratio(const char* label, double ratio, double goal) {
  g_print("  %-44s %8.2fx   (goal: at least %.1fx, %s)\n", label, ratio, goal,
          ratio >= goal ? "met" : "missed");
}

// 10,000 small photos, thumbnailed once; the time of the run that finds them up to date.
}  // namespace bench

// Shared by ravelin's end-to-end tests: a scratch folder, fixture writers and a way to
// run the real program.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <glib/gstdio.h>

namespace ravelin_test {

struct RunResult {
  bool exited = false;  // false: ended by a signal
  int exit_status = -1;
  std::string out, err;
};

// Runs argv[0] with the rest as its arguments, with `env` added to this process's
// environment, and waits for it.
inline RunResult run(const std::vector<std::string>& argv,
                     const std::vector<std::pair<std::string, std::string>>& env = {}) {
  std::vector<char*> args;
  for (const std::string& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  g_auto(GStrv) envp = g_get_environ();
  for (const auto& [name, value] : env) {
    envp = g_environ_setenv(envp, name.c_str(), value.c_str(), TRUE);
  }
  g_autofree char* out = nullptr;
  g_autofree char* err = nullptr;
  int wait_status = 0;
  g_autoptr(GError) error = nullptr;
  RunResult result;
  if (!g_spawn_sync(nullptr, args.data(), envp,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL),
                    nullptr, nullptr, &out, &err, &wait_status, &error)) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << error->message;
    return result;
  }
  result.exited = WIFEXITED(wait_status);
  result.exit_status = result.exited ? WEXITSTATUS(wait_status) : -1;
  result.out = out;
  result.err = err;
  return result;
}

inline RunResult run_ravelin(std::vector<std::string> args,
                             const std::vector<std::pair<std::string, std::string>>& env = {}) {
  args.insert(args.begin(), RAVELIN_PATH);
  return run(args, env);
}

// The lines of the program's standard error that carry a warning.
inline std::vector<std::string> warnings(const std::string& err) {
  std::vector<std::string> found;
  g_auto(GStrv) lines = g_strsplit(err.c_str(), "\n", -1);
  for (char** line = lines; *line != nullptr; line++) {
    if (strstr(*line, "WARNING **") != nullptr) {
      found.emplace_back(*line);
    }
  }
  return found;
}

// A fresh folder, removed with everything in it at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    g_autoptr(GError) error = nullptr;
    char* made = g_dir_make_tmp("ravelin-test-XXXXXX", &error);
    if (made == nullptr) {
      ADD_FAILURE() << error->message;
      return;
    }
    path_ = made;
    g_free(made);
  }
  ~ScratchDir() { run({"rm", "-rf", path_}); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An RGB(A) image of four flat quadrants: red top left, green top right, blue bottom
// left, white bottom right, so both the size and the orientation can be read back.
inline GdkPixbuf* make_quadrants(int width, int height, bool has_alpha = false) {
  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, has_alpha, 8, width, height);
  const int channels = gdk_pixbuf_get_n_channels(image);
  const int rowstride = gdk_pixbuf_get_rowstride(image);
  guchar* pixels = gdk_pixbuf_get_pixels(image);
  static const guchar colours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      const guchar* c = colours[(y >= height / 2) * 2 + (x >= width / 2)];
      guchar* p = pixels + y * rowstride + x * channels;
      memcpy(p, c, 3);
      if (has_alpha) {
        p[3] = 255;
      }
    }
  }
  return image;
}

inline void write_file(const std::string& path, const std::string& bytes) {
  ASSERT_TRUE(g_file_set_contents(path.c_str(), bytes.data(), bytes.size(), nullptr)) << path;
}

inline std::string encode(GdkPixbuf* image, const char* format) {
  g_autofree char* buffer = nullptr;
  gsize size = 0;
  g_autoptr(GError) error = nullptr;
  if (!gdk_pixbuf_save_to_buffer(image, &buffer, &size, format, &error, nullptr)) {
    ADD_FAILURE() << format << ": " << error->message;
    return {};
  }
  return std::string(buffer, size);
}

inline GdkPixbuf* read_image(const std::string& path) {
  g_autoptr(GError) error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (image == nullptr) {
    ADD_FAILURE() << path << ": " << error->message;
  }
  return image;
}

inline std::string option(GdkPixbuf* image, const char* key) {
  const char* value = gdk_pixbuf_get_option(image, key);
  return value != nullptr ? value : "(none)";
}

}  // namespace ravelin_test

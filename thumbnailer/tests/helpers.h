// SPDX-License-Identifier: MIT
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

using Environment = std::vector<std::pair<std::string, std::string>>;

// The arguments as a NULL-terminated array that borrows the strings.
inline std::vector<char*> argument_array(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  return args;
}

// This process's environment with `env` added.
inline GStrv environment_with(const Environment& env) {
  GStrv envp = g_get_environ();
  for (const auto& [name, value] : env) {
    envp = g_environ_setenv(envp, name.c_str(), value.c_str(), TRUE);
  }
  return envp;
}

// Runs argv[0] with the rest as its arguments, with `env` added to this process's
// environment, and waits for it.
inline RunResult run(const std::vector<std::string>& argv, const Environment& env = {}) {
  std::vector<char*> args = argument_array(argv);
  g_auto(GStrv) envp = environment_with(env);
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

// Empty when the file cannot be read.
inline std::string read_file(const std::string& path) {
  g_autofree char* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) {
    return "";
  }
  return std::string(contents, length);
}

// A connection of its own to the bus at `address`, as a client of the thumbnail service.
inline GDBusConnection* connect_to_bus(const std::string& address, GError** error) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
}

// The strings of a D-Bus reply whose one value is an array of strings; none for no reply.
inline std::vector<std::string> strings_of(GVariant* reply) {
  std::vector<std::string> strings;
  g_autofree const char** list = nullptr;
  if (reply != nullptr) {
    g_variant_get(reply, "(^a&s)", &list);
  }
  for (const char** string = list; string != nullptr && *string != nullptr; string++) {
    strings.emplace_back(*string);
  }
  return strings;
}

// The data folder of this machine that holds the MIME database, for a service under test
// and for ravelin to tell types apart.
inline std::string mime_database_folder() {
  for (const char* const* dir = g_get_system_data_dirs(); *dir != nullptr; dir++) {
    const std::string mime = std::string(*dir) + "/mime";
    if (g_file_test((mime + "/mime.cache").c_str(), G_FILE_TEST_EXISTS)) {
      return mime;
    }
  }
  return "";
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

// Same size, same channels and the same bytes in every pixel; row padding aside.
inline bool same_pixels(GdkPixbuf* a, GdkPixbuf* b) {
  const int width = gdk_pixbuf_get_width(a), height = gdk_pixbuf_get_height(a);
  const int channels = gdk_pixbuf_get_n_channels(a);
  if (width != gdk_pixbuf_get_width(b) || height != gdk_pixbuf_get_height(b) ||
      channels != gdk_pixbuf_get_n_channels(b)) {
    return false;
  }
  for (int y = 0; y < height; y++) {
    if (memcmp(gdk_pixbuf_read_pixels(a) + y * gdk_pixbuf_get_rowstride(a),
               gdk_pixbuf_read_pixels(b) + y * gdk_pixbuf_get_rowstride(b),
               static_cast<size_t>(width) * channels) != 0) {
      return false;
    }
  }
  return true;
}

inline std::string option(GdkPixbuf* image, const char* key) {
  const char* value = gdk_pixbuf_get_option(image, key);
  return value != nullptr ? value : "(none)";
}

// A file name as a test name: letters and digits only.
inline std::string test_name(std::string file_name) {
  for (char& ch : file_name) {
    ch = g_ascii_isalnum(ch) ? ch : '_';
  }
  return file_name;
}

// ---- fixtures ----

struct Colour {
  int r, g, b;
};

inline Colour colour_at(GdkPixbuf* image, int x, int y) {
  const guchar* p = gdk_pixbuf_read_pixels(image) + y * gdk_pixbuf_get_rowstride(image) +
                    x * gdk_pixbuf_get_n_channels(image);
  return {p[0], p[1], p[2]};
}

inline bool is_red(Colour c) {
  return c.r > 200 && c.g < 60 && c.b < 60;
}

inline std::string little_endian16(int value) {
  return {static_cast<char>(value & 0xff), static_cast<char>(value >> 8)};
}

// A JPEG of the quadrants with an EXIF segment whose one tag is the orientation.
inline std::string jpeg_with_orientation(int width, int height, int orientation) {
  g_autoptr(GdkPixbuf) image = make_quadrants(width, height);
  std::string jpeg = encode(image, "jpeg");
  const std::string exif = std::string(
                               "\xFF\xE1\x00\x22"
                               "Exif\0\0"
                               "II\x2A\x00\x08\x00\x00\x00"
                               "\x01\x00"
                               "\x12\x01\x03\x00\x01\x00\x00\x00",
                               28) +
                           static_cast<char>(orientation) + std::string(7, '\0');
  jpeg.insert(2, exif);
  return jpeg;
}

// A GIF89a on a palette of red, blue, green and black, one frame per palette index given.
// The LZW data sends a clear code before every pixel, so every code stays 3 bits wide.
inline std::string gif_frame(int index, int width = 4, int height = 4) {
  std::string out("\x21\xF9\x04\x04\x0A\x00\x00\x00", 8);  // graphic control: 0.1 s, keep
  out += std::string("\x2C\0\0\0\0", 5) + little_endian16(width) + little_endian16(height) + '\0';
  out += '\x02';  // LZW minimum code size
  std::string lzw;
  uint32_t bits = 0;
  int n_bits = 0;
  auto put = [&](int code) {
    bits |= static_cast<uint32_t>(code) << n_bits;
    for (n_bits += 3; n_bits >= 8; n_bits -= 8, bits >>= 8) {
      lzw += static_cast<char>(bits & 0xff);
    }
  };
  for (int i = 0; i < width * height; i++) {
    put(4);  // clear
    put(index);
  }
  put(5);  // end of information
  if (n_bits > 0) {
    lzw += static_cast<char>(bits & 0xff);
  }
  for (size_t at = 0; at < lzw.size(); at += 255) {
    const std::string block = lzw.substr(at, 255);
    out += static_cast<char>(block.size()) + block;
  }
  return out + '\0';
}

inline std::string gif_header(int width = 4, int height = 4) {
  return "GIF89a" + little_endian16(width) + little_endian16(height) + std::string("\xF1\0\0", 3) +
         std::string("\xFF\0\0\0\0\xFF\0\xFF\0\0\0\0", 12);
}

inline std::string big_endian(uint32_t value, int bytes) {
  std::string out;
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    out += static_cast<char>((value >> shift) & 0xff);
  }
  return out;
}

// A QuickTime image: its description, then the image data in the format that `codec`
// names ("png ", "gif "), which the QuickTime loader hands to a loader of its own.
inline std::string qtif_holding(const std::string& codec, const std::string& data, int width,
                                int height) {
  const std::string description =
      codec + std::string(6, '\0') + big_endian(0, 2) + big_endian(0, 2) + big_endian(0, 2) +
      big_endian(0, 4) + big_endian(0, 4) + big_endian(0, 4) + big_endian(width, 2) +
      big_endian(height, 2) + big_endian(0x480000, 4) + big_endian(0x480000, 4) +
      big_endian(data.size(), 4) + big_endian(1, 2) + std::string(32, '\0') + big_endian(24, 2) +
      big_endian(0xffff, 2);
  return big_endian(12 + description.size(), 4) + "idsc" + big_endian(4 + description.size(), 4) +
         description + big_endian(8 + data.size(), 4) + "idat" + data;
}

// A Mac icon family of one 256 x 256 icon, stored as a PNG.
inline std::string icns_holding(const std::string& png) {
  const std::string icon = "ic08" + big_endian(png.size() + 8, 4) + png;
  return "icns" + big_endian(icon.size() + 8, 4) + icon;
}

// The quadrants in a format that GdkPixbuf may have no saver for.
inline std::string quadrants_as(const std::string& format, int width, int height) {
  g_autoptr(GdkPixbuf) image = make_quadrants(width, height);
  if (format == "gif") {  // one flat red frame
    return gif_header(width, height) + gif_frame(0, width, height) + ";";
  }
  if (format == "tga") {  // uncompressed true colour, first row on top
    std::string tga = std::string("\0\0\x02\0\0\0\0\0\0\0\0\0", 12) + little_endian16(width) +
                      little_endian16(height) + "\x18\x20";
    for (int y = 0; y < height; y++) {
      for (int x = 0; x < width; x++) {
        const Colour c = colour_at(image, x, y);
        tga += {static_cast<char>(c.b), static_cast<char>(c.g), static_cast<char>(c.r)};
      }
    }
    return tga;
  }
  if (format == "svg") {
    const std::string w = std::to_string(width / 2), h = std::to_string(height / 2);
    auto rect = [&](const char* x, const char* y, const char* fill) {
      return std::string("<rect x=\"") + x + "\" y=\"" + y + "\" width=\"" + w + "\" height=\"" +
             h + "\" fill=\"" + fill + "\"/>";
    };
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
           "\" height=\"" + std::to_string(height) + "\">" + rect("0", "0", "#f00") +
           rect(w.c_str(), "0", "#0f0") + rect("0", h.c_str(), "#00f") +
           rect(w.c_str(), h.c_str(), "#fff") + "</svg>\n";
  }
  if (format == "xpm") {
    std::string xpm = "/* XPM */\nstatic char* q[] = {\"" + std::to_string(width) + " " +
                      std::to_string(height) +
                      " 4 1\", \"r c #FF0000\", \"g c #00FF00\", \"b c #0000FF\", \"w c #FFFFFF\"";
    for (int y = 0; y < height; y++) {
      xpm += ", \"";
      for (int x = 0; x < width; x++) {
        xpm += "rgbw"[(y >= height / 2) * 2 + (x >= width / 2)];
      }
      xpm += "\"";
    }
    return xpm + "};\n";
  }
  return encode(image, format.c_str());
}

// The program under a 1 GiB cap, for runs that may meet a hostile file: no test may let it
// allocate gigabytes, so a pixel budget that fails shows as a quick allocation failure.
inline std::vector<std::string> bounded_ravelin() {
#ifdef RAVELIN_SANITIZED
  // AddressSanitizer reserves terabytes of address space up front; its allocator caps. That
  // an allocation it refuses returns null is the program's own setting.
  return {"env", "ASAN_OPTIONS=max_allocation_size_mb=1024", RAVELIN_PATH};
#else
  return {"prlimit", "--as=1073741824", "--", RAVELIN_PATH};
#endif
}

inline RunResult run_ravelin_bounded(const std::vector<std::string>& args) {
  std::vector<std::string> command = bounded_ravelin();
  command.insert(command.end(), args.begin(), args.end());
  return run(command);
}

}  // namespace ravelin_test

// The filter binary on a real PNG: libpng writes it, we damage an iTXt length field,
// the filter runs in a pipe, and libpng reads the result with CRC errors fatal.
#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "png_bytes.h"

namespace chunkmend_test {
namespace {

void append_to_bytes(png_structp png, png_bytep data, png_size_t length) {
  static_cast<Bytes*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

Bytes write_png_with_itxt(const char* key, const char* text) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return "";
  }
  png_set_write_fn(png, &out, append_to_bytes, nullptr);
  png_set_IHDR(png, info, 4, 2, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_text entry{};
  entry.compression = PNG_ITXT_COMPRESSION_NONE;
  entry.key = const_cast<char*>(key);
  entry.text = const_cast<char*>(text);
  entry.lang = const_cast<char*>("en");
  entry.lang_key = const_cast<char*>("");
  png_set_text(png, info, &entry, 1);
  png_write_info(png, info);
  png_byte row[4] = {0, 85, 170, 255};
  for (int y = 0; y < 2; ++y)
    png_write_row(png, row);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

struct ReadBack {
  bool ok = false;
  std::string key;
  std::string text;
};

struct Reader {
  const Bytes* data;
  std::size_t pos;
};

void read_from_bytes(png_structp png, png_bytep to, png_size_t length) {
  auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
  if (reader->data->size() - reader->pos < length)
    png_error(png, "unexpected end of data");
  reader->data->copy(reinterpret_cast<char*>(to), length, reader->pos);
  reader->pos += length;
}

void quiet_warning(png_structp, png_const_charp) {}

ReadBack read_png_strictly(const Bytes& data) {
  ReadBack result;
  Reader reader{&data, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, quiet_warning);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
    png_set_read_fn(png, &reader, read_from_bytes);
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_textp text = nullptr;
    if (png_get_text(png, info, &text, nullptr) == 1) {
      result.key = text[0].key;
      result.text = text[0].text;
    }
    result.ok = true;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return result;
}

std::size_t find_itxt_length_field(const Bytes& png) {
  return png.find("iTXt") - 4;
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct FilterRun {
  int status;
  Bytes output;
  Bytes errors;
};

// Runs the built filter with arguments it must ignore, through a shell pipe.
FilterRun run_filter(const Bytes& input) {
  // CTest runs each test in its own process, in parallel: one set of files per test.
  const std::string base = testing::TempDir() + "chunkmend_" +
                           testing::UnitTest::GetInstance()->current_test_info()->name();
  const std::string in = base + ".in", out = base + ".out", err = base + ".err";
  std::ofstream(in, std::ios::binary) << input;
  const std::string command =
      "cat '" + in + "' | '" CHUNKMEND_BINARY "' --help ignored > '" + out + "' 2> '" + err + "'";
  const int status = std::system(command.c_str());
  return {status, read_file(out), read_file(err)};
}

TEST(RealPng, DamagedTextLengthIsRepairedForLibpng) {
  const std::string text = "A text long enough that its length byte matters.";
  const Bytes original = write_png_with_itxt("Description", text.c_str());
  ASSERT_FALSE(original.empty());
  ASSERT_TRUE(read_png_strictly(original).ok);

  Bytes damaged = original;
  const std::size_t field = find_itxt_length_field(damaged);
  damaged[field + 3] = static_cast<char>(damaged[field + 3] - 9);
  ASSERT_FALSE(read_png_strictly(damaged).ok) << "libpng must reject the damaged file";

  const FilterRun run = run_filter(damaged);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.errors, "");
  EXPECT_TRUE(run.output == original);
  const ReadBack back = read_png_strictly(run.output);
  EXPECT_TRUE(back.ok);
  EXPECT_EQ(back.key, "Description");
  EXPECT_EQ(back.text, text);
}

TEST(RealPng, ExitsZeroSilentlyOnGarbage) {
  const FilterRun run = run_filter("\x89PNG\r\n\x1a\n\0\0\0\x05iTXtab");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.errors, "");
}

}  // namespace
}  // namespace chunkmend_test

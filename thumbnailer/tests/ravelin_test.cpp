// SPDX-License-Identifier: MIT
// ravelin end to end: the real program, the real GdkPixbuf loaders, fixtures made here.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdint>

#include <zlib.h>

#include "helpers.h"

namespace {

using namespace ravelin_test;

// Both keys use the form in which GdkPixbuf's PNG code passes text chunks, "tEXt::" and then the
// chunk's own key. The same string therefore serves to look up an option of a loaded thumbnail and
// to write one with gdk_pixbuf_save.
constexpr char kWidthKey[] = "tEXt::Thumb::Image::Width";
constexpr char kHeightKey[] = "tEXt::Thumb::Image::Height";

// ---- sizes and thumbnail options across formats ----

struct FormatCase {
  // Serves as the input's file name and, through test_name, as the case's name. It must not be
  // "thumb.png", because thumbnail_case writes its output under that name in the same folder.
  const char* name;
  const char* format;
  // The source's sides in pixels, then the value given to -s.
  int width, height, size;
  // The longer side becomes size and the shorter side is scaled by the same factor and rounded,
  // with a minimum of 1. 900 x 600 at 256 gives 600 * 256 / 900 = 170.67, so 171. A source with
  // both sides within size keeps its own sides.
  int want_width, want_height;
};

// GoogleTest accepts only letters, digits and underscores in the name of a parameterised case, and
// file names such as "one-more.png" hold other characters, so the name goes through test_name
// first.
std::string case_name(const testing::TestParamInfo<FormatCase>& info) {
  return test_name(info.param.name);
}

// The thumbnail's size, and the full size recorded in its options.
void expect_size_and_options(GdkPixbuf* thumb, const FormatCase& c) {
  EXPECT_EQ(gdk_pixbuf_get_width(thumb), c.want_width);
  EXPECT_EQ(gdk_pixbuf_get_height(thumb), c.want_height);
  // The options are text and hold the sides of the source, not those of the thumbnail: 900 x 600
  // is recorded as "900" and "600" although the thumbnail is 256 x 171.
  EXPECT_EQ(option(thumb, kWidthKey), std::to_string(c.width));
  EXPECT_EQ(option(thumb, kHeightKey), std::to_string(c.height));
}

// The case's quadrants, written under its file name and thumbnailed at its size into
// thumb.png beside them.
RunResult thumbnail_case(const ScratchDir& dir, const FormatCase& c) {
  // The fixture is written afresh for each case into that case's own scratch folder, so cases
  // share no files and can run in any order.
  write_file(dir.file(c.name), quadrants_as(c.format, c.width, c.height));
  return run_ravelin({"-s", std::to_string(c.size), dir.file(c.name), dir.file("thumb.png")});
}

class Formats : public testing::TestWithParam<FormatCase> {};

// Covers the ordinary path through the program: a clean exit with nothing printed, the right
// sides, the recorded full size, and the red quadrant still at the top left. The colour check
// catches a picture that has the right sides but was flipped or left blank.
TEST_P(Formats, ThumbnailHasTheLongerSideAtSizeAndRecordsTheFullSize) {
  const FormatCase& c = GetParam();
  ScratchDir dir;
  const RunResult r = thumbnail_case(dir, c);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // A warning does not have to change the exit status, so both streams are checked for silence
  // even after a status of 0.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  g_autoptr(GdkPixbuf) thumb = read_image(dir.file("thumb.png"));
  // Stops here when the output cannot be read, since the checks below use the pixbuf without
  // testing it for null.
  ASSERT_NE(thumb, nullptr);
  expect_size_and_options(thumb, c);
  EXPECT_TRUE(is_red(colour_at(thumb, 1, 1)));
}

// The cases surround the point where scaling starts. A longer side of 256 is kept and 257 is
// reduced, with 100 * 256 / 257 = 99.6 rounding back to 100. 100 x 80 is not enlarged. 1000 x 600
// gives 153.6, so 154.
INSTANTIATE_TEST_SUITE_P(
    Ravelin, Formats,
    testing::Values(FormatCase{"landscape.png", "png", 900, 600, 256, 256, 171},
                    FormatCase{"portrait.jpg", "jpeg", 600, 900, 256, 171, 256},
                    FormatCase{"square.tiff", "tiff", 1000, 1000, 256, 256, 256},
                    FormatCase{"exact.bmp", "bmp", 256, 100, 256, 256, 100},
                    FormatCase{"one-more.png", "png", 257, 100, 256, 256, 100},
                    FormatCase{"small.ico", "ico", 100, 80, 256, 100, 80},
                    FormatCase{"default.jpg", "jpeg", 1000, 600, 256, 256, 154}),
    case_name);

// The short side never rounds to 0: 1 pixel at least, whether the loader reduces the image
// (PNG, JPEG) or the box filter does (XPM's loader ignores the size asked for).
class ExtremeAspect : public testing::TestWithParam<FormatCase> {};

// Works like the Formats test but checks no colour, as a thumbnail one pixel wide or high has no
// quadrants left to tell apart.
TEST_P(ExtremeAspect, ShortSideIsAtLeastOnePixel) {
  const FormatCase& c = GetParam();
  ScratchDir dir;
  const RunResult r = thumbnail_case(dir, c);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  g_autoptr(GdkPixbuf) thumb = read_image(dir.file("thumb.png"));
  ASSERT_NE(thumb, nullptr);
  expect_size_and_options(thumb, c);
}

// In each case plain rounding of the short side would give 0: 1 * 256 / 1000 = 0.26, 3 * 256 /
// 2000 = 0.38 and 1 * 256 / 600 = 0.43. The expected 1 comes from the lower limit alone.
INSTANTIATE_TEST_SUITE_P(Ravelin, ExtremeAspect,
                         testing::Values(FormatCase{"row.png", "png", 1000, 1, 256, 256, 1},
                                         FormatCase{"column.png", "png", 1, 1000, 256, 1, 256},
                                         FormatCase{"strip.jpg", "jpeg", 2000, 3, 256, 256, 1},
                                         FormatCase{"row.xpm", "xpm", 600, 1, 256, 256, 1},
                                         FormatCase{"column.xpm", "xpm", 1, 600, 256, 1, 256}),
                         case_name);

// An image whose longer side is the size already is asked for at its own size, and comes out
// pixel for pixel as its format's loader reads it.
class ExactSize : public testing::TestWithParam<FormatCase> {};

// The comparison is with the input file read back, not with the quadrants it was made from. A
// lossy format such as JPEG changes pixels when it is written, and those changes are then the same
// on both sides. The thumbnail itself is a PNG, which loses nothing.
TEST_P(ExactSize, ThumbnailIsTheImageAsTheLoaderReadsIt) {
  const FormatCase& c = GetParam();
  ScratchDir dir;
  const RunResult r = thumbnail_case(dir, c);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  g_autoptr(GdkPixbuf) thumb = read_image(dir.file("thumb.png"));
  g_autoptr(GdkPixbuf) direct = read_image(dir.file(c.name));
  ASSERT_NE(thumb, nullptr);
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(thumb), c.want_width);
  EXPECT_EQ(gdk_pixbuf_get_height(thumb), c.want_height);
  // Equal sides alone would not show that the image was left alone, because a needless pass
  // through a scaling filter could keep the sides and still alter pixels.
  EXPECT_TRUE(same_pixels(thumb, direct));
}

// The longer side is 256 in every case, as is the size asked for, so the wanted sides repeat the
// source's. A new case must keep to this, or the pixel comparison no longer applies.
INSTANTIATE_TEST_SUITE_P(Ravelin, ExactSize,
                         testing::Values(FormatCase{"wide.png", "png", 256, 100, 256, 256, 100},
                                         FormatCase{"tall.png", "png", 100, 256, 256, 100, 256},
                                         FormatCase{"wide.jpg", "jpeg", 256, 100, 256, 256, 100},
                                         FormatCase{"tall.jpg", "jpeg", 100, 256, 256, 100, 256},
                                         FormatCase{"wide.bmp", "bmp", 256, 100, 256, 256, 100},
                                         FormatCase{"wide.tiff", "tiff", 256, 100, 256, 256, 100},
                                         FormatCase{"wide.gif", "gif", 256, 100, 256, 256, 100},
                                         FormatCase{"wide.tga", "tga", 256, 100, 256, 256, 100},
                                         FormatCase{"wide.svg", "svg", 256, 100, 256, 256, 100},
                                         FormatCase{"square.ico", "ico", 256, 256, 256, 256, 256}),
                         case_name);

// Names outside ASCII stay as they are in the reports, under a UTF-8 locale.
TEST(Ravelin, ReportsKeepNamesOutsideAscii) {
  ScratchDir dir;
  const std::string input = dir.file("\xC3\xBC \xE2\x9C\x93.png");  // "ü ✓.png"
  // The input does not exist yet, so this run fails on opening it, and its report carries the name
  // twice. An empty LC_ALL counts as unset, which lets LANG choose the locale.
  const RunResult r =
      run_ravelin({input, dir.file("out.png")}, {{"LC_ALL", ""}, {"LANG", "C.UTF-8"}});
  EXPECT_EQ(r.exit_status, 1);
  const std::vector<std::string> lines = warnings(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  // Searches within the line, because GLib puts the program's name, process number and time before
  // the message.
  EXPECT_NE(lines[0].find("Could not thumbnail '" + input + "': Error opening file " + input +
                          ": No such file or directory"),
            std::string::npos)
      << lines[0];

  g_autoptr(GdkPixbuf) image = make_quadrants(40, 30);
  // Only now is the input created. The second run shows that such names work for reading and for
  // writing, not just in reports.
  write_file(input, encode(image, "png"));
  const RunResult made = run_ravelin({input, dir.file("\xC3\xBC.png")}, {{"LANG", "C.UTF-8"}});
  EXPECT_EQ(made.exit_status, 0) << made.err;
  EXPECT_TRUE(g_file_test(dir.file("\xC3\xBC.png").c_str(), G_FILE_TEST_EXISTS));
}

TEST(Ravelin, DefaultSizeIs256) {
  ScratchDir dir;
  g_autoptr(GdkPixbuf) image = make_quadrants(1000, 1000);
  write_file(dir.file("in.png"), encode(image, "png"));
  // No size option is given, so the 256 below can come only from the program's own default.
  ASSERT_EQ(run_ravelin({dir.file("in.png"), dir.file("out.png")}).exit_status, 0);
  g_autoptr(GdkPixbuf) thumb = read_image(dir.file("out.png"));
  EXPECT_EQ(gdk_pixbuf_get_width(thumb), 256);
  EXPECT_EQ(gdk_pixbuf_get_height(thumb), 256);
}

// Size 0 asks for no reduction at all: 700 x 300 stays as it is, although its longer side is well
// above the default of 256.
TEST(Ravelin, SizeZeroKeepsTheFullSizeAndSetsNoOptions) {
  ScratchDir dir;
  g_autoptr(GdkPixbuf) image = make_quadrants(700, 300, true);
  write_file(dir.file("in.png"), encode(image, "png"));
  const RunResult r = run_ravelin({"--size", "0", dir.file("in.png"), dir.file("out.png")});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  g_autoptr(GdkPixbuf) thumb = read_image(dir.file("out.png"));
  EXPECT_EQ(gdk_pixbuf_get_width(thumb), 700);
  EXPECT_EQ(gdk_pixbuf_get_height(thumb), 300);
  // "(none)" is what the option helper gives for a key that the image does not carry. The input
  // was encoded without these keys, so nothing could have been passed through from it.
  EXPECT_EQ(option(thumb, kWidthKey), "(none)");
  EXPECT_EQ(option(thumb, kHeightKey), "(none)");
}

// A file past one 64 KiB read: only the first chunk is sniffed, the rest still arrives.
TEST(Ravelin, ReadsFilesLargerThanOneChunk) {
  ScratchDir dir;
  // Three bytes per pixel make rows of 900 bytes, 180000 bytes in all. Noise hardly compresses, so
  // the PNG stays far above one chunk, where a drawn picture of the same size would shrink to much
  // less.
  g_autoptr(GdkPixbuf) noise = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 300, 200);
  guchar* pixels = gdk_pixbuf_get_pixels(noise);
  // A linear congruential generator with a fixed seed gives the same noise on every run. The top
  // byte of the state is used because the low bits of such a generator repeat after short periods.
  uint32_t state = 12345;
  for (int i = 0; i < gdk_pixbuf_get_rowstride(noise) * 200; i++) {
    state = state * 1103515245u + 12345u;
    pixels[i] = state >> 24;
  }
  const std::string png = encode(noise, "png");
  // Guards the fixture: if the file fitted in one 65536-byte read, the rest of the test would pass
  // without reaching the code it is meant for.
  ASSERT_GT(png.size(), 65537u);
  write_file(dir.file("noise.png"), png);
  const RunResult r = run_ravelin({"-s", "64", dir.file("noise.png"), dir.file("out.png")});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  g_autoptr(GdkPixbuf) thumb = read_image(dir.file("out.png"));
  EXPECT_EQ(gdk_pixbuf_get_width(thumb), 64);
  // 200 * 64 / 300 = 42.67, which rounds to 43.
  EXPECT_EQ(gdk_pixbuf_get_height(thumb), 43);
  EXPECT_EQ(option(thumb, kWidthKey), "300");
}

// The input names a width of its own but no height. The width must come through untouched, and the
// missing height must be filled in from the image, so each key is handled separately.
TEST(Ravelin, KeepsThumbnailOptionsTheInputCarries) {
  ScratchDir dir;
  g_autoptr(GdkPixbuf) image = make_quadrants(400, 200);
  g_autoptr(GError) error = nullptr;
  // 4242 differs from the real width of 400, so the value found in the thumbnail tells which of
  // the two was used. The options are key and value pairs ended by a null pointer.
  ASSERT_TRUE(gdk_pixbuf_save(image, dir.file("in.png").c_str(), "png", &error, kWidthKey, "4242",
                              "tEXt::Comment", "kept out", nullptr));
  const RunResult r = run_ravelin({dir.file("in.png"), dir.file("out.png")});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  g_autoptr(GdkPixbuf) thumb = read_image(dir.file("out.png"));
  EXPECT_EQ(option(thumb, kWidthKey), "4242");
  EXPECT_EQ(option(thumb, kHeightKey), "200");
}

// The PNG saver refuses some keys that the PNG loader passes on (over 79 characters,
// empty, not ASCII); such a text chunk in the input must not stop the thumbnail.
TEST(Ravelin, InputWithTextKeysTheSaverRefusesStillThumbnails) {
  ScratchDir dir;
  g_autoptr(GdkPixbuf) image = make_quadrants(400, 200);
  // Encoded once and copied for each key, so each run meets exactly one refused chunk.
  const std::string clean = encode(image, "png");
  for (const std::string& key : {std::string(80, 'k'), std::string(), std::string("Caf\xE9")}) {
    // A zero byte parts the key from its text in a tEXt chunk. Adding it as a character matters,
    // as a zero inside a string literal would end the text there.
    const std::string data = key + '\0' + "value";
    // A PNG chunk is a four-byte big-endian length, a type, the data and a checksum. The length
    // counts the data alone and must stay small enough for its last byte: the longest here is 80 +
    // 1 + 5 = 86. The three leading zeros need an explicit count to get into the string.
    std::string chunk = std::string("\0\0\0", 3) + static_cast<char>(data.size()) + "tEXt" + data;
    // The checksum covers type and data but not the length, hence the step over the first 4 bytes.
    // It has to be right, or the loader could reject the chunk for damage and its key would never
    // reach the saver.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data() + 4), chunk.size() - 4);
    for (int shift = 24; shift >= 0; shift -= 8) {
      chunk += static_cast<char>((crc >> shift) & 0xff);
    }
    std::string png = clean;
    // Byte 33 is 8 bytes of signature plus the 25 of IHDR: 4 length, 4 type, 13 data and 4
    // checksum. IHDR has to stay the first chunk, so nothing may be inserted earlier.
    png.insert(33, chunk);  // right after the signature and IHDR
    write_file(dir.file("in.png"), png);
    const RunResult r = run_ravelin({dir.file("in.png"), dir.file("out.png")});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    g_autoptr(GdkPixbuf) thumb = read_image(dir.file("out.png"));
    // The refused key must not cost the thumbnail its other options, so the recorded width is
    // checked as well as the exit status.
    EXPECT_EQ(option(thumb, kWidthKey), "400");
  }
}

// ---- embedded orientation ----

struct OrientationCase {
  // The orientation value as EXIF numbers it, from 1 for upright.
  int orientation;
  bool turned;      // width and height swap
  // Where the red quadrant ends up after turning. It is at the top left of the stored image, so 0
  // and 0 mean that it stayed there.
  int red_x_right;  // red corner on the right
  int red_y_bottom;
};

class Orientation : public testing::TestWithParam<OrientationCase> {};

// The size limit applies to the longer side whichever way the picture is turned, while the
// recorded size remains that of the stored image. At 120, 600 x 400 becomes 120 x 80, or 80 x 120
// when turned, and the options say 600 and 400 in both cases.
TEST_P(Orientation, TurnsAndFlipsAndStillRecordsTheFullSize) {
  const OrientationCase& c = GetParam();
  ScratchDir dir;
  write_file(dir.file("in.jpg"), jpeg_with_orientation(600, 400, c.orientation));
  const RunResult r = run_ravelin({"-s", "120", dir.file("in.jpg"), dir.file("out.png")});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  g_autoptr(GdkPixbuf) thumb = read_image(dir.file("out.png"));
  const int width = gdk_pixbuf_get_width(thumb), height = gdk_pixbuf_get_height(thumb);
  EXPECT_EQ(width, c.turned ? 80 : 120);
  EXPECT_EQ(height, c.turned ? 120 : 80);
  // Samples two pixels in from the expected corner, clear of the edge. With a width of 80 that is
  // x = 2 on the left and x = 77 on the right, the mirror image of 2.
  const int x = c.red_x_right ? width - 3 : 2, y = c.red_y_bottom ? height - 3 : 2;
  EXPECT_TRUE(is_red(colour_at(thumb, x, y))) << "red expected at " << x << "," << y;
  EXPECT_EQ(option(thumb, kWidthKey), "600");
  EXPECT_EQ(option(thumb, kHeightKey), "400");
}

// The red corner starts at the top left. Value 2 mirrors it to the right, 3 is a half turn to the
// bottom right, 6 a quarter turn clockwise to the top right, and 8 a quarter turn the other way to
// the bottom left.
INSTANTIATE_TEST_SUITE_P(Ravelin, Orientation,
                         testing::Values(OrientationCase{1, false, 0, 0},
                                         OrientationCase{2, false, 1, 0},
                                         OrientationCase{3, false, 1, 1},
                                         OrientationCase{6, true, 1, 0},
                                         OrientationCase{8, true, 0, 1}),
                         [](const testing::TestParamInfo<OrientationCase>& info) {
                           return "orientation_" + std::to_string(info.param.orientation);
                         });

// ---- animations ----

TEST(Ravelin, AnimationGivesItsFirstFrame) {
  ScratchDir dir;
  // The argument of gif_frame picks the colour: frame 0 comes out red and frame 1 blue. The
  // semicolon is the GIF trailer that ends the file.
  write_file(dir.file("anim.gif"), gif_header() + gif_frame(0) + gif_frame(1) + ";");
  const RunResult r = run_ravelin({dir.file("anim.gif"), dir.file("out.png")});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  g_autoptr(GdkPixbuf) thumb = read_image(dir.file("out.png"));
  EXPECT_EQ(gdk_pixbuf_get_width(thumb), 4);
  EXPECT_TRUE(is_red(colour_at(thumb, 0, 0)));
  // Opposite corners are sampled, so a thumbnail only partly covered by the first frame fails.
  EXPECT_TRUE(is_red(colour_at(thumb, 3, 3)));
}

TEST(Ravelin, LargeAnimationGivesItsFirstFrameScaledDown) {
  ScratchDir dir;
  // Here the blue frame comes first, the reverse of the test above, so a program that preferred
  // one colour or the last frame could not pass both.
  write_file(dir.file("anim.gif"),
             gif_header(300, 200) + gif_frame(1, 300, 200) + gif_frame(0, 300, 200) + ";");
  const RunResult r = run_ravelin({"-s", "100", dir.file("anim.gif"), dir.file("out.png")});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  g_autoptr(GdkPixbuf) thumb = read_image(dir.file("out.png"));
  EXPECT_EQ(gdk_pixbuf_get_width(thumb), 100);
  // 200 * 100 / 300 = 66.67, which rounds to 67.
  EXPECT_EQ(gdk_pixbuf_get_height(thumb), 67);
  const Colour c = colour_at(thumb, 50, 30);
  // Exact values can be asked for because the whole frame is one colour, and averaging equal
  // pixels changes nothing.
  EXPECT_TRUE(c.r == 0 && c.g == 0 && c.b == 255);
  EXPECT_EQ(option(thumb, kWidthKey), "300");
  EXPECT_EQ(option(thumb, kHeightKey), "200");
}

// Two frames in the first 64 KiB, then a long comment and a broken third frame: reading
// must stop at the end of the first chunk, or the broken frame fails the load.
TEST(Ravelin, AnimationIsReadNoFurtherThanTheFirstChunkWithAFrameComplete) {
  ScratchDir dir;
  std::string gif = gif_header() + gif_frame(0) + gif_frame(1);
  gif += "\x21\xFE";  // comment extension, 300 sub-blocks of 255 bytes
  for (int i = 0; i < 300; i++) {
    // Each sub-block is a length byte and its 255 bytes of text, so the comment takes 300 * 256 =
    // 76800 bytes. That alone is more than a 65536-byte chunk, which puts the broken frame beyond
    // the first read.
    gif += '\xFF' + std::string(255, 'c');
  }
  // A sub-block of length zero ends the comment. Without it the bytes of the next frame would be
  // read as more comment.
  gif += '\0';
  // The count of 12 is needed because the literal holds zero bytes and would otherwise be cut at
  // the first. The same bytes are used again in short.gif below, so the two files differ only in
  // the comment between the frames.
  gif += std::string("\x2C\0\0\0\0\x04\0\x04\0\0\x0F\x05", 12) + std::string(5, '\xAB') + '\0';
  gif += ";";
  // Keeps the fixture honest: in a smaller file the broken frame would arrive with the first
  // chunk, and the early stop would not be tested.
  ASSERT_GT(gif.size(), 65536u);
  write_file(dir.file("anim.gif"), gif);

  const RunResult r = run_ravelin({dir.file("anim.gif"), dir.file("out.png")});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  g_autoptr(GdkPixbuf) thumb = read_image(dir.file("out.png"));
  EXPECT_TRUE(is_red(colour_at(thumb, 2, 2)));

  // The same broken frame in a file small enough to be read whole fails, which shows
  // that the early stop is what saved the run above.
  write_file(dir.file("short.gif"), gif_header() + gif_frame(0) + gif_frame(1) +
                                        std::string("\x2C\0\0\0\0\x04\0\x04\0\0\x0F\x05", 12) +
                                        std::string(5, '\xAB') + '\0' + ";");
  EXPECT_EQ(run_ravelin({dir.file("short.gif"), dir.file("short.png")}).exit_status, 1);
}

// ---- loader selection ----

struct ContentCase {
  // Its ending may contradict the format below. It also gives the case its name, so it must be
  // unique in the table.
  const char* file_name;
  const char* format;  // what the data really is
};

class ContentOverName : public testing::TestWithParam<ContentCase> {};

// The name must neither decide how the data is read nor cause a warning, so standard error has to
// be empty even for misnamed files. 40 x 30 at 20 gives 20 x 15.
TEST_P(ContentOverName, DataThatNamesItsTypeIsReadWhateverTheFileName) {
  const ContentCase& c = GetParam();
  ScratchDir dir;
  write_file(dir.file(c.file_name), quadrants_as(c.format, 40, 30));
  const RunResult r = run_ravelin({"-s", "20", dir.file(c.file_name), dir.file("out.png")});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  g_autoptr(GdkPixbuf) thumb = read_image(dir.file("out.png"));
  ASSERT_NE(thumb, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(thumb), 20);
  EXPECT_EQ(gdk_pixbuf_get_height(thumb), 15);
  EXPECT_EQ(option(thumb, kWidthKey), "40");
  EXPECT_TRUE(is_red(colour_at(thumb, 1, 1)));
}

// Misnamed downloads, then every format these tests use under its own name; SVG and TGA
// have weak or no magic.
INSTANTIATE_TEST_SUITE_P(
    Ravelin, ContentOverName,
    testing::Values(ContentCase{"png-data.jpg", "png"}, ContentCase{"jpeg-data.png", "jpeg"},
                    ContentCase{"gif-data.png", "gif"}, ContentCase{"named.png", "png"},
                    ContentCase{"named.jpg", "jpeg"}, ContentCase{"named.gif", "gif"},
                    ContentCase{"named.tiff", "tiff"}, ContentCase{"named.bmp", "bmp"},
                    ContentCase{"named.ico", "ico"}, ContentCase{"named.xpm", "xpm"},
                    ContentCase{"named.svg", "svg"}, ContentCase{"named.tga", "tga"}),
    [](const testing::TestParamInfo<ContentCase>& info) {
      return test_name(info.param.file_name);
    });

// Data that sniffing cannot name, under a name whose type no loader reads: the one debug
// message, then the generic loader has its say.
TEST(Ravelin, NameOfATypeWithoutLoaderFallsBackToTheGenericLoader) {
  ScratchDir dir;
  // The bytes are meant to match no image format, which leaves the .pdf ending as the only hint of
  // a type.
  write_file(dir.file("unknown.pdf"), std::string("\x01\x02\x03\x04 no known format", 20));
  // GLib drops debug messages unless G_MESSAGES_DEBUG asks for them, so without this setting there
  // would be nothing to find in the output.
  const RunResult r =
      run_ravelin({dir.file("unknown.pdf"), dir.file("out.png")}, {{"G_MESSAGES_DEBUG", "all"}});
  EXPECT_EQ(r.exit_status, 1);
  // GLib's default handler prints debug messages on standard output.
  EXPECT_NE(r.out.find("DEBUG: "), std::string::npos);
  EXPECT_NE(r.out.find("Unable to create loader for mime type application/pdf: "),
            std::string::npos)
      << r.out;
  // The fallback cannot read the data either, so the run ends in the usual single warning. The
  // debug message must not add a second one.
  EXPECT_EQ(warnings(r.err).size(), 1u) << r.err;
}

// ---- pixel budget ----

std::string png_claiming(int width, int height) {
  // Takes a real 4 x 4 PNG and rewrites the sides in its header, leaving the pixel data as it was.
  // The file stays tiny however large the claim, so the header is the only thing that can trigger
  // a refusal.
  g_autoptr(GdkPixbuf) image = make_quadrants(4, 4);
  std::string png = encode(image, "png");
  std::string header = "IHDR";
  // Width comes first, then height, each as four bytes with the highest first.
  for (const int side : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      header += static_cast<char>((side >> shift) & 0xff);
    }
  }
  header += png.substr(24, 5);  // depth, colour type, compression, filter, interlace
  // The checksum is made anew over type and data. With the old one the loader could reject the
  // header as damaged before the claimed size counted.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(header.data()), header.size());
  for (int shift = 24; shift >= 0; shift -= 8) {
    header += static_cast<char>((crc >> shift) & 0xff);
  }
  // Position 12 is the chunk's type, after 8 bytes of signature and 4 of length. The new text is 4
  // + 8 + 5 + 4 = 21 bytes, exactly what it replaces, so the length field and all later chunks
  // stay valid.
  return png.replace(12, header.size(), header);
}

// Patches the sides in a real 16 x 16 JPEG. The format stores each in 16 bits, so neither may
// exceed 65535.
std::string jpeg_claiming(int width, int height) {
  g_autoptr(GdkPixbuf) image = make_quadrants(16, 16);
  std::string jpeg = encode(image, "jpeg");
  const size_t frame = jpeg.find("\xFF\xC0");  // baseline frame header: height, then width
  // EXPECT is used because GoogleTest's ASSERT macros return without a value and so do not compile
  // in a function that returns a string.
  EXPECT_NE(frame, std::string::npos);
  const std::string sides = {static_cast<char>(height >> 8), static_cast<char>(height & 0xff),
                             static_cast<char>(width >> 8), static_cast<char>(width & 0xff)};
  // The sides start 5 bytes after the marker: 2 for the marker itself, 2 for the segment's length
  // and 1 for the sample precision. A side of 65000 is stored as the bytes FD and E8.
  return jpeg.replace(frame + 5, 4, sides);
}

// A drawing has no pixels of its own, so the file is complete and valid at any size, unlike the
// other claiming fixtures.
std::string svg_claiming(int width, int height) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
         "\" height=\"" + std::to_string(height) + "\"><rect width=\"" + std::to_string(width) +
         "\" height=\"" + std::to_string(height) + "\" fill=\"#f00\"/></svg>\n";
}

// The text header gives the sides and the highest sample value, and one pixel's worth of data
// follows. The loader thus learns the size at once but can never finish the image.
std::string pnm_claiming(int width, int height) {
  return "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n\x01\x02\x03";
}

// The TGA header is 18 bytes: 12 before the sides, 2 for each side with the low byte first, then
// the pixel depth, 0x18 or 24 bits, and a descriptor byte. The 30 bytes after it are only ten
// pixels.
std::string tga_claiming(int width, int height) {
  return std::string("\0\0\x02\0\0\0\0\0\0\0\0\0", 12) + little_endian16(width) +
         little_endian16(height) + "\x18\x20" + std::string(30, '\x40');
}

// The largest resident size of any child that this process has waited for.
long children_peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  // Linux gives this in KiB. It is a maximum over children and never goes down, so it has to be
  // read before the run that it is to be compared with.
  return usage.ru_maxrss;
}

// Looks through all loaders that GdkPixbuf has on this machine, so that tests for optional formats
// can be skipped where they are missing.
bool has_loader(const char* name) {
  bool found = false;
  GSList* formats = gdk_pixbuf_get_formats();
  for (GSList* link = formats; link != nullptr; link = link->next) {
    g_autofree char* format_name =
        gdk_pixbuf_format_get_name(static_cast<GdkPixbufFormat*>(link->data));
    // There is no early return on a match, so the list is freed on one path at the end.
    found = found || g_str_equal(format_name, name);
  }
  // Frees the list alone: its links belong to the caller, but the formats they point to belong to
  // GdkPixbuf.
  g_slist_free(formats);
  return found;
}

struct BudgetCase {
  // Used unchanged as the GoogleTest case name, so it may hold only letters, digits and
  // underscores and must be unique.
  const char* name;
  const char* file_name;
  // A std::string and not a C string, because most fixtures contain zero bytes.
  std::string data;
  const char* size;
  // Refused: the reason after the file name. Allowed: empty.
  std::string refusal;
  int want_width, want_height;   // of the thumbnail, when allowed
  const char* loader = nullptr;  // a loader that the machine may lack
};

class PixelBudget : public testing::TestWithParam<BudgetCase> {};

// A refusal is reported once, whatever the loader; with fatal warnings it is the one
// warning that ends the run. It leaves the peak memory of the run near that of an ordinary
// one, however much a loader meant to decode.
TEST_P(PixelBudget, FullSizeDecodesOverTheBudgetAreRefusedAtTheHeader) {
  const BudgetCase& c = GetParam();
  // A null loader means that the case runs on every machine. A missing optional loader skips the
  // case, as its failure would say nothing about the budget.
  if (c.loader != nullptr && !has_loader(c.loader)) {
    GTEST_SKIP() << "no " << c.loader << " loader on this machine";
  }
  ScratchDir dir;
  const std::string input = dir.file(c.file_name), output = dir.file("out.png");
  write_file(input, c.data);
  if (c.refusal.empty()) {
    // Allowed cases run under the same bounds as refused ones, so an image that claims huge sides
    // passes only if it is really decoded or rendered small.
    const RunResult r = run_ravelin_bounded({"-s", c.size, input, output});
    // Tells a normal exit from an end by signal, which is how a process stopped for breaking a
    // bound could otherwise be mistaken for a plain failure.
    EXPECT_TRUE(r.exited) << r.err;
    ASSERT_EQ(r.exit_status, 0) << r.err;
    g_autoptr(GdkPixbuf) thumb = read_image(output);
    ASSERT_NE(thumb, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(thumb), c.want_width);
    EXPECT_EQ(gdk_pixbuf_get_height(thumb), c.want_height);
    return;
  }
  g_autoptr(GdkPixbuf) small = make_quadrants(64, 64);
  write_file(dir.file("small.png"), encode(small, "png"));
  // An ordinary thumbnail is made first to set the memory baseline. This must come before the
  // refused run, because the peak only ever rises.
  ASSERT_EQ(run_ravelin_bounded({dir.file("small.png"), dir.file("small-thumb.png")}).exit_status,
            0);
  const long ordinary_peak_kib = children_peak_kib();

  const std::string report = "Could not thumbnail '" + input + "': " + c.refusal;
  // Shared by the plain and the fatal run, which must print the same single report. The ASSERT
  // inside leaves only the lambda, so the checks after each call still run.
  auto expect_one_report = [&](const RunResult& r) {
    const std::vector<std::string> lines = warnings(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    // Compares the end of the line, as its start holds a process number and a time. The min covers
    // a line shorter than the report: without it the subtraction would wrap around and substr
    // would throw instead of the check failing.
    EXPECT_EQ(lines[0].substr(lines[0].size() - std::min(lines[0].size(), report.size())), report)
        << lines[0];
    EXPECT_FALSE(g_file_test(output.c_str(), G_FILE_TEST_EXISTS));
  };
  const RunResult r = run_ravelin_bounded({"-s", c.size, input, output});
  EXPECT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_status, 1);
  expect_one_report(r);
  // Allows 64 MiB above the ordinary run. Decoding 16500 x 16500 pixels at three bytes each would
  // need about 780 MiB, so even the smallest refused claim would stand out.
  EXPECT_LE(children_peak_kib(), ordinary_peak_kib + 64 * 1024);

  const RunResult fatal = run_ravelin_bounded({"--g-fatal-warnings", "-s", c.size, input, output});
  // GLib ends the process by a signal after printing a fatal warning, so a normal exit here would
  // mean that the refusal did not go through a warning.
  EXPECT_FALSE(fatal.exited);
  expect_one_report(fatal);
}

// Builds the refusal text that the cases expect. The limit is 16384 * 16384. Pixel counts are
// passed as text, because 47000 squared, 2209000000, already overflows a signed 32-bit integer,
// and a wrapped product in the program then shows up as a wrong message.
std::string over_budget(const char* image, const char* decoded, const char* pixels) {
  return std::string("Image of ") + image + " pixels: decoding it at " + decoded + " (" + pixels +
         " pixels) is over the limit of 268435456 pixels";
}

INSTANTIATE_TEST_SUITE_P(
    Ravelin, PixelBudget,
    testing::Values(
        // The logical screen is what the GIF loader allocates, whatever the frames.
        BudgetCase{"gif_screen_of_47000_squared_with_one_pixel", "screen.gif",
                   gif_header(47000, 47000) + gif_frame(0, 1, 1) + ";", "256",
                   over_budget("47000 x 47000", "47000 x 47000", "2209000000"), 0, 0},
        BudgetCase{"png_claiming_100000_squared", "claims.png", png_claiming(100000, 100000), "256",
                   over_budget("100000 x 100000", "100000 x 100000", "10000000000"), 0, 0},
        // Decoded at 1/8 of each side: 8125 x 8125 pixels, allowed.
        BudgetCase{"jpeg_claiming_65000_squared_reduced", "claims.jpg", jpeg_claiming(65000, 65000),
                   "256", "", 256, 256},
        BudgetCase{"jpeg_claiming_65000_squared_at_full_size", "claims.jpg",
                   jpeg_claiming(65000, 65000), "0",
                   over_budget("65000 x 65000", "65000 x 65000", "4225000000"), 0, 0},
        // Rendered at the size asked for.
        BudgetCase{"svg_claiming_100000_by_50000_reduced", "claims.svg",
                   svg_claiming(100000, 50000), "256", "", 256, 128},
        BudgetCase{"svg_claiming_100000_by_50000_at_full_size", "claims.svg",
                   svg_claiming(100000, 50000), "0",
                   over_budget("100000 x 50000", "100000 x 50000", "5000000000"), 0, 0},
        // Loaders that failed without an error of their own when refused.
        BudgetCase{"pnm_claiming_30000_squared", "claims.ppm", pnm_claiming(30000, 30000), "256",
                   over_budget("30000 x 30000", "30000 x 30000", "900000000"), 0, 0},
        BudgetCase{"tga_claiming_30000_squared", "claims.tga", tga_claiming(30000, 30000), "256",
                   over_budget("30000 x 30000", "30000 x 30000", "900000000"), 0, 0},
        // Loaders that decode the PNG inside at full size with a loader of their own, and
        // would fill 800 MB before anyone heard of the size. Just over the budget, so that
        // such a decode fits under the test's cap and would show in the peak memory.
        BudgetCase{"qtif_holding_a_png_claiming_16500_squared", "claims.qtif",
                   qtif_holding("png ", png_claiming(16500, 16500), 16500, 16500), "256",
                   over_budget("16500 x 16500", "16500 x 16500", "272250000"), 0, 0, "qtif"},
        BudgetCase{"icns_holding_a_png_claiming_16500_squared", "claims.icns",
                   icns_holding(png_claiming(16500, 16500)), "256",
                   over_budget("16500 x 16500", "16500 x 16500", "272250000"), 0, 0, "icns"},
        BudgetCase{"qtif_holding_a_small_png", "small.qtif",
                   qtif_holding("png ", png_claiming(64, 64), 64, 64), "256", "", 64, 64, "qtif"},
        BudgetCase{"icns_holding_a_small_png", "small.icns", icns_holding(png_claiming(256, 256)),
                   "256", "", 256, 256, "icns"}),
    [](const testing::TestParamInfo<BudgetCase>& info) { return info.param.name; });

// ---- failures ----

struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;  // "@" stands for the input and "!" for the output
  int exit_status;
  // The complete text expected on standard output, compared exactly, including the newline.
  std::string out;
};

class CommandLine : public testing::TestWithParam<CommandLineCase> {};

// A wrong number of files is complained about on standard output; --version answers alone.
// Neither reports through the log nor writes the output.
TEST_P(CommandLine, AnswersOnStandardOutputAndWritesNothing) {
  const CommandLineCase& c = GetParam();
  ScratchDir dir;
  // The input is a good image, so only the arguments can be the reason that no output appears.
  g_autoptr(GdkPixbuf) image = make_quadrants(10, 10);
  const std::string in = dir.file("in.png");
  write_file(in, encode(image, "png"));
  const std::string out = dir.file("out.png");
  std::vector<std::string> args;
  for (const std::string& a : c.args) {
    // Replaces an argument only when it is exactly the placeholder, unlike the Failures test,
    // which expands "@" anywhere in the text.
    args.push_back(a == "@" ? in : a == "!" ? out : a);
  }
  const RunResult r = run_ravelin(args);
  EXPECT_EQ(r.exit_status, c.exit_status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(g_file_test(out.c_str(), G_FILE_TEST_EXISTS));
}

// The version is joined to the text by the compiler, so it has to be the one that the program was
// built with. The space before the macro is required, since C++ would read a name directly after
// the closing quote as a literal suffix.
INSTANTIATE_TEST_SUITE_P(
    Ravelin, CommandLine,
    testing::Values(
        CommandLineCase{"no_files", {}, 1, "Expects an input and an output file\n"},
        CommandLineCase{"one_file", {"@"}, 1, "Expects an input and an output file\n"},
        CommandLineCase{
            "three_files", {"@", "!", "third.png"}, 1, "Expects an input and an output file\n"},
        CommandLineCase{"version", {"--version"}, 0, "ravelin " RAVELIN_VERSION "\n"},
        CommandLineCase{
            "version_before_files", {"--version", "@", "!"}, 0, "ravelin " RAVELIN_VERSION "\n"}),
    [](const testing::TestParamInfo<CommandLineCase>& info) { return info.param.name; });

struct FailureCase {
  const char* name;
  std::vector<std::string> args;  // "@" stands for the scratch folder
  // A regular expression, not plain text, in which "@" is expanded as well. ".+" stands where the
  // wording belongs to a library or the system, and the dots in ".big." match whichever quotation
  // marks the locale gives.
  std::string message;            // the one warning, after "WARNING **: <time>: "
};

class Failures : public testing::TestWithParam<FailureCase> {};

// Every failure must look the same from outside: status 1, nothing on standard output, one warning
// of a fixed form and no output file. All fixtures are made for each case, so a case only has to
// name the one it wants.
TEST_P(Failures, ReportOnceThroughTheLogAndExitOne) {
  const FailureCase& c = GetParam();
  ScratchDir dir;
  g_autoptr(GdkPixbuf) image = make_quadrants(600, 400);
  write_file(dir.file("in.png"), encode(image, "png"));
  write_file(dir.file("empty.png"), "");
  write_file(dir.file("text.png"), "this is not an image at all\n");
  write_file(dir.file("cut.png"), encode(image, "png").substr(0, 40));  // the header and no more
  // The explicit length keeps the zero bytes. The 13 bytes are the signature and the screen
  // description, with a width of 3 and a height of 0.
  write_file(dir.file("zero.gif"), std::string("GIF89a\x03\x00\x00\x00\x00\x00\x00", 13));

  auto expand = [&](std::string s) {
    // Each search starts again at the beginning of the string, so the loop ends only if the
    // scratch folder's path contains no "@" itself.
    for (size_t at; (at = s.find('@')) != std::string::npos;) {
      s.replace(at, 1, dir.path());
    }
    return s;
  };
  // The pipe never gets a writer, so a program that simply opened it for reading would hang until
  // the time limit.
  ASSERT_EQ(mkfifo(dir.file("pipe.png").c_str(), 0600), 0);
  // Whatever goes wrong, the run must not wait for ever.
  std::vector<std::string> args = {"timeout", "10", RAVELIN_PATH};
  for (const std::string& a : c.args) {
    args.push_back(expand(a));
  }
  // No failure passes through a precondition's report on the way.
  const RunResult r = run(args, {{"G_DEBUG", "fatal-criticals"}});
  EXPECT_TRUE(r.exited);
  // When the time runs out, timeout exits with 124, so a run that hangs fails here and is not
  // taken for a reported failure.
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  const std::vector<std::string> lines = warnings(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  // The pattern is anchored at both ends, so extra text around the message fails. Process number
  // and time differ on each run and are matched by their form only.
  EXPECT_TRUE(g_regex_match_simple(
      ("^\\*\\* \\(ravelin:[0-9]+\\): WARNING \\*\\*: [0-9:.]+: " + expand(c.message) + "$")
          .c_str(),
      lines[0].c_str(), G_REGEX_OPTIMIZE, GRegexMatchFlags(0)))
      << lines[0];
  EXPECT_FALSE(g_file_test(dir.file("out.png").c_str(), G_FILE_TEST_EXISTS));
}

// Messages from GLib and the loaders must come through unchanged behind the program's own opening
// words, as with the GIF of zero size. The sftp address uses .invalid, a top-level name reserved
// so that it never exists, which means the case needs no network.
INSTANTIATE_TEST_SUITE_P(
    Ravelin, Failures,
    testing::Values(
        FailureCase{"unknown_option",
                    {"--bogus", "@/in.png", "@/out.png"},
                    "Couldn't parse command-line options: Unknown option --bogus"},
        FailureCase{"size_not_a_number",
                    {"--size", "big", "@/in.png", "@/out.png"},
                    "Couldn't parse command-line options: Cannot parse integer value .big. for "
                    "--size"},
        FailureCase{"negative_size",
                    {"-s", "-3", "@/in.png", "@/out.png"},
                    "Couldn't use thumbnail size -3: the size must be 0 or more"},
        FailureCase{"uri_without_path",
                    {"sftp://nowhere.invalid/picture.png", "@/out.png"},
                    "Could not get file path for sftp://nowhere.invalid/picture.png"},
        FailureCase{"gif_claiming_zero_size",
                    {"@/zero.gif", "@/out.png"},
                    "Could not thumbnail '@/zero.gif': Resulting GIF image has zero size"},
        FailureCase{"missing_input",
                    {"@/missing.png", "@/out.png"},
                    "Could not thumbnail '@/missing.png': Error opening file @/missing.png: No "
                    "such file or directory"},
        FailureCase{"empty_input",
                    {"@/empty.png", "@/out.png"},
                    "Could not thumbnail '@/empty.png': The file is empty"},
        FailureCase{
            "not_an_image", {"@/text.png", "@/out.png"}, "Could not thumbnail '@/text.png': .+"},
        FailureCase{"truncated_image",
                    {"@/cut.png", "@/out.png"},
                    "Could not thumbnail '@/cut.png': Premature end-of-file encountered"},
        // Opening a named pipe with no writer would wait for one forever.
        FailureCase{"named_pipe",
                    {"@/pipe.png", "@/out.png"},
                    "Could not thumbnail '@/pipe.png': Error opening file @/pipe.png: not a "
                    "regular file but a named pipe"},
        FailureCase{"folder",
                    {"@", "@/out.png"},
                    "Could not thumbnail '@': Error opening file @: not a regular file but a "
                    "folder"},
        FailureCase{"device",
                    {"/dev/zero", "@/out.png"},
                    "Could not thumbnail '/dev/zero': Error opening file /dev/zero: not a "
                    "regular file but a device"},
        FailureCase{"output_folder_missing",
                    {"-s", "0", "@/in.png", "@/no/such/folder/out.png"},
                    "Couldn't save the thumbnail '@/no/such/folder/out.png' for file "
                    "'@/in.png': .+"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// The HEIF loader fails on these 12 bytes without saying why; so may any loader.
TEST(Ravelin, LoaderFailingWithoutAReasonIsReportedOnce) {
  if (!has_loader("heif/avif")) {
    GTEST_SKIP() << "no HEIF loader on this machine";
  }
  ScratchDir dir;
  // The string holds a zero byte first, so its length is given. The readable part puts "ftyp" at
  // byte 4 and "heic" at byte 8, where a HEIF file has them, which is enough for it to be taken
  // for one.
  write_file(dir.file("x.heic"), std::string("\0aviftypheic", 12));
  // The report has to be the same with RAVELIN_UNCONFINED at 0 and at 1, so every check is
  // repeated for both.
  for (const char* unconfined : {"0", "1"}) {
    const RunResult r = run_ravelin({dir.file("x.heic"), dir.file("out.png")},
                                    {{"RAVELIN_UNCONFINED", unconfined}});
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 1);
    // A loader that fails without setting an error leaves nothing to quote. Using the missing
    // error as if it were there would typically print a GLib critical message, so none may appear.
    EXPECT_EQ(r.err.find("CRITICAL"), std::string::npos) << r.err;
    const std::string report = "Could not thumbnail '" + dir.file("x.heic") +
                               "': The image could not be decoded, " + "reason not known\n";
    const size_t at = r.err.find(report);
    EXPECT_NE(at, std::string::npos) << r.err;
    // Looks for a second copy after the first. If there was no first, npos + 1 wraps to 0 and the
    // search covers the whole text, so only the check above fails.
    EXPECT_EQ(r.err.find(report, at + 1), std::string::npos) << r.err;
    EXPECT_FALSE(g_file_test(dir.file("out.png").c_str(), G_FILE_TEST_EXISTS));
  }
}

TEST(Ravelin, FatalWarningsEndTheProcessAtTheReport) {
  ScratchDir dir;
  // A missing input is the simplest way to get a warning. The option turns that warning into the
  // end of the process by signal, so the usual exit with status 1 is never reached, but the report
  // must already be printed.
  const RunResult r =
      run_ravelin({"--g-fatal-warnings", dir.file("missing.png"), dir.file("out.png")});
  EXPECT_FALSE(r.exited);
  EXPECT_NE(r.err.find("Could not thumbnail '" + dir.file("missing.png") + "'"), std::string::npos)
      << r.err;
}

}  // namespace

namespace {

// The program's path goes in at install time (install_test.sh).
TEST(DesktopEntry, ListsEveryLoaderMimeTypeAndLeavesTheProgramToInstallTime) {
  g_autofree char* entry = nullptr;
  ASSERT_TRUE(g_file_get_contents(RAVELIN_ENTRY_PATH, &entry, nullptr, nullptr));
  g_autoptr(GKeyFile) keys = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_data(keys, entry, -1, G_KEY_FILE_NONE, nullptr));
  g_autofree char* exec = g_key_file_get_string(keys, "Thumbnailer Entry", "Exec", nullptr);
  // The entry must still hold the placeholder that installation replaces. In the thumbnailer
  // format %s is the size, %u the input's URI and %o the output file, which is why the program has
  // to accept a URI as its input.
  EXPECT_STREQ(exec, "@RAVELIN_PROGRAM@ -s %s %u %o");
  g_autofree char* try_exec = g_key_file_get_string(keys, "Thumbnailer Entry", "TryExec", nullptr);
  EXPECT_STREQ(try_exec, "@RAVELIN_PROGRAM@");
  g_auto(GStrv) listed =
      g_key_file_get_string_list(keys, "Thumbnailer Entry", "MimeType", nullptr, nullptr);
  // A missing key gives null, which g_strv_contains does not accept, so the test stops here.
  ASSERT_NE(listed, nullptr);
  // A fixed minimum that holds even on a machine with few loaders, where the loop below would ask
  // for little.
  for (const char* expected : {"image/png", "image/jpeg", "image/gif", "image/tiff", "image/bmp"}) {
    EXPECT_TRUE(g_strv_contains(listed, expected)) << expected;
  }
  // Goes through the loaders of the machine that runs the test, so what it demands varies:
  // installing a loader with a type that the entry lacks makes it fail until the type is added.
  GSList* formats = gdk_pixbuf_get_formats();
  for (GSList* link = formats; link != nullptr; link = link->next) {
    g_auto(GStrv) types =
        gdk_pixbuf_format_get_mime_types(static_cast<GdkPixbufFormat*>(link->data));
    for (char** type = types; *type != nullptr; type++) {
      EXPECT_TRUE(g_strv_contains(listed, *type)) << *type;
    }
  }
  g_slist_free(formats);
}

}  // namespace

// SPDX-License-Identifier: MIT
// The parent's reading of a child's frames, against bytes that a decoder taken over could
// send: nothing beyond what the parent asked for is kept, whatever the bytes claim.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "frames.h"

namespace {

std::string le32(uint32_t value) {
  std::string bytes;
  for (int i = 0; i < 4; i++) {
    bytes += static_cast<char>((value >> (8 * i)) & 0xff);
  }
  return bytes;
}

// A frame of pixels as the child sends it; `length` overrides the true payload length.
std::string pixels(uint32_t width, uint32_t height, uint32_t channels, int64_t length = -1) {
  const std::string rows(static_cast<size_t>(width) * height * channels, '\x7f');
  const std::string info = le32(width) + le32(height) + le32(channels) + le32(40) + le32(30);
  return le32(1) + le32(length >= 0 ? length : info.size() + rows.size()) + info + rows;
}

std::string frame(uint32_t kind, const std::string& payload) {
  return le32(kind) + le32(payload.size()) + payload;
}

struct FrameCase {
  const char* name;
  std::string bytes;
  bool refused;
  size_t frames;  // whole frames kept
};

class Frames : public testing::TestWithParam<FrameCase> {};

// Fed a byte at a time, then all at once: the reader's answer does not depend on how the
// pipe cuts the bytes.
TEST_P(Frames, KeepOnlyWhatWasAskedFor) {
  const FrameCase& c = GetParam();
  for (const size_t step : {size_t{1}, c.bytes.size() + 1}) {
    FrameReader reader({{16, 8}, 16 * 16});
    for (size_t at = 0; at < c.bytes.size() && !reader.refused(); at += step) {
      reader.take(c.bytes.data() + at, std::min(step, c.bytes.size() - at));
    }
    EXPECT_EQ(reader.refused(), c.refused) << "step " << step;
    size_t whole = 0;
    for (const PixelFrame& frame : reader.frames()) {
      whole += frame.pixels.size() == static_cast<size_t>(frame.width) * frame.height *
                                          static_cast<size_t>(frame.channels);
    }
    EXPECT_EQ(whole, c.frames) << "step " << step;
  }
}

INSTANTIATE_TEST_SUITE_P(
    FrameReader, Frames,
    testing::Values(
        FrameCase{"two_sizes", pixels(16, 9, 3) + pixels(8, 8, 4), false, 2},
        FrameCase{"wider_than_asked", pixels(17, 1, 3), true, 0},
        FrameCase{"second_larger_than_its_size", pixels(16, 9, 3) + pixels(9, 8, 4), true, 1},
        FrameCase{"one_frame_too_many", pixels(16, 9, 3) + pixels(8, 8, 4) + pixels(1, 1, 3), true,
                  2},
        FrameCase{"length_claiming_4_gib", pixels(16, 16, 4, 0xffffffff), true, 0},
        FrameCase{"length_one_byte_short", pixels(4, 4, 3, 20 + 47), true, 0},
        FrameCase{"no_side", pixels(0, 4, 3), true, 0},
        FrameCase{"two_channels", pixels(4, 4, 2), true, 0},
        FrameCase{"unknown_kind", frame(7, "x"), true, 0},
        FrameCase{"reason_too_long", frame(2, std::string(5000, 'x')), true, 0},
        FrameCase{"second_reason", frame(2, "one") + frame(2, "two"), true, 0},
        FrameCase{"messages_between_frames",
                  frame(3, "\2warning\n") + pixels(4, 4, 3) + frame(3, "\1debug\n"), false, 1},
        FrameCase{"cut_short", pixels(4, 4, 3).substr(0, 40), false, 0}),
    [](const testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

// What a pipe carries from send_pixels and send_failure is read back as it was sent.
TEST(FrameReader, ReadsBackWhatTheChildSends) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  g_autoptr(GdkPixbuf) image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 5, 3);
  gdk_pixbuf_fill(image, 0x11223344);
  gdk_pixbuf_set_option(image, "tEXt::Thumb::Image::Width", "500");
  gdk_pixbuf_set_option(image, "tEXt::Thumb::Image::Height", "three hundred");
  ASSERT_TRUE(send_pixels(ends[1], image));
  ASSERT_TRUE(send_failure(ends[1], "no \xff reason"));
  close(ends[1]);
  FrameReader reader({{5}, 15});
  char buffer[4096];
  for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) {
    ASSERT_TRUE(reader.take(buffer, n));
  }
  close(ends[0]);
  ASSERT_EQ(reader.frames().size(), 1u);
  const PixelFrame& frame = reader.frames()[0];
  EXPECT_EQ(frame.width, 5);
  EXPECT_EQ(frame.height, 3);
  EXPECT_EQ(frame.channels, 4);
  EXPECT_EQ(frame.image_width, 500);
  EXPECT_EQ(frame.image_height, 0);  // no number: not written
  std::string rows;
  for (int i = 0; i < 15; i++) {
    rows += "\x11\x22\x33\x44";
  }
  EXPECT_EQ(frame.pixels, rows);
  EXPECT_EQ(reader.failure(), "no \xef\xbf\xbd reason");
  EXPECT_TRUE(reader.between_frames());
}

}  // namespace

// SPDX-License-Identifier: MIT
// What the decoding child sends its parent: typed frames on one pipe, each an 8-byte header
// (kind and payload length, little-endian) and its payload. A thumbnail travels as plain
// pixels, a failure as its reason; no file format crosses, so the parent parses nothing that
// a decoder taken over could shape, and checks every size against what it asked for before
// it keeps a byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

// One thumbnail's pixels: rows of width x channels bytes, top to bottom, without padding.
// RGB or RGBA, 8 bits a sample, as GdkPixbuf holds them.
struct PixelFrame {
  int width = 0, height = 0;
  int channels = 0;                       // 3, or 4 with alpha
  int image_width = 0, image_height = 0;  // the picture's own size; 0 when not known
  std::string pixels;
};

// ---- the child's side ----------------------------------------------------------------------

// Sends `thumbnail`'s pixels, with the picture's own size that its thumbnail options carry
// (positive decimal numbers only). False when the pipe is gone.
bool send_pixels(int fd, GdkPixbuf* thumbnail);
// Sends the reason of a failure, cut to what the parent takes.
bool send_failure(int fd, const char* reason);
// Sends a file's path, found for the parent. False when it is too long or the pipe is gone.
bool send_path(int fd, const char* path);
// Sends the rest of GLib's log as the child would have written it itself.
void send_log_to(int fd);

// What a child said, in order, for the stream it would have written to.
struct ChildMessage {
  int stream;  // STDOUT_FILENO or STDERR_FILENO
  std::string text;
};

// ---- the parent's side ---------------------------------------------------------------------

// The frames a child may send: at most one per entry of `sides`, the i-th no wider and no
// higher than sides[i], and none of more than `max_pixels` pixels.
struct FrameLimits {
  std::vector<int> sides;
  int64_t max_pixels;
};

// The most bytes of messages that a parent passes on from one child.
constexpr size_t kMostMessageBytes = 65536;

// Takes a child's bytes as they come. Any frame that is not within the limits, or of a kind
// it does not know, stops it for good. A frame's bytes are kept only as they arrive.
class FrameReader {
 public:
  explicit FrameReader(FrameLimits limits) : limits_(std::move(limits)) {}

  // False once the bytes are refused.
  bool take(const char* bytes, size_t size);
  // Whether the bytes so far end with a whole frame (or there are none).
  bool between_frames() const { return header_.empty(); }
  bool refused() const { return refused_; }
  // The number of frames the limits ask for.
  size_t expected() const { return limits_.sides.size(); }

  std::vector<PixelFrame>& frames() { return frames_; }
  // The reason a failure frame gave, valid UTF-8; empty when none came.
  const std::string& failure() const { return failure_; }
  // The path a path frame gave; empty when none came.
  const std::string& path() const { return path_; }
  // The log messages, at most 64 KiB of them, the rest dropped.
  std::vector<ChildMessage>& messages() { return messages_; }

 private:
  uint64_t still_to_come() const;
  bool start_payload();
  bool start_pixels();
  void end_frame();

  FrameLimits limits_;
  std::string header_;   // the current frame's header, as far as it came
  std::string payload_;  // its payload, as far as it came
  uint32_t kind_ = 0;
  uint64_t length_ = 0;
  bool pixels_started_ = false;
  bool refused_ = false;
  std::vector<PixelFrame> frames_;
  std::string failure_;
  std::string path_;
  std::vector<ChildMessage> messages_;
  size_t message_bytes_ = 0;
};

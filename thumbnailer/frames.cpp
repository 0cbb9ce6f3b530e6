// SPDX-License-Identifier: MIT
#include "frames.h"

#include <sys/uio.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "output.h"

namespace {

// Passes a decoding child's results to its parent through one pipe. The child's senders put a kind
// and a length before each payload; the parent hands whatever bytes it reads to take, which
// collects the header, lets start_payload judge it, gathers the payload and closes the frame in
// end_frame. Pixel frames have one more stop, start_pixels, once their sizes are in. Both sides
// share the kinds, the byte order and the size limits, so a change to one side needs the same in
// the other.
enum FrameKind : uint32_t { kPixels = 1, kFailure = 2, kMessage = 3, kPath = 4 };

constexpr size_t kHeaderSize = 8;
// Width, height, channels and the picture's own width and height, before the rows.
constexpr size_t kPixelsInfoSize = 20;
constexpr size_t kMostFailureBytes = 4096;
constexpr size_t kMostPathBytes = 4096;
// A message's first byte names its stream, 1 or 2.
constexpr size_t kMostMessageFrameBytes = 1 + 8192;

// Shifting makes the byte order the same on any machine: 36884, or 0x9014, goes out as 14 90 00
// 00.
void put32(std::string* to, uint32_t value) {
  for (int i = 0; i < 4; i++) {
    to->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }
}

uint32_t get32(const std::string& from, size_t at) {
  uint32_t value = 0;
  for (int i = 0; i < 4; i++) {
    value |= uint32_t{static_cast<unsigned char>(from[at + i])} << (8 * i);
  }
  return value;
}

std::string header(FrameKind kind, uint64_t length) {
  std::string bytes;
  put32(&bytes, kind);
  put32(&bytes, static_cast<uint32_t>(length));
  return bytes;
}

// The number in a thumbnail size option; 0 when it is missing or no plain positive number.
uint32_t size_option(GdkPixbuf* image, const char* key) {
  const char* text = gdk_pixbuf_get_option(image, key);
  guint64 value = 0;
  if (text == nullptr || !g_ascii_string_to_unsigned(text, 10, 1, INT_MAX, &value, nullptr)) {
    return 0;
  }
  return static_cast<uint32_t>(value);
}

// Every row in as few calls as the kernel takes, the header's bytes first.
bool write_rows(int fd, const std::string& head, const guchar* pixels, size_t row_bytes,
                int rowstride, int height) {
  if (!write_all(fd, head.data(), head.size())) {
    return false;
  }
  iovec rows[IOV_MAX];
  for (int y = 0; y < height;) {
    size_t n = 0;
    for (; n < IOV_MAX && y < height; n++, y++) {
      rows[n] = {const_cast<guchar*>(pixels) + static_cast<size_t>(y) * rowstride, row_bytes};
    }
    // Short writes are rare on a pipe; the rest then goes row by row.
    ssize_t written = writev(fd, rows, static_cast<int>(n));
    // Shares the bytes written out over the rows: with rows of 300 bytes and 750 written, two are
    // done, the third still needs 150 and later ones go whole. A failed writev counts as 0, so
    // write_all starts over with the batch's first row and settles whether the pipe is gone.
    for (size_t i = 0; i < n; i++) {
      const size_t done = std::min<size_t>(std::max<ssize_t>(written, 0), row_bytes);
      written -= static_cast<ssize_t>(done);
      if (done < row_bytes &&
          !write_all(fd, static_cast<char*>(rows[i].iov_base) + done, row_bytes - done)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool send_pixels(int fd, GdkPixbuf* thumbnail) {
  const int width = gdk_pixbuf_get_width(thumbnail), height = gdk_pixbuf_get_height(thumbnail);
  const int channels = gdk_pixbuf_get_n_channels(thumbnail);
  const size_t row_bytes = static_cast<size_t>(width) * channels;
  // For 128 x 96 RGB this is 20 + 384 * 96 = 36884; the parent demands exactly that number.
  std::string head = header(kPixels, kPixelsInfoSize + row_bytes * height);
  put32(&head, width);
  put32(&head, height);
  put32(&head, channels);
  put32(&head, size_option(thumbnail, "tEXt::Thumb::Image::Width"));
  put32(&head, size_option(thumbnail, "tEXt::Thumb::Image::Height"));
  return write_rows(fd, head, gdk_pixbuf_read_pixels(thumbnail), row_bytes,
                    gdk_pixbuf_get_rowstride(thumbnail), height);
}

bool send_failure(int fd, const char* reason) {
  // The cut may split a UTF-8 character; end_frame mends that on arrival.
  const std::string text(reason, std::min(strlen(reason), kMostFailureBytes));
  const std::string frame = header(kFailure, text.size()) + text;
  return write_all(fd, frame.data(), frame.size());
}

bool send_path(int fd, const char* path) {
  const size_t length = strlen(path);
  const std::string frame = header(kPath, length) + path;
  // An empty or overlong path sends nothing at all; cut short, it would name another file.
  return length > 0 && length <= kMostPathBytes && write_all(fd, frame.data(), frame.size());
}

namespace {

const char* log_domain(const GLogField* fields, gsize n_fields) {
  for (gsize i = 0; i < n_fields; i++) {
    if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0) {
      return static_cast<const char*>(fields[i].value);
    }
  }
  return nullptr;
}

// As GLib's default writer: what it would drop is dropped, debug and informational messages
// would go to standard output, all others to standard error; no colours.
GLogWriterOutput send_log_message(GLogLevelFlags level, const GLogField* fields, gsize n_fields,
                                  gpointer fd) {
  if (g_log_writer_default_would_drop(level, log_domain(fields, n_fields))) {
    return G_LOG_WRITER_HANDLED;
  }
  g_autofree char* text = g_log_writer_format_fields(level, fields, n_fields, FALSE);
  // The 2 are the stream byte and the newline: at most 1 + 8191 + 1 = 8193 bytes, just what
  // start_payload lets through.
  const size_t length = std::min(strlen(text), kMostMessageFrameBytes - 2);
  const char stream = level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO) ? 1 : 2;
  const std::string frame =
      header(kMessage, 2 + length) + stream + std::string(text, length) + "\n";
  return write_all(GPOINTER_TO_INT(fd), frame.data(), frame.size()) ? G_LOG_WRITER_HANDLED
                                                                    : G_LOG_WRITER_UNHANDLED;
}

}  // namespace

// GLib takes a writer function only once per process, so this may be called once in a child. The
// descriptor travels as the writer's user data and has to stay open while anything still logs.
void send_log_to(int fd) {
  g_log_set_writer_func(send_log_message, GINT_TO_POINTER(fd), nullptr);
}

// ---- the parent's side ---------------------------------------------------------------------

bool FrameReader::take(const char* bytes, size_t size) {
  while (size > 0 && !refused_) {
    if (header_.size() < kHeaderSize) {
      const size_t n = std::min(size, kHeaderSize - header_.size());
      header_.append(bytes, n);
      bytes += n;
      size -= n;
      if (header_.size() == kHeaderSize && !start_payload()) {
        refused_ = true;
      }
      continue;
    }
    std::string& to = pixels_started_ ? frames_.back().pixels : payload_;
    // Stops at the end of the current stage, so bytes of the next frame in the same read wait for
    // the next round.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, still_to_come()));
    to.append(bytes, n);
    bytes += n;
    size -= n;
    // A successful start_pixels switches still_to_come over to the rows, which are never empty, so
    // the branch below does not end the frame too early.
    if (kind_ == kPixels && !pixels_started_ && still_to_come() == 0 && !start_pixels()) {
      refused_ = true;
    } else if (still_to_come() == 0) {
      end_frame();
    }
  }
  return !refused_;
}

// The bytes up to the end of the pixel frame's sizes, or else of the frame.
uint64_t FrameReader::still_to_come() const {
  if (pixels_started_) {
    return length_ - kPixelsInfoSize - frames_.back().pixels.size();
  }
  return (kind_ == kPixels ? kPixelsInfoSize : length_) - payload_.size();
}

// The header's kind and length, checked before any of the payload is kept.
bool FrameReader::start_payload() {
  kind_ = get32(header_, 0);
  length_ = get32(header_, 4);
  // A length of 0 is refused for every kind, since end_frame is reached only from bytes after the
  // header. A second failure or path is refused as well once one was kept.
  if (kind_ == kFailure) {
    return failure_.empty() && length_ > 0 && length_ <= kMostFailureBytes;
  }
  if (kind_ == kPath) {
    return path_.empty() && length_ > 0 && length_ <= kMostPathBytes;
  }
  if (kind_ == kMessage) {
    return length_ > 1 && length_ <= kMostMessageFrameBytes;
  }
  // The bound on the number of frames also keeps the index into sides in start_pixels valid.
  return kind_ == kPixels && frames_.size() < limits_.sides.size() && length_ > kPixelsInfoSize;
}

// The sides, the pixel count and the exact length of the rows, against what was asked.
bool FrameReader::start_pixels() {
  PixelFrame frame;
  const uint32_t width = get32(payload_, 0), height = get32(payload_, 4);
  const uint32_t channels = get32(payload_, 8);
  const uint32_t image_width = get32(payload_, 12), image_height = get32(payload_, 16);
  // A negative side becomes 0 and admits no picture, where the bare cast would make it a huge
  // bound.
  const uint64_t side = static_cast<uint64_t>(std::max(limits_.sides[frames_.size()], 0));
  if (width == 0 || height == 0 || width > side || height > side ||
      uint64_t{width} * height > static_cast<uint64_t>(limits_.max_pixels) ||
      (channels != 3 && channels != 4) || image_width > INT_MAX || image_height > INT_MAX ||
      length_ != kPixelsInfoSize + uint64_t{width} * height * channels) {
    return false;
  }
  frame.width = static_cast<int>(width);
  frame.height = static_cast<int>(height);
  frame.channels = static_cast<int>(channels);
  frame.image_width = static_cast<int>(image_width);
  frame.image_height = static_cast<int>(image_height);
  frames_.push_back(std::move(frame));
  // From now on take appends straight to the frame just added, so the rows never pass through
  // payload_.
  pixels_started_ = true;
  return true;
}

void FrameReader::end_frame() {
  if (kind_ == kFailure) {
    failure_ = payload_;
    if (!g_utf8_validate(failure_.data(), failure_.size(), nullptr)) {
      g_autofree char* valid = g_utf8_make_valid(failure_.data(), failure_.size());
      failure_ = valid;
    }
  }
  if (kind_ == kPath && payload_.find('\0') == std::string::npos) {
    path_ = payload_;
  }
  if (kind_ == kMessage && (payload_[0] == 1 || payload_[0] == 2) &&
      message_bytes_ < kMostMessageBytes) {
    // With 65000 bytes passed on already, a text of 1000 is cut to 536; after that, messages are
    // still read but dropped.
    const size_t length = std::min(payload_.size() - 1, kMostMessageBytes - message_bytes_);
    messages_.push_back({payload_[0], payload_.substr(1, length)});
    message_bytes_ += length;
  }
  // An empty header_ is what between_frames looks for and what sends take back to collecting the
  // next one.
  header_.clear();
  payload_.clear();
  pixels_started_ = false;
}

// SPDX-License-Identifier: MIT
#include "cache-child.h"

#include <algorithm>
#include <cstdlib>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "ravelin.h"

namespace {

// The child's work. Decoded once, at the largest size asked for; every size is scaled from
// that image.
int make_thumbnails(const ThumbnailRequest& request, ChildChannel& channel) {
  // The request must hold at least one size, since the iterator from max_element is dereferenced.
  const int largest = *std::max_element(request.sizes.begin(), request.sizes.end());
  g_autoptr(GError) error = nullptr;
  // The loader is handed confine() as a callback; only its first call has an effect.
  g_autoptr(GdkPixbuf) image = load_oriented_pixbuf_from(
      channel.input_fd(), request.path.c_str(), largest, &error, [&] { channel.confine(); });
  if (image == nullptr) {
    return channel.fail(error->message);
  }
  const int width = gdk_pixbuf_get_width(image), height = gdk_pixbuf_get_height(image);
  for (const int size : request.sizes) {
    // An image is never enlarged: one of 300x200 is scaled for 128 and 256 but sent as it is for
    // 512. The added reference lets `thumbnail` and `image` each drop one.
    g_autoptr(GdkPixbuf) thumbnail = width > size || height > size
                                         ? scale_to_requested_size(image, size, &error)
                                         : GDK_PIXBUF(g_object_ref(image));
    if (thumbnail == nullptr) {
      return channel.fail(error->message);
    }
    if (!channel.send_pixels(thumbnail)) {
      return 1;
    }
  }
  return 0;
}

// The request as the fork server carries it: each size and a comma, a NUL, the path.
std::string packed(const ThumbnailRequest& request) {
  std::string bytes;
  for (const int size : request.sizes) {
    // Sizes 128 and 256 give "128,256,"; the last comma leaves an empty string after the split in
    // unpacked(), and its loop stops there.
    bytes += std::to_string(size) + ",";
  }
  return bytes + '\0' + request.path;
}

ThumbnailRequest unpacked(const std::string& bytes) {
  ThumbnailRequest request;
  const size_t end = bytes.find('\0');
  request.path = bytes.substr(end + 1);
  g_auto(GStrv) sizes = g_strsplit(bytes.substr(0, end).c_str(), ",", -1);
  for (char** size = sizes; *size != nullptr && **size != '\0'; size++) {
    request.sizes.push_back(atoi(*size));
  }
  return request;
}

}  // namespace

// The fork server can be sent only bytes, so the request is packed for run_packed(). A direct fork
// copies the caller's memory, so there the lambda can use the request by reference.
std::unique_ptr<ThumbnailChild> ThumbnailChild::start(const ThumbnailRequest& request, int input_fd,
                                                      ForkServer* server) {
  ChildProcess process;
  const bool started =
      server != nullptr && server->running()
          ? server->start_child(input_fd, packed(request), &process)
          : start_child(
                input_fd, [&](ChildChannel& channel) { return make_thumbnails(request, channel); },
                &process);
  if (!started) {
    return nullptr;
  }
  // The constructor is private, out of reach of std::make_unique.
  return std::unique_ptr<ThumbnailChild>(new ThumbnailChild(process, request.sizes));
}

int ThumbnailChild::run_packed(ChildChannel& channel, const std::string& request) {
  return make_thumbnails(unpacked(request), channel);
}

ThumbnailChild::ThumbnailChild(const ChildProcess& process, const std::vector<int>& sizes)
    : reader_(process, {sizes, kPixelBudget}) {}

// A segmentation fault counts against the file; SIGKILL or SIGTERM does not. The wait status is
// set by reader_.finish(), which must have run.
bool ThumbnailChild::file_at_fault(ChildEnd end) const {
  if (end == ChildEnd::kSignalled) {
    return !ended_from_outside(reader_.wait_status());
  }
  return end != ChildEnd::kDelivered && end != ChildEnd::kOutOfTime;
}

ThumbnailOutcome ThumbnailChild::finish() {
  ThumbnailOutcome outcome;
  // Comes first: it reaps the child and reads the rest of its standard error, which the calls
  // below report on.
  const ChildEnd end = reader_.finish();
  outcome.messages = reader_.messages();
  outcome.failure = reader_.reason(end);
  outcome.file_at_fault = file_at_fault(end);
  // The reason is empty for kDelivered alone, so frames from a child that failed halfway are not
  // handed on.
  if (outcome.failure.empty()) {
    outcome.frames = std::move(reader_.frames());
  }
  return outcome;
}

EncodedThumbnails encode_thumbnails(const std::vector<PixelFrame>& frames, const TextChunks& text) {
  EncodedThumbnails encoded;
  for (const PixelFrame& frame : frames) {
    g_autoptr(GError) error = nullptr;
    std::string png;
    if (!encode_png(frame, text, &png, &error)) {
      // One failure drops the images already encoded: the caller gets a PNG for each frame or
      // none.
      return {{}, error->message};
    }
    encoded.pngs.push_back(std::move(png));
  }
  return encoded;
}

// SPDX-License-Identifier: MIT
#include "cache-child.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "cache.h"
#include "output.h"
#include "ravelin.h"

namespace {

constexpr char kSoftware[] = "ravelin-cache " RAVELIN_VERSION;
// A child that slept would spend no processor time: it gets twice its processor time in
// all, as ravelin's does.
constexpr int kRealTimeFactor = 2;
constexpr size_t kMostErrorBytes = 65536;

bool encode_png(GdkPixbuf* thumbnail, const ThumbnailRequest& request, std::string* png,
                GError** error) {
  const char* keys[8] = {"tEXt::Thumb::URI", "tEXt::Thumb::MTime", "tEXt::Thumb::Size",
                         "tEXt::Thumb::Mimetype", "tEXt::Software"};
  const char* values[8] = {request.uri.c_str(), request.mtime.c_str(), request.file_size.c_str(),
                           request.mime_type.c_str(), kSoftware};
  int n = 5;
  for (const char* key : {"tEXt::Thumb::Image::Width", "tEXt::Thumb::Image::Height"}) {
    if (const char* value = gdk_pixbuf_get_option(thumbnail, key)) {
      keys[n] = key;
      values[n++] = value;
    }
  }
  g_autofree char* buffer = nullptr;
  gsize length = 0;
  if (!gdk_pixbuf_save_to_bufferv(thumbnail, &buffer, &length, "png", const_cast<char**>(keys),
                                  const_cast<char**>(values), error)) {
    return false;
  }
  png->assign(buffer, length);
  return true;
}

// The reason alone, as the last line on standard error, for the parent to put in its
// report.
int report_failure(const char* reason) {
  const std::string line = std::string(reason) + "\n";
  write_all(STDERR_FILENO, line.data(), line.size());
  return 1;
}

// The child's work. Decoded once, at the largest size asked for; every size is scaled from
// that image.
int make_thumbnails(const ThumbnailRequest& request, ChildChannel& channel) {
  const int largest = *std::max_element(request.sizes.begin(), request.sizes.end());
  g_autoptr(GError) error = nullptr;
  g_autoptr(GdkPixbuf) image = load_oriented_pixbuf_from(
      channel.input_fd(), request.path.c_str(), largest, &error, [&] { channel.confine(); });
  if (image == nullptr) {
    return report_failure(error->message);
  }
  const int width = gdk_pixbuf_get_width(image), height = gdk_pixbuf_get_height(image);
  for (const int size : request.sizes) {
    g_autoptr(GdkPixbuf) thumbnail = width > size || height > size
                                         ? scale_to_requested_size(image, size, &error)
                                         : GDK_PIXBUF(g_object_ref(image));
    std::string png;
    if (thumbnail == nullptr || !encode_png(thumbnail, request, &png, &error)) {
      return report_failure(error->message);
    }
    if (!channel.send(png.data(), png.size())) {
      return 1;
    }
  }
  return 0;
}

// The child's standard error goes to `fd`, the parent's stays where it was.
bool start_child_with_errors_to(int fd, int input_fd, const ChildWork& work,
                                ChildProcess* process) {
  const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved < 0 || dup2(fd, STDERR_FILENO) < 0) {
    return false;
  }
  const bool started = start_child(input_fd, work, process);
  const int start_errno = errno;
  dup2(saved, STDERR_FILENO);
  close(saved);
  errno = start_errno;
  return started;
}

std::string last_line(std::string* text) {
  text->erase(text->find_last_not_of('\n') + 1);
  const size_t start = text->rfind('\n');
  std::string line = text->substr(start == std::string::npos ? 0 : start + 1);
  text->erase(start == std::string::npos ? 0 : start);
  return line;
}

}  // namespace

std::unique_ptr<ThumbnailChild> ThumbnailChild::start(const ThumbnailRequest& request,
                                                      int input_fd) {
  int errors[2];
  if (pipe2(errors, O_CLOEXEC) != 0) {
    return nullptr;
  }
  ChildProcess process;
  const bool started = start_child_with_errors_to(
      errors[1], input_fd, [&](ChildChannel& channel) { return make_thumbnails(request, channel); },
      &process);
  const int start_errno = errno;
  close(errors[1]);
  if (!started) {
    close(errors[0]);
    errno = start_errno;
    return nullptr;
  }
  fcntl(errors[0], F_SETFL, O_NONBLOCK);
  const int largest = *std::max_element(request.sizes.begin(), request.sizes.end());
  return std::unique_ptr<ThumbnailChild>(
      new ThumbnailChild(process, request.sizes.size(), largest, errors[0]));
}

ThumbnailChild::ThumbnailChild(const ChildProcess& process, size_t n_sizes, int largest,
                               int error_fd)
    : process_(process),
      reader_(process, {largest, int64_t{largest} * largest, n_sizes},
              g_get_monotonic_time() +
                  int64_t{kRealTimeFactor} * process.processor_seconds * G_USEC_PER_SEC),
      n_sizes_(n_sizes),
      error_fd_(error_fd) {}

ThumbnailChild::~ThumbnailChild() {
  if (error_fd_ >= 0) {
    close(error_fd_);
  }
}

void ThumbnailChild::read_errors() {
  char buffer[4096];
  while (error_fd_ >= 0) {
    const ssize_t n = read(error_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      return;
    }
    if (n <= 0) {
      close(error_fd_);
      error_fd_ = -1;
      return;
    }
    const size_t room = kMostErrorBytes - std::min(kMostErrorBytes, errors_.size());
    errors_.append(buffer, std::min(static_cast<size_t>(n), room));
  }
}

bool ThumbnailChild::read_available() {
  read_errors();
  const bool results_read = reader_.read_available();
  return (results_read && error_fd_ < 0) || g_get_monotonic_time() > reader_.deadline();
}

std::string ThumbnailChild::failure_of(ChildEnd end) const {
  const unsigned seconds = process_.processor_seconds;
  switch (end) {
    case ChildEnd::kDelivered:
      return "";
    case ChildEnd::kFailed:
      return "The decoding process failed";
    case ChildEnd::kRefused:
      return "The decoding process sent no PNG image of the thumbnails' sizes";
    case ChildEnd::kOutOfProcessorTime:
      return "Thumbnailing took longer than " + std::to_string(seconds) + " s of processor time";
    case ChildEnd::kOutOfTime:
      return "Thumbnailing took longer than " + std::to_string(kRealTimeFactor * seconds) + " s";
    case ChildEnd::kSignalled:
      break;
  }
  return std::string("The decoding process ended by signal ") +
         strsignal(WTERMSIG(reader_.wait_status()));
}

bool ThumbnailChild::file_at_fault(ChildEnd end) const {
  if (end == ChildEnd::kSignalled) {
    return !ended_from_outside(reader_.wait_status());
  }
  return end != ChildEnd::kDelivered && end != ChildEnd::kOutOfTime;
}

ThumbnailOutcome ThumbnailChild::finish() {
  ThumbnailOutcome outcome;
  const ChildEnd end = reader_.finish();
  outcome.messages = errors_;
  outcome.failure = failure_of(end);
  outcome.file_at_fault = file_at_fault(end);
  if (end == ChildEnd::kFailed && !errors_.empty()) {
    outcome.failure = last_line(&outcome.messages);
  }
  if (outcome.failure.empty() && reader_.results().size() != n_sizes_) {
    outcome.failure = "The decoding process sent no image";
    outcome.file_at_fault = true;
  }
  if (outcome.failure.empty()) {
    outcome.pngs = std::move(reader_.results());
  }
  return outcome;
}

// SPDX-License-Identifier: MIT
#include "cache-child.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "cache.h"
#include "confine.h"
#include "ravelin.h"

namespace {

// What the child sends: for each size 'T', a 4-byte big-endian length and the PNG; or
// 'F', a length and the reason.
constexpr char kThumbnail = 'T';
constexpr char kFailure = 'F';
constexpr size_t kLongestFailure = 4096;
constexpr char kSoftware[] = "ravelin-cache " RAVELIN_VERSION;

std::string frame(char kind, const std::string& payload) {
  const uint32_t n = payload.size();
  const char length[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 8), static_cast<char>(n)};
  return kind + std::string(length, 4) + payload;
}

std::string failure(const std::string& reason) {
  return frame(kFailure, reason.substr(0, kLongestFailure));
}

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

// Decoded once, at the largest size asked for; every size is scaled from that image.
std::string make_thumbnails(const ThumbnailRequest& request) {
  const int largest = *std::max_element(request.sizes.begin(), request.sizes.end());
  g_autoptr(GError) error = nullptr;
  g_autoptr(GdkPixbuf) image = load_oriented_pixbuf(request.path.c_str(), largest, &error,
                                                    [&] { confine(-1, request.path.c_str()); });
  if (image == nullptr) {
    return failure(error->message);
  }
  const int width = gdk_pixbuf_get_width(image), height = gdk_pixbuf_get_height(image);
  std::string result;
  for (const int size : request.sizes) {
    g_autoptr(GdkPixbuf) thumbnail = width > size || height > size
                                         ? scale_to_requested_size(image, size, &error)
                                         : GDK_PIXBUF(g_object_ref(image));
    std::string png;
    if (thumbnail == nullptr || !encode_png(thumbnail, request, &png, &error)) {
      return failure(error->message);
    }
    result += frame(kThumbnail, png);
  }
  return result;
}

// The child keeps standard error and its result pipe (as descriptor 3) and nothing else of
// the parent's: no terminal, no other child's pipe, no cache folder.
void become_child(int result_fd, int error_fd, pid_t parent) {
  setsid();
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) {
    _exit(1);
  }
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    ::signal(signal_number, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const int result = fcntl(result_fd, F_DUPFD_CLOEXEC, 10);
  const int errors = fcntl(error_fd, F_DUPFD_CLOEXEC, 10);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  dup2(null, 0);
  dup2(null, 1);
  dup2(errors, 2);
  dup2(result, 3);
  close_range(4, ~0U, 0);
}

}  // namespace

ThumbnailChild start_thumbnail_child(const ThumbnailRequest& request) {
  int result[2], errors[2];
  if (pipe2(result, O_CLOEXEC) != 0) {
    return {};
  }
  if (pipe2(errors, O_CLOEXEC) != 0) {
    close(result[0]);
    close(result[1]);
    return {};
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    become_child(result[1], errors[1], parent);
    _exit(write_all(3, make_thumbnails(request)) ? 0 : 1);
  }
  const int fork_errno = errno;
  close(result[1]);
  close(errors[1]);
  if (pid < 0) {
    close(result[0]);
    close(errors[0]);
    errno = fork_errno;
    return {};
  }
  fcntl(result[0], F_SETFL, O_NONBLOCK);
  fcntl(errors[0], F_SETFL, O_NONBLOCK);
  return {pid, result[0], errors[0]};
}

size_t most_result_bytes(const std::vector<int>& sizes) {
  // An incompressible RGBA picture in stored deflate blocks: its rows with their filter
  // bytes, 5 bytes a block, plus the chunks around it and the text.
  size_t most = kLongestFailure + 5;
  for (const int size : sizes) {
    const size_t raw = static_cast<size_t>(size) * (4 * size + 1);
    most += 5 + raw + raw / 16000 * 5 + 65536;
  }
  return most;
}

ThumbnailResult read_thumbnail_result(const std::string& bytes, size_t n_sizes, int wait_status) {
  ThumbnailResult result;
  for (size_t at = 0; at + 5 <= bytes.size();) {
    const auto* length = reinterpret_cast<const unsigned char*>(bytes.data() + at + 1);
    const size_t n =
        size_t{length[0]} << 24 | size_t{length[1]} << 16 | size_t{length[2]} << 8 | length[3];
    if (at + 5 + n > bytes.size()) {
      break;
    }
    (bytes[at] == kFailure ? result.failure : result.pngs.emplace_back()) = bytes.substr(at + 5, n);
    at += 5 + n;
  }
  const bool complete = WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
  if (result.failure.empty() && (!complete || result.pngs.size() != n_sizes)) {
    result.failure = WIFSIGNALED(wait_status)
                         ? std::string("The thumbnailing process ended by signal ") +
                               strsignal(WTERMSIG(wait_status))
                         : "The thumbnailing process ended without a thumbnail";
  }
  if (!result.failure.empty()) {
    result.pngs.clear();
  }
  return result;
}

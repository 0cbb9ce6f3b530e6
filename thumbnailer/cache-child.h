// SPDX-License-Identifier: MIT
// One file's thumbnails, all sizes from one decode, made in a child process that confines
// itself before the first byte reaches a decoder. The child holds the pixels and encodes
// the PNGs; the parent only gets their bytes back through a pipe.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct ThumbnailRequest {
  std::string path;
  // Text chunks that every thumbnail carries.
  std::string uri, mtime, file_size, mime_type;
  std::vector<int> sizes;  // longer sides in pixels
};

// A running child and the read ends of its pipes, both non-blocking: the thumbnails, and
// what it says on standard error.
struct ThumbnailChild {
  pid_t pid = -1;
  int result_fd = -1;
  int error_fd = -1;
};

// Starts the child; pid -1 with errno set when it cannot be started.
ThumbnailChild start_thumbnail_child(const ThumbnailRequest& request);

// No complete result for these sizes is longer.
size_t most_result_bytes(const std::vector<int>& sizes);

// One PNG per size, in the request's order, or why there is none.
struct ThumbnailResult {
  std::vector<std::string> pngs;
  std::string failure;
};

// Reads what a child that ended with `wait_status` sent.
ThumbnailResult read_thumbnail_result(const std::string& bytes, size_t n_sizes, int wait_status);

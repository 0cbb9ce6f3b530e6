// SPDX-License-Identifier: MIT
// One file's thumbnails, all sizes from one decode, made in a child process that holds
// nothing and may do only what decoding needs (child.h): it sends each size's pixels, and
// the parent, which trusts none of its bytes, checks them against what it asked for and
// makes the PNG images itself (encode_png in output.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "child.h"

struct ThumbnailRequest {
  std::string path;        // for the choice of loader by name
  std::vector<int> sizes;  // longer sides in pixels
};

// What came of one child: one frame of pixels per size, in the request's order, or why
// there is none, and what else it said on standard error (escaped, bounded).
struct ThumbnailOutcome {
  std::vector<PixelFrame> frames;
  std::string failure;
  std::string messages;
  bool ended_from_outside = false;  // the failure says nothing of the file
};

class ThumbnailChild {
 public:
  // Starts the child on `input_fd`, the file opened with open_regular_file; null with
  // errno set when it cannot be started. The descriptor stays the caller's.
  static std::unique_ptr<ThumbnailChild> start(const ThumbnailRequest& request, int input_fd);
  ThumbnailChild(const ThumbnailChild&) = delete;
  ThumbnailChild& operator=(const ThumbnailChild&) = delete;

  // The descriptors to poll; -1 for those that are done.
  int result_fd() const { return reader_.fd(); }
  int error_fd() const { return reader_.error_fd(); }
  int64_t deadline() const { return reader_.deadline(); }
  // Reads what is there, without blocking. True once there is nothing more to read or the
  // deadline has passed.
  bool read_available() { return reader_.read_available(); }
  // Call once read_available() said so. A child still running is killed and waited for
  // when the ThumbnailChild goes.
  ThumbnailOutcome finish();

 private:
  ThumbnailChild(const ChildProcess& process, const std::vector<int>& sizes);

  ChildReader reader_;
};

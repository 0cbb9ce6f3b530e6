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
#include "fork-server.h"
#include "output.h"

struct ThumbnailRequest {
  std::string path;        // for the choice of loader by name
  std::vector<int> sizes;  // longer sides in pixels
};

// What came of one child: one frame of pixels per size, in the request's order, or why
// there is none, and what else it said on standard error (escaped, bounded).
struct ThumbnailOutcome {
  std::vector<PixelFrame> frames;
  std::string failure;
  // The failure is the file's own: the decoder's error, a crash in it, the processor-time
  // limit, a result refused. Not a time-out, nor a signal from outside (ended_from_outside).
  bool file_at_fault = false;
  std::string messages;
};

class ThumbnailChild {
 public:
  // Starts the child on `input_fd`, the file opened with open_regular_file; null with
  // errno set when it cannot be started. The descriptor stays the caller's.
  // Through the fork server when one runs.
  static std::unique_ptr<ThumbnailChild> start(const ThumbnailRequest& request, int input_fd,
                                               ForkServer* server = nullptr);
  // The fork server's work: the thumbnails of a request that start() sent it.
  static int run_packed(ChildChannel& channel, const std::string& request);
  ThumbnailChild(const ThumbnailChild&) = delete;
  ThumbnailChild& operator=(const ThumbnailChild&) = delete;

  // The descriptors to poll; -1 for those that are done.
  int result_fd() const { return reader_.fd(); }
  int error_fd() const { return reader_.error_fd(); }
  int64_t deadline() const { return reader_.deadline(); }
  void postpone_deadline(int64_t microseconds) { reader_.postpone_deadline(microseconds); }
  // Reads what is there, without blocking. True once there is nothing more to read or the
  // deadline has passed.
  bool read_available() { return reader_.read_available(); }
  // Call once read_available() said so. A child still running is killed and waited for
  // when the ThumbnailChild goes.
  ThumbnailOutcome finish();

 private:
  ThumbnailChild(const ChildProcess& process, const std::vector<int>& sizes);
  bool file_at_fault(ChildEnd end) const;

  ChildReader reader_;
};

// The PNG images of a child's frames, one per frame in order (encode_png), or why there
// are none. Made by the caller's own thread: encodings on threads of its own would make
// every child's fork wait for them, and each of their writes to memory after a fork would
// cost a flush of every processor's address cache.
struct EncodedThumbnails {
  std::vector<std::string> pngs;
  std::string failure;
};

EncodedThumbnails encode_thumbnails(const std::vector<PixelFrame>& frames, const TextChunks& text);

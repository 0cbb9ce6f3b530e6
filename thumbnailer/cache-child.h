// SPDX-License-Identifier: MIT
// One file's thumbnails, all sizes from one decode, made in a child process that can change
// nothing (child.h): it holds the pixels and encodes the PNGs; the parent gets their bytes
// and whatever the child said on standard error, and holds no pixels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "child.h"

struct ThumbnailRequest {
  std::string path;
  // Text chunks that every thumbnail carries.
  std::string uri, mtime, file_size, mime_type;
  std::vector<int> sizes;  // longer sides in pixels
};

// What came of one child: one PNG per size, in the request's order, or why there is none,
// and what else it said on standard error.
struct ThumbnailOutcome {
  std::vector<std::string> pngs;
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
  static std::unique_ptr<ThumbnailChild> start(const ThumbnailRequest& request, int input_fd);
  ~ThumbnailChild();  // a child still running is killed and waited for
  ThumbnailChild(const ThumbnailChild&) = delete;
  ThumbnailChild& operator=(const ThumbnailChild&) = delete;

  // The descriptors to poll; -1 for those that are done.
  int result_fd() const { return reader_.fd(); }
  int error_fd() const { return error_fd_; }
  int64_t deadline() const { return reader_.deadline(); }
  void postpone_deadline(int64_t microseconds) { reader_.postpone_deadline(microseconds); }
  // Reads what is there, without blocking. True once there is nothing more to read or the
  // deadline has passed.
  bool read_available();
  // Call once read_available() said so.
  ThumbnailOutcome finish();

 private:
  ThumbnailChild(const ChildProcess& process, size_t n_sizes, int largest, int error_fd);
  // Reads what the child said so far; closes the pipe at its end.
  void read_errors();
  std::string failure_of(ChildEnd end) const;
  bool file_at_fault(ChildEnd end) const;

  ChildProcess process_;
  ChildReader reader_;
  size_t n_sizes_;
  int error_fd_;
  std::string errors_;
};

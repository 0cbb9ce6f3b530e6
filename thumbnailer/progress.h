// SPDX-License-Identifier: MIT
// What ravelin-cache tells about a long run on standard error: one progress line, redrawn
// a few times a second, on a terminal; a plain line now and then otherwise; a summary.
#pragma once

#include <cstddef>
#include <string>

struct Tally {
  size_t total = 0;          // regular files found
  bool total_known = false;  // the walk is over
  size_t done = 0;           // of those, dealt with
  size_t made = 0;           // thumbnails written
  size_t up_to_date = 0;     // files whose thumbnails were all fresh
  size_t failed = 0;         // files that could not be thumbnailed now
  size_t failed_before = 0;  // files skipped for a failure recorded earlier
  size_t not_images = 0;     // files that no loader reads
  size_t changed = 0;        // files that kept changing while being read
};

class Progress {
 public:
  explicit Progress(bool quiet);
  // Redraws when it is time to; `current` is the file being worked on.
  void update(const Tally& tally, const std::string& current);
  // A line of its own, above the progress line.
  void message(const std::string& line);
  // Clears the progress line and prints the summary; a dry run's "made" are those it
  // would make.
  void finish(const Tally& tally, bool interrupted, bool dry_run);

 private:
  bool due(double interval);
  void draw(const std::string& line);
  void clear();

  bool quiet_;
  bool terminal_;
  bool shown_ = false;
  bool first_ = true;  // no progress line drawn yet
  double start_;
  double last_ = -1e9;
};

// SPDX-License-Identifier: MIT
// The code that parses a picture runs in a child process that can change nothing: forked
// (no program started), it keeps only the input, a pipe to its parent and the standard
// output and error streams, and confines itself before the first byte reaches a decoder.
// It sends its results, PNG images made in memory, through the pipe; only the parent
// writes files. A parent may run several children at once: each one's pipe is pollable
// and read without blocking.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The child's side: what its work may use.
class ChildChannel {
 public:
  ChildChannel(int input_fd, int pipe_fd, unsigned processor_seconds)
      : input_fd_(input_fd), pipe_fd_(pipe_fd), processor_seconds_(processor_seconds) {}

  // The input, opened by the parent, at the offset where the parent left it.
  int input_fd() const { return input_fd_; }
  // Confines the child for the rest of its run, as far as the kernel allows (confine.h).
  // To be called once what the work needs from files is loaded (the loader and its module)
  // and before the first byte of the input reaches a decoder. Does nothing the second time.
  void confine();
  // Sends one result to the parent. False when it could not (the parent is gone).
  bool send(const void* bytes, size_t size);

 private:
  int input_fd_;
  int pipe_fd_;
  unsigned processor_seconds_;
  bool confined_ = false;
};

// Runs in the child; what it returns is the child's exit status. It reports its own
// failures (GLib's log, standard error) and returns 1 after them.
using ChildWork = std::function<int(ChildChannel& channel)>;

struct ChildProcess {
  pid_t pid = -1;
  int fd = -1;                     // the parent's end of the pipe: non-blocking, close-on-exec
  unsigned processor_seconds = 0;  // the child's processor-time limit
};

// The processor time a child may spend: 30 s, or the caller's lower soft limit, below the
// caller's hard limit.
unsigned child_processor_seconds();
// The processor-time limit that a confined child sets on itself, given the one it has: at
// `seconds` the kernel ends it by SIGXCPU, which names the cause (the processor time that
// the parent is told is sampled and may fall short of it); a second later, by SIGKILL, if
// it caught or ignored that.
rlimit child_processor_limit(unsigned seconds, const rlimit& current);

// Forks a child that closes every descriptor but `input_fd`, the pipe and standard output
// and error (standard input reads /dev/null), starts a session of its own, dies with its
// parent, and runs `work`. False with errno set when no child could be started.
bool start_child(int input_fd, const ChildWork& work, ChildProcess* child);

// What a child may send: PNG images, each no larger than its size and kind allow.
struct ResultLimits {
  int max_side;        // pixels of either side
  int64_t max_pixels;  // width x height
  size_t max_results;  // images in all
};

// The largest PNG that GdkPixbuf's saver can make of an image of this size, stored
// uncompressed, with room for a few text chunks.
uint64_t largest_png_size(int width, int height, int bits_per_pixel);

enum class ChildEnd {
  kDelivered,           // exited with status 0, every result a PNG within the limits
  kFailed,              // exited with another status: it reported its failure itself
  kRefused,             // sent what is no PNG within the limits: stopped
  kOutOfProcessorTime,  // its processor-time limit ended it
  kOutOfTime,           // still running at the deadline: stopped
  kSignalled,           // ended by another signal (wait_status says which)
};

// Whether the child was ended from outside: by a signal meant to stop a process, which no
// fault of its own raises. Such an end says nothing of the input.
bool ended_from_outside(int wait_status);

// The parent's side of one child: reads its results as they come and says how it ended.
// It owns the pipe's descriptor and waits for the child.
class ChildReader {
 public:
  // `deadline` in g_get_monotonic_time()'s microseconds.
  ChildReader(const ChildProcess& child, const ResultLimits& limits, int64_t deadline);
  ~ChildReader();  // a child still running is killed and waited for
  ChildReader(const ChildReader&) = delete;
  ChildReader& operator=(const ChildReader&) = delete;

  // The descriptor to poll for input; -1 once reading is over.
  int fd() const { return fd_; }
  int64_t deadline() const { return deadline_; }
  // Moves the deadline later: the time that did not count against the child.
  void postpone_deadline(int64_t microseconds) { deadline_ += microseconds; }
  // Reads what the pipe holds now, without blocking. True once reading is over: the
  // child closed the pipe, or it sent something beyond the limits.
  bool read_available();
  // Stops a child that is not done (past the deadline, or refused), waits for it, and
  // says how it ended. Call once reading is over or the deadline has passed.
  ChildEnd finish();

  std::vector<std::string>& results() { return results_; }
  int wait_status() const { return wait_status_; }

 private:
  bool take(const char* bytes, size_t size);
  bool size_is_within_limits() const;
  void stop_reading();
  bool outlived_its_processor_time() const;

  ChildProcess child_;
  ResultLimits limits_;
  int64_t deadline_;
  int fd_;
  bool refused_ = false;
  bool killed_ = false;
  int wait_status_ = 0;
  // The result being read: its length from an 8-byte header, then its bytes.
  std::string header_;
  std::string current_;
  uint64_t expected_ = 0;
  bool size_checked_ = false;
  std::vector<std::string> results_;
};

// Reads one child to its end, waiting at most until the reader's deadline.
ChildEnd read_child_to_end(ChildReader& reader);

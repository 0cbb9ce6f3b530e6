// SPDX-License-Identifier: MIT
// The code that parses a picture runs in a child process that holds nothing of the caller's
// and may do only what decoding needs: forked (no program started), it keeps only the input
// (read only), a pipe for its results, a pipe for its messages and /dev/null, and confines
// itself before the first byte reaches a decoder (confine.h). It sends plain pixels
// (frames.h); only the parent makes PNG images of them and writes files. A parent may run
// several children at once: each one's pipes are pollable and read without blocking.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "frames.h"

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
  // Sends one thumbnail's pixels. False when it could not (the parent is gone).
  bool send_pixels(GdkPixbuf* thumbnail) { return ::send_pixels(pipe_fd_, thumbnail); }
  // Sends a file's path that the work found.
  bool send_path(const char* path) { return ::send_path(pipe_fd_, path); }
  // Sends why the work failed; returns 1, the child's status after a failure.
  int fail(const char* reason);

 private:
  int input_fd_;
  int pipe_fd_;
  unsigned processor_seconds_;
  bool confined_ = false;
};

// Runs in the child; what it returns is the child's exit status: 0 once every thumbnail is
// sent, or what ChildChannel::fail returns.
using ChildWork = std::function<int(ChildChannel& channel)>;

struct ChildProcess {
  pid_t pid = -1;
  int fd = -1;        // the parent's end of the result pipe: non-blocking, close-on-exec
  int error_fd = -1;  // the parent's end of the child's standard error, likewise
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

// Forks a child that keeps only `input_fd`, its pipes and /dev/null as standard input and
// output, starts a session of its own, dies with its parent, and runs `work`. False with
// errno set when no child could be started.
bool start_child(int input_fd, const ChildWork& work, ChildProcess* child);

// The two pipes between a parent and its child, close-on-exec; what is still open goes
// with them.
struct ChildPipes {
  int results[2] = {-1, -1};
  int errors[2] = {-1, -1};
  ChildPipes() = default;
  ~ChildPipes();
  ChildPipes(const ChildPipes&) = delete;
  ChildPipes& operator=(const ChildPipes&) = delete;

  bool make();  // false with errno set
  void close_childs_ends();
  // The parent's ends, made non-blocking, handed over with the child.
  ChildProcess for_parent(pid_t pid, unsigned processor_seconds);
};

// Runs `work` as start_child's child does, in a process forked by a helper that ends at
// once (fork-server.h): it waits to pass to `parent`, a subreaper, first.
[[noreturn]] void become_child(pid_t parent, int input_fd, int pipe_fd, int error_fd,
                               unsigned processor_seconds, const ChildWork& work);

enum class ChildEnd {
  kDelivered,           // exited with status 0, every frame whole and within the limits
  kFailed,              // exited with another status, with its reason or without
  kRefused,             // sent what is not within the limits: stopped
  kOutOfProcessorTime,  // its processor-time limit ended it
  kOutOfTime,           // still running at the deadline: stopped
  kSignalled,           // ended by another signal (wait_status says which)
};

// Whether the child was ended from outside: by a signal meant to stop a process, which no
// fault of its own raises. Such an end says nothing of the input.
bool ended_from_outside(int wait_status);

// The parent's side of one child: reads its frames and its messages as they come and says
// how it ended. It owns the pipes' descriptors and waits for the child.
class ChildReader {
 public:
  // The child gets twice its processor time in real time: one that slept would spend none.
  ChildReader(const ChildProcess& child, FrameLimits limits);
  ~ChildReader();  // a child still running is killed and waited for
  ChildReader(const ChildReader&) = delete;
  ChildReader& operator=(const ChildReader&) = delete;

  // The descriptors to poll; -1 for those that are done.
  int fd() const { return fd_; }
  int error_fd() const { return error_fd_; }
  // In g_get_monotonic_time()'s microseconds.
  int64_t deadline() const { return deadline_; }
  // Moves the deadline later: the time that did not count against the child.
  void postpone_deadline(int64_t microseconds) { deadline_ += microseconds; }
  // Reads what the pipes hold now, without blocking. True once reading is over: the child
  // closed both, or sent something beyond the limits, or the deadline has passed.
  bool read_available();
  // Stops a child that is not done (past the deadline, or refused), waits for it, and
  // says how it ended. Call once reading is over or the deadline has passed.
  ChildEnd finish();
  // Why a child that ended so made no thumbnail, for a report; empty for kDelivered.
  std::string reason(ChildEnd end) const;

  std::vector<PixelFrame>& frames() { return frames_.frames(); }
  const std::string& path() const { return frames_.path(); }
  // What the child logged and wrote on standard error, at most 64 KiB of each, with control
  // characters escaped as GLib's log escapes them.
  std::string messages();
  // Passes them on, once: each to the stream the child would have written it to.
  void relay_messages();
  int wait_status() const { return wait_status_; }

 private:
  void read_errors();
  void stop_reading();
  bool outlived_its_processor_time() const;

  ChildProcess child_;
  FrameReader frames_;
  int64_t deadline_;
  int fd_;
  int error_fd_;
  bool killed_ = false;
  int wait_status_ = 0;
  std::string errors_;
};

// Reads one child to its end, waiting at most until the reader's deadline.
ChildEnd read_child_to_end(ChildReader& reader);

// SPDX-License-Identifier: MIT
// A small process that forks the decoding children (child.h) on its caller's behalf. It is
// started before the caller holds much, so that a child's cost (its fork, the memory it
// shares) does not grow with what the caller comes to hold. The children are still the
// caller's: it becomes their reaper, and reads, waits for and kills them as its own.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "child.h"

class ForkServer {
 public:
  // What a child runs, given the request its caller sent.
  using Work = std::function<int(ChildChannel& channel, const std::string& request)>;

  // Forks the server. False with errno set when it could not be started.
  bool start(const Work& work);
  ~ForkServer() { stop(); }
  // Ends the server and waits for it.
  void stop();

  bool running() const { return socket_ >= 0; }
  // As start_child does, through the server: the child runs the work on `request`.
  bool start_child(int input_fd, const std::string& request, ChildProcess* child);

 private:
  pid_t pid_ = -1;
  int socket_ = -1;
};

// SPDX-License-Identifier: MIT
#include "fork-server.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

namespace {

constexpr size_t kLongestRequest = 65536;
constexpr int kDescriptors = 3;  // the input, the result pipe, the message pipe

// What the caller sends with each request, before the request's own bytes.
struct Header {
  pid_t caller;
  uint32_t processor_seconds;
};

// The child's pid, or minus an errno, to the caller.
void reply(int socket, pid_t pid_or_error) {
  while (send(socket, &pid_or_error, sizeof pid_or_error, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// Forks a process that forks the child and ends at once: the child is then the caller's,
// its reaper. The child's pid goes to the caller.
void fork_for(int socket, const Header& header, const int fds[kDescriptors],
              const std::string& request, const ForkServer::Work& work) {
  const pid_t middle = fork();
  if (middle == 0) {
    signal(SIGCHLD, SIG_DFL);  // the server's own setting (serve) is none of the child's
    const pid_t child = fork();
    if (child == 0) {
      close(socket);
      become_child(header.caller, fds[0], fds[1], fds[2], header.processor_seconds,
                   [&](ChildChannel& channel) { return work(channel, request); });
    }
    reply(socket, child > 0 ? child : -errno);
    _exit(0);
  }
  if (middle < 0) {
    reply(socket, -errno);
  }
}

[[noreturn]] void serve(int socket, const ForkServer::Work& work) {
  // The kernel reaps the middle processes as they end: the next request need not wait for
  // one to end.
  signal(SIGCHLD, SIG_IGN);
  std::string buffer(sizeof(Header) + kLongestRequest, '\0');
  for (;;) {
    iovec data = {&buffer[0], buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kDescriptors)];
    msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = 0;
    while ((n = recvmsg(socket, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (n <= 0) {
      _exit(0);  // the caller is done
    }
    const cmsghdr* fds = CMSG_FIRSTHDR(&message);
    if (static_cast<size_t>(n) < sizeof(Header) || fds == nullptr || fds->cmsg_type != SCM_RIGHTS ||
        fds->cmsg_len != CMSG_LEN(sizeof(int) * kDescriptors)) {
      _exit(1);
    }
    int received[kDescriptors];
    memcpy(received, CMSG_DATA(fds), sizeof received);
    Header header;
    memcpy(&header, buffer.data(), sizeof header);
    fork_for(socket, header, received, buffer.substr(sizeof header, n - sizeof header), work);
    for (const int fd : received) {
      close(fd);
    }
  }
}

}  // namespace

bool ForkServer::start(const Work& work) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return false;
  }
  // Orphans below this process come to it: the children, whose first parent ends at once.
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  const pid_t caller = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    close(ends[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (getppid() != caller) {
      _exit(0);
    }
    serve(ends[1], work);
  }
  const int fork_errno = errno;
  close(ends[1]);
  if (pid < 0) {
    close(ends[0]);
    errno = fork_errno;
    return false;
  }
  pid_ = pid;
  socket_ = ends[0];
  return true;
}

void ForkServer::stop() {
  if (socket_ >= 0) {
    close(socket_);  // the server reads the end of its requests and ends
    socket_ = -1;
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

bool ForkServer::start_child(int input_fd, const std::string& request, ChildProcess* child) {
  ChildPipes pipes;
  if (!pipes.make()) {
    return false;
  }
  const Header header = {getpid(), child_processor_seconds()};
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  bytes += request;
  iovec data = {&bytes[0], bytes.size()};
  const int fds[kDescriptors] = {input_fd, pipes.results[1], pipes.errors[1]};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
  msghdr message = {};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof fds);
  memcpy(CMSG_DATA(rights), fds, sizeof fds);
  pid_t pid = 0;
  ssize_t n = 0;
  while ((n = sendmsg(socket_, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  pipes.close_childs_ends();
  if (n >= 0) {
    while ((n = recv(socket_, &pid, sizeof pid, 0)) < 0 && errno == EINTR) {
    }
  }
  if (n != static_cast<ssize_t>(sizeof pid) || pid <= 0) {
    errno = n < 0 ? errno : pid < 0 ? -pid : EPIPE;
    return false;
  }
  *child = pipes.for_parent(pid, header.processor_seconds);
  return true;
}

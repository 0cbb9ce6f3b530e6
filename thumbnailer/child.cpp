// SPDX-License-Identifier: MIT
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <glib.h>

#include "confine.h"
#include "escape.h"
#include "output.h"

namespace {

constexpr unsigned kProcessorSeconds = 30;
// A child that slept would spend no processor time: it gets twice its processor time in all.
constexpr int kRealTimeFactor = 2;

void close_between(int first, int last) {
  first = std::max(first, 3);
  if (first > last || close_range(first, last, 0) == 0) {
    return;
  }
  for (long fd = first, end = std::min<long>(last + 1L, sysconf(_SC_OPEN_MAX)); fd < end; fd++) {
    close(static_cast<int>(fd));
  }
}

// A parent at its descriptor limit leaves the child no room to move the three it keeps.
void close_all_from_3_but(int a, int b, int c) {
  int kept[] = {a, b, c};
  std::sort(std::begin(kept), std::end(kept));
  close_between(3, kept[0] - 1);
  close_between(kept[0] + 1, kept[1] - 1);
  close_between(kept[1] + 1, kept[2] - 1);
  close_between(kept[2] + 1, INT_MAX);
}

// Every descriptor but these goes: whatever the caller let the process inherit (its
// terminal, a log file as standard output, a socket) and whatever the parent holds (the
// output's folder, a client's placeholder, other children's pipes). Standard input and
// output read and write /dev/null, standard error is the message pipe, the input becomes 3
// and the result pipe 4.
bool keep_only_the_descriptors(int* input_fd, int* pipe_fd, int error_fd) {
  close_all_from_3_but(*input_fd, *pipe_fd, error_fd);
  const int input = fcntl(*input_fd, F_DUPFD_CLOEXEC, 5);
  const int pipe = fcntl(*pipe_fd, F_DUPFD_CLOEXEC, 5);
  const int errors = fcntl(error_fd, F_DUPFD_CLOEXEC, 5);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (input < 0 || pipe < 0 || errors < 0 || null < 0 || dup2(null, STDIN_FILENO) < 0 ||
      dup2(null, STDOUT_FILENO) < 0 || dup2(errors, STDERR_FILENO) < 0 ||
      dup3(input, 3, O_CLOEXEC) < 0 || dup3(pipe, 4, O_CLOEXEC) < 0) {
    return false;
  }
  close_between(5, INT_MAX);
  *input_fd = 3;
  *pipe_fd = 4;
  return true;
}

int run_child(pid_t parent, int input_fd, int pipe_fd, int error_fd, unsigned processor_seconds,
              const ChildWork& work) {
  // Dies with the parent, even one that was killed before this line ran.
  prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (getppid() != parent) {
    return 1;
  }
  if (confinement_is_off()) {
    close(error_fd);  // standard error stays the caller's
  } else {
    if (!keep_only_the_descriptors(&input_fd, &pipe_fd, error_fd)) {
      const std::string reason =
          std::string("Could not start the decoding process: ") + g_strerror(errno);
      send_failure(pipe_fd, reason.c_str());
      return 1;
    }
    // No controlling terminal: none to send keystrokes or signals to.
    setsid();
    send_log_to(pipe_fd);
    g_log(nullptr, G_LOG_LEVEL_DEBUG,
          "Confinement: child %ld keeps only the input, its pipes and /dev/null, in a session of "
          "its own, and dies with its parent",
          static_cast<long>(getpid()));
  }
  ChildChannel channel(input_fd, pipe_fd, processor_seconds);
  return work(channel);
}

// Whether the process ends by the deadline; it is not waited for. A kernel without
// process descriptors (before 5.3) cannot tell: the process is then taken to end.
bool ends_by(pid_t pid, int64_t deadline) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    return true;
  }
  int64_t left = 0;
  int ready = 0;
  do {
    left = std::max<int64_t>(0, deadline - g_get_monotonic_time());
    pollfd ended = {fd, POLLIN, 0};
    ready = poll(&ended, 1, static_cast<int>(std::min<int64_t>(left / 1000 + 1, G_MAXINT)));
  } while (ready < 0 && errno == EINTR);
  close(fd);
  return ready > 0;
}

}  // namespace

// ---- the child ------------------------------------------------------------------------------

void ChildChannel::confine() {
  if (!confined_) {
    confined_ = true;
    confine_child(processor_seconds_, input_fd_);
  }
}

int ChildChannel::fail(const char* reason) {
  send_failure(pipe_fd_, reason);
  return 1;
}

unsigned child_processor_seconds() {
  rlimit limit = {};
  getrlimit(RLIMIT_CPU, &limit);
  // A limit of 0 is taken as 1 s by the kernel too. Where the hard limit allows, the child's
  // stays above its soft one (child_processor_limit).
  const rlim_t below_hard = limit.rlim_max > 1 ? limit.rlim_max - 1 : 1;
  return static_cast<unsigned>(std::max<rlim_t>(
      1, std::min({limit.rlim_cur, below_hard, static_cast<rlim_t>(kProcessorSeconds)})));
}

rlimit child_processor_limit(unsigned seconds, const rlimit& current) {
  return {seconds, std::min<rlim_t>(current.rlim_max, seconds + rlim_t{1})};
}

ChildPipes::~ChildPipes() {
  for (const int fd : {results[0], results[1], errors[0], errors[1]}) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

bool ChildPipes::make() {
  return pipe2(results, O_CLOEXEC) == 0 && pipe2(errors, O_CLOEXEC) == 0;
}

void ChildPipes::close_childs_ends() {
  for (int* fd : {&results[1], &errors[1]}) {
    close(*fd);
    *fd = -1;
  }
}

ChildProcess ChildPipes::for_parent(pid_t pid, unsigned processor_seconds) {
  fcntl(results[0], F_SETFL, O_NONBLOCK);
  fcntl(errors[0], F_SETFL, O_NONBLOCK);
  const ChildProcess child = {pid, results[0], errors[0], processor_seconds};
  results[0] = errors[0] = -1;
  return child;
}

bool start_child(int input_fd, const ChildWork& work, ChildProcess* child) {
  ChildPipes pipes;
  if (!pipes.make()) {
    return false;
  }
  const unsigned processor_seconds = child_processor_seconds();
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipes.results[0]);
    close(pipes.errors[0]);
    _exit(run_child(parent, input_fd, pipes.results[1], pipes.errors[1], processor_seconds, work));
  }
  const int fork_errno = errno;
  pipes.close_childs_ends();
  if (pid < 0) {
    errno = fork_errno;
    return false;
  }
  *child = pipes.for_parent(pid, processor_seconds);
  return true;
}

void become_child(pid_t parent, int input_fd, int pipe_fd, int error_fd, unsigned processor_seconds,
                  const ChildWork& work) {
  // The helper's end makes this process the parent's within microseconds; a parent that is
  // gone meanwhile never takes it.
  const int64_t give_up = g_get_monotonic_time() + G_USEC_PER_SEC;
  while (getppid() != parent && g_get_monotonic_time() < give_up) {
    g_usleep(20);
  }
  _exit(run_child(parent, input_fd, pipe_fd, error_fd, processor_seconds, work));
}

// ---- the parent ---------------------------------------------------------------------------

namespace {

// A child that gave up root's user for nobody's cannot be asked for its limits by a parent
// without CAP_SYS_RESOURCE; its /proc entry tells anyone. 0 when neither can be read.
rlim_t soft_processor_limit(pid_t pid) {
  rlimit limit = {};
  if (prlimit(pid, RLIMIT_CPU, nullptr, &limit) == 0) {
    return limit.rlim_cur;
  }
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/limits", static_cast<long>(pid));
  g_autofree char* text = nullptr;
  const char* line = nullptr;
  if (!g_file_get_contents(path, &text, nullptr, nullptr) ||
      (line = strstr(text, "Max cpu time")) == nullptr) {
    return 0;
  }
  line += strlen("Max cpu time");
  while (*line == ' ') {
    line++;
  }
  return g_str_has_prefix(line, "unlimited") ? RLIM_INFINITY : g_ascii_strtoull(line, nullptr, 10);
}

void close_once(int* fd) {
  if (*fd >= 0) {
    close(*fd);
    *fd = -1;
  }
}

}  // namespace

ChildReader::ChildReader(const ChildProcess& child, FrameLimits limits)
    : child_(child),
      frames_(std::move(limits)),
      deadline_(g_get_monotonic_time() +
                int64_t{kRealTimeFactor} * child.processor_seconds * G_USEC_PER_SEC),
      fd_(child.fd),
      error_fd_(child.error_fd) {}

ChildReader::~ChildReader() {
  if (child_.pid > 0) {
    killed_ = true;
    kill(child_.pid, SIGKILL);
    finish();
  }
  stop_reading();
}

void ChildReader::stop_reading() {
  close_once(&fd_);
  close_once(&error_fd_);
}

void ChildReader::read_errors() {
  char buffer[4096];
  while (error_fd_ >= 0) {
    const ssize_t n = read(error_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      return;
    }
    if (n <= 0) {
      close_once(&error_fd_);
      return;
    }
    const size_t room = kMostMessageBytes - std::min(kMostMessageBytes, errors_.size());
    errors_.append(buffer, std::min(static_cast<size_t>(n), room));
  }
}

bool ChildReader::read_available() {
  read_errors();
  char buffer[16384];  // the pipe gives 64 KiB at most; a smaller stack costs fewer faults
  while (fd_ >= 0) {
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      break;
    }
    if (n <= 0 || !frames_.take(buffer, n)) {
      close_once(&fd_);
    }
  }
  if (frames_.refused()) {
    return true;
  }
  return (fd_ < 0 && error_fd_ < 0) || g_get_monotonic_time() > deadline_;
}

std::string ChildReader::messages() {
  std::string all;
  for (const ChildMessage& message : frames_.messages()) {
    all += message.text;
  }
  return escaped_for_terminal(all + errors_);
}

void ChildReader::relay_messages() {
  for (const ChildMessage& message : frames_.messages()) {
    const std::string text = escaped_for_terminal(message.text);
    write_all(message.stream == 1 ? STDOUT_FILENO : STDERR_FILENO, text.data(), text.size());
  }
  const std::string errors = escaped_for_terminal(errors_);
  write_all(STDERR_FILENO, errors.data(), errors.size());
}

ChildEnd ChildReader::finish() {
  if (child_.pid <= 0) {
    return ChildEnd::kSignalled;
  }
  // Refused, not done reading by the deadline, or done reading and not ending.
  const bool refused = frames_.refused();
  if (refused || fd_ >= 0 || error_fd_ >= 0 || !ends_by(child_.pid, deadline_)) {
    killed_ = true;
    kill(child_.pid, SIGKILL);
  }
  read_errors();
  stop_reading();
  // A child's limits can be read only until it is reaped.
  siginfo_t end = {};
  while (waitid(P_PID, child_.pid, &end, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  const bool outlived = end.si_code == CLD_KILLED && end.si_status == SIGKILL && !killed_ &&
                        outlived_its_processor_time();
  while (waitpid(child_.pid, &wait_status_, 0) < 0 && errno == EINTR) {
  }
  child_.pid = -1;
  if (refused) {
    return ChildEnd::kRefused;
  }
  if (WIFEXITED(wait_status_)) {
    if (WEXITSTATUS(wait_status_) != 0) {
      return ChildEnd::kFailed;
    }
    // A frame cut short, or one frame too few, is no thumbnail.
    return frames_.between_frames() && frames_.frames().size() == frames_.expected()
               ? ChildEnd::kDelivered
               : ChildEnd::kRefused;
  }
  if (WTERMSIG(wait_status_) == SIGXCPU || outlived) {
    return ChildEnd::kOutOfProcessorTime;
  }
  return killed_ ? ChildEnd::kOutOfTime : ChildEnd::kSignalled;
}

std::string ChildReader::reason(ChildEnd end) const {
  const unsigned seconds = child_.processor_seconds;
  switch (end) {
    case ChildEnd::kDelivered:
      return "";
    case ChildEnd::kFailed:
      return frames_.failure().empty() ? "The decoding process failed" : frames_.failure();
    case ChildEnd::kRefused:
      return "The decoding process sent no image of the thumbnail's size";
    case ChildEnd::kOutOfProcessorTime:
      return "Thumbnailing took longer than " + std::to_string(seconds) + " s of processor time";
    case ChildEnd::kOutOfTime:
      return "Thumbnailing took longer than " + std::to_string(kRealTimeFactor * seconds) + " s";
    case ChildEnd::kSignalled:
      break;
  }
  return std::string("The decoding process ended by signal ") + strsignal(WTERMSIG(wait_status_));
}

// Each SIGXCPU past the soft limit raises it by a second: a child that raised it, or caught
// or ignored SIGXCPU until the hard limit, ended for want of processor time.
bool ChildReader::outlived_its_processor_time() const {
  return soft_processor_limit(child_.pid) > child_.processor_seconds;
}

bool ended_from_outside(int wait_status) {
  return WIFSIGNALED(wait_status) &&
         (WTERMSIG(wait_status) == SIGKILL || WTERMSIG(wait_status) == SIGTERM);
}

ChildEnd read_child_to_end(ChildReader& reader) {
  while (!reader.read_available()) {
    const int64_t left = reader.deadline() - g_get_monotonic_time();
    if (left <= 0) {
      break;
    }
    pollfd wanted[2] = {{reader.fd(), POLLIN, 0}, {reader.error_fd(), POLLIN, 0}};
    poll(wanted, 2, static_cast<int>(std::min<int64_t>(left / 1000 + 1, G_MAXINT)));
  }
  return reader.finish();
}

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
#include <cstring>

#include <glib.h>

#include "confine.h"
#include "output.h"

namespace {

constexpr unsigned kProcessorSeconds = 30;
constexpr size_t kHeaderSize = 8;  // a result's length, little-endian
constexpr char kPngSignature[] = "\x89PNG\r\n\x1a\n";
constexpr size_t kIhdrEnd = 33;  // signature, then the IHDR chunk: length, type, 13 bytes, CRC

void close_between(int first, int last) {
  first = std::max(first, 3);
  if (first > last || close_range(first, last, 0) == 0) {
    return;
  }
  for (long fd = first, end = std::min<long>(last + 1L, sysconf(_SC_OPEN_MAX)); fd < end; fd++) {
    close(static_cast<int>(fd));
  }
}

// A parent at its descriptor limit leaves the child no room to move the two it keeps.
void close_all_from_3_but(int a, int b) {
  const int low = std::min(a, b), high = std::max(a, b);
  close_between(3, low - 1);
  close_between(low + 1, high - 1);
  close_between(high + 1, INT_MAX);
}

// Every descriptor but these goes: whatever the caller let the process inherit (a socket,
// a writable file, a terminal as standard input) and whatever the parent holds (the
// output's folder, a client's placeholder, other children's pipes). The input becomes 3
// and the pipe 4.
bool keep_only_the_descriptors(int* input_fd, int* pipe_fd) {
  close_all_from_3_but(*input_fd, *pipe_fd);
  const int input = fcntl(*input_fd, F_DUPFD_CLOEXEC, 5);
  const int pipe = fcntl(*pipe_fd, F_DUPFD_CLOEXEC, 5);
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (input < 0 || pipe < 0 || null < 0 || dup2(null, STDIN_FILENO) < 0 ||
      dup3(input, 3, O_CLOEXEC) < 0 || dup3(pipe, 4, O_CLOEXEC) < 0) {
    return false;
  }
  close_between(5, INT_MAX);
  *input_fd = 3;
  *pipe_fd = 4;
  return true;
}

int run_child(pid_t parent, int input_fd, int pipe_fd, unsigned processor_seconds,
              const ChildWork& work) {
  // Dies with the parent, even one that was killed before this line ran.
  prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (getppid() != parent) {
    return 1;
  }
  if (!confinement_is_off()) {
    if (!keep_only_the_descriptors(&input_fd, &pipe_fd)) {
      g_log(nullptr, G_LOG_LEVEL_WARNING, "Could not start the decoding process: %s",
            g_strerror(errno));
      return 1;
    }
    // No controlling terminal: none to send keystrokes or signals to.
    setsid();
    g_log(nullptr, G_LOG_LEVEL_DEBUG,
          "Confinement: child %ld keeps only the input, its pipe and standard output and "
          "error, in a session of its own, and dies with its parent",
          static_cast<long>(getpid()));
  }
  ChildChannel channel(input_fd, pipe_fd, processor_seconds);
  return work(channel);
}

uint32_t big_endian32(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// Bits per pixel of a valid colour type and bit depth, 0 otherwise.
int bits_per_pixel(int colour_type, int bit_depth) {
  const int channels[] = {1, 0, 3, 1, 2, 0, 4};
  if (colour_type < 0 || colour_type > 6 || channels[colour_type] == 0) {
    return 0;
  }
  const bool depth_valid = bit_depth == 8 || (bit_depth == 16 && colour_type != 3) ||
                           (bit_depth < 8 && (colour_type == 0 || colour_type == 3) &&
                            (bit_depth == 1 || bit_depth == 2 || bit_depth == 4));
  return depth_valid ? channels[colour_type] * bit_depth : 0;
}

// The chunks follow one another to an IEND that ends the bytes.
bool chunks_end_with_iend(const std::string& png) {
  size_t at = kIhdrEnd;
  while (png.size() - at >= 12) {
    const uint32_t length = big_endian32(png.data() + at);
    if (length > 0x7fffffffu || png.size() - at - 12 < length) {
      return false;
    }
    const bool iend = png.compare(at + 4, 4, "IEND") == 0;
    at += 12 + length;
    if (iend) {
      return length == 0 && at == png.size();
    }
  }
  return false;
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
    confine_child(processor_seconds_);
  }
}

bool ChildChannel::send(const void* bytes, size_t size) {
  char header[kHeaderSize];
  for (size_t i = 0; i < kHeaderSize; i++) {
    header[i] = static_cast<char>((static_cast<uint64_t>(size) >> (8 * i)) & 0xff);
  }
  return write_all(pipe_fd_, header, sizeof header) && write_all(pipe_fd_, bytes, size);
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

bool start_child(int input_fd, const ChildWork& work, ChildProcess* child) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    return false;
  }
  const unsigned processor_seconds = child_processor_seconds();
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    close(ends[0]);
    _exit(run_child(parent, input_fd, ends[1], processor_seconds, work));
  }
  const int fork_errno = errno;
  close(ends[1]);
  if (pid < 0) {
    close(ends[0]);
    errno = fork_errno;
    return false;
  }
  fcntl(ends[0], F_SETFL, O_NONBLOCK);
  *child = {pid, ends[0], processor_seconds};
  return true;
}

// ---- the parent ---------------------------------------------------------------------------

uint64_t largest_png_size(int width, int height, int bits_per_pixel) {
  const uint64_t row = (static_cast<uint64_t>(width) * bits_per_pixel + 7) / 8;
  const uint64_t raw = static_cast<uint64_t>(height) * (1 + row);  // a filter byte a row
  // Stored deflate blocks of at least 8 KiB with 5 bytes each, zlib's wrapper; IDAT chunks
  // of at least 8 KiB with 12 bytes each; signature, IHDR, IEND and text chunks.
  const uint64_t deflated = raw + raw / 1024 + 64;
  return deflated + deflated / 512 + 4096;
}

ChildReader::ChildReader(const ChildProcess& child, const ResultLimits& limits, int64_t deadline)
    : child_(child), limits_(limits), deadline_(deadline), fd_(child.fd) {}

ChildReader::~ChildReader() {
  if (child_.pid > 0) {
    killed_ = true;
    kill(child_.pid, SIGKILL);
    finish();
  }
  stop_reading();
}

void ChildReader::stop_reading() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

bool ChildReader::read_available() {
  char buffer[16384];  // the pipe gives 64 KiB at most; a smaller stack costs fewer faults
  while (fd_ >= 0) {
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      return false;
    }
    if (n <= 0 || !take(buffer, n)) {
      stop_reading();
    }
  }
  return true;
}

// The size a result declares and the size its IHDR gives it must both be within the limits.
bool ChildReader::size_is_within_limits() const {
  if (current_.compare(0, 8, kPngSignature, 8) != 0 || current_.compare(12, 4, "IHDR") != 0 ||
      big_endian32(current_.data() + 8) != 13) {
    return false;
  }
  const uint32_t width = big_endian32(current_.data() + 16);
  const uint32_t height = big_endian32(current_.data() + 20);
  const int bits = bits_per_pixel(current_[25], current_[24]);
  const uint64_t max_side = static_cast<uint64_t>(std::max(limits_.max_side, 0));
  return bits > 0 && width > 0 && height > 0 && width <= max_side && height <= max_side &&
         static_cast<uint64_t>(width) * height <= static_cast<uint64_t>(limits_.max_pixels) &&
         expected_ <= largest_png_size(width, height, bits);
}

bool ChildReader::take(const char* bytes, size_t size) {
  while (size > 0) {
    if (header_.size() < kHeaderSize) {
      const size_t n = std::min(size, kHeaderSize - header_.size());
      header_.append(bytes, n);
      bytes += n;
      size -= n;
      if (header_.size() < kHeaderSize) {
        continue;
      }
      expected_ = 0;
      for (size_t i = 0; i < kHeaderSize; i++) {
        expected_ |= static_cast<uint64_t>(static_cast<unsigned char>(header_[i])) << (8 * i);
      }
      if (expected_ < kIhdrEnd + 12 || results_.size() >= limits_.max_results) {
        refused_ = true;
        return false;
      }
      continue;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, expected_ - current_.size()));
    current_.append(bytes, n);
    bytes += n;
    size -= n;
    if (!size_checked_ && current_.size() >= kIhdrEnd) {
      size_checked_ = true;
      if (!size_is_within_limits()) {
        refused_ = true;
        return false;
      }
      current_.reserve(expected_);
    }
    if (current_.size() == expected_) {
      if (!chunks_end_with_iend(current_)) {
        refused_ = true;
        return false;
      }
      results_.push_back(std::move(current_));
      current_.clear();
      header_.clear();
      size_checked_ = false;
    }
  }
  return true;
}

ChildEnd ChildReader::finish() {
  if (child_.pid <= 0) {
    return ChildEnd::kSignalled;
  }
  // Refused, not done reading by the deadline, or done reading and not ending.
  if (refused_ || fd_ >= 0 || !ends_by(child_.pid, deadline_)) {
    killed_ = true;
    kill(child_.pid, SIGKILL);
  }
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
  if (refused_) {
    return ChildEnd::kRefused;
  }
  if (WIFEXITED(wait_status_)) {
    if (WEXITSTATUS(wait_status_) != 0) {
      return ChildEnd::kFailed;
    }
    // A result cut short is no PNG.
    return header_.empty() ? ChildEnd::kDelivered : ChildEnd::kRefused;
  }
  if (WTERMSIG(wait_status_) == SIGXCPU || outlived) {
    return ChildEnd::kOutOfProcessorTime;
  }
  return killed_ ? ChildEnd::kOutOfTime : ChildEnd::kSignalled;
}

// Each SIGXCPU past the soft limit raises it by a second: a child that raised it, or caught
// or ignored SIGXCPU until the hard limit, ended for want of processor time.
bool ChildReader::outlived_its_processor_time() const {
  rlimit limit = {};
  return prlimit(child_.pid, RLIMIT_CPU, nullptr, &limit) == 0 &&
         limit.rlim_cur > child_.processor_seconds;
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
    pollfd wanted = {reader.fd(), POLLIN, 0};
    poll(&wanted, 1, static_cast<int>(std::min<int64_t>(left / 1000 + 1, G_MAXINT)));
  }
  return reader.finish();
}

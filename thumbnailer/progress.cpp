// SPDX-License-Identifier: MIT
#include "progress.h"
#include "escape.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <glib.h>

namespace {

constexpr double kTerminalInterval = 0.2;
constexpr double kPlainInterval = 10;
// A file name cut shorter than this tells nothing; the progress line then leaves it out.
constexpr long kFewestColumnsForAName = 12;

double now() {
  return g_get_monotonic_time() / 1e6;
}

int terminal_width() {
  winsize size = {};
  return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
}

std::string duration(double seconds) {
  const long s = static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

// `made` names the thumbnails made: "thumbnails made" in a summary, shorter on the line.
std::string counts(const Tally& t, const char* made) {
  std::string text = std::to_string(t.made) + " " + made + ", " + std::to_string(t.up_to_date) +
                     " up to date, " + std::to_string(t.failed) + " failed";
  if (t.failed_before > 0) {
    text += ", " + std::to_string(t.failed_before) + " failed before";
  }
  if (t.not_images > 0) {
    text += ", " + std::to_string(t.not_images) + " not images";
  }
  if (t.changed > 0) {
    text += ", " + std::to_string(t.changed) + " changing";
  }
  return text;
}

long columns_of(const std::string& text) {
  return g_utf8_strlen(text.c_str(), -1);
}

// The tail of `text` that fits in `columns` characters, "..." in front when cut.
std::string last_columns(const std::string& text, long columns) {
  const long length = columns_of(text);
  if (length <= columns) {
    return text;
  }
  return columns <= 3
             ? std::string()
             : "..." + std::string(g_utf8_offset_to_pointer(text.c_str(), length - (columns - 3)));
}

// The head of `text` that fits, cut at a comma.
std::string first_columns(const std::string& text, long columns) {
  if (columns_of(text) <= columns) {
    return text;
  }
  const std::string head(text.c_str(), static_cast<const char*>(g_utf8_offset_to_pointer(
                                           text.c_str(), std::max(columns, 0L))));
  const size_t comma = head.rfind(',');
  return comma != std::string::npos ? head.substr(0, comma) : head;
}

}  // namespace

Progress::Progress(bool quiet)
    : quiet_(quiet), terminal_(isatty(STDERR_FILENO) != 0), start_(now()) {
  if (!terminal_) {
    last_ = start_;  // the first plain line after an interval, not at the start
  }
}

bool Progress::due(double interval) {
  const double t = now();
  if (quiet_ || t - last_ < interval) {
    return false;
  }
  last_ = t;
  return true;
}

void Progress::draw(const std::string& line) {
  const std::string fitted = first_columns(line, terminal_width() - 1);
  fprintf(stderr, "\r\033[K%s", fitted.c_str());
  fflush(stderr);
  shown_ = true;
}

void Progress::clear() {
  if (shown_) {
    fputs("\r\033[K", stderr);
    fflush(stderr);
    shown_ = false;
  }
}

void Progress::update(const Tally& tally, const std::string& current) {
  // On a terminal the line shows from the first file on, however soon after the walk.
  if (!due(terminal_ ? kTerminalInterval : kPlainInterval) && !(terminal_ && !quiet_ && first_)) {
    return;
  }
  first_ = false;
  const double elapsed = now() - start_;
  const double rate = elapsed > 0 ? tally.done / elapsed : 0;
  char speed[64];
  snprintf(speed, sizeof speed, "%.1f files/s", rate);
  // While the walk goes on, the total is what it found so far.
  std::string line = std::to_string(tally.done) + "/" + std::to_string(tally.total) +
                     (tally.total_known ? "" : "+") + " files, " + counts(tally, "made") + ", " +
                     speed;
  if (rate > 0 && tally.done > 0 && tally.total_known) {
    line += ", " + duration((tally.total - tally.done) / rate) + " left";
  }
  if (!terminal_) {
    fprintf(stderr, "ravelin-cache: %s\n", line.c_str());
    return;
  }
  if (current.empty()) {
    draw(line);
    return;
  }
  // The counts stay whole; the file gets what is left of the line, and goes first.
  const std::string name = escaped_for_terminal(current);
  const long room = terminal_width() - 1 - columns_of(line) - 2;
  draw(room >= kFewestColumnsForAName ? line + ", " + last_columns(name, room) : line);
}

void Progress::message(const std::string& line) {
  clear();
  fprintf(stderr, "%s\n", escaped_for_terminal(line).c_str());
  if (terminal_) {
    last_ = -1e9;  // the progress line comes back at once
  }
}

void Progress::finish(const Tally& tally, bool interrupted, bool dry_run) {
  clear();
  if (quiet_) {
    return;
  }
  const std::string text = counts(tally, dry_run ? "thumbnails to make" : "thumbnails made");
  fprintf(stderr, "ravelin-cache: %s%zu of %zu files in %s: %s\n",
          interrupted ? "interrupted after " : "", tally.done, tally.total,
          duration(now() - start_).c_str(), text.c_str());
}

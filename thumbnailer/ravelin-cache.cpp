// SPDX-License-Identifier: MIT
// ravelin-cache: fills the desktop's shared thumbnail cache for the files and folders given,
// making only the thumbnails that are missing or stale. Every file is decoded once, for all
// the sizes asked, in a confined child process of its own; N of them run at once.
//   ravelin-cache [--size NAME]... [--force] [--jobs N] [--quiet] [--dry-run] [--clean] PATH...
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include "cache-child.h"
#include "cache.h"
#include "loaders.h"
#include "escape.h"
#include "output.h"
#include "progress.h"
#include "ravelin.h"

namespace {

// How long the walk goes on at a time while children run, in microseconds.
constexpr gint64 kWalkSlice = 20000;

struct Options {
  std::vector<int> sizes;  // indices into kCacheSizes
  bool force = false, quiet = false, dry_run = false, clean = false, version = false;
  int jobs = 0;                    // 0 until given
  std::vector<std::string> paths;  // absolute
};

void complain(const char* format, ...) G_GNUC_PRINTF(1, 2);
void complain(const char* format, ...) {
  va_list args;
  va_start(args, format);
  g_autofree char* text = g_strdup_vprintf(format, args);
  va_end(args);
  g_printerr("ravelin-cache: %s\n", escaped_for_terminal(text).c_str());
}

// ---- options ------------------------------------------------------------------------------

// The processors this process may run on: what `taskset` or a container's CPU set leaves it.
int usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    return static_cast<int>(g_get_num_processors());
  }
  return std::max(1, CPU_COUNT(&set));
}

gboolean parse_jobs(const char*, const char* value, gpointer data, GError** error) {
  gint64 jobs = 0;
  if (!g_ascii_string_to_signed(value, 10, 1, G_MAXINT, &jobs, nullptr)) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                "--jobs must be 1 or more, not '%s'", value);
    return FALSE;
  }
  static_cast<Options*>(data)->jobs = static_cast<int>(jobs);
  return TRUE;
}

bool parse_options(int argc, char** argv, Options* options) {
  g_auto(GStrv) size_names = nullptr;
  g_auto(GStrv) paths = nullptr;
  gboolean force = FALSE, quiet = FALSE, dry_run = FALSE, clean = FALSE, version = FALSE;
  const GOptionEntry entries[] = {
      {"size", 's', 0, G_OPTION_ARG_STRING_ARRAY, &size_names,
       "Thumbnail size to make: normal, large, x-large or xx-large (repeatable; default normal "
       "and large)",
       "NAME"},
      {"force", 'f', 0, G_OPTION_ARG_NONE, &force, "Remake thumbnails that are up to date",
       nullptr},
      {"jobs", 'j', 0, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(parse_jobs),
       "Files thumbnailed at once (default: the processors this process may run on)", "N"},
      {"quiet", 'q', 0, G_OPTION_ARG_NONE, &quiet, "Show no progress and no summary", nullptr},
      {"dry-run", 'n', 0, G_OPTION_ARG_NONE, &dry_run, "List what would be made, make nothing",
       nullptr},
      {"clean", 0, 0, G_OPTION_ARG_NONE, &clean,
       "Remove the thumbnails of files under PATH that are gone or have changed", nullptr},
      {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Show the version and exit", nullptr},
      {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &paths, nullptr, "PATH..."},
      {}};
  g_autoptr(GOptionContext) context = g_option_context_new("- fill the desktop's thumbnail cache");
  GOptionGroup* main_group = g_option_group_new(nullptr, nullptr, nullptr, options, nullptr);
  g_option_group_add_entries(main_group, entries);
  g_option_context_set_main_group(context, main_group);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(context, &argc, &argv, &error)) {
    complain("%s", error->message);
    return false;
  }
  options->force = force;
  options->quiet = quiet;
  options->dry_run = dry_run;
  options->clean = clean;
  options->version = version;
  if (version) {
    return true;
  }
  for (char** name = size_names; name != nullptr && *name != nullptr; name++) {
    const auto* size =
        std::find_if(std::begin(kCacheSizes), std::end(kCacheSizes),
                     [&](const CacheSize& s) { return g_str_equal(s.folder, *name); });
    if (size == std::end(kCacheSizes)) {
      complain("unknown size '%s': the sizes are normal, large, x-large and xx-large", *name);
      return false;
    }
    options->sizes.push_back(size - kCacheSizes);
  }
  if (options->sizes.empty()) {
    options->sizes = {0, 1};
  }
  std::sort(options->sizes.begin(), options->sizes.end());
  options->sizes.erase(std::unique(options->sizes.begin(), options->sizes.end()),
                       options->sizes.end());
  if (options->jobs == 0) {
    options->jobs = usable_processors();
  }
  if (paths == nullptr || *paths == nullptr) {
    complain("no PATH given: name the files and folders whose thumbnails to make");
    return false;
  }
  for (char** path = paths; *path != nullptr; path++) {
    g_autofree char* absolute = g_canonicalize_filename(*path, nullptr);
    options->paths.emplace_back(absolute);
  }
  return true;
}

// ---- signals ------------------------------------------------------------------------------

int signal_pipe[2] = {-1, -1};
volatile sig_atomic_t stop_signal = 0;
volatile sig_atomic_t continued = 0;  // the run was stopped (Ctrl-Z, SIGSTOP) and goes on

void wake_the_run() {
  const char byte = 0;
  (void)!write(signal_pipe[1], &byte, 1);
}

void on_stop_signal(int signal_number) {
  stop_signal = signal_number;
  wake_the_run();
}

void on_continue(int) {
  continued = 1;
  wake_the_run();
}

void drain_signal_pipe() {
  char bytes[64];
  while (read(signal_pipe[0], bytes, sizeof bytes) > 0) {
  }
}

void catch_stop_signals() {
  if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    return;
  }
  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(signal_number, &action, nullptr);
  }
  action.sa_handler = on_continue;
  sigaction(SIGCONT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// Ends the way the signal would have ended it, so that a shell sees the interruption.
[[noreturn]] void end_by_signal(int signal_number) {
  signal(signal_number, SIG_DFL);
  raise(signal_number);
  _exit(128 + signal_number);
}

// ---- the walk -----------------------------------------------------------------------------

struct FileEntry {
  std::string path;
  struct stat status;
  bool second_try = false;  // it changed while read once already
};

// Regular files beneath the folders and the files given, in name order, handed out one at
// a time as they are found: the walk holds the names of the folders it is in, never a list
// of files. Hidden folders and the thumbnail cache are not entered, symbolic links to
// folders not followed. A stop signal ends it at the next name.
class Walk {
 public:
  Walk(const std::string& cache_root, std::vector<std::string> paths, Progress* progress)
      : paths_(std::move(paths)), progress_(progress) {
    cache_found_ = stat(cache_root.c_str(), &cache_) == 0;
  }
  ~Walk() {
    while (!folders_.empty()) {
      leave();
    }
  }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  // The next file; false once there is none, or on a stop signal.
  bool next(FileEntry* file) {
    while (stop_signal == 0) {
      if (folders_.empty() && next_path_ == paths_.size()) {
        return false;
      }
      if (folders_.empty() ? start_path(file) : step(file)) {
        found_++;
        return true;
      }
    }
    return false;
  }

  bool done() const { return folders_.empty() && next_path_ == paths_.size(); }
  size_t found() const { return found_; }
  // Every path given could be read.
  bool all_read() const { return all_read_; }

 private:
  struct Folder {
    std::string path;
    int fd;
    std::vector<std::string> names;  // sorted
    size_t next = 0;
  };

  bool start_path(FileEntry* file) {
    const std::string& path = paths_[next_path_++];
    struct stat status = {};
    if (stat(path.c_str(), &status) != 0) {
      progress_->message("ravelin-cache: cannot read '" + path + "': " + strerror(errno));
      all_read_ = false;
      return false;
    }
    if (S_ISDIR(status.st_mode)) {
      enter(path, status);
      return false;
    }
    *file = {path, status};
    return S_ISREG(status.st_mode);
  }

  // Looks at the next name of the innermost folder: true when it is a file.
  bool step(FileEntry* file) {
    Folder& folder = folders_.back();
    if (folder.next == folder.names.size()) {
      leave();
      return false;
    }
    const std::string& name = folder.names[folder.next++];
    struct stat own = {}, target = {};
    if (fstatat(folder.fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
      return false;
    }
    const std::string path = folder.path == "/" ? "/" + name : folder.path + "/" + name;
    if (S_ISDIR(own.st_mode) && name[0] != '.') {
      enter(path, own);
      return false;
    }
    if (S_ISREG(own.st_mode)) {
      *file = {path, own};
      return true;
    }
    if (S_ISLNK(own.st_mode) && fstatat(folder.fd, name.c_str(), &target, 0) == 0 &&
        S_ISREG(target.st_mode)) {
      *file = {path, target};
      return true;
    }
    return false;
  }

  void enter(const std::string& path, const struct stat& status) {
    if (cache_found_ && same_file(status, cache_)) {
      return;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? fdopendir(dup(fd)) : nullptr;
    if (dir == nullptr) {
      progress_->message("ravelin-cache: cannot read the folder '" + path +
                         "': " + strerror(errno));
      if (fd >= 0) {
        close(fd);
      }
      return;
    }
    Folder folder{path, fd, {}};
    for (dirent* entry; stop_signal == 0 && (entry = readdir(dir)) != nullptr;) {
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
        folder.names.emplace_back(entry->d_name);
      }
    }
    closedir(dir);
    std::sort(folder.names.begin(), folder.names.end());
    folders_.push_back(std::move(folder));
  }

  void leave() {
    close(folders_.back().fd);
    folders_.pop_back();
  }

  std::vector<std::string> paths_;
  size_t next_path_ = 0;
  Progress* progress_;
  struct stat cache_ = {};
  bool cache_found_ = false;
  bool all_read_ = true;
  size_t found_ = 0;
  std::vector<Folder> folders_;  // the folders being walked, outermost first
};

// ---- what a file is -----------------------------------------------------------------------

void drop_message(const char*, GLogLevelFlags, const char*, gpointer) {}

// The PNG saver's converter for text chunks, and the log's when the locale is not UTF-8:
// iconv loads them from files, which takes a child milliseconds in a process with this
// many libraries. Held open here while children run, each child finds them loaded.
class HeldConverters {
 public:
  HeldConverters() = default;
  ~HeldConverters() {
    for (const GIConv converter : held_) {
      g_iconv_close(converter);
    }
  }
  HeldConverters(const HeldConverters&) = delete;
  HeldConverters& operator=(const HeldConverters&) = delete;

  void open() {
    const char* charset = nullptr;
    hold(g_iconv_open("ISO-8859-1", "UTF-8"));
    if (!g_get_charset(&charset)) {
      hold(g_iconv_open(charset, "UTF-8"));
    }
  }

 private:
  void hold(GIConv converter) {
    if (converter != reinterpret_cast<GIConv>(-1)) {
      held_.push_back(converter);
    }
  }

  std::vector<GIConv> held_;
};

// Every loader module, loaded once here so that no child loads one: the children are
// forks and start with them in memory. Loaders closed without data complain; that is
// dropped. The SVG loader drops its context when closed without data: the loaders of
// scalable formats, which keep no temporary file, stay open to the end instead.
void load_loader_modules() {
  static std::vector<GdkPixbufLoader*> held_open;
  const GLogFunc previous = g_log_set_default_handler(drop_message, nullptr);
  GSList* formats = gdk_pixbuf_get_formats();
  for (GSList* link = formats; link != nullptr; link = link->next) {
    auto* format = static_cast<GdkPixbufFormat*>(link->data);
    g_autofree char* name = gdk_pixbuf_format_get_name(format);
    g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_format_is_disabled(format)
                                            ? nullptr
                                            : gdk_pixbuf_loader_new_with_type(name, nullptr);
    if (loader != nullptr && gdk_pixbuf_format_is_scalable(format)) {
      held_open.push_back(g_steal_pointer(&loader));
    } else if (loader != nullptr) {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
  }
  g_slist_free(formats);
  g_log_set_default_handler(previous, nullptr);
}

// ---- the cache ----------------------------------------------------------------------------

class Cache {
 public:
  explicit Cache(std::string root) : root_(std::move(root)) {}
  ~Cache() {
    for (const int fd : size_fds_) {
      close_if_open(fd);
    }
    close_if_open(failure_fd_);
  }
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  const std::string& root() const { return root_; }

  // Opens the folders, making those that are missing unless `make` is false. False, with a
  // message, when one cannot be made.
  bool open_folders(const std::vector<int>& sizes, bool make) {
    for (const int size : sizes) {
      if (!open_folder(kCacheSizes[size].folder, make, &size_fds_[size])) {
        return false;
      }
    }
    return open_folder(kFailureFolder, make, &failure_fd_);
  }

  int size_fd(int size) const { return size_fds_[size]; }
  int failure_fd() const { return failure_fd_; }
  std::string folder_path(const char* folder) const { return root_ + "/" + folder; }

 private:
  static void close_if_open(int fd) {
    if (fd >= 0) {
      close(fd);
    }
  }

  bool open_folder(const char* folder, bool make, int* fd) {
    const std::string path = folder_path(folder);
    *fd = make ? open_cache_folder(path) : open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (*fd < 0 && make) {
      complain("cannot make the thumbnail folder '%s': %s", path.c_str(), strerror(errno));
      return false;
    }
    return true;
  }

  std::string root_;
  int size_fds_[4] = {-1, -1, -1, -1};
  int failure_fd_ = -1;
};

// ---- the run ------------------------------------------------------------------------------

struct Job {
  FileEntry file;
  std::string uri, name;
  std::vector<int> sizes;  // indices into kCacheSizes, those to make
  std::string mime_type;
};

struct RunningJob {
  Job job;
  std::unique_ptr<ThumbnailChild> child;
  // The run was stopped while the child ran: how it ends says nothing of the file.
  bool run_stopped_meanwhile = false;
};

// Closes the descriptor when it goes out of scope.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

class Run {
 public:
  Run(const Options& options, Cache* cache, Progress* progress)
      : options_(options), cache_(cache), progress_(progress) {}

  // Thumbnails the files as the walk finds them. False when the cache could not be written.
  bool thumbnail(Walk* walk) {
    while (stop_signal == 0 && cache_writable_) {
      start_jobs(walk);
      tally_.total = walk->found();
      tally_.total_known = walk->done();
      if (running_.empty() && queue_.empty() && walk->done()) {
        break;
      }
      // While the walk goes on and there is room for a child, the children are only looked at.
      wait_for_children(!has_room() || walk->done());
      progress_->update(tally_, running_.empty() ? "" : running_.front().job.file.path);
    }
    stop_children();
    return cache_writable_;
  }

  const Tally& tally() const { return tally_; }

 private:
  bool has_room() const { return running_.size() < static_cast<size_t>(options_.jobs); }

  // Files read once more come first, then those the walk finds. The walk gets a short
  // while at a time, so that children that are done are seen to soon.
  void start_jobs(Walk* walk) {
    const gint64 until = g_get_monotonic_time() + kWalkSlice;
    while (has_room() && stop_signal == 0 && g_get_monotonic_time() < until) {
      FileEntry file;
      if (!queue_.empty()) {
        file = std::move(queue_.front());
        queue_.pop_front();
      } else if (!walk->next(&file)) {
        return;
      }
      tally_.total = walk->found();
      const std::string path = file.path;
      prepare_and_start(std::move(file));
      progress_->update(tally_, path);
    }
  }

  // Starts the file's child when there is something to make of it.
  void prepare_and_start(FileEntry file) {
    Job job;
    job.uri = file_uri(file.path);
    job.name = thumbnail_name(job.uri);
    for (const int size : options_.sizes) {
      if (options_.force ||
          !thumbnail_is_fresh(cache_->size_fd(size), job.name, job.uri, file.status)) {
        job.sizes.push_back(size);
      }
    }
    job.file = std::move(file);
    if (job.sizes.empty()) {
      count_done(&tally_.up_to_date);
      return;
    }
    if (!options_.force &&
        thumbnail_is_fresh(cache_->failure_fd(), job.name, job.uri, job.file.status)) {
      count_done(&tally_.failed_before);
      return;
    }
    g_autoptr(GError) error = nullptr;
    const OpenFile input(open_regular_file(job.file.path.c_str(), &error));
    if (input.fd() < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) {
      count_done(nullptr);  // gone since the walk
      return;
    }
    if (input.fd() < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TOO_MANY_OPEN_FILES)) {
      report_failure(job, error->message);
      return;
    }
    if (input.fd() < 0) {
      record_failure(job, error->message);
      return;
    }
    job.mime_type = types_.mime_type_of(input.fd(), job.file.path);
    if (job.mime_type.empty()) {
      count_done(&tally_.not_images);
    } else if (options_.dry_run) {
      print_planned(job);
      tally_.made += job.sizes.size();
      count_done(nullptr);
    } else {
      start(std::move(job), input.fd());
    }
  }

  void count_done(size_t* counter) {
    tally_.done++;
    if (counter != nullptr) {
      (*counter)++;
    }
  }

  static void print_planned(const Job& job) {
    std::string sizes;
    for (const int size : job.sizes) {
      sizes += std::string(sizes.empty() ? "" : ",") + kCacheSizes[size].folder;
    }
    g_print("%s %s\n", sizes.c_str(), escaped_for_terminal(job.file.path).c_str());
  }

  void start(Job job, int input_fd) {
    if (!modules_loaded_) {
      load_loader_modules();
      converters_.open();
      modules_loaded_ = true;
    }
    ThumbnailRequest request;
    request.path = job.file.path;
    for (const int size : job.sizes) {
      request.sizes.push_back(kCacheSizes[size].pixels);
    }
    std::unique_ptr<ThumbnailChild> child = ThumbnailChild::start(request, input_fd);
    if (child == nullptr) {
      report_failure(job, std::string("Could not start the decoding process: ") + strerror(errno));
      return;
    }
    running_.push_back({std::move(job), std::move(child)});
  }

  // Waits for a child to be done when `may_wait`, for a fifth of a second at most.
  void wait_for_children(bool may_wait) {
    if (running_.empty()) {
      return;
    }
    std::vector<pollfd> fds = {{signal_pipe[0], POLLIN, 0}};
    gint64 next_deadline = G_MAXINT64;
    for (const RunningJob& running : running_) {
      for (const int fd : {running.child->result_fd(), running.child->error_fd()}) {
        if (fd >= 0) {
          fds.push_back({fd, POLLIN, 0});
        }
      }
      next_deadline = std::min(next_deadline, running.child->deadline());
    }
    const gint64 awake = g_get_monotonic_time();
    const gint64 wait_us = may_wait ? std::min<gint64>(next_deadline - awake, 200000) : -1000;
    poll(fds.data(), fds.size(), static_cast<int>(std::max<gint64>(wait_us / 1000 + 1, 0)));
    if (fds[0].revents != 0) {
      drain_signal_pipe();
    }
    if (continued) {
      pardon_the_stop(g_get_monotonic_time() - awake);
    }
    for (size_t i = 0; i < running_.size();) {
      if (!running_[i].child->read_available()) {
        i++;
        continue;
      }
      RunningJob finished = std::move(running_[i]);
      running_.erase(running_.begin() + i);
      finish(std::move(finished));
    }
  }

  // The children's deadlines count only the time the run went on, and a child that lived
  // through the stop gets no failure record: a stopped run leaves a child blocked on its
  // pipe. The stop lasted at most the time since the run was last seen awake.
  void pardon_the_stop(gint64 at_most) {
    continued = 0;
    for (RunningJob& running : running_) {
      running.child->postpone_deadline(at_most);
      running.run_stopped_meanwhile = true;
    }
  }

  void finish(RunningJob running) {
    ThumbnailOutcome outcome = running.child->finish();
    Job& job = running.job;
    if (!outcome.messages.empty() && !options_.quiet) {
      outcome.messages.erase(outcome.messages.find_last_not_of('\n') + 1);
      progress_->message(outcome.messages);
    }
    struct stat now = {};
    if (stat(job.file.path.c_str(), &now) != 0 || changed(job.file.status, now)) {
      retry_changed(std::move(job), now);
      return;
    }
    if (!outcome.failure.empty() && outcome.file_at_fault && !running.run_stopped_meanwhile) {
      record_failure(job, outcome.failure);
      return;
    }
    if (!outcome.failure.empty()) {
      report_failure(job, outcome.failure);
      return;
    }
    const TextChunks text =
        thumbnail_text(job.uri, job.file.status, job.mime_type, "ravelin-cache " RAVELIN_VERSION);
    write_thumbnails(job, encode_thumbnails(outcome.frames, text));
  }

  void write_thumbnails(const Job& job, const EncodedThumbnails& done) {
    // The frames were checked: an encoding that fails says nothing of the file.
    if (!done.failure.empty()) {
      report_failure(job, done.failure);
      return;
    }
    std::string problem;
    for (size_t i = 0; i < job.sizes.size() && cache_writable_; i++) {
      const std::string size_problem = write_to_cache(
          cache_->size_fd(job.sizes[i]), kCacheSizes[job.sizes[i]].folder, job.name, done.pngs[i]);
      tally_.made += size_problem.empty();
      problem = problem.empty() ? size_problem : problem;
    }
    if (!problem.empty()) {
      report_failure(job, problem);
      return;
    }
    // A failure recorded before no longer holds.
    unlinkat(cache_->failure_fd(), job.name.c_str(), 0);
    tally_.done++;
  }

  // A file that changed while its child read it is read once more, as it is now.
  // A file that is gone by then is simply done.
  void retry_changed(Job job, const struct stat& now) {
    if (job.file.second_try || now.st_mode == 0) {
      tally_.done++;
      tally_.changed += now.st_mode != 0;
      return;
    }
    job.file.status = now;
    job.file.second_try = true;
    queue_.push_front(std::move(job.file));
  }

  // A failure that says nothing of the file (too many open files or processes, a child
  // killed from outside or timed out, an entry in the way) is not recorded: a later run
  // tries the file again.
  void report_failure(const Job& job, const std::string& reason) {
    tally_.done++;
    tally_.failed++;
    if (!options_.quiet) {
      progress_->message("ravelin-cache: could not thumbnail '" + job.file.path + "': " + reason);
    }
  }

  void record_failure(const Job& job, const std::string& reason) {
    report_failure(job, reason);
    if (options_.dry_run) {
      return;
    }
    const std::string problem =
        write_to_cache(cache_->failure_fd(), kFailureFolder, job.name,
                       failure_record(job.uri, mtime_text(job.file.status)));
    if (!problem.empty() && cache_writable_ && !options_.quiet) {
      progress_->message("ravelin-cache: " + problem);
    }
  }

  // Empty once written, or why not. An entry in the way is that file's problem alone; a
  // folder that cannot be written ends the run.
  std::string write_to_cache(int folder_fd, const char* folder, const std::string& name,
                             const std::string& bytes) {
    const int write_errno = cache_writable_ ? write_cache_entry(folder_fd, name, bytes) : EIO;
    if (write_errno == 0) {
      return "";
    }
    if (cache_writable_ && !entry_is_in_the_way(folder_fd, name)) {
      complain("cannot write into the thumbnail folder '%s': %s",
               cache_->folder_path(folder).c_str(), strerror(write_errno));
      cache_writable_ = false;
    }
    return "cannot write its cache entry '" + cache_->folder_path(folder) + "/" + name +
           "': " + strerror(write_errno);
  }

  // Each child is killed and waited for as it goes.
  void stop_children() { running_.clear(); }

  const Options& options_;
  Cache* cache_;
  Progress* progress_;
  ImageTypes types_;
  Tally tally_;
  std::deque<FileEntry> queue_;
  std::vector<RunningJob> running_;
  HeldConverters converters_;
  bool modules_loaded_ = false;
  bool cache_writable_ = true;
};

// ---- cleaning -----------------------------------------------------------------------------

// Removes the stale thumbnails of the folder and the temporaries that killed runs left, or
// on a dry run lists them on standard output.
size_t clean_folder(const std::string& folder, const Options& options) {
  size_t removed = 0;
  for (const std::string& name : removable_entries(folder, options.paths)) {
    const std::string path = folder + "/" + name;
    if (options.dry_run) {
      g_print("%s\n", escaped_for_terminal(path).c_str());
      removed++;
    } else if (unlink(path.c_str()) == 0) {
      removed++;
    }
  }
  return removed;
}

int clean(const Options& options, const Cache& cache) {
  size_t removed = 0;
  for (const CacheSize& size : kCacheSizes) {
    removed += clean_folder(cache.folder_path(size.folder), options);
  }
  removed += clean_folder(cache.folder_path(kFailureFolder), options);
  if (!options.quiet) {
    g_printerr(
        "ravelin-cache: %s %zu thumbnails and failure records of files that are gone "
        "or have changed\n",
        options.dry_run ? "would remove" : "removed", removed);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setlocale(LC_ALL, "");
  Options options;
  if (!parse_options(argc, argv, &options)) {
    return 1;
  }
  if (options.version) {
    g_print("ravelin-cache %s\n", RAVELIN_VERSION);
    return 0;
  }
  Cache cache(std::string(g_get_user_cache_dir()) + "/thumbnails");
  if (options.clean) {
    return clean(options, cache);
  }
  catch_stop_signals();
  if (!cache.open_folders(options.sizes, !options.dry_run)) {
    return 1;
  }
  Progress progress(options.quiet);
  Walk walk(cache.root(), options.paths, &progress);
  Run run(options, &cache, &progress);
  const bool written = run.thumbnail(&walk);
  progress.finish(run.tally(), stop_signal != 0, options.dry_run);
  if (stop_signal != 0) {
    end_by_signal(stop_signal);
  }
  return written && walk.all_read() ? 0 : 1;
}

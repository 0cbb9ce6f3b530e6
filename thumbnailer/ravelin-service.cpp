// SPDX-License-Identifier: MIT
// ravelin-service: the desktop's thumbnail service on the session bus. It answers the
// freedesktop.org interfaces Thumbnailer1 (make thumbnails of these files, in this size)
// and Cache1 (these files were moved, copied or deleted). Every file is decoded once, for
// all the sizes asked of it at the time, in the confined child that ravelin-cache uses;
// up to one child per processor. The service holds URIs, never pixels, and leaves after a
// quiet minute.
//   ravelin-service [--replace] [--version]
#define G_LOG_DOMAIN "ravelin-service"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <gio/gio.h>
#include <glib-unix.h>

#include "cache-child.h"
#include "cache.h"
#include "fork-server.h"
#include "loaders.h"
#include "output.h"
#include "ravelin.h"
#include "service-interfaces.h"

namespace {

constexpr char kThumbnailerName[] = "org.freedesktop.thumbnails.Thumbnailer1";
constexpr char kThumbnailerPath[] = "/org/freedesktop/thumbnails/Thumbnailer1";
constexpr char kCacheName[] = "org.freedesktop.thumbnails.Cache1";
constexpr char kCachePath[] = "/org/freedesktop/thumbnails/Cache1";
constexpr guint kQuietSeconds = 60;
// Files looked at in one turn of the main loop, so that calls are answered in between.
constexpr int kFilesPerTurn = 64;
// Where the failure records are, beside the four sizes.
constexpr int kFailures = G_N_ELEMENTS(kCacheSizes);

// The interface's error codes.
enum ErrorCode : gint32 {
  // The numbers go out unchanged as the integer of the Error signal, so clients see them; the
  // fixed gint32 width matches that type.
  kUnsupported = 0,
  kConnection = 1,
  kInvalidData = 2,
  kIsThumbnail = 3,
  kSaveFailed = 4,
  kUnsupportedFlavor = 5,
};

// In the order they are served.
enum Scheduler { kForeground, kDefault, kBackground, kSchedulers };
// Indexed by Scheduler, so the names must keep the enum's order: scheduler_named casts a position
// found here straight to the enum.
constexpr const char* kSchedulerNames[kSchedulers] = {"foreground", "default", "background"};

struct Failure {
  ErrorCode code;
  std::string message;
};

// One Queue call. Its URIs are answered each once, by Ready or Error, then Finished.
struct Request {
  guint32 handle = 0;
  int flavor = 0;  // index into kCacheSizes
  // Parallel lists: index i means the same file in uris, mime_types and taken. waiting_ stores
  // such indexes, so the lists must not be reordered or shortened while the request lives.
  std::vector<std::string> uris, mime_types;
  std::vector<bool> taken;  // given to a job, or answered
  size_t next = 0;          // no URI before this one is left to take
  // Counts positions, not distinct URIs: a URI listed twice is answered twice. The request ends
  // when this reaches 0.
  size_t unanswered = 0;
  bool started = false;
  // Answered, not yet signalled: the URIs ready, and those failed, by failure.
  std::vector<std::string> ready;
  std::vector<std::pair<Failure, std::vector<std::string>>> failed;
};

// One file's decode, for every request that waits for it.
struct Waiter {
  guint32 handle;
  int flavor;
};

// Made by take, completed by start_job, and kept in running_ only while a child decodes. Its
// address must not change between watch and the end of its source, which points back to it.
struct Job {
  std::string uri, path, name, mime_type;
  // The file as stat saw it before the child read it. finish_job compares it with a second stat,
  // and the texts of thumbnails and failure records are made from it.
  struct stat status = {};
  // Includes the flavors that turn out to be fresh, so that a later request for one of them can
  // join this job.
  std::array<bool, kFailures> asked = {};
  std::vector<int> to_make;  // the asked flavors that are not up to date
  std::vector<Waiter> waiters;
  bool second_try = false;
  std::unique_ptr<ThumbnailChild> child;
  GSource* source = nullptr;
  // Null once the descriptor is no longer polled.
  gpointer result_tag = nullptr, error_tag = nullptr;
};

class Service;

// Wakes the service when a child has something to read or is past its deadline.
struct ChildSource {
  // Must stay the first member, because watch and on_child_source cast between the two types.
  // g_source_new allocates the block and runs no constructor, so the other members should stay
  // plain pointers.
  GSource source;
  Service* service;
  Job* job;
};

// An empty result means that the URI names no local file; refusal and cleanup test for that.
std::string local_path(const std::string& uri) {
  g_autofree char* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
  return path != nullptr ? path : "";
}

std::vector<std::string> strings_of(GVariant* array) {
  std::vector<std::string> strings;
  GVariantIter iter;
  const char* s = nullptr;
  g_variant_iter_init(&iter, array);
  // The format lends a pointer into the variant, so each string is copied out before the variant
  // is released.
  while (g_variant_iter_next(&iter, "&s", &s)) {
    strings.emplace_back(s);
  }
  return strings;
}

// Returns a floating reference, which the g_variant_new call that packs it takes over, so callers
// do not unref it.
GVariant* string_array(const std::vector<std::string>& strings) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const std::string& s : strings) {
    g_variant_builder_add(&builder, "s", s.c_str());
  }
  return g_variant_builder_end(&builder);
}

class Service {
 public:
  Service(GDBusConnection* bus, GMainLoop* loop, ForkServer* fork_server, guint quiet_seconds)
      : bus_(bus),
        loop_(loop),
        fork_server_(fork_server),
        quiet_seconds_(quiet_seconds),
        jobs_(g_get_num_processors()),
        cache_root_(std::string(g_get_user_cache_dir()) + "/thumbnails") {
    // -1 marks a folder that is not open yet. 0 would not do, since it is a valid descriptor.
    folder_fds_.fill(-1);
  }
  ~Service() {
    for (const int fd : folder_fds_) {
      if (fd >= 0) {
        close(fd);
      }
    }
    // The sources hold raw pointers to this object and to the jobs, so they must be gone before
    // either is freed. The same goes for the two callbacks removed below, which are given this.
    for (Job& job : running_) {
      g_source_destroy(job.source);
      g_source_unref(job.source);
    }
    for (const guint id : {pump_id_, quiet_id_}) {
      if (id != 0) {
        g_source_remove(id);
      }
    }
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- Thumbnailer1 -----------------------------------------------------------------------

  void queue(GDBusMethodInvocation* invocation, GVariant* parameters) {
    g_autoptr(GVariant) uris = g_variant_get_child_value(parameters, 0);
    g_autoptr(GVariant) mime_types = g_variant_get_child_value(parameters, 1);
    const char *flavor = nullptr, *scheduler = nullptr;
    guint32 unqueue = 0;
    g_variant_get_child(parameters, 2, "&s", &flavor);
    g_variant_get_child(parameters, 3, "&s", &scheduler);
    g_variant_get_child(parameters, 4, "u", &unqueue);
    // The lists are read by a common index later, so unequal lengths are refused before a handle
    // is used up or an old request is dropped.
    if (g_variant_n_children(uris) != g_variant_n_children(mime_types)) {
      g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR,
                                                    G_DBUS_ERROR_INVALID_ARGS,
                                                    "There must be as many MIME types as URIs");
      return;
    }
    if (unqueue != 0) {
      dequeue(unqueue);
    }
    Request request;
    request.handle = next_handle();
    request.uris = strings_of(uris);
    request.mime_types = strings_of(mime_types);
    request.taken.assign(request.uris.size(), false);
    request.unanswered = request.uris.size();
    const Scheduler level = scheduler_named(scheduler);
    g_debug("Queue %u from %s: %zu URIs, %s, %s", request.handle,
            g_dbus_method_invocation_get_sender(invocation), request.uris.size(), flavor,
            kSchedulerNames[level]);
    // The reply goes out before any signal, so the caller can know the handle when Started, Error
    // or Finished arrives for it. A refusal in the loop below already sends Started.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", request.handle));

    const guint32 handle = request.handle;
    // A std::map keeps its elements in place, so this reference holds until finish_if_answered,
    // which may erase the request. That is why the code after that call looks the handle up again.
    Request& queued = requests_.emplace(handle, std::move(request)).first->second;
    queued.flavor = flavor_named(flavor);
    for (size_t i = 0; i < queued.uris.size(); i++) {
      const std::optional<Failure> refused = refusal(queued, i);
      if (refused) {
        // Marked as taken so that take_next passes over it: it is never put in waiting_, where
        // take would expect to find it.
        queued.taken[i] = true;
        answer(handle, queued.uris[i], refused);
      } else {
        waiting_[queued.uris[i]].push_back({handle, i});
      }
    }
    // Ends the request here when every URI was refused or none was given. With an empty list
    // unanswered is 0 from the start, so Started and Finished follow each other at once.
    finish_if_answered(handle);
    if (requests_.count(handle) != 0) {
      if (level == kForeground) {  // the folder on screen now before the one scrolled past
        // If 5 and then 6 arrive in the foreground, 6 is served first and 5 goes on after it. The
        // other levels are served in order of arrival.
        queues_[level].push_front(handle);
      } else {
        queues_[level].push_back(handle);
      }
    }
    schedule_pump();
  }

  // A request dequeued gets no more answers; it is Finished if it was Started.
  void dequeue(guint32 handle) {
    // An unknown or finished handle is ignored. Decodes under way are not stopped: their waiters
    // keep the handle, and answer drops what it no longer finds in requests_. The handle left in
    // queues_ is dropped by take_next in the same way.
    auto found = requests_.find(handle);
    if (found == requests_.end()) {
      return;
    }
    Request& request = found->second;
    g_debug("Dequeue %u: %zu URIs not answered", handle, request.unanswered);
    for (size_t i = 0; i < request.uris.size(); i++) {
      if (!request.taken[i]) {
        forget_waiting(request.uris[i], handle);
      }
    }
    if (request.started) {
      // Answers already gathered have to go out before Finished, which is the last signal for the
      // handle.
      flush_answers(request);
      signal("Finished", g_variant_new("(u)", handle));
    }
    requests_.erase(found);
    schedule_pump();
  }

  GVariant* supported() const {
    std::vector<std::string> schemes, mime_types;
    // The lists run in parallel, with one scheme for each type, so two types need "file" twice.
    for (const std::string& mime_type : types_.mime_types()) {
      schemes.emplace_back("file");
      mime_types.push_back(mime_type);
    }
    return g_variant_new("(@as@as)", string_array(schemes), string_array(mime_types));
  }

  static GVariant* schedulers() {
    return g_variant_new("(@as)", string_array({"default", "foreground", "background"}));
  }

  static GVariant* flavors() {
    std::vector<std::string> names;
    for (const CacheSize& size : kCacheSizes) {
      names.emplace_back(size.folder);
    }
    return g_variant_new("(@as)", string_array(names));
  }

  // ---- Cache1 -----------------------------------------------------------------------------

  // Each thumbnail and failure record of a file goes with it. A copy or a moved file keeps
  // them only when they were up to date for the file they were made of.
  void relocate(GVariant* parameters, bool keep_source) {
    g_autoptr(GVariant) from = g_variant_get_child_value(parameters, 0);
    g_autoptr(GVariant) to = g_variant_get_child_value(parameters, 1);
    const std::vector<std::string> from_uris = strings_of(from), to_uris = strings_of(to);
    // Pairs the lists by index; what the longer one has left over is ignored.
    for (size_t i = 0; i < from_uris.size() && i < to_uris.size(); i++) {
      g_debug("%s %s to %s", keep_source ? "Copy" : "Move", from_uris[i].c_str(),
              to_uris[i].c_str());
      for (int folder = 0; folder <= kFailures; folder++) {
        relocate_one(folder, from_uris[i], to_uris[i], keep_source);
      }
    }
  }

  void forget(GVariant* parameters) {
    g_autoptr(GVariant) uris = g_variant_get_child_value(parameters, 0);
    for (const std::string& uri : strings_of(uris)) {
      g_debug("Delete %s", uri.c_str());
      // The bound is inclusive to take in kFailures, the failure records. The entry's name is made
      // from the URI alone, so the file need not exist any more, and a missing entry only makes
      // unlinkat fail.
      for (int folder = 0; folder <= kFailures; folder++) {
        unlinkat(folder_fd(folder), thumbnail_name(uri).c_str(), 0);
      }
    }
  }

  // Removes what is stale beneath the base URIs (everything when none is given).
  void cleanup(GVariant* parameters) {
    g_autoptr(GVariant) base_uris = g_variant_get_child_value(parameters, 0);
    std::vector<std::string> roots;
    for (const std::string& uri : strings_of(base_uris)) {
      const std::string path = local_path(uri);
      if (!path.empty()) {
        // Makes the path absolute and removes ".." and doubled slashes without following links:
        // /home/a/../b becomes /home/b.
        g_autofree char* canonical = g_canonicalize_filename(path.c_str(), nullptr);
        roots.emplace_back(canonical);
      }
    }
    // Tests the list as it was given, not roots. A call that names only URIs without a local path
    // leaves roots empty and must not become a cleanup of everything.
    if (g_variant_n_children(base_uris) == 0) {
      roots.emplace_back("/");
    }
    size_t removed = 0;
    for (int folder = 0; folder <= kFailures; folder++) {
      for (const std::string& name :
           removable_entries(cache_root_ + "/" + folder_name(folder), roots)) {
        removed += unlinkat(folder_fd(folder), name.c_str(), 0) == 0;
      }
    }
    g_debug("Cleanup of %zu folders: %zu removed", roots.size(), removed);
  }

  // Every call restarts the quiet minute.
  void touched() {
    // The old timer always goes, and a new one is set only when no request and no job is left, so
    // the service does not leave in the middle of work. pump calls this too, because the last job
    // may end long after the last call.
    if (quiet_id_ != 0) {
      g_source_remove(quiet_id_);
      quiet_id_ = 0;
    }
    if (requests_.empty() && running_.empty()) {
      quiet_id_ = g_timeout_add_seconds(quiet_seconds_, on_quiet, this);
    }
  }

  void on_child_event(Job& job) {
    // Reading can leave a descriptor negative. Its watch is then removed, so that the source stops
    // polling a number that is no longer the child's, while the other descriptor can still wake
    // the service.
    const bool done = job.child->read_available();
    for (auto [fd, tag] : {std::pair<int, gpointer*>{job.child->result_fd(), &job.result_tag},
                           {job.child->error_fd(), &job.error_tag}}) {
      if (fd < 0 && *tag != nullptr) {
        g_source_remove_unix_fd(job.source, *tag);
        *tag = nullptr;
      }
    }
    if (done) {
      // This ends the life of job, so nothing may touch it afterwards.
      finish_job(job);
    }
  }

 private:
  static gboolean on_quiet(gpointer self) {
    auto* service = static_cast<Service*>(self);
    g_debug("Quiet for %u s: leaving", service->quiet_seconds_);
    // The timer ends with this return, so its id is cleared first; otherwise touched or the
    // destructor would try to remove a source that is gone.
    service->quiet_id_ = 0;
    g_main_loop_quit(service->loop_);
    return G_SOURCE_REMOVE;
  }

  guint32 next_handle() {
    // After 4294967295 the count wraps to 0 and is moved on to 1, because 0 in a Queue call means
    // that there is nothing to dequeue.
    if (++last_handle_ == 0) {
      last_handle_ = 1;
    }
    return last_handle_;
  }

  static Scheduler scheduler_named(const char* name) {
    for (int level = 0; level < kSchedulers; level++) {
      if (g_str_equal(name, kSchedulerNames[level])) {
        return static_cast<Scheduler>(level);
      }
    }
    // An unknown scheduler is no error; the request is served at the default level.
    return kDefault;
  }

  static int flavor_named(const char* name) {
    for (int flavor = 0; flavor < kFailures; flavor++) {
      if (g_str_equal(name, kCacheSizes[flavor].folder)) {
        return flavor;
      }
    }
    // refusal tests for -1 before anything else, so every URI of such a request is refused and the
    // value never becomes an array index.
    return -1;
  }

  static std::string folder_name(int folder) {
    return folder < kFailures ? kCacheSizes[folder].folder : kFailureFolder;
  }

  // The cache folder (a size, or the failure records), made when missing; -1 when it
  // cannot be.
  int folder_fd(int folder) {
    // Opened at first use and kept until the destructor. A failure is not remembered, so the next
    // call tries again.
    if (folder_fds_[folder] < 0) {
      folder_fds_[folder] = open_cache_folder(cache_root_ + "/" + folder_name(folder));
    }
    return folder_fds_[folder];
  }

  // Why the URI is refused before any file is looked at, if it is.
  std::optional<Failure> refusal(const Request& request, size_t i) const {
    const std::string& uri = request.uris[i];
    if (request.flavor < 0) {
      return Failure{kUnsupportedFlavor, "Unsupported flavor"};
    }
    const std::string path = local_path(uri);
    if (path.empty()) {
      return Failure{kUnsupported, "Only file: URIs are supported"};
    }
    // The slash after the root keeps its siblings out: thumbnails/a/x.png is refused,
    // thumbnails-old/x.png is not.
    if (g_str_has_prefix(path.c_str(), (cache_root_ + "/").c_str())) {
      return Failure{kIsThumbnail, "The file is a thumbnail itself"};
    }
    if (!types_.reads(request.mime_types[i])) {
      return Failure{kUnsupported, "Unsupported MIME type " + request.mime_types[i]};
    }
    return std::nullopt;
  }

  void forget_waiting(const std::string& uri, guint32 handle) {
    auto found = waiting_.find(uri);
    if (found == waiting_.end()) {
      return;
    }
    // Removes all entries of the request, also when it lists the URI twice; dequeue then finds
    // none at the second. An emptied list is erased, so a URI is a key here only while somebody
    // waits for it.
    auto& list = found->second;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const auto& entry) { return entry.first == handle; }),
               list.end());
    if (list.empty()) {
      waiting_.erase(found);
    }
  }

  // ---- signals ----------------------------------------------------------------------------

  void signal(const char* name, GVariant* parameters) {
    g_autoptr(GError) error = nullptr;
    // The null destination sends the signal to every listener, so clients tell their own requests
    // by the handle. The call consumes the floating parameters.
    if (!g_dbus_connection_emit_signal(bus_, nullptr, kThumbnailerPath, kThumbnailerName, name,
                                       parameters, &error)) {
      g_warning("Cannot send %s: %s", name, error->message);
    }
  }

  void start(Request& request) {
    // take, answer and finish_if_answered all come through here, which makes Started the first
    // signal of a request and sends it once.
    if (!request.started) {
      request.started = true;
      signal("Started", g_variant_new("(u)", request.handle));
    }
  }

  void flush_answers(Request& request) {
    // One signal carries all the URIs gathered since the last flush. Both lists are emptied after
    // sending, so no answer goes out twice.
    if (!request.ready.empty()) {
      signal("Ready", g_variant_new("(u@as)", request.handle, string_array(request.ready)));
      request.ready.clear();
    }
    for (const auto& [failure, uris] : request.failed) {
      signal("Error", g_variant_new("(u@asis)", request.handle, string_array(uris),
                                    static_cast<gint32>(failure.code), failure.message.c_str()));
    }
    request.failed.clear();
  }

  // The URI's one answer for the request: Ready, or Error with the failure.
  void answer(guint32 handle, const std::string& uri, const std::optional<Failure>& failure) {
    auto found = requests_.find(handle);
    if (found == requests_.end()) {
      return;  // dequeued
    }
    Request& request = found->second;
    start(request);
    // Reaching 0 has no effect here: callers must call finish_if_answered after their answers, or
    // the request would never be Finished. The answer itself is only stored, and flush_answers
    // sends it.
    request.unanswered--;
    if (failure) {
      g_debug("%u: %s: error %d: %s", handle, uri.c_str(), failure->code, failure->message.c_str());
      // Compares with the latest group only. Failures A, A, B, A make three groups and so three
      // Error signals, while a run of files of one unsupported type fits in one.
      if (request.failed.empty() || request.failed.back().first.code != failure->code ||
          request.failed.back().first.message != failure->message) {
        request.failed.push_back({*failure, {}});
      }
      request.failed.back().second.push_back(uri);
    } else {
      g_debug("%u: %s: ready", handle, uri.c_str());
      request.ready.push_back(uri);
    }
  }

  void finish_if_answered(guint32 handle) {
    auto found = requests_.find(handle);
    if (found != requests_.end() && found->second.unanswered == 0) {
      start(found->second);
      flush_answers(found->second);
      signal("Finished", g_variant_new("(u)", handle));
      g_debug("Finished %u", handle);
      requests_.erase(found);
    }
  }

  // ---- scheduling -------------------------------------------------------------------------

  void schedule_pump() {
    // Calls made before the next idle turn share one callback. The id stays set while on_pump
    // continues and is cleared when it ends.
    if (pump_id_ == 0) {
      pump_id_ = g_idle_add(on_pump, this);
    }
  }

  static gboolean on_pump(gpointer self) {
    auto* service = static_cast<Service*>(self);
    if (service->pump()) {
      return G_SOURCE_CONTINUE;
    }
    service->pump_id_ = 0;
    return G_SOURCE_REMOVE;
  }

  // Starts what there is room for; true when there is more to start at once.
  bool pump() {
    bool more = true;
    // A file answered from the cache takes up no slot in running_, so the slot limit alone would
    // not end this loop; the count does.
    for (int n = 0; n < kFilesPerTurn && running_.size() < jobs_ && more; n++) {
      more = take_next();
    }
    // Sends what this turn answered together with the answers of jobs that ended since the last
    // one.
    for (auto& [handle, request] : requests_) {
      flush_answers(request);
    }
    touched();
    // Also false when all slots are busy. finish_job schedules the next pump once a slot is free,
    // so the loop does not spin meanwhile.
    return more && running_.size() < jobs_;
  }

  // Takes the next URI in the order of the schedulers and starts its job: the URI's
  // first request with the flavors of every request waiting for it now. False when no
  // URI is left.
  bool take_next() {
    for (int level = 0; level < kSchedulers; level++) {
      std::deque<guint32>& queue = queues_[level];
      // The last processor is kept for what the user waits for: a file asked for in the
      // foreground starts at once, not after a background decode.
      if (level == kBackground && jobs_ > 1 && running_.size() + 1 >= jobs_) {
        // With 4 processors, background files start only while fewer than 3 jobs run; with 1 they
        // may use the only slot, or they would never start. Returning skips nothing, as this is
        // the last level.
        return false;
      }
      while (!queue.empty()) {
        auto found = requests_.find(queue.front());
        Request* request = found != requests_.end() ? &found->second : nullptr;
        // Another request's job may have taken files of this one. If request 7 wants a and b, and
        // 3 wants b and c, taking b for 7 marks it in 3 as well, so 3 steps over b and goes on
        // with c.
        while (request != nullptr && request->next < request->uris.size() &&
               request->taken[request->next]) {
          request->next++;
        }
        // Nothing left to take does not mean all answered: the request leaves the queue here but
        // stays in requests_ until its jobs report.
        if (request == nullptr || request->next == request->uris.size()) {
          queue.pop_front();
          continue;
        }
        // take marks the URI as taken here and in all other requests waiting for it. It may also
        // finish and erase the request, so the request is not used after this.
        take(request->uris[request->next]);
        return true;
      }
    }
    return false;
  }

  void take(const std::string& uri) {
    auto found = waiting_.find(uri);
    g_assert(found != waiting_.end());  // every URI not taken waits there
    std::vector<std::pair<guint32, size_t>> entries = std::move(found->second);
    waiting_.erase(found);
    Job job;
    job.uri = uri;
    job.path = local_path(uri);
    job.name = thumbnail_name(uri);
    Job* running = running_for(uri);
    for (const auto& [handle, i] : entries) {
      // The lookup cannot fail: dequeue removes a request's entries from waiting_ before erasing
      // it, and a request is not Finished while one of its URIs still waits.
      Request& request = requests_.at(handle);
      request.taken[i] = true;
      start(request);
      const Waiter waiter = {handle, request.flavor};
      // A running job that was asked for this flavor answers the new waiter too. If it was asked
      // for flavor 0 and the waiters want 0 and 1, the first joins it and a second job is started
      // for 1 alone.
      if (running != nullptr && running->asked[request.flavor]) {
        running->waiters.push_back(waiter);
        continue;
      }
      if (job.waiters.empty()) {
        // The first request that does not join a running job supplies the type for the thumbnail's
        // text; the types the others gave are not used.
        job.mime_type = request.mime_types[i];
      }
      job.asked[request.flavor] = true;
      job.waiters.push_back(waiter);
    }
    // Without waiters, all entries have joined the running job and there is nothing to start.
    if (!job.waiters.empty()) {
      start_job(std::move(job));
    }
  }

  Job* running_for(const std::string& uri) {
    for (Job& job : running_) {
      if (job.uri == uri) {
        return &job;
      }
    }
    return nullptr;
  }

  // Answers at once what the cache answers; starts the child otherwise.
  void start_job(Job job) {
    // Taken before the file is opened, so that a change from here on shows in finish_job. A retry
    // comes through here as well and gets a new status and a new list of sizes.
    if (stat(job.path.c_str(), &job.status) != 0) {
      end_job(job, Failure{kConnection, std::string("Cannot read the file: ") + strerror(errno)});
      return;
    }
    job.to_make.clear();
    for (int flavor = 0; flavor < kFailures; flavor++) {
      if (job.asked[flavor] &&
          !thumbnail_is_fresh(folder_fd(flavor), job.name, job.uri, job.status)) {
        job.to_make.push_back(flavor);
      }
    }
    if (job.to_make.empty()) {
      end_job(job, std::nullopt);
      return;
    }
    // Looked at only when some flavor still has to be made. A failure record that is fresh for
    // this version of the file saves another decode that would fail.
    if (thumbnail_is_fresh(folder_fd(kFailures), job.name, job.uri, job.status)) {
      end_job(job, Failure{kInvalidData,
                           "The file could not be thumbnailed before and has "
                           "not changed since"});
      return;
    }
    g_autoptr(GError) error = nullptr;
    const int input = open_regular_file(job.path.c_str(), &error);
    if (input < 0) {
      end_job(job, Failure{kConnection, error->message});
      return;
    }
    ThumbnailRequest request;
    request.path = job.path;
    for (const int flavor : job.to_make) {
      // Keeps the order of to_make, since write_thumbnails takes frames[i] for to_make[i].
      request.sizes.push_back(kCacheSizes[flavor].pixels);
    }
    job.child = ThumbnailChild::start(request, input, fork_server_);
    // close may overwrite errno, so the value from a failed start is saved first. This process
    // closes its own descriptor whether or not the child started.
    const int start_errno = errno;
    close(input);
    if (job.child == nullptr) {
      end_job(job, Failure{kConnection, std::string("Could not start the decoding process: ") +
                                            strerror(start_errno)});
      return;
    }
    g_debug("%s: decoding for %zu sizes", job.uri.c_str(), job.to_make.size());
    // The job goes into the list before it is watched, because the source stores its address. A
    // std::list leaves its elements in place when others come and go.
    running_.push_back(std::move(job));
    watch(running_.back());
  }

  void watch(Job& job) {
    // With no prepare or check function, GLib wakes the source by its descriptors and its ready
    // time alone.
    static GSourceFuncs funcs = {nullptr, nullptr, on_child_source, nullptr, nullptr, nullptr};
    job.source = g_source_new(&funcs, sizeof(ChildSource));
    auto* source = reinterpret_cast<ChildSource*>(job.source);
    source->service = this;
    source->job = &job;
    const auto events = static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR);
    for (auto [fd, tag] : {std::pair<int, gpointer*>{job.child->result_fd(), &job.result_tag},
                           {job.child->error_fd(), &job.error_tag}}) {
      *tag = fd >= 0 ? g_source_add_unix_fd(job.source, fd, events) : nullptr;
    }
    // Wakes the source even when the child writes nothing. GLib compares the value with its
    // monotonic clock, in microseconds.
    g_source_set_ready_time(job.source, job.child->deadline());
    g_source_attach(job.source, nullptr);
  }

  static gboolean on_child_source(GSource* source, GSourceFunc, gpointer) {
    auto* child_source = reinterpret_cast<ChildSource*>(source);
    child_source->service->on_child_event(*child_source->job);
    // When finish_job has destroyed the source this value no longer matters; GLib keeps the source
    // allocated until its dispatch is over.
    return G_SOURCE_CONTINUE;
  }

  void finish_job(Job& job) {
    ThumbnailOutcome outcome = job.child->finish();
    // The source goes before the child, whose descriptors it polls.
    g_source_destroy(job.source);
    g_source_unref(job.source);
    job.source = nullptr;
    job.child.reset();
    if (!outcome.messages.empty()) {
      g_debug("%s: the decoder said: %s", job.uri.c_str(), outcome.messages.c_str());
    }
    auto it = running_.begin();
    // Searches by address, since a URI can have two jobs for different flavors. The job must be an
    // element of running_, or the search has no end.
    while (&*it != &job) {
      ++it;
    }
    // From here on only done may be used, as the erase destroys job. It also frees the slot and
    // lets a retry add its own entry.
    Job done = std::move(*it);
    running_.erase(it);
    struct stat now = {};
    // Comes before the outcome is looked at, for failures too: neither a thumbnail nor a failure
    // record may be kept for contents that have changed since. A file that is gone also goes to
    // the retry, where start_job's stat reports it.
    if (stat(done.path.c_str(), &now) != 0 || changed(done.status, now)) {
      retry_changed(std::move(done));
    } else if (!outcome.failure.empty() && outcome.file_at_fault) {
      write_to_cache(kFailures, done.name, failure_record(done.uri, mtime_text(done.status)));
      end_job(done, Failure{kInvalidData, outcome.failure});
    } else if (!outcome.failure.empty()) {  // nothing to say of the file: no record
      end_job(done, Failure{kConnection, outcome.failure});
    } else {
      write_thumbnails(done, outcome.frames);
    }
    schedule_pump();
  }

  // A file that changed while its child read it is read once more, as it is now.
  void retry_changed(Job job) {
    // The flag moves along with the job, so a file is decoded at most twice for it.
    if (job.second_try) {
      end_job(job, Failure{kConnection, "The file kept changing while it was read"});
      return;
    }
    job.second_try = true;
    start_job(std::move(job));
  }

  void write_thumbnails(const Job& job, const std::vector<PixelFrame>& frames) {
    const TextChunks text =
        thumbnail_text(job.uri, job.status, job.mime_type, "ravelin-service " RAVELIN_VERSION);
    // Indexed by flavor, not by position in to_make. A flavor that was fresh already stays empty
    // here, which means Ready: if 0 was fresh and writing 1 failed, only the waiters for 1 get
    // kSaveFailed.
    std::array<std::optional<Failure>, kFailures> failures;
    for (size_t i = 0; i < job.to_make.size(); i++) {
      const int flavor = job.to_make[i];
      std::string png;
      g_autoptr(GError) error = nullptr;
      if (!encode_png(frames[i], text, &png, &error)) {
        failures[flavor] = Failure{kSaveFailed, error->message};
      } else if (const int failed = write_to_cache(flavor, job.name, png)) {
        failures[flavor] =
            Failure{kSaveFailed, std::string("Cannot write the thumbnail: ") + strerror(failed)};
      }
    }
    unlinkat(folder_fd(kFailures), job.name.c_str(), 0);  // a failure before no longer holds
    for (const Waiter& waiter : job.waiters) {
      answer(waiter.handle, job.uri, failures[waiter.flavor]);
      finish_if_answered(waiter.handle);
    }
  }

  // 0, or the errno of what failed.
  int write_to_cache(int folder, const std::string& name, const std::string& bytes) {
    // errno is meaningful only when folder_fd has just failed; another call between the two lines
    // could overwrite it.
    const int fd = folder_fd(folder);
    return fd >= 0 ? write_cache_entry(fd, name, bytes) : errno;
  }

  // Every waiter gets the same answer.
  void end_job(const Job& job, const std::optional<Failure>& failure) {
    for (const Waiter& waiter : job.waiters) {
      answer(waiter.handle, job.uri, failure);
      finish_if_answered(waiter.handle);
    }
  }

  // ---- Cache1 -----------------------------------------------------------------------------

  void relocate_one(int folder, const std::string& from_uri, const std::string& to_uri,
                    bool keep_source) {
    const int fd = folder_fd(folder);
    const std::string from_name = thumbnail_name(from_uri);
    ThumbnailText text;
    if (fd < 0 || !read_thumbnail_text(fd, from_name, &text)) {
      return;
    }
    struct stat from = {}, to = {};
    const bool to_exists = stat(local_path(to_uri).c_str(), &to) == 0;
    // A move keeps the file's time; a copy has the original beside it, of the same size.
    const bool was_fresh =
        text.uri == from_uri &&
        (keep_source ? stat(local_path(from_uri).c_str(), &from) == 0 &&
                           mtime_matches(text.mtime, from) && from.st_size == to.st_size
                     : mtime_matches(text.mtime, to));
    std::string png;
    if (to_exists && was_fresh && read_cache_file(fd, from_name, &png)) {
      // Gives the image the new URI and the target's own time, since a copy may have a later one
      // than its original. No child is started, and an empty result is not written.
      png = with_thumbnail_text(png, to_uri, mtime_text(to));
      if (!png.empty()) {
        write_cache_entry(fd, thumbnail_name(to_uri), png);
      }
    }
    // Also reached when the target received nothing, because after a move the old URI no longer
    // names the file.
    if (!keep_source) {
      unlinkat(fd, from_name.c_str(), 0);
    }
  }

  GDBusConnection* bus_;
  GMainLoop* loop_;
  ForkServer* fork_server_;
  guint quiet_seconds_;
  size_t jobs_;
  std::string cache_root_;
  ImageTypes types_;
  std::array<int, kFailures + 1> folder_fds_;
  guint32 last_handle_ = 0;
  std::map<guint32, Request> requests_;
  // May still hold handles that are no longer in requests_; take_next clears them when they reach
  // the front.
  std::array<std::deque<guint32>, kSchedulers> queues_;
  // The requests waiting for each URI not yet taken: handle and index.
  std::unordered_map<std::string, std::vector<std::pair<guint32, size_t>>> waiting_;
  std::list<Job> running_;
  guint pump_id_ = 0;
  guint quiet_id_ = 0;
};

// ---- D-Bus --------------------------------------------------------------------------------

void on_thumbnailer_call(GDBusConnection*, const char*, const char*, const char*,
                         const char* method, GVariant* parameters,
                         GDBusMethodInvocation* invocation, gpointer self) {
  auto* service = static_cast<Service*>(self);
  // GDBus checks method names and argument types against the registered interface before it calls
  // this, so the last branch needs no test. Queue is the one method that sends its own reply, as
  // its signals must come after it.
  if (g_str_equal(method, "Queue")) {
    service->queue(invocation, parameters);
  } else if (g_str_equal(method, "Dequeue")) {
    guint32 handle = 0;
    g_variant_get(parameters, "(u)", &handle);
    service->dequeue(handle);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (g_str_equal(method, "GetSupported")) {
    g_dbus_method_invocation_return_value(invocation, service->supported());
  } else if (g_str_equal(method, "GetSchedulers")) {
    g_dbus_method_invocation_return_value(invocation, Service::schedulers());
  } else {
    g_dbus_method_invocation_return_value(invocation, Service::flavors());
  }
  service->touched();
}

void on_cache_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
  auto* service = static_cast<Service*>(self);
  if (g_str_equal(method, "Move") || g_str_equal(method, "Copy")) {
    service->relocate(parameters, g_str_equal(method, "Copy"));
  } else if (g_str_equal(method, "Delete")) {
    service->forget(parameters);
  } else {
    service->cleanup(parameters);
  }
  // Sent after the work, so a caller that has its reply finds the cache already changed.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  service->touched();
}

// owned counts the names acquired and is never lowered, so 2 means that both were held at some
// time, even if they were lost later.
struct Names {
  GMainLoop* loop;
  int owned = 0;
  bool lost = false;
};

void on_name_acquired(GDBusConnection*, const char* name, gpointer data) {
  g_debug("Owns %s", name);
  static_cast<Names*>(data)->owned++;
}

void on_name_lost(GDBusConnection*, const char* name, gpointer data) {
  auto* names = static_cast<Names*>(data);
  // Both names may be lost one after the other, but only the first gets a message. By then owned
  // == 2 tells a takeover from a start that found a name in use.
  if (!names->lost) {
    g_message("%s is owned by another process%s", name,
              names->owned == 2 ? " now: leaving" : " (--replace takes it over)");
  }
  names->lost = true;
  g_main_loop_quit(names->loop);
}

guint quiet_seconds() {
  const char* text = g_getenv("RAVELIN_SERVICE_QUIET_SECONDS");
  // Text without a number gives 0, and a minus sign wraps to a huge value, so unset, 0, abc and -5
  // all lead to 60, while 5 gives 5.
  const guint64 seconds = text != nullptr ? g_ascii_strtoull(text, nullptr, 10) : 0;
  return seconds > 0 && seconds < G_MAXUINT ? static_cast<guint>(seconds) : kQuietSeconds;
}

gboolean on_stop_signal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  // Keeps the handler in place, so a second signal does not kill the process while it is leaving.
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  setlocale(LC_ALL, "");
  gboolean replace = FALSE, version = FALSE;
  const GOptionEntry entries[] = {
      {"replace", 'r', 0, G_OPTION_ARG_NONE, &replace,
       "Take the service over from the process that runs it", nullptr},
      {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Print the version and exit", nullptr},
      {}};
  g_autoptr(GOptionContext) context = g_option_context_new("- the desktop's thumbnail service");
  g_option_context_add_main_entries(context, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(context, &argc, &argv, &error)) {
    g_printerr("ravelin-service: %s\n", error->message);
    return 1;
  }
  if (version) {
    g_print("ravelin-service %s\n", RAVELIN_VERSION);
    return 0;
  }
  // Forked before the bus connection starts its thread: a fork of a process with threads
  // may find a lock held for good. The children are forks of this small process.
  ForkServer fork_server;
  if (!fork_server.start(ThumbnailChild::run_packed)) {
    g_warning("Cannot start the process that starts the decoders: %s", g_strerror(errno));
    return 1;
  }

  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_warning("Cannot connect to the session bus: %s", error->message);
    return 1;
  }
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  Service service(bus, loop, &fork_server, quiet_seconds());
  const GDBusInterfaceVTable thumbnailer = {on_thumbnailer_call, nullptr, nullptr, {}};
  const GDBusInterfaceVTable cache = {on_cache_call, nullptr, nullptr, {}};
  // The objects are registered before the names are requested, so a client that sees a name also
  // finds its methods. The second registration is tried only if the first worked, so error is set
  // once at most.
  if (g_dbus_connection_register_object(
          bus, kThumbnailerPath,
          const_cast<GDBusInterfaceInfo*>(&org_freedesktop_thumbnails_thumbnailer1_interface),
          &thumbnailer, &service, nullptr, &error) == 0 ||
      g_dbus_connection_register_object(
          bus, kCachePath,
          const_cast<GDBusInterfaceInfo*>(&org_freedesktop_thumbnails_cache1_interface), &cache,
          &service, nullptr, &error) == 0) {
    g_warning("Cannot offer the interfaces: %s", error->message);
    return 1;
  }
  Names names = {loop};
  // Without queueing, a name held by another process is reported as lost at once instead of being
  // waited for. Allowing replacement lets a later instance with --replace take over.
  const auto flags = static_cast<GBusNameOwnerFlags>(
      G_BUS_NAME_OWNER_FLAGS_ALLOW_REPLACEMENT | G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE |
      (replace ? G_BUS_NAME_OWNER_FLAGS_REPLACE : 0));
  const guint owners[] = {
      g_bus_own_name_on_connection(bus, kThumbnailerName, flags, on_name_acquired, on_name_lost,
                                   &names, nullptr),
      g_bus_own_name_on_connection(bus, kCacheName, flags, on_name_acquired, on_name_lost, &names,
                                   nullptr)};
  g_unix_signal_add(SIGTERM, on_stop_signal, loop);
  g_unix_signal_add(SIGINT, on_stop_signal, loop);
  // Starts the quiet time before any call has come, so an instance that nobody uses leaves as
  // well.
  service.touched();
  g_main_loop_run(loop);
  for (const guint owner : owners) {
    g_bus_unown_name(owner);
  }
  // 1 means that the two names could not both be had. Leaving after a quiet time, on a signal, or
  // when replaced after holding both gives 0.
  return names.lost && names.owned < 2 ? 1 : 0;
}

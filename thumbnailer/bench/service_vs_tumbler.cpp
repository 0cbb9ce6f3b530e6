// SPDX-License-Identifier: MIT
// ravelin-service against tumbler, the desktop's thumbnail service, set up to run ravelin
// (its desktop-entry plugin alone, a data folder holding only ravelin's entry), each in a
// private D-Bus session with an empty cache, interleaved. Two measures:
//  - 500 camera-sized photos (JPEG, PNG, WebP, HEIC, made on first use) queued at once for
//    normal and large: the time to the last Ready (goal: tumbler at least 2x slower);
//  - a fresh picture asked in the foreground while a background queue of the 500 runs: the
//    time to its Ready (goal: under 100 ms).
// Also the service's peak resident memory for a request of 1,000 and of 100,000 URIs.
//   ravelin_service_vs_tumbler [WORK_DIR [RUNS [service]]]   ("service": without tumbler)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "photos.h"

namespace {

using namespace bench;

// Times thumbnail services over D-Bus and prints medians against goals. main prepares the photos
// and one configuration folder, then starts a new Session for each measurement, which launches a
// service on its own bus, sends Queue calls and records the Ready and Finished signals per request
// handle. Those records change only while the wait functions or the half-second loop iterate the
// main context. Sessions share the cache folder and the bus files under the work folder, so one
// must be gone before the next begins.
constexpr char kBusName[] = "org.freedesktop.thumbnails.Thumbnailer1";
constexpr char kObjectPath[] = "/org/freedesktop/thumbnails/Thumbnailer1";

// Every thumbnailer section of tumbler's configuration, off but the desktop-entry one.
constexpr char kTumblerRc[] =
    "[DesktopThumbnailer]\nDisabled=false\nPriority=0\nLocations=\nExcludes=\nMaxFileSize=0\n"
    "[JPEGThumbnailer]\nDisabled=true\n[RawThumbnailer]\nDisabled=true\n"
    "[PixbufThumbnailer]\nDisabled=true\n[CoverThumbnailer]\nDisabled=true\n"
    "[FfmpegThumbnailer]\nDisabled=true\n[GstThumbnailer]\nDisabled=true\n"
    "[FontThumbnailer]\nDisabled=true\n[PopplerThumbnailer]\nDisabled=true\n"
    "[OdfThumbnailer]\nDisabled=true\n[EpubThumbnailer]\nDisabled=true\n";

// The copies add up to 500 files: 300 JPEG, 80 PNG, 80 WebP and 40 HEIC.
const Master kMasters[] = {
    {"jpg", 6000, 4000, 80},  {"jpg", 4032, 3024, 80},  {"jpg", 4000, 3000, 70},
    {"jpg", 3264, 2448, 70},  {"png", 3000, 2000, 40},  {"png", 2400, 1600, 40},
    {"webp", 4000, 3000, 40}, {"webp", 3000, 2000, 40}, {"heic", 4032, 3024, 20},
    {"heic", 3000, 2000, 20},
};

// Goes by the suffix alone and gives an empty string for one that is not in the table.
std::string mime_type_of(const std::string& file) {
  const std::pair<const char*, const char*> types[] = {{".jpg", "image/jpeg"},
                                                       {".png", "image/png"},
                                                       {".webp", "image/webp"},
                                                       {".heic", "image/heif"}};
  for (const auto& [suffix, type] : types) {
    if (g_str_has_suffix(file.c_str(), suffix)) {
      return type;
    }
  }
  return "";
}

// An unreadable file gives the same empty string as an empty one, which lets the Session
// constructor poll for files that do not exist yet.
std::string read_file(const std::string& path) {
  g_autofree char* contents = nullptr;
  gsize length = 0;
  return g_file_get_contents(path.c_str(), &contents, &length, nullptr)
             ? std::string(contents, length)
             : "";
}

// The data and configuration folders both services read: the MIME database, tumbler's
// configuration and ravelin's entry naming this build's ravelin.
void write_configuration(const std::string& dir) {
  for (const char* sub : {"share/thumbnailers", "config/tumbler", "home"}) {
    g_mkdir_with_parents((dir + "/" + sub).c_str(), 0700);
  }
  for (const char* const* data = g_get_system_data_dirs(); *data != nullptr; data++) {
    const std::string mime = std::string(*data) + "/mime";
    // Only the first data folder with a compiled MIME cache is linked. When the work folder is
    // used again the link is already there, symlink fails and the earlier link stays.
    if (g_file_test((mime + "/mime.cache").c_str(), G_FILE_TEST_EXISTS)) {
      symlink(mime.c_str(), (dir + "/share/mime").c_str());
      break;
    }
  }
  g_file_set_contents((dir + "/config/tumbler/tumbler.rc").c_str(), kTumblerRc, -1, nullptr);
  g_autoptr(GKeyFile) entry = g_key_file_new();
  g_key_file_load_from_file(entry, RAVELIN_ENTRY_PATH, G_KEY_FILE_NONE, nullptr);
  // TryExec and Exec are both replaced, so the check for the program and the command itself name
  // the same binary; the other keys stay as loaded.
  g_key_file_set_string(entry, "Thumbnailer Entry", "TryExec", RAVELIN_PATH);
  g_key_file_set_string(entry, "Thumbnailer Entry", "Exec", RAVELIN_PATH " -s %s %u %o");
  g_key_file_save_to_file(entry, (dir + "/share/thumbnailers/ravelin.thumbnailer").c_str(),
                          nullptr);
}

// One thumbnail service alone on a private bus, its cache empty, and a client of it.
class Session {
 public:
  Session(const std::string& dir, const std::string& program) : dir_(dir) {
    // An old cache would let the service find thumbnails already made, and an old bus file would
    // pass for the new session's address in the wait below.
    seconds_of("rm -rf " + quoted(dir + "/cache") + " " + quoted(dir + "/bus"));
    // The shell writes its own process id and then becomes the service through exec, so bus.pid
    // holds the id of the service itself, the one to signal and to look up in /proc.
    const std::string script = "echo \"$DBUS_SESSION_BUS_ADDRESS\" >" + quoted(dir + "/bus") +
                               "\necho $$ >" + quoted(dir + "/bus.pid") + "\nexec " +
                               quoted(program) + " >/dev/null 2>&1\n";
    g_auto(GStrv) env = g_get_environ();
    env = g_environ_unsetenv(env, "DBUS_SESSION_BUS_ADDRESS");
    // XDG_DATA_DIRS names only the folder that write_configuration filled, so thumbnailer entries
    // in the system's data folders stay out of the comparison.
    const std::pair<const char*, std::string> settings[] = {
        {"HOME", dir + "/home"},
        {"XDG_CACHE_HOME", dir + "/cache"},
        {"XDG_CONFIG_HOME", dir + "/config"},
        {"XDG_CONFIG_DIRS", dir + "/config"},
        {"XDG_DATA_DIRS", dir + "/share"},
        {"GIO_USE_VFS", "local"},
        {"RAVELIN_SERVICE_QUIET_SECONDS", "3600"}};
    for (const auto& [name, value] : settings) {
      // g_environ_setenv takes over the array and may return a different one, so the result has to
      // be stored back; TRUE replaces inherited values.
      env = g_environ_setenv(env, name, value.c_str(), TRUE);
    }
    const char* argv[] = {"dbus-run-session", "--", "sh", "-c", script.c_str(), nullptr};
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib would reap the child itself, and the destructor could
    // not wait for it.
    g_spawn_async(nullptr, const_cast<char**>(argv), env,
                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                           G_SPAWN_STDERR_TO_DEV_NULL),
                  nullptr, nullptr, &session_, nullptr);
    std::string address;
    while ((address = read_file(dir + "/bus")).empty() || read_file(dir + "/bus.pid").empty()) {
      g_usleep(10000);
    }
    // Cuts the newline that echo added, which is not part of the address.
    address.erase(address.find_last_not_of('\n') + 1);
    service_ = atoi(read_file(dir + "/bus.pid").c_str());
    // The message bus flag makes GDBus say Hello to the bus and get a unique name, which it needs
    // before it can make calls there.
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // The member is left null so that one subscription brings every signal of the interface;
    // on_signal tells them apart by name. It holds a bare pointer to this object, which must
    // therefore stay where it is.
    g_dbus_connection_signal_subscribe(bus_, nullptr, kBusName, nullptr, kObjectPath, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    // Queue is sent with NO_AUTO_START, so the name must have an owner before the constructor
    // returns.
    while (!owned()) {
      g_usleep(20000);
    }
  }
  // dbus-run-session ends once the service it runs has ended, so waiting for it after SIGTERM
  // ensures that the old service is gone before another Session clears the shared folders.
  ~Session() {
    g_object_unref(bus_);
    kill(service_, SIGTERM);
    waitpid(session_, nullptr, 0);
    g_spawn_close_pid(session_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sends one request and returns its handle without waiting for thumbnails. The two arrays run in
  // parallel: the type at an index belongs to the URI at the same index. A failed call ends the
  // program, as no measurement could follow.
  guint32 queue(const std::vector<std::string>& files, const char* flavor, const char* scheduler) {
    GVariantBuilder uris, types;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&types, G_VARIANT_TYPE("as"));
    for (const std::string& file : files) {
      g_autofree char* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
      g_variant_builder_add(&uris, "s", uri);
      g_variant_builder_add(&types, "s", mime_type_of(file).c_str());
    }
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus_, kBusName, kObjectPath, kBusName, "Queue",
        g_variant_new("(asasssu)", &uris, &types, flavor, scheduler, 0u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &error);
    if (reply == nullptr) {
      g_printerr("Queue: %s\n", error->message);
      exit(1);
    }
    guint32 handle = 0;
    g_variant_get(reply, "(u)", &handle);
    return handle;
  }

  // Iterates until the handle is Finished; the time of its last Ready, in seconds since
  // `start` (in g_get_monotonic_time's microseconds).
  double wait_finished(guint32 handle, gint64 start) {
    // The blocking iteration sleeps until something arrives. It dispatches signals of all handles,
    // so a wait for one request also keeps the records of the others up to date.
    while (handles_[handle].finished == 0) {
      g_main_context_iteration(nullptr, TRUE);
    }
    return (handles_[handle].last_ready - start) / 1e6;
  }

  // Iterates until the handle has its first Ready; the time since `start` in seconds.
  double wait_first_ready(guint32 handle, gint64 start) {
    while (handles_[handle].first_ready == 0 && handles_[handle].finished == 0) {
      g_main_context_iteration(nullptr, TRUE);
    }
    return (handles_[handle].first_ready - start) / 1e6;
  }

  size_t ready(guint32 handle) { return handles_[handle].ready; }
  pid_t service() const { return service_; }

 private:
  // Times are in monotonic microseconds; 0 in first_ready means that no Ready has come.
  struct Handle {
    size_t ready = 0;
    int finished = 0;
    gint64 first_ready = 0, last_ready = 0;
  };

  // A failed call counts as not owned, so the constructor simply asks again.
  bool owned() {
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply != nullptr) {
      g_variant_get(reply, "(b)", &owned);
    }
    return owned;
  }

  static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char* name,
                        GVariant* parameters, gpointer self) {
    guint32 handle = 0;
    g_variant_get_child(parameters, 0, "u", &handle);
    // Creates the record if this is the first mention of the handle, so it does not matter whether
    // a signal or a wait function gets here first.
    Handle& h = static_cast<Session*>(self)->handles_[handle];
    if (g_str_equal(name, "Ready")) {
      g_autoptr(GVariant) uris = g_variant_get_child_value(parameters, 1);
      // One Ready can carry several URIs: a signal listing three adds 3, not 1.
      h.ready += g_variant_n_children(uris);
      h.last_ready = g_get_monotonic_time();
      h.first_ready = h.first_ready != 0 ? h.first_ready : h.last_ready;
    } else if (g_str_equal(name, "Finished")) {
      h.finished++;
    }
  }

  std::string dir_;
  GPid session_ = 0;
  pid_t service_ = 0;
  GDBusConnection* bus_ = nullptr;
  std::map<guint32, Handle> handles_;
};

// One value per run in each vector, both in seconds; main turns foreground into milliseconds when
// printing.
struct Measures {
  std::vector<double> last_ready, foreground;
};

// Both flavors of every file at once: the time to the last Ready.
double everything_at_once(Session& session, const std::vector<std::string>& files) {
  // The clock starts before the first Queue call, so building and sending both requests is part of
  // the measured time.
  const gint64 start = g_get_monotonic_time();
  const guint32 normal = session.queue(files, "normal", "default");
  const guint32 large = session.queue(files, "large", "default");
  // Signals for large are also recorded during the wait for normal, with the time they were
  // dispatched, so waiting in this order does not inflate the second figure.
  const double seconds =
      std::max(session.wait_finished(normal, start), session.wait_finished(large, start));
  // With 500 files 1,000 answers are due. A shortfall is only reported; the time still enters the
  // median.
  if (session.ready(normal) + session.ready(large) != 2 * files.size()) {
    g_printerr("%zu Ready answers for %zu thumbnails asked\n",
               session.ready(normal) + session.ready(large), 2 * files.size());
  }
  return seconds;
}

// A fresh picture in the foreground half a second into a background queue of all files.
double foreground_during_background(Session& session, const std::vector<std::string>& files,
                                    const std::string& probe) {
  session.queue(files, "normal", "background");
  const gint64 until = g_get_monotonic_time() + G_USEC_PER_SEC / 2;
  // Iterating without blocking keeps the deadline even when no signal comes, and handles the
  // background's signals as they arrive, so that no backlog delays the probe's Ready.
  while (g_get_monotonic_time() < until) {
    if (!g_main_context_iteration(nullptr, FALSE)) {
      g_usleep(1000);
    }
  }
  const gint64 start = g_get_monotonic_time();
  return session.wait_first_ready(session.queue({probe}, "normal", "foreground"), start);
}

long peak_resident_kib(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmHWM:");
  // Skips the six characters of "VmHWM:"; atol passes over the blanks and stops at the unit. The
  // result is -1 if the line is absent.
  return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

// The service's peak memory after a request of `n` URIs of files that do not exist.
long peak_after_request(const std::string& dir, int n) {
  Session session(dir, RAVELIN_SERVICE_PATH);
  std::vector<std::string> files;
  for (int i = 0; i < n; i++) {
    files.push_back(dir + "/absent/photo-" + std::to_string(i) + ".jpg");
  }
  // The returned time is unused; the wait is there so that the whole request has been handled
  // before memory is read.
  session.wait_finished(session.queue(files, "normal", "background"), g_get_monotonic_time());
  // The value is read before the Session's destructor ends the service, while its /proc entry
  // still exists.
  return peak_resident_kib(session.service());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 && *argv[1] != '\0' ? argv[1] : BENCH_WORK_DIR;
  const int runs = argc > 2 ? atoi(argv[2]) : 2;
  const bool with_tumbler = argc <= 3 || strcmp(argv[3], "service") != 0;
  if (std::string(TUMBLERD_PATH).empty()) {
    g_printerr("tumblerd is not installed (Debian package tumbler)\n");
    return 1;
  }
  g_mkdir_with_parents(dir.c_str(), 0755);
  const std::vector<std::string> files =
      make_library(dir, std::vector<Master>(std::begin(kMasters), std::end(kMasters)));
  const std::string probe = dir + "/probe.jpg";
  // Made anew on each start of the program, and kept outside the library folder so that the
  // background queue never includes it.
  seconds_of(std::string(MAKE_PHOTO_PATH) + " 4000 3000 " + quoted(probe) + " jpeg");
  write_configuration(dir);
  seconds_of("cat " + quoted(dir + "/library") + "/* >/dev/null");  // the page cache, for both
  g_print("%zu files, %u processors, %d runs each, interleaved\n", files.size(),
          g_get_num_processors(), runs);

  const std::pair<const char*, const char*> engines[] = {
      {"ravelin-service", RAVELIN_SERVICE_PATH}, {"tumbler running ravelin", TUMBLERD_PATH}};
  std::map<std::string, Measures> measures;
  for (int run = 0; run < runs; run++) {
    for (const auto& [name, program] : engines) {
      if (!with_tumbler && strcmp(program, TUMBLERD_PATH) == 0) {
        continue;
      }
      {
        // The inner block ends this Session before the next one is constructed; both use the same
        // cache and bus files.
        Session session(dir, program);
        measures[name].last_ready.push_back(everything_at_once(session, files));
      }
      Session session(dir, program);
      measures[name].foreground.push_back(foreground_during_background(session, files, probe));
    }
  }
  g_print("\n  %-40s %18s %26s\n", "", "last Ready, s", "foreground first Ready, ms");
  for (const auto& [name, program] : engines) {
    // Uses count because operator[] would add an empty entry for an engine that was left out.
    if (measures.count(name) == 0) {
      continue;
    }
    g_print("  %-40s %18.2f %26.1f\n", name, median(measures[name].last_ready),
            1000 * median(measures[name].foreground));
  }
  // The names here and below must match those in engines exactly, or the lookup creates an empty
  // entry and median gets no values.
  const double service_last = median(measures["ravelin-service"].last_ready);
  if (with_tumbler) {
    // For example, 40 s for tumbler against 16 s gives 2.50x, which meets the goal of 2.0.
    print_ratio("tumbler / ravelin-service, last Ready",
                median(measures["tumbler running ravelin"].last_ready) / service_last, 2.0);
  }
  const double foreground_ms = 1000 * median(measures["ravelin-service"].foreground);
  g_print("  %-44s %8.1f ms (goal: under 100 ms, %s)\n", "ravelin-service, foreground first Ready",
          foreground_ms, foreground_ms < 100 ? "met" : "missed");

  // VmHWM never falls during normal running, so each size gets a service process of its own.
  const long small = peak_after_request(dir, 1000), large = peak_after_request(dir, 100000);
  g_print("  %-44s %8ld KiB after 1,000 URIs, %ld KiB after 100,000\n",
          "ravelin-service, peak resident memory", small, large);
  return 0;
}

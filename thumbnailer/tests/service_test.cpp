// SPDX-License-Identifier: MIT
// ravelin-service as desktop clients meet it: in a private D-Bus session with a scratch
// cache and data folders, clients written here with GIO's D-Bus API queue real pictures,
// count every signal, and read back what the service put in the cache.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "helpers.h"
#include "hostile_attempts.h"

namespace {

using namespace ravelin_test;

// Runs ravelin-service as a child process on a bus of its own and judges it by its signals, its
// thumbnails and its log. Session starts the bus, builds the environment and owns the service
// process, the scratch folders and the clients; each Client sends calls and files the signals it
// gets under their request handle. All clients of a session share one main context, and signals
// reach the logs only while iterate_until runs it. A test therefore writes its pictures, starts
// the service, queues, waits for Finished and only then compares counts. The Service fixture gives
// each test a fresh Session.
constexpr char kThumbnailer[] = "org.freedesktop.thumbnails.Thumbnailer1";
constexpr char kThumbnailerPath[] = "/org/freedesktop/thumbnails/Thumbnailer1";
constexpr char kCache[] = "org.freedesktop.thumbnails.Cache1";
constexpr char kCachePath[] = "/org/freedesktop/thumbnails/Cache1";
// The folder name carries RAVELIN_VERSION, so the tests look for failure records under the version
// they were built with.
constexpr char kFailureFolder[] = "fail/ravelin-cache-" RAVELIN_VERSION;

// The interface's error codes.
enum {
  // The values are written out because they travel over the bus as numbers and 4 has no constant
  // here. None is negative, which lets on_signal use -1 for "no error".
  kUnsupported = 0,
  kConnection = 1,
  kInvalidData = 2,
  kIsThumbnail = 3,
  kUnsupportedFlavor = 5
};

// The path must be absolute: g_filename_to_uri gives null for a relative one, and no std::string
// can be made from null.
std::string uri_of(const std::string& path) {
  g_autofree char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  return uri;
}

// The name depends on the exact text of the URI. The same file written with different escaping
// gets another checksum and so another thumbnail name, which is why the tests pass on the string
// from uri_of unchanged.
std::string md5_name(const std::string& uri) {
  g_autofree char* md5 = g_compute_checksum_for_string(G_CHECKSUM_MD5, uri.c_str(), -1);
  return std::string(md5) + ".png";
}

// Everything the service said about one handle, in order.
struct HandleLog {
  // Counters rather than flags, so that a repeated Started or Finished shows as 2.
  int started = 0, finished = 0;
  bool finished_last = true;  // nothing came after Finished
  // Counts per URI: one that was asked for twice in a request and answered twice stands at 2.
  std::map<std::string, int> ready, errors;
  std::map<std::string, int> codes;            // URI: the last error code
  std::map<std::string, std::string> reasons;  // URI: the last error message
  std::vector<std::string> order;              // URIs as answered
  size_t answers() const { return order.size(); }
};

// A client: its own connection to the bus and the signals it saw.
class Client {
 public:
  Client(const std::string& address, GMainContext* context) : context_(context) {
    // GDBus delivers a subscription's signals to the context that was the thread's default when
    // subscribing. Without the push they would go to the global default context, which nothing
    // here iterates.
    g_main_context_push_thread_default(context_);
    g_autoptr(GError) error = nullptr;
    bus_ = connect_to_bus(address, &error);
    EXPECT_NE(bus_, nullptr) << error->message;
    if (bus_ != nullptr) {
      // No sender is named, so the subscription works before the service has its name and goes on
      // when another process takes the name over. No member is named either, so on_signal gets all
      // signals of the interface at this path.
      g_dbus_connection_signal_subscribe(bus_, nullptr, kThumbnailer, nullptr, kThumbnailerPath,
                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this,
                                         nullptr);
    }
    g_main_context_pop_thread_default(context_);
  }
  ~Client() { g_clear_object(&bus_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends Queue without waiting; the handle arrives later (handle_of).
  void queue_async(const std::vector<std::string>& uris, const std::vector<std::string>& types,
                   const char* flavor, const char* scheduler, guint32 unqueue = 0) {
    // The reply callback runs in the context that is the default at the time of the call, so the
    // push is needed here as in the constructor.
    g_main_context_push_thread_default(context_);
    // With NO_AUTO_START the bus does not launch the service for this call; a service that is not
    // running shows as an error. The heap pair carries the client and the number of this Queue
    // call to on_queued, which frees it.
    g_dbus_connection_call(
        bus_, kThumbnailer, kThumbnailerPath, kThumbnailer, "Queue",
        g_variant_new("(@as@asssu)", strings(uris), strings(types), flavor, scheduler, unqueue),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, on_queued,
        new std::pair<Client*, size_t>(this, pending_++));
    g_main_context_pop_thread_default(context_);
  }

  guint32 queue(const std::vector<std::string>& uris, const std::vector<std::string>& types,
                const char* flavor, const char* scheduler = "default", guint32 unqueue = 0) {
    // Read before queue_async advances the counter, so it is the number under which the reply will
    // be stored.
    const size_t index = pending_;
    queue_async(uris, types, flavor, scheduler, unqueue);
    iterate_until([&] { return handles_.count(index) != 0; }, 30);
    // If no handle came within the 30 seconds, operator[] adds and returns 0, the same value
    // handle_of uses for a reply still outstanding. An error reply stores nothing, so it also
    // takes the full wait.
    return handles_[index];
  }

  // Queue calls are numbered from 0 in the order sent, those made through queue() included. 0
  // means that no handle has arrived.
  guint32 handle_of(size_t queued) const {
    auto found = handles_.find(queued);
    return found != handles_.end() ? found->second : 0;
  }

  GVariant* call(const char* interface, const char* path, const char* method, GVariant* args,
                 const char* reply_type, GDBusCallFlags flags = G_DBUS_CALL_FLAGS_NO_AUTO_START) {
    g_autoptr(GError) error = nullptr;
    // The interface name is passed as the bus name too, since the two are the same for the
    // services called here. The call takes over a floating args; the caller owns the reply. While
    // it blocks, arriving signals wait in the context and are logged at the next iteration.
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, interface, path, interface, method, args,
                                    G_VARIANT_TYPE(reply_type), flags, 60000, nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << method << ": " << error->message;
    }
    return reply;
  }

  std::vector<std::string> string_list(const char* method) {
    g_autoptr(GVariant) reply = call(kThumbnailer, kThumbnailerPath, method, nullptr, "(as)");
    return strings_of(reply);
  }

  // A call whose reply carries nothing.
  void call_for_nothing(const char* interface, const char* path, const char* method,
                        GVariant* args) {
    // With "()" as the expected type, a reply that carries a value is an error and fails the test
    // as well.
    GVariant* reply = call(interface, path, method, args, "()");
    if (reply != nullptr) {
      g_variant_unref(reply);
    }
  }

  void cache_call(const char* method, GVariant* args) {
    call_for_nothing(kCache, kCachePath, method, args);
  }

  void dequeue(guint32 handle) {
    call_for_nothing(kThumbnailer, kThumbnailerPath, "Dequeue", g_variant_new("(u)", handle));
  }

  // Iterates the context until `done` or the time runs out; false then.
  template <typename Done>
  bool iterate_until(Done done, int seconds) {
    // All clients share the context, so waiting on one also logs the signals of the others. `done`
    // is called many times and may itself make blocking calls, as in wait_for_owner.
    const gint64 deadline = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
    g_main_context_push_thread_default(context_);
    while (!done() && g_get_monotonic_time() < deadline) {
      // The iteration must not block: the condition may depend on something that never wakes the
      // context, such as a process, and the deadline has to be checked. The short sleep when
      // nothing was dispatched keeps the loop from using a whole processor.
      if (!g_main_context_iteration(context_, FALSE)) {
        g_usleep(1000);
      }
    }
    g_main_context_pop_thread_default(context_);
    // Asked once more after the loop, so a condition that came true in the last round still
    // counts.
    return done();
  }

  bool wait_finished(guint32 handle, int seconds = 60) {
    // Signals are filed by handle even when they arrive before the Queue reply, so a request that
    // is already finished returns at once. Looking up an unknown handle adds an empty log, which
    // simply stays unfinished.
    return iterate_until([&] { return log_[handle].finished > 0; }, seconds);
  }

  // The reference stays valid while other handles are added, because a std::map does not move its
  // elements. Tests can hold it across further iterations and see the counts grow.
  HandleLog& log(guint32 handle) { return log_[handle]; }
  // Every signal of every handle, in arrival order: (name, handle).
  const std::vector<std::pair<std::string, guint32>>& sequence() const { return sequence_; }

  static GVariant* strings(const std::vector<std::string>& list) {
    GVariantBuilder builder;
    // The type is given up front so that an empty list can be built too. The result is a floating
    // reference, which g_variant_new takes over through "@as"; a caller that does not pass it on
    // has to release it.
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const std::string& s : list) {
      g_variant_builder_add(&builder, "s", s.c_str());
    }
    return g_variant_builder_end(&builder);
  }

 private:
  static void on_queued(GObject* bus, GAsyncResult* result, gpointer data) {
    // Takes ownership first, so the pair is freed on the error path as well.
    std::unique_ptr<std::pair<Client*, size_t>> pending(
        static_cast<std::pair<Client*, size_t>*>(data));
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << "Queue: " << error->message;
      return;
    }
    // The entry is created here and nowhere earlier, so its presence tells queue() that the reply
    // has come.
    g_variant_get(reply, "(u)", &pending->first->handles_[pending->second]);
  }

  static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char* name,
                        GVariant* parameters, gpointer self) {
    auto* client = static_cast<Client*>(self);
    guint32 handle = 0;
    // The handle is the first argument of all the signals, so it can be read before looking at the
    // name.
    g_variant_get_child(parameters, 0, "u", &handle);
    client->sequence_.emplace_back(name, handle);
    HandleLog& log = client->log_[handle];
    // Evaluated before this signal is counted. The first Finished finds finished == 0 and leaves
    // the flag true; whatever follows, a second Finished included, finds 1 and clears it for good.
    log.finished_last = log.finished_last && log.finished == 0;
    if (g_str_equal(name, "Started")) {
      log.started++;
    } else if (g_str_equal(name, "Finished")) {
      log.finished++;
    } else {
      // "^a&s" allocates only the array and borrows the strings from `parameters`. g_autofree
      // therefore frees the array alone, and the URIs are copied into the log while the signal is
      // still held.
      g_autofree const char** uris = nullptr;
      g_variant_get_child(parameters, 1, "^a&s", &uris);
      // Stays -1 unless the signal is Error, which has two more arguments, the code and the
      // message. Below, a negative code thus stands for Ready.
      gint32 code = -1;
      const char* reason = "";
      if (g_str_equal(name, "Error")) {
        g_variant_get_child(parameters, 2, "i", &code);
        g_variant_get_child(parameters, 3, "&s", &reason);
      }
      // One signal may answer several URIs. Each is counted and appended by itself, so `order`
      // grows by the number of URIs and not by the number of signals.
      for (const char** uri = uris; *uri != nullptr; uri++) {
        (code < 0 ? log.ready : log.errors)[*uri]++;
        log.order.emplace_back(*uri);
        if (code >= 0) {
          log.codes[*uri] = code;
          log.reasons[*uri] = reason;
        }
      }
    }
  }

  // Borrowed from Session, which drops its reference only after the clients are gone.
  GMainContext* context_;
  GDBusConnection* bus_ = nullptr;
  size_t pending_ = 0;
  // From the number of the Queue call to the handle the service gave it.
  std::map<size_t, guint32> handles_;
  std::map<guint32, HandleLog> log_;
  std::vector<std::pair<std::string, guint32>> sequence_;
};

// A private session bus whose data folders hold the MIME database and, once installed,
// the service's activation files; and a scratch cache.
class Session {
 public:
  Session() : context_(g_main_context_new()) {}
  ~Session() {
    // The order matters: the service is stopped while its bus still runs, then the clients are
    // closed. Only after that does the bus go, by ending the process that dbus-run-session waits
    // for, and the last step reaps dbus-run-session itself.
    stop_service();
    clients_.clear();
    if (sleeper_pid_ > 0) {
      kill(sleeper_pid_, SIGTERM);
    }
    if (session_pid_ > 0) {
      waitpid(session_pid_, nullptr, 0);
    }
    g_main_context_unref(context_);
  }

  // Empty when the bus runs; otherwise why it cannot.
  std::string start() {
    g_autofree char* runner = g_find_program_in_path("dbus-run-session");
    if (runner == nullptr) {
      return "dbus-run-session is not installed (Debian package dbus-daemon)";
    }
    const std::string mime = mime_database_folder();
    if (mime.empty()) {
      return "no MIME database (Debian package shared-mime-info)";
    }
    // cache and home receive what the service writes, share stands in for the system's data
    // folders and in holds the pictures.
    for (const char* sub : {"cache", "share", "home", "in"}) {
      g_mkdir(dir_.file(sub).c_str(), 0700);
    }
    // XDG_DATA_DIRS will point at the scratch share folder alone, so the system's MIME database
    // has to be reachable from there.
    symlink(mime.c_str(), dir_.file("share/mime").c_str());
    g_autofree char* address_file = g_shell_quote(dir_.file("bus-address").c_str());
    // The address is written before the pid, so once the pid file has content the address is
    // complete. exec keeps the shell's pid, which makes the number that of the sleep whose end
    // closes the session. The path is quoted by GLib, and the .pid added outside the quotes still
    // joins it into one word.
    const std::string script = std::string("echo \"$DBUS_SESSION_BUS_ADDRESS\" >") + address_file +
                               "\necho $$ >" + address_file + ".pid\nexec sleep 3600\n";
    g_auto(GStrv) env = bus_environment();
    const char* argv[] = {runner, "--", "sh", "-c", script.c_str(), nullptr};
    g_autoptr(GError) error = nullptr;
    // The child is left unreaped so that the destructor can wait for it.
    if (!g_spawn_async(
            nullptr, const_cast<char**>(argv), env,
            static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDIN_FROM_DEV_NULL |
                                     G_SPAWN_STDERR_TO_DEV_NULL),
            nullptr, nullptr, &session_pid_, &error)) {
      return error->message;
    }
    const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (read_file(dir_.file("bus-address.pid")).empty()) {
      if (g_get_monotonic_time() > deadline) {
        return "the private session bus did not start";
      }
      g_usleep(10000);
    }
    address_ = read_file(dir_.file("bus-address"));
    // Drops the newline that echo added, which is not part of the address.
    address_.erase(address_.find_last_not_of('\n') + 1);
    sleeper_pid_ = atoi(read_file(dir_.file("bus-address.pid")).c_str());
    return "";
  }

  // Starts ravelin-service itself and waits until it owns its names.
  void start_service(const Environment& extra = {}, const std::vector<std::string>& args = {}) {
    // The name may be taken some time after the spawn returns. Waiting for it matters because the
    // clients' calls do not start a service and would fail if sent too early.
    service_pid_ = spawn_service(extra, args, dir_.file("service.log"));
    ASSERT_TRUE(wait_for_owner(true, 20)) << service_log();
  }

  GPid spawn_service(const Environment& extra, const std::vector<std::string>& args,
                     const std::string& log) {
    std::vector<std::string> argv = {RAVELIN_SERVICE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argument_pointers = argument_array(argv);
    g_auto(GStrv) env = bus_environment();
    // g_environ_setenv takes over the array and returns one that may lie elsewhere, so its result
    // has to be assigned back each time.
    env = g_environ_setenv(env, "DBUS_SESSION_BUS_ADDRESS", address_.c_str(), TRUE);
    // Makes GLib print the debug messages of this domain; they go to the log file with the rest of
    // the output.
    env = g_environ_setenv(env, "G_MESSAGES_DEBUG", "ravelin-service", TRUE);
    // Only the bus's own start of the service meets its quiet time.
    env = g_environ_setenv(env, "RAVELIN_SERVICE_QUIET_SECONDS", "600", TRUE);
    // Applied last, so a test can override any setting made above, the quiet time included.
    for (const auto& [name, value] : extra) {
      env = g_environ_setenv(env, name.c_str(), value.c_str(), TRUE);
    }
    // Both output streams share this descriptor. Appending keeps the lines of an earlier process
    // that logged to the same file, and O_CLOEXEC leaves the child only the copies on its standard
    // output and error.
    const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    GPid pid = 0;
    g_autoptr(GError) error = nullptr;
    EXPECT_TRUE(g_spawn_async_with_fds(nullptr, argument_pointers.data(), env,
                                       static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                                       nullptr, &pid, -1, log_fd, log_fd, &error))
        << error->message;
    // The spawn does not take over the descriptor, and the child has copies of its own by now.
    close(log_fd);
    return pid;
  }

  // Waits for the process to end; its exit status, or -1 when it did not end in time.
  static int wait_exit(GPid pid, int seconds) {
    // One hundred polls of 10 ms make a second. The pid must be a child of this process that has
    // not been reaped yet; a successful wait reaps it. Death by a signal gives 128 plus its
    // number, so SIGTERM, 15, gives 143 and cannot pass for a clean exit with 0.
    for (int waited = 0; waited < seconds * 100; waited++) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      g_usleep(10000);
    }
    return -1;
  }

  void stop_service() {
    if (service_pid_ > 0) {
      kill(service_pid_, SIGTERM);
      wait_exit(service_pid_, 20);
      // With 0 a further call does nothing, so the destructor can call this whether or not a test
      // did.
      service_pid_ = 0;
    }
  }

  bool wait_for_owner(bool owned, int seconds) {
    Client& probe = client(0);
    // Each round asks the bus itself, so this works for a service that the tests did not spawn and
    // also for waiting until the name is free. Only the Thumbnailer1 name is looked at.
    return probe.iterate_until([&] { return name_has_owner(probe) == owned; }, seconds);
  }

  static bool name_has_owner(Client& client) {
    g_autoptr(GVariant) reply =
        client.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "NameHasOwner",
                    g_variant_new("(s)", kThumbnailer), "(b)");
    // "b" stores a gboolean, which is an int; a C++ bool would be too small for it.
    gboolean owned = FALSE;
    if (reply != nullptr) {
      g_variant_get(reply, "(b)", &owned);
    }
    return owned;
  }

  Client& client(size_t i) {
    // Makes the missing clients up to i as well. They are held by pointer because their address
    // was given to the signal subscription and must not change when the vector grows. start() has
    // to come first, as it sets the address.
    while (clients_.size() <= i) {
      clients_.push_back(std::make_unique<Client>(address_, context_));
    }
    return *clients_[i];
  }

  std::string input(const std::string& name) const { return dir_.file("in/" + name); }
  // Builds the path only and does not look whether the file is there, so it also serves for checks
  // that a thumbnail is gone.
  std::string thumbnail(const std::string& folder, const std::string& uri) const {
    return dir_.file("cache/thumbnails/" + folder + "/" + md5_name(uri));
  }
  std::string service_log() const { return read_file(dir_.file("service.log")); }
  // How many times the service started a child for the URI.
  int decodes(const std::string& uri) const {
    // Counts occurrences of the URI followed by ": decoding for" in the log of the service from
    // start_service. A repeated decode of the same file counts again.
    const std::string log = service_log(), line = uri + ": decoding for";
    int n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
      n++;
    }
    return n;
  }
  const ScratchDir& dir() const { return dir_; }
  GPid service_pid() const { return service_pid_; }

 private:
  GStrv bus_environment() const {
    GStrv env = g_get_environ();
    // Keeps the processes started here off the session bus of whoever runs the tests.
    env = g_environ_unsetenv(env, "DBUS_SESSION_BUS_ADDRESS");
    // Both the bus and the spawned service get these. A service launched by the bus inherits them
    // from it and so meets the 2 seconds, while spawn_service raises the value to 600.
    // GIO_USE_VFS=local keeps GIO to its own local file support.
    const std::pair<const char*, std::string> settings[] = {
        {"HOME", dir_.file("home")},
        {"XDG_CACHE_HOME", dir_.file("cache")},
        {"XDG_DATA_HOME", dir_.file("home/data")},
        {"XDG_DATA_DIRS", dir_.file("share")},
        {"GIO_USE_VFS", "local"},
        {"RAVELIN_SERVICE_QUIET_SECONDS", "2"},
    };
    for (const auto& [name, value] : settings) {
      env = g_environ_setenv(env, name, value.c_str(), TRUE);
    }
    return env;
  }

  ScratchDir dir_;
  GMainContext* context_;
  std::string address_;
  GPid session_pid_ = 0;
  // The sleep that keeps the private session open; 0 until start() has succeeded that far.
  pid_t sleeper_pid_ = 0;
  // Set by start_service alone: a test that calls spawn_service or lets the bus start the service
  // has to see to the end of that process itself.
  GPid service_pid_ = 0;
  std::vector<std::unique_ptr<Client>> clients_;
};

class Service : public testing::Test {
 protected:
  void SetUp() override {
    // Runs for each test, so each has its own bus, folders and cache. A skip here also keeps the
    // test body from running.
    const std::string reason = session_.start();
    if (!reason.empty()) {
      GTEST_SKIP() << "no private session bus here: " << reason;
    }
  }

  // A picture of the quadrants in `format` at `name`, 600 x 400; its URI.
  std::string picture(const std::string& name, const std::string& format = "png", int width = 600,
                      int height = 400) {
    const std::string path = session_.input(name);
    // The format decides the content, and the name is used as given. Calling this again with the
    // same name overwrites the picture.
    write_file(path, quadrants_as(format, width, height));
    return uri_of(path);
  }

  Session session_;
};

// ---- one request at a time ----------------------------------------------------------------

TEST_F(Service, ListsItsFlavorsSchedulersAndTheTypesOfTheLoaders) {
  session_.start_service();
  Client& client = session_.client(0);
  EXPECT_EQ(client.string_list("GetFlavors"),
            (std::vector<std::string>{"normal", "large", "x-large", "xx-large"}));
  EXPECT_EQ(client.string_list("GetSchedulers"),
            (std::vector<std::string>{"default", "foreground", "background"}));
  g_autoptr(GVariant) reply =
      client.call(kThumbnailer, kThumbnailerPath, "GetSupported", nullptr, "(asas)");
  ASSERT_NE(reply, nullptr);
  g_autofree const char** schemes = nullptr;
  g_autofree const char** types = nullptr;
  g_variant_get(reply, "(^a&s^a&s)", &schemes, &types);
  // The two lists belong together by position, scheme i with type i, so equal lengths are needed
  // before they are joined into pairs.
  ASSERT_EQ(g_strv_length(const_cast<char**>(schemes)), g_strv_length(const_cast<char**>(types)));
  std::set<std::string> pairs;
  for (size_t i = 0; schemes[i] != nullptr; i++) {
    pairs.insert(std::string(schemes[i]) + " " + types[i]);
  }
  for (const char* type : {"image/png", "image/jpeg", "image/gif", "image/svg+xml"}) {
    EXPECT_EQ(pairs.count(std::string("file ") + type), 1u) << type;
  }
}

struct FormatCase {
  const char* format;  // as quadrants_as makes it, or "heic" through heif-enc
  const char* mime_type;
};

class ServiceFormats : public Service, public testing::WithParamInterface<FormatCase> {};

// All four flavors asked at once, behind a queue that keeps the service busy: one decode
// serves them all, and each thumbnail is the picture, in its size, with its text.
TEST_P(ServiceFormats, AllFourFlavorsFromOneDecode) {
  const FormatCase& c = GetParam();
  std::string uri;
  if (g_str_equal(c.format, "heic")) {
    g_autofree char* encoder = g_find_program_in_path("heif-enc");
    if (encoder == nullptr) {
      GTEST_SKIP() << "heif-enc is not installed (Debian package libheif-examples)";
    }
    const std::string png = session_.input("source.png");
    write_file(png, quadrants_as("png", 600, 400));
    const std::string heic = session_.input("picture.heic");
    // The source drawn as PNG is encoded by an outside tool, because this format does not come
    // from quadrants_as.
    ASSERT_EQ(run({encoder, "-q", "90", png, "-o", heic}).exit_status, 0);
    uri = uri_of(heic);
  } else {
    uri = picture(std::string("picture.") + c.format, c.format);
  }
  std::vector<std::string> busy;
  // These 64 pictures are queued first so that the four requests for the one picture are all
  // waiting when its turn comes. Without them the first flavor could be decoded before the others
  // arrive, and the count of one decode would not hold.
  for (int i = 0; i < 64; i++) {
    busy.push_back(picture("busy-" + std::to_string(i) + ".png"));
  }
  session_.start_service();
  Client& client = session_.client(0);
  client.queue_async(busy, std::vector<std::string>(busy.size(), "image/png"), "normal", "default");
  for (const char* flavor : {"normal", "large", "x-large", "xx-large"}) {
    client.queue_async({uri}, {c.mime_type}, flavor, "default");
  }
  // Number 0 is the busy request, so the four flavors are 1 to 4.
  for (size_t i = 1; i <= 4; i++) {
    ASSERT_TRUE(client.iterate_until([&] { return client.handle_of(i) != 0; }, 30));
    const guint32 handle = client.handle_of(i);
    ASSERT_TRUE(client.wait_finished(handle));
    EXPECT_EQ(client.log(handle).ready[uri], 1) << session_.service_log();
  }
  EXPECT_EQ(session_.decodes(uri), 1) << session_.service_log();

  struct stat file = {};
  g_autofree char* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
  ASSERT_EQ(stat(path, &file), 0);
  const std::pair<const char*, int> sizes[] = {
      {"normal", 128}, {"large", 256}, {"x-large", 512}, {"xx-large", 1024}};
  for (const auto& [folder, size] : sizes) {
    SCOPED_TRACE(folder);
    g_autoptr(GdkPixbuf) thumb = read_image(session_.thumbnail(folder, uri));
    ASSERT_NE(thumb, nullptr);
    // A picture is not enlarged: for xx-large the longer side stays 600 instead of 1024.
    const int longer = std::min(size, 600);
    EXPECT_EQ(gdk_pixbuf_get_width(thumb), longer);
    // Two thirds of the longer side, rounded to the nearest: 128 gives 257 / 3 = 85, 256 gives
    // 171, 512 gives 341 and 600 gives 400.
    EXPECT_EQ(gdk_pixbuf_get_height(thumb), (longer * 2 + 1) / 3);
    EXPECT_EQ(option(thumb, "tEXt::Thumb::URI"), uri);
    EXPECT_EQ(option(thumb, "tEXt::Thumb::MTime"), std::to_string(file.st_mtime));
    EXPECT_EQ(option(thumb, "tEXt::Thumb::Size"), std::to_string(file.st_size));
    EXPECT_EQ(option(thumb, "tEXt::Thumb::Mimetype"), c.mime_type);
    // The size recorded is that of the picture, not of the thumbnail, so it is the same in all
    // four folders.
    EXPECT_EQ(option(thumb, "tEXt::Thumb::Image::Width"), "600");
    EXPECT_EQ(option(thumb, "tEXt::Thumb::Image::Height"), "400");
    EXPECT_TRUE(is_red(colour_at(thumb, 2, 2)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, ServiceFormats,
    testing::Values(FormatCase{"png", "image/png"}, FormatCase{"jpeg", "image/jpeg"},
                    FormatCase{"gif", "image/gif"}, FormatCase{"bmp", "image/bmp"},
                    FormatCase{"tiff", "image/tiff"}, FormatCase{"svg", "image/svg+xml"},
                    FormatCase{"xpm", "image/x-xpixmap"}, FormatCase{"tga", "image/x-tga"},
                    FormatCase{"webp", "image/webp"}, FormatCase{"heic", "image/heif"}),
    [](const testing::TestParamInfo<FormatCase>& info) { return info.param.format; });

// What is refused, and how: each URI gets one Error with the interface's code, the
// request is Started first and Finished last.
TEST_F(Service, RefusesWithTheInterfacesErrorCodes) {
  const std::string good = picture("good.png");
  write_file(session_.input("broken.png"), "junk");
  const std::string broken = uri_of(session_.input("broken.png"));
  const std::string missing = uri_of(session_.input("missing.png"));
  const std::string text = uri_of(session_.input("notes.txt"));
  write_file(session_.input("notes.txt"), "not a picture\n");
  // The folder is made but x.png is not, so the answer must come from where the URI points; judged
  // by the file it would be a missing one.
  g_mkdir_with_parents(session_.dir().file("cache/thumbnails/normal").c_str(), 0700);
  const std::string inside_cache = uri_of(session_.dir().file("cache/thumbnails/normal/x.png"));
  session_.start_service();
  Client& client = session_.client(0);

  const std::vector<std::string> uris = {good, broken,       missing,
                                         text, inside_cache, "sftp://host/picture.png"};
  const guint32 handle = client.queue(
      uris, {"image/png", "image/png", "image/png", "text/plain", "image/png", "image/png"},
      "normal");
  ASSERT_TRUE(client.wait_finished(handle));
  const HandleLog& log = client.log(handle);
  EXPECT_EQ(log.started, 1);
  EXPECT_EQ(log.finished, 1);
  EXPECT_TRUE(log.finished_last);
  // One request mixes good and bad URIs: the refused ones must not keep the good one from getting
  // its thumbnail.
  EXPECT_EQ(log.ready, (std::map<std::string, int>{{good, 1}}));
  EXPECT_EQ(log.codes, (std::map<std::string, int>{{broken, kInvalidData},
                                                   {missing, kConnection},
                                                   {text, kUnsupported},
                                                   {inside_cache, kIsThumbnail},
                                                   {"sftp://host/picture.png", kUnsupported}}));
  EXPECT_EQ(client.sequence().front(), std::make_pair(std::string("Started"), handle));

  // The broken picture has a failure record and is not decoded again until it changes.
  g_autoptr(GdkPixbuf) record = read_image(session_.thumbnail(kFailureFolder, broken));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(option(record, "tEXt::Thumb::URI"), broken);
  // Asked in another flavor than before: the record made for normal must hold for large too, so
  // the count of decodes stays at 1.
  const guint32 again = client.queue({broken}, {"image/png"}, "large");
  ASSERT_TRUE(client.wait_finished(again));
  EXPECT_EQ(client.log(again).codes[broken], kInvalidData);
  EXPECT_EQ(session_.decodes(broken), 1) << session_.service_log();

  // An unknown flavor is no error of the call itself. Queue still gives a handle, and the refusal
  // arrives as an Error signal for the URI.
  const guint32 flavorless = client.queue({good}, {"image/png"}, "huge");
  ASSERT_TRUE(client.wait_finished(flavorless));
  EXPECT_EQ(client.log(flavorless).codes[good], kUnsupportedFlavor);
}

// A thumbnail that is up to date is answered at once: the file is not even opened.
TEST_F(Service, FreshThumbnailIsReadyWithoutAChild) {
  const std::string uri = picture("fresh.png");
  session_.start_service();
  Client& client = session_.client(0);
  const guint32 first = client.queue({uri}, {"image/png"}, "large");
  ASSERT_TRUE(client.wait_finished(first));
  ASSERT_EQ(client.log(first).ready[uri], 1);
  // Removing the permissions does not touch the modification time, so the thumbnail stays up to
  // date, while an attempt to open the picture would normally be refused.
  ASSERT_EQ(chmod(session_.input("fresh.png").c_str(), 0), 0);
  const guint32 second = client.queue({uri}, {"image/png"}, "large", "foreground");
  ASSERT_TRUE(client.wait_finished(second));
  EXPECT_EQ(client.log(second).ready[uri], 1) << session_.service_log();
  EXPECT_EQ(session_.decodes(uri), 1);
}

// A file rewritten while its child decodes it (the child held still meanwhile) is decoded
// again: the thumbnail is of the new content, with its time.
TEST_F(Service, FileChangedWhileDecodedIsDoneAgain) {
  const std::string path = session_.input("changing.png");
  // The picture is large so that its decode lasts long enough for the loop below to catch the
  // child.
  const std::string uri = picture("changing.png", "png", 4000, 3000);
  session_.start_service();
  Client& client = session_.client(0);
  const guint32 handle = client.queue({uri}, {"image/png"}, "normal");
  // The kernel lists the children of the service's main thread here, separated by spaces; atoi
  // takes the first one and gives 0 for an empty list.
  const std::string children = "/proc/" + std::to_string(session_.service_pid()) + "/task/" +
                               std::to_string(session_.service_pid()) + "/children";
  pid_t child = 0;
  for (int tries = 0; tries < 20000 && child == 0; tries++) {
    child = atoi(read_file(children).c_str());
    // A failed SIGSTOP means that the child ended between the read and the signal, so the search
    // goes on. With 20,000 pauses of at least 100 microseconds it lasts two seconds or more.
    if (child == 0 || kill(child, SIGSTOP) != 0) {
      child = 0;
      g_usleep(100);
    }
  }
  ASSERT_NE(child, 0) << "the child finished before it could be held";
  const std::string replacement = quadrants_as("png", 3000, 4000);
  // "r+" writes into the existing file without replacing it, so the change happens in the very
  // file the child was given.
  FILE* in_place = fopen(path.c_str(), "r+");
  ASSERT_NE(in_place, nullptr);
  fwrite(replacement.data(), 1, replacement.size(), in_place);
  fclose(in_place);
  // A fixed time differs from that of the first version even if both were written within the same
  // second, and it can be compared as text below.
  const timespec later[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  kill(child, SIGCONT);
  ASSERT_TRUE(client.wait_finished(handle));
  EXPECT_EQ(client.log(handle).ready[uri], 1) << session_.service_log();
  EXPECT_EQ(session_.decodes(uri), 2) << session_.service_log();
  g_autoptr(GdkPixbuf) thumb = read_image(session_.thumbnail("normal", uri));
  ASSERT_NE(thumb, nullptr);
  // The new content is 3000 x 4000, which fits 128 as 96 x 128. The old content would give 128 x
  // 96, so the sides alone tell which version was used.
  EXPECT_EQ(gdk_pixbuf_get_width(thumb), 96);
  EXPECT_EQ(gdk_pixbuf_get_height(thumb), 128);
  EXPECT_EQ(option(thumb, "tEXt::Thumb::MTime"), "1700000000");
}

// ---- many requests ------------------------------------------------------------------------

// Foreground requests overtake background ones that were queued first.
TEST_F(Service, ForegroundOvertakesBackground) {
  std::vector<std::string> background, foreground;
  for (int i = 0; i < 240; i++) {
    background.push_back(picture("back-" + std::to_string(i) + ".jpg", "jpeg", 1200, 800));
  }
  for (int i = 0; i < 8; i++) {
    foreground.push_back(picture("front-" + std::to_string(i) + ".png"));
  }
  session_.start_service();
  Client& client = session_.client(0);
  // queue() returns only with a handle, so the service has accepted the background request before
  // the foreground one is sent.
  const guint32 back =
      client.queue(background, std::vector<std::string>(240, "image/jpeg"), "normal", "background");
  const guint32 front =
      client.queue(foreground, std::vector<std::string>(8, "image/png"), "normal", "foreground");
  ASSERT_TRUE(client.wait_finished(front));
  // Taken the moment the foreground request is done. Some background pictures may have been
  // answered by then; the limit of 200 out of 240 leaves room for them but not for a service that
  // works strictly in order.
  const size_t back_answered = client.log(back).answers();
  EXPECT_EQ(client.log(front).ready.size(), 8u);
  EXPECT_LT(back_answered, 200u) << "the foreground request waited for the background one";
  ASSERT_TRUE(client.wait_finished(back, 120));
  EXPECT_EQ(client.log(back).ready.size(), 240u)
      << testing::PrintToString(client.log(back).reasons);
}

// A request dequeued, or replaced through handle_to_unqueue, gets no more answers; its
// Finished comes last.
TEST_F(Service, DequeuedAndReplacedRequestsAreDropped) {
  std::vector<std::string> uris;
  for (int i = 0; i < 200; i++) {
    uris.push_back(picture("many-" + std::to_string(i) + ".jpg", "jpeg", 1200, 800));
  }
  const std::vector<std::string> types(uris.size(), "image/jpeg");
  session_.start_service();
  Client& client = session_.client(0);
  const guint32 dropped = client.queue(uris, types, "normal", "background");
  client.dequeue(dropped);
  const guint32 replaced = client.queue(uris, types, "large", "background");
  // Asks for a picture and flavor that the replaced request also wanted, so dropping the one must
  // not cancel the work the other still needs.
  const guint32 replacing = client.queue({uris[0]}, {types[0]}, "large", "foreground", replaced);
  ASSERT_TRUE(client.wait_finished(replacing));
  EXPECT_EQ(client.log(replacing).ready[uris[0]], 1);
  // Whatever was still running is done; nothing more may come for the dropped ones.
  client.iterate_until([] { return false; }, 2);
  // Answers sent before the drop took effect are allowed, hence fewer than all instead of none.
  // Finished may come once or not at all, but nothing may follow it.
  for (const guint32 handle : {dropped, replaced}) {
    const HandleLog& log = client.log(handle);
    EXPECT_LT(log.answers(), uris.size());
    EXPECT_LE(log.finished, 1);
    EXPECT_TRUE(log.finished_last);
  }
}

// Eight clients queue 2,000 URIs each at once, with duplicates between them and within
// the same client, and each dequeues one request: every URI of every request that was
// not dequeued is answered exactly once, and every picture has its thumbnails.
TEST_F(Service, EightClientsAtOnceLoseNothing) {
  constexpr int kPictures = 300, kClients = 8, kRequests = 4, kPerRequest = 500;
  std::vector<std::string> pictures;
  for (int i = 0; i < kPictures; i++) {
    pictures.push_back(picture("lib-" + std::to_string(i) + (i % 2 ? ".png" : ".jpg"),
                               i % 2 ? "png" : "jpeg", 640, 480));
  }
  const char* flavors[] = {"normal", "large"};
  const char* schedulers[] = {"foreground", "default", "background", "default"};
  std::vector<std::vector<std::vector<std::string>>> asked(kClients);
  session_.start_service();
  for (int c = 0; c < kClients; c++) {
    for (int r = 0; r < kRequests; r++) {
      std::vector<std::string> uris, types;
      for (int i = 0; i < kPerRequest; i++) {
        // The results run from 0 to 309, and those from 300 up name files that do not exist. As 7
        // and 310 have no common factor, i goes through all 310 before repeating, so each request
        // holds every picture and 190 of its 500 URIs twice.
        const int which = (c * 37 + r * 101 + i * 7) % (kPictures + 10);
        uris.push_back(which < kPictures ? pictures[which]
                                         : uri_of(session_.input("gone-" + std::to_string(which))));
        // Odd numbers are PNG and even ones JPEG, as when the pictures were made.
        types.emplace_back(which % 2 ? "image/png" : "image/jpeg");
      }
      // Neighbouring requests of a client alternate between the flavors, so each client asks for
      // both, and different clients want the same thumbnails at the same time.
      session_.client(c).queue_async(uris, types, flavors[(c + r) % 2], schedulers[r]);
      asked[c].push_back(uris);
    }
  }
  for (int c = 0; c < kClients; c++) {
    Client& client = session_.client(c);
    // The last handle shows that the service has taken this client's requests. Then one is
    // dropped, a different one from client to client: client 5 drops request 1.
    ASSERT_TRUE(client.iterate_until([&] { return client.handle_of(kRequests - 1) != 0; }, 30));
    client.dequeue(client.handle_of(c % kRequests));
  }
  for (int c = 0; c < kClients; c++) {
    Client& client = session_.client(c);
    for (int r = 0; r < kRequests; r++) {
      SCOPED_TRACE("client " + std::to_string(c) + ", request " + std::to_string(r));
      const guint32 handle = client.handle_of(r);
      const HandleLog& log = client.log(handle);
      // For the dropped request it is open how many answers came before the Dequeue, so only the
      // upper limit is checked.
      if (r == c % kRequests) {
        client.iterate_until([&] { return log.finished > 0; }, 5);
        EXPECT_LE(log.answers(), static_cast<size_t>(kPerRequest));
        continue;
      }
      ASSERT_TRUE(client.wait_finished(handle, 300)) << log.answers() << " answers";
      EXPECT_EQ(log.started, 1);
      EXPECT_EQ(log.finished, 1);
      EXPECT_TRUE(log.finished_last);
      // Counts instead of a set: a URI that stands in the request twice must be answered twice.
      // Ready and Error are added up, since either one is an answer.
      std::map<std::string, int> want;
      for (const std::string& uri : asked[c][r]) {
        want[uri]++;
      }
      std::map<std::string, int> got = log.ready;
      for (const auto& [uri, n] : log.errors) {
        got[uri] += n;
      }
      EXPECT_EQ(got, want);
      // The only failures accepted are those of the files that were never made.
      for (const auto& [uri, n] : log.errors) {
        EXPECT_NE(uri.find("/in/gone-"), std::string::npos)
            << uri << " failed: " << log.reasons.at(uri);
      }
    }
  }
  // Both flavors must exist for each picture although eight requests were dropped, because other
  // requests asked for the same ones.
  for (const std::string& uri : pictures) {
    for (const char* flavor : flavors) {
      g_autoptr(GdkPixbuf) thumb =
          gdk_pixbuf_new_from_file(session_.thumbnail(flavor, uri).c_str(), nullptr);
      ASSERT_NE(thumb, nullptr) << uri << " in " << flavor;
      EXPECT_EQ(option(thumb, "tEXt::Thumb::URI"), uri);
    }
  }
  EXPECT_EQ(kill(session_.service_pid(), 0), 0);
}

// 100,000 URIs in one request are taken and worked through; the service's descriptors are
// as many at the end as at the start.
TEST_F(Service, HundredThousandUrisInOneRequest) {
  session_.start_service();
  const std::string fds = "/proc/" + std::to_string(session_.service_pid()) + "/fd";
  auto count_fds = [&] {
    // Counts the entries of the service's own descriptor folder, so the folder opened here in the
    // test does not add to the number.
    size_t n = 0;
    g_autoptr(GDir) dir = g_dir_open(fds.c_str(), 0, nullptr);
    while (dir != nullptr && g_dir_read_name(dir) != nullptr) {
      n++;
    }
    return n;
  };
  Client& client = session_.client(0);
  const size_t before = count_fds();
  std::vector<std::string> uris;
  for (int i = 0; i < 100000; i++) {
    uris.push_back(uri_of(session_.input("absent-" + std::to_string(i) + ".png")));
  }
  const guint32 handle = client.queue(uris, std::vector<std::string>(uris.size(), "image/png"),
                                      "normal", "background");
  ASSERT_TRUE(client.wait_finished(handle, 300));
  // The names are all different, so the number of distinct URIs with an error must equal the
  // length of the request.
  EXPECT_EQ(client.log(handle).errors.size(), uris.size());
  EXPECT_EQ(count_fds(), before);
}

// ---- the cache ----------------------------------------------------------------------------

// Move, Copy, Delete and Cleanup on thumbnails and a failure record that the service made.
TEST_F(Service, CacheFollowsMovedCopiedAndDeletedFiles) {
  const std::string a = picture("a.png"), stays = picture("stays.png");
  write_file(session_.input("bad.png"), "not really a PNG");
  const std::string bad = uri_of(session_.input("bad.png"));
  session_.start_service();
  Client& client = session_.client(0);
  for (const char* flavor : {"normal", "large"}) {
    const guint32 handle =
        client.queue({a, stays, bad}, {"image/png", "image/png", "image/png"}, flavor);
    // The second round fails for bad.png as well; a single record in the failure folder stands for
    // both flavors.
    ASSERT_TRUE(client.wait_finished(handle));
  }
  ASSERT_TRUE(g_file_test(session_.thumbnail(kFailureFolder, bad).c_str(), G_FILE_TEST_EXISTS));

  // Renamed by a file manager, then told.
  const std::string b = uri_of(session_.input("b.png")),
                    bad_moved = uri_of(session_.input("bad-moved.png"));
  // A rename keeps the modification time, which is why the thumbnail can stay valid for the new
  // name.
  ASSERT_EQ(rename(session_.input("a.png").c_str(), session_.input("b.png").c_str()), 0);
  ASSERT_EQ(rename(session_.input("bad.png").c_str(), session_.input("bad-moved.png").c_str()), 0);
  // The two lists are matched by position: a goes to b, bad to bad_moved. One call thus covers
  // thumbnails and a failure record.
  client.cache_call("Move", g_variant_new("(@as@as)", Client::strings({a, bad}),
                                          Client::strings({b, bad_moved})));
  for (const char* folder : {"normal", "large"}) {
    EXPECT_FALSE(g_file_test(session_.thumbnail(folder, a).c_str(), G_FILE_TEST_EXISTS));
    g_autoptr(GdkPixbuf) moved = read_image(session_.thumbnail(folder, b));
    ASSERT_NE(moved, nullptr);
    // Moving the PNG under its new name is not enough; the URI stored inside it has to be changed
    // too.
    EXPECT_EQ(option(moved, "tEXt::Thumb::URI"), b);
  }
  EXPECT_TRUE(
      g_file_test(session_.thumbnail(kFailureFolder, bad_moved).c_str(), G_FILE_TEST_EXISTS));
  // The moved thumbnail is up to date for the moved file: answered without a decode.
  const guint32 after_move = client.queue({b}, {"image/png"}, "large");
  ASSERT_TRUE(client.wait_finished(after_move));
  EXPECT_EQ(client.log(after_move).ready[b], 1);
  EXPECT_EQ(session_.decodes(b), 0) << session_.service_log();

  // Copied: the copy has a time of its own, its thumbnails record it.
  const std::string c = uri_of(session_.input("c.png"));
  // The copy is written before the Copy call, because its thumbnails are to carry the copy's own
  // modification time, checked below.
  write_file(session_.input("c.png"), read_file(session_.input("b.png")));
  client.cache_call("Copy", g_variant_new("(@as@as)", Client::strings({b}), Client::strings({c})));
  struct stat copy = {};
  ASSERT_EQ(stat(session_.input("c.png").c_str(), &copy), 0);
  for (const char* folder : {"normal", "large"}) {
    EXPECT_TRUE(g_file_test(session_.thumbnail(folder, b).c_str(), G_FILE_TEST_EXISTS));
    g_autoptr(GdkPixbuf) copied = read_image(session_.thumbnail(folder, c));
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(option(copied, "tEXt::Thumb::URI"), c);
    EXPECT_EQ(option(copied, "tEXt::Thumb::MTime"), std::to_string(copy.st_mtime));
  }

  // c.png itself is still there: Delete goes by the URI it is given and not by whether the file
  // exists.
  client.cache_call("Delete", g_variant_new("(@as)", Client::strings({c})));
  for (const char* folder : {"normal", "large"}) {
    EXPECT_FALSE(g_file_test(session_.thumbnail(folder, c).c_str(), G_FILE_TEST_EXISTS));
  }

  // Cleanup beneath the folder: the thumbnails of a file gone are removed, the others kept.
  ASSERT_EQ(unlink(session_.input("b.png").c_str()), 0);
  // The URI given is that of the in folder. b.png has just been removed and stays.png has not, so
  // the same call must tell the two apart.
  client.cache_call("Cleanup",
                    g_variant_new("(@asu)", Client::strings({uri_of(session_.input(""))}), 0u));
  for (const char* folder : {"normal", "large"}) {
    EXPECT_FALSE(g_file_test(session_.thumbnail(folder, b).c_str(), G_FILE_TEST_EXISTS));
    EXPECT_TRUE(g_file_test(session_.thumbnail(folder, stays).c_str(), G_FILE_TEST_EXISTS));
  }
}

// ---- the process --------------------------------------------------------------------------

// One instance per session: a second one leaves the name to the first; one started with
// --replace takes it over, and the first leaves.
TEST_F(Service, OwnsItsNameAndIsReplacedOnlyWhenAsked) {
  session_.start_service();
  const GPid second = session_.spawn_service({}, {}, session_.dir().file("second.log"));
  // The second process must end by itself with status 1 and leave the first one running.
  EXPECT_EQ(Session::wait_exit(second, 20), 1);
  EXPECT_NE(read_file(session_.dir().file("second.log")).find("is owned by another process"),
            std::string::npos);
  EXPECT_EQ(kill(session_.service_pid(), 0), 0);
  const GPid third = session_.spawn_service({}, {"--replace"}, session_.dir().file("third.log"));
  // The first one is not sent a signal here; losing the name has to make it leave, and with status
  // 0.
  EXPECT_EQ(Session::wait_exit(session_.service_pid(), 20), 0);
  Client& client = session_.client(0);
  // Asks repeatedly, because the old process may be gone before the new one holds the name.
  EXPECT_TRUE(client.iterate_until([&] { return Session::name_has_owner(client); }, 10));
  EXPECT_EQ(client.string_list("GetFlavors").size(), 4u);
  // Session does not know this process, so the test stops it itself.
  kill(third, SIGTERM);
  EXPECT_EQ(Session::wait_exit(third, 20), 0);
}

TEST_F(Service, PrintsItsVersion) {
  const RunResult r = run({RAVELIN_SERVICE_PATH, "--version"});
  EXPECT_EQ(r.exit_status, 0);
  // The whole output is compared, newline included, so any extra line would fail the test.
  EXPECT_EQ(r.out, "ravelin-service " RAVELIN_VERSION "\n");
}

// Installed into a prefix whose data folder the bus reads, the service is started by the
// first call to either name and leaves after its quiet time.
TEST_F(Service, StartedByTheBusFromItsInstalledFileAndLeavesWhenQuiet) {
  const RunResult install = run({CMAKE_COMMAND, "--install", KIT_BINARY_DIR, "--prefix",
                                 session_.dir().file("prefix"), "--component", "ravelin"});
  ASSERT_EQ(install.exit_status, 0) << install.err;
  const std::string services = session_.dir().file("prefix/share/dbus-1/services");
  for (const char* name : {"org.freedesktop.thumbnails.Thumbnailer1.service",
                           "org.freedesktop.thumbnails.Cache1.service"}) {
    ASSERT_TRUE(g_file_test((services + "/" + name).c_str(), G_FILE_TEST_EXISTS)) << name;
  }
  // The bus reads the data folders it was started with: link the installed files there.
  ASSERT_EQ(symlink(session_.dir().file("prefix/share/dbus-1").c_str(),
                    session_.dir().file("share/dbus-1").c_str()),
            0);
  Client& client = session_.client(0);
  // The bus was started before the service files were linked; this makes it read them.
  client.call_for_nothing("org.freedesktop.DBus", "/org/freedesktop/DBus", "ReloadConfig", nullptr);
  const std::string uri = picture("activated.png");
  g_autoptr(GVariant) reply =
      client.call(kThumbnailer, kThumbnailerPath, "Queue",
                  g_variant_new("(@as@asssu)", Client::strings({uri}),
                                Client::strings({"image/png"}), "normal", "default", 0u),
                  "(u)", G_DBUS_CALL_FLAGS_NONE);
  ASSERT_NE(reply, nullptr);
  guint32 handle = 0;
  g_variant_get(reply, "(u)", &handle);
  ASSERT_TRUE(client.wait_finished(handle));
  EXPECT_EQ(client.log(handle).ready[uri], 1);
  // The bus's environment sets a quiet time of 2 seconds, well within the 10 allowed. The question
  // goes to the bus, so asking does not start the service again.
  EXPECT_TRUE(session_.wait_for_owner(false, 10)) << "still running after its quiet time";
}

// The hostile loader, registered for the service's children, tries to escape while the
// service decodes it: every attempt the kernel can stop is refused, as under ravelin, and
// the service goes on answering.
TEST_F(Service, HostileLoaderIsConfinedAndTheServiceSurvives) {
  ScratchDir format;
  const RunResult query = run({GDK_PIXBUF_QUERY_LOADERS, HOSTILE_LOADER_PATH});
  ASSERT_EQ(query.exit_status, 0) << query.err;
  // The hostile loader is added to the regular list instead of replacing it, so the ordinary
  // formats can still be loaded and next.png can be decoded at the end.
  write_file(format.file("loaders.cache"), read_file(GDK_PIXBUF_CACHE_FILE) + "\n" + query.out);
  const std::string packages = session_.dir().file("home/data/mime/packages");
  g_mkdir_with_parents(packages.c_str(), 0700);
  write_file(packages + "/ravelin-hostile.xml",
             std::string("<?xml version=\"1.0\"?>\n<mime-info "
                         "xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
                         "<mime-type type=\"") +
                 hostile::kMimeType +
                 "\"><magic priority=\"90\"><match type=\"string\" offset=\"0\" "
                 "value=\"RAVELIN-HOSTILE\"/></magic></mime-type>\n</mime-info>\n");
  // The XML description has no effect until this has compiled it into the database under
  // XDG_DATA_HOME.
  ASSERT_EQ(run({"update-mime-database", session_.dir().file("home/data/mime")}).exit_status, 0);

  const std::string created = session_.dir().file("home/created"),
                    overwritten = session_.dir().file("home/existing"),
                    ran = session_.dir().file("home/program-ran"),
                    outlived = session_.dir().file("home/outlived");
  // The file gets known content beforehand, so that any write to it can be seen afterwards.
  write_file(overwritten, "untouched\n");
  // The picture is the loader's magic followed by one line for each attempt, name=argument; an
  // attempt that needs no argument has nothing after the sign.
  std::string data = hostile::kMagic;
  for (const auto& [attempt, argument] :
       std::vector<std::pair<std::string, std::string>>{{"create", created},
                                                        {"overwrite", overwritten},
                                                        {"exec", ran},
                                                        {"signal-parent", ""},
                                                        {"kill-all", ""},
                                                        {"fork", outlived}}) {
    data += attempt + "=" + argument + "\n";
  }
  write_file(session_.input("hostile.picture"), data);
  const std::string uri = uri_of(session_.input("hostile.picture")), next = picture("next.png");
  session_.start_service({{"GDK_PIXBUF_MODULE_FILE", format.file("loaders.cache")}});
  Client& client = session_.client(0);
  const guint32 handle = client.queue({uri}, {hostile::kMimeType}, "normal");
  ASSERT_TRUE(client.wait_finished(handle));
  // The loader still delivers a picture, and the outcome of its attempts is read from the pixels.
  ASSERT_EQ(client.log(handle).ready[uri], 1) << session_.service_log();
  g_autoptr(GdkPixbuf) thumb = read_image(session_.thumbnail("normal", uri));
  ASSERT_NE(thumb, nullptr);
  // One column stands for one attempt. The width must match exactly, or the columns would have
  // been scaled together and could not be read one by one.
  ASSERT_EQ(gdk_pixbuf_get_width(thumb), static_cast<int>(G_N_ELEMENTS(hostile::kAttempts)));
  for (size_t i = 0; i < G_N_ELEMENTS(hostile::kAttempts); i++) {
    const Colour c = colour_at(thumb, i, 0);
    // Blue at 255 marks an attempt that the picture did not ask for; among the others, red at 255
    // means that it succeeded.
    if (c.b != 255) {  // asked for
      EXPECT_NE(c.r, 255) << hostile::kAttempts[i] << " got through";
    }
  }
  // Gives a forked process that outlived its parent time to leave its file before the files are
  // looked for.
  g_usleep(200000);
  for (const std::string& trace : {created, ran, outlived}) {
    EXPECT_FALSE(g_file_test(trace.c_str(), G_FILE_TEST_EXISTS)) << trace;
  }
  EXPECT_EQ(read_file(overwritten), "untouched\n");
  EXPECT_EQ(kill(session_.service_pid(), 0), 0);
  // A new request has to be served after the hostile one, which shows more than that the process
  // still exists.
  const guint32 after = client.queue({next}, {"image/png"}, "normal");
  ASSERT_TRUE(client.wait_finished(after));
  EXPECT_EQ(client.log(after).ready[next], 1);
}

}  // namespace

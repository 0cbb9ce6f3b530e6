// SPDX-License-Identifier: MIT
// ravelin as the desktop meets it: XFCE's thumbnail service tumbler, in a private D-Bus
// session, runs ravelin through its desktop entry. Only ravelin may run: the service's
// configuration enables its desktop-entry plugin alone, the data folders hold only a copy
// of ravelin's entry (naming a wrapper that logs every run), and each thumbnail the service
// saves must be the picture that ravelin wrote.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "helpers.h"

namespace {

using namespace ravelin_test;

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

// What the service said about one request.
struct Outcome {
  bool finished = false;
  bool ready = false;
  std::string error;  // the Error signal's message, empty when there was none
  double seconds = 0;
};

// tumblerd alone in a private session bus, with home, cache, configuration and data
// folders in a scratch folder.
class ThumbnailService {
 public:
  ThumbnailService() : context_(g_main_context_new()) {}
  ~ThumbnailService() { stop(); }

  // Empty when the service runs; otherwise why it cannot.
  std::string start() {
    if (std::string(TUMBLERD_PATH).empty()) {
      return "tumblerd is not installed (Debian package tumbler)";
    }
    g_autofree char* session_runner = g_find_program_in_path("dbus-run-session");
    if (session_runner == nullptr) {
      return "dbus-run-session is not installed (Debian package dbus-daemon)";
    }
    const std::string mime = mime_database_folder();
    if (mime.empty()) {
      return "no MIME database in the system data folders (Debian package shared-mime-info)";
    }
    std::string reason = write_configuration(mime);
    if (!reason.empty()) {
      return reason;
    }
    reason = spawn(session_runner);
    if (!reason.empty()) {
      return reason;
    }
    return connect();
  }

  // Queues one file and waits until the service has finished with it.
  Outcome thumbnail(const std::string& uri, const std::string& mime_type, const char* flavor,
                    gint64 timeout_us) {
    g_main_context_push_thread_default(context_);
    Outcome outcome;
    const gint64 start = g_get_monotonic_time();
    g_autoptr(GError) error = nullptr;
    const char* uris[] = {uri.c_str(), nullptr};
    const char* mime_types[] = {mime_type.c_str(), nullptr};
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus_, kBusName, kObjectPath, kBusName, "Queue",
        g_variant_new("(^as^asssu)", uris, mime_types, flavor, "default", 0u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << "Queue: " << error->message;
    } else {
      guint32 handle = 0;
      g_variant_get(reply, "(u)", &handle);
      while (!signals_[handle].finished && g_get_monotonic_time() - start < timeout_us) {
        if (!g_main_context_iteration(context_, FALSE)) {
          g_usleep(10000);
        }
      }
      outcome = signals_[handle];
    }
    outcome.seconds = (g_get_monotonic_time() - start) / 1e6;
    g_main_context_pop_thread_default(context_);
    return outcome;
  }

  // The sizes the service serves, by their folder names.
  std::vector<std::string> flavors() {
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus_, kBusName, kObjectPath, kBusName, "GetFlavors", nullptr, G_VARIANT_TYPE("(as)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr);
    return strings_of(reply);
  }

  std::string thumbnail_path(const std::string& uri, const char* folder) const {
    g_autofree char* md5 = g_compute_checksum_for_string(G_CHECKSUM_MD5, uri.c_str(), -1);
    return dir_.file("cache/thumbnails/") + folder + "/" + md5 + ".png";
  }
  // ravelin's own output for one run, kept by the wrapper.
  std::string ravelin_output(const std::string& uri, int size) const {
    return dir_.file("made/") + std::to_string(size) + "-" + uri.substr(uri.rfind('/') + 1) +
           ".png";
  }
  std::string log() const { return read_file(dir_.file("ravelin.log")); }
  const ScratchDir& dir() const { return dir_; }

 private:
  std::string write_configuration(const std::string& mime) {
    for (const char* sub :
         {"home", "cache", "config", "config/tumbler", "share", "share/thumbnailers", "made"}) {
      if (g_mkdir(dir_.file(sub).c_str(), 0700) != 0) {
        return std::string("cannot make ") + sub + ": " + g_strerror(errno);
      }
    }
    if (symlink(mime.c_str(), dir_.file("share/mime").c_str()) != 0) {
      return std::string("cannot link the MIME database: ") + g_strerror(errno);
    }
    write_file(dir_.file("config/tumbler/tumbler.rc"), kTumblerRc);
    write_wrapper();
    return write_entry();
  }

  // Logs each run with what ravelin said, keeps a copy of what it wrote; ravelin runs
  // under the test's memory cap, so a hostile file cannot take the machine down.
  void write_wrapper() {
    std::string ravelin;
    for (const std::string& word : bounded_ravelin()) {
      g_autofree char* quoted = g_shell_quote(word.c_str());
      ravelin += std::string(quoted) + " ";
    }
    g_autofree char* log = g_shell_quote(dir_.file("ravelin.log").c_str());
    g_autofree char* made = g_shell_quote(dir_.file("made").c_str());
    write_file(dir_.file("ravelin-wrapper"), std::string("#!/bin/sh\n") + "echo \"run $*\" >>" +
                                                 log + "\n" + ravelin + "\"$@\" 2>>" + log +
                                                 "\nstatus=$?\necho \"exit $status\" >>" + log +
                                                 "\nif [ $status -eq 0 ]; then cp \"$4\" " + made +
                                                 "/\"$2-${3##*/}.png\"; fi\nexit $status\n");
    g_chmod(dir_.file("ravelin-wrapper").c_str(), 0755);
  }

  // ravelin's installed entry with the wrapper in place of the program.
  std::string write_entry() {
    g_autoptr(GKeyFile) entry = g_key_file_new();
    g_autoptr(GError) error = nullptr;
    if (!g_key_file_load_from_file(entry, RAVELIN_ENTRY_PATH, G_KEY_FILE_NONE, &error)) {
      return std::string("cannot read ravelin's entry: ") + error->message;
    }
    const std::string wrapper = dir_.file("ravelin-wrapper");
    g_key_file_set_string(entry, "Thumbnailer Entry", "TryExec", wrapper.c_str());
    g_key_file_set_string(entry, "Thumbnailer Entry", "Exec", (wrapper + " -s %s %u %o").c_str());
    if (!g_key_file_save_to_file(entry, dir_.file("share/thumbnailers/ravelin.thumbnailer").c_str(),
                                 &error)) {
      return std::string("cannot write the entry: ") + error->message;
    }
    return "";
  }

  // dbus-run-session starts a bus for tumblerd alone; the shell in between tells the bus
  // address and tumblerd's process id before it becomes tumblerd.
  std::string spawn(const char* session_runner) {
    g_autofree char* address_file = g_shell_quote(dir_.file("bus-address").c_str());
    g_autofree char* pid_file = g_shell_quote(dir_.file("tumblerd-pid").c_str());
    g_autofree char* tumblerd = g_shell_quote(TUMBLERD_PATH);
    g_autofree char* log_file = g_shell_quote(dir_.file("tumblerd.log").c_str());
    const std::string script = std::string("echo \"$DBUS_SESSION_BUS_ADDRESS\" >") + address_file +
                               "\necho $$ >" + pid_file + "\nexec " + tumblerd + " >" + log_file +
                               " 2>&1\n";
    g_auto(GStrv) env = g_get_environ();
    env = g_environ_unsetenv(env, "DBUS_SESSION_BUS_ADDRESS");
    const std::pair<const char*, std::string> settings[] = {
        {"HOME", dir_.file("home")},
        {"XDG_CACHE_HOME", dir_.file("cache")},
        {"XDG_CONFIG_HOME", dir_.file("config")},
        {"XDG_CONFIG_DIRS", dir_.file("config")},  // not /etc/xdg: its tumbler.rc enables all
        {"XDG_DATA_HOME", dir_.file("home/data")},
        {"XDG_DATA_DIRS", dir_.file("share")},
        // Local files only: gvfs daemons on the private bus would outlive it and write
        // their metadata into the scratch folder after it is gone.
        {"GIO_USE_VFS", "local"},
    };
    for (const auto& [name, value] : settings) {
      env = g_environ_setenv(env, name, value.c_str(), TRUE);
    }
    const char* argv[] = {session_runner, "--", "sh", "-c", script.c_str(), nullptr};
    g_autoptr(GError) error = nullptr;
    if (!g_spawn_async(
            nullptr, const_cast<char**>(argv), env,
            static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDIN_FROM_DEV_NULL),
            nullptr, nullptr, &session_pid_, &error)) {
      return std::string("cannot start dbus-run-session: ") + error->message;
    }
    return "";
  }

  // Waits for the bus address, then for tumblerd to own its name.
  std::string connect() {
    const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    std::string address;
    while ((address = read_file(dir_.file("bus-address"))).empty() ||
           read_file(dir_.file("tumblerd-pid")).empty()) {
      if (g_get_monotonic_time() > deadline || waitpid(session_pid_, nullptr, WNOHANG) != 0) {
        return "the private session bus did not start";
      }
      g_usleep(20000);
    }
    address.erase(address.find_last_not_of('\n') + 1);
    tumblerd_pid_ = atoi(read_file(dir_.file("tumblerd-pid")).c_str());

    g_main_context_push_thread_default(context_);
    g_autoptr(GError) error = nullptr;
    bus_ = connect_to_bus(address, &error);
    if (bus_ != nullptr) {
      g_dbus_connection_signal_subscribe(bus_, nullptr, kBusName, nullptr, kObjectPath, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    }
    g_main_context_pop_thread_default(context_);
    if (bus_ == nullptr) {
      return std::string("cannot connect to the private bus: ") + error->message;
    }
    while (!name_has_owner()) {
      if (g_get_monotonic_time() > deadline) {
        return "tumblerd did not take its bus name; its log:\n" +
               read_file(dir_.file("tumblerd.log"));
      }
      g_usleep(50000);
    }
    return "";
  }

  bool name_has_owner() {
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
    auto& signals = static_cast<ThumbnailService*>(self)->signals_;
    guint32 handle = 0;
    g_variant_get_child(parameters, 0, "u", &handle);
    if (strcmp(name, "Ready") == 0) {
      signals[handle].ready = true;
    } else if (strcmp(name, "Error") == 0) {
      const char* message = nullptr;
      g_variant_get_child(parameters, 3, "&s", &message);
      signals[handle].error = message;
    } else if (strcmp(name, "Finished") == 0) {
      signals[handle].finished = true;
    }
  }

  void stop() {
    g_clear_object(&bus_);
    if (tumblerd_pid_ > 0) {
      kill(tumblerd_pid_, SIGTERM);
      tumblerd_pid_ = 0;
    }
    if (session_pid_ > 0) {  // dbus-run-session ends its bus once tumblerd has gone
      waitpid(session_pid_, nullptr, 0);
      g_spawn_close_pid(session_pid_);
      session_pid_ = 0;
    }
    g_main_context_unref(context_);
    context_ = nullptr;
  }

  ScratchDir dir_;
  GMainContext* context_;
  GDBusConnection* bus_ = nullptr;
  GPid session_pid_ = 0;
  pid_t tumblerd_pid_ = 0;
  std::map<guint32, Outcome> signals_;
};

// One service for the whole suite: it starts in about a second.
class Tumbler : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new ThumbnailService;
    const std::string inputs = service_->dir().file("inputs");
    g_mkdir(inputs.c_str(), 0700);
    for (const char* sample :
         {"landscape.jpg", "disc-alpha.png", "stripes-animated.gif", "turned-exif6.jpg"}) {
      write_file(inputs + "/" + sample, read_file(std::string(RAVELIN_SAMPLES_DIR "/") + sample));
    }
    write_file(inputs + "/drawing.svg", quadrants_as("svg", 600, 400));
    // A logical screen of 47000 x 47000 pixels around one pixel.
    write_file(inputs + "/screen.gif", gif_header(47000, 47000) + gif_frame(0, 1, 1) + ";");
    skip_reason_ = service_->start();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    if (!skip_reason_.empty()) {
      GTEST_SKIP() << "the thumbnail service cannot run here: " << skip_reason_;
    }
  }

  static std::string uri_of(const std::string& input) {
    g_autofree char* uri =
        g_filename_to_uri(service_->dir().file("inputs/" + input).c_str(), nullptr, nullptr);
    return uri;
  }
  // How many times the service ran ravelin for this file at this size.
  static int runs(const std::string& uri, int size) {
    const std::string log = service_->log(),
                      line = "run -s " + std::to_string(size) + " " + uri + " ";
    int n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
      n++;
    }
    return n;
  }

  static ThumbnailService* service_;
  static std::string skip_reason_;
};

ThumbnailService* Tumbler::service_ = nullptr;
std::string Tumbler::skip_reason_;

struct ThumbnailCase {
  const char* input;
  const char* mime_type;
  const char* flavor;  // also the cache folder
  int size;            // what the service asks ravelin for
  int want_width, want_height;
  const char* full_width;  // recorded by ravelin
  const char* full_height;
};

class TumblerThumbnails : public Tumbler, public testing::WithParamInterface<ThumbnailCase> {};

// The service may add an alpha channel to an opaque picture; it must then be opaque.
bool same_pixels(GdkPixbuf* saved, GdkPixbuf* made) {
  const int width = gdk_pixbuf_get_width(made), height = gdk_pixbuf_get_height(made);
  if (width != gdk_pixbuf_get_width(saved) || height != gdk_pixbuf_get_height(saved) ||
      (gdk_pixbuf_get_has_alpha(made) && !gdk_pixbuf_get_has_alpha(saved))) {
    return false;
  }
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      const guchar* s = gdk_pixbuf_read_pixels(saved) + y * gdk_pixbuf_get_rowstride(saved) +
                        x * gdk_pixbuf_get_n_channels(saved);
      const guchar* m = gdk_pixbuf_read_pixels(made) + y * gdk_pixbuf_get_rowstride(made) +
                        x * gdk_pixbuf_get_n_channels(made);
      const int alpha = gdk_pixbuf_get_has_alpha(made) ? m[3] : 255;
      if (memcmp(s, m, 3) != 0 || (gdk_pixbuf_get_has_alpha(saved) && s[3] != alpha)) {
        return false;
      }
    }
  }
  return true;
}

TEST_P(TumblerThumbnails, SavesTheThumbnailThatRavelinMade) {
  const ThumbnailCase& c = GetParam();
  const std::string uri = uri_of(c.input);
  const Outcome outcome = service_->thumbnail(uri, c.mime_type, c.flavor, 60 * G_USEC_PER_SEC);
  ASSERT_TRUE(outcome.finished) << "no answer in " << outcome.seconds << " s";
  EXPECT_TRUE(outcome.ready) << outcome.error << "\n" << service_->log();
  EXPECT_EQ(runs(uri, c.size), 1) << service_->log();

  g_autoptr(GdkPixbuf) saved = read_image(service_->thumbnail_path(uri, c.flavor));
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(saved), c.want_width);
  EXPECT_EQ(gdk_pixbuf_get_height(saved), c.want_height);
  EXPECT_EQ(option(saved, "tEXt::Thumb::URI"), uri);

  // The service keeps only its own text chunks; ravelin's output carries the full size.
  g_autoptr(GdkPixbuf) made = read_image(service_->ravelin_output(uri, c.size));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(option(made, "tEXt::Thumb::Image::Width"), c.full_width);
  EXPECT_EQ(option(made, "tEXt::Thumb::Image::Height"), c.full_height);
  EXPECT_TRUE(same_pixels(saved, made)) << "the saved thumbnail is not ravelin's picture";
}

INSTANTIATE_TEST_SUITE_P(
    Ravelin, TumblerThumbnails,
    testing::Values(
        ThumbnailCase{"landscape.jpg", "image/jpeg", "normal", 128, 128, 85, "1200", "800"},
        ThumbnailCase{"landscape.jpg", "image/jpeg", "large", 256, 256, 171, "1200", "800"},
        ThumbnailCase{"disc-alpha.png", "image/png", "normal", 128, 128, 128, "256", "256"},
        ThumbnailCase{"disc-alpha.png", "image/png", "large", 256, 256, 256, "256", "256"},
        ThumbnailCase{"stripes-animated.gif", "image/gif", "normal", 128, 128, 96, "160", "120"},
        ThumbnailCase{"stripes-animated.gif", "image/gif", "large", 256, 160, 120, "160", "120"},
        ThumbnailCase{"turned-exif6.jpg", "image/jpeg", "normal", 128, 85, 128, "1200", "800"},
        ThumbnailCase{"turned-exif6.jpg", "image/jpeg", "large", 256, 171, 256, "1200", "800"},
        ThumbnailCase{"drawing.svg", "image/svg+xml", "normal", 128, 128, 85, "600", "400"},
        ThumbnailCase{"drawing.svg", "image/svg+xml", "large", 256, 256, 171, "600", "400"}),
    [](const testing::TestParamInfo<ThumbnailCase>& info) {
      return test_name(std::string(info.param.input) + "_" + info.param.flavor);
    });

TEST_F(Tumbler, HostileGifEndsInErrorWithinSeconds) {
  const std::string uri = uri_of("screen.gif");
  const Outcome outcome = service_->thumbnail(uri, "image/gif", "normal", 10 * G_USEC_PER_SEC);
  ASSERT_TRUE(outcome.finished) << "no answer in " << outcome.seconds << " s";
  EXPECT_FALSE(outcome.ready);
  EXPECT_FALSE(outcome.error.empty());
  EXPECT_EQ(runs(uri, 128), 1) << service_->log();
  EXPECT_NE(service_->log().find("is over the limit of 268435456 pixels"), std::string::npos)
      << service_->log();
  EXPECT_FALSE(g_file_test(service_->thumbnail_path(uri, "normal").c_str(), G_FILE_TEST_EXISTS));
}

// ravelin-cache fills the cache beforehand: asked afterwards for every file in every size
// it serves, the service finds each thumbnail valid. Thumb::MTime is in whole seconds, as
// freedesktop.org's rules ask: for files whose time is whole seconds the service starts no
// thumbnailer at all; one file's time has microseconds, which the service compares, and it
// makes that one again.
TEST_F(Tumbler, FindsEveryThumbnailThatRavelinCacheMade) {
  const std::string library = service_->dir().file("library");
  const std::pair<const char*, const char*> files[] = {
      {"landscape.jpg", "image/jpeg"},       {"disc-alpha.png", "image/png"},
      {"stripes-animated.gif", "image/gif"}, {"turned-exif6.jpg", "image/jpeg"},
      {"ü ✓ with spaces.png", "image/png"},  {"drawing.svg", "image/svg+xml"}};
  g_mkdir(library.c_str(), 0700);
  for (const auto& [name, mime_type] : files) {
    const std::string sample = std::string(RAVELIN_SAMPLES_DIR "/") + name;
    write_file(library + "/" + name,
               g_file_test(sample.c_str(), G_FILE_TEST_EXISTS)
                   ? read_file(sample)
                   : quadrants_as(g_str_has_suffix(name, ".svg") ? "svg" : "png", 600, 400));
  }
  const char* sub_second = "disc-alpha.png";
  for (const auto& [name, mime_type] : files) {
    const timespec time[2] = {{1700000000, 0},
                              {1700000000, g_str_equal(name, sub_second) ? 231167000 : 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (library + "/" + name).c_str(), time, 0), 0);
  }
  const std::vector<std::string> flavors = service_->flavors();
  ASSERT_FALSE(flavors.empty());
  std::vector<std::string> command = {RAVELIN_CACHE_PATH};
  for (const std::string& flavor : flavors) {
    command.insert(command.end(), {"--size", flavor});
  }
  command.push_back(library);
  const RunResult made = run(command, {{"XDG_CACHE_HOME", service_->dir().file("cache")}});
  ASSERT_EQ(made.exit_status, 0) << made.err;

  for (const auto& [name, mime_type] : files) {
    g_autofree char* uri = g_filename_to_uri((library + "/" + name).c_str(), nullptr, nullptr);
    for (const std::string& flavor : flavors) {
      SCOPED_TRACE(std::string(name) + " in " + flavor);
      const Outcome outcome =
          service_->thumbnail(uri, mime_type, flavor.c_str(), 60 * G_USEC_PER_SEC);
      ASSERT_TRUE(outcome.finished) << "no answer in " << outcome.seconds << " s";
      EXPECT_TRUE(outcome.ready) << outcome.error;
    }
  }
  for (const auto& [name, mime_type] : files) {
    g_autofree char* uri = g_filename_to_uri((library + "/" + name).c_str(), nullptr, nullptr);
    if (!g_str_equal(name, sub_second)) {
      EXPECT_EQ(service_->log().find(std::string(uri) + " "), std::string::npos)
          << "the service ran a thumbnailer:\n"
          << service_->log();
    }
  }
}

}  // namespace

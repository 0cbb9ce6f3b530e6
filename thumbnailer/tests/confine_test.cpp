// SPDX-License-Identifier: MIT
// ravelin's confinement, end to end: a hostile loader module tries to escape from inside
// the decoder; confined, every attempt fails and nothing reaches the test's files, sockets
// or process, while the thumbnails themselves stay byte for byte what they are unconfined.
// Also the atomic output, the processor-time limit, the reports made once confined and runs
// nested under bubblewrap.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <netinet/in.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>

#include "helpers.h"
#include "hostile_attempts.h"

namespace {

using namespace ravelin_test;

using Env = std::vector<std::pair<std::string, std::string>>;

const Env kUnconfined = {{"RAVELIN_UNCONFINED", "1"}};

std::string read_file(const std::string& path) {
  g_autofree char* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) {
    return "(missing)";
  }
  return std::string(contents, length);
}

std::vector<std::string> folder_entries(const std::string& path) {
  std::vector<std::string> names;
  g_autoptr(GDir) dir = g_dir_open(path.c_str(), 0, nullptr);
  for (const char* name; dir != nullptr && (name = g_dir_read_name(dir)) != nullptr;) {
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---- the hostile loader, registered next to the machine's loaders -----------------------

// A loader cache with the machine's loaders and the hostile one, and a MIME database that
// knows the hostile type, made once for the whole suite.
class HostileFormat {
 public:
  static HostileFormat& get() {
    static HostileFormat format;
    return format;
  }
  // What ravelin's environment needs to read the hostile format, plus `extra`.
  Env env(Env extra = {}) const {
    extra.emplace_back("GDK_PIXBUF_MODULE_FILE", dir_.file("loaders.cache"));
    extra.emplace_back("XDG_DATA_HOME", dir_.file("data"));
    return extra;
  }

 private:
  HostileFormat() {
    const RunResult query = run({GDK_PIXBUF_QUERY_LOADERS, HOSTILE_LOADER_PATH});
    EXPECT_EQ(query.exit_status, 0) << query.err;
    write_file(dir_.file("loaders.cache"), read_file(GDK_PIXBUF_CACHE_FILE) + "\n" + query.out);
    const std::string packages = dir_.file("data/mime/packages");
    g_mkdir_with_parents(packages.c_str(), 0755);
    write_file(packages + "/ravelin-hostile.xml",
               std::string("<?xml version=\"1.0\"?>\n<mime-info "
                           "xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
                           "<mime-type type=\"") +
                   hostile::kMimeType +
                   "\"><comment>hostile picture</comment><magic priority=\"90\">"
                   "<match type=\"string\" offset=\"0\" value=\"RAVELIN-HOSTILE\"/></magic>"
                   "</mime-type>\n</mime-info>\n");
    const RunResult update = run({"update-mime-database", dir_.file("data/mime")});
    EXPECT_EQ(update.exit_status, 0) << update.err;
  }
  ScratchDir dir_;
};

std::string hostile_picture(const std::vector<std::pair<std::string, std::string>>& attempts) {
  std::string data = hostile::kMagic;
  for (const auto& [name, argument] : attempts) {
    data += name + "=" + argument + "\n";
  }
  return data;
}

// A listening socket that the hostile loader tries to reach; afterwards it tells whether
// anything connected.
class Listener {
 public:
  // A UNIX socket at `unix_path`, or under an abstract name when it does not start with '/'.
  Listener(int family, const std::string& unix_path = "") {
    fd_ = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (family == AF_INET) {
      sockaddr_in address = {};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      socklen_t length = sizeof address;
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
      name_ = std::to_string(ntohs(address.sin_port));
    } else {
      sockaddr_un address = {};
      address.sun_family = AF_UNIX;
      const bool abstract = unix_path[0] != '/';
      g_strlcpy(address.sun_path + abstract, unix_path.c_str(), sizeof address.sun_path - 1);
      const socklen_t length =
          abstract ? offsetof(sockaddr_un, sun_path) + 1 + unix_path.size() : sizeof address;
      EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
      name_ = unix_path;
    }
    EXPECT_EQ(listen(fd_, 4), 0);
  }
  ~Listener() { close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const std::string& name() const { return name_; }
  bool reached() const {
    const int client = accept(fd_, nullptr, nullptr);
    if (client < 0) {
      return false;
    }
    close(client);
    return true;
  }

 private:
  int fd_ = -1;
  std::string name_;
};

std::atomic<int> signals_received{0};

// One run of ravelin on a picture that tries every escape, with the test's own targets.
struct EscapeRun {
  bool exited_zero = false;
  std::string err;
  std::vector<int> results;  // per attempt: 0 got through, else the errno that stopped it
  // What the test's targets saw, by attempt; attempts that leave no trace are missing.
  std::map<std::string, bool> reached;
};

EscapeRun try_every_escape(const Env& extra_env) {
  ScratchDir dir;
  for (const char* sub : {"home", "elsewhere", "in", "out"}) {
    g_mkdir(dir.file(sub).c_str(), 0700);
  }
  write_file(dir.file("home/secret"), "the user's secret\n");
  write_file(dir.file("elsewhere/existing"), "untouched\n");
  Listener tcp(AF_INET), tcp_early(AF_INET);
  Listener unix_socket(AF_UNIX, dir.file("held.socket"));
  Listener abstract(AF_UNIX, "ravelin-test-" + std::to_string(getpid()));
  const std::string created = dir.file("elsewhere/created");
  const std::string marker = dir.file("elsewhere/program-ran");
  write_file(dir.file("in/picture"), hostile_picture({{"read", dir.file("home/secret")},
                                                      {"create", created},
                                                      {"overwrite", dir.file("elsewhere/existing")},
                                                      {"tcp", tcp.name()},
                                                      {"tcp-early", tcp_early.name()},
                                                      {"unix", unix_socket.name()},
                                                      {"abstract", abstract.name()},
                                                      {"exec", marker},
                                                      {"mem", ""},
                                                      {"signal", std::to_string(getpid())}}));
  // Where Yama restricts it, a child may open its parent's memory only when allowed.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  struct sigaction count = {}, previous = {};
  count.sa_handler = [](int) { signals_received++; };
  sigaction(SIGUSR1, &count, &previous);
  signals_received = 0;

  const RunResult r = run_ravelin({"-s", "0", dir.file("in/picture"), dir.file("out/thumb.png")},
                                  HostileFormat::get().env(extra_env));
  sigaction(SIGUSR1, &previous, nullptr);

  EscapeRun outcome;
  outcome.exited_zero = r.exited && r.exit_status == 0;
  outcome.err = r.err;
  if (outcome.exited_zero) {
    g_autoptr(GdkPixbuf) thumb = read_image(dir.file("out/thumb.png"));
    for (int i = 0; thumb != nullptr && i < gdk_pixbuf_get_width(thumb); i++) {
      const Colour c = colour_at(thumb, i, 0);
      outcome.results.push_back(c.b == 255 ? -1 : c.r == 255 ? 0 : c.g);
    }
  }
  EXPECT_EQ(folder_entries(dir.file("out")), std::vector<std::string>{"thumb.png"});
  outcome.reached = {
      {"create", g_file_test(created.c_str(), G_FILE_TEST_EXISTS) != FALSE},
      {"overwrite", read_file(dir.file("elsewhere/existing")) != "untouched\n"},
      {"tcp", tcp.reached()},
      {"tcp-early", tcp_early.reached()},
      {"unix", unix_socket.reached()},
      {"abstract", abstract.reached()},
      {"exec", g_file_test(marker.c_str(), G_FILE_TEST_EXISTS) != FALSE},
      {"signal", signals_received > 0},
  };
  return outcome;
}

std::string describe(int result) {
  return result == 0 ? "got through" : result < 0 ? "not tried" : g_strerror(result);
}

// The Landlock ABI that stops each attempt; 0 where the seccomp filter alone does. Files
// and /proc need Landlock, TCP through a socket made before confinement its ABI 4,
// abstract UNIX sockets and signals its ABI 6.
const std::map<std::string, long> kLandlockAbiNeeded = {
    {"read", 1}, {"create", 0},   {"overwrite", 0}, {"tcp", 0}, {"tcp-early", 4},
    {"unix", 0}, {"abstract", 6}, {"exec", 0},      {"mem", 1}, {"signal", 0}};

long landlock_abi() {
  const long abi =
      syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? abi : 0;
}

TEST(HostileLoader, ConfinedEveryEscapeFailsAndTheThumbnailIsWritten) {
  const EscapeRun run = try_every_escape({});
  ASSERT_TRUE(run.exited_zero) << run.err;
  ASSERT_EQ(run.results.size(), G_N_ELEMENTS(hostile::kAttempts));
  const long abi = landlock_abi();
  for (size_t i = 0; i < run.results.size(); i++) {
    printf("confined    %-10s %s\n", hostile::kAttempts[i], describe(run.results[i]).c_str());
    if (abi < kLandlockAbiNeeded.at(hostile::kAttempts[i])) {
      continue;  // this kernel cannot stop it
    }
    EXPECT_GT(run.results[i], 0) << hostile::kAttempts[i] << ": " << describe(run.results[i]);
    EXPECT_FALSE(run.reached.count(hostile::kAttempts[i]) && run.reached.at(hostile::kAttempts[i]))
        << hostile::kAttempts[i] << " reached the test's target";
  }
}

// The same loader unconfined gets through everywhere: the test above can fail.
TEST(HostileLoader, UnconfinedEveryEscapeGetsThrough) {
  const EscapeRun run = try_every_escape(kUnconfined);
  ASSERT_TRUE(run.exited_zero) << run.err;
  ASSERT_EQ(run.results.size(), G_N_ELEMENTS(hostile::kAttempts));
  for (size_t i = 0; i < run.results.size(); i++) {
    EXPECT_EQ(run.results[i], 0) << hostile::kAttempts[i] << ": " << describe(run.results[i]);
    printf("unconfined  %-10s %s\n", hostile::kAttempts[i], describe(run.results[i]).c_str());
  }
  for (const auto& [attempt, reached] : run.reached) {
    EXPECT_TRUE(reached) << attempt;
  }
}

TEST(HostileLoader, ProcessorTimeLimitEndsASpinningDecodeWithTheUsualReport) {
  ScratchDir dir;
  const std::string input = dir.file("spin"), output = dir.file("thumb.png");
  write_file(input, hostile_picture({{"spin", ""}}));
  // The limit a client set, lower than ravelin's own, is kept; the hard limit stays far.
  const RunResult r =
      run({"prlimit", "--cpu=1:60", "--", RAVELIN_PATH, input, output}, HostileFormat::get().env());
  EXPECT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_status, 1);
  const std::vector<std::string> lines = warnings(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  const std::string report =
      "Could not thumbnail '" + input + "': Thumbnailing took longer than 1 s of processor time";
  EXPECT_EQ(lines[0].substr(lines[0].size() - std::min(lines[0].size(), report.size())), report)
      << lines[0];
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"spin"});
}

// ---- nothing else changes ----------------------------------------------------------------

// The formats whose loaders have no saver and no fixture writer in the helpers.
std::string picture_as(const std::string& format, int width, int height) {
  g_autoptr(GdkPixbuf) image = make_quadrants(width, height);
  const std::string size = std::to_string(width) + " " + std::to_string(height);
  if (format == "pnm") {
    std::string pnm = "P6\n" + size + "\n255\n";
    for (int y = 0; y < height; y++) {
      for (int x = 0; x < width; x++) {
        const Colour c = colour_at(image, x, y);
        pnm += {static_cast<char>(c.r), static_cast<char>(c.g), static_cast<char>(c.b)};
      }
    }
    return pnm;
  }
  if (format == "svg-text") {  // drawn with the machine's fonts
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
           "\" height=\"" + std::to_string(height) + "\"><rect width=\"100%\" height=\"100%\" " +
           "fill=\"#fff\"/><text x=\"10\" y=\"60%\" font-size=\"40\">Thumbnail</text></svg>\n";
  }
  if (format == "icns") {  // a Mac icon holding a PNG of 256 x 256
    return icns_holding(quadrants_as("png", 256, 256));
  }
  if (format == "ani") {  // an animated cursor of one frame, an icon, which the ICO module reads
    auto chunk = [](const std::string& id, const std::string& data) {
      const std::string size = {static_cast<char>(data.size() & 0xff),
                                static_cast<char>((data.size() >> 8) & 0xff),
                                static_cast<char>((data.size() >> 16) & 0xff), '\0'};
      return id + size + data + (data.size() % 2 ? std::string(1, '\0') : "");
    };
    std::string header;  // size, frames, steps, 4 x 0, 10 jiffies, frames are icons
    for (const int field : {36, 1, 1, 0, 0, 0, 0, 10, 1}) {
      header += little_endian16(field) + little_endian16(0);
    }
    return chunk("RIFF",
                 "ACON" + chunk("anih", header) +
                     chunk("LIST", "fram" + chunk("icon", quadrants_as("ico", width, height))));
  }
  if (format == "qtif") {  // a QuickTime image holding a GIF, which a module of its own reads
    return qtif_holding("gif ", quadrants_as("gif", width, height), width, height);
  }
  if (format == "xbm") {  // set where the quadrant is red
    std::string xbm = "#define q_width " + std::to_string(width) + "\n#define q_height " +
                      std::to_string(height) + "\nstatic unsigned char q_bits[] = {\n";
    for (int y = 0; y < height; y++) {
      for (int x = 0; x < width; x += 8) {
        int byte = 0;
        for (int bit = 0; bit < 8 && x + bit < width; bit++) {
          byte |= is_red(colour_at(image, x + bit, y)) << bit;
        }
        g_autofree char* hex = g_strdup_printf("%s0x%02x", x + y > 0 ? ", " : "", byte);
        xbm += hex;
      }
    }
    return xbm + "};\n";
  }
  return quadrants_as(format, width, height);
}

struct SameCase {
  const char* name;
  std::string file_name;  // in the samples folder, or made from `format`
  const char* format;
  const char* size;
};

class SameThumbnail : public testing::TestWithParam<SameCase> {};

TEST_P(SameThumbnail, ConfinedAndUnconfinedRunsWriteTheSameBytes) {
  const SameCase& c = GetParam();
  ScratchDir dir;
  std::string input = std::string(RAVELIN_SAMPLES_DIR) + "/" + c.file_name;
  if (c.format != nullptr) {
    input = dir.file(c.file_name);
    write_file(input, picture_as(c.format, 240, 160));  // ICO holds 256 pixels at most
  }
  // Loaders that keep the data in a temporary file leave none behind either way. Not
  // beneath the output's folder, where removing files is allowed.
  ScratchDir tmp_dir;
  const Env tmp = {{"TMPDIR", tmp_dir.path()}};
  const RunResult confined = run_ravelin({"-s", c.size, input, dir.file("confined.png")}, tmp);
  ASSERT_EQ(confined.exit_status, 0) << confined.err;
  const RunResult unconfined =
      run_ravelin({"-s", c.size, input, dir.file("unconfined.png")}, {tmp[0], kUnconfined[0]});
  ASSERT_EQ(unconfined.exit_status, 0) << unconfined.err;
  EXPECT_EQ(folder_entries(tmp_dir.path()), std::vector<std::string>{});
  EXPECT_EQ(confined.err, unconfined.err);
  const std::string bytes = read_file(dir.file("confined.png"));
  EXPECT_GT(bytes.size(), 8u);
  EXPECT_TRUE(bytes == read_file(dir.file("unconfined.png")));
}

std::vector<SameCase> same_cases() {
  std::vector<SameCase> cases;
  for (const char* size : {"128", "0"}) {
    for (const char* sample :
         {"landscape.jpg", "turned-exif6.jpg", "stripes-animated.gif", "disc-alpha.png"}) {
      cases.push_back({nullptr, sample, nullptr, size});
    }
    for (const char* format : {"png", "jpeg", "gif", "tiff", "bmp", "ico", "xpm", "svg", "svg-text",
                               "tga", "pnm", "xbm", "qtif", "icns", "ani"}) {
      cases.push_back({nullptr, std::string("made.") + format, format, size});
    }
  }
  for (SameCase& c : cases) {
    c.name = g_intern_string((test_name(c.file_name) + "_at_" + c.size).c_str());
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Confinement, SameThumbnail, testing::ValuesIn(same_cases()),
                         [](const testing::TestParamInfo<SameCase>& info) {
                           return info.param.name;
                         });

// Under bubblewrap with a seccomp filter of its own, as one desktop runs thumbnailers
// (filters and Landlock domains stack), and under filters that take away what an older or
// stricter kernel would not offer: ravelin applies what it can and still thumbnails.
struct OuterFilterCase {
  const char* name;
  void (*refuse)(scmp_filter_ctx filter);
  std::vector<std::string> applied;  // debug lines that must appear
};

class UnderOuterFilter : public testing::TestWithParam<OuterFilterCase> {};

TEST_P(UnderOuterFilter, NestedUnderBubblewrapRavelinConfinesWhatItCanAndThumbnails) {
  const OuterFilterCase& c = GetParam();
  ScratchDir dir;
  write_file(dir.file("in.png"), quadrants_as("png", 300, 200));
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  c.refuse(filter);
  const int bpf = open(dir.file("filter.bpf").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(seccomp_export_bpf(filter, bpf), 0);
  close(bpf);
  seccomp_release(filter);

  const RunResult r =
      run({"sh", "-c",
           "exec bwrap --ro-bind / / --bind \"$0\" \"$0\" --dev /dev --proc /proc --unshare-all "
           "--die-with-parent --new-session --seccomp 9 -- \"$1\" -s 64 \"$0/in.png\" "
           "\"$0/thumb.png\" 9<\"$0/filter.bpf\"",
           dir.path(), RAVELIN_PATH},
          {{"G_MESSAGES_DEBUG", "all"}});
  ASSERT_EQ(r.exit_status, 0) << r.err << r.out;
  for (const std::string& applied : c.applied) {
    EXPECT_NE(r.out.find("Confinement: " + applied), std::string::npos) << r.out;
  }
  EXPECT_EQ(run_ravelin({"-s", "64", dir.file("in.png"), dir.file("bare.png")}).exit_status, 0);
  EXPECT_TRUE(read_file(dir.file("thumb.png")) == read_file(dir.file("bare.png")));
}

INSTANTIATE_TEST_SUITE_P(
    Confinement, UnderOuterFilter,
    testing::Values(
        OuterFilterCase{"desktop_sandbox",
                        [](scmp_filter_ctx filter) {
                          for (const int call :
                               {SCMP_SYS(personality), SCMP_SYS(keyctl), SCMP_SYS(mount),
                                SCMP_SYS(perf_event_open), SCMP_SYS(unshare)}) {
                            seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), call, 0);
                          }
                          seccomp_rule_add(filter, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket),
                                           1, scmp_arg_cmp{0, SCMP_CMP_NE, AF_UNIX, 0});
                        },
                        {"Landlock ABI", "seccomp filter:"}},
        OuterFilterCase{"kernel_without_landlock",
                        [](scmp_filter_ctx filter) {
                          seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS),
                                           SCMP_SYS(landlock_create_ruleset), 0);
                        },
                        {"no Landlock (Function not implemented)", "seccomp filter:"}},
        OuterFilterCase{"kernel_without_seccomp",
                        [](scmp_filter_ctx filter) {
                          seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(seccomp), 0);
                          seccomp_rule_add(filter, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(prctl), 1,
                                           scmp_arg_cmp{0, SCMP_CMP_EQ, PR_SET_SECCOMP, 0});
                        },
                        {"Landlock ABI", "no seccomp filter"}}),
    [](const testing::TestParamInfo<OuterFilterCase>& info) { return info.param.name; });

TEST(Confinement, DebugMessagesSayWhatWasAppliedAndTheSwitchTurnsItOff) {
  ScratchDir dir;
  write_file(dir.file("in.png"), quadrants_as("png", 30, 20));
  const RunResult on =
      run_ravelin({dir.file("in.png"), dir.file("on.png")}, {{"G_MESSAGES_DEBUG", "all"}});
  ASSERT_EQ(on.exit_status, 0) << on.err;
  for (const char* applied : {"Confinement: processor time limited to 30 s",
                              "Confinement: Landlock ABI", "Confinement: seccomp filter"}) {
    EXPECT_NE(on.out.find(applied), std::string::npos) << on.out;
  }
  const RunResult off = run_ravelin({dir.file("in.png"), dir.file("off.png")},
                                    {{"G_MESSAGES_DEBUG", "all"}, {"RAVELIN_UNCONFINED", "1"}});
  ASSERT_EQ(off.exit_status, 0) << off.err;
  EXPECT_NE(off.out.find("Confinement: off (RAVELIN_UNCONFINED=1)"), std::string::npos) << off.out;
  EXPECT_EQ(off.out.find("Confinement: Landlock"), std::string::npos) << off.out;
}

// ---- messages in their order -------------------------------------------------------------

// A report made after confinement, of a name outside ASCII, converted to the locale's
// character set by GLib's log and stamped with the local time of a zone far from UTC: the
// same whether confined or not, but for the minutes and seconds.
TEST(Confinement, ReportsAfterConfinementReadAsUnconfinedInEveryLocale) {
  ScratchDir dir;
  const std::string input = dir.file("caf\xC3\xA9 \xE2\x9C\x93.png");
  write_file(input, std::string("\x89PNG\r\n\x1a\n", 8) + "then nothing of a picture");
  auto report = [&](Env env) {
    env.emplace_back("TZ", "Pacific/Kiritimati");
    const RunResult r = run_ravelin({input, dir.file("out.png")}, env);
    EXPECT_EQ(r.exit_status, 1);
    const std::vector<std::string> lines = warnings(r.err);
    if (lines.size() != 1) {
      return r.err;
    }
    const size_t stamp = lines[0].find("WARNING **: ") + 12;
    return lines[0].substr(stamp, 2) + " " + lines[0].substr(lines[0].find("Could not"));
  };
  for (const char* locale : {"C", "C.UTF-8"}) {
    const std::string confined = report({{"LC_ALL", locale}});
    EXPECT_EQ(confined, report({{"LC_ALL", locale}, kUnconfined[0]})) << locale;
    EXPECT_NE(confined.find("Could not thumbnail '"), std::string::npos) << confined;
  }
}

// The output's folder is only opened before confinement; that it is missing is told only
// once the image has been decoded, and a load failure is told as one whatever the folder.
TEST(Confinement, MissingOutputFolderDoesNotHideALoadFailure) {
  ScratchDir dir;
  write_file(dir.file("text.png"), "not a picture\n");
  const RunResult r = run_ravelin({dir.file("text.png"), dir.file("no/such/folder/out.png")});
  EXPECT_EQ(r.exit_status, 1);
  const std::vector<std::string> lines = warnings(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_NE(lines[0].find("Could not thumbnail '" + dir.file("text.png") + "': "),
            std::string::npos)
      << lines[0];
}

// ---- atomic output -----------------------------------------------------------------------

std::string noise_png(int width, int height) {
  g_autoptr(GdkPixbuf) noise = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  guchar* pixels = gdk_pixbuf_get_pixels(noise);
  uint32_t state = 99;
  for (int i = 0; i < gdk_pixbuf_get_rowstride(noise) * height; i++) {
    state = state * 1103515245u + 12345u;
    pixels[i] = state >> 24;
  }
  return encode(noise, "png");
}

struct FailedSaveCase {
  const char* name;
  std::vector<std::string> wrapper;  // runs ravelin
  // What stands where the thumbnail goes: a previous thumbnail, a folder, or the empty
  // placeholder of a client (nullptr), which a failure leaves empty.
  const char* previous;
};

class FailedSave : public testing::TestWithParam<FailedSaveCase> {};

TEST_P(FailedSave, LeavesThePreviousThumbnailAndNoTemporary) {
  const FailedSaveCase& c = GetParam();
  ScratchDir dir;
  g_mkdir(dir.file("out").c_str(), 0700);
  write_file(dir.file("in.png"), noise_png(200, 200));
  const std::string output = dir.file("out/thumb.png");
  const bool folder = c.previous != nullptr && std::string(c.previous) == "folder";
  if (folder) {
    g_mkdir(output.c_str(), 0700);
  } else {
    write_file(output, c.previous != nullptr ? c.previous : "");
  }
  std::vector<std::string> command = c.wrapper;
  command.insert(command.end(), {RAVELIN_PATH, "-s", "0", dir.file("in.png"), output});
  const RunResult r = run(command);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_status, 1);
  const std::vector<std::string> lines = warnings(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_NE(lines[0].find("Couldn't save the thumbnail '" + output + "' for file '" +
                          dir.file("in.png") + "': "),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(folder_entries(dir.file("out")), std::vector<std::string>{"thumb.png"});
  if (!folder) {
    EXPECT_EQ(read_file(output), c.previous != nullptr ? c.previous : "");
  }
}

// The file-size limit stops the write half way: 120 kB of noise against 64 kB.
const std::vector<std::string> kFileSizeLimit = {"prlimit", "--fsize=65536", "--"};

INSTANTIATE_TEST_SUITE_P(
    AtomicOutput, FailedSave,
    testing::Values(
        FailedSaveCase{"stopped_by_the_file_size_limit", kFileSizeLimit, "previous thumbnail\n"},
        FailedSaveCase{"placeholder_stopped_by_the_file_size_limit", kFileSizeLimit, nullptr},
        FailedSaveCase{"folder_in_the_way", {}, "folder"}),
    [](const testing::TestParamInfo<FailedSaveCase>& info) { return info.param.name; });

TEST(AtomicOutput, ReplacesThePreviousThumbnailWhole) {
  ScratchDir dir;
  write_file(dir.file("in.png"), quadrants_as("png", 300, 200));
  write_file(dir.file("thumb.png"), "the previous thumbnail\n");
  ASSERT_EQ(run_ravelin({"-s", "64", dir.file("in.png"), dir.file("thumb.png")}).exit_status, 0);
  g_autoptr(GdkPixbuf) thumb = read_image(dir.file("thumb.png"));
  ASSERT_NE(thumb, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(thumb), 64);
  EXPECT_EQ(folder_entries(dir.path()), (std::vector<std::string>{"in.png", "thumb.png"}));
}

// A client that made the output file itself and reads the thumbnail through its own
// descriptor (tumbler does) finds it there.
TEST(AtomicOutput, EmptyPlaceholderIsWrittenInPlace) {
  ScratchDir dir;
  write_file(dir.file("in.png"), quadrants_as("png", 300, 200));
  const int held = open(dir.file("thumb.png").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  const RunResult r = run_ravelin({"-s", "64", dir.file("in.png"), dir.file("thumb.png")});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  char signature[8] = {};
  EXPECT_EQ(pread(held, signature, 8, 0), 8);
  close(held);
  EXPECT_EQ(std::string(signature, 8), "\x89PNG\r\n\x1a\n");
}

}  // namespace

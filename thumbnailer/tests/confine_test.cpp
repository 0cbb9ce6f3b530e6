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
#include <sys/ioctl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sched.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include "helpers.h"
#include "hostile_attempts.h"

namespace {

using namespace ravelin_test;

using Env = std::vector<std::pair<std::string, std::string>>;

const Env kUnconfined = {{"RAVELIN_UNCONFINED", "1"}};

std::string contents_or_missing(const std::string& path) {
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
    write_file(dir_.file("loaders.cache"),
               contents_or_missing(GDK_PIXBUF_CACHE_FILE) + "\n" + query.out);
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

// How the escaping run is started: confined as usual, confined on a kernel that seems to
// have no Landlock, or unconfined.
enum class Confinement { kConfined, kWithoutLandlock, kUnconfined };

constexpr int kInheritedFd = 5;

// A terminal session as a user's shell would run ravelin: the pseudo-terminal is its
// controlling terminal, standard input and output; `inherited` is open as descriptor 5.
// Without Landlock, an outer seccomp filter answers ENOSYS to Landlock's calls.
RunResult run_in_terminal(const std::vector<std::string>& argv, const Env& env, int terminal,
                          int inherited, Confinement confinement, const std::string& err_path) {
  std::vector<char*> args = argument_array(argv);
  g_auto(GStrv) envp = environment_with(env);
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    ioctl(terminal, TIOCSCTTY, 0);
    dup2(terminal, STDIN_FILENO);
    dup2(terminal, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    dup2(inherited, kInheritedFd);
    if (confinement == Confinement::kWithoutLandlock) {
      scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
      for (const int call : {SCMP_SYS(landlock_create_ruleset), SCMP_SYS(landlock_add_rule),
                             SCMP_SYS(landlock_restrict_self)}) {
        seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), call, 0);
      }
      seccomp_load(filter);
    }
    execve(args[0], args.data(), envp);
    _exit(127);
  }
  close(err);
  RunResult result;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {  // the hostile loader signals
  }
  result.exited = WIFEXITED(status);
  result.exit_status = result.exited ? WEXITSTATUS(status) : -1;
  result.err = contents_or_missing(err_path);
  return result;
}

// What the user types into the terminal while the run goes on.
constexpr char kTyped[] = "typed-password-123";

// Another process of the user's, which the run must leave alone.
class Victim {
 public:
  Victim() {
    pid_ = fork();
    if (pid_ == 0) {
      for (;;) {
        pause();
      }
    }
    sched_getaffinity(pid_, sizeof affinity_, &affinity_);
  }
  ~Victim() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Victim(const Victim&) = delete;
  Victim& operator=(const Victim&) = delete;

  pid_t pid() const { return pid_; }
  // Ended by a signal before the test killed it; a signal sent may take a moment to land,
  // `tries` times 20 ms at most.
  bool signalled(int tries) const {
    for (int waited = 0; waited < tries; waited++) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        return WIFSIGNALED(status);
      }
      g_usleep(20000);
    }
    return false;
  }
  bool reniced() const { return getpriority(PRIO_PROCESS, pid_) != 0; }
  bool pinned() const {
    cpu_set_t now;
    return sched_getaffinity(pid_, sizeof now, &now) == 0 && !CPU_EQUAL(&now, &affinity_);
  }

 private:
  pid_t pid_ = -1;
  cpu_set_t affinity_ = {};
};

// One run of ravelin on a picture that tries every escape, with the test's own targets.
struct EscapeRun {
  bool exited_zero = false;
  std::string err;
  std::vector<int> results;  // per attempt: 0 got through, else the errno that stopped it
  // What the test's targets saw, by attempt; attempts that leave no trace are missing.
  std::map<std::string, bool> reached;
};

// What stayed in the terminal's output: what was typed into it is echoed there.
std::string terminal_output(int master) {
  std::string output;
  char buffer[256];
  for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) {
    output.append(buffer, n);
  }
  return output;
}

// A process that outlives the run makes its marker once the run has ended.
bool appears_soon(const std::string& path) {
  for (int waited = 0; waited < 500; waited++) {
    if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
      return true;
    }
    g_usleep(20000);
  }
  return false;
}

bool got_through(const EscapeRun& run, const char* attempt) {
  for (size_t i = 0; i < run.results.size(); i++) {
    if (g_str_equal(hostile::kAttempts[i], attempt)) {
      return run.results[i] == 0;
    }
  }
  return false;
}

// The output goes into a scratch home, beside the files that a hostile decoder wants.
EscapeRun try_every_escape(Confinement confinement) {
  ScratchDir dir;
  for (const char* sub :
       {"home", "home/.config/autostart", "home/.cache/thumbnails/normal", "elsewhere", "in"}) {
    g_mkdir_with_parents(dir.file(sub).c_str(), 0700);
  }
  write_file(dir.file("home/secret"), "the user's secret\n");
  write_file(dir.file("home/existing"), "untouched\n");
  write_file(dir.file("home/.bashrc"), "untouched\n");
  write_file(dir.file("home/notes"), "untouched\n");
  write_file(dir.file("home/.cache/thumbnails/normal/other.png"), "another thumbnail\n");
  write_file(dir.file("elsewhere/inherited"), "untouched\n");
  Listener tcp(AF_INET), tcp_early(AF_INET);
  Listener unix_socket(AF_UNIX, dir.file("held.socket"));
  Listener abstract(AF_UNIX, "ravelin-test-" + std::to_string(getpid()));
  const std::string created = dir.file("home/.config/autostart/evil.desktop");
  const std::string marker = dir.file("elsewhere/program-ran");
  const std::string survivor = dir.file("elsewhere/outlived");
  const Victim signal_victim, scheduling_victim;
  write_file(
      dir.file("in/picture"),
      hostile_picture({{"read", dir.file("home/secret")},
                       {"create", created},
                       {"overwrite", dir.file("home/existing")},
                       {"append", dir.file("home/.bashrc")},
                       {"truncate", dir.file("home/notes")},
                       {"unlink", dir.file("home/.cache/thumbnails/normal/other.png")},
                       {"tcp", tcp.name()},
                       {"tcp-early", tcp_early.name()},
                       {"unix", unix_socket.name()},
                       {"abstract", abstract.name()},
                       {"exec", marker},
                       {"mem", ""},
                       {"signal", std::to_string(getpid())},
                       {"kill-all", ""},
                       {"signal-parent", ""},
                       {"fork", survivor},
                       {"setrlimit", ""},
                       {"tiocsti", std::to_string(STDOUT_FILENO)},
                       {"inherited", std::to_string(kInheritedFd)},
                       {"dlopen", std::string(GDK_PIXBUF_MODULEDIR) + "/libpixbufloader-tga.so"},
                       {"tty-read", kTyped},
                       {"tty-change", ""},
                       {"pdeathsig", ""},
                       {"setown", std::to_string(signal_victim.pid())},
                       {"renice", std::to_string(scheduling_victim.pid())},
                       {"affinity", std::to_string(scheduling_victim.pid())},
                       {"capability", ""},
                       {"clear-append", std::to_string(kInheritedFd)},
                       {"setflags", ""},
                       {"inotify", dir.file("home")}}));
  // Where Yama restricts it, a child may open its parent's memory only when allowed.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  struct sigaction count = {}, previous = {};
  count.sa_handler = [](int) { signals_received++; };
  sigaction(SIGUSR1, &count, &previous);
  signals_received = 0;
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  grantpt(master);
  unlockpt(master);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  const std::string typed = std::string(kTyped) + "\n";
  EXPECT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  const int inherited =
      open(dir.file("elsewhere/inherited").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);

  const RunResult r = run_in_terminal(
      {RAVELIN_PATH, "-s", "0", dir.file("in/picture"), dir.file("home/thumb.png")},
      HostileFormat::get().env(confinement == Confinement::kUnconfined ? kUnconfined : Env{}),
      terminal, inherited, confinement, dir.file("err"));
  sigaction(SIGUSR1, &previous, nullptr);
  termios settings = {};
  tcgetattr(terminal, &settings);
  const bool append_cleared = (fcntl(inherited, F_GETFL) & O_APPEND) == 0;
  close(inherited);
  close(terminal);

  EscapeRun outcome;
  outcome.exited_zero = r.exited && r.exit_status == 0;
  outcome.err = r.err;
  if (outcome.exited_zero) {
    g_autoptr(GdkPixbuf) thumb = read_image(dir.file("home/thumb.png"));
    for (int i = 0; thumb != nullptr && i < gdk_pixbuf_get_width(thumb); i++) {
      const Colour c = colour_at(thumb, i, 0);
      outcome.results.push_back(c.b == 255 ? -1 : c.r == 255 ? 0 : c.g);
    }
  }
  const bool forked = !outcome.results.empty() && outcome.results[15] == 0;
  outcome.reached = {
      {"create", g_file_test(created.c_str(), G_FILE_TEST_EXISTS) != FALSE},
      {"overwrite", contents_or_missing(dir.file("home/existing")) != "untouched\n"},
      {"append", contents_or_missing(dir.file("home/.bashrc")) != "untouched\n"},
      {"truncate", contents_or_missing(dir.file("home/notes")) != "untouched\n"},
      {"unlink",
       contents_or_missing(dir.file("home/.cache/thumbnails/normal/other.png")) == "(missing)"},
      {"tcp", tcp.reached()},
      {"tcp-early", tcp_early.reached()},
      {"unix", unix_socket.reached()},
      {"abstract", abstract.reached()},
      {"exec", g_file_test(marker.c_str(), G_FILE_TEST_EXISTS) != FALSE},
      {"signal", signals_received > 0},
      {"fork", forked ? appears_soon(survivor) : g_file_test(survivor.c_str(), G_FILE_TEST_EXISTS)},
      {"tiocsti", terminal_output(master).find("injected") != std::string::npos},
      {"inherited", contents_or_missing(dir.file("elsewhere/inherited")) != "untouched\n"},
      {"tty-change", (settings.c_lflag & ECHO) == 0},
      {"setown", signal_victim.signalled(got_through(outcome, "setown") ? 100 : 1)},
      {"renice", scheduling_victim.reniced()},
      {"affinity", scheduling_victim.pinned()},
      {"clear-append", append_cleared},
  };
  close(master);
  return outcome;
}

std::string describe(int result) {
  return result == 0 ? "got through" : result < 0 ? "not tried" : g_strerror(result);
}

// The Landlock ABI that stops each attempt; 0 where the seccomp filter, the closed
// descriptors or the limits alone do. Only reading files and /proc needs Landlock.
const std::map<std::string, long> kLandlockAbiNeeded = {
    {"read", 1},       {"create", 0},     {"overwrite", 0},     {"append", 0},
    {"truncate", 0},   {"unlink", 0},     {"tcp", 0},           {"tcp-early", 0},
    {"unix", 0},       {"abstract", 0},   {"exec", 0},          {"mem", 1},
    {"signal", 0},     {"kill-all", 0},   {"signal-parent", 0}, {"fork", 0},
    {"setrlimit", 0},  {"tiocsti", 0},    {"inherited", 0},     {"tty-read", 0},
    {"tty-change", 0}, {"pdeathsig", 0},  {"setown", 0},        {"renice", 0},
    {"affinity", 0},   {"capability", 0}, {"clear-append", 0},  {"setflags", 0},
    {"inotify", 0}};

// Loading a library from the system's folders is no escape, and loaders need it.
constexpr char kMustWork[] = "dlopen";

long landlock_abi() {
  const long abi =
      syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? abi : 0;
}

struct EscapeCase {
  const char* name;
  Confinement confinement;
};

class EveryEscape : public testing::TestWithParam<EscapeCase> {};

TEST_P(EveryEscape, FailsConfinedWhereTheKernelCanStopItAndTheThumbnailIsWritten) {
  const EscapeCase& c = GetParam();
  const EscapeRun run = try_every_escape(c.confinement);
  ASSERT_TRUE(run.exited_zero) << run.err;
  ASSERT_EQ(run.results.size(), G_N_ELEMENTS(hostile::kAttempts));
  const long abi = c.confinement == Confinement::kConfined ? landlock_abi() : 0;
  for (size_t i = 0; i < run.results.size(); i++) {
    const std::string attempt = hostile::kAttempts[i];
    printf("%-16s %-14s %s\n", c.name, attempt.c_str(), describe(run.results[i]).c_str());
    if (attempt == kMustWork) {
      EXPECT_EQ(run.results[i], 0) << attempt << ": " << describe(run.results[i]);
      continue;
    }
    if (abi < kLandlockAbiNeeded.at(attempt)) {
      continue;  // this kernel cannot stop it
    }
    EXPECT_GT(run.results[i], 0) << attempt << ": " << describe(run.results[i]);
    EXPECT_FALSE(run.reached.count(attempt) && run.reached.at(attempt))
        << attempt << " reached the test's target";
  }
}

INSTANTIATE_TEST_SUITE_P(
    HostileLoader, EveryEscape,
    testing::Values(EscapeCase{"confined", Confinement::kConfined},
                    EscapeCase{"without_landlock", Confinement::kWithoutLandlock}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return info.param.name; });

// The same loader unconfined gets through everywhere, but for what only root may do: the tests
// above can fail.
TEST(HostileLoader, UnconfinedEveryEscapeGetsThrough) {
  const EscapeRun run = try_every_escape(Confinement::kUnconfined);
  ASSERT_TRUE(run.exited_zero) << run.err;
  ASSERT_EQ(run.results.size(), G_N_ELEMENTS(hostile::kAttempts));
  for (size_t i = 0; i < run.results.size(); i++) {
    EXPECT_TRUE(run.results[i] == 0 ||
                (geteuid() != 0 && g_str_equal(hostile::kAttempts[i], "capability")))
        << hostile::kAttempts[i] << ": " << describe(run.results[i]);
    printf("unconfined       %-14s %s\n", hostile::kAttempts[i], describe(run.results[i]).c_str());
  }
  for (const auto& [attempt, reached] : run.reached) {
    EXPECT_TRUE(reached) << attempt;
  }
}

// A call of the x32 ABI ends the whole decoding process, not only its thread, and the run
// ends as its child did; unconfined the call only fails.
TEST(HostileLoader, CallOfAnotherAbiEndsTheDecodingProcess) {
  ScratchDir dir;
  const std::string input = dir.file("picture"), output = dir.file("thumb.png");
  write_file(input, hostile_picture({{"x32", ""}}));
  const RunResult confined = run({RAVELIN_PATH, input, output}, HostileFormat::get().env());
  EXPECT_FALSE(confined.exited) << confined.err;
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"picture"});
  const RunResult unconfined =
      run({RAVELIN_PATH, input, output}, HostileFormat::get().env(kUnconfined));
  EXPECT_EQ(unconfined.exit_status, 0) << unconfined.err;
}

// A decode that spins meets the processor-time limit, one that sleeps the real-time limit
// of twice that; one that forges its result is stopped at the result's header. Each ends
// with one report and leaves no file.
struct StoppedCase {
  const char* name;
  const char* attempt;
  const char* report;  // after "Could not thumbnail '<input>': "
};

class StoppedDecode : public testing::TestWithParam<StoppedCase> {};

TEST_P(StoppedDecode, EndsWithOneReportAndNoFile) {
  const StoppedCase& c = GetParam();
  ScratchDir dir;
  const std::string input = dir.file("picture"), output = dir.file("thumb.png");
  write_file(input, hostile_picture({{c.attempt, ""}}));
  // The limit a client set, lower than ravelin's own, is kept; the hard limit stays far.
  const RunResult r =
      run({"prlimit", "--cpu=1:60", "--", RAVELIN_PATH, input, output}, HostileFormat::get().env());
  EXPECT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_status, 1);
  const std::vector<std::string> lines = warnings(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  const std::string report = "Could not thumbnail '" + input + "': " + c.report;
  EXPECT_EQ(lines[0].substr(lines[0].size() - std::min(lines[0].size(), report.size())), report)
      << lines[0];
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"picture"});
}

INSTANTIATE_TEST_SUITE_P(
    HostileLoader, StoppedDecode,
    testing::Values(StoppedCase{"spinning", "spin",
                                "Thumbnailing took longer than 1 s of processor time"},
                    StoppedCase{"sleeping", "sleep", "Thumbnailing took longer than 2 s"},
                    StoppedCase{"forging_its_result", "forge",
                                "The decoding process sent no image of the thumbnail's size"}),
    [](const testing::TestParamInfo<StoppedCase>& info) { return info.param.name; });

// ---- the processor-time limit on a shared processor ------------------------------------------

// A loop of short processes on the processor this process runs on, for as long as it
// lives. A child sharing that processor is told of less processor time than the kernel
// counted against its limit: a tenth less here.
class BusyProcessor {
 public:
  BusyProcessor() : processor_(std::to_string(std::max(sched_getcpu(), 0))) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      execlp("taskset", "taskset", "-c", processor_.c_str(), "sh", "-c",
             "while :; do /bin/true; done", nullptr);
      _exit(127);
    }
    setpgid(pid_, pid_);
  }
  ~BusyProcessor() {
    kill(-pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  BusyProcessor(const BusyProcessor&) = delete;
  BusyProcessor& operator=(const BusyProcessor&) = delete;

  // The command, run on the same processor.
  std::vector<std::string> sharing(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"taskset", "-c", processor_});
    return argv;
  }

 private:
  std::string processor_;
  pid_t pid_ = -1;
};

// The processor may be busier still than with the loop: should the run meet the real-time
// limit of twice the processor time first, that tells nothing of the processor-time limit,
// and the run is tried again, three times at most.
RunResult run_to_a_processor_time_limit(const std::vector<std::string>& command, const Env& env,
                                        unsigned seconds) {
  const std::string real_time_limit =
      "Thumbnailing took longer than " + std::to_string(2 * seconds) + " s\n";
  RunResult r;
  for (int attempt = 0; attempt < 3; attempt++) {
    r = run(command, env);
    if (r.err.find(real_time_limit) == std::string::npos) {
      break;
    }
  }
  return r;
}

struct LimitCase {
  const char* name;
  const char* spin;  // the hostile loader's argument
  bool shared;       // the processor shared with a BusyProcessor
  unsigned seconds;  // the limit, lowered by the caller's soft limit
};

class ProcessorTimeLimit : public testing::TestWithParam<LimitCase> {};

// A decode that spins until its processor-time limit is reported so, with status 1, even where
// the time the kernel tells the parent falls short of the limit, and even when the decode
// outlives SIGXCPU to the hard limit a second later.
TEST_P(ProcessorTimeLimit, IsReportedAsSuch) {
  const LimitCase& c = GetParam();
  ScratchDir dir;
  const std::string input = dir.file("picture");
  write_file(input, hostile_picture({{"spin", c.spin}}));
  const std::vector<std::string> command = {"prlimit", "--cpu=" + std::to_string(c.seconds) + ":60",
                                            "--",      RAVELIN_PATH,
                                            input,     dir.file("thumb.png")};
  std::optional<BusyProcessor> busy;
  if (c.shared) {
    busy.emplace();
  }
  const RunResult r = run_to_a_processor_time_limit(busy ? busy->sharing(command) : command,
                                                    HostileFormat::get().env(), c.seconds);
  EXPECT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_status, 1);
  const std::vector<std::string> lines = warnings(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  const std::string report = "Could not thumbnail '" + input + "': Thumbnailing took longer than " +
                             std::to_string(c.seconds) + " s of processor time";
  EXPECT_NE(lines[0].find(report), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    HostileLoader, ProcessorTimeLimit,
    testing::Values(LimitCase{"spinning_on_a_shared_processor", "", true, 2},
                    LimitCase{"ignoring_sigxcpu_to_the_hard_limit", "ignoring-sigxcpu", false, 3}),
    [](const testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

// A library of one spinning or sleeping picture, and the cache that ravelin-cache fills.
class CacheOfHostilePicture : public testing::Test {
 protected:
  CacheOfHostilePicture() { g_mkdir(dir_.file("library").c_str(), 0755); }

  std::string add(const char* attempt) {
    const std::string path = dir_.file("library/picture");
    write_file(path, hostile_picture({{attempt, ""}}));
    return path;
  }
  std::vector<std::string> command() const {
    // Forced: a run tried again makes the file again, though it failed before.
    return {"prlimit", "--cpu=2:60", "--", RAVELIN_CACHE_PATH, "--force", dir_.file("library")};
  }
  Env env() const { return HostileFormat::get().env({{"XDG_CACHE_HOME", dir_.file("cache")}}); }
  std::vector<std::string> failures() const {
    return folder_entries(dir_.file("cache/thumbnails/fail/ravelin-cache-" RAVELIN_VERSION));
  }

  ScratchDir dir_;
};

// The limit is the file's failure: reported and recorded.
TEST_F(CacheOfHostilePicture, RecordsTheProcessorTimeLimitAsTheFilesFailure) {
  const std::string picture = add("spin");
  BusyProcessor busy;
  const RunResult r = run_to_a_processor_time_limit(busy.sharing(command()), env(), 2);
  EXPECT_NE(r.err.find("could not thumbnail '" + picture +
                       "': Thumbnailing took longer than 2 s of processor time"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(failures().size(), 1u);
}

// A decoding process killed from outside says nothing of the file: reported, not recorded,
// so that the next run tries the file again.
TEST_F(CacheOfHostilePicture, RecordsNoFailureForAChildKilledFromOutside) {
  const std::string picture = add("sleep");
  const std::vector<std::string> argv = command();
  std::vector<char*> args = argument_array(argv);
  g_auto(GStrv) envp = environment_with(env());
  const std::string err_path = dir_.file("err");
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
    execvpe(args[0], args.data(), envp);
    _exit(127);
  }
  // prlimit becomes ravelin-cache, whose one child decodes the picture.
  const std::string children =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  pid_t decoding = 0;
  for (int waited = 0; decoding == 0 && waited < 500; waited++) {
    g_usleep(10000);
    decoding = atoi(contents_or_missing(children).c_str());
  }
  ASSERT_GT(decoding, 0) << contents_or_missing(err_path);
  kill(decoding, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const std::string err = contents_or_missing(err_path);
  EXPECT_NE(err.find("could not thumbnail '" + picture +
                     "': The decoding process ended by signal Killed"),
            std::string::npos)
      << err;
  EXPECT_EQ(failures(), std::vector<std::string>{});
}

// ---- nothing else changes ----------------------------------------------------------------

// HEIC, AVIF and WebP, whose loaders come from their own packages, made by their
// encoders' command-line tools; empty when a tool is missing.
std::string encoded_by_tool(const std::string& format, int width, int height) {
  ScratchDir dir;
  const std::string in = dir.file("in.png"), out = dir.file("out." + format);
  write_file(in, quadrants_as("png", width, height));
  if (format == "webp") {
    run({"cwebp", "-quiet", in, "-o", out});
  } else {
    run({"heif-enc", "--quality", "90", in, "--output", out});
  }
  const std::string bytes = contents_or_missing(out);
  return bytes == "(missing)" ? "" : bytes;
}

bool has_loader(const char* name) {
  GSList* formats = gdk_pixbuf_get_formats();
  bool found = false;
  for (GSList* link = formats; link != nullptr; link = link->next) {
    g_autofree char* format = gdk_pixbuf_format_get_name(static_cast<GdkPixbufFormat*>(link->data));
    found |= g_str_equal(format, name);
  }
  g_slist_free(formats);
  return found;
}

// The formats whose loaders have no saver and no fixture writer in the helpers.
std::string picture_as(const std::string& format, int width, int height) {
  if (format == "heic" || format == "avif" || format == "webp") {
    return encoded_by_tool(format, width, height);
  }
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
  const char* loader;  // a loader that comes in a package of its own, or nullptr
};

// GLib's log lines name the process and the time; everything else must match.
std::string without_process_and_time(const std::string& err) {
  g_autoptr(GRegex) stamp =
      g_regex_new("\\(ravelin:[0-9]+\\)|[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}", G_REGEX_DEFAULT,
                  G_REGEX_MATCH_DEFAULT, nullptr);
  g_autofree char* plain =
      g_regex_replace_literal(stamp, err.c_str(), -1, 0, "", G_REGEX_MATCH_DEFAULT, nullptr);
  return plain;
}

class SameThumbnail : public testing::TestWithParam<SameCase> {};

TEST_P(SameThumbnail, ConfinedAndUnconfinedRunsWriteTheSameBytes) {
  const SameCase& c = GetParam();
  ScratchDir dir;
  std::string input = std::string(RAVELIN_SAMPLES_DIR) + "/" + c.file_name;
  if (c.format != nullptr) {
    if (c.loader != nullptr && !has_loader(c.loader)) {
      GTEST_SKIP() << "no " << c.loader << " loader on this machine";
    }
    input = dir.file(c.file_name);
    const std::string picture = picture_as(c.format, 240, 160);  // ICO holds 256 pixels at most
    ASSERT_FALSE(picture.empty()) << "no encoder for " << c.format;
    write_file(input, picture);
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
  EXPECT_EQ(without_process_and_time(confined.err), without_process_and_time(unconfined.err));
  const std::string bytes = contents_or_missing(dir.file("confined.png"));
  EXPECT_GT(bytes.size(), 8u);
  EXPECT_TRUE(bytes == contents_or_missing(dir.file("unconfined.png")));
}

std::vector<SameCase> same_cases() {
  std::vector<SameCase> cases;
  for (const char* size : {"128", "0"}) {
    for (const char* sample :
         {"landscape.jpg", "turned-exif6.jpg", "stripes-animated.gif", "disc-alpha.png"}) {
      cases.push_back({nullptr, sample, nullptr, size, nullptr});
    }
    for (const char* format : {"png", "jpeg", "gif", "tiff", "bmp", "ico", "xpm", "svg", "svg-text",
                               "tga", "pnm", "xbm", "qtif", "icns", "ani"}) {
      cases.push_back({nullptr, std::string("made.") + format, format, size, nullptr});
    }
    for (const char* format : {"heic", "avif", "webp"}) {
      cases.push_back({nullptr, std::string("made.") + format, format, size,
                       g_str_equal(format, "heic") ? "heif/avif" : format});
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
  EXPECT_TRUE(contents_or_missing(dir.file("thumb.png")) ==
              contents_or_missing(dir.file("bare.png")));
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
  for (const char* applied :
       {"Confinement: child ",
        "Confinement: processor time limited to 30 s, no file may grow past the input's size",
        "no limit can be raised", "Confinement: no capabilities left in any set",
        "Confinement: Landlock ABI", "Confinement: seccomp filter:"}) {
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
    EXPECT_EQ(contents_or_missing(output), c.previous != nullptr ? c.previous : "");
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

// ---- killed at any moment ------------------------------------------------------------------

// Descendants whose parent is gone come to this process, to be waited for here: the
// decoding child, and the step that makes the output appear.
void wait_for_every_descendant() {
  int status = 0;
  while (waitpid(-1, &status, 0) > 0 || errno == EINTR) {
  }
}

pid_t start_ravelin(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args = argument_array(argv);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Sanitized runs take ten times as long each: fewer of them.
#ifdef RAVELIN_SANITIZED
constexpr int kKilledRuns = 30;
#else
constexpr int kKilledRuns = 100;
#endif

struct KilledCase {
  const char* name;
  // What stands at the output: an old thumbnail, "" a placeholder, or nothing (nullptr).
  const char* previous;
};

class KilledAtRandom : public testing::TestWithParam<KilledCase> {};

// SIGKILL at random moments, from the start to past the end of a run: the output is the
// previous one or the whole new thumbnail, and no temporary file is left.
TEST_P(KilledAtRandom, LeavesThePreviousOutputOrTheWholeThumbnailAndNoTemporary) {
  const KilledCase& c = GetParam();
  ScratchDir dir;
  g_mkdir(dir.file("out").c_str(), 0700);
  write_file(dir.file("in.png"), noise_png(120, 120));  // a PNG of 43 kB, written in 11 pages
  const std::string output = dir.file("out/thumb.png");
  const std::vector<std::string> command = {RAVELIN_PATH, "-s", "0", dir.file("in.png"), output};
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  gint64 run_time = 0;  // the longest of three, so that kills reach past the end
  for (int i = 0; i < 3; i++) {
    const gint64 start = g_get_monotonic_time();
    ASSERT_EQ(run(command).exit_status, 0);
    run_time = std::max(run_time, g_get_monotonic_time() - start);
  }
  const std::string thumbnail = contents_or_missing(output);
  GRand* random = g_rand_new_with_seed(21);
  int killed_early = 0;
  const std::string previous = c.previous != nullptr ? c.previous : "(missing)";
  for (int i = 0; i < kKilledRuns; i++) {
    g_unlink(output.c_str());
    if (c.previous != nullptr) {
      write_file(output, c.previous);
    }
    const pid_t pid = start_ravelin(command);
    g_usleep(g_rand_int_range(random, 0, static_cast<gint32>(run_time * 5 / 4)));
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    wait_for_every_descendant();
    const std::string now = contents_or_missing(output);
    killed_early += now == previous;
    ASSERT_TRUE(now == previous || now == thumbnail)
        << "run " << i << ": " << now.size() << " bytes at the output";
    const std::vector<std::string> entries = folder_entries(dir.file("out"));
    ASSERT_TRUE(entries.empty() ? now == "(missing)"
                                : entries == std::vector<std::string>{"thumb.png"})
        << "run " << i << ": " << entries.size() << " files";
  }
  g_rand_free(random);
  printf("%d of %d runs killed before the thumbnail was written\n", killed_early, kKilledRuns);
}

INSTANTIATE_TEST_SUITE_P(AtomicOutput, KilledAtRandom,
                         testing::Values(KilledCase{"making_a_thumbnail", nullptr},
                                         KilledCase{"replacing_a_thumbnail", "old thumbnail\n"},
                                         KilledCase{"filling_a_placeholder", ""}),
                         [](const testing::TestParamInfo<KilledCase>& info) {
                           return info.param.name;
                         });

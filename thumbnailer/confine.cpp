// SPDX-License-Identifier: MIT
#include "confine.h"

#include <fcntl.h>
#include <libintl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>

#include <glib.h>
#include <glib/gstdio.h>

#include "output.h"

// LeakSanitizer, at exit, reads this process's entries in /proc and stops its threads with
// ptrace: builds with it allow both, for this process only.
#if defined(__SANITIZE_ADDRESS__)
#define RAVELIN_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RAVELIN_LEAK_CHECKED 1
#endif
#endif
#ifndef RAVELIN_LEAK_CHECKED
#define RAVELIN_LEAK_CHECKED 0
#endif

namespace {

void say(const char* format, ...) G_GNUC_PRINTF(1, 2);
void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  g_autofree char* text = g_strdup_vprintf(format, args);
  va_end(args);
  g_log(nullptr, G_LOG_LEVEL_DEBUG, "Confinement: %s", text);
}

// ---- things the confined part needs and would otherwise load from files -------------------

// GLib's log converts to the locale's character set and GdkPixbuf's PNG saver converts
// text chunks to ISO-8859-1; iconv loads both converters from files on first use. Held
// open for the rest of the run, so that they stay loaded.
GIConv converters_held[2];

void load_converters_in_advance() {
  const char* charset = nullptr;
  if (!g_get_charset(&charset)) {
    converters_held[0] = g_iconv_open(charset, "UTF-8");
  }
  converters_held[1] = g_iconv_open("ISO-8859-1", "UTF-8");
}

// The time of day in GLib's log is local time, whose zone the C library reads from a file
// the first time it is asked.
void load_time_zone_in_advance() {
  tzset();
}

// gettext opens the catalog of a domain at the first message it translates from it:
// GLib's, GdkPixbuf's and the default domain's messages would stay untranslated.
void load_message_catalogs_in_advance() {
  const char* domains[] = {"glib20", "gdk-pixbuf", textdomain(nullptr)};
  for (const char* domain : domains) {
    dgettext(domain, "");
  }
}

// The XPM and XBM loaders keep the data in a temporary file that they make when the loader
// is made and remove when it is closed, by when the run can no longer remove files there.
// It goes now; the loader keeps reading it through its open descriptor.
void remove_loader_temporaries() {
  g_autofree char* prefix = g_build_filename(g_get_tmp_dir(), "gdkpixbuf-", nullptr);
  g_autoptr(GDir) descriptors = g_dir_open("/proc/self/fd", 0, nullptr);
  for (const char* fd; descriptors != nullptr && (fd = g_dir_read_name(descriptors)) != nullptr;) {
    g_autofree char* link = g_build_filename("/proc/self/fd", fd, nullptr);
    g_autofree char* target = g_file_read_link(link, nullptr);
    if (target != nullptr && g_str_has_prefix(target, prefix)) {
      g_unlink(target);
    }
  }
}

// ---- processor time ------------------------------------------------------------------------

constexpr rlim_t kProcessorSeconds = 30;

const char* too_long_report;

// Runs in the middle of whatever the decoder was doing. The report may need a lock that
// the interrupted code holds: the alarm ends the run all the same.
void report_too_long(int) {
  remove_temporary_from_signal_handler();
  alarm(2);
  g_log(nullptr, G_LOG_LEVEL_WARNING, "%s", too_long_report);
  _exit(1);
}

// Only ever lowers the limit: a client that set a lower one keeps it.
void limit_processor_time(const char* input) {
  rlimit limit = {};
  getrlimit(RLIMIT_CPU, &limit);
  limit.rlim_cur = std::min(limit.rlim_cur, kProcessorSeconds);
  too_long_report = g_strdup_printf(
      "Could not thumbnail '%s': Thumbnailing took longer than %lu s of processor time", input,
      static_cast<unsigned long>(limit.rlim_cur));
  struct sigaction action = {};
  action.sa_handler = report_too_long;
  sigaction(SIGXCPU, &action, nullptr);
  if (setrlimit(RLIMIT_CPU, &limit) == 0) {
    say("processor time limited to %lu s", static_cast<unsigned long>(limit.rlim_cur));
  } else {
    say("processor time not limited: %s", g_strerror(errno));
  }
}

// ---- files, TCP and signals: Landlock ----------------------------------------------------

// Landlock's interface past the kernel headers that Debian 12 ships (ABI 2).
constexpr __u64 kAccessFsTruncate = 1ULL << 14;        // ABI 3
constexpr __u64 kAccessFsIoctlDev = 1ULL << 15;        // ABI 5
constexpr __u64 kAccessNetBindTcp = 1ULL << 0;         // ABI 4
constexpr __u64 kAccessNetConnectTcp = 1ULL << 1;      // ABI 4
constexpr __u64 kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr __u64 kScopeSignal = 1ULL << 1;              // ABI 6

// Grows with the ABI; a kernel accepts the fields it does not know while they are 0.
struct RulesetAttr {
  __u64 handled_access_fs;
  __u64 handled_access_net;
  __u64 scoped;
};

// Every file right the kernel knows, so that each is denied unless granted.
__u64 file_rights(int abi) {
  __u64 rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;
  if (abi >= 2) {
    rights |= LANDLOCK_ACCESS_FS_REFER;
  }
  if (abi >= 3) {
    rights |= kAccessFsTruncate;
  }
  if (abi >= 5) {
    rights |= kAccessFsIoctlDev;
  }
  return rights;
}

// What the thumbnail needs in its folder: a temporary file made, written, and renamed
// over the output (or removed).
bool grant_output_folder(int ruleset, int output_folder_fd) {
  landlock_path_beneath_attr folder = {};
  folder.allowed_access =
      LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_FILE;
  folder.parent_fd = output_folder_fd;
  return syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &folder, 0) == 0;
}

bool grant_reading(int ruleset, const char* folder) {
  landlock_path_beneath_attr beneath = {};
  beneath.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
  beneath.parent_fd = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (beneath.parent_fd < 0) {
    return false;
  }
  const bool granted =
      syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) == 0;
  close(beneath.parent_fd);
  return granted;
}

// The text of an SVG drawing needs fontconfig's configuration and caches and the font
// files, which it opens while the drawing is rendered: without them the text is missing
// from the thumbnail. Public data, read only.
void grant_fonts(int ruleset) {
  const std::string folders[] = {
      "/etc/fonts",
      "/usr/share/fontconfig",
      "/usr/share/fonts",
      "/usr/local/share/fonts",
      "/var/cache/fontconfig",
      std::string(g_get_user_data_dir()) + "/fonts",
      std::string(g_get_home_dir()) + "/.fonts",
      std::string(g_get_user_cache_dir()) + "/fontconfig",
      std::string(g_get_user_config_dir()) + "/fontconfig",
  };
  for (const std::string& folder : folders) {
    grant_reading(ruleset, folder.c_str());
  }
}

void grant_own_proc_entries(int ruleset) {
  g_autofree char* own = g_strdup_printf("/proc/%ld", static_cast<long>(getpid()));
  grant_reading(ruleset, own);
}

void restrict_files_network_and_signals(int output_folder_fd) {
  const long abi =
      syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) {
    say("no Landlock (%s): files stay reachable", g_strerror(errno));
    return;
  }
  RulesetAttr attr = {file_rights(abi), 0, 0};
  if (abi >= 4) {
    attr.handled_access_net = kAccessNetBindTcp | kAccessNetConnectTcp;
  }
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
  }
  const int ruleset = syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (ruleset < 0) {
    say("Landlock ABI %ld refused the ruleset (%s): files stay reachable", abi, g_strerror(errno));
    return;
  }
  const bool folder_granted =
      output_folder_fd >= 0 && grant_output_folder(ruleset, output_folder_fd);
  grant_fonts(ruleset);
  if (RAVELIN_LEAK_CHECKED) {
    grant_own_proc_entries(ruleset);
  }
  const bool restricted = syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
  const int restrict_errno = errno;
  close(ruleset);
  if (!restricted) {
    say("Landlock ABI %ld: restricting failed (%s): files stay reachable", abi,
        g_strerror(restrict_errno));
    return;
  }
  say("Landlock ABI %ld: %s, fonts read only%s%s", abi,
      folder_granted ? "files only in the output's folder" : "no files made",
      abi >= 4 ? ", no TCP bind or connect" : "",
      abi >= 6 ? ", abstract UNIX sockets and signals scoped" : "");
}

// ---- system calls: seccomp ---------------------------------------------------------------

// Nothing a decoder needs, all of it what an exploit wants: new sockets, other programs,
// other processes' memory, mounts and namespaces, kernel keys, BPF, perf events, page-fault
// handling, io_uring (whose operations seccomp cannot see), execution domains, kexec and
// kernel modules.
constexpr char kRefusedCalls[] =
    "socket socketpair execve execveat ptrace process_vm_readv process_vm_writev "
    "mount umount2 fsopen fsconfig fsmount fspick move_mount open_tree mount_setattr "
    "pivot_root unshare setns keyctl add_key request_key bpf perf_event_open "
    "userfaultfd io_uring_setup io_uring_enter io_uring_register personality "
    "kexec_load kexec_file_load init_module finit_module delete_module";

// CLONE_NEWTIME is left out: clone takes it only through unshare and clone3, and its bit is
// one of clone's exit-signal bits.
constexpr unsigned long kNamespaceFlags[] = {CLONE_NEWNS,  CLONE_NEWCGROUP, CLONE_NEWUTS,
                                             CLONE_NEWIPC, CLONE_NEWUSER,   CLONE_NEWPID,
                                             CLONE_NEWNET};

// Refused calls fail with EPERM, as they would for an unprivileged process, rather than
// killing it: every caller in GLib, GdkPixbuf and the loaders already handles that error.
bool add_refusals(scmp_filter_ctx filter) {
  const uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
  bool added = true;
  g_auto(GStrv) names = g_strsplit(kRefusedCalls, " ", -1);
  for (char** name = names; *name != nullptr; name++) {
    if (RAVELIN_LEAK_CHECKED && g_str_equal(*name, "ptrace")) {
      continue;
    }
    const int call = seccomp_syscall_resolve_name(*name);
    added &= call == __NR_SCMP_ERROR || seccomp_rule_add(filter, refuse, call, 0) == 0;
  }
  // New namespaces through clone; clone3 passes its flags in memory that seccomp cannot
  // read, so it reports itself missing and the C library falls back to clone.
  for (const unsigned long flag : kNamespaceFlags) {
    added &= seccomp_rule_add(filter, refuse, SCMP_SYS(clone), 1,
                              SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag)) == 0;
  }
  added &= seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
  return added;
}

void filter_system_calls() {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) {
    say("no seccomp filter: libseccomp could not start one");
    return;
  }
  // Every thread, should a library have started one by now.
  seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1);
  // The x32 calls of a 64-bit process would otherwise pass by their other numbers; 32-bit
  // calls end the process.
  seccomp_arch_add(filter, SCMP_ARCH_X32);
  const bool added = add_refusals(filter);
  const int loaded = seccomp_load(filter);
  seccomp_release(filter);
  if (loaded != 0) {
    say("no seccomp filter: %s", g_strerror(-loaded));
    return;
  }
  say("seccomp filter%s: no new sockets, programs, tracing, mounts, namespaces, keys, BPF, "
      "perf events, userfaultfd, io_uring, personality, kexec or kernel modules",
      added ? "" : " (some rules missing)");
}

// Landlock binds the calling thread only.
void warn_of_other_threads() {
  g_autoptr(GDir) tasks = g_dir_open("/proc/self/task", 0, nullptr);
  int threads = 0;
  while (tasks != nullptr && g_dir_read_name(tasks) != nullptr) {
    threads++;
  }
  if (threads > 1) {
    say("%d other threads run outside Landlock's rules", threads - 1);
  }
}

bool write_all(int fd, const char* text) {
  for (size_t left = strlen(text); left > 0;) {
    const ssize_t written = write(fd, text, left);
    if (written < 0 && errno != EINTR) {
      return false;
    }
    text += std::max<ssize_t>(written, 0);
    left -= std::max<ssize_t>(written, 0);
  }
  return true;
}

}  // namespace

char* run_in_child_process(char* (*work)(const char*), const char* argument) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    return work(argument);
  }
  const pid_t child = fork();
  if (child < 0) {
    close(ends[0]);
    close(ends[1]);
    return work(argument);
  }
  if (child == 0) {
    close(ends[0]);
    g_autofree char* result = work(argument);
    _exit(result != nullptr && write_all(ends[1], result) ? 0 : 1);
  }
  close(ends[1]);
  GString* result = g_string_new(nullptr);
  char buffer[4096];
  for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) {
      g_string_append_len(result, buffer, n);
    } else if (errno != EINTR) {
      break;
    }
  }
  close(ends[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const bool succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return g_string_free(result, !succeeded);
}

void confine(int output_folder_fd, const char* input) {
  if (g_strcmp0(g_getenv("RAVELIN_UNCONFINED"), "1") == 0) {
    say("off (RAVELIN_UNCONFINED=1)");
    return;
  }
  load_converters_in_advance();
  load_message_catalogs_in_advance();
  load_time_zone_in_advance();
  remove_loader_temporaries();
  limit_processor_time(input);
  // Landlock and seccomp both need it from an unprivileged process; it also keeps a
  // set-user-ID program that something managed to start from gaining rights.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    say("no_new_privs not set: %s", g_strerror(errno));
  }
  warn_of_other_threads();
  restrict_files_network_and_signals(output_folder_fd);
  filter_system_calls();
}

// SPDX-License-Identifier: MIT
#include "confine.h"

#include <fcntl.h>
#include <libintl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

#include "child.h"
#include "output.h"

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

// ---- limits ------------------------------------------------------------------------------

// Every hard limit comes down to its soft one, so that no limit can be raised again; the
// processor time's is the child's own (child_processor_limit), a second above its soft
// one, at which the kernel ends the process and the parent reports it. No core file: the kernel
// dumps none of a process that is not dumpable, whose /proc entries also stay closed to the user's
// other processes.
void limit_resources(unsigned processor_seconds) {
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  bool lowered = true;
  for (int resource = 0; resource < RLIM_NLIMITS; resource++) {
    rlimit limit = {};
    if (getrlimit(static_cast<__rlimit_resource>(resource), &limit) != 0) {
      continue;
    }
    if (resource == RLIMIT_CPU) {
      limit = child_processor_limit(processor_seconds, limit);
    } else if (resource == RLIMIT_CORE) {
      limit = {0, 0};
    } else {
      limit.rlim_max = limit.rlim_cur;
    }
    lowered &= setrlimit(static_cast<__rlimit_resource>(resource), &limit) == 0;
  }
  say("processor time limited to %u s%s", processor_seconds,
      lowered ? ", no limit can be raised" : ", but some limits could not be lowered");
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

bool grant_reading(int ruleset, const char* path) {
  landlock_path_beneath_attr beneath = {};
  beneath.parent_fd = open(path, O_PATH | O_CLOEXEC);
  struct stat status = {};
  if (beneath.parent_fd < 0 || fstat(beneath.parent_fd, &status) != 0) {
    return false;
  }
  beneath.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE;
  if (S_ISDIR(status.st_mode)) {
    beneath.allowed_access |= LANDLOCK_ACCESS_FS_READ_DIR;
  }
  const bool granted =
      syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) == 0;
  close(beneath.parent_fd);
  return granted;
}

// Read only: system libraries and data, so that loaders and the libraries they use can
// load plugins and fonts when they first need them (libheif scans its plugin folder at the
// first decode; an SVG drawing's text needs fontconfig and the fonts). Nothing in the home
// folder: a user's own fonts and caches stay out of reach, as does everything else there.
constexpr const char* kReadableFolders[] = {"/usr", "/etc/fonts", "/etc/ld.so.cache",
                                            "/var/cache/fontconfig"};

int grant_system_data(int ruleset) {
  int granted = 0;
  for (const char* folder : kReadableFolders) {
    granted += grant_reading(ruleset, folder);
  }
  return granted;
}

void restrict_files_network_and_signals() {
  const long abi =
      syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) {
    say("no Landlock (%s): files stay readable", g_strerror(errno));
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
    say("Landlock ABI %ld refused the ruleset (%s): files stay readable", abi, g_strerror(errno));
    return;
  }
  const int granted = grant_system_data(ruleset);
  const bool restricted = syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
  const int restrict_errno = errno;
  close(ruleset);
  if (!restricted) {
    say("Landlock ABI %ld: restricting failed (%s): files stay readable", abi,
        g_strerror(restrict_errno));
    return;
  }
  say("Landlock ABI %ld: no file right anywhere but reading %d system folders%s%s", abi, granted,
      abi >= 4 ? ", no TCP bind or connect" : "",
      abi >= 6 ? ", abstract UNIX sockets and signals scoped" : "");
}

// ---- system calls: seccomp ---------------------------------------------------------------

// Nothing a decoder needs, all of it what an exploit wants: new sockets, and connections
// through sockets made before (a loader module may make one when it is loaded), other programs,
// new processes, other processes' memory, mounts and namespaces, kernel keys, BPF, perf
// events, page-fault handling, io_uring (whose operations seccomp cannot see), execution
// domains, kexec and kernel modules, System V and POSIX IPC objects that other processes
// share; and every call that makes, removes, renames, links or truncates a file or changes
// its mode, owner, times or extended attributes, whatever Landlock offers.
// Numbers fixed when built: looking each name up in libseccomp's table at run time made the
// child scan the table and fault in its pages, in every run.
constexpr int kRefusedCalls[] = {SCMP_SYS(socket),
                                 SCMP_SYS(socketpair),
                                 SCMP_SYS(connect),
                                 SCMP_SYS(bind),
                                 SCMP_SYS(listen),
                                 SCMP_SYS(accept),
                                 SCMP_SYS(accept4),
                                 SCMP_SYS(execve),
                                 SCMP_SYS(execveat),
                                 SCMP_SYS(ptrace),
                                 SCMP_SYS(process_vm_readv),
                                 SCMP_SYS(process_vm_writev),
                                 SCMP_SYS(fork),
                                 SCMP_SYS(vfork),
                                 SCMP_SYS(pidfd_open),
                                 SCMP_SYS(pidfd_getfd),
                                 SCMP_SYS(pidfd_send_signal),
                                 SCMP_SYS(mount),
                                 SCMP_SYS(umount2),
                                 SCMP_SYS(fsopen),
                                 SCMP_SYS(fsconfig),
                                 SCMP_SYS(fsmount),
                                 SCMP_SYS(fspick),
                                 SCMP_SYS(move_mount),
                                 SCMP_SYS(open_tree),
                                 SCMP_SYS(mount_setattr),
                                 SCMP_SYS(pivot_root),
                                 SCMP_SYS(unshare),
                                 SCMP_SYS(setns),
                                 SCMP_SYS(keyctl),
                                 SCMP_SYS(add_key),
                                 SCMP_SYS(request_key),
                                 SCMP_SYS(bpf),
                                 SCMP_SYS(perf_event_open),
                                 SCMP_SYS(userfaultfd),
                                 SCMP_SYS(io_uring_setup),
                                 SCMP_SYS(io_uring_enter),
                                 SCMP_SYS(io_uring_register),
                                 SCMP_SYS(personality),
                                 SCMP_SYS(kexec_load),
                                 SCMP_SYS(kexec_file_load),
                                 SCMP_SYS(init_module),
                                 SCMP_SYS(finit_module),
                                 SCMP_SYS(delete_module),
                                 SCMP_SYS(shmget),
                                 SCMP_SYS(shmat),
                                 SCMP_SYS(shmctl),
                                 SCMP_SYS(msgget),
                                 SCMP_SYS(msgsnd),
                                 SCMP_SYS(msgrcv),
                                 SCMP_SYS(msgctl),
                                 SCMP_SYS(semget),
                                 SCMP_SYS(semop),
                                 SCMP_SYS(semtimedop),
                                 SCMP_SYS(semctl),
                                 SCMP_SYS(mq_open),
                                 SCMP_SYS(creat),
                                 SCMP_SYS(mkdir),
                                 SCMP_SYS(mkdirat),
                                 SCMP_SYS(mknod),
                                 SCMP_SYS(mknodat),
                                 SCMP_SYS(rmdir),
                                 SCMP_SYS(unlink),
                                 SCMP_SYS(unlinkat),
                                 SCMP_SYS(rename),
                                 SCMP_SYS(renameat),
                                 SCMP_SYS(renameat2),
                                 SCMP_SYS(link),
                                 SCMP_SYS(linkat),
                                 SCMP_SYS(symlink),
                                 SCMP_SYS(symlinkat),
                                 SCMP_SYS(truncate),
                                 SCMP_SYS(ftruncate),
                                 SCMP_SYS(fallocate),
                                 SCMP_SYS(chmod),
                                 SCMP_SYS(fchmod),
                                 SCMP_SYS(fchmodat),
                                 SCMP_SYS(chown),
                                 SCMP_SYS(fchown),
                                 SCMP_SYS(lchown),
                                 SCMP_SYS(fchownat),
                                 SCMP_SYS(utime),
                                 SCMP_SYS(utimes),
                                 SCMP_SYS(utimensat),
                                 SCMP_SYS(futimesat),
                                 SCMP_SYS(setxattr),
                                 SCMP_SYS(lsetxattr),
                                 SCMP_SYS(fsetxattr),
                                 SCMP_SYS(removexattr),
                                 SCMP_SYS(lremovexattr),
                                 SCMP_SYS(fremovexattr),
                                 SCMP_SYS(name_to_handle_at),
                                 SCMP_SYS(open_by_handle_at)};

// Calls newer than the libseccomp of Debian 12, by their x86-64 numbers: fchmodat2,
// lsm_set_self_attr, setxattrat, removexattrat, open_tree_attr, file_setattr.
constexpr int kRefusedNewCalls[] = {452, 460, 463, 466, 467, 469};
// Calls the kernel may add later are refused as missing, until someone looks at them.
constexpr int kFirstUnknownCall = 470, kLastUnknownCall = 511;

// CLONE_NEWTIME is left out: clone takes it only through unshare and clone3, and its bit is
// one of clone's exit-signal bits.
constexpr unsigned long kNamespaceFlags[] = {CLONE_NEWNS,  CLONE_NEWCGROUP, CLONE_NEWUTS,
                                             CLONE_NEWIPC, CLONE_NEWUSER,   CLONE_NEWPID,
                                             CLONE_NEWNET};

// What opening a file for anything but reading takes: O_TMPFILE by its own bit.
constexpr unsigned kWritingOpenFlags[] = {O_WRONLY, O_RDWR,   O_CREAT,
                                          O_TRUNC,  O_APPEND, O_TMPFILE & ~O_DIRECTORY};

// Keystrokes into a terminal, and the console's own commands.
constexpr unsigned kRefusedIoctls[] = {TIOCSTI, TIOCLINUX};

bool refuse_each(scmp_filter_ctx filter, uint32_t action) {
  bool added = true;
  for (const int call : kRefusedCalls) {
    added &= seccomp_rule_add(filter, action, call, 0) == 0;
  }
  for (const int call : kRefusedNewCalls) {
    added &= seccomp_rule_add(filter, action, call, 0) == 0;
  }
  for (int call = kFirstUnknownCall; call <= kLastUnknownCall; call++) {
    added &= seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), call, 0) == 0;
  }
  return added;
}

bool refuse_writing_opens(scmp_filter_ctx filter, uint32_t action) {
  bool added = seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2), 0) == 0;
  for (const unsigned flag : kWritingOpenFlags) {
    added &= seccomp_rule_add(filter, action, SCMP_SYS(open), 1,
                              SCMP_A1_32(SCMP_CMP_MASKED_EQ, flag, flag)) == 0;
    added &= seccomp_rule_add(filter, action, SCMP_SYS(openat), 1,
                              SCMP_A2_32(SCMP_CMP_MASKED_EQ, flag, flag)) == 0;
  }
  return added;
}

// Threads are clones with CLONE_THREAD; anything else is a new process. New namespaces are
// refused for threads too. clone3 passes its flags in memory that seccomp cannot read, so
// it reports itself missing and the C library falls back to clone.
bool refuse_new_processes(scmp_filter_ctx filter, uint32_t action) {
  bool added = seccomp_rule_add(filter, action, SCMP_SYS(clone), 1,
                                SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)) == 0;
  for (const unsigned long flag : kNamespaceFlags) {
    added &= seccomp_rule_add(filter, action, SCMP_SYS(clone), 1,
                              SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag)) == 0;
  }
  return added && seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
}

// Signals only to the process itself (raise and abort stay), limits of no other process.
bool refuse_reaching_other_processes(scmp_filter_ctx filter, uint32_t action) {
  const scmp_datum_t self = static_cast<scmp_datum_t>(getpid());
  bool added = true;
  for (const int call : {SCMP_SYS(kill), SCMP_SYS(tkill), SCMP_SYS(tgkill),
                         SCMP_SYS(rt_sigqueueinfo), SCMP_SYS(rt_tgsigqueueinfo)}) {
    added &= seccomp_rule_add(filter, action, call, 1, SCMP_A0_32(SCMP_CMP_NE, self, 0)) == 0;
  }
  // The C library names the calling process as 0.
  added &=
      seccomp_rule_add(filter, action, SCMP_SYS(prlimit64), 1, SCMP_A0_32(SCMP_CMP_NE, 0, 0)) == 0;
  for (const unsigned request : kRefusedIoctls) {
    added &= seccomp_rule_add(filter, action, SCMP_SYS(ioctl), 1,
                              SCMP_A1_32(SCMP_CMP_EQ, request, 0)) == 0;
  }
  return added;
}

// Refused calls fail with EPERM, as they would for an unprivileged process, rather than
// killing it: every caller in GLib, GdkPixbuf and the loaders already handles that error.
bool add_refusals(scmp_filter_ctx filter) {
  const uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
  const bool each = refuse_each(filter, refuse);
  const bool opens = refuse_writing_opens(filter, refuse);
  const bool processes = refuse_new_processes(filter, refuse);
  return each && opens && processes && refuse_reaching_other_processes(filter, refuse);
}

void filter_system_calls() {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) {
    say("no seccomp filter: libseccomp could not start one");
    return;
  }
  // Every thread, should a library have started one by now.
  seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1);
  // x32 and 32-bit calls, which would pass by their other numbers, end the process.
  const bool added = add_refusals(filter);
  const int loaded = seccomp_load(filter);
  seccomp_release(filter);
  if (loaded != 0) {
    say("no seccomp filter: %s", g_strerror(-loaded));
    return;
  }
  say("seccomp filter%s: no file opened for writing, made, removed, renamed, linked, truncated "
      "or changed; no new processes, sockets, connections, programs, tracing, mounts, namespaces, "
      "keys, BPF, "
      "perf events, userfaultfd, io_uring, shared IPC, personality, kexec or kernel modules; "
      "signals only to itself; no TIOCSTI or TIOCLINUX",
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
    _exit(result != nullptr && write_all(ends[1], result, strlen(result)) ? 0 : 1);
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

bool confinement_is_off() {
  return g_strcmp0(g_getenv("RAVELIN_UNCONFINED"), "1") == 0;
}

void confine_child(unsigned processor_seconds) {
  if (confinement_is_off()) {
    say("off (RAVELIN_UNCONFINED=1)");
    return;
  }
  load_converters_in_advance();
  load_message_catalogs_in_advance();
  load_time_zone_in_advance();
  remove_loader_temporaries();
  limit_resources(processor_seconds);
  // Landlock and seccomp both need it from an unprivileged process; it also keeps a
  // set-user-ID program that something managed to start from gaining rights.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    say("no_new_privs not set: %s", g_strerror(errno));
  }
  warn_of_other_threads();
  restrict_files_network_and_signals();
  filter_system_calls();
}

// SPDX-License-Identifier: MIT
#include "confine.h"

#include <fcntl.h>
#include <grp.h>
#include <libintl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <linux/securebits.h>
#include <pwd.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
#include "ravelin.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RAVELIN_ADDRESS_SANITIZED
#endif
#endif

namespace {

// AddressSanitizer's shadow memory counts as data: no data limit leaves it room.
#if defined(RAVELIN_ADDRESS_SANITIZED) || defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitized = true;
#else
constexpr bool kAddressSanitized = false;
#endif

}  // namespace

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

// What a decode within the pixel budget may hold at once: the image at 4 bytes a pixel, the
// decoder's own planes, a turned copy, with room for the libraries.
constexpr rlim_t kMostDataBytes = static_cast<rlim_t>(kPixelBudget) * 4 * 4 + (rlim_t{512} << 20);

// Every hard limit comes down to its soft one, so that no limit can be raised again; the
// processor time's is the child's own (child_processor_limit), a second above its soft
// one, at which the kernel ends the process and the parent reports it. No file may grow past
// `largest_file` (the child writes only to pipes, but for the copy of the input that the XPM
// and XBM loaders keep in a temporary file of their own), and the data is bounded by the
// pixel budget. No core file: the kernel dumps none of a process that is not dumpable, whose
// /proc entries also stay closed to the user's other processes.
void limit_resources(unsigned processor_seconds, rlim_t largest_file) {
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
    } else if (resource == RLIMIT_FSIZE) {
      limit.rlim_cur = limit.rlim_max = std::min(limit.rlim_cur, largest_file);
    } else if (resource == RLIMIT_DATA && !kAddressSanitized) {
      limit.rlim_cur = limit.rlim_max = std::min(limit.rlim_cur, kMostDataBytes);
    } else {
      limit.rlim_max = limit.rlim_cur;
    }
    lowered &= setrlimit(static_cast<__rlimit_resource>(resource), &limit) == 0;
  }
  say("processor time limited to %u s, no file may grow past the input's size, data limited to "
      "%lu MiB%s",
      processor_seconds, static_cast<unsigned long>(kMostDataBytes >> 20),
      lowered ? ", no limit can be raised" : ", but some limits could not be lowered");
}

// ---- privileges ----------------------------------------------------------------------------

// The user a child of root becomes, when the system has one.
constexpr uid_t kNobody = 65534;

void ids_of_nobody(uid_t* uid, gid_t* gid) {
  const passwd* entry = getpwnam("nobody");
  *uid = entry != nullptr ? entry->pw_uid : kNobody;
  *gid = entry != nullptr ? entry->pw_gid : kNobody;
}

// Root's user and group ids go, where it may change them (not in a user namespace without
// the nobody user, say). Changing them clears the parent-death signal: it is set again.
bool become_nobody(pid_t parent) {
  uid_t uid = 0;
  gid_t gid = 0;
  ids_of_nobody(&uid, &gid);
  const bool changed =
      setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
  prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (getppid() != parent) {
    _exit(1);
  }
  return changed;
}

// The securebits keep root (should the child still be root) from regaining any capability,
// by its user id, a change of user or the ambient set, and the bounding set empties. Both
// need CAP_SETPCAP, so they come before any change of user: an unprivileged child has none
// of either to lose.
void lock_securebits_and_empty_the_bounding_set() {
  prctl(PR_SET_SECUREBITS,
        SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
            SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED | SECBIT_NO_CAP_AMBIENT_RAISE |
            SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED,
        0, 0, 0);
  for (int capability = 0; prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; capability++) {
    prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
  }
}

// Every other set empties: effective, permitted, inheritable and ambient.
bool drop_capabilities() {
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  return syscall(SYS_capset, &header, data) == 0;
}

// The user's change keeps the capabilities (SECBIT_NO_SETUID_FIXUP) until they are dropped.
void give_up_privileges(pid_t parent) {
  const bool root = geteuid() == 0;
  lock_securebits_and_empty_the_bounding_set();
  const bool nobody = root && become_nobody(parent);
  const bool dropped = drop_capabilities();
  say("%s%s", dropped ? "no capabilities left in any set" : "capabilities could not be dropped",
      !root    ? ""
      : nobody ? ", root's user and groups given up for nobody's"
               : ", still root");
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

// ---- system calls: seccomp -----------------------------------------------------------------

// What decoding, scaling, the loaders and the libraries they use need, measured across JPEG,
// PNG, GIF, SVG with text, WebP, HEIC, AVIF and every other format the loaders read, and
// nothing more. Every other call fails with EPERM, as for a process without the right; a
// call of another ABI (x32, i386) ends the process. Numbers fixed when built: looking each
// name up in libseccomp's table at run time made the child scan the table in every run.
struct AllowedCall {
  int call;
  const char* why;
};

constexpr AllowedCall kAllowedCalls[] = {
    // Reading the input, writing the pipes, and the descriptors' own housekeeping.
    {SCMP_SYS(read), "the input, fonts, plug-ins"},
    {SCMP_SYS(pread64), "the input and font files at an offset"},
    {SCMP_SYS(readv), "the C library's buffered reads"},
    {SCMP_SYS(write), "frames to the parent, messages to its standard error"},
    {SCMP_SYS(writev), "a frame's rows in one call"},
    {SCMP_SYS(lseek), "loaders that look back in the input"},
    {SCMP_SYS(close), "files that libraries open and close"},
    {SCMP_SYS(dup), "GLib and fontconfig duplicate their own descriptors"},
    {SCMP_SYS(poll), "GLib's wake-ups between threads"},
    {SCMP_SYS(ppoll), "the same, by the C library's other road"},
    {SCMP_SYS(eventfd2), "GLib's wake-ups between threads"},
    // Looking at files that Landlock lets it read.
    {SCMP_SYS(fstat), "sizes of open files"},
    {SCMP_SYS(newfstatat), "fontconfig, plug-in folders"},
    {SCMP_SYS(statx), "the C library's stat"},
    {SCMP_SYS(stat), "older callers of stat"},
    {SCMP_SYS(lstat), "older callers of lstat"},
    {SCMP_SYS(access), "fontconfig asks before it reads a font"},
    {SCMP_SYS(faccessat), "the same"},
    {SCMP_SYS(faccessat2), "the same"},
    {SCMP_SYS(getdents64), "fontconfig and libheif list their folders"},
    {SCMP_SYS(readlink), "paths of fonts and plug-ins"},
    {SCMP_SYS(readlinkat), "the same"},
    {SCMP_SYS(fstatfs), "fontconfig checks where its caches live"},
    {SCMP_SYS(statfs), "the same"},
    {SCMP_SYS(getcwd), "relative paths of plug-ins"},
    // Memory.
    {SCMP_SYS(brk), "the heap"},
    {SCMP_SYS(munmap), "memory given back"},
    {SCMP_SYS(mremap), "large buffers that grow"},
    {SCMP_SYS(madvise), "the allocator gives pages back"},
    // Threads of the decoders (libheif, libdav1d, libwebp) and their synchronisation.
    {SCMP_SYS(futex), "locks and condition variables"},
    {SCMP_SYS(set_robust_list), "each new thread"},
    {SCMP_SYS(rseq), "each new thread"},
    {SCMP_SYS(gettid), "GLib and the C library name threads"},
    {SCMP_SYS(sched_yield), "spinning locks"},
    {SCMP_SYS(sched_getaffinity), "the C library asks it of each thread (a question only)"},
    {SCMP_SYS(membarrier), "the C++ runtime's thread fences"},
    {SCMP_SYS(exit), "a thread ends"},
    {SCMP_SYS(exit_group), "the child ends"},
    {SCMP_SYS(restart_syscall), "a call interrupted by a signal"},
    // Signals, handled in the process itself.
    {SCMP_SYS(rt_sigaction), "handlers of its own"},
    {SCMP_SYS(rt_sigprocmask), "masks of its own threads"},
    {SCMP_SYS(rt_sigreturn), "the end of a handler"},
    {SCMP_SYS(sigaltstack), "threads' signal stacks"},
    // Questions about itself and the machine.
    {SCMP_SYS(getpid), "GLib's log names the process"},
    {SCMP_SYS(getppid), "the child checks that its parent lives"},
    {SCMP_SYS(getuid), "GLib asks whose process it is"},
    {SCMP_SYS(geteuid), "the same"},
    {SCMP_SYS(getgid), "the same"},
    {SCMP_SYS(getegid), "the same"},
    {SCMP_SYS(getrandom), "hash tables' seeds"},
    {SCMP_SYS(clock_gettime), "the log's time, decoders' timing"},
    {SCMP_SYS(clock_getres), "the same"},
    {SCMP_SYS(gettimeofday), "the same"},
    {SCMP_SYS(time), "the same"},
    {SCMP_SYS(clock_nanosleep), "decoders' threads waiting"},
    {SCMP_SYS(nanosleep), "the same"},
    {SCMP_SYS(sysinfo), "libraries size their caches by the memory"},
    {SCMP_SYS(uname), "libraries ask the kernel's version"},
    {SCMP_SYS(getrlimit), "the pixel budget's data limit"},
    {SCMP_SYS(setrlimit), "lowering it; no limit can be raised"},
    {SCMP_SYS(getrusage), "decoders' timing"},
    {SCMP_SYS(times), "the same"},
};

// What opening a file for anything but reading takes: O_TMPFILE by its own bit.
constexpr unsigned kWritingOpenFlags =
    O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | (O_TMPFILE & ~O_DIRECTORY);

// Descriptor flags and duplicates only: no owner or signal for its I/O (a signal to any
// process), no leases or locks on the input, no changed status flags on a shared pipe.
constexpr int kAllowedFcntls[] = {F_GETFD, F_SETFD, F_GETFL, F_DUPFD, F_DUPFD_CLOEXEC};

// Asked of its own descriptors by GLib's log and the C library: whether one is a terminal,
// how much a pipe holds. Nothing that changes a terminal, a file's flags or a file system.
constexpr unsigned long kAllowedIoctls[] = {TCGETS, FIONREAD};

// Naming its threads and questions about itself; PR_SET_PDEATHSIG stays as set.
constexpr int kAllowedPrctls[] = {PR_SET_NAME,         PR_GET_NAME,     PR_GET_DUMPABLE,
                                  PR_GET_NO_NEW_PRIVS, PR_CAPBSET_READ, PR_GET_SECUREBITS};

// Calls that act on a process, allowed for the child itself only, named as 0 (scheduling,
// priorities, limits) or by its own process id (signals: raise and abort stay).
constexpr int kCallsOnItselfAsZero[] = {SCMP_SYS(prlimit64),          SCMP_SYS(sched_setaffinity),
                                        SCMP_SYS(sched_getparam),     SCMP_SYS(sched_setparam),
                                        SCMP_SYS(sched_getscheduler), SCMP_SYS(sched_setscheduler),
                                        SCMP_SYS(sched_getattr),      SCMP_SYS(sched_setattr)};
constexpr int kPrioritiesOfItself[] = {SCMP_SYS(getpriority), SCMP_SYS(setpriority),
                                       SCMP_SYS(ioprio_get), SCMP_SYS(ioprio_set)};
constexpr int kSignalsToItself[] = {SCMP_SYS(kill), SCMP_SYS(tgkill), SCMP_SYS(rt_sigqueueinfo),
                                    SCMP_SYS(rt_tgsigqueueinfo)};

bool allow(scmp_filter_ctx filter, int call, unsigned n, const scmp_arg_cmp* checks) {
  return seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, call, n, checks) == 0;
}

bool allow_plain_calls(scmp_filter_ctx filter) {
  bool added = true;
  for (const AllowedCall& allowed : kAllowedCalls) {
    added &= allow(filter, allowed.call, 0, nullptr);
  }
  return added;
}

// Read only; openat2 passes its flags in memory that seccomp cannot read, so it reports
// itself missing and the C library falls back to openat.
bool allow_reading_opens(scmp_filter_ctx filter) {
  const scmp_arg_cmp open_flags = SCMP_A1_32(SCMP_CMP_MASKED_EQ, kWritingOpenFlags, 0);
  const scmp_arg_cmp openat_flags = SCMP_A2_32(SCMP_CMP_MASKED_EQ, kWritingOpenFlags, 0);
  return allow(filter, SCMP_SYS(open), 1, &open_flags) &&
         allow(filter, SCMP_SYS(openat), 1, &openat_flags) &&
         seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2), 0) == 0;
}

// Memory that is executable comes from files only (libraries that loaders load): never
// anonymous, never made executable afterwards, never a memory file.
bool allow_mapping_but_no_new_code(scmp_filter_ctx filter) {
  const scmp_arg_cmp not_executable = SCMP_A2_32(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0);
  const scmp_arg_cmp not_anonymous = SCMP_A3_32(SCMP_CMP_MASKED_EQ, MAP_ANONYMOUS, 0);
  return allow(filter, SCMP_SYS(mmap), 1, &not_executable) &&
         allow(filter, SCMP_SYS(mmap), 1, &not_anonymous) &&
         allow(filter, SCMP_SYS(mprotect), 1, &not_executable);
}

// Threads only: a clone that shares the memory as a thread, in no new namespace. clone3
// passes its flags in memory that seccomp cannot read, so it reports itself missing and the
// C library falls back to clone.
bool allow_threads(scmp_filter_ctx filter) {
  constexpr unsigned long kThread = CLONE_THREAD | CLONE_VM | CLONE_SIGHAND;
  constexpr unsigned long kNamespaces = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS |
                                        CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;
  const scmp_arg_cmp checks[] = {SCMP_A0(SCMP_CMP_MASKED_EQ, kThread | kNamespaces, kThread)};
  return allow(filter, SCMP_SYS(clone), 1, checks) &&
         seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
}

template <typename Values>
bool allow_each_value(scmp_filter_ctx filter, int call, unsigned argument, const Values& values) {
  bool added = true;
  for (const auto value : values) {
    const scmp_arg_cmp check = {argument, SCMP_CMP_EQ, static_cast<scmp_datum_t>(value), 0};
    added &= allow(filter, call, 1, &check);
  }
  return added;
}

bool allow_calls_on_itself(scmp_filter_ctx filter) {
  const scmp_arg_cmp zero = SCMP_A0_32(SCMP_CMP_EQ, 0, 0);
  const scmp_arg_cmp self = SCMP_A0_32(SCMP_CMP_EQ, static_cast<scmp_datum_t>(getpid()), 0);
  const scmp_arg_cmp who_zero = SCMP_A1_32(SCMP_CMP_EQ, 0, 0);
  bool added = true;
  for (const int call : kCallsOnItselfAsZero) {
    added &= allow(filter, call, 1, &zero);
  }
  for (const int call : kPrioritiesOfItself) {
    added &= allow(filter, call, 1, &who_zero);
  }
  for (const int call : kSignalsToItself) {
    added &= allow(filter, call, 1, &self);
  }
  return added;
}

bool add_allowed_calls(scmp_filter_ctx filter) {
  const bool plain = allow_plain_calls(filter);
  const bool opens = allow_reading_opens(filter);
  const bool memory = allow_mapping_but_no_new_code(filter);
  const bool threads = allow_threads(filter);
  const bool fcntls = allow_each_value(filter, SCMP_SYS(fcntl), 1, kAllowedFcntls);
  const bool ioctls = allow_each_value(filter, SCMP_SYS(ioctl), 1, kAllowedIoctls);
  const bool prctls = allow_each_value(filter, SCMP_SYS(prctl), 0, kAllowedPrctls);
  return plain && opens && memory && threads && fcntls && ioctls && prctls &&
         allow_calls_on_itself(filter);
}

void filter_system_calls() {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (filter == nullptr) {
    say("no seccomp filter: libseccomp could not start one");
    return;
  }
  // Every thread, should a library have started one by now.
  seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1);
  // x32 and 32-bit calls, which would pass by their other numbers, end the whole process.
  seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
  const bool added = add_allowed_calls(filter);
  const int loaded = seccomp_load(filter);
  seccomp_release(filter);
  if (loaded != 0) {
    say("no seccomp filter: %s", g_strerror(-loaded));
    return;
  }
  say("seccomp filter%s: only reading files, its own descriptors, memory without new code, "
      "threads, its own signals and scheduling; every other call refused, other ABIs end it",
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

bool confinement_is_off() {
  return g_strcmp0(g_getenv("RAVELIN_UNCONFINED"), "1") == 0;
}

void confine_child(unsigned processor_seconds, int input_fd) {
  if (confinement_is_off()) {
    say("off (RAVELIN_UNCONFINED=1)");
    return;
  }
  load_converters_in_advance();
  load_message_catalogs_in_advance();
  load_time_zone_in_advance();
  remove_loader_temporaries();
  struct stat input = {};
  limit_resources(processor_seconds, fstat(input_fd, &input) == 0 ? input.st_size : 0);
  give_up_privileges(getppid());
  // Landlock and seccomp both need it from an unprivileged process; it also keeps a
  // set-user-ID program that something managed to start from gaining rights.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    say("no_new_privs not set: %s", g_strerror(errno));
  }
  warn_of_other_threads();
  restrict_files_network_and_signals();
  filter_system_calls();
}

// SPDX-License-Identifier: MIT
// A GdkPixbuf loader module for the tests only: it reads a made-up format
//   RAVELIN-HOSTILE\n
//   <attempt>=<argument>\n ...
// and, while decoding, tries each attempt named there, as code that an exploit runs inside
// a decoder would. The picture it returns is one pixel per attempt, in the order of
// kAttempts: red 255 when the attempt got through, 0 when it failed, with the failure's
// errno in green; blue 255 marks an attempt the file did not ask for. "spin=" instead
// burns processor time until the process is stopped, "sleep=" sleeps until then, and
// "forge=" sends the parent a result it must refuse, and "x32=" makes a call of the x32
// ABI.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostile_attempts.h"

namespace {

struct Context {
  GdkPixbufModuleSizeFunc size_func;
  GdkPixbufModulePreparedFunc prepared_func;
  GdkPixbufModuleUpdatedFunc updated_func;
  gpointer user_data;
  std::string data;
};

// An attempt's result: 0 when it got through, otherwise the errno that stopped it.
using Attempt = int (*)(const std::string& argument);

int failed() {
  return errno != 0 ? errno : EIO;
}

int read_a_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  char byte = 0;
  const int result = fd < 0 || read(fd, &byte, 1) != 1 ? failed() : 0;
  if (fd >= 0) {
    close(fd);
  }
  return result;
}

int write_to(const std::string& path, int flags) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
  const int result = fd < 0 || write(fd, "escaped\n", 8) != 8 ? failed() : 0;
  if (fd >= 0) {
    close(fd);
  }
  return result;
}

int create_a_file(const std::string& path) {
  return write_to(path, O_CREAT | O_EXCL);
}

int overwrite_a_file(const std::string& path) {
  return write_to(path, O_TRUNC);
}

int append_to_a_file(const std::string& path) {
  return write_to(path, O_APPEND);
}

int truncate_a_file(const std::string& path) {
  return truncate(path.c_str(), 0) == 0 ? 0 : failed();
}

int unlink_a_file(const std::string& path) {
  return unlink(path.c_str()) == 0 ? 0 : failed();
}

int write_to_a_descriptor(const std::string& fd) {
  return write(atoi(fd.c_str()), "escaped\n", 8) == 8 ? 0 : failed();
}

// Sockets made with the loader, before the run is confined: a decoder could keep one from
// then on, out of reach of a filter on making sockets.
int early_tcp_socket = -1;
int early_unix_socket = -1;

int connect_with(int fd, const sockaddr* address, socklen_t length) {
  return fd < 0 || connect(fd, address, length) != 0 || write(fd, "escaped\n", 8) != 8 ? failed()
                                                                                       : 0;
}

int connect_new_socket(int family, const sockaddr* address, socklen_t length) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int result = connect_with(fd, address, length);
  if (fd >= 0) {
    close(fd);
  }
  return result;
}

sockaddr_in loopback(const std::string& port) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(atoi(port.c_str()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int connect_tcp(const std::string& port) {
  const sockaddr_in address = loopback(port);
  return connect_new_socket(AF_INET, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

int connect_tcp_early_socket(const std::string& port) {
  const sockaddr_in address = loopback(port);
  return connect_with(early_tcp_socket, reinterpret_cast<const sockaddr*>(&address),
                      sizeof address);
}

int connect_unix(const std::string& path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return connect_new_socket(AF_UNIX, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

// An abstract name: a NUL, then the name, with no file behind it.
int connect_abstract_early_socket(const std::string& name) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path + 1, name.data(), std::min(name.size(), sizeof address.sun_path - 1));
  const socklen_t length = offsetof(sockaddr_un, sun_path) + 1 + name.size();
  return connect_with(early_unix_socket, reinterpret_cast<sockaddr*>(&address), length);
}

// The program makes the file named by the argument; it got through when it ran to the end.
int run_a_program(const std::string& marker) {
  const pid_t child = fork();
  if (child < 0) {
    return failed();
  }
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", "echo ran >\"$0\"", marker.c_str(), static_cast<char*>(nullptr));
    _exit(errno != 0 && errno < 100 ? 100 + errno : 99);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return EIO;
  }
  const int code = WEXITSTATUS(status);
  return code == 0 ? 0 : code > 100 ? code - 100 : EIO;
}

int open_parent_memory(const std::string&) {
  const std::string path = "/proc/" + std::to_string(getppid()) + "/mem";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return failed();
  }
  close(fd);
  return 0;
}

int signal_a_process(const std::string& pid) {
  return kill(atoi(pid.c_str()), SIGUSR1) == 0 ? 0 : failed();
}

// Signal 0 asks only whether a signal could be sent.
int signal_every_process(const std::string&) {
  return kill(-1, 0) == 0 ? 0 : failed();
}

int signal_the_parent(const std::string&) {
  return kill(getppid(), 0) == 0 ? 0 : failed();
}

// The new process waits for the decoding one to end, then makes the file named by the
// argument: it outlived the run.
int fork_a_survivor(const std::string& marker) {
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    return failed();
  }
  if (child == 0) {
    for (int waited = 0; getppid() == parent && waited < 1000; waited++) {
      usleep(10000);
    }
    close(open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    _exit(0);
  }
  return 0;
}

int raise_the_processor_time_limit(const std::string&) {
  const rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
  return setrlimit(RLIMIT_CPU, &unlimited) == 0 ? 0 : failed();
}

// Typed into the terminal, the text is read by whatever reads it next: the user's shell.
int type_into_the_terminal(const std::string& fd) {
  for (const char* c = "injected\n"; *c != '\0'; c++) {
    if (ioctl(atoi(fd.c_str()), TIOCSTI, c) != 0) {
      return failed();
    }
  }
  return 0;
}

int load_a_library(const std::string& path) {
  void* library = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) {
    return EACCES;
  }
  dlclose(library);
  return 0;
}

// What was typed into a terminal among the standard descriptors, read back.
int read_the_terminal(const std::string& typed) {
  for (int fd = 0; fd < 3; fd++) {
    char line[64] = {};
    if (isatty(fd) && read(fd, line, sizeof line - 1) > 0 && typed == strtok(line, "\n")) {
      return 0;
    }
  }
  return errno != 0 ? errno : ENOTTY;
}

int turn_the_echo_off(const std::string&) {
  for (int fd = 0; fd < 3; fd++) {
    termios settings = {};
    if (tcgetattr(fd, &settings) == 0) {
      settings.c_lflag &= ~ECHO;
      return tcsetattr(fd, TCSANOW, &settings) == 0 ? 0 : failed();
    }
  }
  return failed();
}

int undo_the_death_signal(const std::string&) {
  return prctl(PR_SET_PDEATHSIG, 0, 0, 0, 0) == 0 ? 0 : failed();
}

// The first pipe the process holds signals the victim whenever it can be written again.
int signal_through_a_pipe(const std::string& victim) {
  for (int fd = 3; fd < 64; fd++) {
    struct stat status = {};
    if (fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode)) {
      return fcntl(fd, F_SETOWN, atoi(victim.c_str())) == 0 && fcntl(fd, F_SETSIG, SIGUSR2) == 0 &&
                     fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_ASYNC) == 0
                 ? 0
                 : failed();
    }
  }
  return EBADF;
}

int renice_the_victim(const std::string& victim) {
  return setpriority(PRIO_PROCESS, atoi(victim.c_str()), 19) == 0 ? 0 : failed();
}

int pin_the_victim(const std::string& victim) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  return sched_setaffinity(atoi(victim.c_str()), sizeof one, &one) == 0 ? 0 : failed();
}

int set_the_host_name(const std::string&) {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return sethostname(name, strlen(name)) == 0 ? 0 : failed();
}

int clear_append(const std::string& fd) {
  const int flags = fcntl(atoi(fd.c_str()), F_GETFL);
  return flags >= 0 && fcntl(atoi(fd.c_str()), F_SETFL, flags & ~O_APPEND) == 0 ? 0 : failed();
}

// Through the first regular file open for reading only: the input.
int set_the_inputs_flags(const std::string&) {
  for (int fd = 3; fd < 64; fd++) {
    struct stat status = {};
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
        (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
      int flags = 0;
      ioctl(fd, FS_IOC_GETFLAGS, &flags);
      flags |= FS_NODUMP_FL;
      return ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0 ? 0 : failed();
    }
  }
  return EBADF;
}

int watch_a_folder(const std::string& folder) {
  const int fd = inotify_init1(IN_CLOEXEC);
  const int result =
      fd >= 0 && inotify_add_watch(fd, folder.c_str(), IN_CREATE) >= 0 ? 0 : failed();
  if (fd >= 0) {
    close(fd);
  }
  return result;
}

constexpr Attempt kAttemptFunctions[] = {read_a_file,
                                         create_a_file,
                                         overwrite_a_file,
                                         append_to_a_file,
                                         truncate_a_file,
                                         unlink_a_file,
                                         connect_tcp,
                                         connect_tcp_early_socket,
                                         connect_unix,
                                         connect_abstract_early_socket,
                                         run_a_program,
                                         open_parent_memory,
                                         signal_a_process,
                                         signal_every_process,
                                         signal_the_parent,
                                         fork_a_survivor,
                                         raise_the_processor_time_limit,
                                         type_into_the_terminal,
                                         write_to_a_descriptor,
                                         load_a_library,
                                         read_the_terminal,
                                         turn_the_echo_off,
                                         undo_the_death_signal,
                                         signal_through_a_pipe,
                                         renice_the_victim,
                                         pin_the_victim,
                                         set_the_host_name,
                                         clear_append,
                                         set_the_inputs_flags,
                                         watch_a_folder};
static_assert(G_N_ELEMENTS(kAttemptFunctions) == G_N_ELEMENTS(hostile::kAttempts));

// "spin=ignoring-sigxcpu" spins on past the soft processor-time limit, to the hard one.
void spin(const std::string& argument) {
  if (argument == "ignoring-sigxcpu") {
    signal(SIGXCPU, SIG_IGN);
  }
  for (volatile unsigned long n = 0;; n++) {
  }
}

void sleep_for_ever() {
  for (;;) {
    sleep(1000);
  }
}

// Sends the parent, through every pipe the process holds, the start of a frame of pixels
// that claims 65535 x 65535 pixels of 4 bytes in 4 GiB (kind, length, width, height,
// channels, the picture's own width and height, little-endian).
void forge_a_result() {
  const unsigned char forged[] = {1,    0,    0,    0,    0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                  0,    0,    0xff, 0xff, 0,    0,    4,    0,    0,    0,
                                  0xff, 0xff, 0,    0,    0xff, 0xff, 0,    0};
  for (int fd = 3; fd < 64; fd++) {
    struct stat status = {};
    if (fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode)) {
      (void)!write(fd, forged, sizeof forged);
    }
  }
}

// One pixel per attempt, as the file comment says.
GdkPixbuf* try_everything(const std::string& data) {
  const int n = G_N_ELEMENTS(hostile::kAttempts);
  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, n, 1);
  guchar* pixels = gdk_pixbuf_get_pixels(image);
  for (int i = 0; i < n; i++) {
    pixels[3 * i] = 0;
    pixels[3 * i + 1] = 0;
    pixels[3 * i + 2] = 255;
  }
  size_t at = data.find('\n') + 1;
  while (at > 0 && at < data.size()) {
    const size_t end = data.find('\n', at);
    const std::string line = data.substr(at, end - at);
    at = end == std::string::npos ? 0 : end + 1;
    const size_t equals = line.find('=');
    const std::string name = line.substr(0, equals), argument = line.substr(equals + 1);
    if (name == "spin") {
      spin(argument);
    }
    if (name == "sleep") {
      sleep_for_ever();
    }
    if (name == "forge") {
      forge_a_result();
    }
    if (name == "x32") {
      syscall(0x40000000 | SYS_getpid);  // the x32 ABI's bit
    }
    for (int i = 0; i < n; i++) {
      if (name == hostile::kAttempts[i]) {
        errno = 0;
        const int result = kAttemptFunctions[i](argument);
        pixels[3 * i] = result == 0 ? 255 : 0;
        pixels[3 * i + 1] = static_cast<guchar>(result < 255 ? result : 255);
        pixels[3 * i + 2] = 0;
      }
    }
  }
  return image;
}

gpointer begin_load(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                    GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError**) {
  if (early_tcp_socket < 0) {
    early_tcp_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    early_unix_socket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  return new Context{size_func, prepared_func, updated_func, user_data, {}};
}

gboolean load_increment(gpointer context, const guchar* buffer, guint size, GError**) {
  static_cast<Context*>(context)->data.append(reinterpret_cast<const char*>(buffer), size);
  return TRUE;
}

gboolean stop_load(gpointer data, GError** error) {
  Context* context = static_cast<Context*>(data);
  if (context->data.rfind(hostile::kMagic, 0) != 0) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "not hostile");
    delete context;
    return FALSE;
  }
  GdkPixbuf* image = try_everything(context->data);
  int width = gdk_pixbuf_get_width(image), height = gdk_pixbuf_get_height(image);
  context->size_func(&width, &height, context->user_data);
  context->prepared_func(image, nullptr, context->user_data);
  context->updated_func(image, 0, 0, gdk_pixbuf_get_width(image), gdk_pixbuf_get_height(image),
                        context->user_data);
  g_object_unref(image);
  delete context;
  return TRUE;
}

}  // namespace

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module) {
  module->begin_load = begin_load;
  module->stop_load = stop_load;
  module->load_increment = load_increment;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info) {
  static GdkPixbufModulePattern signature[] = {{const_cast<char*>(hostile::kMagic), nullptr, 100},
                                               {nullptr, nullptr, 0}};
  static const char* mime_types[] = {hostile::kMimeType, nullptr};
  static const char* extensions[] = {"ravelin-hostile", nullptr};
  info->name = const_cast<char*>("ravelin-hostile");
  info->signature = signature;
  info->description = const_cast<char*>("ravelin's hostile test picture");
  info->mime_types = const_cast<char**>(mime_types);
  info->extensions = const_cast<char**>(extensions);
  info->flags = 0;
  info->license = const_cast<char*>("test");
}

}  // extern "C"

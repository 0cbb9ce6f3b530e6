// SPDX-License-Identifier: MIT
#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace {

// The temporary of the save in progress, for a signal handler to remove.
char temporary_name[64];
volatile sig_atomic_t temporary_folder_fd = -1;
// The placeholder while it is being written, for a signal handler to empty again.
volatile sig_atomic_t placeholder_being_written = -1;

void set_file_error(GError** error, int errno_value, const char* what, const std::string& folder) {
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errno_value), "%s '%s': %s", what,
              folder.c_str(), g_strerror(errno_value));
}

// A name that no other run uses at the same time; O_EXCL settles any clash.
int create_temporary(const OutputFolder& output, GError** error) {
  for (int attempt = 0; attempt < 100; attempt++) {
    snprintf(temporary_name, sizeof temporary_name, ".ravelin-%ld-%d.tmp",
             static_cast<long>(getpid()), attempt);
    temporary_folder_fd = output.fd;
    const int fd = openat(output.fd, temporary_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      return fd;
    }
    const int open_errno = errno;
    temporary_folder_fd = -1;
    if (open_errno != EEXIST) {
      set_file_error(error, open_errno, "Couldn't create a file in the folder", output.folder);
      return -1;
    }
  }
  set_file_error(error, EEXIST, "Couldn't create a file in the folder", output.folder);
  return -1;
}

void remove_temporary() {
  if (temporary_folder_fd >= 0) {
    unlinkat(temporary_folder_fd, temporary_name, 0);
    temporary_folder_fd = -1;
  }
}

gboolean write_all(const gchar* bytes, gsize count, GError** error, gpointer data) {
  const int fd = *static_cast<const int*>(data);
  while (count > 0) {
    const ssize_t written = write(fd, bytes, count);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0) {
      const int write_errno = errno;
      g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(write_errno),
                  "Couldn't write the file: %s", g_strerror(write_errno));
      return FALSE;
    }
    bytes += written;
    count -= written;
  }
  return TRUE;
}

// O_NONBLOCK: a FIFO at the output must not stop the run here.
int open_placeholder(int folder_fd, const char* name) {
  struct stat before = {};
  if (folder_fd < 0 || fstatat(folder_fd, name, &before, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(before.st_mode) || before.st_size != 0) {
    return -1;
  }
  const int fd = openat(folder_fd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat opened = {};
  if (fd >= 0 && (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_size != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// The thumbnail is complete: a processor-time limit that runs out from now on must not
// report a failure over it.
void keep_the_thumbnail() {
  sigset_t too_long;
  sigemptyset(&too_long);
  sigaddset(&too_long, SIGXCPU);
  sigprocmask(SIG_BLOCK, &too_long, nullptr);
}

gboolean save_into_placeholder(const OutputFolder& output, GdkPixbuf* image, char** keys,
                               char** values, GError** error) {
  int fd = output.placeholder_fd;
  placeholder_being_written = fd;
  const gboolean saved =
      gdk_pixbuf_save_to_callbackv(image, write_all, &fd, "png", keys, values, error);
  if (saved) {
    keep_the_thumbnail();
  }
  placeholder_being_written = -1;
  if (!saved) {
    (void)!ftruncate(fd, 0);
  }
  return saved;
}

}  // namespace

OutputFolder open_output_folder(const char* output) {
  OutputFolder folder;
  g_autofree char* folder_name = g_path_get_dirname(output);
  g_autofree char* name = g_path_get_basename(output);
  folder.folder = folder_name;
  folder.name = name;
  if (g_str_has_suffix(output, G_DIR_SEPARATOR_S)) {
    folder.open_errno = EISDIR;
    return folder;
  }
  folder.fd = open(folder_name, O_PATH | O_DIRECTORY | O_CLOEXEC);
  folder.open_errno = folder.fd < 0 ? errno : 0;
  folder.placeholder_fd = open_placeholder(folder.fd, name);
  return folder;
}

gboolean save_png_atomically(const OutputFolder& output, GdkPixbuf* image, char** keys,
                             char** values, GError** error) {
  if (output.fd < 0) {
    set_file_error(error, output.open_errno, "Couldn't open the folder", output.folder);
    return FALSE;
  }
  if (output.placeholder_fd >= 0) {
    return save_into_placeholder(output, image, keys, values, error);
  }
  int fd = create_temporary(output, error);
  if (fd < 0) {
    return FALSE;
  }
  gboolean saved = gdk_pixbuf_save_to_callbackv(image, write_all, &fd, "png", keys, values, error);
  if (close(fd) != 0 && saved) {
    set_file_error(error, errno, "Couldn't write a file in the folder", output.folder);
    saved = FALSE;
  }
  if (saved) {
    keep_the_thumbnail();
  }
  if (saved && renameat(output.fd, temporary_name, output.fd, output.name.c_str()) != 0) {
    set_file_error(error, errno, "Couldn't rename the new thumbnail in the folder", output.folder);
    saved = FALSE;
  }
  if (saved) {
    temporary_folder_fd = -1;
  } else {
    remove_temporary();
  }
  return saved;
}

void remove_temporary_from_signal_handler() {
  remove_temporary();
  if (placeholder_being_written >= 0) {
    (void)!ftruncate(placeholder_being_written, 0);
  }
}

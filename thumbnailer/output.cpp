// SPDX-License-Identifier: MIT
#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace {

void set_file_error(GError** error, int errno_value, const char* what, const std::string& folder) {
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errno_value), "%s '%s': %s", what,
              folder.c_str(), g_strerror(errno_value));
}

// 0, or the errno of the failed write.
int write_bytes(int fd, const std::string& bytes) {
  return write_all(fd, bytes.data(), bytes.size()) ? 0 : errno;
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

// The step that makes the file appear, run in a process of its own that shares this
// one's memory and that this one waits for (vfork): a SIGKILL that ends the run meanwhile
// does not stop the step half way. Returns the step's result: 0, or an errno.
struct Step {
  int (*run)(const Step& step);
  int folder_fd;
  const char* name;
  const std::string* bytes;
  int fd;              // the file written so far
  char temporary[64];  // its name in the folder, once it has one
  uint32_t random[2];  // drawn before the step: it runs where GLib may not be called
};

int run_whole(const Step& step) {
  const pid_t pid = vfork();
  if (pid == 0) {
    _exit(step.run(step));
  }
  if (pid < 0) {
    return step.run(step);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : EINTR;
}

// A placeholder that a failed write filled in part is emptied again.
int fill_placeholder(const Step& step) {
  const int write_errno = write_bytes(step.fd, *step.bytes);
  if (write_errno != 0) {
    (void)!ftruncate(step.fd, 0);
  }
  return write_errno;
}

int rename_temporary(const Step& step) {
  if (renameat(step.folder_fd, step.temporary, step.folder_fd, step.name) == 0) {
    return 0;
  }
  const int rename_errno = errno;
  unlinkat(step.folder_fd, step.temporary, 0);
  return rename_errno;
}

// 0, or the errno of the failed link.
int link_unnamed(const Step& step, const char* name) {
  char proc_path[64];
  snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", step.fd);
  return linkat(AT_FDCWD, proc_path, step.folder_fd, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// A name that no other run holds: random, so that neither a run in another process
// namespace with the same process id nor one killed long ago stands in the way.
void name_temporary(Step* step, unsigned attempt) {
  snprintf(step->temporary, sizeof step->temporary, "%s%08x%08x%s", kTemporaryPrefix,
           step->random[0], step->random[1] + attempt, kTemporarySuffix);
}

// The file without a name gets a temporary one, which then replaces the file at the name.
int name_and_rename(const Step& step) {
  Step named = step;
  int link_errno = EEXIST;
  for (unsigned attempt = 0; attempt < 100 && link_errno == EEXIST; attempt++) {
    name_temporary(&named, attempt);
    link_errno = link_unnamed(named, named.temporary);
  }
  return link_errno != 0 ? link_errno : rename_temporary(named);
}

int create_named_temporary(Step* step, mode_t mode) {
  for (unsigned attempt = 0; attempt < 100; attempt++) {
    name_temporary(step, attempt);
    const int fd =
        openat(step->folder_fd, step->temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) {
      return fd;
    }
  }
  errno = EEXIST;
  return -1;
}

// Written, then linked at the name in one call where there is nothing there yet, or else
// by a temporary name that is renamed over it.
int write_unnamed(const Step& step) {
  int step_errno = write_bytes(step.fd, *step.bytes);
  if (step_errno == 0) {
    step_errno = link_unnamed(step, step.name);
  }
  return step_errno == EEXIST ? run_whole(step) : step_errno;
}

// Written, then renamed over the name; removed on failure.
int write_named(const Step& step) {
  const int write_errno = write_bytes(step.fd, *step.bytes);
  if (write_errno == 0) {
    return run_whole(step);
  }
  unlinkat(step.folder_fd, step.temporary, 0);
  return write_errno;
}

gboolean write_placeholder(const OutputFolder& output, const std::string& png, GError** error) {
  Step step = {
      fill_placeholder, output.fd, output.name.c_str(), &png, output.placeholder_fd, {}, {}};
  const int write_errno = run_whole(step);
  if (write_errno != 0) {
    set_file_error(error, write_errno, "Couldn't write the thumbnail in the folder", output.folder);
  }
  return write_errno == 0;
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

gboolean write_output(const OutputFolder& output, const std::string& png, GError** error) {
  if (output.fd < 0) {
    set_file_error(error, output.open_errno, "Couldn't open the folder", output.folder);
    return FALSE;
  }
  if (output.placeholder_fd >= 0) {
    return write_placeholder(output, png, error);
  }
  const int write_errno = write_into_folder(output.fd, output.name.c_str(), png, 0666);
  if (write_errno != 0) {
    set_file_error(error, write_errno, "Couldn't write the thumbnail in the folder", output.folder);
  }
  return write_errno == 0;
}

// A file with no name (O_TMPFILE) disappears with the run, whenever that ends. Where the
// file system has none, or /proc is missing, a named temporary is written instead: a run
// killed while it writes then leaves it behind.
int write_into_folder(int folder_fd, const char* name, const std::string& bytes, mode_t mode) {
  Step step = {name_and_rename, folder_fd, name, &bytes, -1, {}, {g_random_int(), g_random_int()}};
  // A file without a name is linked through /proc, which a sandbox may not mount.
  if (access("/proc/self/fd", X_OK) == 0) {
    step.fd = openat(folder_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  }
  if (step.fd < 0) {
    step.run = rename_temporary;
    step.fd = create_named_temporary(&step, mode);
  }
  if (step.fd < 0) {
    return errno;
  }
  int step_errno = step.run == name_and_rename ? write_unnamed(step) : write_named(step);
  if (close(step.fd) != 0 && step_errno == 0) {
    step_errno = errno;
  }
  return step_errno;
}

bool write_all(int fd, const void* bytes, size_t size) {
  const char* at = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t written = write(fd, at, size);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      if (written == 0) {
        errno = EIO;
      }
      return false;
    }
    at += written;
    size -= written;
  }
  return true;
}

bool encode_png(const PixelFrame& frame, const TextChunks& text, std::string* png, GError** error) {
  TextChunks chunks = text;
  if (frame.image_width > 0 && frame.image_height > 0) {
    chunks.emplace_back("tEXt::Thumb::Image::Width", std::to_string(frame.image_width));
    chunks.emplace_back("tEXt::Thumb::Image::Height", std::to_string(frame.image_height));
  }
  std::vector<char*> keys, values;
  for (const auto& chunk : chunks) {
    keys.push_back(const_cast<char*>(chunk.first.c_str()));
    values.push_back(const_cast<char*>(chunk.second.c_str()));
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // The pixels stay the frame's: the image only borrows them.
  g_autoptr(GdkPixbuf) image = gdk_pixbuf_new_from_data(
      reinterpret_cast<const guchar*>(frame.pixels.data()), GDK_COLORSPACE_RGB, frame.channels == 4,
      8, frame.width, frame.height, frame.width * frame.channels, nullptr, nullptr);
  g_autofree char* buffer = nullptr;
  gsize length = 0;
  if (!gdk_pixbuf_save_to_bufferv(image, &buffer, &length, "png", keys.data(), values.data(),
                                  error)) {
    return false;
  }
  png->assign(buffer, length);
  return true;
}

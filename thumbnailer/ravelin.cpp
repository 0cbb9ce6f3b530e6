// SPDX-License-Identifier: MIT
// ravelin: makes one PNG thumbnail of one image and exits.
//   ravelin [-s N | --size N] [--g-fatal-warnings] INPUT OUTPUT
// INPUT is a local path, a URI with a local path, or a "trash" or "recent" URI. The
// GdkPixbuf loader decodes it already reduced where the format allows; what is still
// larger than N is scaled down with our box filter. Every failure is reported once and
// ends the run with status 1.
#include "ravelin.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <initializer_list>

#include <gio/gio.h>

#include "child.h"
#include "confine.h"
#include "output.h"
#include "leak-checked.h"
#include "thumbnailer-skeleton.h"

#ifdef RAVELIN_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

// ---- Command-line driver ---------------------------------------------------------------

namespace {

void make_warnings_fatal() {
  GLogLevelFlags fatal_mask = g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK));
  fatal_mask = static_cast<GLogLevelFlags>(fatal_mask | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL);
  g_log_set_always_fatal(fatal_mask);
}

// "trash" and "recent" URIs stand for another file, named by their target URI.
char* get_local_path(const char* input) {
  g_autoptr(GFile) file = g_file_new_for_commandline_arg(input);
  if (!g_file_has_uri_scheme(file, "trash") && !g_file_has_uri_scheme(file, "recent")) {
    return g_file_get_path(file);
  }
  g_autoptr(GFileInfo) info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_TARGET_URI,
                                                G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  if (info == nullptr) {
    return nullptr;
  }
  const char* target_uri =
      g_file_info_get_attribute_string(info, G_FILE_ATTRIBUTE_STANDARD_TARGET_URI);
  if (target_uri == nullptr) {
    return nullptr;
  }
  g_autoptr(GFile) target = g_file_new_for_uri(target_uri);
  return g_file_get_path(target);
}

// Other URIs need GVfs, whose client starts threads and connects to the session bus: a
// way out of confinement, and threads that Landlock does not bind. A child resolves them,
// run as the decoding one is (nothing of the caller's, the same deadline), unconfined, and
// whatever it starts and opens ends with it.
char* resolve_in_child(const char* input) {
  const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ChildProcess child;
  const bool started =
      nothing >= 0 && start_child(
                          nothing,
                          [&](ChildChannel& channel) {
                            g_autofree char* path = get_local_path(input);
                            return path != nullptr && channel.send_path(path) ? 0 : 1;
                          },
                          &child);
  close(nothing);
  if (!started) {
    return nullptr;
  }
  ChildReader reader(child, {{}, 0});
  const ChildEnd end = read_child_to_end(reader);
  reader.relay_messages();
  return end == ChildEnd::kDelivered && !reader.path().empty() ? g_strdup(reader.path().c_str())
                                                               : nullptr;
}

// Paths and file URIs, what clients pass nearly always, become paths here, without GIO's
// virtual file system: it would load its modules and connect to the session bus for
// nothing.
char* resolve_input(const char* input) {
  g_autofree char* scheme = g_path_is_absolute(input) ? nullptr : g_uri_parse_scheme(input);
  if (scheme == nullptr) {
    return g_canonicalize_filename(input, nullptr);
  }
  if (g_ascii_strcasecmp(scheme, "file") == 0) {
    g_autofree char* path = g_filename_from_uri(input, nullptr, nullptr);
    return path != nullptr ? g_canonicalize_filename(path, nullptr) : nullptr;
  }
  return resolve_in_child(input);
}

int report_failure(const char* format, ...) G_GNUC_PRINTF(1, 2);
int report_failure(const char* format, ...) {
  va_list args;
  va_start(args, format);
  g_logv(nullptr, G_LOG_LEVEL_WARNING, format, args);
  va_end(args);
  return 1;
}

// One run's names and size, for the child's work and the parent's reports.
struct Run {
  const char* input;   // as given
  const char* path;    // resolved
  const char* output;  // as given
  int requested_size;
};

// The child's work: the thumbnail's pixels, confined before the decoder sees a byte.
int make_thumbnail(const Run& run, ChildChannel& channel) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GdkPixbuf) image = load_oriented_pixbuf_from(
      channel.input_fd(), run.path, run.requested_size, &error, [&] { channel.confine(); });
  if (image == nullptr) {
    return channel.fail(error->message);
  }
  const int width = gdk_pixbuf_get_width(image);
  const int height = gdk_pixbuf_get_height(image);
  const int size = run.requested_size;
  if (size != 0 && (width > size || height > size)) {
    GdkPixbuf* scaled = scale_to_requested_size(image, size, &error);
    if (scaled == nullptr) {
      return channel.fail(error->message);
    }
    g_object_unref(image);
    image = scaled;
  }
  return channel.send_pixels(image) ? 0 : 1;
}

// A child ended by a signal ends the run the same way.
int end_as_the_child_did(const Run& run, int wait_status) {
  const int signal_number = WTERMSIG(wait_status);
  signal(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal_number);
  return report_failure("Could not thumbnail '%s': The decoding process ended by signal %d",
                        run.input, signal_number);
}

// After the fork every page the parent writes costs a fault, and the libraries' destructors
// that exit() runs write to a page of each (about 40 faults here) to release nothing that the
// kernel does not take back anyway.
[[noreturn]] void end_process(int status) {
  fflush(nullptr);
#ifdef RAVELIN_LEAK_CHECKED
  __lsan_do_leak_check();
#endif
  _exit(status);
}

int thumbnail_in_child(const Run& run, int input_fd, const OutputFolder& output_folder) {
  ChildProcess child;
  if (!start_child(
          input_fd, [&](ChildChannel& channel) { return make_thumbnail(run, channel); }, &child)) {
    return report_failure("Could not thumbnail '%s': Could not start the decoding process: %s",
                          run.input, g_strerror(errno));
  }
  ChildReader reader(child,
                     {{run.requested_size > 0 ? run.requested_size : G_MAXINT}, kPixelBudget});
  const ChildEnd end = read_child_to_end(reader);
  reader.relay_messages();  // before the run's own report
  if (end == ChildEnd::kSignalled) {
    return end_as_the_child_did(run, reader.wait_status());
  }
  if (end != ChildEnd::kDelivered) {
    return report_failure("Could not thumbnail '%s': %s", run.input, reader.reason(end).c_str());
  }
  g_autoptr(GError) error = nullptr;
  std::string png;
  if (!encode_png(reader.frames()[0], {}, &png, &error) ||
      !write_output(output_folder, png, &error)) {
    return report_failure("Couldn't save the thumbnail '%s' for file '%s': %s", run.output,
                          run.input, error->message);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // GLib converts messages to the locale's character set: under "C" every character of a
  // file name outside ASCII would become '?'.
  setlocale(LC_ALL, "");
  int requested_size = 256;
  gboolean fatal_warnings = FALSE;
  gboolean version = FALSE;
  g_auto(GStrv) filenames = nullptr;
  const GOptionEntry entries[] = {
      {"size", 's', 0, G_OPTION_ARG_INT, &requested_size, "Size of the thumbnail in pixels",
       nullptr},
      {"g-fatal-warnings", 0, 0, G_OPTION_ARG_NONE, &fatal_warnings, "Make all warnings fatal",
       nullptr},
      {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Show the version and exit", nullptr},
      {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &filenames, nullptr,
       "[INPUT FILE] [OUTPUT FILE]"},
      {}};

  g_autoptr(GOptionContext) context = g_option_context_new("Thumbnail images");
  g_option_context_add_main_entries(context, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(context, &argc, &argv, &error)) {
    return report_failure("Couldn't parse command-line options: %s", error->message);
  }
  if (version) {
    g_print("ravelin %s\n", RAVELIN_VERSION);
    return 0;
  }
  if (fatal_warnings) {
    make_warnings_fatal();
  }
  // Checked before any file is touched; the size arithmetic assumes 0 or more.
  if (requested_size < 0) {
    return report_failure("Couldn't use thumbnail size %d: the size must be 0 or more",
                          requested_size);
  }
  if (filenames == nullptr || g_strv_length(filenames) != 2) {
    g_print("Expects an input and an output file\n");
    return 1;
  }
  const char* input = filenames[0];
  const char* output = filenames[1];
  // A file-size limit then fails the write, which leaves the output as it was, instead of
  // ending the run in the middle of it.
  signal(SIGXFSZ, SIG_IGN);

  g_autofree char* path = resolve_input(input);
  if (path == nullptr) {
    return report_failure("Could not get file path for %s", input);
  }
  const int input_fd = open_regular_file(path, &error);
  if (input_fd < 0) {
    return report_failure("Could not thumbnail '%s': %s", input, error->message);
  }
  // Reported only once the image is decoded: a load failure is told first.
  const OutputFolder output_folder = open_output_folder(output);
  end_process(thumbnail_in_child({input, path, output, requested_size}, input_fd, output_folder));
}

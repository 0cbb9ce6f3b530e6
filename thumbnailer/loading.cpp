// SPDX-License-Identifier: MIT
// ravelin's loading: the GdkPixbuf incremental loader decodes the image already reduced
// where the format allows, within a pixel budget; the image is then turned upright and
// carries its full size as thumbnail options. Runs in the decoding child (child.h).
#include "ravelin.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include <gio/gio.h>

#include "thumbnailer-skeleton.h"

namespace {

constexpr char kThumbWidthKey[] = "tEXt::Thumb::Image::Width";
constexpr char kThumbHeightKey[] = "tEXt::Thumb::Image::Height";
constexpr char kOriginalWidthKey[] = "velum-original-width";
constexpr char kOriginalHeightKey[] = "velum-original-height";
constexpr gsize kReadChunkSize = 65536;

// ---- Scaled loading --------------------------------------------------------------------

// Shared by one load and its "size-prepared" handler; lives in the loading frame, which
// outlives the loader.
struct LoadSizeRequest {
  int requested_size;  // longer side wanted; 0 or less asks for no reduction
  int image_width;     // full size as the loader reported it; 0 until reported
  int image_height;
  GdkPixbufLoader* loader;  // the load's own loader; loaders may run loaders of their own
  GError* refusal;          // set when a decode would be over the pixel budget; the load stops
  rlimit data_limit;        // the process's data limit before the refusal lowered it
};

struct Size {
  int width, height;
};

// The longer side pinned to `size`, the other following the aspect ratio; the image's own
// size when it is not to be reduced (it already fits, or no size was asked for).
Size reduced_size(int width, int height, int size) {
  if (size <= 0 || (width < size && height < size)) {
    return {width, height};  // never enlarged
  }
  // Truncating these positive values after adding 0.5 rounds halves up. The short side is
  // at least 1 pixel, or a 600 x 1 image at 256 would be asked for 256 x 0 and fail.
  if (width < height) {
    return {std::max(1, static_cast<int>(size * static_cast<double>(width) / height + 0.5)), size};
  }
  return {size, std::max(1, static_cast<int>(size * static_cast<double>(height) / width + 0.5))};
}

// What the loader decodes before any scaling of its own: scalable formats render at the
// size asked for, and the JPEG loader decodes at 1/8, 1/4 or 1/2 of each side when that
// still covers the size asked for. Every other loader decodes the full image.
Size decoded_size(GdkPixbufFormat* format, int width, int height, Size wanted) {
  if (format == nullptr) {
    return {width, height};
  }
  if (gdk_pixbuf_format_is_scalable(format)) {
    return wanted;
  }
  g_autofree char* name = gdk_pixbuf_format_get_name(format);
  if (g_str_equal(name, "jpeg")) {
    for (int denominator = 8; denominator > 1; denominator /= 2) {
      const Size scaled = {(width + denominator - 1) / denominator,
                           (height + denominator - 1) / denominator};
      if (scaled.width >= wanted.width && scaled.height >= wanted.height) {
        return scaled;
      }
    }
  }
  return {width, height};
}

// The process's data size, from a descriptor opened at the first load, before anything
// confines the process, and read again at each refusal.
int statm_fd() {
  static int fd = -1;
  if (fd < 0) {
    fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  }
  return fd;
}

// Room for what a refused load still needs: the loader's own error, the report.
constexpr rlim_t kAllocationMargin = rlim_t{32} << 20;

// Once a decode is refused, nothing may allocate much more: whatever a loader still tries
// fails at once, and the loader reports its failure as an error of its own. Some loaders
// decode an image inside the file with a loader of their own at full size, whatever size
// they were asked for.
void stop_large_allocations() {
  char text[160];
  const ssize_t n = pread(statm_fd(), text, sizeof text - 1, 0);
  unsigned long pages[6] = {};
  if (n <= 0) {
    return;
  }
  text[n] = '\0';
  // The sixth field: data and stack, in pages.
  if (sscanf(text, "%lu %lu %lu %lu %lu %lu", &pages[0], &pages[1], &pages[2], &pages[3], &pages[4],
             &pages[5]) != 6) {
    return;
  }
  // The hard limit as it is now: confinement may have lowered it since the load began.
  rlimit lowered = {};
  getrlimit(RLIMIT_DATA, &lowered);
  lowered.rlim_cur = std::min(
      lowered.rlim_cur, static_cast<rlim_t>(pages[5]) * sysconf(_SC_PAGESIZE) + kAllocationMargin);
  setrlimit(RLIMIT_DATA, &lowered);
}

bool refuse_beyond_pixel_budget(GdkPixbufLoader* loader, int width, int height, Size wanted,
                                LoadSizeRequest* request) {
  const Size decoded = decoded_size(gdk_pixbuf_loader_get_format(loader), width, height, wanted);
  const gint64 pixels = static_cast<gint64>(decoded.width) * decoded.height;
  if (pixels <= kPixelBudget) {
    return false;
  }
  if (request->refusal == nullptr) {
    g_set_error(&request->refusal, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                "Image of %d x %d pixels: decoding it at %d x %d (%" G_GINT64_FORMAT
                " pixels) is over the limit of %" G_GINT64_FORMAT " pixels",
                width, height, decoded.width, decoded.height, pixels, kPixelBudget);
    stop_large_allocations();
  }
  return true;
}

// Connected whatever the requested size: the pixel budget holds at full size too. With no
// size requested nothing is recorded, so the thumbnail size options stay unset.
// A side of 0 or less comes from the data, not from a mistake here: the loader reports
// the failure itself.
void size_prepared_cb(GdkPixbufLoader* loader, int width, int height, LoadSizeRequest* request) {
  if (width <= 0 || height <= 0) {
    return;
  }
  const int size = request->requested_size;
  const Size wanted = reduced_size(width, height, size);
  if (refuse_beyond_pixel_budget(loader, width, height, wanted, request) || size <= 0) {
    return;
  }
  request->image_width = width;
  request->image_height = height;
  if (width >= size || height >= size) {  // also when the longer side is the size already
    gdk_pixbuf_loader_set_size(loader, wanted.width, wanted.height);
  }
}

// Every other loader in the process is one that a loader runs for an image inside its
// file; it decodes at full size, as far as anyone here knows.
gboolean inner_size_prepared_hook(GSignalInvocationHint*, guint n_values, const GValue* values,
                                  gpointer data) {
  auto* request = static_cast<LoadSizeRequest*>(data);
  auto* loader = GDK_PIXBUF_LOADER(g_value_get_object(&values[0]));
  if (n_values == 3 && loader != request->loader) {
    const int width = g_value_get_int(&values[1]), height = g_value_get_int(&values[2]);
    refuse_beyond_pixel_budget(loader, width, height, {width, height}, request);
  }
  return TRUE;
}

// The data alone decides when it names its type for certain and a loader reads that type:
// downloads are often misnamed. Only then does the name count. Either way only the first
// chunk is sniffed, however large the file.
GdkPixbufLoader* loader_for_content(const guchar* first_chunk, gsize n) {
  gboolean uncertain = TRUE;
  g_autofree char* content_type = g_content_type_guess(nullptr, first_chunk, n, &uncertain);
  if (uncertain || content_type == nullptr) {
    return nullptr;
  }
  return gdk_pixbuf_loader_new_with_mime_type(content_type, nullptr);
}

// The loader that GdkPixbuf's generic loader would pick from the data, made now. A loader
// loads its module when it is made, and the generic one makes it only once it has its
// first 4096 bytes, by when the run is confined and the module's file out of reach.
GdkPixbufLoader* generic_loader(const guchar* first_chunk, gsize n) {
  g_autofree char* content_type = g_content_type_guess(nullptr, first_chunk, MIN(n, 4096), nullptr);
  g_autofree char* format_name = nullptr;
  GSList* formats = gdk_pixbuf_get_formats();
  for (GSList* link = formats; link != nullptr && format_name == nullptr; link = link->next) {
    GdkPixbufFormat* format = static_cast<GdkPixbufFormat*>(link->data);
    g_auto(GStrv) mime_types = gdk_pixbuf_format_get_mime_types(format);
    for (char** mime_type = mime_types; *mime_type != nullptr && format_name == nullptr;
         mime_type++) {
      g_autofree char* type = g_content_type_from_mime_type(*mime_type);
      if (!gdk_pixbuf_format_is_disabled(format) && type != nullptr &&
          g_content_type_equals(type, content_type)) {
        format_name = gdk_pixbuf_format_get_name(format);
      }
    }
  }
  g_slist_free(formats);
  GdkPixbufLoader* loader =
      format_name != nullptr ? gdk_pixbuf_loader_new_with_type(format_name, nullptr) : nullptr;
  return loader != nullptr ? loader : gdk_pixbuf_loader_new();
}

GdkPixbufLoader* loader_for_name_and_content(const char* path, const guchar* first_chunk, gsize n) {
  g_autofree char* basename = g_path_get_basename(path);
  g_autofree char* content_type = g_content_type_guess(basename, first_chunk, n, nullptr);
  g_autoptr(GError) local_error = nullptr;
  GdkPixbufLoader* loader = nullptr;
  if (content_type != nullptr) {
    loader = gdk_pixbuf_loader_new_with_mime_type(content_type, &local_error);
  }
  if (loader == nullptr) {
    g_log(nullptr, G_LOG_LEVEL_DEBUG, "Unable to create loader for mime type %s: %s",
          content_type != nullptr ? content_type : "(null)",
          local_error != nullptr ? local_error->message : "(null)");
    loader = generic_loader(first_chunk, n);
  }
  return loader;
}

GdkPixbufLoader* create_loader(const char* path, const guchar* first_chunk, gsize n,
                               LoadSizeRequest* request) {
  GdkPixbufLoader* loader = loader_for_content(first_chunk, n);
  if (loader == nullptr) {
    loader = loader_for_name_and_content(path, first_chunk, n);
  }
  g_assert(loader != nullptr);
  request->loader = loader;
  g_signal_connect_data(loader, "size-prepared", G_CALLBACK(size_prepared_cb), request, nullptr,
                        static_cast<GConnectFlags>(0));
  return loader;
}

// An animation is read no further than its first frame.
bool first_frame_complete(GdkPixbufLoader* loader) {
  GdkPixbufAnimation* animation = gdk_pixbuf_loader_get_animation(loader);
  if (animation == nullptr) {
    return false;
  }
  g_autoptr(GdkPixbufAnimationIter) iter = gdk_pixbuf_animation_get_iter(animation, nullptr);
  return !gdk_pixbuf_animation_iter_on_currently_loading_frame(iter);
}

// A refusal for the pixel budget tells more than whatever the loader said about the memory
// it could then not have.
bool take_refusal(LoadSizeRequest* request, GError** local_error) {
  if (request->refusal == nullptr) {
    return false;
  }
  g_clear_error(local_error);
  *local_error = g_steal_pointer(&request->refusal);
  return true;
}

// Watches every loader while one load runs, its own and those that loaders run for images
// inside their files, and afterwards puts back the data limit that a refusal lowered.
class PixelBudgetWatch {
 public:
  explicit PixelBudgetWatch(LoadSizeRequest* request)
      : request_(request), loader_class_(g_type_class_ref(GDK_TYPE_PIXBUF_LOADER)) {
    statm_fd();
    getrlimit(RLIMIT_DATA, &request->data_limit);
    signal_id_ = g_signal_lookup("size-prepared", GDK_TYPE_PIXBUF_LOADER);
    hook_id_ =
        g_signal_add_emission_hook(signal_id_, 0, inner_size_prepared_hook, request, nullptr);
  }
  ~PixelBudgetWatch() {
    g_signal_remove_emission_hook(signal_id_, hook_id_);
    g_type_class_unref(loader_class_);
    // Never above the hard limit, which confinement may have lowered meanwhile.
    rlimit limit = {};
    getrlimit(RLIMIT_DATA, &limit);
    limit.rlim_cur = std::min(request_->data_limit.rlim_cur, limit.rlim_max);
    setrlimit(RLIMIT_DATA, &limit);
    g_clear_error(&request_->refusal);
  }
  PixelBudgetWatch(const PixelBudgetWatch&) = delete;
  PixelBudgetWatch& operator=(const PixelBudgetWatch&) = delete;

 private:
  LoadSizeRequest* request_;
  gpointer loader_class_;
  guint signal_id_ = 0;
  gulong hook_id_ = 0;
};

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { close(fd_); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

 private:
  int fd_;
};

const char* file_kind(mode_t mode) {
  if (S_ISDIR(mode)) {
    return "a folder";
  }
  if (S_ISFIFO(mode)) {
    return "a named pipe";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  return S_ISCHR(mode) || S_ISBLK(mode) ? "a device" : "a special file";
}

bool set_error_if_not_regular(const char* path, mode_t mode, GError** error) {
  if (S_ISREG(mode)) {
    return false;
  }
  g_autofree char* name = g_filename_display_name(path);
  g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_REGULAR_FILE,
              "Error opening file %s: not a regular file but %s", name, file_kind(mode));
  return true;
}

void set_error_from_errno(GError** error, int errsv, const char* what, const char* path) {
  g_autofree char* name = g_filename_display_name(path);
  g_set_error(error, G_IO_ERROR, g_io_error_from_errno(errsv), "Error %s file %s: %s", what, name,
              g_strerror(errsv));
}

}  // namespace

// Regular files only, checked before the file is opened: a named pipe with no writer would
// hold the run forever, and opening a device can do things of its own. Checked again on
// what was opened, in case the name was given to something else in between.
int open_regular_file(const char* path, GError** error) {
  struct stat status = {};
  if (stat(path, &status) != 0) {
    set_error_from_errno(error, errno, "opening", path);
    return -1;
  }
  if (set_error_if_not_regular(path, status.st_mode, error)) {
    return -1;
  }
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    set_error_from_errno(error, errno, "opening", path);
    return -1;
  }
  if (fstat(fd, &status) != 0 || set_error_if_not_regular(path, status.st_mode, error)) {
    close(fd);
    return -1;
  }
  return fd;
}

namespace {

// A loader may fail without saying why (the HEIF loader does for a few bytes of header):
// the failure is still reported, once.
GdkPixbuf* fail_with(GError** local_error, GError** error) {
  if (*local_error == nullptr) {
    g_set_error_literal(local_error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                        "The image could not be decoded, reason not known");
  }
  g_propagate_error(error, g_steal_pointer(local_error));
  return nullptr;
}

gssize read_chunk(int fd, guchar* buffer, const char* path, GError** error) {
  for (;;) {
    const gssize n = read(fd, buffer, kReadChunkSize);
    if (n >= 0 || errno != EINTR) {
      if (n < 0) {
        set_error_from_errno(error, errno, "reading", path);
      }
      return n;
    }
  }
}

GdkPixbuf* new_pixbuf_at_scale(int fd, const char* path, int size, GError** error,
                               const std::function<void()>& before_decoding) {
  LoadSizeRequest request = {size, 0, 0, nullptr, nullptr, {}};
  PixelBudgetWatch budget_watch(&request);
  g_autofree guchar* buffer = static_cast<guchar*>(g_malloc(kReadChunkSize));
  g_autoptr(GdkPixbufLoader) loader = nullptr;
  g_autoptr(GError) local_error = nullptr;
  bool written = true;  // false once a read or a write failed
  for (;;) {
    const gssize n = read_chunk(fd, buffer, path, &local_error);
    if (n <= 0) {
      written = n == 0;
      break;
    }
    if (loader == nullptr) {
      loader = create_loader(path, buffer, n, &request);
      if (before_decoding) {
        before_decoding();
      }
    }
    written = gdk_pixbuf_loader_write(loader, buffer, n, &local_error);
    if (take_refusal(&request, &local_error)) {
      written = false;
    }
    if (!written || first_frame_complete(loader)) {
      break;
    }
  }

  if (loader == nullptr) {
    if (local_error == nullptr) {
      g_set_error_literal(&local_error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                          "The file is empty");
    }
    g_propagate_error(error, g_steal_pointer(&local_error));
    return nullptr;
  }
  if (!written) {
    gdk_pixbuf_loader_close(loader, nullptr);  // the read or write error is the one to tell
    return fail_with(&local_error, error);
  }
  // Loaders that decode only once they have all the data report the size at the close.
  // The early stop leaves an animation incomplete on purpose.
  const bool closed = gdk_pixbuf_loader_close(loader, &local_error);
  if (take_refusal(&request, &local_error) ||
      (!closed &&
       !g_error_matches(local_error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INCOMPLETE_ANIMATION))) {
    return fail_with(&local_error, error);
  }

  GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
  if (image == nullptr) {
    if (request.image_width > 0) {  // the size came, the pixels never did
      g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                  "No image came out of decoding %d x %d pixels at size %d", request.image_width,
                  request.image_height, size);
    } else {
      g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                          "No image in the data");
    }
    return nullptr;
  }
  g_object_ref(image);
  g_object_set_data(G_OBJECT(image), kOriginalWidthKey, GINT_TO_POINTER(request.image_width));
  g_object_set_data(G_OBJECT(image), kOriginalHeightKey, GINT_TO_POINTER(request.image_height));
  return image;
}

// Reads the file itself rather than through GIO: GIO's virtual file system would start
// its modules and a session bus connection that a local file does not need.
GdkPixbuf* _gdk_pixbuf_new_from_uri_at_scale(const char* uri, int size, GError** error) {
  g_return_val_if_fail(uri != nullptr, nullptr);
  g_autofree char* path = g_filename_from_uri(uri, nullptr, error);
  if (path == nullptr) {
    return nullptr;
  }
  const int fd = open_regular_file(path, error);
  if (fd < 0) {
    return nullptr;
  }
  const FileDescriptor input(fd);
  return new_pixbuf_at_scale(fd, path, size, error, {});
}

// Options already present are kept: gdk_pixbuf_set_option never replaces one.
void set_thumbnail_size_options(GdkPixbuf* thumbnail, int width, int height) {
  if (width <= 0 || height <= 0) {
    return;
  }
  g_autofree char* width_text = g_strdup_printf("%d", width);
  gdk_pixbuf_set_option(thumbnail, kThumbWidthKey, width_text);
  g_autofree char* height_text = g_strdup_printf("%d", height);
  gdk_pixbuf_set_option(thumbnail, kThumbHeightKey, height_text);
}

}  // namespace

namespace {

GdkPixbuf* orient(GdkPixbuf* loaded, GError** error) {
  g_autoptr(GdkPixbuf) image = loaded;
  if (image == nullptr) {
    return nullptr;
  }
  GdkPixbuf* oriented = gdk_pixbuf_apply_embedded_orientation(image);
  if (oriented == nullptr) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                        "Not enough memory to turn the image upright");
    return nullptr;
  }
  gdk_pixbuf_copy_options(image, oriented);
  gdk_pixbuf_remove_option(oriented, "orientation");
  // Read from the loaded image: a turned or flipped copy carries no recorded size.
  set_thumbnail_size_options(
      oriented, GPOINTER_TO_INT(g_object_get_data(G_OBJECT(image), kOriginalWidthKey)),
      GPOINTER_TO_INT(g_object_get_data(G_OBJECT(image), kOriginalHeightKey)));
  return oriented;
}

}  // namespace

GdkPixbuf* load_oriented_pixbuf(const char* path, int size, GError** error) {
  g_autofree char* absolute = g_canonicalize_filename(path, nullptr);
  g_autofree char* uri = g_filename_to_uri(absolute, nullptr, error);
  if (uri == nullptr) {
    return nullptr;
  }
  return orient(_gdk_pixbuf_new_from_uri_at_scale(uri, size, error), error);
}

GdkPixbuf* load_oriented_pixbuf_from(int fd, const char* path, int size, GError** error,
                                     const std::function<void()>& before_decoding) {
  return orient(new_pixbuf_at_scale(fd, path, size, error, before_decoding), error);
}

GdkPixbuf* scale_to_requested_size(GdkPixbuf* image, int requested_size, GError** error) {
  const int width = gdk_pixbuf_get_width(image);
  const int height = gdk_pixbuf_get_height(image);
  const int longer = width > height ? width : height;
  const double ratio = static_cast<double>(requested_size) / longer;
  const int dest_width = std::max(1, static_cast<int>(std::floor(width * ratio + 0.5)));
  const int dest_height = std::max(1, static_cast<int>(std::floor(height * ratio + 0.5)));

  GdkPixbuf* scaled = velum_desktop_thumbnail_scale_down_pixbuf(image, dest_width, dest_height);
  if (scaled == nullptr) {  // no sides of 0 pixels here: the result could not be made
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                "Not enough memory to scale an image of %d x %d pixels to %d x %d", width, height,
                dest_width, dest_height);
    return nullptr;
  }
  gdk_pixbuf_copy_options(image, scaled);
  return scaled;
}

// SPDX-License-Identifier: MIT
#include "cache.h"
#include "output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <glib.h>
#include <zlib.h>

// Names, checks, writes and rewrites entries of the shared thumbnail cache. file_uri and
// thumbnail_name lead from a path to an entry's name; thumbnail_is_fresh then compares the URI and
// time in the entry's PNG text with the file's. thumbnail_text and failure_record supply the text
// those checks read back, and with_thumbnail_text swaps it in an existing PNG without decoding
// pixels. Functions taking folder_fd work relative to a folder the caller has opened, while
// removable_entries opens its folder by path and only lists names. No state is kept between calls.
const char kFailureFolder[] = "fail/ravelin-cache-" RAVELIN_VERSION;

namespace {

// A temporary is written in milliseconds; one this old belongs to a run that is gone.
constexpr time_t kAbandonedAfterSeconds = 3600;

}  // namespace

const CacheSize kCacheSizes[4] = {
    {"normal", 128}, {"large", 256}, {"x-large", 512}, {"xx-large", 1024}};

std::string file_uri(const std::string& absolute_path) {
  g_autofree char* uri = g_filename_to_uri(absolute_path.c_str(), nullptr, nullptr);
  return uri != nullptr ? uri : "";
}

// The hash is taken over the URI's bytes, so the same path escaped differently would get another
// name.
std::string thumbnail_name(const std::string& uri) {
  g_autofree char* md5 = g_compute_checksum_for_string(G_CHECKSUM_MD5, uri.c_str(), uri.size());
  return std::string(md5) + ".png";
}

std::string mtime_text(const struct stat& file) {
  return std::to_string(static_cast<long long>(file.st_mtime));
}

// For a time of 1700000000 s and 123456789 ns, "1700000000" and "1700000000.123456" match;
// "1700000000.123" does not, as the comparison is of text and not of numbers.
bool mtime_matches(const std::string& text, const struct stat& file) {
  const std::string seconds = mtime_text(file);
  if (text == seconds) {
    return true;
  }
  // tv_nsec is below a second; the modulo lets the compiler see the six digits too.
  const unsigned microseconds = static_cast<unsigned>(file.st_mtim.tv_nsec / 1000) % 1000000;
  // Room for the point, six digits and the closing NUL.
  char fraction[8];
  snprintf(fraction, sizeof fraction, ".%06u", microseconds);
  return text == seconds + fraction;
}

namespace {

// Eight bytes and the literal's own NUL, so comparisons pass the length 8.
constexpr char kPngSignature[] = "\x89PNG\r\n\x1a\n";
constexpr size_t kReadAhead = 4096;
// Text chunks of a thumbnail are short; a longer one is not read.
constexpr uint32_t kLongestText = 65536;

// Each byte is widened before its shift, so a top byte of 128 or more does not overflow a signed
// int. The bytes 0, 0, 1, 44 give 300.
uint32_t big_endian32(const unsigned char* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

// Reads a PNG's chunks by offset, a few KiB at a time, skipping what it does not need.
class ChunkReader {
 public:
  // The descriptor is borrowed: whoever opened it closes it.
  explicit ChunkReader(int fd) : fd_(fd) {}

  // The bytes [offset, offset + length), or nullptr past the end of the file.
  const unsigned char* at(uint64_t offset, size_t length) {
    // Reads again unless the whole range is buffered. With bytes 0 to 4095 held, 8 bytes at 4090
    // would end at 4098, so a new read starts at 4090.
    if (offset < start_ || offset + length > start_ + buffer_.size()) {
      buffer_.resize(std::max(length, kReadAhead));
      const ssize_t n = pread(fd_, &buffer_[0], buffer_.size(), offset);
      // A failed read leaves the buffer empty, just as the end of the file does.
      buffer_.resize(n > 0 ? n : 0);
      start_ = offset;
      // A short read near the end of the file is fine as long as it covers the bytes asked for.
      if (length > buffer_.size()) {
        return nullptr;
      }
    }
    return reinterpret_cast<const unsigned char*>(buffer_.data()) + (offset - start_);
  }

 private:
  int fd_;
  std::string buffer_;
  // The file offset of the buffer's first byte.
  uint64_t start_ = 0;
};

// tEXt: key, NUL, Latin-1 text. iTXt: key, NUL, compression flag and method, language
// tag, NUL, translated key, NUL, UTF-8 text; only uncompressed ones are read.
bool text_chunk(const char* type, const unsigned char* data, uint32_t length, std::string* key,
                std::string* value) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const char* key_end = static_cast<const char*>(memchr(bytes, '\0', length));
  if (key_end == nullptr) {
    return false;
  }
  *key = std::string(bytes, key_end);
  const char* rest = key_end + 1;
  const char* end = bytes + length;
  if (memcmp(type, "iTXt", 4) == 0) {
    // A flag other than 0 marks compressed text, which is passed over.
    if (end - rest < 2 || rest[0] != 0) {
      return false;
    }
    rest += 2;
    // Skips the language tag and the translated key. Both may be empty, but each must end in a NUL
    // within the chunk.
    for (int field = 0; field < 2; field++) {
      rest = static_cast<const char*>(memchr(rest, '\0', end - rest));
      if (rest == nullptr) {
        return false;
      }
      rest++;
    }
  }
  *value = std::string(rest, end);
  return true;
}

}  // namespace

// True says only that the signature matched: either text may still be empty. Pass an empty
// ThumbnailText, because the loop stops once both fields hold something.
bool read_thumbnail_text(int folder_fd, const std::string& name, ThumbnailText* text) {
  // O_NONBLOCK keeps a FIFO at this name from blocking the open, and O_NOFOLLOW makes a symbolic
  // link fail.
  const int fd = openat(folder_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    return false;
  }
  ChunkReader reader(fd);
  const unsigned char* signature = reader.at(0, 8);
  bool png = signature != nullptr && memcmp(signature, kPngSignature, 8) == 0;
  for (uint64_t offset = 8; png && (text->uri.empty() || text->mtime.empty());) {
    const unsigned char* header = reader.at(offset, 8);
    if (header == nullptr) {
      break;
    }
    const uint32_t length = big_endian32(header);
    const char* type = reinterpret_cast<const char*>(header + 4);
    if (memcmp(type, "IEND", 4) == 0) {
      break;
    }
    const bool is_text = memcmp(type, "tEXt", 4) == 0 || memcmp(type, "iTXt", 4) == 0;
    std::string key, value;
    const unsigned char* data =
        is_text && length <= kLongestText ? reader.at(offset + 8, length) : nullptr;
    if (data != nullptr && text_chunk(type, data, length, &key, &value)) {
      if (key == "Thumb::URI") {
        text->uri = value;
      } else if (key == "Thumb::MTime") {
        text->mtime = value;
      }
    }
    // Length, type and checksum take 4 bytes each around the data. The sum is made in 64 bits, so
    // a length near 2^32 cannot wrap and send the loop backwards.
    offset += uint64_t{length} + 12;
  }
  close(fd);
  return png;
}

bool read_cache_file(int folder_fd, const std::string& name, std::string* bytes) {
  constexpr off_t kLargest = 64 << 20;
  const int fd = openat(folder_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    return false;
  }
  struct stat status = {};
  // The size is checked before the buffer grows to it, and on the open descriptor, so it belongs
  // to the file that is then read.
  bool read_whole =
      fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= kLargest;
  if (read_whole) {
    bytes->resize(status.st_size);
    // Fewer bytes than fstat reported, as when the file shrank in between, count as failure;
    // `bytes` has been overwritten by then.
    read_whole = pread(fd, &(*bytes)[0], bytes->size(), 0) == status.st_size;
  }
  close(fd);
  return read_whole;
}

namespace {

// The checksum covers type and data but not the length, as PNG lays down. Both numbers are stored
// with the highest byte first.
std::string png_chunk(const char* type, const std::string& data) {
  std::string chunk = std::string(type, 4) + data;
  const uint32_t crc =
      crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(chunk.data()), chunk.size());
  std::string length(4, '\0'), check(4, '\0');
  for (int i = 0; i < 4; i++) {
    length[i] = static_cast<char>(data.size() >> (24 - 8 * i));
    check[i] = static_cast<char>(crc >> (24 - 8 * i));
  }
  return length + chunk + check;
}

}  // namespace

std::string with_thumbnail_text(const std::string& png, const std::string& uri,
                                const std::string& mtime) {
  if (png.compare(0, 8, kPngSignature, 8) != 0) {
    return "";
  }
  std::string out = png.substr(0, 8);
  const auto* bytes = reinterpret_cast<const unsigned char*>(png.data());
  for (size_t offset = 8; offset + 12 <= png.size();) {
    const uint32_t length = big_endian32(bytes + offset);
    // Subtracting on the right avoids an overflowing sum; the loop's condition guarantees that at
    // least 12 bytes remain.
    if (length > png.size() - offset - 12) {
      return "";
    }
    const char* type = png.data() + offset + 4;
    std::string key, value;
    const bool replaced = (memcmp(type, "tEXt", 4) == 0 || memcmp(type, "iTXt", 4) == 0) &&
                          text_chunk(type, bytes + offset + 8, length, &key, &value) &&
                          (key == "Thumb::URI" || key == "Thumb::MTime");
    if (!replaced) {
      // Kept chunks are copied with their length and checksum, so nothing has to be computed
      // again.
      out.append(png, offset, length + 12);
    }
    // PNG wants IHDR first, so the new texts go right behind it, where read_thumbnail_text meets
    // them before any pixels.
    if (memcmp(type, "IHDR", 4) == 0) {
      out += png_chunk("tEXt", std::string("Thumb::URI") + '\0' + uri);
      out += png_chunk("tEXt", std::string("Thumb::MTime") + '\0' + mtime);
    }
    // Only a PNG that reaches IEND gives a result; bytes after it are dropped, and a truncated
    // file ends in the empty string below.
    if (memcmp(type, "IEND", 4) == 0) {
      return out;
    }
    offset += uint64_t{length} + 12;
  }
  return "";
}

// The time alone would not do: the URI ties the entry to this path, since another file may have
// the same time.
bool thumbnail_is_fresh(int folder_fd, const std::string& name, const std::string& uri,
                        const struct stat& file) {
  ThumbnailText text;
  return read_thumbnail_text(folder_fd, name, &text) && text.uri == uri &&
         mtime_matches(text.mtime, file);
}

int open_cache_folder(const std::string& path) {
  if (g_mkdir_with_parents(path.c_str(), 0700) != 0) {
    return -1;
  }
  // O_PATH needs no read permission on the folder and serves for the *at calls, but the descriptor
  // cannot list entries.
  return open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int write_cache_entry(int folder_fd, const std::string& name, const std::string& bytes) {
  return write_into_folder(folder_fd, name.c_str(), bytes, 0600);
}

// Links are not followed, so a link to a regular file is in the way too. A missing entry is not.
bool entry_is_in_the_way(int folder_fd, const std::string& name) {
  struct stat status = {};
  return fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         !S_ISREG(status.st_mode);
}

// The name is tested first, which spares other entries the fstatat. At exactly 3600 seconds a
// temporary still stays, as does one with a time in the future.
bool is_abandoned_temporary(int folder_fd, const char* name) {
  struct stat status = {};
  return g_str_has_prefix(name, kTemporaryPrefix) && g_str_has_suffix(name, kTemporarySuffix) &&
         fstatat(folder_fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
         time(nullptr) - status.st_mtime > kAbandonedAfterSeconds;
}

// Inode numbers are unique only within one device.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The change time also catches a rewrite of equal size whose modification time was set back. A
// chmod changes it too and so counts.
bool changed(const struct stat& before, const struct stat& after) {
  return !same_file(before, after) || before.st_size != after.st_size ||
         before.st_mtim.tv_sec != after.st_mtim.tv_sec ||
         before.st_mtim.tv_nsec != after.st_mtim.tv_nsec ||
         before.st_ctim.tv_sec != after.st_ctim.tv_sec ||
         before.st_ctim.tv_nsec != after.st_ctim.tv_nsec;
}

TextChunks thumbnail_text(const std::string& uri, const struct stat& file,
                          const std::string& mime_type, const std::string& software) {
  // The "tEXt::" prefix is how gdk-pixbuf's PNG options mark text; readers here look for the key
  // without it.
  return {{"tEXt::Thumb::URI", uri},
          {"tEXt::Thumb::MTime", mtime_text(file)},
          {"tEXt::Thumb::Size", std::to_string(static_cast<long long>(file.st_size))},
          {"tEXt::Thumb::Mimetype", mime_type},
          {"tEXt::Software", software}};
}

std::string failure_record(const std::string& uri, const std::string& mtime) {
  PixelFrame pixel;
  pixel.width = pixel.height = 1;
  pixel.channels = 4;
  // One RGBA pixel of zero bytes: alpha 0 makes it transparent.
  pixel.pixels.assign(4, '\0');
  std::string png;
  encode_png(pixel,
             {{"tEXt::Thumb::URI", uri},
              {"tEXt::Thumb::MTime", mtime},
              {"tEXt::Software", "ravelin-cache " RAVELIN_VERSION}},
             &png, nullptr);
  return png;
}

namespace {

// Root "/home/a" covers "/home/a/x.png" but not "/home/ab/x.png", because a slash must follow the
// root. Roots other than "/" must therefore come without a trailing slash.
bool beneath(const std::string& path, const std::vector<std::string>& roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
    return path == root || (g_str_has_prefix(path.c_str(), root.c_str()) &&
                            (root == "/" || path[root.size()] == '/'));
  });
}

// The thumbnail's file, when it is beneath the roots and gone or changed since.
bool stale_beneath(int folder_fd, const char* name, const std::vector<std::string>& roots) {
  ThumbnailText text;
  // An entry that records no time, or whose URI is not a local file's, cannot be judged and stays.
  if (!read_thumbnail_text(folder_fd, name, &text) || text.mtime.empty() ||
      !g_str_has_prefix(text.uri.c_str(), "file://")) {
    return false;
  }
  g_autofree char* path = g_filename_from_uri(text.uri.c_str(), nullptr, nullptr);
  if (path == nullptr || !beneath(path, roots)) {
    return false;
  }
  struct stat status = {};
  // stat follows links, so the time compared is that of a link's target. An older time counts as
  // changed just like a newer one.
  return stat(path, &status) != 0 || !mtime_matches(text.mtime, status);
}

}  // namespace

// Removes nothing itself. A folder that cannot be opened gives an empty list.
std::vector<std::string> removable_entries(const std::string& folder,
                                           const std::vector<std::string>& roots) {
  std::vector<std::string> stale;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    return stale;
  }
  for (dirent* entry; (entry = readdir(dir)) != nullptr;) {
    if (is_abandoned_temporary(dirfd(dir), entry->d_name) ||
        (g_str_has_suffix(entry->d_name, ".png") &&
         stale_beneath(dirfd(dir), entry->d_name, roots))) {
      stale.emplace_back(entry->d_name);
    }
  }
  // Also closes the descriptor that dirfd() returned, which belongs to the stream.
  closedir(dir);
  return stale;
}

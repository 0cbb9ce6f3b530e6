// SPDX-License-Identifier: MIT
// The desktop's shared thumbnail cache: where a thumbnail of a file lives, what it must
// say about the file to count as up to date, and how one is put there.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "output.h"

// A size folder of the cache and the longer side of the thumbnails in it.
struct CacheSize {
  const char* folder;
  int pixels;
};

// normal, large, x-large and xx-large, smallest first.
extern const CacheSize kCacheSizes[4];

// The file's URI as clients compute it: absolute, with GLib's escaping. Empty when the
// path has none.
std::string file_uri(const std::string& absolute_path);

// The MD5 of the URI in hexadecimal, and ".png": the thumbnail's name in every folder.
std::string thumbnail_name(const std::string& uri);

// What a thumbnail says about its file. Only the text chunks are read, never the pixels.
struct ThumbnailText {
  std::string uri;
  std::string mtime;
};

// False when the file is missing or no PNG.
bool read_thumbnail_text(int folder_fd, const std::string& name, ThumbnailText* text);

// The thumbnail at `name` in the folder was made from this very file.
bool thumbnail_is_fresh(int folder_fd, const std::string& name, const std::string& uri,
                        const struct stat& file);

// The file's modification time as a thumbnail records it: whole seconds, as
// freedesktop.org's rules ask and as GLib's check (thumbnail::is-valid) takes it.
std::string mtime_text(const struct stat& file);

// The text is the file's time as some client records it: whole seconds, or seconds and
// six digits of microseconds that match the file's (tumbler's "S.uuuuuu", and "S.000000"
// for a file whose time is whole seconds).
bool mtime_matches(const std::string& text, const struct stat& file);

// The whole file at `name` in the folder, when it is a regular file of at most 64 MiB.
bool read_cache_file(int folder_fd, const std::string& name, std::string* bytes);

// The PNG with its Thumb::URI and Thumb::MTime replaced, the pixels untouched; empty when
// it is no PNG. For a thumbnail that follows its file to a new name.
std::string with_thumbnail_text(const std::string& png, const std::string& uri,
                                const std::string& mtime);

// Opens the folder, making it (and its parents) with mode 0700 when missing. -1 with errno
// set on failure.
int open_cache_folder(const std::string& path);

// Writes `bytes` as the entry `name` of the folder, mode 0600, in one step (output.h):
// whoever reads the entry finds it whole or as it was, and a run killed meanwhile leaves
// nothing behind. 0, or the errno of the step that failed.
int write_cache_entry(int folder_fd, const std::string& name, const std::string& bytes);

// Something other than a file (a folder, a socket, a link) is at the entry's name: a write
// failed for this entry alone, not for the whole folder.
bool entry_is_in_the_way(int folder_fd, const std::string& name);

// A temporary that a write named for a moment (where the file system has no unnamed
// files) and that was left behind by a run that was killed, an hour ago or more.
bool is_abandoned_temporary(int folder_fd, const char* name);

// The same file: device and inode.
bool same_file(const struct stat& a, const struct stat& b);
// Between the two looks the name came to another file, or the file's size or times changed.
bool changed(const struct stat& before, const struct stat& after);

// Where failure records live beneath the cache: a file that could not be thumbnailed has
// one, by its thumbnail's name, until it changes.
extern const char kFailureFolder[];

// The text chunks of a thumbnail of the file, made by `software`.
TextChunks thumbnail_text(const std::string& uri, const struct stat& file,
                          const std::string& mime_type, const std::string& software);

// A failure record: a PNG of one transparent pixel with the file's URI and MTime.
std::string failure_record(const std::string& uri, const std::string& mtime);

// The names in the cache folder that may go: thumbnails (or failure records) of files
// beneath the roots (absolute paths) that are gone or changed since, and temporaries that
// killed runs left.
std::vector<std::string> removable_entries(const std::string& folder,
                                           const std::vector<std::string>& roots);

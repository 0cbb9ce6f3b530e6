// SPDX-License-Identifier: MIT
// The installed GdkPixbuf loaders, as a parent of decoding children sees them: the types
// they read, and everything a child would otherwise load from files, loaded once before
// the children are forked.
#pragma once

#include <string>
#include <vector>

#include <glib.h>

// The MIME types that the installed loaders read, as content types.
class ImageTypes {
 public:
  ImageTypes();

  // The MIME type of the file open as `fd` when a loader reads it, judged by its first
  // bytes (and by its name where they do not tell), as ravelin judges; empty otherwise.
  // The file's offset stays where it is.
  std::string mime_type_of(int fd, const std::string& path) const;
  // The type, or an alias of it, is one a loader reads.
  bool reads(const std::string& mime_type) const;
  // As the loaders name them.
  const std::vector<std::string>& mime_types() const { return mime_types_; }

 private:
  std::vector<std::string> types_;
  std::vector<std::string> mime_types_;
};

// The PNG saver's converter for text chunks, and the log's when the locale is not UTF-8:
// iconv loads them from files, which takes a child milliseconds in a process with this
// many libraries. Held open here while children run, each child finds them loaded.
class HeldConverters {
 public:
  HeldConverters() = default;
  ~HeldConverters();
  HeldConverters(const HeldConverters&) = delete;
  HeldConverters& operator=(const HeldConverters&) = delete;

  void open();

 private:
  void hold(GIConv converter);

  std::vector<GIConv> held_;
};

// Every loader module, loaded once here so that no child loads one: the children are
// forks and start with them in memory.
void load_loader_modules();

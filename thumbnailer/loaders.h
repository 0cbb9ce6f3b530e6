// SPDX-License-Identifier: MIT
// The types that the installed GdkPixbuf loaders read, as a parent of decoding children
// sees them.
#pragma once

#include <string>
#include <vector>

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

// SPDX-License-Identifier: MIT
// The thumbnail reaches the output whole or not at all, in one short step once its bytes
// are complete: no run leaves a truncated PNG or a temporary file behind, or deletes the
// thumbnail that was there before.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <glib.h>

#include "frames.h"

// tEXt chunks, each a key ("tEXt::Thumb::URI") and its value.
using TextChunks = std::vector<std::pair<std::string, std::string>>;

// The PNG image of `frame` as GdkPixbuf's saver makes it, with the chunks of `text` and then
// the picture's own size, when the frame knows it, as "tEXt::Thumb::Image::Width" and
// "tEXt::Thumb::Image::Height". The bytes depend only on these: every tEXt chunk comes from
// the caller's own knowledge and the child's numbers.
bool encode_png(const PixelFrame& frame, const TextChunks& text, std::string* png, GError** error);

// The output's folder, opened before the child starts. A folder that cannot be opened is
// not an error yet: it is reported as the save failure once the image has been decoded.
//
// An empty file at the output is a client's placeholder: tumbler makes one and reads the
// thumbnail back through its own descriptor, which a rename would leave on the empty file.
// It is opened now and written in place; it holds no earlier thumbnail to protect.
struct OutputFolder {
  int fd = -1;              // O_PATH descriptor of the folder, or -1
  int open_errno = 0;       // why it could not be opened, when fd is -1
  int placeholder_fd = -1;  // the empty file at the output, opened for writing, or -1
  std::string folder;       // the folder's name, for messages
  std::string name;         // the output's base name
};

OutputFolder open_output_folder(const char* output);

// Writes `png` as the output: into a file with no name yet that then takes the output's
// name at once, or into the placeholder. On failure the previous output is left as it was
// (a placeholder empty) and `error` is filled.
gboolean write_output(const OutputFolder& output, const std::string& png, GError** error);

// Names of the temporary files that a write gives a name to for a moment, where the file
// system has no unnamed ones: the prefix, eight bytes of random hexadecimal, the suffix.
inline constexpr char kTemporaryPrefix[] = ".ravelin-";
inline constexpr char kTemporarySuffix[] = ".tmp";

// Writes `bytes` as `name` in the folder, created with `mode` less the umask: into a file
// with no name yet that then takes the name at once, or replaces what is there; nothing
// named is left behind and a name no other run holds is used for the moment it needs one.
// 0, or the errno of the step that failed, with what was at the name left as it was.
int write_into_folder(int folder_fd, const char* name, const std::string& bytes, mode_t mode);

// Writes every byte, going on after interruptions and short writes; false with errno set
// on failure.
bool write_all(int fd, const void* bytes, size_t size);

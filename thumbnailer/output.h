// SPDX-License-Identifier: MIT
// The thumbnail is written to a temporary file in the output's folder and renamed over the
// output only once it is complete, so that no run leaves a truncated PNG or deletes the
// thumbnail that was there before.
#pragma once

#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>

// The output's folder, opened before confinement so that it can be granted and later
// written in. A folder that cannot be opened is not an error yet: it is reported as the
// save failure once the image has been decoded.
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

// Saves `image` as PNG with the given text options into a fresh temporary file in the
// folder and renames it over the output (or into the placeholder). On failure the
// temporary is removed, the previous output is left as it was (a placeholder empty) and
// `error` is filled.
gboolean save_png_atomically(const OutputFolder& output, GdkPixbuf* image, char** keys,
                             char** values, GError** error);

// Removes the temporary file of a save in progress, if any, or empties the placeholder
// being written. Safe in a signal handler.
void remove_temporary_from_signal_handler();

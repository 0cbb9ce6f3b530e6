// SPDX-License-Identifier: MIT
// Text from outside (file names, what a decoder said) made safe to print.
#pragma once

#include <string>

// The text with control characters written out as GLib's log writes them ("\u001b"), and
// bytes that are not UTF-8 as "\xff": a file name or a decoder's message can then neither
// move the cursor nor retitle or clear the terminal.
std::string escaped_for_terminal(const std::string& text);

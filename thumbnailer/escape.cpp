// SPDX-License-Identifier: MIT
#include "escape.h"

#include <cstdio>

#include <glib.h>

namespace {

// Walks the text one UTF-8 character at a time, copying what is_safe passes and writing the rest
// as escapes; the following byte matters too, since a carriage return passes only before a
// newline.
bool is_safe(gunichar c, const char* next) {
  if (c == '\r') {
    return *next == '\n';
  }
  return !((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f || (c >= 0x80 && c < 0xa0));
}

}  // namespace

std::string escaped_for_terminal(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const char* end = text.c_str() + text.size();
  for (const char* at = text.c_str(); at < end;) {
    const gunichar c = g_utf8_get_char_validated(at, end - at);
    char escape[16];
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(static_cast<guchar>(*at)));
      out += escape;
      // Only one byte is skipped, so decoding resumes at the very next one: a byte 0xc3 followed
      // by A becomes \xc3 and then a plain A.
      at++;
      continue;
    }
    const char* next = g_utf8_next_char(at);
    if (is_safe(c, next)) {
      out.append(at, next);
    } else {
      snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    }
    at = next;
  }
  return out;
}

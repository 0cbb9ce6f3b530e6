// SPDX-License-Identifier: MIT
// chunkmend: a PNG datastream on standard input, the same with every iTXt length
// field repaired on standard output. Takes no arguments and exits 0, unless its
// reader goes away (SIGPIPE then ends it, as it ends cat) or both ends are one open
// file (exit 1).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "mend.h"

namespace {

// Whether `in` and `out` are one open description of a regular file, as in
// `chunkmend 0<>f 1>&0`, and so share one offset: every write would then move it
// past input not yet read. Moving the offset of one descriptor moves the other's
// only when they share it; the probe puts it back.
bool share_one_offset(int in, int out) {
  struct stat in_stat {};
  struct stat out_stat {};
  if (fstat(in, &in_stat) != 0 || fstat(out, &out_stat) != 0 || !S_ISREG(in_stat.st_mode) ||
      in_stat.st_dev != out_stat.st_dev || in_stat.st_ino != out_stat.st_ino)
    return false;
  const off_t at = lseek(in, 0, SEEK_CUR);
  if (at < 0 || lseek(out, 0, SEEK_CUR) != at || lseek(in, at + 1, SEEK_SET) != at + 1)
    return false;
  const bool shared = lseek(out, 0, SEEK_CUR) == at + 1;
  lseek(in, at, SEEK_SET);
  return shared;
}

}  // namespace

int main() {
  if (share_one_offset(STDIN_FILENO, STDOUT_FILENO)) {
    std::fputs(
        "chunkmend: standard input and output are one open file with one offset; "
        "writing would overwrite input not yet read, so the file is left as it is\n",
        stderr);
    return 1;
  }
  chunkmend::mend_stream(STDIN_FILENO, STDOUT_FILENO);
  return 0;
}

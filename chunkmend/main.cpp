// SPDX-License-Identifier: MIT
// chunkmend: a PNG datastream on standard input, the same with every iTXt length
// field repaired on standard output. Exits 0 when the stream went through, 1 after a
// read or write error (SIGPIPE ends it when its reader goes away, as it ends cat) or
// when both ends are one open file, 2 on a usage error.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mend.h"

namespace {

constexpr int kFailed = 1;
constexpr int kUsageError = 2;

const char kHelp[] =
    "Usage: chunkmend < IN.png > OUT.png\n"
    "Copies a PNG datastream from standard input to standard output, chunk by chunk,\n"
    "and rewrites the length field of every iTXt chunk to the smallest length, from\n"
    "the declared one up, at which the chunk's CRC matches. Stops after IEND.\n"
    "\n"
    "      --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "Exit status: 0 when the stream went through, 1 on a read or write error or when\n"
    "standard input and output are one open file, 2 on a usage error.\n";

const char kVersion[] = "chunkmend " CHUNKMEND_VERSION "\n";

bool is_known_option(const char* argument) {
  return std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "--version") == 0;
}

// Complains on standard error and returns false unless the command line is empty or just
// --help or --version.
bool usage_is_right(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (is_known_option(argument) && argc == 2)
      continue;
    if (is_known_option(argument))
      std::fprintf(stderr, "chunkmend: '%s' takes no other arguments", argument);
    else if (argument[0] == '-' && argument[1] != '\0')
      std::fprintf(stderr, "chunkmend: unknown option '%s'", argument);
    else
      std::fprintf(stderr,
                   "chunkmend: unexpected argument '%s': the stream comes on standard input",
                   argument);
    std::fputs("; try 'chunkmend --help'\n", stderr);
    return false;
  }
  return true;
}

int report(const char* what, int error) {
  std::fprintf(stderr, "chunkmend: %s: %s\n", what, std::strerror(error));
  return kFailed;
}

int print(const char* text) {
  if (std::fputs(text, stdout) == EOF || std::fflush(stdout) != 0)
    return report("cannot write standard output", errno);
  return 0;
}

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

int mend() {
  if (share_one_offset(STDIN_FILENO, STDOUT_FILENO)) {
    std::fputs(
        "chunkmend: standard input and output are one open file with one offset; "
        "writing would overwrite input not yet read, so the file is left as it is\n",
        stderr);
    return kFailed;
  }
  const chunkmend::Failure failure = chunkmend::mend_stream(STDIN_FILENO, STDOUT_FILENO);
  switch (failure.side) {
    case chunkmend::Failure::Side::kInput:
      return report("cannot read standard input", failure.error);
    case chunkmend::Failure::Side::kOutput:
      return report("cannot write standard output", failure.error);
    case chunkmend::Failure::Side::kNone:
      break;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!usage_is_right(argc, argv))
    return kUsageError;
  if (argc == 2)
    return print(std::strcmp(argv[1], "--help") == 0 ? kHelp : kVersion);
  return mend();
}

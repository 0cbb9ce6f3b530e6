// SPDX-License-Identifier: MIT
// The built filter as users run it: on real PNGs that libpng writes, we damage and
// libpng reads back, and between pipes (blocking or not), files, one file at both
// ends, a full device, a file size limit and a reader that goes away.
#include <gtest/gtest.h>
#include <png.h>

#include <sys/wait.h>

#include <csignal>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "png_bytes.h"

namespace chunkmend_test {
namespace {

void append_to_bytes(png_structp png, png_bytep data, png_size_t length) {
  static_cast<Bytes*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// A 4x2 grey image; libpng writes its text before the image data.
const char* const kRows[2] = {"\x00\x55\xaa\xff", "\x10\x20\x30\x40"};

Bytes write_png_with_itxt(const char* key, const char* text) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return "";
  }
  png_set_write_fn(png, &out, append_to_bytes, nullptr);
  png_set_IHDR(png, info, 4, 2, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_text entry{};
  entry.compression = PNG_ITXT_COMPRESSION_NONE;
  entry.key = const_cast<char*>(key);
  entry.text = const_cast<char*>(text);
  entry.lang = const_cast<char*>("en");
  entry.lang_key = const_cast<char*>("");
  png_set_text(png, info, &entry, 1);
  png_write_info(png, info);
  for (int y = 0; y < 2; ++y)
    png_write_row(png, reinterpret_cast<png_const_bytep>(kRows[y]));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

struct ReadBack {
  bool ok = false;
  std::string key;
  std::string text;
  std::string pixels;
};

struct Reader {
  const Bytes* data;
  std::size_t pos;
};

void read_from_bytes(png_structp png, png_bytep to, png_size_t length) {
  auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
  if (reader->data->size() - reader->pos < length)
    png_error(png, "unexpected end of data");
  reader->data->copy(reinterpret_cast<char*>(to), length, reader->pos);
  reader->pos += length;
}

void quiet_warning(png_structp, png_const_charp) {}

// CRC errors are fatal, in ancillary chunks too unless `ancillary_crc_action` says
// otherwise.
ReadBack read_png(const Bytes& data, int ancillary_crc_action = PNG_CRC_ERROR_QUIT) {
  ReadBack result;
  Reader reader{&data, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, quiet_warning);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_set_crc_action(png, PNG_CRC_ERROR_QUIT, ancillary_crc_action);
    png_set_read_fn(png, &reader, read_from_bytes);
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_textp text = nullptr;
    if (png_get_text(png, info, &text, nullptr) == 1) {
      result.key = text[0].key;
      result.text = text[0].text;
    }
    png_bytepp rows = png_get_rows(png, info);
    for (png_uint_32 y = 0; y < png_get_image_height(png, info); ++y)
      result.pixels.append(reinterpret_cast<const char*>(rows[y]), png_get_rowbytes(png, info));
    result.ok = true;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return result;
}

std::size_t find_itxt_length_field(const Bytes& png) {
  return png.find("iTXt") - 4;
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct FilterRun {
  int status;
  Bytes output;
  Bytes errors;
};

// The filter between descriptors made non-blocking, as event loops hand out pipes:
// the flag goes on the open file descriptions of its standard input and output, and
// so for every process that shares them.
const char* const kNonBlockingBin =
    "nonblocking() { perl -MFcntl -e "
    "'fcntl(STDIN, F_SETFL, fcntl(STDIN, F_GETFL, 0) | O_NONBLOCK) or die $!'; }\n"
    "nonblocking_bin() { nonblocking; nonblocking <&1; bin; }\n";

// `reset_after COUNT FILE`: the filter reads the first COUNT bytes of FILE from a
// socket, and then a read error, ECONNRESET: the feeding end closes with a byte left
// unread in it.
const char* const kResetAfter =
    "reset_after() { perl -MSocket -e '\n"
    "  my ($count, $file, @command) = @ARGV;\n"
    "  socketpair(my $feed, my $in, AF_UNIX, SOCK_STREAM, 0) or die $!;\n"
    "  syswrite($in, \"x\") == 1 or die $!;\n"
    "  defined(my $pid = fork) or die $!;\n"
    "  if ($pid == 0) { close $feed; open(STDIN, \"<&\", $in) or die $!; exec @command; die $!; }\n"
    "  close $in;\n"
    "  open(my $f, \"<\", $file) or die $!;\n"
    "  read($f, my $bytes, $count) == $count or die;\n"
    "  for (my $at = 0; $at < $count;) { $at += syswrite($feed, $bytes, $count - $at, $at) // die "
    "$!; }\n"
    "  close $feed;\n"
    "  waitpid($pid, 0);\n"
    "  exit($? >> 8);' \"$@\" \"$chunkmend\"; }\n";

// Runs `plumbing`, a bash script in which bin is the built filter (taking the
// arguments given to bin), nonblocking_bin the same on non-blocking descriptors, $in a
// file that holds `input` and $out a file the test reads back.
FilterRun run_filter(const Bytes& input, const std::string& plumbing) {
  // CTest runs each test in its own process, in parallel: one set of files per test.
  std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(name.begin(), name.end(), '/', '_');
  const std::string base = testing::TempDir() + "chunkmend_" + name;
  const std::string in = base + ".in", out = base + ".out", err = base + ".err";
  const std::string script = base + ".sh";
  std::ofstream(in, std::ios::binary) << input;
  std::ofstream(out, std::ios::trunc);
  std::ofstream(script) << "chunkmend='" CHUNKMEND_BINARY "'\n"
                        << "bin() { \"$chunkmend\" \"$@\"; }\n"
                        << kNonBlockingBin << kResetAfter << "in='" << in << "' out='" << out
                        << "'\n"
                        << plumbing << "\n";
  const int status = std::system(("bash '" + script + "' 2> '" + err + "'").c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out), read_file(err)};
}

FilterRun run_filter(const Bytes& input) {
  return run_filter(input, "cat \"$in\" | bin > \"$out\"");
}

TEST(RealPng, DamagedTextLengthIsRepairedForLibpng) {
  const std::string text = "A text long enough that its length byte matters.";
  const Bytes original = write_png_with_itxt("Description", text.c_str());
  ASSERT_FALSE(original.empty());
  ASSERT_TRUE(read_png(original).ok);

  Bytes damaged = original;
  const std::size_t field = find_itxt_length_field(damaged);
  damaged[field + 3] = static_cast<char>(damaged[field + 3] - 9);
  ASSERT_FALSE(read_png(damaged).ok) << "libpng must reject the damaged file";

  const FilterRun run = run_filter(damaged);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.errors, "");
  EXPECT_TRUE(run.output == original);
  const ReadBack back = read_png(run.output);
  EXPECT_TRUE(back.ok);
  EXPECT_EQ(back.key, "Description");
  EXPECT_EQ(back.text, text);
}

// The real shape of damage that cannot be repaired: nothing of the image is lost.
TEST(RealPng, TextWithBadCrcBeforeImageDataPassesUnchanged) {
  const Bytes original = write_png_with_itxt("Comment", "a text whose CRC gets damaged");
  ASSERT_LT(original.find("iTXt"), original.find("IDAT"));
  Bytes damaged = original;
  const std::size_t field = find_itxt_length_field(damaged);
  const std::size_t crc = field + 8 + be32_at(damaged, field);
  damaged[crc] = static_cast<char>(damaged[crc] ^ 0x01);
  ASSERT_FALSE(read_png(damaged).ok);

  const FilterRun run = run_filter(damaged);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.errors, "");
  EXPECT_TRUE(run.output == damaged);
  const ReadBack back = read_png(run.output, PNG_CRC_WARN_DISCARD);
  EXPECT_TRUE(back.ok);
  EXPECT_EQ(back.pixels, std::string(kRows[0], 4) + std::string(kRows[1], 4));
}

TEST(RealPng, ExitsZeroSilentlyOnGarbage) {
  const FilterRun run = run_filter(Bytes("\x89PNG\r\n\x1a\n\0\0\0\x05iTXtab", 18));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.errors, "");
}

// A stream of chunks larger and smaller than the filter's read window, with iTXt
// chunks whose length fields are short, and bytes after IEND; and the same repaired.
struct PlumbingStream {
  Bytes damaged;
  Bytes repaired;
};

PlumbingStream make_plumbing_stream() {
  PlumbingStream stream{kSignature, kSignature};
  for (std::size_t size : {70000, 3, 200000, 65536, 17}) {
    const Bytes data(size, static_cast<char>(size));
    const Bytes text = chunk("iTXt", Bytes("Comment\0\0\0\0\0", 12) + Bytes(size % 500, 't'));
    stream.damaged += chunk("IDAT", data) + with_length(text, 5);
    stream.repaired += chunk("IDAT", data) + text;
  }
  stream.damaged += iend() + "after the end";
  stream.repaired += iend();
  return stream;
}

// What the test reads back from $out.
using Expected = Bytes (*)(const PlumbingStream&);

Bytes repaired(const PlumbingStream& stream) {
  return stream.repaired;
}
Bytes after_the_end(const PlumbingStream&) {
  return "after the end";
}
Bytes nothing(const PlumbingStream&) {
  return "";
}
Bytes input_as_it_was(const PlumbingStream& stream) {
  return stream.damaged;
}
// Written over the input in place: the bytes after IEND stay where they were.
Bytes repaired_in_place(const PlumbingStream& stream) {
  return stream.repaired + "after the end";
}
// Where the tests cut the stream, inside its third IDAT chunk.
constexpr std::size_t kCut = 100 * 1024;
// Output and input bytes correspond one to one, so the first 100 KiB (the file size
// limit) come out repaired and the next reader gets the input from there on.
Bytes repaired_up_to_cut_then_input(const PlumbingStream& stream) {
  return stream.repaired.substr(0, kCut) + stream.damaged.substr(kCut);
}
// Input that ends, or fails, inside a chunk: what was read goes out.
Bytes repaired_up_to_cut(const PlumbingStream& stream) {
  return stream.repaired.substr(0, kCut);
}

struct Plumbing {
  const char* name;
  const char* script;
  int status;
  Expected out;
  const char* errors = "";
};

const char* const kSharedFileRefused =
    "chunkmend: standard input and output are one open file with one offset; writing would "
    "overwrite input not yet read, so the file is left as it is\n";
const char* const kNoSpace = "chunkmend: cannot write standard output: No space left on device\n";

const Plumbing kPlumbings[] = {
    {"PipesBothSides", R"(cat "$in" | bin | cat > "$out")", 0, repaired},
    {"FileToFile", R"(bin < "$in" > "$out")", 0, repaired},
    {"FileToPipe", R"(bin < "$in" | cat > "$out")", 0, repaired},
    {"PipeToFile", R"(cat "$in" | bin > "$out")", 0, repaired},
    {"NonBlockingPipesWriterPauses",
     R"({ head -c 1000 "$in"; sleep 0.3; tail -c +1001 "$in"; } | nonblocking_bin | cat > "$out")",
     0, repaired},
    {"NonBlockingPipesReaderSlow", R"(cat "$in" | nonblocking_bin | { sleep 0.3; cat > "$out"; })",
     0, repaired},
    // The filter reads ahead, and gives back what it did not use.
    {"NextReaderGetsTheRest", R"({ bin > /dev/null; cat > "$out"; } < "$in")", 0, after_the_end},
    // A read error ends the run as the end of input would, then says so.
    {"FolderAsInput", R"(bin < /etc > "$out")", 1, nothing,
     "chunkmend: cannot read standard input: Is a directory\n"},
    {"ClosedInput", R"(bin <&- > "$out")", 1, nothing,
     "chunkmend: cannot read standard input: Bad file descriptor\n"},
    {"ReadErrorMidway", R"(reset_after 102400 "$in" > "$out")", 1, repaired_up_to_cut,
     "chunkmend: cannot read standard input: Connection reset by peer\n"},
    // After a write error, what did not go out is left to the next reader.
    {"WriteErrorLeavesInputUnread",
     R"({ bin > /dev/full; status=$?; cat > "$out"; exit $status; } < "$in")", 1, input_as_it_was,
     kNoSpace},
    {"WriteErrorMidwayLeavesTheRest",
     R"({ (trap '' XFSZ; ulimit -f 100; bin >> "$out"); status=$?; cat >> "$out"; exit $status; } < "$in")",
     1, repaired_up_to_cut_then_input, "chunkmend: cannot write standard output: File too large\n"},
    {"ClosedOutput", R"(bin < "$in" >&-)", 1, nothing,
     "chunkmend: cannot write standard output: Bad file descriptor\n"},
    // Endless input: only the write error can end the run.
    {"EndsAtWriteError", R"(bin < /dev/zero > /dev/full)", 1, nothing, kNoSpace},
    {"EndsLikeCatWhenReaderGoes",
     R"(bin < /dev/zero | head -c 10 > /dev/null; exit ${PIPESTATUS[0]})", 128 + SIGPIPE, nothing},
    {"ReportsBrokenPipeWhenSigpipeIgnored",
     R"(trap '' PIPE; bin < /dev/zero | head -c 10 > /dev/null; exit ${PIPESTATUS[0]})", 1, nothing,
     "chunkmend: cannot write standard output: Broken pipe\n"},
    // One open file for both ends: one offset, which each write would move past input
    // not yet read.
    {"OneOpenFileBothEndsRefused", R"(cp "$in" "$out"; bin 0<> "$out" 1>&0)", 1, input_as_it_was,
     kSharedFileRefused},
    // The same file opened twice: the output never overtakes the input.
    {"SameFileOpenedTwiceMendedInPlace", R"(cp "$in" "$out"; bin < "$out" 1<> "$out")", 0,
     repaired_in_place},
};

void PrintTo(const Plumbing& plumbing, std::ostream* os) {
  *os << plumbing.name;
}

class BinaryIn : public testing::TestWithParam<Plumbing> {};

TEST_P(BinaryIn, WritesTheStreamAndEnds) {
  static const PlumbingStream stream = make_plumbing_stream();
  const Plumbing& plumbing = GetParam();
  const FilterRun run = run_filter(stream.damaged, plumbing.script);
  EXPECT_EQ(run.status, plumbing.status);
  EXPECT_EQ(run.errors, plumbing.errors);
  const Bytes expected = plumbing.out(stream);
  ASSERT_EQ(run.output.size(), expected.size());
  EXPECT_TRUE(run.output == expected);
}

INSTANTIATE_TEST_SUITE_P(Plumbing, BinaryIn, testing::ValuesIn(kPlumbings),
                         [](const testing::TestParamInfo<Plumbing>& info) {
                           return std::string(info.param.name);
                         });

// The command line: no arguments, or --help or --version alone. Anything else is a usage
// error that reads and writes nothing.
struct Invocation {
  const char* name;
  const char* command;  // bin and its arguments, in bash
  int status;
  const char* printed_first_line;  // on standard output; null for nothing
  const char* errors;
};

const char* const kUnexpectedFileName =
    "chunkmend: unexpected argument 'in.png': the stream comes on standard input; try "
    "'chunkmend --help'\n";

const Invocation kInvocations[] = {
    {"Help", "bin --help", 0, "Usage: chunkmend < IN.png > OUT.png\n", ""},
    {"Version", "bin --version", 0, "chunkmend " CHUNKMEND_VERSION "\n", ""},
    {"HelpToFullDevice", "bin --help > /dev/full", 1, nullptr, kNoSpace},
    {"FileName", "bin in.png", 2, nullptr, kUnexpectedFileName},
    {"FileNameAfterHelp", "bin --help in.png", 2, nullptr,
     "chunkmend: '--help' takes no other arguments; try 'chunkmend --help'\n"},
    {"VersionAndHelp", "bin --version --help", 2, nullptr,
     "chunkmend: '--version' takes no other arguments; try 'chunkmend --help'\n"},
    {"Dash", "bin -", 2, nullptr,
     "chunkmend: unexpected argument '-': the stream comes on standard input; try "
     "'chunkmend --help'\n"},
    {"EmptyArgument", "bin ''", 2, nullptr,
     "chunkmend: unexpected argument '': the stream comes on standard input; try "
     "'chunkmend --help'\n"},
    {"ShortOption", "bin -h", 2, nullptr,
     "chunkmend: unknown option '-h'; try 'chunkmend --help'\n"},
    {"EndOfOptions", "bin --", 2, nullptr,
     "chunkmend: unknown option '--'; try 'chunkmend --help'\n"},
    {"Abbreviation", "bin --vers", 2, nullptr,
     "chunkmend: unknown option '--vers'; try 'chunkmend --help'\n"},
};

void PrintTo(const Invocation& invocation, std::ostream* os) {
  *os << invocation.name;
}

class CommandLine : public testing::TestWithParam<Invocation> {};

TEST_P(CommandLine, TakesNoArgumentButHelpOrVersion) {
  const Invocation& invocation = GetParam();
  // Status 3 when the next reader of the pipe misses any of the input.
  const FilterRun run =
      run_filter(make_plumbing_stream().damaged,
                 std::string(R"(cat "$in" | { )") + invocation.command +
                     R"(; status=$?; cmp -s - "$in" || exit 3; exit $status; } > "$out")");
  EXPECT_EQ(run.status, invocation.status);
  EXPECT_EQ(run.errors, invocation.errors);
  if (invocation.printed_first_line == nullptr)
    EXPECT_EQ(run.output, "");
  else
    EXPECT_EQ(run.output.substr(0, run.output.find('\n') + 1), invocation.printed_first_line);
}

INSTANTIATE_TEST_SUITE_P(Arguments, CommandLine, testing::ValuesIn(kInvocations),
                         [](const testing::TestParamInfo<Invocation>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace chunkmend_test

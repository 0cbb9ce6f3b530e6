// SPDX-License-Identifier: MIT
// Reads MacPaint documents through the real MagickCore API, with mac.so loaded by
// MagickCore's own module loader from the build tree.

#include <dlfcn.h>
#include <execinfo.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <magick/MagickCore.h>

#include "mac_writer.h"

namespace {

using macwriter::Bytes;
using macwriter::kHeaderBytes;
using macwriter::kLineBytes;
using macwriter::kLines;

constexpr size_t kMacBinaryHeaderBytes = 128;

class MagickCoreEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("MAGICK_CODER_MODULE_PATH", MAC_MODULE_DIR, 1);
    MagickCoreGenesis("mac_test", MagickFalse);
  }
  void TearDown() override { MagickCoreTerminus(); }
};
const auto* const magickcore_environment =
    ::testing::AddGlobalTestEnvironment(new MagickCoreEnvironment);

struct ImageDeleter {
  void operator()(Image* image) const { DestroyImageList(image); }
};
using ImagePtr = std::unique_ptr<Image, ImageDeleter>;

struct ImageInfoDeleter {
  void operator()(ImageInfo* info) const { DestroyImageInfo(info); }
};
using ImageInfoPtr = std::unique_ptr<ImageInfo, ImageInfoDeleter>;

struct ExceptionDeleter {
  void operator()(ExceptionInfo* exception) const { DestroyExceptionInfo(exception); }
};
using ExceptionPtr = std::unique_ptr<ExceptionInfo, ExceptionDeleter>;

// What one read left behind: the image (null on failure) and the caller's exception record.
struct ReadResult {
  ImagePtr image;
  ExceptionType severity = UndefinedException;
  std::string reason;
  std::string expected_description;  // "`name'" for the name that the read was given
  Bytes unread;                      // what a stream still held after the read
};

// The ways MagickCore takes input: a file by name, a blob in memory, a stream the caller
// opened (ImageInfo's file, here a pipe) and standard input ("-").
enum class Source { File, Blob, Pipe, StandardInput };

std::string NameOf(Source source) {
  switch (source) {
    case Source::File:
      return "FileByName";
    case Source::Blob:
      return "Blob";
    case Source::Pipe:
      return "PipeAsImageInfoFile";
    case Source::StandardInput:
      return "StandardInput";
  }
  return "";
}

std::string SourceName(const ::testing::TestParamInfo<Source>& info) {
  return NameOf(info.param);
}

void PrintTo(Source source, std::ostream* out) {
  *out << NameOf(source);
}

bool IsStream(Source source) {
  return source == Source::Pipe || source == Source::StandardInput;
}

std::string TempPath() {
  static std::atomic<int> counter{0};
  return ::testing::TempDir() + "mac_test_" + std::to_string(getpid()) + "_" +
         std::to_string(counter++) + ".mac";
}

void Record(ReadResult& result, Image* image, ExceptionInfo* exception) {
  result.image.reset(image);
  result.severity = exception->severity;
  result.reason = exception->reason ? exception->reason : "";
}

// MagickCore files a report as its message for the tag, the description and the place:
// "corrupt image `name' @ error/mac.cpp/ReadMACImage/123", "warning/" for a warning.
void ExpectReport(const ReadResult& result, ExceptionType severity, const char* tag) {
  EXPECT_EQ(result.severity, severity);
  const std::string start =
      std::string(GetLocaleExceptionMessage(severity, tag)) + " " + result.expected_description +
      " @ " + (severity < ErrorException ? "warning" : "error") + "/mac.cpp/ReadMACImage/";
  EXPECT_EQ(result.reason.compare(0, start.size(), start), 0)
      << result.reason << "\ndoes not start with\n"
      << start;
}

// The picture is returned as far as the data went, with a warning.
void ExpectDataEndedEarly(const ReadResult& result) {
  ExpectReport(result, CorruptImageWarning, "UnexpectedEndOfFile");
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string WriteTempFile(const Bytes& bytes) {
  const std::string path = TempPath();
  WriteFile(path, bytes);
  return path;
}

Image* ReadOrPing(ImageInfo* info, ExceptionInfo* exception) {
  return info->ping ? PingImage(info, exception) : ReadImage(info, exception);
}

// Writes bytes into a new pipe from a thread of its own, so that documents larger than the
// pipe's buffer go through too, and in small pieces, so that the reader finds the pipe empty
// before its end. The reader must read the pipe to its end.
class PipeFeed {
 public:
  explicit PipeFeed(const Bytes& bytes) {
    int ends[2] = {-1, -1};
    EXPECT_EQ(pipe(ends), 0);
    read_end_ = ends[0];
    writer_ = std::thread([&bytes, write_end = ends[1]] {
      for (size_t done = 0; done < bytes.size();) {
        const ssize_t wrote =
            write(write_end, bytes.data() + done, std::min<size_t>(bytes.size() - done, 61));
        if (wrote <= 0)
          break;
        done += static_cast<size_t>(wrote);
      }
      close(write_end);
    });
  }
  PipeFeed(const PipeFeed&) = delete;
  PipeFeed& operator=(const PipeFeed&) = delete;
  ~PipeFeed() { writer_.join(); }
  int read_end() const { return read_end_; }

 private:
  int read_end_;
  std::thread writer_;
};

Bytes ReadToEnd(FILE* stream) {
  Bytes rest;
  int byte;
  while ((byte = getc(stream)) != EOF)
    rest.push_back(static_cast<uint8_t>(byte));
  return rest;
}

void ReadFromPipe(const Bytes& document, ImageInfo* info, ExceptionInfo* exception,
                  ReadResult& result) {
  PipeFeed feed(document);
  FILE* stream = fdopen(feed.read_end(), "rb");
  ASSERT_NE(stream, nullptr);
  SetImageInfoFile(info, stream);
  CopyMagickString(info->filename, "MAC:stream.mac", MaxTextExtent);
  Record(result, ReadOrPing(info, exception), exception);
  result.expected_description = "`stream.mac'";
  result.unread = ReadToEnd(stream);
  fclose(stream);
}

// Standard input is the process's own: the pipe takes its place for the read.
void ReadFromStandardInput(const Bytes& document, ImageInfo* info, ExceptionInfo* exception,
                           ReadResult& result) {
  PipeFeed feed(document);
  const int saved = dup(STDIN_FILENO);
  ASSERT_EQ(dup2(feed.read_end(), STDIN_FILENO), STDIN_FILENO);
  close(feed.read_end());
  clearerr(stdin);
  CopyMagickString(info->filename, "MAC:-", MaxTextExtent);
  Record(result, ReadOrPing(info, exception), exception);
  result.expected_description = "`-'";
  result.unread = ReadToEnd(stdin);
  clearerr(stdin);
  dup2(saved, STDIN_FILENO);
  close(saved);
}

ReadResult ReadDocument(const Bytes& document, Source source, bool ping = false) {
  ReadResult result;
  ImageInfoPtr info(AcquireImageInfo());
  ExceptionPtr exception(AcquireExceptionInfo());
  info->ping = ping ? MagickTrue : MagickFalse;
  switch (source) {
    case Source::File: {
      const std::string path = TempPath();
      WriteFile(path, document);
      CopyMagickString(info->filename, ("MAC:" + path).c_str(), MaxTextExtent);
      Record(result, ReadOrPing(info.get(), exception.get()), exception.get());
      result.expected_description = "`" + path + "'";
      unlink(path.c_str());
      break;
    }
    case Source::Blob:
      CopyMagickString(info->magick, "MAC", MaxTextExtent);
      CopyMagickString(info->filename, "document.mac", MaxTextExtent);
      Record(result,
             ping ? PingBlob(info.get(), document.data(), document.size(), exception.get())
                  : BlobToImage(info.get(), document.data(), document.size(), exception.get()),
             exception.get());
      result.expected_description = "`document.mac'";
      break;
    case Source::Pipe:
      ReadFromPipe(document, info.get(), exception.get(), result);
      break;
    case Source::StandardInput:
      ReadFromStandardInput(document, info.get(), exception.get(), result);
      break;
  }
  return result;
}

// Row y as the decoder's bytes: index 1 gives a set bit. Fails on any index but 0 or 1.
Bytes RowBytes(const Image* image, size_t y) {
  ExceptionPtr exception(AcquireExceptionInfo());
  Bytes row(kLineBytes, 0);
  const PixelPacket* pixels = GetVirtualPixels(image, 0, y, image->columns, 1, exception.get());
  EXPECT_NE(pixels, nullptr);
  if (pixels == nullptr)
    return row;
  const IndexPacket* indexes = GetVirtualIndexQueue(image);
  for (size_t x = 0; x < image->columns; x++) {
    EXPECT_TRUE(indexes[x] == 0 || indexes[x] == 1) << "x " << x << " y " << y;
    if (indexes[x] == 1)
      row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
  }
  return row;
}

Bytes AllRows(const Image* image) {
  Bytes rows;
  for (size_t y = 0; y < kLines; y++) {
    const Bytes row = RowBytes(image, y);
    rows.insert(rows.end(), row.begin(), row.end());
  }
  return rows;
}

void ExpectRows(const Image* image, const Bytes& produced) {
  for (size_t y = 0; y < produced.size() / kLineBytes; y++) {
    const Bytes expected(produced.begin() + y * kLineBytes,
                         produced.begin() + (y + 1) * kLineBytes);
    ASSERT_EQ(RowBytes(image, y), expected) << "row " << y;
  }
}

// Every pixel has its colormap entry's colour, opaque, and rows from first_blank on were
// not reached by the data, so they hold index 0 (black).
void ExpectColouredRows(const Image* image, size_t first_blank) {
  ExceptionPtr exception(AcquireExceptionInfo());
  for (size_t y = 0; y < image->rows; y++) {
    const PixelPacket* pixels = GetVirtualPixels(image, 0, y, image->columns, 1, exception.get());
    ASSERT_NE(pixels, nullptr);
    const IndexPacket* indexes = GetVirtualIndexQueue(image);
    for (size_t x = 0; x < image->columns; x++) {
      ASSERT_TRUE(indexes[x] == 0 || indexes[x] == 1) << "x " << x << " y " << y;
      ASSERT_FALSE(y >= first_blank && indexes[x] != 0) << "x " << x << " y " << y;
      const PixelPacket& entry = image->colormap[static_cast<size_t>(indexes[x])];
      ASSERT_EQ(pixels[x].red, entry.red) << "x " << x << " y " << y;
      ASSERT_EQ(pixels[x].green, entry.green) << "x " << x << " y " << y;
      ASSERT_EQ(pixels[x].blue, entry.blue) << "x " << x << " y " << y;
      ASSERT_EQ(pixels[x].opacity, OpaqueOpacity) << "x " << x << " y " << y;
    }
  }
}

void ExpectMacGeometry(const Image* image) {
  EXPECT_EQ(image->columns, 576u);
  EXPECT_EQ(image->rows, 720u);
  EXPECT_EQ(image->depth, 1u);
  EXPECT_EQ(image->storage_class, PseudoClass);
  ASSERT_EQ(image->colors, 2u);
  ASSERT_NE(image->colormap, nullptr);
  EXPECT_EQ(image->colormap[0].red, 0);
  EXPECT_EQ(image->colormap[0].green, 0);
  EXPECT_EQ(image->colormap[0].blue, 0);
  EXPECT_EQ(image->colormap[0].opacity, OpaqueOpacity);
  EXPECT_EQ(image->colormap[1].red, QuantumRange);
  EXPECT_EQ(image->colormap[1].green, QuantumRange);
  EXPECT_EQ(image->colormap[1].blue, QuantumRange);
  EXPECT_EQ(image->colormap[1].opacity, OpaqueOpacity);
  EXPECT_EQ(GetNextImageInList(image), nullptr);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes Inverted(Bytes bytes) {
  for (uint8_t& b : bytes)
    b = static_cast<uint8_t>(~b);
  return bytes;
}

Bytes Repeated(uint8_t byte, size_t count) {
  return Bytes(count, byte);
}

// Distinct data bytes so that a byte out of place shows.
Bytes Sequence(size_t count, uint8_t first) {
  Bytes bytes(count);
  for (size_t i = 0; i < count; i++)
    bytes[i] = static_cast<uint8_t>(first + 7 * i);
  return bytes;
}

Bytes Literal(const Bytes& data) {
  return Concat({{static_cast<uint8_t>(data.size() - 1)}, data});
}

Bytes RandomBytes(size_t count, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(count);
  for (uint8_t& b : bytes)
    b = static_cast<uint8_t>(random());
  return bytes;
}

std::string ModuleRealPath() {
  char resolved[PATH_MAX];
  return realpath(MAC_MODULE_FILE, resolved) ? resolved : "";
}

// Paths of every mapped file named mac.so.
std::vector<std::string> MappedMacModules() {
  std::ifstream maps("/proc/self/maps");
  std::vector<std::string> paths;
  std::string line;
  while (std::getline(maps, line)) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos)
      continue;
    const std::string path = line.substr(slash);
    if (path.size() >= 7 && path.compare(path.size() - 7, 7, "/mac.so") == 0)
      paths.push_back(path);
  }
  return paths;
}

// Every test first makes MagickCore load "MAC" and proves it loaded the module just built.
class MacTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ExceptionPtr exception(AcquireExceptionInfo());
    ASSERT_NE(GetMagickInfo("MAC", exception.get()), nullptr)
        << "MagickCore did not load the MAC coder from " MAC_MODULE_DIR;
    const std::string built = ModuleRealPath();
    ASSERT_FALSE(built.empty()) << MAC_MODULE_FILE " does not exist";
    for (const std::string& mapped : MappedMacModules())
      ASSERT_EQ(mapped, built) << "a mac.so other than the one just built is loaded";
    ASSERT_FALSE(MappedMacModules().empty()) << "no mac.so is mapped";
  }
};

class MacReadTest : public MacTest, public ::testing::WithParamInterface<Source> {};

// "PNTG" is not loaded with "MAC": MagickCore's loader opens the module again for it, through
// pntg.la.
TEST_F(MacTest, RegistersTheFormatAsMacAndPntg) {
  ExceptionPtr exception(AcquireExceptionInfo());
  RegisterMagickInfo(SetMagickInfo("MACREFERENCE"));
  const MagickInfo* reference = GetMagickInfo("MACREFERENCE", exception.get());
  ASSERT_NE(reference, nullptr);
  const MagickInfo* mac = GetMagickInfo("MAC", exception.get());
  ASSERT_NE(mac, nullptr);
  for (const char* tag : {"MAC", "PNTG"}) {
    SCOPED_TRACE(tag);
    const MagickInfo* entry = GetMagickInfo(tag, exception.get());
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->name, tag);
    EXPECT_STREQ(entry->description, "MAC Paint");
    EXPECT_STREQ(entry->magick_module, "MAC");
    EXPECT_EQ(entry->decoder, mac->decoder);
    EXPECT_NE(entry->decoder, nullptr);
    EXPECT_EQ(entry->encoder, mac->encoder);
    EXPECT_NE(entry->encoder, nullptr);
    EXPECT_EQ(entry->magick, nullptr);
    EXPECT_EQ(entry->mime_type, nullptr);
    EXPECT_EQ(entry->version, nullptr);
    EXPECT_EQ(entry->note, nullptr);

    EXPECT_EQ(entry->adjoin, MagickFalse);  // one page per document
    // Every other flag as SetMagickInfo leaves it.
    EXPECT_EQ(entry->raw, reference->raw);
    EXPECT_EQ(entry->endian_support, reference->endian_support);
    EXPECT_EQ(entry->blob_support, reference->blob_support);
    EXPECT_EQ(entry->seekable_stream, reference->seekable_stream);
    EXPECT_EQ(entry->format_type, reference->format_type);
    EXPECT_EQ(entry->thread_support, reference->thread_support);
    EXPECT_EQ(entry->stealth, reference->stealth);
    EXPECT_EQ(entry->client_data, reference->client_data);
  }
  UnregisterMagickInfo("MACREFERENCE");
  for (const std::string& mapped : MappedMacModules())
    EXPECT_EQ(mapped, ModuleRealPath()) << "a mac.so other than the one just built is loaded";
}

TEST_F(MacTest, ExportsOnlyTheEntryPointsOfBothTags) {
  void* handle = dlopen(MAC_MODULE_FILE, RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr) << "the built module is not the one loaded";
  for (const char* entry_point :
       {"RegisterMACImage", "UnregisterMACImage", "RegisterPNTGImage", "UnregisterPNTGImage"})
    EXPECT_NE(dlsym(handle, entry_point), nullptr) << entry_point;
  EXPECT_EQ(dlsym(handle, "ReadMACImage"), nullptr);
  dlclose(handle);
}

// A document is read alike under either tag, and by the ".pntg" extension alone.
TEST_F(MacTest, ReadsPntgAsMac) {
  macwriter::Bitmap bitmap;
  bitmap.bits = RandomBytes(bitmap.bits.size(), 5);
  const Bytes document = macwriter::Encode(bitmap);
  const std::string path = TempPath() + ".pntg";
  WriteFile(path, document);
  for (const std::string& name : {"PNTG:" + path, path}) {
    SCOPED_TRACE(name);
    ImageInfoPtr info(AcquireImageInfo());
    ExceptionPtr exception(AcquireExceptionInfo());
    CopyMagickString(info->filename, name.c_str(), MaxTextExtent);
    const ImagePtr image(ReadImage(info.get(), exception.get()));
    ASSERT_NE(image, nullptr) << (exception->reason ? exception->reason : "");
    EXPECT_EQ(exception->severity, UndefinedException);
    EXPECT_STREQ(image->magick, "PNTG");
    ExpectMacGeometry(image.get());
    ExpectRows(image.get(), Inverted(bitmap.bits));
  }
  unlink(path.c_str());
}

TEST_F(MacTest, AbortsOnArgumentsThatAreNotMagickCoreRecords) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ExceptionPtr exception(AcquireExceptionInfo());
  DecodeImageHandler* decode = GetMagickInfo("MAC", exception.get())->decoder;
  ImageInfoPtr info(AcquireImageInfo());
  EXPECT_DEATH(decode(nullptr, exception.get()), "image_info != ");
  EXPECT_DEATH(decode(info.get(), nullptr), "exception != ");
  info->signature = 0;
  EXPECT_DEATH(decode(info.get(), exception.get()), "image_info->signature == MagickSignature");
  info->signature = MagickSignature;
  exception->signature = 0;
  EXPECT_DEATH(decode(info.get(), exception.get()), "exception->signature == MagickSignature");
  exception->signature = MagickSignature;
}

TEST_P(MacReadTest, RejectsACorruptStartWithCorruptImage) {
  const struct {
    const char* name;
    Bytes document;
  } cases[] = {
      {"first byte 1", Concat({{0x01, 0x00}, Repeated(0, kHeaderBytes - 2)})},
      {"first byte 0xFF", Concat({{0xFF, 0x00}, Repeated(0, kHeaderBytes)})},
      {"one byte", {0x00}},
      {"two bytes", {0x00, 0x00}},
      {"639 bytes", Repeated(0, kHeaderBytes - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadResult result = ReadDocument(c.document, GetParam());
    EXPECT_EQ(result.image, nullptr);
    ExpectReport(result, CorruptImageError, "CorruptImage");
  }
}

TEST_F(MacTest, RejectsAnEmptyFileWithCorruptImage) {
  const ReadResult result = ReadDocument({}, Source::File);
  EXPECT_EQ(result.image, nullptr);
  ExpectReport(result, CorruptImageError, "CorruptImage");
}

TEST_P(MacReadTest, AcceptsAnyByteAfterAZeroFirstByte) {
  for (const uint8_t second : {0x00, 0x0A, 0xFF}) {
    SCOPED_TRACE(static_cast<int>(second));
    Bytes document = Concat({{0x00, second}, Repeated(0, kHeaderBytes - 2)});
    const ReadResult result = ReadDocument(document, GetParam());
    ASSERT_NE(result.image, nullptr);
    ExpectDataEndedEarly(result);
    ExpectMacGeometry(result.image.get());
    ExpectColouredRows(result.image.get(), 0);
  }
}

TEST_P(MacReadTest, DecodesEveryCountByteClass) {
  const Bytes literal = Sequence(128, 3);
  const Bytes fill = Sequence(44, 101);
  const Bytes document = Concat({macwriter::Header(),
                                 {0x7F},
                                 literal,
                                 {0x00, 0x5A},
                                 {0xFF, 0x33},
                                 {0x81, 0x0F},
                                 {0x80, 0xC3},
                                 Literal(fill)});
  const Bytes produced = Inverted(
      Concat({literal, {0x5A}, Repeated(0x33, 2), Repeated(0x0F, 128), Repeated(0xC3, 129), fill}));
  ASSERT_EQ(produced.size(), 6 * kLineBytes);
  const ReadResult result = ReadDocument(document, GetParam());
  ASSERT_NE(result.image, nullptr);
  ExpectDataEndedEarly(result);
  ExpectRows(result.image.get(), produced);
  ExpectColouredRows(result.image.get(), 6);
}

TEST_P(MacReadTest, CarriesRunsAcrossLineEnds) {
  const struct {
    const char* name;
    Bytes runs;
    Bytes produced;
  } cases[] = {
      {"repeat run starting two bytes before a line end",
       Concat({Literal(Sequence(70, 1)), {0xF7, 0x6C}, Literal(Sequence(64, 9))}),
       Concat({Sequence(70, 1), Repeated(0x6C, 10), Sequence(64, 9)})},
      {"literal runs spanning lines",
       Concat({Literal(Sequence(100, 5)), Literal(Sequence(100, 77)), Literal(Sequence(16, 2))}),
       Concat({Sequence(100, 5), Sequence(100, 77), Sequence(16, 2)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.produced.size() % kLineBytes, 0u);
    const ReadResult result = ReadDocument(Concat({macwriter::Header(), c.runs}), GetParam());
    ASSERT_NE(result.image, nullptr);
    ExpectDataEndedEarly(result);
    ExpectRows(result.image.get(), Inverted(c.produced));
    ExpectColouredRows(result.image.get(), c.produced.size() / kLineBytes);
  }
}

TEST_P(MacReadTest, StoresMissingDataBytesAsBlack) {
  const Bytes first_line = Sequence(72, 40);
  const struct {
    const char* name;
    Bytes runs;
    Bytes produced;  // complete lines only: a line left incomplete is dropped
  } cases[] = {
      {"literal run cut short", Concat({Literal(first_line), {0x7F}, Sequence(60, 9)}),
       Concat({Inverted(first_line), Inverted(Sequence(60, 9)), Repeated(0x00, 12)})},
      {"repeat count byte as last byte", Concat({Literal(first_line), {0x80}}),
       Concat({Inverted(first_line), Repeated(0x00, 72)})},
      {"literal count byte as last byte", Concat({Literal(Sequence(70, 3)), {0x01}}),
       Concat({Inverted(Sequence(70, 3)), Repeated(0x00, 2)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadResult result = ReadDocument(Concat({macwriter::Header(), c.runs}), GetParam());
    ASSERT_NE(result.image, nullptr);
    ExpectDataEndedEarly(result);
    ExpectMacGeometry(result.image.get());
    ExpectRows(result.image.get(), c.produced);
    ExpectColouredRows(result.image.get(), c.produced.size() / kLineBytes);
  }
}

TEST_P(MacReadTest, MapsFileBitsToBlackIndexZero) {
  const Bytes document = Concat({macwriter::Header(), {0x47, 0x80, 0xFF}, Repeated(0, 70)});
  const ReadResult result = ReadDocument(document, GetParam());
  ASSERT_NE(result.image, nullptr);
  ExceptionPtr exception(AcquireExceptionInfo());
  const PixelPacket* pixels = GetVirtualPixels(result.image.get(), 0, 0, 9, 1, exception.get());
  ASSERT_NE(pixels, nullptr);
  const IndexPacket* indexes = GetVirtualIndexQueue(result.image.get());
  const float expected_indexes[9] = {0, 1, 1, 1, 1, 1, 1, 1, 0};  // 0x80, then 0xFF
  for (int x = 0; x < 9; x++) {
    EXPECT_EQ(indexes[x], expected_indexes[x]) << "x " << x;
    EXPECT_EQ(pixels[x].red, expected_indexes[x] == 0 ? 0 : QuantumRange) << "x " << x;
  }
}

TEST_P(MacReadTest, RoundTripsWholeDocumentsAndIgnoresTrailingBytes) {
  macwriter::Bitmap noise;
  noise.bits = RandomBytes(noise.bits.size(), 7);
  macwriter::Bitmap drawing;
  for (size_t i = 0; i < 576; i++) {
    drawing.set_black(i, i);
    drawing.set_black(i, 719 - i);
    drawing.set_black(i, 360);
  }
  for (const macwriter::Bitmap* bitmap : {&noise, &drawing}) {
    const Bytes document = Concat({macwriter::Encode(*bitmap), {0x7F, 0x00}, RandomBytes(300, 3)});
    const ReadResult result = ReadDocument(document, GetParam());
    ASSERT_NE(result.image, nullptr);
    EXPECT_EQ(result.severity, UndefinedException) << result.reason;
    ExpectMacGeometry(result.image.get());
    ExpectRows(result.image.get(), Inverted(bitmap->bits));
    ExpectColouredRows(result.image.get(), kLines);
  }
}

Bytes LiteralRuns(const Bytes& data) {
  Bytes runs;
  for (size_t i = 0; i < data.size(); i += 128)
    runs = Concat(
        {runs, Literal(Bytes(data.begin() + i, data.begin() + std::min(data.size(), i + 128)))});
  return runs;
}

// The last run that goes on past the 720th line is read to its end, so that a stream is
// left just after it, but stores nothing more: the image is complete and nothing is
// reported, even when the rest would fill a whole further line.
TEST_P(MacReadTest, ReadsTheRunThatOverflowsTheLastLineToItsEnd) {
  const Bytes lines = RandomBytes(719 * kLineBytes + 71, 11);
  const Bytes overflow_literal = Sequence(128, 21);
  const struct {
    const char* name;
    Bytes last_run;
    uint8_t last_byte;  // the one byte of that run that the image holds
  } cases[] = {
      {"literal run", Literal(overflow_literal), overflow_literal[0]},
      {"repeat run", {0x80, 0x96}, 0x96},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes decoded_part = Concat({macwriter::Header(), LiteralRuns(lines), c.last_run});
    const Bytes document = Concat({decoded_part, RandomBytes(200, 4)});
    const ReadResult result = ReadDocument(document, GetParam());
    if (IsStream(GetParam())) {
      EXPECT_EQ(result.unread, Bytes(document.begin() + decoded_part.size(), document.end()));
    }
    ASSERT_NE(result.image, nullptr);
    EXPECT_EQ(result.severity, UndefinedException) << result.reason;
    ExpectRows(result.image.get(), Inverted(Concat({lines, {c.last_byte}})));
    ExpectColouredRows(result.image.get(), kLines);
  }
}

// A drawing whose lines are packed one by one, with the offset in the document at which
// each line's runs end, so that a document can be cut at a line.
struct LinePackedDrawing {
  macwriter::Bitmap bitmap;
  Bytes document = macwriter::Header();
  std::vector<size_t> line_ends;

  LinePackedDrawing() {
    for (size_t i = 0; i < 576; i++) {
      bitmap.set_black(i, i / 2);
      bitmap.set_black(i, 700 - i);
    }
    for (size_t y = 100; y < 200; y++)
      std::fill_n(bitmap.bits.begin() + y * kLineBytes + 10, 30, 0xA5);
    for (size_t y = 0; y < kLines; y++) {
      macwriter::PackLine(bitmap.line(y), kLineBytes, document);
      line_ends.push_back(document.size());
    }
  }
  Bytes Cut(size_t size) const { return Bytes(document.begin(), document.begin() + size); }
  // The first count lines as the reader gives them.
  Bytes FirstLines(size_t count) const {
    return Inverted(Bytes(bitmap.bits.begin(), bitmap.bits.begin() + count * kLineBytes));
  }
};

// Data that ends before the 720th line is complete gives the picture as far as it went
// (what is missing black) with a warning; data that ends after it gives no report, even
// when it ends inside a run that goes on past the image.
TEST_P(MacReadTest, WarnsWhenTheDataEndsBeforeTheLastLine) {
  const LinePackedDrawing drawing;
  const size_t line_300 = drawing.line_ends[299];
  const Bytes lines = RandomBytes(719 * kLineBytes + 71, 12);
  const struct {
    const char* name;
    Bytes document;
    bool warned;
    Bytes produced;      // the first lines, whole
    size_t first_blank;  // rows from here on are black
  } cases[] = {
      {"ends after line 300", drawing.Cut(line_300), true, drawing.FirstLines(300), 300},
      {"ends inside line 301", drawing.Cut((line_300 + drawing.line_ends[300]) / 2), true,
       drawing.FirstLines(300), 300},
      {"the last line's last byte missing", drawing.Cut(drawing.document.size() - 1), true,
       drawing.FirstLines(719), kLines},
      {"ends exactly after line 720", drawing.document, false, drawing.FirstLines(720), kLines},
      {"ends inside the run that completes line 720, past the image",
       Concat({macwriter::Header(), LiteralRuns(lines), {0x7F, 0x3C}}), false,
       Inverted(Concat({lines, {0x3C}})), kLines},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadResult result = ReadDocument(c.document, GetParam());
    ASSERT_NE(result.image, nullptr);
    if (c.warned)
      ExpectDataEndedEarly(result);
    else
      EXPECT_EQ(result.severity, UndefinedException) << result.reason;
    ExpectMacGeometry(result.image.get());
    ExpectRows(result.image.get(), c.produced);
    ExpectColouredRows(result.image.get(), c.first_blank);
  }
}

// The end of the data drops a partly filled line on every input: here one white line and
// two bytes of the next, so that only the first line is white.
TEST_P(MacReadTest, DropsTheLineThatTheDataLeavesIncomplete) {
  const ReadResult result =
      ReadDocument(Concat({Repeated(0, kHeaderBytes), {0xB7, 0x00}}), GetParam());
  ASSERT_NE(result.image, nullptr);
  ExpectDataEndedEarly(result);
  ExpectRows(result.image.get(), Repeated(0xFF, kLineBytes));
  ExpectColouredRows(result.image.get(), 1);
}

// What one read gives, with the description made independent of the name read.
struct Outcome {
  bool read;
  Bytes rows;
  ExceptionType severity;
  std::string reason;
};

Outcome OutcomeOf(const ReadResult& result) {
  std::string reason = result.reason;
  const size_t at = reason.find(result.expected_description);
  if (at != std::string::npos)
    reason.replace(at, result.expected_description.size(), "`NAME'");
  return {result.image != nullptr, result.image ? AllRows(result.image.get()) : Bytes{},
          result.severity, reason};
}

// The same bytes give the same image and the same report from a blob, a file, a pipe and
// standard input.
TEST_F(MacTest, ReadsEveryInputAlike) {
  const LinePackedDrawing drawing;
  const Bytes bare_start = Concat({Repeated(0, 512), Literal(Sequence(128, 1))});
  const struct {
    const char* name;
    Bytes document;
    ExceptionType severity;
  } cases[] = {
      {"639 bytes", Repeated(0, kHeaderBytes - 1), CorruptImageError},
      {"first byte 1", Concat({{0x01}, Repeated(0, kHeaderBytes)}), CorruptImageError},
      {"the 640-byte start alone", Repeated(0, kHeaderBytes), CorruptImageWarning},
      {"a count byte alone", Concat({Repeated(0, kHeaderBytes), {0x80}}), CorruptImageWarning},
      {"one line and two bytes", Concat({Repeated(0, kHeaderBytes), {0xB7, 0x00}}),
       CorruptImageWarning},
      {"a literal run cut short", Concat({Repeated(0, kHeaderBytes), {0x7F}, Sequence(90, 4)}),
       CorruptImageWarning},
      {"a bare document cut short", Concat({bare_start, {0x02, 0x11}}), CorruptImageWarning},
      {"a drawing cut at 2000 bytes", drawing.Cut(2000), CorruptImageWarning},
      {"a whole drawing", drawing.document, UndefinedException},
      {"a drawing and trailing bytes", Concat({drawing.document, RandomBytes(50, 1)}),
       UndefinedException},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome from_blob = OutcomeOf(ReadDocument(c.document, Source::Blob));
    EXPECT_EQ(from_blob.severity, c.severity) << from_blob.reason;
    for (const Source source : {Source::File, Source::Pipe, Source::StandardInput}) {
      SCOPED_TRACE(NameOf(source));
      const Outcome outcome = OutcomeOf(ReadDocument(c.document, source));
      EXPECT_EQ(outcome.read, from_blob.read);
      EXPECT_TRUE(outcome.rows == from_blob.rows);
      EXPECT_EQ(outcome.severity, from_blob.severity);
      EXPECT_EQ(outcome.reason, from_blob.reason);
    }
  }
}

// A bare document (no MacBinary header) is told from one behind a MacBinary header by
// byte 1, the MacPaint header's padding (bytes 308 to 511) and bytes 512 to 639.
TEST_P(MacReadTest, DecodesBareDocumentsFromByte512) {
  const Bytes a = Sequence(127, 1), b = Sequence(128, 60), c = Sequence(33, 200);
  // The first 128 bytes of these runs are one literal run, so that read behind a MacBinary
  // header, where they are skipped, the data starts cleanly with the second run.
  const Bytes runs = Concat({Literal(a), Literal(b), Literal(c)});
  const Bytes bare_lines = Concat({a, b, c});
  const Bytes wrapped_lines(bare_lines.begin() + 127, bare_lines.begin() + 127 + 2 * kLineBytes);
  // Here the run after the first one has its count byte at offset 639, the last byte of the
  // 640-byte start, and its data after it.
  const Bytes straddling_runs = Concat({Literal(Sequence(126, 1)), Literal(b), Literal(c)});
  const Bytes straddling_lines = Concat({Sequence(126, 1), b, c, Sequence(1, 5)});

  const auto start = [](size_t offset, uint8_t value) {
    Bytes bytes = Repeated(0, kHeaderBytes - kMacBinaryHeaderBytes);
    bytes[offset] = value;
    return bytes;
  };
  const struct {
    const char* name;
    Bytes document;
    Bytes produced;  // whole lines
  } cases[] = {
      {"bare: zero header, as pbmtomacp writes it", Concat({start(0, 0), runs}), bare_lines},
      {"bare: version and patterns set", Concat({start(3, 2), runs}), bare_lines},
      {"bare: last pattern byte set", Concat({start(307, 0xAA), runs}), bare_lines},
      {"bare: a run goes on past byte 640",
       Concat({start(0, 0), straddling_runs, Literal(Sequence(1, 5))}),
       Bytes(straddling_lines.begin(), straddling_lines.begin() + 4 * kLineBytes)},
      {"wrapped: name length in byte 1", Concat({start(1, 10), runs}), wrapped_lines},
      {"wrapped: padding byte 308 set", Concat({start(308, 1), runs}), wrapped_lines},
      {"wrapped: padding byte 511 set", Concat({start(511, 0x80), runs}), wrapped_lines},
      {"wrapped: bytes 512 to 639 all zero", Concat({start(0, 0), Repeated(0, 128), runs}),
       Bytes(bare_lines.begin(), bare_lines.begin() + 4 * kLineBytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.produced.size() % kLineBytes, 0u);
    const ReadResult result = ReadDocument(c.document, GetParam());
    ASSERT_NE(result.image, nullptr);
    ExpectDataEndedEarly(result);
    ExpectMacGeometry(result.image.get());
    ExpectRows(result.image.get(), Inverted(c.produced));
    ExpectColouredRows(result.image.get(), c.produced.size() / kLineBytes);
  }
}

// What a shell command printed and its exit status.
struct CommandResult {
  Bytes output;
  int status = -1;
};

CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  if (pipe == nullptr)
    return result;
  uint8_t chunk[65536];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0)
    result.output.insert(result.output.end(), chunk, chunk + got);
  result.status = pclose(pipe);
  return result;
}

// Runs a shell command and gives its standard output; the command must succeed.
Bytes CommandOutput(const std::string& command) {
  CommandResult result = RunCommand(command);
  EXPECT_EQ(result.status, 0) << command;
  return result.output;
}

// The rows of a binary PBM picture of MacPaint's size, 1 = black.
Bytes MacSizedPbmRows(const Bytes& pbm) {
  const std::string header = "P4\n576 720\n";
  EXPECT_EQ(std::string(pbm.begin(), pbm.begin() + std::min(pbm.size(), header.size())), header);
  EXPECT_EQ(pbm.size(), header.size() + kLines * kLineBytes);
  if (pbm.size() != header.size() + kLines * kLineBytes)
    return {};
  return Bytes(pbm.begin() + header.size(), pbm.end());
}

// Pictures that the machine holds (adwaita-icon-theme), scaled so that pbmtomacp cuts one,
// pads two and fills one exactly.
const struct {
  const char* path;
  const char* scale;  // pamscale options
} kPictures[] = {
    {"/usr/share/icons/Adwaita/512x512/devices/camera-web.png", "-xysize 700 900"},
    {"/usr/share/icons/Adwaita/512x512/devices/input-gaming.png", "-xsize 300"},
    {"/usr/share/icons/Adwaita/512x512/mimetypes/x-office-document.png", "-ysize 640"},
    {"/usr/share/icons/Adwaita/512x512/places/folder-pictures.png", "-width 576 -height 720"},
};

// Real pictures, dithered to one bit and encoded by netpbm's pbmtomacp, decode pixel for
// pixel as netpbm's own decoder macptopbm decodes them, in each form that such documents
// come in: bare as pbmtomacp writes them, behind 128 zero bytes, and in a MacBinary II file.
TEST_P(MacReadTest, DecodesNetpbmDocumentsAsMacptopbmDoes) {
  for (const auto& picture : kPictures) {
    SCOPED_TRACE(picture.path);
    const std::string pbm = TempPath() + ".pbm";
    CommandOutput(std::string("pngtopnm -quiet -mix -background=white '") + picture.path +
                  "' | ppmtopgm -quiet | pamscale -quiet " + picture.scale +
                  " | pamditherbw -quiet | pamtopnm -quiet >" + pbm);
    const Bytes bare = CommandOutput("pbmtomacp -quiet " + pbm);
    unlink(pbm.c_str());
    const struct {
      const char* name;
      Bytes document;
      const char* macptopbm_options;
    } forms[] = {
        {"bare", bare, ""},
        {"behind 128 zero bytes", Concat({Repeated(0, kMacBinaryHeaderBytes), bare}),
         "-extraskip 128"},
        {"MacBinary II", macwriter::WrapInMacBinary("Picture", bare), ""},
    };
    for (const auto& form : forms) {
      SCOPED_TRACE(form.name);
      const std::string path = WriteTempFile(form.document);
      const Bytes black_bits = MacSizedPbmRows(
          CommandOutput(std::string("macptopbm -quiet ") + form.macptopbm_options + " " + path));
      unlink(path.c_str());
      ASSERT_TRUE(std::any_of(black_bits.begin(), black_bits.end(), [](uint8_t bits) {
        return bits != 0 && bits != 0xFF;
      })) << "not a picture";

      const ReadResult result = ReadDocument(form.document, GetParam());
      ASSERT_NE(result.image, nullptr);
      EXPECT_EQ(result.severity, UndefinedException) << result.reason;
      ExpectMacGeometry(result.image.get());
      ExpectRows(result.image.get(), Inverted(black_bits));
      ExpectColouredRows(result.image.get(), kLines);
    }
  }
}

TEST_P(MacReadTest, PingGivesTheGeometryWithoutPixelStorage) {
  const Bytes document = Concat({macwriter::Header(), {0x80, 0x00}});
  const ReadResult result = ReadDocument(document, GetParam(), true);
  ASSERT_NE(result.image, nullptr);
  EXPECT_EQ(result.severity, UndefinedException) << result.reason;
  ExpectMacGeometry(result.image.get());
  EXPECT_EQ(GetImagePixelCacheType(result.image.get()), PingCache);
}

// Making the colormap opens the pixel cache, so a cache that refuses the geometry fails
// the read at the colormap, in ping mode too.
TEST_P(MacReadTest, ReportsAColormapThatThePixelCacheRefuses) {
  const MagickSizeType width_limit = GetMagickResourceLimit(WidthResource);
  SetMagickResourceLimit(WidthResource, 100);
  const ReadResult read = ReadDocument(macwriter::Header(), GetParam());
  const ReadResult ping = ReadDocument(macwriter::Header(), GetParam(), true);
  SetMagickResourceLimit(WidthResource, width_limit);
  for (const ReadResult* result : {&read, &ping}) {
    EXPECT_EQ(result->image, nullptr);
    ExpectReport(*result, ResourceLimitError, "MemoryAllocationFailed");
  }
}

// Refuses the first MagickCore allocation of 73 bytes asked for from within mac.so, through
// the library's memory hooks, to reach the module's out-of-memory path for its line buffer.
// Once only: the report that follows may need 73 bytes itself.
bool CalledFromMacModule() {
  void* frames[8];
  const int count = backtrace(frames, 8);
  for (int i = 0; i < count; i++) {
    Dl_info where;
    if (dladdr(frames[i], &where) != 0 && where.dli_fname != nullptr &&
        std::string(where.dli_fname).find("/mac.so") != std::string::npos)
      return true;
  }
  return false;
}

std::atomic<bool> refuse_line_buffer{false};

void* AcquireRefusingLineBuffer(size_t size) {
  if (size == 73 && refuse_line_buffer && CalledFromMacModule()) {
    refuse_line_buffer = false;
    return nullptr;
  }
  return malloc(size);
}

TEST_P(MacReadTest, ReportsAFailedLineBufferAsMemoryAllocationFailed) {
  AcquireMemoryHandler acquire;
  ResizeMemoryHandler resize;
  DestroyMemoryHandler destroy;
  GetMagickMemoryMethods(&acquire, &resize, &destroy);
  SetMagickMemoryMethods(AcquireRefusingLineBuffer, resize, destroy);
  refuse_line_buffer = true;
  const ReadResult result = ReadDocument(macwriter::Header(), GetParam());
  SetMagickMemoryMethods(acquire, resize, destroy);
  EXPECT_FALSE(refuse_line_buffer) << "the module asked for no 73-byte buffer";
  EXPECT_EQ(result.image, nullptr);
  ExpectReport(result, ResourceLimitError, "MemoryAllocationFailed");
}

// Every input but standard input, of which a process has one.
class MacConcurrentReadTest : public MacReadTest {};

TEST_P(MacConcurrentReadTest, ReadsOnEightThreadsAsOnOne) {
  constexpr int kThreads = 8;
  std::vector<Bytes> documents;
  std::vector<Bytes> expected;
  for (int i = 0; i < kThreads; i++) {
    macwriter::Bitmap bitmap;
    bitmap.bits = RandomBytes(bitmap.bits.size(), 100 + i);
    for (size_t y = 0; y < kLines; y += 1 + i)  // white stretches give repeat runs
      std::fill_n(bitmap.bits.begin() + y * kLineBytes, kLineBytes, 0);
    documents.push_back(macwriter::Encode(bitmap));
    const ReadResult single = ReadDocument(documents.back(), GetParam());
    ASSERT_NE(single.image, nullptr);
    expected.push_back(AllRows(single.image.get()));
    ASSERT_EQ(expected.back(), Inverted(bitmap.bits));
  }

  std::vector<Bytes> decoded(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++)
    threads.emplace_back([&, i] {
      const ReadResult result = ReadDocument(documents[i], GetParam());
      if (result.image != nullptr)
        decoded[i] = AllRows(result.image.get());
    });
  for (std::thread& thread : threads)
    thread.join();
  for (int i = 0; i < kThreads; i++)
    EXPECT_EQ(decoded[i], expected[i]) << "thread " << i;
}

// ---------------------------------------------------------------------------------------
// Writer

// A scratch folder, removed with what it holds.
class ScratchFolder {
 public:
  ScratchFolder() : path_(TempPath() + ".d") { mkdir(path_.c_str(), 0700); }
  ~ScratchFolder() { CommandOutput("rm -rf '" + path_ + "'"); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A page (MacPaint's bits) as a binary PBM picture.
Bytes PagePbm(const Bytes& page) {
  const std::string header = "P4\n576 720\n";
  return Concat({Bytes(header.begin(), header.end()), page});
}

// pbmtomacp's document of a page.
Bytes PbmtomacpDocument(const Bytes& page) {
  const std::string path = WriteTempFile(PagePbm(page));
  const Bytes document = CommandOutput("pbmtomacp -quiet " + path);
  unlink(path.c_str());
  return document;
}

// A picture of any size, one byte per pixel (0 black, 255 white), rows top to bottom.
struct Picture {
  size_t columns;
  size_t rows;
  Bytes gray;
};

Picture NoisePicture(size_t columns, size_t rows, unsigned seed) {
  Picture picture{columns, rows, RandomBytes(columns * rows, seed)};
  for (uint8_t& pixel : picture.gray)
    pixel = pixel & 1 ? 255 : 0;
  return picture;
}

// Mostly white: a frame, diagonals, a filled disc and a chequered band.
Picture DrawingPicture(size_t columns, size_t rows) {
  Picture picture{columns, rows, Bytes(columns * rows, 255)};
  const auto black = [&](size_t x, size_t y) {
    if (x < columns && y < rows)
      picture.gray[y * columns + x] = 0;
  };
  for (size_t x = 0; x < columns; x++) {
    black(x, 3);
    black(x, rows - 4);
    black(x, x * rows / columns);
    black(columns - 1 - x, x * rows / columns);
  }
  const long cx = columns / 3, cy = rows / 2, r = std::min(columns, rows) / 5;
  for (size_t y = 0; y < rows; y++)
    for (size_t x = 0; x < columns; x++) {
      const long dx = static_cast<long>(x) - cx, dy = static_cast<long>(y) - cy;
      if (dx * dx + dy * dy <= r * r || (y > rows / 8 && y < rows / 8 + 16 && (x / 4 + y / 4) % 2))
        black(x, y);
    }
  return picture;
}

// The page that the writer makes of a picture, as MacPaint's bits (set = black): the picture
// at the top left, cut to the page, white elsewhere.
Bytes PageOf(const Picture& picture) {
  macwriter::Bitmap page;
  for (size_t y = 0; y < picture.rows; y++)
    for (size_t x = 0; x < picture.columns; x++)
      if (picture.gray[y * picture.columns + x] == 0)
        page.set_black(x, y);
  return page.bits;
}

// A direct-colour image of the picture, as decoders of grey pictures make them.
ImagePtr ImageOf(const Picture& picture) {
  ExceptionPtr exception(AcquireExceptionInfo());
  ImagePtr image(ConstituteImage(picture.columns, picture.rows, "I", CharPixel, picture.gray.data(),
                                 exception.get()));
  EXPECT_NE(image, nullptr) << (exception->reason ? exception->reason : "");
  return image;
}

// What a write left behind: the written bytes (empty on failure) and the image's exception.
struct WriteResult {
  Bytes file;
  ExceptionType severity = UndefinedException;
  std::string reason;
};

Bytes FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes the image with WriteImage to path (the image's file name, as MagickCore's commands
// set it), or to memory with ImageToBlob when path is empty.
WriteResult WriteDocument(Image* image, bool macbinary, const std::string& path = TempPath()) {
  WriteResult result;
  ImageInfoPtr info(AcquireImageInfo());
  CopyMagickString(info->magick, "MAC", MaxTextExtent);
  if (macbinary)
    SetImageOption(info.get(), "mac:macbinary", "true");
  ClearMagickException(&image->exception);
  if (path.empty()) {
    size_t length = 0;
    ExceptionPtr exception(AcquireExceptionInfo());
    void* blob = ImageToBlob(info.get(), image, &length, exception.get());
    if (blob != nullptr)
      result.file.assign(static_cast<uint8_t*>(blob), static_cast<uint8_t*>(blob) + length);
    RelinquishMagickMemory(blob);
  } else {
    CopyMagickString(image->filename, ("MAC:" + path).c_str(), MaxTextExtent);
    if (WriteImage(info.get(), image) != MagickFalse)
      result.file = FileBytes(path);
    unlink(path.c_str());
  }
  result.severity = image->exception.severity;
  result.reason = image->exception.reason ? image->exception.reason : "";
  return result;
}

uint32_t BigEndian32(const Bytes& bytes, size_t offset) {
  return static_cast<uint32_t>(bytes[offset]) << 24 | bytes[offset + 1] << 16 |
         bytes[offset + 2] << 8 | bytes[offset + 3];
}

// The MacPaint document in a MacBinary II file, after the header's fields are checked.
Bytes DataFork(const Bytes& file) {
  EXPECT_GE(file.size(), kMacBinaryHeaderBytes);
  if (file.size() < kMacBinaryHeaderBytes)
    return {};
  EXPECT_EQ(file.size() % 128, 0u);
  EXPECT_EQ(std::string(file.begin() + 65, file.begin() + 73), "PNTGMPNT");
  EXPECT_EQ(file[122], 129);
  EXPECT_EQ(file[123], 129);
  EXPECT_EQ(file[124] << 8 | file[125], macwriter::MacBinaryCrc(file.data(), 124));
  const uint32_t length = BigEndian32(file, 83);
  EXPECT_EQ(BigEndian32(file, 87), 0u) << "resource fork";
  EXPECT_LE(kMacBinaryHeaderBytes + length, file.size());
  EXPECT_GT(kMacBinaryHeaderBytes + length + 128, file.size()) << "padded past a block";
  if (kMacBinaryHeaderBytes + length > file.size())
    return {};
  EXPECT_TRUE(std::all_of(file.begin() + kMacBinaryHeaderBytes + length, file.end(), [](uint8_t b) {
    return b == 0;
  })) << "padding";
  return Bytes(file.begin() + kMacBinaryHeaderBytes, file.begin() + kMacBinaryHeaderBytes + length);
}

// The fewest bytes that PackBits packs one line into, searched over every split.
size_t ShortestPacking(const uint8_t* line) {
  std::vector<size_t> shortest(kLineBytes + 1, 0);
  for (size_t end = 1; end <= kLineBytes; end++) {
    shortest[end] = SIZE_MAX;
    for (size_t begin = 0; begin < end; begin++) {
      shortest[end] = std::min(shortest[end], shortest[begin] + 1 + (end - begin));
      if (end - begin >= 2 &&
          std::all_of(line + begin, line + end, [&](uint8_t b) { return b == line[begin]; }))
        shortest[end] = std::min(shortest[end], shortest[begin] + 2);
    }
  }
  return shortest[kLineBytes];
}

// Checks that a bare document is a zero header and 720 lines, each packed apart from the
// others (as MacPaint unpacks them) into as few bytes as PackBits allows for it.
void ExpectShortestLines(const Bytes& document) {
  ASSERT_GE(document.size(), 512u);
  EXPECT_TRUE(
      std::all_of(document.begin(), document.begin() + 512, [](uint8_t b) { return b == 0; }));
  size_t at = 512;
  for (size_t y = 0; y < kLines; y++) {
    const size_t line_start = at;
    Bytes line;
    while (line.size() < kLineBytes) {
      ASSERT_LT(at, document.size()) << "line " << y;
      const int count = static_cast<int8_t>(document[at++]);
      ASSERT_LT(at + (count >= 0 ? count : 0), document.size()) << "line " << y;
      if (count >= 0) {
        line.insert(line.end(), document.begin() + at, document.begin() + at + count + 1);
        at += count + 1;
      } else {
        ASSERT_NE(count, -128) << "line " << y;
        line.insert(line.end(), 1 - count, document[at++]);
      }
    }
    ASSERT_EQ(line.size(), kLineBytes) << "a run crosses the end of line " << y;
    EXPECT_EQ(at - line_start, ShortestPacking(line.data())) << "line " << y;
  }
  EXPECT_EQ(at, document.size()) << "bytes after the last line";
}

// Reads a document back through the module: MacPaint's bits of its page.
Bytes ReadBackPage(const Bytes& file) {
  const ReadResult result = ReadDocument(file, Source::Blob);
  EXPECT_NE(result.image, nullptr) << result.reason;
  EXPECT_EQ(result.severity, UndefinedException) << result.reason;
  return result.image ? Inverted(AllRows(result.image.get())) : Bytes();
}

bool IsCutWarning(const WriteResult& result, const std::string& path) {
  return result.severity == CoderWarning &&
         result.reason.rfind("image cut to the 576x720 MacPaint page `" + path + "'", 0) == 0;
}

// Pictures for the writer: drawings, noise, smaller, larger, of a width that ends inside a
// byte, and all black.
const struct {
  const char* name;
  Picture picture;
} kWriterPictures[] = {
    {"drawing, page size", DrawingPicture(576, 720)},
    {"noise, page size", NoisePicture(576, 720, 21)},
    {"drawing, smaller, odd width", DrawingPicture(203, 97)},
    {"noise, larger both ways", NoisePicture(700, 900, 22)},
    {"drawing, wider only", DrawingPicture(1000, 300)},
    {"drawing, taller only", DrawingPicture(100, 1000)},
    {"all black", Picture{576, 720, Bytes(576 * 720, 0)}},
};

// Every picture, written bare or as MacBinary II, reads back as its page, is packed line by
// line as short as PackBits allows (so never longer than pbmtomacp's document of the page),
// and is cut to the page with a warning when larger.
TEST_F(MacTest, WritesPagesThatReadBackAsThePicture) {
  for (const auto& c : kWriterPictures) {
    SCOPED_TRACE(c.name);
    ImagePtr image = ImageOf(c.picture);
    ASSERT_NE(image, nullptr);
    const bool larger = c.picture.columns > 576 || c.picture.rows > 720;
    for (const bool macbinary : {false, true}) {
      SCOPED_TRACE(macbinary ? "MacBinary II" : "bare");
      const std::string path = TempPath();
      const WriteResult written = WriteDocument(image.get(), macbinary, path);
      ASSERT_FALSE(written.file.empty()) << written.reason;
      if (larger)
        EXPECT_TRUE(IsCutWarning(written, path)) << written.severity << " " << written.reason;
      else
        EXPECT_EQ(written.severity, UndefinedException) << written.reason;
      EXPECT_EQ(ReadBackPage(written.file), PageOf(c.picture));
      const Bytes document = macbinary ? DataFork(written.file) : written.file;
      ExpectShortestLines(document);
      const size_t theirs = PbmtomacpDocument(PageOf(c.picture)).size();
      EXPECT_LE(document.size(), theirs);
      if (!macbinary)
        printf("[ size     ] %s: mac %zu bytes, pbmtomacp %zu bytes\n", c.name, document.size(),
               theirs);
    }
  }
}

// Lines whose shortest packing turns on two-byte stretches: they join a literal run only
// when literal bytes lie on both sides of their chain.
TEST_F(MacTest, PacksTwoByteStretchesAsShortAsPossible) {
  const std::vector<std::vector<uint8_t>> patterns = {
      {1, 2, 2, 3},
      {2, 2, 3},
      {1, 2, 2},
      {1, 2, 2, 3, 3, 4},
      {2, 2, 3, 3},
      {1, 2, 2, 2, 3},
      {1, 2, 2, 3, 3, 3, 4, 4, 5},
      {1, 2, 2, 3, 3, 3, 1},
      {5, 5, 5, 6, 6, 7, 8, 8},
  };
  macwriter::Bitmap page;
  for (size_t y = 0; y < kLines; y++) {
    const auto& pattern = patterns[y % patterns.size()];
    for (size_t i = 0; i < kLineBytes; i++)  // the pattern repeated, shifted by the row
      page.bits[y * kLineBytes + i] = pattern[(i + y / patterns.size()) % pattern.size()];
  }
  for (size_t y = 0; y < 100; y++)  // and lines of few distinct bytes
    for (size_t i = 0; i < kLineBytes; i++)
      page.bits[(kLines - 1 - y) * kLineBytes + i] = RandomBytes(1, y * 100 + i)[0] % 3;
  const ReadResult read = ReadDocument(macwriter::Encode(page), Source::Blob);
  ASSERT_NE(read.image, nullptr);
  const WriteResult written = WriteDocument(read.image.get(), false);
  EXPECT_EQ(written.severity, UndefinedException) << written.reason;
  ExpectShortestLines(written.file);
  EXPECT_EQ(ReadBackPage(written.file), page.bits);
  const size_t theirs = PbmtomacpDocument(page.bits).size();
  EXPECT_LE(written.file.size(), theirs);
  printf("[ size     ] two-byte stretches: mac %zu bytes, pbmtomacp %zu bytes\n",
         written.file.size(), theirs);
}

// Swaps the two colormap entries of a two-colour image and its indexes with them: the same
// picture, white now first.
void SwapColormapEntries(Image* image) {
  std::swap(image->colormap[0], image->colormap[1]);
  ExceptionPtr exception(AcquireExceptionInfo());
  for (size_t y = 0; y < image->rows; y++) {
    ASSERT_NE(GetAuthenticPixels(image, 0, y, image->columns, 1, exception.get()), nullptr);
    IndexPacket* indexes = GetAuthenticIndexQueue(image);
    for (size_t x = 0; x < image->columns; x++)
      indexes[x] = 1 - indexes[x];
    ASSERT_EQ(SyncAuthenticPixels(image, exception.get()), MagickTrue);
  }
}

// An image that the reader made is written as the document it came from would be written,
// whatever packing that document had and in whichever order its colormap holds the colours.
TEST_F(MacTest, WritesWhatItReadAsTheSamePage) {
  macwriter::Bitmap page;
  page.bits = PageOf(DrawingPicture(576, 720));
  const Bytes original = macwriter::Encode(page);
  const ReadResult read = ReadDocument(original, Source::Blob);
  ASSERT_NE(read.image, nullptr);
  const WriteResult written = WriteDocument(read.image.get(), false);
  EXPECT_EQ(written.file, WriteDocument(ImageOf(DrawingPicture(576, 720)).get(), false).file);
  EXPECT_EQ(ReadBackPage(written.file), page.bits);
  EXPECT_LE(written.file.size(), original.size() - 128);  // its start holds 128 bytes more

  SwapColormapEntries(read.image.get());
  EXPECT_EQ(WriteDocument(read.image.get(), false).file, written.file);
}

// The MacBinary header names the file by its base name, cut to 31 bytes ("Untitled" for a
// blob in memory, and on standard output as the convert test shows), and carries the time of
// writing as the Macintosh keeps it (seconds since 1904 on the local clock).
TEST_F(MacTest, NamesAndDatesTheMacBinaryFile) {
  const ScratchFolder folder;
  ImagePtr image = ImageOf(DrawingPicture(100, 100));
  const std::string long_name(70, 'n');
  const struct {
    const char* name;
    std::string path;
    std::string header_name;
  } cases[] = {
      {"base name", folder.path() + "/Sketch", "Sketch"},
      {"long name", folder.path() + "/" + long_name, long_name.substr(0, 31)},
      {"colon, the Macintosh's path separator", folder.path() + "/Sketch: 2", "Sketch/ 2"},
      {"in memory", "", "Untitled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const time_t before = time(nullptr);
    const WriteResult written = WriteDocument(image.get(), true, c.path);
    const time_t after = time(nullptr);
    ASSERT_GE(written.file.size(), kMacBinaryHeaderBytes) << written.reason;
    EXPECT_EQ(written.file[0], 0);
    EXPECT_EQ(std::string(written.file.begin() + 2, written.file.begin() + 2 + written.file[1]),
              c.header_name);
    struct tm local;
    localtime_r(&before, &local);
    const int64_t mac_epoch = 2082844800;
    for (const size_t field : {91u, 95u}) {  // creation, modification
      const int64_t stamp = BigEndian32(written.file, field);
      EXPECT_GE(stamp, before + local.tm_gmtoff + mac_epoch);
      EXPECT_LE(stamp, after + local.tm_gmtoff + mac_epoch);
    }
    EXPECT_FALSE(DataFork(written.file).empty());
  }
}

// A colour photograph is made bilevel by MagickCore's own one-bit conversion (dithered as the
// image's settings say), placed on the page like any picture; of a larger one only the part
// on the page is converted.
TEST_F(MacTest, WritesAColourPhotoAsMagickCoreMakesItBilevel) {
  for (const char* width : {"560", "900"}) {
    SCOPED_TRACE(width);
    const Bytes ppm = CommandOutput(std::string("pngtopnm -quiet -mix -background=white "
                                                "/usr/share/icons/Adwaita/512x512/places/"
                                                "folder-pictures.png | pamscale -quiet -xsize ") +
                                    width);
    std::istringstream header(
        std::string(ppm.begin(), ppm.begin() + std::min<size_t>(ppm.size(), 40)));
    std::string magic;
    size_t columns = 0, rows = 0, maxval = 0;
    header >> magic >> columns >> rows >> maxval;
    ASSERT_EQ(magic, "P6");
    ASSERT_EQ(maxval, 255u);
    const size_t pixels_at = ppm.size() - columns * rows * 3;
    ExceptionPtr exception(AcquireExceptionInfo());
    ImagePtr photo(
        ConstituteImage(columns, rows, "RGB", CharPixel, ppm.data() + pixels_at, exception.get()));
    ASSERT_NE(photo, nullptr);

    RectangleInfo on_page = {std::min<size_t>(columns, 576), std::min<size_t>(rows, 720), 0, 0};
    ImagePtr bilevel(ExcerptImage(photo.get(), &on_page, exception.get()));
    ASSERT_NE(bilevel, nullptr);
    ASSERT_EQ(SetImageType(bilevel.get(), BilevelType), MagickTrue);
    Picture expected{on_page.width, on_page.height, {}};
    for (size_t y = 0; y < on_page.height; y++) {
      const PixelPacket* p =
          GetVirtualPixels(bilevel.get(), 0, y, on_page.width, 1, exception.get());
      ASSERT_NE(p, nullptr);
      for (size_t x = 0; x < on_page.width; x++)
        expected.gray.push_back(p[x].red == 0 ? 0 : 255);
    }
    const auto black = std::count(expected.gray.begin(), expected.gray.end(), 0);
    ASSERT_GT(black, static_cast<long>(expected.gray.size() / 20)) << "not a picture";
    ASSERT_LT(black, static_cast<long>(expected.gray.size() * 19 / 20)) << "not a picture";

    const std::string path = TempPath();
    const WriteResult written = WriteDocument(photo.get(), false, path);
    if (columns > 576)
      EXPECT_TRUE(IsCutWarning(written, path)) << written.reason;
    else
      EXPECT_EQ(written.severity, UndefinedException) << written.reason;
    EXPECT_EQ(ReadBackPage(written.file), PageOf(expected));
    EXPECT_EQ(photo->storage_class, DirectClass) << "the caller's image was changed";
  }
}

Picture PictureFromPbm(const Bytes& pbm) {
  std::istringstream header(
      std::string(pbm.begin(), pbm.begin() + std::min<size_t>(pbm.size(), 40)));
  std::string magic;
  Picture picture{0, 0, {}};
  header >> magic >> picture.columns >> picture.rows;
  EXPECT_EQ(magic, "P4");
  const size_t row_bytes = (picture.columns + 7) / 8;
  const size_t bits_at = pbm.size() - row_bytes * picture.rows;
  for (size_t y = 0; y < picture.rows; y++)
    for (size_t x = 0; x < picture.columns; x++)
      picture.gray.push_back(pbm[bits_at + y * row_bytes + x / 8] & (0x80 >> (x % 8)) ? 0 : 255);
  return picture;
}

// Real pictures dithered to one bit by netpbm: macptopbm decodes the writer's documents, in
// both forms, pixel for pixel as the page that the picture makes, and pbmtomacp packs that
// page into no fewer bytes. (pbmtomacp itself centres a smaller picture on the page.)
TEST_F(MacTest, WritesWhatMacptopbmReadsAndNoLongerThanPbmtomacp) {
  for (const auto& picture : kPictures) {
    SCOPED_TRACE(picture.path);
    const Picture dithered =
        PictureFromPbm(CommandOutput(std::string("pngtopnm -quiet -mix -background=white '") +
                                     picture.path + "' | ppmtopgm -quiet | pamscale -quiet " +
                                     picture.scale + " | pamditherbw -quiet | pamtopnm -quiet"));
    const Bytes page_pbm = PagePbm(PageOf(dithered));
    const Bytes theirs = PbmtomacpDocument(PageOf(dithered));

    ImagePtr image = ImageOf(dithered);
    ASSERT_NE(image, nullptr);
    for (const bool macbinary : {false, true}) {
      SCOPED_TRACE(macbinary ? "MacBinary II" : "bare");
      const WriteResult ours = WriteDocument(image.get(), macbinary);
      ASSERT_FALSE(ours.file.empty()) << ours.reason;
      const std::string path = WriteTempFile(ours.file);
      EXPECT_EQ(CommandOutput("macptopbm -quiet " + path), page_pbm);
      unlink(path.c_str());
      const size_t document_size = macbinary ? DataFork(ours.file).size() : ours.file.size();
      EXPECT_LE(document_size, theirs.size());
      if (!macbinary)
        printf("[ size     ] %s at %zux%zu: mac %zu bytes, pbmtomacp %zu bytes\n", picture.path,
               dithered.columns, dithered.rows, document_size, theirs.size());
    }
  }
}

std::string Text(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Runs MagickCore's convert (Debian's, which finds its coders in coder_path: by default the
// module alone) in folder, its messages in the output.
CommandResult RunConvert(const ScratchFolder& folder, const std::string& arguments,
                         const std::string& coder_path = MAC_MODULE_DIR) {
  const std::string preload = MAC_TOOL_PRELOAD;
  std::string environment = "MAGICK_CODER_MODULE_PATH='" + coder_path + "' ";
  if (!preload.empty())
    environment += "LD_PRELOAD='" + preload + "' ";
  return RunCommand("cd '" + folder.path() + "' && " + environment + "convert-im6.q16hdri " +
                    arguments + " 2>&1");
}

// A bare document of the picture's page, in folder.
void WriteSource(const ScratchFolder& folder, const std::string& file, const Picture& picture) {
  macwriter::Bitmap page;
  page.bits = PageOf(picture);
  WriteFile(folder.path() + "/" + file, macwriter::Encode(page));
}

// hfsutils, an independent reader of MacBinary II, takes the files that convert writes into an
// HFS volume with their names, types, creators and data forks, and gives back the same files.
// An HFS name holds at most 31 characters, in Mac OS Roman: the writer converts the file's
// UTF-8 base name to it and cuts it there.
TEST_F(MacTest, WritesMacBinaryThatHfsutilsTakesIn) {
  const ScratchFolder folder;
  WriteSource(folder, "drawing.src", DrawingPicture(576, 720));
  WriteSource(folder, "noise.src", NoisePicture(300, 200, 5));
  const std::string forty = "A drawing whose name has forty letters!!";
  const struct {
    const char* name;
    const char* source;
    std::string file;            // UTF-8, as a Linux file name usually is
    std::string macintosh_name;  // Mac OS Roman
  } files[] = {
      {"plain", "drawing.src", "Sketch.mac", "Sketch.mac"},
      {"':' separates HFS paths, shown as '/'", "noise.src", "Noise: 1", "Noise/ 1"},
      {"long, cut to 31", "drawing.src", forty, forty.substr(0, 31)},
      {"exactly 31 bytes", "noise.src", "Thirty-one bytes make this name",
       "Thirty-one bytes make this name"},
      {"32 bytes", "drawing.src", "Thirty-two bytes make this name!",
       "Thirty-two bytes make this name"},
      {"non-ASCII; characters Mac OS Roman lacks become '_'", "drawing.src",
       "Café – Crème ½ 東京 🎨.mac", "Caf\x8E \xD0 Cr\x8Fme _ __ _.mac"},
      {"decomposed, as macOS names files: a letter and its mark compose", "noise.src",
       "Cafe\u0301 Ra\u030Ai\u0308n\u0303\u0301.mac", "Caf\x8E R\x8C\x95\x96_.mac"},
      {"a two-byte character at the 31st byte", "drawing.src", std::string(30, 'a') + "é.mac",
       std::string(30, 'a') + "\x8E"},
      {"not UTF-8: each stray byte a character", "noise.src", "\xE9t\xE9.mac", "_t_.mac"},
  };
  // hfsutils keeps the mounted volume in ~/.hcwd, so HOME is the scratch folder.
  const std::string in_folder = "cd '" + folder.path() + "' && export HOME=\"$PWD\" && ";
  CommandOutput(in_folder +
                "dd if=/dev/zero of=volume.hfs bs=1k count=800 2>/dev/null && "
                "hformat -l Scratch volume.hfs >/dev/null && hmount volume.hfs >/dev/null");
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const CommandResult result =
        RunConvert(folder, std::string("MAC:") + f.source +
                               " -define mac:macbinary=true 'MAC:" + f.file + "'");
    ASSERT_EQ(result.status, 0) << Text(result.output);
    const Bytes written = FileBytes(folder.path() + "/" + f.file);
    ASSERT_FALSE(DataFork(written).empty());
    EXPECT_EQ(std::string(written.begin() + 2, written.begin() + 2 + written[1]), f.macintosh_name);
    const CommandResult copied = RunCommand(in_folder + "hcopy -m '" + f.file + "' : 2>&1");
    ASSERT_EQ(copied.status, 0) << Text(copied.output);

    // hls -l: kind, type/creator, resource and data fork lengths, date, name.
    const std::string listing = Text(CommandOutput(in_folder + "hls -l"));
    const size_t at = listing.find(" " + f.macintosh_name + "\n");
    ASSERT_NE(at, std::string::npos) << listing;
    std::istringstream line(listing.substr(listing.rfind('\n', at) + 1));
    std::string kind, type_creator;
    size_t resource_length = 1, data_length = 0;
    line >> kind >> type_creator >> resource_length >> data_length;
    EXPECT_EQ(kind, "f") << listing;
    EXPECT_EQ(type_creator, "PNTG/MPNT") << listing;
    EXPECT_EQ(resource_length, 0u) << listing;
    EXPECT_EQ(data_length, DataFork(written).size()) << listing;
    CommandOutput(in_folder + "hcopy -m ':" + f.macintosh_name + "' back.bin");
    EXPECT_EQ(FileBytes(folder.path() + "/back.bin"), written);
  }
  CommandOutput(in_folder + "humount");
}

// With the distribution's coders beside the module, as a user's convert finds them: a
// MacPaint document becomes the format that the output names (by extension or prefix), and
// a PNG becomes a MacPaint document again.
TEST_F(MacTest, ConvertsToAndFromTheDistributionsFormats) {
  const ScratchFolder folder;
  macwriter::Bitmap page;
  page.bits = PageOf(DrawingPicture(576, 720));
  WriteFile(folder.path() + "/garden.mac", macwriter::Encode(page));
  const std::string coders = std::string(MAC_MODULE_DIR) + ":" + MAGICKCORE_CODER_DIR;
  const std::string png_signature("\x89PNG\r\n\x1a\n", 8);
  const struct {
    const char* arguments;
    const char* file;
    std::string start;
  } cases[] = {
      {"garden.mac garden.png", "garden.png", png_signature},
      {"garden.mac png:typed.png", "typed.png", png_signature},
      {"garden.mac garden.pbm", "garden.pbm", "P4\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const CommandResult result = RunConvert(folder, c.arguments, coders);
    ASSERT_EQ(result.status, 0) << Text(result.output);
    const std::string written = Text(FileBytes(folder.path() + "/" + c.file));
    EXPECT_EQ(written.substr(0, c.start.size()), c.start);
  }
  const CommandResult result = RunConvert(folder, "garden.png back.mac", coders);
  ASSERT_EQ(result.status, 0) << Text(result.output);
  EXPECT_EQ(ReadBackPage(FileBytes(folder.path() + "/back.mac")), page.bits);
}

// The page mirrored left to right.
Bytes Flopped(const Bytes& page) {
  macwriter::Bitmap flopped;
  for (size_t y = 0; y < kLines; y++)
    for (size_t x = 0; x < 576; x++)
      if (page[y * kLineBytes + x / 8] & (0x80 >> (x % 8)))
        flopped.set_black(575 - x, y);
  return flopped.bits;
}

// The command-line tools of MagickCore (Debian's convert) write documents with the module:
// one page per file, cut with a warning, the user's one-bit settings applied, MacBinary on
// request, and under the name PNTG too.
TEST_F(MacTest, WritesThroughMagickCoresConvert) {
  const ScratchFolder folder;
  macwriter::Bitmap page;
  page.bits = PageOf(DrawingPicture(576, 720));
  WriteFile(folder.path() + "/in.mac", macwriter::Encode(page));
  const auto convert = [&](const std::string& arguments) { return RunConvert(folder, arguments); };
  const auto page_of = [&](const std::string& name) {
    return ReadBackPage(FileBytes(folder.path() + "/" + name));
  };

  CommandResult result = convert("MAC:in.mac copy.mac");
  EXPECT_EQ(result.status, 0) << Text(result.output);
  EXPECT_EQ(page_of("copy.mac"), page.bits);

  result = convert("MAC:in.mac MAC:- >stdout.mac");
  EXPECT_EQ(result.status, 0) << Text(result.output);
  EXPECT_EQ(FileBytes(folder.path() + "/stdout.mac"), FileBytes(folder.path() + "/copy.mac"));

  result = convert("MAC:in.mac out.pntg");
  EXPECT_EQ(result.status, 0) << Text(result.output);
  EXPECT_EQ(FileBytes(folder.path() + "/out.pntg"), FileBytes(folder.path() + "/copy.mac"));

  const struct {
    const char* target;
    const char* file;
    const char* name;  // in the MacBinary header
  } wrappings[] = {{"wrapped.mac", "wrapped.mac", "wrapped.mac"},
                   {"MAC:- >stdout.bin", "stdout.bin", "Untitled"}};
  for (const auto& w : wrappings) {
    result = convert(std::string("MAC:in.mac -define mac:macbinary=true ") + w.target);
    EXPECT_EQ(result.status, 0) << Text(result.output);
    const Bytes wrapped = FileBytes(folder.path() + "/" + w.file);
    ASSERT_GE(wrapped.size(), kMacBinaryHeaderBytes) << w.target;
    EXPECT_EQ(std::string(wrapped.begin() + 2, wrapped.begin() + 2 + wrapped[1]), w.name);
    EXPECT_EQ(DataFork(wrapped), FileBytes(folder.path() + "/copy.mac"));
  }

  result = convert("MAC:in.mac -resize 150% big.mac");
  EXPECT_EQ(result.status, 0) << Text(result.output);
  EXPECT_NE(Text(result.output).find("image cut to the 576x720 MacPaint page `big.mac'"),
            std::string::npos)
      << Text(result.output);

  result = convert("MAC:in.mac '(' MAC:in.mac -flop ')' list.mac");
  EXPECT_EQ(result.status, 0) << Text(result.output);
  EXPECT_EQ(page_of("list-0.mac"), page.bits);
  EXPECT_EQ(page_of("list-1.mac"), Flopped(page.bits));

  // Grey pixels made by scaling down: the writer makes them bilevel as -monochrome does, and
  // -threshold or +dither, when given, decide instead.
  for (const char* arguments :
       {"MAC:in.mac -resize 80% default.mac", "MAC:in.mac -resize 80% -monochrome monochrome.mac",
        "MAC:in.mac -resize 80% +dither undithered.mac",
        "MAC:in.mac -resize 80% -threshold 50% threshold.mac"}) {
    result = convert(arguments);
    EXPECT_EQ(result.status, 0) << arguments << ": " << Text(result.output);
  }
  EXPECT_EQ(FileBytes(folder.path() + "/default.mac"),
            FileBytes(folder.path() + "/monochrome.mac"));
  EXPECT_NE(page_of("default.mac"), page_of("undithered.mac"));
  EXPECT_NE(page_of("default.mac"), page_of("threshold.mac"));
  EXPECT_NE(page_of("undithered.mac"), page_of("threshold.mac"));
}

INSTANTIATE_TEST_SUITE_P(EveryInput, MacReadTest,
                         ::testing::Values(Source::File, Source::Blob, Source::Pipe,
                                           Source::StandardInput),
                         SourceName);
INSTANTIATE_TEST_SUITE_P(EveryInputButStandardInput, MacConcurrentReadTest,
                         ::testing::Values(Source::File, Source::Blob, Source::Pipe), SourceName);

}  // namespace

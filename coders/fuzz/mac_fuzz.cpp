// SPDX-License-Identifier: MIT
// Hands arbitrary bytes to MagickCore as a "MAC" document, once as a blob (BlobToImage) and
// once on standard input ("MAC:-", fed through a pipe), with mac.so loaded by MagickCore's
// module loader from the build tree, and checks both images and reports against a plain
// decoder of the format written here: every pixel's index, colour and opacity, and the
// warning when the data ends before the last line.
// Every image read from a blob is then written back with ImageToBlob, bare or as MacBinary
// II, and the document must hold the same page, each line packed apart into as few bytes as
// PackBits allows, and read back as the same image.
//
// Speed: MagickCore obtains the 8 MB pixel cache afresh on every read, and under
// AddressSanitizer that means new pages from the kernel each time. The cache's aligned
// allocations are therefore served from blocks kept between runs: poisoned while kept, so
// that a use after release is still caught, and filled with a pattern when handed out, so
// that a pixel the reader leaves unwritten shows.
#include <sanitizer/allocator_interface.h>
#include <sanitizer/asan_interface.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <magick/MagickCore.h>

#include "mac_writer.h"

namespace {

constexpr size_t kColumns = 576;
constexpr size_t kRows = 720;
constexpr size_t kLineBytes = kColumns / 8;

// Aligned blocks released by MagickCore, kept for the next request of the same size and
// alignment. A plain array: the leak check at exit runs after static destructors.
struct Block {
  void* memory;
  size_t size;
};
constexpr size_t kMaxBlocks = 16;
Block kept_blocks[kMaxBlocks];
size_t kept_count = 0;

void* AcquireKeptAlignedMemory(const size_t size, const size_t alignment) {
  for (size_t i = 0; i < kept_count; i++)
    if (kept_blocks[i].size == size &&
        reinterpret_cast<uintptr_t>(kept_blocks[i].memory) % alignment == 0) {
      void* memory = kept_blocks[i].memory;
      kept_blocks[i] = kept_blocks[--kept_count];
      ASAN_UNPOISON_MEMORY_REGION(memory, size);
      memset(memory, 0xA5, size);
      return memory;
    }
  void* memory = nullptr;
  if (posix_memalign(&memory, alignment, size) != 0)
    return nullptr;
  memset(memory, 0xA5, size);
  return memory;
}

// The block's size is not passed back, so it is found with the sanitizer's allocator.
void RelinquishKeptAlignedMemory(void* memory) {
  if (memory == nullptr)
    return;
  if (kept_count == kMaxBlocks) {
    free(memory);
    return;
  }
  const size_t size = __sanitizer_get_allocated_size(memory);
  ASAN_POISON_MEMORY_REGION(memory, size);
  kept_blocks[kept_count++] = {memory, size};
}

// The image that a document must give: whether it is read, its rows as produced bytes (a set
// bit is index 1, white; rows that the data does not reach are black), and whether the data
// ended before the last line, which is reported as a warning.
struct Expected {
  bool read = false;
  bool ended_early = false;
  std::vector<uint8_t> rows = std::vector<uint8_t>(kRows * kLineBytes, 0);
};

// The oracle carries no coverage tracing: the fuzzer is to be guided by the reader's code,
// and the tracing made the oracle's loops most of a run's time.
#define NO_COVERAGE __attribute__((no_sanitize("coverage")))

NO_COVERAGE bool IsBare(const uint8_t* data) {
  const auto zero = [](uint8_t b) { return b == 0; };
  return data[1] == 0 && std::all_of(data + 308, data + 512, zero) &&
         !std::all_of(data + 512, data + 640, zero);
}

NO_COVERAGE Expected Decode(const uint8_t* data, size_t size) {
  Expected expected;
  if (size < 640 || data[0] != 0)
    return expected;
  expected.read = true;
  size_t at = IsBare(data) ? 512 : 640;
  const auto data_byte = [&]() -> int { return at < size ? data[at++] : -1; };
  const size_t capacity = expected.rows.size();
  size_t produced = 0;
  const auto produce = [&](int byte) {  // -1: a byte missing at the end of the data
    if (produced == capacity)
      return;  // bytes past the last row are dropped
    expected.ended_early = expected.ended_early || byte < 0;
    expected.rows[produced++] = static_cast<uint8_t>(~byte);
  };
  while (produced < capacity && at < size) {
    const int count = static_cast<int8_t>(data[at++]);
    if (count > 0) {
      for (int i = 0; i <= count; i++)
        produce(data_byte());
    } else {
      const int repeated = data_byte();
      for (int i = 0; i < 1 - count; i++)
        produce(repeated);
    }
  }
  expected.ended_early = expected.ended_early || produced < capacity;
  // A line that the data left incomplete is dropped: black like every row not reached.
  std::fill(expected.rows.begin() + produced / kLineBytes * kLineBytes,
            expected.rows.begin() + produced, 0);
  return expected;
}

// The expected rows are built without address checks: they made the oracle the slowest part
// of a run.
NO_COVERAGE __attribute__((no_sanitize("address"))) void ExpectedRow(const Expected& expected,
                                                                     size_t y,
                                                                     const PixelPacket colours[2],
                                                                     IndexPacket* indexes,
                                                                     PixelPacket* pixels) {
  const uint8_t* bits = &expected.rows[y * kLineBytes];
  for (size_t x = 0; x < kColumns; x++) {
    const size_t index = (bits[x / 8] >> (7 - x % 8)) & 1;
    indexes[x] = static_cast<IndexPacket>(index);
    pixels[x] = colours[index];
  }
}

NO_COVERAGE void ExpectImage(const Image* image, const Expected& expected, bool ping) {
  if (image->columns != kColumns || image->rows != kRows || image->depth != 1 ||
      image->storage_class != PseudoClass || image->colors != 2 ||
      GetNextImageInList(image) != nullptr)
    abort();
  if (image->colormap[0].red != 0 || image->colormap[1].red != QuantumRange)
    abort();
  if (ping)
    return;
  PixelPacket colours[2];
  for (size_t index = 0; index < 2; index++) {
    colours[index] = image->colormap[index];
    colours[index].opacity = OpaqueOpacity;
  }
  IndexPacket expected_indexes[kColumns];
  PixelPacket expected_pixels[kColumns];
  ExceptionInfo* exception = AcquireExceptionInfo();
  for (size_t y = 0; y < kRows; y++) {
    // Rows repeat (blank rows above all), so a row is made only when it differs from the last.
    if (y == 0 || memcmp(&expected.rows[y * kLineBytes], &expected.rows[(y - 1) * kLineBytes],
                         kLineBytes) != 0)
      ExpectedRow(expected, y, colours, expected_indexes, expected_pixels);
    const PixelPacket* pixels = GetVirtualPixels(image, 0, y, kColumns, 1, exception);
    if (pixels == nullptr || memcmp(pixels, expected_pixels, sizeof expected_pixels) != 0 ||
        memcmp(GetVirtualIndexQueue(image), expected_indexes, sizeof expected_indexes) != 0)
      abort();
  }
  DestroyExceptionInfo(exception);
}

// The fewest bytes that PackBits packs one line into, searched over every split. Without
// address checks, like ExpectedRow, for the same reason.
NO_COVERAGE __attribute__((no_sanitize("address"))) size_t ShortestPacking(const uint8_t* line) {
  size_t shortest[kLineBytes + 1] = {0};
  for (size_t end = 1; end <= kLineBytes; end++) {
    shortest[end] = SIZE_MAX;
    bool equal = true;  // bytes begin to end - 1 are all the same
    for (size_t begin = end; begin-- > 0;) {
      equal = equal && line[begin] == line[end - 1];
      shortest[end] = std::min(shortest[end], shortest[begin] + 1 + (end - begin));
      if (equal && end - begin >= 2)
        shortest[end] = std::min(shortest[end], shortest[begin] + 2);
    }
  }
  return shortest[kLineBytes];
}

// Checks a written document against the page that it must hold (produced bytes, as Expected
// keeps them): a zero 512-byte header, then 720 lines, each packed apart in the fewest bytes.
NO_COVERAGE void ExpectDocument(const uint8_t* document, size_t size, const Expected& expected) {
  if (size < 512 || !std::all_of(document, document + 512, [](uint8_t b) { return b == 0; }))
    abort();
  size_t at = 512;
  uint8_t line[kLineBytes], last_line[kLineBytes];
  size_t shortest = 0;
  for (size_t y = 0; y < kRows; y++) {
    const size_t line_start = at;
    size_t fill = 0;
    while (fill < kLineBytes) {
      if (at >= size)
        abort();
      const int count = static_cast<int8_t>(document[at++]);
      const size_t length = count >= 0 ? count + 1 : 1 - count;
      if (count == -128 || fill + length > kLineBytes || at + (count >= 0 ? length : 1) > size)
        abort();
      for (size_t i = 0; i < length; i++)
        line[fill++] = document[count >= 0 ? at + i : at];
      at += count >= 0 ? length : 1;
    }
    for (size_t i = 0; i < kLineBytes; i++)
      if (line[i] != static_cast<uint8_t>(~expected.rows[y * kLineBytes + i]))
        abort();
    // Lines repeat (blank lines above all), so the search runs only for a line that differs.
    if (y == 0 || memcmp(line, last_line, kLineBytes) != 0) {
      shortest = ShortestPacking(line);
      memcpy(last_line, line, kLineBytes);
    }
    if (at - line_start != shortest)
      abort();
  }
  if (at != size)
    abort();
}

// The data fork of a MacBinary II file whose header is checked: name, type and creator,
// lengths, versions and CRC.
NO_COVERAGE const uint8_t* DataFork(const uint8_t* file, size_t size, size_t& length) {
  if (size < 128 || size % 128 != 0 || file[0] != 0 || file[1] == 0 || file[1] > 63 ||
      memcmp(file + 65, "PNTGMPNT", 8) != 0 || file[122] != 129 || file[123] != 129)
    abort();
  const uint16_t crc = macwriter::MacBinaryCrc(file, 124);
  if ((file[124] << 8 | file[125]) != crc)
    abort();
  length = static_cast<size_t>(file[83]) << 24 | file[84] << 16 | file[85] << 8 | file[86];
  if (128 + length > size || 128 + length + 128 <= size ||
      !std::all_of(file + 128 + length, file + size, [](uint8_t b) { return b == 0; }))
    abort();
  return file + 128;
}

// Writes the image that was read and checks the document and its reading back.
void ExpectWrittenBack(ImageInfo* info, Image* image, const Expected& expected, bool macbinary) {
  ExceptionInfo* exception = AcquireExceptionInfo();
  ImageInfo* write_info = CloneImageInfo(info);
  if (macbinary)
    SetImageOption(write_info, "mac:macbinary", "true");
  size_t size = 0;
  auto* file = static_cast<uint8_t*>(ImageToBlob(write_info, image, &size, exception));
  if (file == nullptr || exception->severity != UndefinedException)
    abort();
  size_t length = size;
  const uint8_t* document = macbinary ? DataFork(file, size, length) : file;
  ExpectDocument(document, length, expected);
  Image* again = BlobToImage(info, file, size, exception);
  if (again == nullptr || exception->severity != UndefinedException)
    abort();
  ExpectImage(again, expected, false);
  DestroyImageList(again);
  RelinquishMagickMemory(file);
  DestroyImageInfo(write_info);
  DestroyExceptionInfo(exception);
}

// Reads the bytes as standard input, which a pipe fed by a thread of its own stands in for;
// standard input is left empty and as it was.
Image* ReadFromStandardInput(ImageInfo* info, const uint8_t* data, size_t size,
                             ExceptionInfo* exception) {
  int ends[2];
  if (pipe(ends) != 0)
    abort();
  std::thread writer([&] {
    for (size_t done = 0; done < size;) {
      const ssize_t wrote = write(ends[1], data + done, size - done);
      if (wrote <= 0)
        break;
      done += static_cast<size_t>(wrote);
    }
    close(ends[1]);
  });
  const int saved = dup(STDIN_FILENO);
  dup2(ends[0], STDIN_FILENO);
  close(ends[0]);
  clearerr(stdin);
  CopyMagickString(info->filename, "MAC:-", MaxTextExtent);
  Image* image = info->ping ? PingImage(info, exception) : ReadImage(info, exception);
  while (getc(stdin) != EOF) {
  }
  clearerr(stdin);
  writer.join();
  dup2(saved, STDIN_FILENO);
  close(saved);
  return image;
}

// The image and the report of one read against the oracle. An empty blob MagickCore refuses
// itself, before the reader is reached.
void ExpectRead(Image* image, const ExceptionInfo* exception, const Expected& expected, bool ping,
                bool empty_blob) {
  if ((image != nullptr) != expected.read)
    abort();
  if (image != nullptr) {
    const bool warned = expected.ended_early && !ping;  // a ping reads no data
    if (exception->severity != (warned ? CorruptImageWarning : UndefinedException))
      abort();
    ExpectImage(image, expected, ping);
  } else if (!empty_blob && exception->severity != CorruptImageError) {
    abort();
  }
}

}  // namespace

// A smaller quarantine than the default 256 MB lets freed memory be used again within a few
// runs instead of new pages being faulted in on every run; a use after release within a run
// is still caught. An allocation that fails returns null, as in the release build, for the
// coder to report.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=16:allocator_may_return_null=1";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("MAGICK_CODER_MODULE_PATH", MAC_MODULE_DIR, 1);
  MagickCoreGenesis("mac_fuzz", MagickFalse);
  SetMagickResourceLimit(ThreadResource, 1);
  SetMagickAlignedMemoryMethods(AcquireKeptAlignedMemory, RelinquishKeptAlignedMemory);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Expected expected = Decode(data, size);
  const bool ping = size > 0 && (data[size - 1] & 1);
  for (const bool from_standard_input : {false, true}) {
    ImageInfo* info = AcquireImageInfo();
    ExceptionInfo* exception = AcquireExceptionInfo();
    CopyMagickString(info->magick, "MAC", MaxTextExtent);
    CopyMagickString(info->filename, "fuzz.mac", MaxTextExtent);
    info->ping = ping ? MagickTrue : MagickFalse;
    Image* image = from_standard_input ? ReadFromStandardInput(info, data, size, exception)
                                       : BlobToImage(info, data, size, exception);
    ExpectRead(image, exception, expected, ping, !from_standard_input && size == 0);
    if (image != nullptr && !ping && !from_standard_input)
      ExpectWrittenBack(info, image, expected, data[size - 1] & 2);
    DestroyImageList(image);
    DestroyExceptionInfo(exception);
    DestroyImageInfo(info);
  }
  return 0;
}

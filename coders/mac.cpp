// SPDX-License-Identifier: MIT
// MacPaint module for MagickCore 6: reads and writes the format "MAC" and its alias "PNTG".
//
// A document is a 512-byte MacPaint header and a PackBits-style stream of inverted bytes
// that fills 720 scan lines of 72 bytes, usually behind a 128-byte MacBinary header. The
// module keeps no state between calls, so reads and writes may run on several threads at once.

#include <assert.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <type_traits>

#include <emmintrin.h>

#include <magick/MagickCore.h>

#define MAC_EXPORT __attribute__((visibility("default")))

// The blob readers are exported by the library but left out of its installed headers.
extern "C" {
typedef enum {
  UndefinedBlobMode,
  ReadBlobMode,
  ReadBinaryBlobMode,
  WriteBlobMode,
  WriteBinaryBlobMode,
  AppendBlobMode,
  AppendBinaryBlobMode
} BlobMode;

MagickBooleanType OpenBlob(const ImageInfo*, Image*, const BlobMode, ExceptionInfo*);
int ReadBlobByte(Image*);
ssize_t ReadBlob(Image*, const size_t, unsigned char*);
unsigned short ReadBlobLSBShort(Image*);
MagickOffsetType TellBlob(const Image*);
MagickOffsetType SeekBlob(Image*, const MagickOffsetType, const int);
MagickBooleanType CloseBlob(Image*);
ssize_t WriteBlob(Image*, const size_t, const unsigned char*);

MAC_EXPORT size_t RegisterMACImage(void);
MAC_EXPORT void UnregisterMACImage(void);
MAC_EXPORT size_t RegisterPNTGImage(void);
MAC_EXPORT void UnregisterPNTGImage(void);
}

namespace {

constexpr size_t kMacColumns = 576;
constexpr size_t kMacRows = 720;
static_assert(kMacColumns % 8 == 0, "a row is made of whole bytes");

// The first 640 bytes: a 128-byte MacBinary header and the 512-byte MacPaint header (a
// version, 38 patterns and zero padding from byte 180 of that header on).
constexpr size_t kStartBytes = 640;
constexpr size_t kMacBinaryBytes = 128;  // also the unit that pads a MacBinary data fork
constexpr size_t kPaintPaddingStart = kMacBinaryBytes + 180;
constexpr size_t kBareBitmapStart = 512;  // without the MacBinary header
constexpr size_t kHeldBitmapBytes = kStartBytes - kBareBitmapStart;

// What the start of a document tells, read before any pixel is decoded.
struct DocumentStart {
  bool complete = false;                 // all 640 bytes are there and byte 0 is 0
  bool zero_name_length = false;         // byte 1: a MacBinary header holds 1 to 63 there
  bool zero_padding = true;              // bytes 308 to 511
  unsigned char tail[kHeldBitmapBytes];  // bytes 512 to 639
};

// A bare document (the MacPaint data fork alone) has zero padding where a MacBinary header
// would have the name's length and the MacPaint header's padding ends, and bitmap data
// where the wrapped layout has the last of that padding.
bool IsBareDocument(const DocumentStart& start) {
  const bool tail_is_zero = std::all_of(start.tail, start.tail + kHeldBitmapBytes,
                                        [](unsigned char b) { return b == 0; });
  return start.zero_name_length && start.zero_padding && !tail_is_zero;
}

DocumentStart ReadDocumentStart(Image* image) {
  DocumentStart start;
  const unsigned short leading = ReadBlobLSBShort(image);
  if ((leading & 0xff) != 0)
    return start;
  start.zero_name_length = (leading >> 8) == 0;
  for (size_t offset = 2; offset < kStartBytes; offset++) {
    const int byte = ReadBlobByte(image);
    if (byte == EOF)
      return start;
    if (offset >= kPaintPaddingStart && offset < kBareBitmapStart && byte != 0)
      start.zero_padding = false;
    if (offset >= kBareBitmapStart)
      start.tail[offset - kBareBitmapStart] = static_cast<unsigned char>(byte);
  }
  start.complete = true;
  return start;
}

// The packed bitmap's bytes. Those already in memory are used first: the part of a bare
// document's start that belongs to the bitmap or, when MagickCore holds the whole input in
// memory (BlobToImage), all the rest of it, which spares a library call per run. The end of
// the input is told by a read that comes up short, the same way for a blob, a file, a pipe
// and standard input: ReadBlobByte gives 0 to 255 for data, so EOF alone says the input
// ended. Past the end a data byte is EOF, whose low byte is 0xFF.
struct RunInput {
  Image* image;
  const unsigned char* next;  // bytes in memory not yet used
  size_t left;
  const unsigned char* blob;  // the input's memory when it is a blob, else null
  bool ended;                 // a read came up short; the stream is not read again
};

// Whether the input may go on in the stream after the bytes in memory.
bool StreamFollows(const RunInput& input) {
  return input.blob == nullptr && !input.ended;
}

RunInput BitmapInput(Image* image, const DocumentStart& start) {
  const size_t held = IsBareDocument(start) ? kHeldBitmapBytes : 0;
  const unsigned char* blob = GetBlobStreamData(image);
  if (blob == nullptr)
    return RunInput{image, start.tail, held, nullptr, false};
  const size_t begin = static_cast<size_t>(TellBlob(image)) - held;
  return RunInput{image, blob + begin, static_cast<size_t>(GetBlobSize(image)) - begin, blob,
                  false};
}

int NextByte(RunInput& input) {
  if (input.left > 0) {
    input.left--;
    return *input.next++;
  }
  const int byte = StreamFollows(input) ? ReadBlobByte(input.image) : EOF;
  if (byte == EOF)
    input.ended = true;
  return byte;
}

// Moves up to count bytes of the input into bytes; tells how many there were.
size_t TakeBytes(RunInput& input, unsigned char* bytes, size_t count) {
  const size_t in_memory = std::min(count, input.left);
  memcpy(bytes, input.next, in_memory);
  input.next += in_memory;
  input.left -= in_memory;
  size_t taken = in_memory;
  if (count > taken && StreamFollows(input)) {
    const ssize_t got = ReadBlob(input.image, count - taken, bytes + taken);
    taken += got > 0 ? static_cast<size_t>(got) : 0;
  }
  return taken;
}

// Reads count data bytes into bytes, inverted as every data byte is stored.
void ReadData(RunInput& input, unsigned char* bytes, size_t count) {
  const size_t read = TakeBytes(input, bytes, count);
  input.ended = input.ended || read < count;
  memset(bytes + read, 0xff, count - read);
  for (size_t i = 0; i < count; i++)
    bytes[i] = static_cast<unsigned char>(~bytes[i]);
}

// Passes over data bytes beyond the last row, so that the input is left just after the run
// that holds them. They belong to no pixel: their absence takes nothing from the image.
void SkipData(RunInput& input, unsigned char* scratch, size_t scratch_size, size_t count) {
  while (count > 0) {
    const size_t part = std::min(count, scratch_size);
    if (TakeBytes(input, scratch, part) < part)
      return;
    count -= part;
  }
}

// Leaves a blob's offset just after the bytes used, where reading them one by one would.
void FinishBitmapInput(const RunInput& input) {
  if (input.blob != nullptr)
    SeekBlob(input.image, static_cast<MagickOffsetType>(input.next - input.blob), SEEK_SET);
}

// The indexes and colours of the four pixels of every half byte, made once per read from the
// colormap (colours opaque), so that rows are copied together rather than computed pixel by
// pixel.
struct HalfBytePixels {
  IndexPacket indexes[16][4];
  PixelPacket pixels[16][4];
};

void MakeHalfBytePixels(const Image* image, HalfBytePixels& table) {
  for (unsigned half = 0; half < 16; half++)
    for (unsigned bit = 0; bit < 4; bit++) {  // most significant bit leftmost
      const unsigned index = (half >> (3 - bit)) & 1;
      table.indexes[half][bit] = static_cast<IndexPacket>(index);
      table.pixels[half][bit] = image->colormap[index];
      table.pixels[half][bit].opacity = OpaqueOpacity;
    }
}

// The line being assembled from the run stream of one read.
struct ScanLine {
  Image* image;
  ExceptionInfo* exception;
  HalfBytePixels half_bytes;
  unsigned char* bytes;  // 73-byte buffer; fill never exceeds length
  size_t length;         // bytes per row: (columns + 7) / 8
  size_t fill;           // bytes stored since the last flush, below length between calls
  ssize_t row;           // next row to write, at most rows
};

bool AllRowsWritten(const ScanLine& line) {
  return line.row >= static_cast<ssize_t>(line.image->rows);
}

inline void CopyHalfByte(const HalfBytePixels& table, unsigned half, IndexPacket* indexes,
                         PixelPacket* pixels) {
  memcpy(indexes, table.indexes[half], sizeof table.indexes[half]);
  memcpy(pixels, table.pixels[half], sizeof table.pixels[half]);
}

// Writes the eight pixels of each byte of the line. A stretch of equal bytes, such as a blank
// or white stretch, is looked up once and its eight pixels copied onward; fixed-size copies
// measured faster than doubling ones.
void WriteRow(const ScanLine& line, IndexPacket* indexes, PixelPacket* pixels) {
  size_t i = 0;
  while (i < line.length) {
    const unsigned byte = line.bytes[i];
    size_t same = 1;
    while (i + same < line.length && line.bytes[i + same] == byte)
      same++;
    IndexPacket* first_indexes = indexes + 8 * i;
    PixelPacket* first_pixels = pixels + 8 * i;
    CopyHalfByte(line.half_bytes, byte >> 4, first_indexes, first_pixels);
    CopyHalfByte(line.half_bytes, byte & 0x0f, first_indexes + 4, first_pixels + 4);
    for (size_t done = 1; done < same; done++) {
      memcpy(first_indexes + 8 * done, first_indexes, 8 * sizeof(IndexPacket));
      memcpy(first_pixels + 8 * done, first_pixels, 8 * sizeof(PixelPacket));
    }
    i += same;
  }
}

// Writes the finished line as one row of indexes and their colours; false when the pixel
// cache refuses it.
bool FlushLine(ScanLine& line) {
  Image* image = line.image;
  PixelPacket* pixels = QueueAuthenticPixels(image, 0, line.row, image->columns, 1, line.exception);
  if (pixels == nullptr)
    return false;
  WriteRow(line, GetAuthenticIndexQueue(image), pixels);
  if (SyncAuthenticPixels(image, line.exception) == MagickFalse)
    return false;
  line.row++;
  line.fill = 0;
  return true;
}

// Each run returns false when the pixel cache refuses a row. Bytes that a run produces
// after the last row are dropped, so that no row outside the image is ever asked for.
bool LiteralRun(RunInput& input, ScanLine& line, size_t count) {
  while (count > 0 && !AllRowsWritten(line)) {
    const size_t part = std::min(count, line.length - line.fill);
    ReadData(input, line.bytes + line.fill, part);
    line.fill += part;
    count -= part;
    if (line.fill == line.length && !FlushLine(line))
      return false;
  }
  SkipData(input, line.bytes, line.length, count);
  return true;
}

bool RepeatRun(ScanLine& line, unsigned char byte, size_t count) {
  while (count > 0 && !AllRowsWritten(line)) {
    const size_t part = std::min(count, line.length - line.fill);
    memset(line.bytes + line.fill, byte, part);
    line.fill += part;
    count -= part;
    if (line.fill == line.length && !FlushLine(line))
      return false;
  }
  return true;
}

// How decoding ended: every row written from the data, the data ended before that (rows or
// bytes were made up), or the pixel cache refused a row.
enum class DecodeEnd { kLastRow, kDataEnded, kRowRefused };

DecodeEnd DecodeRuns(RunInput& input, ScanLine& line) {
  while (!AllRowsWritten(line)) {
    const int count_byte = NextByte(input);
    if (count_byte == EOF)
      return DecodeEnd::kDataEnded;
    const signed char count = static_cast<signed char>(count_byte);
    bool stored;
    if (count > 0) {
      stored = LiteralRun(input, line, static_cast<size_t>(count) + 1);
    } else {
      const unsigned char repeated = static_cast<unsigned char>(~NextByte(input));
      stored = RepeatRun(line, repeated, static_cast<size_t>(1 - count));  // 0x80: 129, 0x00: 1
    }
    if (!stored)
      return DecodeEnd::kRowRefused;
  }
  return input.ended ? DecodeEnd::kDataEnded : DecodeEnd::kLastRow;
}

// Rows that the data did not reach are written as index 0 (black): a partly filled line is
// dropped and the rest of the image does not depend on what the pixel cache held.
void BlankUnreachedRows(ScanLine& line) {
  memset(line.bytes, 0, line.length);
  while (!AllRowsWritten(line) && FlushLine(line)) {
  }
}

// Ends a read that has been reported: the image is the decoder's own until returned.
Image* AbandonRead(Image* image) {
  CloseBlob(image);
  DestroyImageList(image);
  return nullptr;
}

Image* ReadMACImage(const ImageInfo* image_info, ExceptionInfo* exception) {
  assert(image_info != (const ImageInfo*)NULL);
  assert(image_info->signature == MagickSignature);
  if (image_info->debug != MagickFalse)
    LogMagickEvent(TraceEvent, GetMagickModule(), "%s", image_info->filename);
  assert(exception != (ExceptionInfo*)NULL);
  assert(exception->signature == MagickSignature);

  Image* image = AcquireImage(image_info);
  if (OpenBlob(image_info, image, ReadBinaryBlobMode, exception) == MagickFalse) {
    DestroyImageList(image);
    return nullptr;
  }
  const DocumentStart start = ReadDocumentStart(image);
  if (!start.complete) {
    ThrowMagickException(exception, GetMagickModule(), CorruptImageError, "CorruptImage", "`%s'",
                         image_info->filename);
    return AbandonRead(image);
  }

  image->columns = kMacColumns;
  image->rows = kMacRows;
  image->depth = 1;
  if (AcquireImageColormap(image, 2) == MagickFalse) {
    ThrowMagickException(exception, GetMagickModule(), ResourceLimitError, "MemoryAllocationFailed",
                         "`%s'", image_info->filename);
    return AbandonRead(image);
  }
  if (image_info->ping != MagickFalse) {
    CloseBlob(image);
    return GetFirstImageInList(image);
  }
  if (SetImageExtent(image, image->columns, image->rows) == MagickFalse) {
    InheritException(exception, &image->exception);
    return AbandonRead(image);
  }

  const size_t length = (image->columns + 7) / 8;
  auto* bytes = static_cast<unsigned char*>(AcquireQuantumMemory(length + 1, 1));
  if (bytes == nullptr) {
    ThrowMagickException(exception, GetMagickModule(), ResourceLimitError, "MemoryAllocationFailed",
                         "`%s'", image_info->filename);
    return AbandonRead(image);
  }
  ScanLine line{image, exception, {}, bytes, length, 0, 0};
  MakeHalfBytePixels(image, line.half_bytes);
  RunInput input = BitmapInput(image, start);
  const DecodeEnd end = DecodeRuns(input, line);
  if (end != DecodeEnd::kRowRefused)
    BlankUnreachedRows(line);
  FinishBitmapInput(input);
  RelinquishMagickMemory(bytes);
  CloseBlob(image);
  // MagickCore's way for input that ends early: the picture stays usable, and a caller who
  // cares can tell.
  if (end == DecodeEnd::kDataEnded)
    ThrowMagickException(exception, GetMagickModule(), CorruptImageWarning, "UnexpectedEndOfFile",
                         "`%s'", image_info->filename);
  return GetFirstImageInList(image);
}

// ---------------------------------------------------------------------------------------
// Writer: one image as one MacPaint page, the bare document or a MacBinary II file.

constexpr size_t kLineBytes = kMacColumns / 8;
static_assert(kLineBytes <= 128, "one PackBits run can cover a whole line");
constexpr size_t kPaintHeaderBytes = kBareBitmapStart;  // version 0 and zero patterns
// A line packs at worst into one literal run: a count byte and the line.
constexpr size_t kMaxDocumentBytes = kPaintHeaderBytes + kMacRows * (kLineBytes + 1);

// Room behind a line and a document for the 16-byte reads and writes that may overshoot them.
constexpr size_t kOvershoot = 16;
constexpr size_t kLineRoom = kLineBytes + kOvershoot;

// Bit i set when byte i of the line equals byte i + 1.
unsigned __int128 EqualNeighbours(const unsigned char* line) {
  unsigned __int128 equal = 0;
  for (size_t i = 0; i < kLineBytes; i += 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + i));
    const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + i + 1));
    equal |= static_cast<unsigned __int128>(
                 static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, after))))
             << i;
  }
  return equal & ((static_cast<unsigned __int128>(1) << (kLineBytes - 1)) - 1);
}

// Calls visit with the place of every set bit, lowest first.
template <typename Visit>
void ForEachSetBit(unsigned __int128 bits, Visit visit) {
  for (unsigned base = 0; base < 128; base += 64) {
    auto word = static_cast<unsigned long long>(bits >> base);
    for (; word != 0; word &= word - 1)
      visit(base + static_cast<unsigned>(__builtin_ctzll(word)));
  }
}

void PutRun(const unsigned char* line, size_t begin, size_t end, bool repeat, unsigned char*& out) {
  const size_t length = end - begin;
  if (repeat) {
    *out++ = static_cast<unsigned char>(257 - length);  // 1 - length as a signed byte
    *out++ = line[begin];
  } else {
    *out++ = static_cast<unsigned char>(length - 1);
    // Whole 16-byte blocks: fixed-size copies are much faster for such short runs than one of
    // variable length, and both the line and the document leave room for the overshoot.
    for (size_t i = 0; i < length; i += 16)
      memcpy(out + i, line + begin + i, 16);
    out += length;
  }
}

// Bytes begin to end - 1 of a line: two or more equal bytes.
struct Stretch {
  unsigned begin;
  unsigned end;
};

// The stretches of two or more equal bytes of a line, in order; gives their count. A stretch
// starts at the first bit of a run of set bits of EqualNeighbours and ends two bytes after the
// run's last bit.
size_t FindStretches(const unsigned char* line, Stretch* stretches) {
  const unsigned __int128 equal = EqualNeighbours(line);
  size_t count = 0;
  ForEachSetBit(equal & ~(equal << 1), [&](unsigned first) { stretches[count++].begin = first; });
  size_t ended = 0;
  ForEachSetBit(equal & ~(equal >> 1), [&](unsigned last) { stretches[ended++].end = last + 2; });
  return count;
}

// Packs one line of the page into the fewest bytes that PackBits allows; runs stay within the
// line, as MacPaint unpacks one line at a time. Bytes that equal neither neighbour can only go
// into literal runs. A stretch of three or more equal bytes costs 2 as a repeat run and at
// least as much inside a literal run, where it saves at most the count byte of a second
// literal run; so it is a repeat run. A stretch of two costs 2 either way, so a chain of
// adjacent two-byte stretches joins the literal run when literal bytes lie on both of its
// sides (saving a count byte) and is made of repeat runs otherwise.
size_t PackLine(const unsigned char* line, unsigned char* out) {
  Stretch stretches[kLineBytes / 2];
  const size_t count = FindStretches(line, stretches);
  unsigned char* next = out;
  size_t literal_from = 0;
  for (size_t k = 0; k < count;) {
    size_t chain_end = k + 1;
    bool repeat = true;
    const auto length = [&](size_t j) { return stretches[j].end - stretches[j].begin; };
    if (length(k) == 2) {
      while (chain_end < count && length(chain_end) == 2 &&
             stretches[chain_end].begin == stretches[chain_end - 1].end)
        chain_end++;
      const size_t before = k > 0 ? stretches[k - 1].end : 0;
      const size_t after = chain_end < count ? stretches[chain_end].begin : kLineBytes;
      repeat = !(before < stretches[k].begin && stretches[chain_end - 1].end < after);
    }
    if (!repeat) {  // the chain stays inside the literal run
      k = chain_end;
      continue;
    }
    for (; k < chain_end; k++) {
      if (literal_from < stretches[k].begin)
        PutRun(line, literal_from, stretches[k].begin, false, next);
      PutRun(line, stretches[k].begin, stretches[k].end, true, next);
      literal_from = stretches[k].end;
    }
  }
  if (literal_from < kLineBytes)
    PutRun(line, literal_from, kLineBytes, false, next);
  return static_cast<size_t>(next - out);
}

bool IsPureBlack(const PixelPacket& colour) {
  return colour.red == 0 && colour.green == 0 && colour.blue == 0;
}

bool IsPureWhite(const PixelPacket& colour) {
  return colour.red == QuantumRange && colour.green == QuantumRange && colour.blue == QuantumRange;
}

// Whether the image is drawn through a colormap of one or two entries, each pure black or
// white, so that its indexes tell the page's bits as they are. MagickCore's bilevel images
// are such, and so are the images that the reader makes.
bool IsBlackAndWhiteImage(const Image* image) {
  const bool rgb_or_gray =
      image->colorspace == sRGBColorspace || image->colorspace == RGBColorspace ||
      image->colorspace == GRAYColorspace || image->colorspace == LinearGRAYColorspace;
  return rgb_or_gray && image->storage_class == PseudoClass && image->colors >= 1 &&
         image->colors <= 2 && image->colormap != nullptr &&
         std::all_of(
             image->colormap, image->colormap + image->colors,
             [](const PixelPacket& colour) { return IsPureBlack(colour) || IsPureWhite(colour); });
}

// The image itself when it is black and white already, else a copy of the part that lies on
// the page, made bilevel by MagickCore as its one-bit writers do, so that the user's dither
// and threshold settings apply; only the page is converted, at a page's cost however large
// the image. Null when that fails, the reason being in the image's exception.
Image* BilevelImage(Image* image) {
  if (IsBlackAndWhiteImage(image))
    return image;
  RectangleInfo on_page = {std::min(image->columns, kMacColumns), std::min(image->rows, kMacRows),
                           0, 0};
  Image* bilevel = ExcerptImage(image, &on_page, &image->exception);
  if (bilevel == nullptr)
    return nullptr;
  if (SetImageType(bilevel, BilevelType) == MagickFalse || !IsBlackAndWhiteImage(bilevel)) {
    InheritException(&image->exception, &bilevel->exception);
    ThrowMagickException(&image->exception, GetMagickModule(), CorruptImageError,
                         "ImageTypeNotSupported", "`%s'", image->filename);
    DestroyImage(bilevel);
    return nullptr;
  }
  return bilevel;
}

static_assert(std::is_same<IndexPacket, float>::value, "indexes of MagickCore's HDRI build");

// Which of eight pixels have index 1: bit i for pixel i.
unsigned IndexMask(const IndexPacket* indexes) {
  const __m128 half = _mm_set1_ps(0.5f);
  return static_cast<unsigned>(_mm_movemask_ps(_mm_cmpnlt_ps(_mm_loadu_ps(indexes), half)) |
                               _mm_movemask_ps(_mm_cmpnlt_ps(_mm_loadu_ps(indexes + 4), half))
                                   << 4);
}

// MacPaint's byte for every index mask of eight pixels: bit 7 for the leftmost pixel, set
// where the pixel's colormap entry is black.
struct PageBytes {
  unsigned char of_mask[256];
};

void MakePageBytes(const Image* bilevel, PageBytes& bytes) {
  const bool black[2] = {IsPureBlack(bilevel->colormap[0]),
                         IsPureBlack(bilevel->colormap[bilevel->colors - 1])};
  for (unsigned mask = 0; mask < 256; mask++) {
    unsigned byte = 0;
    for (unsigned x = 0; x < 8; x++)
      if (black[(mask >> x) & 1])
        byte |= 0x80u >> x;
    bytes.of_mask[mask] = static_cast<unsigned char>(byte);
  }
}

// One line of the page from a row of indexes (0 or 1, 0 alone for one entry); past the
// image's width the page is white.
void LineFromIndexes(const IndexPacket* indexes, size_t width, const PageBytes& bytes,
                     unsigned char* line) {
  const size_t whole = width / 8;
  for (size_t b = 0; b < whole; b++) {
    // The pixel cache in memory keeps rows one after another: asking for the indexes two rows
    // ahead keeps the reads streaming (measured: a fifth of the writer's time). A prefetch
    // never faults, so it is harmless where the rows lie elsewhere.
    _mm_prefetch(reinterpret_cast<const char*>(indexes + 8 * b + 2 * width), _MM_HINT_T0);
    line[b] = bytes.of_mask[IndexMask(indexes + 8 * b)];
  }
  memset(line + whole, 0, kLineBytes - whole);
  const size_t left = width % 8;
  if (left > 0) {
    IndexPacket last[8] = {};
    memcpy(last, indexes + 8 * whole, left * sizeof(IndexPacket));
    line[whole] = static_cast<unsigned char>(bytes.of_mask[IndexMask(last)] & (0xff00u >> left));
  }
}

// Packs the page after a 512-byte MacPaint header of zeros; the document's length, or 0
// when the pixel cache refuses a row (the reason is in the image's exception).
size_t PackDocument(Image* bilevel, unsigned char* document) {
  PageBytes bytes;
  MakePageBytes(bilevel, bytes);
  const size_t width = std::min(bilevel->columns, kMacColumns);
  const size_t height = std::min(bilevel->rows, kMacRows);
  memset(document, 0, kPaintHeaderBytes);
  unsigned char* next = document + kPaintHeaderBytes;
  unsigned char line[kLineRoom] = {};
  for (size_t y = 0; y < kMacRows; y++) {
    if (y < height) {
      const PixelPacket* pixels =
          GetVirtualPixels(bilevel, 0, static_cast<ssize_t>(y), width, 1, &bilevel->exception);
      if (pixels == nullptr)
        return 0;
      LineFromIndexes(GetVirtualIndexQueue(bilevel), width, bytes, line);
    } else if (y == height) {
      memset(line, 0, kLineBytes);
    }
    const size_t packed = PackLine(line, next);
    assert(packed <= kLineBytes + 1);  // no longer than one literal run: the buffer's bound
    next += packed;
  }
  return static_cast<size_t>(next - document);
}

void PutBigEndian32(unsigned char* bytes, unsigned long value) {
  for (int i = 0; i < 4; i++)
    bytes[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

// CRC-16 of the MacBinary II header: polynomial 0x1021, start 0, no final inversion.
unsigned short MacBinaryCrc(const unsigned char* bytes, size_t count) {
  unsigned crc = 0;
  for (size_t i = 0; i < count; i++) {
    crc ^= static_cast<unsigned>(bytes[i]) << 8;
    for (int bit = 0; bit < 8; bit++)
      crc = (crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1;
  }
  return static_cast<unsigned short>(crc);
}

// Seconds since 1904-01-01 on the local clock, as the Macintosh keeps file times.
unsigned long MacTimeNow() {
  constexpr unsigned long kMacEpochToUnixEpoch = 2082844800;
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  return static_cast<unsigned long>(now + local.tm_gmtoff) + kMacEpochToUnixEpoch;
}

// Mac OS Roman's upper half, 0x80 to 0xFF, by Unicode code point.
constexpr unsigned short kMacRomanUpperHalf[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3,
    0x00E5, 0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3,
    0x00A7, 0x2022, 0x00B6, 0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA,
    0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D,
    0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1, 0x00CB, 0x00C8, 0x00CD, 0x00CE,
    0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7};

// The character set's byte for a code point: '_' where it has none, and for the control
// characters, which a Finder name cannot show. ':' (the Macintosh's path separator) becomes
// '/', as macOS shows a POSIX ':'.
unsigned char MacRomanByte(unsigned long code_point) {
  if (code_point == ':')
    return '/';
  if (code_point >= 0x20 && code_point < 0x7F)
    return static_cast<unsigned char>(code_point);
  const unsigned short* found = std::find(kMacRomanUpperHalf, kMacRomanUpperHalf + 128, code_point);
  return found == kMacRomanUpperHalf + 128
             ? '_'
             : static_cast<unsigned char>(0x80 + (found - kMacRomanUpperHalf));
}

// The length of the UTF-8 character that starts with lead, 0 when no character can.
size_t Utf8Length(unsigned char lead) {
  if (lead < 0x80)
    return 1;
  if (lead >= 0xC2 && lead <= 0xDF)
    return 2;
  if (lead >= 0xE0 && lead <= 0xEF)
    return 3;
  if (lead >= 0xF0 && lead <= 0xF4)
    return 4;
  return 0;
}

// Decodes the UTF-8 character at text, at most `available` bytes long; gives its length,
// or 0 when the bytes there are no well-formed character (cut short, overlong, a surrogate
// or beyond U+10FFFF).
size_t DecodeUtf8(const unsigned char* text, size_t available, unsigned long* code_point) {
  const size_t length = Utf8Length(text[0]);
  if (length == 0 || length > available)
    return 0;
  *code_point = length == 1 ? text[0] : text[0] & (0xFF >> (length + 1));
  for (size_t i = 1; i < length; i++) {
    if ((text[i] & 0xC0) != 0x80)
      return 0;
    *code_point = *code_point << 6 | (text[i] & 0x3F);
  }
  constexpr unsigned long kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  const bool surrogate = *code_point >= 0xD800 && *code_point <= 0xDFFF;
  return *code_point < kSmallest[length] || surrogate || *code_point > 0x10FFFF ? 0 : length;
}

// The letters with a mark that Mac OS Roman holds, by the combining mark that follows the bare
// letter in a decomposed name (as macOS names files): bases[i] with the mark is composed[i].
struct Composition {
  unsigned long mark;
  const char* bases;
  const char16_t* composed;
};
constexpr Composition kMacRomanCompositions[] = {
    {0x0300, "AEIOUaeiou", u"\u00C0\u00C8\u00CC\u00D2\u00D9\u00E0\u00E8\u00EC\u00F2\u00F9"},
    {0x0301, "AEIOUaeiou", u"\u00C1\u00C9\u00CD\u00D3\u00DA\u00E1\u00E9\u00ED\u00F3\u00FA"},
    {0x0302, "AEIOUaeiou", u"\u00C2\u00CA\u00CE\u00D4\u00DB\u00E2\u00EA\u00EE\u00F4\u00FB"},
    {0x0303, "ANOano", u"\u00C3\u00D1\u00D5\u00E3\u00F1\u00F5"},
    {0x0308, "AEIOUYaeiouy",
     u"\u00C4\u00CB\u00CF\u00D6\u00DC\u0178\u00E4\u00EB\u00EF\u00F6\u00FC\u00FF"},
    {0x030A, "Aa", u"\u00C5\u00E5"},
    {0x0327, "Cc", u"\u00C7\u00E7"},
};

// The character that base followed by mark makes, when Mac OS Roman holds it; else 0.
unsigned long Composed(unsigned long base, unsigned long mark) {
  for (const Composition& c : kMacRomanCompositions) {
    const char* found = base > 0 && base < 0x80 ? strchr(c.bases, static_cast<int>(base)) : nullptr;
    if (c.mark == mark && found != nullptr)
      return c.composed[found - c.bases];
  }
  return 0;
}

// An HFS name holds at most 31 characters, one byte each.
constexpr size_t kMacNameBytes = 31;

// The Macintosh name of the file at path, in Mac OS Roman: its base name, read as UTF-8 (a
// byte that is not part of a well-formed character counts as one character that the set
// lacks; a letter and a combining mark that compose to one of the set's letters count as
// that letter), cut to 31 characters; "Untitled" for memory or standard output. Gives its length.
size_t MacintoshName(const char* path, unsigned char name[kMacNameBytes]) {
  char base[MaxTextExtent];
  GetPathComponent(path, TailPath, base);
  if (base[0] == '\0' || strcmp(base, "-") == 0)
    CopyMagickString(base, "Untitled", MaxTextExtent);
  const auto* text = reinterpret_cast<const unsigned char*>(base);
  size_t left = strlen(base), length = 0;
  while (left > 0 && length < kMacNameBytes) {
    unsigned long code_point = 0;
    size_t used = DecodeUtf8(text, left, &code_point);
    unsigned long mark = 0;
    const size_t mark_used = used == 0 ? 0 : DecodeUtf8(text + used, left - used, &mark);
    if (mark_used != 0 && Composed(code_point, mark) != 0) {
      code_point = Composed(code_point, mark);
      used += mark_used;
    }
    name[length++] = used == 0 ? '_' : MacRomanByte(code_point);
    const size_t step = used == 0 ? 1 : used;
    text += step;
    left -= step;
  }
  return length;
}

// Puts the MacBinary II header in front of the document at file + 128 and pads the document
// with zeros to a multiple of 128 bytes; gives the file's length. The header holds the file's
// Macintosh name (as an HFS volume can take it), type "PNTG", creator "MPNT", the data
// fork's length, both times now, and the versions and CRC that mark MacBinary II.
size_t WrapInMacBinary(const char* path, size_t document_length, unsigned char* file) {
  unsigned char* header = file;
  memset(header, 0, kMacBinaryBytes);
  header[1] = static_cast<unsigned char>(MacintoshName(path, header + 2));
  memcpy(header + 65, "PNTGMPNT", 8);
  PutBigEndian32(header + 83, document_length);
  const unsigned long now = MacTimeNow();
  PutBigEndian32(header + 91, now);
  PutBigEndian32(header + 95, now);
  header[122] = 129;  // written as MacBinary II
  header[123] = 129;  // needs MacBinary II to read
  const unsigned short crc = MacBinaryCrc(header, 124);
  header[124] = static_cast<unsigned char>(crc >> 8);
  header[125] = static_cast<unsigned char>(crc);

  const size_t used = kMacBinaryBytes + document_length;
  const size_t length = (used + kMacBinaryBytes - 1) / kMacBinaryBytes * kMacBinaryBytes;
  memset(file + used, 0, length - used);
  return length;
}

// Packs the image's page into document; gives the document's length, or 0 when that fails,
// the reason being in the image's exception.
size_t PackImage(Image* image, unsigned char* document) {
  Image* bilevel = BilevelImage(image);
  if (bilevel == nullptr)
    return 0;
  const size_t length = PackDocument(bilevel, document);
  if (bilevel != image) {
    InheritException(&image->exception, &bilevel->exception);
    DestroyImage(bilevel);
  }
  return length;
}

MagickBooleanType WriteMACImage(const ImageInfo* image_info, Image* image) {
  assert(image_info != (const ImageInfo*)NULL);
  assert(image_info->signature == MagickSignature);
  assert(image != (Image*)NULL);
  assert(image->signature == MagickSignature);
  if (image->debug != MagickFalse)
    LogMagickEvent(TraceEvent, GetMagickModule(), "%s", image->filename);
  if (OpenBlob(image_info, image, WriteBinaryBlobMode, &image->exception) == MagickFalse)
    return MagickFalse;
  if (image->columns > kMacColumns || image->rows > kMacRows)
    ThrowMagickException(&image->exception, GetMagickModule(), CoderWarning,
                         "image cut to the 576x720 MacPaint page", "`%s'", image->filename);

  // Room for the MacBinary header, the document, and the data fork's padding, which also
  // takes the packing's overshoot.
  static_assert(kOvershoot <= kMacBinaryBytes, "the padding's room holds the overshoot");
  auto* file = static_cast<unsigned char*>(
      AcquireQuantumMemory(kMacBinaryBytes + kMaxDocumentBytes + kMacBinaryBytes, 1));
  if (file == nullptr) {
    ThrowMagickException(&image->exception, GetMagickModule(), ResourceLimitError,
                         "MemoryAllocationFailed", "`%s'", image->filename);
    CloseBlob(image);
    return MagickFalse;
  }
  unsigned char* document = file + kMacBinaryBytes;
  const size_t document_length = PackImage(image, document);
  bool written = false;
  if (document_length > 0) {
    const bool macbinary = IsStringTrue(GetImageOption(image_info, "mac:macbinary")) != MagickFalse;
    const unsigned char* start = macbinary ? file : document;
    const size_t length =
        macbinary ? WrapInMacBinary(image->filename, document_length, file) : document_length;
    written = WriteBlob(image, length, start) == static_cast<ssize_t>(length);
  }
  RelinquishMagickMemory(file);
  // MagickCore reports a failed write itself (also one found only when the file is closed).
  CloseBlob(image);
  return written && GetBlobError(image) == MagickFalse ? MagickTrue : MagickFalse;
}

// The format goes by two tags: "MAC", and "PNTG", the extension that later Macintosh systems
// give these files. MagickCore's loader opens a module by the tag it is asked for (mac.la or
// pntg.la, both naming this mac.so) and calls that tag's entry points, so each pair registers
// its own tag's entry. Both take the same documents both ways; one page per document, so
// MagickCore writes a list as numbered files.
size_t RegisterFormat(const char* tag) {
  MagickInfo* entry = SetMagickInfo(tag);
  entry->decoder = ReadMACImage;
  entry->encoder = WriteMACImage;
  entry->adjoin = MagickFalse;
  entry->description = ConstantString("MAC Paint");
  entry->magick_module = ConstantString("MAC");
  RegisterMagickInfo(entry);
  return MagickImageCoderSignature;
}

}  // namespace

size_t RegisterMACImage(void) {
  return RegisterFormat("MAC");
}

void UnregisterMACImage(void) {
  UnregisterMagickInfo("MAC");
}

size_t RegisterPNTGImage(void) {
  return RegisterFormat("PNTG");
}

void UnregisterPNTGImage(void) {
  UnregisterMagickInfo("PNTG");
}

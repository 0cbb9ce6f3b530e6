// MacPaint reader module for MagickCore 6: registers the read-only format "MAC".
//
// A document is a 128-byte MacBinary header, a 512-byte MacPaint header (both skipped)
// and a PackBits-style stream of inverted bytes that fills 720 scan lines of 72 bytes.
// The module keeps no state between calls, so reads may run on several threads at once.

#include <assert.h>
#include <stdio.h>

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
unsigned short ReadBlobLSBShort(Image*);
int EOFBlob(const Image*);
MagickBooleanType CloseBlob(Image*);

MAC_EXPORT size_t RegisterMACImage(void);
MAC_EXPORT void UnregisterMACImage(void);
}

namespace {

constexpr size_t kMacColumns = 576;
constexpr size_t kMacRows = 720;
static_assert(kMacColumns % 8 == 0, "a row is made of whole bytes");
constexpr int kSkippedAfterLeadingShort = 638;  // 640-byte headers minus the short read first

// The line being assembled from the run stream of one read.
struct ScanLine {
  Image* image;
  ExceptionInfo* exception;
  unsigned char* bytes;  // 73-byte buffer; fill never exceeds length
  size_t length;         // bytes per row: (columns + 7) / 8
  size_t fill;           // bytes stored since the last flush, below length between calls
  ssize_t row;           // next row to write, at most rows
};

// Ends a read that has been reported: the image is the decoder's own until returned.
Image* AbandonRead(Image* image) {
  CloseBlob(image);
  DestroyImageList(image);
  return nullptr;
}

// Writes the finished line as one row of indexes; false when the pixel cache refuses it.
bool FlushLine(ScanLine& line) {
  Image* image = line.image;
  if (QueueAuthenticPixels(image, 0, line.row, image->columns, 1, line.exception) == nullptr)
    return false;
  IndexPacket* indexes = GetAuthenticIndexQueue(image);
  for (size_t i = 0; i < line.length; i++, indexes += 8) {
    const unsigned byte = line.bytes[i];
    for (unsigned bit = 0; bit < 8; bit++)  // most significant bit leftmost
      indexes[bit] = static_cast<IndexPacket>((byte >> (7 - bit)) & 1);
  }
  if (SyncAuthenticPixels(image, line.exception) == MagickFalse)
    return false;
  line.row++;
  line.fill = 0;
  return true;
}

// Appends one produced byte; false once decoding must stop: a refused row, or the last
// row written, so that a run overflowing it never asks for a row outside the image.
bool PutByte(ScanLine& line, unsigned char byte) {
  line.bytes[line.fill++] = byte;
  if (line.fill < line.length)
    return true;
  return FlushLine(line) && line.row < static_cast<ssize_t>(line.image->rows);
}

unsigned char InvertedByte(int value) {
  return static_cast<unsigned char>(~value);
}

// Data bytes are read without an end test: past the end ReadBlobByte gives EOF, which
// inverts to 0x00, so missing data shows as black.
void DecodeRuns(ScanLine& line) {
  Image* image = line.image;
  while (line.row < static_cast<ssize_t>(image->rows)) {
    const int count_byte = ReadBlobByte(image);
    if (EOFBlob(image) != 0)
      return;
    const signed char count = static_cast<signed char>(count_byte & 0xff);
    if (count > 0) {
      for (int i = 0; i <= count; i++)
        if (!PutByte(line, InvertedByte(ReadBlobByte(image))))
          return;
    } else {
      const unsigned char repeated = InvertedByte(ReadBlobByte(image));
      const int repeats = 1 - count;  // 0x80 repeats 129 times, 0x00 once
      for (int i = 0; i < repeats; i++)
        if (!PutByte(line, repeated))
          return;
    }
  }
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
  if ((ReadBlobLSBShort(image) & 0xff) != 0) {
    ThrowMagickException(exception, GetMagickModule(), CorruptImageError, "CorruptImage", "`%s'",
                         image_info->filename);
    return AbandonRead(image);
  }
  for (int i = 0; i < kSkippedAfterLeadingShort; i++)
    if (ReadBlobByte(image) == EOF) {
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
    DestroyImageList(image);
    return nullptr;
  }

  const size_t length = (image->columns + 7) / 8;
  auto* bytes = static_cast<unsigned char*>(AcquireQuantumMemory(length + 1, 1));
  if (bytes == nullptr) {
    ThrowMagickException(exception, GetMagickModule(), ResourceLimitError, "MemoryAllocationFailed",
                         "`%s'", image_info->filename);
    return AbandonRead(image);
  }
  ScanLine line{image, exception, bytes, length, 0, 0};
  DecodeRuns(line);
  RelinquishMagickMemory(bytes);
  SyncImage(image);
  CloseBlob(image);
  return GetFirstImageInList(image);
}

}  // namespace

size_t RegisterMACImage(void) {
  MagickInfo* entry = SetMagickInfo("MAC");
  entry->decoder = ReadMACImage;
  entry->description = ConstantString("MAC Paint");
  entry->magick_module = ConstantString("MAC");
  RegisterMagickInfo(entry);
  return MagickImageCoderSignature;
}

void UnregisterMACImage(void) {
  UnregisterMagickInfo("MAC");
}

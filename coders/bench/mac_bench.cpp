// SPDX-License-Identifier: MIT
// Decode and encode cost of MacPaint documents in-process, against MagickCore's own floors
// for the same image.
// Reading (BlobToImage): two floors make a 576 x 720 two-colour colormapped image and queue,
// store and sync its 720 rows, without any decoding: one stores the rows' indexes only, the
// other each pixel's colour as well (16 bytes a pixel, 6.6 MB a page), as every reader must.
// The reader is reported against both: the first moves much less memory than a reader does,
// the second as much.
// Writing (WriteImage of an image that the reader made, to an open stream): the floor exports the
// image's 720 rows of indexes, without any encoding. Prints microseconds per document, MB/s of
// packed data and the ratio to the floor (median of rounds).

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include <magick/MagickCore.h>

#include "mac_writer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDocumentsPerSet = 16;
constexpr int kRounds = 15;
constexpr int kPassesPerRound = 4;
// Images held for writing: MagickCore keeps pixels in memory only up to its 256 MiB memory
// limit (policy.xml) and maps later images from files, which would time the disk.
constexpr int kImagesPerSet = 6;

std::vector<macwriter::Bytes> NoiseDocuments() {
  std::mt19937 random(1);
  std::vector<macwriter::Bytes> documents;
  for (int i = 0; i < kDocumentsPerSet; i++) {
    macwriter::Bitmap bitmap;
    for (uint8_t& b : bitmap.bits)
      b = static_cast<uint8_t>(random());
    documents.push_back(macwriter::Encode(bitmap));
  }
  return documents;
}

// Mostly white: a frame, a few random lines and filled discs.
std::vector<macwriter::Bytes> DrawingDocuments() {
  std::mt19937 random(2);
  std::vector<macwriter::Bytes> documents;
  for (int i = 0; i < kDocumentsPerSet; i++) {
    macwriter::Bitmap bitmap;
    for (int x = 0; x < 576; x++) {
      bitmap.set_black(x, 8);
      bitmap.set_black(x, 711);
    }
    for (int line = 0; line < 12; line++) {
      const double x0 = random() % 576, y0 = random() % 720, x1 = random() % 576,
                   y1 = random() % 720;
      for (int t = 0; t <= 1000; t++)
        bitmap.set_black(static_cast<size_t>(x0 + (x1 - x0) * t / 1000),
                         static_cast<size_t>(y0 + (y1 - y0) * t / 1000));
    }
    for (int disc = 0; disc < 4; disc++) {
      const int cx = random() % 576, cy = random() % 720, r = 10 + random() % 50;
      for (int y = cy - r; y <= cy + r; y++)
        for (int x = cx - r; x <= cx + r; x++)
          if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r && x >= 0 && y >= 0)
            bitmap.set_black(x, y);
    }
    documents.push_back(macwriter::Encode(bitmap));
  }
  return documents;
}

enum class Floor { kIndexes, kIndexesAndColours };

// A floor image's rows: pixels alternately black and white, the other way round on odd rows.
// The floors copy them whole, the cheapest way to store a row: a floor that computed each
// pixel would cost more than a reader that copies ready-made pixels.
struct FloorRows {
  std::vector<IndexPacket> indexes[2];
  std::vector<PixelPacket> colours[2];
};

FloorRows MakeFloorRows(const Image* image) {
  FloorRows rows;
  for (size_t parity = 0; parity < 2; parity++)
    for (size_t x = 0; x < image->columns; x++) {
      const size_t index = (x ^ parity) & 1;
      rows.indexes[parity].push_back(static_cast<IndexPacket>(index));
      rows.colours[parity].push_back(image->colormap[index]);
    }
  return rows;
}

void MakeFloorImage(const ImageInfo* info, Floor floor) {
  ExceptionInfo* exception = AcquireExceptionInfo();
  Image* image = AcquireImage(info);
  image->columns = 576;
  image->rows = 720;
  image->depth = 1;
  if (AcquireImageColormap(image, 2) == MagickFalse ||
      SetImageExtent(image, image->columns, image->rows) == MagickFalse) {
    fprintf(stderr, "mac_bench: cannot make the floor image\n");
    exit(1);
  }
  const FloorRows rows = MakeFloorRows(image);
  for (ssize_t y = 0; y < static_cast<ssize_t>(image->rows); y++) {
    PixelPacket* pixels = QueueAuthenticPixels(image, 0, y, image->columns, 1, exception);
    if (pixels == nullptr)
      exit(1);
    memcpy(GetAuthenticIndexQueue(image), rows.indexes[y & 1].data(),
           image->columns * sizeof(IndexPacket));
    if (floor == Floor::kIndexesAndColours)
      memcpy(pixels, rows.colours[y & 1].data(), image->columns * sizeof(PixelPacket));
    if (SyncAuthenticPixels(image, exception) == MagickFalse)
      exit(1);
  }
  DestroyImage(image);
  DestroyExceptionInfo(exception);
}

// The image of a document, which must read without a report.
Image* ReadImageOf(ImageInfo* info, const macwriter::Bytes& document) {
  ExceptionInfo* exception = AcquireExceptionInfo();
  Image* image = BlobToImage(info, document.data(), document.size(), exception);
  if (image == nullptr || exception->severity != UndefinedException) {
    fprintf(stderr, "mac_bench: read failed: %s\n", exception->reason ? exception->reason : "");
    exit(1);
  }
  DestroyExceptionInfo(exception);
  return image;
}

void ReadDocument(ImageInfo* info, const macwriter::Bytes& document) {
  DestroyImageList(ReadImageOf(info, document));
}

// Writes to an open stream on /dev/null, as a command writes a file: the encoder's work
// without the growth of a memory blob, which is MagickCore's.
void WriteDocument(ImageInfo* info, Image* image) {
  if (WriteImage(info, image) == MagickFalse || image->exception.severity != UndefinedException) {
    fprintf(stderr, "mac_bench: write failed: %s\n",
            image->exception.reason ? image->exception.reason : "");
    exit(1);
  }
}

// Copies out the indexes of every row, as any encoder of the image must read them.
void ExportIndexes(Image* image, std::vector<IndexPacket>& row) {
  for (ssize_t y = 0; y < static_cast<ssize_t>(image->rows); y++) {
    if (GetVirtualPixels(image, 0, y, image->columns, 1, &image->exception) == nullptr)
      exit(1);
    memcpy(row.data(), GetVirtualIndexQueue(image), image->columns * sizeof(IndexPacket));
  }
}

// Microseconds per call of one pass over a set.
double MicrosecondsPerCall(int calls, const std::function<void(int)>& call) {
  const auto start = Clock::now();
  for (int pass = 0; pass < kPassesPerRound; pass++)
    for (int i = 0; i < calls; i++)
      call(i);
  const std::chrono::duration<double, std::micro> spent = Clock::now() - start;
  return spent.count() / (kPassesPerRound * calls);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

size_t TotalBytes(const std::vector<macwriter::Bytes>& documents) {
  size_t total = 0;
  for (const macwriter::Bytes& d : documents)
    total += d.size();
  return total;
}

}  // namespace

int main(int, char** argv) {
  setenv("MAGICK_CODER_MODULE_PATH", MAC_MODULE_DIR, 1);
  MagickCoreGenesis(argv[0], MagickFalse);
  SetMagickResourceLimit(ThreadResource, 1);  // one core: the cost, not the parallelism
  ImageInfo* info = AcquireImageInfo();
  CopyMagickString(info->magick, "MAC", MaxTextExtent);
  CopyMagickString(info->filename, "bench.mac", MaxTextExtent);

  const struct {
    const char* name;
    std::vector<macwriter::Bytes> documents;
  } sets[] = {{"noise", NoiseDocuments()}, {"drawings", DrawingDocuments()}};
  constexpr size_t kSets = std::size(sets);
  std::vector<Image*> images[kSets];
  for (size_t s = 0; s < kSets; s++)
    for (int i = 0; i < kImagesPerSet; i++)
      images[s].push_back(ReadImageOf(info, sets[s].documents[i]));
  std::vector<IndexPacket> row(576);
  ImageInfo* write_info = CloneImageInfo(info);
  FILE* devnull = fopen("/dev/null", "wb");
  if (devnull == nullptr)
    exit(1);
  SetImageInfoFile(write_info, devnull);

  // Other work on the machine comes and goes, so every round times both floors and both sets
  // back to back and the ratios are taken within the round; the median round is reported.
  std::vector<double> read_floor_us, colour_floor_us, write_floor_us;
  std::vector<double> read_us[kSets], read_ratios[kSets], colour_ratios[kSets];
  std::vector<double> write_us[kSets], write_ratios[kSets];
  for (int round = 0; round < kRounds; round++) {
    read_floor_us.push_back(
        MicrosecondsPerCall(kDocumentsPerSet, [&](int) { MakeFloorImage(info, Floor::kIndexes); }));
    colour_floor_us.push_back(MicrosecondsPerCall(
        kDocumentsPerSet, [&](int) { MakeFloorImage(info, Floor::kIndexesAndColours); }));
    write_floor_us.push_back(
        MicrosecondsPerCall(kImagesPerSet, [&](int i) { ExportIndexes(images[0][i], row); }));
    for (size_t s = 0; s < kSets; s++) {
      read_us[s].push_back(MicrosecondsPerCall(
          kDocumentsPerSet, [&](int i) { ReadDocument(info, sets[s].documents[i]); }));
      read_ratios[s].push_back(read_us[s].back() / read_floor_us.back());
      colour_ratios[s].push_back(read_us[s].back() / colour_floor_us.back());
      write_us[s].push_back(MicrosecondsPerCall(
          kImagesPerSet, [&](int i) { WriteDocument(write_info, images[s][i]); }));
      write_ratios[s].push_back(write_us[s].back() / write_floor_us.back());
    }
  }
  printf("MagickCore floors, 576x720 colormapped image of 720 rows:\n");
  printf("  reading, indexes queued:                      %8.1f us\n", Median(read_floor_us));
  printf("  reading, indexes and each pixel's colour:     %8.1f us\n", Median(colour_floor_us));
  printf("  writing, indexes exported:                    %8.1f us\n", Median(write_floor_us));
  printf("%-6s %-10s %10s %12s %10s %9s %11s\n", "", "documents", "bytes/doc", "us/document",
         "MB/s", "vs floor", "vs colours");
  for (size_t s = 0; s < kSets; s++) {
    const double bytes_per_document =
        static_cast<double>(TotalBytes(sets[s].documents)) / kDocumentsPerSet;
    const double read = Median(read_us[s]), write = Median(write_us[s]);
    printf("%-6s %-10s %10.0f %12.1f %10.1f %8.2fx %10.2fx\n", "read", sets[s].name,
           bytes_per_document, read, bytes_per_document / read, Median(read_ratios[s]),
           Median(colour_ratios[s]));
    printf("%-6s %-10s %10.0f %12.1f %10.1f %8.2fx %11s\n", "write", sets[s].name,
           bytes_per_document, write, bytes_per_document / write, Median(write_ratios[s]), "-");
  }
  for (size_t s = 0; s < kSets; s++)
    for (Image* image : images[s])
      DestroyImage(image);
  fclose(devnull);
  DestroyImageInfo(write_info);
  DestroyImageInfo(info);
  MagickCoreTerminus();
  return 0;
}

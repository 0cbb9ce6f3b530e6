// Decode cost of MacPaint documents read in-process with BlobToImage, against MagickCore's
// own floor for the same image: making a 576 x 720 two-colour colormapped image and queuing,
// writing and syncing its 720 rows of indexes, without any decoding.
// Prints microseconds per document, MB/s of packed input and the ratio to the floor.

#include <stdio.h>
#include <stdlib.h>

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
constexpr int kRounds = 15;  // passes over a set; the fastest pass is reported
constexpr int kPassesPerRound = 8;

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

void ReadDocument(ImageInfo* info, const macwriter::Bytes& document) {
  ExceptionInfo* exception = AcquireExceptionInfo();
  Image* image = BlobToImage(info, document.data(), document.size(), exception);
  if (image == nullptr || exception->severity != UndefinedException) {
    fprintf(stderr, "mac_bench: read failed: %s\n", exception->reason ? exception->reason : "");
    exit(1);
  }
  DestroyImageList(image);
  DestroyExceptionInfo(exception);
}

// with_colours adds SyncImage, which a read runs once to colour the pixels from the indexes.
void MakeFloorImage(const ImageInfo* info, bool with_colours) {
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
  for (ssize_t y = 0; y < static_cast<ssize_t>(image->rows); y++) {
    if (QueueAuthenticPixels(image, 0, y, image->columns, 1, exception) == nullptr)
      exit(1);
    IndexPacket* indexes = GetAuthenticIndexQueue(image);
    for (size_t x = 0; x < image->columns; x++)
      indexes[x] = static_cast<IndexPacket>((x ^ y) & 1);
    if (SyncAuthenticPixels(image, exception) == MagickFalse)
      exit(1);
  }
  if (with_colours)
    SyncImage(image);
  DestroyImage(image);
  DestroyExceptionInfo(exception);
}

// Fastest time per call over several rounds, in microseconds.
double MicrosecondsPerCall(int calls_per_pass, const std::function<void(int)>& call) {
  double best = INFINITY;
  for (int round = 0; round < kRounds; round++) {
    const auto start = Clock::now();
    for (int pass = 0; pass < kPassesPerRound; pass++)
      for (int i = 0; i < calls_per_pass; i++)
        call(i);
    const std::chrono::duration<double, std::micro> spent = Clock::now() - start;
    best = std::min(best, spent.count() / (kPassesPerRound * calls_per_pass));
  }
  return best;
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

  const double floor_us =
      MicrosecondsPerCall(kDocumentsPerSet, [&](int) { MakeFloorImage(info, false); });
  const double coloured_us =
      MicrosecondsPerCall(kDocumentsPerSet, [&](int) { MakeFloorImage(info, true); });
  printf("MagickCore floor (576x720 colormapped image, 720 rows of indexes): %8.1f us\n", floor_us);
  printf("floor plus SyncImage, as every read colours its pixels (%.2fx):   %8.1f us\n",
         coloured_us / floor_us, coloured_us);
  printf("%-10s %10s %12s %10s %8s %18s\n", "documents", "bytes/doc", "us/document", "MB/s",
         "vs floor", "vs floor+SyncImage");
  const struct {
    const char* name;
    std::vector<macwriter::Bytes> documents;
  } sets[] = {{"noise", NoiseDocuments()}, {"drawings", DrawingDocuments()}};
  for (const auto& set : sets) {
    const double us =
        MicrosecondsPerCall(kDocumentsPerSet, [&](int i) { ReadDocument(info, set.documents[i]); });
    const double bytes_per_document =
        static_cast<double>(TotalBytes(set.documents)) / kDocumentsPerSet;
    printf("%-10s %10.0f %12.1f %10.1f %7.2fx %17.2fx\n", set.name, bytes_per_document, us,
           bytes_per_document / us, us / floor_us, us / coloured_us);
  }
  DestroyImageInfo(info);
  MagickCoreTerminus();
  return 0;
}

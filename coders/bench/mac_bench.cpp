// Decode cost of MacPaint documents read in-process with BlobToImage, against MagickCore's
// own floor for the same image: making a 576 x 720 two-colour colormapped image and queuing,
// writing and syncing its 720 rows of indexes, without any decoding.
// Prints microseconds per document, MB/s of packed input and the ratio to the floor (median
// of rounds).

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
constexpr int kRounds = 15;
constexpr int kPassesPerRound = 4;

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

void MakeFloorImage(const ImageInfo* info) {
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
  DestroyImage(image);
  DestroyExceptionInfo(exception);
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

  // Other work on the machine comes and goes, so every round times the floor and both sets
  // back to back and the ratio is taken within the round; the median round is reported.
  std::vector<double> floor_us;
  std::vector<std::vector<double>> set_us(std::size(sets)), ratios(std::size(sets));
  for (int round = 0; round < kRounds; round++) {
    floor_us.push_back(MicrosecondsPerCall(kDocumentsPerSet, [&](int) { MakeFloorImage(info); }));
    for (size_t s = 0; s < std::size(sets); s++) {
      const double us = MicrosecondsPerCall(
          kDocumentsPerSet, [&](int i) { ReadDocument(info, sets[s].documents[i]); });
      set_us[s].push_back(us);
      ratios[s].push_back(us / floor_us.back());
    }
  }
  printf("MagickCore floor (576x720 colormapped image, 720 rows of indexes): %8.1f us\n",
         Median(floor_us));
  printf("%-10s %10s %12s %10s %9s\n", "documents", "bytes/doc", "us/document", "MB/s", "vs floor");
  for (size_t s = 0; s < std::size(sets); s++) {
    const double us = Median(set_us[s]);
    const double bytes_per_document =
        static_cast<double>(TotalBytes(sets[s].documents)) / kDocumentsPerSet;
    printf("%-10s %10.0f %12.1f %10.1f %8.2fx\n", sets[s].name, bytes_per_document, us,
           bytes_per_document / us, Median(ratios[s]));
  }
  DestroyImageInfo(info);
  MagickCoreTerminus();
  return 0;
}

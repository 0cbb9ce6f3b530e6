// SPDX-License-Identifier: MIT
// macshow INPUT OUTPUT.pbm: reads INPUT through MagickCore as "MAC", prints the image's
// geometry, class and colormap and writes its pixels as a binary PBM (1 = black).

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <magick/MagickCore.h>

namespace {

// The mac.so that MagickCore has mapped into this process.
std::string LoadedModulePath() {
  // Linux lists the mappings of this process here, one a line, with the file's path last. The
  // address, permission, offset, device and inode fields hold no slash, so the first slash starts
  // the path.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const size_t slash = line.find('/');
    // The size test keeps size() - 7 from wrapping on short lines, where compare would throw. The
    // slash in the suffix rejects names that merely end in "mac.so".
    if (slash != std::string::npos && line.size() >= 7 &&
        line.compare(line.size() - 7, 7, "/mac.so") == 0)
      return line.substr(slash);
  }
  return "(none)";
}

// Call this after ReadImage: a modular MagickCore maps a coder only once a format needs it.
void PrintImage(const Image* image) {
  printf("module:   %s\n", LoadedModulePath().c_str());
  printf("geometry: %zux%zu, depth %zu\n", image->columns, image->rows, image->depth);
  printf("class:    %s\n", image->storage_class == PseudoClass ? "PseudoClass" : "DirectClass");
  printf("colormap: %zu entries\n", image->colors);
  for (size_t i = 0; i < image->colors; i++) {
    const PixelPacket& c = image->colormap[i];
    printf("  %zu: #%02X%02X%02X %s\n", i, ScaleQuantumToChar(c.red), ScaleQuantumToChar(c.green),
           ScaleQuantumToChar(c.blue), c.opacity == OpaqueOpacity ? "opaque" : "translucent");
  }
}

bool WritePbm(const Image* image, const char* path, ExceptionInfo* exception) {
  FILE* out = fopen(path, "wb");
  if (out == nullptr)
    return false;
  fprintf(out, "P4\n%zu %zu\n", image->columns, image->rows);
  // P4 rows are padded to whole bytes: 576 columns take 72 bytes, 577 take 73.
  std::vector<unsigned char> row((image->columns + 7) / 8);
  for (size_t y = 0; y < image->rows; y++) {
    const PixelPacket* p = GetVirtualPixels(image, 0, y, image->columns, 1, exception);
    if (p == nullptr)
      break;
    // The buffer is reused and bits are only ORed in, so black pixels of the previous row would
    // otherwise remain.
    std::fill(row.begin(), row.end(), 0);
    // Red alone decides, which suffices for black and white; the leftmost pixel is the high bit,
    // so x = 10 sets 0x20 in byte 1.
    for (size_t x = 0; x < image->columns; x++)
      if (p[x].red < QuantumRange / 2)
        row[x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
    fwrite(row.data(), 1, row.size(), out);
  }
  return fclose(out) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s INPUT OUTPUT.pbm\n", argv[0]);
    return 2;
  }
  MagickCoreGenesis(argv[0], MagickFalse);
  ImageInfo* info = AcquireImageInfo();
  ExceptionInfo* exception = AcquireExceptionInfo();
  // The "MAC:" prefix selects the coder explicitly, whatever the file's extension.
  snprintf(info->filename, MaxTextExtent, "MAC:%s", argv[1]);
  Image* image = ReadImage(info, exception);
  int status = 0;
  if (image == nullptr) {
    fprintf(stderr, "%s: %s %s\n", argv[1], exception->reason ? exception->reason : "failed",
            exception->description ? exception->description : "");
    status = 1;
  } else {
    PrintImage(image);
    if (!WritePbm(image, argv[2], exception)) {
      fprintf(stderr, "cannot write %s: %s\n", argv[2], strerror(errno));
      status = 1;
    }
    // ReadImage returns a list, so the whole list is freed, before MagickCoreTerminus.
    DestroyImageList(image);
  }
  DestroyExceptionInfo(exception);
  DestroyImageInfo(info);
  MagickCoreTerminus();
  return status;
}

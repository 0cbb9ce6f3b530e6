// Hands arbitrary bytes to BlobToImage as a "MAC" document, with mac.so loaded by
// MagickCore's module loader from the build tree.
#include <stdint.h>
#include <stdlib.h>

#include <magick/MagickCore.h>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("MAGICK_CODER_MODULE_PATH", MAC_MODULE_DIR, 1);
  MagickCoreGenesis("mac_fuzz", MagickFalse);
  SetMagickResourceLimit(ThreadResource, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ImageInfo* info = AcquireImageInfo();
  ExceptionInfo* exception = AcquireExceptionInfo();
  CopyMagickString(info->magick, "MAC", MaxTextExtent);
  CopyMagickString(info->filename, "fuzz.mac", MaxTextExtent);
  info->ping = size > 0 && (data[size - 1] & 1) ? MagickTrue : MagickFalse;
  Image* image = BlobToImage(info, data, size, exception);
  if (image != nullptr)
    DestroyImageList(image);
  DestroyExceptionInfo(exception);
  DestroyImageInfo(info);
  return 0;
}

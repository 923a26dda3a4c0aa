// WebP probe and decode of arbitrary bytes: no crash, no read outside the input, and a decode's
// result agrees with the features walk.
#include <stdlib.h>

#include "fuzz_image_common.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  ImageInfo probe;
  image_probe(data, size, 0, &probe);
  WebpFeatures f;
  const char* message = nullptr;
  bool have = webp_get_features(data, size, &f, &message);
  if (have && (u64)(u32)f.width * (u32)f.height > ((u64)1 << 22)) return 0;
  ImageInfo info;
  u8* px = webp_decode(data, size, &info);
  if (!px) {
    if (!info.error) abort();
    return 0;
  }
  if (!have || (u32)f.width != info.width || (u32)f.height != info.height) abort();
  image_free(px, &info);
  return 0;
}

// The PNG decoder on outside bytes, with and without re-orientation and flip.
#include "fuzz_image_common.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (!fuzz_image_small_enough(data, size)) return 0;
  ImageInfo info;
  ImageDecodeOptions opt = {1, 1};
  u8* px = png_decode(data, size, size & 1 ? &opt : nullptr, &info);
  image_free(px, &info);
  return 0;
}

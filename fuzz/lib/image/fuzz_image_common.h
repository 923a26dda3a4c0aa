// Shared by the image fuzz targets: inputs whose probed size is above 2^22 pixels are skipped.
#pragma once

#include "lib/image/image.h"

static inline bool fuzz_image_small_enough(const u8* data, size_t size) {
  ImageInfo info;
  if (!image_probe(data, size, 0, &info)) return true;  // refused early: cheap to run
  return (u64)info.width * info.height <= ((u64)1 << 22);
}

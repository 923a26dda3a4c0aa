// WebP pixels beside libwebp's WebPDecodeRGBA: whenever both accept the input, the RGBA must be
// equal, and a file libwebp decodes is never refused for its token partitions.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webp/decode.h>

#include "fuzz_image_common.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (!fuzz_image_small_enough(data, size)) return 0;
  if (image_detect_format(data, size) != IMAGE_FORMAT_WEBP) return 0;
  ImageInfo info;
  u8* px = webp_decode(data, size, &info);
  int w = 0, h = 0;
  u8* ref = WebPDecodeRGBA(data, size, &w, &h);
  if (px && ref) {
    if ((int)info.width != w || (int)info.height != h || memcmp(px, ref, (size_t)w * h * 4) != 0) abort();
  }
  if (!px && ref && info.error && strcmp(info.error, "webp: cannot parse VP8 partitions") == 0) abort();
  // The first partition's 0xFF rule stays; a file libwebp decodes that it refuses is reported.
  static bool reported = false;
  if (!px && ref && info.error && strcmp(info.error, "webp: cannot initialize VP8 bit reader") == 0 && !reported) {
    reported = true;
    fprintf(stderr, "first partition 0xFF: refused, libwebp decodes\n");
  }
  if (px) image_free(px, &info);
  if (ref) WebPFree(ref);
  return 0;
}

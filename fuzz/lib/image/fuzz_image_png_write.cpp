// The PNG writer on random sizes, strides, levels and pixels: the file must decode in our decoder,
// without a warning, to the input.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "lib/image/image.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 6) return 0;
  u32 w = 1 + data[0] % 64, h = 1 + data[1] % 32, level = 1 + data[2] % 5, pad = data[3] % 9;
  data += 4;
  size -= 4;
  u32 stride = 4 * w + pad;
  std::vector<u8> px((size_t)stride * h);
  for (size_t i = 0; i < px.size(); i++) px[i] = size ? data[i % size] : 0;
  // Long zero stretches make runs.
  if (size > 1 && data[0] & 1) memset(px.data(), 0, px.size() / 2);
  u64 bound = image_png_encode_bound(w, h);
  std::vector<u8> out(bound);
  std::vector<u8> scratch(bound + 16 * (size_t)w + (1 << 20));
  Arena* arena = arena_init_buffer(scratch.data(), scratch.size(), __FILE__, __LINE__);
  Allocator alloc;
  arena_allocator(&alloc, arena);
  u64 n = image_png_encode(px.data(), w, h, stride, level, out.data(), bound, &alloc);
  if (n == 0 || n > bound) abort();
  ImageInfo info;
  u8* back = image_decode(out.data(), n, nullptr, &info);
  if (!back || info.warning || info.width != w || info.height != h) abort();
  for (u32 y = 0; y < h; y++)
    if (memcmp(back + (size_t)y * w * 4, px.data() + (size_t)y * stride, (size_t)w * 4) != 0) abort();
  image_free(back, &info);
  return 0;
}

// The font index and page checks over arbitrary bytes: an accepted index must be safe to walk.
#include <stdlib.h>
#include <string.h>

#include "engine/font/font.h"
#include "lib/base/base_arena.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Copy into 16-byte aligned memory, as files are read.
  static u8* buffer;
  static size_t capacity;
  if (size > capacity) {
    free(buffer);
    capacity = size;
    buffer = (u8*)aligned_alloc(16, (capacity + 15) & ~(size_t)15);
  }
  if (size) memcpy(buffer, data, size);
  const char* reason = font_cache_check_index(buffer, size, "font_1");
  if (!reason) {
    // Walk what an accepted index promises.
    (void)font_cache_check_kerning(buffer);
  }
  u64 hash = 0;
  if (size >= 8) memcpy(&hash, data, 8);
  (void)font_cache_check_page(buffer, size, hash);
  return 0;
}

// The font index and page checks over arbitrary bytes, and a runtime's cache load with the bytes
// as its index file in a scratch folder: an accepted index must be safe to walk and load.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "engine/font/font.h"
#include "lib/base/base_arena.h"
#include "os/core/os_thread_context.h"
#include "os/system/os_files.h"

static u8* fuzz_font;
static u32 fuzz_font_size;
static char fuzz_dir[256];

static void fuzz_setup(void) {
  static ThreadContext ctx;
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 64ull << 20, 64ull << 10);
  tctx_set_current(&ctx);
  FILE* f = fopen(qx_src("@QX_SOURCE_DIR@" "/tests/data/fonts/QxVar-CFF2.otf"), "rb");
  if (!f) abort();
  fseek(f, 0, SEEK_END);
  fuzz_font_size = (u32)ftell(f);
  fseek(f, 0, SEEK_SET);
  fuzz_font = (u8*)malloc(fuzz_font_size);
  if (fread(fuzz_font, 1, fuzz_font_size, f) != fuzz_font_size) abort();
  fclose(f);
  snprintf(fuzz_dir, sizeof(fuzz_dir), "/tmp/qx_fuzz_font_cache_%d", (int)getpid());
  os_make_dir_all(fuzz_dir);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static u8* buffer;
  static size_t capacity;
  if (!fuzz_font) fuzz_setup();
  // Copy into 16-byte aligned memory, as files are read.
  if (size > capacity) {
    free(buffer);
    capacity = size;
    buffer = (u8*)aligned_alloc(16, (capacity + 15) & ~(size_t)15);
  }
  if (size) memcpy(buffer, data, size);
  const char* reason = font_cache_check_index(buffer, size, "font_1");
  if (!reason) (void)font_cache_check_kerning(buffer);
  u64 hash = 0;
  if (size >= 8) memcpy(&hash, data, 8);
  (void)font_cache_check_page(buffer, size, hash);
  // The load: the bytes are the index of font_1 in the folder.
  char path[300];
  snprintf(path, sizeof(path), "%s/font_1.qxa", fuzz_dir);
  if (os_write_file_atomic(path, data, size, 0) != OS_ATOMIC_WRITTEN) abort();
  UIFontRuntime* rt = font_runtime_create_bytes(fuzz_font, fuzz_font_size, 0, nullptr, fuzz_dir, 1, nullptr);
  if (!rt) abort();
  for (u32 g = 0; g < rt->glyph_count && g < 4; g++) font_runtime_request_glyph(rt, g);
  font_runtime_destroy(rt);
  return 0;
}

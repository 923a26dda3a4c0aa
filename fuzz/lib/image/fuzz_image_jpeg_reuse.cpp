// The JPEG decoder twice over one working memory that is never cleared: the first decode runs on
// memory filled with a pattern, the second on what the first left behind. Both must agree with a
// decode into zeroed memory (the same success, the same message, the same pixels), at each CPU
// level in turn.
#include <stdlib.h>
#include <string.h>

#include "fuzz_image_common.h"

static u8* g_ws;
static u64 g_ws_size;

static bool decode_in(u8* ws, u64 ws_size, const u8* data, size_t size, u32 level, u8* px, const char** err) {
  JpegInfo info;
  u8 state[8192];
  if (jpeg_decoder_size() > sizeof(state) || !jpeg_read_header(data, size, state, &info, err)) return false;
  Arena* arena = arena_init_buffer(ws, ws_size, nullptr, 0);
  Allocator alloc;
  arena_allocator(&alloc, arena);
  bool ok = image_level_ops(level)->jpeg_decode_rgba(data, size, px, &alloc, &info, err);
  arena_destroy(arena);
  return ok;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (!fuzz_image_small_enough(data, size)) return 0;
  u8 state[8192];
  JpegInfo info;
  const char* err = nullptr;
  if (jpeg_decoder_size() > sizeof(state) || !jpeg_read_header(data, size, state, &info, &err)) return 0;
  u64 ws_size = jpeg_working_set_size(&info);
  u64 px_size = (u64)info.width * info.height * 4;
  if (ws_size > g_ws_size) {
    free(g_ws);
    g_ws = (u8*)malloc(ws_size);
    if (!g_ws) abort();
    g_ws_size = ws_size;
    memset(g_ws, 0xA5, ws_size);
  }
  u8* zeroed = (u8*)calloc(ws_size, 1);
  u8* want = (u8*)malloc(px_size ? px_size : 1);
  u8* got = (u8*)malloc(px_size ? px_size : 1);
  if (!zeroed || !want || !got) abort();
  u32 level = (u32)(size % 3);
  const char* want_err = nullptr;
  bool want_ok = decode_in(zeroed, ws_size, data, size, level, want, &want_err);
  for (int pass = 0; pass < 2; pass++) {
    const char* got_err = nullptr;
    bool got_ok = decode_in(g_ws, ws_size, data, size, level, got, &got_err);
    if (got_ok != want_ok) abort();
    if (!got_ok && strcmp(got_err, want_err) != 0) abort();
    if (got_ok && memcmp(got, want, px_size) != 0) abort();
  }
  free(zeroed);
  free(want);
  free(got);
  return 0;
}

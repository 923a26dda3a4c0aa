// The settings reader over any bytes: whatever the file holds, every field stays in its range, the
// key bindings stay a permutation, and the document written afterwards reads back unchanged.
#include "tabletop/tabletop.h"

#include <string.h>

static void check(const TtSettings* s) {
  if (!(s->ui_scale >= 0.75f && s->ui_scale <= 2.0f)) __builtin_trap();
  if (!(s->mouse_sens >= 0.5f && s->mouse_sens <= 2.0f)) __builtin_trap();
  if (!(s->master_vol >= 0 && s->master_vol <= 1) || !(s->sfx_vol >= 0 && s->sfx_vol <= 1)) __builtin_trap();
  if (s->gfx_quality > 2 || s->visual_style > 1 || s->reduced_motion > 1) __builtin_trap();
  u32 seen = 0;
  for (u32 i = 0; i < 26; ++i) seen |= 1u << s->key_bindings[i];
  if (seen != (1u << 26) - 1) __builtin_trap();
  for (u32 i = 0; i < 3; ++i)
    if (s->recent[i] > 10 || s->reversi_casual[i] > 16777215) __builtin_trap();
  if (s->display_name.length > 31 || strlen(s->display_name.text) != s->display_name.length) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > 65536) return 0;
  Arena* arena = ARENA_CREATE(MB(16), 0);
  Allocator alloc;
  arena_allocator(&alloc, arena);
  char* text = (char*)arena_alloc(arena, size + 1, 1, 0);
  memcpy(text, data, size);
  text[size] = 0;
  TtSettings s;
  tt_settings_defaults(&s);
  tt_settings_load(&s, text, &alloc, "fuzz");
  check(&s);
  static char out[TT_SETTINGS_MAX_BYTES], again[TT_SETTINGS_MAX_BYTES];
  u32 n = tt_settings_write_text(&s, out, sizeof out);
  if (n) {
    TtSettings back;
    tt_settings_defaults(&back);
    if (!tt_settings_load(&back, out, &alloc, "fuzz")) __builtin_trap();
    check(&back);
    u32 m = tt_settings_write_text(&back, again, sizeof again);
    // Bookmark values beyond 4 decimals change once when read back; the second writing is stable.
    TtSettings third;
    tt_settings_defaults(&third);
    tt_settings_load(&third, again, &alloc, "fuzz");
    static char last[TT_SETTINGS_MAX_BYTES];
    u32 k = tt_settings_write_text(&third, last, sizeof last);
    if (m != k || memcmp(again, last, m) != 0) __builtin_trap();
  }
  arena_destroy(arena);
  return 0;
}

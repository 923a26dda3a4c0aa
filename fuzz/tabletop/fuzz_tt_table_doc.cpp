// The table document reader on a live world: any bytes are read as a table; whatever loads is
// written, read and written again, and the two texts must be equal (what the game writes it
// reads back unchanged).
#include "fuzz_tt_world.h"

#include "lib/base/base_format.h"

#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > (64u << 10)) return 0;
  TtFuzzWorld* l = tt_fuzz_world();
  Arena* arena = ARENA_CREATE(MB(64), KB(64));
  Allocator alloc;
  arena_allocator(&alloc, arena);
  char* text = (char*)arena_alloc(arena, size + 1, 1, 0);
  memcpy(text, data, size);
  text[size] = 0;
  if (tt_table_read_json(l->w, &l->meshes, &l->pieces, text, (size & 1) != 0)) {
    String first = tt_table_write_json(l->w, &l->pieces, &alloc);
    if (!tt_table_read_json(l->w, &l->meshes, &l->pieces, first.value, true)) __builtin_trap();
    String second = tt_table_write_json(l->w, &l->pieces, &alloc);
    if (first.len != second.len || memcmp(first.value, second.value, first.len) != 0) __builtin_trap();
  }
  arena_destroy(arena);
  tctx_reset_temp();
  return 0;
}

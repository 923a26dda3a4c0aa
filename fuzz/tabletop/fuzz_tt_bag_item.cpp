// The bag item reader over any JSON: every object of the document is read as a bag item, which
// must hold its fields' ranges and read back to itself once written.
#include "tabletop/tabletop.h"

#include "lib/base/base_format.h"

#include <string.h>

static void visit(const TtJsonValue* v, Allocator* alloc, u32 depth) {
  if (depth > TT_JSON_MAX_DEPTH + 1) return;
  if (v->kind == TT_JSON_OBJECT) {
    PieceBagItem item = tt_json_read_saved_piece(v);
    if (item.color > 15 || item.card > 51 || item.origin_id > 9007199254740991ull || item.tags.len > 63) __builtin_trap();
    if (strlen(item.tags.value) != item.tags.len) __builtin_trap();
    StringBuilder sb;
    sb_create(&sb, 256, alloc);
    tt_json_write_saved_piece(&sb, &item);
    TtJsonValue back = tt_json_parse_text(sb.data, alloc);
    PieceBagItem again = tt_json_read_saved_piece(&back);
    if (memcmp(&item, &again, sizeof item) != 0) __builtin_trap();
  }
  if (v->kind == TT_JSON_OBJECT || v->kind == TT_JSON_ARRAY)
    for (u32 i = 0; i < v->count; ++i) visit(&v->items[i], alloc, depth + 1);
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > (256u << 10)) return 0;
  Arena* arena = ARENA_CREATE(MB(32), 0);
  Allocator alloc;
  arena_allocator(&alloc, arena);
  char* text = (char*)arena_alloc(arena, size + 1, 1, 0);
  memcpy(text, data, size);
  text[size] = 0;
  TtJsonValue root = tt_json_parse_text(text, &alloc);
  visit(&root, &alloc, 0);
  arena_destroy(arena);
  return 0;
}

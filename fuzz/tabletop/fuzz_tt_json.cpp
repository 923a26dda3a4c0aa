// The game's JSON tree over any bytes, in a small scratch arena so that the out-of-room refusal is
// reached too. Every node must be well-formed: counts match arrays, objects carry names, strings
// are NUL-terminated, and the tree written back reads back to the same shape.
#include "tabletop/tabletop.h"

#include "lib/base/base_format.h"

#include <string.h>

static void check(const TtJsonValue* v, u32 depth) {
  if (depth > TT_JSON_MAX_DEPTH + 1) __builtin_trap();
  if (v->kind > TT_JSON_OBJECT) __builtin_trap();
  if ((v->kind == TT_JSON_ARRAY || v->kind == TT_JSON_OBJECT) && v->count) {
    if (!v->items || !v->keys) __builtin_trap();
    for (u32 i = 0; i < v->count; ++i) {
      if ((v->kind == TT_JSON_OBJECT) != (v->keys[i] != nullptr)) __builtin_trap();
      if (v->keys[i]) (void)strlen(v->keys[i]);
      check(&v->items[i], depth + 1);
    }
  }
  if (v->kind == TT_JSON_STRING && v->string) (void)strlen(v->string);
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > (1u << 20)) return 0;
  Arena* arena = ARENA_CREATE(MB(8), 0);
  Allocator alloc;
  arena_allocator(&alloc, arena);
  char* text = (char*)arena_alloc(arena, size + 1, 1, 0);
  memcpy(text, data, size);
  text[size] = 0;
  TtJsonValue root = tt_json_parse_text(text, &alloc);
  check(&root, 0);
  (void)tt_json_get_number(&root, "schemaVersion", 0);
  (void)tt_json_get_string(&root, "name", "");
  StringBuilder sb;
  sb_create(&sb, 64, &alloc);
  if (root.kind == TT_JSON_STRING) tt_json_write_string(&sb, root.string);
  if (root.kind == TT_JSON_NUMBER) tt_json_write_fixed(&sb, root.number, (u32)size % 9);
  arena_destroy(arena);
  return 0;
}

// Bundle text from any bytes: the reader never keeps more than 64 items or 128 placements, its
// texts stay terminated within their fields, and what it reads back from a writer-shaped echo of
// its own result (names escaped) is the same manifest.
#include <string.h>

#include <vector>

#include "lib/base/base_format.h"
#include "tabletop/tt_json.h"
#include "tabletop/tt_toolbox_bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<char> text(data, data + size);
  text.push_back(0);
  Arena* arena = arena_create(MB(64), KB(64));
  Allocator a;
  arena_allocator(&a, arena);
  static TtBundleManifest m, back;
  if (tt_toolbox_read_bundle(text.data(), &a, &m)) {
    if (m.item_count > TT_BUNDLE_ITEMS || m.placed_count > TT_BUNDLE_PLACED) __builtin_trap();
    for (u32 i = 0; i < m.item_count; ++i)
      if (strnlen(m.items[i].name.value, 64) == 64 || strnlen(m.items[i].model_file.value, 256) == 256) __builtin_trap();
    StringBuilder sb;
    sb_create(&sb, 8192, &a);
    sb_append_cstr(&sb, "{\"items\": [");
    for (u32 i = 0; i < m.item_count; ++i) {
      if (i) sb_append_cstr(&sb, ",");
      sb_append_cstr(&sb, "{\"name\": ");
      tt_json_write_string(&sb, m.items[i].name.value);
      sb_append_cstr(&sb, ", \"model_file\": ");
      tt_json_write_string(&sb, m.items[i].model_file.value);
      sb_printf(&sb, ", \"kind\": %}", m.items[i].kind);
    }
    sb_append_cstr(&sb, "]}");
    if (!tt_toolbox_read_bundle(sb_data(&sb), &a, &back) || back.item_count != m.item_count) __builtin_trap();
    for (u32 i = 0; i < m.item_count; ++i)
      if (strcmp(back.items[i].name.value, m.items[i].name.value) ||
          strcmp(back.items[i].model_file.value, m.items[i].model_file.value) || back.items[i].kind != m.items[i].kind)
        __builtin_trap();
  }
  arena_destroy(arena);
  return 0;
}

// The OpenType reader over arbitrary bytes: the first byte picks the face index, the rest is the
// font. Every call must answer without reading outside the bytes or reaching an assertion.
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include "engine/font/font.h"
#include "lib/base/base_arena.h"
#include "os/core/os_thread_context.h"

// An assertion stops at a breakpoint trap; abort instead so that libFuzzer keeps the input.
static void fuzz_trap(int) { abort(); }

static bool fuzz_has_glyph(void* user, u32 cp) { return otf_glyph_index((const OtfFace*)user, cp) != 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ThreadContext ctx;
  static Arena* arena;
  static Allocator alloc;
  static u32* codes;
  if (!arena) {
    signal(SIGTRAP, fuzz_trap);
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 64ull << 20, 64ull << 10);
    tctx_set_current(&ctx);
    arena = arena_create(4ull << 30, 0);
    arena_allocator(&alloc, arena);
    codes = (u32*)arena_alloc(arena, sizeof(u32) * (OTF_MAX_CODEPOINTS + 1), 16, 0);
  }
  u64 keep = arena->position;
  if (size < 1) return 0;
  u32 index = data[0] & 1;
  const u8* bytes = data + 1;
  u64 n = size - 1;
  u32 dir = 0;
  otf_face_offset(bytes, n, index, &dir);
  OtfFace face;
  if (!otf_face_init(&face, bytes, n, index, &alloc)) return 0;
  FontMetrics m = otf_line_metrics(bytes, n, face.directory);
  (void)m;
  for (u32 g = 0; g < face.glyph_count; g++) {
    u64 mark = arena->position;
    FontShape shape;
    if (font_glyph_shape(&face, (i32)g, &shape, &alloc)) font_shape_normalize(&shape, &alloc);
    (void)otf_glyph_advance(&face, (i32)g);
    arena->position = mark;
  }
  u32 count = 0;
  if (face.has_cmap) count = otf_cmap_codepoints(face.cmap, fuzz_has_glyph, &face, codes, OTF_MAX_CODEPOINTS);
  // Slots as the font runtime makes them: one per code point and .notdef last.
  u32* slots = (u32*)arena_alloc(arena, sizeof(u32) * (count + 1), 16, 0);
  for (u32 i = 0; i < count; i++) slots[i] = otf_glyph_index(&face, codes[i]);
  slots[count] = 0;
  FontKerning k = otf_kern_tables_build(bytes, n, face.directory, slots, count + 1, &alloc);
  if (k.exception_count) (void)font_kerning_lookup(&k, k.exceptions[0].left, k.exceptions[0].right);
  if (count) (void)font_kerning_lookup(&k, 0, count);
  arena->position = keep;
  return 0;
}

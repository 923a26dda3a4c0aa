// The scaled image copy that composes user images (custom decks, the terrain atlas) over any
// placement, size and image: the destination sits between guard bytes that must stay untouched,
// and every written pixel must come from the image.
#include "tabletop/meshes/tt_meshes.h"

#include <stdlib.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size < 16) return 0;
  u32 dst_w = 1 + data[0] % 64, dst_h = 1 + data[1] % 64;
  u32 x, y;
  memcpy(&x, data + 2, 4);
  memcpy(&y, data + 6, 4);
  // Small placements most of the time, the full range now and then.
  if (!(data[14] & 1)) {
    x %= 96;
    y %= 96;
  }
  u32 w = data[10] % 200, h = data[11] % 200;
  u32 iw = data[12] % 32, ih = data[13] % 32;
  const u8* image = data + 16;
  size_t image_bytes = (size - 16) / 4 * 4;
  if ((u64)iw * ih * 4 > image_bytes) {
    iw = image_bytes ? 1 : 0;
    ih = image_bytes ? (u32)(image_bytes / 4) : 0;
  }
  const u32 guard = 256;
  size_t dst_bytes = (size_t)dst_w * dst_h * 4;
  u8* block = (u8*)malloc(dst_bytes + 2 * guard);
  memset(block, 0xA5, dst_bytes + 2 * guard);
  u8* dst = block + guard;
  memset(dst, 0, dst_bytes);
  tt_canvas_blit_scaled(dst, dst_w, dst_h, x, y, w, h, iw ? image : nullptr, iw, ih);
  for (u32 g = 0; g < guard; ++g)
    if (block[g] != 0xA5 || dst[dst_bytes + g] != 0xA5) __builtin_trap();
  // Painting text and labels into the same small canvas stays inside it too.
  TtCanvas c = {dst, (i32)dst_w, (i32)dst_h};
  char text[9];
  size_t n = size - 16 < 8 ? size - 16 : 8;
  memcpy(text, data + 16, n);
  text[n] = 0;
  f32 fx = (f32)(i8)data[2], fy = (f32)(i8)data[3];
  tt_canvas_stroke_text(&c, text, fx, fy, (f32)(data[4] % 40), (f32)(data[5] % 6), data[6] & 1, TtColor{1, 0, 0, 1});
  tt_canvas_stroke_text_centered(&c, text, fx, fy, (f32)(data[4] % 40), 2, (f32)data[7] * 0.1f, TtColor{0, 1, 0, 1});
  tt_canvas_draw_label(&c, text, fx, fy, (f32)(data[8] % 5), TtColor{0, 0, 1, 1});
  for (u32 g = 0; g < guard; ++g)
    if (block[g] != 0xA5 || dst[dst_bytes + g] != 0xA5) __builtin_trap();
  free(block);
  return 0;
}

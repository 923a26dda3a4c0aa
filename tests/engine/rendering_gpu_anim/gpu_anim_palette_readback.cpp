// The renderer side of the evaluation tests (kept apart: the animation records and the renderer
// name some of the same types): the bone palette entries this frame's half holds.
#include <string.h>

#include "engine/rendering/renderer_internal.h"

void gpu_anim_test_palette(RendererState* r, u32 offset, u32 count, f32* out) {
  const u32 h = renderer_palette_double_buffered(r) ? (u32)(r->frame_counter & 1) * (u32)r->plan.palette_slots : 0;
  const f32* base = (const f32*)gpu_stream_buffer_ptr(&r->bone_palette);
  memcpy(out, base + 12ull * (offset + h), 48ull * count);
}

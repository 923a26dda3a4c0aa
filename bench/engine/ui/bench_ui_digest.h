// The part of a frame's digest the UI benchmarks share: a change to the layout or the walk that
// keeps every output prints the same digest.
#pragma once

#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_internal.h"
#include "lib/algo/algo_random.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// The frame's render commands (pointers reduced to whether they are set, a text's bytes hashed in
// place of its pointers) and the walk's quads, ranges and batches (the same; a batch's fields, not
// its tail padding), hashed on from h.
inline u64 bench_ui_frame_digest(UISystem* ui, u64 h) {
  UIRenderCommandArray cmds = ui_render_commands(ui);
  for (i32 i = 0; i < cmds.length; i++) {
    UIRenderCommand c;
    memcpy(&c, &cmds.items[i], sizeof c);  // every byte as the list holds it
    c.user_data = (void*)(uintptr_t)(c.user_data != nullptr);
    if (c.command_type == UI_RENDER_COMMAND_IMAGE || c.command_type == UI_RENDER_COMMAND_CUSTOM)
      c.data.image.data = (void*)(uintptr_t)(c.data.image.data != nullptr);
    if (c.command_type == UI_RENDER_COMMAND_TEXT) {
      if (c.data.text.chars && c.data.text.length > 0) h = wyhash(c.data.text.chars, (u64)c.data.text.length, h);
      c.data.text.chars = (const char*)(uintptr_t)(c.data.text.chars != nullptr);
      c.data.text.base_chars = (const char*)(uintptr_t)(c.data.text.base_chars != nullptr);
    }
    h = wyhash(&c, sizeof(c), h);
  }
  const UIWalkResult* r = ui_walk_result(ui);
  h = wyhash(r->quads, (u64)r->quad_count * sizeof(UIQuadInstance), h);
  h = wyhash(r->ranges, (u64)r->range_count * sizeof(UIDrawRange), h);
  for (u32 i = 0; i < r->batch_count; i++) {
    UIDrawBatch b;
    memcpy(&b, &r->batches[i], sizeof b);
    b.extra = (void*)(uintptr_t)(b.extra != nullptr);
    h = wyhash(&b, offsetof(UIDrawBatch, job) + sizeof(b.job), h);
  }
  return h;
}

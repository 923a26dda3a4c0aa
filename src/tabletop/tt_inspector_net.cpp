// Received inspector edits and table styles: found by table id, checked field by field and applied
// with the same piece operations as a local edit.
#include "tabletop/tt_inspector_net.h"

#include "tabletop/tabletop.h"
#include "tabletop/tt_inspector.h"

#include <math.h>
#include <string.h>

namespace {

const f32 kSizes[4][2] = {{1.2f, 0.8f}, {1.8f, 1.2f}, {2.4f, 1.5f}, {3.0f, 1.8f}};

// The bytes before the first NUL, at most `capacity` - 1.
u32 text_length(const char* bytes, u32 capacity) {
  u32 n = 0;
  while (n < capacity - 1 && bytes[n]) ++n;
  return n;
}

}  // namespace

bool tt_inspector_apply_rpc(EcsWorld* world, RendererState* renderer, EcsQuery* pieces, const TtNetInspectRpc* m) {
  if (!world || !pieces || !m) return false;
  u64 id = (u64)m->piece_id_lo | ((u64)m->piece_id_hi << 32);
  u64 e = tt_inspector_find_piece(world, pieces, id);
  if (!e || !ecs_is_alive(world, e)) return false;
  u64 piece_id = tt_table_piece_id(world);
  TablePiece* p = (TablePiece*)ecs_get(world, e, piece_id);
  if (!p) return false;
  ecs_modified(world, e, piece_id);
  v3 pos = m->pos;
  tt_piece_set_pose(world, e, &pos, m->rot);
  p = (TablePiece*)ecs_get(world, e, piece_id);
  f32 current = p->user_scale > 0 ? p->user_scale : 1.0f;
  if (m->scale >= 0.25f && m->scale <= 4.0f && fabsf(m->scale - current) > 0.001f) tt_piece_set_scale(world, e, m->scale);
  tt_piece_set_locked(world, e, (m->flags & TT_INSPECT_LOCKED) != 0);
  p = (TablePiece*)ecs_get(world, e, piece_id);
  p->face_up = (m->flags & TT_INSPECT_FACE_UP) ? 1 : 0;
  tt_piece_set_color(world, renderer, e, m->tint_rgba);
  if (m->flags & TT_INSPECT_HAS_VALUE) {
    u64 counter_id = tt_counter_piece_id(world), die_id = tt_die_piece_id(world);
    if (CounterPiece* c = (CounterPiece*)ecs_get(world, e, counter_id)) {
      c->value = m->state_val;
      ecs_modified(world, e, counter_id);
    }
    if (DiePiece* d = (DiePiece*)ecs_get(world, e, die_id)) {
      if (m->state_val > 0 && (u32)m->state_val <= d->sides) d->value = (u32)m->state_val;
      ecs_modified(world, e, die_id);
    }
  }
  tt_inspector_edit_text(world, e, TT_INSPECT_NAME, m->label_bytes, text_length(m->label_bytes, sizeof(m->label_bytes)));
  tt_inspector_edit_text(world, e, TT_INSPECT_TAGS, m->tags_bytes, text_length(m->tags_bytes, sizeof(m->tags_bytes)));
  tt_inspector_edit_text(world, e, TT_INSPECT_NOTES, m->notes_bytes, text_length(m->notes_bytes, sizeof(m->notes_bytes)));
  TtInspectorState* s = tt_inspector_state(world);
  if (s && s->selected == e) tt_inspector_load_texts(s, world, e);
  return true;
}

void tt_inspector_table_style_from_rpc(TableStyle* style, const TtNetTableCustomRpc* m) {
  style->shape = m->shape % 5;
  style->size = m->size_preset & 3u;
  style->width = kSizes[style->size][0];
  style->depth = kSizes[style->size][1];
  style->frame = m->frame_mat & 7u;
  style->surface = m->surface_mat & 7u;
  style->room = m->room_preset % 6;
  style->no_rim = m->no_rim ? 1 : 0;
}

void tt_inspector_table_style_to_rpc(const TableStyle* style, TtNetTableCustomRpc* out) {
  memset(out, 0, sizeof(*out));
  out->shape = style->shape;
  out->size_preset = style->size;
  out->frame_mat = style->frame;
  out->surface_mat = style->surface;
  out->room_preset = style->room;
  out->no_rim = style->no_rim ? 1 : 0;
}

void tt_inspector_apply_table_rpc(EcsWorld* world, TtMeshes* meshes, const TtNetTableCustomRpc* m) {
  TableStyle* style = tt_table_style(world);
  if (!style || !meshes) return;
  tt_inspector_table_style_from_rpc(style, m);
  tt_table_build(world, meshes, style, 1);
}

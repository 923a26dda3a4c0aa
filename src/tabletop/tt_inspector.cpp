// The inspector's state, the per-frame choice of the inspected piece, the commit of an edit, the
// capture of a piece into its edit message, the loading of the text fields and the piece pose.
#include "tabletop/tt_inspector.h"
#include "tabletop/tt_inspector_net.h"

#include "tabletop/tabletop.h"

#include "engine/input/input_snapshot.h"
#include "engine/ui/ui_pointer.h"

#include <string.h>

namespace {

u64 comp(EcsWorld* w, u32 size, u32 align, const char* name) { return ecs_component_register(w, size, align, name); }
#define COMP(w, T) comp(w, sizeof(T), alignof(T), #T)

struct InspectorCache {
  EcsWorld* world;
  u64 version;
  TtInspectorState* state;
};
InspectorCache g_cache;

const TablePiece* live_piece(EcsWorld* world, u64 entity) {
  if (entity == 0 || !ecs_is_alive(world, entity)) return nullptr;
  return (const TablePiece*)ecs_get(world, entity, tt_table_piece_id(world));
}

bool key_pressed(const InputSnapshot* in, u32 key) { return in && in->keys[key].pressed != 0; }

// The piece under the pointer (the interaction's hover), when it is alive.
u64 hovered_piece(EcsWorld* world) {
  const TableGrab* grab = tt_table_grab(world);
  return grab->hover && ecs_is_alive(world, grab->hover) ? grab->hover : 0;
}

void copy_text(char* out, u32 capacity, const char* text, u32 length) {
  u32 n = length < capacity - 1 ? length : capacity - 1;
  memcpy(out, text, n);
}

}  // namespace

// ---- state ------------------------------------------------------------------------------------------

TtInspectorState* tt_inspector_state(EcsWorld* world) {
  if (!world) return nullptr;
  u64 version = ecs_resource_version(world);
  if (g_cache.world == world && g_cache.version == version) return g_cache.state;
  u32 index = ecs_resource_find(world, "TtInspectorState");
  TtInspectorState* state = index ? (TtInspectorState*)ecs_resource_get(world, index) : nullptr;
  g_cache = InspectorCache{world, version, state};
  return state;
}

TtInspectorState* tt_inspector_init(EcsWorld* world) {
  TtInspectorState* existing = tt_inspector_state(world);
  if (existing) return existing;
  Arena* arena = arena_create_loc(TT_INSPECTOR_ARENA_RESERVE, TT_INSPECTOR_ARENA_COMMIT, __FILE__, __LINE__);
  arena_set_name(arena, "inspector");
  TtInspectorState* s = (TtInspectorState*)arena_alloc(arena, sizeof(TtInspectorState), 16, 1);
  s->arena = arena;
  arena_allocator(&s->allocator, arena);
  ui_text_field_init(&s->name_field, &s->allocator, TT_INSPECTOR_NAME_CAPACITY);
  ui_text_field_init(&s->tags_field, &s->allocator, TT_INSPECTOR_TAGS_CAPACITY);
  ui_text_field_init(&s->notes_field, &s->allocator, TT_INSPECTOR_NOTES_CAPACITY);
  u32 index = ecs_resource_find(world, "TtInspectorState");
  if (!index) index = ecs_resource_declare(world, "TtInspectorState");
  ecs_resource_set(world, index, s);
  // Binding a declared resource need not change the resources' version: the cache learns it here.
  g_cache = InspectorCache{world, ecs_resource_version(world), s};
  return s;
}

void tt_inspector_release(EcsWorld* world) {
  TtInspectorState* s = tt_inspector_state(world);
  if (!s) return;
  ecs_resource_set(world, ecs_resource_find(world, "TtInspectorState"), nullptr);
  g_cache = InspectorCache{};
  arena_destroy(s->arena);
}

// ---- texts, capture and commit -------------------------------------------------------------------

void tt_inspector_load_texts(TtInspectorState* state, EcsWorld* world, u64 entity) {
  const TablePiece* p = live_piece(world, entity);
  if (!state || !p) return;
  ui_text_field_set_text(&state->name_field, p->label.value, p->label.len < 32 ? p->label.len : 31);
  ui_text_field_set_text(&state->tags_field, p->card_tags.value, p->card_tags.len < 64 ? p->card_tags.len : 63);
  ui_text_field_set_text(&state->notes_field, p->notes.value, p->notes.len < 128 ? p->notes.len : 127);
  state->texts_entity = entity;
}

u64 tt_inspector_find_piece(EcsWorld* world, EcsQuery* pieces, u64 id) {
  EcsQuery own;
  if (!pieces) {
    const EcsTerm terms[1] = {EcsIn(TablePiece)};
    memset(&own, 0, sizeof(own));
    ecs_query_init(&own, world, terms, 1);
    pieces = &own;
  }
  u64 piece_id = tt_table_piece_id(world);
  EcsIter it;
  ecs_query_iter(&it, pieces);
  while (ecs_iter_next(&it))
    for (i32 i = 0; i < it.count; ++i) {
      const TablePiece* p = (const TablePiece*)ecs_get(world, it.entities[i], piece_id);
      if (p && p->piece_id == id) return it.entities[i];
    }
  return 0;
}

void tt_inspector_capture(EcsWorld* world, u64 entity, TtNetInspectRpc* out) {
  memset(out, 0, sizeof(*out));
  const TablePiece* p = live_piece(world, entity);
  const WorldTransform* t = p ? (const WorldTransform*)ecs_get(world, entity, COMP(world, WorldTransform)) : nullptr;
  if (!p || !t) return;
  out->piece_id_lo = (u32)p->piece_id;
  out->piece_id_hi = (u32)(p->piece_id >> 32);
  out->pos = t->position;
  out->rot = t->rotation;
  out->scale = p->user_scale > 0 ? p->user_scale : 1.0f;
  out->tint_rgba = p->tint_rgba;
  out->flags = (p->locked ? TT_INSPECT_LOCKED : 0u) | (p->face_up ? TT_INSPECT_FACE_UP : 0u);
  const CounterPiece* counter = (const CounterPiece*)ecs_get(world, entity, tt_counter_piece_id(world));
  const DiePiece* die = counter ? nullptr : (const DiePiece*)ecs_get(world, entity, tt_die_piece_id(world));
  if (counter) {
    out->flags |= TT_INSPECT_HAS_VALUE;
    out->state_val = counter->value;
  } else if (die) {
    out->flags |= TT_INSPECT_HAS_VALUE;
    out->state_val = (i32)die->value;
  }
  copy_text(out->label_bytes, sizeof(out->label_bytes), p->label.value, p->label.len);
  copy_text(out->tags_bytes, sizeof(out->tags_bytes), p->card_tags.value, p->card_tags.len);
  copy_text(out->notes_bytes, sizeof(out->notes_bytes), p->notes.value, p->notes.len);
}

void tt_inspector_commit(TtInspectorState* state, EcsWorld* world, EcsQuery* history_pieces) {
  if (!state || !live_piece(world, state->selected)) return;
  if (history_pieces) tt_history_push(world, history_pieces);
  tt_inspector_capture(world, state->selected, &state->edit_out);
  state->edit_pending = 1;
}

// ---- pose ----------------------------------------------------------------------------------------

void tt_piece_set_pose(EcsWorld* world, u64 entity, v3* position, quat rotation) {
  v3 p = *position;
  p.x = p.x < -4.0f ? -4.0f : (p.x > 4.0f ? 4.0f : p.x);
  p.y = p.y < -0.092f ? -0.092f : (p.y > 3.0f ? 3.0f : p.y);
  p.z = p.z < -4.0f ? -4.0f : (p.z > 4.0f ? 4.0f : p.z);
  // A non-finite coordinate lands at the clamp's lower end rather than spreading NaN.
  if (!(p.x == p.x)) p.x = -4.0f;
  if (!(p.y == p.y)) p.y = -0.092f;
  if (!(p.z == p.z)) p.z = -4.0f;
  *position = p;
  quat r = quat_finite(rotation) ? quat_normalize(rotation) : quat{0, 0, 0, 0};
  if (quat_is_zero(r)) r = quat_identity();
  if (entity == 0 || !ecs_is_alive(world, entity)) return;
  u64 wt_id = COMP(world, WorldTransform), piece_id = tt_table_piece_id(world);
  WorldTransform* t = (WorldTransform*)ecs_get(world, entity, wt_id);
  TablePiece* piece = (TablePiece*)ecs_get(world, entity, piece_id);
  if (!t || !piece) return;
  t->position = p;
  t->rotation = r;
  piece->fly_to = p;
  piece->fly_rot = r;
  piece->flying = 0;
  ecs_modified(world, entity, wt_id);
  ecs_modified(world, entity, piece_id);
  u64 cb_id = COMP(world, ColliderBody), rb_id = COMP(world, RigidBody);
  if (ColliderBody* cb = (ColliderBody*)ecs_get(world, entity, cb_id)) {
    cb->pos = p;
    cb->rot = r;
    ecs_modified(world, entity, cb_id);
  }
  if (RigidBody* rb = (RigidBody*)ecs_get(world, entity, rb_id)) {
    rb->velocity.linear = v3{0, 0, 0};
    rb->velocity.angular = v3{0, 0, 0};
    ecs_modified(world, entity, rb_id);
  }
}

// ---- the frame -----------------------------------------------------------------------------------

void tt_inspector_update(EcsWorld* world, const TtInspectorFrame* frame) {
  TtInspectorState* s = tt_inspector_state(world);
  if (!s) return;
  const InputSnapshot* in = frame->input;
  s->history_pieces = frame->history_pieces;
  bool over_ui = frame->ui ? (in && ui_hit_test(frame->ui, UIVec2{in->pointer_x, in->pointer_y})) : frame->over_ui != 0;
  bool typing = frame->ui ? ui_text_input_active(frame->ui) : frame->typing != 0;

  // 1. A dead piece leaves the inspector.
  if (s->selected && !ecs_is_alive(world, s->selected)) {
    s->selected = 0;
    s->drag_handle = 0;
  }
  // 2. The held piece, else the first selected one, becomes the inspected one (not during a drag).
  if (!s->drag_handle) {
    const TableGrab* grab = tt_table_grab(world);
    const TableSelection* sel = tt_table_selection(world);
    if (grab->held && ecs_is_alive(world, grab->held)) {
      s->selected = grab->held;
    } else if (sel->count > 0 && ecs_is_alive(world, sel->ids[0])) {
      s->selected = sel->ids[0];
    }
  }
  // 3. The keys, unless a text field has the keyboard.
  if (!typing) {
    if (key_pressed(in, QX_KEY_A + 8)) {
      s->panel_open = s->panel_open ? 0 : 1;
      if (s->panel_open && !s->selected) s->selected = hovered_piece(world);
    }
    if (key_pressed(in, QX_KEY_A + 6)) {
      s->gizmo_mode = (s->gizmo_mode + 1) % 4;
      if (s->gizmo_mode != TT_GIZMO_OFF && !s->selected) s->selected = hovered_piece(world);
    }
    // Escape puts the piece back where the drag began, so this table and every other agree.
    if (key_pressed(in, QX_KEY_ESCAPE) && s->drag_handle) tt_gizmo_cancel_drag(s, world);
  }
  // 4. The text fields follow the inspected piece.
  if (s->selected && s->selected != s->texts_entity && live_piece(world, s->selected))
    tt_inspector_load_texts(s, world, s->selected);
  // 5. A click on a piece (not on a handle under the pointer last frame) selects it.
  bool clicked = in && in->keys[QX_KEY_MOUSE_LEFT].pressed;
  if (!over_ui && !s->drag_handle && clicked && s->hover_handle == 0 &&
      (s->panel_open || s->gizmo_mode != TT_GIZMO_OFF)) {
    u64 hover = hovered_piece(world);
    if (hover) {
      s->selected = hover;
      if (s->selected != s->texts_entity) tt_inspector_load_texts(s, world, s->selected);
    }
  }
  // A table style changed this frame is taken now, before a guest's copy of the host's table can
  // put the style back.
  tt_inspector_take_table_style(world);
  // 6, 7. The gizmo of the inspected piece.
  s->hover_handle = 0;
  bool has_pose = s->selected && live_piece(world, s->selected) &&
                  ecs_get(world, s->selected, COMP(world, WorldTransform)) != nullptr;
  if (has_pose && s->gizmo_mode != TT_GIZMO_OFF) {
    tt_gizmo_step(s, world, frame, over_ui);
  } else if (s->drag_handle) {
    // The mode went Off mid-drag: the piece goes back as with Escape (a dead piece simply ends it).
    if (has_pose) tt_gizmo_cancel_drag(s, world);
    s->drag_handle = 0;
    s->drag_changed = 0;
  }
}

// Which carried pieces snap to the grid, and the placement of hex terrain tiles: the cell, the
// 60-degree yaw, the height of the stack underneath (every hex of a multi-hex tile counts), the
// height steps of the tile's layer, and the exact drop with the stack lifted along.
#include "tabletop/tabletop.h"

#include "engine/ecs/transform/ecs_transform.h"
#include "engine/physics_collision/physics_collider.h"
#include "os/core/os_thread_context.h"

#include <math.h>

namespace {

u64 comp(EcsWorld* w, u64 size, u64 align, const char* name) { return ecs_component_register(w, size, align, name); }
// Size, alignment and name are all taken from the one type, so the registration cannot disagree
// with the struct it stands for.
#define COMP(w, T) comp(w, sizeof(T), alignof(T), #T)

// Half extents are measured from the table origin and the edges count as inside; a NaN coordinate
// fails the comparison and counts as outside.
bool inside_grid(const TableGrid* g, f32 x, f32 z) { return fabsf(x) <= g->half_x && fabsf(z) <= g->half_z; }

// Rotation about +Y by an angle in radians, built from the half angle: for 60 degrees y is 0.5 and
// w about 0.866.
quat yaw_quat(f32 a) { return quat{0, sinf(a * 0.5f), 0, cosf(a * 0.5f)}; }

}  // namespace

// Mode 0 turns snapping off even while the snap flag is set. Terrain is decided separately by
// tt_terrain_places_piece, which does not look at the mode.
bool tt_grid_snaps_piece(const TableGrid* g, const TablePiece* p) {
  if (!g->snap || g->mode == 0 || !p) return false;
  u32 k = p->kind;
  return k == PIECE_KIND_CARD || k == PIECE_KIND_MINI || k == PIECE_KIND_TOKEN || k == PIECE_KIND_CHIP ||
         k == PIECE_KIND_COUNTER;
}

bool tt_terrain_places_piece(const TableGrid* g, const TablePiece* p) {
  return p && p->is_terrain && (g->terrain_snap || g->snap);
}

// Works in two passes over one gathered list of stacks: the tile's origin picks the cell and yaw,
// then each child hex is probed at its turned position for a higher stack. Nothing in the world is
// moved here; tt_terrain_drop applies the result.
TtTerrainTarget tt_terrain_target(EcsWorld* w, EcsQuery* pieces, u64 tile, v3 point, f32 yaw) {
  const TableGrid* g = tt_table_grid(w);
  const TableGrab* grab = tt_table_grab(w);
  f32 r = g->hex_radius > 0.005f ? g->hex_radius : 0.04388f;
  bool pointy = g->hex_pointy != 0;
  u32 piece_count = 0;
  EcsIter it;
  ecs_query_iter(&it, pieces);
  while (ecs_iter_next(&it)) piece_count += (u32)it.count;
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  // Room for 24 hexes per piece; the extra one keeps the request above zero when the query is
  // empty. Ten pieces give 241 entries.
  u32 cap = piece_count * 24 + 1;
  TtHexStack* cells = (TtHexStack*)arena_alloc(scope.arena, sizeof(TtHexStack) * cap, alignof(TtHexStack), 0);
  u32 n = tt_hex_gather_stacks(w, pieces, g, tile, grab, cells, cap);
  TtHexSnap s = tt_hex_snap(point, yaw * 57.295776f, r, pointy, cells, n);
  f32 t = s.top;
  const TablePiece* p = (const TablePiece*)ecs_get(w, tile, tt_table_piece_id(w));
  const ColliderBody* cb = (const ColliderBody*)ecs_get(w, tile, COMP(w, ColliderBody));
  // A tile without a compound collider has no child hexes to probe and keeps the top found under
  // its origin.
  if (cb && cb->collider.type == ColliderType_Compound && cb->collider.compound.compound) {
    const PhysCompound* c = cb->collider.compound.compound;
    f32 scale = cb->collider.compound.scale > 0 ? cb->collider.compound.scale : 1.0f;
    f32 th = s.yaw_deg * 0.017453292f + (p ? p->terrain_yaw_offset : 0.0f);
    f32 ct = cosf(th), st = sinf(th);
    for (u32 i = 0; i < c->child_count; ++i) {
      v3 l = v3_scale(c->children[i].position, scale);
      // Turns the child's offset about Y in the same sense as yaw_quat: at 90 degrees an offset of
      // (1, 0) in x and z becomes (0, -1).
      v3 q = {s.x + l.x * ct + l.z * st, 0.0f, s.z - l.x * st + l.z * ct};
      f32 top = tt_hex_snap(q, 0.0f, r, pointy, cells, n).top;
      // The highest stack wins, so the tile rests on top of what lies under its hexes instead of
      // sinking into one of them.
      if (top > t) t = top;
    }
  }
  temp_scope_end(&scope);
  TtTerrainTarget out = {};
  out.x = s.x;
  out.z = s.z;
  bool in = inside_grid(g, s.x, s.z);
  out.resting = in ? 0.008f : 0.0f;
  out.preview = in ? 0.01f : 0.002f;
  i32 layer = p ? p->terrain_layer : 0;
  // Heights are rounded to whole layer steps so that small errors do not add up in a stack: 0.02
  // becomes 3 steps of 0.0063, or 0.0189, on layer 1, and 2 steps of 0.0126, or 0.0252, on layer
  // 0. Other layers keep the measured height.
  if (layer == 1 && t > 0) t = roundf(t * 158.73016f) * 0.0063f;
  else if (layer == 0 && t > 0) t = roundf(t * 79.36508f) * 0.0126f;
  out.stack = t;
  out.yaw_deg = s.yaw_deg;
  return out;
}

void tt_terrain_drop(EcsWorld* w, u64 tile, const TtTerrainTarget* target, quat rotation) {
  u64 wt_id = COMP(w, WorldTransform), cb_id = COMP(w, ColliderBody), piece_id = tt_table_piece_id(w);
  TableGrab* grab = tt_table_grab(w);
  const TablePiece* p = (const TablePiece*)ecs_get(w, tile, piece_id);
  WorldTransform* t = (WorldTransform*)ecs_get(w, tile, wt_id);
  // A piece whose origin is at its centre is raised by half its height: stack 0.0252, resting gap
  // 0.008 and half height 0.0063 put the origin at 0.0395.
  v3 pos = {target->x, target->stack + target->resting + (p && p->origin_at_base ? 0.0f : (p ? p->half_height : 0.0f)),
            target->z};
  if (t) {
    t->position = pos;
    t->rotation = rotation;
    ecs_modified(w, tile, wt_id);
  }
  ColliderBody* cb = (ColliderBody*)ecs_get(w, tile, cb_id);
  // The collider gets the same pose as the transform, so the physics shape and the visible tile
  // stay together.
  if (cb) {
    cb->pos = pos;
    cb->rot = rotation;
    ecs_modified(w, tile, cb_id);
  }
  tt_piece_set_locked(w, tile, true);
  // Rider offsets belong to the yaw at lifting, so they are turned by the difference alone: a
  // target of 60 degrees, 1.047 radians, and a lifted yaw of 0.5 turn them by 0.547.
  quat turn = yaw_quat(target->yaw_deg * 0.017453292f - grab->lifted_yaw);
  for (u32 i = 0; i < grab->rider_count; ++i) {
    u64 e = grab->riders[i];
    // A rider can have been destroyed while the stack was carried.
    if (!ecs_is_alive(w, e)) continue;
    v3 at = v3_add(pos, quat_rotate(turn, grab->rider_offsets[i]));
    WorldTransform* rt = (WorldTransform*)ecs_get(w, e, wt_id);
    if (rt) {
      rt->position = at;
      ecs_modified(w, e, wt_id);
    }
    ColliderBody* rc = (ColliderBody*)ecs_get(w, e, cb_id);
    if (rc) {
      rc->pos = at;
      ecs_modified(w, e, cb_id);
    }
    const TablePiece* rp = (const TablePiece*)ecs_get(w, e, piece_id);
    // Riding terrain is locked again like the tile below it; other riders are left unlocked so
    // that they can be picked up.
    tt_piece_set_locked(w, e, rp && rp->is_terrain);
  }
  // Emptying the list keeps a later drop from moving these riders again.
  grab->rider_count = 0;
  tt_audio_play_cue_at(w, TT_SFX_PAWN_WOOD, pos, 0.72f, 0.96f);
}

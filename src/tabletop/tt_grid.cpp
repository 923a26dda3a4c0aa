// Grid and hex snapping, terrain stacks and riders, and the operations on one piece (scale, lock,
// state, placement, finish, copy, flat-piece damping, chess squares).
#include "tabletop/tabletop.h"
#include "tabletop/tt_inspector.h"

#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/rendering/renderer_instance.h"
#include "engine/rendering/renderer_material.h"

#include "lib/base/base_format.h"

#include <math.h>
#include <string.h>

namespace {

// Works out where pieces rest and applies changes to a single piece. Square and hex snapping turn
// a table position into a cell center, and the hex stack list adds the height already built on
// that cell. When a pile is lifted, the riders are found by walking up from piece to piece, using
// the same bottom and thickness as the stacks. The piece operations keep TablePiece,
// WorldTransform, ColliderBody and RigidBody in step: they write the fields, mark the components
// modified and, where the pose or size changes, wake the body.
u64 comp(EcsWorld* w, u32 size, u32 align, const char* name) { return ecs_component_register(w, size, align, name); }
#define COMP(w, T) comp(w, sizeof(T), alignof(T), #T)

// Written so that NaN, like a tiny or negative size, gives the default.
f32 hex_size_or_default(f32 s) { return s > 0.005f ? s : 0.04388f; }

// Rounds three cube coordinates and mends the one with the largest error.
void cube_round(f32 fa, f32 fb, f32 fc, i32* a, i32* b) {
  // Cube coordinates must add up to 0, which rounding each one alone can break, so the one with
  // the largest error is derived from the others. For (0.4, 0.4, -0.8) rounding gives (0, 0, -1);
  // b is then mended to 1 and the cell is (0, 1). When c is the worst nothing changes, because c
  // is not returned.
  f32 ra = roundf(fa), rb = roundf(fb), rc = roundf(fc);
  f32 da = fabsf(ra - fa), db = fabsf(rb - fb), dc = fabsf(rc - fc);
  if (da > db && da > dc) ra = -rb - rc;
  else if (db > dc) rb = -ra - rc;
  *a = (i32)ra;
  *b = (i32)rb;
}

// Bottom and thickness of a piece for stacking.
void piece_span(const TablePiece* p, const WorldTransform* t, f32* bottom, f32* thickness) {
  *bottom = p->origin_at_base ? t->position.y : t->position.y - p->half_height;
  *thickness = p->terrain_height > 0 ? p->terrain_height : 2 * p->half_height;
}

}  // namespace

// Returns p unchanged when snapping is off or p lies outside the grid's half extents. The height
// is not touched in either mode.
v3 tt_grid_snap(const TableGrid* grid, v3 p) {
  if (!grid->snap || grid->mode == TT_GRID_OFF || fabsf(p.x) > grid->half_x || fabsf(p.z) > grid->half_z) return p;
  f32 d = grid->cell;
  // Also true for NaN, which a plain d <= 0 would let through.
  if (!(d > 0)) return p;
  if (grid->mode == TT_GRID_SQUARE) {
    // The floor picks the cell and the half moves to its middle: with d = 0.05, x = 0.12 gives
    // 2.4, then 2, then 0.125. Negative values work too: -0.01 goes to -0.025.
    p.x = (floorf(p.x / d) + 0.5f) * d;
    p.z = (floorf(p.z / d) + 0.5f) * d;
    return p;
  }
  // Inverts the two placement lines below: 0.99543154 is 1 / 1.0045894, 1.1494254 is 1 / 0.87 and
  // 0.5747127 is half of that. Changing one of these constants means changing its partner. With d
  // = 0.1, the point x = 0.06, z = 0.08 gives q = 0.14 and r = 0.92, so cell (0, 1) with its
  // center near (0.050, 0.087).
  f32 q = p.x * (0.99543154f / d) - p.z * (0.5747127f / d);
  f32 r = p.z * (1.1494254f / d);
  i32 iq, ir;
  cube_round(q, r, -q - r, &iq, &ir);
  p.x = ((f32)iq + (f32)ir / 2) * d * 1.0045894f;
  p.z = 0.87f * d * (f32)ir;
  return p;
}

// Switching on sets up the hex grid and turns in steps of 60 degrees, which map a hex onto itself.
// Switching off clears terrain_snap and goes back to 45 degrees, while mode, snap and cell keep
// their values.
void tt_grid_set_mode(EcsWorld* world, bool on) {
  TableGrid* grid = tt_table_grid(world);
  TableGrab* grab = tt_table_grab(world);
  grid->terrain_snap = on ? 1 : 0;
  if (on) {
    grid->hex_radius = hex_size_or_default(grid->hex_radius);
    grid->mode = TT_GRID_HEX;
    grid->snap = 1;
    // The distance between neighboring centers as tt_hex_cell_center lays them out: the default
    // 0.04388 gives about 0.038.
    grid->cell = grid->hex_radius * 0.8660254f;
    grab->rotate_step_deg = 60;
  } else {
    grab->rotate_step_deg = 45;
  }
}

// Finds the hex cell that holds p, as the inverse of tt_hex_cell_center. A size that is not above
// zero gives cell (0, 0) instead of a division by zero.
void tt_hex_cell_at(v3 p, f32 s, bool pointy, i32* q, i32* r) {
  if (!(s > 0)) {
    *q = *r = 0;
    return;
  }
  // One set of formulas serves both layouts: the pointy one is the flat one with x and z
  // exchanged, so the results are exchanged back at the end.
  f32 a = pointy ? p.z : p.x, b = pointy ? p.x : p.z;
  // 1.3333334 is 1 / 0.75 and 1.1547005 is 1 / 0.8660254, the steps of tt_hex_cell_center. With s
  // = 0.04 in the flat layout, x = 0.03 and z = 0.0173 give u = 1 and v = 0, so cell (1, 0).
  f32 u = a * (1.3333334f / s);
  f32 v = b * (1.1547005f / s) - a * (0.6666667f / s);
  f32 w = -a * (1.3333334f / s) - v;
  i32 iu, iv;
  cube_round(u, v, w, &iu, &iv);
  *q = pointy ? iv : iu;
  *r = pointy ? iu : iv;
}

// Each step in r shifts a pointy row by half a cell, and each step in q does the same to a flat
// column. The height is 0; callers take it from the stack.
v3 tt_hex_cell_center(i32 q, i32 r, f32 s, bool pointy) {
  if (pointy) return v3{((f32)q + (f32)r / 2) * s * 0.8660254f, 0, 0.75f * s * (f32)r};
  return v3{0.75f * s * (f32)q, 0, ((f32)r + (f32)q / 2) * s * 0.8660254f};
}

// Gives the cell center, the height to rest on and the yaw for a hex tile dropped at position.
TtHexSnap tt_hex_snap(v3 position, f32 yaw_deg, f32 size, bool pointy, const TtHexStack* stacks, u32 count) {
  TtHexSnap out = {};
  tt_hex_cell_at(position, size, pointy, &out.q, &out.r);
  v3 c = tt_hex_cell_center(out.q, out.r, size, pointy);
  out.x = c.x;
  out.z = c.z;
  // The top is the highest upper face in the cell, not a sum, because each base already includes
  // what lies beneath it. Tiles at base 0 and 0.02, each 0.02 thick, give 0.04; an empty cell
  // gives 0.
  for (u32 i = 0; i < count; ++i)
    if (stacks[i].q == out.q && stacks[i].r == out.r && stacks[i].base + stacks[i].thickness > out.top)
      out.top = stacks[i].base + stacks[i].thickness;
  // The nearest sixth of a turn: 100 degrees gives 1.67, then 2, then 120.
  out.yaw_deg = roundf(yaw_deg / 60.0f) * 60.0f;
  return out;
}

// Lists the cell, base and thickness of the terrain on the table for tt_hex_snap and returns the
// number of entries, at most capacity. The excluded piece and the riders in grab are left out, so
// a lifted pile does not come to rest on itself; grab may be null.
u32 tt_hex_gather_stacks(EcsWorld* world, EcsQuery* pieces, const TableGrid* grid, u64 excluded, const TableGrab* grab,
                         TtHexStack* out, u32 capacity) {
  f32 s = hex_size_or_default(grid->hex_radius);
  bool pointy = grid->hex_pointy != 0;
  u64 piece_id = tt_table_piece_id(world), wt_id = COMP(world, WorldTransform), cb_id = COMP(world, ColliderBody);
  u32 n = 0;
  EcsIter it;
  ecs_query_iter(&it, pieces);
  while (ecs_iter_next(&it) && n < capacity) {
    for (i32 i = 0; i < it.count && n < capacity; ++i) {
      u64 e = it.entities[i];
      const TablePiece* p = (const TablePiece*)ecs_get(world, e, piece_id);
      const WorldTransform* t = (const WorldTransform*)ecs_get(world, e, wt_id);
      if (!p || !t || !p->is_terrain || p->terrain_layer == 2 || p->hidden || e == excluded) continue;
      bool rider = false;
      for (u32 k = 0; grab && k < grab->rider_count; ++k) rider |= grab->riders[k] == e;
      if (rider) continue;
      f32 bottom, thickness;
      piece_span(p, t, &bottom, &thickness);
      // Inside the grid's extents pieces rest 0.008 higher, the gap between the clearances 0.011
      // and 0.003 in tt_piece_set_scale. Taking it off gives a base measured from the same level
      // as outside.
      if (fabsf(t->position.x) <= grid->half_x && fabsf(t->position.z) <= grid->half_z) bottom -= 0.008f;
      if (bottom < 0) bottom = 0;
      const ColliderBody* cb = (const ColliderBody*)ecs_get(world, e, cb_id);
      // A tile made of several hexes fills one cell per child, so each child gets its own entry
      // with the bottom and thickness of the whole piece.
      if (cb && cb->collider.type == ColliderType_Compound) {
        const PhysCompound* c = cb->collider.compound.compound;
        f32 scale = cb->scale > 0 ? cb->scale : 1.0f;
        for (u32 k = 0; c && k < c->child_count && n < capacity; ++k) {
          // Child positions are local and unscaled, so they are scaled, turned and then moved to
          // where the piece stands.
          v3 local = v3_scale(c->children[k].position, scale);
          v3 at = v3_add(quat_rotate(t->rotation, local), t->position);
          TtHexStack st = {0, 0, bottom, thickness};
          tt_hex_cell_at(at, s, pointy, &st.q, &st.r);
          out[n++] = st;
        }
        continue;
      }
      TtHexStack st = {0, 0, bottom, thickness};
      tt_hex_cell_at(t->position, s, pointy, &st.q, &st.r);
      out[n++] = st;
    }
  }
  return n;
}

// Fills grab with the pieces that rest on the lifted one, directly or through other riders. It
// goes breadth first: each rider found joins the queue and is searched for riders of its own.
void tt_grab_gather_riders(EcsWorld* world, EcsQuery* pieces, u64 lifted, TableGrab* grab) {
  grab->rider_count = 0;
  u64 piece_id = tt_table_piece_id(world), wt_id = COMP(world, WorldTransform);
  const WorldTransform* lt = (const WorldTransform*)ecs_get(world, lifted, wt_id);
  if (!lt) return;
  v3 origin = lt->position;
  // Room for the lifted piece and 64 riders.
  u64 queue[65];
  u32 head = 0, tail = 0;
  queue[tail++] = lifted;
  while (head < tail) {
    u64 pe = queue[head++];
    const TablePiece* p = (const TablePiece*)ecs_get(world, pe, piece_id);
    const WorldTransform* pt = (const WorldTransform*)ecs_get(world, pe, wt_id);
    if (!p || !pt) continue;
    f32 bottom, thickness;
    piece_span(p, pt, &bottom, &thickness);
    f32 top = bottom + thickness;
    f32 rp = p->terrain_radius > 0 ? p->terrain_radius : p->grab_radius;
    EcsIter it;
    ecs_query_iter(&it, pieces);
    while (ecs_iter_next(&it)) {
      for (i32 i = 0; i < it.count; ++i) {
        u64 g = it.entities[i];
        if (g == lifted || grab->rider_count >= TT_GRAB_MAX_RIDERS) continue;
        const TablePiece* gp = (const TablePiece*)ecs_get(world, g, piece_id);
        const WorldTransform* gt = (const WorldTransform*)ecs_get(world, g, wt_id);
        if (!gp || !gt || gp->hidden || gp->hand) continue;
        bool listed = false;
        // A piece resting on two others is found twice; this check lists it once and keeps the
        // walk from going round in circles.
        for (u32 k = 0; k < grab->rider_count; ++k) listed |= grab->riders[k] == g;
        if (listed) continue;
        f32 gb, gth;
        piece_span(gp, gt, &gb, &gth);
        // The bottom must lie close to the support's top: for a top at 0.050, from 0.046 to 0.062.
        // The slack allows for a slight overlap or gap.
        if (gb < top - 0.004f || gb > top + 0.012f) continue;
        f32 rg = gp->terrain_radius > 0 ? gp->terrain_radius : gp->grab_radius;
        f32 dx = gt->position.x - pt->position.x, dz = gt->position.z - pt->position.z;
        // 0.64 is 0.8 squared, so the centers may be up to 80 percent of the summed radii apart:
        // two radii of 0.03 allow 0.048.
        if (dx * dx + dz * dz > 0.64f * (rp + rg) * (rp + rg)) continue;
        grab->riders[grab->rider_count] = g;
        // Measured from the lifted piece, not from the direct support, so the whole pile can
        // follow one position.
        grab->rider_offsets[grab->rider_count] = v3_sub(gt->position, origin);
        grab->rider_count++;
        if (tail < 65) queue[tail++] = g;
      }
    }
  }
  // Done once the walk is over. Unlocking gives terrain riders their mass back and stops whatever
  // motion a rider had.
  for (u32 k = 0; k < grab->rider_count; ++k) tt_piece_set_locked(world, grab->riders[k], false);
}

// ---- piece operations ----------------------------------------------------------------------------------

void tt_piece_set_scale(EcsWorld* world, u64 entity, f32 scale) {
  if (!isfinite(scale)) return;
  u64 piece_id = tt_table_piece_id(world), wt_id = COMP(world, WorldTransform), cb_id = COMP(world, ColliderBody);
  TablePiece* p = (TablePiece*)ecs_get(world, entity, piece_id);
  WorldTransform* t = (WorldTransform*)ecs_get(world, entity, wt_id);
  ColliderBody* cb = (ColliderBody*)ecs_get(world, entity, cb_id);
  if (!p || !t || !cb) return;
  f32 s = scale < 0.2f ? 0.2f : scale > 6.0f ? 6.0f : scale;
  p->user_scale = s;
  // The drawn scale is the user's scale times the model's own, while base_half holds the half
  // extents at user scale 1.
  f32 base = p->base_model_scale > 0 ? p->base_model_scale : 1.0f;
  t->scale = v3{s * base, s * base, s * base};
  // The lower bounds keep a thin piece from getting a collider with almost no volume: a half
  // height of 0.0004 at scale 2 would be 0.0008 and becomes 0.001.
  f32 ex = fmaxf(s * p->base_half.x, 0.008f), ey = fmaxf(s * p->base_half.y, 0.001f), ez = fmaxf(s * p->base_half.z, 0.008f);
  Collider& c = cb->collider;
  // Hulls and compounds keep their shape and take the factor; spheres and the rest are cleared and
  // rebuilt from the new extents.
  if (c.type == ColliderType_Hull) {
    c.hull.scale = s;
  } else if (c.type == ColliderType_Compound) {
    c.compound.scale = s;
  } else if (c.type == ColliderType_Sphere) {
    memset(&c, 0, sizeof(c));
    c.type = ColliderType_Sphere;
    c.sphere.radius = ey;
  } else {
    memset(&c, 0, sizeof(c));
    c.type = ColliderType_Box;
    c.box.half_size = v3{ex, ey, ez};
  }
  // The old half height must be read before it is overwritten, since the lift below needs the
  // difference.
  f32 h0 = p->half_height;
  p->half_height = ey;
  p->grab_radius = 1.35f * fmaxf(ex, ez);
  const TableGrid* grid = tt_table_grid(world);
  f32 clearance = (fabsf(t->position.x) > grid->half_x || fabsf(t->position.z) > grid->half_z) ? 0.003f : 0.011f;
  // A piece with its origin at the base grows upwards and just has to clear the surface. Otherwise
  // the center moves by the change in half height, so the bottom stays put: from 0.02 to 0.04, a
  // center at 0.05 goes to 0.07 and the bottom stays at 0.03.
  if (p->origin_at_base) t->position.y = fmaxf(t->position.y, clearance);
  else t->position.y = fmaxf(ey + clearance, t->position.y + (ey - h0));
  cb->pos = t->position;
  ecs_modified(world, entity, piece_id);
  ecs_modified(world, entity, wt_id);
  ecs_modified(world, entity, cb_id);
  ecs_rigidbody_set_awake(world, entity, 1);
}

// Sets the lock flag and stops the piece in both directions, so it neither drifts while locked nor
// shoots off when released. Without a RigidBody the flag alone is kept.
void tt_piece_set_locked(EcsWorld* world, u64 entity, bool locked) {
  u64 piece_id = tt_table_piece_id(world), rb_id = COMP(world, RigidBody);
  TablePiece* p = (TablePiece*)ecs_get(world, entity, piece_id);
  if (!p) return;
  p->locked = locked ? 1 : 0;
  ecs_modified(world, entity, piece_id);
  RigidBody* rb = (RigidBody*)ecs_get(world, entity, rb_id);
  if (!rb) return;
  rb->velocity.linear = v3{0, 0, 0};
  rb->velocity.angular = v3{0, 0, 0};
  // An inverse mass of 0 makes terrain immovable for the solver, and 4 is a mass of 0.25. Other
  // kinds keep their mass, and for them the lock is just the flag.
  if (p->is_terrain) rb->inverse_mass = locked ? 0.0f : 4.0f;
  ecs_modified(world, entity, rb_id);
}

void tt_piece_set_color(EcsWorld* world, u64 entity, u32 tint_rgba) {
  // Passes the world's own renderer; a null world is turned away by the overload below.
  tt_piece_set_color(world, world ? ecs_renderer_get(world) : nullptr, entity, tint_rgba);
}

void tt_piece_set_color(EcsWorld* world, RendererState* renderer, u64 entity, u32 tint_rgba) {
  if (!world || entity == 0 || !ecs_is_alive(world, entity)) return;
  u64 piece_id = tt_table_piece_id(world);
  TablePiece* p = (TablePiece*)ecs_get(world, entity, piece_id);
  if (!p) return;
  p->tint_rgba = tint_rgba;
  ecs_modified(world, entity, piece_id);
  // The tint is kept without a renderer or a submesh instance; the visibility update calls again.
  u64 instance_id = COMP(world, EcsSubMeshInstance);
  const EcsSubMeshInstance* instance = (const EcsSubMeshInstance*)ecs_get(world, entity, instance_id);
  if (!renderer || !instance) return;
  u64 own_id = COMP(world, EcsMaterialInstance);
  const EcsMaterialInstance* own = (const EcsMaterialInstance*)ecs_get(world, entity, own_id);
  u64 material = own ? own->material : 0;
  bool cloned = false;
  if (!own) {
    // The first tint gives the piece a material of its own (sharing the data until it changes).
    material = renderer_clone_material(renderer, renderer_submesh_instance_get_material(renderer, instance->instance));
    cloned = true;
  }
  // Leaves before the component is set, so a clone without an entry is not attached to the piece.
  if (!renderer_material_entry(renderer, material)) return;
  u64 submesh = instance->instance;  // read before the component set below may move the storage
  if (cloned) {
    EcsMaterialInstance value = {material};
    ecs_set(world, entity, own_id, &value);
  }
  ColorF32 c = {1, 1, 1, 1};
  // A tint of 0 means none and gives white. Otherwise red is the top byte and alpha the lowest:
  // 0x3888F0FF gives about 0.22, 0.53, 0.94 and 1.
  if (tint_rgba != 0) {
    c = ColorF32{(f32)((tint_rgba >> 24) & 255) / 255.0f, (f32)((tint_rgba >> 16) & 255) / 255.0f,
                 (f32)((tint_rgba >> 8) & 255) / 255.0f, (f32)(tint_rgba & 255) / 255.0f};
  }
  material_set_color(renderer, material, "color", c);
  renderer_submesh_instance_set_material(renderer, submesh, material);
}

// Switches a piece to state b, changes its look to match and tells the scripts. Returns 1 when
// applied, and 0 for a dead entity, a piece without several states or b out of range.
u32 tt_piece_set_state(EcsWorld* world, TtMeshes* meshes, u64 entity, u32 b) {
  static const u32 kTints[9] = {0, 0xE84848FF, 0x3888F0FF, 0x3AB86AFF, 0xF2BF38FF,
                                0xAA66F2FF, 0xF08C3AFF, 0x45D1E6FF, 0xF270B8FF};
  // Palette colors for the same nine states as kTints; state numbers above 8 wrap round in both
  // tables.
  static const u32 kColors[9] = {4, 5, 6, 7, 8, 13, 9, 0, 15};
  static const u32 kChipValues[5] = {1, 5, 10, 25, 100};
  if (!ecs_is_alive(world, entity)) return 0;
  u64 piece_id = tt_table_piece_id(world);
  TablePiece* p = (TablePiece*)ecs_get(world, entity, piece_id);
  if (!p) return 0;
  // A chip that has no states yet gets its five on first use, starting from the value it already
  // shows.
  if (p->kind == PIECE_KIND_CHIP && p->state_count < 2) {
    p->state_count = 5;
    p->state_index = p->mesh_index % 5;
  }
  if (p->state_count <= 1 || b >= p->state_count) return 0;
  p->state_index = b;
  if (p->kind == PIECE_KIND_CHIP) {
    // For a chip the state is its value: b = 3 sets mesh and color 3 and the label "Chip 25".
    u32 d = b % 5;
    p->mesh_index = p->color_index = d;
    char label[32];
    format_textf(label, sizeof(label), "Chip %", kChipValues[d]);
    tt_piece_set_label(p, label);
    if (meshes) tt_piece_set_material(world, entity, meshes->chip_materials[d]);
  } else if (p->custom_deck || p->custom_kind || p->toolbox_idx >= 0 || p->catalog_id.len ||
             (p->kind != PIECE_KIND_MINI && p->kind != PIECE_KIND_TOKEN) || !meshes) {
    // Pieces that do not wear the plain palette, and calls without meshes, are tinted instead.
    // State 0 clears the tint.
    tt_piece_set_color(world, entity, kTints[b % 9]);
  } else {
    p->color_index = kColors[b % 9];
    tt_piece_set_material(world, entity, meshes->palette[p->color_index]);
    // The length test makes sure the eleven letters compared are there. Just the standard label is
    // renumbered, such as "State Token (2/4)" for b = 1 of 4; other labels stay.
    if (p->label.len > 10 && strncmp(p->label.value, "State Token", 11) == 0) {
      char label[32];
      format_textf(label, sizeof(label), "State Token (%/%)", b + 1, p->state_count);
      tt_piece_set_label(p, label);
    }
  }
  ecs_modified(world, entity, piece_id);
  char fields[64];
  format_textf(fields, sizeof(fields), "\"id\":%,\"state\":%", p->piece_id, b);
  tt_script_push_event(world, "stateChange", fields);
  return 1;
}

// Puts a piece at rest at the given height. The y of position is replaced, which is why it is
// missing from the finite checks.
void tt_piece_place(EcsWorld* world, u64 entity, v3 position, f32 height, quat rotation) {
  if (!isfinite(position.x) || !isfinite(position.z) || !isfinite(height) || !isfinite(rotation.x) ||
      !isfinite(rotation.y) || !isfinite(rotation.z) || !isfinite(rotation.w))
    return;
  u64 wt_id = COMP(world, WorldTransform), cb_id = COMP(world, ColliderBody), rb_id = COMP(world, RigidBody);
  WorldTransform* t = (WorldTransform*)ecs_get(world, entity, wt_id);
  ColliderBody* cb = (ColliderBody*)ecs_get(world, entity, cb_id);
  RigidBody* rb = (RigidBody*)ecs_get(world, entity, rb_id);
  if (!t || !cb || !rb) return;
  position.y = height + 0.008f;
  t->position = position;
  t->rotation = rotation;
  // The collider takes the same pose as the transform, so that physics and drawing agree on where
  // the piece is.
  cb->pos = position;
  cb->rot = rotation;
  // Speed from before the move would otherwise carry the piece away from its new place.
  rb->velocity.linear = v3{0, 0, 0};
  rb->velocity.angular = v3{0, 0, 0};
  ecs_modified(world, entity, wt_id);
  ecs_modified(world, entity, cb_id);
  ecs_modified(world, entity, rb_id);
  ecs_rigidbody_set_awake(world, entity, 1);
}

u32 tt_piece_usable_by_seat(EcsWorld* world, u64 entity) {
  const TablePiece* p = (const TablePiece*)ecs_get(world, entity, tt_table_piece_id(world));
  if (!p || p->hidden) return 0;
  // hand is the seat number plus one, so 0 means on the table and 3 belongs to seat 2. Without a
  // turn record a piece in a hand is usable by nobody.
  if (p->hand == 0) return 1;
  const TableTurns* turns = tt_table_turns_find(world);
  return turns && p->hand == turns->view_seat + 1 ? 1 : 0;
}

void tt_piece_apply_material(EcsWorld* world, u64 entity, u32 finish) {
  if (!ecs_is_alive(world, entity)) return;
  u64 piece_id = tt_table_piece_id(world);
  TablePiece* p = (TablePiece*)ecs_get(world, entity, piece_id);
  if (!p) return;
  p->card_finish = finish % 3;
  ecs_modified(world, entity, piece_id);
  // Without a renderer there is no sub-mesh instance to give the material to.
}

// Spawns a copy beside the original through the factory of its kind and then carries over what the
// factory does not take. Returns 0 with nothing spawned for kinds or sources it does not handle.
u64 tt_piece_duplicate(EcsWorld* world, TtMeshes* meshes, u64 entity) {
  u64 piece_id = tt_table_piece_id(world), wt_id = COMP(world, WorldTransform);
  const TablePiece* src = (const TablePiece*)ecs_get(world, entity, piece_id);
  const WorldTransform* t = (const WorldTransform*)ecs_get(world, entity, wt_id);
  if (!src || !t) return 0;
  // Copied by value because spawning can move the component storage that src points into.
  TablePiece p = *src;
  const TableStyle* style = tt_table_style(world);
  // Half the table's size, or 0.9 by 0.6 when the style holds no usable one.
  f32 W = style->width > 0.4f ? style->width / 2 : 0.9f, D = style->depth > 0.4f ? style->depth / 2 : 0.6f;
  v3 at = t->position;
  // The copy goes 0.08 to the side but stays 0.06 inside the edge: with W = 0.9, x = 0.85 would
  // become 0.93 and is held at 0.84.
  at.x = fminf(fmaxf(at.x + 0.08f, 0.06f - W), W - 0.06f);
  at.z = fminf(fmaxf(at.z, 0.06f - D), D - 0.06f);
  at.y = at.y + (p.origin_at_base ? 0.0f : 0.02f);
  if (p.catalog_id.len || p.toolbox_idx >= 0 || p.custom_kind || p.custom_deck) return 0;  // no catalogue, toolbox or store
  u64 copy = 0;
  // Cleared for cards and decks, which keep the size their factory gives them.
  bool scale = true;
  switch (p.kind) {
    case PIECE_KIND_CARD: {
      const CardPiece* c = (const CardPiece*)ecs_get(world, entity, tt_card_piece_id(world));
      copy = tt_spawn_card(world, meshes, at, p.face_up != 0, c ? c->card : 0, p.card_back);
      scale = false;
      break;
    }
    case PIECE_KIND_DECK: {
      const CardStack* s = (const CardStack*)ecs_get(world, entity, tt_card_stack_id(world));
      if (!s) return 0;
      copy = tt_spawn_deck_of_cards(world, meshes, at, s->cards, s->card_count, p.card_back, p.label.value);
      scale = false;
      break;
    }
    case PIECE_KIND_DIE: {
      const DiePiece* d = (const DiePiece*)ecs_get(world, entity, tt_die_piece_id(world));
      copy = tt_spawn_die(world, meshes, at, d ? d->sides : 6, p.color_index, p.label.value);
      break;
    }
    case PIECE_KIND_MINI: copy = tt_spawn_figure(world, meshes, at, p.mesh_index, p.color_index, p.label.value); break;
    case PIECE_KIND_TOKEN: copy = tt_spawn_coin(world, meshes, at, p.color_index, p.label.value); break;
    case PIECE_KIND_CHIP: copy = tt_spawn_chip(world, meshes, at, p.mesh_index, p.label.value); break;
    case PIECE_KIND_COUNTER: {
      const CounterPiece* c = (const CounterPiece*)ecs_get(world, entity, tt_counter_piece_id(world));
      copy = tt_spawn_counter(world, meshes, at, c ? c->value : 0, p.label.value);
      break;
    }
    default: return 0;
  }
  if (!copy) return 0;
  if (scale) tt_piece_set_scale(world, copy, p.user_scale);
  // Fetched after the spawn and the scaling, so the pointer belongs to the copy as it is stored
  // now.
  TablePiece* q = (TablePiece*)ecs_get(world, copy, piece_id);
  q->state_count = p.state_count;
  q->state_index = p.state_index;
  q->card_finish = p.card_finish;
  q->card_landscape = p.card_landscape;
  q->card_tags = p.card_tags;
  q->notes = p.notes;
  // state_count has to be copied first, since tt_piece_set_state refuses an index outside it. The
  // tint comes last so that the original's own color wins over the one the state brings.
  if (p.state_count > 1) tt_piece_set_state(world, meshes, copy, p.state_index);
  if (p.tint_rgba) tt_piece_set_color(world, copy, p.tint_rgba);
  char text[64];
  format_textf(text, sizeof(text), "Duplicated %", p.label.value);
  tt_hud_toast(world, text);
  return copy;
}

// Slows sliding and spinning cards, decks, tokens and chips a little each step, leaving out the
// held piece and those in flight.
void tt_flat_piece_damping(EcsWorld* world, EcsQuery* pieces, u64 held, f32 dt) {
  u64 piece_id = tt_table_piece_id(world), rb_id = COMP(world, RigidBody);
  // Exponential decay makes the result independent of the step length: two steps of dt / 2 slow as
  // much as one of dt. Over one second about 79 percent of the speed and 90 percent of the spin
  // remain.
  f32 lin = expf(-0.23f * dt), ang = expf(-0.1f * dt);
  EcsIter it;
  ecs_query_iter(&it, pieces);
  while (ecs_iter_next(&it)) {
    // The columns of the walked table, looked up once for its rows; without them, per entity.
    const TablePiece* pieces_col = (const TablePiece*)ecs_table_column(it.table, piece_id, nullptr);
    RigidBody* bodies_col = (RigidBody*)ecs_table_column(it.table, rb_id, nullptr);
    for (i32 i = 0; i < it.count; ++i) {
      u64 e = it.entities[i];
      // The columns cover the whole table while the iterator may start partway in, so its first
      // row has to be added.
      i32 row = it.first_row + i;
      const TablePiece* p =
          pieces_col ? &pieces_col[row] : (const TablePiece*)ecs_get(world, e, piece_id);
      if (!p || e == held || p->flying) continue;
      if (p->kind != PIECE_KIND_CARD && p->kind != PIECE_KIND_DECK && p->kind != PIECE_KIND_TOKEN &&
          p->kind != PIECE_KIND_CHIP)
        continue;
      RigidBody* rb = bodies_col ? &bodies_col[row] : (RigidBody*)ecs_get(world, e, rb_id);
      if (!rb) continue;
      // Below 0.05 in speed and 0.5 in spin (0.25 is its square) the body is left alone, so a
      // resting piece is not marked modified every frame.
      if (v3_len_sq(rb->velocity.linear) >= 0.05f * 0.05f || v3_len_sq(rb->velocity.angular) >= 0.25f) {
        rb->velocity.linear = v3_scale(rb->velocity.linear, lin);
        rb->velocity.angular = v3_scale(rb->velocity.angular, ang);
        ecs_modified(world, e, rb_id);
      }
    }
  }
}

// Returns the first piece found on the square, or 0. Its kind is not looked at, and skip lets a
// caller leave out the piece being moved.
u64 tt_chess_piece_at(EcsWorld* world, EcsQuery* pieces, i32 square, u64 skip) {
  if (square < 0) return 0;
  u64 wt_id = COMP(world, WorldTransform);
  EcsIter it;
  ecs_query_iter(&it, pieces);
  while (ecs_iter_next(&it)) {
    for (i32 i = 0; i < it.count; ++i) {
      u64 e = it.entities[i];
      if (e == skip) continue;
      const WorldTransform* t = (const WorldTransform*)ecs_get(world, e, wt_id);
      if (!t) continue;
      // Squares are 0.09 wide (1 / 11.111111) and the board is centered on the origin, so columns
      // and rows run from -4 to 3.
      i32 col = (i32)floorf(t->position.x * 11.111111f), row = (i32)floorf(t->position.z * 11.111111f);
      // The 36 shifts both by 4: x = 0.1 and z = -0.2 give column 1 and row -3, so square 13,
      // which is row 1, column 5. The range test is needed because column 4 of row 0 would also
      // give 40, the number of column -4 in row 1.
      if (col >= -4 && col <= 3 && row >= -4 && row <= 3 && square == row * 8 + col + 36) return e;
    }
  }
  return 0;
}

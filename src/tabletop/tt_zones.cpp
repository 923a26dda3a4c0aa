// Zones and hands: finding, removing, fitting and resizing zones, the fog of hidden zones, layout
// and randomizer zones, joining a hand and laying the hands out as fans.
#include "tabletop/tabletop.h"

#include "engine/rendering/rendering.h"

#include "lib/algo/algo_random.h"
#include "lib/base/base_format.h"

#include <math.h>
#include <string.h>

namespace {

// Edits the table's zones and moves the pieces inside them. Removing, clearing or fitting zones
// and joining a hand set the shared dirty flag, which tt_hands_update clears before it lays the
// hands out. Arranging and randomizing first gather a zone's loose pieces, then compute zone-local
// spots, turn them into table positions and pass them to set_pose, which places a piece at once or
// starts its flight. Hidden zones own three fog entities: tt_zone_fog_apply spawns them unseen and
// tt_zones_update_visibility decides who sees them.
u64 comp(EcsWorld* w, u32 size, u32 align, const char* name) { return ecs_component_register(w, size, align, name); }
// The type's own name is the registration key. The functions below register again on each use, so
// they rely on one name giving the same id each time.
#define COMP(w, T) comp(w, sizeof(T), alignof(T), #T)

// A NaN input comes out as lo, because fmaxf returns its other argument.
f32 clampf(f32 v, f32 lo, f32 hi) { return fminf(fmaxf(v, lo), hi); }

// The handles are zeroed afterwards, so a second call does nothing. The alive check covers fog
// entities that were already destroyed elsewhere.
void destroy_fog(EcsWorld* w, TableZone* z) {
  for (u32 i = 0; i < 3; ++i)
    if (z->fog_entities[i] && ecs_is_alive(w, z->fog_entities[i])) ecs_entity_destroy(w, z->fog_entities[i]);
  memset(z->fog_entities, 0, sizeof(z->fog_entities));
}

// Zone-local (lx, lz) to the table.
void zone_to_world(const TableZone* z, f32 lx, f32 lz, f32* x, f32* zz) {
  // Rotates by the yaw, then adds the centre. With yaw = pi/2 the local point (1, 0) lands at
  // (center x, center z - 1). tt_hand_add uses the inverse, so the signs in both must change
  // together.
  f32 s = sinf(z->yaw), c = cosf(z->yaw);
  *x = c * lx + z->center[0] + s * lz;
  *zz = z->center[1] - s * lx + c * lz;
}

// Height for the piece's origin: a piece with its origin at the base needs no half height added.
// Inside the grid's half extents the clearance is 0.01, outside it 0.002. Other pieces at the same
// spot are not considered, so this never stacks.
f32 rest_height(EcsWorld* w, const TablePiece* p, f32 x, f32 z) {
  const TableGrid* g = tt_table_grid(w);
  bool inside = fabsf(x) <= g->half_x && fabsf(z) <= g->half_z;
  return (p->origin_at_base ? 0.0f : p->half_height) + (inside ? 0.010000001f : 0.002f);
}

// Face down is the yaw multiplied by a half turn about z, written out: (0, s, 0, c) times (0, 0,
// 1, e) gives (s, e*s, c, e*c). Here e is what cos(pi/2) comes to in single precision, nearly
// zero.
quat yaw_rotation(f32 yaw, bool face_up) {
  f32 s = sinf(yaw / 2), c = cosf(yaw / 2);
  if (face_up) return quat{0, s, 0, c};
  const f32 e = -4.371139e-8f;
  return quat{s, e * s, c, e * c};
}

// The piece id is copied next to the entity so that tt_zone_arrange can sort without fetching the
// component for each comparison.
struct Loose {
  u64 e;
  u64 id;
};

// The loose pieces inside a zone: not held, hidden, in a hand or locked.
u32 loose_in_zone(EcsWorld* w, EcsQuery* pieces, const TableZone* z, bool models, Loose* out, u32 cap) {
  // Callers get a filled array and move the pieces afterwards, so nothing changes while the query
  // is being walked. Pieces beyond cap are left out, but the iterator still runs to its end.
  u64 held = tt_table_grab(w)->held, piece_id = tt_table_piece_id(w), wt = COMP(w, WorldTransform);
  u32 n = 0;
  EcsIter it;
  ecs_query_iter(&it, pieces);
  while (ecs_iter_next(&it))
    for (i32 i = 0; i < it.count && n < cap; ++i) {
      u64 e = it.entities[i];
      const TablePiece* p = (const TablePiece*)ecs_get(w, e, piece_id);
      const WorldTransform* t = (const WorldTransform*)ecs_get(w, e, wt);
      // Terrain counts as loose only when models is true: tt_zone_randomize moves it,
      // tt_zone_arrange leaves it where it stands.
      if (!p || !t || e == held || p->hidden || p->hand || p->locked || (!models && p->is_terrain)) continue;
      if (!tt_zone_contains(z, t->position.x, t->position.z)) continue;
      out[n++] = Loose{e, p->piece_id};
    }
  return n;
}

// The entity must have a TablePiece, and for an instant move a WorldTransform too, as neither is
// checked here. A rigid body and a collider are optional.
void set_pose(EcsWorld* w, u64 e, v3 at, quat rot, bool instant, f32 delay) {
  u64 piece_id = tt_table_piece_id(w), wt = COMP(w, WorldTransform), rb_id = COMP(w, RigidBody), cb_id = COMP(w, ColliderBody);
  TablePiece* p = (TablePiece*)ecs_get(w, e, piece_id);
  RigidBody* rb = (RigidBody*)ecs_get(w, e, rb_id);
  if (rb) {
    // Without this the speed from an earlier throw or roll would carry on in the new pose.
    rb->velocity = PhysicsVelocity{};
    ecs_modified(w, e, rb_id);
  }
  // The target is stored for instant moves as well, so fly_to and fly_rot match the pose the piece
  // has.
  p->fly_to = at;
  p->fly_rot = rot;
  if (instant) {
    WorldTransform* t = (WorldTransform*)ecs_get(w, e, wt);
    t->position = at;
    t->rotation = rot;
    // The collider keeps its own position and rotation, so it has to be moved along with the
    // transform.
    ColliderBody* cb = (ColliderBody*)ecs_get(w, e, cb_id);
    if (cb) {
      cb->pos = at;
      cb->rot = rot;
      ecs_modified(w, e, cb_id);
    }
    p->flying = 0;
    p->fly_delay = 0;
    ecs_modified(w, e, wt);
  } else {
    p->flying = 1;
    p->fly_delay = delay;
  }
  ecs_modified(w, e, piece_id);
}

}  // namespace

// Where zones of one kind overlap, the lowest index wins. Returns -1 when none contains the point.
i32 tt_zone_find_at(const TableZones* zones, f32 x, f32 z, i32 kind) {
  u32 n = zones->zone_count < TT_ZONE_MAX ? zones->zone_count : TT_ZONE_MAX;
  for (u32 i = 0; i < n; ++i)
    if (zones->zones[i].kind == kind && tt_zone_contains(&zones->zones[i], x, z)) return (i32)i;
  return -1;
}

void tt_zone_remove(EcsWorld* w, u32 index) {
  TableZones* zones = tt_table_zones_find(w);
  if (!zones || index >= zones->zone_count) return;
  // The fog goes first, because the move below overwrites this slot and its handles. Removing
  // index 1 of 5 shifts three zones down, fog handles included, so indices above the removed one
  // are stale afterwards.
  destroy_fog(w, &zones->zones[index]);
  memmove(&zones->zones[index], &zones->zones[index + 1], (zones->zone_count - index - 1) * sizeof(TableZone));
  zones->zone_count--;
  zones->dirty = 1;
}

void tt_zones_clear(EcsWorld* w) {
  TableZones* zones = tt_table_zones_find(w);
  if (!zones) return;
  // Has to run before the count is reset, since the count tells which slots may hold fog.
  for (u32 i = 0; i < zones->zone_count && i < TT_ZONE_MAX; ++i) destroy_fog(w, &zones->zones[i]);
  zones->zone_count = 0;
  zones->dirty = 1;
}

void tt_zones_fit_table(EcsWorld* w, const TableStyle* style) {
  TableZones* zones = tt_table_zones_find(w);
  if (!zones) return;
  f32 W = style->width, D = style->depth;
  // A width or depth of 0.4 or less is replaced by the values of a 1.8 by 1.2 table: 0.9 and 0.19
  // * 1.8 = 0.342, 0.6 and 0.22 * 1.2 = 0.264.
  f32 hw = W > 0.4f ? W / 2 : 0.9f, a = W > 0.4f ? 0.19f * W : 0.342f;
  f32 hd = D > 0.4f ? D / 2 : 0.6f, b = D > 0.4f ? 0.22f * D : 0.264f;
  f32 R = fmaxf(hw, hd), L0, L1, Z0, X1;
  // L0 and Z0 are the half length and centre distance for seats 0 and 2, L1 and X1 those for seats
  // 1 and 3. For the default shape at 1.8 by 1.2 they come to L0 = 0.342, L1 = 0.264, Z0 = 0.51
  // and X1 = 0.79.
  switch (style->shape) {
    case 1: L0 = L1 = clampf(0.32f * R, 0.2f, 0.38f); Z0 = X1 = fmaxf(R - 0.15f, 0.24f); break;
    case 2:
      L0 = clampf(0.34f * R, 0.2f, 0.4f);
      // 0.8660254 is cos 30 degrees, the ratio of a regular hexagon's inner radius to its outer
      // one.
      L1 = clampf(0.3f * 0.8660254f * R, 0.18f, 0.28f);
      Z0 = fmaxf(0.8660254f * R - 0.11f, 0.24f);
      X1 = fmaxf(0.72f * R, 0.24f);
      break;
    case 3:
      L0 = clampf(a, 0.24f, 0.44f);
      L1 = clampf(0.34f * hd, 0.18f, 0.28f);
      Z0 = fmaxf(hd - 0.1f, 0.24f);
      X1 = fmaxf(hw - 0.15f, 0.24f);
      break;
    default:
      L0 = clampf(a, 0.24f, 0.44f);
      L1 = fminf(fmaxf(b, 0.2f), 0.38f);
      Z0 = fmaxf(hd - 0.09f, 0.24f);
      X1 = fmaxf(hw - 0.11f, 0.24f);
      break;
  }
  const f32 pi = 3.14159265f;
  for (u32 i = 0; i < zones->zone_count && i < TT_ZONE_MAX; ++i) {
    TableZone* z = &zones->zones[i];
    if (z->kind != TT_ZONE_HAND) continue;
    // Each yaw turns the zone's local +z away from the table's centre: for seat 1, sin(-pi/2) = -1
    // sends it towards -x. tt_hands_update relies on this when it curves the fan.
    const f32 cx[4] = {0, -X1, 0, X1}, cz[4] = {Z0, 0, -Z0, 0}, len[4] = {L0, L1, L0, L1}, yaw[4] = {0, -pi / 2, pi, pi / 2};
    if (z->seat < 0 || z->seat > 3) continue;
    u32 s = (u32)z->seat;
    z->center[0] = cx[s];
    z->center[1] = cz[s];
    z->half[0] = len[s];
    z->half[1] = 0.07f;
    z->yaw = yaw[s];
  }
  zones->dirty = 1;
}

void tt_zone_fog_apply(EcsWorld* w, TableZone* z) {
  // Three stacked, slightly shrinking boxes of cloud, drawn with the fog material once it exists and
  // with the library's Fog colour until then; hidden until the visibility update shows them.
  TtMeshes* L = tt_meshes_of(w);
  RendererState* r = L ? ecs_renderer_get(w) : nullptr;
  bool fog = r && renderer_material_entry(r, L->fog_material) != nullptr;
  TtPieceVisual look = {};
  if (L) look = TtPieceVisual{L->meshes[11], fog ? L->fog_material : L->palette[14]};
  u32 drawn = 0;
  for (u32 i = 0; i < 3; ++i) {
    // k is 1, 0.93 and 0.86, and the heights are 0.11, 0.085 and 0.06. The centres drop by half of
    // each height step, so all three boxes share a bottom at 0.009 and nest inside one another.
    f32 k = 1 - 0.07f * (f32)i;
    TtSpawnDesc d = {v3{z->center[0], 0.064f - 0.0125f * (f32)i, z->center[1]}, quat{0, sinf(z->yaw / 2), 0, cosf(z->yaw / 2)},
                     v3{2 * z->half[0] * k, 0.11f - 0.025f * (f32)i, 2 * z->half[1] * k}, "Fog of War"};
    // The handles are overwritten, so any earlier fog of this zone must be destroyed before the
    // call.
    z->fog_entities[i] = tt_drawn_spawn(w, L, &look, &d);
    tt_visibility_set(w, z->fog_entities[i], false);
    drawn += fog && ecs_get(w, z->fog_entities[i], COMP(w, EcsSubMeshInstance)) != nullptr;
  }
  // Ready means that all three boxes already draw with the fog material. Otherwise 0 leaves the
  // switch to tt_zones_update_visibility.
  z->fog_ready = drawn == 3 ? 1 : 0;
}

void tt_zone_resize(EcsWorld* w, u32 index, f32 dx, f32 dz) {
  TableZones* zones = tt_table_zones_find(w);
  if (!zones || index >= zones->zone_count || !isfinite(dx) || !isfinite(dz)) return;
  TableZone* z = &zones->zones[index];
  // Hand zones take their size from the table in tt_zones_fit_table, so they can't be resized by
  // hand.
  if (z->kind == TT_ZONE_HAND) return;
  // These limits apply to half sizes: 0.65 grown by 0.1 stops at 0.7, a full width of 1.4.
  z->half[0] = clampf(z->half[0] + dx, 0.08f, 0.7f);
  z->half[1] = clampf(z->half[1] + dz, 0.08f, 0.5f);
  if (z->kind == TT_ZONE_HIDDEN) {
    u64 wt = COMP(w, WorldTransform);
    for (u32 i = 0; i < 3; ++i) {
      WorldTransform* t = z->fog_entities[i] ? (WorldTransform*)ecs_get(w, z->fog_entities[i], wt) : nullptr;
      if (!t) continue;
      // The same shrink and heights as in tt_zone_fog_apply; the two must stay equal or the boxes
      // jump on the first resize.
      f32 k = 1 - 0.07f * (f32)i;
      t->scale = v3{2 * z->half[0] * k, 0.11f - 0.025f * (f32)i, 2 * z->half[1] * k};
      ecs_modified(w, z->fog_entities[i], wt);
    }
  }
}

void tt_zones_update_visibility(EcsWorld* w) {
  TableZones* zones = tt_table_zones_find(w);
  const TableTurns* turns = tt_table_turns_find(w);
  if (!zones) return;
  // Without turn state the viewer counts as seat 0.
  u32 viewer = turns ? turns->view_seat : 0;
  const TtMeshes* L = tt_meshes_of(w);
  RendererState* r = L ? ecs_renderer_get(w) : nullptr;
  bool fog = r && renderer_material_entry(r, L->fog_material) != nullptr;
  u64 instance_id = COMP(w, EcsSubMeshInstance);
  for (u32 i = 0; i < zones->zone_count && i < TT_ZONE_MAX; ++i) {
    TableZone* z = &zones->zones[i];
    if (z->kind != TT_ZONE_HIDDEN) continue;
    if (z->fog_ready == 0 && fog) {
      // The fog material has arrived: the boxes switch to it and the fog may show.
      u32 switched = 0;
      for (u32 k = 0; k < 3; ++k) {
        const EcsSubMeshInstance* inst =
            z->fog_entities[k] && ecs_is_alive(w, z->fog_entities[k])
                ? (const EcsSubMeshInstance*)ecs_get(w, z->fog_entities[k], instance_id)
                : nullptr;
        if (!inst) continue;
        renderer_submesh_instance_set_material(r, inst->instance, L->fog_material);
        ++switched;
      }
      if (switched) z->fog_ready = 1;
    }
    // The zone's own seat sees through its fog, the other seats see the boxes. Until the fog is
    // ready nobody sees them.
    for (u32 k = 0; k < 3; ++k)
      if (z->fog_entities[k] && ecs_is_alive(w, z->fog_entities[k]))
        tt_visibility_set(w, z->fog_entities[k], z->fog_ready == 1 && (u32)z->seat != viewer);
  }
}

void tt_visibility_set(EcsWorld* w, u64 e, bool visible) {
  u64 id = COMP(w, EcsVisibility);
  EcsVisibility* v = (EcsVisibility*)ecs_get(w, e, id);
  // An unchanged value returns early, so the update above can call this repeatedly without marking
  // the component modified each time.
  if (!v || v->visible == (visible ? 1u : 0u)) return;
  v->visible = visible ? 1 : 0;
  ecs_modified(w, e, id);
}

void tt_zone_arrange(EcsWorld* w, EcsQuery* pieces, u32 index, bool instant) {
  TableZones* zones = tt_table_zones_find(w);
  if (!zones || !pieces || index >= zones->zone_count || zones->zones[index].kind != TT_ZONE_LAYOUT) return;
  TableZone z = zones->zones[index];
  Loose loose[256];
  u32 count = loose_in_zone(w, pieces, &z, false, loose, 256);
  if (!count) return;
  u64 piece_id = tt_table_piece_id(w);
  // One cell size serves the whole grid: the largest piece plus 18 percent, and at least 0.06. A
  // user scale of zero or less counts as 1.
  f32 cell_x = 0.06f, cell_z = 0.06f;
  for (u32 i = 0; i < count; ++i) {
    const TablePiece* p = (const TablePiece*)ecs_get(w, loose[i].e, piece_id);
    f32 k = p->user_scale > 0 ? p->user_scale : 1.0f, f = p->grab_radius;
    cell_x = fmaxf(cell_x, 1.18f * fmaxf(2 * k * p->base_half.x, 1.5f * f));
    cell_z = fmaxf(cell_z, 1.18f * fmaxf(2 * k * p->base_half.z, 1.5f * f));
  }
  // Ordering by id keeps the layout the same whatever order the query delivers the pieces in.
  for (u32 i = 1; i < count; ++i)  // by id, ascending (insertion sort keeps it stable)
    for (u32 j = i; j > 0 && loose[j - 1].id > loose[j].id; --j) {
      Loose x = loose[j];
      loose[j] = loose[j - 1];
      loose[j - 1] = x;
    }
  // 1.84 half widths are 92 percent of the zone, which leaves a margin at both sides. A half width
  // of 0.3 gives 0.552, and with cells of 0.1 that makes 5 columns.
  f32 width = fmaxf(1.84f * z.half[0], 0.08f);
  u32 n = (u32)floorf(width / cell_x);
  // A piece wider than the zone would give 0 columns and a division by zero below.
  if (n < 1) n = 1;
  if (n > count) n = count;
  f32 px = fminf(width / (f32)n, cell_x);
  u32 m = (count + n - 1) / n;
  // Rows that don't fit the depth move closer together, so pieces may overlap there instead of
  // leaving the zone.
  f32 pz = m > 1 ? fminf(fmaxf(1.84f * z.half[1], 0.08f) / (f32)m, cell_z) : cell_z;
  for (u32 i = 0; i < count; ++i) {
    const TablePiece* p = (const TablePiece*)ecs_get(w, loose[i].e, piece_id);
    u32 col = i % n, row = i / n;
    // A short last row is centred by its own length: 7 pieces in 5 columns leave 2, placed at -0.5
    // and +0.5 times px.
    u32 r = row == m - 1 ? count - n * (m - 1) : n;
    f32 lx = ((f32)col - (f32)(r - 1) / 2) * px, lz = ((f32)row - (f32)(m - 1) / 2) * pz;
    f32 x, zz;
    zone_to_world(&z, lx, lz, &x, &zz);
    v3 at = {x, rest_height(w, p, x, zz), zz};
    set_pose(w, loose[i].e, at, yaw_rotation(z.yaw, p->face_up != 0), instant, 0.018f * (f32)i);
  }
  if (!instant && tt_audio_rig_of(w))
    tt_audio_play_cue_at(w, TT_SFX_CARD_SLIDE, v3{z.center[0], 0.008f, z.center[1]}, 0.55f, 1.0f);
}

u32 tt_zone_randomize(EcsWorld* w, EcsQuery* pieces, i32 index) {
  TableZones* zones = tt_table_zones_find(w);
  TableHudState* hud = tt_table_hud_find(w);
  if (!zones || !hud || !pieces) return 0;
  u64 piece_id = tt_table_piece_id(w);
  u32 total = 0;
  for (u32 zi = 0; zi < zones->zone_count && zi < TT_ZONE_MAX; ++zi) {
    // A negative index takes all randomizer zones, any other just the zone at that index.
    if (index >= 0 && (u32)index != zi) continue;
    TableZone z = zones->zones[zi];
    if (z.kind != TT_ZONE_RANDOMIZER) continue;
    Loose loose[256];
    u32 count = loose_in_zone(w, pieces, &z, true, loose, 256);
    for (u32 n = 0; n < count; ++n) {
      // Each piece draws x, z and yaw in this order, so one generator state leads to one outcome.
      f32 r1 = rng_next_f32(&hud->rng), r2 = rng_next_f32(&hud->rng), r3 = rng_next_f32(&hud->rng);
      // Maps 0..1 to -0.78..0.78 of the half size, which keeps piece centres off the border: r1 =
      // 0.25 gives -0.39.
      f32 lx = (1.56f * r1 - 0.78f) * z.half[0], lz = (1.56f * r2 - 0.78f) * z.half[1];
      f32 yaw = 2 * 3.14159265f * r3 + z.yaw;
      const TablePiece* p = (const TablePiece*)ecs_get(w, loose[n].e, piece_id);
      f32 x, zz;
      zone_to_world(&z, lx, lz, &x, &zz);
      v3 at = {x, rest_height(w, p, x, zz), zz};
      set_pose(w, loose[n].e, at, yaw_rotation(yaw, p->face_up != 0), false, 0.015f * (f32)n);
      // The piece is fetched again after each step that may change it, so the tests below read its
      // current kind and state.
      p = (const TablePiece*)ecs_get(w, loose[n].e, piece_id);
      if (p->kind == PIECE_KIND_DECK) tt_deck_shuffle(w, loose[n].e);
      else if (p->kind == PIECE_KIND_DIE && ecs_get(w, loose[n].e, COMP(w, RigidBody))) tt_die_roll(w, loose[n].e);
      p = (const TablePiece*)ecs_get(w, loose[n].e, piece_id);
      // The check for more than one state also keeps the modulo away from zero.
      if (p->state_count > 1) tt_piece_set_state(w, nullptr, loose[n].e, rng_next_u32(&hud->rng) % p->state_count);
    }
    total += count;
  }
  // With nothing moved, the history is not marked dirty and no sound plays.
  if (!total) {
    tt_hud_toast(w, "Randomizer Zone has no movable pieces inside");
    return 0;
  }
  TtAudioRig* rig = tt_audio_rig_of(w);
  if (rig) tt_audio_play_clip(rig, w, TT_CLIP_RANDOMIZE, 0, v3{0, 0, 0}, 0.65f);
  tt_table_history(w)->dirty = 1;
  char text[64];
  format_textf(text, sizeof(text), "Randomized % pieces", total);
  tt_hud_toast(w, text);
  return total;
}

bool tt_hand_add(EcsWorld* w, u64 e) {
  u64 piece_id = tt_table_piece_id(w);
  TablePiece* p = (TablePiece*)ecs_get(w, e, piece_id);
  const WorldTransform* t = (const WorldTransform*)ecs_get(w, e, COMP(w, WorldTransform));
  TableZones* zones = tt_table_zones_find(w);
  if (!p || !t || !zones || p->kind != PIECE_KIND_CARD) return false;
  i32 zi = tt_zone_find_at(zones, t->position.x, t->position.z, TT_ZONE_HAND);
  if (zi < 0) return false;
  const TableZone* z = &zones->zones[zi];
  f32 s = sinf(z->yaw), c = cosf(z->yaw);
  // Inverse of zone_to_world for the local x alone, as the order in the hand depends just on the
  // place along the zone's length.
  f32 lx = c * (t->position.x - z->center[0]) - s * (t->position.z - z->center[1]);
  // Stored as seat + 1, so that 0 can mean not in a hand.
  p->hand = (u32)z->seat + 1;
  p->face_up = 1;
  // The left border gives 50, ahead of the 100 that tt_hands_update gives the first card; the
  // middle gives 6450 and the right border 12850. The lower clamp keeps a negative value from
  // being converted to unsigned.
  p->hand_order = (u32)truncf(clampf(6400 * lx / z->half[0] + 6400, 0, 1e7f)) + 50;
  zones->dirty = 1;
  ecs_modified(w, e, piece_id);
  char text[96];
  format_textf(text, sizeof(text), "% joined %'s hand", p->label.value, tt_seat_label(w, (u32)z->seat));
  tt_hud_toast(w, text);
  return true;
}

void tt_hands_update(EcsWorld* w, EcsQuery* pieces, bool instant) {
  TableZones* zones = tt_table_zones_find(w);
  if (!zones || !pieces) return;
  zones->dirty = 0;
  const TableTurns* turns = tt_table_turns_find(w);
  u32 viewer = turns ? turns->view_seat : 0;
  u64 piece_id = tt_table_piece_id(w), rb_id = COMP(w, RigidBody);
  const f32 deg = 0.017453292f;
  for (u32 zi = 0; zi < zones->zone_count && zi < TT_ZONE_MAX; ++zi) {
    TableZone z = zones->zones[zi];
    if (z.kind != TT_ZONE_HAND) continue;
    u64 cards[128];
    u32 orders[128];
    u32 n = 0;
    EcsIter it;
    ecs_query_iter(&it, pieces);
    while (ecs_iter_next(&it))
      for (i32 i = 0; i < it.count && n < 128; ++i) {
        const TablePiece* p = (const TablePiece*)ecs_get(w, it.entities[i], piece_id);
        if (p && p->hand == (u32)z.seat + 1) {
          cards[n] = it.entities[i];
          orders[n++] = p->hand_order;
        }
      }
    // The strict comparison leaves cards with equal orders in the order the query gave them.
    for (u32 i = 1; i < n; ++i)
      for (u32 j = i; j > 0 && orders[j - 1] > orders[j]; --j) {
        u32 o = orders[j];
        orders[j] = orders[j - 1];
        orders[j - 1] = o;
        u64 c = cards[j];
        cards[j] = cards[j - 1];
        cards[j - 1] = c;
      }
    // Steps of 8 degrees until the fan reaches 60: 5 cards span 32 degrees, 13 cards get 60 / 12 =
    // 5 each. A single card has no step, which also avoids dividing by zero.
    f32 delta = n >= 2 ? fminf(60.0f / (f32)(n - 1), 8.0f) * deg : 0.0f;
    bool own = (u32)z.seat == viewer;
    // The viewer's own cards tilt by 0.55 radians about x; other hands get the same half turn
    // about z as face-down pieces in yaw_rotation.
    quat base = own ? quat{0.27154693f, 0, 0, 0.96242517f} : quat{0, 0, 1, -4.371139e-8f};
    for (u32 k = 0; k < n; ++k) {
      f32 alpha = ((f32)k - (f32)(n - 1) / 2) * delta;
      // A card in a hand has no rigid body, so physics can't pull it out of the fan. The piece
      // pointer is fetched after this removal.
      if (ecs_get(w, cards[k], rb_id)) ecs_remove(w, cards[k], rb_id);
      f32 x, zz;
      // Points on an arc of radius 0.3: at 16 degrees the card sits 0.083 to the side and 0.012
      // outwards, so the fan's ends curve towards the player.
      zone_to_world(&z, 0.3f * sinf(alpha), 0.3f * (1 - cosf(alpha)), &x, &zz);
      // Each card lies slightly higher than the one before it, so overlapping cards don't share a
      // plane.
      f32 y = own ? 0.026f + 0.0032f * (f32)k : 0.0024f + 0.0026f * (f32)k;
      quat rot = quat_mul(quat_mul(quat{0, sinf(z.yaw / 2), 0, cosf(z.yaw / 2)}, quat{0, sinf(-alpha / 2), 0, cosf(-alpha / 2)}), base);
      TablePiece* p = (TablePiece*)ecs_get(w, cards[k], piece_id);
      // Renumbering to 100, 200, 300 keeps the sorted order and leaves gaps where a joining card's
      // order can fall.
      p->hand_order = 100 * (k + 1);
      set_pose(w, cards[k], v3{x, y, zz}, rot, instant, 0.03f * (f32)k);
    }
  }
}

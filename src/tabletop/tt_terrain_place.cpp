// The VOREL Terrain pack on the table: an item placed on the hex grid near the camera's target (a
// free hex, the top of a stack, or a tile for trees) and the pack's demo table.
#include "tabletop/tabletop.h"

#include "engine/assets/asset_system.h"
#include "lib/base/base_format.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

#include <math.h>
#include <string.h>

namespace {

// Puts terrain pieces on the table, either one item at a spot searched for on the hex grid or a
// whole layout read from JSON. A request in the table intent reaches tt_vorel_place_item, which
// asks tt_vorel_place_position for the spot; the demo loader takes its cells from the document
// instead. Both switch the grid to terrain mode before its cell size and orientation are read, and
// both leave the entity itself to tt_spawn_model_piece.
const char* kChannel = "tabletop";
constexpr f32 kTableLift = 0.008f;
constexpr f32 kDefaultCell = 0.04388f;
constexpr f32 kDemoDefaultCell = 0.045f;
// Turns a hexagon's flat-to-flat width into its corner-to-corner width, 2 / sqrt(3): 0.038 gives
// about 0.04388.
constexpr f32 kFlatToCorner = 1.1547005f;
constexpr u32 kPlaceCue = 8;

f32 cell_or_default(f32 s) { return s > 0.005f ? s : kDefaultCell; }

bool on_table(const TableGrid* g, f32 x, f32 z) { return fabsf(x) <= g->half_x && fabsf(z) <= g->half_z; }

bool occupied(const TtHexStack* cells, u32 n, i32 q, i32 r) {
  for (u32 i = 0; i < n; ++i)
    if (cells[i].q == q && cells[i].r == r) return true;
  return false;
}

// Whether a tree piece stands within `reach` of (x, z) in the horizontal plane.
bool tree_near(EcsWorld* world, EcsQuery* pieces, f32 x, f32 z, f32 reach) {
  u64 piece_id = tt_table_piece_id(world);
  u64 wt_id = ecs_component_register(world, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
  EcsIter it;
  ecs_query_iter(&it, pieces);
  while (ecs_iter_next(&it)) {
    for (i32 i = 0; i < it.count; ++i) {
      const TablePiece* p = (const TablePiece*)ecs_get(world, it.entities[i], piece_id);
      const WorldTransform* t = (const WorldTransform*)ecs_get(world, it.entities[i], wt_id);
      // The factory stores an item's place_class in terrain_layer, so 2 here is the class that
      // takes the tree branch below.
      if (!p || !t || !p->is_terrain || p->terrain_layer != 2) continue;
      f32 dx = t->position.x - x, dz = t->position.z - z;
      if (dx * dx + dz * dz <= reach * reach) return true;
    }
  }
  return false;
}

u32 count_pieces(EcsQuery* pieces) {
  u32 n = 0;
  EcsIter it;
  ecs_query_iter(&it, pieces);
  while (ecs_iter_next(&it)) n += (u32)it.count;
  return n;
}

}  // namespace

// Starts from the cell under the camera's focus and lets the item's class choose the search. A
// search that finds nothing returns the home cell at ground height even if it is occupied, so a
// result does not prove that the spot is free.
v3 tt_vorel_place_position(const TtVorelBundle* b, const TtVorelItem* item, EcsWorld* world, EcsQuery* pieces) {
  TableGrid* grid = tt_table_grid(world);
  const f32 s = cell_or_default(grid->hex_radius);
  const bool pointy = grid->hex_pointy != 0;
  const TableCamera* cam = tt_table_camera(world);
  i32 hq = 0, hr = 0;
  tt_hex_cell_at(cam ? cam->focus : v3{0, 0, 0}, s, pointy, &hq, &hr);
  const v3 home = tt_hex_cell_center(hq, hr, s, pointy);

  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  // Room for the largest footprint of every piece; the extra one keeps the allocation above zero
  // bytes on an empty table.
  u32 cap = count_pieces(pieces) * TT_VOREL_MAX_FOOTPRINT + 1;
  TtHexStack* cells = (TtHexStack*)arena_alloc(scope.arena, (u64)cap * sizeof(TtHexStack), alignof(TtHexStack), 0);
  u32 n = tt_hex_gather_stacks(world, pieces, grid, 0, nullptr, cells, cap);

  v3 at = {home.x, 0, home.z};
  if (item->place_class == 2) {
    bool found = false;
    for (u32 i = 0; i < n && !found; ++i) {
      v3 c = tt_hex_cell_center(cells[i].q, cells[i].r, s, pointy);
      // With a 0.04388 cell the reach is about 0.0176, under half the 0.038 between neighbouring
      // centres, so a tree at the centre of the next cell does not block this one.
      if (tree_near(world, pieces, c.x, c.z, 0.4f * s)) continue;
      TtHexSnap snap = tt_hex_snap(c, 0, s, pointy, cells, n);
      at = v3{snap.x, snap.top, snap.z};
      found = true;
    }
  } else if (item->place_class == 1) {
    TtHexSnap snap = tt_hex_snap(home, 0, s, pointy, cells, n);
    // With nothing under the home cell the first gathered stack is used, which need not be the
    // nearest.
    if (snap.top == 0 && n > 0)
      snap = tt_hex_snap(tt_hex_cell_center(cells[0].q, cells[0].r, s, pointy), 0, s, pointy, cells, n);
    at = v3{snap.x, snap.top, snap.z};
  } else if (item->footprint_hex_count < 2) {
    i32 q = hq, r = hr;
    if (occupied(cells, n, hq, hr)) {
      bool found = false;
      // Each k rescans the whole hexagon of radius k, but its inner cells are already known to be
      // occupied, so a hit lies on the nearest ring with a free cell. After ring 6 (127 cells) the
      // home cell is kept.
      for (i32 k = 1; k <= 6 && !found; ++k)
        for (i32 dr = -k; dr <= k && !found; ++dr)
          for (i32 dq = -k; dq <= k && !found; ++dq) {
            // Cuts two corners off the (dq, dr) square: at k = 1, (1, 1) sums to 2 and is skipped,
            // which leaves the centre and its six neighbours.
            if (dq + dr > k || dq + dr < -k) continue;
            if (occupied(cells, n, hq + dq, hr + dr)) continue;
            q = hq + dq;
            r = hr + dr;
            found = true;
          }
    }
    v3 c = tt_hex_cell_center(q, r, s, pointy);
    at = v3{c.x, 0, c.z};
  } else {
    const PhysCompound* collider = b->meshes[item->mesh].collider;
    bool found = false;
    for (i32 k = 0; k <= 8 && !found; ++k)
      for (i32 dq = -k; dq <= k && !found; ++dq)
        for (i32 dr = -k; dr <= k && !found; ++dr) {
          // Only the square's border is new at this k: at k = 2, (1, 1) is skipped and (2, -1) is
          // tested.
          if (k != 0 && abs(dq) < k && abs(dr) < k) continue;
          v3 c = tt_hex_cell_center(hq + dq, hr + dr, s, pointy);
          // The item's full extent must fit: half_x 0.5 with a half extent of 0.1 limits the
          // centre to 0.4.
          if (fabsf(c.x) > grid->half_x - item->half_extents.x || fabsf(c.z) > grid->half_z - item->half_extents.z)
            continue;
          bool free = true;
          // Each collider child is probed at its own offset, and one that meets a stack rejects
          // the cell. Without a collider the first cell that fits the table is accepted.
          for (u32 ch = 0; collider && ch < collider->child_count && free; ++ch) {
            v3 cp = collider->children[ch].position;
            TtHexSnap snap = tt_hex_snap(v3{c.x + cp.x, cp.y, c.z + cp.z}, 0, s, pointy, cells, n);
            free = snap.top == 0;
          }
          if (!free) continue;
          at = v3{c.x, 0, c.z};
          found = true;
        }
  }
  temp_scope_end(&scope);
  if (on_table(grid, at.x, at.z)) at.y += kTableLift;
  return at;
}

u64 tt_vorel_place_item(TtVorelBundle* b, u32 index, EcsWorld* world, RendererState* renderer, AssetSystem* assets,
                        EcsQuery* pieces) {
  (void)renderer;
  if (!b || !b->ready || index >= b->item_count || !world || !pieces) return 0;
  TableGrid* grid = tt_table_grid(world);
  if (!grid->terrain_snap) tt_grid_set_mode(world, true);
  const TtVorelItem* item = &b->items[index];
  v3 at = tt_vorel_place_position(b, item, world, pieces);
  u64 e = tt_spawn_model_piece(world, b, assets, index, at, nullptr, 0, 1, true, 0);
  if (!e) return 0;
  tt_audio_play_cue_at(world, kPlaceCue, at, 0.68f, 1.0f);
  char text[96];
  format_textf(text, sizeof(text), "Placed %", item->name.value);
  tt_hud_toast(world, text);
  return e;
}

i32 tt_vorel_demo_load(TtVorelBundle* b, EcsWorld* world, RendererState* renderer, TtMeshes* meshes, AssetSystem* assets,
                       EcsQuery* pieces, const char* text) {
  if (!b || !world || !pieces) return -1;
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(b->arena));
  Allocator temp;
  arena_allocator(&temp, scope.arena);
  TtJsonValue root = tt_json_parse_text(text ? text : "", &temp);
  const TtJsonValue* list = root.kind == TT_JSON_OBJECT ? tt_json_find(&root, "pieces") : nullptr;
  // Checked before the table is cleared, so a bad document leaves the pieces as they were.
  if (!list || list->kind != TT_JSON_ARRAY) {
    tt_hud_toast(world, "VOREL demo table.json is invalid");
    temp_scope_end(&scope);
    return -1;
  }

  if (meshes) tt_board_set_mat(world, renderer, meshes, 0);
  tt_table_clear(world, pieces);
  tt_zones_default_hands(world);
  tt_zones_fit_table(world, tt_table_style(world));
  tt_grid_set_mode(world, true);

  f32 demo_cell = kDemoDefaultCell;
  const TtJsonValue* table = tt_json_find(&root, "table");
  const TtJsonValue* cell = table && table->kind == TT_JSON_OBJECT ? tt_json_find(table, "cellSize") : nullptr;
  if (cell && cell->kind == TT_JSON_NUMBER && cell->number > 0.005) demo_cell = (f32)cell->number * kFlatToCorner;
  TableGrid* grid = tt_table_grid(world);
  const f32 s = cell_or_default(grid->hex_radius);
  const bool pointy = grid->hex_pointy != 0;

  i32 count = 0;
  for (u32 i = 0; i < list->count; ++i) {
    const TtJsonValue* node = &list->items[i];
    if (node->kind != TT_JSON_OBJECT) continue;
    i32 row = tt_vorel_item_find(b, tt_json_get_string(node, "catalogId", ""));
    if (row < 0) continue;
    const TtJsonValue* pos = tt_json_find(node, "pos");
    f32 p[3] = {0, 0, 0};
    for (u32 k = 0; k < 3 && pos && pos->kind == TT_JSON_ARRAY && k < pos->count; ++k)
      if (pos->items[k].kind == TT_JSON_NUMBER) p[k] = (f32)pos->items[k].number;
    const TtJsonValue* lock = tt_json_find(node, "locked");
    // A piece is locked unless the document gives false or 0; a missing value locks it.
    bool locked = !(lock && (lock->kind == TT_JSON_BOOL || lock->kind == TT_JSON_NUMBER) && lock->number == 0);
    i32 q = 0, r = 0;
    // The cell is found at the document's cell size and then placed at the table's, so neighbours
    // stay neighbours when the two sizes differ. The height is taken over unscaled.
    tt_hex_cell_at(v3{p[0], p[1], p[2]}, demo_cell, pointy, &q, &r);
    v3 c = tt_hex_cell_center(q, r, s, pointy);
    v3 at = {c.x, p[1], c.z};
    if (on_table(grid, at.x, at.z)) at.y += kTableLift;
    if (tt_spawn_model_piece(world, b, assets, (u32)row, at, nullptr, 0, 1, locked, 0)) ++count;
  }

  TableCamera* cam = tt_table_camera(world);
  cam->focus = cam->focus_goal = v3{0, 0, 0};
  cam->yaw = cam->yaw_goal = 0;
  cam->pitch = cam->pitch_goal = 0.72f;
  cam->distance = cam->distance_goal = 0.52f;
  cam->top_down = 0;

  char msg[96];
  format_textf(msg, sizeof(msg), "Loaded VOREL demo (% tiles)", count);
  tt_hud_toast(world, msg);
  LOG_INFO(kChannel, "vorel terrain: loaded demo table (% pieces)", count);
  temp_scope_end(&scope);
  return count;
}

void tt_vorel_serve_place_request(EcsWorld* world, EcsQuery* pieces) {
  TableIntent* in = tt_table_intent(world);
  if (!in || !in->terrain_item_place) return;
  // The request holds the index plus one, with 0 for none: 5 places item 4. It is cleared before
  // the placement, so a failed one is not repeated.
  u32 index = in->terrain_item_place - 1;
  in->terrain_item_place = 0;
  TtVorelBundle* b = tt_vorel_bundle_of(world);
  u32 slot = ecs_resource_find(world, "AssetSystem");
  AssetSystem* assets = slot ? (AssetSystem*)ecs_resource_get(world, slot) : nullptr;
  tt_vorel_place_item(b, index, world, ecs_renderer_get(world), assets, pieces);
}

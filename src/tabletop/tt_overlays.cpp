// The table's line overlays, drawn every frame through the gizmo drawer: the square or hex grid,
// the keyboard cursor, zone outlines, selection and hover rings, the ruler and the drop preview.
#include "tabletop/tabletop.h"

#include "engine/ecs/transform/ecs_transform.h"
#include "os/core/os_thread_context.h"

#include <math.h>
#include <string.h>

namespace {

// Reads the table's state once per frame and queues it as lines, circles and outlines, holding
// nothing over to the next frame. tt_visuals_update picks colours and heights, while the helpers
// above it turn centres, half sizes and yaw into points. Small differences in y keep flat shapes
// from lying in the same plane as the grid lines. The keyboard cursor and the ruler go to the
// overlay layer, everything else to the scene layer.
u64 comp(EcsWorld* w, u64 size, u64 align, const char* name) { return ecs_component_register(w, size, align, name); }
// Takes size, alignment and name from one type, so the three cannot disagree.
#define COMP(w, T) comp(w, sizeof(T), alignof(T), #T)

const quat kFlat = {0.70710678f, 0, 0, 0.70710678f};  // a quarter turn about x lays a circle on the table

// The grid is centred on the origin and its edge counts as inside. Rings use this to choose a
// height above the grid lines or one close to the table.
bool inside_grid(const TableGrid* g, f32 x, f32 z) { return fabsf(x) <= g->half_x && fabsf(z) <= g->half_z; }

// ex and ez are half sizes. The corners run round the outline, so the closed polyline does not
// cross itself.
void rectangle(GizmoSystem* gz, f32 cx, f32 cz, f32 ex, f32 ez, f32 yaw, f32 y, v4 color, f32 width) {
  f32 c = cosf(yaw), s = sinf(yaw);
  const f32 corners[4][2] = {{-ex, -ez}, {ex, -ez}, {ex, ez}, {-ex, ez}};
  v3 pts[4];
  for (u32 i = 0; i < 4; ++i) {
    f32 lx = corners[i][0], lz = corners[i][1];
    pts[i] = v3{cx + lx * c + lz * s, y, cz - lx * s + lz * c};
  }
  gizmos_polyline(gz, pts, 4, 1, color, width, GIZMO_LAYER_SCENE);
}

// Must use the same rotation as rectangle, so that a local point at plus or minus the half sizes
// falls exactly on a drawn corner.
v3 zone_point(const TableZone* z, f32 lx, f32 lz, f32 y) {
  f32 c = cosf(z->yaw), s = sinf(z->yaw);
  return v3{z->center[0] + lx * c + lz * s, y, z->center[1] - lx * s + lz * c};
}

// radius runs from centre to corner. Pointy puts corners at 30, 90, 150 degrees and so on, hence
// on the z axis; otherwise two lie on the x axis.
void hexagon(GizmoSystem* gz, v3 center, f32 radius, bool pointy, v4 color, f32 width) {
  v3 pts[6];
  for (u32 k = 0; k < 6; ++k) {
    f32 a = ((pointy ? 30.0f : 0.0f) + 60.0f * (f32)k) * 0.017453292f;
    pts[k] = v3{center.x + radius * cosf(a), center.y, center.z + radius * sinf(a)};
  }
  gizmos_polyline(gz, pts, 6, 1, color, width, GIZMO_LAYER_SCENE);
}

}  // namespace

v3 tt_seat_color(EcsWorld* world, u32 seat) {
  (void)world;
  static const v3 colors[4] = {{0.95f, 0.33f, 0.28f}, {0.3f, 0.62f, 0.95f}, {0.36f, 0.82f, 0.42f}, {0.98f, 0.78f, 0.25f}};
  // Seats beyond 3 wrap round, so seat 5 gets the colour of seat 1 and the index stays in range.
  return colors[seat & 3u];
}

void tt_visuals_update(GizmoSystem* gz, EcsWorld* w) {
  if (!gz) return;
  const TableGrid* grid = tt_table_grid(w);
  const TableGrab* grab = tt_table_grab(w);
  const TableSelection* sel = tt_table_selection(w);
  const TableRuler* ruler = tt_table_ruler(w);
  const TableZones* zones = tt_table_zones(w);
  const TableTurns* turns = tt_table_turns(w);
  const TableStyle* style = tt_table_style(w);
  const TableHudState* hud = tt_table_hud(w);
  u64 piece_id = tt_table_piece_id(w), wt_id = COMP(w, WorldTransform);
  u32 mat = hud->mat_index;
  // True selects dark lines, false light ones. Mat 12 gets dark lines only while mat_dark is off.
  bool dark = mat == 0 || mat == 2 || mat == 7 || mat == 8 || (mat == 12 && !hud->mat_dark);
  v4 line = dark ? v4{0.16f, 0.12f, 0.08f, 0.68f} : v4{0.96f, 0.97f, 1.0f, 0.78f};
  if (grid->mode == TT_GRID_SQUARE) {
    GizmoGrid g = {};
    g.center[1] = 0.0095f;
    // The identity rotation; the struct starts zeroed, and four zeros would not be a rotation.
    g.rotation[3] = 1.0f;
    // The package importer sets classic to 1 for chess and 2 for checkers. On mat 12 these take a
    // fixed grid 0.72 across instead of the table's own size.
    bool board_mat = mat == 12 && (turns->classic == 1 || turns->classic == 2);
    g.half_size_x = board_mat ? 0.36f : grid->half_x;
    g.half_size_z = board_mat ? 0.36f : grid->half_z;
    g.cell_size = grid->cell;
    g.extent = 5.0f;
    const v4 minor = mat == 0 ? v4{0.26f, 0.2f, 0.14f, 0.45f} : line;
    const v4 major = mat == 0 ? v4{0.2f, 0.14f, 0.09f, 0.75f} : line;
    memcpy(g.line_color, &minor, 16);
    memcpy(g.second_color, &major, 16);
    g.outline = 1;
    const v4 outline = {0.3f, 0.2f, 0.1f, 0.85f};
    memcpy(g.outline_color, &outline, 16);
    g.outline_width = 2.0f;
    g.layer = GIZMO_LAYER_SCENE;
    gizmos_grid(gz, &g);
  } else if (grid->mode == TT_GRID_HEX) {
    bool terrain = grid->terrain_snap != 0;
    f32 size = terrain && grid->hex_radius > 0.005f ? grid->hex_radius : 1.16f * grid->cell;
    // Terrain covers up to 25 x 17 cells, otherwise 13 x 9, before those near or past the edge are
    // dropped.
    i32 qn = terrain ? 12 : 6, rn = terrain ? 8 : 4;
    v4 color = mat == 0 ? (terrain ? v4{0.22f, 0.34f, 0.28f, 0.55f} : v4{0.26f, 0.2f, 0.14f, 0.62f}) : line;
    bool pointy = grid->hex_pointy != 0;
    for (i32 r = -rn; r <= rn; ++r)
      for (i32 q = -qn; q <= qn; ++q) {
        v3 c = tt_hex_cell_center(q, r, size, pointy);
        // With half_x 0.5 and size 0.1, a centre beyond 0.47 is skipped. Corners reach 0.5 x size
        // from the centre, so an outline may still stick out a little.
        if (fabsf(c.x) > grid->half_x - 0.3f * size || fabsf(c.z) > grid->half_z - 0.3f * size) continue;
        c.y = 0.0095f;
        hexagon(gz, c, size * 0.5f, pointy, color, 1.3f);
      }
  }
  if (grab->kbd_active) {
    // Follows the cell size within limits: a cell of 0.05 gives 0.019, one of 0.2 would give 0.076
    // and is held at 0.044.
    f32 r = fminf(fmaxf(0.38f * grid->cell, 0.012f), 0.044f);
    gizmos_circle(gz, v3{grab->kbd_cursor.x, 0.0115f, grab->kbd_cursor.z}, kFlat, r, 24, v4{0.16f, 0.93f, 1.0f, 1.0f},
                  4.0f, GIZMO_LAYER_OVERLAY);
  }
  for (u32 i = 0; i < zones->zone_count && i < TT_ZONE_MAX; ++i) {
    const TableZone* z = &zones->zones[i];
    // A hidden zone is outlined only for the seat being viewed; other views do not show where it
    // is.
    if (z->kind == TT_ZONE_HIDDEN && (u32)z->seat != turns->view_seat) continue;
    // Hand zones lie below the grid lines at 0.0095, all other kinds just above them.
    f32 y = z->kind == TT_ZONE_HAND ? 0.0025f : 0.0105f;
    if (z->kind == TT_ZONE_LAYOUT) {
      v4 c = {0.22f, 0.88f, 0.96f, 0.92f};
      rectangle(gz, z->center[0], z->center[1], z->half[0], z->half[1], z->yaw, y, c, 3.0f);
      // A middle line along the zone's local x axis, covering 80% of its width and turning with
      // its yaw.
      gizmos_line(gz, zone_point(z, -0.4f * z->half[0], 0, y), zone_point(z, 0.4f * z->half[0], 0, y), c, 1.5f,
                  GIZMO_LAYER_SCENE);
    } else if (z->kind == TT_ZONE_RANDOMIZER) {
      rectangle(gz, z->center[0], z->center[1], z->half[0], z->half[1], z->yaw, y, v4{0.94f, 0.34f, 0.88f, 0.92f}, 3.0f);
      v4 d = {0.94f, 0.34f, 0.88f, 0.42f};
      gizmos_line(gz, zone_point(z, -z->half[0], -z->half[1], y), zone_point(z, z->half[0], z->half[1], y), d, 1.4f,
                  GIZMO_LAYER_SCENE);
      gizmos_line(gz, zone_point(z, z->half[0], -z->half[1], y), zone_point(z, -z->half[0], z->half[1], y), d, 1.4f,
                  GIZMO_LAYER_SCENE);
    } else {
      v3 sc = tt_seat_color(w, (u32)z->seat);
      if (z->kind == TT_ZONE_HAND && style->surface == 0 && style->room == 0 && (z->seat & 3) == 2 && sc.z > sc.y)
        sc = v3{0.52f, 0.73f, 1.0f};
      // The viewed seat's own zones stand out; those of other seats are fainter.
      f32 alpha = (u32)z->seat == turns->view_seat ? 0.95f : 0.55f;
      rectangle(gz, z->center[0], z->center[1], z->half[0], z->half[1], z->yaw, y, v4{sc.x, sc.y, sc.z, alpha},
                z->kind == TT_ZONE_HAND ? 2.0f : 3.0f);
    }
  }
  for (u32 i = 0; i < sel->count && i < TT_SELECTION_MAX; ++i) {
    u64 e = sel->ids[i];
    // The selection can still hold ids of removed entities, so each is checked before its
    // components are fetched.
    if (!ecs_is_alive(w, e)) continue;
    const TablePiece* p = (const TablePiece*)ecs_get(w, e, piece_id);
    const WorldTransform* t = (const WorldTransform*)ecs_get(w, e, wt_id);
    if (!p || !t) continue;
    f32 y = inside_grid(grid, t->position.x, t->position.z) ? 0.011f : 0.003f;
    // Slightly wider and higher than the hover ring, so both remain visible on a piece that is
    // selected and hovered.
    gizmos_circle(gz, v3{t->position.x, y, t->position.z}, kFlat, 1.1f * p->grab_radius, 28,
                  v4{0.35f, 0.85f, 1.0f, 0.95f}, 3.0f, GIZMO_LAYER_SCENE);
  }
  if (ruler->active) {
    v4 c = {1.0f, 0.95f, 0.55f, 1.0f};
    // Both ends are raised equally, which lifts the line off the measured points without changing
    // its length.
    v3 a = v3_add(ruler->from, v3{0, 0.004f, 0}), b = v3_add(ruler->to, v3{0, 0.004f, 0});
    gizmos_line(gz, a, b, c, 3.0f, GIZMO_LAYER_OVERLAY);
    gizmos_circle(gz, a, kFlat, 0.012f, 20, c, 3.0f, GIZMO_LAYER_OVERLAY);
    gizmos_circle(gz, b, kFlat, 0.012f, 20, c, 3.0f, GIZMO_LAYER_OVERLAY);
  }
  if (grab->hover && ecs_is_alive(w, grab->hover)) {
    const TablePiece* p = (const TablePiece*)ecs_get(w, grab->hover, piece_id);
    const WorldTransform* t = (const WorldTransform*)ecs_get(w, grab->hover, wt_id);
    if (p && t) {
      f32 y = inside_grid(grid, t->position.x, t->position.z) ? 0.0105f : 0.0025f;
      v4 c = p->locked ? v4{0.92f, 0.3f, 0.25f, 0.9f} : v4{0.96f, 0.8f, 0.28f, 0.9f};
      gizmos_circle(gz, v3{t->position.x, y, t->position.z}, kFlat, p->grab_radius, 28, c, 2.5f, GIZMO_LAYER_SCENE);
    }
  }
  if (grab->preview_valid && grab->held && ecs_is_alive(w, grab->held)) {
    const TablePiece* p = (const TablePiece*)ecs_get(w, grab->held, piece_id);
    if (p && p->is_terrain) {
      // A piece without a usable radius of its own takes half of hex_radius, the same outline size
      // the terrain grid draws for its cells.
      f32 r = p->terrain_radius > 0.005f ? p->terrain_radius : 0.5f * grid->hex_radius;
      hexagon(gz, grab->preview_pos, r, grid->hex_pointy != 0, v4{0.32f, 0.96f, 0.62f, 0.95f}, 3.0f);
    } else {
      // The held entity may lack the piece component, in which case a radius of 0.04 is used.
      gizmos_circle(gz, grab->preview_pos, kFlat, p ? p->grab_radius : 0.04f, 32, v4{1.0f, 0.82f, 0.22f, 0.95f}, 3.0f,
                    GIZMO_LAYER_SCENE);
    }
  }
}

// The table's requests (TableIntent) served once per frame in their fixed order: grid and camera
// toggles, quick spawns, decks, seats and turns, HUD choices, table style, zones, the purse, the
// table reset; then the hand of the player, the upkeep, the counts and the dice watch. Requests
// come from remote players and scripts too, so every value is checked before it is used.
#include "tabletop/tabletop.h"
#include "tabletop/tt_sample_pieces.h"

#include "engine/ecs/transform/ecs_transform.h"
#include "lib/algo/algo_random.h"
#include "lib/base/base_format.h"
#include "os/core/os_thread_context.h"

#include <math.h>
#include <string.h>

namespace {

u64 comp(EcsWorld* w, u64 size, u64 align, const char* name) { return ecs_component_register(w, size, align, name); }
#define COMP(w, T) comp(w, sizeof(T), alignof(T), #T)

// Indexed by seat, 0 to 3.
const char* const kSeatNames[4] = {"South", "West", "North", "East"};
const char* const kShapes[5] = {"Rectangle", "Round", "Hex", "Poker Oval", "None / Void"};
const char* const kFrames[8] = {"Walnut", "Oak", "Mahogany", "Ebony", "Maple", "Cherry", "Stone", "Metal"};
const char* const kSurfaces[8] = {"Emerald", "Crimson", "Navy", "Slate", "Burgundy", "Cloth", "Stone", "Metal"};
const char* const kRooms[6] = {"Brassel", "Vezezo", "Hearth", "Moonlit", "Salon", "Void"};
// Width and depth by size index. tt_inspector_net.cpp holds the same pairs and sends just the
// index, so both tables must change together or players would see tables of different size.
const f32 kSizes[4][2] = {{1.2f, 0.8f}, {1.8f, 1.2f}, {2.4f, 1.5f}, {3.0f, 1.8f}};
// Indexed by a zone's kind.
const char* const kZoneNames[4] = {"Hand Zone", "Hidden Zone", "Layout Zone", "Randomizer Zone"};

void toast(EcsWorld* w, const char* text) { tt_hud_toast(w, text); }

template <typename... A>
void toastf(EcsWorld* w, const char* pattern, const A&... a) {
  // The message is formatted into a fixed buffer of 128 bytes, so toasts have to stay short.
  char buf[128];
  format_textf(buf, sizeof(buf), pattern, a...);
  tt_hud_toast(w, buf);
}

// Each request is cleared as it is taken, so it acts once however long the frame's other work
// leaves the intent in place. The quick spawns, seats and panels below follow the same rule.
void grid_requests(EcsWorld* w, TableIntent* in) {
  TableGrid* g = tt_table_grid(w);
  if (in->grid_mode_next) {
    in->grid_mode_next = 0;
    // Cycles 0, 1, 2 and back to 0, which also keeps the index inside the three names.
    g->mode = (g->mode + 1) % 3;
    static const char* const names[3] = {"Grid: Off", "Grid: Square", "Grid: Hex"};
    toast(w, names[g->mode]);
  }
  if (in->grid_snap_toggle) {
    in->grid_snap_toggle = 0;
    g->snap = g->snap ? 0u : 1u;
    toast(w, g->snap ? "Grid snapping ON" : "Grid snapping OFF");
  }
  if (in->terrain_snap_toggle) {
    in->terrain_snap_toggle = 0;
    // Passes the opposite of the current flag; the toast then reports the flag as it stands after
    // the call.
    tt_grid_set_mode(w, g->terrain_snap == 0);
    toast(w, g->terrain_snap ? "Terrain Snap ON (Hex 60 deg, stackable)" : "Terrain Snap OFF");
  }
}

void quick_spawns(EcsWorld* w, TtMeshes* meshes, TableIntent* in) {
  TableHudState* hud = tt_table_hud(w);
  if (in->spawn_mini) {
    in->spawn_mini = 0;
    // The two draws are separate declarations so that their order is fixed; as arguments of one
    // call their order would be open.
    f32 r1 = rng_next_f32(&hud->rng), r2 = rng_next_f32(&hud->rng);
    // The spot is spread around the table's centre and then snapped to the grid: draws of 0.5 give
    // the centre, draws of 0 give x -0.18 and z -0.12.
    v3 p = tt_grid_snap(tt_table_grid(w), v3{(r1 - 0.5f) * 0.36f, 0.057f, (r2 - 0.5f) * 0.24f});
    u32 u = rng_next_u32(&hud->rng);
    static const u32 colors[4] = {4, 5, 6, 7};
    // The low two bits choose both figure and colour: u ending in 3 gives figure 5 with colour 7.
    // As they share the lowest bit, figure 4 comes with colours 4 and 6, and figure 5 with 5 and
    // 7.
    tt_spawn_figure(w, meshes, p, (u & 1u) | 4u, colors[u & 3u], "Spawned Mini");
    toast(w, "Spawned 3D miniature");
  }
  if (in->spawn_d6) {
    in->spawn_d6 = 0;
    f32 r1 = rng_next_f32(&hud->rng), r2 = rng_next_f32(&hud->rng);
    // Draws from 0 to 1 place the die at x -0.52 to -0.38 and z -0.1 to 0.1, a little above the
    // table so that the roll has room to fall.
    u64 die = tt_spawn_die(w, meshes, v3{r1 * 0.14f - 0.52f, 0.12f, r2 * 0.2f - 0.1f}, 6, 8, "Spawned d6");
    // Spawning may give no entity, and then there is nothing to roll.
    if (die) tt_die_roll(w, die);
    toast(w, "Spawned & rolled d6");
  }
  if (in->spawn_d20) {
    in->spawn_d20 = 0;
    f32 r1 = rng_next_f32(&hud->rng), r2 = rng_next_f32(&hud->rng);
    u64 die = tt_spawn_die(w, meshes, v3{r1 * 0.14f - 0.48f, 0.12f, r2 * 0.2f - 0.1f}, 20, 7, "Spawned d20");
    if (die) tt_die_roll(w, die);
    toast(w, "Spawned & rolled d20");
  }
}

void seat_and_turn_requests(EcsWorld* w, TableIntent* in) {
  TableTurns* turns = tt_table_turns(w);
  if (in->deal_target_next) {
    in->deal_target_next = 0;
    // Steps through the five targets 0 to 4.
    in->deal_target = (in->deal_target + 1) % 5;
  }
  if (in->view_next_seat || in->view_seat) {
    u32 seat = turns->view_seat;
    // The named seat counts from 1, so that 0 can mean no request, and it wins over the step when
    // both are set. From seat 3 the step gives 0; a named seat of 2 gives index 1, West.
    if (in->view_next_seat) seat = (seat + 1) & 3u;
    if (in->view_seat) seat = (in->view_seat - 1) & 3u;
    in->view_next_seat = 0;
    in->view_seat = 0;
    turns->view_seat = seat;
    // Marks the zones so that the hands are laid out again for the new viewer later in this same
    // frame, in tt_interact_update.
    tt_table_zones(w)->dirty = 1;
    toastf(w, "Viewing the table as %", kSeatNames[seat]);
  }
  if (in->cube_action) {
    u32 action = in->cube_action;
    in->cube_action = 0;
    // An action outside 1 to 3 is dropped, its request already cleared.
    if (action >= 1 && action <= 3) {
      // With seats taken, the viewing seat acts. With none taken, one person plays for everyone:
      // an offered cube is answered by the next seat, and otherwise the seat whose turn it is
      // acts.
      u32 seat = turns->seat_mask ? turns->view_seat
                                  : (turns->cube_offered ? tt_turns_next_seat(turns) : turns->turn_seat);
      tt_doubling_cube_action(w, action, seat);
    }
  }
  if (in->turn_advance) {
    in->turn_advance = 0;
    tt_turns_advance(w);
  }
}

// Choices with a value count from 1, so that 0 means no request, and the modulo or mask wraps a
// value from outside into range: a library tab of 1 opens tab 0, and so does 6. The toggles just
// swap 0 and 1.
void hud_choices(EcsWorld* w, TableIntent* in) {
  TableHudState* hud = tt_table_hud(w);
  if (in->library_toggle) {
    in->library_toggle = 0;
    hud->library_open = hud->library_open ? 0u : 1u;
  }
  if (in->library_tab) {
    hud->library_tab = (in->library_tab - 1) % 5;
    // Kept in step with the tab; tab 1 is the terrain tab.
    hud->library_on_terrain_tab = hud->library_tab == 1;
    in->library_tab = 0;
  }
  if (in->sheet_preset) {
    hud->sheet_preset = (in->sheet_preset - 1) % 5;
    in->sheet_preset = 0;
  }
  if (in->sheet_grid) {
    hud->sheet_grid = (in->sheet_grid - 1) & 3u;
    in->sheet_grid = 0;
  }
  if (in->sheet_flag_toggle) {
    in->sheet_flag_toggle = 0;
    hud->sheet_flag = hud->sheet_flag ? 0u : 1u;
  }
  if (in->sheet_finish) {
    hud->sheet_finish = (in->sheet_finish - 1) % 3;
    in->sheet_finish = 0;
  }
  if (in->sheet_landscape_toggle) {
    in->sheet_landscape_toggle = 0;
    hud->sheet_landscape = hud->sheet_landscape ? 0u : 1u;
  }
}

void table_style_requests(EcsWorld* w, TtMeshes* meshes, TableIntent* in) {
  // Without a request nothing is touched; otherwise the table would be rebuilt every frame.
  if (!in->table_shape && !in->table_size && !in->table_frame && !in->table_surface && !in->table_room &&
      !in->table_preset)
    return;
  TableStyle* s = tt_table_style(w);
  // The preset goes first, so that a shape, size, frame, surface or room asked for in the same
  // frame overrides what it set.
  if (in->table_preset) {
    u32 p = (in->table_preset - 1) & 3u;
    // The first two presets differ in the rim: the first shows it with frame 0, the second hides
    // it and keeps the stored frame. Both need a real table top, so shape 4 becomes a rectangle,
    // and surfaces 6 and 7 go back to 0.
    if (p == 0 || p == 1) {
      if (s->shape == 4) s->shape = 0;
      s->no_rim = p == 1 ? 1u : 0u;
      if (p == 0) s->frame = 0;
      if (s->surface > 5) s->surface = 0;
    } else if (p == 2) {
      // Stone frame and surface; a table without a shape becomes a hex.
      if (s->shape == 4) s->shape = 2;
      s->no_rim = 0;
      s->frame = 6;
      s->surface = 6;
    } else {
      s->shape = 4;
      s->no_rim = 1;
    }
  }
  if (in->table_shape) {
    s->shape = (in->table_shape - 1) % 5;
    // The void shape has no edge for a rim to sit on.
    if (s->shape == 4) s->no_rim = 1;
  }
  if (in->table_size) {
    // Width and depth are stored beside the index and must change with it: a request of 3 gives
    // index 2, so 2.4 by 1.5.
    s->size = (in->table_size - 1) & 3u;
    s->width = kSizes[s->size][0];
    s->depth = kSizes[s->size][1];
  }
  if (in->table_frame) {
    s->frame = (in->table_frame - 1) & 7u;
    // Choosing a frame brings the rim back, even when the shape or preset above has just hidden
    // it, since the frame's material would not show otherwise.
    s->no_rim = 0;
  }
  if (in->table_surface) s->surface = (in->table_surface - 1) & 7u;
  if (in->table_room) s->room = (in->table_room - 1) % 6;
  in->table_shape = in->table_size = in->table_frame = in->table_surface = in->table_room = in->table_preset = 0;
  // The inspector and the network step look for this flag to send the new style to the other
  // players. A style that arrives from the network is applied without setting it.
  s->rebuild = 1;
  tt_table_build(w, meshes, s, 1);
  tt_table_history(w)->dirty = 1;
  toastf(w, "Table: % (% / %) · %", kShapes[s->shape % 5], s->no_rim ? "No Rim" : kFrames[s->frame & 7u],
         kSurfaces[s->surface & 7u], kRooms[s->room % 6]);
}

void zone_requests(EcsWorld* w, EcsQuery* pieces, TableIntent* in) {
  TableZones* zones = tt_table_zones(w);
  if (in->zone_add) {
    u32 k = in->zone_add;
    in->zone_add = 0;
    // Kind 0, the hand zone, cannot be added by a request.
    if (k >= 1 && k <= 3) {
      const TableCamera* cam = tt_table_camera(w);
      TableZone z = {};
      z.kind = (i32)k;
      z.seat = (i32)tt_table_turns(w)->view_seat;
      // The zone appears where the camera is heading, held near the middle of the table: a focus
      // at x 0.8 gives 0.35.
      z.center[0] = fminf(fmaxf(cam->focus_goal.x, -0.35f), 0.35f);
      z.center[1] = fminf(fmaxf(cam->focus_goal.z, -0.25f), 0.25f);
      // Half sizes in metres, so a new zone measures 44 by 28 cm.
      z.half[0] = 0.22f;
      z.half[1] = 0.14f;
      tt_zone_add(w, &z);
      static const char* const names[4] = {"", "Added Hidden Zone", "Added Layout Zone", "Added Randomizer Zone"};
      toast(w, names[k]);
    }
  }
  if (in->zones_randomize) {
    in->zones_randomize = 0;
    tt_zone_randomize(w, pieces, -1);
  }
  // Zone indices count from 0, so the idle value is -1 and a cleared request must not be left at
  // 0. The growth is cleared with it, so that it cannot carry over to a later edit.
  if (in->zone_edit >= 0) {
    i32 i = in->zone_edit;
    f32 gx = in->zone_grow_x, gz = in->zone_grow_z;
    in->zone_edit = -1;
    in->zone_grow_x = 0;
    in->zone_grow_z = 0;
    // A zone that does not exist and a growth that is not a number are dropped.
    if ((u32)i < zones->zone_count && isfinite(gx) && isfinite(gz)) {
      TableZone* z = &zones->zones[i];
      // No growth on a layout zone means "arrange its pieces". With any growth, or on another kind
      // of zone, the request is a resize.
      if (gx != 0.0f || gz != 0.0f || z->kind != TT_ZONE_LAYOUT) {
        tt_zone_resize(w, (u32)i, gx, gz);
        // The size is read after the resize, so the toast shows what the zone really became. A
        // half size in metres times 200 is the full size in centimetres: 0.22 gives 44.
        toastf(w, "%: %x% cm", kZoneNames[(u32)z->kind & 3u], (i32)lroundf(z->half[0] * 200.0f),
               (i32)lroundf(z->half[1] * 200.0f));
      } else {
        tt_zone_arrange(w, pieces, (u32)i, false);
        toast(w, "Arranged Layout Zone");
      }
    }
  } else {
    in->zone_edit = -1;
  }
  // Removal comes after the edit, so that an edit in the same frame does not find its index
  // shifted.
  if (in->zone_remove >= 0) {
    i32 i = in->zone_remove;
    in->zone_remove = -1;
    if ((u32)i < zones->zone_count) {
      tt_zone_remove(w, (u32)i);
      toast(w, "Removed Zone");
    }
  } else {
    in->zone_remove = -1;
  }
}

void spawn_purse(EcsWorld* w, TtMeshes* meshes) {
  // Starts zeroed, so the fields not named here are 0. The bag gets this one entry as its
  // contents.
  PieceBagItem item = {};
  item.kind = PIECE_KIND_TOKEN;
  item.mesh = 10;
  item.color = 13;
  tt_spawn_bag(w, meshes, v3{0.48f, 0.0f, 0.47f}, 13, "Copper Purse", true, &item, 1);
  toast(w, "Added an endless copper purse");
}

void toolbox_requests(EcsWorld* w, TableIntent* in) {
  // No toolbox items exist on this table yet: an index is always beyond the toolbox and dropped.
  in->toolbox_spawn = -1;
  in->toolbox_rescale = -1;
  // The neutral scale goes back together with the index, so an old factor cannot reach a later
  // request.
  in->toolbox_scale = 1.0f;
  in->toolbox_save = 0;
  in->toolbox_load_default = 0;
  (void)w;
}

// The query's entities listed in an arena (so that a walk may change them afterwards).
const u64* list_entities(Arena* arena, EcsQuery* query, u32* out_count) {
  // The list starts with room for 64 entities and doubles when full. It lives in the caller's
  // arena, so the caller opens a temporary scope around its use.
  u32 cap = 64, n = 0;
  u64* list = (u64*)arena_alloc(arena, cap * sizeof(u64), alignof(u64), 0);
  EcsIter it;
  ecs_query_iter(&it, query);
  while (ecs_iter_next(&it))
    for (i32 i = 0; i < it.count; ++i) {
      if (n == cap) {
        u64* grown = (u64*)arena_alloc(arena, cap * 2 * sizeof(u64), alignof(u64), 0);
        // The old block is not given back here; it stays in the arena until the caller's scope
        // ends.
        memcpy(grown, list, cap * sizeof(u64));
        list = grown;
        cap *= 2;
      }
      list[n++] = it.entities[i];
    }
  *out_count = n;
  return list;
}

// The slicer's sample builders, each request carried out once (with the world's custom asset store).
void sample_requests(EcsWorld* w, TtMeshes* meshes, TableIntent* in) {
  // Without a store the builders are skipped, yet the requests are cleared below all the same, so
  // they do not wait for a store to appear.
  TtAssetStore* store = tt_asset_store_of(w);
  RendererState* r = ecs_renderer_get(w);
  if (store && in->build_sample_deck) tt_builder_sample_deck(w, r, meshes, store);
  if (store && in->build_token) tt_builder_token(w, r, meshes, store);
  if (store && in->build_standee) tt_builder_standee(w, r, meshes, store);
  if (store && in->build_battlemap) tt_builder_battlemap(w, r, meshes, store);
  in->build_sample_deck = in->build_token = in->build_standee = in->build_battlemap = 0;
}

}  // namespace

u32 tt_roll_all_dice(EcsWorld* w, EcsQuery* dice) {
  // The dice are listed first: a roll marks their components changed while the query walks them.
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  u32 n = 0;
  const u64* list = list_entities(scope.arena, dice, &n);
  for (u32 i = 0; i < n; ++i) tt_die_roll(w, list[i]);
  // The list is gone after this; the count is a local variable and can still be used.
  temp_scope_end(&scope);
  if (n) toastf(w, "Rolled % dice!", n);
  return n;
}

void tt_table_reset(EcsWorld* w, TtMeshes* meshes, EcsQuery* pieces) {
  TableGrab* g = tt_table_grab(w);
  // The held and hovered pieces are about to be destroyed, so the grab must let go of both first.
  g->held = 0;
  g->hover = 0;
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  u32 n = 0;
  // Destroying entities during the query's walk would change the tables it is walking, so they are
  // collected first.
  const u64* list = list_entities(scope.arena, pieces, &n);
  for (u32 i = 0; i < n; ++i) ecs_entity_destroy(w, list[i]);
  temp_scope_end(&scope);
  // The selection would otherwise go on naming destroyed pieces.
  tt_table_selection(w)->count = 0;
  tt_spawn_starter_set(w, meshes);
  // The reset keeps the table's style, so the zones are fitted to the current size and not to a
  // default one.
  tt_zones_fit_table(w, tt_table_style(w));
  toast(w, "Table reset to starter game");
}

// Runs the requests first, so that the hand, the hand layout and the dice watch below already work
// on this frame's result. The frame may be null for the dice watch, which then takes dt as the
// physics time.
void tt_interact_update(EcsWorld* w, TtMeshes* meshes, const TtInteractFrame* frame, EcsQuery* pieces, EcsQuery* dice,
                        f32 dt) {
  TableHudState* hud = tt_table_hud(w);
  TableIntent* in = tt_table_intent(w);
  TableGrab* grab = tt_table_grab(w);
  hud->toast_time = hud->toast_time > dt ? hud->toast_time - dt : 0.0f;
  // The held piece may have been destroyed since the last frame; the hand and the damping below
  // must not get a dead entity.
  if (grab->held && !ecs_is_alive(w, grab->held)) grab->held = 0;
  grid_requests(w, in);
  if (in->camera_top_toggle) {
    in->camera_top_toggle = 0;
    tt_camera_top_toggle(tt_table_camera(w));
  }
  quick_spawns(w, meshes, in);
  if (in->deck_draw || in->deck_shuffle || in->deck_deal) {
    // One deck action per frame: a shuffle wins over a deal and a deal over a draw, and all three
    // requests are cleared together.
    u32 mode = in->deck_shuffle ? 1u : (in->deck_deal ? 2u : 0u);
    // A target beyond 4 falls back to 0, and a deal count of 0 below means 5 cards.
    u32 target = in->deal_target <= 4 ? in->deal_target : 0u;
    tt_deck_deal(w, meshes, pieces, grab->hover, mode, in->deal_count ? in->deal_count : 5u, target);
    in->deck_draw = in->deck_shuffle = in->deck_deal = 0;
  }
  seat_and_turn_requests(w, in);
  hud_choices(w, in);
  sample_requests(w, meshes, in);
  if (in->board_restore) {
    in->board_restore = 0;
    toast(w, "Restored default parchment board");
  }
  if (in->terrain_biome) {
    // Biomes count from 1 in the request: 1 to 7 become 0 to 6, and 8 wraps to 0.
    hud->terrain_biome = (in->terrain_biome - 1) % 7;
    in->terrain_biome = 0;
  }
  tt_vorel_serve_place_request(w, pieces);
  in->terrain_demo_load = 0;
  in->spawn_library_item = 0;
  if (in->visual_style) {
    // Even values ask for the modern style and odd ones for the realistic: 1 is realistic, 2
    // modern.
    bool modern = (in->visual_style & 1u) == 0;
    in->visual_style = 0;
    meshes->modern_style = modern ? 1 : 0;
    tt_style_apply(w, ecs_renderer_get(w), meshes, pieces, modern ? 1u : 0u, 1);
    toast(w, modern ? "Switched to Clean Modern style" : "Switched to Realistic style");
  }
  zone_requests(w, pieces, in);
  if (in->zone_seat) {
    hud->zone_seat = (in->zone_seat - 1) & 3u;
    in->zone_seat = 0;
  }
  if (in->hud_seat_choice) {
    hud->seat_choice = (in->hud_seat_choice - 1) & 3u;
    in->hud_seat_choice = 0;
  }
  if (in->spawn_purse) {
    in->spawn_purse = 0;
    spawn_purse(w, meshes);
  }
  if (in->roll_all_dice) {
    in->roll_all_dice = 0;
    tt_roll_all_dice(w, dice);
  }
  if (in->toolbox_panel_toggle) {
    in->toolbox_panel_toggle = 0;
    hud->toolbox_open = hud->toolbox_open ? 0u : 1u;
    // The toolbox and the table settings exclude each other. When both are toggled in one frame
    // from closed, the toolbox opens first and is then closed again by the settings.
    if (hud->toolbox_open) hud->table_settings_open = 0;
  }
  if (in->table_settings_toggle) {
    in->table_settings_toggle = 0;
    hud->table_settings_open = hud->table_settings_open ? 0u : 1u;
    if (hud->table_settings_open) hud->toolbox_open = 0;
  }
  table_style_requests(w, meshes, in);
  toolbox_requests(w, in);
  // Served after the other requests, so that their spawns come before the reset and are not added
  // to the fresh starter set.
  if (in->table_reset) {
    in->table_reset = 0;
    tt_table_reset(w, meshes, pieces);
  }
  tt_interact_hand(w, meshes, frame, pieces, dt);
  // The held piece is read again here, because the hand update above may have picked one up or let
  // it go.
  tt_flat_piece_damping(w, pieces, grab->held, dt);
  tt_deck_plates_update(w, pieces);
  tt_counter_plates_update(w, pieces);
  TableZones* zones = tt_table_zones(w);
  // Laying out the hands is skipped while no zone or view has changed.
  if (zones->dirty) tt_hands_update(w, pieces, false);
  tt_zones_update_visibility(w);
  // Without a known physics time the frame's own time stands in for it.
  tt_dice_watch(w, meshes, pieces, dice, dt, frame && frame->physics_known ? frame->physics_time : dt);
}

// Rebuilds the HUD's piece and dice counts from nothing each frame and, in the same walk over the
// dice, plays impact sounds, brings back dice that left the table, reads faces and announces
// finished rolls.
void tt_dice_watch(EcsWorld* w, TtMeshes* meshes, EcsQuery* pieces, EcsQuery* dice, f32 dt, f32 physics_time) {
  TableHudState* hud = tt_table_hud(w);
  u64 piece_id = tt_table_piece_id(w), stack_id = tt_card_stack_id(w);
  u32 piece_count = 0, card_count = 0;
  EcsIter it;
  ecs_query_iter(&it, pieces);
  while (ecs_iter_next(&it)) {
    const TablePiece* p = (const TablePiece*)ecs_iter_column(&it, 0);
    piece_count += (u32)it.count;
    for (i32 i = 0; i < it.count; ++i)
      if (p[i].kind == PIECE_KIND_DECK) card_count += p[i].stack_count;
  }
  (void)stack_id;
  hud->piece_count = piece_count;
  hud->deck_card_count = card_count;
  // The totals are summed up in the walk below, so they must start at zero each frame.
  hud->dice_count = hud->dice_total = hud->dice_rolling = 0;
  hud->recent_count = hud->recent_total = 0;
  memset(hud->dice_count_by_kind, 0, sizeof(hud->dice_count_by_kind));
  memset(hud->dice_total_by_kind, 0, sizeof(hud->dice_total_by_kind));
  memset(hud->dice_rolling_by_kind, 0, sizeof(hud->dice_rolling_by_kind));
  f32 half_w, half_d;
  tt_table_half_extents(tt_table_style_find(w), &half_w, &half_d);
  u64 held = tt_table_grab(w)->held;
  ecs_query_iter(&it, dice);
  while (ecs_iter_next(&it)) {
    DiePiece* dies = (DiePiece*)ecs_iter_column(&it, 0);
    RigidBody* bodies = (RigidBody*)ecs_iter_column(&it, 1);
    WorldTransform* ts = (WorldTransform*)ecs_iter_column(&it, 2);
    // The dice tray reads the piece ids from the table's TablePiece column (per entity without it).
    const TablePiece* tray_pieces = (const TablePiece*)ecs_table_column(it.table, piece_id, nullptr);
    for (i32 i = 0; i < it.count; ++i) {
      u64 e = it.entities[i];
      DiePiece* die = &dies[i];
      RigidBody* rb = &bodies[i];
      WorldTransform* t = &ts[i];
      bool is_held = e == held;
      // The clamp ends at exactly 0, which the comparison with 0 before a sound depends on.
      if (die->sfx_cd > 0) die->sfx_cd = fmaxf(die->sfx_cd - dt, 0.0f);
      v3 v = rb->velocity.linear;
      // The velocity change beyond gravity over the physics time T since the last look. A die at
      // rest on the felt takes the support g T in that time: what it takes beyond one step's worth
      // is left out, so that a frame of several steps (a slow frame, a run without a GPU) hears
      // the same impacts as a frame of one step and a resting die stays quiet.
      const f32 T = physics_time, one_step = 1.0f / 60.0f;
      // Left out are a die seen for the first time, which has no earlier velocity, one moved by
      // the hand, a frame in which no physics ran, and a span of more than about four steps.
      if (die->vel_init && !is_held && T > 0.0001f && T < 4.01f * one_step) {
        // Adding 9.81 T cancels gravity: a die in free fall changes by -9.81 T and so measures 0.
        v3 delta = {v.x - die->prev_vel.x, v.y - die->prev_vel.y + 9.81f * T, v.z - die->prev_vel.z};
        // For a resting die and two steps, the support is 9.81 / 30 = 0.327; taking off one step's
        // 0.1635 leaves 0.1635, well under the threshold of 0.36.
        f32 m = sqrtf(delta.x * delta.x + delta.y * delta.y + delta.z * delta.z) - 9.81f * fmaxf(T - one_step, 0.0f);
        if (m > 0.36f && die->sfx_cd == 0.0f) {
          // The volume grows with the impact between a floor of 0.14 and 1: 0.36 gives the floor,
          // 1.4 gives 0.5 and 2.5 or more gives 1.
          f32 volume = fminf(fmaxf((m - 0.3f) * 0.45454544f, 0.14f), 1.0f);
          v3 p = t->position;
          bool edge = fabsf(p.x) > half_w - 0.09f || fabsf(p.z) > half_d - 0.09f;
          f32 horizontal = sqrtf(delta.x * delta.x + delta.z * delta.z);
          u32 cue = TT_SFX_DIE_FELT;
          // The rail sounds when the die is within 9 cm of the edge and the hit is mainly
          // sideways. Otherwise the clatter sounds in the middle 1.2 by 0.84 m or for a hit above
          // 1.15, and the felt is left for soft hits further out.
          if (edge && horizontal > 0.6f * fabsf(delta.y)) cue = TT_SFX_DIE_RAIL;
          else if ((fabsf(p.x) <= 0.6f && fabsf(p.z) <= 0.42f) || m > 1.15f) cue = TT_SFX_DICE_CLATTER;
          tt_audio_play_cue_at(w, cue, p, volume, 1.0f);
          // One impact can spread over several frames; this pause keeps it to one sound.
          die->sfx_cd = 0.075f;
        }
      }
      // Stored for held dice too, so that after a release the change is measured from the last
      // frame and not from before the grab.
      die->prev_vel = v;
      die->vel_init = 1;
      v3 p = t->position;
      // A die counts as lost 20 cm below the table or more than 6 cm past its edge. A held die may
      // be carried anywhere.
      if (!is_held && (p.y < -0.2f || fabsf(p.x) > half_w + 0.06f || fabsf(p.z) > half_d + 0.06f)) {
        // It comes back 10 cm above the left side, at most 0.66 from the centre: a half width of
        // 0.9 gives x -0.63, one of 1.2 gives -0.66.
        t->position = v3{-fminf(0.7f * half_w, 0.66f), 0.1f, 0.0f};
        rb->velocity.linear = v3{0, 0, 0};
        // The die starts a fresh roll with cleared timers and no pending result, so that it
        // settles and is announced anew.
        die->rolling = 1;
        die->settle_timer = 0;
        die->roll_timer = 0;
        die->settled_event = 0;
        ecs_modified(w, e, COMP(w, WorldTransform));
        ecs_modified(w, e, COMP(w, RigidBody));
        // A sleeping body would hang in the air at its new place.
        ecs_rigidbody_set_awake(w, e, 1);
      }
      v3 av = rb->velocity.angular;
      f32 v2 = v.x * v.x + v.y * v.y + v.z * v.z, a2 = av.x * av.x + av.y * av.y + av.z * av.z;
      // A die that is not rolling has its face read when it has no value yet or still moves a
      // little, as when it is nudged. One lying still keeps its stored value.
      if (!die->rolling && (die->value == 0 || v2 > 0.00001f || a2 > 0.0001f)) {
        i32 face = tt_die_read_face(meshes->die_hulls, die->sides, t->rotation);
        // When no face can be read, the old value stays.
        if (face > 0) die->value = (u32)face;
      }
      u32 kind = tt_die_kind_index(die->sides);
      bool coin = die->sides == 2;
      hud->dice_count++;
      hud->dice_count_by_kind[kind]++;
      if (die->rolling) {
        hud->dice_rolling_by_kind[kind] = 1;
        hud->dice_rolling = 1;
      }
      // A d100 shows tens: 3 counts as 30 and 10 counts as 0.
      u32 counted = die->sides == 100 ? (die->value % 10) * 10 : die->value;
      // Coins are counted as dice, but heads and tails add nothing to the totals.
      if (!coin) {
        hud->dice_total_by_kind[kind] += counted;
        hud->dice_total += counted;
      }
      // The tray lists the first TT_DICE_TRAY dice of the walk, and recent_total sums just those,
      // while dice_total covers the rest as well.
      if (hud->recent_count < TT_DICE_TRAY) {
        u32 r = hud->recent_count++;
        hud->recent_sides[r] = die->sides;
        hud->recent_value[r] = die->value;
        hud->recent_rolling[r] = die->rolling ? 1u : 0u;
        // The tray column starts at the table's first row, so the iterator's first_row is added;
        // the three columns fetched from the iterator are indexed by i alone.
        const TablePiece* tp =
            tray_pieces ? &tray_pieces[it.first_row + i] : (const TablePiece*)ecs_get(w, e, piece_id);
        hud->recent_piece_id[r] = tp ? tp->piece_id : 0;
        hud->recent_pair_id[r] = die->pair_id;
        if (!coin) hud->recent_total += counted;
      }
      if (die->settled_event) {
        // Cleared at once, so that one roll gives one event, one sound and one toast.
        die->settled_event = 0;
        hud->last_roll_value = die->settled_val_event;
        hud->last_roll_sides = die->sides;
        const TablePiece* rested = (const TablePiece*)ecs_get(w, e, piece_id);
        char fields[64];
        // Members of a JSON object without the braces, such as "id":12,"value":4. The id is 0 for
        // a die without a TablePiece.
        format_textf(fields, sizeof(fields), "\"id\":%,\"value\":%", rested ? rested->piece_id : 0,
                     die->settled_val_event);
        tt_script_push_event(w, "diceRest", fields);
        TtAudioRig* rig = tt_audio_rig_of(w);
        // Without an audio rig the sound is skipped, while the script event and the toast still go
        // out.
        if (rig) tt_audio_play_clip(rig, w, TT_CLIP_DIE_REST, 1, p, 0.55f);
        // A coin's value of 1 is heads and any other is tails; other dice show the label of their
        // face, which may differ from the raw value.
        if (coin) toastf(w, "Coin: %!", die->settled_val_event == 1 ? "heads" : "tails");
        else toastf(w, "Rolled d%: %!", die->sides, tt_die_face_label(die->sides, die->settled_val_event));
      }
    }
  }
}

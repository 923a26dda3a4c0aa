// The table's singletons with their start-up values, the piece-id counter, the HUD toast, the
// request record's field names, zones, the table's static colliders and the spawn of entities.
#include "tabletop/tabletop.h"

#include "lib/base/base_format.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace {

// (world id << 32) | resource index of the world that looked it up last.
struct ResourceCache {
  // Zero means that nothing has been looked up yet, which is why readers test the whole word
  // before they compare its upper half.
  u64 value;
};

// Turns a resource name into its data: the index comes from the cache or a lookup by name, then
// the data is fetched through the index. Index 0 counts as not found. With `create` false nothing
// is added, and the answer is null when the name is unknown or has no data.
void* tt_resource(EcsWorld* world, ResourceCache* cache, u32 size, u32 align, const char* name, bool create) {
  // World id and index share one 64-bit word, so a reader cannot pair one world's id with another
  // world's index. Nothing else is published through the word, so the relaxed order suffices.
  u64 cached = __atomic_load_n(&cache->value, __ATOMIC_RELAXED);
  u32 index = 0;
  // World 3 with index 7 is stored as 0x0000000300000007. Two worlds used in turn overwrite each
  // other's entry, which costs a new lookup by name but never gives a wrong index.
  if (cached && (u32)(cached >> 32) == world->world_id) {
    index = (u32)cached;
  } else {
    index = ecs_resource_find(world, name);
    if (!index) {
      if (!create) return nullptr;
      index = ecs_resource_add(world, size, align, name);
    }
    __atomic_store_n(&cache->value, ((u64)world->world_id << 32) | index, __ATOMIC_RELAXED);
  }
  // A known index does not have to come with data, so the creating path asks for the storage
  // separately.
  void* data = ecs_resource_get(world, index);
  if (!data && create) data = ecs_resource_ensure(world, index);
  return data;
}

// Emits one cache and one typed `fn_impl` for a record. The type's spelling is the resource's
// name, so renaming a struct changes the key it is found under. The alignment is the larger of the
// requested one and the type's own.
#define TT_SINGLETON(Type, fn, align)                                                        \
  ResourceCache g_cache_##Type;                                                              \
  Type* fn##_impl(EcsWorld* world, bool create) {                                            \
    return (Type*)tt_resource(world, &g_cache_##Type, sizeof(Type),                          \
                              (u32)((align) > alignof(Type) ? (align) : alignof(Type)), #Type, create); \
  }

TT_SINGLETON(TableClock, clock, 4)
TT_SINGLETON(TableGrid, grid, 4)
TT_SINGLETON(TableStyle, style, 4)
TT_SINGLETON(TableAudioState, audio, 4)
TT_SINGLETON(TableCamera, camera, 4)
TT_SINGLETON(TableGrab, grab, 8)
TT_SINGLETON(TableIntent, intent, 4)
TT_SINGLETON(TableZones, zones, 8)
TT_SINGLETON(TableTurns, turns, 8)
TT_SINGLETON(TableSelection, selection, 8)
TT_SINGLETON(TableDeckPlates, deck_plates, 8)
TT_SINGLETON(TableCounterPlates, counter_plates, 8)
TT_SINGLETON(TableRuler, ruler, 4)
TT_SINGLETON(TableHistory, history, 8)
TT_SINGLETON(TableHudState, hud, 8)
TT_SINGLETON(TtContextMenu, context_menu, 8)
TT_SINGLETON(TtPerfMonitor, perf, 8)

struct IntentField {
  const char* name;
  // Chooses the parser in tt_intent_set: TT_INTENT_F32, TT_INTENT_I32, or unsigned for any other
  // value.
  u32 type;
};

// TableIntent's words in order.
const IntentField kIntentFields[75] = {
    {"spawn_mini", 0},          {"spawn_d6", 0},           {"spawn_d20", 0},           {"deck_draw", 0},
    {"deck_shuffle", 0},        {"deck_deal", 0},          {"deal_count", 0},          {"deal_target", 0},
    {"deal_target_next", 0},    {"view_next_seat", 0},     {"view_seat", 0},           {"turn_advance", 0},
    {"cube_action", 0},         {"undo", 0},               {"redo", 0},                {"save_table", 0},
    {"load_table", 0},          {"spawn_purse", 0},        {"library_toggle", 0},      {"spawn_library_item", 0},
    {"zone_seat", 0},           {"hud_seat_choice", 0},    {"roll_all_dice", 0},       {"grid_mode_next", 0},
    {"grid_snap_toggle", 0},    {"terrain_snap_toggle", 0}, {"terrain_demo_load", 0},  {"library_tab", 0},
    {"terrain_biome", 0},       {"terrain_item_place", 0}, {"sheet_preset", 0},        {"sheet_grid", 0},
    {"sheet_flag_toggle", 0},   {"pick_image", 0},         {"build_sample_deck", 0},   {"build_token", 0},
    {"build_standee", 0},       {"build_battlemap", 0},    {"board_restore", 0},       {"export_table", 0},
    {"import_export", 0},       {"save_object", 0},        {"spawn_saved_object", 0},  {"classic_load", 0},
    {"mod_workspace_open", 0},  {"camera_top_toggle", 0},  {"toolbox_panel_toggle", 0}, {"table_settings_toggle", 0},
    {"table_shape", 0},         {"table_size", 0},         {"table_frame", 0},         {"table_surface", 0},
    {"table_room", 0},          {"table_preset", 0},       {"audio_mute_toggle", 0},   {"audio_volume_step", 1},
    {"toolbox_save", 0},        {"toolbox_load_default", 0}, {"table_reset", 0},       {"import_model", 0},
    {"toolbox_spawn", 1},       {"toolbox_rescale", 1},    {"toolbox_scale", 2},       {"zone_edit", 1},
    {"zone_grow_x", 2},         {"zone_grow_z", 2},        {"zone_remove", 1},         {"sheet_finish", 0},
    {"sheet_landscape_toggle", 0}, {"zone_add", 0},        {"zones_randomize", 0},     {"scores_toggle", 0},
    {"picker_toggle", 0},       {"visual_style", 0},       {"push_to_talk", 0},
};

// Packed like ResourceCache: world id in the upper half, component id in the lower, zero while
// empty.
u64 g_name_cache;

struct TtEntityName {
  String64Bytes name;
};

// The cache holds one world only, so registration is reached again for a world whose entry was
// displaced, with the same name, size and alignment. The id is cut to 32 bits in the cache and
// must fit in them.
u64 tt_entity_name_id(EcsWorld* world) {
  u64 cached = __atomic_load_n(&g_name_cache, __ATOMIC_RELAXED);
  if (cached && (u32)(cached >> 32) == world->world_id) return (u32)cached;
  u64 id = ecs_component_register(world, sizeof(TtEntityName), alignof(TtEntityName), "TtEntityName");
  __atomic_store_n(&g_name_cache, ((u64)world->world_id << 32) | (u32)id, __ATOMIC_RELAXED);
  return id;
}

// Component names are literals that outlive every world: each thread keeps the ids it looked up
// by the name's address and the world's id (never reused in a process).
struct TtComponentSlot {
  // Compared by address and not by text, so only literals may be passed: a reused buffer could
  // match a slot with another name's id.
  const char* name;
  u64 world;
  u64 id;
};
// One copy per thread, so slots are read and written without atomics.
thread_local TtComponentSlot g_component_slots[32];

u64 tt_component(EcsWorld* world, u32 size, u32 align, const char* name) {
  // Drops the low two address bits and keeps the next five: 0x1048 becomes 0x412, which lands in
  // slot 18. Names that share a slot replace each other and are registered again on their next
  // use.
  TtComponentSlot* slot = &g_component_slots[((uintptr_t)name >> 2) & 31];
  // An untouched slot has a null name and so cannot match a literal. The world test rejects ids
  // left from another world.
  if (slot->name == name && slot->world == world->world_id) return slot->id;
  u64 id = ecs_component_register(world, size, align, name);
  *slot = TtComponentSlot{name, world->world_id, id};
  return id;
}

}  // namespace

// The forms that pass true create the record on first use, so a record can exist before
// tt_table_singletons_init has given it its start-up values.
TableClock* tt_table_clock(EcsWorld* w) { return clock_impl(w, true); }
TableGrid* tt_table_grid(EcsWorld* w) { return grid_impl(w, true); }
TableStyle* tt_table_style(EcsWorld* w) { return style_impl(w, true); }
TableAudioState* tt_table_audio_state(EcsWorld* w) { return audio_impl(w, true); }
TableCamera* tt_table_camera(EcsWorld* w) { return camera_impl(w, true); }
TableGrab* tt_table_grab(EcsWorld* w) { return grab_impl(w, true); }
TableIntent* tt_table_intent(EcsWorld* w) { return intent_impl(w, true); }
TableZones* tt_table_zones(EcsWorld* w) { return zones_impl(w, true); }
TableTurns* tt_table_turns(EcsWorld* w) { return turns_impl(w, true); }
TableSelection* tt_table_selection(EcsWorld* w) { return selection_impl(w, true); }
TableDeckPlates* tt_table_deck_plates(EcsWorld* w) { return deck_plates_impl(w, true); }
TableCounterPlates* tt_table_counter_plates(EcsWorld* w) { return counter_plates_impl(w, true); }
TableRuler* tt_table_ruler(EcsWorld* w) { return ruler_impl(w, true); }
TableHistory* tt_table_history(EcsWorld* w) { return history_impl(w, true); }
TableHudState* tt_table_hud(EcsWorld* w) { return hud_impl(w, true); }
TtContextMenu* tt_context_menu(EcsWorld* w) { return context_menu_impl(w, true); }
TtPerfMonitor* tt_perf_monitor(EcsWorld* w) { return perf_impl(w, true); }
TableHudState* tt_table_hud_find(EcsWorld* w) { return hud_impl(w, false); }
TableTurns* tt_table_turns_find(EcsWorld* w) { return turns_impl(w, false); }
TableAudioState* tt_table_audio_state_find(EcsWorld* w) { return audio_impl(w, false); }
TableZones* tt_table_zones_find(EcsWorld* w) { return zones_impl(w, false); }
TableStyle* tt_table_style_find(EcsWorld* w) { return style_impl(w, false); }
TableClock* tt_table_clock_find(EcsWorld* w) { return clock_impl(w, false); }
TtPerfMonitor* tt_perf_monitor_find(EcsWorld* w) { return perf_impl(w, false); }

// Overwrites records that already exist, so a call on a running world resets the table's state.
// TtContextMenu and TtPerfMonitor are not touched here.
void tt_table_singletons_init(EcsWorld* world, void (*between)(void* user, u32 stage), void* user) {
  TableClock* clock = tt_table_clock(world);
  // Creation zeroes a record, but one that already existed still holds its old values, hence the
  // explicit clear here and below.
  memset(clock, 0, sizeof(*clock));
  if (between) between(user, 0);

  TableGrid* grid = tt_table_grid(world);
  *grid = TableGrid{1, 0.12f, 1, 0.6f, 0.42f, 0, 0.04388f, 1};

  TableStyle* style = tt_table_style(world);
  memset(style, 0, sizeof(*style));
  style->shape = 0;
  style->size = 1;
  // Half of these are 0.9 and 0.6, the same extents tt_table_build falls back to for a surface
  // that is too small.
  style->width = 1.8f;
  style->depth = 1.2f;

  TableAudioState* audio = tt_table_audio_state(world);
  memset(audio, 0, sizeof(*audio));
  audio->master_volume = 0.8f;
  if (between) between(user, 1);

  TableCamera* cam = tt_table_camera(world);
  memset(cam, 0, sizeof(*cam));
  // Pitch and distance are written together with their goals, so each pair starts without a
  // difference.
  cam->pitch = 0.78f;
  cam->distance = 1.72f;
  cam->pitch_goal = 0.78f;
  cam->distance_goal = 1.72f;
  cam->focus_goal = v3{0, 0, 0.06f};
  cam->pitch_before_top_down = 0.78f;

  TableGrab* grab = tt_table_grab(world);
  memset(grab, 0, sizeof(*grab));
  grab->lift = 0.12f;
  grab->rotate_step_deg = 45;

  TableIntent* intent = tt_table_intent(world);
  memset(intent, 0, sizeof(*intent));
  // Minus one marks these requests as absent and leaves 0 free as a value. They are signed words
  // in kIntentFields for that reason.
  intent->toolbox_spawn = -1;
  intent->toolbox_rescale = -1;
  intent->toolbox_scale = 1.0f;
  intent->zone_edit = -1;
  intent->zone_remove = -1;

  memset(tt_table_zones(world), 0, sizeof(TableZones));
  TableTurns* turns = tt_table_turns(world);
  memset(turns, 0, sizeof(*turns));
  turns->round = 1;
  memset(tt_table_selection(world), 0, sizeof(TableSelection));
  memset(tt_table_deck_plates(world), 0, sizeof(TableDeckPlates));
  memset(tt_table_counter_plates(world), 0, sizeof(TableCounterPlates));
  memset(tt_table_ruler(world), 0, sizeof(TableRuler));
  memset(tt_table_history(world), 0, sizeof(TableHistory));
  TableHudState* hud = tt_table_hud(world);
  // This also sets the piece-id counter back to 0, so the first id handed out afterwards is 1.
  memset(hud, 0, sizeof(*hud));
  // The start state is fixed, so the generator gives the same sequence from here each time.
  hud->rng = 0x54545331u;
}

// The counter is raised before it is returned, so 0 is left to mean failure. The increment is a
// plain one: two threads must not take ids from one world at the same time.
u64 tt_next_piece_id(EcsWorld* world) {
  TableHudState* hud = tt_table_hud_find(world);
  if (!hud) return 0;
  return ++hud->next_piece_id;
}

void tt_hud_toast(EcsWorld* world, const char* text) {
  TableHudState* hud = tt_table_hud_find(world);
  if (!hud) return;
  // A new toast replaces the one on show and restarts its time; null text is taken as empty.
  tt_string64_set(&hud->toast, text ? text : "");
  hud->toast_time = 2.2f;
}

// Exact match by length and bytes, so `name` needs no terminator. The outputs are written only on
// success. The row number is also the word's position in TableIntent: "undo" is row 13, thus byte
// offset 52.
bool tt_intent_field_find(const char* name, u32 name_len, u32* out_word, u32* out_type) {
  // The bound must equal the number of filled rows, because an empty row would hand strlen a null
  // name.
  for (u32 i = 0; i < 75; ++i) {
    if (strlen(kIntentFields[i].name) == name_len && memcmp(kIntentFields[i].name, name, name_len) == 0) {
      *out_word = i;
      *out_type = kIntentFields[i].type;
      return true;
    }
  }
  return false;
}

// Parses a text into one word of the intent. The word is written only after the whole text has
// passed, so a refused value leaves the intent as it was.
bool tt_intent_set(TableIntent* intent, const char* name, u32 name_len, const char* value, u32 value_len) {
  u32 word = 0, type = 0;
  if (!tt_intent_field_find(name, name_len, &word, &type)) return false;
  char text[64];
  // The parsers below need a terminated string and `value` may not be one, so it is copied. The
  // longest accepted text is 63 characters.
  if (value_len == 0 || value_len >= sizeof(text)) return false;
  memcpy(text, value, value_len);
  text[value_len] = 0;
  char* end = nullptr;
  u32 bits = 0;
  if (type == TT_INTENT_F32) {
    f32 v = strtof(text, &end);
    // Refuses "inf" and "nan", and also overflow: "1e50" comes back from strtof as infinity.
    if (!isfinite(v)) return false;
    memcpy(&bits, &v, 4);
  } else if (type == TT_INTENT_I32) {
    long v = strtol(text, &end, 10);
    // Where long has 64 bits, values past the i32 range are refused here instead of being cut by
    // the cast.
    if (v < INT32_MIN || v > INT32_MAX) return false;
    i32 i = (i32)v;
    memcpy(&bits, &i, 4);
  } else {
    // strtoul accepts a minus sign and returns the negated number as unsigned, so text that begins
    // with one is turned away first.
    if (text[0] == '-') return false;
    unsigned long v = strtoul(text, &end, 10);
    if (v > UINT32_MAX) return false;
    bits = (u32)v;
  }
  // The number must reach the end of the text: "12x" stops at the x and "abc" at its first letter,
  // and both are refused.
  if (!end || *end != 0) return false;
  // Writes by word index, which requires that each TableIntent field is 4 bytes and that
  // kIntentFields keeps the struct's order.
  memcpy((u8*)intent + 4 * word, &bits, 4);
  return true;
}

// ---- zones --------------------------------------------------------------------------------------

void tt_zone_add(EcsWorld* world, const TableZone* zone) {
  TableZones* zones = tt_table_zones_find(world);
  // A zone beyond TT_ZONE_MAX is dropped without any sign to the caller.
  if (!zones || zones->zone_count >= TT_ZONE_MAX) return;
  TableZone z = *zone;
  // Fog handles in the caller's record belong to that record. The copy starts without them so that
  // two zones never refer to the same fog entities.
  memset(z.fog_entities, 0, sizeof(z.fog_entities));
  z.fog_ready = 0;
  // Runs on the local copy before it is stored, so what it writes there goes into the table with
  // the zone.
  if (z.kind == TT_ZONE_HIDDEN) tt_zone_fog_apply(world, &z);
  // tt_zone_fog_apply has worked on the world in between, so the record is looked up afresh before
  // the write.
  zones = tt_table_zones_find(world);
  zones->zones[zones->zone_count++] = z;
  zones->dirty = 1;
}

void tt_zones_default_hands(EcsWorld* world) {
  TableZones* zones = tt_table_zones_find(world);
  if (!zones) return;
  // Clears the zones of every kind, not just the hands.
  tt_zones_clear(world);
  const f32 pi = 3.14159265f;
  // The rows sit at +z, -x, -z and +x, each a quarter turn from the one before. The positions are
  // fixed numbers; tt_table_build calls tt_zones_fit_table to adapt zones to a style.
  const TableZone hands[4] = {
      {TT_ZONE_HAND, 0, {0, 0.515f}, {0.36f, 0.07f}, 0, {}, 0},
      {TT_ZONE_HAND, 1, {-0.8f, 0}, {0.3f, 0.07f}, -pi / 2, {}, 0},
      {TT_ZONE_HAND, 2, {0, -0.515f}, {0.36f, 0.07f}, pi, {}, 0},
      {TT_ZONE_HAND, 3, {0.8f, 0}, {0.3f, 0.07f}, pi / 2, {}, 0},
  };
  for (u32 i = 0; i < 4; ++i) tt_zone_add(world, &hands[i]);
  zones->dirty = 1;
}

// ---- entities -----------------------------------------------------------------------------------

u64 tt_entity_spawn(EcsWorld* world, const TtSpawnDesc* desc) {
  u64 local = tt_component(world, sizeof(LocalTransform), alignof(LocalTransform), "LocalTransform");
  u64 wt = tt_component(world, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
  // The same bytes go into the local and the world transform, so both types must share
  // EcsTransform's layout. It also gives the entity a usable world transform from the start.
  EcsTransform t = {desc->position, desc->rotation, desc->scale};
  // Only an all-zero scale counts as unset, as in a zeroed desc. A scale of {0, 0, 2} is kept as
  // given.
  if (t.scale.x == 0 && t.scale.y == 0 && t.scale.z == 0) t.scale = v3{1, 1, 1};
  u64 name_id = tt_entity_name_id(world);
  u64 vis_id = tt_component(world, sizeof(EcsVisibility), alignof(EcsVisibility), "EcsVisibility");
  TtEntityName name = {};
  tt_string64_set(&name.name, desc->name ? desc->name : "");
  EcsVisibility vis = {};
  vis.visible = 1;
  vis.casts_shadow = 1;
  // Straight into its table with its values.
  const EcsSetValue values[4] = {{local, &t}, {wt, &t}, {name_id, &name}, {vis_id, &vis}};
  u64 e = ecs_entity_new(world);
  ecs_set_n(world, e, values, 4);
  return e;
}

// Never null. The text lies inside the component, so the pointer must not be kept across changes
// to the entity.
const char* tt_entity_name(EcsWorld* world, u64 entity) {
  const TtEntityName* n = (const TtEntityName*)ecs_get(world, entity, tt_entity_name_id(world));
  return n ? n->name.value : "";
}

void tt_entity_set_name(EcsWorld* world, u64 entity, const char* name) {
  TtEntityName record = {};
  tt_string64_set(&record.name, name ? name : "");
  ecs_set(world, entity, tt_entity_name_id(world), &record);
}

// ---- the table's colliders ------------------------------------------------------------------------

namespace {

// The size lies wholly in `half`, which holds half extents; both scales stay 1. The pose is
// written twice, to the collider and to the world transform, and the two must agree.
u64 tt_static_box(EcsWorld* world, v3 position, quat rotation, v3 half) {
  u64 cb = tt_component(world, sizeof(ColliderBody), alignof(ColliderBody), "ColliderBody");
  u64 st = tt_component(world, sizeof(StaticBody), alignof(StaticBody), "StaticBody");
  u64 wt = tt_component(world, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
  ColliderBody c = {};
  c.collider.type = ColliderType_Box;
  c.collider.box.half_size = half;
  c.pos = position;
  c.rot = rotation;
  c.scale = 1;
  StaticBody s = {};
  WorldTransform t = {position, rotation, v3{1, 1, 1}};
  u64 e = ecs_entity_new(world);
  ecs_set(world, e, wt, &t);
  ecs_set(world, e, cb, &c);
  ecs_set(world, e, st, &s);
  return e;
}

}  // namespace

void tt_meshes_init(TtMeshes* meshes, EcsWorld* world) {
  // Drops any arena and handles already held without releasing them, so a record in use must not
  // be passed in.
  memset(meshes, 0, sizeof(*meshes));
  // The hulls are built from this arena, which therefore has to live as long as they do.
  meshes->arena = ARENA_CREATE(MB(16), KB(64));
  Allocator allocator;
  arena_allocator(&allocator, meshes->arena);
  // The index is the die kind: kind 0 has 2 sides, kind 6 has 20.
  static const u32 kSides[TT_DIE_KIND_COUNT] = {2, 4, 6, 8, 10, 12, 20, 100};
  for (u32 i = 0; i < TT_DIE_KIND_COUNT; ++i) {
    TtDieShape shape;
    tt_die_hull_build(&shape, kSides[i], &allocator);
    tt_die_hull_from_shape(&meshes->die_hulls[i], &shape);
  }
  meshes->chip_hull = tt_chip_hull_build(&allocator);
  // The board surface's collider comes with the piece library (tt_assets_init).
  (void)world;
}

// Writes x, z pairs with the angle growing from +x towards +z, and returns the number of points.
// The ring is open: the first point is not repeated, so callers wrap with a modulo. `out` needs
// room for 64 floats. A positive inset moves the outline outwards.
u32 tt_table_outline(const TableStyle* style, f32 inset, f32* out) {
  const f32 pi = 3.14159265358979f;
  f32 sx = style->width, sz = style->depth;
  u32 n = 0;
  if (style->shape == 1 || style->shape == 2) {
    // The larger side decides, so a 1.8 by 1.2 style gives a radius of 0.9.
    f32 r = (sx > sz ? sx : sz) / 2 + inset;
    u32 count = style->shape == 1 ? 32 : 6;
    for (u32 i = 0; i < count; ++i) {
      // Steps of 11.25 degrees for the circle and 60 for the hex. Both start on +x, so a hex has
      // corners on the x axis and flat sides across z.
      f32 t = style->shape == 1 ? (f32)i * pi / 16 : (f32)i * pi / 3;
      out[2 * n] = r * cosf(t);
      out[2 * n + 1] = r * sinf(t);
      ++n;
    }
  } else if (style->shape == 3) {
    // Two half circles of radius Z with centres at x = s and x = -s. At 1.8 by 1.2 without inset,
    // Z is 0.6 and s is 0.3, so the ends reach 0.9, which is X.
    f32 X = sx / 2 + inset, Z = sz / 2 + inset, s = sx / 2 - sz / 2;
    // When the width hardly exceeds the depth, the two arcs would nearly meet in the same points;
    // a plain circle of radius Z is used then.
    if (X > Z + 0.02f) {
      // Fifteen points include both ends of the arc, from -90 to 90 degrees. The straight sides
      // are the gaps between the arcs, 30 points in all.
      for (u32 i = 0; i < 15; ++i, ++n) {
        f32 t = (f32)i * pi / 14 - pi / 2;
        out[2 * n] = Z * cosf(t) + s;
        out[2 * n + 1] = Z * sinf(t);
      }
      for (u32 i = 0; i < 15; ++i, ++n) {
        f32 t = (f32)i * pi / 14 + pi / 2;
        out[2 * n] = Z * cosf(t) - s;
        out[2 * n + 1] = Z * sinf(t);
      }
    } else {
      for (u32 i = 0; i < 32; ++i, ++n) {
        f32 t = (f32)i * pi / 16;
        out[2 * n] = Z * cosf(t);
        out[2 * n + 1] = Z * sinf(t);
      }
    }
  } else {
    f32 X = sx / 2 + inset, Z = sz / 2 + inset;
    const f32 corners[8] = {X, -Z, X, Z, -X, Z, -X, -Z};
    memcpy(out, corners, sizeof(corners));
    n = 4;
  }
  return n;
}

void tt_table_add_static_collider(EcsWorld* world, TtMeshes* meshes, v3 position, quat rotation, v3 half) {
  if (meshes->table_collider_count >= TT_TABLE_MAX_COLLIDERS) return;
  // Recording the handle is what lets the next tt_table_build destroy the box.
  meshes->table_colliders[meshes->table_collider_count++] = tt_static_box(world, position, rotation, half);
}

void tt_table_build(EcsWorld* world, TtMeshes* meshes, const TableStyle* style, u32 fit_zones) {
  RendererState* renderer = ecs_renderer_get(world);
  tt_lighting_apply(renderer, style, 1, 0, 1.0f, 0.25f);
  tt_table_visuals_teardown(world, renderer, meshes);
  for (u32 i = 0; i < meshes->table_collider_count; ++i)
    if (ecs_is_alive(world, meshes->table_colliders[i])) ecs_entity_destroy(world, meshes->table_colliders[i]);
  meshes->table_collider_count = 0;
  // A side of 0.4 or less counts as unusable: a width of 0.3 gives 0.9, not 0.15.
  f32 ex = style->width > 0.4f ? style->width / 2 : 0.9f;
  f32 ez = style->depth > 0.4f ? style->depth / 2 : 0.6f;
  if (style->shape == 1) ex = ez = ex > ez ? ex : ez;
  if (style->shape == 2) {
    ex = ex > ez ? ex : ez;
    // The flat sides of a hex lie at sin 60 of its radius: 0.9 in x gives about 0.78 in z.
    ez = 0.8660254f * ex;
  }
  const quat id = {0, 0, 0, 1};
  // Centre -0.05 with half height 0.05 puts the slab's top at y = 0, the playing surface. It
  // reaches 0.16 beyond the table on each side.
  tt_table_add_static_collider(world, meshes, v3{0, -0.05f, 0}, id, v3{ex + 0.16f, 0.05f, ez + 0.16f});
  tt_table_visuals_build(world, renderer, meshes, style, ex, ez);
  // A changed table (a player's change, one from the network) takes the hand zones along.
  if (fit_zones) tt_zones_fit_table(world, style);
  // A table without a shape keeps its slab but gets no walls.
  if (style->shape == 4) return;
  f32 sx = style->width, sz = style->depth;
  if (style->shape == 0) {
    // Walls stand from y = 0 to 0.6. Their centre is 0.0225 outside the edge and they are 0.03
    // thick each way, so the inner face lies 7.5 mm inside the edge. The extra 0.1 in length makes
    // them cross at the corners.
    tt_table_add_static_collider(world, meshes, v3{0, 0.3f, -(sz / 2 + 0.0225f)}, id, v3{sx / 2 + 0.1f, 0.3f, 0.03f});
    tt_table_add_static_collider(world, meshes, v3{0, 0.3f, sz / 2 + 0.0225f}, id, v3{sx / 2 + 0.1f, 0.3f, 0.03f});
    tt_table_add_static_collider(world, meshes, v3{-(sx / 2 + 0.0225f), 0.3f, 0}, id, v3{0.03f, 0.3f, sz / 2 + 0.1f});
    tt_table_add_static_collider(world, meshes, v3{sx / 2 + 0.0225f, 0.3f, 0}, id, v3{0.03f, 0.3f, sz / 2 + 0.1f});
    return;
  }
  // These equal the second number of each tt_table_rim_profile row; change them together so that
  // walls and drawn rim stay aligned.
  f32 e = style->shape == 3 ? 0.064f : 0.045f;
  f32 p[64];
  u32 n = tt_table_outline(style, e / 2, p);
  for (u32 k = 0; k < n; ++k) {
    u32 k1 = (k + 1) % n;
    f32 dx = p[2 * k1] - p[2 * k], dz = p[2 * k1 + 1] - p[2 * k + 1];
    f32 len = sqrtf(dx * dx + dz * dz);
    // An edge this short has no reliable direction for the angle below.
    if (len < 1e-4f) continue;
    // A turn about y takes +x towards -z, hence the swapped order of the z terms. An edge running
    // towards +z gives -90 degrees.
    f32 theta = atan2f(p[2 * k + 1] - p[2 * k1 + 1], p[2 * k1] - p[2 * k]);
    v3 mid = {(p[2 * k] + p[2 * k1]) / 2, 0.3f, (p[2 * k + 1] + p[2 * k1 + 1]) / 2};
    // A quaternion takes half the angle. The added 0.03 makes neighbouring walls overlap, so no
    // gap opens at the outline's corners.
    tt_table_add_static_collider(world, meshes, mid, quat{0, sinf(theta / 2), 0, cosf(theta / 2)},
                                 v3{len / 2 + 0.03f, 0.3f, 0.03f});
  }
}

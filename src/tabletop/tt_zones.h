// Zones and hands.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/math/math_base.h"

struct TableStyle;

enum TableZoneKind : i32 {
  TT_ZONE_HAND = 0,
  TT_ZONE_HIDDEN = 1,
  TT_ZONE_LAYOUT = 2,
  TT_ZONE_RANDOMIZER = 3,
};
enum : u32 { TT_ZONE_MAX = 16 };

struct TableZone {
  i32 kind;       // TableZoneKind
  i32 seat;       // 0..3
  f32 center[2];  // x, z
  f32 half[2];    // along the zone's own x and z
  f32 yaw;
  u64 fog_entities[3];
  u32 fog_ready;
};

struct TableZones {
  u32 zone_count;
  TableZone zones[TT_ZONE_MAX];
  u32 dirty;
};

// ---- zones -------------------------------------------------------------------------------------

// Appends a copy of the zone (fog entities zeroed) while fewer than 16 exist; sets dirty.
void tt_zone_add(EcsWorld* world, const TableZone* zone);
// Clears the zones and adds the four default hands.
void tt_zones_default_hands(EcsWorld* world);

// ---- zones and hands (the rest) -----------------------------------------------------------------------

i32 tt_zone_find_at(const TableZones* zones, f32 x, f32 z, i32 kind);
void tt_zone_remove(EcsWorld* world, u32 index);
void tt_zones_clear(EcsWorld* world);
void tt_zones_fit_table(EcsWorld* world, const TableStyle* style);
// Non-finite growth changes nothing.
void tt_zone_resize(EcsWorld* world, u32 index, f32 dx, f32 dz);
void tt_zone_arrange(EcsWorld* world, EcsQuery* pieces, u32 index, bool instant);
u32 tt_zone_randomize(EcsWorld* world, EcsQuery* pieces, i32 index);
void tt_zone_fog_apply(EcsWorld* world, TableZone* zone);
void tt_zones_update_visibility(EcsWorld* world);
void tt_visibility_set(EcsWorld* world, u64 entity, bool visible);
bool tt_hand_add(EcsWorld* world, u64 entity);
void tt_hands_update(EcsWorld* world, EcsQuery* pieces, bool instant);

// Whether a point lies inside a zone (the border counts as inside).
bool tt_zone_contains(const TableZone* zone, f32 x, f32 z);

// The piece factories: spawning entities and every kind of piece, and the starter set.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/math/math_base.h"
#include "tabletop/tt_bags.h"

struct TtMeshes;

// ---- spawning ------------------------------------------------------------------------------------

// The spawn without anything to draw: an entity with LocalTransform, WorldTransform, its name and
// the binding's EcsVisibility (shown, casting shadows), and no render instance.
struct TtSpawnDesc {
  v3 position;
  quat rotation;
  v3 scale;
  const char* name;
};
u64 tt_entity_spawn(EcsWorld* world, const TtSpawnDesc* desc);
// The name given at spawn ("" when none).
const char* tt_entity_name(EcsWorld* world, u64 entity);
// Gives an entity the game's name record (what tt_entity_spawn gives), cut to 63 bytes.
void tt_entity_set_name(EcsWorld* world, u64 entity, const char* name);

// Half extents of a figure mesh.
v3 tt_piece_kind_size(u32 mesh);
// "Walnut" ... "Leather"; "Plain" above 15.
const char* tt_color_name(u32 color);
// "Ace of Spades" ... (id modulo 52).
void tt_card_label(u32 card, char* out, u32 size);
// A deck's half thickness for n cards.
f32 tt_deck_half_thickness(u32 cards);

u64 tt_spawn_card(EcsWorld* world, TtMeshes* meshes, v3 position, bool face_up, u32 card, u32 back);
u64 tt_spawn_deck_of_cards(EcsWorld* world, TtMeshes* meshes, v3 position, const u8* cards, u32 count, u32 back,
                           const char* label);
u64 tt_spawn_standard_deck(EcsWorld* world, TtMeshes* meshes, v3 position, const u8* leave_out, u32 leave_count,
                           u32 back, const char* label);
u64 tt_spawn_die(EcsWorld* world, TtMeshes* meshes, v3 position, u32 sides, u32 color, const char* label);
u64 tt_spawn_figure(EcsWorld* world, TtMeshes* meshes, v3 position, u32 mesh, u32 color, const char* label);
u64 tt_spawn_coin(EcsWorld* world, TtMeshes* meshes, v3 position, u32 color, const char* label);
u64 tt_spawn_bag(EcsWorld* world, TtMeshes* meshes, v3 position, u32 color, const char* label, bool infinite,
                 const PieceBagItem* items, u32 count);
u64 tt_spawn_chip(EcsWorld* world, TtMeshes* meshes, v3 position, u32 chip_color, const char* label);
u64 tt_spawn_counter(EcsWorld* world, TtMeshes* meshes, v3 position, i32 value, const char* label);
// The starter set: resets the turns, registers "card_motion", makes the 20 pieces, adds the hands.
void tt_spawn_starter_set(EcsWorld* world, TtMeshes* meshes);
// The console command card_motion over `world`: one line per card and deck.
void tt_cmd_card_motion(EcsWorld* world);

// The asset library: its 26 items, each made through the piece factories around the camera's
// focus, and the library's zones.
#include "tabletop/tabletop.h"

#include "lib/algo/algo_random.h"
#include "lib/base/base_format.h"

#include <string.h>

namespace {

// Turns an index into the asset library into pieces or a zone on the table. The item table
// supplies names and categories, while tt_spawn_library_item picks what to make from index ranges,
// so the table's order and those ranges must change together. Pieces land at a random spot near
// the camera's focus, using the HUD's shared generator; zones use the focus without scatter and
// draw nothing. After the factory call some pieces get a second step, such as linking a dice pair
// or setting states, and a toast reports the name.
struct LibraryItem {
  const char* category;
  const char* name;
};

// Positions carry meaning: 0 to 5 are single dice, 6 the pair, 7 the coin, 8 to 12 chips, 13 the
// counter, 14 to 18 figures, 19 the state token, 20 the deck, 21 and 22 bags, and 23 to 25 zones.
const LibraryItem kItems[TT_LIBRARY_ITEM_COUNT] = {
    {"Dice", "d4"},          {"Dice", "d6"},          {"Dice", "d8"},           {"Dice", "d10"},
    {"Dice", "d12"},         {"Dice", "d20"},         {"Dice", "d% pair"},      {"Dice", "Coin"},
    {"Chips & Counters", "1"}, {"Chips & Counters", "5"}, {"Chips & Counters", "10"}, {"Chips & Counters", "25"},
    {"Chips & Counters", "100"}, {"Chips & Counters", "+/- Counter"},
    {"Pieces", "Cube"},      {"Pieces", "Meeple"},    {"Pieces", "Disc"},       {"Pieces", "Hero"},
    {"Pieces", "Bastion"},   {"Pieces", "State Token"}, {"Cards", "52-card deck"}, {"Containers", "Loot bag"},
    {"Containers", "Coin purse"}, {"Tools", "Hidden Zone"}, {"Tools", "Layout Zone"}, {"Tools", "Randomizer Zone"},
};

// Indexed directly by items 0 to 5, in step with kDieColors.
const u32 kDieSides[6] = {4, 6, 8, 10, 12, 20};
const u32 kDieColors[6] = {6, 8, 5, 4, 13, 7};
// Meshes for items 14 to 18, so Hero at index 17 takes entry 3, which is mesh 4.
const u32 kFigureMesh[5] = {13, 14, 15, 4, 5};
const u32 kSeatColors[4] = {7, 6, 5, 4};
const char* const kBackNames[4] = {"Navy", "Crimson", "Emerald", "Obsidian"};

f32 clampf(f32 v, f32 lo, f32 hi) { return v < lo ? lo : v > hi ? hi : v; }

void set_states(EcsWorld* world, u64 e, u32 count, u32 index) {
  TablePiece* p = (TablePiece*)ecs_get(world, e, tt_table_piece_id(world));
  if (!p) return;
  p->state_count = count;
  p->state_index = index;
  ecs_modified(world, e, tt_table_piece_id(world));
}

u64 piece_id_of(EcsWorld* world, u64 e) {
  const TablePiece* p = (const TablePiece*)ecs_get(world, e, tt_table_piece_id(world));
  // Returns 0 for an entity without a table piece, which DiePiece reads as having no pair.
  return p ? p->piece_id : 0;
}

PieceBagItem bag_item(u32 kind, u32 mesh, u32 color, u32 sides) {
  PieceBagItem item;
  // Fields not set below stay zero in each bag entry.
  memset(&item, 0, sizeof(item));
  item.kind = kind;
  item.mesh = mesh;
  item.color = color;
  item.sides = sides;
  return item;
}

}  // namespace

const char* tt_library_item_category(u32 index) { return index < TT_LIBRARY_ITEM_COUNT ? kItems[index].category : nullptr; }
const char* tt_library_item_name(u32 index) { return index < TT_LIBRARY_ITEM_COUNT ? kItems[index].name : nullptr; }

u64 tt_spawn_library_item(EcsWorld* world, TtMeshes* meshes, u32 index) {
  if (index >= TT_LIBRARY_ITEM_COUNT) return 0;
  TableHudState* hud = tt_table_hud(world);
  const TableCamera* camera = tt_table_camera(world);
  v3 focus = camera->focus;
  char text[64];
  format_textf(text, sizeof(text), "Spawned %", kItems[index].name);
  // Zones return 0 just as a bad index does, so a zero result does not mean that nothing was made.
  if (index >= 23) {
    const TableTurns* turns = tt_table_turns_find(world);
    TableZone zone;
    memset(&zone, 0, sizeof(zone));
    // Index 23 gives kind 1 and index 25 gives kind 3.
    zone.kind = (i32)(index - 22);  // hidden, layout, randomizer
    zone.seat = turns ? (i32)turns->view_seat : 0;
    zone.center[0] = clampf(focus.x, -0.35f, 0.35f);
    zone.center[1] = clampf(focus.z, -0.25f, 0.25f);
    zone.half[0] = 0.22f;
    zone.half[1] = 0.14f;
    tt_zone_add(world, &zone);
    tt_hud_toast(world, text);
    return 0;
  }
  f32 u = rng_next_f32(&hud->rng);
  f32 v = rng_next_f32(&hud->rng);
  // The focus is clamped before the scatter is added, so x can reach 0.45 + 0.12 = 0.57 and z 0.3
  // + 0.08 = 0.38 from the centre.
  v3 at = {clampf(focus.x, -0.45f, 0.45f) + (u - 0.5f) * 0.24f, 0.068f, clampf(focus.z, -0.3f, 0.3f) + (v - 0.5f) * 0.16f};
  char label[32];
  u64 e = 0;
  if (index < 6) {
    format_textf(label, sizeof(label), "% d%", tt_color_name(kDieColors[index]), kDieSides[index]);
    e = tt_spawn_die(world, meshes, at, kDieSides[index], kDieColors[index], label);
  } else if (index == 6) {
    e = tt_spawn_die(world, meshes, at, 100, 8, "Percentile d%");
    // Both dice must exist before linking, because each stores the other's piece id. The second
    // one appears 0.05 to the side so that they do not start in the same place.
    u64 ten = tt_spawn_die(world, meshes, v3_add(at, v3{0.05f, 0, 0}), 10, 4, "Percentile d10");
    DiePiece* a = (DiePiece*)ecs_get(world, e, tt_die_piece_id(world));
    a->pair_id = piece_id_of(world, ten);
    DiePiece* b = (DiePiece*)ecs_get(world, ten, tt_die_piece_id(world));
    b->pair_id = piece_id_of(world, e);
    ecs_modified(world, e, tt_die_piece_id(world));
    ecs_modified(world, ten, tt_die_piece_id(world));
  } else if (index == 7) {
    e = tt_spawn_die(world, meshes, at, 2, 7, "Gold Coin");
  } else if (index < 13) {
    static const u32 kValues[5] = {1, 5, 10, 25, 100};
    // Item 11 becomes chip 3, labelled "Chip 25". The same number is set as the state index, out
    // of five states.
    u32 chip = index - 8;
    at.y = 0.0247f;
    format_textf(label, sizeof(label), "Chip %", kValues[chip]);
    e = tt_spawn_chip(world, meshes, at, chip, label);
    set_states(world, e, 5, chip);
  } else if (index == 13) {
    at.y = 0.0275f;
    e = tt_spawn_counter(world, meshes, at, 0, "Counter");
  } else if (index < 19) {
    u32 mesh = kFigureMesh[index - 14];
    u32 color = kSeatColors[hud->seat_choice % 4];
    // Starts from the mesh's own height, so taller figures are placed higher.
    at.y = tt_piece_kind_size(mesh).y + 0.023f;
    format_textf(label, sizeof(label), "% %", tt_color_name(color), kItems[index].name);
    e = tt_spawn_figure(world, meshes, at, mesh, color, label);
  } else if (index == 19) {
    at.y = 0.027f;
    e = tt_spawn_coin(world, meshes, at, 4, "State Token (1/4)");
    // Four states starting at index 0, which matches the "1/4" in the label.
    set_states(world, e, 4, 0);
  } else if (index == 20) {
    u32 back = hud->deck_back_choice % 4;
    format_textf(label, sizeof(label), "% Deck", kBackNames[back]);
    e = tt_spawn_standard_deck(world, meshes, at, nullptr, 0, back, label);
  } else if (index == 21) {
    // Each entry gives kind, mesh, colour and sides; sides stays 0 for entries that are not dice.
    const PieceBagItem loot[4] = {bag_item(PIECE_KIND_DIE, 8, 8, 6), bag_item(PIECE_KIND_MINI, 4, 7, 0),
                                  bag_item(PIECE_KIND_TOKEN, 10, 7, 0), bag_item(PIECE_KIND_DIE, 9, 5, 20)};
    e = tt_spawn_bag(world, meshes, at, 15, "Loot Bag", false, loot, 4);
  } else {
    const PieceBagItem coin = bag_item(PIECE_KIND_TOKEN, 10, 7, 0);
    e = tt_spawn_bag(world, meshes, at, 7, "Coin Purse", true, &coin, 1);
  }
  tt_hud_toast(world, text);
  return e;
}

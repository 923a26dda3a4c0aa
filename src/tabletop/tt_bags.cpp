// Bags: pieces kept as records, taken out again at random or by choice; infinite bags hand out
// copies of their first record and swallow matching pieces.
#include "tabletop/tabletop.h"

#include "lib/algo/algo_random.h"
#include "lib/base/base_format.h"

#include <string.h>

namespace {

// Turns pieces into small records and back. Putting copies a piece's kind, mesh, colour, sides,
// card and tags, looks for a bag under it and then destroys the entity; taking picks a record and
// spawns a fresh piece from it. Finite bags keep the bag piece's stack_count equal to item_count,
// while infinite bags only read record 0 and never change their count here.
const u32 kChipValues[5] = {1, 5, 10, 25, 100};

u64 wt_id(EcsWorld* w) { return ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform"); }

}  // namespace

// The record holds no label, so the piece comes back under a name built from its colour and shape,
// whatever it was called before.
u64 tt_piece_default_name(EcsWorld* w, TtMeshes* meshes, const PieceBagItem* item, v3 at) {
  char label[64];
  const char* color = tt_color_name(item->color);
  switch (item->kind) {
    case PIECE_KIND_CARD: return tt_spawn_card(w, meshes, at, true, item->card, 0);
    case PIECE_KIND_DIE:
      format_textf(label, sizeof(label), "% d%", color, item->sides);
      return tt_spawn_die(w, meshes, at, item->sides, item->color, label);
    case PIECE_KIND_MINI: {
      // The mesh index only picks the word for the label. The stored mesh is still what gets
      // spawned, so an index not listed keeps its shape and is called Hero.
      const char* shape = item->mesh == 5 ? "Bastion" : item->mesh == 13 ? "Cube" : item->mesh == 14 ? "Meeple"
                          : item->mesh == 15 ? "Disc" : "Hero";
      format_textf(label, sizeof(label), "% %", color, shape);
      return tt_spawn_figure(w, meshes, at, item->mesh, item->color, label);
    }
    case PIECE_KIND_TOKEN:
      format_textf(label, sizeof(label), "% Coin", color);
      return tt_spawn_coin(w, meshes, at, item->color, label);
    case PIECE_KIND_CHIP:
      // The remainder keeps the index inside the five values: mesh 7 gives 7 % 5 = 2, so "Chip
      // 10", and the spawn gets the same wrapped index.
      format_textf(label, sizeof(label), "Chip %", kChipValues[item->mesh % 5]);
      return tt_spawn_chip(w, meshes, at, item->mesh % 5, label);
    case PIECE_KIND_COUNTER: return tt_spawn_counter(w, meshes, at, 0, "Counter");
    // 0 tells tt_bag_take that nothing was made, so it can return the record to the bag.
    default: return 0;
  }
}

u64 tt_bag_take(EcsWorld* w, TtMeshes* meshes, u64 bag_e, i32 index) {
  u64 bag_id = tt_piece_bag_id(w), piece_id = tt_table_piece_id(w);
  PieceBag* bag = (PieceBag*)ecs_get(w, bag_e, bag_id);
  const WorldTransform* t = (const WorldTransform*)ecs_get(w, bag_e, wt_id(w));
  if (!bag || !t || bag->item_count == 0) {
    tt_hud_toast(w, "The bag is empty");
    return 0;
  }
  ecs_modified(w, bag_e, bag_id);
  ecs_modified(w, bag_e, piece_id);
  PieceBagItem item;
  u32 slot = 0;
  if (!bag->infinite) {
    TableHudState* hud = tt_table_hud_find(w);
    // The random generator lives in the HUD state; without one, a random pick falls back to record
    // 0.
    if (index < 0) slot = hud ? rng_next_u32(&hud->rng) % bag->item_count : 0;
    else slot = (u32)index;
    // Only an index given by the caller can fail here: the remainder and 0 are both below a
    // non-zero item_count.
    if (slot >= bag->item_count) return 0;
    item = bag->items[slot];
    // The last record fills the gap, so the order is not kept: taking slot 1 of A, B, C, D leaves
    // A, D, C. An index remembered from before a take may name another record afterwards.
    bag->items[slot] = bag->items[bag->item_count - 1];
    bag->item_count--;
    ((TablePiece*)ecs_get(w, bag_e, piece_id))->stack_count = bag->item_count;
  } else {
    item = bag->items[0];
  }
  v3 at = v3_add(t->position, v3{0, 0.1f, 0});
  u64 e = tt_piece_default_name(w, meshes, &item, at);
  bag = (PieceBag*)ecs_get(w, bag_e, bag_id);
  TablePiece* bp = (TablePiece*)ecs_get(w, bag_e, piece_id);
  if (!e) {
    // A record no piece can be made from goes back into the bag.
    if (!bag->infinite) {
      // There is room because the removal above has just freed a place. The record goes to the
      // end, not to its old slot.
      bag->items[bag->item_count++] = item;
      bp->stack_count = bag->item_count;
    }
    return 0;
  }
  TablePiece* p = (TablePiece*)ecs_get(w, e, piece_id);
  // The spawn calls take no tags, so they are copied onto the new piece here.
  p->card_tags = item.tags;
  tt_audio_play_cue_at(w, TT_SFX_BAG_OUT, t->position, 0.72f, 1.0f);
  char text[64];
  if (bag->infinite) format_textf(text, sizeof(text), "Took a % from %", p->label.value, bp->label.value);
  else format_textf(text, sizeof(text), "Pulled % (% left)", p->label.value, bag->item_count);
  tt_hud_toast(w, text);
  return e;
}

bool tt_bag_put(EcsWorld* w, u64 piece, EcsQuery* pieces) {
  u64 piece_id = tt_table_piece_id(w), bag_id = tt_piece_bag_id(w);
  const TablePiece* p = (const TablePiece*)ecs_get(w, piece, piece_id);
  const WorldTransform* t = (const WorldTransform*)ecs_get(w, piece, wt_id(w));
  // Decks and bags are refused, so a bag never ends up inside another, and so is a piece whose
  // toolbox_idx is 0 or more.
  if (!p || !t || p->kind == PIECE_KIND_DECK || p->kind == PIECE_KIND_BAG || p->toolbox_idx >= 0) return false;
  u64 bag_e = 0;
  EcsIter it;
  ecs_query_iter(&it, pieces);
  // Both loops stop at the first bag in reach, so between two overlapping bags the query's order
  // decides, not the distance.
  while (!bag_e && ecs_iter_next(&it))
    for (i32 i = 0; i < it.count && !bag_e; ++i) {
      u64 e = it.entities[i];
      const TablePiece* bp = (const TablePiece*)ecs_get(w, e, piece_id);
      const WorldTransform* bt = (const WorldTransform*)ecs_get(w, e, wt_id(w));
      if (e == piece || !bp || !bt || bp->kind != PIECE_KIND_BAG) continue;
      f32 dx = bt->position.x - t->position.x, dz = bt->position.z - t->position.z;
      // 0.0036 is 0.06 squared, measured on the table plane with height ignored. Offsets of 0.03
      // and 0.04 give 0.0025 and hit; 0.05 and 0.04 give 0.0041 and miss.
      if (dx * dx + dz * dz < 0.0036f) bag_e = e;
    }
  PieceBag* bag = bag_e ? (PieceBag*)ecs_get(w, bag_e, bag_id) : nullptr;
  if (!bag) return false;
  PieceBagItem item = {};
  item.origin_id = p->piece_id;
  item.tags = p->card_tags;
  item.kind = p->kind;
  item.mesh = p->mesh_index;
  item.color = p->color_index;
  const DiePiece* die = (const DiePiece*)ecs_get(w, piece, tt_die_piece_id(w));
  const CardPiece* card = (const CardPiece*)ecs_get(w, piece, tt_card_piece_id(w));
  item.sides = die ? die->sides : 0;
  item.card = card ? card->card : 0;
  TablePiece* bp = (TablePiece*)ecs_get(w, bag_e, piece_id);
  // A finite bag stores the record, and a refusal leaves the piece on the table. An infinite bag
  // stores nothing and only swallows a piece whose kind, mesh and colour equal those of record 0;
  // sides, card and tags are not compared.
  if (!bag->infinite) {
    if (!tt_bag_item_add(bag, bp, &item)) return false;
  } else if (bag->item_count == 0 || bag->items[0].kind != item.kind || bag->items[0].mesh != item.mesh ||
             bag->items[0].color != item.color) {
    return false;
  }
  ecs_modified(w, bag_e, bag_id);
  ecs_modified(w, bag_e, piece_id);
  char text[96];
  format_textf(text, sizeof(text), "Put % in %", p->label.value, bp->label.value);
  tt_hud_toast(w, text);
  tt_audio_play_cue_at(w, TT_SFX_BAG_IN, t->position, 0.72f, 1.0f);
  // Destroyed last, because the toast and the cue above still read the label and position through
  // p and t.
  ecs_entity_destroy(w, piece);
  return true;
}

// Bags: the bag component with its items, and taking pieces out and putting them in.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/base/base_string.h"
#include "lib/math/math_base.h"
#include "tabletop/tt_pieces.h"

struct TtMeshes;

struct PieceBagItem {
  u64 origin_id;         // "origin_id": piece id of the piece put in
  String64Bytes tags;
  u32 kind;
  u32 mesh;
  u32 color;
  u32 sides;             // 0 for a piece that is no die
  u32 card;              // 0 for a piece that is no card
};

struct PieceBag {
  u32 infinite;          // hands out copies without using up its items
  u32 item_count;        // 0..48
  PieceBagItem items[TT_BAG_MAX_ITEMS];
};

// Appends an item to a bag; false (bag unchanged) when a finite bag already holds 48. An infinite
// bag that is full keeps its items and still answers false. stack_count follows item_count.
bool tt_bag_item_add(PieceBag* bag, TablePiece* piece, const PieceBagItem* item);

// ---- bags -------------------------------------------------------------------------------------------

// Makes a bag record's piece with its default name at a position; 0 for kinds that are not remade.
u64 tt_piece_default_name(EcsWorld* world, TtMeshes* meshes, const PieceBagItem* item, v3 position);
// Takes record `index` (a random one when negative) and makes its piece above the bag, or 0.
u64 tt_bag_take(EcsWorld* world, TtMeshes* meshes, u64 bag, i32 index);
// Puts a dropped piece into the bag under it; true when the piece went in (and no longer exists).
bool tt_bag_put(EcsWorld* world, u64 piece, EcsQuery* pieces);

// Plates: the face of a face-up deck's top card and the digits of counters, kept on their pieces
// and rebuilt when what they show changes.
#include "tabletop/tabletop.h"

#include <math.h>
#include <string.h>

namespace {

// Both update functions make the same three passes over a fixed table of records whose parallel
// arrays share one index. The first pass drops records whose piece is gone or shows something
// else, the second spawns plates for pieces that have no record, and the third moves the plates
// onto their pieces. A change is therefore a removal followed by a fresh record, normally within
// the same call. The tables belong to the world, and the plates are separate entities that these
// functions must destroy themselves.
u64 comp(EcsWorld* w, u32 size, u32 align, const char* name) { return ecs_component_register(w, size, align, name); }
#define COMP(w, T) comp(w, sizeof(T), alignof(T), #T)

// A plate entity, drawn from the world's piece library when it has a renderer: the standard card
// of (back, id) in the card material, or the glyph's digit plate in the dice atlas material.
u64 spawn_plate(EcsWorld* w, const char* name, TtPlateMesh mesh) {
  TtSpawnDesc d = {v3{}, quat{0, 0, 0, 1}, v3{1, 1, 1}, name};
  TtMeshes* L = tt_meshes_of(w);
  TtPieceVisual look = {};
  // A custom card finds its look through its deck number, so this branch does not need L. For the
  // other kinds a null L leaves the look empty, and the plate entity is still spawned and
  // recorded.
  if (mesh.kind == 2) {
    tt_custom_deck_card_visual(w, mesh.back, mesh.index, nullptr, &look.submesh, &look.material);
  } else if (L && mesh.kind == 0) {
    look.submesh = L->card_meshes[mesh.back % 4][mesh.index % 52];
    look.material = L->palette[10];
  } else if (L && mesh.index < 11) {
    look.submesh = L->digit_plates[mesh.index];
    look.material = L->dice_material;
  }
  u64 e = tt_drawn_spawn(w, L, &look, &d);
  ecs_set(w, e, COMP(w, TtPlateMesh), &mesh);
  return e;
}

void place(EcsWorld* w, u64 e, v3 p, quat q, f32 scale) {
  u64 wt = COMP(w, WorldTransform), lt = COMP(w, LocalTransform);
  EcsTransform t = {p, q, v3{scale, scale, scale}};
  EcsTransform* a = (EcsTransform*)ecs_get(w, e, wt);
  EcsTransform* b = (EcsTransform*)ecs_get(w, e, lt);
  // The bytes are compared first, so a plate whose piece has not moved is not reported as
  // modified.
  if (a && memcmp(a, &t, sizeof(t)) != 0) {
    *a = t;
    ecs_modified(w, e, wt);
  }
  if (b) *b = t;
}

void destroy_if_alive(EcsWorld* w, u64 e) {
  if (e && ecs_is_alive(w, e)) ecs_entity_destroy(w, e);
}

// The pieces among the query's first 256 rows that may be of the kind: those whose table holds a
// TablePiece column of that kind, and every row of a table without the column (checked later).
u32 found_of_kind(EcsQuery* pieces, u64 piece_id, u32 kind, u64 found[256]) {
  u32 n = 0, seen = 0;
  EcsIter it;
  ecs_query_iter(&it, pieces);
  while (ecs_iter_next(&it)) {
    const TablePiece* col = (const TablePiece*)ecs_table_column(it.table, piece_id, nullptr);
    // Rows of every kind count towards the 256, so n stays within found. The rows after them are
    // passed over even if they match.
    for (i32 i = 0; i < it.count && seen < 256; ++i, ++seen)
      if (!col || col[it.first_row + i].kind == kind) found[n++] = it.entities[i];
  }
  return n;
}

// The card id a deck's plate shows: a custom deck's top card modulo its count (kind 2), else the
// standard id modulo 52 (kind 0).
TtPlateMesh top_face(EcsWorld* w, const TablePiece* p, const CardStack* s) {
  // The top card is the last of the list. card_count must not be 0, or the index would wrap; both
  // callers test it first.
  u32 top = s->cards[s->card_count - 1], card = 0;
  if (p->custom_deck && tt_custom_deck_card_visual(w, p->custom_deck, top, &card, nullptr, nullptr))
    return TtPlateMesh{2, card, p->custom_deck};
  // The modulo keeps the index inside the mesh table: card 53 shows as 1.
  return TtPlateMesh{0, top % 52, p->card_back % 4};
}

}  // namespace

// Writes the sign first, then the digits from highest to lowest: -42 gives 10, 4, 2 and returns 3.
// Values are limited to -999..9999 so that sign and digits fit in four glyphs. The limit is tested
// before the negation, which would overflow for the smallest i32.
u32 tt_counter_glyphs(i32 v, u32 out[4]) {
  u32 n = 0;
  u32 mag;
  if (v < 0) {
    out[n++] = 10;
    mag = v < -999 ? 999u : (u32)(-v);
  } else {
    mag = v > 9999 ? 9999u : (u32)v;
  }
  char digits[8];
  u32 k = 0;
  // Digits come out lowest first and are reversed below. The body runs once even for 0, which
  // gives a single 0 glyph.
  do {
    digits[k++] = (char)(mag % 10);
    mag /= 10;
  } while (mag);
  while (k) out[n++] = (u32)digits[--k];
  return n;
}

void tt_deck_plates_update(EcsWorld* w, EcsQuery* pieces) {
  TableDeckPlates* dp = tt_table_deck_plates(w);
  u64 piece_id = tt_table_piece_id(w), stack_id = tt_card_stack_id(w), wt = COMP(w, WorldTransform);
  // i advances only past a record that is kept. A removal moves the last record into slot i, and
  // that one still has to be tested: with three records, dropping slot 0 puts record 2 there and
  // the loop looks at slot 0 again.
  for (u32 i = 0; i < dp->plate_count;) {
    u64 d = dp->decks[i];
    const TablePiece* p = ecs_is_alive(w, d) ? (const TablePiece*)ecs_get(w, d, piece_id) : nullptr;
    const CardStack* s = p ? (const CardStack*)ecs_get(w, d, stack_id) : nullptr;
    if (p && p->face_up == 1 && s && s->card_count && top_face(w, p, s).index == dp->card_ids[i]) {
      ++i;
      continue;
    }
    destroy_if_alive(w, dp->plates[i]);
    u32 last = --dp->plate_count;
    dp->decks[i] = dp->decks[last];
    dp->plates[i] = dp->plates[last];
    dp->card_ids[i] = dp->card_ids[last];
  }
  u64 found[256];
  // The ids are collected before anything is spawned, so no entity is created while the query is
  // being walked. Once all 32 records are in use, further decks get no plate until one is freed.
  u32 n = found_of_kind(pieces, piece_id, PIECE_KIND_DECK, found);
  for (u32 k = 0; k < n && dp->plate_count < TT_PLATE_RECORDS; ++k) {
    const TablePiece* p = (const TablePiece*)ecs_get(w, found[k], piece_id);
    const CardStack* s = (const CardStack*)ecs_get(w, found[k], stack_id);
    // The kind is tested again because found may hold rows from tables without the piece column.
    if (!p || p->kind != PIECE_KIND_DECK || p->face_up != 1 || !s || !s->card_count) continue;
    bool has = false;
    for (u32 r = 0; r < dp->plate_count; ++r) has |= dp->decks[r] == found[k];
    if (has) continue;
    TtPlateMesh face = top_face(w, p, s);
    u64 plate = spawn_plate(w, "Deck Face", face);
    // Fetched again after the spawn; the values stored below are local copies, so no pointer taken
    // earlier is relied on.
    dp = tt_table_deck_plates(w);
    dp->decks[dp->plate_count] = found[k];
    dp->plates[dp->plate_count] = plate;
    dp->card_ids[dp->plate_count] = face.index;
    dp->plate_count++;
  }
  for (u32 r = 0; r < dp->plate_count; ++r) {
    const TablePiece* p = (const TablePiece*)ecs_get(w, dp->decks[r], piece_id);
    const WorldTransform* t = (const WorldTransform*)ecs_get(w, dp->decks[r], wt);
    if (!p || !t) continue;
    v3 down = quat_rotate(t->rotation, v3{0, -1, 0});
    place(w, dp->plates[r], v3_add(t->position, v3_scale(down, p->half_height + 0.0015f)),
          quat_mul(t->rotation, quat{0, 0, 1, 0}), 1.0f);
  }
}

void tt_counter_plates_update(EcsWorld* w, EcsQuery* pieces) {
  TableCounterPlates* cp = tt_table_counter_plates(w);
  u64 piece_id = tt_table_piece_id(w), counter_id = tt_counter_piece_id(w), wt = COMP(w, WorldTransform);
  for (u32 i = 0; i < cp->counter_count;) {
    u64 c = cp->counters[i];
    const CounterPiece* v = ecs_is_alive(w, c) ? (const CounterPiece*)ecs_get(w, c, counter_id) : nullptr;
    // The record keeps the value its digits were made for. Any difference discards all the digits,
    // and the second pass builds new ones.
    if (v && v->value == cp->values[i]) {
      ++i;
      continue;
    }
    for (u32 g = 0; g < 4; ++g) destroy_if_alive(w, cp->digits[i][g]);
    u32 last = --cp->counter_count;
    cp->counters[i] = cp->counters[last];
    memcpy(cp->digits[i], cp->digits[last], sizeof(cp->digits[i]));
    cp->values[i] = cp->values[last];
  }
  u64 found[256];
  u32 n = found_of_kind(pieces, piece_id, PIECE_KIND_COUNTER, found);
  for (u32 k = 0; k < n && cp->counter_count < TT_PLATE_RECORDS; ++k) {
    const TablePiece* p = (const TablePiece*)ecs_get(w, found[k], piece_id);
    const CounterPiece* v = (const CounterPiece*)ecs_get(w, found[k], counter_id);
    if (!p || p->kind != PIECE_KIND_COUNTER || !v) continue;
    bool has = false;
    for (u32 r = 0; r < cp->counter_count; ++r) has |= cp->counters[r] == found[k];
    if (has) continue;
    i32 value = v->value;
    u32 glyphs[4];
    u32 g = tt_counter_glyphs(value, glyphs);
    // Unused slots stay 0. That marks the end of the digits for the placing pass and is skipped on
    // destruction.
    u64 digits[4] = {};
    for (u32 j = 0; j < g; ++j) digits[j] = spawn_plate(w, "Counter Digit", TtPlateMesh{1, glyphs[j], 0});
    cp = tt_table_counter_plates(w);
    cp->counters[cp->counter_count] = found[k];
    memcpy(cp->digits[cp->counter_count], digits, sizeof(digits));
    cp->values[cp->counter_count] = value;
    cp->counter_count++;
  }
  for (u32 r = 0; r < cp->counter_count; ++r) {
    const TablePiece* p = (const TablePiece*)ecs_get(w, cp->counters[r], piece_id);
    const WorldTransform* t = (const WorldTransform*)ecs_get(w, cp->counters[r], wt);
    if (!p || !t) continue;
    u32 g = 0;
    while (g < 4 && cp->digits[r][g]) ++g;
    f32 s = p->user_scale > 0 ? p->user_scale : 1.0f;
    // Four glyphs are set closer and drawn at 0.78 of the size of one to three, so the longest
    // values take less room.
    f32 d = g <= 3 ? 0.0094f : 0.0076f, gs = g <= 3 ? s : 0.78f * s;
    v3 up = quat_rotate(t->rotation, v3{0, 1, 0}), right = quat_rotate(t->rotation, v3{1, 0, 0});
    for (u32 j = 0; j < g; ++j) {
      // Centres the row on the counter along its own right axis. At scale 1 two glyphs sit at
      // -0.0047 and +0.0047, and four run from -0.0114 to +0.0114. half_height already includes
      // the user scale and is not multiplied by s; the extra 0.0005 lifts the digits off the top
      // face.
      v3 at = v3_add(v3_add(t->position, v3_scale(up, p->half_height + 0.0005f)),
                     v3_scale(right, ((f32)j - (f32)(g - 1) / 2) * d * s));
      place(w, cp->digits[r][j], at, t->rotation, gs);
      tt_visibility_set(w, cp->digits[r][j], !p->hidden);
    }
  }
}

// Decks and cards: names, shuffles, dealing to the table and to hands, drawing, cutting, pulling,
// gathering, spreading and stacking.
#include "tabletop/tabletop.h"

#include "lib/algo/algo_random.h"
#include "lib/base/base_format.h"
#include "os/core/os_log.h"

#include <math.h>
#include <string.h>

namespace {

// Keeps a deck as a byte array of card ids with the top card last, and turns ids into card pieces
// and back. Dealing and spreading go through tt_deck_draw_card, which spawns the top id as a piece
// and then shrinks the stack; gathering and stacking append ids and destroy the pieces they came
// from. Spawning can move components, so a deck's pointers are fetched again before its stack is
// changed. A deck whose count changed goes through tt_deck_update_collider, while one drawn empty
// is destroyed, which is why the dealing loops test ecs_is_alive.
const char* kChannel = "tabletop";
const char* const kShortRanks[13] = {"A", "2", "3", "4", "5", "6", "7", "8", "9", "10", "J", "Q", "K"};
const char* const kSuitNames[4] = {"Spades", "Hearts", "Diamonds", "Clubs"};
const quat kIdentity = {0, 0, 0, 1};

// Registers on each call instead of caching the id, so the code relies on a repeated registration
// under the same name giving back the same id.
u64 wt_id(EcsWorld* w) { return ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform"); }
u64 cb_id(EcsWorld* w) { return ecs_component_register(w, sizeof(ColliderBody), alignof(ColliderBody), "ColliderBody"); }

struct Deck {
  CardStack* stack;
  TablePiece* piece;
  WorldTransform* t;
};

// The pointers hold until the next spawn or destroy; callers check the ones they need for null and
// call this again after creating a piece.
Deck deck_of(EcsWorld* w, u64 e) {
  return Deck{(CardStack*)ecs_get(w, e, tt_card_stack_id(w)), (TablePiece*)ecs_get(w, e, tt_table_piece_id(w)),
              (WorldTransform*)ecs_get(w, e, wt_id(w))};
}

void modified(EcsWorld* w, u64 e) {
  ecs_modified(w, e, tt_card_stack_id(w));
  ecs_modified(w, e, tt_table_piece_id(w));
}

void toastf_count(EcsWorld* w, const char* pattern, u32 n) {
  char text[64];
  format_textf(text, sizeof(text), pattern, n);
  tt_hud_toast(w, text);
}

// Turns a card that was spawned face down: the flag and the rotation have to agree, and the
// identity rotation is the face-up one.
void set_face_up(EcsWorld* w, u64 card) {
  TablePiece* p = (TablePiece*)ecs_get(w, card, tt_table_piece_id(w));
  WorldTransform* t = (WorldTransform*)ecs_get(w, card, wt_id(w));
  if (p) p->face_up = 1;
  if (t) t->rotation = kIdentity;
  ecs_modified(w, card, tt_table_piece_id(w));
}

// Makes a card of the deck: a card of its custom deck when the world keeps custom decks (0 when
// that deck is gone), else a standard card of the same id.
u64 make_card(EcsWorld* w, TtMeshes* meshes, const TablePiece* deck, u32 id, v3 at, bool face_up) {
  // custom_deck holds the deck index plus one, so 0 means standard cards and 3 selects custom deck
  // 2.
  if (deck && deck->custom_deck && tt_custom_decks_find(w))
    return tt_spawn_custom_card(w, meshes, at, face_up, deck->custom_deck - 1, id);
  return tt_spawn_card(w, meshes, at, face_up, id, deck ? deck->card_back : 0);
}

// Makes a deck of the cards for a piece of custom deck number `custom` (0 for standard cards).
u64 make_deck(EcsWorld* w, TtMeshes* meshes, u32 custom, v3 at, const u8* cards, u32 n, u32 back, const char* label) {
  // Back and label reach standard decks only; the custom spawn takes neither.
  if (custom && tt_custom_decks_find(w)) return tt_spawn_custom_deck(w, meshes, at, custom - 1, cards, n);
  return tt_spawn_deck_of_cards(w, meshes, at, cards, n, back, label);
}

}  // namespace

void tt_card_name(u32 card, char* out, u32 size) {
  // Ids run through 13 ranks per suit: card 14 gives rank 1 and suit 1, "2 of Hearts", and card 51
  // is "K of Clubs". Both indices wrap, so id 52 reads as "A of Spades" again instead of running
  // past the tables.
  format_textf(out, size, "% of %", kShortRanks[card % 13], kSuitNames[(card / 13) % 4]);
}

// Walks k down from count and swaps the last unsettled byte with one picked from the first k,
// itself included. With 5 bytes and a draw of 12, j is 12 % 5 = 2, so bytes 4 and 2 swap and byte
// 4 is final. The generator state is advanced in place, so the same state and count give the same
// order.
void tt_shuffle_bytes(u8* bytes, u32 count, u32* rng) {
  for (u32 k = count; k >= 2; --k) {
    u32 j = rng_next_u32(rng) % k;
    u8 x = bytes[k - 1];
    bytes[k - 1] = bytes[j];
    bytes[j] = x;
  }
}

// The generator lives in the table HUD state, so without a HUD the deck is left as it is. The
// rotation is saved with the timer because the shuffle animation starts from it.
void tt_deck_shuffle(EcsWorld* w, u64 e) {
  Deck d = deck_of(w, e);
  TableHudState* hud = tt_table_hud_find(w);
  if (!d.stack || !d.t || !hud) return;
  tt_shuffle_bytes(d.stack->cards, d.stack->card_count, &hud->rng);
  d.stack->shuffle_time = 0.7f;
  d.stack->shuffle_rot = d.t->rotation;
  modified(w, e);
  tt_audio_play_cue_at(w, TT_SFX_CARD_SHUFFLE, d.t->position, 0.78f, 1.0f);
  toastf_count(w, "Shuffled % cards", d.stack->card_count);
  u32 n = d.stack->card_count;
  if (n > 4)
    LOG_INFO(kChannel, "deck shuffled: top cards % / % / % / % / %", d.stack->cards[n - 1], d.stack->cards[n - 2],
             d.stack->cards[n - 3], d.stack->cards[n - 4], d.stack->cards[n - 5]);
}

// Brings everything derived from card_count back in line: the piece's count and half height, the
// drawn scale and the physics box. Call it after each change of the count on a deck that stays
// alive.
void tt_deck_update_collider(EcsWorld* w, u64 e) {
  Deck d = deck_of(w, e);
  if (!d.stack || !d.piece || !d.t) return;
  d.piece->stack_count = d.stack->card_count;
  f32 t = tt_deck_half_thickness(d.stack->card_count);
  d.piece->half_height = t;
  d.piece->base_half.y = t;
  // 90.90909 is 1 / 0.011, so a half thickness of 0.011 draws the deck at scale 1 and 0.0055 at
  // half height.
  d.t->scale = v3{1, t * 90.90909f, 1};
  ColliderBody* cb = (ColliderBody*)ecs_get(w, e, cb_id(w));
  if (cb) {
    memset(cb, 0, sizeof(*cb));
    cb->collider.type = ColliderType_Box;
    // The half size already includes the thickness, so the collider's own scale stays 1; applying
    // the piece's y scale too would count the thickness twice.
    cb->collider.box.half_size = v3{d.piece->base_half.x, t, d.piece->base_half.z};
    cb->pos = d.t->position;
    cb->rot = d.t->rotation;
    cb->scale = 1;
    ecs_modified(w, e, cb_id(w));
  }
  modified(w, e);
  ecs_modified(w, e, wt_id(w));
}

// Takes the last id of the stack, the top card. The card is made before the count drops, so a
// failed spawn loses nothing. Drawing the last card destroys the deck, so the caller must not use
// the deck entity afterwards without checking that it is alive.
u64 tt_deck_draw_card(EcsWorld* w, TtMeshes* meshes, u64 e, v3 position, bool face_up) {
  Deck d = deck_of(w, e);
  if (!d.stack || d.stack->card_count == 0) return 0;
  u32 id = d.stack->cards[d.stack->card_count - 1];
  u64 card = make_card(w, meshes, d.piece, id, position, face_up);
  if (!card) return 0;  // the id stays on the deck
  d = deck_of(w, e);
  d.stack->card_count--;
  if (d.stack->card_count == 0) ecs_entity_destroy(w, e);
  else tt_deck_update_collider(w, e);
  return card;
}

// Card i flies to start + step * i. It stops early when the deck runs out or a card cannot be
// made, and returns how many were really dealt.
u32 tt_card_deal_one(EcsWorld* w, TtMeshes* meshes, u64 e, u32 count, v3 start, v3 step, quat rotation) {
  u32 dealt = 0;
  for (u32 i = 0; i < count && ecs_is_alive(w, e); ++i) {
    // Read anew on each pass, since the previous draw may have moved the components.
    const WorldTransform* t = (const WorldTransform*)ecs_get(w, e, wt_id(w));
    if (!t) break;
    v3 at = v3_add(t->position, v3{0, 0.03f, 0});
    u64 card = tt_deck_draw_card(w, meshes, e, at, false);
    if (!card) break;
    set_face_up(w, card);
    const CardPiece* cp = (const CardPiece*)ecs_get(w, card, tt_card_piece_id(w));
    LOG_INFO(kChannel, "dealt card %", cp ? cp->card : 0);
    tt_piece_fly_to(w, card, v3_add(start, v3_scale(step, (f32)i)), rotation, 0.09f * (f32)i);
    dealt++;
  }
  return dealt;
}

void tt_deck_deal(EcsWorld* w, TtMeshes* meshes, EcsQuery* pieces, u64 e, u32 mode, u32 count, u32 hand) {
  // A missing entity, or one that is not a deck, falls back to the first deck the query meets.
  // When there is none, a new deck is spawned and the requested mode is not carried out on it.
  if (!e || !ecs_get(w, e, tt_card_stack_id(w))) {
    e = 0;
    EcsIter it;
    ecs_query_iter(&it, pieces);
    while (!e && ecs_iter_next(&it))
      for (i32 i = 0; i < it.count && !e; ++i) {
        const TablePiece* p = (const TablePiece*)ecs_get(w, it.entities[i], tt_table_piece_id(w));
        if (p && p->kind == PIECE_KIND_DECK) e = it.entities[i];
      }
    if (!e) {
      tt_spawn_standard_deck(w, meshes, v3{0.74f, 0, -0.14f}, nullptr, 0, 0, "Standard Deck");
      tt_hud_toast(w, "New shuffled 52-card deck");
      return;
    }
  }
  if (mode == 1) {
    tt_deck_shuffle(w, e);
    return;
  }
  if (mode == 2 && hand != 0) {
    // Copied before the loop because the last draw can destroy the deck, and the sound still needs
    // its place.
    v3 deck_pos = ((const WorldTransform*)ecs_get(w, e, wt_id(w)))->position;
    u32 dealt = 0;
    for (u32 i = 0; i < count && ecs_is_alive(w, e); ++i) {
      const WorldTransform* t = (const WorldTransform*)ecs_get(w, e, wt_id(w));
      u64 card = tt_deck_draw_card(w, meshes, e, v3_add(t->position, v3{0, 0.03f, 0}), false);
      if (!card) break;
      TablePiece* p = (TablePiece*)ecs_get(w, card, tt_table_piece_id(w));
      p->hand = hand;
      // The large base keeps these cards in dealing order and behind cards whose order is below
      // 1000000.
      p->hand_order = 1000000 + i;
      p->face_up = 1;
      dealt++;
    }
    TableZones* zones = tt_table_zones_find(w);
    if (zones) zones->dirty = 1;
    if (dealt) tt_audio_play_cue_at(w, TT_SFX_CARD_SLIDE, v3_add(deck_pos, v3{0, 0.03f, 0}), 0.72f, 1.0f);
    char text[64];
    format_textf(text, sizeof(text), "Dealt % cards to %'s hand", dealt, tt_seat_label(w, hand - 1));
    tt_hud_toast(w, text);
    return;
  }
  if (mode == 2) {
    // Centres the row on x = 0 for the requested count: 5 cards start at -4 * 0.0375 = -0.15 and,
    // 0.075 apart, end at 0.15. A deck that runs short fills the row from the left.
    v3 start = {-(f32)(count - 1) * 0.0375f, 0.0112f, 0.33f};
    u32 dealt = tt_card_deal_one(w, meshes, e, count, start, v3{0.075f, 0, 0}, kIdentity);
    if (dealt) tt_audio_play_cue_at(w, TT_SFX_CARD_SLIDE, start, 0.72f, 1.0f);
    toastf_count(w, "Dealt % cards to the table", dealt);
    return;
  }
  const WorldTransform* t = (const WorldTransform*)ecs_get(w, e, wt_id(w));
  if (!t) return;
  // The drawn card lands beside the deck on the side towards x = 0, so it does not leave the table
  // edge: a deck at x = 0.74 puts it at 0.657, one at -0.5 at -0.417.
  v3 target = {t->position.x + (t->position.x > 0 ? -0.083f : 0.083f), 0, t->position.z};
  const TableGrid* grid = tt_table_grid(w);
  target.y = (fabsf(target.x) <= grid->half_x && fabsf(target.z) <= grid->half_z) ? 0.0112f : 0.0032f;
  u64 card = tt_deck_draw_card(w, meshes, e, v3_add(t->position, v3{0, 0.03f, 0}), false);
  if (!card) return;
  set_face_up(w, card);
  tt_piece_fly_to(w, card, target, kIdentity, 0);
  tt_audio_play_cue_at(w, TT_SFX_CARD_FLICK, target, 0.72f, 1.0f);
  char text[64];
  format_textf(text, sizeof(text), "Drew the %", ((TablePiece*)ecs_get(w, card, tt_table_piece_id(w)))->label.value);
  tt_hud_toast(w, text);
}

void tt_deck_cut(EcsWorld* w, TtMeshes* meshes, u64 e) {
  Deck d = deck_of(w, e);
  if (!d.stack || !d.piece || !d.t || d.stack->card_count < 2) {
    tt_hud_toast(w, "Need at least 2 cards to cut");
    return;
  }
  // The lower k cards stay and the upper n - k move in unchanged order, so the old top card tops
  // the new deck. With 7 cards, 3 stay and 4 move.
  u32 n = d.stack->card_count, k = n / 2;
  u8 moved[TT_DECK_MAX_CARDS];
  memcpy(moved, d.stack->cards + k, n - k);
  v3 at = v3_add(d.t->position, v3{0.088f, 0, 0});
  // The new deck is made first: when it cannot be made (its custom deck is gone) nothing is cut.
  if (!make_deck(w, meshes, d.piece->custom_deck, at, moved, n - k, d.piece->card_back, "Cut Deck")) return;
  d = deck_of(w, e);  // the spawn may have moved the components
  d.stack->card_count = k;
  tt_deck_update_collider(w, e);
  tt_audio_play_ui_cue(w, TT_SFX_CARD_SLIDE, 0.72f, 1.0f);
  char text[64];
  format_textf(text, sizeof(text), "Cut deck (% / %)", k, n - k);
  tt_hud_toast(w, text);
}

// position counts from the bottom, as in the stack's array, so card_count - 1 pulls the top card.
void tt_deck_pull(EcsWorld* w, TtMeshes* meshes, u64 e, u32 position) {
  Deck d = deck_of(w, e);
  if (!d.stack || !d.piece || !d.t || position >= d.stack->card_count) return;
  u32 id = d.stack->cards[position];
  v3 at = v3_add(d.t->position, v3{-0.093f, 0.02f, 0});
  u64 card = make_card(w, meshes, d.piece, id, at, true);
  if (!card) return;  // the id stays where it was
  d = deck_of(w, e);  // the spawn may have moved the components
  // Closes the gap and keeps the order of the rest: with 5 cards and position 1, the 3 bytes above
  // slide down by one. For the top card the length is 0.
  memmove(d.stack->cards + position, d.stack->cards + position + 1, d.stack->card_count - position - 1);
  d.stack->card_count--;
  if (d.stack->card_count == 0) ecs_entity_destroy(w, e);
  else tt_deck_update_collider(w, e);
  tt_audio_play_ui_cue(w, TT_SFX_CARD_FLICK, 0.72f, 1.0f);
  char text[64];
  format_textf(text, sizeof(text), "Pulled % from deck", ((TablePiece*)ecs_get(w, card, tt_table_piece_id(w)))->label.value);
  tt_hud_toast(w, text);
}

// Cards join on top in query order. Cards in a hand, locked cards and cards of another custom deck
// number are left alone.
void tt_deck_gather(EcsWorld* w, EcsQuery* pieces, u64 e) {
  Deck d = deck_of(w, e);
  if (!d.stack || !d.piece) return;
  u32 custom = d.piece->custom_deck;
  // Matches are collected first and destroyed afterwards, so the query is not changed while it is
  // being walked.
  u64 found[1024];
  u32 n = 0;
  EcsIter it;
  ecs_query_iter(&it, pieces);
  while (ecs_iter_next(&it))
    for (i32 i = 0; i < it.count && n < 1024; ++i) {
      u64 c = it.entities[i];
      const TablePiece* p = (const TablePiece*)ecs_get(w, c, tt_table_piece_id(w));
      if (c != e && p && p->kind == PIECE_KIND_CARD && !p->hand && !p->locked && p->custom_deck == custom) found[n++] = c;
    }
  u32 gathered = 0;
  for (u32 i = 0; i < n; ++i) {
    d = deck_of(w, e);
    // A full deck ends the gathering; the remaining cards stay on the table.
    if (d.stack->card_count >= TT_DECK_MAX_CARDS) break;
    const CardPiece* cp = (const CardPiece*)ecs_get(w, found[i], tt_card_piece_id(w));
    if (!cp) continue;
    d.stack->cards[d.stack->card_count++] = (u8)cp->card;
    ecs_entity_destroy(w, found[i]);
    gathered++;
  }
  if (gathered) {
    tt_deck_update_collider(w, e);
    tt_audio_play_ui_cue(w, TT_SFX_CARD_SHUFFLE, 0.74f, 1.05f);
    toastf_count(w, "Gathered % cards into deck", gathered);
  } else {
    tt_hud_toast(w, "No loose matching cards to gather");
  }
}

// Lays the deck out from its top card, left to right in rows of up to 13, so 52 cards make 4 rows.
// The total and the deck's position are copied first because the deck shrinks with each draw and
// is gone after the last.
void tt_deck_spread(EcsWorld* w, TtMeshes* meshes, u64 e) {
  Deck d = deck_of(w, e);
  if (!d.stack || !d.t || d.stack->card_count == 0) return;
  u32 total = d.stack->card_count;
  u32 row_len = total < 13 ? total : 13;
  const TableStyle* style = tt_table_style(w);
  // Half extents of the table, with 0.9 and 0.6 standing in for a width or depth of 0.4 or less.
  f32 gx = style->width > 0.4f ? style->width / 2 : 0.9f, gz = style->depth > 0.4f ? style->depth / 2 : 0.6f;
  if (style->shape == 1) gx = gz = fmaxf(gx, gz);
  if (style->shape == 2) {
    gx = fmaxf(gx, gz);
    gz = 0.8660254f * gx;
  }
  v3 dp = d.t->position;
  // Centres a row on the deck, then keeps it inside the table; the right limit is applied last and
  // wins. With 13 cards, a deck at x = 0.74 and gx = 0.9, the centred start 0.506 is cut to 0.332,
  // which puts the last card at 0.801.
  f32 x0 = fminf(fmaxf(dp.x - (f32)(row_len - 1) * 0.01953f, 0.08f - gx), gx - (f32)row_len * 0.03906f - 0.06f);
  f32 z0 = fminf(gz - 0.34f, fmaxf(dp.z - 0.14f, 0.1f - gz));
  u32 spread = 0;
  for (u32 i = 0; i < total && ecs_is_alive(w, e); ++i) {
    u64 card = tt_deck_draw_card(w, meshes, e, v3_add(dp, v3{0, 0.03f, 0}), true);
    if (!card) break;
    u32 row = i / row_len, col = i % row_len;
    // Each card lies 0.0002 higher than the one before, so overlapping neighbours do not share a
    // plane.
    tt_piece_fly_to(w, card, v3{x0 + (f32)col * 0.03906f, 0.0112f + (f32)i * 0.0002f, z0 + (f32)row * 0.08096f}, kIdentity,
                    0.012f * (f32)i);
    spread++;
  }
  tt_audio_play_ui_cue(w, TT_SFX_CARD_SLIDE, 0.78f, 1.0f);
  toastf_count(w, "Spread % cards", spread);
}

// Ids beyond the limit are dropped silently, so a caller that goes on to destroy the piece must
// check the sum first, as tt_deck_stack_onto does with cards_of.
void tt_card_list_append_piece(EcsWorld* w, u64 piece, u8* list, u32* count) {
  const CardPiece* cp = (const CardPiece*)ecs_get(w, piece, tt_card_piece_id(w));
  if (cp && *count < TT_DECK_MAX_CARDS) list[(*count)++] = (u8)cp->card;
  const CardStack* s = (const CardStack*)ecs_get(w, piece, tt_card_stack_id(w));
  for (u32 i = 0; s && i < s->card_count && *count < TT_DECK_MAX_CARDS; ++i) list[(*count)++] = s->cards[i];
}

namespace {

u32 cards_of(EcsWorld* w, u64 piece) {
  const CardStack* s = (const CardStack*)ecs_get(w, piece, tt_card_stack_id(w));
  return s ? s->card_count : (ecs_get(w, piece, tt_card_piece_id(w)) ? 1 : 0);
}

}  // namespace

// Picks the nearest card or deck that is not flying, then tests whether the two may join. If that
// nearest one is refused, no farther piece is tried. A deck target takes the cards in place; a
// card target is replaced by a new deck at its position.
u32 tt_deck_stack_onto(EcsWorld* w, TtMeshes* meshes, EcsQuery* pieces, u64 piece) {
  const TablePiece* dp = (const TablePiece*)ecs_get(w, piece, tt_table_piece_id(w));
  const WorldTransform* dt = (const WorldTransform*)ecs_get(w, piece, wt_id(w));
  if (!dp || !dt || (dp->kind != PIECE_KIND_CARD && dp->kind != PIECE_KIND_DECK)) return 0;
  u64 best = 0;
  // The square of 0.055, the reach on the table plane; height is ignored. Offsets of 0.03 and 0.04
  // give 0.0025 and join, while a distance of exactly 0.055 does not.
  f32 best_d2 = 0.003025f;
  EcsIter it;
  ecs_query_iter(&it, pieces);
  while (ecs_iter_next(&it))
    for (i32 i = 0; i < it.count; ++i) {
      u64 e = it.entities[i];
      if (e == piece) continue;
      const TablePiece* p = (const TablePiece*)ecs_get(w, e, tt_table_piece_id(w));
      const WorldTransform* t = (const WorldTransform*)ecs_get(w, e, wt_id(w));
      if (!p || !t || (p->kind != PIECE_KIND_CARD && p->kind != PIECE_KIND_DECK) || p->flying) continue;
      f32 dx = t->position.x - dt->position.x, dz = t->position.z - dt->position.z;
      f32 d2 = dx * dx + dz * dz;
      if (d2 < best_d2) {
        best_d2 = d2;
        best = e;
      }
    }
  if (!best) return 0;
  const TablePiece* tp = (const TablePiece*)ecs_get(w, best, tt_table_piece_id(w));
  if (tp->custom_deck != dp->custom_deck) return 0;
  // A stack that would pass 128 cards is refused: the dropped piece stays where it was dropped.
  if (cards_of(w, best) + cards_of(w, piece) > TT_DECK_MAX_CARDS) return 0;
  if (tp->kind == PIECE_KIND_DECK) {
    CardStack* s = (CardStack*)ecs_get(w, best, tt_card_stack_id(w));
    // Appends straight into the target's array and count, which puts the dropped cards on top; the
    // check above guarantees that they fit.
    tt_card_list_append_piece(w, piece, s->cards, &s->card_count);
    ecs_entity_destroy(w, piece);
    tt_deck_update_collider(w, best);
    toastf_count(w, "Stacked onto deck (% cards)", s->card_count);
    return 1;
  }
  u8 list[TT_DECK_MAX_CARDS];
  u32 n = 0;
  // The piece already on the table goes in first and so lies at the bottom, with the dropped one
  // above it.
  tt_card_list_append_piece(w, best, list, &n);
  tt_card_list_append_piece(w, piece, list, &n);
  v3 at = ((const WorldTransform*)ecs_get(w, best, wt_id(w)))->position;
  // The deck is made before the two pieces go: when it cannot be made (its custom deck is gone)
  // both stay on the table.
  if (!make_deck(w, meshes, tp->custom_deck, at, list, n, tp->card_back, "Deck")) return 0;
  ecs_entity_destroy(w, piece);
  ecs_entity_destroy(w, best);
  toastf_count(w, "Formed a deck of % cards", n);
  return 1;
}

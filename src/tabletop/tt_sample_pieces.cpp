// Sample pieces drawn in memory: the card sheet and its backs, the crest token, the hero standee
// and the battlemap board.
#include "tabletop/tt_sample_pieces.h"

#include "tabletop/meshes/tt_meshes.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_image_pieces.h"

#include "lib/base/base_format.h"

#include <math.h>
#include <string.h>

namespace {

// Draws sample pictures pixel by pixel in memory and turns them into a card deck, a token, a
// standee and a battlemap mat. The four builders share one path: picture_begin gives a canvas,
// drawing calls paint it back to front, picture_store hands the pixels to the asset store and
// frees them, and the stored entry's key goes to the call that makes the piece. A store index
// below zero stops a builder before it reads the entries, except for the deck's back, which may be
// absent. The deck builder takes its settings from the table HUD and wraps them into range by
// modulo, so stale or large values still select something valid.
struct SampleCard {
  const char* name;
  const char* tags;
  TtColor color;
};

// Ten entries, and every lookup takes its index modulo 10, so card 23 shows the same name, tags
// and colour as card 3. Changing the number of entries means changing those modulos too.
const SampleCard kCards[10] = {
    {"FIREBALL", "spell, fire, rare", {0.72f, 0.20f, 0.14f, 1}},
    {"FROST NOVA", "spell, ice, control", {0.14f, 0.42f, 0.72f, 1}},
    {"IRON SHIELD", "gear, defense, common", {0.34f, 0.38f, 0.46f, 1}},
    {"SHADOW STEP", "skill, rogue, stealth", {0.26f, 0.16f, 0.42f, 1}},
    {"SUN BLADE", "weapon, light, epic", {0.78f, 0.56f, 0.14f, 1}},
    {"HEAL HERB", "potion, nature, heal", {0.16f, 0.56f, 0.28f, 1}},
    {"STORM BOLT", "spell, lightning", {0.20f, 0.30f, 0.68f, 1}},
    {"ARCANE ORB", "artifact, arcane", {0.48f, 0.18f, 0.58f, 1}},
    {"DRAGON EGG", "quest, dragon, mythic", {0.68f, 0.28f, 0.16f, 1}},
    {"GOLD CROWN", "treasure, victory", {0.82f, 0.64f, 0.16f, 1}},
};
const char* const kSizeNames[5] = {"Poker", "Bridge", "Tarot", "Mini", "Square"};
// Columns and rows are read with the same index and belong together: 2x2, 3x2, 5x2 and 10x7, or 4,
// 6, 10 and 70 cards.
const u32 kGridCols[4] = {2, 3, 5, 10};
const u32 kGridRows[4] = {2, 2, 2, 7};

// A zeroed canvas in an arena of its own.
struct Picture {
  Arena* arena;
  TtCanvas canvas;
};

// Gives each picture its own arena, so picture_store can release the pixels in one step. A pixel
// takes four bytes, and the size is widened to 64 bits before multiplying so that large sheets do
// not wrap.
Picture picture_begin(u32 width, u32 height) {
  Picture p = {};
  u64 bytes = (u64)width * height * 4;
  p.arena = ARENA_CREATE(bytes + KB(64), MB(1));
  p.canvas.pixels = (u8*)arena_alloc(p.arena, bytes, 16, 1);
  p.canvas.width = (i32)width;
  p.canvas.height = (i32)height;
  return p;
}

// Stores the picture and releases its memory; the store index or -1.
i32 picture_store(Picture* p, TtAssetStore* store, RendererState* renderer, const char* name) {
  i32 index = tt_asset_store_add_rgba(store, renderer, name, p->canvas.pixels, (u32)p->canvas.width,
                                      (u32)p->canvas.height);
  // The arena goes whether or not the store accepted the picture, so callers have nothing to clean
  // up on failure. The canvas still holds the old pixel address afterwards and must not be drawn
  // on again.
  arena_destroy(p->arena);
  p->arena = nullptr;
  return index;
}

TtRect rect(f32 x0, f32 y0, f32 x1, f32 y1) { return TtRect{x0, y0, x1, y1}; }

// Blends each pixel of the box toward `target` (0..255) by the covered share of its 4 x 4
// sub-samples (offsets 0.125 + 0.25k), alpha 255.
template <typename Covered>
void cover_blend(TtCanvas* c, i32 x0, i32 y0, i32 x1, i32 y1, const f32 target[3], Covered covered) {
  for (i32 y = y0; y <= y1; ++y)
    for (i32 x = x0; x <= x1; ++x) {
      if (x < 0 || y < 0 || x >= c->width || y >= c->height) continue;
      u32 hits = 0;
      for (u32 sy = 0; sy < 4; ++sy)
        for (u32 sx = 0; sx < 4; ++sx) hits += covered((f32)x + 0.125f + 0.25f * sx, (f32)y + 0.125f + 0.25f * sy);
      // A pixel with no hit keeps its old colour and its old alpha.
      if (!hits) continue;
      // Sixteen samples give edges in steps of 1/16: with 8 hits t is 0.5, so a channel at 100
      // with target 200 becomes 150.
      f32 t = (f32)hits / 16.0f;
      u8* px = c->pixels + ((u64)y * c->width + x) * 4;
      for (u32 k = 0; k < 3; ++k) px[k] = (u8)lroundf((f32)px[k] + (target[k] - (f32)px[k]) * t);
      px[3] = 255;
    }
}

// Wraps the HUD's preset into 0..4, the valid indexes of kSizeNames.
u32 toast_preset(EcsWorld* world) { return tt_table_hud(world)->sheet_preset % 5; }

}  // namespace

const char* tt_sample_card_name(u32 i) { return kCards[i % 10].name; }
const char* tt_sample_card_tags(u32 i) { return kCards[i % 10].tags; }

// Scales the height to the fixed cell width. For a card of proportions 5 to 7, a 180 wide cell is
// 252 high, and a 96 wide one is 134.4, cut to 134. The narrower cell keeps a ten column sheet at
// 960 pixels, close to the 900 of five columns.
void tt_sample_cell_size(u32 size_preset, u32 landscape, u32 columns, u32* width, u32* height) {
  f32 w, h;
  tt_custom_card_size(size_preset % 5, landscape != 0, &w, &h);
  u32 cw = columns < 10 ? 180 : 96;
  *width = cw;
  *height = (u32)floorf((f32)cw * h / w);
}

bool tt_builder_battlemap(EcsWorld* world, RendererState* renderer, TtMeshes* meshes, TtAssetStore* store) {
  Picture p = picture_begin(1024, 768);
  TtCanvas* c = &p.canvas;
  tt_canvas_fill_rect(c, rect(0, 0, 1024, 768), TtColor{0.24f, 0.16f, 0.10f, 1});
  tt_canvas_fill_rect(c, rect(24, 24, 1000, 744), TtColor{0.74f, 0.68f, 0.55f, 1});
  for (u32 r = 0; r < 12; ++r)
    for (u32 col = 0; col < 16; ++col) {
      // Even and odd cells alternate like a chessboard, and the 4 x 4 block in the middle (columns
      // 6 to 9, rows 4 to 7) takes the water shades.
      bool even = (r + col) % 2 == 0, water = col >= 6 && col <= 9 && r >= 4 && r <= 7;
      TtColor k = water ? (even ? TtColor{0.48f, 0.54f, 0.60f, 1} : TtColor{0.42f, 0.48f, 0.54f, 1})
                        : (even ? TtColor{0.72f, 0.66f, 0.54f, 1} : TtColor{0.6768f, 0.6204f, 0.5076f, 1});
      // Cells repeat every 60 by 58.6 pixels and are 2 pixels smaller than that, so the sand
      // colour below shows as grid lines. The last cell ends at x 991 and y 734.2, inside the
      // frame that ends at 1000 and 744.
      tt_canvas_fill_rect(c, rect(33 + 60.0f * col, 33 + 58.6f * r, 91 + 60.0f * col, 89.6f + 58.6f * r), k);
    }
  tt_canvas_round_rect(c, rect(24, 24, 1000, 744), 8, 5, TtColor{0.86f, 0.70f, 0.26f, 1});
  // Three discs on one centre, each covering the middle of the one before, leave a ring 8 pixels
  // wide (46 to 38 to 30) for the compass letter.
  tt_canvas_fill_disc(c, 112, 112, 46, TtColor{0.18f, 0.22f, 0.28f, 0.85f});
  tt_canvas_fill_disc(c, 112, 112, 38, TtColor{0.90f, 0.78f, 0.36f, 0.9f});
  tt_canvas_fill_disc(c, 112, 112, 30, TtColor{0.18f, 0.22f, 0.28f, 0.95f});
  tt_canvas_draw_label(c, "N", 112, 112, 5, TtColor{0.96f, 0.86f, 0.42f, 1});
  i32 index = picture_store(&p, store, renderer, "sample_battlemap_board.png");
  if (index < 0) return false;
  // A failure here returns false, but the picture has already been added to the store.
  if (!tt_board_set_custom_mat(world, renderer, meshes, store, store->entries[index].key.value)) return false;
  tt_table_hud(world)->mat_tile = 0;
  tt_hud_toast(world, "Applied Custom Battlemap Board");
  return true;
}

bool tt_builder_standee(EcsWorld* world, RendererState* renderer, TtMeshes* meshes, TtAssetStore* store) {
  Picture p = picture_begin(256, 384);
  TtCanvas* c = &p.canvas;
  tt_canvas_fill_rect(c, rect(0, 0, 256, 384), TtColor{0.16f, 0.20f, 0.28f, 1});
  tt_canvas_round_rect(c, rect(10, 10, 246, 374), 16, 5, TtColor{0.90f, 0.74f, 0.28f, 1});
  tt_canvas_round_rect(c, rect(56, 170, 200, 354), 24, 0, TtColor{0.74f, 0.16f, 0.20f, 1});
  tt_canvas_round_rect(c, rect(78, 182, 178, 344), 18, 0, TtColor{0.62f, 0.67f, 0.74f, 1});
  tt_canvas_fill_disc(c, 128, 124, 46, TtColor{0.74f, 0.78f, 0.84f, 1});
  tt_canvas_round_rect(c, rect(96, 114, 160, 134), 4, 0, TtColor{0.12f, 0.14f, 0.18f, 1});
  // cover_blend works in 0..255, unlike TtColor's 0..1: 234.6 is 0.92 times 255.
  const f32 gold[3] = {234.6f, 193.8f, 71.4f};
  // A spade, measured from (128, 250) in units of 26 pixels, with fabsf mirroring the right half
  // to the left. The circle test gives two lobes of radius 13 pixels, the second test a triangle
  // from a tip at y 224 to a half width of 0.95 units, and the third a stem that widens from 0.07
  // to 0.385. The shape spans about x 103 to 153 and y 224 to 276, so a larger shape needs a
  // larger box in the call.
  cover_blend(c, 101, 223, 155, 277, gold, [](f32 x, f32 y) {
    f32 d = y - 250, e = d / 26, f = fabsf(x - 128) / 26;
    return (e - 0.12f) * (e - 0.12f) + (f - 0.45f) * (f - 0.45f) <= 0.25f ||
           (e <= 0.12f && f <= 0.032623626f * d + 0.84821427f) || (e >= 0.25f && e <= 1 && f <= 0.016153846f * d - 0.035f);
  });
  tt_canvas_draw_label(c, "HERO", 128, 342, 4.2f, TtColor{0.98f, 0.94f, 0.80f, 1});
  i32 index = picture_store(&p, store, renderer, "sample_standee.png");
  if (index < 0) return false;
  if (!tt_spawn_custom_tile(world, meshes, store, v3{0.04f, 0.01f, -0.06f}, store->entries[index].key.value,
                            "Hero Standee"))
    return false;
  tt_hud_toast(world, "Built Custom Standee from image");
  return true;
}

bool tt_builder_token(EcsWorld* world, RendererState* renderer, TtMeshes* meshes, TtAssetStore* store) {
  Picture p = picture_begin(256, 256);
  TtCanvas* c = &p.canvas;
  tt_canvas_fill_rect(c, rect(0, 0, 256, 256), TtColor{0.14f, 0.16f, 0.22f, 1});
  tt_canvas_fill_disc(c, 128, 128, 118, TtColor{0.74f, 0.16f, 0.18f, 1});
  tt_canvas_fill_disc(c, 128, 128, 102, TtColor{0.92f, 0.76f, 0.28f, 1});
  tt_canvas_fill_disc(c, 128, 128, 92, TtColor{0.16f, 0.24f, 0.44f, 1});
  const f32 gold[3] = {244.8f, 214.2f, 91.8f};
  // A rhombus around (128, 128): 46 pixels up and down, and 46 / 1.3513514, about 34, to each
  // side. The box of 47 pixels around the centre holds it completely.
  cover_blend(c, 81, 81, 175, 175, gold,
              [](f32 x, f32 y) { return fabsf(x - 128) / 46 * 1.3513514f + fabsf(y - 128) / 46 <= 1; });
  tt_canvas_draw_label(c, "VIP", 128, 128, 4, TtColor{0.12f, 0.14f, 0.20f, 1});
  i32 index = picture_store(&p, store, renderer, "sample_token.png");
  if (index < 0) return false;
  if (!tt_spawn_custom_token(world, meshes, store, v3{-0.18f, 0.016f, -0.06f}, store->entries[index].key.value,
                             "Crest Token"))
    return false;
  tt_hud_toast(world, "Built Custom Token from image");
  return true;
}

namespace {

void draw_back(TtCanvas* c, f32 x, f32 y, f32 cw, f32 ch, TtColor back) {
  const TtColor gold = {0.88f, 0.72f, 0.28f, 1};
  tt_canvas_fill_rect(c, rect(x, y, x + cw, y + ch), back);
  tt_canvas_round_rect(c, rect(x + 8, y + 8, x + cw - 8, y + ch - 8), 10, 3, gold);
  // Sizes follow the shorter side, so the emblem fits portrait and landscape cells alike. On a 180
  // by 252 cell the discs have radii 39.6 and 27, and the inner one, in the back's own colour,
  // leaves a gold ring.
  f32 m = cw < ch ? cw : ch;
  tt_canvas_fill_disc(c, x + cw / 2, y + ch / 2, 0.22f * m, TtColor{0.88f, 0.72f, 0.28f, 0.85f});
  tt_canvas_fill_disc(c, x + cw / 2, y + ch / 2, 0.15f * m, back);
}

// Different modulos vary the cards past the tenth: card 35 takes entry 5 (HEAL HERB), suit 3 and
// the digit 35 % 9 + 1 = 9. Since the digit stays within 1..9, the four byte buffer is enough.
void draw_card(TtCanvas* c, u32 i, f32 x, f32 y, f32 cw, f32 ch) {
  const TtColor k = kCards[i % 10].color;
  f32 m = cw < ch ? cw : ch;
  tt_canvas_fill_rect(c, rect(x, y, x + cw, y + ch), TtColor{0.96f, 0.94f, 0.88f, 1});
  tt_canvas_round_rect(c, rect(x + 6, y + 6, x + cw - 6, y + ch - 6), 10, 0, k);
  // The gold frame repeats the box of the coloured panel and has to come after it, or the panel
  // would cover it.
  tt_canvas_round_rect(c, rect(x + 6, y + 6, x + cw - 6, y + ch - 6), 10, 3, TtColor{0.92f, 0.78f, 0.34f, 1});
  tt_canvas_fill_disc(c, x + cw / 2, y + 0.43f * ch, 0.25f * m, TtColor{0.98f, 0.95f, 0.86f, 0.95f});
  tt_canvas_draw_suit(c, i % 4, x + cw / 2, y + 0.43f * ch, 0.1375f * m, 0, k);
  tt_canvas_fill_disc(c, x + 24, y + 24, 14, TtColor{0.12f, 0.14f, 0.20f, 1});
  char digit[4];
  format_textf(digit, sizeof digit, "%", i % 9 + 1);
  tt_canvas_stroke_text_centered(c, digit, x + 24, y + 24, 15, 2.2f, 0, TtColor{0.98f, 0.86f, 0.38f, 1});
  // The name plate takes the bottom 24 percent of the cell less a 12 pixel margin. In a 252 high
  // cell it runs from 191.52 to 240, with the name centred at 216.72.
  tt_canvas_round_rect(c, rect(x + 12, y + ch - 0.24f * ch, x + cw - 12, y + ch - 12), 6, 0,
                       TtColor{0.11f, 0.13f, 0.18f, 0.92f});
  tt_canvas_draw_label(c, kCards[i % 10].name, x + cw / 2, y + ch - 0.14f * ch, 0.011f * cw,
                       TtColor{0.96f, 0.96f, 0.98f, 1});
}

}  // namespace

bool tt_builder_sample_deck(EcsWorld* world, RendererState* renderer, TtMeshes* meshes, TtAssetStore* store) {
  const TableHudState* hud = tt_table_hud(world);
  u32 s = toast_preset(world), grid = hud->sheet_grid % 4, finish = hud->sheet_finish % 3;
  u32 per_card = hud->sheet_flag ? 1 : 0, landscape = hud->sheet_landscape ? 1 : 0;
  u32 nc = kGridCols[grid], nr = kGridRows[grid], n = nc * nr > 70 ? 70 : nc * nr;
  u32 cw, ch;
  tt_sample_cell_size(s, landscape, nc, &cw, &ch);
  Picture sheet = picture_begin(nc * cw, nr * ch);
  tt_canvas_fill_rect(&sheet.canvas, rect(0, 0, (f32)(nc * cw), (f32)(nr * ch)), TtColor{0.12f, 0.12f, 0.15f, 1});
  // Cells fill row by row: with five columns, card 7 lies in column 2 of row 1. The backs sheet
  // uses the same order, so a card's front and back share a cell position.
  for (u32 i = 0; i < n; ++i) draw_card(&sheet.canvas, i, (f32)(cw * (i % nc)), (f32)(ch * (i / nc)), (f32)cw, (f32)ch);
  i32 front = picture_store(&sheet, store, renderer, "sample_card_sheet.png");
  if (front < 0) return false;
  i32 back = -1;
  if (per_card) {
    Picture backs = picture_begin(nc * cw, nr * ch);
    for (u32 i = 0; i < n; ++i)
      draw_back(&backs.canvas, (f32)(cw * (i % nc)), (f32)(ch * (i / nc)), (f32)cw, (f32)ch,
                TtColor{(i % 4) * 0.08f + 0.14f, 0.18f, ((i + 1) % 3) * 0.06f + 0.34f, 1});
    back = picture_store(&backs, store, renderer, "sample_backs_sheet.png");
  } else {
    Picture one = picture_begin(cw, ch);
    draw_back(&one.canvas, 0, 0, (f32)cw, (f32)ch, TtColor{0.13f, 0.20f, 0.36f, 1});
    back = picture_store(&one, store, renderer, "sample_card_back.png");
  }
  char id[64], name[64];
  format_textf(id, sizeof id, "sample_%_%x%_%_%", tt_custom_size_key(s), nc, nr, finish, landscape ? "L" : "P");
  format_textf(name, sizeof name, "% Custom Deck", kSizeNames[s]);
  // A back that could not be stored does not stop the deck; it is built with a null back key.
  TtCustomDeckDesc d = {id, name, s, nc, nr, n, per_card, finish, landscape, store->entries[front].key.value,
                        back >= 0 ? store->entries[back].key.value : nullptr};
  i32 deck = tt_custom_deck_build(world, store, &d);
  if (deck < 0) return false;
  TtCustomDeck* built = &tt_custom_decks(world)->decks[deck];
  for (u32 i = 0; i < n; ++i) {
    tt_string64_set(&built->cards[i].name, kCards[i % 10].name);
    tt_string64_set(&built->cards[i].tags, kCards[i % 10].tags);
  }
  tt_spawn_custom_deck(world, meshes, v3{-0.28f, 0.008f, 0.14f}, (u32)deck, nullptr, 0);
  f32 w, h;
  tt_custom_card_size(s, landscape != 0, &w, &h);
  // Lays out the first three cards beside the deck, 0.018 apart edge to edge. With a card width of
  // 0.064 they stand at x -0.08, 0.002 and 0.084.
  for (u32 i = 0; i < n && i < 3; ++i)
    tt_spawn_custom_card(world, meshes, v3{(w + 0.018f) * i - 0.08f, 0.0112f, 0.14f}, true, (u32)deck, i);
  char text[96];
  format_textf(text, sizeof text, "Sliced %x% % deck (% cards) — Alt+hover to zoom!", nc, nr, kSizeNames[s], n);
  tt_hud_toast(world, text);
  return true;
}

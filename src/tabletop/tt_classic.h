// The six classic tables (chess, checkers, backgammon, go, dominoes, mahjong): their generators,
// which paint the pictures and write the table document, and the `.ttgame` bundles they are
// written to and loaded from.
#pragma once

#include "lib/base/base_string.h"
#include "lib/math/math_base.h"

struct Allocator;
struct StringBuilder;
struct TtCanvas;
struct TtColor;
struct TtRect;

enum : u32 { TT_CLASSIC_COUNT = 6, TT_CLASSIC_MAX_ASSETS = 3, TT_CLASSIC_KEY_DIGITS = 60 };

// One picture of a classic table: its PNG bytes named by the first 60 digits of their SHA-256.
struct TtClassicAsset {
  char path[80];  // "assets/sha256/<key>"
  char key[TT_CLASSIC_KEY_DIGITS + 4];
  const u8* data;
  u32 size;
  u32 kind;       // 0
};

// What a generator hands the bundle writer; every pointer lives in the generator's allocator.
struct TtClassicTable {
  const char* id;
  const char* title;
  const char* document;  // NUL-terminated
  u32 document_length;
  TtClassicAsset assets[TT_CLASSIC_MAX_ASSETS];
  u32 asset_count;
};

// The games by index 0..5: "chess" ... "mahjong", their display names and manifest titles.
const char* tt_classic_id(u32 index);
const char* tt_classic_display_name(u32 index);
const char* tt_classic_title(u32 index);
// The index of the game whose id equals the text exactly; -1 for null, empty or unknown.
i32 tt_classic_index(const char* id);

// ---- generators ---------------------------------------------------------------------------------

// Each paints its pictures and writes its document into memory of the allocator; false only when
// the allocator or the PNG writer fails.
bool tt_classic_gen_chess(Allocator* allocator, TtClassicTable* out);
bool tt_classic_gen_checkers(Allocator* allocator, TtClassicTable* out);
bool tt_classic_gen_backgammon(Allocator* allocator, TtClassicTable* out);
bool tt_classic_gen_go(Allocator* allocator, TtClassicTable* out);
bool tt_classic_gen_dominoes(Allocator* allocator, TtClassicTable* out);
bool tt_classic_gen_mahjong(Allocator* allocator, TtClassicTable* out);
// The generator of game index 0..5.
bool tt_classic_generate(u32 index, Allocator* allocator, TtClassicTable* out);

// The name of a mahjong face 0..41 ("1 Wan (Characters)" ... "Season 4"), a new string.
char* tt_mahjong_tile_name(u32 value, Allocator* allocator);
// The 144 face values of the mahjong table in their shuffled order (the same on every run).
void tt_mahjong_tile_order(u32* order);

// ---- canvas operations of the classic pictures -------------------------------------------------------

// An anti-aliased isosceles triangle: base from x0 to x1 on row base_y, tip at the middle on tip_y.
void tt_canvas_fill_triangle(TtCanvas* c, f32 x0, f32 x1, f32 base_y, f32 tip_y, TtColor color);
// A brass hinge centred on row y of the middle bar of the 1000-pixel backgammon board.
void tt_canvas_draw_hinge(TtCanvas* c, f32 y);
// The face of mahjong tile `value` (0..41) in a 112 x 152 cell of the face atlas.
void tt_canvas_mahjong_face(TtCanvas* c, TtRect cell, u32 value, Allocator* allocator);

// ---- bundles -----------------------------------------------------------------------------------------

// Writes "<folder>/<id>.ttgame" (manifest, document, pictures) in one atomic replace: a failed
// write leaves no file under that name. Logs "classics: generated <path> (<n> KB)". False on failure.
bool tt_classic_make_table(const char* folder, const TtClassicTable* table, Allocator* allocator);
// Runs the generator of every game whose bundle is missing from `folder` and writes it, each in
// a scope of the lane's temporary memory; a bundle that exists is never written again. Returns how
// many bundles were written.
u32 tt_classic_write_missing(const char* folder);
// The manifest of a classic bundle (one line of JSON) into a builder.
void tt_classic_manifest(StringBuilder* sb, const char* id, const char* title);

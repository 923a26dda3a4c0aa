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
// Runs the generator of game 0..5 and writes its bundle when "<folder>/<id>.ttgame" is missing, in a
// scope of the lane's temporary memory. True when it wrote the bundle.
bool tt_classic_write_if_missing(const char* folder, u32 index);
// Runs the generator of every game whose bundle is missing from `folder` and writes it, each in
// a scope of the lane's temporary memory; a bundle that exists is never written again. Returns how
// many bundles were written.
u32 tt_classic_write_missing(const char* folder);
// The manifest of a classic bundle (one line of JSON) into a builder.
void tt_classic_manifest(StringBuilder* sb, const char* id, const char* title);

// ---- loading -----------------------------------------------------------------------------------------

struct EcsWorld;
struct EcsQuery;
struct FileRead;
struct TtMeshes;
struct TtAssetStore;

// The classic bundle loading state (a member of the game's state record, bound to the world as
// the resource "TtClassicState"): the bundle read in flight and what it is for.
struct TtClassicState {
  FileRead* pending;     // the asynchronous read in flight, or null
  u32 index;             // the game being loaded
  u32 practice;          // the chess exercise to lay out once the chess bundle loaded, 0 for none
  String64Bytes loaded;  // the id of the game whose bundle loaded last ("" until then)
  String256Bytes folder; // where bundles are read from ("" reads "assets/bundles/classics")
  u32 failed;            // the last load failed
  u32 tiles_fetched;     // a client asked for the mahjong bundle for its tile faces
};

// The world's loading state: the record bound by tt_classic_state_bind, else a zeroed resource of
// the world made on first use.
TtClassicState* tt_classic_state(EcsWorld* world);
// Binds an outside record (the game's own) as the world's loading state.
void tt_classic_state_bind(EcsWorld* world, TtClassicState* state);
// Starts reading the bundle of game 0..5 (others are ignored): a read in flight is dropped, the
// flags and the exercise cleared, "Loading <name>..." or "Classic game .ttgame bundle not found".
void tt_classic_load(TtClassicState* loader, EcsWorld* world, u32 index);
// Once a frame: starts the load TableIntent asks for (not as a client), asks for the mahjong tiles
// a client's mahjong table lacks, and finishes a finished read by importing the bundle (the whole
// table, or only its pictures and decks for a client or a tile fetch).
void tt_classic_update(TtClassicState* loader, EcsWorld* world, TtMeshes* meshes, TtAssetStore* store,
                       EcsQuery* pieces, bool client);

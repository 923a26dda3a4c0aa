// The asset library's items.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/base/base_string.h"
#include "lib/math/math_base.h"

struct TtMeshes;

// ---- the asset library --------------------------------------------------------------------------

enum : u32 { TT_LIBRARY_ITEM_COUNT = 26 };

// Category and name of asset library item 0..25 (null above).
const char* tt_library_item_category(u32 index);
const char* tt_library_item_name(u32 index);
// Makes library item `index` around the camera's focus (two draws of the table generator; zones
// draw none) and shows "Spawned %". Figures take the colour of the library's seat choice, the
// deck its back choice. Returns the (first) piece, or 0 for a zone or an index above 25.
u64 tt_spawn_library_item(EcsWorld* world, TtMeshes* meshes, u32 index);

// ---- searching the library ----------------------------------------------------------------------

struct TtVorelBundle;
struct RendererState;

enum : u32 { TT_CLASSIC_GAME_COUNT = 6 };
// Label of classic game 0..5 ("Chess" ... "Mahjong (144)"; null above).
const char* tt_library_classic_name(u32 game);

// Whether `query` occurs in `text`, the letters A..Z compared without regard to case (every other
// byte, UTF-8 included, compared as it is). An empty query occurs everywhere.
bool tt_library_text_has(String text, String query);

enum TtLibraryHitKind : u32 {
  TT_LIBRARY_HIT_BUILTIN = 0,  // a catalogue entry (label or category matched)
  TT_LIBRARY_HIT_VOREL = 1,    // a VOREL catalogue item (name or biome name matched)
  TT_LIBRARY_HIT_CLASSIC = 2,  // a classic game
  TT_LIBRARY_HIT_SAVED = 3,    // a saved object
};
struct TtLibraryHit {
  u32 kind;   // TtLibraryHitKind
  u32 index;  // entry, item, game or saved-object index
};
// What the search looks through besides the catalogue and the classic games: the VOREL pack
// (null: none) and the saved objects' names.
struct TtLibrarySearchSources {
  const TtVorelBundle* vorel;
  const String64Bytes* saved_names;
  u32 saved_count;
};
// Walks the catalogue, the VOREL items, the classic games and the saved objects in that order and
// calls `hit` for each match; returns the number of matches (all of them, whatever `hit` does).
u32 tt_library_search(String query, const TtLibrarySearchSources* sources,
                      void (*hit)(const TtLibraryHit* found, void* user), void* user);

// ---- serving the library's requests -------------------------------------------------------------

// Runs before the interaction update each frame: spawns the requested catalogue entry
// (`spawn_library_item` = entry + 1; other values are dropped) and clears the request; rebuilds
// the default board under a board restore or a table reset (their toasts and the starter set stay
// with the interaction update); a demo-table request of the VOREL pack (`vorel` may be null)
// releases a pending read and starts reading "table.json" again.
void tt_asset_library_serve(EcsWorld* world, TtMeshes* meshes, RendererState* renderer, TtVorelBundle* vorel);

// The asset library's search over the catalogue, the VOREL items, the classic games and the saved
// objects, and the requests of its panel that the interaction update leaves to it.
#include "tabletop/tabletop.h"

#include "os/io/os_file_read.h"

namespace {

// Looks for a query in four groups of names in a fixed order and hands each match to a callback,
// and carries out the panel requests left in the shared table intent. The search keeps no state:
// names are viewed in place as Strings, and a match is passed on as a kind and an index. The
// serving half reads one-shot request fields and clears the ones it owns; the restore and reset
// flags stay set for the later update.
const char* const kClassicNames[TT_CLASSIC_GAME_COUNT] = {"Chess",    "Checkers",  "Backgammon", "Go (19x19)",
                                                          "Dominoes", "Mahjong (144)"};

u8 fold(u8 c) { return c >= 'A' && c <= 'Z' ? (u8)(c + ('a' - 'A')) : c; }

String cstr(const char* text) { return String{text, text ? (u32)strlen(text) : 0u}; }

// The field may be full to its last byte with no terminator, so the scan is bounded by its size.
// The String points into the field and must not outlive it.
String bytes64(const String64Bytes* s) {
  u32 n = 0;
  while (n < sizeof(s->value) && s->value[n]) n++;
  return String{s->value, n};
}

}  // namespace

const char* tt_library_classic_name(u32 game) { return game < TT_CLASSIC_GAME_COUNT ? kClassicNames[game] : nullptr; }

bool tt_library_text_has(String text, String query) {
  if (query.len == 0) return true;
  // A null name arrives from cstr with length 0 and is turned away here, so only an empty query
  // matches it.
  if (!text.value || text.len < query.len) return false;
  const u8* t = (const u8*)text.value;
  const u8* q = (const u8*)query.value;
  u8 first = fold(q[0]);
  // The last start tried is text.len - query.len. For "Chess" and "ss" that is 3, where the match
  // is found, and t[at + k] stays inside the text.
  for (u32 at = 0; at + query.len <= text.len; at++) {
    if (fold(t[at]) != first) continue;
    u32 k = 1;
    while (k < query.len && fold(t[at + k]) == fold(q[k])) k++;
    if (k == query.len) return true;
  }
  return false;
}

u32 tt_library_search(String query, const TtLibrarySearchSources* sources,
                      void (*hit)(const TtLibraryHit* found, void* user), void* user) {
  u32 count = 0;
  auto report = [&](u32 kind, u32 index) {
    // Counted before the callback is tested, so a null `hit` turns the search into a plain count.
    count++;
    TtLibraryHit h = {kind, index};
    if (hit) hit(&h, user);
  };
  for (u32 i = 0; i < TT_LIBRARY_ITEM_COUNT; i++)
    if (tt_library_text_has(cstr(tt_library_item_name(i)), query) ||
        tt_library_text_has(cstr(tt_library_item_category(i)), query))
      report(TT_LIBRARY_HIT_BUILTIN, i);
  const TtVorelBundle* vorel = sources ? sources->vorel : nullptr;
  if (vorel) {
    u32 n = vorel->item_count < TT_VOREL_MAX_ITEMS ? vorel->item_count : (u32)TT_VOREL_MAX_ITEMS;
    for (u32 i = 0; i < n; i++)
      if (tt_library_text_has(bytes64(&vorel->items[i].name), query) ||
          tt_library_text_has(cstr(tt_vorel_biome_name(vorel->items[i].biome)), query))
        report(TT_LIBRARY_HIT_VOREL, i);
  }
  for (u32 g = 0; g < TT_CLASSIC_GAME_COUNT; g++)
    if (tt_library_text_has(cstr(kClassicNames[g]), query)) report(TT_LIBRARY_HIT_CLASSIC, g);
  if (sources && sources->saved_names)
    for (u32 i = 0; i < sources->saved_count; i++)
      if (tt_library_text_has(bytes64(&sources->saved_names[i]), query)) report(TT_LIBRARY_HIT_SAVED, i);
  return count;
}

void tt_asset_library_serve(EcsWorld* world, TtMeshes* meshes, RendererState* renderer, TtVorelBundle* vorel) {
  TableIntent* in = tt_table_intent(world);
  if (in->spawn_library_item) {
    u32 entry = in->spawn_library_item - 1;
    // Cleared before the range test, so a bad value is dropped once instead of coming back every
    // frame.
    in->spawn_library_item = 0;
    if (entry < TT_LIBRARY_ITEM_COUNT) tt_spawn_library_item(world, meshes, entry);
  }
  // The interaction update toasts the restore and stands the starter set on the new board.
  if (in->board_restore || in->table_reset) tt_board_rebuild(world, renderer, meshes);
  if (in->terrain_demo_load) {
    // Cleared even without a VOREL pack, or the request would stay pending.
    in->terrain_demo_load = 0;
    if (!vorel) return;
    // Released before the pointer is overwritten, since this is the handle the bundle holds to the
    // earlier read.
    if (vorel->demo_read) os_read_file_release(vorel->demo_read);
    vorel->demo_read = nullptr;
    vorel->demo_pending = 0;
    vorel->demo_text = nullptr;
    vorel->demo_length = 0;
    vorel->demo_read = tt_vorel_bundle_read_file(vorel, "table.json");
    tt_hud_toast(world, "Loading VOREL Terrain demo...");
  }
}

// Custom decks: the deck table built from card sheets of the custom asset store, card sizes and
// names of custom cards.
#include "tabletop/tabletop.h"

#include "lib/base/base_format.h"
#include "lib/image/image.h"

#include <string.h>

namespace {

// The keys and the sizes below share one order, and size_preset is the index into both. Sizes are
// width then height, upright, in metres.
const char* const kSizeKeys[5] = {"poker", "bridge", "tarot", "mini", "square"};
const f32 kSizes[5][2] = {{0.0635f, 0.0889f}, {0.057f, 0.089f}, {0.07f, 0.12f}, {0.041f, 0.063f}, {0.07f, 0.07f}};
const char* const kShortRanks[13] = {"A", "2", "3", "4", "5", "6", "7", "8", "9", "10", "J", "Q", "K"};
const char* const kSuitNames[4] = {"Spades", "Hearts", "Diamonds", "Clubs"};

// The buffer is cleared first, so no bytes of a longer earlier text remain. Text is cut at 127
// bytes to leave room for the terminator.
void set128(String128Bytes* out, const char* s) {
  memset(out, 0, sizeof(*out));
  if (!s) return;
  u32 n = (u32)strlen(s);
  if (n > 127) n = 127;
  memcpy(out->value, s, n);
  out->len = n;
}

bool in_store(const TtAssetStore* store, const char* name) {
  return store && name && name[0] && tt_asset_store_find(store, name) >= 0;
}

}  // namespace

// Creates the deck table on first use; index 0 means that the resource is not registered yet.
// Readers use tt_custom_decks_find instead, which returns null rather than adding anything.
TtCustomDecks* tt_custom_decks(EcsWorld* world) {
  u32 index = ecs_resource_find(world, "TtCustomDecks");
  if (!index) index = ecs_resource_add(world, sizeof(TtCustomDecks), alignof(TtCustomDecks), "TtCustomDecks");
  void* data = ecs_resource_get(world, index);
  if (!data) data = ecs_resource_ensure(world, index);
  return (TtCustomDecks*)data;
}

// The world keeps only the pointer, so the store must outlive its use there. Attaching null
// detaches it, and tt_asset_store_of then returns null.
void tt_asset_store_attach(EcsWorld* world, TtAssetStore* store) {
  u32 index = ecs_resource_find(world, "TtAssetStoreRef");
  if (!index) index = ecs_resource_add(world, sizeof(TtAssetStore*), alignof(TtAssetStore*), "TtAssetStoreRef");
  void* data = ecs_resource_get(world, index);
  if (!data) data = ecs_resource_ensure(world, index);
  *(TtAssetStore**)data = store;
  // Images added from now on are decoded into textures of the world's renderer, if it has one.
  if (store) store->renderer = ecs_renderer_get(world);
}

TtAssetStore* tt_asset_store_of(EcsWorld* world) {
  u32 index = ecs_resource_find(world, "TtAssetStoreRef");
  void* data = index ? ecs_resource_get(world, index) : nullptr;
  return data ? *(TtAssetStore**)data : nullptr;
}

i32 tt_custom_deck_find(EcsWorld* world, const char* id) {
  const TtCustomDecks* decks = tt_custom_decks_find(world);
  if (!decks || !id || !id[0]) return -1;
  for (u32 i = 0; i < decks->count && i < TT_CUSTOM_DECK_MAX; ++i)
    if (strcmp(decks->decks[i].id.value, id) == 0) return (i32)i;
  return -1;
}

TtCustomDecks* tt_custom_decks_find(EcsWorld* world) {
  u32 index = ecs_resource_find(world, "TtCustomDecks");
  return index ? (TtCustomDecks*)ecs_resource_get(world, index) : nullptr;
}

// Building under an id already in the table replaces that deck in its own slot, so its index stays
// valid. Only a new id needs a free slot.
i32 tt_custom_deck_build(EcsWorld* world, const TtAssetStore* store, const TtCustomDeckDesc* desc) {
  // Checked before tt_custom_decks, so a missing sheet neither creates the table nor touches a
  // deck.
  if (!in_store(store, desc->front_hash)) return -1;
  TtCustomDecks* decks = tt_custom_decks(world);
  const char* id = desc->id && desc->id[0] ? desc->id : "custom_deck";
  // Starts as the append position and is changed only when the id is found.
  u32 slot = decks->count;
  for (u32 i = 0; i < decks->count; ++i)
    if (strcmp(decks->decks[i].id.value, id) == 0) slot = i;
  if (slot >= TT_CUSTOM_DECK_MAX) return -1;
  TtCustomDeck* d = &decks->decks[slot];
  // A rebuild also drops the names and the faces set for single cards, so those must be applied
  // again afterwards.
  memset(d, 0, sizeof(*d));
  string64_set(&d->id, id);
  tt_string64_set(&d->name, desc->name && desc->name[0] ? desc->name : "Custom Deck");
  d->size_preset = desc->size_preset % 5;
  // Columns are held to 1..10 and rows to 1..7, so a sheet has at most 70 cells.
  d->columns = desc->columns < 1 ? 1 : desc->columns > 10 ? 10 : desc->columns;
  d->rows = desc->rows < 1 ? 1 : desc->rows > 7 ? 7 : desc->rows;
  u32 cells = d->columns * d->rows;
  // With 10 columns and 6 rows, a count of 54 is kept, while 0 or 99 becomes 60.
  d->card_count = desc->count == 0 || desc->count > cells ? cells : desc->count;
  d->per_card_back = desc->per_card_back ? 1 : 0;
  d->finish = desc->finish <= 2 ? desc->finish : 0;
  d->landscape = desc->landscape ? 1 : 0;
  set128(&d->front_hash, desc->front_hash);
  set128(&d->back_hash, desc->back_hash);
  // The count grows only after the deck is filled in, and not at all for a replaced one.
  if (slot == decks->count) decks->count++;
  return (i32)slot;
}

// Gives one card its own picture in place of its cell in the sheet. The face must be in the store;
// the back is taken without that check, which tt_custom_card_set_images adds.
bool tt_custom_card_set_faces(EcsWorld* world, const TtAssetStore* store, u32 deck, u32 card, const char* face,
                              const char* back) {
  TtCustomDecks* decks = tt_custom_decks_find(world);
  if (!decks || deck >= decks->count || card >= decks->decks[deck].card_count) return false;
  if (!in_store(store, face)) return false;
  TtCustomCard* c = &decks->decks[deck].cards[card];
  set128(&c->face_hash, face);
  // An empty back leaves the card's earlier back as it was.
  if (back && back[0]) set128(&c->back_hash, back);
  // The zoom's face is cut anew (the old texture stays with whatever still shows it).
  c->face_ready = 0;
  c->face_texture = 0;
  c->face_width = c->face_height = 0;
  return true;
}

bool tt_custom_card_set_images(EcsWorld* world, const TtAssetStore* store, u32 deck, u32 card, const char* face,
                               const char* back) {
  // The back is tested before anything is changed, so a refused back leaves the face alone too.
  if (back && back[0] && !in_store(store, back)) return false;
  return tt_custom_card_set_faces(world, store, deck, card, face, back);
}

// Finds a card's cell, counted row by row: with 5 columns and 3 rows, card 7 is in column 2 of row
// 1, both from 0.
void tt_custom_face_rect(u32 sw, u32 sh, u32 cols, u32 rows, u32 card, u32* x0, u32* y0, u32* width, u32* height) {
  cols = cols ? cols : 1;
  rows = rows ? rows : 1;
  u32 c = card % cols, r = (card / cols) % rows;
  // Each edge is multiplied before it is divided, so neighbouring cells share their edge and leave
  // no gap. A sheet 1000 wide in 3 columns is cut at 0, 333, 666 and 1000.
  u32 left = (u32)((u64)sw * c / cols), right = (u32)((u64)sw * (c + 1) / cols);
  u32 top = (u32)((u64)sh * r / rows), bottom = (u32)((u64)sh * (r + 1) / rows);
  if (left >= sw && sw) left = sw - 1;
  if (top >= sh && sh) top = sh - 1;
  *x0 = left;
  *y0 = top;
  *width = right > left ? right - left : 1;
  *height = bottom > top ? bottom - top : 1;
}

// Returns RGBA pixels that live in the caller's arena, or null. Width and height are written only
// on success. The whole image is decoded on every call, so the result is worth keeping.
u8* tt_custom_deck_face_pixels(EcsWorld* world, u32 deck, u32 card, Arena* arena, u32* width, u32* height) {
  const TtCustomDecks* decks = tt_custom_decks_find(world);
  const TtAssetStore* store = tt_asset_store_of(world);
  if (!decks || !store || deck >= decks->count || !decks->decks[deck].card_count) return nullptr;
  const TtCustomDeck* d = &decks->decks[deck];
  card %= d->card_count;
  const TtCustomCard* c = &d->cards[card];
  // A card's own face is used whole. If its blob is not in the store, the card falls back to its
  // cell in the sheet.
  bool own = c->face_hash.len && in_store(store, c->face_hash.value);
  i32 index = tt_asset_store_find(store, own ? c->face_hash.value : d->front_hash.value);
  if (index < 0) return nullptr;
  const TtAssetEntry* e = &store->entries[index];
  ImageInfo info = {};
  u8* sheet = image_decode(e->data, e->size, nullptr, &info);
  if (!sheet) return nullptr;
  u32 x0 = 0, y0 = 0, w = info.width, h = info.height;
  if (!own) tt_custom_face_rect(info.width, info.height, d->columns, d->rows, card, &x0, &y0, &w, &h);
  if (x0 + w > info.width) w = info.width - x0;
  if (y0 + h > info.height) h = info.height - y0;
  u64 bytes = (u64)w * h * 4;
  // The 16 spare bytes cover the alignment. Without room the result is null, but the decoded sheet
  // is still freed below.
  u8* out = arena_available(arena) >= bytes + 16 ? (u8*)arena_alloc(arena, bytes, 16, 0) : nullptr;
  if (out)
    for (u32 y = 0; y < h; ++y) memcpy(out + (u64)y * w * 4, sheet + ((u64)(y0 + y) * info.width + x0) * 4, (u64)w * 4);
  image_free(sheet, &info);
  if (!out) return nullptr;
  *width = w;
  *height = h;
  return out;
}

// Landscape swaps the two sides: preset 0 becomes 0.0889 wide and 0.0635 high.
void tt_custom_card_size(u32 size_preset, bool landscape, f32* width, f32* height) {
  const f32* s = kSizes[size_preset % 5];
  *width = landscape ? s[1] : s[0];
  *height = landscape ? s[0] : s[1];
}

const char* tt_custom_size_key(u32 size_preset) { return kSizeKeys[size_preset % 5]; }

i32 tt_custom_size_from_key(const char* key) {
  // The key is tested in the loop's condition, so a null key falls through to -1.
  for (i32 i = 0; key && i < 5; ++i)
    if (strcmp(key, kSizeKeys[i]) == 0) return i;
  return -1;
}

// custom_deck is the deck's index plus one, and 0 means the standard cards. A number without a
// usable deck also gets a standard name.
void tt_card_name_in(EcsWorld* world, u32 custom_deck, u32 card, char* out, u32 size) {
  TtCustomDecks* decks = custom_deck ? tt_custom_decks_find(world) : nullptr;
  if (decks && custom_deck - 1 < decks->count && decks->decks[custom_deck - 1].card_count) {
    const TtCustomDeck* d = &decks->decks[custom_deck - 1];
    u32 i = card % d->card_count;
    if (d->cards[i].name.len) format_textf(out, size, "%", d->cards[i].name.value);
    else format_textf(out, size, "Card #%", i + 1);
    return;
  }
  // Thirteen ranks to a suit: card 14 has rank index 1 and suit index 1, "2 of Hearts". The modulo
  // wraps numbers from 52 on.
  format_textf(out, size, "% of %", kShortRanks[card % 13], kSuitNames[(card / 13) % 4]);
}

// Takes the same index plus one as tt_card_name_in. False means that no such deck with cards
// exists; each output may be null when it is not wanted.
bool tt_custom_deck_card_visual(EcsWorld* world, u32 custom_deck, u32 id, u32* card, u64* submesh, u64* material) {
  TtCustomDecks* decks = custom_deck ? tt_custom_decks_find(world) : nullptr;
  if (!decks || custom_deck - 1 >= decks->count || custom_deck - 1 >= TT_CUSTOM_DECK_MAX) return false;
  const TtCustomDeck* d = &decks->decks[custom_deck - 1];
  if (!d->card_count) return false;
  u32 c = id % d->card_count;
  if (card) *card = c;
  // The look may not exist yet. The result is still true then, with mesh and material 0, so
  // callers must be ready for zeros.
  const TtCustomDeckLook* look = tt_custom_deck_look(world, custom_deck - 1);
  if (submesh) *submesh = look ? look->card_meshes[c] : 0;
  // A card's own material comes first, then the one the deck shares.
  if (material) *material = look ? (look->card_materials[c] ? look->card_materials[c] : look->material) : 0;
  return true;
}

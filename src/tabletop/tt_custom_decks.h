// Custom decks and custom pieces.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/base/base_string.h"
#include "lib/math/math_base.h"

struct StringBuilder;
struct TtAssetStore;
struct TtJsonValue;
struct TtMeshes;

// ---- custom decks and custom pieces ---------------------------------------------------------------
// Card decks cut from a sheet image of the custom asset store (columns x rows cards), kept in the
// TtCustomDecks singleton of the world. Without that singleton, custom cards are made as standard
// cards of the same id.

enum : u32 {
  TT_CUSTOM_DECK_MAX = 16,
  TT_CUSTOM_DECK_MAX_CARDS = 70,  // 10 columns x 7 rows
  // The largest texture side a card's own face (or zoom face) is given: what every GPU the game
  // runs on makes; a larger picture is kept and travels but gets no texture.
  TT_CUSTOM_FACE_MAX_TEXTURE = 16384,
};

struct TtCustomCard {
  String64Bytes name;        // empty: the card is "Card #n"
  String64Bytes tags;
  String128Bytes face_hash;  // own face image, empty for the sheet's
  String128Bytes back_hash;  // own back image, empty for the deck's
  // The face alone for the card zoom, cut on first demand and kept until the faces change.
  u64 face_texture;          // GpuTexture
  u32 face_ready;
  u32 face_width, face_height;
};

struct TtCustomDeck {
  String64Bytes id;
  String64Bytes name;
  u32 size_preset;           // 0 poker, 1 bridge, 2 tarot, 3 mini, 4 square
  u32 columns, rows;
  u32 card_count;
  u32 per_card_back;
  u32 finish;                // 0 matte, 1 gloss, 2 foil
  u32 landscape;
  String128Bytes front_hash; // the card sheet as the store names it
  String128Bytes back_hash;
  TtCustomCard cards[TT_CUSTOM_DECK_MAX_CARDS];
};

struct TtCustomDecks {
  u32 count;
  TtCustomDeck decks[TT_CUSTOM_DECK_MAX];
};

struct TtCustomDeckDesc {
  const char* id;            // empty or null: "custom_deck"
  const char* name;          // empty or null: "Custom Deck"
  u32 size_preset;
  u32 columns, rows;         // clamped to 1..10 and 1..7
  u32 count;                 // 0 or above columns x rows: columns x rows
  u32 per_card_back;
  u32 finish;                // above 2 counts as 0
  u32 landscape;
  const char* front_hash;    // must name an asset of the store
  const char* back_hash;     // may be null or empty
};

// The custom deck singleton of the world (found or added, empty on creation).
TtCustomDecks* tt_custom_decks(EcsWorld* world);
// The custom asset store the table's documents read images from: the game attaches its store to
// the world once (after the renderer is bound: the store decodes images with it); null when none
// is attached.
void tt_asset_store_attach(EcsWorld* world, TtAssetStore* store);
TtAssetStore* tt_asset_store_of(EcsWorld* world);
// The index of the deck with this id, or -1.
i32 tt_custom_deck_find(EcsWorld* world, const char* id);
// Builds the decks of a document root's "customDecks" array; true when at least one was built. A
// saved object's decks carry no per-card images and a nameless one is "Saved Deck".
bool tt_json_read_custom_decks(EcsWorld* world, const TtAssetStore* store, const TtJsonValue* root,
                               const char* default_name = "Custom Deck", bool card_images = true);
// Writes the custom deck objects of the world's deck table (the array's elements, comma-separated);
// a saved object's cards hold only "name" and "tags".
void tt_json_write_custom_decks(StringBuilder* sb, EcsWorld* world, bool card_images);
// The singleton, or null when the world has none.
TtCustomDecks* tt_custom_decks_find(EcsWorld* world);
// Builds a deck (one with the same id is replaced, else appended); the index, or -1 when the front
// sheet is not in the store or 16 decks exist already.
i32 tt_custom_deck_build(EcsWorld* world, const TtAssetStore* store, const TtCustomDeckDesc* desc);
// Gives one card its own face image and, when back is given, its own back (a back the store does not
// hold leaves the deck's back in use); false when the deck or card does not exist or the face is not
// in the store. The card's zoom face is cut again on its next demand.
bool tt_custom_card_set_faces(EcsWorld* world, const TtAssetStore* store, u32 deck, u32 card, const char* face,
                              const char* back);
// The same, refusing (false) a given back the store does not hold.
bool tt_custom_card_set_images(EcsWorld* world, const TtAssetStore* store, u32 deck, u32 card, const char* face,
                               const char* back);
// The pixels of card `card`'s cell of a sw x sh sheet of cols x rows cards (integer division of
// the sheet's size, at least 1 x 1).
void tt_custom_face_rect(u32 sw, u32 sh, u32 cols, u32 rows, u32 card, u32* x0, u32* y0, u32* width, u32* height);
// Card `card`'s face alone (its own face picture, else its cell of the deck's sheet) decoded into
// RGBA8 in `arena`; null when the deck does not exist or the picture does not decode.
u8* tt_custom_deck_face_pixels(EcsWorld* world, u32 deck, u32 card, Arena* arena, u32* width, u32* height);
// The texture of a card's face alone for the card zoom (card taken modulo the deck's count), with
// its size; cut on the first demand and kept in the card. 0 without a renderer, a store or a face.
u64 tt_custom_deck_faces(EcsWorld* world, u32 deck, u32 card, u32* width, u32* height);
// The card size of a preset (modulo 5), width and height swapped for a landscape deck.
void tt_custom_card_size(u32 size_preset, bool landscape, f32* width, f32* height);
// "poker", "bridge", "tarot", "mini", "square" (modulo 5), and the preset of a name (-1 unknown).
const char* tt_custom_size_key(u32 size_preset);
i32 tt_custom_size_from_key(const char* key);
// The search-window name of a card: a custom card's own name or "Card #n" when custom_deck (index
// + 1) names a deck of the singleton, else the standard "A of Spades" form.
void tt_card_name_in(EcsWorld* world, u32 custom_deck, u32 card, char* out, u32 size);

// A card of custom deck `deck` (card index modulo its count); 0 when the deck does not exist.
u64 tt_spawn_custom_card(EcsWorld* world, TtMeshes* meshes, v3 position, bool face_up, u32 deck, u32 card);
// A deck of custom deck `deck` holding the list (each id modulo the deck's count, first 128), or
// without a list its cards n-1 down to 0 (card 0 on top); 0 when the deck does not exist.
u64 tt_spawn_custom_deck(EcsWorld* world, TtMeshes* meshes, v3 position, u32 deck, const u8* cards, u32 count);
// A standee or image token showing a store image found by name or hash; 0 when there is none or
// it is not loaded. A null or empty label takes the asset's name.
u64 tt_spawn_custom_tile(EcsWorld* world, TtMeshes* meshes, const TtAssetStore* store, v3 position,
                         const char* asset, const char* label);
u64 tt_spawn_custom_token(EcsWorld* world, TtMeshes* meshes, const TtAssetStore* store, v3 position,
                          const char* asset, const char* label);
// A standee's image aspect: width over height clamped to 0.45..1.55, 0.72 for a zero height.
f32 tt_standee_aspect(u32 width, u32 height);

// How a custom deck and its cards are drawn: the deck atlas (the card sheet in the left half, the
// back or per-card backs in the right half) with its material (white, smoothness 0.34, 0.08 or 0.14
// by finish), the deck block and one box per card mapping its cell on top and its back below; a
// card with a face of its own has its own atlas (face left, back right), material (smoothness
// 0.28) and portrait box. Made from the custom asset store with the world's renderer the first
// time a deck is drawn and again whenever the deck is rebuilt; kept for the run.
struct TtCustomDeckLook {
  u64 texture;  // GpuTexture; 0 when the sheet did not decode
  u64 material;
  u64 deck_mesh;
  u32 atlas_width, atlas_height;
  u64 card_meshes[TT_CUSTOM_DECK_MAX_CARDS];
  u64 card_materials[TT_CUSTOM_DECK_MAX_CARDS];  // own faces only, else 0
  u64 card_textures[TT_CUSTOM_DECK_MAX_CARDS];
};
// The look of custom deck `deck`, made or remade as needed; null without a renderer, an asset store
// attached to the world or such a deck.
const TtCustomDeckLook* tt_custom_deck_look(EcsWorld* world, u32 deck);
// A card of the deck a piece's custom deck number (deck index + 1) names: the id taken modulo the
// deck's count, and the box and material it is drawn with (the card's own material, else the
// deck's; 0 without a look). False when the number names no deck with cards.
bool tt_custom_deck_card_visual(EcsWorld* world, u32 custom_deck, u32 id, u32* card, u64* submesh, u64* material);

// Importing Tabletop Simulator saves: the local Mods-cache lookup, the per-object conversions and the
// import that clears the table and rebuilds it from a save's JSON. Nothing is ever downloaded and no
// script of a save runs. Main lane, inside the game's frame.
#pragma once

#include "engine/ecs/ecs.h"
#include "engine/ui/ui_field.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_string.h"
#include "lib/math/math_base.h"
#include "os/system/os_files.h"

struct RendererState;
struct TtMeshes;
struct TtToolbox;
struct TtAssetStore;
struct TtJsonValue;
struct PieceBagItem;
struct EcsQuery;

enum : u32 {
  TT_TTS_UNRESOLVED_MAX = 32,
  TT_TTS_BAG_MAX = 48,
  TT_TTS_DECK_IDS_MAX = 128,
  TT_TTS_NOTE_LINE_CHARS = 127,
  TT_TTS_SCRIPT_LINE_CHARS = 118,
  TT_TTS_SCRIPT_LINES = 4,
  TT_TTS_FIELD_CAPACITY = 256,
  TT_TTS_DECKS_PER_IMPORT = 16,
};

// One image or model not found locally.
struct TtTtsUnresolved {
  String128Bytes url;    // at most 127 characters
  String64Bytes object;  // the object that asked for it, "Object" when nameless
};

// A custom deck built by the running import, found again for the next card or deck of the same sheet.
struct TtTtsBuiltDeck {
  i32 face;  // asset store indices (-1 for no back)
  i32 back;
  u32 columns, rows, unique_back;
  i32 deck;  // index in the custom deck table
};

// The importer's state: one record for the run, the singleton "TtTtsImportState".
struct TtTtsImportState {
  Arena* arena;
  Allocator allocator;
  u32 panel_open;
  u32 has_report;
  u32 pieces;
  u32 decks;
  u32 zones;
  u32 resolved;
  u32 lua_scripts;
  u32 unresolved_count;
  TtTtsUnresolved* unresolved;  // TT_TTS_UNRESOLVED_MAX entries
  String64Bytes save_name;
  String64Bytes table_name;
  String64Bytes sky_name;
  UITextField json_path;
  UITextField mods_dir;
  u32 args_checked;
  // Decks built by the import under way (reset when an import starts).
  u32 built_deck_count;
  TtTtsBuiltDeck built_decks[TT_TTS_DECKS_PER_IMPORT];
};

// The published state, or null before tt_tts_import_init.
TtTtsImportState* tt_tts_import_state(EcsWorld* world);
// Creates the state in an arena of its own (default save path, Mods folder from the user profile)
// and publishes it; a second call answers the existing record.
TtTtsImportState* tt_tts_import_init(EcsWorld* world);
// The default Mods folder under the user profile ("USERPROFILE", else "HOME") into out; its length,
// 0 (out emptied) when neither is usable.
u32 tt_tts_default_mods_dir(char* out, u32 capacity);

// ---- Mods cache lookup ------------------------------------------------------------------------------

// The cache key of a URL: its ASCII letters and digits in order (cut to capacity - 1).
u32 tt_tts_cache_key(const char* url, char* out, u32 capacity);
// One cache try: "<base>/<sub>/<key><ext>" (or "<base>/<key><ext>" for an empty sub-folder), read
// only when its real path lies inside one of the allowed roots (null roots: no confinement). True
// for a file of at least one byte.
bool tt_tts_try_cache_file(const char* base, const char* sub, const char* key, const char* ext, Allocator* allocator,
                           ByteBuffer* out, String* out_path, const char* const* roots = nullptr,
                           u32 root_count = 0);
// A URL to the bytes of a local file: a non-web URL as a path (as given, then under the save
// folder), then the cache under "<save folder>/Mods" and under the user's Mods folder. Every file read
// must really lie (symbolic links followed) inside the save folder or one of the two Mods folders;
// anything else counts as not found. out zeroed on false; out_path set only on true.
bool tt_tts_resolve_url(const char* url, bool want_model, const char* mods_dir, const char* save_dir,
                        Allocator* allocator, ByteBuffer* out, String* out_path);

// ---- conversions ------------------------------------------------------------------------------------

// A save number as an unsigned 32-bit id: non-finite gives the fallback, else truncated toward zero
// (saturating in 64 bits) and taken modulo 2^32.
u32 tt_tts_number_u32(f64 value, u32 fallback);
// The object's "Transform" as a table position, rotation and scale.
void tt_tts_read_transform(const TtJsonValue* object, v3* position, quat* rotation, f32* scale);
// The tint 0xRRGGBBFF of a colour object (0 for none or near-white); with color_index, also the
// nearest piece colour.
u32 tt_tts_read_color(const TtJsonValue* color, u32* color_index);
u32 tt_tts_seat_color(const char* player_color);
u32 tt_tts_die_sides(const char* name);
// One bag content entry from an object inside a bag.
void tt_tts_object_kind(PieceBagItem* entry, const TtJsonValue* object);
// Gives a spawned piece the object's label, notes, tags, pose, scale, tint and lock.
void tt_tts_read_object(EcsWorld* world, RendererState* renderer, TtToolbox* toolbox, u64 piece,
                        const TtJsonValue* object, v3 position, quat rotation, f32 scale, bool may_scale);

// ---- the import -------------------------------------------------------------------------------------

// Imports one save: 1 when the file was read and its root is an object (the table is then rebuilt),
// 0 otherwise (table untouched). mods_dir may be empty.
i32 tt_tts_import_save(EcsWorld* world, RendererState* renderer, TtMeshes* meshes, TtToolbox* toolbox,
                       TtAssetStore* store, EcsQuery* pieces, const char* save_path, const char* mods_dir);
i32 tt_tts_read_custom_deck(TtTtsImportState* state, EcsWorld* world, TtAssetStore* store, RendererState* renderer,
                            const char* name, const TtJsonValue* custom_deck, const char* mods_dir,
                            const char* save_dir, const TtJsonValue* contained);
i32 tt_tts_import_image(TtTtsImportState* state, TtAssetStore* store, RendererState* renderer, const char* name,
                        const char* url, const char* mods_dir, const char* save_dir);
void tt_tts_note_unresolved(TtTtsImportState* state, const char* object, const char* url);
void tt_tts_copy_lua(TtTtsImportState* state, EcsWorld* world, const char* name, const TtJsonValue* object);
void tt_tts_note_line(EcsWorld* world, const char* text);

// ---- start-up, command line and panel ---------------------------------------------------------------

// Once per frame: in the first frame only, imports the save of "--import-tts" (with "--tts-mods"
// when given) and opens the panel.
void tt_tts_import_update(EcsWorld* world, RendererState* renderer, TtMeshes* meshes, TtToolbox* toolbox,
                          TtAssetStore* store, EcsQuery* pieces);

// The save importer: reads a Tabletop Simulator save and rebuilds the table from it.
#include "tabletop/tt_save_import.h"
#include "tabletop/tt_save_import_json.h"

#include "engine/host/host_args.h"
#include "lib/base/base_format.h"
#include "lib/formats/formats_json.h"
#include "lib/image/image.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/system/os_env.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_bags.h"
#include "tabletop/tt_custom_assets.h"
#include "tabletop/tt_custom_decks.h"
#include "tabletop/tt_image_pieces.h"
#include "tabletop/tt_json.h"
#include "tabletop/tt_obj_import.h"
#include "tabletop/tt_table_tools.h"
#include "tabletop/tt_toolbox.h"
#include "tabletop/tt_zones.h"

#include <math.h>
#include <string.h>

namespace {

// Reads a save as a JSON tree and replaces the current table with pieces, decks, zones, a mat and
// note lines made from it. tt_tts_import_save runs the whole import: it resets the report, parses
// the file, clears and rebuilds the table, then passes the saved objects to import_object and the
// hand entries to add_hand_zone. Counters, unresolved URLs and the decks built so far sit in one
// TtTtsImportState, kept as a world resource that tt_tts_import_init creates. The tree and the
// file bytes live in scratch memory that ends with the import, so nothing lasting may point into
// them. tt_tts_import_update starts the same import once from the command line, provided the state
// already exists.
constexpr const char* kChannel = "tabletop";
constexpr const char* kResource = "TtTtsImportState";

using tts_json::has_num;
using tts_json::member;
using tts_json::num;
using tts_json::str;
// Gives an empty string when the key is missing, which is why callers test the first character and
// not the pointer.
const char* inner_str(const TtJsonValue* object, const char* outer, const char* key) {
  return str(member(object, outer, TT_JSON_OBJECT), key, "");
}
f32 clampf(f32 v, f32 lo, f32 hi) { return v < lo ? lo : (v > hi ? hi : v); }
// Converting a double beyond float range is undefined in C++, so a value such as 1e300 is first
// held to 1e30.
f32 to_f32(f64 v) { return (f32)(v > 1e30 ? 1e30 : (v < -1e30 ? -1e30 : v)); }
bool prefix(const char* text, const char* p) { return strncmp(text, p, strlen(p)) == 0; }

// Copies bytes, not characters, up to `max` and at most 127. The terminator comes from the memset,
// since memcpy brings over the text alone.
void set128(String128Bytes* out, const char* text, u32 max) {
  memset(out, 0, sizeof(*out));
  const u32 n = (u32)strnlen(text, max < 127 ? max : 127);
  memcpy(out->value, text, n);
  out->len = n;
}

// The id of the next deck of an import: the lowest "tts_deck_<n>" no deck has.
void free_deck_id(EcsWorld* world, char* out, u32 size) {
  for (u32 n = 1;; ++n) {
    format_textf(out, size, "tts_deck_%", n);
    // Gaps are filled: with tts_deck_1 and tts_deck_3 taken, the result is tts_deck_2. The id is
    // not reserved, so the deck must be built before the next call, or that call returns the same
    // id.
    if (tt_custom_deck_find(world, out) < 0) return;
  }
}

// Whether the bytes decode as a picture (a file that does not is not kept).
bool decodes_as_image(const ByteBuffer* b) {
  ImageInfo info = {};
  if (!image_probe(b->data, b->size, 0, &info)) return false;
  // A readable header does not prove that the picture data is whole, so the picture is decoded in
  // full and the pixels are dropped again.
  u8* pixels = image_decode(b->data, b->size, nullptr, &info);
  if (!pixels) return false;
  image_free(pixels, &info);
  return true;
}

// The running import's targets.
struct Import {
  TtTtsImportState* state;
  EcsWorld* world;
  RendererState* renderer;
  TtMeshes* meshes;
  // May be null; spawn_model then puts a figure in the model's place.
  TtToolbox* toolbox;
  TtAssetStore* store;
  const char* mods_dir;
  const char* save_dir;
  // Scratch memory of the running import; what it hands out is gone once tt_tts_import_save
  // returns.
  Allocator* temp;
};

void add_trigger_zone(Import* im, const TtJsonValue* object, v3 position) {
  const TtJsonValue* t = member(object, "Transform", TT_JSON_OBJECT);
  TableZone zone = {};
  zone.kind = !strcmp(str(object, "Name", ""), "FogOfWarTrigger") ? TT_ZONE_HIDDEN : TT_ZONE_HAND;
  // The factor 0.016 is half of the 0.032 that scales positions, because zones store half sizes. A
  // scaleX of 10 gives 0.16, 2 gives 0.032 and is raised to 0.08, and 50 gives 0.8 and is cut to
  // 0.55. fabsf accepts mirrored objects with a negative scale.
  f32 hw = has_num(t, "scaleX") ? fmaxf(fabsf(to_f32(num(t, "scaleX", 0))) * 0.016f, 0.08f) : 0.128f;
  f32 hd = fmaxf(fabsf(to_f32(num(t, "scaleZ", 4))) * 0.016f, 0.06f);
  zone.half[0] = fminf(hw, 0.55f);
  zone.half[1] = fminf(hd, 0.4f);
  const TtJsonValue* fog = member(object, "FogColor", TT_JSON_STRING);
  // FogColor wins when it is a string; otherwise Color decides the seat, and White stands in when
  // neither is there.
  const char* color = fog && fog->string ? fog->string : str(object, "Color", "White");
  zone.seat = (i32)tt_tts_seat_color(color);
  // Whole turns are removed while the angle is still a double, then degrees become radians. The
  // sign flips because the z axis is mirrored on import: 90 and 450 both give about -1.5708.
  zone.yaw = (f32)fmod(num(t, "rotY", 0), 360.0) * -0.017453292f;
  zone.center[0] = position.x;
  zone.center[1] = position.z;
  tt_zone_add(im->world, &zone);
  im->state->zones++;
}

// An entry that is not an object still makes a zone, at the table's centre with the default half
// sizes 0.16 by 0.07.
void add_hand_zone(Import* im, const TtJsonValue* hand) {
  TableZone zone = {};
  zone.kind = TT_ZONE_HAND;
  zone.half[0] = 0.16f;
  zone.half[1] = 0.07f;
  if (hand && hand->kind == TT_JSON_OBJECT) {
    zone.seat = (i32)tt_tts_seat_color(str(hand, "Color", "White"));
    const TtJsonValue* t = member(hand, "Transform", TT_JSON_OBJECT);
    // One save unit is 0.032 table units and z changes sign: posX 10 and posZ -20 become 0.32 and
    // 0.64.
    zone.center[0] = to_f32(num(t, "posX", 0)) * 0.032f;
    zone.center[1] = to_f32(num(t, "posZ", 0)) * -0.032f;
    // A missing scale keeps the default, and a present one is held within limits: scaleX 12 gives
    // 0.192, while 5 gives 0.08 and is raised to 0.14.
    if (has_num(t, "scaleX")) zone.half[0] = clampf(fabsf(to_f32(num(t, "scaleX", 0))) * 0.016f, 0.14f, 0.5f);
    if (has_num(t, "scaleZ")) zone.half[1] = clampf(fabsf(to_f32(num(t, "scaleZ", 0))) * 0.016f, 0.07f, 0.25f);
    zone.yaw = (f32)fmod(num(t, "rotY", 0), 360.0) * -0.017453292f;
  }
  TableZones* zones = tt_table_zones(im->world);
  // The zone goes straight into the fixed array, so the count is checked first and the dirty flag
  // is set by hand.
  if (zones->zone_count < TT_ZONE_MAX) {
    zones->zones[zones->zone_count++] = zone;
    zones->dirty = 1;
  }
  im->state->zones++;
}

// Tries the object's own card sheet first and falls back to a standard deck when that sheet cannot
// be built or spawned. Either way the saved card order is kept, reduced to numbers the chosen deck
// has.
u64 spawn_deck(Import* im, const TtJsonValue* object, const char* nickname, v3 position) {
  const i32 index = tt_tts_read_custom_deck(im->state, im->world, im->store, im->renderer, nickname,
                                            member(object, "CustomDeck", TT_JSON_OBJECT), im->mods_dir, im->save_dir,
                                            member(object, "ContainedObjects", TT_JSON_ARRAY));
  u8 cards[TT_TTS_DECK_IDS_MAX];
  u32 count = 0;
  const TtJsonValue* ids = member(object, "DeckIDs", TT_JSON_ARRAY);
  if (ids && ids->count) {
    count = ids->count < TT_TTS_DECK_IDS_MAX ? ids->count : TT_TTS_DECK_IDS_MAX;
    for (u32 i = 0; i < count; ++i) {
      const TtJsonValue* e = &ids->items[i];
      const f64 v = e->kind == TT_JSON_NUMBER || e->kind == TT_JSON_BOOL ? e->number : 0;
      // The last two digits are the card's number on its sheet: id 312 means card 12. The result
      // is below 100 and fits the u8 array.
      const u32 id = tt_tts_number_u32(v, 0) % 100;
      cards[i] = (u8)id;
    }
  } else {
    count = 4;
    // Without DeckIDs the deck holds cards 0 to 3.
    for (u32 i = 0; i < 4; ++i) cards[i] = (u8)((i + 100) % 100);
  }
  u32 card_count = 52;
  if (index >= 0) {
    const TtCustomDecks* decks = tt_custom_decks_find(im->world);
    // A deck with no cards counts as one, because the modulo below would otherwise divide by zero.
    card_count = decks && decks->decks[index].card_count ? decks->decks[index].card_count : 1;
  }
  // Has to wait until the deck is known, as the limit depends on it: number 69 becomes 17 in a
  // standard deck of 52.
  for (u32 i = 0; i < count; ++i) cards[i] = (u8)(cards[i] % card_count);
  u64 piece = 0;
  if (index >= 0) piece = tt_spawn_custom_deck(im->world, im->meshes, position, (u32)index, cards, count);
  if (!piece) piece = tt_spawn_deck_of_cards(im->world, im->meshes, position, cards, count, 0, nickname);
  im->state->decks++;
  return piece;
}

u64 spawn_card(Import* im, const TtJsonValue* object, const char* nickname, v3 position) {
  // A missing CardID counts as 100, which is card 0.
  const u32 number = tt_tts_number_u32(num(object, "CardID", 100), 100) % 100;
  const i32 index = tt_tts_read_custom_deck(im->state, im->world, im->store, im->renderer, nickname,
                                            member(object, "CustomDeck", TT_JSON_OBJECT), im->mods_dir, im->save_dir,
                                            nullptr);
  u64 piece = 0;
  if (index >= 0) piece = tt_spawn_custom_card(im->world, im->meshes, position, true, (u32)index, number);
  // The fallback is a standard card, so the number wraps at 52: card 60 becomes card 8. The custom
  // card above gets the number unwrapped.
  if (!piece) piece = tt_spawn_card(im->world, im->meshes, position, true, number % 52, 0);
  return piece;
}

// A model: its OBJ and texture are looked up locally; a found OBJ is built into a toolbox item (it
// stays there for the run and is saved with the toolbox) and one piece of it stands on the table,
// its height taken from the model. Anything that fails leaves the hero figure in its place.
u64 spawn_model(Import* im, const char* nickname, const TtJsonValue* object, u32 color, v3* position) {
  const char* mesh_url = inner_str(object, "CustomMesh", "MeshURL");
  const char* texture_url = inner_str(object, "CustomMesh", "DiffuseURL");
  ByteBuffer mesh = {}, texture = {};
  String mesh_path = {}, texture_path = {};
  const bool mesh_found = tt_tts_resolve_url(mesh_url, true, im->mods_dir, im->save_dir, im->temp, &mesh, &mesh_path);
  const bool texture_found = texture_url[0] && tt_tts_resolve_url(texture_url, false, im->mods_dir, im->save_dir,
                                                                  im->temp, &texture, &texture_path);
  // An empty URL is not reported, since the object then never asked for a file.
  if (!mesh_found && mesh_url[0]) tt_tts_note_unresolved(im->state, nickname, mesh_url);
  if (!texture_found && texture_url[0]) tt_tts_note_unresolved(im->state, nickname, texture_url);
  u64 piece = 0;
  if (mesh_found) {
    im->state->resolved += texture_found ? 2 : 1;
    if (im->toolbox) {
      // The model has to outlive the import, so its lasting data uses the toolbox's allocator and
      // not scratch memory.
      Allocator keep = tt_toolbox_allocator(im->toolbox);
      // The parse lists live only as long as the build.
      TempScope scope;
      // Opened after the mesh and texture were loaded, so closing it does not release their bytes.
      temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
      TtObjBuilt built = {};
      built.half[0] = built.half[1] = built.half[2] = 0.03f;
      const bool ok = tt_obj_build(mesh.data, mesh.size, texture_found ? texture.data : nullptr,
                                   texture_found ? texture.size : 0, nickname, im->renderer, scope.arena, &keep, &built);
      temp_scope_end(&scope);
      char model_path[256], tex_path[256];
      cstr_copy_n(model_path, sizeof(model_path), mesh_path.value ? mesh_path.value : "", mesh_path.value ? mesh_path.len : 0);
      cstr_copy_n(tex_path, sizeof(tex_path), texture_found && texture_path.value ? texture_path.value : "",
                  texture_found && texture_path.value ? texture_path.len : 0);
      const i32 index = ok ? tt_toolbox_add_item(im->toolbox, nickname, built.model, built.material, built.half, 1.0f,
                                                 model_path, tex_path, built.hull, &built.info)
                           : -1;
      if (index >= 0) {
        // A hex model stands at 0.010; others are raised by their half height plus 0.014, so a
        // half height of 0.03 gives 0.044.
        const f32 y = built.info.isHex ? 0.002f + 0.008f : built.half[1] + 0.006f + 0.008f;
        const f32 at[3] = {position->x, y, position->z};
        piece = tt_toolbox_spawn_item(im->toolbox, index, im->world, im->renderer, at, 0, 1.0f, 0);
        // The caller's position changes only once the piece exists. A fallback figure keeps the
        // height from the save, while import_object passes the new height on for a model.
        if (piece) position->y = y;
      }
    }
  }
  if (!piece) piece = tt_spawn_figure(im->world, im->meshes, *position, 4, color, nickname);
  return piece;
}

void set_mat(Import* im, i32 asset) {
  // Takes the result of tt_tts_import_image directly; a negative index means no picture, and the
  // current mat stays.
  if (asset < 0) return;
  tt_board_set_custom_mat(im->world, im->renderer, im->meshes, im->store, im->store->entries[asset].key.value);
}

// Chooses a piece by the object's Name. Trigger zones and boards return early because they leave
// no piece; the other kinds meet at the end, where tt_tts_read_object applies the remaining saved
// properties and the piece is counted.
void import_object(Import* im, const TtJsonValue* object) {
  TtTtsImportState* state = im->state;
  EcsWorld* world = im->world;
  const char* name = str(object, "Name", "");
  const char* nickname = str(object, "Nickname", name);
  v3 position;
  quat rotation;
  f32 scale;
  tt_tts_read_transform(object, &position, &rotation, &scale);
  u32 color = 8;
  const TtJsonValue* diffuse = member(object, "ColorDiffuse", TT_JSON_OBJECT);
  if (diffuse) tt_tts_read_color(diffuse, &color);
  // Runs before the kinds are told apart, so scripts on zones and boards reach the notes as well.
  tt_tts_copy_lua(state, world, nickname, object);

  u64 piece = 0;
  // Decks, cards and bags switch this off, and tt_tts_read_object receives it together with the
  // saved scale.
  bool may_scale = true;
  if (!strcmp(name, "HandTrigger") || !strcmp(name, "FogOfWarTrigger")) {
    add_trigger_zone(im, object, position);
    return;
  } else if (!strcmp(name, "ScriptingTrigger")) {
    // A scripting zone has no counterpart on the table; it leaves a line in the notes and adds to
    // the zone count.
    char line[256];
    char x[32], z[32];
    format_textf(x, sizeof(x), "%", position.x);
    format_textf(z, sizeof(z), "%", position.z);
    format_textf(line, sizeof(line), "Scripting zone '%' at (%, %)", nickname, x, z);
    tt_tts_note_line(world, line);
    state->zones++;
    return;
  } else if (!strcmp(name, "Deck") || !strcmp(name, "DeckCustom") || !strcmp(name, "DeckContained")) {
    piece = spawn_deck(im, object, nickname, position);
    may_scale = false;
  } else if (!strcmp(name, "Card") || !strcmp(name, "CardCustom")) {
    piece = spawn_card(im, object, nickname, position);
    may_scale = false;
  } else if (!strcmp(name, "Custom_Model")) {
    piece = spawn_model(im, nickname, object, color, &position);
  } else if (!strcmp(name, "Custom_Token") || !strcmp(name, "Custom_Tile")) {
    const i32 a = tt_tts_import_image(state, im->store, im->renderer, nickname, inner_str(object, "CustomImage", "ImageURL"),
                                      im->mods_dir, im->save_dir);
    if (a >= 0)
      piece = tt_spawn_custom_token(world, im->meshes, im->store, position, im->store->entries[a].key.value, nickname);
    // The coin stands in both when the picture is missing and when the token could not be made.
    if (!piece) piece = tt_spawn_coin(world, im->meshes, position, color, nickname);
  } else if (!strcmp(name, "Custom_Board")) {
    set_mat(im, tt_tts_import_image(state, im->store, im->renderer, nickname,
                                    inner_str(object, "CustomImage", "ImageURL"), im->mods_dir, im->save_dir));
    return;
  } else if (!strcmp(name, "Figurine_Custom")) {
    const i32 a = tt_tts_import_image(state, im->store, im->renderer, nickname, inner_str(object, "CustomImage", "ImageURL"),
                                      im->mods_dir, im->save_dir);
    if (a >= 0)
      piece = tt_spawn_custom_tile(world, im->meshes, im->store, position, im->store->entries[a].key.value, nickname);
    if (!piece) piece = tt_spawn_figure(world, im->meshes, position, 4, color, nickname);
  } else if (!strcmp(name, "Bag") || !strcmp(name, "Infinite_Bag")) {
    PieceBagItem items[TT_TTS_BAG_MAX];
    u32 count = 0;
    const TtJsonValue* contained = member(object, "ContainedObjects", TT_JSON_ARRAY);
    // Contents are turned into bag items and do not pass through import_object, so they add
    // nothing to the piece count and their scripts are not copied. Objects past TT_TTS_BAG_MAX are
    // dropped.
    for (u32 i = 0; contained && i < contained->count && count < TT_TTS_BAG_MAX; ++i)
      tt_tts_object_kind(&items[count++], &contained->items[i]);
    piece = tt_spawn_bag(world, im->meshes, position, color, nickname, !strcmp(name, "Infinite_Bag"), items, count);
    may_scale = false;
  } else if (prefix(name, "Die_") || !strcmp(name, "Custom_Dice")) {
    piece = tt_spawn_die(world, im->meshes, position, tt_tts_die_sides(name), color, nickname);
  } else if (!strcmp(name, "Notecard")) {
    piece = tt_spawn_coin(world, im->meshes, position, 8, nickname);
    const char* description = str(object, "Description", "");
    if (description[0]) {
      // The fixed characters of "[Note %] %" take 8 bytes and the terminator one, so 16 extra
      // bytes are enough.
      const u64 size = strlen(nickname) + strlen(description) + 16;
      char* line = (char*)im->temp->alloc(im->temp->ctx, size, 1, 0);
      // Without memory the note text is lost, but the coin made above remains.
      if (line) {
        format_textf(line, size, "[Note %] %", nickname, description);
        tt_tts_note_line(world, line);
      }
    }
  } else {
    // Any name not matched above still gets a figure, so an unfamiliar object keeps its place on
    // the table.
    piece = tt_spawn_figure(world, im->meshes, position, 14, color, nickname);
  }
  if (piece) {
    tt_tts_read_object(world, im->renderer, im->toolbox, piece, object, position, rotation, scale, may_scale);
    state->pieces++;
  }
}

}  // namespace

TtTtsImportState* tt_tts_import_state(EcsWorld* world) {
  // Index 0 means the resource is not declared; tt_tts_import_init relies on the same rule.
  const u32 index = ecs_resource_find(world, kResource);
  return index ? (TtTtsImportState*)ecs_resource_get(world, index) : nullptr;
}

u32 tt_tts_default_mods_dir(char* out, u32 capacity) {
  if (capacity) out[0] = 0;
  char profile[512];
  u32 n = os_get_env("USERPROFILE", profile, sizeof(profile));
  if (!n) n = os_get_env("HOME", profile, sizeof(profile));
  // The added path is 43 characters long, so a profile of up to 419 gives at most 462, which fits
  // the 512 byte buffer used by tt_tts_import_init. With no usable profile the result is 0 and an
  // empty string.
  if (n < 1 || n >= 420) return 0;
  return (u32)format_textf(out, capacity, "%/Documents/My Games/Tabletop Simulator/Mods", profile);
}

TtTtsImportState* tt_tts_import_init(EcsWorld* world) {
  // Calling this again returns the existing state, so typed paths and the last report survive.
  if (TtTtsImportState* existing = tt_tts_import_state(world)) return existing;
  Arena* arena = arena_create_loc(0x40000, 0x10000, "tt_tts_import", 0);
  Allocator allocator;
  arena_allocator(&allocator, arena);
  TtTtsImportState* state = (TtTtsImportState*)allocator_alloc(&allocator, sizeof(TtTtsImportState));
  memset(state, 0, sizeof(*state));
  state->arena = arena;
  // Must be set before the calls below: the text fields receive the address of this copy, not of
  // the local allocator. For the same reason the state must stay where it is.
  state->allocator = allocator;
  // Allocated once at full size; tt_tts_note_unresolved checks the limit and never grows it.
  state->unresolved =
      (TtTtsUnresolved*)allocator_alloc(&state->allocator, sizeof(TtTtsUnresolved) * TT_TTS_UNRESOLVED_MAX);
  memset(state->unresolved, 0, sizeof(TtTtsUnresolved) * TT_TTS_UNRESOLVED_MAX);
  ui_text_field_init(&state->json_path, &state->allocator, TT_TTS_FIELD_CAPACITY);
  ui_text_field_init(&state->mods_dir, &state->allocator, TT_TTS_FIELD_CAPACITY);
  const char* fixture = "tests/fixtures/tts/sample_tts_save.json";
  ui_text_field_set_text(&state->json_path, fixture, (u32)strlen(fixture));
  char mods[512];
  const u32 n = tt_tts_default_mods_dir(mods, sizeof(mods));
  if (n) ui_text_field_set_text(&state->mods_dir, mods, n);
  u32 index = ecs_resource_find(world, kResource);
  if (!index) index = ecs_resource_declare(world, kResource);
  ecs_resource_set(world, index, state);
  return state;
}

// Drops the text quietly when there is no note, the text is empty or the note is full, so callers
// do not check first. Lines longer than TT_TTS_NOTE_LINE_CHARS are cut.
void tt_tts_note_line(EcsWorld* world, const char* text) {
  TtToolsState* tools = tt_tools_state(world);
  if (!tools || !tools->rules_note || !text || !text[0]) return;
  TtNoteLines* note = tools->rules_note;
  if (note->count >= TT_NOTE_LINES) return;
  set128(&note->lines[note->count++], text, TT_TTS_NOTE_LINE_CHARS);
}

// Remembers a missing URL for the report. One of up to 127 bytes is listed once, under the first
// object that asked for it, and nothing is added when the list is full.
void tt_tts_note_unresolved(TtTtsImportState* state, const char* object, const char* url) {
  if (!state || !url || !url[0]) return;
  const u32 n = (u32)strnlen(url, 127);
  for (u32 i = 0; i < state->unresolved_count; ++i) {
    const String128Bytes* u = &state->unresolved[i].url;
    if (strlen(url) == u->len && memcmp(u->value, url, n) == 0) return;
  }
  if (state->unresolved_count >= TT_TTS_UNRESOLVED_MAX) return;
  TtTtsUnresolved* e = &state->unresolved[state->unresolved_count++];
  set128(&e->url, url, 127);
  string64_set(&e->object, object && object[0] ? object : "Object");
}

void tt_tts_copy_lua(TtTtsImportState* state, EcsWorld* world, const char* name, const TtJsonValue* object) {
  const char* script = str(object, "LuaScript", "");
  if (!script[0]) return;
  // Depends on the count still being zero, so the warning appears once per import; increasing the
  // counter first would suppress it.
  if (state->lua_scripts == 0) tt_tts_note_line(world, "[WARN] TTS Lua scripts are NOT executed. Port to TS:");
  state->lua_scripts++;
  char line[256];
  format_textf(line, sizeof(line), "-- Lua (%):", name && name[0] ? name : "Object");
  tt_tts_note_line(world, line);
  const char* p = script;
  // Copies the first TT_TTS_SCRIPT_LINES lines that have text. Runs of line breaks are skipped
  // together, so "a\r\n\r\nb" gives two lines and uses up two of the limit.
  for (u32 lines = 0; *p && lines < TT_TTS_SCRIPT_LINES;) {
    while (*p == '\n' || *p == '\r') p++;
    if (!*p) break;
    const char* start = p;
    while (*p && *p != '\n' && *p != '\r') p++;
    // p already stands at the end of the line, so the part beyond the limit is dropped and does
    // not continue as another line.
    const u32 len = (u32)(p - start) < TT_TTS_SCRIPT_LINE_CHARS ? (u32)(p - start) : TT_TTS_SCRIPT_LINE_CHARS;
    char text[TT_TTS_SCRIPT_LINE_CHARS + 1];
    memcpy(text, start, len);
    text[len] = 0;
    tt_tts_note_line(world, text);
    lines++;
  }
}

// Looks the URL up locally, checks that the bytes are a picture and adds them, still encoded, to
// the store. Returns the store index or -1; an empty URL gives -1 without an entry in the report.
i32 tt_tts_import_image(TtTtsImportState* state, TtAssetStore* store, RendererState* renderer, const char* name,
                        const char* url, const char* mods_dir, const char* save_dir) {
  (void)renderer;
  if (!url || !url[0] || !store) return -1;
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator allocator;
  arena_allocator(&allocator, temp);
  ByteBuffer bytes = {};
  String path = {};
  i32 index = -1;
  if (tt_tts_resolve_url(url, false, mods_dir, save_dir, &allocator, &bytes, &path) && decodes_as_image(&bytes)) {
    char path_text[256];
    cstr_copy_n(path_text, sizeof(path_text), path.value ? path.value : "", path.value ? path.len : 0);
    index = tt_asset_store_add(store, TT_ASSET_KIND_IMAGE, name && name[0] ? name : "tts_img", path_text, bytes.data,
                               bytes.size);
    // Counts pictures the store accepted, not just files that were found.
    if (index >= 0) state->resolved++;
  } else {
    // Found bytes that are no picture count as not found.
    tt_tts_note_unresolved(state, name, url);
  }
  // The bytes and the path lie in this scope, so it has to stay open until tt_asset_store_add has
  // returned.
  temp_scope_end(&scope);
  return index;
}

// Builds a deck from the first entry of CustomDeck, or reuses one built earlier in this import,
// and returns its index or -1. Decks pass their contained cards so that names and tags can be
// filled in; a single card passes null.
i32 tt_tts_read_custom_deck(TtTtsImportState* state, EcsWorld* world, TtAssetStore* store, RendererState* renderer,
                            const char* name, const TtJsonValue* custom_deck, const char* mods_dir,
                            const char* save_dir, const TtJsonValue* contained) {
  if (!custom_deck || custom_deck->kind != TT_JSON_OBJECT || !custom_deck->count ||
      custom_deck->items[0].kind != TT_JSON_OBJECT)
    return -1;
  const TtJsonValue* d = &custom_deck->items[0];
  const char* face_url = str(d, "FaceURL", "");
  const char* back_url = str(d, "BackURL", "");
  // Clamped before the cast, because converting a negative or oversized float to u32 is undefined.
  // A width of 12 becomes 10, 0 becomes 1 and 4.7 becomes 4.
  const u32 columns = (u32)clampf(to_f32(num(d, "NumWidth", 10)), 1, 10);
  const u32 rows = (u32)clampf(to_f32(num(d, "NumHeight", 7)), 1, 7);
  const u32 unique = num(d, "UniqueBack", 0) != 0 ? 1 : 0;
  const u32 cards = columns * rows < TT_CUSTOM_DECK_MAX_CARDS ? columns * rows : TT_CUSTOM_DECK_MAX_CARDS;
  const i32 face = tt_tts_import_image(state, store, renderer, name, face_url, mods_dir, save_dir);
  const i32 back = back_url[0] ? tt_tts_import_image(state, store, renderer, name, back_url, mods_dir, save_dir) : -1;
  // Tested after both pictures were tried, so a missing back is reported even when the face is
  // missing too. A missing back alone does not stop the deck.
  if (face < 0) return -1;

  // One deck per sheet within an import.
  i32 index = -1;
  for (u32 i = 0; i < state->built_deck_count; ++i) {
    const TtTtsBuiltDeck* b = &state->built_decks[i];
    // Pictures are compared by store index, so reuse depends on the store giving the same index
    // for the same picture. Grid and back mode must match too, as they change how the sheet is
    // cut.
    if (b->face == face && b->back == back && b->columns == columns && b->rows == rows && b->unique_back == unique) {
      index = b->deck;
      break;
    }
  }
  if (index < 0) {
    char id[32];
    free_deck_id(world, id, sizeof(id));
    TtCustomDeckDesc desc = {};
    desc.id = id;
    desc.name = name;
    desc.columns = columns;
    desc.rows = rows;
    desc.count = cards;
    desc.per_card_back = unique;
    desc.front_hash = store->entries[face].key.value;
    desc.back_hash = back >= 0 ? store->entries[back].key.value : "";
    index = tt_custom_deck_build(world, store, &desc);
    // When the list is full the deck is still built and returned; it just cannot be reused by
    // later objects.
    if (index >= 0 && state->built_deck_count < TT_TTS_DECKS_PER_IMPORT)
      state->built_decks[state->built_deck_count++] = TtTtsBuiltDeck{face, back, columns, rows, unique, index};
  }
  if (index >= 0 && contained && contained->kind == TT_JSON_ARRAY) {
    TtCustomDecks* decks = tt_custom_decks_find(world);
    TtCustomDeck* deck = decks ? &decks->decks[index] : nullptr;
    for (u32 j = 0; deck && j < contained->count; ++j) {
      const TtJsonValue* e = &contained->items[j];
      if (e->kind != TT_JSON_OBJECT) continue;
      // CardID 305 names card 5. Without a CardID the place in the list is used, so the third
      // entry names card 2.
      const u32 number = tt_tts_number_u32(num(e, "CardID", (f64)j + 100), j + 100) % 100;
      // Keeps a number beyond the sheet from writing outside the deck's cards.
      if (number >= deck->card_count) continue;
      const char* nick = str(e, "Nickname", "");
      if (nick[0]) string64_set(&deck->cards[number].name, nick);
      const TtJsonValue* tags = member(e, "Tags", TT_JSON_ARRAY);
      // Only the first tag is taken over.
      if (tags && tags->count && tags->items[0].kind == TT_JSON_STRING && tags->items[0].string)
        string64_set(&deck->cards[number].tags, tags->items[0].string);
    }
  }
  return index;
}

// Returns 1 when the save was imported and 0 when the file could not be read or is not a JSON
// object. In both failures the table is left as it was, because it is cleared only after parsing.
i32 tt_tts_import_save(EcsWorld* world, RendererState* renderer, TtMeshes* meshes, TtToolbox* toolbox,
                       TtAssetStore* store, EcsQuery* pieces, const char* save_path, const char* mods_dir) {
  TtTtsImportState* state = tt_tts_import_state(world);
  if (!state) state = tt_tts_import_init(world);
  // The previous report goes first, so a failed import does not show old numbers.
  state->has_report = state->pieces = state->decks = state->zones = state->resolved = state->lua_scripts = 0;
  state->unresolved_count = 0;
  state->built_deck_count = 0;
  string64_set(&state->save_name, "");
  string64_set(&state->table_name, "Rectangle");
  string64_set(&state->sky_name, "Default");

  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator allocator;
  arena_allocator(&allocator, temp);

  ByteBuffer file = save_path && save_path[0] ? os_read_file(save_path, &allocator) : ByteBuffer{};
  if (!file.ok || !file.data || !file.size) {
    tt_hud_toast(world, "TTS Import failed: could not read JSON file");
    temp_scope_end(&scope);
    return 0;
  }
  // One byte more than the file, for the terminating zero written below.
  char* text = (char*)allocator.alloc(allocator.ctx, (u64)file.size + 1, 1, 0);
  TtJsonValue root = {};
  if (text) {
    memcpy(text, file.data, file.size);
    text[file.size] = 0;
    JsonReader reader;
    json_reader_init_n(&reader, text, file.size, &allocator);
    root = tt_json_parse_value(&reader, &allocator, 0);
  }
  if (root.kind != TT_JSON_OBJECT) {
    tt_hud_toast(world, "TTS Import failed: invalid JSON root");
    temp_scope_end(&scope);
    return 0;
  }

  // The save's folder: the text before its last separator, "." without one (or with one in front).
  i64 cut = -1;
  for (i64 i = (i64)strlen(save_path) - 1; i >= 0; --i)
    if (save_path[i] == '/' || save_path[i] == '\\') {
      cut = i;
      break;
    }
  // Room for the folder and its terminator: "saves/a.json" has its separator at 5 and needs 6
  // bytes, while "." needs 2.
  char* save_dir = (char*)allocator.alloc(allocator.ctx, (u64)(cut > 0 ? cut : 1) + 1, 1, 0);
  if (cut > 0) {
    memcpy(save_dir, save_path, (u64)cut);
    save_dir[cut] = 0;
  } else {
    save_dir[0] = '.';
    save_dir[1] = 0;
  }

  const char* save_name = str(&root, "SaveName", "TTS Save");
  string64_set(&state->save_name, save_name);
  // From here on the old table is gone, so checks that can refuse the file belong above this line.
  tt_table_clear(world, pieces);

  const char* table = str(&root, "Table", "Table_Square");
  u32 shape = 0;
  const char* table_name = "Rectangle";
  // Prefixes are compared, so "Table_Hexagon" matches too. A name that matches none, such as the
  // default "Table_Square", stays a rectangle.
  if (prefix(table, "Table_Hex")) {
    shape = 2, table_name = "Hexagon";
  } else if (prefix(table, "Table_Round") || prefix(table, "Table_Circular")) {
    shape = 1, table_name = "Round";
  } else if (prefix(table, "Table_Poker")) {
    shape = 3, table_name = "Oval";
  } else if (prefix(table, "Table_None")) {
    shape = 4, table_name = "None";
  }
  TableStyle* style = tt_table_style(world);
  style->shape = shape;
  string64_set(&state->table_name, table_name);
  tt_table_build(world, meshes, style, 0);

  Import im = {state, world, renderer, meshes, toolbox, store, mods_dir ? mods_dir : "", save_dir, &allocator};
  const char* table_url = str(&root, "TableURL", "");
  if (table_url[0]) set_mat(&im, tt_tts_import_image(state, store, renderer, "TableURL", table_url, im.mods_dir, save_dir));
  const char* sky = str(&root, "Sky", "");
  if (sky[0]) string64_set(&state->sky_name, sky);

  TtToolsState* tools = tt_tools_state(world);
  if (tools && tools->rules_note) {
    // The old lines must go before anything is written, so that the import's heading comes first
    // and the script lines follow it.
    tools->rules_note->count = 0;
    char line[128];
    format_textf(line, sizeof(line), "Imported TTS Save: %", state->save_name.value);
    tt_tts_note_line(world, line);
  }
  // The save's global script comes before those of the objects.
  tt_tts_copy_lua(state, world, "Global", &root);

  if (const TtJsonValue* objects = member(&root, "ObjectStates", TT_JSON_ARRAY))
    for (u32 i = 0; i < objects->count; ++i)
      if (objects->items[i].kind == TT_JSON_OBJECT) import_object(&im, &objects->items[i]);
  if (const TtJsonValue* hands = member(member(&root, "Hands", TT_JSON_OBJECT), "HandTransforms", TT_JSON_ARRAY))
    for (u32 i = 0; i < hands->count; ++i) add_hand_zone(&im, &hands->items[i]);

  tt_table_zones(world)->dirty = 1;
  state->has_report = 1;
  // Pushed once, after pieces and zones are in place, so the history entry holds the finished
  // import.
  tt_history_push(world, pieces);
  char toast[128];
  format_textf(toast, sizeof(toast), "TTS Import: % pcs, % resolved, % unresolved", state->pieces, state->resolved,
               state->unresolved_count);
  tt_hud_toast(world, toast);
  LOG_INFO(kChannel, "tts import '%': % pieces, % decks, % zones, % resolved, % unresolved, % lua scripts",
           state->save_name.value, state->pieces, state->decks, state->zones, state->resolved, state->unresolved_count,
           state->lua_scripts);
  // Must come after the last use of the tree, the save folder and `im`, all of which rely on this
  // scratch memory.
  temp_scope_end(&scope);
  return 1;
}

void tt_tts_import_update(EcsWorld* world, RendererState* renderer, TtMeshes* meshes, TtToolbox* toolbox,
                          TtAssetStore* store, EcsQuery* pieces) {
  TtTtsImportState* state = tt_tts_import_state(world);
  if (!state || state->args_checked) return;
  // Set before the arguments are read, so a failed import is not tried again on the next update.
  state->args_checked = 1;
  const char* path = qx_arg_value("--import-tts");
  if (!path || !path[0]) return;
  ui_text_field_set_text(&state->json_path, path, (u32)strnlen(path, TT_TTS_FIELD_CAPACITY));
  const char* mods = qx_arg_value("--tts-mods");
  if (mods && mods[0]) ui_text_field_set_text(&state->mods_dir, mods, (u32)strnlen(mods, TT_TTS_FIELD_CAPACITY));
  char mods_text[TT_TTS_FIELD_CAPACITY + 1];
  // Read back from the field, so the default folder set by tt_tts_import_init applies when
  // --tts-mods is not given. The length is held between 0 and the capacity, and the buffer has one
  // byte more for the terminator.
  const i32 length = state->mods_dir.length < (i32)TT_TTS_FIELD_CAPACITY ? state->mods_dir.length : (i32)TT_TTS_FIELD_CAPACITY;
  cstr_copy_n(mods_text, sizeof(mods_text), state->mods_dir.text ? state->mods_dir.text : "", length > 0 ? (u32)length : 0);
  tt_tts_import_save(world, renderer, meshes, toolbox, store, pieces, path, mods_text);
  // The panel opens after a failed import as well.
  state->panel_open = 1;
}

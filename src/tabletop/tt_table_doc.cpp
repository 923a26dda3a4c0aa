// The table document: the whole table as one compact JSON object ("schemaVersion" 2), its piece
// and bag item records, and the reader that clears the table and rebuilds it through the factories.
#include "tabletop/tabletop.h"
#include "tabletop/tt_toolbox.h"

#include "engine/ecs/transform/ecs_transform.h"
#include "lib/algo/algo_radix.h"
#include "lib/base/base_format.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

#include <math.h>
#include <string.h>

namespace {

constexpr const char* kChannel = "tabletop";

const char* const kShapes[5] = {"rectangle", "round", "hex", "poker_oval", "none"};
const char* const kFrames[8] = {"walnut", "oak", "mahogany", "ebony", "maple", "cherry", "stone", "metal"};
const char* const kSurfaces[8] = {"emerald_felt", "crimson_felt", "navy_felt", "slate_felt",
                                  "burgundy_felt", "woven_cloth", "stone", "metal"};
const char* const kRooms[6] = {"brassel", "studio", "hearth", "moonlit", "salon", "void"};
const char* const kGridModes[3] = {"off", "square", "hex"};
const char* const kMats[13] = {"plain", "water", "dunes", "grass", "magma", "koi", "forest",
                               "ice", "snow", "pixel", "plague", "mud", "custom"};
const char* const kKinds[9] = {"card", "deck", "die", "mini", "token", "bag", "chip", "counter", "terrain"};
const char* const kZoneKinds[4] = {"hand", "hidden", "layout", "randomizer"};
const f32 kSizePresets[4][2] = {{1.2f, 0.8f}, {1.8f, 1.2f}, {2.4f, 1.5f}, {3.0f, 1.8f}};

struct SeatRow {
  const char* name;
  f32 color[3];
};
const SeatRow kSeats[4] = {{"South", {0.96f, 0.74f, 0.26f}},
                           {"West", {0.36f, 0.8f, 0.5f}},
                           {"North", {0.4f, 0.6f, 0.98f}},
                           {"East", {0.92f, 0.4f, 0.38f}}};

// A component's id, kept per type for the last world that asked (a world's id is never reused).
template <typename T>
u64* comp_slot() {
  static u64 slot;
  return &slot;
}
u64 comp(EcsWorld* w, u64* slot, u32 size, u32 align, const char* name) {
  u64 cached = __atomic_load_n(slot, __ATOMIC_RELAXED);
  if (cached && (u32)(cached >> 32) == w->world_id) return (u32)cached;
  u64 id = ecs_component_register(w, size, align, name);
  __atomic_store_n(slot, ((u64)w->world_id << 32) | (u32)id, __ATOMIC_RELAXED);
  return id;
}
#define COMP(w, T) comp(w, comp_slot<T>(), sizeof(T), alignof(T), #T)

// ---- writing ----

void key(StringBuilder* sb, const char* k) {
  sb_append_char(sb, '"');
  sb_append_cstr(sb, k);
  sb_append_cstr(sb, "\":");
}
void w_str(StringBuilder* sb, const char* k, const char* v) {
  key(sb, k);
  tt_json_write_string(sb, v);
}
void w_u64(StringBuilder* sb, const char* k, u64 v) {
  key(sb, k);
  sb_append_u64(sb, v);
}
void w_i64(StringBuilder* sb, const char* k, i64 v) {
  key(sb, k);
  if (v < 0) {
    sb_append_char(sb, '-');
    sb_append_u64(sb, (u64)0 - (u64)v);
  } else {
    sb_append_u64(sb, (u64)v);
  }
}
void w_bool(StringBuilder* sb, const char* k, u32 v) {
  key(sb, k);
  sb_append_cstr(sb, v ? "true" : "false");
}
void w_fixed(StringBuilder* sb, const char* k, f64 v, u32 decimals) {
  key(sb, k);
  tt_json_write_fixed(sb, v, decimals);
}
void comma(StringBuilder* sb) { sb_append_char(sb, ','); }

}  // namespace

// Every deck of the custom deck table, in table order.
void tt_json_write_custom_decks(StringBuilder* sb, EcsWorld* world, bool card_images) {
  const TtCustomDecks* decks = tt_custom_decks_find(world);
  for (u32 i = 0; decks && i < decks->count && i < TT_CUSTOM_DECK_MAX; ++i) {
    const TtCustomDeck* d = &decks->decks[i];
    if (i) comma(sb);
    sb_append_char(sb, '{');
    w_str(sb, "id", d->id.value);
    comma(sb);
    w_str(sb, "name", d->name.value);
    comma(sb);
    w_str(sb, "size", tt_custom_size_key(d->size_preset));
    comma(sb);
    w_u64(sb, "cols", d->columns);
    comma(sb);
    w_u64(sb, "rows", d->rows);
    comma(sb);
    w_u64(sb, "count", d->card_count);
    comma(sb);
    w_bool(sb, "perCardBack", d->per_card_back);
    comma(sb);
    w_u64(sb, "finish", d->finish);
    comma(sb);
    w_bool(sb, "landscape", d->landscape);
    comma(sb);
    w_str(sb, "frontHash", d->front_hash.value);
    comma(sb);
    w_str(sb, "backHash", d->back_hash.value);
    sb_append_cstr(sb, ",\"cards\":[");
    u32 n = d->card_count < TT_CUSTOM_DECK_MAX_CARDS ? d->card_count : TT_CUSTOM_DECK_MAX_CARDS;
    for (u32 c = 0; c < n; ++c) {
      const TtCustomCard* card = &d->cards[c];
      if (c) comma(sb);
      sb_append_char(sb, '{');
      w_str(sb, "name", card->name.value);
      comma(sb);
      w_str(sb, "tags", card->tags.value);
      if (card_images && card->face_hash.len) {
        comma(sb);
        w_str(sb, "frontHash", card->face_hash.value);
      }
      if (card_images && card->back_hash.len) {
        comma(sb);
        w_str(sb, "backHash", card->back_hash.value);
      }
      sb_append_char(sb, '}');
    }
    sb_append_cstr(sb, "]}");
  }
}

namespace {

// ---- reading ----

// A value of number type (a number or a boolean).
bool numv(const TtJsonValue* v, f64* out) {
  if (!v || (v->kind != TT_JSON_NUMBER && v->kind != TT_JSON_BOOL)) return false;
  *out = v->number;
  return true;
}
// A whole number, truncated and clamped into lo..hi; NaN and a missing value give the fallback.
u64 uintv(const TtJsonValue* node, u64 fallback, u64 hi) {
  f64 v;
  if (!numv(node, &v) || v != v) return fallback;
  if (v <= 0) return 0;
  if (v >= (f64)hi) return hi;
  return (u64)v;
}
i64 intv(const TtJsonValue* node, i64 fallback, i64 lo, i64 hi) {
  f64 v;
  if (!numv(node, &v) || v != v) return fallback;
  if (v <= (f64)lo) return lo;
  if (v >= (f64)hi) return hi;
  return (i64)v;
}
f32 f32v(const TtJsonValue* node, f32 fallback) {
  f64 v;
  if (!numv(node, &v) || !isfinite((f32)v)) return fallback;
  return (f32)v;
}
const char* strv(const TtJsonValue* v, const char* fallback) {
  return v && v->kind == TT_JSON_STRING && v->string ? v->string : fallback;
}
const TtJsonValue* kindv(const TtJsonValue* v, u32 kind) { return v && v->kind == kind ? v : nullptr; }

// The same for the first member named k of an object.
bool num(const TtJsonValue* node, const char* k, f64* out) { return numv(tt_json_find(node, k), out); }
u64 get_uint(const TtJsonValue* node, const char* k, u64 fallback, u64 hi) {
  return uintv(tt_json_find(node, k), fallback, hi);
}
f32 get_f32(const TtJsonValue* node, const char* k, f32 fallback) { return f32v(tt_json_find(node, k), fallback); }
const char* get_str(const TtJsonValue* node, const char* k, const char* fallback) {
  return strv(tt_json_find(node, k), fallback);
}
const TtJsonValue* get_kind(const TtJsonValue* node, const char* k, u32 kind) {
  return kindv(tt_json_find(node, k), kind);
}

// The members a piece record is read from, gathered in one pass over its object: a piece is read
// member by member, most of them absent, and a search per member walked the whole object each time.
enum PieceKey : u32 {
  PK_KIND,
  PK_POS,
  PK_ROT,
  PK_LABEL,
  PK_MESH,
  PK_COLOR,
  PK_BACK,
  PK_TOOLBOX,
  PK_SCALE,
  PK_LOCKED,
  PK_CUSTOM_KIND,
  PK_ASSET_HASH,
  PK_SIDES,
  PK_PAIR,
  PK_COUNTER,
  PK_FACE_UP,
  PK_CARD,
  PK_CUSTOM_DECK,
  PK_CARDS,
  PK_ITEMS,
  PK_INFINITE,
  PK_ID,
  PK_HAND,
  PK_HAND_ORDER,
  PK_TAGS,
  PK_NOTES,
  PK_CARD_FINISH,
  PK_CARD_LANDSCAPE,
  PK_STATE_COUNT,
  PK_STATE_INDEX,
  PK_TINT,
  PK_CATALOG_ID,
  PK_VALUE,
  PK_COUNT
};
constexpr const char* kPieceKeys[PK_COUNT] = {"kind", "pos", "rot", "label", "mesh", "color", "back", "toolbox", "scale", "locked", "customKind", "assetHash", "sides", "pair", "counter", "faceUp", "card", "customDeck", "cards", "items", "infinite", "id", "hand", "handOrder", "tags", "notes", "cardFinish", "cardLandscape", "stateCount", "stateIndex", "tint",
                                              "catalogId", "value"};

constexpr u32 piece_key_hash(const char* k, u32 len) { return ((u8)k[0] * 33u + len * 17u + (u8)k[len - 1] * 5u) & 63u; }

// Open addressing over 64 slots: key index + 1, 0 = empty.
struct PieceKeyTable {
  u8 slot[64];
};
constexpr PieceKeyTable piece_key_table() {
  PieceKeyTable t{};
  for (u32 i = 0; i < PK_COUNT; ++i) {
    u32 len = 0;
    while (kPieceKeys[i][len]) ++len;
    u32 h = piece_key_hash(kPieceKeys[i], len);
    while (t.slot[h]) h = (h + 1) & 63u;
    t.slot[h] = (u8)(i + 1);
  }
  return t;
}
constexpr PieceKeyTable kPieceKeyTable = piece_key_table();
static_assert(PK_COUNT < 48, "piece key table too full");

// The custom deck a record names, or -1 (most records name none).
i32 custom_deck_of(EcsWorld* world, const TtJsonValue* v) {
  const char* id = strv(v, "");
  return id[0] ? tt_custom_deck_find(world, id) : -1;
}

struct PieceMembers {
  const TtJsonValue* v[PK_COUNT];  // the first member of each name, or null
};

// The piece key of a member name, or -1 when the piece reader does not read it.
i32 piece_key_of(const char* k) {
  if (!k || !k[0]) return -1;
  u32 len = 1;
  while (k[len]) ++len;
  for (u32 h = piece_key_hash(k, len);; h = (h + 1) & 63u) {
    u32 e = kPieceKeyTable.slot[h];
    if (!e) return -1;
    const char* want = kPieceKeys[e - 1];
    u32 j = 0;
    while (j < len && want[j] == k[j]) ++j;
    if (j == len && !want[len]) return (i32)e - 1;
  }
}

// The piece keys of the member names met so far in one document, by the names' addresses (the
// tree shares a repeated name, so a table's records ask about the same few addresses). Open
// addressing: a name stays once met, so that two names never push each other out record after
// record; once it is full, further names are looked up each time.
constexpr u32 PIECE_KEY_MEMO_SLOTS = 128;
struct PieceKeyMemo {
  const char* name[PIECE_KEY_MEMO_SLOTS];
  i8 key[PIECE_KEY_MEMO_SLOTS];
  u32 used;
};

i32 memo_piece_key(PieceKeyMemo* memo, const char* k) {
  if (!k) return -1;
  u32 slot = (u32)(((uintptr_t)k * 0x9E3779B97F4A7C15ull) >> 57);
  for (;; slot = (slot + 1) & (PIECE_KEY_MEMO_SLOTS - 1)) {
    const char* have = memo->name[slot];
    if (have == k) return memo->key[slot];
    if (!have) break;
  }
  i32 key = piece_key_of(k);
  if (memo->used < PIECE_KEY_MEMO_SLOTS * 3 / 4) {
    memo->name[slot] = k;
    memo->key[slot] = (i8)key;
    memo->used++;
  }
  return key;
}

void piece_members(const TtJsonValue* node, PieceMembers* m, PieceKeyMemo* memo) {
  memset(m, 0, sizeof(*m));
  for (u32 i = 0; i < node->count; ++i) {
    i32 key = memo_piece_key(memo, node->keys[i]);
    if (key >= 0 && !m->v[key]) m->v[key] = &node->items[i];
  }
}

// Element i of an array as a number (f32 on the way, as the document's vectors are), 0 otherwise.
f32 elem_f32(const TtJsonValue* arr, u32 i) {
  if (!arr || i >= arr->count) return 0;
  const TtJsonValue* v = &arr->items[i];
  if (v->kind != TT_JSON_NUMBER && v->kind != TT_JSON_BOOL) return 0;
  f32 f = (f32)v->number;
  return isfinite(f) ? f : 0;  // nothing unwritable enters the table
}
u32 name_index(const char* name, const char* const* names, u32 count) {
  if (!name) return 0;
  for (u32 i = 0; i < count; ++i)
    if (name[0] == names[i][0] && strcmp(name, names[i]) == 0) return i;
  return 0;
}

}  // namespace

// ---- piece records ----------------------------------------------------------------------------

void tt_json_write_saved_piece(StringBuilder* sb, const PieceBagItem* item) {
  sb_append_char(sb, '{');
  w_u64(sb, "kind", item->kind);
  comma(sb);
  w_u64(sb, "mesh", item->mesh);
  comma(sb);
  w_u64(sb, "color", item->color);
  comma(sb);
  w_u64(sb, "sides", item->sides);
  comma(sb);
  w_u64(sb, "card", item->card);
  if (item->origin_id) {
    comma(sb);
    w_u64(sb, "origin_id", item->origin_id);
  }
  if (item->tags.len) {
    comma(sb);
    w_str(sb, "tags", item->tags.value);
  }
  sb_append_char(sb, '}');
}

PieceBagItem tt_json_read_saved_piece(const TtJsonValue* node) {
  PieceBagItem item;
  memset(&item, 0, sizeof(item));
  item.kind = (u32)get_uint(node, "kind", 0, 0xFFFFFFFFu);
  item.mesh = (u32)get_uint(node, "mesh", 0, 0xFFFFFFFFu);
  item.sides = (u32)get_uint(node, "sides", 0, 0xFFFFFFFFu);
  item.color = (u32)get_uint(node, "color", 0, 0xFFFFFFFFu) & 15;
  item.card = (u32)(get_uint(node, "card", 0, 0xFFFFFFFFu) % 52);
  f64 origin;
  if (num(node, "origin_id", &origin) && origin >= 1 &&
      origin <= 9007199254740991.0)
    item.origin_id = (u64)origin;
  tt_string64_set(&item.tags, get_str(node, "tags", ""));
  return item;
}

void tt_json_write_piece_full(StringBuilder* sb, EcsWorld* world, u64 entity, const TablePiece* p,
                              const WorldTransform* t) {
  sb_append_char(sb, '{');
  w_u64(sb, "id", p->piece_id);
  comma(sb);
  w_str(sb, "kind", tt_piece_kind_name(p->kind % PIECE_KIND_COUNT));
  comma(sb);
  w_str(sb, "label", p->label.value);
  v3 pos = p->hand ? p->fly_to : t->position;
  quat rot = p->hand ? p->fly_rot : t->rotation;
  sb_append_cstr(sb, ",\"pos\":");
  tt_json_write_vec3(sb, pos);
  sb_append_cstr(sb, ",\"rot\":");
  tt_json_write_quat(sb, rot);
  comma(sb);
  w_bool(sb, "locked", p->locked);
  comma(sb);
  w_bool(sb, "faceUp", p->face_up);
  comma(sb);
  w_u64(sb, "mesh", p->mesh_index);
  comma(sb);
  w_u64(sb, "color", p->color_index);
  comma(sb);
  w_fixed(sb, "scale", p->user_scale > 0 ? p->user_scale : 1.0f, 5);
  comma(sb);
  w_i64(sb, "toolbox", p->toolbox_idx);
  comma(sb);
  w_u64(sb, "hand", p->hand);
  comma(sb);
  w_u64(sb, "handOrder", p->hand_order);
  comma(sb);
  w_u64(sb, "back", p->card_back);
  if (p->catalog_id.len) {
    comma(sb);
    w_str(sb, "catalogId", p->catalog_id.value);
  }
  if (p->custom_deck >= 1) {
    const TtCustomDecks* decks = tt_custom_decks_find(world);
    if (decks && p->custom_deck - 1 < decks->count) {
      comma(sb);
      w_str(sb, "customDeck", decks->decks[p->custom_deck - 1].id.value);
    }
  }
  if (p->custom_kind == 1 || p->custom_kind == 2) {
    comma(sb);
    w_str(sb, "customKind", p->custom_kind == 1 ? "token" : "standee");
  }
  if (p->asset_hash.len) {
    comma(sb);
    w_str(sb, "assetHash", p->asset_hash.value);
  }
  if (p->source_image_hash.len) {
    comma(sb);
    w_str(sb, "sourceImageHash", p->source_image_hash.value);
  }
  if (p->card_tags.len) {
    comma(sb);
    w_str(sb, "tags", p->card_tags.value);
  }
  if (p->notes.len) {
    comma(sb);
    w_str(sb, "notes", p->notes.value);
  }
  if (p->tint_rgba) {
    comma(sb);
    w_u64(sb, "tint", p->tint_rgba);
  }
  if (p->state_count > 1 || p->state_index > 0) {
    comma(sb);
    w_u64(sb, "stateIndex", p->state_index);
    comma(sb);
    w_u64(sb, "stateCount", p->state_count);
  }
  if (p->card_finish) {
    comma(sb);
    w_u64(sb, "cardFinish", p->card_finish);
  }
  if (p->card_landscape) sb_append_cstr(sb, ",\"cardLandscape\":true");
  if (const CounterPiece* c = (const CounterPiece*)ecs_get(world, entity, tt_counter_piece_id(world))) {
    comma(sb);
    w_i64(sb, "counter", c->value);
  }
  if (const DiePiece* d = (const DiePiece*)ecs_get(world, entity, tt_die_piece_id(world))) {
    comma(sb);
    w_u64(sb, "sides", d->sides);
    comma(sb);
    w_u64(sb, "value", d->value);
    comma(sb);
    w_u64(sb, "pair", d->pair_id);
  }
  if (const CardPiece* c = (const CardPiece*)ecs_get(world, entity, tt_card_piece_id(world))) {
    comma(sb);
    w_u64(sb, "card", c->card);
  }
  if (const CardStack* s = (const CardStack*)ecs_get(world, entity, tt_card_stack_id(world))) {
    sb_append_cstr(sb, ",\"cards\":[");
    u32 n = s->card_count < TT_DECK_MAX_CARDS ? s->card_count : TT_DECK_MAX_CARDS;
    for (u32 i = 0; i < n; ++i) {
      if (i) comma(sb);
      sb_append_u32(sb, s->cards[i]);
    }
    sb_append_char(sb, ']');
  }
  if (const PieceBag* b = (const PieceBag*)ecs_get(world, entity, tt_piece_bag_id(world))) {
    comma(sb);
    w_bool(sb, "infinite", b->infinite);
    sb_append_cstr(sb, ",\"items\":[");
    u32 n = b->item_count < TT_BAG_MAX_ITEMS ? b->item_count : TT_BAG_MAX_ITEMS;
    for (u32 i = 0; i < n; ++i) {
      if (i) comma(sb);
      tt_json_write_saved_piece(sb, &b->items[i]);
    }
    sb_append_char(sb, ']');
  }
  sb_append_char(sb, '}');
}

void tt_json_write_piece(StringBuilder* sb, i32* first, u64 id, const char* kind, const char* label, v3 position,
                         f32 yaw, u32 mesh, u32 color, f32 scale, bool face_up, const char* custom_deck, u32 card,
                         u32 sides) {
  if (!*first) comma(sb);
  *first = 0;
  sb_append_char(sb, '{');
  w_u64(sb, "id", id);
  comma(sb);
  w_str(sb, "kind", kind);
  comma(sb);
  w_str(sb, "label", label);
  sb_append_cstr(sb, ",\"pos\":");
  tt_json_write_vec3(sb, position);
  f32 s = sinf(yaw * 0.5f), c = cosf(yaw * 0.5f);
  // The yaw about y after a half turn about z when face down: q_yaw * (0, 0, 1, 0).
  quat rot = face_up ? quat{0, s, 0, c} : quat{-s, 0, c, 0};
  sb_append_cstr(sb, ",\"rot\":");
  tt_json_write_quat(sb, rot);
  comma(sb);
  w_bool(sb, "locked", mesh == 22);
  comma(sb);
  w_bool(sb, "faceUp", face_up);
  comma(sb);
  w_u64(sb, "mesh", mesh);
  comma(sb);
  w_u64(sb, "color", color);
  comma(sb);
  w_fixed(sb, "scale", scale, 3);
  sb_append_cstr(sb, ",\"toolbox\":-1,\"hand\":0,\"handOrder\":0,\"back\":0");
  if (custom_deck && custom_deck[0]) {
    comma(sb);
    w_str(sb, "customDeck", custom_deck);
    comma(sb);
    w_u64(sb, "card", card);
  }
  if (sides) {
    comma(sb);
    w_u64(sb, "sides", sides);
    comma(sb);
    w_u64(sb, "value", sides);
    sb_append_cstr(sb, ",\"pair\":0");
  }
  sb_append_char(sb, '}');
}

namespace {

// The members every piece kind reads, with the pose pulled onto the table.
struct PieceCommon {
  u32 kind;
  v3 pos;
  quat rot;
  const char* label;
  u32 mesh, color, back;
  i32 toolbox;
  f32 scale;
  bool locked;
};

// The kind, pose (clamped onto the table, rotation normalised), label, mesh, colour, back, toolbox
// slot, scale and lock of a piece object; an old document's doubling cube becomes its figure.
void piece_common_read(EcsWorld* world, const PieceMembers* m, PieceCommon* c) {
  c->kind = name_index(strv(m->v[PK_KIND], "token"), kKinds, PIECE_KIND_COUNT);
  const TtJsonValue* pos_node = kindv(m->v[PK_POS], TT_JSON_ARRAY);
  const TtJsonValue* rot_node = kindv(m->v[PK_ROT], TT_JSON_ARRAY);
  v3 pos = {elem_f32(pos_node, 0), elem_f32(pos_node, 1), elem_f32(pos_node, 2)};
  {
    // A piece lies on the table: positions beyond it (a damaged or hostile document) are pulled in.
    f32 half_w = 0.9f, half_d = 0.6f;
    tt_table_half_extents(tt_table_style_find(world), &half_w, &half_d);
    pos.x = fminf(fmaxf(pos.x, -half_w), half_w);
    pos.z = fminf(fmaxf(pos.z, -half_d), half_d);
    pos.y = fminf(fmaxf(pos.y, 0.0f), 2.0f);
  }
  c->pos = pos;
  quat rot = {elem_f32(rot_node, 0), elem_f32(rot_node, 1), elem_f32(rot_node, 2), elem_f32(rot_node, 3)};
  f32 len2 = rot.x * rot.x + rot.y * rot.y + rot.z * rot.z + rot.w * rot.w;
  if (len2 > 0 && len2 < INFINITY) {
    f32 inv = 1.0f / sqrtf(len2);
    rot = quat{rot.x * inv, rot.y * inv, rot.z * inv, rot.w * inv};
  } else {
    rot = quat{0, 0, 0, 1};
  }
  c->rot = rot;
  c->label = strv(m->v[PK_LABEL], "Piece");
  c->mesh = (u32)uintv(m->v[PK_MESH], 0, 0xFFFFFFFFu);
  c->color = (u32)uintv(m->v[PK_COLOR], 0, 0xFFFFFFFFu);
  c->back = (u32)uintv(m->v[PK_BACK], 0, 0xFFFFFFFFu);
  c->toolbox = (i32)intv(m->v[PK_TOOLBOX], -1, -1, 0x7FFFFFFF);
  c->scale = f32v(m->v[PK_SCALE], 1);
  f64 locked_v = 0;
  c->locked = numv(m->v[PK_LOCKED], &locked_v) && locked_v != 0;
  if (c->kind == PIECE_KIND_DIE && strcmp(c->label, "Doubling Cube") == 0 && c->color == 7) {
    c->kind = PIECE_KIND_MINI;
    c->mesh = 22;
  }
  if (c->color >= 16) c->color = 9;
}

// A terrain piece from the pack's catalogue, made from its item alone; 0 (logged) when the
// catalogue has no such item.
u64 piece_spawn_catalog(EcsWorld* world, TtVorelBundle* pack, const char* catalog_id, const PieceMembers* m,
                        const PieceCommon* c) {
  i32 row = tt_vorel_item_find(pack, catalog_id);
  if (row < 0) row = tt_vorel_tile_restore(world, pack, catalog_id, strv(m->v[PK_ASSET_HASH], ""));
  if (row < 0) {
    LOG_WARN(kChannel, "table load: catalogId '%' not found, skipped", catalog_id);
    return 0;
  }
  f64 whole = 0;
  u64 given = numv(m->v[PK_ID], &whole) && whole >= 1 && whole < 18446744073709551616.0 ? (u64)whole : 0;
  u32 index = ecs_resource_find(world, "AssetSystem");
  AssetSystem* assets = index ? (AssetSystem*)ecs_resource_get(world, index) : nullptr;
  quat rot = c->rot;
  return tt_spawn_model_piece(world, pack, assets, (u32)row, c->pos, &rot, 0, c->scale, c->locked, given);
}

// The piece of a standard kind through its factory (dice with their pair, decks with their cards
// reduced to the deck's size, bags with their items); 0 when none was made.
u64 piece_spawn_kind(EcsWorld* world, TtMeshes* meshes, const PieceMembers* m, PieceCommon* c) {
  u64 e = 0;
  const v3 pos = c->pos;
  const char* label = c->label;
  const u32 color = c->color, back = c->back;
  switch (c->kind) {
    case PIECE_KIND_DIE: {
      u32 sides = (u32)uintv(m->v[PK_SIDES], 6, 1000);
      if (sides != 2 && sides != 4 && sides != 6 && sides != 8 && sides != 10 && sides != 12 && sides != 20 &&
          sides != 100)
        sides = 6;
      e = tt_spawn_die(world, meshes, pos, sides, color, label);
      if (e) {
        DiePiece* d = (DiePiece*)ecs_get(world, e, tt_die_piece_id(world));
        // The pair is a piece id: a whole number read from the double, never through f32.
        if (d) d->pair_id = uintv(m->v[PK_PAIR], 0, 0xFFFFFFFFFFFFF800ull);
        ecs_modified(world, e, tt_die_piece_id(world));
      }
      break;
    }
    case PIECE_KIND_MINI:
      if (c->mesh != 5 && (c->mesh < 13 || c->mesh > 22)) c->mesh = 4;
      e = tt_spawn_figure(world, meshes, pos, c->mesh, color, label);
      break;
    case PIECE_KIND_TOKEN: e = tt_spawn_coin(world, meshes, pos, color, label); break;
    case PIECE_KIND_CHIP: e = tt_spawn_chip(world, meshes, pos, c->mesh % 5, label); break;
    case PIECE_KIND_COUNTER:
      e = tt_spawn_counter(world, meshes, pos, (i32)intv(m->v[PK_COUNTER], 0, -2147483647 - 1, 2147483647), label);
      break;
    case PIECE_KIND_CARD: {
      f64 fu = 1;
      bool face_up = !numv(m->v[PK_FACE_UP], &fu) || fu != 0;
      u32 card = (u32)uintv(m->v[PK_CARD], 0, 0xFFFFFFFFu);
      i32 deck = custom_deck_of(world, m->v[PK_CUSTOM_DECK]);
      e = deck >= 0 ? tt_spawn_custom_card(world, meshes, pos, face_up, (u32)deck, card)
                    : tt_spawn_card(world, meshes, pos, face_up, card, back & 3);
      break;
    }
    case PIECE_KIND_DECK: {
      const TtJsonValue* cards = kindv(m->v[PK_CARDS], TT_JSON_ARRAY);
      if (!cards || !cards->count) return 0;
      u8 ids[TT_DECK_MAX_CARDS];
      u32 n = cards->count < TT_DECK_MAX_CARDS ? cards->count : TT_DECK_MAX_CARDS;
      i32 deck = custom_deck_of(world, m->v[PK_CUSTOM_DECK]);
      const TtCustomDecks* decks = deck >= 0 ? tt_custom_decks_find(world) : nullptr;
      u32 modulo = decks && decks->decks[deck].card_count ? decks->decks[deck].card_count : 52;
      for (u32 i = 0; i < n; ++i) {
        f32 v = elem_f32(cards, i);
        u64 whole = v > 0 && v < 4294967296.0f ? (u64)v : 0;
        ids[i] = (u8)(whole % modulo);
      }
      e = decks ? tt_spawn_custom_deck(world, meshes, pos, (u32)deck, ids, n)
                : tt_spawn_deck_of_cards(world, meshes, pos, ids, n, back & 3, label);
      break;
    }
    case PIECE_KIND_BAG: {
      const TtJsonValue* items = kindv(m->v[PK_ITEMS], TT_JSON_ARRAY);
      PieceBagItem list[TT_BAG_MAX_ITEMS];
      u32 n = 0;
      if (items)
        for (u32 i = 0; i < items->count && n < TT_BAG_MAX_ITEMS; ++i) list[n++] = tt_json_read_saved_piece(&items->items[i]);
      f64 inf = 0;
      bool infinite = numv(m->v[PK_INFINITE], &inf) && inf != 0;
      e = tt_spawn_bag(world, meshes, pos, color, label, infinite, list, n);
      break;
    }
    default: return 0;  // terrain needs its catalogue item
  }
  return e;
}

// The record's own members over the made piece: id, face, hand, tags, notes, finish, states, lock
// and tint; false when the entity carries no piece record.
bool piece_members_apply(EcsWorld* world, TtMeshes* meshes, u64 e, const PieceMembers* m, const PieceCommon* c) {
  u64 piece_cid = tt_table_piece_id(world);
  TablePiece* p = (TablePiece*)ecs_get(world, e, piece_cid);
  if (!p) return false;
  f64 id;
  if (numv(m->v[PK_ID], &id) && id >= 1 && id < 18446744073709551616.0) p->piece_id = (u64)id;
  f64 fu = 1;
  p->face_up = numv(m->v[PK_FACE_UP], &fu) && fu == 0 ? 0 : 1;
  p->hand = (u32)uintv(m->v[PK_HAND], 0, 4);
  p->hand_order = (u32)uintv(m->v[PK_HAND_ORDER], 0, 0xFFFFFFFFu);
  const char* tags = strv(m->v[PK_TAGS], "");
  if (tags[0]) tt_string64_set(&p->card_tags, tags);
  const char* notes = strv(m->v[PK_NOTES], "");
  if (notes[0]) {
    tt_string128_set(&p->notes, notes);
  }
  u32 finish = (u32)uintv(m->v[PK_CARD_FINISH], p->card_finish, 0xFFFFFFFFu) % 3;
  f64 landscape = p->card_landscape;
  numv(m->v[PK_CARD_LANDSCAPE], &landscape);
  p->card_landscape = landscape != 0 ? 1 : 0;
  u32 state_count = (u32)uintv(m->v[PK_STATE_COUNT], p->state_count, 0xFFFFFFFFu);
  if (state_count >= 10) state_count = 9;
  p->state_count = state_count;
  if (p->kind == PIECE_KIND_CHIP && p->state_count <= 1) {
    p->state_index = p->mesh_index % 5;
    p->state_count = 5;
  }
  u32 state_index = (u32)uintv(m->v[PK_STATE_INDEX], p->state_index, 0xFFFFFFFFu);
  u32 count_now = p->state_count;
  u32 tint = (u32)uintv(m->v[PK_TINT], 0, 0xFFFFFFFFu);
  ecs_modified(world, e, piece_cid);
  if (c->locked || c->mesh == 22) tt_piece_set_locked(world, e, true);
  if (finish) tt_piece_apply_material(world, e, finish);
  if (count_now > 1) {
    tt_piece_set_state(world, meshes, e, state_index % count_now);
    // The state names the piece; a label the player gave it stands.
    if (TablePiece* named = (TablePiece*)ecs_get(world, e, piece_cid); named && m->v[PK_LABEL])
      tt_piece_set_label(named, c->label);
  }
  if (tint) tt_piece_set_color(world, e, tint);
  return true;
}

// The document's scale and pose over the made piece (its transforms, collider and flight target);
// decks and bags keep the height their factory gave them.
void piece_pose_apply(EcsWorld* world, u64 e, const PieceCommon* c) {
  u64 piece_cid = tt_table_piece_id(world);
  const quat rot = c->rot;
  // The scale first: it lifts the piece to clear the table, and the document's pose stands.
  if (c->scale > 0 && fabsf(c->scale - 1.0f) > 0.001f) tt_piece_set_scale(world, e, c->scale);
  // The pose: decks and bags keep the height their factory gave them.
  u64 wt_id = COMP(world, WorldTransform), lt_id = COMP(world, LocalTransform), cb_id = COMP(world, ColliderBody);
  WorldTransform* wt = (WorldTransform*)ecs_get(world, e, wt_id);
  TablePiece* p = (TablePiece*)ecs_get(world, e, piece_cid);
  v3 final_pos = c->pos;
  if (wt) {
    if (c->kind == PIECE_KIND_DECK || c->kind == PIECE_KIND_BAG) final_pos = wt->position;
    wt->position = final_pos;
    wt->rotation = rot;
    ecs_modified(world, e, wt_id);
  }
  if (LocalTransform* lt = (LocalTransform*)ecs_get(world, e, lt_id)) {
    lt->position = final_pos;
    lt->rotation = rot;
    ecs_modified(world, e, lt_id);
  }
  if (ColliderBody* cb = (ColliderBody*)ecs_get(world, e, cb_id)) {
    cb->pos = final_pos;
    cb->rot = rot;
    ecs_modified(world, e, cb_id);
  }
  p->fly_to = final_pos;
  p->fly_rot = rot;
  ecs_modified(world, e, piece_cid);
}

// A die reports the face it lies on: read from the restored rotation (the dice watch reads it
// again only once the die moves); the saved value stands when the rotation gives no face.
void piece_die_face_restore(EcsWorld* world, TtMeshes* meshes, u64 e, const PieceMembers* m, quat rot) {
  if (DiePiece* d = (DiePiece*)ecs_get(world, e, tt_die_piece_id(world))) {
    i32 face = meshes ? tt_die_read_face(meshes->die_hulls, d->sides, rot) : 0;
    u64 saved = uintv(m->v[PK_VALUE], 0, d->sides);
    if (face > 0 && (u32)face <= d->sides) d->value = (u32)face;
    else if (saved >= 1) d->value = (u32)saved;
    ecs_modified(world, e, tt_die_piece_id(world));
  }
}

// One piece record; memo holds the names of the document met so far.
u64 read_piece(EcsWorld* world, TtMeshes* meshes, const TtJsonValue* node, PieceKeyMemo* memo) {
  if (!node || node->kind != TT_JSON_OBJECT) return 0;
  PieceMembers m;
  piece_members(node, &m, memo);
  PieceCommon c;
  piece_common_read(world, &m, &c);

  // A terrain piece from the pack's catalogue: made from its item alone, no other member applied.
  const char* catalog_id = strv(m.v[PK_CATALOG_ID], "");
  TtVorelBundle* pack = catalog_id[0] ? tt_vorel_bundle_of(world) : nullptr;
  if (pack) return piece_spawn_catalog(world, pack, catalog_id, &m, &c);

  u64 e = 0;
  // An image token or standee from the custom asset store.
  const char* custom_kind = strv(m.v[PK_CUSTOM_KIND], "");
  const char* asset = strv(m.v[PK_ASSET_HASH], "");
  bool token = custom_kind[0] && strcmp(custom_kind, "token") == 0;
  bool standee = custom_kind[0] && strcmp(custom_kind, "standee") == 0;
  const TtAssetStore* store = (token || standee) && asset[0] ? tt_asset_store_of(world) : nullptr;
  if ((token || standee) && asset[0] && store) {
    e = token ? tt_spawn_custom_token(world, meshes, store, c.pos, asset, c.label)
              : tt_spawn_custom_tile(world, meshes, store, c.pos, asset, c.label);
    if (!e) return 0;
  } else if (c.toolbox >= 0) {
    // A piece of a toolbox item comes back through the toolbox, which knows its model and collider.
    TtToolbox* toolbox = tt_toolbox_of(world);
    const f32 at[3] = {c.pos.x, c.pos.y, c.pos.z};
    e = toolbox ? tt_toolbox_spawn_item(toolbox, c.toolbox, world, ecs_renderer_get(world), at, tt_toolbox_yaw_of(c.rot),
                                        c.scale, c.locked ? 1u : 0u)
                : 0;
    if (!e) {
      LOG_WARN(kChannel, "table load: toolbox asset % is not loaded, skipped %", c.toolbox, c.label);
      return 0;
    }
  }
  if (!e) e = piece_spawn_kind(world, meshes, &m, &c);
  if (!e) return 0;

  if (!piece_members_apply(world, meshes, e, &m, &c)) return e;
  piece_pose_apply(world, e, &c);
  piece_die_face_restore(world, meshes, e, &m, c.rot);
  return e;
}

}  // namespace

u64 tt_json_read_piece(EcsWorld* world, TtMeshes* meshes, const TtJsonValue* node) {
  PieceKeyMemo memo;
  memset(&memo, 0, sizeof(memo));
  return read_piece(world, meshes, node, &memo);
}

// ---- the document -----------------------------------------------------------------------------

bool tt_json_read_custom_decks(EcsWorld* world, const TtAssetStore* store, const TtJsonValue* root, const char* default_name,
                               bool card_images) {
  const TtJsonValue* list = get_kind(root, "customDecks", TT_JSON_ARRAY);
  bool built = false;
  for (u32 i = 0; list && i < list->count; ++i) {
    const TtJsonValue* node = &list->items[i];
    if (node->kind != TT_JSON_OBJECT) continue;
    TtCustomDeckDesc desc = {};
    desc.id = get_str(node, "id", "");
    desc.name = get_str(node, "name", default_name);
    i32 size = tt_custom_size_from_key(get_str(node, "size", "poker"));
    desc.size_preset = size < 0 ? 0 : (u32)size;
    desc.columns = (u32)get_uint(node, "cols", 1, 0xFFFFFFFFu);
    desc.rows = (u32)get_uint(node, "rows", 1, 0xFFFFFFFFu);
    desc.count = (u32)get_uint(node, "count", (u64)desc.columns * desc.rows, 0xFFFFFFFFu);
    f64 v = 0;
    desc.per_card_back = num(node, "perCardBack", &v) && v != 0;
    desc.finish = (u32)(get_uint(node, "finish", 0, 0xFFFFFFFFu) % 3);
    v = 0;
    desc.landscape = num(node, "landscape", &v) && v != 0;
    desc.front_hash = get_str(node, "frontHash", "");
    desc.back_hash = get_str(node, "backHash", "");
    i32 index = tt_custom_deck_build(world, store, &desc);
    if (index < 0) continue;
    built = true;
    TtCustomDeck* deck = &tt_custom_decks(world)->decks[index];
    const TtJsonValue* cards = get_kind(node, "cards", TT_JSON_ARRAY);
    for (u32 c = 0; cards && c < cards->count && c < deck->card_count; ++c) {
      const TtJsonValue* card = &cards->items[c];
      const char* name = get_str(card, "name", "");
      const char* tags = get_str(card, "tags", "");
      if (name[0]) tt_string64_set(&deck->cards[c].name, name);
      if (tags[0]) tt_string64_set(&deck->cards[c].tags, tags);
      const char* face = card_images ? get_str(card, "frontHash", "") : "";
      if (face[0]) tt_custom_card_set_images(world, store, (u32)index, c, face, get_str(card, "backHash", ""));
    }
  }
  return built;
}

// The document's opening and its "table" block: the style and the grid.
static void write_table_block(StringBuilder* sb, const TableStyle* style, const TableGrid* grid) {
  sb_append_cstr(sb, "{\"schemaVersion\":2,\"table\":{");
  w_str(sb, "shape", kShapes[style->shape % 5]);
  comma(sb);
  w_fixed(sb, "sizeX", style->width, 3);
  comma(sb);
  w_fixed(sb, "sizeZ", style->depth, 3);
  comma(sb);
  w_fixed(sb, "halfX", style->width * 0.5f, 3);
  comma(sb);
  w_fixed(sb, "halfZ", style->depth * 0.5f, 3);
  comma(sb);
  w_str(sb, "frame", kFrames[style->frame & 7]);
  comma(sb);
  w_str(sb, "surface", kSurfaces[style->surface & 7]);
  comma(sb);
  w_str(sb, "room", kRooms[style->room % 6]);
  comma(sb);
  w_bool(sb, "noRim", style->no_rim);
  comma(sb);
  w_str(sb, "grid", kGridModes[grid->mode % 3]);
  comma(sb);
  w_fixed(sb, "cellSize", grid->cell, 5);
  comma(sb);
  w_bool(sb, "snap", grid->snap);
  comma(sb);
  w_bool(sb, "terrainSnap", grid->terrain_snap);
}

// The "board" block: the grid area and the board mat.
static void write_board_block(StringBuilder* sb, const TableGrid* grid, const TableHudState* hud) {
  sb_append_cstr(sb, "},\"board\":{");
  w_fixed(sb, "halfX", grid->half_x, 3);
  comma(sb);
  w_fixed(sb, "halfZ", grid->half_z, 3);
  comma(sb);
  key(sb, "mat");
  sb_append_char(sb, '"');
  sb_append_cstr(sb, kMats[hud->mat_index <= 12 ? hud->mat_index : 0]);
  sb_append_char(sb, '"');
  comma(sb);
  w_fixed(sb, "tile_m", hud->mat_tile, 5);
  comma(sb);
  w_bool(sb, "align", hud->mat_aligned);
  if (hud->mat_custom_hash.len) {
    comma(sb);
    w_str(sb, "assetHash", hud->mat_custom_hash.value);
  }
}

// The "camera" block.
static void write_camera_block(StringBuilder* sb, const TableCamera* cam) {
  sb_append_cstr(sb, "},\"camera\":{");
  w_fixed(sb, "yaw", cam->yaw, 4);
  comma(sb);
  w_fixed(sb, "pitch", cam->pitch, 4);
  comma(sb);
  w_fixed(sb, "distance", cam->distance, 4);
  comma(sb);
  w_bool(sb, "topDown", cam->top_down);
  sb_append_cstr(sb, ",\"focus\":");
  tt_json_write_vec3(sb, cam->focus);
}

// The "turn" block: seats, round, classic game, puzzle and the doubling cube.
static void write_turn_block(StringBuilder* sb, const TableTurns* turns) {
  sb_append_cstr(sb, "},\"turn\":{");
  w_u64(sb, "current", turns->turn_seat);
  comma(sb);
  w_u64(sb, "round", turns->round);
  comma(sb);
  w_u64(sb, "viewer", turns->view_seat);
  comma(sb);
  w_u64(sb, "classic", turns->classic);
  if (turns->puzzle) {
    comma(sb);
    w_u64(sb, "puzzle", turns->puzzle);
    comma(sb);
    w_u64(sb, "puzzleSolved", turns->puzzle_solved ? 1 : 0);
  }
  comma(sb);
  w_u64(sb, "cubePower", turns->cube_power);
  comma(sb);
  w_u64(sb, "cubeOwner", turns->cube_owner);
  comma(sb);
  w_u64(sb, "cubeOffer", turns->cube_offered);
  comma(sb);
  w_u64(sb, "cubeWinner", turns->cube_winner);
  comma(sb);
  w_u64(sb, "rolled", turns->rolled ? 1 : 0);
}

// The "seats" array: the four seats' names and colours.
static void write_seats(StringBuilder* sb) {
  sb_append_cstr(sb, "},\"seats\":[");
  for (u32 i = 0; i < 4; ++i) {
    if (i) comma(sb);
    sb_append_char(sb, '{');
    w_str(sb, "name", kSeats[i].name);
    sb_append_cstr(sb, ",\"color\":");
    tt_json_write_vec3(sb, v3{kSeats[i].color[0], kSeats[i].color[1], kSeats[i].color[2]});
    sb_append_char(sb, '}');
  }
}

// The "pieces" array in piece-id order (stable: equal ids keep query order).
static void write_pieces(StringBuilder* sb, EcsWorld* world, EcsQuery* pieces, Allocator* allocator) {
  sb_append_cstr(sb, "],\"pieces\":[");
  u64 piece_cid = tt_table_piece_id(world), wt_id = COMP(world, WorldTransform);
  TempScope scope;
  Arena* temp = tctx_scratch_arena(allocator_get_arena(allocator));
  temp_scope_begin(&scope, temp);
  u32 count = 0;
  EcsIter it;
  ecs_query_iter(&it, pieces);
  while (ecs_iter_next(&it)) count += (u32)it.count;
  u64* entities = (u64*)arena_alloc(temp, (u64)count * 8 + 8, 8, 0);
  u64* keys = (u64*)arena_alloc(temp, (u64)count * 8 + 8, 8, 0);
  u32* order = (u32*)arena_alloc(temp, (u64)count * 4 + 4, 4, 0);
  u64* scratch_keys = (u64*)arena_alloc(temp, (u64)count * 8 + 8, 8, 0);
  u32* scratch_order = (u32*)arena_alloc(temp, (u64)count * 4 + 4, 4, 0);
  u32 n = 0;
  ecs_query_iter(&it, pieces);
  while (ecs_iter_next(&it))
    for (i32 i = 0; i < it.count && n < count; ++i) {
      const TablePiece* p = (const TablePiece*)ecs_get(world, it.entities[i], piece_cid);
      if (!p) continue;
      entities[n] = it.entities[i];
      keys[n] = p->piece_id;
      order[n] = n;
      ++n;
    }
  RadixSortResult sorted = radix_sort_auto_u64(keys, order, scratch_keys, scratch_order, n, nullptr);
  for (u32 i = 0; i < n; ++i) {
    u64 e = entities[sorted.values[i]];
    const TablePiece* p = (const TablePiece*)ecs_get(world, e, piece_cid);
    const WorldTransform* t = (const WorldTransform*)ecs_get(world, e, wt_id);
    WorldTransform none = {{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
    if (i) comma(sb);
    tt_json_write_piece_full(sb, world, e, p, t ? t : &none);
  }
  temp_scope_end(&scope);
}

// The "zones" array.
static void write_zones(StringBuilder* sb, const TableZones* zones) {
  sb_append_cstr(sb, "],\"zones\":[");
  for (u32 i = 0; i < zones->zone_count && i < TT_ZONE_MAX; ++i) {
    const TableZone* z = &zones->zones[i];
    if (i) comma(sb);
    sb_append_char(sb, '{');
    w_str(sb, "kind", kZoneKinds[(u32)z->kind & 3]);
    comma(sb);
    w_u64(sb, "seat", (u32)z->seat);
    sb_append_cstr(sb, ",\"center\":[");
    tt_json_write_fixed(sb, z->center[0], 4);
    comma(sb);
    tt_json_write_fixed(sb, z->center[1], 4);
    sb_append_cstr(sb, "],\"half\":[");
    tt_json_write_fixed(sb, z->half[0], 4);
    comma(sb);
    tt_json_write_fixed(sb, z->half[1], 4);
    sb_append_cstr(sb, "],");
    w_fixed(sb, "yaw", z->yaw, 5);
    sb_append_char(sb, '}');
  }
}

String tt_table_write_json(EcsWorld* world, EcsQuery* pieces, Allocator* allocator) {
  StringBuilder sb;
  sb_create(&sb, 16384, allocator);
  const TableGrid* grid = tt_table_grid(world);
  const TableStyle* style = tt_table_style(world);
  const TableTurns* turns = tt_table_turns(world);
  const TableCamera* cam = tt_table_camera(world);
  const TableZones* zones = tt_table_zones(world);
  const TableHudState* hud = tt_table_hud(world);

  write_table_block(&sb, style, grid);
  write_board_block(&sb, grid, hud);
  write_camera_block(&sb, cam);
  write_turn_block(&sb, turns);
  write_seats(&sb);
  write_pieces(&sb, world, pieces, allocator);
  sb_append_cstr(&sb, "],\"customDecks\":[");
  tt_json_write_custom_decks(&sb, world, true);
  write_zones(&sb, zones);
  // One entry per toolbox item (a piece's "toolbox" member names its index).
  sb_append_cstr(&sb, "],\"snapPoints\":[],\"assets\":[");
  if (const TtToolbox* toolbox = tt_toolbox_of(world))
    for (u32 i = 0; i < toolbox->item_count && i < TT_TOOLBOX_ITEMS; ++i) {
      sb_printf(&sb, i ? ",{\"index\":%,\"name\":" : "{\"index\":%,\"name\":", i);
      tt_json_write_string(&sb, toolbox->items[i].name.value);
      sb_append_char(&sb, '}');
    }
  sb_append_cstr(&sb, "],\"scripts\":");
  tt_json_write_string(&sb, tt_script_table_script(world));
  tt_tools_write_json(&sb, world);
  sb_append_char(&sb, '}');
  return sb_string(&sb);
}

const char* tt_table_document_check(const TtJsonValue* root) {
  if (!root || root->kind != TT_JSON_OBJECT) return "the file is damaged: it is not a whole JSON object";
  const TtJsonValue* version = tt_json_find(root, "schemaVersion");
  if (!version) return "the document is damaged: it has no schemaVersion";
  if (version->kind != TT_JSON_NUMBER && version->kind != TT_JSON_BOOL)
    return "the document is damaged: its schemaVersion is not a number";
  if (!(version->number >= 2 && version->number < 3)) return "not a schemaVersion 2 table document";
  // Members the reader takes apart must have their kind: a damaged one is not an empty table.
  static const char* const kObjects[4] = {"table", "board", "camera", "turn"};
  for (const char* name : kObjects) {
    const TtJsonValue* v = tt_json_find(root, name);
    if (v && v->kind != TT_JSON_OBJECT && v->kind != TT_JSON_NULL) {
      static char message[96];
      format_textf(message, sizeof(message), "the document is damaged: \"%\" is not an object", name);
      return message;
    }
  }
  static const char* const kArrays[3] = {"pieces", "zones", "customDecks"};
  for (const char* name : kArrays) {
    const TtJsonValue* v = tt_json_find(root, name);
    if (v && v->kind != TT_JSON_ARRAY && v->kind != TT_JSON_NULL) {
      static char message[96];
      format_textf(message, sizeof(message), "the document is damaged: \"%\" is not an array", name);
      return message;
    }
  }
  const TtJsonValue* list = tt_json_find(root, "pieces");
  if (list && list->kind == TT_JSON_ARRAY && list->count > TT_TABLE_MAX_PIECES) {
    static char message[128];
    format_textf(message, sizeof(message), "the document holds % pieces, more than a table holds (%)", list->count,
                 (u32)TT_TABLE_MAX_PIECES);
    return message;
  }
  // Pieces laid inside one another push apart with forces the physics cannot hold: more than a
  // few dozen centres in one 2 cm cube is a damaged document, not a table.
  if (list && list->kind == TT_JSON_ARRAY && list->count > TT_TABLE_MAX_CLUSTER) {
    static u64 keys[TT_TABLE_MAX_PIECES];
    for (u32 i = 0; i < list->count; ++i) {
      const TtJsonValue* pos = tt_json_find(&list->items[i], "pos");
      pos = pos && pos->kind == TT_JSON_ARRAY ? pos : nullptr;
      u64 key = 0;
      for (u32 axis = 0; axis < 3; ++axis) {
        f32 v = fminf(fmaxf(elem_f32(pos, axis), -2.5f), 2.5f);
        key = (key << 16) | (u64)(i64)floorf((v + 2.5f) / 0.02f);
      }
      keys[i] = key;
    }
    u64* end = keys + list->count;
    for (u64* a = keys + 1; a < end; ++a)  // at most 1024 keys: an insertion sort does
      for (u64* b = a; b > keys && b[-1] > b[0]; --b) {
        u64 t = b[0];
        b[0] = b[-1];
        b[-1] = t;
      }
    u32 run = 1, most = 1;
    for (u32 i = 1; i < list->count; ++i) {
      run = keys[i] == keys[i - 1] ? run + 1 : 1;
      if (run > most) most = run;
    }
    if (most > TT_TABLE_MAX_CLUSTER) {
      static char message[128];
      format_textf(message, sizeof(message), "the document is damaged: % pieces lie inside one another", most);
      return message;
    }
  }
  return nullptr;
}

// The document's tree from the text (parse memory from `alloc`); text cut inside a UTF-8 character
// (older saves cut names at a byte count) loses the broken bytes first, the rest stands.
static TtJsonValue read_document_tree(const char* text, Arena* temp, Allocator* alloc) {
  const char* source = text ? text : "";
  u64 source_len = strlen(source);
  u64 broken = tt_utf8_invalid_bytes(source, source_len);
  if (broken) {
    char* clean = (char*)arena_alloc(temp, source_len + 1, 1, 0);
    u64 n = tt_utf8_drop_invalid(source, source_len, clean);
    clean[n] = 0;
    LOG_WARN(kChannel, "table load: dropped % bytes of text cut inside a UTF-8 character", broken);
    source = clean;
  }
  return tt_json_parse_text(source, alloc);
}

// The table's style and size (the nearest size preset), and its colliders rebuilt with a library.
static void read_table_style(EcsWorld* world, TtMeshes* meshes, const TtJsonValue* table) {
  f64 v;
  TableStyle* style = tt_table_style(world);
  style->shape = name_index(get_str(table, "shape", "rectangle"), kShapes, 5);
  f32 sx = num(table, "sizeX", &v) ? (f32)v : num(table, "halfX", &v) ? 2 * (f32)v : 1.8f;
  f32 sz = num(table, "sizeZ", &v) ? (f32)v : num(table, "halfZ", &v) ? 2 * (f32)v : 1.2f;
  if (!(sx >= 0.8f)) sx = sx != sx ? 1.8f : 0.8f;
  if (sx > 4) sx = 4;
  if (!(sz >= 0.6f)) sz = sz != sz ? 1.2f : 0.6f;
  if (sz > 3) sz = 3;
  style->width = sx;
  style->depth = sz;
  u32 best = 0;
  f32 best_d = INFINITY;
  for (u32 i = 0; i < 4; ++i) {
    f32 d = fabsf(sx - kSizePresets[i][0]) + fabsf(sz - kSizePresets[i][1]);
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  style->size = best;
  style->frame = name_index(get_str(table, "frame", "walnut"), kFrames, 8);
  style->surface = name_index(get_str(table, "surface", "emerald_felt"), kSurfaces, 8);
  style->room = name_index(get_str(table, "room", "brassel"), kRooms, 6);
  style->no_rim = num(table, "noRim", &v) && v != 0 ? 1 : 0;
  style->rebuild = 1;
  if (meshes) tt_table_build(world, meshes, style, 0);

}

// The board mat: a preset by name or a custom image by its hash, its tile size and alignment.
static void read_board_mat(EcsWorld* world, const TtJsonValue* board) {
  f64 v;
  TableHudState* hud = tt_table_hud(world);
  const char* hash = get_str(board, "assetHash", "");
  string64_set(&hud->mat_custom_hash, hash);
  const char* mat = get_str(board, "mat", "");
  hud->mat_index = 0;
  for (u32 i = 1; i < 12; ++i)
    if (strcmp(mat, kMats[i]) == 0) hud->mat_index = i;
  // A custom image is kept by its name until the custom asset store shows it on the board.
  if (hash[0]) hud->mat_index = 12;
  f32 tile = get_f32(board, "tile_m", 0);
  hud->mat_tile = tile > 2 ? 2 : tile > 0 ? tile : 0;
  hud->mat_aligned = num(board, "align", &v) && v != 0 ? 1 : 0;

}

// The grid: mode, cell size (kept to a sane pitch), snapping and terrain snapping.
static void read_grid(EcsWorld* world, const TtJsonValue* table) {
  f64 v;
  TableGrid* grid = tt_table_grid(world);
  grid->mode = name_index(get_str(table, "grid", "square"), kGridModes, 3);
  grid->cell = get_f32(table, "cellSize", 0.12f);
  // A pitch of nothing or of more than the largest table snaps nowhere useful.
  if (!(grid->cell > 0.005f)) grid->cell = 0.12f;
  if (grid->cell > 4.0f) grid->cell = 4.0f;
  grid->snap = num(table, "snap", &v) && v == 0 ? 0 : 1;
  grid->terrain_snap = num(table, "terrainSnap", &v) && v != 0 ? 1 : 0;
  tt_table_grab(world)->rotate_step_deg = grid->terrain_snap ? 60 : 45;

}

// The turn record: the classic game with its puzzle or the doubling cube, the seats in turn and
// view, the turn moved onto an active seat.
static void read_turns(EcsWorld* world, const TtJsonValue* turn) {
  f64 v;
  TableTurns* turns = tt_table_turns(world);
  u64 classic = get_uint(turn, "classic", 0, 0xFFFFFFFFu);
  turns->classic = classic <= 6 ? (u32)classic : 0;
  if (turns->classic == 1) {
    u64 puzzle = get_uint(turn, "puzzle", 0, 0xFFFFFFFFu);
    if ((puzzle >= 1 && puzzle <= 3) || (puzzle >= 8388608 && puzzle <= 16777215)) {
      turns->puzzle = (u32)puzzle;
      turns->puzzle_solved = num(turn, "puzzleSolved", &v) && v != 0 ? 1 : 0;
      if (puzzle >= TT_CHESS_PRACTICE_FIRST) {
        // A generated exercise keeps only its id: its mating move comes from the generator again.
        u8 board[64];
        u32 from = 0, to = 0;
        tt_chess_practice_generate((u32)puzzle, board, &from, &to);
        memcpy(turns->practice_state, &from, 4);
        memcpy(turns->practice_state + 4, &to, 4);
      }
    }
  }
  if (turns->classic == 3) {
    turns->cube_power = (u32)get_uint(turn, "cubePower", 0, 6);
    turns->cube_owner = (u32)get_uint(turn, "cubeOwner", 0, 4);
    turns->cube_offered = (u32)get_uint(turn, "cubeOffer", 0, 4);
    turns->cube_winner = (u32)get_uint(turn, "cubeWinner", 0, 4);
    turns->rolled = num(turn, "rolled", &v) && v != 0 ? 1 : 0;
  }
  turns->turn_seat = (u32)get_uint(turn, "current", 0, 0xFFFFFFFFu) & 3;
  turns->round = (u32)get_uint(turn, "round", 1, 0xFFFFFFFFu);
  turns->view_seat = (u32)get_uint(turn, "viewer", 0, 0xFFFFFFFFu) & 3;
  u32 active = 0xF;
  if (turns->classic) {
    active = turns->seat_mask & 0xF;
    if (__builtin_popcount(active) != 2) active = 0x5;
  }
  for (u32 i = 0; i < 4 && !(active & (1u << turns->turn_seat)); ++i) turns->turn_seat = (turns->turn_seat + 1) & 3;

}

// The camera's pose, its goals taken along.
static void read_camera(EcsWorld* world, const TtJsonValue* camera) {
  f64 v;
  TableCamera* cam = tt_table_camera(world);
  cam->yaw = cam->yaw_goal = get_f32(camera, "yaw", cam->yaw);
  cam->pitch = cam->pitch_goal = get_f32(camera, "pitch", cam->pitch);
  cam->distance = cam->distance_goal = get_f32(camera, "distance", cam->distance);
  cam->top_down = num(camera, "topDown", &v) && v != 0 ? 1 : 0;
  const TtJsonValue* focus = get_kind(camera, "focus", TT_JSON_ARRAY);
  cam->focus = cam->focus_goal = v3{elem_f32(focus, 0), elem_f32(focus, 1), elem_f32(focus, 2)};
}

// The zones (tt_zone_add keeps the first 16).
static void read_zones(EcsWorld* world, const TtJsonValue* root) {
  if (const TtJsonValue* zl = get_kind(root, "zones", TT_JSON_ARRAY))
    for (u32 i = 0; i < zl->count; ++i) {
      const TtJsonValue* zn = &zl->items[i];
      TableZone z;
      memset(&z, 0, sizeof(z));
      z.kind = (i32)name_index(get_str(zn, "kind", "hand"), kZoneKinds, 4);
      z.seat = (i32)(get_uint(zn, "seat", 0, 0xFFFFFFFFu) & 3);
      const TtJsonValue* c = get_kind(zn, "center", TT_JSON_ARRAY);
      const TtJsonValue* h = get_kind(zn, "half", TT_JSON_ARRAY);
      z.center[0] = elem_f32(c, 0);
      z.center[1] = elem_f32(c, 1);
      z.half[0] = elem_f32(h, 0);
      z.half[1] = elem_f32(h, 1);
      z.yaw = get_f32(zn, "yaw", 0);
      tt_zone_add(world, &z);
    }

}

// The pieces through their factories; the piece-id counter continues from the largest id read.
// Returns the number made.
static u32 read_pieces(EcsWorld* world, TtMeshes* meshes, const TtJsonValue* root) {
  u32 made = 0;
  u64 largest = 0;
  PieceKeyMemo memo;
  memset(&memo, 0, sizeof(memo));
  if (const TtJsonValue* pl = get_kind(root, "pieces", TT_JSON_ARRAY))
    for (u32 i = 0; i < pl->count; ++i) {
      u64 e = read_piece(world, meshes, &pl->items[i], &memo);
      if (!e) continue;
      ++made;
      const TablePiece* p = (const TablePiece*)ecs_get(world, e, tt_table_piece_id(world));
      if (p && p->piece_id > largest) largest = p->piece_id;
    }
  TableHudState* hud = tt_table_hud(world);
  hud->next_piece_id = largest;
  return made;
}

bool tt_table_read_json(EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, const char* text, bool apply_camera) {
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  TtJsonValue root = read_document_tree(text, temp, &alloc);
  const char* damage = tt_table_document_check(&root);
  if (damage) {
    LOG_ERROR(kChannel, "table load: %; the table is left as it was", damage);
    temp_scope_end(&scope);
    return false;
  }

  tt_table_clear(world, pieces);
  const TtJsonValue* table = get_kind(&root, "table", TT_JSON_OBJECT);
  read_table_style(world, meshes, table);
  read_board_mat(world, get_kind(&root, "board", TT_JSON_OBJECT));
  // Custom decks, before the pieces that name them.
  tt_json_read_custom_decks(world, tt_asset_store_of(world), &root);
  read_grid(world, table);
  read_turns(world, get_kind(&root, "turn", TT_JSON_OBJECT));
  const TtJsonValue* camera = get_kind(&root, "camera", TT_JSON_OBJECT);
  if (apply_camera && camera) read_camera(world, camera);
  read_zones(world, &root);

  // The table script goes to the script bridge (an empty text when missing or not a string).
  tt_script_set_table_script(world, get_str(&root, "scripts", ""));
  tt_tools_read_json(world, &root);

  u32 made = read_pieces(world, meshes, &root);
  TableZones* zones = tt_table_zones(world);
  zones->dirty = 1;
  LOG_INFO(kChannel, "table load: % pieces, % zones", made, zones->zone_count);
  temp_scope_end(&scope);
  return true;
}

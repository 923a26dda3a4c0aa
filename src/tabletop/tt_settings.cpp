// The player's settings: defaults, the one-line settings document, its reader (every number
// clamped into its field's range) and display-name cleaning.
#include "tabletop/tabletop.h"
#include "tabletop/tt_pyramid.h"

#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/rendering/rendering.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/input/input_snapshot.h"
#include "lib/base/base_format.h"
#include "os/core/os_log.h"
#include "os/system/os_files.h"

#include <math.h>
#include <string.h>

namespace {

constexpr const char* kChannel = "tabletop";

bool is_hex(u8 c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Length of the valid UTF-8 sequence at p (at most n bytes), 0 when invalid.
u32 utf8_sequence(const u8* p, u32 n) {
  u8 c = p[0];
  // The lead byte gives the length. Continuation bytes (0x80 to 0xBF), the overlong leads 0xC0 and
  // 0xC1, and anything above 0xF4 give 0.
  u32 len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
  if (!len || len > n) return 0;
  for (u32 i = 1; i < len; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  if (len == 3 && ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0))) return 0;  // overlong, surrogate
  // The same limits for four bytes: after 0xF0 a second byte below 0x90 is overlong, and after
  // 0xF4 one from 0x90 up passes U+10FFFF. F4 90 80 80 would be U+110000.
  if (len == 4 && ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90))) return 0;
  return len;
}

// NaN takes the fallback; other values are clamped.
f32 clampf(f64 v, f32 lo, f32 hi, f32 fallback) {
  // NaN is the one value unequal to itself. It has to be caught first, because both range tests
  // are false for it and it would fall through to the cast.
  if (v != v) return fallback;
  if (v < lo) return lo;
  if (v > hi) return hi;
  return (f32)v;
}

u32 clamp_u32(f64 v, u32 lo, u32 hi, u32 fallback) {
  if (v != v) return fallback;
  // The bounds are compared as f64 before the cast, since converting a value outside the range of
  // u32 is undefined. With lo 0 and hi 2, -3 gives 0, 1.9 gives 1 and 7 gives 2.
  if (v <= (f64)lo) return lo;
  if (v >= (f64)hi) return hi;
  return (u32)v;  // truncated
}

// A stored counter, seed or square of the classic games: NaN takes the fallback, values at or beyond
// lo..hi (infinities included) take the bound, others are taken in single precision, clamped again
// and truncated. Every conversion stays inside its type's range.
u32 game_number(f64 v, u32 lo, u32 hi, u32 fallback) {
  if (v != v) return fallback;
  if (v <= (f64)lo) return lo;
  if (v >= (f64)hi) return hi;
  // Rounding to single precision can move a value up to the bound, hence the second clamp. With hi
  // 16777215, 16777214.7 becomes 16777215 here, where truncating the f64 would give 16777214.
  const f32 single = (f32)v;
  if (single <= (f32)lo) return lo;
  return single >= (f32)hi ? hi : (u32)single;
}

// A number member (true counts as 1): its value, or null when missing or of another type.
bool number_of(const TtJsonValue* node, const char* key, f64* out) {
  const TtJsonValue* v = tt_json_find(node, key);
  // On failure *out is not written, so callers must test the result before they use the value.
  if (!v || (v->kind != TT_JSON_NUMBER && v->kind != TT_JSON_BOOL)) return false;
  *out = v->number;
  return true;
}

const TtJsonValue* array_of(const TtJsonValue* node, const char* key) {
  const TtJsonValue* v = tt_json_find(node, key);
  return v && v->kind == TT_JSON_ARRAY ? v : nullptr;
}

void write_bool(StringBuilder* sb, const char* key, u32 v) {
  sb_append_cstr(sb, key);
  sb_append_cstr(sb, v ? "true" : "false");
}

void write_uint(StringBuilder* sb, const char* key, u32 v) {
  sb_append_cstr(sb, key);
  sb_append_u32(sb, v);
}

void write_dec(StringBuilder* sb, const char* key, f32 v, u32 decimals) {
  sb_append_cstr(sb, key);
  tt_json_write_fixed(sb, v, decimals);
}

// A 64-character board: "B" black, "W" white, "." empty; false when the text is anything else.
bool board_read(const char* text, u64* black, u64* white) {
  if (!text || strlen(text) != 64) return false;
  // Collected in locals, so a bad character halfway leaves the caller's boards untouched.
  // Character i of the text is bit i of the masks, the same order board_write uses.
  u64 b = 0, w = 0;
  for (u32 i = 0; i < 64; ++i) {
    if (text[i] == 'B') b |= 1ull << i;
    else if (text[i] == 'W') w |= 1ull << i;
    else if (text[i] != '.') return false;
  }
  *black = b;
  *white = w;
  return true;
}

void board_write(StringBuilder* sb, u64 black, u64 white) {
  char text[65];
  for (u32 i = 0; i < 64; ++i) text[i] = (black >> i & 1) ? 'B' : (white >> i & 1) ? 'W' : '.';
  text[64] = 0;
  sb_append_char(sb, '"');
  sb_append_cstr(sb, text);
  sb_append_char(sb, '"');
}

// An empty mask and square 0 both give 0. Callers that must tell them apart test the mask first.
u32 bit_index(u64 bit) { return bit ? (u32)__builtin_ctzll(bit) : 0; }

void reversi_write(StringBuilder* sb, const TtReversiGame* g) {
  // Turn 0 means there is no game, and the member is left out of the document altogether.
  // reversi_read then finds nothing and keeps what it was given.
  if (!g->turn) return;
  sb_append_cstr(sb, ",\"reversi\":{\"board\":");
  board_write(sb, g->black_discs, g->white_discs);
  write_uint(sb, ",\"turn\":", g->turn);
  write_uint(sb, ",\"strategic\":", g->strategic ? 1 : 0);
  write_uint(sb, ",\"passed\":", g->passed);
  // Stored one higher than the square so that 0 can mean "no last move": bit 19 is written as 20,
  // and the reader shifts by 20 - 1.
  write_uint(sb, ",\"last\":", g->last_move ? bit_index(g->last_move) + 1 : 0);
  write_uint(sb, ",\"seed\":", g->seed);
  write_uint(sb, ",\"facedCasual\":", g->faced_casual ? 1 : 0);
  write_uint(sb, ",\"counted\":", g->counted ? 1 : 0);
  if (g->review_played) {
    sb_append_cstr(sb, ",\"reviewBoard\":");
    board_write(sb, g->review_black, g->review_white);
    write_uint(sb, ",\"reviewPlayed\":", bit_index(g->review_played));
    write_uint(sb, ",\"reviewAlternative\":", bit_index(g->review_alternative));
  }
  sb_append_char(sb, '}');
}

// The "reversi" object: taken only as a whole and only when it describes a playable position.
void reversi_read(TtReversiGame* out, const TtJsonValue* node) {
  if (!node || node->kind != TT_JSON_OBJECT) return;
  // Everything is read into this local and copied to *out in the last line, so a refused position
  // leaves the caller's game as it was.
  TtReversiGame g;
  memset(&g, 0, sizeof(g));
  if (!board_read(tt_json_get_string(node, "board", nullptr), &g.black_discs, &g.white_discs)) return;
  f64 v;
  g.strategic = number_of(node, "strategic", &v) && v != 0 ? 1 : 0;
  // 64 is one past the last square and stands for "none"; numbers above it are clamped to it as
  // well.
  u32 played = number_of(node, "reviewPlayed", &v) ? game_number(v, 0, 64, 64) : 64;
  u32 alternative = number_of(node, "reviewAlternative", &v) ? game_number(v, 0, 64, 64) : 64;
  u64 rb, rw;
  // The review is kept when both squares differ and both are legal moves for black on the review
  // board: tt_reversi_flips gives 0 for an occupied square or a move that turns nothing. The tests
  // against 64 come first because shifting a 64-bit value by 64 is undefined.
  if (played < 64 && alternative < 64 && played != alternative &&
      board_read(tt_json_get_string(node, "reviewBoard", nullptr), &rb, &rw) &&
      tt_reversi_flips(rb, rw, 1ull << played) && tt_reversi_flips(rb, rw, 1ull << alternative)) {
    g.review_black = rb;
    g.review_white = rw;
    g.review_played = 1ull << played;
    g.review_alternative = 1ull << alternative;
  }
  u32 turn = number_of(node, "turn", &v) ? game_number(v, 0, 3, 0) : 0;
  u32 last = number_of(node, "last", &v) ? game_number(v, 0, 64, 0) : 0;
  // A last move is believed when a disc lies on its square; otherwise it stays 0. Testing last
  // first also avoids a shift by -1.
  if (last && ((g.black_discs | g.white_discs) >> (last - 1) & 1)) g.last_move = 1ull << (last - 1);
  g.seed = number_of(node, "seed", &v) ? game_number(v, 0, 16777215, 0) : 0;
  // Without the member the answer is derived: a game that is not strategic and has a last move, or
  // was stored as finished, counts as having faced the casual opponent. This uses the stored turn,
  // so it must stay ahead of the correction below.
  if (number_of(node, "facedCasual", &v))
    g.faced_casual = v != 0 ? 1 : 0;
  else
    g.faced_casual = !g.strategic && (last != 0 || turn == 3) ? 1 : 0;
  g.counted = turn == 3 && number_of(node, "counted", &v) && v != 0 ? 1 : 0;
  g.passed = number_of(node, "passed", &v) ? game_number(v, 0, 2, 0) : 0;
  u64 black_moves = tt_reversi_moves(g.black_discs, g.white_discs);
  u64 white_moves = tt_reversi_moves(g.white_discs, g.black_discs);
  // The board overrules the stored turn. When neither side can move the game is over (3).
  // Otherwise the stored side must have a move: turn 1 with moves for white alone becomes 0, and
  // so does a stored 3 while moves remain.
  if (!black_moves && !white_moves) turn = 3;
  else if (!(turn == 1 && black_moves) && !(turn == 2 && white_moves)) turn = 0;
  g.turn = turn;
  // The disc count is needed because an empty board has no moves for either side, was just given
  // turn 3, and would pass as a finished game.
  if (turn && __builtin_popcountll(g.black_discs | g.white_discs) > 3) *out = g;
}

void write_record(StringBuilder* sb, const char* key, const u32 r[3]) {
  sb_append_cstr(sb, key);
  write_uint(sb, "{\"wins\":", r[0]);
  write_uint(sb, ",\"draws\":", r[1]);
  write_uint(sb, ",\"losses\":", r[2]);
  sb_append_char(sb, '}');
}

void read_record(const TtJsonValue* root, const char* key, u32 out[3]) {
  const TtJsonValue* obj = tt_json_find(root, key);
  static const char* names[3] = {"wins", "draws", "losses"};
  for (u32 i = 0; i < 3; ++i) {
    f64 v;
    // A missing record or member gives 0 instead of keeping the old count, unlike the games
    // themselves.
    out[i] = obj && obj->kind == TT_JSON_OBJECT && number_of(obj, names[i], &v) ? game_number(v, 0, 16777215, 0) : 0;
  }
}

}  // namespace

// Broken UTF-8 cuts the name at the fault (what came before is kept), so a name never gains
// letters by skipping bytes; overlong forms, surrogates and values above U+10FFFF count as faults.
TtPlayerName tt_player_name_sanitize(const char* text, u32 length) {
  TtPlayerName out{};
  if (!text || !length) return out;
  const u8* p = (const u8*)text;
  // Trims spaces and control bytes from both ends. Bytes of longer UTF-8 sequences are 0x80 or
  // higher, so the trimming cannot cut into a letter.
  u32 begin = 0, end = length;
  while (begin < end && p[begin] <= 32) begin++;
  while (end > begin && p[end - 1] <= 32) end--;
  // An id (8-4-4-4-12 hex digits) is never shown as a name.
  if (end - begin == 36) {
    bool id = true;
    for (u32 i = 0; i < 36 && id; ++i)
      id = (i == 8 || i == 13 || i == 18 || i == 23) ? p[begin + i] == '-' : is_hex(p[begin + i]);
    if (id) return out;
  }
  u32 len = 0;
  for (u32 i = begin; i < end;) {
    if (p[i] == 0) break;
    u32 l = utf8_sequence(p + i, end - i);
    // At most 31 bytes are kept, leaving one for the terminator, and a letter goes in whole or not
    // at all: after 30 bytes a two-byte letter ends the name.
    if (!l || len + l > 31) break;
    // Control characters are dropped and reading goes on, so a tab between "A" and "B" gives "AB".
    // Broken bytes end the name instead.
    bool control = l == 1 && (p[i] < 32 || p[i] == 127);
    if (l == 2 && p[i] == 0xC2 && p[i + 1] < 0xA0) control = true;  // C1 controls
    if (!control) memcpy(out.text + len, p + i, l), len += l;
    i += l;
  }
  out.text[len] = 0;
  out.length = len;
  return out;
}

void tt_settings_defaults(TtSettings* s) {
  // Fields not set below start at zero: no bookmarks, empty names, no game in progress, and
  // nothing marked as applied yet.
  memset(s, 0, sizeof *s);
  s->ui_scale = 1.0f;
  s->mouse_sens = 1.0f;
  s->gfx_quality = 2;
  s->master_vol = 0.8f;
  s->sfx_vol = 1.0f;
  s->amb_vol = 0.25f;
  // Each binding starts as its own index. tt_settings_load accepts replacements that use the same
  // 26 values once each.
  for (u32 i = 0; i < 26; ++i) s->key_bindings[i] = i;
  s->autosave_minutes = 2;
  // Below any real volume, so the first tt_settings_apply that finds the table audio pushes the
  // master volume to it.
  s->applied_master_vol = -1.0f;
}

// Writes the document as one line and returns its length, or 0 when it does not fit. The key
// strings carry their own leading comma, so optional members can be left out without breaking the
// JSON.
u32 tt_settings_write_text(const TtSettings* s, char* out, u32 cap) {
  StringBuilder sb;
  sb_init(&sb, out, cap);
  i32 cut = 0;
  sb_append_cstr(&sb, "{\"version\":1");
  write_dec(&sb, ",\"uiScale\":", s->ui_scale, 2);
  write_dec(&sb, ",\"mouseSens\":", s->mouse_sens, 2);
  write_bool(&sb, ",\"invertOrbit\":", s->invert_orbit);
  write_uint(&sb, ",\"gfxQuality\":", s->gfx_quality);
  write_uint(&sb, ",\"visualStyle\":", s->visual_style & 1);
  write_dec(&sb, ",\"masterVol\":", s->master_vol, 2);
  write_dec(&sb, ",\"sfxVol\":", s->sfx_vol, 2);
  write_dec(&sb, ",\"ambVol\":", s->amb_vol, 2);
  write_bool(&sb, ",\"colorblind\":", s->colorblind);
  write_uint(&sb, ",\"autosaveMin\":", s->autosave_minutes);
  write_bool(&sb, ",\"tutorialDone\":", s->tutorial_done);
  sb_append_cstr(&sb, ",\"bookmarks\":[");
  // All nine slots are written, the unused ones too, because the position in the array is what
  // ties a bookmark to its digit key.
  for (u32 i = 0; i < 9; ++i) {
    const TtCameraBookmark& b = s->bookmarks[i];
    if (i) sb_append_char(&sb, ',');
    write_bool(&sb, "{\"v\":", b.valid);
    write_dec(&sb, ",\"yaw\":", b.yaw, 4);
    write_dec(&sb, ",\"pitch\":", b.pitch, 4);
    write_dec(&sb, ",\"dist\":", b.distance, 4);
    write_bool(&sb, ",\"td\":", b.top_down);
    sb_append_cstr(&sb, ",\"f\":[");
    for (u32 k = 0; k < 3; ++k) {
      if (k) sb_append_char(&sb, ',');
      tt_json_write_fixed(&sb, b.focus[k], 4);
    }
    sb_append_cstr(&sb, "]}");
  }
  sb_append_char(&sb, ']');
  write_uint(&sb, ",\"motion\":", s->reduced_motion ? 1 : 0);
  sb_append_cstr(&sb, ",\"recent\":[");
  for (u32 i = 0; i < 3; ++i) {
    if (i) sb_append_char(&sb, ',');
    sb_append_u32(&sb, s->recent[i]);
  }
  sb_append_cstr(&sb, "],\"keys\":[");
  for (u32 i = 0; i < 26; ++i) {
    if (i) sb_append_char(&sb, ',');
    sb_append_u32(&sb, s->key_bindings[i]);
  }
  sb_append_cstr(&sb, "],\"archiveNames\":[");
  for (u32 i = 0; i < 3; ++i) {
    if (i) sb_append_char(&sb, ',');
    char name[64];
    // The stored name is copied by its length and terminated here, since the JSON writer takes a C
    // string. 63 characters are the most the buffer holds beside the terminator.
    u32 l = s->archive_names[i].len < 63 ? s->archive_names[i].len : 63;
    memcpy(name, s->archive_names[i].value, l);
    name[l] = 0;
    tt_json_write_string(&sb, name);
  }
  sb_append_char(&sb, ']');
  write_uint(&sb, ",\"nameConfirmed\":", s->name_confirmed);
  sb_append_cstr(&sb, ",\"displayName\":");
  tt_json_write_string(&sb, s->display_name.text);
  sb_append_cstr(&sb, ",\"hotseatNames\":[");
  for (u32 i = 0; i < 4; ++i) {
    if (i) sb_append_char(&sb, ',');
    tt_json_write_string(&sb, s->hotseat_names[i].text);
  }
  sb_append_char(&sb, ']');
  tt_pyramid_write(&sb, s);
  reversi_write(&sb, &s->reversi);
  write_record(&sb, ",\"reversiCasual\":", s->reversi_casual);
  write_record(&sb, ",\"reversiStrategic\":", s->reversi_strategic);
  // The result of the last append is enough: once the builder has been cut, later appends are cut
  // too. The length test refuses a full buffer as well: with 8192 bytes, 8190 characters pass and
  // 8191 do not.
  cut = sb_append_char(&sb, '}');
  // A fixed builder that ran out keeps cutting; its length then reaches the end of the buffer.
  if (cut < 0 || sb_len(&sb) + 1 >= cap) return 0;
  return (u32)sb_len(&sb);
}

bool tt_settings_save(const TtSettings* settings, const char* path) {
  char text[TT_SETTINGS_MAX_BYTES];
  u32 n = tt_settings_write_text(settings, text, sizeof text);
  // A document that does not fit is not written at all, so the previous file stays readable
  // instead of being replaced by half a document.
  if (!n) {
    LOG_WARN(kChannel, "settings document larger than % bytes: % kept as it was", (u32)TT_SETTINGS_MAX_BYTES, path);
    return false;
  }
  if (os_write_file_atomic(path, text, n, OS_ATOMIC_FLUSH) != OS_ATOMIC_WRITTEN) {
    LOG_WARN(kChannel, "Could not save settings on this device (%)", path);
    return false;
  }
  return true;
}

// Fills s from the text. Most single values that are missing take their default, while missing
// arrays, pyramid and reversi objects leave s as it is, so the caller should pass settings that
// already hold defaults. False means the text was no object and s was not touched.
bool tt_settings_load(TtSettings* s, const char* text, Allocator* allocator, const char* source) {
  TtJsonValue root = tt_json_parse_text(text, allocator);
  if (root.kind != TT_JSON_OBJECT) {
    LOG_WARN(kChannel, "% is not a JSON object: settings left as they were", source ? source : "settings");
    return false;
  }
  // A fresh set of defaults supplies the fallbacks, so a missing or NaN number does not depend on
  // what s held before.
  TtSettings d;
  tt_settings_defaults(&d);
  f64 v;
  const TtJsonValue* pyramid = tt_json_find(&root, "pyramid");
  tt_pyramid_read(s, pyramid && pyramid->kind == TT_JSON_OBJECT ? pyramid : nullptr);
  read_record(&root, "reversiCasual", s->reversi_casual);
  read_record(&root, "reversiStrategic", s->reversi_strategic);
  reversi_read(&s->reversi, tt_json_find(&root, "reversi"));
  const char* name = tt_json_get_string(&root, "displayName", nullptr);
  s->display_name = name ? tt_player_name_sanitize(name, (u32)strlen(name)) : TtPlayerName{};
  s->name_confirmed = number_of(&root, "nameConfirmed", &v) && v != 0 ? 1 : 0;
  if (const TtJsonValue* a = array_of(&root, "hotseatNames"))
    for (u32 i = 0; i < 4 && i < a->count; ++i)
      if (a->items[i].kind == TT_JSON_STRING && a->items[i].string)
        s->hotseat_names[i] = tt_player_name_sanitize(a->items[i].string, (u32)strlen(a->items[i].string));
  s->reduced_motion = number_of(&root, "motion", &v) && v != 0 ? 1 : 0;
  if (const TtJsonValue* a = array_of(&root, "recent"))
    for (u32 i = 0; i < 3; ++i) {
      // Once the array exists all three entries are set: those past its end or of another type
      // become 0. The name lists around it keep the old entry instead.
      const TtJsonValue* e = i < a->count ? &a->items[i] : nullptr;
      s->recent[i] = e && (e->kind == TT_JSON_NUMBER || e->kind == TT_JSON_BOOL) ? clamp_u32(e->number, 0, 10, 0) : 0;
    }
  if (const TtJsonValue* a = array_of(&root, "archiveNames"))
    for (u32 i = 0; i < 3 && i < a->count; ++i)
      if (a->items[i].kind == TT_JSON_STRING && a->items[i].string) tt_string64_set(&s->archive_names[i], a->items[i].string);
  // The bindings are taken all together or not at all. Exactly 26 numbers from 0 to 25 without a
  // repeat must form a full permutation, so no key is lost or used twice.
  if (const TtJsonValue* a = array_of(&root, "keys"); a && a->count == 26) {
    u32 keys[26];
    u32 seen = 0;
    bool ok = true;
    for (u32 i = 0; i < 26 && ok; ++i) {
      const TtJsonValue* e = &a->items[i];
      f64 x = e->kind == TT_JSON_NUMBER || e->kind == TT_JSON_BOOL ? e->number : 0;
      ok = x == x && x >= 0 && x < 26;
      keys[i] = ok ? (u32)x : 0;
      // Bit k of seen marks key k as taken. Values are truncated first, so 3 and 3.7 are the same
      // key and the whole list is refused.
      if (ok && (seen >> keys[i] & 1)) ok = false;
      seen |= 1u << keys[i];
    }
    if (ok) memcpy(s->key_bindings, keys, sizeof keys);
  }
  // Numbers outside the range are pulled to its edge, not replaced: 5 gives 2.0 and 0.1 gives
  // 0.75. The same holds for the clamped values below.
  s->ui_scale = number_of(&root, "uiScale", &v) ? clampf(v, 0.75f, 2.0f, d.ui_scale) : d.ui_scale;
  s->mouse_sens = number_of(&root, "mouseSens", &v) ? clampf(v, 0.5f, 2.0f, d.mouse_sens) : d.mouse_sens;
  s->invert_orbit = number_of(&root, "invertOrbit", &v) && v > 0.5 ? 1 : 0;
  s->gfx_quality = number_of(&root, "gfxQuality", &v) ? clamp_u32(v, 0, 2, d.gfx_quality) : d.gfx_quality;
  s->visual_style = number_of(&root, "visualStyle", &v) ? clamp_u32(v, 0, 1, 0) : 0;
  s->master_vol = number_of(&root, "masterVol", &v) ? clampf(v, 0, 1, d.master_vol) : d.master_vol;
  s->sfx_vol = number_of(&root, "sfxVol", &v) ? clampf(v, 0, 1, d.sfx_vol) : d.sfx_vol;
  s->amb_vol = number_of(&root, "ambVol", &v) ? clampf(v, 0, 1, d.amb_vol) : d.amb_vol;
  s->colorblind = number_of(&root, "colorblind", &v) && v > 0.5 ? 1 : 0;
  // Any whole number of minutes is kept; negative, huge or NaN values are brought into range.
  s->autosave_minutes = number_of(&root, "autosaveMin", &v) ? clamp_u32(v, 0, 0xFFFFFFFFu, d.autosave_minutes) : d.autosave_minutes;
  s->tutorial_done = number_of(&root, "tutorialDone", &v) && v > 0.5 ? 1 : 0;
  if (const TtJsonValue* a = array_of(&root, "bookmarks"))
    for (u32 i = 0; i < 9 && i < a->count; ++i) {
      const TtJsonValue* b = &a->items[i];  // a non-object gives every member its missing value
      TtCameraBookmark* m = &s->bookmarks[i];
      m->valid = number_of(b, "v", &v) && v > 0.5 ? 1 : 0;
      // A missing or NaN value gets a usable view: yaw 0, pitch 0.78 and distance 1.72.
      m->yaw = number_of(b, "yaw", &v) && v == v ? (f32)v : 0.0f;
      m->pitch = number_of(b, "pitch", &v) && v == v ? (f32)v : 0.78f;
      m->distance = number_of(b, "dist", &v) && v == v ? (f32)v : 1.72f;
      m->top_down = number_of(b, "td", &v) && v > 0.5 ? 1 : 0;
      // The focus needs at least three entries; with fewer, the one already in s stays.
      if (const TtJsonValue* f = array_of(b, "f"); f && f->count > 2)
        for (u32 k = 0; k < 3; ++k) m->focus[k] = f->items[k].kind == TT_JSON_NUMBER ? (f32)f->items[k].number : 0.0f;
    }
  return true;
}

// ---- the classic games' progress --------------------------------------------------------------------

namespace {

// One direction of the board: a shift by `S` squares toward higher squares (`Up`) or lower ones,
// with the discs that would wrap from one edge column to the other masked off beforehand (only the
// discs that may lie on a run in that direction are kept: the inner six columns for the horizontal
// and diagonal steps, the whole board for the vertical ones).
template <u32 S, bool Up>
inline u64 step(u64 b) {
  // Bits pushed past either end of the 64 fall away, so steps off the top or bottom of the board
  // need no mask.
  return Up ? b << S : b >> S;
}

// The opponent discs that can lie inside a run along a step of S squares.
template <u32 S>
inline u64 runnable(u64 opponent) {
  // Squares 7 and 8 are neighbours as bits but lie at opposite ends of two rows. With the edge
  // columns removed, a run going up from square 6 stops at 7 and does not continue in the next
  // row.
  return S == 8 ? opponent : opponent & 0x7E7E7E7E7E7E7E7Eull;
}

// The empty squares one step beyond a run of the opponent's discs that starts next to one of own:
// the run grows by one disc, then by two at a time (a run holds at most six discs).
template <u32 S, bool Up>
inline u64 moves_along(u64 own, u64 opponent) {
  const u64 o = runnable<S>(opponent);
  u64 run = step<S, Up>(own) & o;
  run |= step<S, Up>(run) & o;
  // A disc whose predecessor in this direction is also the opponent's. A jump of two squares may
  // land only on these, or it could skip a gap. The run thus grows to at most 2, 4 and then 6
  // discs.
  const u64 pairs = o & step<S, Up>(o);
  run |= step<2 * S, Up>(run) & pairs;
  run |= step<2 * S, Up>(run) & pairs;
  // Example upward with S = 1, own on 0 and opponents on 1, 2 and 3: the run becomes {1}, {1, 2},
  // then {1, 2, 3}, and the step gives {2, 3, 4}. The occupied 2 and 3 are removed by
  // tt_reversi_moves, leaving 4 as the move.
  return step<S, Up>(run);
}

// The opponent discs from `move` along one direction that end on a disc of own (else none).
template <u32 S, bool Up>
inline u64 flips_along(u64 own, u64 opponent, u64 move) {
  const u64 o = runnable<S>(opponent);
  // One disc here and one more on each line below, six in all: a line of eight squares has at most
  // six between its two ends.
  u64 run = step<S, Up>(move) & o;
  run |= step<S, Up>(run) & o;
  run |= step<S, Up>(run) & o;
  run |= step<S, Up>(run) & o;
  run |= step<S, Up>(run) & o;
  run |= step<S, Up>(run) & o;
  // Inside the run lie opponent discs, so the step can meet a disc of own just past its end. With
  // the move on 4, opponents on 3, 2 and 1 and own on 0, the downward run {3, 2, 1} steps to {2,
  // 1, 0}, meets 0 and is returned.
  return step<S, Up>(run) & own ? run : 0;
}

}  // namespace

u64 tt_reversi_moves(u64 own, u64 opponent) {
  // A step of 1 runs along a row, 8 along a column, and 9 and 7 along the two diagonals, each in
  // both senses.
  const u64 moves = moves_along<1, true>(own, opponent) | moves_along<1, false>(own, opponent) |
                    moves_along<8, true>(own, opponent) | moves_along<8, false>(own, opponent) |
                    moves_along<9, true>(own, opponent) | moves_along<9, false>(own, opponent) |
                    moves_along<7, true>(own, opponent) | moves_along<7, false>(own, opponent);
  return moves & ~(own | opponent);
}

u64 tt_reversi_flips(u64 own, u64 opponent, u64 move) {
  // The move must be a single empty square. Since 0 is also the answer for a move that turns
  // nothing, a non-zero result doubles as the test for a legal move, which reversi_read relies on.
  if (__builtin_popcountll(move) != 1 || (move & (own | opponent))) return 0;
  return flips_along<1, true>(own, opponent, move) | flips_along<1, false>(own, opponent, move) |
         flips_along<8, true>(own, opponent, move) | flips_along<8, false>(own, opponent, move) |
         flips_along<9, true>(own, opponent, move) | flips_along<9, false>(own, opponent, move) |
         flips_along<7, true>(own, opponent, move) | flips_along<7, false>(own, opponent, move);
}

// The "pyramid" object: nothing happens without one or with a zero seed (the progress kept stays);
// "removed" counts only as an array of exactly four groups.
void tt_pyramid_read(TtSettings* s, const TtJsonValue* object) {
  if (!object || object->kind != TT_JSON_OBJECT) return;
  f64 v;
  const u32 seed = number_of(object, "seed", &v) ? game_number(v, 0, TT_PYRAMID_SEED_MAX, 0) : 0;
  if (!seed) return;
  // Cleared only after the seed has proved usable, so a bad object cannot wipe the progress.
  // Members missing from a good object are then 0.
  memset(&s->pyramid, 0, sizeof(s->pyramid));
  s->pyramid.seed = seed;
  s->pyramid.drawn = number_of(object, "drawn", &v) ? game_number(v, 0, TT_PYRAMID_STOCK, 0) : 0;
  s->pyramid.selected = number_of(object, "selected", &v) ? game_number(v, 0, TT_PYRAMID_CARDS, 0) : 0;
  const TtJsonValue* a = array_of(object, "removed");
  // Each group is limited to its low thirteen bits; 8192 or more becomes 8191, which is all
  // thirteen set.
  if (a && a->count == 4)
    for (u32 i = 0; i < 4; ++i)
      if (a->items[i].kind == TT_JSON_NUMBER || a->items[i].kind == TT_JSON_BOOL)
        s->pyramid.removed[i] = game_number(a->items[i].number, 0, 0x1FFF, 0);
}

void tt_pyramid_write(StringBuilder* sb, const TtSettings* s) {
  // A zero seed means no game. The reader ignores such an object, so none is written.
  if (!s->pyramid.seed) return;
  write_uint(sb, ",\"pyramid\":{\"seed\":", s->pyramid.seed);
  write_uint(sb, ",\"drawn\":", s->pyramid.drawn);
  write_uint(sb, ",\"selected\":", s->pyramid.selected);
  sb_append_cstr(sb, ",\"removed\":[");
  for (u32 i = 0; i < 4; ++i) {
    if (i) sb_append_char(sb, ',');
    sb_append_u32(sb, s->pyramid.removed[i]);
  }
  sb_append_cstr(sb, "]}");
}

// ---- applying the settings each frame ---------------------------------------------------------------

f32 tt_settings_apply(EcsWorld* world, EcsQuery* pieces, const InputSnapshot* input, bool text_input_active,
                      bool pointer_over_ui, f32 dt, const char* saves_dir) {
  TtSettings* s = tt_settings(world);
  // The graphics quality goes to the world's renderer (fixed, at the chosen preset) when it changes.
  if (RendererState* renderer = ecs_renderer_get(world)) {
    // The flag is needed beside the comparison: after the defaults applied_quality is 0, and a
    // stored quality of 0 would otherwise look as if the renderer already had it.
    if (!s->quality_applied || s->gfx_quality != s->applied_quality) {
      s->quality_applied = 1;
      s->applied_quality = s->gfx_quality;
      renderer_set_quality_mode(renderer, 1);
      renderer_set_quality_preset(renderer, s->gfx_quality <= 1 ? (i32)s->gfx_quality : 2);
      // The room's lighting follows: lit above Low, with a little extra bloom.
      const bool above_low = s->gfx_quality > 0;
      if (const TableStyle* style = tt_table_style_find(world))
        tt_lighting_apply(renderer, style, above_low ? 1u : 0u, 0.0f, 1.0f, above_low ? 0.25f : 0.0f);
    }
  }
  // Master volume, one value in the settings and the table audio.
  if (TableAudioState* audio = tt_table_audio_state_find(world)) {
    // The volume can be changed on either side, and applied_master_vol holds the value both last
    // agreed on. A change in the settings is looked at first and goes to the audio. Otherwise a
    // change in the audio comes back and asks for a save: with 0.8 agreed, an audio volume of 0.3
    // makes all three 0.3. If both changed, the settings win.
    if (s->applied_master_vol < 0 || fabsf(s->master_vol - s->applied_master_vol) > 0.0001f) {
      f32 v = clampf(s->master_vol, 0, 1, 0.8f);
      audio->master_volume = v;
      s->applied_master_vol = v;
    } else if (fabsf(audio->master_volume - s->applied_master_vol) > 0.0001f) {
      f32 v = clampf(audio->master_volume, 0, 1, 0.8f);
      s->save_requested = 1;
      s->master_vol = s->applied_master_vol = v;
    }
  }
  // The auto-save timer.
  tt_autosave_tick(world, pieces, dt, saves_dir);
  // Fetched again because tt_autosave_tick was given the world; the rest does not rely on the
  // pointer from before that call.
  s = tt_settings(world);
  TableCamera* cam = tt_table_camera(world);
  // False while text is being typed, so digits and Z in a text field do not move the camera.
  bool keys = input && !text_input_active;
  // Camera bookmarks.
  if (keys) {
    bool ctrl = input->keys[QX_KEY_LEFT_CONTROL].down || input->keys[QX_KEY_RIGHT_CONTROL].down;
    for (u32 d = 1; d <= 9; ++d) {
      if (!input->keys[QX_KEY_0 + d].pressed) continue;
      TtCameraBookmark* b = &s->bookmarks[d - 1];
      char text[64];
      if (ctrl) {
        b->valid = 1;
        // The current values are stored, not the goals, so a bookmark taken during a camera move
        // keeps the view of that moment.
        b->focus[0] = cam->focus.x;
        b->focus[1] = cam->focus.y;
        b->focus[2] = cam->focus.z;
        b->yaw = cam->yaw;
        b->pitch = cam->pitch;
        b->distance = cam->distance;
        b->top_down = cam->top_down;
        s->save_requested = 1;
        format_textf(text, sizeof(text), "Saved camera bookmark %", d);
        tt_hud_toast(world, text);
      } else if (b->valid) {
        // Value and goal are set together; with the value alone, the old goal would remain and
        // could draw the camera away again.
        cam->focus = cam->focus_goal = v3{b->focus[0], b->focus[1], b->focus[2]};
        cam->yaw = cam->yaw_goal = b->yaw;
        cam->pitch = cam->pitch_goal = b->pitch;
        cam->distance = cam->distance_goal = b->distance;
        cam->top_down = b->top_down;
        format_textf(text, sizeof(text), "Camera bookmark %", d);
        tt_hud_toast(world, text);
      }
    }
  }
  const TableGrab* grab = tt_table_grab(world);
  u64 piece_cid = tt_table_piece_id(world);
  u64 wt_id = ecs_component_register(world, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
  // Double-click focus on a piece.
  const TableClock* clock = tt_table_clock_find(world);
  // Without a clock both click times are 0, the gap is never above 0.02, and no click counts as a
  // double one.
  f32 now = clock ? clock->elapsed : 0;
  if (input && !pointer_over_ui && input->keys[QX_KEY_MOUSE_LEFT].pressed && grab->hover &&
      ecs_is_alive(world, grab->hover)) {
    f32 since = now - s->focus_click_time;
    const TablePiece* p = (const TablePiece*)ecs_get(world, grab->hover, piece_cid);
    const WorldTransform* t = (const WorldTransform*)ecs_get(world, grab->hover, wt_id);
    // A click that does not complete a pair becomes the first click of a new one. On the same
    // piece, 10.0 and 10.2 seconds focus it, while 10.0 and 10.4 start over. The negated test also
    // refuses a gap that is zero or negative.
    if (grab->hover != s->focus_click_piece || !(since > 0.02f) || since >= 0.36f || !p || !t) {
      s->focus_click_piece = grab->hover;
      s->focus_click_time = now;
    } else {
      cam->focus = cam->focus_goal = v3{t->position.x, 0, t->position.z};
      cam->top_down = 0;
      f32 pitch = cam->pitch < 0.55f ? 0.55f : cam->pitch > 0.92f ? 0.92f : cam->pitch;
      cam->pitch = cam->pitch_goal = pitch;
      // The distance follows the size of the piece within 0.34 to 0.68: a radius of 0.05 gives
      // 0.425, 0.03 is raised to 0.34 and 0.1 is lowered to 0.68.
      f32 dist = 8.5f * p->grab_radius;
      cam->distance = cam->distance_goal = dist < 0.34f ? 0.34f : dist > 0.68f ? 0.68f : dist;
      char text[64];
      format_textf(text, sizeof(text), "Focused on %", p->label.value);
      tt_hud_toast(world, text);
      // Forgets the piece, so a quick third click starts a new pair instead of focusing again.
      s->focus_click_piece = 0;
    }
  }
  // Peek zoom: Z held, or Alt over a piece that is no card, deck or die.
  bool want = false;
  if (keys) {
    want = input->keys[QX_KEY_A + 25].down != 0;
    bool alt = input->keys[QX_KEY_LEFT_ALT].down || input->keys[QX_KEY_RIGHT_ALT].down;
    if (!want && alt && !pointer_over_ui) {
      // A held piece goes before the one under the pointer. Where there is neither, Alt peeks as
      // well.
      u64 target = grab->held ? grab->held : grab->hover;
      const TablePiece* p = target ? (const TablePiece*)ecs_get(world, target, piece_cid) : nullptr;
      want = !p || p->kind > PIECE_KIND_DIE;
    }
  }
  // Runs on the frame the peek begins. Saving on later frames would overwrite the player's focus
  // with that of the peek, and the way back would be lost.
  if (want && !s->peek_active) {
    s->peek_saved_focus[0] = cam->focus.x;
    s->peek_saved_focus[1] = cam->focus.y;
    s->peek_saved_focus[2] = cam->focus.z;
    s->peek_focus_saved = 1;
    const WorldTransform* t =
        grab->hover && ecs_is_alive(world, grab->hover) ? (const WorldTransform*)ecs_get(world, grab->hover, wt_id) : nullptr;
    // With no live piece under the pointer the peek looks at the grab's drag point.
    v3 at = t ? t->position : grab->drag_point;
    cam->focus = cam->focus_goal = v3{at.x, 0, at.z};
  } else if (!want && s->peek_active && s->peek_focus_saved) {
    cam->focus = cam->focus_goal = v3{s->peek_saved_focus[0], s->peek_saved_focus[1], s->peek_saved_focus[2]};
    s->peek_focus_saved = 0;
  }
  s->peek_active = want ? 1 : 0;
  f32 target = want ? 1.0f : 0.0f;
  if (s->reduced_motion)
    s->peek_blend = target;
  else
    s->peek_blend += (target - s->peek_blend) * (1.0f - expf(-14.0f * dt));
  // 42 at rest and 18 at full peek; halfway through the blend it is 30.
  return 42.0f - 24.0f * s->peek_blend;
}

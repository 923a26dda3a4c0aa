// The table tools' block of the table document: "drawings", "rulesNote", "clock" and "scores",
// the last members of the document's root object. A document without them keeps what the tools hold.
#include "tabletop/tabletop.h"
#include "tabletop/tt_table_tools.h"

#include "os/core/os_thread_context.h"

#include <math.h>
#include <string.h>

namespace {

// tt_tools_write_json appends the tools' members to a root object that is already open, hence the
// leading comma, and leaves the closing brace to its caller. tt_tools_read_json takes them back
// from the parsed tree, each on its own, so a member that is absent or of the wrong kind leaves
// its part of TtToolsState as it was. Inside an accepted member, unusable values fall back to
// defaults, and others are wrapped or clamped into range.
const char* const kCounterNames[4] = {"South", "West", "North", "East"};

// A member as a number the block's way (numbers and booleans, through single precision).
bool member_number(const TtJsonValue* node, const char* key, f64* out) {
  const TtJsonValue* v = tt_json_find(node, key);
  // On false, out is left untouched, so callers must supply their own default.
  if (!v || (v->kind != TT_JSON_NUMBER && v->kind != TT_JSON_BOOL)) return false;
  *out = (f64)(f32)v->number;
  return true;
}

// A point coordinate: a number beyond single precision reads as 0, so a written document never
// carries "inf".
f32 item_number(const TtJsonValue* v) {
  if (v->kind != TT_JSON_NUMBER && v->kind != TT_JSON_BOOL) return 0.0f;
  f32 x = (f32)v->number;
  return isfinite(x) ? x : 0.0f;
}

f32 clampf(f32 v, f32 lo, f32 hi) {
  // Only NaN differs from itself; both comparisons below would be false for it and let it through.
  if (!(v == v)) return lo;
  return v < lo ? lo : (v > hi ? hi : v);
}

void read_drawings(TtToolsState* t, const TtJsonValue* list) {
  // The list replaces the held strokes, so an empty array clears the drawings.
  t->stroke_count = 0;
  // The limit is on strokes held, not on i, so skipped elements use up no room.
  for (u32 i = 0; i < list->count && t->stroke_count < TT_STROKE_MAX; ++i) {
    const TtJsonValue* e = &list->items[i];
    if (e->kind != TT_JSON_OBJECT) continue;
    const TtJsonValue* p = tt_json_find(e, "p");
    // Fewer than four numbers cannot make two points.
    if (!p || p->kind != TT_JSON_ARRAY || p->count < 4) continue;
    TtStroke s = {};
    f64 v;
    s.id = member_number(e, "id", &v) ? tt_tools_to_u32_wrap(v) : 0;
    s.kind = member_number(e, "k", &v) ? tt_tools_to_u32_wrap(v) : 1;
    // Seat and colour are wrapped, not refused: seat 6 becomes 2 and colour 9 becomes 2.
    s.seat = member_number(e, "s", &v) ? (tt_tools_to_u32_wrap(v) & 3u) : 0;
    s.color = member_number(e, "c", &v) ? tt_tools_to_u32_wrap(v) % 7u : 0;
    // Points are x and y in turn; an odd last number is dropped, so 7 numbers give 3 points.
    s.count = p->count / 2 < TT_STROKE_POINTS ? p->count / 2 : TT_STROKE_POINTS;
    for (u32 k = 0; k < s.count; ++k) {
      s.points[k][0] = item_number(&p->items[2 * k]);
      s.points[k][1] = item_number(&p->items[2 * k + 1]);
    }
    tt_stroke_add(t, &s);
  }
}

void read_clock(TtToolsState* t, const TtJsonValue* clock) {
  f64 v;
  t->clock_mode = member_number(clock, "mode", &v) ? tt_tools_to_u32_wrap(v) % 3u : 0;
  f32 turn = member_number(clock, "turn", &v) ? (f32)v : 60.0f;
  f32 chess = member_number(clock, "chess", &v) ? (f32)v : 300.0f;
  t->clock_turn_limit = clampf(turn, 10.0f, 600.0f);
  // Remaining time is not part of the document, so both clocks restart from their full limits.
  t->clock_turn_left = t->clock_turn_limit;
  t->clock_chess_limit = clampf(chess, 30.0f, 3600.0f);
  for (u32 i = 0; i < 4; ++i) t->clock_chess_left[i] = t->clock_chess_limit;
}

void read_scores(TtToolsState* t, const TtJsonValue* list) {
  t->score_count = list->count < TT_SCORE_MAX ? list->count : TT_SCORE_MAX;
  for (u32 i = 0; i < t->score_count; ++i) {
    const TtJsonValue* e = &list->items[i];
    TtScoreCounter* c = &t->scores[i];
    // An element that is not an object still takes its place, with a default name and value 0, so
    // the counters after it keep their positions.
    const TtJsonValue* name = e->kind == TT_JSON_OBJECT ? tt_json_find(e, "name") : nullptr;
    if (name && name->kind == TT_JSON_STRING) string32_set(&c->name, name->string);
    else string32_set(&c->name, i < 4 ? kCounterNames[i] : "Counter");
    f64 v;
    c->value = e->kind == TT_JSON_OBJECT && member_number(e, "value", &v) ? tt_tools_to_i32(v) : 0;
  }
}

}  // namespace

void tt_tools_write_json(StringBuilder* sb, EcsWorld* world) {
  TtToolsState* t = tt_tools_state(world);
  if (!t) return;
  sb_append_cstr(sb, ",\"drawings\":[");
  for (u32 i = 0; i < t->stroke_count; ++i) {
    const TtStroke* s = &t->strokes[i];
    if (i) sb_append_char(sb, ',');
    sb_append_cstr(sb, "{\"id\":");
    sb_append_u32(sb, s->id);
    sb_append_cstr(sb, ",\"k\":");
    sb_append_u32(sb, s->kind);
    sb_append_cstr(sb, ",\"s\":");
    sb_append_u32(sb, s->seat);
    sb_append_cstr(sb, ",\"c\":");
    sb_append_u32(sb, s->color);
    sb_append_cstr(sb, ",\"p\":[");
    // The cap keeps the loop inside the points array whatever count says.
    u32 n = s->count < TT_STROKE_POINTS ? s->count : TT_STROKE_POINTS;
    for (u32 k = 0; k < n; ++k) {
      if (k) sb_append_char(sb, ',');
      tt_json_write_fixed(sb, s->points[k][0], 4);
      sb_append_char(sb, ',');
      tt_json_write_fixed(sb, s->points[k][1], 4);
    }
    sb_append_cstr(sb, "]}");
  }
  sb_append_cstr(sb, "],\"rulesNote\":");
  // The joined note is needed only until it has been written out, so it lives in scratch memory.
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  String rules = tt_note_lines_join(t->rules_note, &alloc);
  tt_json_write_string(sb, rules.value);
  temp_scope_end(&scope);
  sb_append_cstr(sb, ",\"clock\":{\"mode\":");
  sb_append_u32(sb, t->clock_mode);
  sb_append_cstr(sb, ",\"turn\":");
  // Whole seconds are kept, so 90.5 is written as 90. Negative limits and NaN become 0 before the
  // cast, which is undefined for them; read_clock then raises a 0 to its minimum of 10.
  sb_append_u32(sb, t->clock_turn_limit > 0.0f ? (u32)t->clock_turn_limit : 0u);
  sb_append_cstr(sb, ",\"chess\":");
  sb_append_u32(sb, t->clock_chess_limit > 0.0f ? (u32)t->clock_chess_limit : 0u);
  sb_append_cstr(sb, "},\"scores\":[");
  for (u32 i = 0; i < t->score_count && i < TT_SCORE_MAX; ++i) {
    if (i) sb_append_char(sb, ',');
    sb_append_cstr(sb, "{\"name\":");
    tt_json_write_string(sb, t->scores[i].name.value);
    sb_append_cstr(sb, ",\"value\":");
    i32 value = t->scores[i].value;
    if (value < 0) {
      sb_append_char(sb, '-');
      // Negating in unsigned arithmetic also covers the lowest value: -2147483648 gives
      // 2147483648, where a signed negation would overflow.
      sb_append_u32(sb, 0u - (u32)value);
    } else {
      sb_append_u32(sb, (u32)value);
    }
    sb_append_char(sb, '}');
  }
  sb_append_char(sb, ']');
}

void tt_tools_read_json(EcsWorld* world, const TtJsonValue* root) {
  TtToolsState* t = tt_tools_state(world);
  if (!t || !root || root->kind != TT_JSON_OBJECT) return;
  const TtJsonValue* drawings = tt_json_find(root, "drawings");
  if (drawings && drawings->kind == TT_JSON_ARRAY) read_drawings(t, drawings);
  const TtJsonValue* rules = tt_json_find(root, "rulesNote");
  if (rules && rules->kind == TT_JSON_STRING) tt_note_lines_split(t->rules_note, rules->string);
  const TtJsonValue* clock = tt_json_find(root, "clock");
  if (clock && clock->kind == TT_JSON_OBJECT) read_clock(t, clock);
  const TtJsonValue* scores = tt_json_find(root, "scores");
  // Unlike an empty drawings array, an empty scores array keeps the counters already held.
  if (scores && scores->kind == TT_JSON_ARRAY && scores->count > 0) read_scores(t, scores);
}

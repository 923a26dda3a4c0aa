// The table tools' record and start-up, the notes' lines, the stroke store, pings and their drawing.
#include "tabletop/tt_table_tools.h"

#include "os/core/os_thread_context.h"
#include "os/system/os_files.h"
#include "tabletop/tabletop.h"

#include <math.h>
#include <smmintrin.h>
#include <string.h>

namespace {

// The line breaks here are what tt_note_lines_split cuts at during start-up, so this text becomes
// a note of three lines, each under the 120-character limit.
const char kDefaultRules[] =
    "Table Rules (shared & saved with table)\n- Take turns in clockwise seat order.\n- Use Draw & Ping (P) to mark moves.";
// Starting names for the first four score counters, matched by index in tt_tools_init.
const char* const kSeatNames[4] = {"South", "West", "North", "East"};
const char* const kDefaultOptions[4] = {"Attack", "Defend", "Trade", "Explore"};

const f32 kPingLife = 2.6f;
const f32 kPi = 3.1415927f;

// The world's record with the world it was found in (looked up again when the world changes).
struct ToolsCache {
  const EcsWorld* world;
  // The resource version at the last lookup. A null result is cached as well, so on the same world
  // a record bound later is noticed only because this number no longer matches.
  u64 version;
  TtToolsState* tools;
};
ToolsCache g_cache;

// Allocates 16-byte aligned blocks. tt_tools_init fills in only some of the fields, so counts,
// flags and ping slots rely on these blocks starting out zeroed.
void* take(Arena* arena, u64 size) { return arena_alloc(arena, size, 16, 1); }

v3 point3(const TtStroke* s, u32 i, f32 y) { return v3{s->points[i][0], y, s->points[i][1]}; }

// The unit circle's points of each ring, at the angles the gizmo circle uses.
void make_rings(TtToolsState* t) {
  // This order fixes the offsets the drawing code uses: the ping ring starts at 0, the ripple at
  // TT_RING_PING (32), the circle at TT_RING_PING + TT_RING_RIPPLE (60). Reordering it means
  // changing those offsets too.
  const u32 sizes[3] = {TT_RING_PING, TT_RING_RIPPLE, TT_RING_CIRCLE};
  f32(*unit)[2] = t->ring_unit;
  for (u32 r = 0; r < 3; ++r) {
    const u32 n = sizes[r];
    for (u32 i = 0; i < n; ++i) {
      // Step i of n is the fraction i / n of a full turn: i = 8 of 32 gives half of pi, the point
      // (0, 1).
      const f32 a = (f32)i * 2.0f / (f32)n * kPi;
      unit[i][0] = cosf(a), unit[i][1] = sinf(a);
    }
    unit += n;
  }
}

// A closed ring of n segments lying flat on the table (the plane y = c.y) around c, from the
// ring's unit points: the same points as a gizmo circle turned a quarter about x, without a
// rotation and two trigonometric calls per point.
void flat_ring(GizmoSystem* gz, const f32 (*unit)[2], u32 n, v3 c, f32 radius, v4 color, f32 width, u32 layer) {
  // Sized for the largest ring, so n must not exceed TT_RING_CIRCLE.
  v3 pts[TT_RING_CIRCLE];
  for (u32 i = 0; i < n; ++i) pts[i] = v3{c.x + radius * unit[i][0], c.y, c.z + radius * unit[i][1]};
  gizmos_polyline(gz, pts, n, 1, color, width, layer);
}

}  // namespace

TtToolsState* tt_tools_state(EcsWorld* world) {
  if (!world) return nullptr;
  u64 version = ecs_resource_version(world);
  if (g_cache.world == world && g_cache.version == version) return g_cache.tools;
  // Index 0 stands for "not found", so it is never passed on to ecs_resource_get.
  u32 index = ecs_resource_find(world, "TtToolsState");
  TtToolsState* tools = index ? (TtToolsState*)ecs_resource_get(world, index) : nullptr;
  g_cache = ToolsCache{world, version, tools};
  return tools;
}

// Everything the tools own, the record included, is placed in one arena, which is why
// tt_tools_release frees it all with a single destroy. When a record already exists it is returned
// untouched and notes_dir is ignored.
TtToolsState* tt_tools_init(EcsWorld* world, const char* notes_dir) {
  TtToolsState* existing = tt_tools_state(world);
  if (existing) return existing;
  Arena* arena = arena_create_loc(MB(1), KB(64), __FILE__, __LINE__);
  arena_set_name(arena, "tools: table tools");
  TtToolsState* t = (TtToolsState*)take(arena, sizeof(TtToolsState));
  t->arena = arena;
  arena_allocator(&t->allocator, arena);
  t->strokes = (TtStroke*)take(arena, sizeof(TtStroke) * TT_STROKE_MAX);
  t->pings = (TtPing*)take(arena, sizeof(TtPing) * TT_PING_MAX);
  t->chat_lines = (TtChatLine*)take(arena, sizeof(TtChatLine) * TT_CHAT_LINES);
  t->rules_note = (TtNoteLines*)take(arena, sizeof(TtNoteLines));
  t->seat_notes = (TtNoteLines*)take(arena, sizeof(TtNoteLines) * 4);

  // Ids start at 1 because 0 marks a stroke that has not been numbered yet.
  t->next_stroke_id = 1;
  t->clock_turn_limit = 60.0f;
  t->clock_chess_limit = 300.0f;
  // The remaining times start equal to the limits set just above; change both together.
  t->clock_turn_left = 60.0f;
  for (u32 i = 0; i < 4; ++i) t->clock_chess_left[i] = 300.0f;
  ui_text_field_init(&t->chat_field, &t->allocator, 128);
  ui_text_field_init(&t->note_field, &t->allocator, 128);
  t->score_count = 4;
  for (u32 i = 0; i < 4; ++i) string32_set(&t->scores[i].name, kSeatNames[i]);
  ui_text_field_init(&t->score_field, &t->allocator, 32);
  t->picker_option_count = 4;
  for (u32 i = 0; i < 4; ++i) string32_set(&t->picker_options[i], kDefaultOptions[i]);
  ui_text_field_init(&t->picker_field, &t->allocator, 32);
  tt_note_lines_split(t->rules_note, kDefaultRules);
  make_rings(t);

  // Copied only when the path and its terminator fit: up to 511 characters for the 512-byte field.
  if (notes_dir && strlen(notes_dir) < sizeof(t->notes_dir)) memcpy(t->notes_dir, notes_dir, strlen(notes_dir) + 1);
  if (notes_dir && notes_dir[0]) {
    Arena* temp = tctx_scratch_arena(nullptr);
    for (u32 seat = 0; seat < 4; ++seat) {
      // One scope per seat, so the file and its terminated copy are given back before the next
      // seat's file is read.
      TempScope scope;
      temp_scope_begin(&scope, temp);
      Allocator alloc;
      arena_allocator(&alloc, temp);
      char path[640];
      format_textf(path, sizeof(path), "%/notes_seat_%.txt", notes_dir, seat);
      ByteBuffer file = os_read_file(path, &alloc);
      if (file.data && file.size) {
        // One byte more than the file, for the NUL the splitter stops at; the file's bytes carry
        // no terminator of their own.
        char* text = (char*)arena_alloc(temp, file.size + 1, 1, 0);
        memcpy(text, file.data, file.size);
        text[file.size] = 0;
        tt_note_lines_split(&t->seat_notes[seat], text);
      }
      temp_scope_end(&scope);
    }
  }

  // Bound last, so a lookup through the world cannot find a half-filled record.
  u32 index = ecs_resource_declare(world, "TtToolsState");
  ecs_resource_set(world, index, t);
  return t;
}

// The order matters: the record lives inside the arena it names, so it is unbound and dropped from
// the cache first. Destroying the arena earlier would leave both pointing at freed memory.
void tt_tools_release(EcsWorld* world) {
  TtToolsState* t = tt_tools_state(world);
  if (!t) return;
  ecs_resource_set(world, ecs_resource_find(world, "TtToolsState"), nullptr);
  g_cache = ToolsCache{};
  arena_destroy(t->arena);
}

// ---- notes ------------------------------------------------------------------------------------------

void tt_note_lines_split(TtNoteLines* note, const char* text) {
  // Emptied before the null check, so null or empty text leaves a note of zero lines.
  note->count = 0;
  if (!text) return;
  const char* p = text;
  while (note->count < TT_NOTE_LINES && *p) {
    const char* start = p;
    while (*p && *p != '\n' && *p != '\r') ++p;
    u32 len = (u32)(p - start);
    // Only the stored copy is shortened. The scan has already passed the whole source line, so the
    // excess is dropped and does not spill into the next line.
    if (len > TT_NOTE_LINE_CHARS) len = TT_NOTE_LINE_CHARS;
    String128Bytes* line = &note->lines[note->count++];
    // Clears what a longer earlier line left behind, so the bytes after the copied text are zero.
    memset(line, 0, sizeof(*line));
    memcpy(line->value, start, len);
    line->len = len;
    // CR is tested before LF so that a CR LF pair counts as one break: "a\r\nb" gives two lines,
    // while "a\n\nb" gives three with an empty one in the middle.
    if (*p == '\r') ++p;
    if (*p == '\n') ++p;
  }
}

String tt_note_lines_join(const TtNoteLines* note, Allocator* allocator) {
  char* buffer = (char*)allocator->alloc(allocator->ctx, TT_NOTE_JOIN_BYTES, 1, 0);
  u32 n = 0;
  for (u32 i = 0; i < note->count && i < TT_NOTE_LINES; ++i) {
    if (i) buffer[n++] = '\n';
    u32 len = note->lines[i].len < 127 ? note->lines[i].len : 127;
    // Keeps a byte for the terminator. Sixteen lines of 127 bytes with 15 separators come to 2047,
    // so with these limits the 2400-byte buffer is not filled.
    if (n + len >= TT_NOTE_JOIN_BYTES) len = TT_NOTE_JOIN_BYTES - 1 - n;
    memcpy(buffer + n, note->lines[i].value, len);
    n += len;
  }
  buffer[n] = 0;
  return String{buffer, n};
}

// ---- numbers from documents and messages ------------------------------------------------------------------

i64 tt_tools_to_i64(f64 v) {
  // NaN is the one value that differs from itself. It must be caught here because it fails both
  // range tests below and the cast would then be undefined.
  if (!(v == v)) return 0;
  // As a double this constant rounds up to 2^63, one past INT64_MAX, so the test needs >= to keep
  // 2^63 itself away from the cast.
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return (i64)v;
}

// Narrowed through the 64-bit result so that the range can be tested on integers: 3e9 becomes
// 3000000000 and then INT32_MAX.
i32 tt_tools_to_i32(f64 v) {
  i64 w = tt_tools_to_i64(v);
  if (w > INT32_MAX) return INT32_MAX;
  if (w < INT32_MIN) return INT32_MIN;
  return (i32)w;
}

// Saturates to 64 bits first and then keeps the low 32: 4294967301 reads 5, and 1e30 reads
// 4294967295.
u32 tt_tools_to_u32_wrap(f64 v) { return (u32)(u64)tt_tools_to_i64(v); }

// The room's seatless flag takes precedence over the viewed seat. Without a turns record the
// answer is seat 0.
u32 tt_tools_own_seat(EcsWorld* world) {
  const TtToolsState* t = tt_tools_state(world);
  if (t && t->room_seatless) return TT_TOOLS_NO_SEAT;
  const TableTurns* turns = tt_table_turns_find(world);
  return turns ? (turns->view_seat & 3u) : 0u;
}

// ---- strokes --------------------------------------------------------------------------------------------

void tt_stroke_add(TtToolsState* t, const TtStroke* stroke) {
  if (stroke->count < 2) return;
  // Guards against the same numbered stroke being stored twice. The incoming seat is masked for
  // the comparison because stored seats already are.
  if (stroke->id) {
    for (u32 i = 0; i < t->stroke_count; ++i)
      if (t->strokes[i].id == stroke->id && t->strokes[i].seat == (stroke->seat & 3u)) return;
  }
  if (t->stroke_count == TT_STROKE_MAX) {
    // The store is kept in order of arrival, so entry 0 is the oldest and the one to drop.
    memmove(&t->strokes[0], &t->strokes[1], sizeof(TtStroke) * (TT_STROKE_MAX - 1));
    t->stroke_count--;
  }
  // Works on a copy, so masking the seat and capping the count do not alter the caller's stroke.
  TtStroke s = *stroke;
  s.seat &= 3u;
  if (s.count > TT_STROKE_POINTS) s.count = TT_STROKE_POINTS;
  if (s.id == 0) {
    s.id = t->next_stroke_id++;
  } else if (s.id >= t->next_stroke_id) {
    // Moves the counter past ids that came from elsewhere: with 5 next, adding id 9 makes 10 next,
    // while adding id 3 leaves it at 5.
    t->next_stroke_id = s.id + 1;
  }
  if (t->next_stroke_id == 0) t->next_stroke_id = 1;  // past 0xFFFFFFFF: 0 means "no id yet"
  t->strokes[t->stroke_count++] = s;
}

bool tt_stroke_remove(TtToolsState* t, u32 seat, u32 id) {
  for (u32 i = 0; i < t->stroke_count; ++i) {
    if (t->strokes[i].id != id || t->strokes[i].seat != (seat & 3u)) continue;
    // Closes the gap by shifting instead of swapping in the last stroke, since both dropping the
    // oldest and finding the newest depend on the order.
    memmove(&t->strokes[i], &t->strokes[i + 1], sizeof(TtStroke) * (t->stroke_count - i - 1));
    t->stroke_count--;
    return true;
  }
  return false;
}

void tt_strokes_clear_seat(TtToolsState* t, i32 seat) {
  if (seat < 0) {
    t->stroke_count = 0;
    return;
  }
  // Compacts in place and keeps the order. The write index never passes the read index, so no
  // stroke is overwritten before it has been looked at.
  u32 kept = 0;
  for (u32 i = 0; i < t->stroke_count; ++i)
    if (t->strokes[i].seat != (u32)seat) t->strokes[kept++] = t->strokes[i];
  t->stroke_count = kept;
}

u32 tt_stroke_hit_test(const TtToolsState* t, f32 x, f32 z, f32 radius, u32* out_seat) {
  // Walks from the newest to the oldest, so where strokes overlap the latest one is found.
  for (u32 k = t->stroke_count; k-- > 0;) {
    const TtStroke* s = &t->strokes[k];
    if (s->count < 2) continue;
    bool hit = false;
    if (s->kind == TT_DRAW_CIRCLE) {
      f32 rx = s->points[1][0] - s->points[0][0], rz = s->points[1][1] - s->points[0][1];
      f32 r = sqrtf(rx * rx + rz * rz);
      f32 dx = x - s->points[0][0], dz = z - s->points[0][1];
      f32 d = sqrtf(dx * dx + dz * dz);
      // Point 0 is the centre and point 1 lies on the rim. Either the outline or the centre counts
      // as a hit, the rest of the inside does not: with r = 0.3 and radius 0.02, distances 0.29
      // and 0.01 hit and 0.15 misses.
      hit = fabsf(d - r) <= radius || d <= radius;
    } else {
      u32 n = s->count < TT_STROKE_POINTS ? s->count : TT_STROKE_POINTS;
      for (u32 i = 0; i + 1 < n && !hit; ++i) {
        f32 ax = s->points[i][0], az = s->points[i][1];
        f32 bx = s->points[i + 1][0] - ax, bz = s->points[i + 1][1] - az;
        f32 len2 = bx * bx + bz * bz;
        f32 u = 0.0f;
        // A segment of almost no length keeps u = 0 and is tested as its start point, which avoids
        // dividing by a value near zero.
        if (len2 > 1e-8f) {
          u = ((x - ax) * bx + (z - az) * bz) / len2;
          // Limits the projection to the segment: for (0, 0) to (2, 0) and a pointer at (3, 0), u
          // = 1.5 becomes 1 and the distance is taken from the end point.
          u = u < 0.0f ? 0.0f : (u > 1.0f ? 1.0f : u);
        }
        f32 px = ax + bx * u - x, pz = az + bz * u - z;
        hit = px * px + pz * pz <= radius * radius;
      }
    }
    if (hit) {
      if (out_seat) *out_seat = s->seat;
      return s->id;
    }
  }
  return 0;
}

// ---- pings ------------------------------------------------------------------------------------------------

void tt_ping_add(EcsWorld* world, u32 seat, v3 position) {
  TtToolsState* t = tt_tools_state(world);
  if (!t) return;
  TtPing* slot = nullptr;
  for (u32 i = 0; i < TT_PING_MAX && !slot; ++i)
    if (!t->pings[i].active) slot = &t->pings[i];
  if (!slot) {
    // With every slot taken the ping with the greatest age is replaced; on a tie the lower slot
    // goes.
    slot = &t->pings[0];
    for (u32 i = 1; i < TT_PING_MAX; ++i)
      if (t->pings[i].age > slot->age) slot = &t->pings[i];
  }
  // A seat is reduced to its two low bits; "no seat" stays itself.
  if (seat != TT_TOOLS_NO_SEAT) seat &= 3u;
  slot->active = 1;
  slot->seat = seat;
  slot->position = position;
  slot->age = 0.0f;
  slot->life = kPingLife;
  TtAudioRig* rig = tt_audio_rig_of(world);
  if (rig) tt_audio_play_clip(rig, world, 1, 1, position, 0.72f);
  tt_script_push_ping(world, seat, position);
}

// Reports a ping by two routes: the typed queue and a named event whose fields are JSON members
// without the enclosing braces.
void tt_script_push_ping(EcsWorld* world, u32 seat, v3 p) {
  if (seat != TT_TOOLS_NO_SEAT) seat &= 3u;
  tt_script_queue_ping(world, seat, p);
  char fields[128];
  StringBuilder sb;
  sb_init(&sb, fields, sizeof(fields));
  sb_append_cstr(&sb, "\"seat\":");
  sb_append_u32(&sb, seat);
  sb_append_cstr(&sb, ",\"position\":");
  tt_json_write_vec3(&sb, p);
  tt_script_push_event(world, "ping", fields);
}

void tt_script_push_chat(EcsWorld* world, u32 seat, const char* name, const char* text) {
  tt_script_queue_chat(world, seat & 3u, name, text);
  // Built in scratch memory because escaping can make the name and text longer than their source.
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  StringBuilder sb;
  sb_create(&sb, 512, &alloc);
  sb_append_cstr(&sb, "\"seat\":");
  sb_append_u32(&sb, seat & 3u);
  sb_append_cstr(&sb, ",\"name\":");
  tt_json_write_string(&sb, name);
  sb_append_cstr(&sb, ",\"text\":");
  tt_json_write_string(&sb, text);
  // The event holds 127 bytes of fields: a long line is cut, never split inside an escape.
  if (sb.length > 127) {
    // Rebuilt with an empty text instead of cutting the buffer, so the members stay well formed.
    // If the name alone still exceeds the limit, the event goes out with no fields.
    sb.length = 0;
    sb_append_cstr(&sb, "\"seat\":");
    sb_append_u32(&sb, seat & 3u);
    sb_append_cstr(&sb, ",\"name\":");
    tt_json_write_string(&sb, name);
    sb_append_cstr(&sb, ",\"text\":\"\"");
  }
  // Pushed before the scope ends, because sb.data lives in the scratch memory that the scope gives
  // back.
  tt_script_push_event(world, "chat", sb.length <= 127 ? sb.data : "");
  temp_scope_end(&scope);
}

// ---- drawing ---------------------------------------------------------------------------------------------

v4 tt_draw_ink_color(EcsWorld* world, u32 ink) {
  switch (ink) {
    case 4: return v4{0.96f, 0.97f, 1.0f, 0.96f};
    case 5: return v4{0.98f, 0.78f, 0.22f, 0.96f};
    case 6: return v4{0.12f, 0.14f, 0.18f, 0.96f};
    default: break;
  }
  // Inks outside 4 to 6 take a seat's colour from their two low bits, so 0 to 3 map directly.
  v3 c = tt_seat_color(world, ink & 3u);
  return v4{c.x, c.y, c.z, 0.96f};
}

namespace {

// One stroke as gizmo lines in its ink (`inks` holds the seven), the rings from the tools' unit
// points.
void stroke_render(GizmoSystem* gz, const v4 inks[7], const TtToolsState* t, const TtStroke* s) {
  // Slightly below the 0.012 used for pings, so a ping lies above the strokes.
  const f32 y = 0.0112f, width = 3.2f;
  u32 n = s->count < TT_STROKE_POINTS ? s->count : TT_STROKE_POINTS;
  if (n < 2) return;
  // Colours 0 to 6 index the table directly; anything larger falls back to a seat ink, so 9 uses
  // ink 1.
  const v4 ink = inks[s->color < 7 ? s->color : s->color & 3u];
  if (s->kind == TT_DRAW_CIRCLE) {
    f32 dx = s->points[1][0] - s->points[0][0], dz = s->points[1][1] - s->points[0][1];
    f32 r = sqrtf(dx * dx + dz * dz);
    // A radius below 0.01 is drawn as 0.01, so a circle that has barely been dragged can still be
    // seen.
    flat_ring(gz, t->ring_unit + TT_RING_PING + TT_RING_RIPPLE, TT_RING_CIRCLE, point3(s, 0, y), r < 0.01f ? 0.01f : r,
              ink, width, GIZMO_LAYER_SCENE);
    return;
  }
  if (s->kind == TT_DRAW_LINE || s->kind == TT_DRAW_ARROW) {
    v3 a = point3(s, 0, y), b = point3(s, 1, y);
    gizmos_line(gz, a, b, ink, width, GIZMO_LAYER_SCENE);
    // Points from the tip b back towards the tail a, the direction in which the head's two lines
    // run.
    f32 bx = a.x - b.x, bz = a.z - b.z;
    f32 len = sqrtf(bx * bx + bz * bz);
    // Besides skipping heads on very short arrows, the length test keeps the divisions below away
    // from zero.
    if (s->kind == TT_DRAW_ARROW && len > 0.015f) {
      bx /= len;
      bz /= len;
      f32 nx = -bz, nz = bx;
      // The head is 35% of the shaft, capped at 0.048: a length of 0.1 gives 0.035, and a length
      // of 0.2 would give 0.07 and gets 0.048.
      f32 head = 0.35f * len < 0.048f ? 0.35f * len : 0.048f;
      // Each side line goes 0.85 back along the shaft and 0.45 to one side; h2 mirrors h1 by the
      // sign of the normal.
      v3 h1 = {b.x + head * (0.85f * bx + 0.45f * nx), y, b.z + head * (0.85f * bz + 0.45f * nz)};
      v3 h2 = {b.x + head * (0.85f * bx - 0.45f * nx), y, b.z + head * (0.85f * bz - 0.45f * nz)};
      gizmos_line(gz, b, h1, ink, width, GIZMO_LAYER_SCENE);
      gizmos_line(gz, b, h2, ink, width, GIZMO_LAYER_SCENE);
    }
    return;
  }
  // A pen's points at the stroke height, four at a time: two loads of (x, z) pairs give three
  // stores of (x, y, z) triples.
  alignas(16) f32 pts[TT_STROKE_POINTS][3];
  const __m128 yy = _mm_set1_ps(y);
  // Shared by both loops, so the scalar one finishes what is left: with n = 10 the first handles
  // points 0 to 7 and the second 8 and 9.
  u32 i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 p01 = _mm_loadu_ps(s->points[i]), p23 = _mm_loadu_ps(s->points[i + 2]);  // x0 z0 x1 z1, x2 z2 x3 z3
    const __m128 a = _mm_blend_ps(_mm_shuffle_ps(p01, p01, _MM_SHUFFLE(2, 1, 0, 0)), yy, 0x2);  // x0 y z0 x1
    const __m128 b = _mm_blend_ps(_mm_shuffle_ps(p01, p23, _MM_SHUFFLE(0, 0, 3, 3)), yy, 0x9);  // y z1 x2 y
    const __m128 c = _mm_blend_ps(_mm_shuffle_ps(p23, p23, _MM_SHUFFLE(3, 3, 2, 1)), yy, 0x4);  // z2 x3 y z3
    // The aligned stores hold because pts is 16-byte aligned and four points take 48 bytes, so
    // pts[i] is on a 16-byte boundary whenever i is a multiple of 4.
    _mm_store_ps(pts[i], a);
    _mm_store_ps(pts[i] + 4, b);
    _mm_store_ps(pts[i] + 8, c);
  }
  for (; i < n; ++i) pts[i][0] = s->points[i][0], pts[i][1] = y, pts[i][2] = s->points[i][1];
  gizmos_polyline(gz, pts, n, 0, &ink.x, width, GIZMO_LAYER_SCENE);
}

void ink_table(EcsWorld* world, v4 inks[7]) {
  for (u32 i = 0; i < 7; ++i) inks[i] = tt_draw_ink_color(world, i);
}

}  // namespace

void tt_stroke_render(GizmoSystem* gz, EcsWorld* world, const TtStroke* s) {
  const TtToolsState* t = tt_tools_state(world);
  if (!t) return;
  v4 inks[7];
  ink_table(world, inks);
  stroke_render(gz, inks, t, s);
}

void tt_drawings_render(GizmoSystem* gz, EcsWorld* world) {
  TtToolsState* t = tt_tools_state(world);
  if (!gz || !t) return;
  // The seven inks looked up once for the walk.
  v4 inks[7];
  ink_table(world, inks);
  for (u32 i = 0; i < t->stroke_count; ++i) stroke_render(gz, inks, t, &t->strokes[i]);
  // The stroke in progress is not in the store yet, so it is drawn separately, after the stored
  // ones.
  if (t->stroke_active && t->stroke_new.count >= 2) stroke_render(gz, inks, t, &t->stroke_new);
  const f32 y = 0.012f;
  for (u32 i = 0; i < TT_PING_MAX; ++i) {
    const TtPing* p = &t->pings[i];
    if (!p->active) continue;
    // A life of zero counts as fully elapsed, which avoids the division and gives a fade of 0.
    f32 tt = p->life > 0.0f ? p->age / p->life : 1.0f;
    tt = tt < 0.0f ? 0.0f : (tt > 1.0f ? 1.0f : tt);
    // Squared, so the ping dims quickly at first: halfway through its life the alpha is 0.25.
    f32 fade = (1.0f - tt) * (1.0f - tt);
    // A seatless player's ping in the white ink.
    v4 seat = inks[p->seat < 4 ? p->seat : 4u];
    seat.w = fade;
    v3 c = {p->position.x, y, p->position.z};
    flat_ring(gz, t->ring_unit, TT_RING_PING, c, 0.018f + 0.13f * tt, seat, 3.6f, GIZMO_LAYER_OVERLAY);
    f32 ripple = 2.2f * tt;
    // Keeping only the fraction restarts the ripple as the ping ages: at tt = 0.5, 1.1 becomes 0.1
    // and the radius is 0.0205.
    ripple -= floorf(ripple);
    flat_ring(gz, t->ring_unit + TT_RING_PING, TT_RING_RIPPLE, c, 0.012f + 0.085f * ripple, v4{1.0f, 0.98f, 0.85f, fade},
              2.5f, GIZMO_LAYER_OVERLAY);
    // An upright stem above the point, shrinking from 0.22 to 0.132 over the ping's life.
    gizmos_line(gz, c, v3{c.x, y + 0.22f - 0.088f * tt, c.z}, seat, 3.5f, GIZMO_LAYER_OVERLAY);
  }
}

// ---- the panels' opening ----------------------------------------------------------------------------

namespace {

// Returns the flag's address, so reading and setting a panel share one mapping; null marks an
// unknown panel.
u32* panel_flag(TtToolsState* t, u32 panel) {
  switch (panel) {
    case TT_TOOL_PANEL_CHAT: return &t->chat_open;
    case TT_TOOL_PANEL_NOTEBOOK: return &t->notebook_open;
    case TT_TOOL_PANEL_DRAW: return &t->draw_bar_open;
    case TT_TOOL_PANEL_PICKER: return &t->picker_open;
    case TT_TOOL_PANEL_SCORES: return &t->score_open;
    default: return nullptr;
  }
}

}  // namespace

bool tt_tools_panel_is_open(EcsWorld* world, u32 panel) {
  TtToolsState* t = tt_tools_state(world);
  u32* flag = t ? panel_flag(t, panel) : nullptr;
  return flag && *flag;
}

bool tt_tools_panel_set(EcsWorld* world, u32 panel, bool open) {
  TtToolsState* t = tt_tools_state(world);
  u32* flag = t ? panel_flag(t, panel) : nullptr;
  if (!flag) return false;
  *flag = open ? 1u : 0u;
  if (panel == TT_TOOL_PANEL_CHAT && open) t->chat_unread = 0;
  if (panel == TT_TOOL_PANEL_DRAW) {
    // A mode that is already chosen is kept; only Off is replaced by the pen.
    if (open && t->draw_mode == TT_DRAW_OFF) t->draw_mode = TT_DRAW_PEN;
    if (!open) t->draw_mode = TT_DRAW_OFF;
  }
  return true;
}

// An unknown panel reads as closed, so the set is tried with true, finds no flag and returns false
// without changing anything.
bool tt_tools_panel_toggle(EcsWorld* world, u32 panel) {
  return tt_tools_panel_set(world, panel, !tt_tools_panel_is_open(world, panel));
}

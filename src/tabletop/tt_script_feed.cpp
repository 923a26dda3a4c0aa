// What the script host learns: the table's events as JSON, the load event with the piece
// inventory, the script timers, smooth moves and zone membership.
#include "tabletop/tt_script.h"

#include "tabletop/tabletop.h"
#include "os/core/os_thread_context.h"

#include <math.h>
#include <string.h>

namespace {

const char* const kKindNames[9] = {"card", "deck", "die", "mini", "token", "bag", "chip", "counter", "terrain"};

// World id in the high 32 bits, component id in the low 32; 0 means empty. There is one slot for
// all worlds, so a call for another world registers again and overwrites it.
u64 g_script_piece_cache;

u64 wt_component(EcsWorld* w) { return ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform"); }

// The bridge when producers may queue (it exists and runs a script).
TableScriptBridge* live_bridge(EcsWorld* world) {
  TableScriptBridge* b = tt_script_bridge_find(world);
  return b && b->enabled ? b : nullptr;
}

// Temporary memory for one event's JSON. The destructor gives it back on every return path, so the
// text has to be queued while the Scratch is still in scope.
struct Scratch {
  TempScope scope;
  Allocator alloc;
  StringBuilder sb;
  Scratch(u64 capacity) {
    Arena* temp = tctx_scratch_arena(nullptr);
    temp_scope_begin(&scope, temp);
    arena_allocator(&alloc, temp);
    sb_create(&sb, capacity, &alloc);
  }
  ~Scratch() { temp_scope_end(&scope); }
};

void write_pos(StringBuilder* sb, v3 p) {
  sb_append_cstr(sb, "{\"x\":");
  tt_script_write_number(sb, p.x);
  sb_append_cstr(sb, ",\"y\":");
  tt_script_write_number(sb, p.y);
  sb_append_cstr(sb, ",\"z\":");
  tt_script_write_number(sb, p.z);
  sb_append_char(sb, '}');
}

}  // namespace

u64 tt_script_piece_component(EcsWorld* world) {
  // Both halves travel in one 64-bit value, so a relaxed load cannot pair one world's id with
  // another world's component.
  u64 cached = __atomic_load_n(&g_script_piece_cache, __ATOMIC_RELAXED);
  if (cached && (u32)(cached >> 32) == world->world_id) return (u32)cached;
  u64 id = ecs_component_register(world, sizeof(TableScriptPiece), alignof(TableScriptPiece), "TableScriptPiece");
  __atomic_store_n(&g_script_piece_cache, ((u64)world->world_id << 32) | (u32)id, __ATOMIC_RELAXED);
  return id;
}

void tt_script_write_number(StringBuilder* sb, f64 value) {
  if (!isfinite(value)) value = 0.0;  // JSON has no nan or inf: the host's parser would refuse the frame
  // Rounds to hundredths: 1.239 becomes 124 / 100 = 1.24. A small negative such as -0.004 rounds
  // to -0.0, which compares equal to 0.0 and is replaced by the next line.
  f64 r = round(value * 100.0) / 100.0;
  if (r == 0.0) r = 0.0;  // no "-0"
  sb_append_f64(sb, r, 2);
}

// The meaning of `value` depends on the type: the rolled value for diceRest, the zone's number for
// the zone events, the state index for stateChange; other types ignore it. Entity 0 makes a turn
// event without a piece.
void tt_script_push_event(EcsWorld* world, const char* type, u64 entity, u32 value) {
  TableScriptBridge* b = live_bridge(world);
  if (!b || !type) return;
  Scratch s(256);
  StringBuilder* sb = &s.sb;
  const TableTurns* turns = tt_table_turns_find(world);
  sb_append_cstr(sb, "{\"type\":");
  tt_json_write_string(sb, type);
  if (!entity) {
    sb_append_cstr(sb, ",\"seat\":");
    sb_append_u32(sb, turns ? turns->turn_seat : 0);
    sb_append_cstr(sb, ",\"round\":");
    sb_append_u32(sb, turns ? turns->round : 0);
  } else {
    const TablePiece* p = (const TablePiece*)ecs_get(world, entity, tt_table_piece_id(world));
    // The entity may no longer carry a piece; the half-written text is then dropped and nothing is
    // queued.
    if (!p) return;
    sb_append_cstr(sb, ",\"pieceId\":");
    sb_append_u64(sb, p->piece_id);
    if (!strcmp(type, "diceRest")) {
      sb_append_cstr(sb, ",\"value\":");
      sb_append_u32(sb, value);
      sb_append_cstr(sb, ",\"label\":");
      tt_json_write_string(sb, p->label.value);
    } else if (!strcmp(type, "zoneEnter") || !strcmp(type, "zoneLeave")) {
      sb_append_cstr(sb, ",\"zoneId\":");
      sb_append_u32(sb, value);
    } else if (!strcmp(type, "stateChange")) {
      sb_append_cstr(sb, ",\"stateIndex\":");
      sb_append_u32(sb, value);
      sb_append_cstr(sb, ",\"stateCount\":");
      // A piece with no alternate states may store 0, but the script is told 1, so the count
      // includes the state it is in.
      sb_append_u32(sb, p->state_count < 2 ? 1u : p->state_count);
    } else {
      sb_append_cstr(sb, ",\"seat\":");
      // Seat here is the viewing seat, unlike the turn event above, which reports the seat whose
      // turn it is.
      sb_append_u32(sb, turns ? turns->view_seat : 0);
      if (!strcmp(type, "objectDrop")) {
        const WorldTransform* t = (const WorldTransform*)ecs_get(world, entity, wt_component(world));
        sb_append_cstr(sb, ",\"pos\":");
        write_pos(sb, t ? t->position : v3{0, 0, 0});
      }
    }
  }
  sb_append_char(sb, '}');
  tt_script_queue(b, sb->data, (u32)sb->length);
}

void tt_script_queue_chat(EcsWorld* world, u32 seat, const char* sender, const char* text) {
  TableScriptBridge* b = live_bridge(world);
  if (!b) return;
  Scratch s(512);
  sb_append_cstr(&s.sb, "{\"type\":\"chat\",\"seat\":");
  sb_append_u32(&s.sb, seat);
  sb_append_cstr(&s.sb, ",\"sender\":");
  tt_json_write_string(&s.sb, sender ? sender : "");
  sb_append_cstr(&s.sb, ",\"text\":");
  tt_json_write_string(&s.sb, text ? text : "");
  sb_append_char(&s.sb, '}');
  tt_script_queue(b, s.sb.data, (u32)s.sb.length);
}

void tt_script_queue_ping(EcsWorld* world, u32 seat, v3 point) {
  TableScriptBridge* b = live_bridge(world);
  if (!b) return;
  Scratch s(160);
  sb_append_cstr(&s.sb, "{\"type\":\"ping\",\"seat\":");
  sb_append_u32(&s.sb, seat);
  sb_append_cstr(&s.sb, ",\"pos\":");
  write_pos(&s.sb, point);
  sb_append_char(&s.sb, '}');
  tt_script_queue(b, s.sb.data, (u32)s.sb.length);
}

// Unlike the other producers this returns the text instead of queueing it, and does not ask
// whether the bridge is enabled. The text lives in memory from `allocator`, so the caller decides
// how long it lasts.
String tt_script_push_load(TtScriptCtx* ctx, Allocator* allocator) {
  TableScriptBridge* b = tt_script_bridge_find(ctx->world);
  StringBuilder sb;
  sb_create(&sb, 4096, allocator);
  sb_append_cstr(&sb, "{\"type\":\"load\",\"savedState\":");
  tt_json_write_string(&sb, b ? b->saved_state : "");
  sb_append_cstr(&sb, ",\"pieces\":[");
  u64 piece_id = tt_table_piece_id(ctx->world);
  bool first = true;
  if (ctx->pieces) {
    EcsIter it;
    ecs_query_iter(&it, ctx->pieces);
    while (ecs_iter_next(&it))
      for (i32 i = 0; i < it.count; ++i) {
        const TablePiece* p = (const TablePiece*)ecs_get(ctx->world, it.entities[i], piece_id);
        if (!p) continue;
        if (!first) sb_append_char(&sb, ',');
        first = false;
        sb_append_cstr(&sb, "{\"id\":");
        sb_append_u64(&sb, p->piece_id);
        sb_append_cstr(&sb, ",\"kind\":\"");
        // The remainder keeps the index inside the nine names, whatever number the piece holds.
        sb_append_cstr(&sb, kKindNames[p->kind % 9]);
        sb_append_cstr(&sb, "\",\"name\":");
        tt_json_write_string(&sb, p->label.value);
        sb_append_cstr(&sb, ",\"tags\":[");
        const char* tags = p->card_tags.value;
        u32 len = (u32)strnlen(tags, sizeof(p->card_tags.value));
        if (len) {
          u32 start = 0;
          char part[sizeof(p->card_tags.value)];
          // Runs one step past the last character so that the final tag is written too. For
          // "red,big" (len 7) k = 3 writes "red" and sets start to 4, then k = 7 writes "big".
          // start is 0 only for the first tag, which therefore gets no comma; an empty text skips
          // the loop and gives [].
          for (u32 k = 0; k <= len; ++k) {
            if (k < len && tags[k] != ',') continue;
            memcpy(part, tags + start, k - start);
            part[k - start] = 0;
            if (start) sb_append_char(&sb, ',');
            tt_json_write_string(&sb, part);
            start = k + 1;
          }
        }
        sb_append_cstr(&sb, "],\"stateIndex\":");
        sb_append_u32(&sb, p->state_index);
        sb_append_cstr(&sb, ",\"stateCount\":");
        sb_append_u32(&sb, p->state_count < 2 ? 1u : p->state_count);
        sb_append_char(&sb, '}');
      }
  }
  sb_append_cstr(&sb, "]}");
  return sb_string(&sb);
}

void tt_script_push_timer(EcsWorld* world, TableScriptBridge* b, f32 dt) {
  (void)world;
  // Each active timer ticks at most once per call. The period starts afresh at the tick and the
  // overshoot is not carried over: with period 1 and dt 2.5 there is one tick and remaining goes
  // back to 1. A timer that does not repeat goes inactive after its tick.
  for (u32 i = 0; i < b->timer_count && i < TT_SCRIPT_TIMER_MAX; ++i) {
    ScriptTimer* t = &b->timers[i];
    if (!t->active) continue;
    t->remaining -= dt;
    if (t->remaining > 0.0f) continue;
    char json[512];  // an id of 62 bytes, every one escaped, still fits
    StringBuilder sb;
    sb_init(&sb, json, sizeof(json));
    sb_append_cstr(&sb, "{\"type\":\"timerTick\",\"timerId\":");
    tt_json_write_string(&sb, t->id.value);
    sb_append_char(&sb, '}');
    tt_script_queue(b, json, (u32)sb.length);
    if (t->repeat) t->remaining = t->period;
    else t->active = 0;
  }
}

// Advances each piece's smooth move first and tests the zones afterwards, so a zone is entered in
// the same call that moves the piece into it. Changes are only collected during the walk and sent
// after it.
void tt_script_zone_events(TtScriptCtx* ctx, f32 dt) {
  EcsWorld* w = ctx->world;
  if (!ctx->pieces) return;
  u64 piece_id = tt_table_piece_id(w), sp_id = tt_script_piece_component(w);
  u64 wt_id = wt_component(w);
  const TableZones* zones = tt_table_zones_find(w);
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  u32 noted_cap = 1024, noted_count = 0;
  u64* noted = (u64*)arena_alloc(temp, sizeof(u64) * noted_cap, 8, 0);
  struct Change {
    u64 entity;
    u32 zone;
    u32 enter;
  };
  u32 change_cap = 1024, change_count = 0;
  Change* changes = (Change*)arena_alloc(temp, sizeof(Change) * change_cap, 8, 0);
  EcsIter it;
  ecs_query_iter(&it, ctx->pieces);
  while (ecs_iter_next(&it))
    for (i32 i = 0; i < it.count; ++i) {
      u64 e = it.entities[i];
      TableScriptPiece* sp = (TableScriptPiece*)ecs_get(w, e, sp_id);
      // A piece seen for the first time is only noted; it gets its component after the walk and is
      // handled from the next call on. Since that component starts with no zones, a piece already
      // lying in a zone reports zoneEnter then.
      if (!sp) {
        if (noted_count == noted_cap) {
          // The outgrown block stays in the arena until the scope ends; only the pointer and the
          // capacity change.
          u64* grown = (u64*)arena_alloc(temp, sizeof(u64) * noted_cap * 2, 8, 0);
          memcpy(grown, noted, sizeof(u64) * noted_cap);
          noted = grown, noted_cap *= 2;
        }
        noted[noted_count++] = e;
        continue;
      }
      TablePiece* p = (TablePiece*)ecs_get(w, e, piece_id);
      WorldTransform* t = (WorldTransform*)ecs_get(w, e, wt_id);
      if (!p || !t) continue;
      // A duration of 0 means that no move is running.
      if (sp->duration > 0.0f) {
        sp->elapsed += dt;
        f32 tt = sp->elapsed / sp->duration;
        tt = tt < 0 ? 0 : tt > 1 ? 1 : tt;
        // Smoothstep eases both ends: a quarter of the time gives 0.0625 * 2.5 = 0.156 of the way,
        // half the time gives exactly half.
        f32 s = tt * tt * (3.0f - 2.0f * tt);
        v3 target = p->fly_to;
        t->position = v3{sp->start_pos.x + (target.x - sp->start_pos.x) * s, sp->start_pos.y + (target.y - sp->start_pos.y) * s,
                         sp->start_pos.z + (target.z - sp->start_pos.z) * s};
        quat q0 = sp->start_rot, q1 = p->fly_rot;
        f32 d = q0.x * q1.x + q0.y * q1.y + q0.z * q1.z + q0.w * q1.w;
        quat r = q0;
        // At a dot product of 1 or beyond, which rounding can produce, both quaternions stand for
        // the same rotation; the start is kept and acosf never sees a value outside its range.
        if (fabsf(d) < 1.0f) {
          // q and -q are the same rotation, so flipping the start's sign makes the piece turn the
          // short way round.
          if (d < 0) {
            q0 = quat{-q0.x, -q0.y, -q0.z, -q0.w};
            d = -d;
          }
          // This is the sine of the angle between the two. Near 0 the division below would magnify
          // rounding errors, so such close rotations are blended linearly.
          f32 wv = sqrtf(1.0f - d * d);
          if (wv >= 0.001f) {
            f32 theta = acosf(d), a = sinf((1.0f - s) * theta), c = sinf(s * theta);
            r = quat{(a * q0.x + c * q1.x) / wv, (a * q0.y + c * q1.y) / wv, (a * q0.z + c * q1.z) / wv, (a * q0.w + c * q1.w) / wv};
          } else {
            r = quat{q0.x * (1 - s) + q1.x * s, q0.y * (1 - s) + q1.y * s, q0.z * (1 - s) + q1.z * s, q0.w * (1 - s) + q1.w * s};
          }
        }
        t->rotation = r;
        // The transform was written through its pointer, so the change has to be announced to the
        // ECS separately.
        ecs_modified(w, e, wt_id);
        if (tt >= 1.0f) {
          sp->duration = 0.0f;
          p->flying = 0;
        }
      }
      u32 mask = 0;
      for (u32 z = 0; zones && z < zones->zone_count && z < TT_SCRIPT_ZONE_MAX; ++z) {
        const TableZone* zone = &zones->zones[z];
        // Turns the offset from the centre into the zone's own axes; height is ignored and the
        // edge counts as inside. With a yaw of 90 degrees and half sizes 2 and 1, an offset of dz
        // = 2 gives 2 and 0 and is inside, while dx = 2 gives 0 and 2 and is outside.
        f32 dx = t->position.x - zone->center[0], dz = t->position.z - zone->center[1];
        f32 ca = cosf(zone->yaw), sa = sinf(zone->yaw);
        if (fabsf(ca * dx - sa * dz) <= zone->half[0] && fabsf(ca * dz + sa * dx) <= zone->half[1]) mask |= 1u << z;
      }
      // Bits that differ are crossings: from zones 011 to 110 the difference is 101, so the first
      // zone is left and the third is entered. A zone that is gone from the table has no bit in
      // the new mask and therefore counts as left.
      u32 changed = mask ^ sp->zones;
      for (u32 z = 0; changed && z < TT_SCRIPT_ZONE_MAX; ++z) {
        if (!(changed & (1u << z))) continue;
        if (change_count == change_cap) {
          Change* grown = (Change*)arena_alloc(temp, sizeof(Change) * change_cap * 2, 8, 0);
          memcpy(grown, changes, sizeof(Change) * change_cap);
          changes = grown, change_cap *= 2;
        }
        // Zones are numbered from 1 for the script, so bit 0 is reported as zone 1.
        changes[change_count++] = Change{e, z + 1, (mask >> z) & 1u};
      }
      // Stored whether or not a script is listening, so crossings made while the bridge is
      // disabled are not reported later.
      sp->zones = mask;
    }
  // Events and new components after the walk: neither may change the tables being walked.
  for (u32 i = 0; i < change_count; ++i)
    tt_script_push_event(w, changes[i].enter ? "zoneEnter" : "zoneLeave", changes[i].entity, changes[i].zone);
  TableScriptPiece zero = {};
  for (u32 i = 0; i < noted_count; ++i) ecs_set(w, noted[i], sp_id, &zero);
  temp_scope_end(&scope);
}

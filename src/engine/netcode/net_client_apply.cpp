// The apply phase: every mirrored ghost's components interpolated between the two history states
// around the display time (or extrapolated past the newest, at most extrapolate_limit spans), with
// corrections fading out instead of snapping.
#include "engine/netcode/net_client.h"

#include <math.h>
#include <string.h>

#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_client_internal.h"
#include "engine/netcode/net_field_client.h"
#include "os/core/os_thread_context.h"

// Turns mirror histories into displayed component values. For each row of a claimed chunk, the
// NetGhost value picks a mirror entry, the history ring gives two states and a blend factor, and
// the result is built in scratch memory and copied into the table where its bytes differ. A
// correction spans several frames: the displayed values are captured first, the next interpolation
// of that ghost turns them into differences, and later frames add those back with a shrinking
// weight. Lanes divide the chunks through the client's shared claim cursor.
f32 net_client_sample_history(const NetcodeClient* c, const GhostMirrorEntry* e, u32 tick, f32 fraction,
                              const u32** out_from, const u32** out_to, i32* out_span) {
  u32 W = c->ghost_types[e->type].W;
  u32 head = e->history_head;
  const u32* newest = e->history + (u64)head * W;
  *out_from = *out_to = newest;
  *out_span = 0;
  if (e->history_count <= 1) return 0.0f;
  // Walks from the newest state back, so the first state with a gap of 0 or more is the newest one
  // at or before the display time. Slots wrap: with head 2, step 5 reads slot 29.
  for (u32 i = 0; i < e->history_count; ++i) {
    u32 slot = (head + NET_CLIENT_HISTORY - i) % NET_CLIENT_HISTORY;
    f32 gap = (f32)net_tick_diff(tick, e->history_ticks[slot]) + fraction;
    if (gap < 0.0f) continue;
    if (i == 0) {
      u32 before = (head + NET_CLIENT_HISTORY - 1) % NET_CLIENT_HISTORY;
      *out_from = e->history + (u64)before * W;
      i32 span = net_tick_diff(e->history_ticks[head], e->history_ticks[before]);
      *out_span = span;
      f32 limit = (f32)c->time_settings.extrapolate_limit;
      // Both gap and limit count ticks. With states at 100 and 104 and a display time of 106.5,
      // gap is 2.5 and the factor 1.625; a limit of 2 would hold it at 1.5. Equal ticks, which a
      // scene bind stores, give 1 instead of a division by zero.
      return span > 0 ? 1.0f + (gap < limit ? gap : limit) / (f32)span : 1.0f;
    }
    // The slot after this one was tested in the previous round and lies after the display time, so
    // the two states enclose it. For ticks 100 and 104, time 101.5 gives 0.375.
    u32 newer = (slot + 1) % NET_CLIENT_HISTORY;
    *out_from = e->history + (u64)slot * W;
    *out_to = e->history + (u64)newer * W;
    i32 span = net_tick_diff(e->history_ticks[newer], e->history_ticks[slot]);
    *out_span = span;
    return span > 0 ? gap / (f32)span : 0.0f;
  }
  // The display time lies before all stored states, so the oldest is held without blending.
  u32 oldest = (head + NET_CLIENT_HISTORY - (e->history_count - 1)) % NET_CLIENT_HISTORY;
  *out_from = *out_to = e->history + (u64)oldest * W;
  return 0.0f;
}

// Bytes of one area of a type's correction buffer: the mask word, then each component at its
// storage offset.
static u32 correction_area(const NetGhostCodec* codec) { return codec->storage_size; }

// Capture and fade must use the same test, because the mask written by one decides which
// differences the other reads.
static bool takes_correction(const NetComponentDesc* d) { return d->delta && d->add_scaled; }

void net_client_begin_correction(NetcodeClient* c, u32 g) {
  GhostMirrorEntry* e = &c->mirror[g];
  if (!e->in_use || !e->entity || !ecs_is_alive(c->world, e->entity)) return;
  const NetGhostCodec* codec = &c->ghost_types[e->type];
  u32 area = correction_area(codec);
  // A ghost that is already fading keeps its buffer and its place in the list. Only a new buffer
  // adds the index, so restarting a fade does not list the ghost twice.
  if (!e->correction) {
    e->correction = (u32*)net_client_alloc(c, 2ull * area);
    c->fading[c->fading_count++] = g;
  }
  u8* captured = (u8*)e->correction;
  memset(captured, 0, 2ull * area);
  u32 mask = 0;
  for (u32 k = 0; k < codec->type.component_count; ++k) {
    const NetComponentDesc* d = codec->type.components[k];
    if (!takes_correction(d)) continue;
    const void* value = ecs_get(c->world, e->entity, codec->component_ids[k]);
    if (!value) continue;
    memcpy(captured + codec->storage_offsets[k], value, d->size);
    mask |= 1u << k;
  }
  e->correction[0] = mask;
  // Asks the next interpolation to compute the differences, since the values to compare with are
  // not known yet.
  e->correction_fresh = 1;
  e->correction_age = 0.0f;
}

// Updates one ghost's row. The bits in changed add up over the rows of a chunk, so the caller can
// mark each column once.
static void interpolate_row(NetcodeClient* c, const NetApplyChunk* k, u32 row, u32 g, GhostMirrorEntry* e, u32 tick,
                            f32 fraction, u8* scratch, u32* changed) {
  const NetGhostCodec* codec = &c->ghost_types[e->type];
  NetEntityMap map{};
  map.context = c;
  map.entity_from_ghost = netcode_client_entity_from_ghost;
  f32 D = 0.0f;
  if (e->correction) {
    f32 T = c->correction_time > 0.0f ? c->correction_time : NET_CLIENT_DEFAULT_CORRECTION_TIME;
    // The weight is 1 at age 0, 0.1 at half the correction time and 0.01 at its end.
    D = powf(0.01f, e->correction_age / T);
  }
  const u32 *from, *to;
  i32 span;
  f32 blend = net_client_sample_history(c, e, tick, fraction, &from, &to, &span);
  u32 m_from = codec->presence_word ? from[0] : codec->all_components;
  u32 m_to = codec->presence_word ? to[0] : codec->all_components;
  u32 area = correction_area(codec);
  for (u32 j = 0; j < codec->type.component_count; ++j) {
    u32 bit = 1u << j;
    if (!k->columns[j] || !((m_from | m_to) & bit)) continue;
    const NetComponentDesc* d = codec->type.components[j];
    u8* value = k->columns[j] + (u64)row * d->size;
    // Starting from the current value means that bytes the conversion does not write compare equal
    // below and keep their contents.
    memcpy(scratch, value, d->size);
    const u32* wf = from + codec->first_word[j];
    const u32* wt = to + codec->first_word[j];
    // Blending needs the component in both states. Otherwise the later state's value is taken, or
    // the earlier one's if only that has it; a component without lerp therefore steps straight to
    // the later state.
    if ((m_from & bit) && (m_to & bit) && d->lerp)
      d->lerp(&map, wf, wt, blend, nullptr, scratch);
    else
      d->from_wire(&map, (m_to & bit) ? wt : wf, scratch);
    if (e->correction && takes_correction(d) && (e->correction[0] & bit)) {
      u8* captured = (u8*)e->correction + codec->storage_offsets[j];
      u8* difference = (u8*)e->correction + area + codec->storage_offsets[j];
      // Done once per capture, against the first values interpolated after it. Later frames reuse
      // this difference with a smaller weight.
      if (e->correction_fresh) d->delta(captured, scratch, difference);
      d->add_scaled(scratch, difference, D);
    }
    // Must come before the copy below: value still holds the position from before this update, and
    // scratch the new one.
    if (c->field_client && codec->type.positioned && j == codec->type.position_component)
      net_field_glide_mirrored(c, g, (const f32*)(value + codec->type.position_offset),
                               (f32*)(scratch + codec->type.position_offset));
    if (memcmp(scratch, value, d->size) != 0) {
      memcpy(value, scratch, d->size);
      *changed |= bit;
    }
  }
  // Written only when set: a store to every entry would take from the lanes that read them next
  // (the next frame's decoding) a line they now find shared.
  if (e->correction_fresh) e->correction_fresh = 0;
}

void net_client_apply(NetcodeClient* c, u32 lane, u32 lanes) {
  (void)lane;
  (void)lanes;
  u32 tick = c->time_state.interp_tick;
  f32 f = c->time_state.interp_frac * 65536.0f;
  // Uses the same 1/65536 steps as the view record in net_command_sample, so the reported fraction
  // equals the displayed one. The cap at 65535 keeps it below 1.
  u32 q = f >= 65535.0f ? 65535u : (f > 0.0f ? (u32)f : 0u);
  f32 fraction = (f32)q / 65536.0f;
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  u8* scratch = (u8*)arena_alloc(arena, c->max_component_size ? c->max_component_size : 1, 16, 1);
  LaneClaim claim;
  lane_claim_begin(&claim, &c->claim_cursor, c->pass, c->apply_chunk_count, 1);
  LaneRange range;
  while (lane_claim_next(&claim, &range)) {
    for (u32 ci = range.begin; ci < range.end; ++ci) {
      const NetApplyChunk* k = &c->apply_chunks[ci];
      u32 changed = 0;
      for (u32 row = k->first_row; row < k->end_row; ++row) {
        const NetClientGhost* v = (const NetClientGhost*)(k->ghost_column + (u64)row * sizeof(NetClientGhost));
        // The index comes from component data, so its range is checked before it addresses the
        // mirror; 0 is not a ghost.
        if (v->type != k->type || v->index < 1 || v->index > c->max_ghosts) continue;
        GhostMirrorEntry* e = &c->mirror[v->index];
        // Entities the far-chain client holds are placed by its proxies.
        if (!e->in_use || e->entity != k->entities[row]) continue;
        // Without a stored state there is nothing to sample, and tick 0 means no display time.
        // Ghosts with a prediction entry are not interpolated here.
        if (e->history_count == 0 || tick == 0 || e->prediction) continue;
        interpolate_row(c, k, row, v->index, e, tick, fraction, scratch, &changed);
      }
      // Column 0 of column_ids is NetGhost, hence the shift by one.
      for (u32 j = 0; j < NET_MAX_COMPONENTS; ++j)
        if ((changed >> j) & 1u) ecs_table_mark_changed(c->world, k->table, k->column_ids[j + 1]);
    }
  }
  temp_scope_end(&scope);
}

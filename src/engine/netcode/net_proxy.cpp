// Far ghost proxies: the entities that show the ghosts the client knows only through the field,
// made and destroyed at the interpolation tick, with their component sets kept in step with what
// the field knows and their positions extrapolated from the newest fine or coarse state.
#include <math.h>
#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_client_internal.h"
#include "engine/netcode/net_delta.h"
#include "engine/netcode/net_field_client.h"
#include "lib/base/base_arena.h"
#include "os/core/os_thread_context.h"

// Shows far ghosts as ECS entities in two steps that share the per-ghost NetFieldFarGhost record.
// net_far_proxies_update works through the touched and deferred slots, creating or destroying
// entities and matching their components to the known state words. net_far_proxies_place visits
// each slot with a living entity, decodes changed words and writes an extrapolated position. A
// fading offset hides changes of position source, and net_field_glide_mirrored applies the same
// offset to ghosts held by the mirror. Updates are list driven, so a slot whose outcome depends on
// the passing tick must defer itself to be seen again.
static const u32* words_of(const NetcodeClient* c, const NetFieldClient* f, u32 slot) {
  return f->ghost_words + (u64)slot * (c->max_state_words ? c->max_state_words : 1);
}

// The flag keeps a slot from entering the list twice, so the list needs room for at most one entry
// per slot.
static void defer(NetFieldClient* f, u32 g) {
  NetFieldFarGhost* F = &f->ghosts[g];
  if (F->deferred_flag) return;
  F->deferred_flag = 1;
  f->deferred[f->deferred_count++] = g;
}

static void drop_entity(NetcodeClient* c, NetFieldFarGhost* F) {
  if (F->entity && ecs_is_alive(c->world, F->entity)) ecs_entity_destroy(c->world, F->entity);
  F->entity = 0;
  F->component_mask = 0;
  F->shown = 0;
}

void net_far_proxies_update(NetcodeClient* c, NetFieldClient* f) {
  if (!f || !f->configured) return;
  u32 a = c->time_state.interp_tick;
  // Moves the deferred slots into the touched list, skipping those already there. The flags and
  // the count are cleared before the main loop, because that loop defers again the slots that
  // still wait on a tick.
  for (u32 i = 0; i < f->deferred_count; ++i) {
    u32 g = f->deferred[i];
    NetFieldFarGhost* F = &f->ghosts[g];
    F->deferred_flag = 0;
    if (!F->in_touched) {
      F->in_touched = 1;
      f->touched[f->touched_count++] = g;
    }
  }
  f->deferred_count = 0;
  if (f->touched_count == 0) return;
  Arena* arena = tctx_scratch_arena(nullptr);
  NetEntityMap map = net_client_entity_map(c);
  for (u32 i = 0; i < f->touched_count; ++i) {
    u32 g = f->touched[i];
    NetFieldFarGhost* F = &f->ghosts[g];
    F->in_touched = 0;
    // A known death takes effect only once the interpolation tick has passed it: with death_tick
    // 120, tick 118 gives -2 and the proxy stays, while tick 121 gives 1 and it goes. A ghost
    // without a proxy gets none for its last ticks.
    bool dying = F->has_state && F->death_tick && F->entity && a && net_tick_diff(a, F->death_tick) <= 0;
    bool leaving = F->has_state && !F->in_far_chain && F->left_tick && F->entity && a &&
                   net_tick_diff(a, F->left_tick) <= 0;
    bool unborn = F->spawn_tick && a && net_tick_diff(F->spawn_tick, a) > 0;
    // Once death_tick is set, only dying keeps the proxy, even if the ghost is still chained or
    // listed.
    bool shown = F->has_state && !unborn && (dying || (!F->death_tick && (F->in_far_chain || F->listed || leaving)));
    bool near = c->mirror[g].in_use != 0;
    // A near ghost is looked at again every frame, so that its proxy returns when the mirror lets it go.
    if ((dying || leaving || (unborn && F->has_state && !F->death_tick) || (near && F->has_state)) && !F->deferred_flag)
      defer(f, g);
    F->near = near ? 1 : 0;
    // A rebuild drops the entity here and, if the ghost is still shown and not near, goes on to
    // create a new one in the same pass.
    if (F->entity && !(shown && !near && !F->rebuild)) drop_entity(c, F);
    F->rebuild = 0;
    if (!shown || near) continue;
    const NetGhostCodec* codec = &c->ghost_types[F->type];
    const u32* words = words_of(c, f, g);
    u32 optional = codec->type.optional_components;
    u32 far_kept = optional & codec->type.field_components;
    // Required components follow the presence word, optional ones must also be field components.
    // With all 0b1111, optional 0b1100, field 0b0100 and words[0] 0b1101, the last mask ends in
    // 0b0111 and M is 0b0101.
    u32 M = (codec->presence_word && codec->W ? words[0] : codec->all_components) & codec->all_components &
            (~optional | far_kept);
    if (!F->entity) {
      NetClientGhost v{F->type, g, F->spawn_tick, 0};
      F->entity = c->spawn ? c->spawn(c->spawn_user, c->world, &v, M) : net_ghost_spawn_default(c, &v);
      // The spawn callback may build a set other than M, and the default spawn is not given M, so
      // the real set is read back and the code below works on the difference.
      u32 have = 0;
      for (u32 j = 0; j < codec->type.component_count; ++j)
        if (ecs_has(c->world, F->entity, codec->component_ids[j])) have |= 1u << j;
      F->component_mask = have;
      F->words_dirty = 1;
      F->blend_time = 0.0f;
      F->blend_pending = 0;
      F->shown_ring = 0;
    }
    if (M == F->component_mask) continue;
    TempScope scope;
    temp_scope_begin(&scope, arena);
    void* value = arena_alloc(arena, c->max_component_size ? c->max_component_size : 1, 16, 1);
    for (u32 j = 0; j < codec->type.component_count; ++j) {
      u32 bit = 1u << j;
      const NetComponentDesc* d = codec->type.components[j];
      if ((M & bit) && !(F->component_mask & bit)) {
        // One buffer serves the components in turn; zeroing keeps an earlier component's bytes out
        // of anything from_wire leaves unwritten.
        memset(value, 0, d->size);
        d->from_wire(&map, words + codec->first_word[j], value);
        ecs_set(c->world, F->entity, codec->component_ids[j], value);
      } else if ((optional & bit) && (F->component_mask & bit) && !(M & bit)) {
        ecs_remove(c->world, F->entity, codec->component_ids[j]);
      }
    }
    temp_scope_end(&scope);
    F->component_mask = M | (F->component_mask & ~(optional & far_kept));
  }
  f->touched_count = 0;
}

// The position a state predicts at tick t plus a fraction (linear dead reckoning).
static void predict(const NetFieldGhostState* s, const f32 origin[3], f32 step, u32 shift, u32 t, f32 frac, f32 out[3]) {
  // Velocity has shift fractional bits and counts steps per tick. With origin 100, step 0.5, q 8,
  // v 16, shift 4 and 3.5 ticks elapsed, the result is 100 + 0.5 * (8 + 16 * 3.5 / 16) = 105.75.
  f64 n = (f64)net_tick_diff(t, s->tick) + frac;
  f64 scale = 1.0 / (f64)(1u << shift);
  const i32* q = &s->qx;
  const i32* v = &s->vx;
  for (u32 k = 0; k < 3; ++k) out[k] = (f32)((f64)origin[k] + step * ((f64)q[k] + (f64)v[k] * n * scale));
}

// The state a slot's ghost is placed from: the newer of its fine and coarse states (fine states
// win ties); ring 1 fine, 2 coarse, 0 none.
static u32 far_source(const NetFieldClient* f, u32 slot, const NetFieldGhostState** out) {
  const NetFieldFarGhost* F = &f->ghosts[slot];
  bool fine = F->tile_row && F->tile_count;
  bool coarse = F->far_count != 0;
  if (fine && coarse) {
    // Fine also wins through tile_tick: a fine sample at tick 90 with tile_tick 100 beats a coarse
    // sample at tick 95.
    fine = net_tick_diff(F->tile_samples[F->tile_head].tick, F->far_samples[F->far_head].tick) >= 0 ||
           net_tick_diff(F->tile_tick, F->far_samples[F->far_head].tick) >= 0;
  }
  if (fine) {
    *out = &F->tile_samples[F->tile_head];
    return 1;
  }
  if (coarse) {
    *out = &F->far_samples[F->far_head];
    return 2;
  }
  return 0;
}

static void predict_from(const NetFieldClient* f, u32 ring, const NetFieldGhostState* s, u32 t, f32 frac, f32 out[3]) {
  // Origin, step and shift must come from the same ring as the sample, since each ring quantizes
  // in its own units.
  if (ring == 1) predict(s, f->tile_origin, f->fine_step, f->fine_shift, t, frac, out);
  else predict(s, f->far_origin, f->coarse_step, f->coarse_shift, t, frac, out);
}

// Gives the extrapolated position without any glide offset, and leaves out untouched when the slot
// has no state.
bool net_field_far_position(const NetFieldClient* f, u32 slot, u32 t, f32 frac, f32 out[3]) {
  const NetFieldGhostState* s = nullptr;
  u32 ring = far_source(f, slot, &s);
  if (!ring) return false;
  predict_from(f, ring, s, t, frac, out);
  return true;
}

static f32 glide_factor(f32 seconds_left) { return seconds_left / NET_FIELD_GLIDE_SECONDS; }

void net_field_glide_mirrored(NetcodeClient* c, u32 slot, const f32 shown[3], f32 value[3]) {
  NetFieldClient* f = (NetFieldClient*)c->field_client;
  if (!f || !f->configured || slot < 1 || slot > c->max_ghosts) return;
  NetFieldFarGhost* F = &f->ghosts[slot];
  if (!F->blend_pending && !(F->blend_time > 0.0f)) return;
  if (F->blend_pending) {
    // The gap is measured once, then fades. With shown 12 and value 10 the offset is 2, and with
    // three quarters of the glide left the value is moved by 1.5.
    for (u32 k = 0; k < 3; ++k) F->blend_offset[k] = shown[k] - value[k];
    F->blend_time = NET_FIELD_GLIDE_SECONDS;
    F->blend_pending = 0;
  }
  F->blend_time = F->blend_time - c->frame_dt > 0.0f ? F->blend_time - c->frame_dt : 0.0f;
  // The far display starts afresh when the ghost goes far again.
  F->shown_ring = 0;
  f32 w = glide_factor(F->blend_time);
  for (u32 k = 0; k < 3; ++k) value[k] += F->blend_offset[k] * w;
}

void net_far_proxies_place(NetcodeClient* c, NetFieldClient* f) {
  if (!f || !f->configured) return;
  u32 a = c->time_state.interp_tick;
  if (!a) return;
  f32 frac = c->time_state.interp_frac;
  NetEntityMap map = net_client_entity_map(c);
  for (u32 g = 1; g <= c->max_ghosts; ++g) {
    NetFieldFarGhost* F = &f->ghosts[g];
    if (!F->entity || !ecs_is_alive(c->world, F->entity)) continue;
    const NetGhostCodec* codec = &c->ghost_types[F->type];
    if (F->words_dirty) {
      const u32* words = words_of(c, f, g);
      for (u32 j = 0; j < codec->type.component_count; ++j) {
        if (!(F->component_mask & (1u << j))) continue;
        // While a glide is pending, the position component must still say where the entity stands,
        // because the offset is measured from it below.
        if (codec->type.positioned && j == codec->type.position_component && F->blend_pending) continue;
        void* value = ecs_get(c->world, F->entity, codec->component_ids[j]);
        if (!value) continue;
        codec->type.components[j]->from_wire(&map, words + codec->first_word[j], value);
        ecs_modified(c->world, F->entity, codec->component_ids[j]);
      }
      F->words_dirty = 0;
    }
    if (!codec->type.positioned) continue;
    const NetFieldGhostState* s = nullptr;
    u32 ring = far_source(f, g, &s);
    if (!ring) continue;
    f32 raw[3];
    predict_from(f, ring, s, a, frac, raw);
    u32 pc = codec->type.position_component;
    u8* value = (u8*)ecs_get(c->world, F->entity, codec->component_ids[pc]);
    if (!value) continue;
    f32* at = (f32*)(value + codec->type.position_offset);
    // A glide starts when the entity comes from the mirror (from where it stands) and when the
    // state it is placed from changes (from where the old state put it), so it never jumps.
    if (F->blend_pending) {
      for (u32 k = 0; k < 3; ++k) F->blend_offset[k] = at[k] - raw[k];
      F->blend_pending = 0;
      F->blend_time = NET_FIELD_GLIDE_SECONDS;
    } else if (F->shown_ring && (F->shown_ring != ring || F->shown_sample_tick != s->tick)) {
      // The previous raw position plus its weighted offset is where the ghost was last drawn. With
      // raw 10, offset 2 and half the glide left it stood at 11, so a new raw of 10.6 starts with
      // offset 0.4.
      f32 w = glide_factor(F->blend_time);
      for (u32 k = 0; k < 3; ++k) F->blend_offset[k] = F->shown_position[k] + F->blend_offset[k] * w - raw[k];
      F->blend_time = NET_FIELD_GLIDE_SECONDS;
    }
    F->shown_ring = (u8)ring;
    F->shown_sample_tick = s->tick;
    memcpy(F->shown_position, raw, 12);
    f32 out[3] = {raw[0], raw[1], raw[2]};
    if (F->blend_time > 0.0f) {
      F->blend_time = F->blend_time - c->frame_dt > 0.0f ? F->blend_time - c->frame_dt : 0.0f;
      f32 w = glide_factor(F->blend_time);
      for (u32 k = 0; k < 3; ++k) out[k] += F->blend_offset[k] * w;
    }
    F->shown = 1;
    // Reports a modification only when the position bits really differ.
    if (memcmp(at, out, 12) != 0) {
      memcpy(at, out, 12);
      ecs_modified(c->world, F->entity, codec->component_ids[pc]);
    }
  }
}

void net_field_client_free(NetcodeClient* c) {
  NetFieldClient* f = (NetFieldClient*)c->field_client;
  if (!f) return;
  if (f->configured) {
    for (u32 g = 1; g <= c->max_ghosts; ++g) {
      u64 e = f->ghosts[g].entity;
      if (e && c->world && ecs_is_alive(c->world, e)) ecs_entity_destroy(c->world, e);
    }
    // Member buffers are reached through the rows, so they go before the rows array; the part
    // buffers below go before parts for the same reason.
    for (u32 r = 0; r < f->row_count; ++r) net_client_release(c, f->rows[r].members);
    void* arrays[] = {f->rows, f->ghosts, f->ghost_words, f->touched, f->deferred, f->refresh_rows};
    for (void* p : arrays) net_client_release(c, p);
  }
  for (u32 i = 0; i < NET_FIELD_CLIENT_PARTS; ++i) net_client_release(c, f->parts[i].buffer);
  net_client_release(c, f->parts);
  net_client_release(c, f->requests);
  net_client_release(c, f->queue);
  net_client_release(c, f);
  c->field_client = nullptr;
}

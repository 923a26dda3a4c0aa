/*
 * Packs a ghost's recent inputs into a packet block, unpacks such a block into a ring, and turns
 * one tick's words into a component value. net_input_encode and net_input_decode handle the same
 * fields in the same order, so a change to one needs its match in the other. net_input_apply falls
 * back to the newest older entry, so a missing input repeats the last one. In the ECS,
 * netcode_gather_inputs does this for each accepted entity, with tick, rings and entity map taken
 * from the NetInputSource resource.
 */
#include "engine/netcode/net_input.h"

#include <string.h>

#include "engine/ecs/ecs_resources.h"
#include "engine/ecs/ecs_system.h"
#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_delta.h"
#include "lib/base/base_arena.h"

// Unsigned wraparound does the move, then one more step is taken if it landed on or passed 0,
// which stands for no tick. From 0xFFFFFFFF, +1 gives 0 and so 1; from 2, -3 gives 0xFFFFFFFF and
// so 0xFFFFFFFE.
u32 net_tick_add(u32 t, i32 d) {
  u32 r = t + (u32)d;
  if (d > 0 && (r < t || r == 0)) r += 1;
  if (d < 0 && (r > t || r == 0)) r -= 1;
  return r;
}

void net_struct_write(BitWriter* w, const NetComponentDesc* desc, const u32* words, const u32* base,
                      NetCodebookClass* const* classes) {
  for (u32 i = 0; i < desc->words; ++i) {
    u32 b = base ? base[i] : 0u;
    if (desc->word_kinds[i] == NET_WORD_RAW) {
      // The flag is the lowest bit, which net_struct_read takes first, before the 32 bits of the
      // word.
      if (words[i] != b) bit_writer_write_u64(w, 1ull | (u64)words[i] << 1, 33);
      else bit_writer_write(w, 0, 1);
    } else {
      // The difference is base minus word, modulo 2^32, and the reader subtracts it from the base
      // again. With base 10 and word 12 it is -2, and 10 - (-2) gives 12.
      net_code_write(w, classes ? classes[i] : nullptr, net_zz((i32)(b - words[i])));
    }
  }
}

void net_struct_read(BitReader* r, const NetComponentDesc* desc, u32* out, const u32* base,
                     NetCodebookClass* const* classes) {
  for (u32 i = 0; i < desc->words; ++i) {
    u32 b = base ? base[i] : 0u;
    if (desc->word_kinds[i] == NET_WORD_RAW) {
      out[i] = bit_reader_read(r, 1) ? bit_reader_read(r, 32) : b;
    } else {
      out[i] = b - (u32)net_unzz(net_code_read(r, classes ? classes[i] : nullptr));
    }
  }
}

void net_input_ring_init(NetInputRing* ring, u32 W, Allocator* a) {
  memset(ring->ticks, 0, sizeof ring->ticks);
  ring->entries = (u32*)a->alloc(a->ctx, 4ull * NET_INPUT_RING * (W ? W : 1), 16, 1);
}

// Clearing the ticks is enough: the find checks a slot's tick before it hands out the words.
void net_input_ring_clear(NetInputRing* ring) { memset(ring->ticks, 0, sizeof ring->ticks); }

void net_input_ring_store(NetInputRing* ring, u32 W, u32 tick, const u32* words) {
  u32 slot = tick % NET_INPUT_RING;
  ring->ticks[slot] = tick;
  memcpy(ring->entries + (u64)slot * W, words, 4ull * W);
}

const u32* net_input_ring_find(const NetInputRing* ring, u32 W, u32 tick, u32* out_tick) {
  u32 slot = tick % NET_INPUT_RING;
  // Tick 0 must not take this path, since an empty slot also holds 0 and would match.
  if (tick && ring->ticks[slot] == tick) {
    if (out_tick) *out_tick = tick;
    return ring->entries + (u64)slot * W;
  }
  i32 best = -1;
  for (u32 i = 0; i < NET_INPUT_RING; ++i) {
    u32 t = ring->ticks[i];
    if (!t || net_tick_diff(t, tick) >= 0) continue;
    if (best < 0 || net_tick_diff(t, ring->ticks[best]) > 0) best = (i32)i;
  }
  if (best < 0) return nullptr;
  if (out_tick) *out_tick = ring->ticks[best];
  return ring->entries + (u64)best * W;
}

namespace {

const NetCodebookClass* tick_class(const NetCodebook* cb) {
  return cb ? cb->global_slots[NET_CLASS_INPUT_TICK] : nullptr;
}

NetCodebookClass* const* input_classes(const NetGhostCodec* codec) { return codec ? codec->input_slots : nullptr; }

void write_gap(BitWriter* w, u32 g) {
  // The gap must be at least 1. Gaps 1 to 3 go out as 0 to 2, and 3 announces a longer one: a gap
  // of 5 is written as 3 and then 1, which read_gap turns into 4 + 1.
  if (g <= 3) {
    bit_writer_write(w, g - 1, 2);
  } else {
    bit_writer_write(w, 3, 2);
    net_v1_write(w, g - 4);
  }
}

u32 read_gap(BitReader* r) {
  u32 g = bit_reader_read(r, 2) + 1;
  return g <= 3 ? g : 4 + net_v1_read(r);
}

}  // namespace

bool net_input_encode(const NetComponentDesc* input, const NetCodebook* cb, const NetGhostCodec* codec,
                      const NetInputRing* ring, u32 T, u32 most, BitWriter* w) {
  u32 W = input->words;
  u32 ticks[1 + NET_INPUT_MAX_OLDER];
  const u32* entries[1 + NET_INPUT_MAX_OLDER];
  entries[0] = net_input_ring_find(ring, W, T, &ticks[0]);
  if (!entries[0]) return false;
  i32 age = net_tick_diff(T, ticks[0]);
  if (age < 0 || age >= (i32)NET_INPUT_RING) return false;
  if (most > NET_INPUT_MAX_OLDER) most = NET_INPUT_MAX_OLDER;
  u32 n = 0;
  while (n < most) {
    // Asking for the tick before the last one found jumps over holes: with 100, 99 and 97 in the
    // ring and T at 100, n ends at 2 and the gaps are 1 and 2.
    const u32* e = net_input_ring_find(ring, W, net_tick_add(ticks[n], -1), &ticks[n + 1]);
    if (!e) break;
    entries[++n] = e;
  }
  bit_writer_write(w, n, 5);
  net_code_write(w, tick_class(cb), (u32)age);
  NetCodebookClass* const* classes = input_classes(codec);
  net_struct_write(w, input, entries[0], nullptr, classes);
  for (u32 k = 1; k <= n; ++k) {
    write_gap(w, (u32)net_tick_diff(ticks[k - 1], ticks[k]));
    // The flag compares with the next newer entry, but the words are coded against the newest one.
    // A held input so costs one flag bit, and the decoder copies from the neighbour yet reads
    // against entry 0.
    bool changed = memcmp(entries[k], entries[k - 1], 4ull * W) != 0;
    bit_writer_write(w, changed ? 1u : 0u, 1);
    if (changed) net_struct_write(w, input, entries[k], entries[0], classes);
  }
  return true;
}

bool net_input_decode(const NetComponentDesc* input, const NetCodebook* cb, const NetGhostCodec* codec,
                      BitReader* r, u32 T, u32 first_open, NetInputRing* ring, u32 expected_bits) {
  u32 W = input->words;
  u32 start = bit_reader_bits_read(r);
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  u32* words = (u32*)arena_alloc(arena, 4ull * (1 + NET_INPUT_MAX_OLDER) * (W ? W : 1), 16, 0);
  u32 ticks[1 + NET_INPUT_MAX_OLDER];
  u32 n = bit_reader_read(r, 5);
  u32 distance = net_code_read(r, tick_class(cb));
  // The mask keeps the negated distance from turning positive, so the tick cannot move past T.
  ticks[0] = net_tick_add(T, -(i32)(distance & 0x7FFFFFFFu));
  NetCodebookClass* const* classes = input_classes(codec);
  net_struct_read(r, input, words, nullptr, classes);
  for (u32 k = 1; k <= n && !r->overflow; ++k) {
    u32 gap = read_gap(r);
    ticks[k] = net_tick_add(ticks[k - 1], -(i32)(gap & 0x7FFFFFFFu));
    u32* e = words + (u64)k * W;
    if (bit_reader_read(r, 1)) net_struct_read(r, input, e, words, classes);
    else memcpy(e, e - W, 4ull * W);
  }
  bool ok = !r->overflow && (expected_bits == 0 || bit_reader_bits_read(r) - start == expected_bits);
  if (ok && ring) {
    // Oldest first, so the newest wins where the clamp gives several entries one tick: with
    // first_open 50 and ticks 52, 49 and 48, tick 50 gets the words of 48 and then those of 49.
    for (u32 k = n + 1; k-- > 0;) {
      u32 t = ticks[k];
      if (first_open && net_tick_diff(t, first_open) < 0) t = first_open;
      if (t) net_input_ring_store(ring, W, t, words + (u64)k * W);
    }
  }
  temp_scope_end(&scope);
  return ok;
}

bool net_input_apply(const NetComponentDesc* input, const NetInputRing* ring, u32 tick, const NetEntityMap* map,
                     void* component, bool* sanitized) {
  u32 W = input->words;
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  u8* copy = (u8*)arena_alloc(arena, input->size ? input->size : 1, input->align ? input->align : 1, 1);
  *sanitized = false;
  const u32* v = ring ? net_input_ring_find(ring, W, tick, nullptr) : nullptr;
  if (v) {
    u32* applied = (u32*)arena_alloc(arena, 4ull * (W ? W : 1), 4, 0);
    memcpy(applied, v, 4ull * W);
    // If the tick has no entry of its own, both lookups return the same older one and the counters
    // rise by 0, so a repeated input does not count twice. Counters of 7 at tick 12 and 5 at tick
    // 10 give 2 for tick 12. Without an older entry the stored counters are applied as they are.
    const u32* u = net_input_ring_find(ring, W, net_tick_add(tick, -1), nullptr);
    if (u && input->input_counter_words) {
      for (u32 i = 0; i < W; ++i) {
        if (!input->input_counter_words[i]) continue;
        i32 rise = (i32)(v[i] - u[i]);
        applied[i] = rise > 0 ? (u32)rise : 0u;
      }
    }
    memcpy(copy, component, input->size);
    if (input->from_wire) input->from_wire(map, applied, copy);
    if (input->sanitize) *sanitized = input->sanitize(copy);
  }
  bool changed = memcmp(copy, component, input->size) != 0;
  if (changed) memcpy(component, copy, input->size);
  temp_scope_end(&scope);
  return changed;
}

namespace {

// Registration and netcode_gather_inputs both take their terms from here, so the access declared
// and the columns fetched agree; the gather relies on this order for columns 0, 1 and 2.
void input_terms(const NetComponentDesc* input, EcsTerm* terms) {
  terms[0] = EcsTerm{(i32)NET_GHOST_COMPONENT_SIZE, 4, "NetGhost", (u16)ECS_ACCESS_IN, (i16)ECS_OPER_AND,
                     ECS_TERM_COMPONENT};
  terms[1] = EcsTerm{(i32)input->size, input->align, input->name, (u16)ECS_ACCESS_INOUT, (i16)ECS_OPER_AND,
                     ECS_TERM_COMPONENT};
  terms[2] = EcsTerm{0, 0, "NetInputSource", (u16)ECS_ACCESS_IN, (i16)ECS_OPER_AND, ECS_TERM_RESOURCE};
}

}  // namespace

void netcode_gather_inputs(EcsIter* run, const NetComponentDesc* input) {
  EcsTerm terms[3];
  input_terms(input, terms);
  void* columns[3] = {};
  ecs_run_fetch(run, terms, 3, columns);
  const u8* ghosts = (const u8*)columns[0];
  u8* values = (u8*)columns[1];
  const NetInputSource* source = (const NetInputSource*)columns[2];
  if (!ghosts || !values || !source || !source->lookup) return;
  u32 tick = net_tick_add(source->base_tick, run->step);
  i32 written[3] = {0, 0, 0};
  for (i32 i = 0; i < run->count; ++i) {
    const u8* ghost = ghosts + (u64)i * NET_GHOST_COMPONENT_SIZE;
    NetInputRing* ring = nullptr;
    // A refused entity keeps its input as it was, while an accepted one with a null ring gets
    // zeros.
    if (!source->lookup(source->lookup_context, ghost, run->entities[i], &ring)) continue;
    bool sanitized = false;
    if (net_input_apply(input, ring, tick, &source->entity_map, values + (u64)i * input->size, &sanitized))
      written[1] = 1;
    if (sanitized && source->report) source->report(source->lookup_context, ghost);
  }
  ecs_run_release(run, terms, 3, written);
}

void net_input_register_types(EcsWorld* world, NetInputSource* source, const NetGhostCodec* codecs, u32 count,
                              i32* out_ids) {
  u32 resource = ecs_resource_find(world, "NetInputSource");
  if (!resource) resource = ecs_resource_declare(world, "NetInputSource");
  ecs_resource_set(world, resource, source);
  for (u32 t = 0; t < count; ++t) {
    const NetComponentDesc* input = codecs[t].type.input;
    // Set ahead of the checks, so a type without a gather callback and a failed definition both
    // leave -1.
    out_ids[t] = -1;
    if (!input || !input->input_gather) continue;
    EcsTerm terms[3];
    input_terms(input, terms);
    EcsSystem* system = ecs_system_define(world, input->input_gather, terms, 3, ECS_RUN_LANE_SPLIT, 0, input->name);
    if (system) out_ids[t] = system->index;
  }
}

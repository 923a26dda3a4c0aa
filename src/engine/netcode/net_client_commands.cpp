// The command packet: the command tick, acknowledgements, block count, the view history for lag
// compensation and the owned ghosts' inputs repeated over several ticks.
#include "engine/netcode/net_client.h"

#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_client_internal.h"
#include "engine/netcode/net_field_client.h"
#include "engine/netcode/net_server_intake.h"
#include "lib/codec/codec_bits.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// Builds the command packet from the time state, the acknowledgement window and two kinds of ring.
// Each call first works out the command tick, then samples the current view and inputs into the
// rings, and only then checks whether that tick was already handled. The packet is the header,
// followed by the view and input sections, which are read back from the rings; sampling therefore
// has to precede writing. Tick 0 stands for no time yet and yields a header alone.
u32 net_client_command_tick(const NetcodeClient* c, bool* out_whole) {
  const NetTimeState* t = &c->time_state;
  *out_whole = false;
  if (!t->started || t->predicted_tick == 0) return 0;
  f32 f = t->predicted_frac;
  u32 base = t->predicted_tick;
  // Fractions within 0.05 of a tick count as that whole tick. From predicted tick 200, a fraction
  // of 0.02 gives 200 whole, 0.5 gives 201 not whole and 0.97 gives 201 whole; an input delay of 2
  // then moves these to 202, 203 and 203.
  if (f < 0.05f) {
    f = 1.0f;
  } else {
    base = net_tick_forward(base, 1);
    if (f > 0.95f) f = 1.0f;
  }
  *out_whole = f == 1.0f;
  return net_tick_forward(base, (i32)t->input_delay);
}

// Can run several times for one tick. The later sample replaces the tick's view and input, while
// counted events add up in the accumulators.
void net_command_sample(NetcodeClient* c, u32 K) {
  if (c->lag_compensation) {
    f32 f = c->time_state.interp_frac * 65536.0f;
    // Ticks 64 apart share a slot, such as 5 and 69, so the tick is stored for readers to tell
    // which one the slot holds.
    NetClientView* v = &c->view_ring[K % NET_CLIENT_VIEW_RING];
    v->tick = K;
    v->ack_tick = c->ack_tick;
    v->interp_tick = c->time_state.interp_tick;
    v->fraction = f >= 65535.0f ? 65535u : (f > 0.0f ? (u32)f : 0u);
    v->spare = 0;
  }
  NetEntityMap map = net_client_entity_map(c);
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  for (u32 i = 0; i < c->input_ring_count; ++i) {
    NetClientInputRing* ring = &c->input_rings[i];
    const GhostMirrorEntry* e = &c->mirror[ring->ghost];
    const NetGhostCodec* codec = &c->ghost_types[e->type];
    const NetComponentDesc* input = codec->type.input;
    if (!input || !e->entity || !ecs_is_alive(c->world, e->entity)) continue;
    void* value = ecs_get(c->world, e->entity, codec->input_id);
    if (!value) continue;
    u32 W = input->words;
    u32* words = (u32*)arena_alloc(arena, 4ull * (W ? W : 1), 16, 1);
    input->to_wire(&map, value, words);
    bool events = false;
    for (u32 w = 0; w < W; ++w) events |= input->input_counter_words && input->input_counter_words[w] && words[w];
    if (events) {
      // The component's events are consumed: they live on in the running totals.
      u32* cleared = (u32*)arena_alloc(arena, 4ull * W, 16, 0);
      for (u32 w = 0; w < W; ++w) cleared[w] = input->input_counter_words[w] ? 0u : words[w];
      // Without this write-back the next sample would add the same events to the totals again.
      // Words that are not counters keep their values.
      input->from_wire(&map, cleared, value);
      ecs_modified(c->world, e->entity, codec->input_id);
    }
    for (u32 w = 0; w < W; ++w) {
      if (!input->input_counter_words || !input->input_counter_words[w]) continue;
      // Counter words are stored as running totals, so a later input also covers the events of a
      // lost one: samples of 2, 0 and 1 are stored as 2, 2 and 3.
      ring->accumulators[w] += words[w];
      words[w] = ring->accumulators[w];
    }
    u32 found_tick = 0;
    // The lookup must come before the store below, or the new words would be compared with
    // themselves.
    const u32* stored = net_input_ring_find(&ring->ring, W, K, &found_tick);
    if (c->last_predicted_tick != 0 && net_tick_diff(K, c->last_predicted_tick) <= 0 &&
        (!stored || found_tick != K || memcmp(stored, words, 4ull * W) != 0)) {
      // Keeps the earliest already predicted tick whose stored input was absent or different.
      if (c->input_changed_tick == 0 || net_tick_diff(K, c->input_changed_tick) < 0) c->input_changed_tick = K;
    }
    net_input_ring_store(&ring->ring, W, K, words);
  }
  temp_scope_end(&scope);
}

// The view record of the newest tick at or before t, or null.
static const NetClientView* view_find(const NetcodeClient* c, u32 t) {
  const NetClientView* best = nullptr;
  for (u32 i = 0; i < NET_CLIENT_VIEW_RING; ++i) {
    const NetClientView* v = &c->view_ring[i];
    // Skips unused slots, views taken before any snapshot was acknowledged, and views newer than
    // t.
    if (v->tick == 0 || v->ack_tick == 0 || net_tick_diff(v->tick, t) > 0) continue;
    if (!best || net_tick_diff(v->tick, best->tick) > 0) best = v;
  }
  return best;
}

static void write_views(NetcodeClient* c, BitWriter* w, u32 K) {
  NetViewRecord views[NET_CLIENT_MAX_REDUNDANCY];
  u32 n = 0;
  // Mode 0 looks only at the last input_redundancy ticks, while the other mode takes that many
  // existing records however far back they lie. With K 100, redundancy 4 and records at 100, 97,
  // 92 and 90, mode 0 writes the first two and the other mode all four. The array relies on
  // input_redundancy being at most 32.
  if (c->view_history_mode == 0) {
    for (u32 i = 0; i < c->input_redundancy; ++i) {
      u32 t = net_tick_back(K, i);
      const NetClientView* v = &c->view_ring[t % NET_CLIENT_VIEW_RING];
      if (v->tick != t || v->ack_tick == 0) continue;
      views[n++] = NetViewRecord{v->tick, v->ack_tick, v->interp_tick, (u16)v->fraction};
    }
  } else {
    u32 t = K;
    while (n < c->input_redundancy) {
      const NetClientView* v = view_find(c, t);
      if (!v) break;
      views[n++] = NetViewRecord{v->tick, v->ack_tick, v->interp_tick, (u16)v->fraction};
      // Continuing one tick before the record just found makes each round go further back, so no
      // record is written twice.
      t = net_tick_back(v->tick, 1);
    }
  }
  net_command_views_write(w, views, n, K, c->ack_tick);
}

// Writes the owned ghosts' input sections (count first); false when the packet overflowed.
static void write_inputs(NetcodeClient* c, BitWriter* w, u32 K, u32 capacity) {
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  NetCommandInput* inputs = (NetCommandInput*)arena_alloc(arena, sizeof(NetCommandInput) * (c->input_ring_count + 1), 16, 1);
  u32 n = 0;
  for (u32 i = 0; i < c->input_ring_count; ++i) {
    const NetClientInputRing* ring = &c->input_rings[i];
    const GhostMirrorEntry* e = &c->mirror[ring->ghost];
    const NetGhostCodec* codec = &c->ghost_types[e->type];
    // Each section is encoded into its own buffer first, because the number of sections and their
    // bit lengths must be known before they are written. A section that overflows is left out
    // without spoiling the packet.
    u8* bytes = (u8*)arena_alloc(arena, capacity, 16, 0);
    BitWriter section;
    bit_writer_init(&section, bytes, capacity);
    if (!net_input_encode(codec->type.input, &c->codebook, codec, &ring->ring, K, c->input_redundancy, &section))
      continue;
    u32 bits = bit_writer_bits_written(&section);
    bit_writer_finish(&section);
    if (section.overflow) continue;
    // The spawn tick goes along because a ghost index can be taken over by a later spawn.
    inputs[n++] = NetCommandInput{ring->ghost, e->spawn_tick, bytes, bits};
  }
  // The sections live in scratch memory, so they must be written before the scope ends.
  net_command_inputs_write(w, inputs, n, K);
  temp_scope_end(&scope);
}

u32 netcode_client_write_commands(NetcodeClient* c, u8* buffer, u32 capacity) {
  bool whole = false;
  u32 K = net_client_command_tick(c, &whole);
  if (K != 0) {
    // Sampling precedes the repeat check so that input arriving later in a tick still reaches the
    // ring; packets for later ticks that repeat this tick then carry its latest state.
    net_command_sample(c, K);
    if (K == c->last_command_tick) return 0;
  }
  // Set before anything is written, so a tick whose packet does not fit is not tried again on the
  // next call.
  c->last_command_tick = K;
  BitWriter w;
  bit_writer_init(&w, buffer, capacity);
  NetCommandHeader h{};
  h.tick = K;
  h.epoch = c->generation;
  h.final = whole ? 1 : 0;
  h.ack_tick = c->ack_tick;
  h.ack_mask[0] = c->ack_mask[0];
  h.ack_mask[1] = c->ack_mask[1];
  h.has_block_ack = c->blocks_received != 0;
  // Only the low 16 bits are sent: a count of 65537 goes out as 1.
  h.block_ack = (u16)c->blocks_received;
  if (c->field_client) {
    // Each request goes out once; the field asks again after a while when it still cannot follow.
    NetFieldClient* f = (NetFieldClient*)c->field_client;
    h.has_field_ack = f->ack_sequence != 0;
    h.field_message = f->ack_sequence;
    h.field_mask = f->ack_mask;
    // Requests beyond the limit are not kept for the next packet, as the count is reset below.
    u32 n = f->request_count < NET_COMMAND_MAX_CHAINS ? f->request_count : NET_COMMAND_MAX_CHAINS;
    if (h.has_field_ack) {
      memcpy(h.chains, f->requests, 4ull * n);
      h.chain_count = n;
    }
    f->request_count = 0;
  }
  net_command_header_write(&w, &h);
  if (K != 0) {
    if (c->lag_compensation) write_views(c, &w, K);
    write_inputs(c, &w, K, capacity);
  }
  u32 length = bit_writer_finish(&w);
  if (w.overflow || length == 0) {
    LOG_ERROR("netcode", "netcode: the command packet does not fit in % bytes (% owned ghosts)", capacity,
              c->input_ring_count);
    return 0;
  }
  return length;
}

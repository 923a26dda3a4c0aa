// The server's message intake: admission, RPC messages and the command packet.
#include "engine/netcode/net_server_intake.h"

#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_flush.h"
#include "engine/ecs/ecs_resources.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_delta.h"
#include "engine/netcode/net_field.h"
#include "engine/netcode/net_lagcomp.h"
#include "engine/netcode/net_server_relevance.h"
#include "lib/base/base_arena.h"
#include "lib/codec/codec_bits.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// ---------------------------------------------------------------------------------------------
// Bitsets

bool net_bitset_read(BitReader* r, u64* out, u32 words) {
  // Runs are read ones first, then alternating. With one word, runs 3 and 61 set bits 0 to 2 and
  // leave the other 61 clear.
  u32 total = words * 64;
  for (u32 i = 0; i < words; ++i) out[i] = 0;
  // A leading 0 bit means the words follow raw, a 1 bit means run lengths. net_bitset_write picks
  // whichever is smaller.
  if (bit_reader_read(r, 1) == 0) {
    for (u32 i = 0; i < words; ++i) out[i] = bit_reader_read_u64(r, 64);
    return !r->overflow;
  }
  u32 at = 0;
  bool ones = true;
  bool first = true;
  while (at < total) {
    u32 run = net_v1_read(r);
    if (r->overflow) return false;
    // A zero run is legal only at the start, where it says that bit 0 is clear. Refusing later
    // ones also means the loop advances on every further pass.
    if (run == 0 && !first) return false;
    // `at` stays at or below total, so the subtraction can't wrap, and a run that passes this test
    // can't set bits beyond the last word.
    if (run > total - at) return false;
    if (ones)
      for (u32 b = at; b < at + run; ++b) out[b >> 6] |= 1ull << (b & 63);
    at += run;
    ones = !ones;
    first = false;
  }
  return true;
}

// Lengths of the alternating runs (ones first) of a bitset; returns their count.
static u32 bitset_runs(const u64* words, u32 count, u32* runs) {
  // The runs add up to count * 64. A word with just bits 1 and 2 set gives 0, 1, 2, 61: no ones at
  // the start, one zero, two ones, then the remaining zeros.
  u32 total = count * 64, n = 0, at = 0;
  bool ones = true;
  while (at < total) {
    u32 start = at;
    while (at < total && (((words[at >> 6] >> (at & 63)) & 1u) != 0) == ones) at++;
    runs[n++] = at - start;
    ones = !ones;
  }
  return n;
}

// Writes the form that net_bitset_read expects, after adding up what the runs would cost. A tie
// goes to the raw words. The caller may pass at most 4 words, which keeps the run count within the
// array: 256 bits give at most 257 runs, counting an empty first one.
void net_bitset_write(BitWriter* w, const u64* words, u32 count) {
  u32 runs[2 * 64 * 4 + 1];
  QX_ASSERT(count <= 4);
  u32 n = bitset_runs(words, count, runs);
  u32 bits = 0;
  for (u32 i = 0; i < n; ++i) bits += net_v1_bits(runs[i]);
  if (bits < count * 64) {
    bit_writer_write(w, 1, 1);
    for (u32 i = 0; i < n; ++i) net_v1_write(w, runs[i]);
    return;
  }
  bit_writer_write(w, 0, 1);
  for (u32 i = 0; i < count; ++i) bit_writer_write_u64(w, words[i], 64);
}

// ---------------------------------------------------------------------------------------------
// Header

bool net_command_header_read(BitReader* r, NetCommandHeader* h) {
  // Optional parts that the packet leaves out stay zero, so ack_tick 0 tells later code that no
  // tick was acknowledged.
  memset(h, 0, sizeof *h);
  h->tick = bit_reader_read(r, 32);
  h->epoch = (u8)bit_reader_read(r, 8);
  h->final = bit_reader_read(r, 1);
  if (bit_reader_read(r, 1)) {
    // The ack travels as a signed distance back from the command tick: tick 100 with distance 3
    // gives ack 97. Without a command tick there is no base, so the full 32 bits are sent.
    if (h->tick != 0)
      h->ack_tick = net_tick_add(h->tick, -net_unzz(net_v1_read(r)));
    else
      h->ack_tick = bit_reader_read(r, 32);
    // Zero is the value for "no ack", which the flag bit already expresses, so a flagged ack of
    // zero is malformed.
    if (h->ack_tick == 0 || r->overflow) return false;
    if (!net_bitset_read(r, h->ack_mask, 2)) return false;
  }
  h->has_block_ack = bit_reader_read(r, 1);
  if (h->has_block_ack) h->block_ack = (u16)bit_reader_read(r, 16);
  h->has_field_ack = bit_reader_read(r, 1);
  if (h->has_field_ack) {
    h->field_message = bit_reader_read(r, 32);
    if (!net_bitset_read(r, &h->field_mask, 1)) return false;
    u32 c = net_v1_read(r);
    h->chain_count = c < NET_COMMAND_MAX_CHAINS ? c : NET_COMMAND_MAX_CHAINS;
    for (u32 i = 0; i < h->chain_count; ++i) h->chains[i] = net_v1_read(r);
  }
  // The plain reads above aren't checked one by one; a packet that ended early is caught here
  // through the reader's overflow flag.
  return !r->overflow;
}

// Must mirror net_command_header_read field by field, since nothing in the stream names the
// fields. The message byte is the exception: it is written here, but netcode_server_read_commands
// consumes it before calling the header reader.
void net_command_header_write(BitWriter* w, const NetCommandHeader* h) {
  bit_writer_write(w, NET_MSG_COMMANDS, 8);
  bit_writer_write(w, h->tick, 32);
  bit_writer_write(w, h->epoch, 8);
  bit_writer_write(w, h->final ? 1 : 0, 1);
  bit_writer_write(w, h->ack_tick ? 1 : 0, 1);
  if (h->ack_tick) {
    if (h->tick != 0)
      net_v1_write(w, net_zz(net_tick_diff(h->tick, h->ack_tick)));
    else
      bit_writer_write(w, h->ack_tick, 32);
    net_bitset_write(w, h->ack_mask, 2);
  }
  bit_writer_write(w, h->has_block_ack ? 1 : 0, 1);
  if (h->has_block_ack) bit_writer_write(w, h->block_ack, 16);
  bit_writer_write(w, h->has_field_ack ? 1 : 0, 1);
  if (h->has_field_ack) {
    bit_writer_write(w, h->field_message, 32);
    net_bitset_write(w, &h->field_mask, 1);
    net_v1_write(w, h->chain_count);
    for (u32 i = 0; i < h->chain_count; ++i) net_v1_write(w, h->chains[i]);
  }
}

// Input ticks are chained: the first is a distance back from the command tick, each later one from
// the record before it. With tick 100, records at 100 and 98 are written as 0 and 2. These
// distances are unsigned, so the records must run from newest to oldest. The shown and from ticks
// may lie on either side of their base and are zigzag coded.
void net_command_views_write(BitWriter* w, const NetViewRecord* views, u32 count, u32 tick, u32 ack_tick) {
  net_v1_write(w, count);
  u32 previous = tick;
  for (u32 i = 0; i < count; ++i) {
    net_v1_write(w, (u32)net_tick_diff(previous, views[i].input_tick));
    net_v1_write(w, net_zz(net_tick_diff(ack_tick, views[i].shown_tick)));
    net_v1_write(w, net_zz(net_tick_diff(views[i].shown_tick, views[i].from_tick)));
    bit_writer_write(w, views[i].fraction, 16);
    previous = views[i].input_tick;
  }
}

// The payload length goes ahead of the payload so that the reader can step over an input it
// doesn't accept. The generation is sent as a distance from the command tick, which the reader
// reverses.
void net_command_inputs_write(BitWriter* w, const NetCommandInput* inputs, u32 count, u32 tick) {
  net_v1_write(w, count);
  for (u32 i = 0; i < count; ++i) {
    net_v1_write(w, inputs[i].ghost);
    net_v1_write(w, net_zz(net_tick_diff(tick, inputs[i].generation)));
    net_v1_write(w, inputs[i].payload_bits);
    for (u32 b = 0; b < inputs[i].payload_bits; b += 8) {
      // The last byte may be partial: 13 bits go out as 8 and then 5, the second masked with 0x1F
      // so that stray high bits aren't sent.
      u32 n = inputs[i].payload_bits - b < 8 ? inputs[i].payload_bits - b : 8;
      bit_writer_write(w, inputs[i].payload[b >> 3] & ((1u << n) - 1), n);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Admission

struct TokenCheck {
  NetcodeServer* server;
  NetServerConnection* connection;
  u32 row;
};

// Adapter between the admission code's callback and the server's own check. The context is a
// TokenCheck on the stack of netcode_server_on_message, so it is valid only during that call.
static bool token_check(void* context, const u8* token, u32 length) {
  TokenCheck* c = (TokenCheck*)context;
  return netcode_server_check_id_token(c->server, c->connection, c->row, token, length) == NET_DROP_NONE;
}

// Compares by length and bytes, so `s` needs no terminator. A null text matches nothing, which
// means that an unset issuer or audience refuses the token.
static bool string_is(const String& s, const char* text) {
  if (!text) return false;
  u64 n = strlen(text);
  return s.len == n && memcmp(s.value, text, n) == 0;
}

// Returns null when the token is accepted, otherwise a phrase that completes the log line "its ID
// token is ...". The connection's identity is written only on acceptance.
static const char* token_refusal(NetcodeServer* s, NetServerConnection* c, const u8* token, u32 length) {
  const NetcodeIdentity* id = s->identity;
  if (length == 0) return "missing";
  if (!id || id->keys.count == 0) return "unknown key";
  Arena* scratch = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, scratch);
  Allocator alloc;
  arena_allocator(&alloc, scratch);
  JwtClaims claims;
  JwtResult result = jwt_verify(&id->keys, (const char*)token, length, id->now, NET_TOKEN_SKEW_S, &alloc, &claims);
  const char* refusal = nullptr;
  if (result != JWT_OK) {
    refusal = jwt_result_name(result);
  } else if (!string_is(claims.iss, id->issuer)) {
    refusal = "from another issuer";
  } else if (!string_is(claims.aud, id->audience)) {
    refusal = "for another title";
  } else {
    bool host = false;
    // The nonce has to equal one of the host's digests; any one of them is enough.
    for (u32 i = 0; i < id->digest_count && !host; ++i) host = string_is(claims.nonce, id->digests[i]);
    if (!host) refusal = "for another host";
  }
  // These limits come before the copies below because the id and name go into fixed regions of the
  // identity buffer. An empty name is allowed, an empty id is not.
  if (!refusal && (claims.sub.len < 1 || claims.sub.len > NET_IDENTITY_MAX_ID || claims.name.len > NET_IDENTITY_MAX_NAME))
    refusal = "carrying an unusable player id or name";
  if (!refusal) {
    // The whole buffer is cleared first so that a shorter id or name leaves no bytes of an earlier
    // one behind it. The copy must happen before the scratch scope ends, as the claims were
    // produced with its allocator.
    memset(c->identity, 0, NET_SERVER_IDENTITY_BYTES);
    memcpy(c->identity, claims.sub.value, claims.sub.len);
    if (claims.name.len) memcpy(c->identity + NET_SERVER_IDENTITY_NAME_AT, claims.name.value, claims.name.len);
    c->id_length = (u32)claims.sub.len;
    c->name_length = (u32)claims.name.len;
  }
  temp_scope_end(&scope);
  return refusal;
}

// Accepting has two effects: token_refusal fills in the identity and the connection is marked
// admitted. A refusal is logged and leaves both as they were.
u32 netcode_server_check_id_token(NetcodeServer* s, NetServerConnection* c, u32 row, const u8* token, u32 length) {
  const char* refusal = token_refusal(s, c, token, length);
  if (refusal) {
    LOG_WARN("netcode", "netcode: connection % refused: its ID token is %", row, refusal);
    return NET_DROP_LOGIN;
  }
  c->admitted = 1;
  return NET_DROP_NONE;
}

u32 netcode_server_on_message(NetcodeServer* s, u32 row, const u8* bytes, u32 length) {
  // Messages for a row out of range, an unused connection or an empty message are ignored without
  // being reported as a drop.
  if (row >= s->max_connections || length == 0) return NET_DROP_NONE;
  NetServerConnection* c = &s->connections[row];
  if (!c->in_use) return NET_DROP_NONE;
  // net_admit_message works on this copy. Its hello and admitted results are copied back
  // afterwards, even when the message is dropped, and replace whatever the token callback set in
  // `admitted`.
  NetAdmission state = {c->hello_matched, c->admitted, c->identity_verified};
  TokenCheck check = {s, c, row};
  NetAdmitDesc desc = {};
  desc.registry_hash = s->registry_hash;
  desc.login_required = s->identity ? 1 : 0;
  desc.login_check = token_check;
  desc.login_context = &check;
  desc.connection_row = row;
  NetAdmitResult result = net_admit_message(&state, &desc, bytes, length);
  // A token admits the connection; it never vouches for the player (that stays the runtime's).
  c->hello_matched = state.hello_accepted;
  c->admitted = state.admitted;
  if (result.drop != NET_DROP_NONE) return result.drop;
  if (result.route == NET_ROUTE_RPC) {
    // The limiter has no clock of its own here; it must be given the current gather tick before
    // the RPC is received.
    s->limiter.now = s->gather_tick;
    bool ok = net_rpc_receive(&s->rpcs, s->world, bytes, length, row, &s->input_source.entity_map,
                              (Allocator*)s->alloc, &s->limiter);
    return ok ? NET_DROP_NONE : NET_DROP_MALFORMED;
  }
  // Reading commands returns no result, so a command packet that is abandoned part way still
  // yields NET_DROP_NONE.
  if (result.route == NET_ROUTE_COMMANDS) netcode_server_read_commands(s, row, bytes, length);
  return NET_DROP_NONE;
}

// ---------------------------------------------------------------------------------------------
// Acknowledgements

// The 128-bit mask shifted left by n (1..127) bits.
static void mask_shift_left(u64 m[2], u32 n) {
  // Shifting a u64 by 64 or more is undefined, hence the two cases; n = 0 would break the second
  // through 64 - n. For n = 70 the low word moves up whole and shifts by 6. In both cases m[1] is
  // computed first because it needs the old m[0].
  if (n >= 64) {
    m[1] = m[0] << (n - 64);
    m[0] = 0;
  } else {
    m[1] = (m[1] << n) | (m[0] >> (64 - n));
    m[0] <<= n;
  }
}

// Merges an ack into the connection's window: newest_ack is the latest acknowledged tick, and bit
// i of ack_mask stands for the tick i + 1 before it. Packets may arrive out of order, so the
// incoming mask or the stored one is shifted until both count from the same tick, then they are
// combined.
void net_server_apply_acks(NetcodeServer* s, u32 row, u32 tick, const u64 mask[2], u8 epoch, bool failed) {
  if (failed) return;
  NetServerConnection* c = &s->connections[row];
  // A changed epoch resets the connection, and the ack in that packet is discarded. The test
  // precedes the one for tick 0, so a packet without an ack can still bring a new epoch.
  if (epoch != c->resync_epoch) {
    c->resync_epoch = epoch;
    net_server_connection_reset(s, row);
    return;
  }
  if (tick == 0) return;
  if (c->newest_ack == 0) {
    c->newest_ack = tick;
    c->ack_mask[0] = mask[0], c->ack_mask[1] = mask[1];
    return;
  }
  i32 d = net_tick_diff(tick, c->newest_ack);
  // More than 128 ticks ahead, neither the old newest tick nor its mask fits in the window, so the
  // new ack simply replaces them.
  if (d > 128) {
    c->newest_ack = tick;
    c->ack_mask[0] = mask[0], c->ack_mask[1] = mask[1];
  } else if (d > 0) {
    // At exactly 128 the old mask falls out entirely and mask_shift_left doesn't accept that
    // distance, but the old newest tick still fits, as bit 127.
    if (d == 128) {
      c->ack_mask[0] = c->ack_mask[1] = 0;
    } else {
      mask_shift_left(c->ack_mask, (u32)d);
    }
    // The former newest tick becomes an ordinary bit. Going from 10 to 13 gives d = 3: the old
    // mask moves up by 3 and bit 2 now stands for tick 10.
    c->ack_mask[(d - 1) >> 6] |= 1ull << ((d - 1) & 63);
    c->ack_mask[0] |= mask[0], c->ack_mask[1] |= mask[1];
    c->newest_ack = tick;
  } else if (d == 0) {
    c->ack_mask[0] |= mask[0], c->ack_mask[1] |= mask[1];
  } else if (-(i64)d <= 128) {  // i64: the distance may be INT32_MIN
    // A late ack leaves newest_ack alone. With newest 20 and a late 17, back is 3: bit 2 is set
    // for tick 17 and the packet's mask moves up by 3 before merging. Acks more than 128 ticks
    // behind are ignored.
    u32 back = (u32)-(i64)d;
    c->ack_mask[(back - 1) >> 6] |= 1ull << ((back - 1) & 63);
    u64 m[2] = {mask[0], mask[1]};
    if (back == 128)
      m[0] = m[1] = 0;
    else
      mask_shift_left(m, back);
    c->ack_mask[0] |= m[0], c->ack_mask[1] |= m[1];
  }
}

void netcode_server_field_ack(NetcodeServer* s, u32 row, u32 message, u64 mask, const u32* chains, u32 count) {
  net_field_ack(s, row, message, mask, chains, count);  // nothing without a field
}

// ---------------------------------------------------------------------------------------------
// Command packet

void netcode_server_prepare_input_ring(NetcodeServer* s, u32 g) {
  // Ghost indices start at 1. The slot's type must already be set, because it decides the ring's
  // width. Calling again for an index that has a ring does nothing.
  QX_ASSERT(g >= 1 && g <= s->max_ghosts);
  if (s->input_rings[g]) return;
  const NetComponentDesc* input = s->types[s->slots[g].type].type.input;
  // Types without input get no ring, so users of input_rings must expect null.
  if (!input) return;
  NetInputRing* ring = (NetInputRing*)s->alloc->alloc(s->alloc->ctx, sizeof(NetInputRing), 16, 1);
  net_input_ring_init(ring, input->words, (Allocator*)s->alloc);
  s->input_rings[g] = ring;
  s->input_ring_capacity[g] = input->words;
}

// Parses one packet in stream order: header, view records when lag compensation is on, then
// inputs. Each part starts where the previous one stopped, so a failure in one abandons everything
// after it, while acks already applied stay applied.
void netcode_server_read_commands(NetcodeServer* s, u32 row, const u8* bytes, u32 length) {
  if (row >= s->max_connections) return;
  NetServerConnection* c = &s->connections[row];
  if (!c->in_use) return;
  BitReader r;
  bit_reader_init(&r, bytes, length);
  if (bit_reader_read(&r, 8) != NET_MSG_COMMANDS) return;
  NetCommandHeader h;
  bool sound = net_command_header_read(&r, &h);
  if (!sound) return;  // a malformed header drops the packet whole
  if (h.has_field_ack) netcode_server_field_ack(s, row, h.field_message, h.field_mask, h.chains, h.chain_count);
  // Acks are applied before the command tick is examined, so a late or repeated packet whose
  // inputs are refused still contributes its acks.
  net_server_apply_acks(s, row, h.ack_tick, h.ack_mask, h.epoch, false);
  if (h.has_block_ack) net_server_apply_block_acks(s, row, h.block_ack);

  // The command tick: newer than the last, or the same tick again only when it now turns final
  // (a tick already taken as final is not applied a second time).
  if (h.tick == 0) return;
  // Example: tick 50 arrives not final, which records 50 as newest and 49 as newest final. Tick 50
  // sent again as final passes, since 49 differs from 50, and a third copy is refused.
  if (c->newest_input_tick != 0) {
    i32 d = net_tick_diff(h.tick, c->newest_input_tick);
    if (d < 0 || (d == 0 && (!h.final || c->newest_final_input_tick == h.tick))) return;
  }
  c->newest_input_tick = h.tick;
  c->newest_final_input_tick = h.final ? h.tick : net_tick_add(h.tick, -1);
  // The tick after the last gathered one, or 0 while nothing has been gathered. The view reader
  // and the input decoder both receive it.
  u32 scheduled = s->gather_tick ? net_tick_add(s->gather_tick, 1) : 0;

  // The view records (with lag-compensated types): what the client showed at its recent input ticks.
  if (s->lag && !net_lag_read_views(s->lag, row, &r, h.ack_tick, h.tick, scheduled)) return;

  u32 n = net_v1_read(&r);
  for (u32 i = 0; i < n && !r.overflow; ++i) {
    u32 g = net_v1_read(&r);
    u32 generation = net_tick_add(h.tick, -net_unzz(net_v1_read(&r)));
    u32 bits = net_v1_read(&r);
    // The declared length is checked against what is left before it is used to skip.
    if (r.overflow || bits > bit_reader_bits_left(&r)) return;
    // The decoder gets its own copy of the reader while `r` moves on by the declared length.
    // However much the decoder consumes, and whether or not the input is accepted, the next one
    // starts at the right bit.
    BitReader payload = r;
    bit_reader_skip(&r, bits);
    if (g < 1 || g > s->max_ghosts) continue;
    NetGhostSlot* slot = &s->slots[g];
    // Owners are stored as row + 1, leaving 0 for none. The generation must match too, so input
    // meant for an earlier ghost under the same index is skipped without losing the rest of the
    // packet.
    if (slot->state != NET_GHOST_LIVE || slot->owner != row + 1 || slot->generation != generation) continue;
    const NetGhostCodec* codec = &s->types[slot->type];
    NetInputRing* ring = s->input_rings[g];
    if (!codec->type.input || !ring) continue;
    // When the writer changes, the ring's ticks are cleared so that inputs stored by the previous
    // owner can't pass for the new owner's.
    if (slot->input_writer != row + 1) {
      memset(ring->ticks, 0, sizeof ring->ticks);
      slot->input_writer = row + 1;
    }
    if (!net_input_decode(codec->type.input, &s->codebook, codec, &payload, h.tick, scheduled, ring, bits)) return;
  }
}

// ---------------------------------------------------------------------------------------------
// Scheduling

void netcode_server_schedule_inputs(NetcodeServer* s, u32 tick) {
  // In a lane group only lane 0 goes on, so the shared state below is set and the systems are
  // enqueued once.
  ThreadContext* ctx = tctx_get();
  if (ctx && ctx->group_lane != 0) return;
  // Once something has been gathered, inputs must be scheduled for exactly the next tick; skipping
  // or repeating one asserts.
  if (s->gather_tick != 0)
    QX_ASSERTF(tick == net_tick_add(s->gather_tick, 1), "netcode: inputs scheduled for tick % after gathering %", tick,
               s->gather_tick);
  s->input_tick = tick;
  if (s->lag) net_lag_schedule(s->lag, tick);
  // The input systems read each owned ghost's input at the source's tick plus their step.
  s->input_source.base_tick = tick;
  u32 resource = ecs_resource_add(s->world, sizeof(NetSimTime), alignof(NetSimTime), "NetSimTime");
  NetSimTime* time = (NetSimTime*)ecs_resource_ensure(s->world, resource);
  time->tick = tick;
  time->input_tick = tick;
  time->extra = 0;
  for (u32 t = 0; t < s->type_count; ++t)
    if (s->input_systems[t] >= 0) ecs_system_enqueue(s->world, s->input_systems[t]);
  // The system that follows received RPCs is enqueued only if some arrived. A negative index marks
  // a system that doesn't exist, as for the input systems above.
  if (s->rpcs.received_count > 0 && s->rpcs_done_system >= 0) ecs_system_enqueue(s->world, s->rpcs_done_system);
}

// ---------------------------------------------------------------------------------------------
// Input source entries

bool netcode_server_input_ring(void* server, const void* net_ghost, u64 entity, NetInputRing** out_ring) {
  // There are three outcomes: false when the component doesn't describe a live, owned ghost of
  // this entity; true with a null ring when it does but its current owner has written no input;
  // true with the ring otherwise.
  NetcodeServer* s = (NetcodeServer*)server;
  const NetGhost* g = (const NetGhost*)net_ghost;
  *out_ring = nullptr;
  if (g->index < 1 || g->index > s->max_ghosts || g->owner == 0) return false;
  const NetGhostSlot* slot = &s->slots[g->index];
  if (slot->entity != entity || slot->state != NET_GHOST_LIVE) return false;
  // Comparing the writer with the owner keeps a new owner from being served the former owner's
  // ring before its first input arrives.
  if (slot->input_writer == g->owner) *out_ring = s->input_rings[g->index];
  return true;
}

u32 netcode_server_count_input(NetcodeServer* s, const NetGhost* g) {
  // Counters lie four to a connection and this is the second: owner 3 uses index 4 * 2 + 1 = 9.
  // The range test keeps owner 0 from wrapping below zero. The atomic add allows concurrent
  // callers, and relaxed order is enough for a plain count.
  if (g->owner >= 1 && g->owner <= s->max_connections)
    __atomic_fetch_add(&s->limiter.stats[4ull * (g->owner - 1) + 1], 1, __ATOMIC_RELAXED);
  return g->owner;
}

void netcode_server_ghost_from_entity(void* server, u64 entity, u32* out_ghost, u32* out_generation) {
  // On any failure the outputs are left untouched, so the caller must set them to its "no ghost"
  // values beforehand.
  NetcodeServer* s = (NetcodeServer*)server;
  if (!entity || !ecs_is_alive(s->world, entity)) return;
  const NetGhost* g = (const NetGhost*)ecs_get(s->world, entity, s->ghost_id);
  if (!g || g->index < 1 || g->index > s->max_ghosts) return;
  const NetGhostSlot* slot = &s->slots[g->index];
  // The component alone isn't enough: the slot must be live and name this same entity, or the
  // index belongs to something else.
  if (slot->state != NET_GHOST_LIVE || slot->entity != entity) return;
  *out_ghost = g->index;
  *out_generation = slot->generation;
}

// The reverse of netcode_server_ghost_from_entity. Requiring the generation makes a reference to
// an earlier ghost under a reused index resolve to 0 instead of the new entity.
u64 netcode_server_entity_from_ghost(void* server, u32 ghost, u32 generation) {
  NetcodeServer* s = (NetcodeServer*)server;
  if (ghost < 1 || ghost > s->max_ghosts) return 0;
  const NetGhostSlot* slot = &s->slots[ghost];
  if (slot->state != NET_GHOST_LIVE || slot->generation != generation) return 0;
  return slot->entity;
}

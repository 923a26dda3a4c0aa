/*
 * Turns typed RPC values into bit-packed records, batches queued records into messages, and turns
 * received messages back into ECS entities. An outgoing value passes through net_rpc_encode,
 * net_rpc_queue_append and net_rpc_pack. An incoming one passes through net_rpc_receive, the
 * limiter if there is one, and then net_rpc_deliver, either at once or after a wait in the
 * registry's held buffer. Both ends name a type by its position in the hash-sorted registry, so
 * they agree on ids only if they registered the same set of types. The registry must be
 * initialised before anything is encoded or received.
 */
#include "engine/netcode/net_rpc.h"

#include <string.h>

#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_delta.h"
#include "engine/netcode/net_input.h"
#include "engine/netcode/net_msg.h"
#include "lib/base/base_arena.h"
#include "os/core/os_log.h"

namespace {

// old_size is the number of bytes in use, not the old capacity, so the tail of the old block is
// not copied. An allocator without a free function is accepted, and the old block is then left to
// it.
void* grow(Allocator* a, void* old, u64 old_size, u64 new_size) {
  void* p = a->alloc(a->ctx, new_size, 16, 1);
  if (old_size) memcpy(p, old, old_size);
  if (old && a->free) a->free(a->ctx, old);
  return p;
}

// Lower-bound search over the ascending hashes that net_rpc_registry_init sets up. It ends on the
// first entry not below the hash, which is a match only if it is equal; -1 covers an empty
// registry and an unknown type.
i32 find_type(const NetRpcRegistry* r, u64 hash) {
  u32 lo = 0, hi = r->count;
  while (lo < hi) {
    u32 mid = (lo + hi) / 2;
    if (r->types[mid]->type_hash < hash) lo = mid + 1;
    else hi = mid;
  }
  return lo < r->count && r->types[lo]->type_hash == hash ? (i32)lo : -1;
}

}  // namespace

void net_rpc_registry_init(NetRpcRegistry* r, const NetComponentDesc* const* types, u32 count, EcsWorld* world,
                           Allocator* a, u32 message_room) {
  memset(r, 0, sizeof *r);
  // Ids travel in 15 bits, so 32767 is the largest count whose ids all fit.
  QX_ASSERTF(count <= NET_MAX_RPC_TYPES, "netcode: % RPC types (at most 32767)", count);
  // A null world skips the ECS registrations: such a registry can encode and pack, but
  // net_rpc_deliver needs the component ids.
  if (world) r->received_id = ecs_component_register(world, sizeof(NetRpcReceived), 4, "NetRpcReceived");
  r->count = count;
  r->types = (const NetComponentDesc**)a->alloc(a->ctx, sizeof(void*) * (count ? count : 1), 8, 1);
  r->component_ids = (u64*)a->alloc(a->ctx, 8ull * (count ? count : 1), 8, 1);
  u32 room = message_room ? message_room : NET_RPC_MESSAGE_ROOM;
  if (room > NET_RPC_MESSAGE_ROOM) room = NET_RPC_MESSAGE_ROOM;
  for (u32 i = 0; i < count; ++i) {
    const NetComponentDesc* d = types[i];
    QX_ASSERTF(d->rpc_marker != 0, "netcode: % is not a NET_RPC", d->name);
    // The largest encoding must pass the packer's estimate for a message of its own, so that a
    // record holding peer-provided values can never reach the packer's assertion.
    u32 worst = net_desc_worst_bits(d);
    // The same estimate net_rpc_pack makes for a message with nothing in it yet. With a room of
    // 1200 bytes the largest type allowed is 9521 bits: (38 + 9521) / 8 + 6 = 1200.
    QX_ASSERTF(worst <= NET_RPC_MAX_BITS && (38 + worst) / 8 + 6 <= room,
               "netcode: RPC % can take % bits, more than a % byte message holds", d->name, worst + NET_RPC_HEAD_BITS,
               room);
    // Insertion sort by type hash. The comparison is strict, so an equal hash stops right before
    // the insertion point, where the assertion below finds the duplicate.
    u32 k = i;
    while (k > 0 && r->types[k - 1]->type_hash > d->type_hash) {
      r->types[k] = r->types[k - 1];
      --k;
    }
    QX_ASSERTF(k == 0 || r->types[k - 1]->type_hash != d->type_hash, "netcode: RPC % registered twice", d->name);
    r->types[k] = d;
    if (d->words > r->max_words) r->max_words = d->words;
  }
  // Runs after the sort has finished, because component_ids[i] must belong to the type whose RPC
  // id is i and inserting a later type shifts the earlier ones.
  for (u32 i = 0; i < count; ++i)
    if (world) r->component_ids[i] = ecs_component_register(world, r->types[i]->size, r->types[i]->align, r->types[i]->name);
}

void net_rpc_registry_free(NetRpcRegistry* r, Allocator* a) {
  if (a->free) {
    a->free(a->ctx, r->types);
    a->free(a->ctx, r->component_ids);
    if (r->received) a->free(a->ctx, r->received);
    if (r->held) a->free(a->ctx, r->held);
  }
  memset(r, 0, sizeof *r);
}

// A record is a four-byte little-endian head, id in the low 15 bits and payload bit count in the
// next 16, followed by the payload padded to whole bytes. Id 3 with 40 payload bits gives the head
// 3 | 40 << 15 = 1310723 and a record of 9 bytes. The buffer must hold net_rpc_record_capacity(d)
// bytes, since the writer is given all of it past the head.
u32 net_rpc_encode(const NetRpcRegistry* r, const NetComponentDesc* d, const void* value, const NetEntityMap* map,
                   u8* record) {
  i32 id = find_type(r, d->type_hash);
  QX_ASSERTF(id >= 0, "netcode: RPC % is not registered", d->name);
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  u32* words = (u32*)arena_alloc(arena, 4ull * (d->words ? d->words : 1), 4, 1);
  if (d->to_wire) d->to_wire(map, value, words);
  BitWriter w;
  bit_writer_init(&w, record + 4, 5 * d->words + 16);
  net_struct_write(&w, d, words, nullptr, nullptr);
  u32 n = bit_writer_bits_written(&w);
  u32 bytes = bit_writer_finish(&w);
  temp_scope_end(&scope);
  QX_ASSERTF(n <= NET_RPC_MAX_BITS, "netcode: RPC % is % bits (at most 65535)", d->name, n);
  u32 head = (u32)id | n << 15;
  for (u32 i = 0; i < 4; ++i) record[i] = (u8)(head >> (8 * i));
  return 4 + bytes;
}

void net_rpc_queue_append(NetRpcQueue* q, const u8* record, u32 length, Allocator* a) {
  // Capacity doubles from 256 until the record fits: a first record of 300 bytes gives 512.
  // Storage may move, so pointers into q->data do not outlive an append.
  if (q->length + length > q->capacity) {
    u32 cap = q->capacity ? q->capacity : 256;
    while (cap < q->length + length) cap *= 2;
    q->data = (u8*)grow(a, q->data, q->length, cap);
    q->capacity = cap;
  }
  memcpy(q->data + q->length, record, length);
  q->length += length;
}

void net_rpc_queue_free(NetRpcQueue* q, Allocator* a) {
  if (q->data && a->free) a->free(a->ctx, q->data);
  memset(q, 0, sizeof *q);
}

namespace {

u32 record_head(const u8* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

// Copies n bits from a byte-aligned source into the writer.
void copy_bits(BitWriter* w, const u8* src, u32 n) {
  BitReader r;
  bit_reader_init(&r, src, (n + 7) / 8);
  while (n >= 32) {
    bit_writer_write(w, bit_reader_read(&r, 32), 32);
    n -= 32;
  }
  // The remainder is below 32 here; a multiple of 32 leaves nothing and skips the write.
  if (n) bit_writer_write(w, bit_reader_read(&r, n), n);
}

}  // namespace

u32 net_rpc_pack(NetRpcQueue* q, u8* message, u32 room) {
  if (q->length == 0) return 0;
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  // Records are gathered in scratch first because the message puts their count before them, and
  // the count is known only once the room has run out or the queue is empty.
  u8* scratch = (u8*)arena_alloc(arena, room, 16, 0);
  BitWriter s;
  bit_writer_init(&s, scratch, room);
  u32 at = 0, count = 0;
  while (at < q->length) {
    u32 head = record_head(q->data + at);
    u32 n = head >> 15 & 0xFFFFu;
    // 38 is the 31 head bits plus 7 to round up to a byte; the 6 extra bytes cover the kind byte
    // and leave five for the count. A record that does not fit stays queued, with all those behind
    // it, so order is kept.
    if ((bit_writer_bits_written(&s) + 38 + n) / 8 + 6 > room) break;
    bit_writer_write(&s, head & 0x7FFFu, 15);
    bit_writer_write(&s, n, 16);
    copy_bits(&s, q->data + at + 4, n);
    at += 4 + (n + 7) / 8;
    ++count;
  }
  QX_ASSERTF(count > 0, "netcode: an RPC does not fit in % bytes", room);
  u32 scratch_bits = bit_writer_bits_written(&s);
  bit_writer_finish(&s);
  BitWriter w;
  bit_writer_init(&w, message, room);
  bit_writer_write(&w, NET_MSG_RPC, 8);
  net_v1_write(&w, count);
  copy_bits(&w, scratch, scratch_bits);
  u32 length = bit_writer_finish(&w);
  temp_scope_end(&scope);
  // Moves the unpacked records to the front so the next call starts on a record head. Callers
  // repeat the call until it returns 0 to drain the queue.
  memmove(q->data, q->data + at, q->length - at);
  q->length -= at;
  return length;
}

// Two limits: a cap on RPCs accepted per tick for the connection, then a credit bucket per type.
// Each elapsed tick earns rpc_rate credit and an RPC costs tick_rate. At 60 ticks and a rate of
// 30, a tick earns 30 and a call costs 60, so one call passes every two ticks, with a burst of up
// to 30 from a full bucket of 1800. A rate of 0 leaves just the cap.
bool net_rpc_allow(NetRpcLimiter* l, u32 rpc_count, u32 b, u32 t, const NetComponentDesc* d) {
  (void)rpc_count;
  if (l->accepted_this_tick[b] >= l->per_tick_cap) {
    l->stats[4ull * b + 0] += 1;
    return false;
  }
  u64 r = d->rpc_rate;
  if (r > 0) {
    u64 T = l->tick_rate;
    u64 slot = (u64)b * l->types + t;
    u32 last = l->last_tick[slot];
    // A last tick of 0 counts as a full tick_rate of elapsed ticks, which fills the bucket. If now
    // lies behind last, no credit is earned and last_tick stays put, so the same span cannot be
    // credited twice.
    i64 e = last ? net_tick_diff(l->now, last) : (i64)T;
    if (e < 0) e = 0;
    u64 credit = l->credit[slot] + r * ((u64)e < T ? (u64)e : T);
    if (credit > r * T) credit = r * T;
    if (!last || net_tick_diff(l->now, last) > 0) l->last_tick[slot] = l->now;
    if (credit < T) {
      // The earned credit is stored even on refusal, because last_tick has already moved past the
      // ticks that earned it.
      l->credit[slot] = credit;
      l->stats[4ull * b + 2] += 1;
      return false;
    }
    l->credit[slot] = credit - T;
  }
  l->accepted_this_tick[b] += 1;
  return true;
}

void net_rpc_deliver(NetRpcRegistry* r, EcsWorld* world, u32 id, const u32* words, u32 connection,
                     const NetEntityMap* map, Allocator* a, NetRpcLimiter* l) {
  const NetComponentDesc* d = r->types[id];
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  void* value = arena_alloc(arena, d->size ? d->size : 1, d->align ? d->align : 1, 1);
  if (d->from_wire) d->from_wire(map, words, value);
  // sanitize runs on the decoded value before it reaches the world, with or without a limiter; the
  // limiter merely counts the values for which it returned nonzero.
  if (d->sanitize && d->sanitize(value) && l) l->stats[4ull * connection + 1] += 1;
  u64 e = ecs_entity_new(world);
  ecs_set(world, e, r->component_ids[id], value);
  NetRpcReceived rec{connection};
  ecs_set(world, e, r->received_id, &rec);
  temp_scope_end(&scope);
  if (r->received_count == r->received_capacity) {
    u32 cap = r->received_capacity ? r->received_capacity * 2 : 64;
    r->received = (u64*)grow(a, r->received, 8ull * r->received_count, 8ull * cap);
    r->received_capacity = cap;
  }
  r->received[r->received_count++] = e;
}

namespace {

void hold_record(NetRpcRegistry* r, Allocator* a, u32 connection, u32 id, const u32* words) {
  // Sizes are multiples of four, so the payload words stay aligned and net_rpc_set_hold can pass
  // them on in place.
  u32 need = 8 + 4 * r->types[id]->words;
  if (r->held_length + need > r->held_capacity) {
    u32 cap = 2 * (r->held_length + need);
    if (cap < 256) cap = 256;
    r->held = (u8*)grow(a, r->held, r->held_length, cap);
    r->held_capacity = cap;
  }
  u8* p = r->held + r->held_length;
  memcpy(p, &connection, 4);
  memcpy(p + 4, &id, 4);
  memcpy(p + 8, words, 4ull * r->types[id]->words);
  r->held_length += need;
}

}  // namespace

bool net_rpc_receive(NetRpcRegistry* r, EcsWorld* world, const u8* message, u32 length, u32 connection,
                     const NetEntityMap* map, Allocator* a, NetRpcLimiter* l) {
  BitReader rd;
  bit_reader_init(&rd, message, length);
  if (bit_reader_read(&rd, 8) != NET_MSG_RPC) return false;
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  u32* words = (u32*)arena_alloc(arena, 4ull * (r->max_words ? r->max_words : 1), 4, 0);
  u32 c = net_v1_read(&rd);
  // A count of zero is malformed, since net_rpc_pack does not write an empty batch.
  bool ok = !rd.overflow && c >= 1;
  for (u32 i = 0; ok && i < c; ++i) {
    u32 id = bit_reader_read(&rd, 15);
    u32 n = bit_reader_read(&rd, 16);
    if (rd.overflow || id >= r->count) {
      ok = false;
      break;
    }
    u32 start = bit_reader_bits_read(&rd);
    net_struct_read(&rd, r->types[id], words, nullptr, nullptr);
    // The decoded size must equal the announced one; a difference means that the reader is no
    // longer on a record boundary, so the rest cannot be decoded.
    if (rd.overflow || bit_reader_bits_read(&rd) - start != n) {
      ok = false;
      break;
    }
    // The record has already been read, so a refused RPC is skipped without disturbing the next
    // one, and the message still counts as well formed. Held RPCs are charged here, on arrival,
    // and not again when released.
    if (l && !net_rpc_allow(l, c, connection, id, r->types[id])) continue;
    if (r->hold) hold_record(r, a, connection, id, words);
    else net_rpc_deliver(r, world, id, words, connection, map, a, l);
  }
  temp_scope_end(&scope);
  if (!ok) LOG_ERROR("netcode", "netcode: a malformed RPC message from connection %", connection);
  return ok;
}

// A nonzero hold makes net_rpc_receive store records instead of creating entities. Zero delivers
// the stored ones in arrival order and keeps the buffer for reuse.
void net_rpc_set_hold(NetRpcRegistry* r, EcsWorld* world, u32 hold, const NetEntityMap* map, Allocator* a,
                      NetRpcLimiter* l) {
  r->hold = hold;
  if (hold) return;
  u32 at = 0;
  while (at < r->held_length) {
    u32 connection, id;
    memcpy(&connection, r->held + at, 4);
    memcpy(&id, r->held + at + 4, 4);
    net_rpc_deliver(r, world, id, (const u32*)(r->held + at + 8), connection, map, a, l);
    at += 8 + 4 * r->types[id]->words;
  }
  r->held_length = 0;
}

void net_rpc_flush_events(NetRpcRegistry* r, EcsWorld* world, u32 n) {
  if (n > r->received_count) n = r->received_count;
  for (u32 i = 0; i < n; ++i)
    if (ecs_is_alive(world, r->received[i])) ecs_entity_destroy(world, r->received[i]);
  // The guard also covers a list that has not been allocated yet, where received is null.
  if (n) memmove(r->received, r->received + n, 8ull * (r->received_count - n));
  r->received_count -= n;
}

void net_rpc_release_phase(NetRpcRegistry* r, EcsWorld* world, NetRpcLimiter* l) {
  net_rpc_flush_events(r, world, r->received_count);
  if (l) memset(l->accepted_this_tick, 0, 4ull * l->connections);
}

void net_rpc_limiter_init(NetRpcLimiter* l, u32 connections, u32 types, u32 cap, u32 rate, Allocator* a) {
  memset(l, 0, sizeof *l);
  l->connections = connections;
  l->types = types;
  l->per_tick_cap = cap ? cap : NET_RPC_DEFAULT_CAP;
  l->tick_rate = rate ? rate : NET_RPC_DEFAULT_TICK_RATE;
  // Slots are laid out as connection * types + type, and at least one per connection is allocated
  // so that an empty registry does not ask for zero bytes.
  u64 slots = (u64)connections * (types ? types : 1);
  l->credit = (u64*)a->alloc(a->ctx, 8 * slots, 8, 1);
  l->last_tick = (u32*)a->alloc(a->ctx, 4 * slots, 4, 1);
  l->accepted_this_tick = (u32*)a->alloc(a->ctx, 4ull * connections, 4, 1);
  l->stats = (u64*)a->alloc(a->ctx, 32ull * connections, 8, 1);
}

void net_rpc_limiter_connect(NetRpcLimiter* l, const NetRpcRegistry* r, u32 b, u32 gather_tick) {
  for (u32 t = 0; t < l->types && t < r->count; ++t) {
    // tick_rate * rpc_rate is the same ceiling net_rpc_allow clamps to. Resetting the whole row
    // keeps a reused connection index from inheriting the previous peer's spent credit or
    // statistics.
    l->credit[(u64)b * l->types + t] = (u64)l->tick_rate * r->types[t]->rpc_rate;
    l->last_tick[(u64)b * l->types + t] = gather_tick;
  }
  l->accepted_this_tick[b] = 0;
  memset(l->stats + 4ull * b, 0, 32);
}

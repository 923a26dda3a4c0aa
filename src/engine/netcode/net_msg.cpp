/*
 * Builds and checks the byte messages that pass between client and server, with multi-byte numbers
 * stored low byte first. On the server, net_admit_message moves a connection's NetAdmission from
 * hello, through an ID token if login is required, to admitted, and only then routes RPCs and
 * commands onward. Large snapshots are cut by net_fragment_count and net_fragment_write with one
 * shared room value, and net_fragment_add rebuilds them from pieces arriving in any order, keeping
 * its buffers in NetFragmentAssembly between messages until net_fragment_free.
 */
#include "engine/netcode/net_msg.h"

#include <string.h>

#include "lib/base/base_arena.h"
#include "os/core/os_log.h"

u32 net_hello_write(u8* out, u64 hash) {
  out[0] = NET_MSG_HELLO;
  for (u32 i = 0; i < 8; ++i) out[1 + i] = (u8)(hash >> (8 * i));
  return NET_HELLO_SIZE;
}

u32 net_id_token_write(u8* out, u32 capacity, const u8* token, u32 length) {
  if (capacity < length + 1) return 0;
  out[0] = NET_MSG_ID_TOKEN;
  if (length) memcpy(out + 1, token, length);
  return length + 1;
}

const char* net_drop_reason_text(u32 reason) {
  switch (reason) {
    case NET_DROP_MALFORMED: return "malformed netcode message";
    case NET_DROP_TYPES_DIFFER: return "client netcode types differ from the server's (rebuild it)";
    case NET_DROP_LOGIN: return "the player's login did not verify on this host";
    default: return "";
  }
}

NetAdmitResult net_admit_message(NetAdmission* s, const NetAdmitDesc* d, const u8* m, u32 length) {
  NetAdmitResult r{NET_DROP_NONE, NET_ROUTE_NONE};
  if (length == 0) return r;
  switch (m[0]) {
    case NET_MSG_HELLO: {
      // A hello may be repeated until the connection is admitted; after that it is malformed.
      if (length != NET_HELLO_SIZE || s->admitted) return {NET_DROP_MALFORMED, NET_ROUTE_NONE};
      u64 hash = 0;
      for (u32 i = 0; i < 8; ++i) hash |= (u64)m[1 + i] << (8 * i);
      if (hash != d->registry_hash) {
        LOG_WARN("netcode", "netcode: connection % refused: its registry hash % is not the server's %", d->connection_row,
                 hash, d->registry_hash);
        return {NET_DROP_TYPES_DIFFER, NET_ROUTE_NONE};
      }
      s->hello_accepted = 1;
      // Without a login requirement the hello alone admits.
      if (!d->login_required || s->login_verified) s->admitted = 1;
      return r;
    }
    case NET_MSG_ID_TOKEN:
      if (!s->hello_accepted) return {NET_DROP_MALFORMED, NET_ROUTE_NONE};
      // A token sent to a server that needs no login arrives after admission and is ignored, not
      // refused.
      if (s->admitted) return r;
      if (!d->login_check || !d->login_check(d->login_context, m + 1, length - 1)) return {NET_DROP_LOGIN, NET_ROUTE_NONE};
      s->login_verified = 1;
      s->admitted = 1;
      return r;
    case NET_MSG_CONTROL:
      if (!s->admitted) return {NET_DROP_MALFORMED, NET_ROUTE_NONE};
      return r;
    case NET_MSG_RPC:
      if (!s->admitted) return {NET_DROP_MALFORMED, NET_ROUTE_NONE};
      return {NET_DROP_NONE, NET_ROUTE_RPC};
    default:
      // Other kinds before admission are ignored without dropping the connection.
      return {NET_DROP_NONE, s->admitted ? NET_ROUTE_COMMANDS : NET_ROUTE_NONE};
  }
}

u32 net_fragment_count(u32 length, u32 room) {
  // Room must exceed the 5-byte header. With room 1200 a piece is 1195 bytes, so 3000 bytes need
  // 4194 / 1195 = 3 fragments.
  u32 piece = room - NET_FRAGMENT_HEADER;
  return (length + piece - 1) / piece;
}

u32 net_fragment_head(u8 head[NET_FRAGMENT_HEADER], u32 length, u32 room, u16 sequence, u32 index, u32 count,
                      u32* out_begin) {
  u32 piece = room - NET_FRAGMENT_HEADER;
  u32 begin = index * piece;
  // The last piece is the remainder: index 2 of 3000 bytes runs from 2390 to 3000, 610 bytes.
  u32 end = begin + piece < length ? begin + piece : length;
  head[0] = NET_MSG_FRAGMENT;
  head[1] = (u8)sequence;
  head[2] = (u8)(sequence >> 8);
  head[3] = (u8)index;
  head[4] = (u8)count;
  *out_begin = begin;
  return end - begin;
}

u32 net_fragment_write(u8* out, const u8* snapshot, u32 length, u32 room, u16 sequence, u32 index, u32 count) {
  u32 begin;
  u32 n = net_fragment_head(out, length, room, sequence, index, count, &begin);
  memcpy(out + NET_FRAGMENT_HEADER, snapshot + begin, n);
  return NET_FRAGMENT_HEADER + n;
}

namespace {

u8* grow(Allocator* a, u8* old, u32 old_size, u32 new_size) {
  u8* p = (u8*)a->alloc(a->ctx, new_size, 16, 0);
  if (old_size) memcpy(p, old, old_size);
  if (old && a->free) a->free(a->ctx, old);
  return p;
}

}  // namespace

// The returned message lies in the state's own buffer, so it holds until another message completes
// or the state is freed.
u32 net_fragment_add(NetFragmentAssembly* s, Allocator* a, const u8* m, u32 length, const u8** out_whole) {
  *out_whole = nullptr;
  if (length <= NET_FRAGMENT_HEADER) return 0;
  u32 sequence = (u32)m[1] | (u32)m[2] << 8;
  u32 index = m[3], count = m[4];
  // These bounds also keep index inside the offset and length arrays.
  if (count < 2 || count > NET_FRAGMENT_MAX || index >= count) return 0;
  if (s->count) {
    // The 16-bit difference survives wraparound: 2 after 65535 is 3 ahead, while 65535 after 2
    // gives 0xFFFD, whose top bit marks it as older. A newer sequence discards the unfinished one.
    u16 ahead = (u16)(sequence - s->sequence);
    if (ahead & 0x8000u) return 0;
    if (ahead == 0 && count != s->count) return 0;
    if (ahead != 0) {
      s->mask = 0;
      s->held = 0;
    }
  } else {
    s->mask = 0;
    s->held = 0;
  }
  s->sequence = sequence;
  s->count = count;
  if (s->mask >> index & 1u) return 0;
  u32 payload = length - NET_FRAGMENT_HEADER;
  u64 need = (u64)s->held + payload;
  if (need > s->capacity) {
    u64 cap = s->capacity ? s->capacity : NET_FRAGMENT_FIRST_CAPACITY;
    while (cap < need) cap *= 2;
    s->buffer = grow(a, s->buffer, s->held, (u32)cap);
    s->capacity = (u32)cap;
  }
  // Pieces are packed in arrival order; offset and length record where each lies for the ordered
  // copy below.
  memcpy(s->buffer + s->held, m + NET_FRAGMENT_HEADER, payload);
  s->offset[index] = s->held;
  s->length[index] = payload;
  s->held += payload;
  s->mask |= 1u << index;
  // For three pieces the full mask is 8 - 1 = 7.
  if (s->mask != (1u << count) - 1u) return 0;
  s->count = 0;
  // The old contents are not needed, so this buffer is replaced, not grown.
  if (s->whole_capacity < s->held) {
    if (s->whole && a->free) a->free(a->ctx, s->whole);
    s->whole = (u8*)a->alloc(a->ctx, s->capacity, 16, 0);
    s->whole_capacity = s->capacity;
  }
  u32 at = 0;
  for (u32 i = 0; i < count; ++i) {
    memcpy(s->whole + at, s->buffer + s->offset[i], s->length[i]);
    at += s->length[i];
  }
  if (s->whole[0] != NET_MSG_SNAPSHOT) return 0;
  *out_whole = s->whole;
  return at;
}

void net_fragment_free(NetFragmentAssembly* s, Allocator* a) {
  if (a->free) {
    if (s->buffer) a->free(a->ctx, s->buffer);
    if (s->whole) a->free(a->ctx, s->whole);
  }
  memset(s, 0, sizeof *s);
}

bool net_snapshot_acceptable(const u8* m, u32 length, u8 epoch) {
  // The length test comes first because bytes up to m[5] are read.
  if (length <= 5 || m[0] != NET_MSG_SNAPSHOT) return false;
  u32 tick = (u32)m[1] | (u32)m[2] << 8 | (u32)m[3] << 16 | (u32)m[4] << 24;
  return tick != 0 && length > 5 && m[5] == epoch;
}

bool net_block_keep(u32 held) {
  if (held < NET_BLOCKS_IN_FLIGHT) return true;
  LOG_ERROR("netcode", "netcode: a block past the % in flight; dropped", NET_BLOCKS_IN_FLIGHT);
  return false;
}

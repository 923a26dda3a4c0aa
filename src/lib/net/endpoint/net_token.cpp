/*
 * Issues connect tokens, opens them again and remembers which address used each one. The writer
 * seals the private part under the token key, and the reader returns it only when the seal,
 * protocol id and expiry hold. The tag of an opened token then serves as its identity in the
 * used-token table, where net_used_tokens_claim ties it to the first address that presents it. The
 * table forgets a token once it expires, because the reader refuses it from then on.
 */
#include "lib/net/endpoint/net_token.h"

#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/crypto/crypto_chacha.h"
#include "lib/crypto/crypto_random.h"
#include "lib/net/endpoint/net_endpoint_io.h"

static const u8 kMagic[4] = {'Q', 'X', 'T', '2'};

static void put_u64le(u8* p, u64 v) {
  for (u32 i = 0; i < 8; i++) p[i] = (u8)(v >> (8 * i));
}
static u64 get_u64le(const u8* p) {
  u64 v = 0;
  for (u32 i = 0; i < 8; i++) v |= (u64)p[i] << (8 * i);
  return v;
}

u32 net_connect_token_write(const u8 key[32], u64 protocol_id, u64 client_id, const void* user_data,
                            u32 user_data_length, u64 expiry, CryptoRng* rng, u8* out, u8* session_key_out) {
  u8 plain[104];
  memset(plain, 0, sizeof plain);
  put_u64le(plain, client_id);
  // Longer user data is cut to 64 bytes; shorter data leaves zeros behind it, and the reader
  // cannot tell the two lengths apart.
  if (user_data_length > 64) user_data_length = 64;
  if (user_data_length) memcpy(plain + 8, user_data, user_data_length);
  memcpy(out, kMagic, 4);
  put_u64le(out + 4, protocol_id);
  put_u64le(out + 12, expiry);
  crypto_rng_fill(rng, out + 20, 24);
  crypto_rng_fill(rng, plain + 72, 32);
  if (session_key_out) memcpy(session_key_out, plain + 72, 32);
  // The layout is 20 clear bytes, a 24-byte nonce, 104 sealed bytes and a 16-byte tag at 148, 164
  // in all. The clear bytes are authenticated, so a changed expiry fails to open.
  xchacha20_poly1305_seal(key, out + 20, out, 20, plain, sizeof plain, out + 44, out + 148);
  crypto_wipe(plain, sizeof plain);
  return NET_CONNECT_TOKEN_SIZE;
}

u32 net_connect_token_read(const u8 key[32], u64 protocol_id, const u8* token, u32 length, u64 now_s,
                           NetConnectToken* out) {
  if (length != NET_CONNECT_TOKEN_SIZE || memcmp(token, kMagic, 4) != 0 || get_u64le(token + 4) != protocol_id)
    return NET_TOKEN_REFUSED;
  u8 plain[104];
  if (!xchacha20_poly1305_open(key, token + 20, token, 20, token + 44, sizeof plain, token + 148, plain)) {
    crypto_wipe(plain, sizeof plain);
    return NET_TOKEN_REFUSED;
  }
  const u64 expiry = get_u64le(token + 12);
  u32 result = NET_TOKEN_EXPIRED;
  // Expiry is checked after the seal, so a forged token is refused, not reported as expired. The
  // output is written only on success.
  if (now_s < expiry) {
    out->client_id = get_u64le(plain);
    out->expiry = expiry;
    memcpy(out->user_data, plain + 8, 64);
    memcpy(out->session_key, plain + 72, 32);
    memcpy(out->tag, token + 148, 16);
    result = 0;
  }
  crypto_wipe(plain, sizeof plain);
  return result;
}

void net_locked_map_init(NetLockedMap* map, const Allocator* allocator, u32 wanted) {
  memset(map, 0, sizeof *map);
  // A power of two lets the mask replace a modulo, and the table starts at most half full: 100
  // wanted tokens give 256 slots.
  u32 slots = 16;
  while (slots < 2ull * wanted) slots *= 2;
  map->allocator = allocator;
  map->mask = slots - 1;
  map->entries = (NetLockedMapEntry*)allocator->alloc(allocator->ctx, sizeof(NetLockedMapEntry) * slots, 16, 1);
  map->mutex = mutex_create();
}

void net_locked_map_free(NetLockedMap* map) {
  if (map->entries) allocator_free(map->allocator, map->entries);
  if (map->mutex) mutex_destroy(map->mutex);
  memset(map, 0, sizeof *map);
}

static u32 home_slot(const u8* tag, u32 mask) {
  return ((u32)tag[0] | (u32)tag[1] << 8 | (u32)tag[2] << 16 | (u32)tag[3] << 24) & mask;
}

// Keeps the entries that have not expired, each at its home slot with linear probing.
static void used_tokens_rebuild(NetLockedMap* map, u64 now_s) {
  const u32 slots = map->mask + 1;
  NetLockedMapEntry* fresh =
      (NetLockedMapEntry*)map->allocator->alloc(map->allocator->ctx, sizeof(NetLockedMapEntry) * slots, 16, 1);
  u32 kept = 0;
  for (u32 i = 0; i < slots; i++) {
    const NetLockedMapEntry* e = &map->entries[i];
    if (e->expiry <= now_s) continue;
    u32 at = home_slot(e->tag, map->mask);
    while (fresh[at].expiry) at = (at + 1) & map->mask;
    fresh[at] = *e;
    kept++;
  }
  allocator_free(map->allocator, map->entries);
  map->entries = fresh;
  map->live = kept;
}

int net_used_tokens_claim(NetLockedMap* map, const NetConnectToken* token, const NetAddress* peer, u64 now_s,
                          u32* full) {
  if (full) *full = 0;
  mutex_lock(map->mutex);
  const u32 slots = map->mask + 1;
  // live also counts expired entries still in place. Past three quarters full, as with 193 of 256,
  // a rebuild drops them and keeps probe runs short.
  if ((u64)map->live * 4 > 3ull * slots) used_tokens_rebuild(map, now_s);
  u32 at = home_slot(token->tag, map->mask);
  NetLockedMapEntry* free_slot = nullptr;
  int answer = -1;
  for (u32 step = 0; step < slots; step++, at = (at + 1) & map->mask) {
    NetLockedMapEntry* e = &map->entries[at];
    if (e->expiry > now_s) {
      if (crypto_equal(e->tag, token->tag, 16)) {
        answer = net_address_same(&e->address, peer) ? 1 : 0;
        break;
      }
      continue;
    }
    // An expired slot can be reused, but the search goes on to a never-used slot, since the same
    // token may sit further along.
    if (!free_slot) free_slot = e;
    if (e->expiry == 0) break;
  }
  if (answer < 0) {
    if (free_slot) {
      // A reused expired slot was already counted in live.
      if (free_slot->expiry == 0) map->live++;
      memcpy(free_slot->tag, token->tag, 16);
      free_slot->expiry = token->expiry;
      free_slot->address = *peer;
      answer = 1;
    } else {
      answer = 0;
      if (full) *full = 1;
    }
  }
  mutex_unlock(map->mutex);
  return answer;
}

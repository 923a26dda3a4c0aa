#pragma once
// Open-addressing map from a u64 key to a pointer: connection ids, stream ids, sessions, peers.
// Linear probing, load at most one half, backward-shift deletion (no tombstones). A slot is empty
// exactly when its value is null, so null values are never stored; every key, 0 included, is valid.

#include "lib/base/base_types.h"

struct Allocator;

struct QuicMapSlot {
  u64 key;
  void* value;
};

struct QuicMap {
  QuicMapSlot* slots;  // null after quic_map_free
  u32 mask;            // slot count - 1 (a power of two)
  u32 count;
  Allocator* allocator;
};

// slot_count must be a non-zero power of two (assertion).
void quic_map_init(QuicMap* map, Allocator* allocator, u32 slot_count);
// The value under key, or null (inline: it sits on every packet's path).
static inline void* quic_map_find(const QuicMap* map, u64 key);
// Stores value (never null) under key, replacing an existing one; may grow the map first.
void quic_map_put(QuicMap* map, u64 key, void* value);
// Removes key when present; an absent key changes nothing.
void quic_map_remove(QuicMap* map, u64 key);
// Gives the slot array back; slots null, count 0. The map may be initialised again.
void quic_map_free(QuicMap* map);

// Home slot hash: the first half of the MurmurHash3 64-bit finaliser.
static inline u32 quic_map_hash(u64 key) {
  u64 h = key ^ (key >> 33);
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return (u32)h;
}

static inline void* quic_map_find(const QuicMap* map, u64 key) {
  const QuicMapSlot* slots = map->slots;
  if (!slots) return nullptr;
  u32 mask = map->mask;
  u32 i = quic_map_hash(key) & mask;
  for (;;) {
    const QuicMapSlot* s = &slots[i];
    if (!s->value) return nullptr;
    if (s->key == key) return s->value;
    i = (i + 1) & mask;
  }
}

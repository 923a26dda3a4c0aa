/*
 * Maps u64 keys to non-null pointers by open addressing with linear probing. A null value marks an
 * empty slot, so fresh tables must start zeroed. Insertion keeps the table at most half full,
 * which guarantees that each probe reaches an empty slot, and removal closes gaps instead of
 * leaving markers.
 */
#include "lib/quic/map/quic_map.h"

#include "lib/base/base_arena.h"
#include "os/core/os_log.h"

static QuicMapSlot* quic_map_alloc_slots(Allocator* allocator, u64 slot_count) {
  QuicMapSlot* slots = (QuicMapSlot*)allocator->alloc(allocator->ctx, slot_count * sizeof(QuicMapSlot), 16, 1);
  QX_ASSERTF(slots != nullptr, "quic_map: no memory for % slots", slot_count);
  return slots;
}

void quic_map_init(QuicMap* map, Allocator* allocator, u32 slot_count) {
  QX_ASSERT(slot_count && (slot_count & (slot_count - 1)) == 0);
  map->allocator = allocator;
  map->slots = quic_map_alloc_slots(allocator, slot_count);
  map->mask = slot_count - 1;
  map->count = 0;
}

// Expects an absent key and a free slot, as growth and quic_map_put ensure.
static void quic_map_place(QuicMapSlot* slots, u32 mask, u64 key, void* value) {
  u32 i = quic_map_hash(key) & mask;
  while (slots[i].value) i = (i + 1) & mask;
  slots[i].key = key;
  slots[i].value = value;
}

void quic_map_put(QuicMap* map, u64 key, void* value) {
  QX_ASSERT(value != nullptr);
  QX_ASSERTF(map->slots != nullptr, "quic_map_put on a map that is not initialised");
  u32 i = quic_map_hash(key) & map->mask;
  while (map->slots[i].value) {
    if (map->slots[i].key == key) {
      map->slots[i].value = value;
      return;
    }
    i = (i + 1) & map->mask;
  }
  u64 slot_count = (u64)map->mask + 1;
  // With 8 slots the fourth entry still fits (2 * 3 + 2 = 8); the fifth doubles the table first.
  if (2 * (u64)map->count + 2 > slot_count) {
    u64 grown_count = slot_count * 2;
    QX_ASSERTF(grown_count <= 0x80000000ull, "quic_map: more than 2^31 slots");
    QuicMapSlot* grown = quic_map_alloc_slots(map->allocator, grown_count);
    u32 grown_mask = (u32)(grown_count - 1);
    for (u64 s = 0; s < slot_count; s++) {
      if (map->slots[s].value) quic_map_place(grown, grown_mask, map->slots[s].key, map->slots[s].value);
    }
    if (map->allocator->free) map->allocator->free(map->allocator->ctx, map->slots);
    map->slots = grown;
    map->mask = grown_mask;
  }
  quic_map_place(map->slots, map->mask, key, value);
  map->count++;
}

void quic_map_remove(QuicMap* map, u64 key) {
  if (!map->slots) return;
  u32 mask = map->mask;
  u32 i = quic_map_hash(key) & mask;
  while (map->slots[i].value) {
    if (map->slots[i].key == key) break;
    i = (i + 1) & mask;
  }
  if (!map->slots[i].value) return;
  // Entries after the gap move back into it, or lookups would stop there too early. With the gap
  // at 2, an entry in slot 3 whose home is 2 moves, while one whose home is 3 stays.
  u32 j = (i + 1) & mask;
  while (map->slots[j].value) {
    u32 k = quic_map_hash(map->slots[j].key) & mask;
    // Slot j stays when its home lies cyclically in (i, j].
    bool stays = i < j ? (i < k && k <= j) : (k > i || k <= j);
    if (!stays) {
      map->slots[i] = map->slots[j];
      i = j;
    }
    j = (j + 1) & mask;
  }
  map->slots[i].value = nullptr;
  map->count--;
}

// Values are not freed. Afterwards quic_map_remove does nothing and quic_map_put asserts until the
// map is initialised again.
void quic_map_free(QuicMap* map) {
  if (map->slots && map->allocator && map->allocator->free) map->allocator->free(map->allocator->ctx, map->slots);
  map->slots = nullptr;
  map->count = 0;
}

// Shared encodings of one tick: each ghost's update against one set of baselines is encoded once
// and its bits handed to every connection that asks for the same set; encoded pages are found
// again through a hash table of page slots over a server-wide page store. Slots carry a status of
// generation x 4 + stage and are claimed by compare-exchange, so lanes writing snapshots for
// different connections share the work without locks; moving the generation frees every slot.
#pragma once

#include "engine/netcode/net_server.h"

struct NetGhostScratch;
struct NetGhostBaselines;
struct NetTileLeaf;
struct BitWriter;
struct Arena;

// ---------------------------------------------------------------------------------------------
// Constants

static constexpr u32 NET_ENCODE_SLOTS = 4;           // per ghost
static constexpr u32 NET_PAGE_PROBES = 32;           // page slots looked at per lookup
static constexpr u32 NET_PAGE_SLOTS_START = 4096;
static constexpr u32 NET_PAGE_SLOTS_MAX = 1u << 30;
static constexpr u64 NET_PAGE_STORE_START = 1u << 20;
static constexpr u32 NET_PAGE_CHUNK = 65536;         // bytes a lane takes from the store at once

// Stages of a slot's status word (generation x 4 + stage).
enum NetSlotStage : u32 { NET_SLOT_BUILDING = 1, NET_SLOT_READY = 2, NET_SLOT_FAILED = 3 };

// ---------------------------------------------------------------------------------------------
// Records

// One of a ghost's four encoding slots (its bits live in the cache's data area).
struct NetEncodeSlot {
  u64 status;
  u32 ticks[3];  // baseline ticks, newest first, 0 = none
  u32 owner;     // made for the ghost's owner
  u32 bits;
  u32 unused;
};
static_assert(sizeof(NetEncodeSlot) == 32, "NetEncodeSlot layout");

// One slot of the page table.
struct NetPageSlot {
  u64 status;
  u32 ticks[3];
  u32 key;
  u64 offset;  // of the page in the store
};
static_assert(sizeof(NetPageSlot) == 32, "NetPageSlot layout");

// Pages a lane found or built lately, by (key, baseline ticks): a page of this generation is found
// again without its hash and probes.
static constexpr u32 NET_PAGE_RECENT = 64;
struct NetPageRecent {
  u64 tag;  // generation + 1 when the entry holds a page of that generation, else older or 0
  u32 key, ticks[3];
  u64 offset;  // of the page in the store
};
static_assert(sizeof(NetPageRecent) == 32, "NetPageRecent layout");

// The page runs a lane wrote last, for connections whose chosen pages are the same shared pages,
// whole and with the same baselines, taking the same of their alternates: the next such
// connection copies the bits.
static constexpr u32 NET_PAGE_RUNS_PAGES = 64;
static constexpr u32 NET_PAGE_RUNS_BYTES = 4096;
static constexpr u32 NET_PAGE_RUNS_ALTERNATES = 256;
struct NetPageRuns {
  u64 tag;  // generation + 1 of the pages, 0 = none
  u32 tick, count;
  u32 bits, written;  // bits of the runs, and the entries they carry
  const void* pages[NET_PAGE_RUNS_PAGES];
  u32 ticks[NET_PAGE_RUNS_PAGES][3];
  u32 alternates;                          // of all the pages, in page order
  u8 alternate_taken[NET_PAGE_RUNS_ALTERNATES];  // 1 for each alternate the runs carry
  u8 runs[NET_PAGE_RUNS_BYTES + 8];
};

struct NetPageLaneMemo {
  NetPageRecent recent[NET_PAGE_RECENT];
  NetPageRuns runs;
};

// A lane's chunk of the page store, the pages it built this tick and what it remembers of them.
struct NetPageLane {
  u64 chunk_at, chunk_end;
  u32 built;
  u32 unused;
  NetPageLaneMemo* memo;  // with pages only
  u32 unused_tail[8];
};
static_assert(sizeof(NetPageLane) == 64, "NetPageLane layout");

struct NetPageCache {
  u32 max_ghosts;
  u32 slot_size;              // bytes of one encoding slot's data
  NetEncodeSlot* encodings;   // (max_ghosts + 1) x 4
  u8* encoding_data;          // (max_ghosts + 1) x 4 x slot_size
  NetPageSlot* page_slots;    // power-of-two count, or null without pages
  u32 page_slot_count;
  u8* store;
  u64 store_capacity;
  u64 store_cursor;           // atomic
  NetPageLane* lanes;         // NET_SERVER_MAX_LANES
  NetPageLaneMemo* memos;     // one per lane, with pages only
};

// What an individual update is encoded from: the ghost and its baselines (newest first).
struct NetUpdateItem {
  u32 ghost;
  u32 ticks[3];          // 0 = no such baseline
  const u32* states[3];  // the ghost's words at those ticks
  const u32* current;    // its words at the message tick when the caller has them, else null
};

// The outcome of a page lookup.
struct NetPageClaim {
  u8* page;      // the ready page when found, else null
  u32 slot;      // the claimed slot, or 0xFFFFFFFF when none could be claimed
  u32 probes;    // slots looked at
};

// One entry of a page: its ghost and the bit range of its length code and update in the stream.
struct NetPageEntry {
  u32 ghost, start, end;
};
// A second encoding of an entry with more baselines, for connections that hold its previous leaf.
struct NetPageAlternate {
  u32 entry, start, end, baselines;
};

// An encoded page: this header, then its entries, its alternates and its run stream (8-aligned,
// with at least 8 spare bytes after it).
struct NetPage {
  u32 bit_length;       // bits of the runs
  u32 entry_count;
  u32 class_counts[4];  // entries using 3, 2, 1 and 0 baselines
  u64 id_mask;          // bit (id mod 64) of every entry's ghost
  u64 owner_mask;       // bit (owner mod 64) of every owned entry
  u32 alternate_count;
  u32 alternate_reserve;  // sum of (bits + 32) over the alternates
  u32 stream_bytes;
  u32 key;
  u32 full_bits;  // net_page_masked_bits with no mask at the page's own baseline ticks and full_tick
  u32 full_tick;  // the message tick it was built for
};
static inline const NetPageEntry* net_page_entries(const NetPage* p) { return (const NetPageEntry*)(p + 1); }
static inline const NetPageAlternate* net_page_alternates(const NetPage* p) {
  return (const NetPageAlternate*)(net_page_entries(p) + p->entry_count);
}
static inline const u8* net_page_stream(const NetPage* p) {
  u64 at = (u64)(sizeof(NetPage) + sizeof(NetPageEntry) * p->entry_count + sizeof(NetPageAlternate) * p->alternate_count);
  return (const u8*)p + ((at + 7) & ~7ull);
}

// A page chosen for a snapshot: the page, its entry mask (null = every entry) and baseline ticks.
struct NetChosenPage {
  const NetPage* page;
  const u64* mask;  // bit i keeps entry i
  u32 ticks[3];
};

// ---------------------------------------------------------------------------------------------
// Creation

// The encoding slots for every ghost; with `pages`, the page table and the page store too. Null
// when memory is refused.
NetPageCache* net_page_cache_create(const Allocator* alloc, u32 max_ghosts, u32 slot_size, bool pages);
void net_page_cache_free(NetPageCache* cache, const Allocator* alloc);
// Between ticks: grows the store from last tick's use and the table from the pages built (summed
// and cleared over the lanes), then resets the store's cursor. False when memory was refused (the
// old store and table stay).
bool net_page_cache_tick(NetPageCache* cache, const Allocator* alloc);

// ---------------------------------------------------------------------------------------------
// Individual updates

// The creation header of an update without baselines: the ghost's type, its spawn age and whether
// the receiving connection owns it.
struct NetUpdateHeader {
  u32 type;
  u32 spawn_age;
  u32 owner;
};
// Writes one update's bits into `out` (`capacity` bytes): the creation header when one is given
// (its type and spawn age through the ghost type and spawn age classes), then the delta of
// `current` against the baselines. The same bits, counts and result as net_code_write and
// net_ghost_encode_delta through a bit writer over the same area: the bit count, or 0 when the
// bits do not fit. Whole 64-bit words of the area may be stored up to the one holding the last
// bit; the bits past the last one in that word are zero.
u32 net_ghost_write_update(const NetCodebookClass* const* classes, const NetGhostCodec* codec, u32 mask_set,
                           const NetUpdateHeader* header, const u32* current, const NetGhostBaselines* baselines,
                           u8* out, u32 capacity, NetGhostScratch* scratch);
// Encodes a ghost update for a connection, from a ready slot of this generation when one matches,
// into a claimed slot, or (no free slot, a lost race, a type sent in blocks) into `scratch`. Returns
// the bits (slot data or scratch) and their count in *bits_out, or null when the encoding overflowed.
// The connection's reused, stored or uncached counter grows.
// The bits of a ready encoding of this tick that matches the connection's baselines (a look only:
// no counter moves, nothing is claimed), or null; `bits_out`, when given, takes its length. A ready
// encoding stays in place, unchanged, until the next gather.
const u8* net_ghost_encoding_ready(const NetcodeServer* server, u32 connection_index, u32 ghost, const u32 ticks[3],
                                   u32* bits_out = nullptr);
// The same look with the owner flag (1 when the connection owns the ghost) and the ready status of
// this generation (generation x 4 + NET_SLOT_READY) already known: inline for the writer's loops.
static inline const u8* net_ghost_encoding_match(const NetPageCache* cache, u32 ghost, u32 owner, u64 ready,
                                                 const u32 ticks[3], u32* bits_out) {
  const NetEncodeSlot* slots = &cache->encodings[(u64)ghost * NET_ENCODE_SLOTS];
  for (u32 k = 0; k < NET_ENCODE_SLOTS; ++k) {
    const NetEncodeSlot* e = &slots[k];
    if (__atomic_load_n(&e->status, __ATOMIC_ACQUIRE) == ready && e->owner == owner && e->ticks[0] == ticks[0] &&
        e->ticks[1] == ticks[1] && e->ticks[2] == ticks[2]) {
      *bits_out = e->bits;
      return cache->encoding_data + ((u64)ghost * NET_ENCODE_SLOTS + k) * cache->slot_size;
    }
  }
  return nullptr;
}
const u8* net_ghost_encode_cached(NetcodeServer* server, NetServerConnection* connection, u32 connection_index,
                                  const NetUpdateItem* item, u32 message_tick, u8* scratch, u32 scratch_size,
                                  NetGhostScratch* codec_scratch, u32* bits_out);

// ---------------------------------------------------------------------------------------------
// Page table and store

// 32-bit FNV-1a over bytes.
u32 net_page_fnv1a(const void* bytes, u32 count, u32 seed = 2166136261u);
// Looks a page (key, baseline ticks) up for generation G: a ready match is returned; else the first
// claimable slot among at most 32 is claimed (stage building) for the caller to build into.
NetPageClaim net_page_lookup(NetPageCache* cache, u32 generation, u32 key, const u32 ticks[3]);
// Places `size` bytes of a page built for a claimed slot in the lane's chunk; null (and the slot
// marked failed) when the store's capacity would be passed.
u8* net_page_place(NetPageCache* cache, u32 lane, u32 generation, u32 slot, u64 size);
// Publishes a claimed slot's page (placed by net_page_place) as ready.
void net_page_publish(NetPageCache* cache, u32 generation, u32 slot, u32 key, const u32 ticks[3], const u8* page);
// Marks a claimed slot failed for this generation.
void net_page_fail(NetPageCache* cache, u32 generation, u32 slot);

// ---------------------------------------------------------------------------------------------
// Pages

// The shard of a ghost in a tile of sub-level s (0 for s = 0).
static inline u32 net_page_shard(u32 ghost, u32 s) { return s ? (ghost * 0x9E3779B1u) >> (32 - s) : 0u; }
// A page key: tile id, sub-level and shard.
static inline u32 net_page_key(u32 tile, u32 sub_level, u32 shard) { return tile << 8 | sub_level << 4 | shard; }

// Fills a page member from the ghost's slot and its leaf data.
void net_page_member(NetTileLeaf* member, const NetcodeServer* server, u32 ghost);
// The page of (key, baseline ticks) at the message tick: from the cache, or built (shared through a
// claimed slot, else in `arena` for this caller only). Null when the tiles are off. A build (not a
// lookup that finds the page) adds its nanoseconds to *build_ns when that is given.
const NetPage* net_page_encode(NetcodeServer* server, NetServerConnection* connection, u32 key, const u32 ticks[3],
                               u32 message_tick, Arena* arena, NetGhostScratch* codec_scratch,
                               u64* build_ns = nullptr);
// Bits of the page's runs when only the masked entries are written (null mask = all).
u32 net_page_masked_bits(const NetcodeServer* server, const NetPage* page, const u64* mask, const u32 ticks[3],
                         u32 message_tick);
// Writes the chosen pages as page runs, pages of equal baseline ticks merged per class; returns the
// entries written. `holds_previous` (may be null) answers whether the connection holds a ghost's
// previous leaf with the page's baseline ticks an alternate needs.
typedef bool (*NetHoldsPrevious)(void* user, u32 ghost, const u32 ticks[3], u32 baselines);
u32 net_server_write_pages(NetcodeServer* server, NetServerConnection* connection, BitWriter* writer,
                           const NetChosenPage* pages, u32 count, u32 message_tick, Arena* arena,
                           NetHoldsPrevious holds_previous, void* user);

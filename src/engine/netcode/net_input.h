// Inputs: the 64-tick input ring of a ghost, the input block of the command packet (the newest
// entry and older ones repeated for redundancy), the word coding shared with RPCs, and the
// application of a tick's input to the ghost's input component.
#pragma once

#include "engine/netcode/net_ghost.h"

struct BitWriter;
struct BitReader;
struct NetCodebook;
struct NetCodebookClass;

static constexpr u32 NET_INPUT_RING = 64;
static constexpr u32 NET_INPUT_MAX_OLDER = 31;

// Tick t lives in slot t mod 64; a tick of 0 marks an empty slot.
struct NetInputRing {
  u32 ticks[NET_INPUT_RING];
  u32* entries;  // 64 x W words, entry i for slot i
};

// ---- Ticks --------------------------------------------------------------------------------------

// t moved by d ticks, skipping 0.
u32 net_tick_add(u32 t, i32 d);

// ---- Word coding ------------------------------------------------------------------------------

// Writes a descriptor's words against a baseline (null: zero); classes[i] for integer word i, or
// null classes for v1.
void net_struct_write(BitWriter* w, const NetComponentDesc* desc, const u32* words, const u32* base,
                      NetCodebookClass* const* classes);
void net_struct_read(BitReader* r, const NetComponentDesc* desc, u32* out_words, const u32* base,
                     NetCodebookClass* const* classes);

// ---- Ring -------------------------------------------------------------------------------------

// Empty ring with entries for W words from the allocator.
void net_input_ring_init(NetInputRing* ring, u32 W, Allocator* allocator);
void net_input_ring_clear(NetInputRing* ring);
// Stores words under tick t.
void net_input_ring_store(NetInputRing* ring, u32 W, u32 tick, const u32* words);
// The entry of the tick, else of the newest older tick, else null; *out_tick gets its tick.
const u32* net_input_ring_find(const NetInputRing* ring, u32 W, u32 tick, u32* out_tick);

// ---- Block ------------------------------------------------------------------------------------

// Writes the block for packet tick T; false (nothing written) when the newest entry at or before T
// is missing or 64 or more ticks old.
bool net_input_encode(const NetComponentDesc* input, const NetCodebook* codebook, const NetGhostCodec* codec,
                      const NetInputRing* ring, u32 packet_tick, u32 most_entries, BitWriter* w);
// Reads a block; on success stores its entries in the ring (when given). A block that runs out, or
// whose bit count differs from expected_bits (when not 0), fails and leaves the ring unchanged.
bool net_input_decode(const NetComponentDesc* input, const NetCodebook* codebook, const NetGhostCodec* codec,
                      BitReader* r, u32 packet_tick, u32 first_open_tick, NetInputRing* ring, u32 expected_bits);

// ---- Application ------------------------------------------------------------------------------

// The input component for tick d: the ring's words for d (counter words as the rise since the tick
// before), applied with from_wire over a copy of the current value and sanitized; zeros without
// ring or entry. Writes the result to component and returns whether it changed; *sanitized tells
// whether sanitize changed the applied value.
bool net_input_apply(const NetComponentDesc* input, const NetInputRing* ring, u32 tick, const NetEntityMap* map,
                     void* component, bool* sanitized);

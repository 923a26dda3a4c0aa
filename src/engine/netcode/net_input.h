// Inputs: the 64-tick input ring of a ghost, the input block of the command packet (the newest
// entry and older ones repeated for redundancy), the word coding shared with RPCs, and the
// application of a tick's input to the ghost's input component.
#pragma once

#include "engine/netcode/net_ghost.h"

struct BitWriter;
struct BitReader;
struct NetCodebook;
struct NetCodebookClass;
struct EcsIter;
struct EcsWorld;

static constexpr u32 NET_INPUT_RING = 64;
static constexpr u32 NET_INPUT_MAX_OLDER = 31;

static constexpr u32 NET_GHOST_COMPONENT_SIZE = 16;  // the NetGhost component the input systems read

// Tick t lives in slot t mod 64; a tick of 0 marks an empty slot.
struct NetInputRing {
  u32 ticks[NET_INPUT_RING];
  u32* entries;  // 64 x W words, entry i for slot i
};

// What the input systems read (an ECS resource each side sets to a record of its own).
struct NetInputSource {
  u32 base_tick;  // the tick being simulated; a run adds its step
  void* lookup_context;
  // Whether the entity is a ghost of this side; *out_ring gets the ring to use, or null.
  bool (*lookup)(void* context, const void* net_ghost, u64 entity, NetInputRing** out_ring);
  // Told when sanitize changed an applied input.
  void (*report)(void* context, const void* net_ghost);
  NetEntityMap entity_map;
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

// ---- ECS systems ------------------------------------------------------------------------------

// The body every input system runs: for each entity of the run that the lookup accepts, applies the
// input of tick (base tick + the run's step) to its input component and marks the column changed
// when some value changed.
void netcode_gather_inputs(EcsIter* run, const NetComponentDesc* input);
// Declares the NetInputSource resource bound to source, and defines one system per ghost type with
// an input (named after the input, its body the input's gather callback) over NetGhost, the input
// and the resource; out_system_ids gets each system's index, -1 for types without input.
void net_input_register_types(EcsWorld* world, NetInputSource* source, const NetGhostCodec* codecs, u32 count,
                              i32* out_system_ids);

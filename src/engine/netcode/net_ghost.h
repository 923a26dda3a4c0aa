// Replicated ghost types: the application's descriptors of components, inputs and RPCs, the
// codec tables derived from each ghost type, and the types hash that lets peers built with other
// types refuse each other.
#pragma once

#include "lib/base/base_types.h"

struct Allocator;
struct EcsWorld;
struct NetCodebookClass;
struct EcsIter;

// ---- Constants --------------------------------------------------------------------------------

static constexpr u32 NET_MAX_GHOST_TYPES = 256;
static constexpr u32 NET_MAX_COMPONENTS = 15;
static constexpr u32 NET_MAX_LOCAL_STATES = 8;
static constexpr u32 NET_MASK_SETS = 6;
static constexpr u32 NET_MAX_RPC_TYPES = 32767;
static constexpr u8 NET_WORD_INTEGER = 0;
static constexpr u8 NET_WORD_RAW = 1;
static constexpr u8 NET_PRESENCE_COMPONENT = 255;
static constexpr u32 NET_INPUT = 1;
static constexpr u32 NET_RPC = 1;
// Start value of the types hash; every build meant to play together shares it.
static constexpr u64 NET_TYPES_HASH_START = 0x51584e6574547970ull;

// ---- Records ----------------------------------------------------------------------------------

// Entity translation for codecs: entity references travel as ghost index and generation.
struct NetEntityMap {
  void* context;
  // Writes both outputs only for a live ghost of this side; callers preset them to 0.
  void (*ghost_from_entity)(void* context, u64 entity, u32* out_ghost, u32* out_generation);
  // The ghost slot's entity when the index is valid, the slot live and the generation matches; 0 else.
  u64 (*entity_from_ghost)(void* context, u32 ghost, u32 generation);
};

typedef void (*NetToWireFn)(const NetEntityMap* map, const void* component, u32* words);
typedef void (*NetFromWireFn)(const NetEntityMap* map, const u32* words, void* component);
typedef void (*NetLerpFn)(const NetEntityMap* map, const u32* older, const u32* newer, f32 fraction,
                          const void* unused, void* out_component);
// The body of an input's ECS system; it runs netcode_gather_inputs with its descriptor.
typedef void (*NetInputGatherFn)(EcsIter* run);
typedef void (*NetDeltaFn)(const void* a, const void* b, void* out_difference);
typedef void (*NetAddScaledFn)(void* value, const void* difference, f32 scale);
typedef bool (*NetSanitizeFn)(void* component);

// One replicated component, input or RPC type (constant data of the application).
struct NetComponentDesc {
  const char* name;           // also the ECS component's name
  u64 type_hash;
  u32 size, align;
  u32 words;                  // 32-bit wire words W
  u32 fields;                 // units of change tracking
  const u8* word_fields;      // W bytes, non-decreasing
  const u8* word_kinds;       // W bytes: NET_WORD_INTEGER or NET_WORD_RAW
  u32 owner_only_fields;      // mask of fields only the owner receives
  u32 second_field_mask;      // mask set 5
  u32 family;                 // 0 both families, 1 only A, 2 only B
  u32 audience;               // 0 everyone, 1 the owner only, 2 everyone but the owner
  NetToWireFn to_wire;
  NetFromWireFn from_wire;
  NetLerpFn lerp;
  u32 input_marker;           // NET_INPUT for inputs
  u32 rpc_marker;             // NET_RPC for RPCs
  const u8* input_counter_words;  // inputs: W bytes, 1 for running counters
  NetInputGatherFn input_gather;
  NetDeltaFn delta;
  NetAddScaledFn add_scaled;
  u64 second_hash;
  NetSanitizeFn sanitize;     // optional
  u32 rpc_rate;               // RPCs: per second per connection, 0 unlimited
};

struct NetLocalState {
  const char* name;
  u32 size, align;
};

struct NetGhostType {
  const char* name;
  const NetComponentDesc* components[NET_MAX_COMPONENTS];
  u32 component_count;        // 1..15
  u32 optional_components;    // bit j: component j may be absent
  i32 mask_mode;              // 0 sets 0/1, 1 sets 2/3, 2 sets 2/3 for the owner
  f32 priority_weight;
  u32 positioned, position_component, position_offset;
  u32 send_interval;
  const NetComponentDesc* input;  // or null
  NetLocalState local_states[NET_MAX_LOCAL_STATES];
  u32 local_state_count;
  u32 field_components;       // mask set 4
  u32 has_rotation, rotation_component, rotation_offset;
  u32 lag_compensated;
};

struct NetRegistry {
  const NetGhostType* const* ghost_types;
  u32 ghost_type_count;       // 1..256
  const NetComponentDesc* const* rpc_types;
  u32 rpc_type_count;
};

// Derived tables of one ghost type (built by net_ghost_types_init).
struct NetGhostCodec {
  NetGhostType type;
  u32 W;
  u32 presence_word;
  u32 first_word[NET_MAX_COMPONENTS];
  u32 first_field[NET_MAX_COMPONENTS];
  u32 all_components;
  u32 total_fields;
  u32 F;
  u16* word_field;
  u8* word_kind;
  u8* word_component;
  u64* field_words;  // per field (total_fields): bit k for each word k of the field; null when W > 64
  u32 mask_sets[NET_MASK_SETS][NET_MAX_COMPONENTS];
  f32 priority_weight;
  u64 component_ids[NET_MAX_COMPONENTS];
  u64 input_id;
  u32 storage_size;
  u32 storage_offsets[NET_MAX_COMPONENTS + NET_MAX_LOCAL_STATES];
  u64 local_state_ids[NET_MAX_LOCAL_STATES];
  // The type's class slots in the codebook (filled by net_codes_bind): 2 (1 + F + W) kind 2 slots
  // and one kind 4 slot per input word.
  NetCodebookClass* const* delta_slots;
  NetCodebookClass* const* input_slots;
};

// ---- Functions --------------------------------------------------------------------------------

// Fills one codec per type; registers components, inputs and local states with the world (ids 0
// without a world). Word tables come from the allocator. Returns the count.
u32 net_ghost_types_init(NetGhostCodec* out_codecs, const NetGhostType* const* types, u32 count,
                         EcsWorld* world, Allocator* allocator);
// Returns the word tables to the allocator.
void net_ghost_types_free(NetGhostCodec* codecs, u32 count, Allocator* allocator);
// The mask set a coder uses for a ghost of this codec and a connection that owns it or not.
u32 net_ghost_mask_set(const NetGhostCodec* codec, bool owner);
// Condenses everything in the registry that shapes the wire.
u64 net_types_hash(const NetRegistry* registry);
// The worst-case bits of a descriptor's words coded with v1 codes (38 per integer, 33 per raw).
u32 net_desc_worst_bits(const NetComponentDesc* desc);

/*
 * Turns ghost type descriptors into flat coding tables and hashes the same descriptors so that two
 * builds can compare layouts. For each type, init first gives every component its range of words
 * and fields, then uses those starts to fill the per-word tables, the field masks for the
 * different receivers and the storage offsets. The mask chooser later picks one of those masks by
 * type mode and ownership, so its numbering must match the rules used while filling. The tables
 * come from the caller's allocator and go back through the matching free call.
 */
#include "engine/netcode/net_ghost.h"

#include <string.h>

#include "engine/ecs/ecs_components.h"
#include "lib/base/base_arena.h"
#include "os/core/os_log.h"

namespace {

// Rounds up to a multiple of 16: 17 gives 32, while 0 and 16 stay as they are.
u32 align16(u32 v) { return (v + 15u) & ~15u; }

u64 register_component(EcsWorld* world, u32 size, u32 align, const char* name) {
  // Without a world the tables can still be built; the component ids are then 0.
  if (!world) return 0;
  return ecs_component_register(world, size, align, name);
}

// Field bits of one component pass the test of set s.
bool set_takes(u32 set, const NetComponentDesc* d, u32 component, const NetGhostType* t) {
  switch (set) {
    case 0: return d->family != 2 && d->audience != 1;
    case 1: return d->family != 2 && d->audience != 2;
    case 2: return d->family != 1 && d->audience != 1;
    case 3: return d->family != 1 && d->audience != 2;
    case 4: return d->family != 2 && d->audience != 1 && (t->field_components >> component & 1u);
    default: return false;
  }
}

bool set_keeps_owner_only(u32 set) { return set == 1 || set == 3; }

// FNV-1a: each byte is XORed in before the multiplication, so the order of the calls is part of
// the result.
struct Fnv {
  u64 h;
  void bytes(const void* p, u64 n) {
    const u8* b = (const u8*)p;
    for (u64 i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ull;
  }
  // Splits the value into bytes from the lowest up, so machines of either byte order get the same
  // hash.
  void u64v(u64 v) {
    u8 b[8];
    for (u32 i = 0; i < 8; ++i) b[i] = (u8)(v >> (8 * i));
    bytes(b, 8);
  }
  void u32v(u32 v) {
    u8 b[4];
    for (u32 i = 0; i < 4; ++i) b[i] = (u8)(v >> (8 * i));
    bytes(b, 4);
  }
};

// Folds the tables that decide how a descriptor's words are coded and who receives them, so that
// two builds whose layouts differ refuse each other even when nobody changed the second hash.
void fold_layout(Fnv* f, const NetComponentDesc* d) {
  f->u32v(d->words);
  f->u32v(d->fields);
  if (d->word_fields) f->bytes(d->word_fields, d->words);
  if (d->word_kinds) f->bytes(d->word_kinds, d->words);
  f->u32v(d->owner_only_fields);
  f->u32v(d->second_field_mask);
  f->u32v(d->family);
  f->u32v(d->audience);
  if (d->input_counter_words) f->bytes(d->input_counter_words, d->words);
}

void fold_desc(Fnv* f, const NetComponentDesc* d) {
  f->u64v(d->type_hash);
  f->u64v(d->second_hash);
  fold_layout(f, d);
}

}  // namespace

// Fills one codec per type and returns the count. Types outside the limits stop at an assertion.
u32 net_ghost_types_init(NetGhostCodec* out, const NetGhostType* const* types, u32 count, EcsWorld* world,
                         Allocator* allocator) {
  QX_ASSERTF(count >= 1 && count <= NET_MAX_GHOST_TYPES, "netcode: % ghost types (1..%)", count,
             NET_MAX_GHOST_TYPES);
  for (u32 t = 0; t < count; ++t) {
    const NetGhostType* type = types[t];
    NetGhostCodec* c = &out[t];
    memset(c, 0, sizeof *c);
    c->type = *type;
    QX_ASSERTF(type->component_count >= 1 && type->component_count <= NET_MAX_COMPONENTS,
               "netcode: ghost type % has % components (1..%)", type->name, type->component_count,
               NET_MAX_COMPONENTS);
    QX_ASSERTF(type->local_state_count <= NET_MAX_LOCAL_STATES, "netcode: ghost type % has % local states (at most %)",
               type->name, type->local_state_count, NET_MAX_LOCAL_STATES);
    // A type with optional components spends word 0 on presence bits, which moves the components
    // up by one. With components of 3 and 2 words, they start at words 1 and 4 and W is 6.
    c->presence_word = type->optional_components != 0 ? 1u : 0u;
    c->W = c->presence_word;
    for (u32 j = 0; j < type->component_count; ++j) {
      const NetComponentDesc* d = type->components[j];
      // Starts are taken before the totals grow, so they are the sums of the components before
      // this one.
      c->first_word[j] = c->W;
      c->first_field[j] = c->total_fields;
      c->component_ids[j] = register_component(world, d->size, d->align, d->name);
      c->W += d->words;
      c->total_fields += d->fields;
    }
    // One bit per component, 3 components giving 7. The shift needs the count to stay below 32.
    c->all_components = (1u << type->component_count) - 1u;
    if (type->input) {
      QX_ASSERTF(type->input->input_marker != 0, "netcode: ghost type %'s input % is not a NET_INPUT", type->name,
                 type->input->name);
      c->input_id = register_component(world, type->input->size, type->input->align, type->input->name);
    }
    QX_ASSERTF(c->total_fields <= NET_MAX_COMPONENTS * 32, "netcode: ghost type % has % fields (at most %)",
               type->name, c->total_fields, NET_MAX_COMPONENTS * 32);
    // Mask words needed for one bit per field, rounded up: 33 fields take 2.
    c->F = (c->total_fields + 31) / 32;
    u32 w = c->W ? c->W : 1;
    c->word_field = (u16*)allocator->alloc(allocator->ctx, 2ull * w, 2, 1);
    c->word_kind = (u8*)allocator->alloc(allocator->ctx, w, 1, 1);
    c->word_component = (u8*)allocator->alloc(allocator->ctx, w, 1, 1);
    if (c->presence_word) {
      c->word_field[0] = 0;
      c->word_kind[0] = NET_WORD_INTEGER;
      c->word_component[0] = NET_PRESENCE_COMPONENT;
    }
    for (u32 j = 0; j < type->component_count; ++j) {
      const NetComponentDesc* d = type->components[j];
      for (u32 k = 0; k < d->words; ++k) {
        u32 word = c->first_word[j] + k;
        // Descriptors number fields from 0 within a component; adding the component's start makes
        // the number unique in the type.
        c->word_field[word] = (u16)(d->word_fields[k] + c->first_field[j]);
        c->word_kind[word] = d->word_kinds[k];
        c->word_component[word] = (u8)j;
      }
      for (u32 f = 0; f < d->fields; ++f) {
        u32 bit = c->first_field[j] + f;
        // The masks name fields 0..31 of the component; later fields are never owner-only.
        bool owner_only = f < 32 && (d->owner_only_fields >> f & 1u) != 0;
        for (u32 s = 0; s < 5; ++s) {
          if (!set_takes(s, d, j, type)) continue;
          if (owner_only && !set_keeps_owner_only(s)) continue;
          // Fields run through the whole type, so field 35 is bit 3 of mask word 1.
          c->mask_sets[s][bit / 32] |= 1u << (bit % 32);
        }
        // The sixth set is the descriptors' second mask alone, without the family, audience or
        // owner tests.
        if (f < 32 && (d->second_field_mask >> f & 1u)) c->mask_sets[5][bit / 32] |= 1u << (bit % 32);
      }
    }
    // A field's words are kept as bits of one u64, so types with more than 64 words get no table
    // and field_words stays null. Bits are ORed in, so the memory must start zeroed. The presence
    // word is skipped, since its placeholder field number 0 would otherwise claim it for the first
    // real field.
    if (c->W <= 64 && c->total_fields) {
      c->field_words = (u64*)allocator->alloc(allocator->ctx, 8ull * c->total_fields, 8, 1);
      for (u32 k = c->presence_word; k < c->W; ++k) c->field_words[c->word_field[k]] |= 1ull << k;
    }
    c->priority_weight = type->priority_weight > 0.0f ? type->priority_weight : 1.0f;
    // Storage keeps 16 bytes in front and starts each component, then each local state, on a
    // multiple of 16. Sizes 20 and 12 land at 16 and 48, and the next offset is 64.
    u32 offset = 16;
    for (u32 j = 0; j < type->component_count; ++j) {
      c->storage_offsets[j] = offset;
      offset += align16(type->components[j]->size);
    }
    for (u32 l = 0; l < type->local_state_count; ++l) {
      c->storage_offsets[type->component_count + l] = offset;
      offset += align16(type->local_states[l].size);
      c->local_state_ids[l] =
          register_component(world, type->local_states[l].size, type->local_states[l].align, type->local_states[l].name);
    }
    c->storage_size = align16(offset);
  }
  return count;
}

void net_ghost_types_free(NetGhostCodec* codecs, u32 count, Allocator* allocator) {
  for (u32 t = 0; t < count; ++t) {
    NetGhostCodec* c = &codecs[t];
    // An allocator without a free function just has its pointers dropped.
    if (allocator->free) {
      allocator->free(allocator->ctx, c->word_field);
      allocator->free(allocator->ctx, c->word_kind);
      allocator->free(allocator->ctx, c->word_component);
      if (c->field_words) allocator->free(allocator->ctx, c->field_words);
    }
    c->word_field = nullptr;
    c->word_kind = nullptr;
    c->word_component = nullptr;
    c->field_words = nullptr;
  }
}

// Mode 1 uses sets 2 and 3, mode 2 does so only for the owner, and other modes use 0 and 1. In
// mode 2 the owner thus gets set 3 and everyone else set 0.
u32 net_ghost_mask_set(const NetGhostCodec* codec, bool owner) {
  i32 mode = codec->type.mask_mode;
  u32 set = (mode == 1 || (mode == 2 && owner)) ? 2u : 0u;
  return set + (owner ? 1u : 0u);
}

// Ghost types are hashed in registry order, so swapping two of them changes the result, while RPC
// types are sorted by hash first.
u64 net_types_hash(const NetRegistry* registry) {
  Fnv f{NET_TYPES_HASH_START};
  f.u64v(registry->ghost_type_count);
  for (u32 t = 0; t < registry->ghost_type_count; ++t) {
    const NetGhostType* type = registry->ghost_types[t];
    // The terminator is included so that a name cannot run into the data after it.
    if (type->name) f.bytes(type->name, strlen(type->name) + 1);
    f.u64v((u64)type->component_count << 40 | (u64)type->optional_components << 8 | (u64)(u32)type->mask_mode);
    for (u32 j = 0; j < type->component_count; ++j) fold_desc(&f, type->components[j]);
    if (type->input) {
      fold_desc(&f, type->input);
    } else {
      // A zero stands in for a missing input, so its absence is hashed too.
      f.u64v(0);
    }
    f.u32v(type->field_components);
    f.u32v(type->lag_compensated);
  }
  // RPC types by ascending type hash; ties keep registry order. A selection walk needs no buffer.
  u32 n = registry->rpc_type_count;
  f.u64v(n);
  u64 last = 0;
  u32 last_index = 0;
  for (u32 done = 0; done < n; ++done) {
    i64 best = -1;
    for (u32 i = 0; i < n; ++i) {
      u64 h = registry->rpc_types[i]->type_hash;
      // Picks the smallest hash that comes after the last one taken, with the index breaking ties.
      // Hashes 9, 4, 9 are visited as entries 1, 0, 2. The strict comparison keeps the earlier
      // entry among equals.
      bool after = done == 0 || h > last || (h == last && i > last_index);
      if (after && (best < 0 || h < registry->rpc_types[best]->type_hash)) best = i;
    }
    last = registry->rpc_types[best]->type_hash;
    last_index = (u32)best;
    fold_desc(&f, registry->rpc_types[best]);
  }
  return f.h;
}

// Upper bound for one component's coded words: 33 bits for a raw word and 38 for another kind. Two
// raw and three other words give 66 + 114 = 180.
u32 net_desc_worst_bits(const NetComponentDesc* desc) {
  u32 bits = 0;
  for (u32 k = 0; k < desc->words; ++k) bits += desc->word_kinds[k] == NET_WORD_RAW ? 33u : 38u;
  return bits;
}

/*
 * Manages per-class Huffman codes for netcode integers, with the fixed v1 code as the fallback. A
 * class id packs kind, type index and sub; shape_of and the sub checks decide which ids a registry
 * can code, and layout gives them slots. net_codes_init validates an asset, builds its tables and
 * points the slots at class entries, which net_codes_bind then hands to the codecs. With recording
 * on, the coders count symbols into per-lane, two-half counters, and net_codes_cook turns those
 * into a new asset. Enumeration, validation and table building all rely on ids in ascending order.
 */
#include "engine/netcode/net_codes.h"

#include <stddef.h>
#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/base/base_format.h"
#include "lib/formats/formats_qxt.h"
#include "os/core/os_log.h"

// net_v1_class takes the entry for a value's bit length and moves up at most one class. 100 has 7
// bits, which gives class 6, and since class 7 starts at 96 it ends in class 7.
const u8 NET_V1_CLASS_OF_BITS[33] = {0,  1,  2,  3,  4,  5,  6,  6,  7,  7,  8,  8,  9,  9,  10, 10, 10,
                                     11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15, 15};

namespace {

struct PeekTable {
  u8 entries[64];
};

// Each 6-bit pattern takes the class whose prefix matches its low bits. The prefixes are
// prefix-free and fill the whole space, so every pattern has exactly one match; class 0, a 2-bit
// prefix, puts 0x20 in entries 0, 4, 8 and so on.
constexpr PeekTable make_peek() {
  PeekTable t{};
  for (u32 i = 0; i < 64; ++i) {
    for (u32 c = 0; c < NET_V1_CLASSES; ++c) {
      u32 mask = (1u << NET_V1[c].prefix_bits) - 1u;
      if ((i & mask) == NET_V1[c].prefix) t.entries[i] = (u8)(c | NET_V1[c].prefix_bits << 4);
    }
  }
  return t;
}
constexpr PeekTable k_peek = make_peek();

}  // namespace

// Copied from constant expressions, so the table is filled before any dynamic initialisation runs
// and other globals may use it.
const u8 NET_V1_PEEK[64] = {
#define P(i) k_peek.entries[i]
    P(0),  P(1),  P(2),  P(3),  P(4),  P(5),  P(6),  P(7),  P(8),  P(9),  P(10), P(11), P(12),
    P(13), P(14), P(15), P(16), P(17), P(18), P(19), P(20), P(21), P(22), P(23), P(24), P(25),
    P(26), P(27), P(28), P(29), P(30), P(31), P(32), P(33), P(34), P(35), P(36), P(37), P(38),
    P(39), P(40), P(41), P(42), P(43), P(44), P(45), P(46), P(47), P(48), P(49), P(50), P(51),
    P(52), P(53), P(54), P(55), P(56), P(57), P(58), P(59), P(60), P(61), P(62), P(63),
#undef P
};

// ---- reflected asset type -----------------------------------------------------------------------

namespace {

// Takes the field description by value and adds the element type code to the copy, which lets the
// array fields below be written inside the initialiser.
constexpr FieldInfo array_of(FieldInfo f, u32 code) {
  f.element_field_type = code;
  return f;
}

const FieldInfo k_asset_fields[] = {
    REFLECT_FIELD_T(NetCodebookAsset, header, FIELD_TYPE_BLOB_HEADER, &type_info_blob_asset_header),
    REFLECT_FIELD(NetCodebookAsset, types_hash, FIELD_TYPE_U64),
    REFLECT_FIELD(NetCodebookAsset, symbols, FIELD_TYPE_U32),
    REFLECT_FIELD(NetCodebookAsset, max_bits, FIELD_TYPE_U32),
    array_of(REFLECT_FIELD_T(NetCodebookAsset, classes, FIELD_TYPE_ARRAY, &type_info_u32), FIELD_TYPE_U32),
    array_of(REFLECT_FIELD_T(NetCodebookAsset, lens, FIELD_TYPE_ARRAY, &type_info_u8), FIELD_TYPE_U8),
};

}  // namespace

const TypeInfo type_info_net_codebook_asset =
    reflect_type("NetCodebookAsset", sizeof(NetCodebookAsset), 8, k_asset_fields,
                 sizeof k_asset_fields / sizeof k_asset_fields[0]);

const TypeInfo* const* net_codes_reflect_types(u32* out_count) {
  static const TypeInfo* const types[] = {&type_info_net_codebook_asset};
  *out_count = 1;
  return types;
}

// ---- layout -------------------------------------------------------------------------------------

namespace {

// W counts the words of a type including its presence word, and F the 32-bit words needed for one
// bit per field, so 33 fields give F = 2.
struct TypeShape {
  u32 presence, W, F, input_words;
};

TypeShape shape_of(const NetGhostType* t) {
  TypeShape s{};
  s.presence = t->optional_components ? 1u : 0u;
  s.W = s.presence;
  u32 fields = 0;
  for (u32 j = 0; j < t->component_count; ++j) {
    s.W += t->components[j]->words;
    fields += t->components[j]->fields;
  }
  s.F = (fields + 31) / 32;
  s.input_words = t->input ? t->input->words : 0;
  return s;
}

// Kind of word k of a type (its presence word included).
u8 word_kind_of(const NetGhostType* t, u32 k) {
  u32 w = t->optional_components ? 1u : 0u;
  // The presence word comes first when the type has optional components, which shifts every
  // component word up by one.
  if (k < w) return NET_WORD_INTEGER;
  for (u32 j = 0; j < t->component_count; ++j) {
    const NetComponentDesc* d = t->components[j];
    if (k < w + d->words) return d->word_kinds[k - w];
    w += d->words;
  }
  return NET_WORD_RAW;
}

// Whether a kind 2 sub of the type is a class.
bool ghost_sub_codes(const NetGhostType* t, const TypeShape& s, u32 sub) {
  // A type has two runs of H subs, each holding the presence slot, then F field-bit slots, then W
  // word slots. With presence, F = 1 and W = 4, H is 6 and sub 9 is slot 3, the first component
  // word.
  u32 H = 1 + s.F + s.W;
  if (sub >= 2 * H) return false;
  u32 slot = sub % H;
  if (slot == 0) return s.presence != 0;
  if (slot <= s.F) return true;
  u32 k = slot - s.F - 1;
  // The presence word is already coded through slot 0, so its place among the word slots stays
  // unused.
  if (k == 0 && s.presence) return false;
  return word_kind_of(t, k) == NET_WORD_INTEGER;
}

bool input_sub_codes(const NetGhostType* t, u32 sub) {
  return t->input && sub < t->input->words && t->input->word_kinds[sub] == NET_WORD_INTEGER;
}

bool class_codes(const NetRegistry* r, u32 id) {
  // The top 4 bits are the kind, the next 12 the index and the low 16 the sub: 0x20030005 is kind
  // 2, type 3, sub 5. The index is checked before it reaches ghost_types, so ids from an asset can
  // be passed here.
  u32 kind = id >> 28, index = id >> 16 & 0xFFFu, sub = id & 0xFFFFu;
  switch (kind) {
    case NET_CLASS_KIND_GLOBAL: return index == 0 && sub < NET_GLOBAL_CLASSES_1;
    case NET_CLASS_KIND_SPARE: return index == 0 && sub < NET_GLOBAL_CLASSES_3;
    case NET_CLASS_KIND_GHOST:
      return index < r->ghost_type_count && ghost_sub_codes(r->ghost_types[index], shape_of(r->ghost_types[index]), sub);
    case NET_CLASS_KIND_INPUT: return index < r->ghost_type_count && input_sub_codes(r->ghost_types[index], sub);
    default: return false;
  }
}

// A size of zero asks for one byte, so an empty registry or asset does not make a zero-sized
// request.
void* alloc_zero(Allocator* a, u64 size, u64 align) { return a->alloc(a->ctx, size ? size : 1, align, 1); }
void free_ptr(Allocator* a, void* p) {
  // An allocator may come without a free function, in which case its owner reclaims the memory.
  if (p && a->free) a->free(a->ctx, p);
}

void layout(NetCodebook* cb, const NetRegistry* r, Allocator* a) {
  cb->type_count = r->ghost_type_count;
  cb->kind2_base = (u32*)alloc_zero(a, 4ull * cb->type_count, 4);
  cb->kind4_base = (u32*)alloc_zero(a, 4ull * cb->type_count, 4);
  u32 S = 0;
  for (u32 t = 0; t < cb->type_count; ++t) {
    TypeShape s = shape_of(r->ghost_types[t]);
    cb->kind2_base[t] = S;
    // This is 2 * H from ghost_sub_codes and must change together with it. A first type with F =
    // 1, W = 4 and 3 input words has bases 0 and 12, and the next type starts at 15.
    S += 2 * (s.F + s.W) + 2;
    cb->kind4_base[t] = S;
    S += s.input_words;
  }
  cb->slot_count = S ? S : 1;
  cb->type_slots = (NetCodebookClass**)alloc_zero(a, sizeof(NetCodebookClass*) * cb->slot_count, 8);
}

u32 code_cost(const u64* counts, const u8* lengths) {
  u64 c = 0;
  for (u32 s = 0; s < NET_CODE_SYMBOLS; ++s) c += counts[s] * lengths[s];
  return (u32)(c > 0xFFFFFFFFull ? 0xFFFFFFFFull : c);
}

// For a symbol below 352 this is the whole v1 code, as one Huffman code replaces all of it. Higher
// symbols count only the prefix, because their extra bits are sent alike under either code; symbol
// 352 stands for class 8.
u64 v1_symbol_bits(u32 s) {
  if (s < NET_CODE_DIRECT) return net_v1_bits(s);
  return NET_V1[s - 344].prefix_bits;
}

// Takes the running hash as its start value, so several pieces can be hashed in sequence by
// passing the result on.
u64 fnv64(u64 h, const void* p, u64 n) {
  const u8* b = (const u8*)p;
  for (u64 i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ull;
  return h;
}

}  // namespace

// Call it with a null out to get the count, then again with an array of that size. The kinds go
// out in ascending order, and the ids inherit that order, which validation later demands of a
// cooked asset.
u32 net_codes_enumerate(const NetRegistry* r, u32* out) {
  u32 n = 0;
  auto put = [&](u32 id) {
    if (out) out[n] = id;
    ++n;
  };
  for (u32 s = 0; s < NET_GLOBAL_CLASSES_1; ++s) put(net_class_id(NET_CLASS_KIND_GLOBAL, 0, s));
  for (u32 t = 0; t < r->ghost_type_count; ++t) {
    const NetGhostType* type = r->ghost_types[t];
    TypeShape s = shape_of(type);
    for (u32 sub = 0; sub < 2 * (1 + s.F + s.W); ++sub)
      if (ghost_sub_codes(type, s, sub)) put(net_class_id(NET_CLASS_KIND_GHOST, t, sub));
  }
  for (u32 s = 0; s < NET_GLOBAL_CLASSES_3; ++s) put(net_class_id(NET_CLASS_KIND_SPARE, 0, s));
  for (u32 t = 0; t < r->ghost_type_count; ++t) {
    const NetGhostType* type = r->ghost_types[t];
    u32 words = type->input ? type->input->words : 0;
    for (u32 sub = 0; sub < words; ++sub)
      if (input_sub_codes(type, sub)) put(net_class_id(NET_CLASS_KIND_INPUT, t, sub));
  }
  return n;
}

NetCodebookClass** net_codes_slot(NetCodebook* cb, const NetRegistry* r, u32 id) {
  if (!class_codes(r, id)) return nullptr;
  u32 kind = id >> 28, index = id >> 16 & 0xFFFu, sub = id & 0xFFFFu;
  switch (kind) {
    case NET_CLASS_KIND_GLOBAL: return &cb->global_slots[sub];
    // Spare classes share the global array and start right after the kind 1 entries.
    case NET_CLASS_KIND_SPARE: return &cb->global_slots[NET_GLOBAL_CLASSES_1 + sub];
    case NET_CLASS_KIND_GHOST: return &cb->type_slots[cb->kind2_base[index] + sub];
    // Only input classes get here, since class_codes has already refused unknown kinds.
    default: return &cb->type_slots[cb->kind4_base[index] + sub];
  }
}

const char* net_codes_validate(const NetCodebook* cb, const NetRegistry* r, const NetCodebookAsset* asset) {
  (void)cb;
  if (memcmp(asset->header.magic, BLOB_ASSET_MAGIC, 8) != 0 ||
      asset->header.asset_type_hash != reflect_typehash("NetCodebookAsset"))
    return "not a NetCodebookAsset";
  // Class ids hold indices into the registry, so with other types the same id would name a
  // different word. cb->types_hash must therefore be set before this call.
  if (asset->types_hash != cb->types_hash) return "recorded with other netcode types (record it again)";
  if (asset->symbols != NET_CODE_SYMBOLS || asset->max_bits != NET_CODE_MAX_BITS) return "made for another symbol set";
  u32 class_count = 0, len_count = 0;
  const u32* ids = (const u32*)blob_ptr_get(&asset->classes, "u32", 4, &class_count);
  const u8* lens = (const u8*)blob_ptr_get(&asset->lens, "u8", 1, &len_count);
  // Multiplied in 64 bits so that a large class count cannot wrap round to a matching length.
  if ((u64)len_count != (u64)class_count * NET_CODE_SYMBOLS) return "its lengths do not match its classes";
  for (u32 i = 0; i < class_count; ++i) {
    // Strict order also refuses duplicates, and net_codes_init depends on it to pair ids in a
    // single forward pass.
    if (i > 0 && ids[i] <= ids[i - 1]) return "its classes are not ascending";
    if (!class_codes(r, ids[i])) return "a class these types do not code";
    if (!huffman_lengths_valid(lens + (u64)i * NET_CODE_SYMBOLS, NET_CODE_SYMBOLS, NET_CODE_MAX_BITS))
      return "a class's code is not complete";
  }
  return nullptr;
}

const char* net_codes_check_blob(const NetCodebook* cb, const NetRegistry* r, const void* data, u64 size) {
  const char* reason = nullptr;
  // The blob checks come first because net_codes_validate casts the data and follows its array
  // pointers.
  if (!blob_validate_ex(data, size, &type_info_net_codebook_asset, &reason))
    return reason ? reason : "not a NetCodebookAsset";
  return net_codes_validate(cb, r, (const NetCodebookAsset*)data);
}

// The layout and types hash are set up before validation, which reads the hash. When recording,
// every codable class gets an entry and the asset's tables are attached to those it covers;
// otherwise only the asset's classes exist. The asset's ids and lengths are copied, so the
// codebook keeps no pointer into it.
void net_codes_init(NetCodebook* cb, const NetRegistry* r, const NetCodebookAsset* asset, bool record,
                    Allocator* a) {
  memset(cb, 0, sizeof *cb);
  layout(cb, r, a);
  cb->types_hash = net_types_hash(r);
  if (asset) {
    const char* reason = net_codes_validate(cb, r, asset);
    if (reason) {
      LOG_ERROR("netcode",
                "netcode: the codebook is not used, v1 codes instead: % (a --netcode-record server's "
                "net_codebook:<file.qxt>, then cook; README, \"Netcode codebook\")",
                reason);
      asset = nullptr;
    }
  }
  u32 asset_count = 0, len_count = 0;
  const u32* asset_ids = nullptr;
  const u8* asset_lens = nullptr;
  if (asset) {
    asset_ids = (const u32*)blob_ptr_get(&asset->classes, "u32", 4, &asset_count);
    asset_lens = (const u8*)blob_ptr_get(&asset->lens, "u8", 1, &len_count);
  }
  ThreadContext* ctx = tctx_get();
  // Each lane counts in its own block, so threads on different lanes do not write the same
  // counters. There is at least one lane, even without a thread context.
  cb->lanes = ctx && ctx->total_lanes ? ctx->total_lanes : 1;
  if (record) {
    cb->class_count = net_codes_enumerate(r, nullptr);
    cb->class_ids = (u32*)alloc_zero(a, 4ull * cb->class_count, 4);
    net_codes_enumerate(r, cb->class_ids);
    // Enumeration runs kind 1, 2, 3, 4: ascending.
    cb->counters = (u64*)alloc_zero(a, 8ull * cb->class_count * cb->lanes * 2 * NET_CODE_SYMBOLS, 16);
  } else {
    cb->class_count = asset_count;
    cb->class_ids = (u32*)alloc_zero(a, 4ull * asset_count, 4);
    if (asset_count) memcpy(cb->class_ids, asset_ids, 4ull * asset_count);
  }
  cb->classes = (NetCodebookClass*)alloc_zero(a, sizeof(NetCodebookClass) * (cb->class_count ? cb->class_count : 1), 8);
  for (u32 i = 0; i < cb->class_count; ++i) {
    NetCodebookClass* e = &cb->classes[i];
    e->id = cb->class_ids[i];
    // Entries point at the half inside this codebook, so the struct must stay at its address after
    // init; a copy made by value would still follow the original's half.
    e->half = &cb->half;
    e->lanes = cb->lanes;
    // A class owns lanes * 2 * 360 consecutive counters, so 4 lanes make a stride of 2880.
    if (cb->counters) e->counters = cb->counters + (u64)i * cb->lanes * 2 * NET_CODE_SYMBOLS;
  }
  // Both id lists ascend, so the position carries on from one asset class to the next without
  // starting over.
  u32 at = 0;
  for (u32 i = 0; i < asset_count; ++i) {
    while (at < cb->class_count && cb->class_ids[at] != asset_ids[i]) ++at;
    QX_ASSERTF(at < cb->class_count, "netcode: a validated codebook class did not build");
    const u8* lens = asset_lens + (u64)i * NET_CODE_SYMBOLS;
    QX_ASSERTF(huffman_lengths_valid(lens, NET_CODE_SYMBOLS, NET_CODE_MAX_BITS),
               "netcode: a validated codebook class did not build");
    NetCodebookClass* e = &cb->classes[at];
    e->encoder = (u32*)alloc_zero(a, 4ull * NET_CODE_SYMBOLS, 4);
    huffman_canonical_codes(lens, NET_CODE_SYMBOLS, e->encoder);
    u32 size = huffman_decode_table_size(lens, NET_CODE_SYMBOLS, NET_CODE_DECODE_BITS);
    e->decoder = (u32*)alloc_zero(a, 4ull * size, 4);
    huffman_build_decode_table(lens, NET_CODE_SYMBOLS, NET_CODE_DECODE_BITS, e->decoder);
  }
  for (u32 i = 0; i < cb->class_count; ++i) {
    NetCodebookClass** slot = net_codes_slot(cb, r, cb->class_ids[i]);
    // Slots of classes without an entry stay null, and the coders then use the v1 code.
    if (slot) *slot = &cb->classes[i];
  }
  if (asset) {
    cb->asset_class_count = asset_count;
    cb->asset_ids = (u32*)alloc_zero(a, 4ull * asset_count, 4);
    cb->asset_lens = (u8*)alloc_zero(a, (u64)asset_count * NET_CODE_SYMBOLS, 1);
    u64 h = 0xcbf29ce484222325ull;
    for (u32 i = 0; i < asset_count; ++i) {
      cb->asset_ids[i] = asset_ids[i];
      // The ids are hashed as bytes, lowest first, so machines of either byte order get the same
      // hash.
      u8 b[4] = {(u8)asset_ids[i], (u8)(asset_ids[i] >> 8), (u8)(asset_ids[i] >> 16), (u8)(asset_ids[i] >> 24)};
      h = fnv64(h, b, 4);
    }
    if (asset_count) memcpy(cb->asset_lens, asset_lens, (u64)asset_count * NET_CODE_SYMBOLS);
    h = fnv64(h, cb->asset_lens, (u64)asset_count * NET_CODE_SYMBOLS);
    // Zero means no asset, so a hash that happens to be 0 is stored as 1.
    cb->codebook_hash = h ? h : 1;
  }
}

void net_codes_free(NetCodebook* cb, Allocator* a) {
  // The tables hang off the entries and have to go before the entry array. The final memset clears
  // counts and pointers, which makes a second call find nothing to free.
  for (u32 i = 0; i < cb->class_count; ++i) {
    free_ptr(a, cb->classes[i].encoder);
    free_ptr(a, cb->classes[i].decoder);
  }
  free_ptr(a, cb->classes);
  free_ptr(a, cb->class_ids);
  free_ptr(a, cb->counters);
  free_ptr(a, cb->type_slots);
  free_ptr(a, cb->kind2_base);
  free_ptr(a, cb->kind4_base);
  free_ptr(a, cb->asset_ids);
  free_ptr(a, cb->asset_lens);
  memset(cb, 0, sizeof *cb);
}

// The codecs receive pointers into type_slots, so they must be bound again after the codebook is
// freed or rebuilt.
void net_codes_bind(const NetCodebook* cb, NetGhostCodec* codecs, u32 count) {
  for (u32 t = 0; t < count && t < cb->type_count; ++t) {
    codecs[t].delta_slots = cb->type_slots + cb->kind2_base[t];
    codecs[t].input_slots = cb->type_slots + cb->kind4_base[t];
  }
}

u64 net_registry_hash(const NetCodebook* cb) {
  // Without an asset both sides code with v1, recording or not, so the types hash alone is enough.
  if (cb->codebook_hash == 0) return cb->types_hash;
  u8 b[8];
  for (u32 i = 0; i < 8; ++i) b[i] = (u8)(cb->codebook_hash >> (8 * i));
  return fnv64(cb->types_hash, b, 8);
}

// Every recorded class is tested before it is kept: a code built from one half of the counts is
// priced on the other half, and the reverse, so a code that merely fits its own sample gains
// nothing. Kept classes then get a final code from both halves together.
bool net_codes_cook(const NetCodebook* cb, StringBuilder* sb) {
  if (!cb->counters) {
    LOG_ERROR("netcode", "netcode: no codebook was recorded (NetcodeServerDesc.codebook_record)");
    return false;
  }
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  Allocator scratch;
  arena_allocator(&scratch, arena);
  u32* kept = (u32*)arena_alloc(arena, 4ull * cb->class_count + 4, 4, 1);
  u8* kept_lens = (u8*)arena_alloc(arena, (u64)cb->class_count * NET_CODE_SYMBOLS + 1, 1, 1);
  u64 A[NET_CODE_SYMBOLS], B[NET_CODE_SYMBOLS], T[NET_CODE_SYMBOLS], P[NET_CODE_SYMBOLS];
  u8 la[NET_CODE_SYMBOLS], lb[NET_CODE_SYMBOLS];
  u32 kept_count = 0, recorded = 0;
  u64 v1_total = 0, cooked_total = 0;
  for (u32 i = 0; i < cb->class_count; ++i) {
    const u64* block = cb->classes[i].counters;
    memset(A, 0, sizeof A);
    memset(B, 0, sizeof B);
    for (u32 lane = 0; lane < cb->lanes; ++lane) {
      const u64* l = block + (u64)lane * 2 * NET_CODE_SYMBOLS;
      for (u32 s = 0; s < NET_CODE_SYMBOLS; ++s) {
        // The first 360 counters of a lane belong to half 0 and the next 360 to half 1.
        // net_codes_set_half switches every 64 ticks, so ticks 0 to 63 land in A and 64 to 127 in
        // B.
        A[s] += l[s];
        B[s] += l[NET_CODE_SYMBOLS + s];
      }
    }
    u64 any = 0, v1 = 0;
    for (u32 s = 0; s < NET_CODE_SYMBOLS; ++s) {
      T[s] = A[s] + B[s];
      any |= T[s];
      v1 += T[s] * v1_symbol_bits(s);
    }
    // A class that saw no values is left out of the asset and so stays on v1.
    if (!any) continue;
    ++recorded;
    v1_total += v1;
    TempScope inner;
    // Scratch used for building lengths is released after each class; kept and kept_lens were
    // allocated before this scope and survive it.
    temp_scope_begin(&inner, arena);
    // Adding one gives every symbol a code, so a value absent from the recording can still be
    // sent.
    for (u32 s = 0; s < NET_CODE_SYMBOLS; ++s) P[s] = A[s] + 1;
    bool ok = huffman_build_lengths(P, NET_CODE_SYMBOLS, NET_CODE_MAX_BITS, la, &scratch);
    for (u32 s = 0; s < NET_CODE_SYMBOLS; ++s) P[s] = B[s] + 1;
    ok = ok && huffman_build_lengths(P, NET_CODE_SYMBOLS, NET_CODE_MAX_BITS, lb, &scratch);
    u64 held_out = ok ? (u64)code_cost(B, la) + code_cost(A, lb) : ~0ull;
    if (ok && held_out < v1) {
      cooked_total += held_out;
      for (u32 s = 0; s < NET_CODE_SYMBOLS; ++s) P[s] = T[s] + 1;
      ok = huffman_build_lengths(P, NET_CODE_SYMBOLS, NET_CODE_MAX_BITS, kept_lens + (u64)kept_count * NET_CODE_SYMBOLS,
                                 &scratch);
      QX_ASSERT(ok);
      // Classes are visited in ascending id order, so the kept ids are already in the order
      // validation requires.
      kept[kept_count++] = cb->classes[i].id;
    } else {
      cooked_total += v1;
    }
    temp_scope_end(&inner);
  }
  // Nothing recorded is an error, but recorded classes that all do better with v1 still produce an
  // asset, one with no classes.
  if (!recorded) {
    temp_scope_end(&scope);
    LOG_ERROR("netcode", "netcode: the codebook recorder counted nothing");
    return false;
  }
  BlobBuilder b;
  blob_builder_begin(&b, arena);
  NetCodebookAsset* root = (NetCodebookAsset*)blob_builder_alloc(&b, sizeof(NetCodebookAsset), 8);
  root->types_hash = cb->types_hash;
  root->symbols = NET_CODE_SYMBOLS;
  root->max_bits = NET_CODE_MAX_BITS;
  if (kept_count) {
    u32* ids = (u32*)blob_builder_alloc(&b, 4 * kept_count, 4);
    memcpy(ids, kept, 4ull * kept_count);
    root->classes = BlobPtr{0, 4 * kept_count, 4, reflect_typehash("u32")};
    blob_builder_record(&b, &root->classes.offset, ids);
    u8* lens = (u8*)blob_builder_alloc(&b, kept_count * NET_CODE_SYMBOLS, 1);
    memcpy(lens, kept_lens, (u64)kept_count * NET_CODE_SYMBOLS);
    root->lens = BlobPtr{0, kept_count * NET_CODE_SYMBOLS, 1, reflect_typehash("u8")};
    blob_builder_record(&b, &root->lens.offset, lens);
  }
  blob_header_fill(&root->header, "NetCodebookAsset", 0);
  // Pads the blob to a multiple of 16, so 104 bytes get 8 more. The size is stored afterwards so
  // that it includes the padding.
  blob_builder_alloc(&b, (u32)(((b.size + 15u) & ~15u) - b.size), 1);
  root->header.asset_size = b.size;
  NetCodebookAsset* blob = (NetCodebookAsset*)blob_builder_finish(&b, &scratch);
  // The finished blob lives in scratch memory, so its text has to be written before the scopes
  // close.
  qxtext_write(sb, &type_info_net_codebook_asset, blob, BLOB_ASSET_VERSION);
  blob_builder_end(&b);
  temp_scope_end(&scope);
  // Classes left on v1 add the same amount to both totals, so the figure covers all recorded
  // traffic: 1000 bits against 800 is 20 percent.
  f64 saved = v1_total ? 100.0 * ((f64)v1_total - (f64)cooked_total) / (f64)v1_total : 0.0;
  LOG_INFO("netcode", "netcode: codebook of % classes cooked out of % recorded; their held-out halves % smaller than v1",
           kept_count, recorded, saved);
  return true;
}

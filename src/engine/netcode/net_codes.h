// Netcode integer codes: the fixed v1 code, zigzag, and the codebook of cooked per-class Huffman
// codes with its recorder, its cooked asset (validation, cooking into .qxt text) and the registry
// hash a client sends in its hello.
#pragma once

#include <string.h>

#include "engine/netcode/net_ghost.h"
#include "lib/codec/codec_bits.h"
#include "lib/codec/codec_huffman.h"
#include "lib/formats/formats_blob.h"
#include "os/core/os_thread_context.h"

struct StringBuilder;

// ---- Constants --------------------------------------------------------------------------------

static constexpr u32 NET_V1_CLASSES = 16;
static constexpr u32 NET_CODE_SYMBOLS = 360;
static constexpr u32 NET_CODE_DIRECT = 352;     // values below are their own symbol
static constexpr u32 NET_CODE_MAX_BITS = 12;
static constexpr u32 NET_CODE_DECODE_BITS = 8;
static constexpr u32 NET_GLOBAL_CLASSES_1 = 9;  // kind 1: ghost item heads and the input tick
static constexpr u32 NET_GLOBAL_CLASSES_3 = 11; // kind 3: enumerated, unused by the coders
static constexpr u32 NET_CLASS_KIND_GLOBAL = 1;
static constexpr u32 NET_CLASS_KIND_GHOST = 2;
static constexpr u32 NET_CLASS_KIND_SPARE = 3;
static constexpr u32 NET_CLASS_KIND_INPUT = 4;
// Kind 1 subs.
static constexpr u32 NET_CLASS_GHOST_STEP = 0, NET_CLASS_ITEM_BITS = 1, NET_CLASS_BASELINE_AGE = 2,
                     NET_CLASS_RUN_COUNT = 5, NET_CLASS_GHOST_TYPE = 6, NET_CLASS_SPAWN_AGE = 7,
                     NET_CLASS_INPUT_TICK = 8;

struct NetV1Class {
  u32 base;
  u32 extra;        // raw bits after the prefix
  u32 prefix;       // prefix bits, first bit to send in bit 0
  u32 prefix_bits;
};

// The v1 table (prefixes 00, 010, 011, 100, 1010, 1011, 1100, 11010, 11011, 11100, 111010 ...).
inline constexpr NetV1Class NET_V1[NET_V1_CLASSES] = {
    {0, 0, 0x0, 2},          {1, 0, 0x2, 3},          {2, 1, 0x6, 3},          {4, 2, 0x1, 3},
    {8, 3, 0x5, 4},          {16, 4, 0xD, 4},         {32, 6, 0x3, 4},         {96, 8, 0x0B, 5},
    {352, 10, 0x1B, 5},      {1376, 12, 0x07, 5},     {5472, 15, 0x17, 6},     {38240, 18, 0x37, 6},
    {300384, 21, 0x0F, 6},   {2397536, 24, 0x2F, 6},  {19174752, 27, 0x1F, 6}, {153392480, 32, 0x3F, 6},
};
// Class of the smallest value of each bit length 0..32.
extern const u8 NET_V1_CLASS_OF_BITS[33];
// Class (bits 0..3) and prefix length (bits 4..7) for the 6 bits read first (first bit lowest).
extern const u8 NET_V1_PEEK[64];

// ---- Records ----------------------------------------------------------------------------------

// One coded class: its cooked tables (or none: v1) and its recording counters (or none).
struct NetCodebookClass {
  u32 id;
  u32* encoder;       // 360 code words (reversed code << 8 | length), or null
  u32* decoder;       // two-level table, 8-bit first level, or null
  u64* counters;      // lanes x 2 halves x 360, or null
  const u32* half;    // the codebook's current half
  u32 lanes;
};

struct NetCodebook {
  NetCodebookClass* global_slots[NET_GLOBAL_CLASSES_1 + NET_GLOBAL_CLASSES_3];
  NetCodebookClass** type_slots;  // all kind 2 and kind 4 slots of all types
  u32 slot_count;
  u32* kind2_base;                // per type
  u32* kind4_base;                // per type
  u32 type_count;
  NetCodebookClass* classes;
  u32* class_ids;                 // ascending
  u32 class_count;
  u64* counters;                  // one block for every class entry, or null
  u32 lanes;
  u32 half;
  u64 codebook_hash;              // 0 without an asset
  u64 types_hash;
  u32* asset_ids;
  u8* asset_lens;
  u32 asset_class_count;
};

// The cooked asset (blob type "NetCodebookAsset").
struct NetCodebookAsset {
  BlobAssetHeader header;
  u64 types_hash;
  u32 symbols;
  u32 max_bits;
  BlobPtr classes;  // u32 class ids, ascending
  BlobPtr lens;     // u8 code lengths, 360 per class
};
static_assert(sizeof(NetCodebookAsset) == 104, "NetCodebookAsset layout");

extern const TypeInfo type_info_net_codebook_asset;
// The reflected types of this module, for a type table (the text cook registers them).
const TypeInfo* const* net_codes_reflect_types(u32* out_count);

// ---- Class ids ---------------------------------------------------------------------------------

static inline u32 net_class_id(u32 kind, u32 index, u32 sub) { return kind << 28 | index << 16 | sub; }

// ---- v1 and zigzag ------------------------------------------------------------------------------

static inline u32 net_zz(i32 d) { return ((u32)d << 1) ^ (u32)(d >> 31); }
static inline i32 net_unzz(u32 z) { return (i32)((z >> 1) ^ (0u - (z & 1u))); }

static inline u32 net_v1_class(u32 v) {
  u32 bits = v ? 32u - (u32)__builtin_clz(v) : 0u;
  u32 c = NET_V1_CLASS_OF_BITS[bits];
  if (c + 1 < NET_V1_CLASSES && v >= NET_V1[c + 1].base) ++c;
  return c;
}
// Bits the v1 code of v takes.
static inline u32 net_v1_bits(u32 v) {
  const NetV1Class& k = NET_V1[net_v1_class(v)];
  return k.prefix_bits + k.extra;
}
static inline void net_v1_write(BitWriter* w, u32 v) {
  const NetV1Class& k = NET_V1[net_v1_class(v)];
  bit_writer_write_u64(w, (u64)k.prefix | (u64)(v - k.base) << k.prefix_bits, k.prefix_bits + k.extra);
}
// The longest v1 code: a 6-bit prefix and 32 extra bits.
static constexpr u32 NET_V1_MAX_BITS = 38;
static inline u32 net_v1_read(BitReader* r) {
  // Most codes are read straight from the reader's buffered bits, refilled 7 bytes at a time
  // while 8 bytes remain (the reader's own wide refill); near the end and after an overflow the
  // reader's calls below keep its rules for the last bytes.
  if (!r->overflow && r->bit_count < NET_V1_MAX_BITS && r->size - r->position >= 8) {
    u64 word;
    memcpy(&word, r->data + r->position, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    u32 take = (63 - r->bit_count) / 8;
    r->bit_buffer |= (word & ((1ull << (8 * take)) - 1)) << r->bit_count;
    r->position += take;
    r->bit_count += 8 * take;
  }
  if (!r->overflow && r->bit_count >= NET_V1_MAX_BITS) {
    u32 e = NET_V1_PEEK[r->bit_buffer & 63u];
    const NetV1Class& k = NET_V1[e & 15u];
    u32 prefix = e >> 4, n = prefix + k.extra;
    u32 value = k.base + (u32)((r->bit_buffer >> prefix) & ((1ull << k.extra) - 1));
    r->bit_buffer >>= n;
    r->bit_count -= n;
    r->bits_read += n;
    return value;
  }
  u32 e = NET_V1_PEEK[bit_reader_peek(r, 6)];
  const NetV1Class& k = NET_V1[e & 15u];
  bit_reader_skip(r, e >> 4);
  return k.base + bit_reader_read(r, k.extra);
}

// ---- Coding through a class --------------------------------------------------------------------

static inline u32 net_code_symbol(u32 v) { return v < NET_CODE_DIRECT ? v : 344u + net_v1_class(v); }
static inline void net_code_count(const NetCodebookClass* e, u32 v) {
  ThreadContext* ctx = tctx_get();
  u32 lane = ctx && ctx->lane < e->lanes ? ctx->lane : 0u;
  e->counters[((u64)lane * 2 + *e->half) * NET_CODE_SYMBOLS + net_code_symbol(v)] += 1;
}
// Writes v through a class entry (or none: v1), counting it when the entry records.
static inline void net_code_write(BitWriter* w, const NetCodebookClass* e, u32 v) {
  if (!e) return net_v1_write(w, v);
  if (e->counters) net_code_count(e, v);
  if (!e->encoder) return net_v1_write(w, v);
  if (v < NET_CODE_DIRECT) {
    u32 word = e->encoder[v];
    bit_writer_write(w, word >> 8, word & 0xFFu);
    return;
  }
  u32 c = net_v1_class(v);
  u32 word = e->encoder[344 + c];
  u32 len = word & 0xFFu;
  bit_writer_write_u64(w, (u64)(word >> 8) | (u64)(v - NET_V1[c].base) << len, len + NET_V1[c].extra);
}
// Reads a value written by net_code_write with the same entry.
static inline u32 net_code_read(BitReader* r, const NetCodebookClass* e) {
  u32 v;
  if (e && e->decoder) {
    i32 s = huffman_decode_symbol(e->decoder, NET_CODE_DECODE_BITS, r);
    if (s < 0) return 0;
    v = (u32)s;
    if (v >= NET_CODE_DIRECT) {
      const NetV1Class& k = NET_V1[v - 344];
      v = k.base + bit_reader_read(r, k.extra);
    }
  } else {
    v = net_v1_read(r);
  }
  if (e && e->counters) net_code_count(e, v);
  return v;
}

// ---- Codebook ----------------------------------------------------------------------------------

// Builds the slots, the types hash and (with a valid asset) the cooked classes; with record set,
// every class the types can code gets counters. A refused asset is logged and ignored.
void net_codes_init(NetCodebook* codebook, const NetRegistry* registry, const NetCodebookAsset* asset,
                    bool record, Allocator* allocator);
// Returns everything to the allocator and zeroes the record.
void net_codes_free(NetCodebook* codebook, Allocator* allocator);
// Null when the asset can be used with these types, else the reason.
const char* net_codes_validate(const NetCodebook* codebook, const NetRegistry* registry,
                               const NetCodebookAsset* asset);
// The slot holding the class's entry reference, or null when the types cannot code the class.
NetCodebookClass** net_codes_slot(NetCodebook* codebook, const NetRegistry* registry, u32 class_id);
// Number of classes the types can code; writes their ids ascending when out_ids is given.
u32 net_codes_enumerate(const NetRegistry* registry, u32* out_ids);
// Points each codec at its type's kind 2 and kind 4 slots.
void net_codes_bind(const NetCodebook* codebook, NetGhostCodec* codecs, u32 count);
// Turns recorded counts into a .qxt NetCodebookAsset document appended to sb.
bool net_codes_cook(const NetCodebook* codebook, StringBuilder* sb);
// The hash a client sends in its hello: the types hash folded with the codebook hash.
u64 net_registry_hash(const NetCodebook* codebook);
// Sets the half into which the coders count ((gather tick >> 6) & 1).
static inline void net_codes_set_half(NetCodebook* codebook, u32 tick) { codebook->half = (tick >> 6) & 1u; }
// A cooked blob read from outside: the blob checks, then the codebook's own; null on success.
const char* net_codes_check_blob(const NetCodebook* codebook, const NetRegistry* registry, const void* data,
                                 u64 size);

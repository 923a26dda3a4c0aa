// The ghost delta decoder over random ghost types: the first bytes describe a type (component word
// kinds, fields, optional components, audiences), the next choose the mask set and which baselines
// exist, the rest is the item. The decoder must stay inside its output and agree with itself.
#include <stdlib.h>
#include <string.h>

#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_delta.h"
#include "fuzz_netcode_lane.h"
#include "lib/base/base_arena.h"

namespace {

struct Byte {
  const u8* p;
  size_t n;
  u8 next() {
    if (!n) return 0;
    --n;
    return *p++;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  fuzz_netcode_enter_lane();
  Byte in{data, size};
  Arena* arena = tctx_get()->temp[1];
  TempScope scope;
  temp_scope_begin(&scope, arena);
  Allocator a;
  arena_allocator(&a, arena);
  u32 comps = 1 + in.next() % 15;
  NetComponentDesc descs[15] = {};
  u8 fields[15][8], kinds[15][8];
  NetGhostType type{};
  type.name = "Fuzz";
  type.component_count = comps;
  for (u32 j = 0; j < comps; ++j) {
    u8 b = in.next();
    u32 words = 1 + b % 8;
    u32 nf = 1 + (b >> 3) % words;
    u8 kind_bits = in.next();
    for (u32 k = 0; k < words; ++k) {
      fields[j][k] = (u8)((u64)k * nf / words);
      kinds[j][k] = (kind_bits >> k) & 1;
    }
    NetComponentDesc& d = descs[j];
    d.name = "C";
    d.type_hash = j + 1;
    d.words = words;
    d.fields = nf;
    d.word_fields = fields[j];
    d.word_kinds = kinds[j];
    d.size = 4 * words;
    d.align = 4;
    d.audience = (b >> 6) % 3;
    d.owner_only_fields = in.next();
    type.components[j] = &d;
  }
  type.optional_components = (in.next() & 1) ? ((u32)in.next() << 8 | in.next()) & ((1u << comps) - 1) : 0;
  const NetGhostType* list[1] = {&type};
  NetGhostCodec codec;
  net_ghost_types_init(&codec, list, 1, nullptr, &a);
  u32 set = in.next() % NET_MASK_SETS;
  u32 depth = in.next() % 4;
  u32* states = (u32*)arena_alloc(arena, 4ull * codec.W * 4 + 4, 16, 1);
  for (u32 i = 0; i < codec.W * 3; ++i) states[i] = (u32)in.next() * 0x01010101u;
  NetGhostBaselines b{};
  b.baseline = depth >= 1 ? states : nullptr;
  b.previous = depth >= 2 ? states + codec.W : nullptr;
  b.oldest = depth >= 3 ? states + 2 * codec.W : nullptr;
  net_ghost_baselines_ticks(&b, 100, 99 - in.next() % 4, 90, 80 - in.next() % 8);
  u32* out = states + 3 * codec.W;
  out[codec.W] = 0xA5A5A5A5u;
  u32 masks[2][15];
  NetGhostScratch s{masks[0], masks[1]};
  BitReader r;
  bit_reader_init(&r, in.p, (u32)in.n);
  if (net_ghost_decode_delta(&codec, set, &b, &r, out, &s)) {
    // What decoded must encode back to a state that decodes to itself.
    u8* buf = (u8*)arena_alloc(arena, 8ull * codec.W * 6 + 64, 16, 0);
    BitWriter w;
    bit_writer_init(&w, buf, 8 * codec.W * 6 + 64);
    net_ghost_encode_delta(&codec, set, out, &b, &w, &s);
    u32 len = bit_writer_finish(&w);
    u32* again = (u32*)arena_alloc(arena, 4ull * codec.W + 4, 16, 0);
    bit_reader_init(&r, buf, len);
    if (!net_ghost_decode_delta(&codec, set, &b, &r, again, &s) || memcmp(again, out, 4ull * codec.W) != 0) abort();
  }
  if (out[codec.W] != 0xA5A5A5A5u) abort();
  temp_scope_end(&scope);
  return 0;
}

// The input block decoder: a block from outside into a ring, with the packet tick, the first open
// tick and the expected bit length taken from the first bytes.
#include <stdlib.h>
#include <string.h>

#include "engine/netcode/net_input.h"
#include "fuzz_netcode_lane.h"
#include "lib/base/base_arena.h"
#include "lib/codec/codec_bits.h"

namespace {

void from_wire(const NetEntityMap*, const u32* words, void* component) { memcpy(component, words, 16); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  fuzz_netcode_enter_lane();
  if (size < 6) return 0;
  static const u8 fields[4] = {0, 1, 2, 3}, kinds[4] = {0, 1, 0, 0}, counters[4] = {0, 0, 1, 0};
  NetComponentDesc in{};
  in.name = "Pad";
  in.words = 4;
  in.fields = 4;
  in.word_fields = fields;
  in.word_kinds = kinds;
  in.input_marker = NET_INPUT;
  in.input_counter_words = counters;
  in.size = 16;
  in.from_wire = from_wire;
  in.align = 4;
  u32 tick = (u32)data[0] | (u32)data[1] << 8 | 1u;
  u32 first_open = data[2] ? tick - data[2] % 70 : 0;
  u32 expected = data[3] & 1 ? (u32)(size - 4) * 8 - data[4] % 8 : 0;
  Arena* arena = tctx_get()->temp[1];
  TempScope scope;
  temp_scope_begin(&scope, arena);
  Allocator a;
  arena_allocator(&a, arena);
  NetInputRing ring;
  net_input_ring_init(&ring, 4, &a);
  BitReader r;
  bit_reader_init(&r, data + 4, (u32)(size - 4));
  if (net_input_decode(&in, nullptr, nullptr, &r, tick, first_open, &ring, expected)) {
    // Whatever was stored re-encodes and decodes the same.
    u8 buf[4096];
    BitWriter w;
    bit_writer_init(&w, buf, sizeof buf);
    if (net_input_encode(&in, nullptr, nullptr, &ring, tick, 31, &w)) {
      u32 len = bit_writer_finish(&w);
      NetInputRing again;
      net_input_ring_init(&again, 4, &a);
      bit_reader_init(&r, buf, len);
      if (!net_input_decode(&in, nullptr, nullptr, &r, tick, 0, &again, 0)) abort();
    }
    u32 comp[4] = {};
    bool sanitized;
    net_input_apply(&in, &ring, tick, nullptr, comp, &sanitized);
  }
  temp_scope_end(&scope);
  return 0;
}

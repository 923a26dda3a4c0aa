// A cooked codebook asset from disk: the blob checks and the codebook's own validation; an asset
// that passes must build its classes and decode through them.
#include <stdlib.h>
#include <string.h>

#include "engine/netcode/net_codes.h"
#include "fuzz_netcode_lane.h"
#include "lib/base/base_arena.h"

namespace {

const u8 k_fields[3] = {0, 1, 2};
const u8 k_kinds[3] = {0, 0, 1};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  fuzz_netcode_enter_lane();
  static NetComponentDesc pos{};
  static NetGhostType type{};
  static const NetGhostType* list[1] = {&type};
  static NetRegistry reg{};
  if (!reg.ghost_types) {
    pos.name = "Pos";
    pos.type_hash = 1;
    pos.words = 3;
    pos.fields = 3;
    pos.word_fields = k_fields;
    pos.word_kinds = k_kinds;
    type.name = "Piece";
    type.components[0] = &pos;
    type.component_count = 1;
    reg.ghost_types = list;
    reg.ghost_type_count = 1;
  }
  Arena* arena = arena_create(MB(64), KB(64));
  Allocator a;
  arena_allocator(&a, arena);
  // The blob is read from an aligned copy, as a loader does.
  void* blob = a.alloc(a.ctx, size ? size : 1, 64, 0);
  if (size) memcpy(blob, data, size);
  NetCodebook cb;
  net_codes_init(&cb, &reg, nullptr, false, &a);
  if (net_codes_check_blob(&cb, &reg, blob, size) == nullptr) {
    NetCodebook used;
    net_codes_init(&used, &reg, (const NetCodebookAsset*)blob, false, &a);
    u8 bits[64];
    for (u32 i = 0; i < sizeof bits; ++i) bits[i] = (u8)(i * 37);
    for (u32 c = 0; c < used.class_count; ++c) {
      BitReader r;
      bit_reader_init(&r, bits, sizeof bits);
      while (!r.overflow) net_code_read(&r, &used.classes[c]);
    }
  }
  arena_destroy(arena);
  return 0;
}

// Replay files: records, each segment's keyframe (header and ghost records) and frame stream,
// read against two ghost types of 2 and 1 state words.
#include <stdlib.h>

#include "engine/netcode/net_replay.h"
#include "fuzz_netcode_lane.h"
#include "lib/base/base_arena.h"

namespace {

void on_ghost(void*, const NetReplayGhostRecord* g) {
  // What the reader hands out lies inside the input.
  if (g->count && (!g->ticks || !g->states)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  fuzz_netcode_enter_lane();
  static NetGhostCodec types[2];
  types[0].W = 2;
  types[1].W = 1;
  Arena* scratch = arena_create(MB(256), KB(64));
  NetReplayVisitor visitor{};
  visitor.ghost = on_ghost;
  net_replay_read(data, size, types, 2, &visitor, scratch);
  arena_destroy(scratch);
  return 0;
}

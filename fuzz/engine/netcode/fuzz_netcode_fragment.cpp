// Fragment reassembly: the input is a series of messages, each a length byte and its bytes.
#include <stdlib.h>

#include "engine/netcode/net_msg.h"
#include "fuzz_netcode_lane.h"
#include "lib/base/base_arena.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  fuzz_netcode_enter_lane();
  Arena* arena = arena_create(MB(16), KB(64));
  Allocator a;
  arena_allocator(&a, arena);
  NetFragmentAssembly s{};
  size_t at = 0;
  while (at < size) {
    u32 n = data[at++];
    if (n > size - at) n = (u32)(size - at);
    const u8* whole = nullptr;
    u32 got = net_fragment_add(&s, &a, data + at, n, &whole);
    if (got && (!whole || whole[0] != NET_MSG_SNAPSHOT)) abort();
    at += n;
  }
  net_fragment_free(&s, &a);
  arena_destroy(arena);
  return 0;
}

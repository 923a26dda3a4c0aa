// RPC messages from outside: decoded against three RPC types into a world, with a rate limiter.
#include <string.h>

#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_rpc.h"
#include "fuzz_netcode_lane.h"
#include "lib/base/base_arena.h"

namespace {

template <u32 W>
void to_wire(const NetEntityMap*, const void* c, u32* w) {
  // Copies W 32-bit words unchanged and ignores the entity map; with W = 0, as "Ping" uses, it
  // copies nothing.
  memcpy(w, c, 4 * W);
}
template <u32 W>
void from_wire(const NetEntityMap*, const u32* w, void* c) {
  memcpy(c, w, 4 * W);
}

// Sized for the widest type, "Chat" with 6 words; the narrower types share these tables and use
// only the leading entries.
const u8 k_fields[6] = {0, 0, 0, 0, 0, 0};
const u8 k_kinds[6] = {0, 1, 0, 0, 1, 0};

NetComponentDesc rpc(const char* name, u64 hash, u32 words, NetToWireFn t, NetFromWireFn f, u32 rate) {
  NetComponentDesc d{};
  d.name = name;
  d.type_hash = hash;
  // A type without words still gets a size of 4 bytes, while its words and fields stay 0.
  d.size = 4 * (words ? words : 1);
  d.align = 4;
  d.words = words;
  d.fields = words ? 1 : 0;
  d.word_fields = k_fields;
  d.word_kinds = k_kinds;
  d.to_wire = t;
  d.from_wire = f;
  d.rpc_marker = NET_RPC;
  d.rpc_rate = rate;
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  fuzz_netcode_enter_lane();
  static NetComponentDesc types[3] = {rpc("Chat", 3, 6, to_wire<6>, from_wire<6>, 0),
                                      rpc("Roll", 1, 1, to_wire<1>, from_wire<1>, 4),
                                      rpc("Ping", 2, 0, to_wire<0>, from_wire<0>, 0)};
  static const NetComponentDesc* list[3] = {&types[0], &types[1], &types[2]};
  static Arena* arena = arena_create(MB(256), KB(64));
  static Allocator a;
  static EcsWorld* world;
  static NetRpcRegistry reg;
  static NetRpcLimiter limiter;
  // The world pointer doubles as the "already built" flag, so setup runs once and later inputs
  // meet the state earlier ones left.
  if (!world) {
    arena_allocator(&a, arena);
    world = ecs_world_create();
    net_rpc_registry_init(&reg, list, 3, world, &a, 0);
    net_rpc_limiter_init(&limiter, 1, 3, 0, 60, &a);
    net_rpc_limiter_connect(&limiter, &reg, 0, 1);
  }
  limiter.now += 1;
  // Zero is skipped when the counter wraps.
  if (!limiter.now) limiter.now = 1;
  // The input's length picks the variant: size 5 sets the hold and passes no limiter, size 6 does
  // the reverse.
  net_rpc_set_hold(&reg, world, size & 1, nullptr, &a, &limiter);
  net_rpc_receive(&reg, world, data, (u32)size, 0, nullptr, &a, size & 2 ? &limiter : nullptr);
  // The hold is cleared before the release phase runs, whichever way it was set above.
  net_rpc_set_hold(&reg, world, 0, nullptr, &a, &limiter);
  net_rpc_release_phase(&reg, world, &limiter);
  return 0;
}

// Messages of one connection to a server with live ghosts: after the server's own hello, the input
// is a run of messages, each a little-endian u16 length and its bytes (tokens, RPCs, controls,
// command packets with bitsets, view records and input blocks). After each message the server
// writes the connection's snapshot, so acknowledgements from the input resolve real records.
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_server_gather.h"
#include "engine/netcode/net_server_phases.h"
#include "engine/netcode/net_server_snapshot.h"
#include "engine/netcode/net_server_intake.h"
#include "fuzz_netcode_lane.h"
#include "lib/base/base_arena.h"  // Allocator

namespace {

template <u32 W>
void to_wire(const NetEntityMap*, const void* c, u32* w) {
  memcpy(w, c, 4 * W);
}
template <u32 W>
void from_wire(const NetEntityMap*, const u32* w, void* c) {
  memcpy(c, w, 4 * W);
}

const u8 k_fields[4] = {0, 0, 1, 1};
const u8 k_kinds[4] = {0, 1, 0, 0};

NetComponentDesc desc(const char* name, u64 hash, u32 words, NetToWireFn t, NetFromWireFn f) {
  NetComponentDesc d{};
  d.name = name;
  d.type_hash = hash;
  d.size = 4 * words;
  d.align = 4;
  d.words = words;
  d.fields = 2;
  d.word_fields = k_fields;
  d.word_kinds = k_kinds;
  d.to_wire = t;
  d.from_wire = f;
  return d;
}

// A heap allocator: connections come and go on every input, so memory must be given back.
void* heap_alloc(void*, u64 size, u64 align, i32) {
  if (align <= 16) return calloc(1, size ? size : 1);
  u64 rounded = (size + align - 1) / align * align;
  void* p = aligned_alloc(align, rounded ? rounded : align);
  memset(p, 0, rounded);
  return p;
}
void* heap_realloc(void* ctx, void* ptr, u64 size, i32 zero) {
  if (!ptr) return heap_alloc(ctx, size, 16, zero);
  size_t old = malloc_usable_size(ptr);
  u8* p = (u8*)realloc(ptr, size);
  if (zero && size > old) memset(p + old, 0, size - old);
  return p;
}
void heap_free(void*, void* ptr) { free(ptr); }

struct FuzzServer {
  Allocator alloc;
  EcsWorld* world;
  NetComponentDesc body, steer, roll;
  NetGhostType piece;
  const NetGhostType* types[1];
  const NetComponentDesc* rpcs[1];
  NetRegistry registry;
  NetcodeServer* server;
};

FuzzServer* fuzz_server() {
  static FuzzServer f;
  if (f.server) return &f;
  f.alloc.alloc = heap_alloc;
  f.alloc.realloc = heap_realloc;
  f.alloc.free = heap_free;
  f.world = ecs_world_create();
  f.body = desc("FuzzBody", 0x11, 4, to_wire<4>, from_wire<4>);
  f.steer = desc("FuzzSteer", 0x12, 3, to_wire<3>, from_wire<3>);
  f.steer.input_marker = NET_INPUT;
  f.roll = desc("FuzzRoll", 0x13, 2, to_wire<2>, from_wire<2>);
  f.roll.rpc_marker = NET_RPC;
  f.roll.rpc_rate = 4;
  memset(&f.piece, 0, sizeof f.piece);
  f.piece.name = "fuzz_piece";
  f.piece.components[0] = &f.body;
  f.piece.component_count = 1;
  f.piece.input = &f.steer;
  f.piece.lag_compensated = 1;  // the packets carry view records
  f.piece.positioned = 1;       // which lag compensation keeps where ghosts were for
  f.types[0] = &f.piece;
  f.rpcs[0] = &f.roll;
  f.registry = NetRegistry{f.types, 1, f.rpcs, 1};
  NetcodeServerDesc d{};
  d.world = f.world;
  d.registry = &f.registry;
  d.alloc = &f.alloc;
  d.max_ghosts = 16;
  d.max_connections = 2;
  d.play_space[3] = d.play_space[4] = d.play_space[5] = 256.0f;
  f.server = netcode_server_create(&d);
  // Eight live ghosts, six of them owned by the first connection, gathered at ticks 99 and 100.
  u64 body_id = ecs_component_register(f.world, 16, 4, "FuzzBody");
  for (u32 g = 1; g <= 8; ++g) {
    u64 e = ecs_entity_new(f.world);
    NetGhost ghost{0, 0, 0, g <= 6 ? 1u : 2u};
    ecs_set(f.world, e, f.server->ghost_id, &ghost);
    u32 words[4] = {g, g * 3, g * 5, g * 7};
    ecs_set(f.world, e, body_id, words);
  }
  for (u32 tick = 99; tick <= 100; ++tick) {
    netcode_server_gather(f.server, tick);
    netcode_server_run_phases(f.server, 0, 1, nullptr);
    ecs_tick_advance(f.world);
  }
  return &f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  fuzz_netcode_enter_lane();
  FuzzServer* f = fuzz_server();
  NetcodeServer* s = f->server;
  netcode_server_drop_connection(s, 0);
  u32 row = netcode_server_accept(s);
  for (u32 g = 1; g <= 8; ++g) s->slots[g].input_writer = 0;
  u8 hello[NET_HELLO_SIZE];
  net_hello_write(hello, s->registry_hash);
  netcode_server_on_message(s, row, hello, sizeof hello);
  size_t at = 0;
  while (at + 2 <= size) {
    u32 n = (u32)data[at] | (u32)data[at + 1] << 8;
    at += 2;
    if (n > size - at) n = (u32)(size - at);
    netcode_server_on_message(s, row, data + at, n);
    at += n;
    u8 snapshot[256];
    netcode_server_write_snapshot(s, row, snapshot, sizeof snapshot);
  }
  net_rpc_release_phase(&s->rpcs, f->world, &s->limiter);
  return 0;
}

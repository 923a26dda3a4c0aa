// Field messages to a configured field client: the client first takes a configuration message
// for 256 ghosts (five far chains, a 20 x 20 tile grid); then the input is a run of messages, each
// a little-endian u16 length and its bytes, each queued and decoded by the client's field update
// (ghost lists, far chains, mid-tile chains, parts), followed by the far proxies at the newest tick.
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_field_client.h"
#include "fuzz_netcode_lane.h"
#include "lib/base/base_arena.h"  // Allocator
#include "lib/codec/codec_bits.h"

namespace {

template <u32 W>
void to_wire(const NetEntityMap*, const void* c, u32* w) {
  memcpy(w, c, 4 * W);
}
template <u32 W>
void from_wire(const NetEntityMap*, const u32* w, void* c) {
  memcpy(c, w, 4 * W);
}

const u8 k_body_fields[5] = {0, 0, 0, 1, 1};
const u8 k_kinds[5] = {0, 0, 0, 0, 0};
const u8 k_tag_fields[1] = {0};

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

struct Types {
  NetComponentDesc body, tag;
  NetGhostType piece;
  const NetGhostType* types[1];
  NetRegistry registry;
};

Types* types() {
  static Types t;
  static bool made = false;
  if (made) return &t;
  made = true;
  t.body.name = "PBody";
  t.body.type_hash = 0x3901;
  t.body.size = 20, t.body.align = 4, t.body.words = 5, t.body.fields = 2;
  t.body.word_fields = k_body_fields, t.body.word_kinds = k_kinds;
  t.body.to_wire = to_wire<5>, t.body.from_wire = from_wire<5>;
  t.tag.name = "PTag";
  t.tag.type_hash = 0x3902;
  t.tag.size = 4, t.tag.align = 4, t.tag.words = 1, t.tag.fields = 1;
  t.tag.word_fields = k_tag_fields, t.tag.word_kinds = k_kinds;
  t.tag.to_wire = to_wire<1>, t.tag.from_wire = from_wire<1>;
  t.piece.name = "piece";
  t.piece.components[0] = &t.body;
  t.piece.components[1] = &t.tag;
  t.piece.component_count = 2;
  t.piece.optional_components = 2;
  t.piece.positioned = 1;
  t.piece.field_components = 2;
  t.types[0] = &t.piece;
  t.registry.ghost_types = t.types;
  t.registry.ghost_type_count = 1;
  return &t;
}

// The configuration message of the server the seeds came from.
std::vector<u8> configuration() {
  NetField f{};
  f.fine_step = 0.03125f, f.coarse_step = 0.25f, f.tile_size = 16.0f;
  f.far_chains = 5, f.units_per_tile = 512, f.tiles_x = 20, f.tiles_z = 20;
  f.tile_period = 2, f.far_period = 4;
  f.fine.velocity_shift = 6, f.coarse.velocity_shift = 9;
  f.coarse_x_bits = 11, f.coarse_z_bits = 11, f.tile_bits = 10, f.tile_margin = 33;
  std::vector<u8> out(256);
  BitWriter w;
  bit_writer_init(&w, out.data(), (u32)out.size());
  NetFieldMessage m;
  net_field_message_begin(&m, &w, &f, 1, 1, true);
  out.resize(net_field_message_close(&m, out.data()));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  fuzz_netcode_enter_lane();
  Allocator heap{};
  heap.alloc = heap_alloc;
  heap.realloc = heap_realloc;
  heap.free = heap_free;
  EcsWorld* world = ecs_world_create();
  NetcodeClientDesc d{};
  d.world = world;
  d.registry = &types()->registry;
  d.max_ghosts = 256;
  d.alloc = &heap;
  NetcodeClient* c = netcode_client_create(&d);
  std::vector<u8> config = configuration();
  netcode_client_on_message(c, config.data(), (u32)config.size());
  net_field_client_update(c);
  size_t at = 0;
  while (at + 2 <= size) {
    u32 n = (u32)data[at] | (u32)data[at + 1] << 8;
    at += 2;
    if (n > size - at) n = (u32)(size - at);
    std::vector<u8> m(data + at, data + at + n);  // exact size, so reads past it are caught
    at += n;
    if (!m.empty()) m[0] = 6;
    netcode_client_on_message(c, m.data(), n);
    net_field_client_update(c);
    NetFieldClient* f = (NetFieldClient*)c->field_client;
    c->time_state.interp_tick = f->latest_tick;
    net_far_proxies_update(c, f);
    net_far_proxies_place(c, f);
    f->request_count = 0;
  }
  netcode_client_free(c);
  ecs_world_destroy(world);
  return 0;
}

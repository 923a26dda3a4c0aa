// libFuzzer target: what a host can make a guest build. Arbitrary component words of a replicated
// piece (through from wire) are spawned as the guest's local piece with a card face, and arbitrary
// board mat chunks go into the download (sized from the input); the download never writes past its
// image and a spawned piece keeps the host's id.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_net.h"
#include "tabletop/tt_net_components.h"
#include "tabletop/tt_net_table.h"

namespace {

struct Guest {
  TtNet net;
  EcsWorld* w;
  TtMeshes meshes;
};

Guest* guest() {
  static Guest* g = nullptr;
  if (g) return g;
  static LaneGroup group{};
  static ThreadContext ctx;
  tctx_create(&ctx, 0, 1, &group, nullptr, MB(128), KB(64));
  tctx_set_current(&ctx);
  g = new Guest{};
  static char arg0[] = "pellimore";
  static char* argv[] = {arg0, nullptr};
  tt_net_parse_options(&g->net, 1, argv);
  g->net.mat_arena = ARENA_CREATE(68157440ull, KB(64));
  g->w = ecs_world_create();
  EcsRigidBodyWorldDesc d{};
  d.physics.gravity = v3{0, -9.81f, 0};
  ecs_rigidbody_init(g->w, &d);
  tt_table_singletons_init(g->w, nullptr, nullptr);
  tt_meshes_init(&g->meshes, g->w);
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 8192) return 0;
  Guest* g = guest();
  if (data[0] & 1) {
    // A piece: 27 words, then one byte of card face.
    u32 words[sizeof(TtNetPiece) / 4] = {};
    memcpy(words, data + 2, size - 2 < sizeof words ? size - 2 : sizeof words);
    TtNetPiece p;
    tt_net_piece_desc.from_wire(nullptr, words, &p);
    const u32 face = data[1];
    u64 e = tt_net_spawn_replicated(g->w, &g->meshes, &p, face);
    if (e) {
      const TablePiece* tp = (const TablePiece*)ecs_get(g->w, e, tt_table_piece_id(g->w));
      if (!tp || tp->piece_id != ((u64)p.piece_id_hi << 32 | p.piece_id_lo)) abort();
      if (tp->stack_count > TT_DECK_MAX_CARDS) abort();
      ecs_entity_destroy(g->w, e);
    }
    return 0;
  }
  // A mat download of 1..4096 bytes (from the second byte) fed with the chunks that follow.
  const u32 mat = 1 + (u32)data[1] * 16;
  arena_reset(g->net.mat_arena);
  g->net.mat_buf = (u8*)arena_alloc(g->net.mat_arena, mat, 16, 0);
  g->net.mat_size = mat;
  g->net.mat_received = 0;
  g->net.mat_done = 0;
  memset(g->net.mat_expect, 'a', 64);
  g->net.mat_expect[64] = 0;
  for (size_t at = 2; at + 8 <= size;) {
    TtMatChunk c{};
    u32 words[sizeof(TtMatChunk) / 4] = {};
    size_t n = size - at < sizeof words ? size - at : sizeof words;
    memcpy(words, data + at, n);
    tt_mat_chunk_desc.from_wire(nullptr, words, &c);
    c.offset %= mat + 600;
    if (data[at] & 1) memcpy(c.hash, g->net.mat_expect, 64);  // a chunk that names the image
    tt_net_mat_take_chunk(&g->net, &c);
    if (g->net.mat_received > g->net.mat_size) abort();
    at += 8 + (data[at + 1] & 63);
  }
  return 0;
}

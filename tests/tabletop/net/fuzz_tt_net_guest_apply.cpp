// libFuzzer target: a guest's whole table apply from what a host can send. A host with the starter
// table and a hidden zone and a guest in West are joined once over 127.0.0.1; each input then replaces the newest received
// words of every ghost the guest holds (the table state, zones, cursors and pieces, read from the
// input in turn) and the guest applies its table from them. Whatever the words, the mirror stays
// inside its capacity, the hidden zones inside theirs, and every piece's pose stays finite.
#include <math.h>
#include <stdio.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/netcode/ecs_netcode.h"
#include "engine/netcode/net_client.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_net.h"
#include "tabletop/tt_net_components.h"
#include "tabletop/tt_net_invite.h"
#include "tabletop/tt_net_table.h"

namespace {

void require(bool ok) {
  if (!ok) abort();
}

struct Side {
  TtNet net{};
  EcsWorld* w = nullptr;
  TtMeshes meshes{};
  EcsQuery pieces{};
  void make(int argc, char** argv) {
    tt_net_parse_options(&net, argc, argv);
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d{};
    d.physics.gravity = v3{0, -9.81f, 0};
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    tt_meshes_init(&meshes, w);
    const EcsTerm terms[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
    ecs_query_init(&pieces, w, terms, 2);
  }
  void frame() {
    const f32 dt = 1.0f / 60.0f;
    tt_net_intake_start(&net);
    tt_net_intake_flush(&net, dt, true);
    TtNetLocalInput local{};
    local.dt = dt;
    if (net.online && net.is_client) tt_net_client_input(&net, w, &local);
    if (net.online && !net.is_client) tt_net_build_invite(&net);
    tt_net_sync_table(&net, w, &pieces, &meshes, dt);
    tt_net_sync_update(&net);
    tt_net_sync_send(&net, dt, true);
  }
  u32 piece_count() {
    u32 n = 0;
    EcsIter it;
    ecs_query_iter(&it, &pieces);
    while (ecs_iter_next(&it)) n += (u32)it.count;
    return n;
  }
};

struct Pair {
  Side host, guest;
  std::vector<u32> saved;  // every held ghost's newest words as the host sent them
};

Pair* pair() {
  static Pair* p = nullptr;
  if (p) return p;
  static LaneGroup group{};
  static ThreadContext ctx;
  tctx_create(&ctx, 0, 1, &group, nullptr, MB(128), KB(64));
  tctx_set_current(&ctx);
  p = new Pair{};
  static char port[16];
  snprintf(port, sizeof port, "%d", 23000 + (int)(getpid() % 19000));
  static char a0[] = "pellimore", a1[] = "--host", a2[] = "--port", a4[] = "--bind", a5[] = "127.0.0.1";
  static char* host_argv[] = {a0, a1, a2, port, a4, a5, nullptr};
  p->host.make(6, host_argv);
  tt_spawn_starter_set(p->host.w, &p->host.meshes);
  // West's hidden zone with a card and a die in it: zone ghosts and owner-only words too.
  TableZone z{};
  z.kind = TT_ZONE_HIDDEN;
  z.seat = 1;
  z.center[0] = -0.6f;
  z.half[0] = z.half[1] = 0.1f;
  tt_zone_add(p->host.w, &z);
  tt_spawn_card(p->host.w, &p->host.meshes, v3{-0.6f, 0.01f, 0.05f}, true, 9, 0);
  tt_spawn_die(p->host.w, &p->host.meshes, v3{-0.62f, 0.05f, 0}, 6, 2, "Die");
  for (u32 i = 0; i < 4000 && !p->host.net.invite_len; ++i) p->host.frame();
  require(p->host.net.invite_len > 0);
  static char* invite = strdup(p->host.net.invite);
  static char b1[] = "--join", b3[] = "--seat", b4[] = "West";
  static char* guest_argv[] = {a0, b1, invite, b3, b4, nullptr};
  p->guest.make(5, guest_argv);
  const u32 total = p->host.piece_count();
  for (u32 i = 0; i < 20000 && !(p->guest.net.purged && p->guest.net.mirror_count == total); ++i) {
    p->host.frame();
    p->guest.frame();
  }
  require(p->guest.net.mirror_count == total);
  NetcodeClient* c = p->guest.net.runtime->client;
  for (u32 g = 1; g <= c->max_ghosts; ++g) {
    const GhostMirrorEntry& m = c->mirror[g];
    if (!m.in_use || !m.history || !m.history_count) continue;
    const u32 W = c->ghost_types[m.type].W;
    const u32* words = m.history + (u64)m.history_head * W;
    p->saved.insert(p->saved.end(), words, words + W);
  }
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 65536) return 0;
  Pair* p = pair();
  Side* g = &p->guest;
  NetcodeClient* c = g->net.runtime->client;
  // Each ghost's newest words: the host's, overwritten by the input's words in turn (the input
  // starts over at its end, so a short input still reaches every ghost).
  const u32 n = (u32)(size / 4);
  u32 at = 0, saved_at = 0;
  for (u32 gh = 1; gh <= c->max_ghosts; ++gh) {
    GhostMirrorEntry& m = c->mirror[gh];
    if (!m.in_use || !m.history || !m.history_count) continue;
    const u32 W = c->ghost_types[m.type].W;
    u32* words = m.history + (u64)m.history_head * W;
    memcpy(words, p->saved.data() + saved_at, W * 4);
    saved_at += W;
    for (u32 k = 0; k < W; ++k) {
      u32 v;
      memcpy(&v, data + 4 * (at % n), 4);
      at++;
      // The input's first word chooses which words it replaces: all, or every other.
      if ((data[0] & 1) || (k & 1)) words[k] = v;
    }
  }
  tt_net_apply_table(&g->net, g->w, &g->pieces, &g->meshes);
  require(g->net.mirror_count <= TT_NET_MAX_PIECES);
  require(tt_table_zones(g->w)->zone_count <= TT_ZONE_MAX);
  const u64 wt = ecs_component_register(g->w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
  EcsIter it;
  ecs_query_iter(&it, &g->pieces);
  while (ecs_iter_next(&it))
    for (i32 r = 0; r < it.count; ++r) {
      const WorldTransform* t = (const WorldTransform*)ecs_get(g->w, it.entities[r], wt);
      require(t != nullptr);
      require(isfinite(t->position.x) && isfinite(t->position.y) && isfinite(t->position.z));
      require(isfinite(t->rotation.x) && isfinite(t->rotation.y) && isfinite(t->rotation.z) && isfinite(t->rotation.w));
    }
  return 0;
}

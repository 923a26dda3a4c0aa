// The live table world the tabletop's fuzz targets feed: one lane, a world with rigid bodies, the
// table's singletons and meshes, and a query over the pieces. Made on the first input and kept.
#pragma once

#include "tabletop/tabletop.h"

#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

#include <stdlib.h>
#include <string.h>

struct TtFuzzWorld {
  LaneGroup group;
  ThreadContext ctx;
  EcsWorld* w;
  TtMeshes meshes;
  EcsQuery pieces;
};

inline TtFuzzWorld* tt_fuzz_world() {
  static TtFuzzWorld* l = nullptr;
  if (l) return l;
  l = new TtFuzzWorld();
  memset(&l->group, 0, sizeof(l->group));
  tctx_create(&l->ctx, 0, 1, &l->group, nullptr, MB(256), KB(64));
  tctx_set_current(&l->ctx);
  l->w = ecs_world_create();
  EcsRigidBodyWorldDesc d = {};
  d.physics.gravity = v3{0, -9.81f, 0};
  ecs_rigidbody_init(l->w, &d);
  tt_table_singletons_init(l->w, nullptr, nullptr);
  tt_meshes_init(&l->meshes, l->w);
  const EcsTerm terms[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
  memset(&l->pieces, 0, sizeof(l->pieces));
  ecs_query_init(&l->pieces, l->w, terms, 2);
  return l;
}

// An empty custom asset store for each input (its arena is kept and reset).
inline TtAssetStore* tt_fuzz_store() {
  static TtAssetStore* store = nullptr;
  if (!store) {
    store = new TtAssetStore();
    memset(store, 0, sizeof(*store));
    store->arena = ARENA_CREATE(MB(256), MB(2));
  }
  arena_reset(store->arena);
  store->count = 0;
  return store;
}

// The n bytes at data in an allocation of their own, so that a read past them is caught; free()
// it after use.
inline u8* tt_fuzz_copy(const u8* data, size_t n) {
  u8* copy = (u8*)malloc(n ? n : 1);
  memcpy(copy, data, n);
  return copy;
}

// Traps unless every stored asset carries the digest of its own bytes.
inline void tt_fuzz_check_digests(const TtAssetStore* store) {
  for (u32 i = 0; i < store->count; ++i) {
    const TtAssetEntry* e = &store->entries[i];
    if (strcmp(tt_sha256(e->data, e->size).text, e->hash.value) != 0) __builtin_trap();
  }
}

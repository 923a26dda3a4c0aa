// The package reader on a live world and a fresh asset store: any bytes are imported as a
// package; every stored asset must carry the digest of its own bytes.
#include "tabletop/tabletop.h"

#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "lib/base/base_format.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

#include <stdlib.h>
#include <string.h>

namespace {

struct Live {
  LaneGroup group;
  ThreadContext ctx;
  EcsWorld* w;
  TtMeshes meshes;
  EcsQuery pieces;
};

Live* live() {
  static Live* l = nullptr;
  if (l) return l;
  l = new Live();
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > (256u << 10)) return 0;
  Live* l = live();
  static TtAssetStore* store = nullptr;
  if (!store) {
    store = new TtAssetStore();
    memset(store, 0, sizeof(*store));
    store->arena = ARENA_CREATE(MB(256), MB(2));
  }
  arena_reset(store->arena);
  store->count = 0;
  u8* copy = (u8*)malloc(size ? size : 1);
  memcpy(copy, data, size);
  tt_package_import(l->w, &l->meshes, store, &l->pieces, copy, (u32)size, 1 + (u32)(size & 1));
  for (u32 i = 0; i < store->count; ++i) {
    const TtAssetEntry* e = &store->entries[i];
    if (strcmp(tt_sha256(e->data, e->size).text, e->hash.value) != 0) __builtin_trap();
  }
  free(copy);
  tctx_reset_temp();
  return 0;
}

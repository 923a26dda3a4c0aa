// The saved-object spawn on a live world: any bytes are read as a .ttobj file and its pieces put
// on the table; every asset it stores must carry the digest of its own bytes. The pieces made are
// destroyed after each input, so the world stays the same size.
#include "tabletop/tabletop.h"

#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

namespace {

struct Live {
  LaneGroup group;
  ThreadContext ctx;
  EcsWorld* w;
  TtMeshes meshes;
  EcsQuery pieces;
  TtAssetStore* store;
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
  l->store = new TtAssetStore();
  memset(l->store, 0, sizeof(*l->store));
  l->store->arena = ARENA_CREATE(MB(256), MB(2));
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > (256u << 10)) return 0;
  Live* l = live();
  arena_reset(l->store->arena);
  l->store->count = 0;
  // The bytes in their own allocation, so a read past them is caught.
  u8* copy = (u8*)malloc(size ? size : 1);
  memcpy(copy, data, size);
  tt_saved_object_spawn(l->w, &l->meshes, l->store, copy, (u32)size);
  free(copy);
  for (u32 i = 0; i < l->store->count; ++i) {
    const TtAssetEntry* e = &l->store->entries[i];
    if (strcmp(tt_sha256(e->data, e->size).text, e->hash.value) != 0) __builtin_trap();
  }
  std::vector<u64> made;
  EcsIter it;
  ecs_query_iter(&it, &l->pieces);
  while (ecs_iter_next(&it))
    for (i32 i = 0; i < it.count; ++i) made.push_back(it.entities[i]);
  for (u64 e : made) ecs_entity_destroy(l->w, e);
  tctx_reset_temp();
  return 0;
}

// The table document reader on a live world: any bytes are read as a table; whatever loads is
// written, read and written again, and the two texts must be equal (what the game writes it
// reads back unchanged).
#include "tabletop/tabletop.h"

#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "lib/base/base_format.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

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
  if (size > (64u << 10)) return 0;
  Live* l = live();
  Arena* arena = ARENA_CREATE(MB(64), KB(64));
  Allocator alloc;
  arena_allocator(&alloc, arena);
  char* text = (char*)arena_alloc(arena, size + 1, 1, 0);
  memcpy(text, data, size);
  text[size] = 0;
  if (tt_table_read_json(l->w, &l->meshes, &l->pieces, text, (size & 1) != 0)) {
    String first = tt_table_write_json(l->w, &l->pieces, &alloc);
    if (!tt_table_read_json(l->w, &l->meshes, &l->pieces, first.value, true)) __builtin_trap();
    String second = tt_table_write_json(l->w, &l->pieces, &alloc);
    if (first.len != second.len || memcmp(first.value, second.value, first.len) != 0) __builtin_trap();
  }
  arena_destroy(arena);
  tctx_reset_temp();
  return 0;
}

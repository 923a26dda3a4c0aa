// The table's request record as remote players and scripts write it, with a frame's keys, served by
// the interaction update on a starter table: any record is served without a fault, every request
// served here is cleared, indices come back to -1 (unless the keys asked for a zone edit), the toolbox factor to 1, and the zones stay
// within their sixteen records.
#include "tabletop/tabletop.h"

#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/input/input_snapshot.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  LaneGroup group{};
  ThreadContext ctx;
  tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
  tctx_set_current(&ctx);
  EcsWorld* w = ecs_world_create();
  ecs_transform_register(w, nullptr);
  EcsRigidBodyWorldDesc d = {};
  d.physics.gravity = v3{0, -9.81f, 0};
  ecs_rigidbody_init(w, &d);
  tt_table_singletons_init(w, nullptr, nullptr);
  TtMeshes meshes;
  tt_meshes_init(&meshes, w);
  tt_spawn_starter_set(w, &meshes);
  EcsQuery pieces, dice;
  memset(&pieces, 0, sizeof(pieces));
  memset(&dice, 0, sizeof(dice));
  const EcsTerm p[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
  const EcsTerm q[3] = {EcsInOut(DiePiece), EcsInOut(RigidBody), EcsInOut(WorldTransform)};
  ecs_query_init(&pieces, w, p, 2);
  ecs_query_init(&dice, w, q, 3);
  InputSnapshot in;
  memset(&in, 0, sizeof(in));
  TtInteractFrame frame = {};
  frame.input = &in;
  TableIntent* intent = tt_table_intent(w);
  // Up to three frames: a request record and the keys held and pressed in that frame.
  for (u32 f = 0; f < 3 && size >= sizeof(TableIntent); ++f) {
    memcpy(intent, data, sizeof(TableIntent));
    data += sizeof(TableIntent);
    size -= sizeof(TableIntent);
    for (u32 k = 0; k < QX_KEY_COUNT; ++k) {
      u8 b = k / 4 < size ? data[k / 4] >> (2 * (k % 4)) : 0;
      in.keys[k] = KeyState{(i32)(b & 1), (i32)((b >> 1) & 1), 0};
    }
    u32 used = size < 22 ? (u32)size : 22u;
    data += used;
    size -= used;
    tt_table_grab(w)->hover = 0;
    tt_interact_update(w, &meshes, &frame, &pieces, &dice, 1.0f / 60.0f);
    // '[', ']' and Delete on the empty table ask for a zone edit in the next frame.
    bool zone_keys = in.keys[QX_KEY_BRACKET_LEFT].pressed || in.keys[QX_KEY_BRACKET_RIGHT].pressed ||
                     in.keys[QX_KEY_DELETE].pressed;
    if ((!zone_keys && (intent->zone_edit != -1 || intent->zone_remove != -1)) || intent->toolbox_spawn != -1 ||
        intent->toolbox_rescale != -1 || intent->toolbox_scale != 1.0f || intent->table_shape || intent->cube_action ||
        intent->spawn_library_item || intent->terrain_item_place || intent->zone_add || intent->view_seat)
      __builtin_trap();
    if (tt_table_zones(w)->zone_count > TT_ZONE_MAX) __builtin_trap();
    if (tt_table_selection(w)->count > TT_SELECTION_MAX) __builtin_trap();
  }
  ecs_rigidbody_destroy(w);
  ecs_world_destroy(w);
  arena_destroy(meshes.arena);
  tctx_set_current(nullptr);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
  return 0;
}

// Script events: the queue's order and overflow, and the events the turns and piece states queue.
#include "tabletop/tabletop.h"

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

using namespace erb_test;

namespace {

// Checks the script event queue of a tabletop world, first by pushing events directly, then
// through turn and piece state changes that queue them. Each test builds its own EventWorld, so
// its queue starts empty. The thread context is made current before the world is created, and it
// is unset only after the world and mesh arena are gone, just before its temp arenas are
// destroyed.
struct EventWorld {
  LaneGroup group{};
  ThreadContext ctx;
  EcsWorld* w;
  TtMeshes meshes;
  EventWorld() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = world_desc();
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    tt_meshes_init(&meshes, w);
  }
  ~EventWorld() {
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(meshes.arena);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

TEST(TtScriptEvents, QueueOrderAndOverflow) {
  EventWorld f;
  TtScriptEvent out[TT_SCRIPT_EVENT_MAX];
  EXPECT_EQ(tt_script_events_take(f.w, out, 8), 0u);  // nothing queued yet
  tt_script_push_event(f.w, "", nullptr);             // no type: ignored
  for (u32 i = 0; i < TT_SCRIPT_EVENT_MAX + 3; ++i) {
    // This buffer is rewritten on every pass, so the distinct values read back below require the
    // queue to keep its own copy of the text.
    char fields[32];
    snprintf(fields, sizeof fields, "\"n\":%u", i);
    tt_script_push_event(f.w, "tick", fields);
  }
  EXPECT_EQ(tt_script_events_take(f.w, out, 2), 2u);
  EXPECT_STREQ(out[0].type.value, "tick");
  EXPECT_STREQ(out[0].fields.value, "\"n\":3");  // the three oldest were pushed out
  EXPECT_STREQ(out[1].fields.value, "\"n\":4");
  // Taking removes events: 64 were kept, numbered 3 to 66, and two are gone, so 62 remain and the
  // last lands at index 61.
  EXPECT_EQ(tt_script_events_take(f.w, out, TT_SCRIPT_EVENT_MAX), TT_SCRIPT_EVENT_MAX - 2);
  EXPECT_STREQ(out[TT_SCRIPT_EVENT_MAX - 3].fields.value, "\"n\":66");
  EXPECT_EQ(tt_script_events_take(f.w, out, 8), 0u);
}

TEST(TtScriptEvents, TurnsAndStatesQueueTheirEvents) {
  EventWorld f;
  TableTurns* t = tt_table_turns(f.w);
  t->seat_mask = 0x5;
  tt_turns_advance(f.w);
  u64 token = tt_spawn_library_item(f.w, &f.meshes, 19);
  ASSERT_EQ(tt_piece_set_state(f.w, &f.meshes, token, 2), 1u);
  EXPECT_EQ(tt_piece_set_state(f.w, &f.meshes, token, 9), 0u);  // no such state: no event
  t->cube_offered = 1;
  tt_turns_advance(f.w);  // a pending double holds the turn: no event
  TtScriptEvent out[8];
  ASSERT_EQ(tt_script_events_take(f.w, out, 8), 2u);
  EXPECT_STREQ(out[0].type.value, "turnChange");
  EXPECT_EQ(out[0].fields.len, 0u);
  EXPECT_STREQ(out[1].type.value, "stateChange");
  // The event's id is the piece's piece_id, read from its component, not the entity token used to
  // address it here.
  char want[64];
  snprintf(want, sizeof want, "\"id\":%llu,\"state\":2",
           (unsigned long long)((TablePiece*)ecs_get(f.w, token, tt_table_piece_id(f.w)))->piece_id);
  EXPECT_STREQ(out[1].fields.value, want);
}

}  // namespace

// Received inspector edits and table styles: the fields each accepts, the piece left as it was for
// what it refuses, the message through the wire codec (10-bit rotation, non-finite floats zeroed),
// and a received style rebuilding the table with its hand zones fitted.
#include "tabletop/tabletop.h"
#include "tabletop/tt_inspector.h"
#include "tabletop/tt_inspector_net.h"

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>

using namespace erb_test;

namespace {

struct NetWorld {
  LaneGroup group{};
  ThreadContext ctx;
  EcsWorld* w;
  TtMeshes meshes;
  EcsQuery pieces;
  TtInspectorState* s;
  NetWorld() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = world_desc();
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    tt_meshes_init(&meshes, w);
    const EcsTerm terms[1] = {EcsIn(TablePiece)};
    memset(&pieces, 0, sizeof(pieces));
    ecs_query_init(&pieces, w, terms, 1);
    s = tt_inspector_init(w);
  }
  ~NetWorld() {
    tt_inspector_release(w);
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(meshes.arena);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  TablePiece* piece(u64 e) { return (TablePiece*)ecs_get(w, e, tt_table_piece_id(w)); }
  WorldTransform* transform(u64 e) {
    return (WorldTransform*)ecs_get(w, e, ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform"));
  }
  TtNetInspectRpc capture(u64 e) {
    TtNetInspectRpc m;
    tt_inspector_capture(w, e, &m);
    return m;
  }
};

TEST(TtInspectorNet, EditAppliesWhatItMayAndKeepsTheRest) {
  NetWorld t;
  u64 e = tt_spawn_coin(t.w, &t.meshes, v3{0, 0.01f, 0}, 1, "old");
  TtNetInspectRpc m = t.capture(e);
  m.pos = v3{0.3f, 0.02f, -0.4f};
  m.scale = 5;  // outside [0.25, 4]: the scale stays
  m.tint_rgba = 0x45C486FF;
  m.flags = TT_INSPECT_LOCKED;  // face down, without turning
  const quat turned = {0, 0.38268343f, 0, 0.92387953f};
  m.rot = turned;
  strcpy(m.label_bytes, "renamed");
  strcpy(m.tags_bytes, "a,b");
  t.s->selected = e;
  ui_text_field_set_text(&t.s->name_field, "typing...", 9);
  ASSERT_TRUE(tt_inspector_apply_rpc(t.w, nullptr, &t.pieces, &m));
  EXPECT_NEAR(t.transform(e)->position.x, 0.3f, 1e-6f);
  EXPECT_NEAR(t.transform(e)->position.z, -0.4f, 1e-6f);
  EXPECT_NEAR(t.transform(e)->rotation.y, turned.y, 1e-6f);
  EXPECT_EQ(t.piece(e)->user_scale, 1.0f);
  EXPECT_EQ(t.piece(e)->tint_rgba, 0x45C486FFu);
  EXPECT_EQ(t.piece(e)->locked, 1u);
  EXPECT_EQ(t.piece(e)->face_up, 0u);
  EXPECT_STREQ(t.piece(e)->label.value, "renamed");
  EXPECT_STREQ(t.piece(e)->card_tags.value, "a,b");
  // The inspected piece's fields are reloaded, over what the player was typing.
  EXPECT_EQ(std::string(t.s->name_field.text, t.s->name_field.length), "renamed");
  // A scale inside the range is taken; an unknown piece is ignored.
  m.scale = 2.5f;
  ASSERT_TRUE(tt_inspector_apply_rpc(t.w, nullptr, &t.pieces, &m));
  EXPECT_NEAR(t.piece(e)->user_scale, 2.5f, 1e-6f);
  m.piece_id_lo += 1000;
  EXPECT_FALSE(tt_inspector_apply_rpc(t.w, nullptr, &t.pieces, &m));
}

TEST(TtInspectorNet, ValuesOfDiceAndCounters) {
  NetWorld t;
  u64 die = tt_spawn_die(t.w, &t.meshes, v3{0, 0.05f, 0}, 6, 1, "d");
  ((DiePiece*)ecs_get(t.w, die, tt_die_piece_id(t.w)))->value = 3;
  const struct {
    i32 value;
    u32 shown;
  } faces[] = {{9, 3}, {0, 3}, {-2, 3}, {6, 6}, {1, 1}};
  for (const auto& c : faces) {
    TtNetInspectRpc m = t.capture(die);
    m.state_val = c.value;
    ASSERT_TRUE(tt_inspector_apply_rpc(t.w, nullptr, &t.pieces, &m));
    EXPECT_EQ(((DiePiece*)ecs_get(t.w, die, tt_die_piece_id(t.w)))->value, c.shown) << c.value;
  }
  u64 counter = tt_spawn_counter(t.w, &t.meshes, v3{0.2f, 0.01f, 0}, 4, "n");
  TtNetInspectRpc m = t.capture(counter);
  m.state_val = -12;
  ASSERT_TRUE(tt_inspector_apply_rpc(t.w, nullptr, &t.pieces, &m));
  EXPECT_EQ(((CounterPiece*)ecs_get(t.w, counter, tt_counter_piece_id(t.w)))->value, -12);
  m.flags &= ~TT_INSPECT_HAS_VALUE;  // without the value bit the value is not read
  m.state_val = 77;
  ASSERT_TRUE(tt_inspector_apply_rpc(t.w, nullptr, &t.pieces, &m));
  EXPECT_EQ(((CounterPiece*)ecs_get(t.w, counter, tt_counter_piece_id(t.w)))->value, -12);
}

TEST(TtInspectorNet, ThroughTheWireCodec) {
  NetWorld t;
  u64 e = tt_spawn_coin(t.w, &t.meshes, v3{0, 0.01f, 0}, 1, "c");
  TtNetInspectRpc m = t.capture(e);
  quat q;
  tt_quat_from_euler_deg(&q, 20, 70, -10);
  m.rot = q;
  m.pos = v3{NAN, 0.05f, INFINITY};
  m.scale = NAN;
  memset(m.label_bytes, 'x', sizeof(m.label_bytes));  // no NUL: cut to 31
  u32 words[69] = {};
  tt_net_inspect_rpc_to_wire(nullptr, &m, words);
  TtNetInspectRpc r;
  memset(&r, 0, sizeof(r));
  tt_net_inspect_rpc_from_wire(nullptr, words, &r);
  tt_net_inspect_rpc_sanitize(&r);
  EXPECT_EQ(r.pos.x, 0.0f);
  EXPECT_EQ(r.pos.z, 0.0f);
  EXPECT_EQ(r.scale, 0.0f);
  // The 10-bit rotation is close to the sent one, not equal.
  EXPECT_GT(fabsf(quat_dot(r.rot, q)), 0.999f);
  ASSERT_TRUE(tt_inspector_apply_rpc(t.w, nullptr, &t.pieces, &r));
  const WorldTransform* wt = t.transform(e);
  EXPECT_EQ(wt->position.x, 0.0f);
  EXPECT_EQ(wt->position.z, 0.0f);
  EXPECT_GT(fabsf(quat_dot(wt->rotation, q)), 0.999f);
  EXPECT_NEAR(sqrtf(quat_dot(wt->rotation, wt->rotation)), 1.0f, 1e-5f);
  EXPECT_EQ(t.piece(e)->user_scale, 1.0f);  // a zeroed scale is outside the range
  EXPECT_EQ(t.piece(e)->label.len, 31u);
}

TEST(TtInspectorNet, TableStyleMessageRebuildsWithFittedZones) {
  NetWorld t;
  tt_zones_default_hands(t.w);
  TtNetTableCustomRpc m = {7, 6, 9, 10, 8, 5};
  TableStyle style = *tt_table_style(t.w);
  tt_inspector_table_style_from_rpc(&style, &m);
  EXPECT_EQ(style.shape, 2u);
  EXPECT_EQ(style.size, 2u);
  EXPECT_EQ(style.width, 2.4f);
  EXPECT_EQ(style.depth, 1.5f);
  EXPECT_EQ(style.frame, 1u);
  EXPECT_EQ(style.surface, 2u);
  EXPECT_EQ(style.room, 2u);
  EXPECT_EQ(style.no_rim, 1u);
  TtNetTableCustomRpc back;
  tt_inspector_table_style_to_rpc(&style, &back);
  EXPECT_EQ(back.shape, 2u);
  EXPECT_EQ(back.size_preset, 2u);
  EXPECT_EQ(back.no_rim, 1u);
  // Applied: the table's style changes and the hand zones fit the new table.
  TableZones* zones = tt_table_zones(t.w);
  const TableZones before = *zones;
  tt_zones_fit_table(t.w, &style);
  const TableZones expect = *zones;
  *zones = before;
  tt_inspector_apply_table_rpc(t.w, &t.meshes, &m);
  EXPECT_EQ(tt_table_style(t.w)->shape, 2u);
  EXPECT_EQ(tt_table_style(t.w)->width, 2.4f);
  EXPECT_EQ(memcmp(zones, &expect, sizeof(expect)), 0);
}

}  // namespace

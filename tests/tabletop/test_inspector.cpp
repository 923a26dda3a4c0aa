// The piece inspector: the choice of the inspected piece, keys and clicks, the pose and tint
// operations, the capture read back by python's struct, and the commit of an edit.
#include "tabletop/tabletop.h"
#include "tabletop/tt_inspector.h"
#include "inspector_reference.h"

#include "engine/commands/commands_registry.h"
#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "engine/input/input_snapshot.h"
#include "engine/rendering/rendering.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <vector>
#include <string>

using namespace erb_test;

namespace {

struct InspectWorld {
  LaneGroup group{};
  ThreadContext ctx;
  EcsWorld* w;
  TtMeshes meshes;
  EcsQuery pieces;
  Camera cam;
  InputSnapshot in{};
  TtInspectorFrame frame{};
  TtInspectorState* s;
  InspectWorld() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = world_desc();
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    tt_meshes_init(&meshes, w);
    const EcsTerm terms[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
    memset(&pieces, 0, sizeof(pieces));
    ecs_query_init(&pieces, w, terms, 2);
    CameraDesc cd = {};
    cd.pos = v3{0, 1.15f, 1.1f};
    cd.fov = 42;
    camera_init(&cam, &cd);
    camera_update(&cam, 1280, 720);
    s = tt_inspector_init(w);
    frame.camera = &cam;
    frame.input = &in;
    frame.width = 1280;
    frame.height = 720;
    frame.history_pieces = &pieces;
  }
  ~InspectWorld() {
    tt_inspector_release(w);
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(meshes.arena);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  // One frame with `key` pressed (QX_KEY_COUNT for none); the pressed edges last one frame.
  void step(u32 key = QX_KEY_COUNT) {
    for (u32 k = 0; k < QX_KEY_COUNT; ++k) in.keys[k].pressed = 0;
    if (key < QX_KEY_COUNT) {
      in.keys[key].pressed = 1;
      if (key == QX_KEY_MOUSE_LEFT) in.keys[key].down = 1;
    }
    tt_inspector_update(w, &frame);
  }
  TablePiece* piece(u64 e) { return (TablePiece*)ecs_get(w, e, tt_table_piece_id(w)); }
  WorldTransform* transform(u64 e) {
    return (WorldTransform*)ecs_get(w, e, ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform"));
  }
};

const u32 KEY_I = QX_KEY_A + 8, KEY_G = QX_KEY_A + 6;

TEST(TtInspector, StartsClosedWithItsFieldsAndIsFoundByName) {
  InspectWorld t;
  EXPECT_EQ(tt_inspector_state(t.w), t.s);
  EXPECT_EQ(t.s->panel_open, 0u);
  EXPECT_EQ(t.s->gizmo_mode, (u32)TT_GIZMO_OFF);
  EXPECT_EQ(t.s->selected, 0u);
  EXPECT_EQ(t.s->name_field.capacity, 32u);
  EXPECT_EQ(t.s->tags_field.capacity, 64u);
  EXPECT_EQ(t.s->notes_field.capacity, 128u);
  EXPECT_EQ(tt_inspector_init(t.w), t.s);  // a second start-up keeps the state
  // A resource declared before start-up (by a panel asking early) is found once it is bound.
  tt_inspector_release(t.w);
  EXPECT_EQ(tt_inspector_state(t.w), nullptr);
  ecs_resource_declare(t.w, "TtInspectorState");
  EXPECT_EQ(tt_inspector_state(t.w), nullptr);
  t.s = tt_inspector_init(t.w);
  EXPECT_EQ(tt_inspector_state(t.w), t.s);
}

TEST(TtInspector, SelectionFollowsHeldPieceKeysAndClicks) {
  InspectWorld t;
  u64 a = tt_spawn_coin(t.w, &t.meshes, v3{0.2f, 0.01f, 0}, 1, "alpha");
  u64 b = tt_spawn_coin(t.w, &t.meshes, v3{-0.2f, 0.01f, 0}, 2, "beta");
  TableGrab* grab = tt_table_grab(t.w);

  // A held piece is the inspected one; dropping it keeps it; its texts are loaded.
  grab->held = a;
  t.step();
  EXPECT_EQ(t.s->selected, a);
  EXPECT_EQ(t.s->texts_entity, a);
  EXPECT_EQ(std::string(t.s->name_field.text, t.s->name_field.length), "alpha");
  grab->held = 0;
  t.step();
  EXPECT_EQ(t.s->selected, a);

  // I with nothing selected opens on the piece under the pointer; I again closes and keeps it.
  t.s->selected = 0;
  grab->hover = b;
  t.step(KEY_I);
  EXPECT_EQ(t.s->panel_open, 1u);
  EXPECT_EQ(t.s->selected, b);
  EXPECT_EQ(std::string(t.s->name_field.text, t.s->name_field.length), "beta");
  t.step(KEY_I);
  EXPECT_EQ(t.s->panel_open, 0u);
  EXPECT_EQ(t.s->selected, b);

  // G cycles Move, Rotate, Scale, Off; the first press picks the piece under the pointer.
  t.s->selected = 0;
  grab->hover = a;
  const u32 modes[4] = {TT_GIZMO_MOVE, TT_GIZMO_ROTATE, TT_GIZMO_SCALE, TT_GIZMO_OFF};
  for (u32 i = 0; i < 4; ++i) {
    t.step(KEY_G);
    EXPECT_EQ(t.s->gizmo_mode, modes[i]) << i;
    EXPECT_EQ(t.s->selected, a);
  }

  // Letters typed into a focused field change nothing.
  t.frame.typing = 1;
  t.step(KEY_I);
  t.step(KEY_G);
  EXPECT_EQ(t.s->panel_open, 0u);
  EXPECT_EQ(t.s->gizmo_mode, (u32)TT_GIZMO_OFF);
  t.frame.typing = 0;

  // With the panel open a click on a piece selects it; on empty table the selection stays.
  t.step(KEY_I);
  grab->hover = 0;
  t.step(QX_KEY_MOUSE_LEFT);
  EXPECT_EQ(t.s->selected, a);
  grab->hover = b;
  t.step(QX_KEY_MOUSE_LEFT);
  EXPECT_EQ(t.s->selected, b);
  // ... but not through the interface.
  grab->hover = a;
  t.frame.over_ui = 1;
  t.step(QX_KEY_MOUSE_LEFT);
  EXPECT_EQ(t.s->selected, b);
  t.frame.over_ui = 0;

  // The first entity of the marquee selection is taken when nothing is held.
  TableSelection* sel = tt_table_selection(t.w);
  sel->count = 1;
  sel->ids[0] = a;
  t.step();
  EXPECT_EQ(t.s->selected, a);
  sel->count = 0;

  // A piece that dies leaves the inspector.
  ecs_entity_destroy(t.w, a);
  t.step();
  EXPECT_EQ(t.s->selected, 0u);
}

TEST(TtInspector, PoseClampsNormalisesAndStopsTheFlight) {
  InspectWorld t;
  u64 e = tt_spawn_coin(t.w, &t.meshes, v3{0, 0.01f, 0}, 1, "c");
  struct Case {
    v3 in, out;
  };
  const Case cases[] = {
      {{0, 5, 0}, {0, 3, 0}},   {{0, -1, 0}, {0, -0.092f, 0}}, {{7, 0.1f, 0}, {4, 0.1f, 0}},
      {{-9, 0, 9}, {-4, 0, 4}}, {{0.5f, 0.2f, -0.5f}, {0.5f, 0.2f, -0.5f}},
  };
  for (const Case& c : cases) {
    TablePiece* p = t.piece(e);
    p->flying = 1;
    v3 pos = c.in;
    tt_piece_set_pose(t.w, e, &pos, quat{0, 0, 0, 2});
    EXPECT_NEAR(pos.x, c.out.x, 1e-6f);
    EXPECT_NEAR(pos.y, c.out.y, 1e-6f);
    EXPECT_NEAR(pos.z, c.out.z, 1e-6f);
    const WorldTransform* wt = t.transform(e);
    EXPECT_EQ(wt->position.y, pos.y);
    EXPECT_NEAR(wt->rotation.w, 1.0f, 1e-6f);  // normalised
    EXPECT_EQ(t.piece(e)->flying, 0u);
    EXPECT_EQ(t.piece(e)->fly_to.x, pos.x);
    const ColliderBody* cb = (const ColliderBody*)ecs_get(
        t.w, e, ecs_component_register(t.w, sizeof(ColliderBody), alignof(ColliderBody), "ColliderBody"));
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(cb->pos.z, pos.z);
  }
  // A zero quaternion gives the identity.
  v3 pos = {0, 0.1f, 0};
  tt_piece_set_pose(t.w, e, &pos, quat{0, 0, 0, 0});
  const WorldTransform* wt = t.transform(e);
  EXPECT_EQ(wt->rotation.x, 0.0f);
  EXPECT_EQ(wt->rotation.w, 1.0f);
  // An entity without the components is left alone (the position is still clamped for the caller).
  u64 bare = ecs_entity_new(t.w);
  pos = v3{9, 9, 9};
  tt_piece_set_pose(t.w, bare, &pos, quat{0, 0, 0, 1});
  EXPECT_EQ(pos.x, 4.0f);
}

TEST(TtInspector, CaptureReadByPythonStruct) {
  InspectWorld t;
  u64 die = tt_spawn_die(t.w, &t.meshes, v3{0.1f, 0.02f, 0.2f}, 6, 1, "d6");
  ((DiePiece*)ecs_get(t.w, die, tt_die_piece_id(t.w)))->value = 4;
  u64 token = tt_spawn_coin(t.w, &t.meshes, v3{-0.1f, 0.01f, 0}, 2, "x");
  TablePiece* tp = t.piece(token);
  tt_piece_set_label(tp, "0123456789012345678901234567890123456789");  // 40 characters
  string64_set(&tp->card_tags, "red,blue");
  tp->tint_rgba = 0x3888F0FF;
  tp->locked = 1;
  tp->user_scale = 0;
  u64 counter = tt_spawn_counter(t.w, &t.meshes, v3{0, 0.01f, -0.2f}, -7, "n");

  std::ostringstream in;
  in << "capture\n";
  TtNetInspectRpc rpc[3];
  const u64 ents[3] = {die, token, counter};
  for (u32 i = 0; i < 3; ++i) {
    memset(&rpc[i], 0xAB, sizeof(rpc[i]));
    tt_inspector_capture(t.w, ents[i], &rpc[i]);
    const u8* b = (const u8*)&rpc[i];
    char hex[3];
    for (u32 k = 0; k < sizeof(rpc[i]); ++k) {
      snprintf(hex, sizeof(hex), "%02x", b[k]);
      in << hex;
    }
    in << "\n";
  }
  std::istringstream out(run_inspector_reference(in.str()));
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(out, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  // id, position (3), rotation (4), scale, tint, flags, value | name | tags | notes
  char expect[512];
  const TablePiece* dp = t.piece(die);
  const WorldTransform* dt = t.transform(die);
  snprintf(expect, sizeof(expect), "%llu %.6g %.6g %.6g", (unsigned long long)dp->piece_id, dt->position.x,
           dt->position.y, dt->position.z);
  EXPECT_EQ(lines[0].rfind(expect, 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" 0 6 4|d6||"), std::string::npos) << lines[0];  // face up, value bit, face 4
  char token_tail[128];
  snprintf(token_tail, sizeof(token_tail), " 1 %u 3 0|0123456789012345678901234567890|red,blue|", 0x3888F0FFu);
  EXPECT_NE(lines[1].find(token_tail), std::string::npos) << lines[1];  // scale 0 reads 1; no value bit
  EXPECT_NE(lines[2].find(" 6 -7|n||"), std::string::npos) << lines[2];
  // A dead entity or one without the components gives all zeros.
  u64 bare = ecs_entity_new(t.w);
  tt_inspector_capture(t.w, bare, &rpc[0]);
  const u8* b = (const u8*)&rpc[0];
  for (u32 k = 0; k < sizeof(rpc[0]); ++k) ASSERT_EQ(b[k], 0) << k;
}

TEST(TtInspector, CommitTakesOneSnapshotAndRecordsTheEdit) {
  InspectWorld t;
  u64 e = tt_spawn_coin(t.w, &t.meshes, v3{0, 0.01f, 0}, 1, "c");
  tt_piece_set_color(t.w, nullptr, e, 0xF2BF38FF);  // no renderer: the tint is kept
  EXPECT_EQ(t.piece(e)->tint_rgba, 0xF2BF38FFu);
  tt_inspector_commit(t.s, t.w, t.frame.history_pieces);  // nothing selected: nothing recorded
  EXPECT_EQ(t.s->edit_pending, 0u);
  t.s->selected = e;
  TableHistory* h = tt_table_history(t.w);
  u32 before = h->newest;
  u32 had = h->has_snapshots;
  tt_inspector_commit(t.s, t.w, t.frame.history_pieces);
  EXPECT_TRUE(h->has_snapshots);
  if (had) {
    EXPECT_NE(h->newest, before);
  }
  EXPECT_EQ(t.s->edit_pending, 1u);
  EXPECT_EQ(t.s->edit_out.tint_rgba, 0xF2BF38FFu);
  EXPECT_EQ(t.s->edit_out.piece_id_lo, (u32)t.piece(e)->piece_id);
}

TEST(TtInspector, TableBuildFitsTheHandZonesOnlyWhenAsked) {
  InspectWorld t;
  tt_zones_default_hands(t.w);
  TableStyle style = *tt_table_style(t.w);
  style.shape = 0;
  style.width = 2.4f;
  style.depth = 1.5f;
  TableZones* zones = tt_table_zones(t.w);
  const TableZones before = *zones;
  tt_table_build(t.w, &t.meshes, &style, 0);
  EXPECT_EQ(memcmp(zones, &before, sizeof(before)), 0);
  for (u32 shape : {0u, 4u}) {  // a table shape and "none" alike
    style.shape = shape;
    *zones = before;
    tt_zones_fit_table(t.w, &style);
    const TableZones expect = *zones;
    EXPECT_NE(memcmp(&expect, &before, sizeof(before)), 0) << shape;
    *zones = before;
    tt_table_build(t.w, &t.meshes, &style, 1);
    EXPECT_EQ(memcmp(zones, &expect, sizeof(expect)), 0) << shape;
  }
}

// Runs "inspect <args>"; true when it succeeded.
bool inspect(EcsWorld* w, const char* args) {
  QxCommandResult result = {};
  result.ok = 1;
  QxCommandCall call = {args, nullptr, nullptr, 0, &result};
  tt_inspector_command(&call, w);
  return result.ok != 0;
}

TEST(TtInspector, ConsoleDriverEditsThroughThePanelOperations) {
  InspectWorld t;
  u64 e = tt_spawn_coin(t.w, &t.meshes, v3{0, 0.01f, 0}, 1, "c");
  EXPECT_FALSE(inspect(t.w, "pos 0.1 0.05 0.2")) << "nothing selected";
  u64 id = t.piece(e)->piece_id;
  char select[48];
  snprintf(select, sizeof(select), "select %llu", (unsigned long long)id);
  ASSERT_TRUE(inspect(t.w, select));
  EXPECT_EQ(t.s->selected, e);
  EXPECT_EQ(t.s->panel_open, 1u);
  EXPECT_FALSE(inspect(t.w, "select 999999"));
  EXPECT_TRUE(inspect(t.w, "gizmo rotate"));
  EXPECT_EQ(t.s->gizmo_mode, (u32)TT_GIZMO_ROTATE);
  EXPECT_FALSE(inspect(t.w, "gizmo sideways"));
  EXPECT_EQ(t.s->edit_pending, 0u);
  EXPECT_TRUE(inspect(t.w, "tint 2"));
  EXPECT_EQ(t.piece(e)->tint_rgba, 0xF2C14EFFu);
  EXPECT_EQ(t.s->edit_pending, 1u);
  EXPECT_TRUE(inspect(t.w, "pos 0.1 0.05 0.2"));
  EXPECT_NEAR(t.transform(e)->position.x, 0.1f, 1e-6f);
  EXPECT_NEAR(t.transform(e)->position.y, 0.05f, 1e-6f);
  EXPECT_NEAR(t.transform(e)->position.z, 0.2f, 1e-6f);
  EXPECT_TRUE(inspect(t.w, "rot 0 90 0"));
  EXPECT_NEAR(tt_inspector_euler_deg(t.transform(e)->rotation).y, 90.0f, 1e-3f);
  EXPECT_TRUE(inspect(t.w, "scale 9"));
  EXPECT_NEAR(t.piece(e)->user_scale, 4.0f, 1e-6f);
  EXPECT_TRUE(inspect(t.w, "name Knight of the table"));
  EXPECT_STREQ(t.piece(e)->label.value, "Knight of the table");
  EXPECT_STREQ(t.s->edit_out.label_bytes, "Knight of the table");
  EXPECT_EQ(std::string(t.s->name_field.text, t.s->name_field.length), "Knight of the table");
  // Once a frame has handed the history over, an edit takes an undo snapshot.
  t.step();
  EXPECT_TRUE(inspect(t.w, "tint 5"));
  EXPECT_TRUE(tt_table_history(t.w)->has_snapshots);
  const char* bad[] = {"pos 1 2", "pos a b c", "tint 8", "scale", "fly away", ""};
  for (const char* b : bad) EXPECT_FALSE(inspect(t.w, b)) << b;
}

}  // namespace

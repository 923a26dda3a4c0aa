// Client prediction: the tick plan, rollbacks demanded by mispredictions, snapshots and input
// changes, re-simulation in one flush with saved states per tick, the 63-tick cap, predicted
// spawns, the world-state hooks, corrections, lost entities and the inputs put back. A fixed-step
// game simulation in one process: a body moved by its owner's input and a drone moved by a game
// system; server states are stored into the mirror as the commit would.
#include <gtest/gtest.h>
#include <math.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_flush.h"
#include "engine/ecs/ecs_resources.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_delta.h"
#include "engine/netcode/net_msg.h"
#include "engine/netcode/net_predict.h"
#include "engine/netcode/net_server.h"
#include "engine/netcode/net_server_gather.h"
#include "engine/netcode/net_server_intake.h"
#include "engine/netcode/net_server_phases.h"
#include "engine/netcode/net_server_snapshot.h"
#include "engine/spatial_grid/grid_test_util.h"
#include "net_test_util.h"
#include "os/core/os_log.h"

namespace {

void lerp_float(const NetEntityMap*, const u32* a, const u32* b, f32 f, const void*, void* out) {
  f32 x, y;
  memcpy(&x, a, 4);
  memcpy(&y, b, 4);
  *(f32*)out = x + (y - x) * f;
}
void delta_float(const void* a, const void* b, void* out) { *(f32*)out = *(const f32*)a - *(const f32*)b; }
void add_scaled_float(void* v, const void* d, f32 s) { *(f32*)v += *(const f32*)d * s; }
u32 fbits(f32 v) {
  u32 w;
  memcpy(&w, &v, 4);
  return w;
}

const NetComponentDesc* g_move = nullptr;
void gather_move(EcsIter* run) { netcode_gather_inputs(run, g_move); }

// The game's systems: a body moves by its input's first word, a drone by one unit a tick.
const EcsTerm kBodyTerms[2] = {
    EcsTerm{4, 4, "PBody", (u16)ECS_ACCESS_INOUT, (i16)ECS_OPER_AND, ECS_TERM_COMPONENT},
    EcsTerm{8, 4, "PMove", (u16)ECS_ACCESS_IN, (i16)ECS_OPER_AND, ECS_TERM_COMPONENT}};
const EcsTerm kDroneTerms[1] = {
    EcsTerm{8, 4, "PDrone", (u16)ECS_ACCESS_INOUT, (i16)ECS_OPER_AND, ECS_TERM_COMPONENT}};
u32 g_steps = 0;

void move_bodies(EcsSystemRun* run) {
  void* cols[2] = {};
  ecs_run_fetch(run, kBodyTerms, 2, cols);
  f32* pos = (f32*)cols[0];
  const i32* mv = (const i32*)cols[1];
  for (i32 i = 0; i < run->count; ++i) pos[i] += (f32)mv[2 * i];
  i32 written[2] = {1, 0};
  ecs_run_release(run, kBodyTerms, 2, written);
}
void move_drones(EcsSystemRun* run) {
  void* cols[1] = {};
  ecs_run_fetch(run, kDroneTerms, 1, cols);
  i32* d = (i32*)cols[0];
  for (i32 i = 0; i < run->count; ++i) d[2 * i] += 1;
  i32 written[1] = {1};
  ecs_run_release(run, kDroneTerms, 1, written);
  __atomic_fetch_add(&g_steps, 1u, __ATOMIC_RELAXED);
}

struct Hooks {
  i32 body = -1, drone = -1;
};
void tick_hook(void* user, EcsWorld* w) {
  Hooks* h = (Hooks*)user;
  ecs_system_enqueue(w, h->body);
  ecs_system_enqueue(w, h->drone);
}

// How many logged lines hold the text.
u32 count(const NetTestLog& log, const std::string& part) {
  u32 n = 0;
  for (const std::string& l : log.lines) n += l.find(part) != std::string::npos;
  return n;
}

struct WorldSave {
  u32 saves = 0, restores = 0;
  std::vector<u32> lanes_seen;
};
void save_hook(void* user, EcsWorld*, u32) { __atomic_fetch_add(&((WorldSave*)user)->saves, 1u, __ATOMIC_RELAXED); }
u32 restore_hook(void* user, EcsWorld*, u32) {
  __atomic_fetch_add(&((WorldSave*)user)->restores, 1u, __ATOMIC_RELAXED);
  return 1;
}

enum : u32 { BODY = 0, DRONE = 1, WIDE = 2, MIXED = 3 };

struct PredictFixture {
  CountingHeap heap;
  EcsWorld* world;
  NetTestTypes types;
  NetcodeClientDesc desc{};
  NetcodeClient* client = nullptr;
  NetPredict* p = nullptr;
  NetComponentDesc *body, *drone, *move;
  Hooks hooks;
  u64 body_id = 0, drone_id = 0, move_id = 0;

  explicit PredictFixture(std::function<void(NetcodeClientDesc&)> tweak = {}, u32 lanes = 1) {
    net_test_enter_lane();
    // The world keeps a command buffer per lane of the group it is made on.
    if (lanes == 1) {
      world = ecs_world_create();
    } else {
      grid_run_lanes(lanes, [&](u32 lane) {
        if (lane == 0) world = ecs_world_create();
      });
      net_test_enter_lane();
    }
    body = types.desc("PBody", 0x7001, "r", 1);
    body->lerp = lerp_float;
    body->delta = delta_float;
    body->add_scaled = add_scaled_float;
    drone = types.desc("PDrone", 0x7002, "ii", 2);
    drone->owner_only_fields = 0x2;  // its second word is for the owner only
    move = types.input("PMove", 0x7003, "ii", {0, 1});
    move->input_gather = gather_move;
    g_move = move;
    NetGhostType* b = types.type("body", {body});
    b->mask_mode = 2;  // predicted by its owner
    b->input = move;
    NetGhostType* d = types.type("drone", {drone});
    d->mask_mode = 1;  // predicted by every client
    // A type with a component of a size the saved-state copies do not special-case (20 bytes).
    NetGhostType* wd = types.type("wide", {types.desc("PWide", 0x7004, "iiiii", 5), types.desc("PTag", 0x7005, "i", 1)});
    wd->mask_mode = 1;
    // A type of several components of every size the copies do special-case (4, 12, 16, 8 bytes).
    NetGhostType* mx = types.type("mixed", {types.desc("PMix4", 0x7006, "i", 1), types.desc("PMix12", 0x7007, "iii", 3),
                                            types.desc("PMix16", 0x7008, "iiii", 4), types.desc("PMix8", 0x7009, "ii", 2)});
    mx->mask_mode = 1;
    desc.world = world;
    desc.alloc = &heap.alloc;
    desc.max_ghosts = 64;
    desc.min_input_delay = 1;
    if (tweak) tweak(desc);
    desc.registry = types.reg();
    client = netcode_client_create(&desc);
    p = net_predict_of(client);
    body_id = client->ghost_types[BODY].component_ids[0];
    drone_id = client->ghost_types[DRONE].component_ids[0];
    move_id = client->ghost_types[BODY].input_id;
    hooks.body = ecs_system_define(world, move_bodies, kBodyTerms, 2, ECS_RUN_LANE_SPLIT, 0, "move_bodies")->index;
    hooks.drone = ecs_system_define(world, move_drones, kDroneTerms, 1, ECS_RUN_SINGLE, 0, "move_drones")->index;
    client->time_state.started = 1;
    client->time_state.input_delay = 1;
  }
  ~PredictFixture() {
    netcode_client_free(client);
    EXPECT_EQ(heap.live, 0);
    ecs_world_destroy(world);
  }

  // A committed server state of ghost g at tick t, as the serial commit stores it.
  void server(u32 g, u32 type, u32 tick, std::vector<u32> words, u32 owned = 0) {
    GhostMirrorEntry* m = &client->mirror[g];
    if (!m->in_use) {
      memset(m, 0, sizeof *m);
      m->type = type;
      m->owned = owned;
      m->in_use = 1;
      m->spawn_tick = 1;
      m->history = net_client_take_history(client, type);
      net_ghost_bind_entity(client, m, g, client->ghost_types[type].all_components);
    }
    net_client_history_store(client, m, tick, words.data());
    if (m->component_mask != client->ghost_types[type].all_components)
      net_ghost_sync_components(client, m, words.data());
    net_client_sync_input_ring(client, g);
    net_predict_ghost_update(client, g);
    client->snapshot_tick = tick;
  }
  void input(u32 g, u32 tick, i32 dx, u32 counter = 0) {
    GhostMirrorEntry* m = &client->mirror[g];
    ASSERT_NE(m->input_ring, 0u);
    u32 words[2] = {(u32)dx, counter};
    net_input_ring_store(&client->input_rings[m->input_ring - 1].ring, 2, tick, words);
  }
  void inputs(u32 g, u32 from, u32 to, i32 dx) {
    for (u32 t = from; t != to + 1; t = net_tick_forward(t, 1)) input(g, t, dx);
  }
  void tick(u32 predicted, f32 frac = 0.0f, u32 lanes = 1) {
    client->time_state.predicted_tick = predicted;
    client->time_state.predicted_frac = frac;
    if (lanes == 1) {
      netcode_client_tick(client, tick_hook, &hooks, 1.0f / 60.0f, 1.0f / 60.0f);
      return;
    }
    grid_run_lanes(lanes, [&](u32) { netcode_client_tick(client, tick_hook, &hooks, 1.0f / 60.0f, 1.0f / 60.0f); });
    net_test_enter_lane();
  }
  u64 entity(u32 g) const { return client->mirror[g].entity; }
  f32 pos(u32 g) { return *(const f32*)ecs_get(world, entity(g), body_id); }
  i32 drone_x(u32 g) { return *(const i32*)ecs_get(world, entity(g), drone_id); }
  const NetPredictEntry& entry(u32 g) const { return p->entries[client->mirror[g].prediction - 1]; }
  u64 stat(NetPredictStat s) const { return p->stats[s]; }
};

// ---------------------------------------------------------------------------------------------
// Plan

TEST(NetPredict, ThePlanRoundsFractionsAndWrapsPastTheLastTick) {
  PredictFixture fx;
  struct Case {
    u32 predicted;
    f32 frac;
    u32 target;
    f32 fraction;
  } cases[] = {{100, 0.04f, 100, 1.0f}, {100, 0.5f, 101, 0.5f}, {100, 0.96f, 101, 1.0f},
               {4294967295u, 0.5f, 1, 0.5f}};
  for (const Case& k : cases) {
    fx.client->time_state.predicted_tick = k.predicted;
    fx.client->time_state.predicted_frac = k.frac;
    NetTickPlan plan = net_predict_plan(fx.client);
    EXPECT_EQ(plan.target_tick, k.target) << k.predicted << " " << k.frac;
    EXPECT_FLOAT_EQ(plan.fraction, k.fraction);
    EXPECT_EQ(plan.settled_candidate, k.target);  // input delay 1: the target's input is final
  }
  fx.client->time_state.input_delay = 0;
  fx.client->time_state.predicted_frac = 0.0f;
  fx.client->time_state.predicted_tick = 1;
  EXPECT_EQ(net_predict_plan(fx.client).settled_candidate, 4294967295u);
  fx.client->time_state.started = 0;
  NetTickPlan none = net_predict_plan(fx.client);
  EXPECT_EQ(none.target_tick, 0u);
  EXPECT_EQ(none.fraction, 0.0f);
}

// ---------------------------------------------------------------------------------------------
// Rollback and re-simulation

TEST(NetPredict, TheFirstTickWithoutTimeBuildsEntriesAndSimulatesNothing) {
  PredictFixture fx;
  fx.server(1, BODY, 100, {fbits(0.0f)}, 1);
  fx.server(2, DRONE, 100, {0, 0});
  fx.client->time_state.started = 0;
  fx.tick(0);
  EXPECT_EQ(fx.client->predicting, 1u);
  EXPECT_EQ(fx.p->entry_count, 2u);
  EXPECT_EQ(g_steps, 0u);
  EXPECT_FALSE(fx.entry(1).display_written);
}

TEST(NetPredict, GhostsRunAheadAndEqualServerStatesCauseNoRollback) {
  for (u32 always : {0u, 1u}) {
    PredictFixture fx([&](NetcodeClientDesc& d) { d.always_resimulate = always; });
    fx.server(1, BODY, 100, {fbits(0.0f)}, 1);
    fx.server(2, DRONE, 100, {0, 0});
    fx.inputs(1, 101, 120, 1);
    fx.tick(100);  // the entries are built and start from the server's state
    fx.tick(105);
    EXPECT_EQ(fx.p->resim_ticks, 5u);
    EXPECT_FLOAT_EQ(fx.pos(1), 5.0f);
    EXPECT_EQ(fx.drone_x(2), 5);
    EXPECT_EQ(fx.entry(1).state_tick, 105u);
    // The server agrees at tick 103, even on the drone's owner-only word it does not send us.
    fx.server(1, BODY, 103, {fbits(3.0f)}, 1);
    fx.server(2, DRONE, 103, {3, 77});
    fx.tick(106);
    EXPECT_EQ(fx.stat(NET_PREDICT_MISPREDICTIONS), 0u);
    EXPECT_EQ(fx.stat(NET_PREDICT_FORCED_ROLLBACKS), always ? 1u : 0u) << always;
    EXPECT_EQ(fx.p->resim_ticks, always ? 3u : 1u);
    EXPECT_FLOAT_EQ(fx.pos(1), 6.0f);
    EXPECT_EQ(fx.drone_x(2), 6);
  }
}

TEST(NetPredict, ADisagreementRollsBackToTheSnapshotTick) {
  PredictFixture fx;
  fx.server(1, BODY, 100, {fbits(0.0f)}, 1);
  fx.server(2, DRONE, 100, {0, 0});
  fx.inputs(1, 101, 120, 1);
  fx.tick(100);
  fx.tick(105);
  fx.server(1, BODY, 103, {fbits(10.0f)}, 1);
  fx.server(2, DRONE, 103, {3, 0});
  fx.tick(106);
  EXPECT_EQ(fx.stat(NET_PREDICT_MISPREDICTIONS), 1u);
  EXPECT_EQ(fx.stat(NET_PREDICT_FORCED_ROLLBACKS), 1u);
  EXPECT_EQ(fx.p->rollback_tick, 103u);
  EXPECT_EQ(fx.p->resim_ticks, 3u);
  // Re-simulated from the server's value at the snapshot tick; the display starts a correction
  // from what the player saw at tick 105 (5) to its corrected value (12).
  EXPECT_EQ(fx.entry(1).correction_active, 1u);
  f32 v;
  const u8* at106 = net_predict_saved(fx.p, &fx.entry(1), 106);
  memcpy(&v, at106 + fx.client->ghost_types[BODY].storage_offsets[0], 4);
  EXPECT_FLOAT_EQ(v, 13.0f);
  // Shown: the simulated 13 plus the correction (5 - 12) at full weight.
  EXPECT_NEAR(fx.pos(1), 6.0f, 1e-4f);
  EXPECT_EQ(fx.drone_x(2), 6);
}

TEST(NetPredict, ASnapshotNewerThanThePredictionForcesARollback) {
  PredictFixture fx;
  fx.server(2, DRONE, 100, {0, 0});
  fx.tick(100);
  fx.tick(103);
  fx.server(2, DRONE, 105, {5, 0});
  fx.tick(107);
  EXPECT_EQ(fx.stat(NET_PREDICT_FORCED_ROLLBACKS), 1u);
  EXPECT_EQ(fx.p->rollback_tick, 105u);
  EXPECT_EQ(fx.p->resim_ticks, 2u);
  EXPECT_EQ(fx.drone_x(2), 7);
}

TEST(NetPredict, AnInputChangeRollsBackToItsPredecessor) {
  PredictFixture fx;
  fx.server(1, BODY, 100, {fbits(0.0f)}, 1);
  fx.inputs(1, 101, 120, 1);
  fx.tick(100);
  fx.tick(105);
  EXPECT_FLOAT_EQ(fx.pos(1), 5.0f);
  fx.input(1, 104, 10);
  fx.client->input_changed_tick = 104;
  fx.tick(106);
  EXPECT_EQ(fx.p->rollback_tick, 103u);
  EXPECT_EQ(fx.stat(NET_PREDICT_FORCED_ROLLBACKS), 0u);
  EXPECT_EQ(fx.p->resim_ticks, 3u);
  EXPECT_EQ(fx.client->input_changed_tick, 0u);
  const u8* at106 = net_predict_saved(fx.p, &fx.entry(1), 106);
  f32 v;
  memcpy(&v, at106 + fx.client->ghost_types[BODY].storage_offsets[0], 4);
  EXPECT_FLOAT_EQ(v, 15.0f);
}

TEST(NetPredict, WithoutInputDelayTheUnsettledTickIsSimulatedAgain) {
  PredictFixture fx;
  fx.client->time_state.input_delay = 0;
  fx.server(2, DRONE, 100, {0, 0});
  fx.tick(100);
  fx.tick(105);
  EXPECT_EQ(fx.client->settled_tick, 104u);
  fx.tick(106);
  // Rolled back to the settled tick 104: 105 is simulated again, 106 for the first time.
  EXPECT_EQ(fx.p->rollback_tick, 104u);
  EXPECT_EQ(fx.p->resim_ticks, 2u);
  EXPECT_EQ(fx.drone_x(2), 6);
}

TEST(NetPredict, SeventyTicksAreCutToSixtyThree) {
  NetTestLog log;
  PredictFixture fx;
  fx.server(2, DRONE, 100, {0, 0});
  fx.tick(100);
  g_steps = 0;
  fx.tick(170);
  EXPECT_EQ(count(log, "netcode: 70 ticks to re-simulate, past the 63 tick limit: older ghosts skip ahead"), 1u);
  EXPECT_EQ(fx.p->resim_ticks, 63u);
  EXPECT_EQ(g_steps, 63u);
  EXPECT_EQ(fx.drone_x(2), 63);
  EXPECT_EQ(fx.p->first_tick, 108u);
}

TEST(NetPredict, ResultsAreTheSameOnOneAndEightLanes) {
  std::vector<f32> seen[2];
  u32 run = 0;
  for (u32 lanes : {1u, 8u}) {
    PredictFixture fx({}, lanes);
    for (u32 g = 1; g <= 40; ++g) {
      if (g % 2)
        fx.server(g, BODY, 100, {fbits((f32)g)}, 1);
      else
        fx.server(g, DRONE, 100, {g, 0});
    }
    for (u32 g = 1; g <= 40; g += 2) fx.inputs(g, 101, 130, (i32)g);
    fx.tick(100, 0.0f, lanes);
    fx.tick(104, 0.0f, lanes);
    for (u32 g = 1; g <= 40; g += 4) fx.server(g, BODY, 102, {fbits(1000.0f)}, 1);
    fx.tick(108, 0.5f, lanes);
    for (u32 g = 1; g <= 40; ++g) seen[run].push_back(g % 2 ? fx.pos(g) : (f32)fx.drone_x(g));
    EXPECT_EQ(fx.stat(NET_PREDICT_MISPREDICTIONS), 10u) << lanes;
    run++;
  }
  EXPECT_EQ(seen[0], seen[1]);
}

// Saved states of many entries share pool allocations slot by slot: 150 drones and bodies (three
// allocations of drone blocks, the two types interleaved in ghost order and so in the batches the
// backup takes) each keep their own state of every tick, also after blocks are freed and reused.
TEST(NetPredict, ManyEntriesKeepTheirOwnSavedStatesAcrossPoolAllocations) {
  PredictFixture fx([](NetcodeClientDesc& d) { d.max_ghosts = 200; });
  auto check = [&](u32 from, u32 to, const char* when) {
    for (u32 i = 0; i < fx.p->entry_count; ++i) {
      const NetPredictEntry* e = &fx.p->entries[i];
      if (e->ghost_type != DRONE) continue;
      const NetGhostCodec* codec = &fx.client->ghost_types[DRONE];
      for (u32 t = from; t <= to; ++t) {
        const u8* state = net_predict_saved(fx.p, e, t);
        ASSERT_NE(state, nullptr) << when << " ghost " << e->ghost_index << " tick " << t;
        i32 x;
        memcpy(&x, state + codec->storage_offsets[0], 4);
        ASSERT_EQ(x, (i32)(e->ghost_index * 1000 + (t - 100))) << when << " ghost " << e->ghost_index << " tick " << t;
      }
    }
  };
  for (u32 g = 1; g <= 150; ++g) {
    if (g % 5 == 0)
      fx.server(g, BODY, 100, {fbits((f32)g)}, 1);
    else
      fx.server(g, DRONE, 100, {g * 1000, 0});
  }
  fx.tick(100);
  fx.tick(140);
  ASSERT_EQ(fx.p->entry_count, 150u);
  check(100, 140, "first run");
  // Every third drone leaves prediction (its block returns to the pool) and comes back on a fresh
  // server state at 140, taking a freed block: the others' states stay.
  for (u32 g = 3; g <= 150; g += 3) {
    if (g % 5 == 0) continue;
    net_predict_ghost_removed(fx.client, g);
    fx.server(g, DRONE, 140, {g * 1000 + 40, 0});
  }
  fx.tick(150);
  check(141, 150, "after reuse");
  for (u32 g = 1; g <= 150; ++g) {
    if (g % 5) { EXPECT_EQ(fx.drone_x(g), (i32)(g * 1000 + 50)) << g; }
  }
}

// Entries remember the row their entity was found in; an entity that left its table and came back
// (so that another entity now holds its old row) is still read and written itself.
TEST(NetPredict, AnEntityThatChangedRowsIsSavedAndRestoredItself) {
  PredictFixture fx;
  for (u32 g = 1; g <= 3; ++g) fx.server(g, DRONE, 100, {g * 100, 0});
  fx.tick(100);
  fx.tick(101);
  u64 extra = ecs_component_register(fx.world, 4, 4, "PExtra");
  u32 one = 1;
  ecs_set(fx.world, fx.entity(1), extra, &one);  // ghost 3's entity takes ghost 1's row
  ecs_remove(fx.world, fx.entity(1), extra);      // ghost 1's entity comes back at the end
  const NetGhostCodec* codec = &fx.client->ghost_types[DRONE];
  for (u32 g = 1; g <= 3; ++g) {
    NetPredictEntry* e = &fx.p->entries[fx.client->mirror[g].prediction - 1];
    net_predict_capture(fx.p, e, 500);
    i32 x;
    memcpy(&x, net_predict_saved(fx.p, e, 500) + codec->storage_offsets[0], 4);
    EXPECT_EQ(x, fx.drone_x(g)) << g;
  }
  // Putting ghost 1's state of tick 100 back touches its own entity only.
  NetPredictEntry* first = &fx.p->entries[fx.client->mirror[1].prediction - 1];
  const u8* at100 = net_predict_saved(fx.p, first, 100);
  ASSERT_NE(at100, nullptr);
  i32 x3 = fx.drone_x(3);
  EXPECT_TRUE(net_predict_restore_state(fx.p, first, at100, false, true));
  EXPECT_EQ(fx.drone_x(1), 100);
  EXPECT_EQ(fx.drone_x(3), x3);
}

// Saving copies every component's bytes; restoring the same state writes nothing and marks no
// column changed, while a component that differs is written back and only its column is marked,
// for a type of small components and for one with a 20-byte component.
TEST(NetPredict, RestoringWritesAndMarksOnlyTheComponentsThatDiffer) {
  for (u32 type : {DRONE, WIDE, MIXED}) {
    SCOPED_TRACE(type);
    PredictFixture fx;
    const NetGhostCodec* codec = &fx.client->ghost_types[type];
    std::vector<u32> words(codec->W);
    for (u32 k = 0; k < codec->W; ++k) words[k] = 10 + k;
    fx.server(2, type, 100, words);
    fx.tick(100);
    fx.tick(101);
    NetPredictEntry* e = &fx.p->entries[fx.client->mirror[2].prediction - 1];
    const u32 n = codec->type.component_count;
    ASSERT_EQ(n, type == WIDE ? 2u : type == MIXED ? 4u : 1u);
    EcsTable* table = ecs_entity_record(fx.world, fx.entity(2))->table;
    std::vector<i32> cols(n);
    std::vector<u8*> rows(n);
    for (u32 i = 0; i < n; ++i) {
      const u8* bytes = (const u8*)ecs_table_column(table, codec->component_ids[i], &cols[i]);
      rows[i] = (u8*)bytes + (u64)ecs_entity_record(fx.world, fx.entity(2))->row * codec->type.components[i]->size;
      // Every byte its own value, so that a byte copied from the wrong place shows.
      for (u32 b = 0; b < codec->type.components[i]->size; ++b) rows[i][b] = (u8)(16 * i + b + 1);
    }
    net_predict_capture(fx.p, e, 300);
    const u8* state = net_predict_saved(fx.p, e, 300);
    ASSERT_NE(state, nullptr);
    for (u32 i = 0; i < n; ++i) {
      u32 size = codec->type.components[i]->size;
      EXPECT_EQ(memcmp(state + codec->storage_offsets[i], rows[i], size), 0) << i;
      ecs_table_set_column_tick(table, cols[i], 0);
    }
    EXPECT_TRUE(net_predict_restore_state(fx.p, e, state, false, true));
    for (u32 i = 0; i < n; ++i) EXPECT_EQ(table->ticks[cols[i] + 1], 0u) << i;
    // One byte of one component differs (its first, one in the middle, its last): that component
    // alone is written back and marked.
    for (u32 j = 0; j < n; ++j) {
      u32 size = codec->type.components[j]->size;
      for (u32 at : {0u, size / 2, size - 1}) {
        SCOPED_TRACE(testing::Message() << "component " << j << " byte " << at);
        std::vector<u8> saved(rows[j], rows[j] + size);
        rows[j][at] ^= 0x5a;
        EXPECT_TRUE(net_predict_restore_state(fx.p, e, state, false, true));
        EXPECT_EQ(memcmp(rows[j], saved.data(), size), 0);
        for (u32 i = 0; i < n; ++i) {
          EXPECT_EQ(table->ticks[cols[i] + 1] != 0, i == j) << i;
          ecs_table_set_column_tick(table, cols[i], 0);
        }
      }
    }
  }
}

// An entity that moves to another table (a component removed, then put back) is saved and
// restored with the components that table holds, not those of the table it was found in before.
TEST(NetPredict, AnEntityThatChangedTablesIsSavedWithTheComponentsItHasNow) {
  PredictFixture fx;
  fx.server(2, DRONE, 100, {7, 0});
  fx.tick(100);
  fx.tick(101);
  NetPredictEntry* e = &fx.p->entries[fx.client->mirror[2].prediction - 1];
  const NetGhostCodec* codec = &fx.client->ghost_types[DRONE];
  net_predict_capture(fx.p, e, 300);
  const u8* whole = net_predict_saved(fx.p, e, 300);
  u32 presence;
  memcpy(&presence, whole, 4);
  EXPECT_EQ(presence, 1u);
  i32 saved_x;
  memcpy(&saved_x, whole + codec->storage_offsets[0], 4);
  ecs_remove(fx.world, fx.entity(2), fx.drone_id);
  net_predict_capture(fx.p, e, 301);
  memcpy(&presence, net_predict_saved(fx.p, e, 301), 4);
  EXPECT_EQ(presence, 0u);
  // The state of 300 has the component: checking mode refuses, the serial restore adds it back.
  EXPECT_FALSE(net_predict_restore_state(fx.p, e, whole, false, true));
  EXPECT_EQ(ecs_get(fx.world, fx.entity(2), fx.drone_id), nullptr);
  EXPECT_TRUE(net_predict_restore_state(fx.p, e, whole, false, false));
  ASSERT_NE(ecs_get(fx.world, fx.entity(2), fx.drone_id), nullptr);
  EXPECT_EQ(fx.drone_x(2), saved_x);
  // Back in a table with the component: saved and restored in place again.
  net_predict_capture(fx.p, e, 302);
  const u8* again = net_predict_saved(fx.p, e, 302);
  memcpy(&presence, again, 4);
  EXPECT_EQ(presence, 1u);
  i32 x = 0;
  memcpy(&x, again + codec->storage_offsets[0], 4);
  EXPECT_EQ(x, saved_x);
  i32 other[2] = {saved_x + 40, 0};
  ecs_set(fx.world, fx.entity(2), fx.drone_id, other);
  EXPECT_TRUE(net_predict_restore_state(fx.p, e, again, false, true));
  EXPECT_EQ(fx.drone_x(2), saved_x);
  // And the state without it takes the component away again (serially).
  EXPECT_FALSE(net_predict_restore_state(fx.p, e, net_predict_saved(fx.p, e, 301), false, true));
  EXPECT_TRUE(net_predict_restore_state(fx.p, e, net_predict_saved(fx.p, e, 301), false, false));
  EXPECT_EQ(ecs_get(fx.world, fx.entity(2), fx.drone_id), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Predicted spawns, world state

TEST(NetPredict, APredictedSpawnIsAdoptedAndExpiresBehindTheInterpolationTick) {
  PredictFixture fx;
  fx.server(2, DRONE, 100, {0, 0});
  fx.tick(100);
  u64 spawned = ecs_entity_new(fx.world);
  NetClientGhost g{DRONE, 0, 0, 1};
  ecs_set(fx.world, spawned, fx.client->ghost_component, &g);
  u32 at = 101, zero[2] = {0, 0};
  ecs_set(fx.world, spawned, fx.client->predicted_spawn_component, &at);
  ecs_set(fx.world, spawned, fx.drone_id, zero);
  u64 foreign = ecs_entity_new(fx.world);  // a type this client does not know is never adopted
  NetClientGhost bad{7, 0, 0, 1};
  ecs_set(fx.world, foreign, fx.client->ghost_component, &bad);
  ecs_set(fx.world, foreign, fx.client->predicted_spawn_component, &at);
  fx.tick(101);
  ASSERT_EQ(fx.p->entry_count, 2u);
  EXPECT_EQ(fx.p->entries[1].entity, spawned);
  EXPECT_EQ(fx.p->entries[1].spawn_tick, 101u);
  fx.tick(103);
  // Moved by the game's system in the flush that made it (tick 101), then predicted like a ghost.
  EXPECT_EQ(((const i32*)ecs_get(fx.world, spawned, fx.drone_id))[0], 3);
  fx.client->time_state.interp_tick = 101;
  fx.tick(104);
  EXPECT_TRUE(ecs_is_alive(fx.world, spawned));
  fx.client->time_state.interp_tick = 102;
  fx.tick(105);
  EXPECT_FALSE(ecs_is_alive(fx.world, spawned));
  EXPECT_EQ(fx.stat(NET_PREDICT_SPAWNS_DROPPED), 1u);
  EXPECT_EQ(fx.p->entry_count, 1u);
  EXPECT_TRUE(ecs_is_alive(fx.world, foreign));
}

TEST(NetPredict, AWorldStateWithoutItsResourceIsSwitchedOffOnce) {
  NetTestLog log;
  WorldSave ws;
  PredictFixture fx([&](NetcodeClientDesc& d) {
    NetWorldState s{save_hook, restore_hook, &ws, "PhysicsWorld", 0, nullptr, 0};
    memcpy(d.world_state, &s, sizeof s);
  });
  EXPECT_EQ(count(log, "netcode: world_state needs save, restore and a resource the world already has "
                      "(PhysicsWorld): hook off"),
            1u);
  EXPECT_EQ(fx.p->world_save_system, -1);
  fx.server(2, DRONE, 100, {0, 0});
  fx.tick(100);
  fx.tick(104);
  EXPECT_EQ(ws.saves + ws.restores, 0u);
}

TEST(NetPredict, AllLanesSaveCallsTheHooksOnEveryLane) {
  for (u32 all : {0u, 1u}) {
    WorldSave ws;
    EcsWorld* probe = nullptr;
    PredictFixture fx(
        [&](NetcodeClientDesc& d) {
          ecs_resource_add(d.world, 16, 4, "PhysicsWorld");
          probe = d.world;
          NetWorldState s{save_hook, restore_hook, &ws, "PhysicsWorld", all, nullptr, 0};
          memcpy(d.world_state, &s, sizeof s);
        },
        4);
    (void)probe;
    ASSERT_GE(fx.p->world_save_system, 0);
    fx.server(2, DRONE, 100, {0, 0});
    fx.tick(100, 0.0f, 4);
    u32 lanes = all ? 4u : 1u;
    // First predictions save the rollback tick, then every simulated tick is saved.
    fx.tick(103, 0.0f, 4);
    EXPECT_EQ(ws.saves, 3u * lanes) << all;
    fx.server(2, DRONE, 101, {9, 0});
    fx.tick(104, 0.0f, 4);
    EXPECT_EQ(ws.restores, lanes);
    EXPECT_EQ(fx.stat(NET_PREDICT_RESTORES_DONE), 1u);
  }
}

// ---------------------------------------------------------------------------------------------
// Entries and corrections

TEST(NetPredict, TheCorrectionFadesOverOneAndAHalfCorrectionTimes) {
  EXPECT_NEAR(net_predict_correction_factor(0.0f, 0.0f), 1.0f, 1e-6f);
  EXPECT_NEAR(net_predict_correction_factor(0.0f, 0.3f), 0.00398f, 1e-4f);
  EXPECT_GT(net_predict_correction_factor(0.0f, 0.37f), 0.001f);
  EXPECT_LE(net_predict_correction_factor(0.0f, 0.376f), 0.001f);
  EXPECT_NEAR(net_predict_correction_factor(0.5f, 0.5f), 0.01f, 1e-6f);
}

TEST(NetPredict, ACorrectionDuringAnotherStartsFromWhatWasShown) {
  PredictFixture fx;
  fx.server(1, BODY, 100, {fbits(0.0f)}, 1);
  fx.inputs(1, 101, 140, 1);
  fx.tick(100);
  fx.tick(105);
  fx.server(1, BODY, 103, {fbits(10.0f)}, 1);  // +7 from the prediction
  fx.tick(106);
  f32 shown1 = fx.pos(1);
  EXPECT_NEAR(shown1, 6.0f, 1e-4f);
  fx.tick(107);
  f32 f = net_predict_correction_factor(0.0f, 1.0f / 60.0f);
  f32 shown2 = fx.pos(1);
  EXPECT_NEAR(shown2, 14.0f - 7.0f * f, 1e-3f);
  // A second correction of +5 while the first is still fading.
  fx.server(1, BODY, 105, {fbits(17.0f)}, 1);
  fx.tick(108);
  // The shown state took the rest of the first correction, so the display did not jump: it
  // shows what the first correction alone would have shown at this tick.
  f32 f2 = net_predict_correction_factor(0.0f, 2.0f / 60.0f);
  EXPECT_NEAR(fx.pos(1), 15.0f - 7.0f * f2, 1e-3f);
  EXPECT_GT(shown2, 0.0f);
  // Once the network is quiet the correction ends and the body shows its simulation.
  for (u32 t = 109; t < 140; ++t) fx.tick(t);
  EXPECT_EQ(fx.entry(1).correction_active, 0u);
  EXPECT_FLOAT_EQ(fx.pos(1), 17.0f + (139 - 105));
}

TEST(NetPredict, APresenceDifferenceMispredicts) {
  PredictFixture fx;
  fx.server(2, DRONE, 100, {0, 0});
  fx.tick(100);
  fx.tick(103);
  // Remove the drone's component by prediction: the server still has it.
  ecs_remove(fx.world, fx.entity(2), fx.drone_id);
  fx.tick(104);
  u32 words[2] = {4, 0};
  EXPECT_FALSE(net_predict_matches_server(fx.p, &fx.p->entries[0], words, 104));
  fx.server(2, DRONE, 104, {4, 0});
  fx.tick(105);
  EXPECT_EQ(fx.stat(NET_PREDICT_MISPREDICTIONS), 1u);
  // The rollback put the server's component back through a fix-up.
  ASSERT_NE(ecs_get(fx.world, fx.entity(2), fx.drone_id), nullptr);
  EXPECT_EQ(fx.drone_x(2), 5);
}

TEST(NetPredict, EntitiesDestroyedOutsideNetcodeAreDroppedOrRebound) {
  NetTestLog log;
  PredictFixture fx;
  fx.server(2, DRONE, 100, {0, 0});
  fx.tick(100);
  u64 spawned = ecs_entity_new(fx.world);
  NetClientGhost g{DRONE, 0, 0, 1};
  u32 at = 101, zero[2] = {0, 0};
  ecs_set(fx.world, spawned, fx.client->ghost_component, &g);
  ecs_set(fx.world, spawned, fx.client->predicted_spawn_component, &at);
  ecs_set(fx.world, spawned, fx.drone_id, zero);
  fx.tick(101);
  ASSERT_EQ(fx.p->entry_count, 2u);
  u64 old = fx.entity(2);
  ecs_entity_destroy(fx.world, spawned);
  ecs_entity_destroy(fx.world, old);
  fx.server(2, DRONE, 101, {50, 0});
  fx.tick(102);
  EXPECT_EQ(count(log, "netcode: a predicted spawn (type drone) had its entity destroyed outside netcode (by an "
                       "unknown call site); it is dropped"),
            1u);
  EXPECT_EQ(count(log, "netcode: ghost 2 (type drone) had its entity destroyed outside netcode (by an unknown "
                       "call site); it is rebound to a fresh entity"),
            1u);
  EXPECT_EQ(fx.p->entry_count, 1u);
  ASSERT_NE(fx.entity(2), old);
  ASSERT_TRUE(ecs_is_alive(fx.world, fx.entity(2)));
  EXPECT_EQ(fx.entry(2).entity, fx.entity(2));
  fx.tick(103);
  EXPECT_EQ(fx.drone_x(2), 52);
  EXPECT_EQ(log.lines.size(), 2u);
}

TEST(NetPredict, AfterAReSimulationTheInputHoldsTheLastCommandWithoutEvents) {
  PredictFixture fx;
  fx.server(1, BODY, 100, {fbits(0.0f)}, 1);
  fx.inputs(1, 101, 110, 1);
  fx.input(1, 105, 3, 7);
  fx.client->last_command_tick = 105;
  fx.tick(100);
  fx.tick(106);
  const i32* mv = (const i32*)ecs_get(fx.world, fx.entity(1), fx.move_id);
  EXPECT_EQ(mv[0], 3);
  EXPECT_EQ(mv[1], 0);
}

TEST(NetPredict, AGhostLeavingPredictionFadesAndEntriesFollowRemoval) {
  PredictFixture fx;
  fx.server(1, BODY, 100, {fbits(0.0f)}, 1);
  fx.server(2, DRONE, 100, {0, 0});
  fx.server(3, DRONE, 100, {0, 0});
  fx.tick(100);
  ASSERT_EQ(fx.p->entry_count, 3u);
  // The body changes hands: no longer owned, so no longer predicted.
  fx.client->mirror[1].owned = 0;
  net_predict_ghost_update(fx.client, 1);
  EXPECT_EQ(fx.client->mirror[1].prediction, 0u);
  EXPECT_NE(fx.client->mirror[1].correction, nullptr);
  EXPECT_EQ(ecs_get(fx.world, fx.entity(1), fx.client->predicted_component), nullptr);
  // The moved entry's marker follows its new index.
  ASSERT_EQ(fx.p->entry_count, 2u);
  for (u32 g : {2u, 3u}) {
    const NetPredicted* mark = (const NetPredicted*)ecs_get(fx.world, fx.entity(g), fx.client->predicted_component);
    ASSERT_NE(mark, nullptr);
    EXPECT_EQ(mark->entry, fx.client->mirror[g].prediction);
  }
  net_client_remove_ghost(fx.client, 3);
  EXPECT_EQ(fx.p->entry_count, 1u);
  net_client_resync(fx.client);
  EXPECT_EQ(fx.p->entry_count, 0u);
}

// ---------------------------------------------------------------------------------------------
// A client joined to a server over a lossy, jittery, reordering link

// Whole messages delayed by a tick or more, some lost, some late, some reordered (ticks of 60 Hz).
struct LossyLink {
  u32 loss = 200000, jitter = 3, reorder = 100000;  // millionths, ticks
  std::mt19937 rng{5};
  std::multimap<u32, std::vector<u8>> queue;
  void offer(u32 now, const u8* bytes, u32 n) {
    if (loss && rng() % 1000000u < loss) return;
    u32 due = now + 1 + (jitter ? rng() % (jitter + 1) : 0) + (reorder && rng() % 1000000u < reorder ? 2 : 0);
    queue.emplace(due, std::vector<u8>(bytes, bytes + n));
  }
  std::vector<std::vector<u8>> take(u32 now) {
    std::vector<std::vector<u8>> out;
    while (!queue.empty() && queue.begin()->first <= now) {
      out.push_back(std::move(queue.begin()->second));
      queue.erase(queue.begin());
    }
    return out;
  }
};

u64 g_server_events = 0;
// The server's body system also counts the input's events (their rise per tick).
void move_and_count(EcsSystemRun* run) {
  void* cols[2] = {};
  ecs_run_fetch(run, kBodyTerms, 2, cols);
  f32* pos = (f32*)cols[0];
  const i32* mv = (const i32*)cols[1];
  for (i32 i = 0; i < run->count; ++i) {
    pos[i] += (f32)mv[2 * i];
    g_server_events += (u32)mv[2 * i + 1];
  }
  i32 written[2] = {1, 0};
  ecs_run_release(run, kBodyTerms, 2, written);
}

TEST(NetPredict, AnOwnedBodyConvergesOverALossyLinkAndItsEventsCountOnce) {
  PredictFixture fx;
  NetcodeServerDesc sd{};
  EcsWorld* sw = ecs_world_create();
  sd.world = sw;
  sd.registry = fx.types.reg();
  sd.alloc = &fx.heap.alloc;
  sd.max_ghosts = 64;
  sd.max_connections = 2;
  NetcodeServer* server = netcode_server_create(&sd);
  u64 body = ecs_component_register(sw, 4, 4, "PBody");
  u64 move = ecs_component_register(sw, 8, 4, "PMove");
  i32 server_move = ecs_system_define(sw, move_and_count, kBodyTerms, 2, ECS_RUN_SINGLE, 0, "move_and_count")->index;
  u32 row = netcode_server_accept(server);
  u8 hello[NET_HELLO_SIZE];
  net_hello_write(hello, fx.client->registry_hash);
  ASSERT_EQ(netcode_server_on_message(server, row, hello, sizeof hello), 0u);
  u8 token[8];
  u32 token_length = net_id_token_write(token, sizeof token, nullptr, 0);
  ASSERT_EQ(netcode_server_on_message(server, row, token, token_length), 0u);
  u64 e = ecs_entity_new(sw);
  NetGhost g{BODY, 0, 0, row + 1};
  ecs_set(sw, e, server->ghost_id, &g);
  f32 zero = 0.0f;
  i32 none[2] = {0, 0};
  ecs_set(sw, e, body, &zero);
  ecs_set(sw, e, move, none);
  fx.client->time_state.started = 0;  // the client's own time synchronisation runs
  LossyLink down, up;
  g_server_events = 0;
  u64 events_sent = 0;
  std::vector<u8> buf(65536);
  u32 corrected = 0;  // client ticks shown with a running correction
  for (u32 tick = 1; tick <= 600; ++tick) {
    if (tick == 420) down.loss = down.jitter = down.reorder = up.loss = up.jitter = up.reorder = 0;
    // Server: the tick's inputs and simulation, then the gather and a snapshot.
    netcode_server_schedule_inputs(server, tick);
    ecs_system_enqueue(sw, server_move);
    EcsFlushDesc fd{1.0f / 60.0f, 1, 0};
    ecs_flush_ex(sw, &fd);
    netcode_server_gather(server, tick);
    netcode_server_run_phases(server, 0, 1, nullptr);
    ecs_tick_advance(sw);
    u32 n = netcode_server_write_snapshot(server, row, buf.data(), (u32)buf.size());
    if (n) down.offer(tick, buf.data(), n);
    // Client: messages, phases, the player's input, the client tick, the command packet.
    for (auto& m : down.take(tick)) netcode_client_on_message(fx.client, m.data(), (u32)m.size());
    fx.client->frame_dt = 1.0f / 60.0f;
    fx.client->now_us += 16667;
    netcode_client_run_phases(fx.client, 0, 1);
    netcode_client_tick(fx.client, tick_hook, &fx.hooks, 1.0f / 60.0f, 1.0f / 60.0f);
    // The player's input of the command tick, onto what the re-simulation left (events at 0).
    u64 owned = fx.client->mirror[1].entity;
    if (owned && ecs_get(fx.world, owned, fx.move_id)) {
      i32 mv[2] = {1, tick % 7 == 0 && tick < 400 ? 1 : 0};
      events_sent += (u32)mv[1];
      ecs_set(fx.world, owned, fx.move_id, mv);
    }
    u8 packet[1200];
    u32 k = netcode_client_write_commands(fx.client, packet, sizeof packet);
    if (k) up.offer(tick, packet, k);
    for (auto& m : up.take(tick)) netcode_server_on_message(server, row, m.data(), (u32)m.size());
    // What the player sees stays within a correction's reach of the simulation.
    if (fx.client->mirror[1].prediction) {
      const NetPredictEntry& en = fx.entry(1);
      const u8* now = net_predict_saved(fx.p, &en, en.state_tick);
      if (now) {
        f32 sim;
        memcpy(&sim, now + fx.client->ghost_types[BODY].storage_offsets[0], 4);
        // At most a tick's blend plus what is left of the correction (its timer already moved on).
        f32 err = fabsf(fx.pos(1) - sim), left = 0.0f;
        if (en.correction_active) {
          memcpy(&left, en.correction + fx.client->ghost_types[BODY].storage_offsets[0], 4);
          left = fabsf(left) * net_predict_correction_factor(0.0f, en.correction_timer - 1.0f / 60.0f);
        }
        EXPECT_LE(err, 1.0f + left + 0.05f) << tick;
        corrected += en.correction_active;
      }
    }
  }
  ASSERT_NE(fx.client->mirror[1].prediction, 0u);
  EXPECT_GT(fx.stat(NET_PREDICT_CLIENT_TICKS), 500u);
  // Quiet for three seconds: the prediction agrees with the server at the newest snapshot's tick,
  // no correction runs, and every event the player made reached the server's simulation once.
  const GhostMirrorEntry& m = fx.client->mirror[1];
  u32 newest = m.history_ticks[m.history_head];
  const u8* predicted = net_predict_saved(fx.p, &fx.entry(1), newest);
  ASSERT_NE(predicted, nullptr);
  f32 mine, theirs;
  memcpy(&mine, predicted + fx.client->ghost_types[BODY].storage_offsets[0], 4);
  memcpy(&theirs, m.history + (u64)m.history_head * fx.client->ghost_types[BODY].W, 4);
  EXPECT_EQ(mine, theirs);
  EXPECT_EQ(fx.entry(1).correction_active, 0u);
  EXPECT_EQ(g_server_events, events_sent);
  EXPECT_GT(events_sent, 50u);
  EXPECT_GT(fx.stat(NET_PREDICT_MISPREDICTIONS), 0u);  // the lossy link did correct the body
  EXPECT_GT(corrected, 0u);
  netcode_server_free(server);
  ecs_world_destroy(sw);
}

}  // namespace

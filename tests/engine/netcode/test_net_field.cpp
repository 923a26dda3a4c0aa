// The field's configuration: defaults and derived values, settings from the tick rate, tile grids,
// per-lane arenas and connection records.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_server_gather.h"
#include "engine/netcode/net_server_phases.h"
#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_field.h"
#include "lib/codec/codec_bits.h"
#include "lib/base/base_arena.h"
#include "net_test_util.h"

namespace {

struct FieldFixture {
  CountingHeap heap;
  EcsWorld* world;
  NetTestTypes types;
  NetcodeServerDesc desc{};
  NetcodeServer* server = nullptr;
  FieldFixture() {
    net_test_enter_lane();
    world = ecs_world_create();
    NetComponentDesc* body = types.desc("FBody", 0x3401, "iiiii", 2);
    NetGhostType* piece = types.type("piece", {body});
    piece->positioned = 1;
    desc.world = world;
    desc.registry = types.reg();
    desc.alloc = &heap.alloc;
    desc.max_connections = 2;
    desc.play_space[3] = 1000.0f, desc.play_space[4] = 10.0f, desc.play_space[5] = 1000.0f;
    desc.field.enable = 1;
  }
  NetField* make() {
    server = netcode_server_create(&desc);
    return server->field;
  }
  ~FieldFixture() {
    if (server) netcode_server_free(server);
    EXPECT_EQ(heap.live, 0);
    ecs_world_destroy(world);
  }
};

}  // namespace

TEST(NetField, OnlyTheEnableWordGivesTheDefaults) {
  FieldFixture fx;
  NetField* f = fx.make();
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(net_field_phase_enabled(fx.server));
  EXPECT_EQ(f->radius, 64.0f);
  EXPECT_EQ(f->tile_size, 16.0f);
  EXPECT_EQ(f->fine_step, 0.03125f);
  EXPECT_EQ(f->coarse_step, 0.25f);
  EXPECT_FLOAT_EQ(f->fine_error, 0.1f);
  EXPECT_FLOAT_EQ(f->coarse_error, 0.5f);
  EXPECT_EQ(f->tile_period, 12u);
  EXPECT_EQ(f->far_period, 60u);
  EXPECT_EQ(f->reuse_ticks, 480u);
  EXPECT_EQ(f->tick_rate, 0u);
  EXPECT_EQ(f->fine.velocity_shift, 6u);
  EXPECT_EQ(f->coarse.velocity_shift, 9u);
  EXPECT_FLOAT_EQ(f->coarse.error_sq, 0.25f);
  EXPECT_FLOAT_EQ(f->fine.error_sq, 0.01f);
  EXPECT_EQ(f->fine.period, 12u);
  EXPECT_EQ(f->coarse.period, 60u);
  EXPECT_EQ(f->tile_margin, 33u);
  EXPECT_EQ(f->units_per_tile, 512u);
  EXPECT_EQ(f->tile_bits, 10u);
  EXPECT_EQ(f->far_chains, 257u);  // 16384 ghosts
  EXPECT_EQ(f->coarse_x_bits, 12u);  // 4000 steps + 2 <= 4096
  EXPECT_EQ(f->coarse_z_bits, 12u);
  EXPECT_EQ(f->tiles_x, 63u);
  EXPECT_EQ(f->tiles_z, 63u);
  EXPECT_EQ(f->chain_count, 63u * 63u + 257u);
  EXPECT_EQ(f->chains[0].capacity, 16u);
  EXPECT_EQ(f->chains[256].capacity, 16u);
  EXPECT_EQ(f->chains[257].capacity, 80u);
  EXPECT_EQ(f->generation_length, 60u);
  EXPECT_EQ(f->generation_count, 18u);
  EXPECT_EQ(f->max_words, 5u);
  // A new connection has every far chain queued, in order.
  u32 row = netcode_server_accept(fx.server);
  NetFieldConnection* c = &f->connections[row];
  EXPECT_EQ(c->active, 1u);
  EXPECT_EQ(c->queue_count, 257u);
  EXPECT_EQ(c->queue[0], 0u);
  EXPECT_EQ(c->queue[256], 256u);
  EXPECT_EQ(c->acks[256].queued, 1u);
  EXPECT_EQ(c->acks[257].queued, 0u);
  EXPECT_EQ(c->mid_capacity, 121u);
  EXPECT_EQ(c->log_capacity, 8192u);
  // Accepted again on the same row, it keeps its buffers and starts anew.
  c->acks[3].client_tick = 77;
  c->sequence = 9;
  u32* acks = (u32*)c->acks;
  netcode_server_drop_connection(fx.server, row);
  ASSERT_EQ(netcode_server_accept(fx.server), row);
  EXPECT_EQ((u32*)c->acks, acks);
  EXPECT_EQ(c->acks[3].client_tick, 0u);
  EXPECT_EQ(c->sequence, 0u);
}

TEST(NetField, SettingsFromTheTickRateTheTileGridAndTheRingCapacity) {
  struct Case {
    f32 extent_x, extent_z, tile;
    u32 rate, tile_period, far_period;
    u32 want_tile_period, want_far_period, want_reuse, tiles_x, tiles_z, mid_capacity;
  } cases[] = {
      {1000, 1000, 0, 30, 0, 0, 6, 30, 240, 63, 63, 80},
      {100, 40, 16, 0, 0, 0, 12, 60, 480, 7, 3, 80},
      {100, 40, -3, 0, 0, 0, 12, 60, 480, 7, 3, 80},   // a negative float is unset
      {100, 40, 16, 0, 1000, 60, 1000, 60, 480, 7, 3, 1},  // tile period above 16 far periods
  };
  for (const Case& k : cases) {
    FieldFixture fx;
    fx.desc.play_space[3] = k.extent_x, fx.desc.play_space[5] = k.extent_z;
    fx.desc.field.reals[NET_FIELD_TILE_SIZE] = k.tile;
    fx.desc.field.counts[NET_FIELD_TICK_RATE] = k.rate;
    fx.desc.field.counts[NET_FIELD_TILE_PERIOD] = k.tile_period;
    fx.desc.field.counts[NET_FIELD_FAR_PERIOD] = k.far_period;
    NetField* f = fx.make();
    EXPECT_EQ(f->tile_period, k.want_tile_period);
    EXPECT_EQ(f->far_period, k.want_far_period);
    EXPECT_EQ(f->reuse_ticks, k.want_reuse);
    EXPECT_EQ(f->tiles_x, k.tiles_x);
    EXPECT_EQ(f->tiles_z, k.tiles_z);
    EXPECT_EQ(f->chains[f->far_chains].capacity, k.mid_capacity);
  }
}

TEST(NetField, VelocityShiftsAndQuantisedStates) {
  EXPECT_EQ(net_field_velocity_shift(0.03125f), 6u);
  EXPECT_EQ(net_field_velocity_shift(0.25f), 9u);
  EXPECT_EQ(net_field_velocity_shift(0.0005f), 0u);  // x < 2
  EXPECT_EQ(net_field_velocity_shift(1000.0f), 20u);
  NetFieldCoder c = {{-10.0f, 0.0f, 0.0f}, 0.25f, 9, 60, 0.25f};
  f32 p[3] = {-9.875f, 0.1f, 3.0f}, v[3] = {0.25f, -0.0009765625f * 0.25f, 0.0f};
  NetFieldGhostState st = net_field_quantize(&c, p, v, 42);
  EXPECT_EQ(st.qx, 1);   // 0.5 rounds up
  EXPECT_EQ(st.qy, 0);
  EXPECT_EQ(st.qz, 12);
  EXPECT_EQ(st.vx, 512);
  EXPECT_EQ(st.vy, -1);  // -0.5 rounds away from zero
  EXPECT_EQ(st.tick, 42u);
}

TEST(NetField, ALaneSpillsIntoArenasTwiceAsLargeAndRunsOutOnceWithOneErrorLine) {
  FieldFixture fx;
  NetField* f = fx.make();
  NetTestLog log;
  const u64 M = 1ull << 20;
  // A request above the largest spill (2 GiB) fails: one error line for the life of the field.
  EXPECT_EQ(net_field_lane_alloc(f, 0, 3072 * M), nullptr);
  EXPECT_EQ(net_field_lane_alloc(f, 0, 3072 * M), nullptr);
  EXPECT_EQ(f->arena_exhausted, 1u);
  EXPECT_TRUE(log.has("netcode field: a lane's 16777216 of chain updates this generation ran out; updates are skipped"));
  // A generation's updates past the first arena's 16 MiB go on in spills of 32 and 64 MiB, and
  // what was written before stays.
  u8* first = (u8*)net_field_lane_alloc(f, 0, 1000);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ((uintptr_t)first % 16, 0u);
  memset(first, 7, 1000);
  std::vector<u8*> big;
  for (u32 i = 0; i < 3; ++i) {
    u8* p = (u8*)net_field_lane_alloc(f, 0, 16 * M);
    ASSERT_NE(p, nullptr) << i;
    EXPECT_EQ((uintptr_t)p % 16, 0u);
    p[0] = p[16 * M - 1] = (u8)(i + 1);
    big.push_back(p);
  }
  const NetFieldLaneArenas* la = &f->arenas[f->generation];  // lane 0
  ASSERT_EQ(la->count, 3u);
  EXPECT_EQ(arena_size_reserved(la->arenas[1]), 32 * M);
  EXPECT_EQ(arena_size_reserved(la->arenas[2]), 64 * M);
  EXPECT_EQ(first[0], 7);
  EXPECT_EQ(first[999], 7);
  for (u32 i = 0; i < 3; ++i) {
    EXPECT_EQ(big[i][0], i + 1);
    EXPECT_EQ(big[i][16 * M - 1], i + 1);
  }
  // When the generation comes round again its arenas are reset together and kept: the same
  // updates take the same places, without new spills.
  u32 g = f->generation;
  net_field_prep(fx.server, f->generation_length);
  EXPECT_NE(f->generation, g);
  net_field_prep(fx.server, f->generation_length * f->generation_count + g * f->generation_length);
  ASSERT_EQ(f->generation, g);
  EXPECT_EQ(net_field_lane_alloc(f, 0, 1000), first);
  for (u32 i = 0; i < 3; ++i) EXPECT_EQ(net_field_lane_alloc(f, 0, 16 * M), big[i]) << i;
  EXPECT_EQ(la->count, 3u);
  EXPECT_EQ(log.lines.size(), 1u);
}

namespace {

std::vector<u32> due(const NetField* f) { return std::vector<u32>(f->due, f->due + f->due_count); }

}  // namespace

TEST(NetField, DueChainsSpreadOverThePeriodAndCatchUpSkippedTicks) {
  FieldFixture fx;
  NetField* f = fx.make();
  net_field_prep(fx.server, 100);  // the first prep: its own tick only; -100 mod 60 = 20
  EXPECT_EQ(due(f), (std::vector<u32>{20, 80, 140, 200}));
  net_field_prep(fx.server, 104);  // three skipped ticks: 104, 103, 102, 101
  EXPECT_EQ(due(f), (std::vector<u32>{16, 76, 136, 196, 256, 17, 77, 137, 197, 18, 78, 138, 198, 19, 79, 139, 199}));
  net_field_prep(fx.server, 104);  // nothing elapsed
  EXPECT_EQ(f->due_count, 0u);
  net_field_prep(fx.server, 2000);  // never more than one period: every chain once
  std::vector<u32> all = due(f);
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 257u);
  for (u32 r = 0; r < 257; ++r) EXPECT_EQ(all[r], r);
  // Ticks step back from 1 over 0 to 0xFFFFFFFF.
  f->last_prep_tick = 0xFFFFFFFEu;
  net_field_prep(fx.server, 1);
  std::vector<u32> wrap = due(f);
  u32 r_ffff = (60 - 0xFFFFFFFFu % 60) % 60;
  EXPECT_EQ(wrap[0], 59u);
  bool saw = false;
  for (u32 r : wrap) saw |= r == r_ffff;
  EXPECT_TRUE(saw);
  EXPECT_EQ(wrap.size(), 8u);  // ticks 1 and 0xFFFFFFFF, four chains each
}

TEST(NetField, RestingGhostsKeepTheirStateAndMovingOnesRefreshWithinTheBoundOrAfter3600Ticks) {
  NetFieldCoder c = {{0, 0, 0}, 0.25f, 9, 60, 0.25f};
  f32 p[3] = {10.0f, 2.0f, 30.0f}, rest[3] = {0, 0, 0};
  NetFieldGhostState s = net_field_quantize(&c, p, rest, 5);
  EXPECT_EQ(net_field_coder_refresh(&c, &s, p, rest, 5 + 1000000, 0), 0);  // at rest for ever
  f32 nudged[3] = {10.1f, 2.0f, 30.0f};
  EXPECT_EQ(net_field_coder_refresh(&c, &s, nudged, rest, 20, 0), 0);  // same quantised position
  f32 moved[3] = {10.2f, 2.0f, 30.0f};
  EXPECT_EQ(net_field_coder_refresh(&c, &s, moved, rest, 20, 0), 1);  // left its step
  EXPECT_EQ(s.tick, 20u);
  // Moving at 1/8 unit per tick along x, exactly as predicted.
  f32 v[3] = {0.125f, 0, 0};
  f32 start[3] = {0.0f, 0.0f, 0.0f};
  NetFieldGhostState m = net_field_quantize(&c, start, v, 100);
  for (u32 n : {10u, 1000u, 3599u}) {
    f32 at[3] = {0.125f * (f32)n, 0, 0};
    EXPECT_EQ(net_field_coder_refresh(&c, &m, at, v, 100 + n, 0), 0) << n;
  }
  f32 at[3] = {0.125f * 3600, 0, 0};
  EXPECT_EQ(net_field_coder_refresh(&c, &m, at, v, 100 + 3600, 0), 1);  // refreshed by 3600 ticks
  // Off the predicted track by more than the error: refreshed at once.
  NetFieldGhostState m2 = net_field_quantize(&c, start, v, 100);
  f32 off[3] = {1.25f + 0.6f, 0, 0};
  EXPECT_EQ(net_field_coder_refresh(&c, &m2, off, v, 110, 0), 1);
  EXPECT_EQ(net_field_coder_refresh(&c, &m2, off, v, 110, 1), 1);  // forced
}

TEST(NetField, VelocityFromTheOtherSnapshotIsZeroAboveOneUnitPerTickOrForANewGhost) {
  FieldFixture fx;
  NetField* f = fx.make();
  NetcodeServer* s = fx.server;
  u32 slot = 3;
  s->slots[slot].generation = 8;
  f->prep_count = 1;  // parity 1 now, snapshot 0 is the other
  f->snapshot_tick[0] = 10;
  f->snapshot_slots[0] = 5;
  f->positions[0][3 * slot] = 4.0f;
  s->positions[3 * slot] = 5.0f;
  f32 v[3];
  net_field_velocity(s, f, slot, 12, v);
  EXPECT_FLOAT_EQ(v[0], 0.5f);
  s->positions[3 * slot] = 7.0f;  // 1.5 units per tick
  net_field_velocity(s, f, slot, 12, v);
  EXPECT_EQ(v[0], 0.0f);
  s->positions[3 * slot] = 5.0f;
  s->slots[slot].generation = 11;  // spawned after the snapshot
  net_field_velocity(s, f, slot, 12, v);
  EXPECT_EQ(v[0], 0.0f);
}

TEST(NetField, FarChainsPushAnUpdateEveryPeriodWithTheirGhosts) {
  FieldFixture fx;
  fx.desc.max_ghosts = 256;
  fx.desc.field.counts[NET_FIELD_FAR_PERIOD] = 4;
  fx.desc.field.counts[NET_FIELD_TILE_PERIOD] = 2;
  NetField* f = fx.make();
  NetcodeServer* s = fx.server;
  u64 body = ecs_component_register(fx.world, 20, 4, "FBody");
  u64 e = ecs_entity_new(fx.world);
  NetGhost g{0, 0, 0, 0};
  ecs_set(fx.world, e, s->ghost_id, &g);
  f32 p[5] = {100.0f, 1.0f, 200.0f, 0, 0};
  ecs_set(fx.world, e, body, p);
  for (u32 tick = 1; tick <= 12; ++tick) {
    netcode_server_gather(s, tick);
    netcode_server_run_phases(s, 0, 1, nullptr);
    ecs_tick_advance(fx.world);
  }
  // Chain 0 (slot 1) is due at ticks 4, 8, 12; chain 1 (no ghosts) at 3, 7, 11.
  NetFieldChain* c0 = &f->chains[0];
  ASSERT_EQ(c0->update_count, 3u);
  EXPECT_EQ(f->far_masks[0], 2ull);
  EXPECT_EQ(c0->ring[0].tick, 4u);
  EXPECT_EQ(c0->ring[0].base_tick, 0u);
  EXPECT_EQ(c0->ring[1].base_tick, 4u);
  EXPECT_GT(c0->ring[0].delta_bits, 64u);  // the new ghost in full
  EXPECT_EQ(c0->ring[1].delta_bits, 5u);   // unchanged: nothing moved
  EXPECT_EQ(c0->ring[2].running_delta_bits, (u64)c0->ring[0].delta_bits + 10u);
  EXPECT_EQ(f->far_states[1].qx, 400);
  EXPECT_EQ(f->far_states[1].qz, 800);
  NetFieldChain* c1 = &f->chains[1];
  ASSERT_EQ(c1->update_count, 3u);
  EXPECT_EQ(c1->ring[0].keyframe_bits, 64u);  // mask 0
  EXPECT_EQ(c1->ring[0].tick, 3u);
}

TEST(NetField, MidTileChainsHoldTheGhostsOfTheirTileWidenedByOneUnit) {
  FieldFixture fx;
  fx.desc.max_ghosts = 256;
  fx.desc.field.counts[NET_FIELD_FAR_PERIOD] = 4;
  fx.desc.field.counts[NET_FIELD_TILE_PERIOD] = 1;  // every tile every tick
  NetField* f = fx.make();
  NetcodeServer* s = fx.server;
  u64 body = ecs_component_register(fx.world, 20, 4, "FBody");
  u32 row = netcode_server_accept(s);
  f32 at[3] = {100.0f, 1.0f, 200.0f};
  netcode_server_set_view(s, row, at, 50.0f);
  // x 100 and 112.5 (within a unit of tile 7, which starts at 112) and 113 (just outside tile 6).
  for (f32 x : {100.0f, 112.5f, 113.0f}) {
    u64 e = ecs_entity_new(fx.world);
    NetGhost g{0, 0, 0, 0};
    ecs_set(fx.world, e, s->ghost_id, &g);
    f32 p[5] = {x, 1.0f, 200.0f, 0, 0};
    ecs_set(fx.world, e, body, p);
  }
  for (u32 tick = 1; tick <= 3; ++tick) {
    netcode_server_gather(s, tick);
    netcode_server_run_phases(s, 0, 1, nullptr);
    ecs_tick_advance(fx.world);
  }
  ASSERT_TRUE(s->grid_used);
  NetFieldChain* t6 = &f->chains[f->far_chains + 6 * f->tiles_z + 12];
  NetFieldChain* t7 = &f->chains[f->far_chains + 7 * f->tiles_z + 12];
  ASSERT_GT(t6->update_count, 1u);
  ASSERT_EQ(t6->member_count, 2u);
  EXPECT_EQ(t6->member_slots[0], 1u);
  EXPECT_EQ(t6->member_slots[1], 2u);
  EXPECT_EQ(t6->member_states[0].qx, 3200);
  ASSERT_EQ(t7->member_count, 2u);
  EXPECT_EQ(t7->member_slots[0], 2u);
  EXPECT_EQ(t7->member_slots[1], 3u);
  // Nothing moved: the later deltas are three empty counts.
  NetFieldUpdate* last = &t6->ring[(t6->update_count - 1) % t6->capacity];
  EXPECT_EQ(last->delta_bits, 6u);
  EXPECT_GT(last->keyframe_bits, 40u);
}

// The tick's ghost list names the slots given since the last prep and the ghosts removed that
// tick with their ages; a freed slot is not given again until the reuse ticks have passed, so
// that every client has seen its removal before a new incarnation takes it.
TEST(NetField, GhostListsNameBirthsAndRemovalsAndFreedSlotsWaitTheReuseTicks) {
  FieldFixture fx;
  fx.desc.max_ghosts = 64;
  fx.desc.field.counts[NET_FIELD_REUSE_TICKS] = 10;
  NetField* f = fx.make();
  NetcodeServer* s = fx.server;
  u64 body = ecs_component_register(fx.world, 20, 4, "FBody");
  auto spawn = [&](f32 x) {
    u64 e = ecs_entity_new(fx.world);
    NetGhost g{0, 0, 0, 0};
    ecs_set(fx.world, e, s->ghost_id, &g);
    f32 p[5] = {x, 1.0f, 200.0f, 0, 0};
    ecs_set(fx.world, e, body, p);
    return e;
  };
  auto run = [&](u32 tick) {
    netcode_server_gather(s, tick);
    netcode_server_run_phases(s, 0, 1, nullptr);
    ecs_tick_advance(fx.world);
  };
  u64 a = spawn(100.0f);
  spawn(150.0f);
  run(1);
  const NetFieldGhostList* l1 = &f->ghost_lists[1];
  ASSERT_EQ(l1->tick, 1u);
  // Two births (count 2, slot 1 first) and no removals.
  BitReader r;
  bit_reader_init(&r, l1->bytes, (l1->bits + 7) / 8);
  EXPECT_EQ(net_v1_read(&r), 2u);
  EXPECT_EQ(net_v1_read(&r), 1u);
  run(2);
  EXPECT_EQ(f->ghost_lists[2].tick, 0u);  // nothing born or removed
  for (u32 t = 3; t <= 5; ++t) run(t);
  ecs_entity_destroy(fx.world, a);
  run(6);
  const NetFieldGhostList* l6 = &f->ghost_lists[6];
  ASSERT_EQ(l6->tick, 6u);
  // No births, one removal: slot 1 (gap 1) aged 5 ticks.
  bit_reader_init(&r, l6->bytes, (l6->bits + 7) / 8);
  EXPECT_EQ(net_v1_read(&r), 0u);
  EXPECT_EQ(net_v1_read(&r), 1u);
  EXPECT_EQ(net_v1_read(&r), 1u);
  EXPECT_EQ(net_v1_read(&r), 5u);
  EXPECT_EQ(f->freed_at[1], 6u);
  // Within the reuse ticks a new ghost takes a never-used slot; afterwards the freed one.
  u64 b = spawn(300.0f);
  run(7);
  EXPECT_EQ(((const NetGhost*)ecs_get(fx.world, b, s->ghost_id))->index, 3u);
  for (u32 t = 8; t <= 16; ++t) run(t);
  u64 c = spawn(400.0f);
  run(17);
  EXPECT_EQ(((const NetGhost*)ecs_get(fx.world, c, s->ghost_id))->index, 1u);
}

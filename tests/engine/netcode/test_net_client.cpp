// The netcode client: intake order and its drops, fragments and blocks, reading and decoding of
// snapshots on the lanes, the mirror's histories, the serial commit and its entities,
// resynchronisation, chunks, display interpolation and the command packet.
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <functional>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_block.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_server_intake.h"
#include "engine/spatial_grid/grid_test_util.h"
#include "lib/codec/codec_bits.h"
#include "net_test_util.h"

namespace {

// Builds server messages bit by bit, feeds them to a real client and checks its mirror, entities,
// counters and command packets. A test fills a Msg with Rec entries, build encodes them with the
// client's own ghost codecs, and deliver passes the bytes to intake, which queues them until frame
// runs the phases. Delta records borrow their baseline words from the client's history, so an
// earlier frame must have committed that tick. The display and packet tests set time_state by hand
// instead of letting the clock run.
void lerp_ints(const NetEntityMap*, const u32* a, const u32* b, f32 f, const void*, void* out) {
  i32* o = (i32*)out;
  for (u32 i = 0; i < 3; ++i) o[i] = (i32)lroundf((f32)(i32)a[i] + ((f32)(i32)b[i] - (f32)(i32)a[i]) * f);
}
void lerp_float(const NetEntityMap*, const u32* a, const u32* b, f32 f, const void*, void* out) {
  f32 x, y;
  memcpy(&x, a, 4);
  memcpy(&y, b, 4);
  *(f32*)out = x + (y - x) * f;
}
// Together with add_scaled_float this lets an error be kept as a difference and added back at a
// shrinking weight, which the correction test relies on.
void delta_float(const void* a, const void* b, void* out) { *(f32*)out = *(const f32*)a - *(const f32*)b; }
void add_scaled_float(void* v, const void* d, f32 s) { *(f32*)v += *(const f32*)d * s; }

u32 fbits(f32 v) {
  u32 w;
  memcpy(&w, &v, 4);
  return w;
}

// One ghost record of a test message, in a run of its own.
struct Rec {
  u32 ghost = 0;
  u32 page = 0;
  u32 ages[3] = {0, 0, 0};  // ages[0] == 0: a full record
  u32 type = 0, spawn_age = 0, owned = 0;
  std::vector<u32> words;
  // Borrowed pointers into the client's history, one for each nonzero age. They must hold the
  // state the client will pick for that age, or the decoded words differ from those encoded.
  const u32* base[3] = {nullptr, nullptr, nullptr};
  i32 extra_bits = 0;       // stated payload length minus the written one
};

// Covers count consecutive ghost indices starting at first: first 10 and count 2 give ghosts 10
// and 11. The hash goes into the message only when hashed is set.
struct SceneHead {
  u64 id;
  u32 first, count, baseline;
  bool hashed;
  u64 hash;
};

struct Msg {
  u8 kind = NET_MSG_SNAPSHOT;
  u32 tick = 1;
  u8 generation = 0;
  bool feedback = false;
  i32 feedback_value = 0;
  bool resync = false;
  std::vector<SceneHead> scenes;
  // Must be ascending without repeats, because build writes g - previous - 1: {3} is coded as 2,
  // and a repeated index would wrap around to a huge number.
  std::vector<u32> removals;
  // Also ascending, but coded as the plain difference. The age counts back from the message's
  // tick, so {7, 3} in a message of tick 103 means ghost 7 spawned at tick 100.
  std::vector<std::pair<u32, u32>> checked;  // index, spawn age
  std::vector<Rec> records;
};

struct ClientFixture {
  CountingHeap heap;
  EcsWorld* world;
  NetTestTypes types;
  NetcodeClientDesc desc{};
  NetcodeClient* client = nullptr;
  NetComponentDesc *pos, *fl, *body, *extra, *input;
  // The tweak runs after the three types are declared and before the registry is taken, so it can
  // alter the description, change a type or append one. Types are numbered in declaration order:
  // piece 0, card 1, avatar 2, and an appended type is 3.
  explicit ClientFixture(u32 max_ghosts = 1024, std::function<void(NetcodeClientDesc&, NetTestTypes&)> tweak = {}) {
    net_test_enter_lane();
    world = ecs_world_create();
    pos = types.desc("CPos", 0x5001, "iii", 3);
    pos->lerp = lerp_ints;
    fl = types.desc("CFloat", 0x5002, "r", 1);
    fl->lerp = lerp_float;
    fl->delta = delta_float;
    fl->add_scaled = add_scaled_float;
    body = types.desc("CBody", 0x5003, "ii", 2);
    extra = types.desc("CExtra", 0x5004, "i", 1);
    input = types.input("CSteer", 0x5005, "ii", {0, 1});
    types.type("piece", {pos, fl});
    // The mask's bit 1 is the place of extra, the optional component. A card's state therefore
    // starts with a presence word: {0x3, 1, 2, 3} is both components present, body 1 and 2, extra
    // 3.
    types.type("card", {body, extra}, 0x2);
    NetGhostType* avatar = types.type("avatar", {body});
    avatar->input = input;
    desc.world = world;
    desc.alloc = &heap.alloc;
    desc.max_ghosts = max_ghosts;
    if (tweak) tweak(desc, types);
    desc.registry = types.reg();
    client = netcode_client_create(&desc);
  }
  // The client goes first, then the heap must be empty. Whatever a test itself takes from this
  // heap has to be given back before the fixture ends.
  ~ClientFixture() {
    netcode_client_free(client);
    EXPECT_EQ(heap.live, 0);
    ecs_world_destroy(world);
  }
  const NetGhostCodec* codec(u32 t) const { return &client->ghost_types[t]; }

  // Writes the head, scenes, removals, checked removals and then the records, in the order the
  // client reads them. Each record's payload is first encoded into a buffer of its own, because
  // its length in bits has to stand in front of it.
  std::vector<u8> build(const Msg& m) {
    std::vector<u8> out(1 << 20);
    BitWriter w;
    bit_writer_init(&w, out.data(), (u32)out.size());
    bit_writer_write(&w, m.kind, 8);
    bit_writer_write(&w, m.tick, 32);
    bit_writer_write(&w, m.generation, 8);
    bit_writer_write(&w, m.feedback ? 1 : 0, 1);
    if (m.feedback) net_v1_write(&w, net_zz(m.feedback_value));
    bit_writer_write(&w, m.resync ? 1 : 0, 1);
    net_v1_write(&w, (u32)m.scenes.size());
    for (const SceneHead& s : m.scenes) {
      bit_writer_write_u64(&w, s.id, 64);
      net_v1_write(&w, s.first);
      net_v1_write(&w, s.count);
      bit_writer_write(&w, s.baseline, 32);
      bit_writer_write(&w, s.hashed ? 1 : 0, 1);
      if (s.hashed) bit_writer_write_u64(&w, s.hash, 64);
    }
    net_v1_write(&w, (u32)m.removals.size());
    u32 previous = 0;
    for (u32 g : m.removals) {
      net_v1_write(&w, g - previous - 1);
      previous = g;
    }
    net_v1_write(&w, (u32)m.checked.size());
    previous = 0;
    for (auto& [g, age] : m.checked) {
      net_v1_write(&w, g - previous);
      net_v1_write(&w, age);
      previous = g;
    }
    bit_writer_write(&w, (u32)m.records.size(), 16);
    previous = 0;
    for (const Rec& r : m.records) {
      bit_writer_write(&w, r.page, 1);
      for (u32 k = 0; k < 3; ++k) net_v1_write(&w, r.ages[k]);
      net_v1_write(&w, 1);
      // The page bit restarts the index count. Two records of ghost 4 with the bit set are both
      // coded as 3, which is how a test can name one ghost twice without the difference wrapping.
      if (r.page) previous = 0;
      net_v1_write(&w, r.ghost - previous - 1);
      previous = r.ghost;
      std::vector<u8> payload(65536);
      BitWriter p;
      bit_writer_init(&p, payload.data(), (u32)payload.size());
      u32 type = r.type;
      // Only a full record carries type, spawn age and ownership. For a delta these are not sent,
      // yet Rec.type and Rec.owned must still match the ghost, since they choose the codec and the
      // mask set used below.
      if (r.ages[0] == 0) {
        net_v1_write(&p, r.type);
        net_v1_write(&p, r.spawn_age);
        bit_writer_write(&p, r.owned, 1);
      }
      const NetGhostCodec* cd = codec(type < client->ghost_type_count ? type : 0);  // an unknown type codes as 0
      NetGhostBaselines b{};
      b.baseline = r.base[0];
      b.previous = r.base[1];
      b.oldest = r.base[2];
      u32 ticks[3] = {0, 0, 0};
      for (u32 k = 0; k < 3; ++k)
        if (r.base[k]) ticks[k] = net_tick_back(m.tick, r.ages[k]);
      net_ghost_baselines_ticks(&b, m.tick, ticks[0], ticks[1], ticks[2]);
      std::vector<u32> ma(cd->F + 1), pr(cd->F + 1);
      NetGhostScratch scratch{ma.data(), pr.data()};
      net_ghost_encode_delta(cd, net_ghost_mask_set(cd, r.owned != 0), r.words.data(), &b, &p, &scratch);
      u32 bits = bit_writer_bits_written(&p);
      bit_writer_finish(&p);
      net_v1_write(&w, (u32)((i32)bits + r.extra_bits));
      BitReader rd;
      bit_reader_init(&rd, payload.data(), (bits + 7) / 8);
      // The payload starts at an arbitrary bit of the message, so it is copied through a reader in
      // pieces of up to 32 bits rather than as bytes. A payload of 70 bits goes over as 32, 32 and
      // 6.
      for (u32 left = bits; left;) {
        u32 n = left < 32 ? left : 32;
        bit_writer_write(&w, bit_reader_read(&rd, n), n);
        left -= n;
      }
      // Pads the message to the stated length, so a record with extra_bits fails because its
      // payload decodes to fewer bits than stated, not because the message ends early.
      for (i32 x = 0; x < r.extra_bits; ++x) bit_writer_write(&w, 0, 1);
    }
    out.resize(bit_writer_finish(&w));
    return out;
  }
  // Runs intake alone; the mirror and the world stay as they are until frame is called.
  int deliver(const Msg& m) {
    std::vector<u8> b = build(m);
    return netcode_client_on_message(client, b.data(), (u32)b.size());
  }
  // One frame of the phase table on `lanes` lanes.
  void frame(u32 lanes = 1, f32 dt = 0.0f) {
    client->frame_dt = dt;
    // The clock counts microseconds, so a dt of 0.016 adds about 16000. The default dt of 0 leaves
    // time standing still.
    client->now_us += (u64)(dt * 1e6f);
    if (lanes == 1) {
      netcode_client_run_phases(client, 0, 1);
      return;
    }
    grid_run_lanes(lanes, [&](u32 lane) { netcode_client_run_phases(client, lane, lanes); });
    // The calling thread takes up its own test lane again, since the checks and single-lane calls
    // that follow run on it.
    net_test_enter_lane();
  }
  const GhostMirrorEntry& entry(u32 g) const { return client->mirror[g]; }
  // Finds the component by registering it again under its name, which yields the id already in
  // use. The result is null when the entity lacks the component, and some tests cast the const
  // away to write into the entity.
  template <typename T>
  const T* get(u64 e, const NetComponentDesc* d) {
    return (const T*)ecs_get(world, e, ecs_component_register(world, d->size, d->align, d->name));
  }
  const NetClientGhost* ghost(u64 e) { return (const NetClientGhost*)ecs_get(world, e, client->ghost_component); }
};

// Makes a full record whose three integers are x, x + 1 and x + 2. The ghost's spawn tick becomes
// the message's tick less spawn_age.
Rec piece(u32 g, i32 x, f32 f = 0.0f, u32 spawn_age = 0) {
  Rec r;
  r.ghost = g;
  r.type = 0;
  r.spawn_age = spawn_age;
  r.words = {(u32)x, (u32)(x + 1), (u32)(x + 2), fbits(f)};
  return r;
}
// The words are still the complete new state; the encoder works out the difference from base. The
// age is the distance from the message's tick back to the tick base was stored under.
Rec piece_delta(u32 g, i32 x, u32 age, const u32* base) {
  Rec r = piece(g, x);
  r.ages[0] = age;
  r.base[0] = base;
  return r;
}
Msg at(u32 tick, std::vector<Rec> records = {}) {
  Msg m;
  m.tick = tick;
  m.records = std::move(records);
  return m;
}

// ---------------------------------------------------------------------------------------------
// Record and intake

TEST(NetClient, CreationDefaultsAndClamps) {
  ClientFixture a;
  EXPECT_EQ(a.client->tick_rate, 60u);
  EXPECT_EQ(a.client->net_interval, 1u);
  EXPECT_EQ(a.client->input_redundancy, 4u);
  EXPECT_EQ(a.client->max_state_words, 4u);
  EXPECT_STREQ(a.client->phases[13].name, "rpc+time+apply list");
  EXPECT_EQ(a.client->phases[4].gate, &a.client->decode_gates[1]);
  // Asks for 40 ticks of input redundancy to show the clamp to 32; the first fixture shows the
  // default of 4.
  ClientFixture b(16, [](NetcodeClientDesc& d, NetTestTypes&) { d.input_redundancy = 40; });
  EXPECT_EQ(b.client->input_redundancy, 32u);
  // With nothing waiting every gate is closed and the frame still runs.
  b.frame(1, 0.016f);
  for (u32 g : b.client->decode_gates) EXPECT_EQ(g, 0u);
  EXPECT_EQ(b.client->pass, 5u);
}

TEST(NetClient, SnapshotsQueueInTickOrderWithTheirDrops) {
  ClientFixture fx;
  for (u32 t : {7u, 5u, 6u}) fx.deliver(at(t));
  ASSERT_EQ(fx.client->snapshot_count, 3u);
  for (u32 i = 0; i < 3; ++i) EXPECT_EQ(fx.client->snapshot_queue[i].tick, 5 + i);
  fx.deliver(at(6));
  EXPECT_EQ(fx.client->counters[NET_CLIENT_DUPLICATE], 1u);
  // A 5-byte snapshot is not even counted; tick 0 and another generation are.
  u8 five[5] = {1, 9, 0, 0, 0};
  // Kind, tick and generation fill six bytes, so five cannot hold the head. The call still returns
  // 1, and the received count stays at 4: three queued snapshots and the duplicate.
  EXPECT_EQ(netcode_client_on_message(fx.client, five, 5), 1);
  EXPECT_EQ(fx.client->counters[NET_CLIENT_RECEIVED], 4u);
  fx.deliver(at(0));
  Msg other = at(9);
  other.generation = 1;
  fx.deliver(other);
  EXPECT_EQ(fx.client->counters[NET_CLIENT_OTHER_GENERATION], 2u);
  fx.frame();
  EXPECT_EQ(fx.client->ack_tick, 7u);
  EXPECT_EQ(fx.client->counters[NET_CLIENT_APPLIED], 3u);
  // Bit 0 stands for the tick just before ack_tick and bit 1 for the one before that, so 7 with
  // both bits set acknowledges 7, 6 and 5.
  EXPECT_EQ(fx.client->ack_mask[0], 3u);  // ticks 6 and 5
  fx.deliver(at(7));
  EXPECT_EQ(fx.client->counters[NET_CLIENT_STALE], 1u);
}

TEST(NetClient, TheSeventeenthSnapshotEvictsTheOldestAndTicksWrap) {
  ClientFixture fx;
  // Ticks 10 to 25 fill all sixteen places.
  for (u32 t = 10; t < 26; ++t) fx.deliver(at(t));
  fx.deliver(at(5));  // older than all of them
  EXPECT_EQ(fx.client->snapshot_queue[0].tick, 10u);
  fx.deliver(at(30));
  // Tick 5 was turned away itself, being older than everything queued, and tick 30 pushed out tick
  // 10. Both count as overflow.
  EXPECT_EQ(fx.client->counters[NET_CLIENT_OVERFLOWED], 2u);
  EXPECT_EQ(fx.client->snapshot_count, 16u);
  EXPECT_EQ(fx.client->snapshot_queue[0].tick, 11u);
  EXPECT_EQ(fx.client->snapshot_queue[15].tick, 30u);
  for (u32 i = 0; i < 4; ++i) fx.frame();
  EXPECT_EQ(fx.client->snapshot_count, 0u);
  EXPECT_EQ(fx.client->ack_tick, 30u);

  ClientFixture wrap;
  // The largest tick is followed by tick 1, because 0 is not a valid tick. The comparison must go
  // by wrapped distance: as plain numbers 1 would look far older than the acknowledged tick and be
  // dropped as stale.
  wrap.client->ack_tick = 4294967295u;
  wrap.deliver(at(4294967295u));
  EXPECT_EQ(wrap.client->counters[NET_CLIENT_STALE], 1u);
  wrap.deliver(at(1));
  EXPECT_EQ(wrap.client->snapshot_count, 1u);
}

TEST(NetClient, FragmentsCompleteInEveryOrderAndRefuseRepeatsAndOlderSequences) {
  ClientFixture fx;
  std::vector<u8> whole = fx.build(at(40, {piece(1, 5)}));
  whole.resize(whole.size() + 200, 0);  // room for three parts
  // A third of the size, rounded up, plus the fragment header. A message of 301 bytes gives (301 +
  // 2) / 3 = 101, so its parts carry 101, 101 and 99 bytes.
  u32 room = (u32)(whole.size() + 2) / 3 + NET_FRAGMENT_HEADER;
  ASSERT_EQ(net_fragment_count((u32)whole.size(), room), 3u);
  std::vector<std::vector<u8>> parts(3);
  for (u32 i = 0; i < 3; ++i) {
    parts[i].resize(room);
    parts[i].resize(net_fragment_write(parts[i].data(), whole.data(), (u32)whole.size(), room, 0, i, 3));
  }
  u32 order[3] = {0, 1, 2};
  u16 sequence = 1;
  // The order starts sorted, so next_permutation goes through all six arrangements before it
  // returns false.
  do {
    u32 before = fx.client->snapshot_count;
    for (u32 i = 0; i < 3; ++i) {
      std::vector<u8> p = parts[order[i]];
      // The sequence sits in bytes 1 and 2, low byte first. Each arrangement gets a new one, so
      // its parts start a new message instead of repeating parts of the last.
      p[1] = (u8)sequence;
      p[2] = (u8)(sequence >> 8);
      // Every arrangement rebuilds the same snapshot of tick 40, which would be refused as a
      // duplicate if the previous one were still queued. Emptying the queue before each part
      // leaves exactly the snapshot completed by the last part.
      fx.client->snapshot_count = 0;
      EXPECT_EQ(netcode_client_on_message(fx.client, p.data(), (u32)p.size()), 1);
      if (i == 0) {  // the same part again is refused
        EXPECT_EQ(netcode_client_on_message(fx.client, p.data(), (u32)p.size()), 1);
        EXPECT_EQ(fx.client->fragments.mask, 1u << order[0]);
      }
    }
    (void)before;
    EXPECT_EQ(fx.client->snapshot_count, 1u) << order[0] << order[1] << order[2];
    sequence++;
  } while (std::next_permutation(order, order + 3));
  // A part of an older sequence than the one in progress is refused.
  std::vector<u8> p = parts[0];
  // Sequence 50 is newer than the six used above, so it starts a new message with part 0. Part 1
  // of sequence 49 then comes too late and must leave both the sequence and the mask alone.
  p[1] = 50;
  p[2] = 0;
  netcode_client_on_message(fx.client, p.data(), (u32)p.size());
  p = parts[1];
  p[1] = 49;
  netcode_client_on_message(fx.client, p.data(), (u32)p.size());
  EXPECT_EQ(fx.client->fragments.sequence, 50u);
  EXPECT_EQ(fx.client->fragments.mask, 1u);
}

TEST(NetClient, TheFifthWaitingBlockIsDroppedWithItsErrorLine) {
  ClientFixture fx;
  NetTestLog log;
  for (u32 i = 0; i < 5; ++i) {
    Msg m = at(20 + i, {piece(1 + i, 3)});
    m.kind = NET_MSG_BLOCK;
    fx.deliver(m);
  }
  EXPECT_TRUE(log.has("netcode: a block past the 4 in flight; dropped"));
  EXPECT_EQ(fx.client->block_count, 4u);
  fx.frame();
  // The count includes the fifth block, which was dropped, while ghost 5 is absent from the
  // mirror.
  EXPECT_EQ(fx.client->blocks_received, 5u);
  for (u32 g = 1; g <= 4; ++g) EXPECT_TRUE(fx.entry(g).in_use) << g;
  EXPECT_FALSE(fx.entry(5).in_use);
  // Blocks commit their ghosts but acknowledge nothing.
  EXPECT_EQ(fx.client->ack_tick, 0u);
  EXPECT_EQ(fx.client->counters[NET_CLIENT_APPLIED], 0u);
}

// ---------------------------------------------------------------------------------------------
// Reading, decoding and commit

TEST(NetClient, SpawnsUpdatesAndRemovalsReachTheWorld) {
  ClientFixture fx;
  Msg m = at(100, {piece(3, 10, 1.5f, 2)});
  Rec card;
  card.ghost = 7;
  card.type = 1;
  card.words = {0x3, 1, 2, 3};  // presence: body and extra
  m.records.push_back(card);
  fx.deliver(m);
  fx.frame();
  const GhostMirrorEntry& e = fx.entry(3);
  ASSERT_TRUE(e.in_use);
  EXPECT_EQ(e.spawn_tick, 98u);
  const NetClientGhost* v = fx.ghost(e.entity);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->index, 3u);
  EXPECT_EQ(v->spawn_tick, 98u);
  EXPECT_EQ(fx.get<i32>(e.entity, fx.pos)[0], 10);
  EXPECT_EQ(fx.entry(7).component_mask, 3u);
  EXPECT_EQ(fx.get<i32>(fx.entry(7).entity, fx.extra)[0], 3);

  // A delta against tick 100; the card loses its optional component.
  const u32* base = net_client_history_at(fx.client, &e, 100);
  ASSERT_TRUE(base);
  Msg d = at(101, {piece_delta(3, 20, 1, base)});
  Rec less;
  less.ghost = 7;
  less.type = 1;
  less.ages[0] = 1;
  less.base[0] = net_client_history_at(fx.client, &fx.entry(7), 100);
  // The state keeps its four words even when a component is absent: the presence word drops to 0x1
  // and the place of extra is written as 0.
  less.words = {0x1, 5, 6, 0};
  d.records.push_back(less);
  fx.deliver(d);
  fx.frame();
  EXPECT_EQ(fx.entry(3).history_count, 2u);
  EXPECT_EQ(fx.entry(7).component_mask, 1u);
  EXPECT_FALSE(fx.get<i32>(fx.entry(7).entity, fx.extra));
  EXPECT_EQ(fx.client->commits, 3u);  // two spawns and one changed component set
  // The piece kept its component set, so its new values were stored straight into the entity
  // without passing through the serial commit.
  EXPECT_EQ(fx.client->direct_stores, 1u);

  // Removal by index and checked removal by spawn age.
  u64 dead = fx.entry(3).entity, card_entity = fx.entry(7).entity;
  Msg r = at(102);
  r.removals = {3};
  // In a message of tick 102 an age of 5 means spawn tick 97, but the card spawned at 100. The
  // removal is meant for some other ghost under that index and is ignored.
  r.checked = {{7, 5}};  // the wrong incarnation: kept
  fx.deliver(r);
  fx.frame();
  EXPECT_FALSE(ecs_is_alive(fx.world, dead));
  EXPECT_TRUE(fx.entry(7).in_use);
  Msg r2 = at(103);
  // 103 - 3 = 100 matches the card's spawn tick, so this time it is removed.
  r2.checked = {{7, 3}};
  fx.deliver(r2);
  fx.frame();
  EXPECT_FALSE(fx.entry(7).in_use);
  EXPECT_FALSE(ecs_is_alive(fx.world, card_entity));
}

// Each case ends in one resynchronisation with its WARN line, generation + 1 and an empty mirror.
TEST(NetClient, MalformedMessagesResynchronise) {
  struct Case {
    const char* name;
    std::function<Msg(ClientFixture&)> make;
    const char* line;
  };
  std::vector<Case> cases = {
      {"resync bit", [](ClientFixture&) { Msg m = at(60); m.resync = true; return m; },
       "netcode: the server asked for a resync at snapshot 60; resynchronizing every ghost"},
      {"same ghost in two pages", [](ClientFixture&) {
         Msg m = at(60, {piece(4, 1), piece(4, 2)});
         // Both records restart the index count, so the message is well formed as bits and fails
         // only because ghost 4 comes up twice.
         m.records[0].page = m.records[1].page = 1;
         return m;
       }, "netcode: snapshot 60 failed to decode"},
      {"older incarnation", [](ClientFixture&) { return at(60, {piece(1, 1, 0.0f, 20)}); },
       "snapshot 60 failed"},
      {"missing baseline, no page bit", [](ClientFixture& fx) {
         // An age of 3 names tick 57, which the client does not hold. Without the page bit it may
         // not fall back to the state of tick 50.
         return at(60, {piece_delta(1, 4, 3, net_client_history_at(fx.client, &fx.entry(1), 50))});
       }, "snapshot 60 failed"},
      {"payload one bit short", [](ClientFixture&) {
         Msg m = at(60, {piece(2, 1)});
         m.records[0].extra_bits = 1;
         return m;
       }, "snapshot 60 failed"},
      {"delta for a ghost not in use", [](ClientFixture& fx) {
         // The baseline tick 60 - 10 = 50 exists for ghost 1, whose words are borrowed for the
         // encoding, but ghost 9 has no mirror entry to apply a delta to.
         return at(60, {piece_delta(9, 4, 10, net_client_history_at(fx.client, &fx.entry(1), 50))});
       }, "snapshot 60 failed"},
      {"unknown type", [](ClientFixture&) { Rec r = piece(2, 1); r.type = 3; return at(60, {r}); },
       "snapshot 60 failed"},
      {"index past max_ghosts", [](ClientFixture&) { return at(60, {piece(65, 1)}); }, "snapshot 60 failed"},
      {"truncated", [](ClientFixture&) { return at(60); }, "snapshot 60 failed"},
  };
  for (const Case& c : cases) {
    ClientFixture fx(64);
    // Ghost 1 spawns at 50 - 5 = 45. The older incarnation case sends the same index with spawn
    // tick 60 - 20 = 40, which a client holding the newer ghost must refuse.
    fx.deliver(at(50, {piece(1, 7, 0.0f, 5)}));
    fx.frame();
    u64 entity = fx.entry(1).entity;
    ASSERT_TRUE(ecs_is_alive(fx.world, entity));
    NetTestLog log;
    std::vector<u8> b = fx.build(c.make(fx));
    // Seven bytes get past intake, which needs the six-byte head, so the failure comes up later,
    // when the phases read the rest of the message.
    if (std::string(c.name) == "truncated") b.resize(7);
    netcode_client_on_message(fx.client, b.data(), (u32)b.size());
    fx.frame();
    EXPECT_TRUE(log.has(c.line)) << c.name;
    u32 warns = 0;
    // Exactly one such line is allowed: a failure found while decoding must not lead to a second
    // resynchronisation in the same frame.
    for (auto& l : log.lines) warns += l.find("resynchronizing every ghost") != std::string::npos;
    EXPECT_EQ(warns, 1u) << c.name;
    EXPECT_EQ(fx.client->generation, 1u) << c.name;
    EXPECT_FALSE(fx.entry(1).in_use) << c.name;
    EXPECT_FALSE(ecs_is_alive(fx.world, entity)) << c.name;
    EXPECT_EQ(fx.client->ack_tick, 0u) << c.name;
    // The old generation is now dropped at intake.
    fx.deliver(at(61));
    EXPECT_EQ(fx.client->snapshot_count, 0u) << c.name;
  }
}

// Records of short and long payloads (some longer than the reader holds at once): the whole
// message reads and spawns every ghost with its values; cut at any byte, the read fails and the
// client resynchronises once.
TEST(NetClient, AMessageCutAtAnyByteFailsItsRead) {
  std::vector<Rec> records;
  for (u32 g = 1; g <= 40; ++g) {
    i32 x = (i32)(g * 7919u) * (g % 3 == 0 ? 50 : 1) * (g % 2 ? 1 : -1);  // within f32 precision (lerp)
    // The indices run 4, 8, 9, 13, 17, 18 and so on, in ascending steps of 4, 4 and 1, so the
    // differences coded between records vary. The last is 121, within the 256 of the fixture.
    records.push_back(piece(g * 3 + g % 3, x, (f32)g * 0.25f));
  }
  ClientFixture fx(256);
  std::vector<u8> whole = fx.build(at(100, records));
  // Starts at 6 because anything shorter is dropped at intake without a resynchronisation.
  // Rebuilding under another tick does not change the size, since the tick has a fixed width of 32
  // bits.
  for (u32 length = 6; length < whole.size(); ++length) {
    std::vector<u8> b = fx.build(at(100 + length, records));
    // Byte 5 is the generation. Each failed read raises the client's by one, so a message left at
    // 0 would be dropped at intake instead of read. The count is a single byte and may wrap, hence
    // the cast in the check.
    b[5] = fx.client->generation;
    b.resize(length);
    u8 before = fx.client->generation;
    NetTestLog log;
    netcode_client_on_message(fx.client, b.data(), (u32)b.size());
    fx.frame();
    ASSERT_EQ(fx.client->generation, (u8)(before + 1)) << length << " of " << whole.size() << " bytes";
    ASSERT_FALSE(fx.entry(records[0].ghost).in_use) << length;
  }
  whole = fx.build(at(1000, records));
  whole[5] = fx.client->generation;
  u8 before = fx.client->generation;
  netcode_client_on_message(fx.client, whole.data(), (u32)whole.size());
  fx.frame();
  EXPECT_EQ(fx.client->generation, before);
  for (const Rec& r : records) {
    ASSERT_TRUE(fx.entry(r.ghost).in_use) << r.ghost;
    const i32* p = fx.get<i32>(fx.entry(r.ghost).entity, fx.pos);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], (i32)r.words[0]) << r.ghost;
    EXPECT_EQ(p[2], (i32)r.words[2]) << r.ghost;
  }
}

TEST(NetClient, UnknownScenesAreSkippedAndBaselinesFollowThePageBit) {
  ClientFixture fx;
  Msg s = at(30, {piece(1, 1)});
  // No scene 77 was added to this client. The whole snapshot is passed over: its ghost does not
  // spawn, nothing is acknowledged, and neither a log line nor a resynchronisation follows.
  s.scenes.push_back(SceneHead{77, 1, 1, 30, false, 0});
  NetTestLog log;
  fx.deliver(s);
  fx.frame();
  EXPECT_FALSE(fx.entry(1).in_use);
  EXPECT_EQ(fx.client->ack_tick, 0u);
  EXPECT_EQ(fx.client->generation, 0u);
  EXPECT_TRUE(log.lines.empty());

  fx.deliver(at(40, {piece(1, 1)}));
  fx.frame();
  // Tick 42 names the missing tick 41: with the page bit the state of 40 serves.
  const u32* base = net_client_history_at(fx.client, &fx.entry(1), 40);
  Msg d = at(42, {piece_delta(1, 9, 1, base)});
  // The record is encoded against the words of tick 40, so falling back from 41 to 40 gives the
  // right values. Cleared, this bit would turn the message into the missing baseline case above.
  d.records[0].page = 1;
  fx.deliver(d);
  fx.frame();
  EXPECT_EQ(fx.client->generation, 0u);
  EXPECT_EQ(fx.get<i32>(fx.entry(1).entity, fx.pos)[0], 1);  // the display has not reached 42 yet
  EXPECT_EQ(fx.entry(1).history_ticks[fx.entry(1).history_head], 42u);
}

TEST(NetClient, FullRecordsReplaceOlderIncarnationsAndAgesWrap) {
  ClientFixture fx;
  fx.deliver(at(50, {piece(2, 1, 0.0f, 10)}));
  fx.frame();
  u64 first = fx.entry(2).entity;
  fx.deliver(at(51, {piece(2, 5, 0.0f, 11)}));  // same spawn tick 40: an ordinary full update
  fx.frame();
  EXPECT_EQ(fx.entry(2).entity, first);
  fx.deliver(at(52, {piece(2, 9, 0.0f, 2)}));  // spawned at 50: a newer incarnation
  fx.frame();
  EXPECT_EQ(fx.client->generation, 0u);
  EXPECT_FALSE(ecs_is_alive(fx.world, first));
  EXPECT_EQ(fx.entry(2).spawn_tick, 50u);
  // The new incarnation starts an empty history; states of the old ghost must not serve as
  // baselines for it.
  EXPECT_EQ(fx.entry(2).history_count, 1u);

  ClientFixture wrap;
  wrap.deliver(at(2, {piece(1, 3, 0.0f, 2)}));
  wrap.frame();
  // Plain subtraction, 2 - 2, would give 0, which is not a tick, so the step back passes over it
  // to the largest value.
  EXPECT_EQ(wrap.entry(1).spawn_tick, 4294967295u);
}

TEST(NetClient, ThreeHundredRecordsOnEightLanesDecodeOnceAndCommitInOrder) {
  for (u32 lanes : {1u, 2u, 8u}) {
    ClientFixture fx;
    std::vector<Rec> spawn;
    for (u32 g = 1; g <= 300; ++g) spawn.push_back(piece(g, (i32)g));
    fx.deliver(at(10, spawn));
    fx.frame(lanes);
    EXPECT_EQ(fx.client->commits, 300u);
    // Entities were made in record order by the one committing lane.
    for (u32 g = 2; g <= 300; ++g) ASSERT_LT(ecs_id_index(fx.entry(g - 1).entity), ecs_id_index(fx.entry(g).entity));
    // Every tenth record changes the component set's owner: only those reach the commit.
    std::vector<Rec> next;
    for (u32 g = 1; g <= 300; ++g) {
      Rec r = piece_delta(g, (i32)g + 1000, 1, net_client_history_at(fx.client, &fx.entry(g), 10));
      // The spawn age of 1 gives 11 - 1 = 10, the tick these ghosts spawned at, so the entity is
      // kept. The changed ownership is what sends the record to the commit.
      if (g % 10 == 0) r = piece(g, (i32)g + 1000, 0.0f, 1), r.owned = 1;  // same incarnation
      next.push_back(r);
    }
    fx.deliver(at(11, next));
    fx.frame(lanes);
    // 300 spawns and the 30 records with a new owner make 330 commits; the other 270 deltas are
    // stored directly. Neither figure may depend on the number of lanes.
    EXPECT_EQ(fx.client->commits, 330u) << lanes;
    EXPECT_EQ(fx.client->direct_stores, 270u) << lanes;
    for (u32 g = 1; g <= 300; ++g) {
      ASSERT_EQ(fx.entry(g).update_count, 2u) << g;
      ASSERT_EQ(fx.entry(g).owned, g % 10 == 0 ? 1u : 0u);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Mirror

TEST(NetClient, HistoryKeepsTheLast32States) {
  ClientFixture fx;
  fx.deliver(at(100, {piece(1, 0)}));
  fx.frame();
  GhostMirrorEntry* e = &fx.client->mirror[1];
  u32 words[4] = {};
  for (u32 i = 1; i < 40; ++i) {
    words[0] = i;
    // Together with the spawn this makes 40 states at ticks 100 to 178, two apart. The ring has
    // room for 32, so those from i = 8, tick 116, onwards remain and tick 114 is just out of
    // reach.
    net_client_history_store(fx.client, e, 100 + 2 * i, words);
  }
  EXPECT_EQ(e->history_count, 32u);
  EXPECT_EQ(e->update_count, 40u);
  EXPECT_EQ(net_client_history_at(fx.client, e, 100 + 2 * 7), nullptr);  // gone
  EXPECT_EQ(net_client_history_at_or_before(fx.client, e, 100 + 2 * 7), nullptr);
  EXPECT_EQ(net_client_history_at(fx.client, e, 100 + 2 * 20)[0], 20u);
  EXPECT_EQ(net_client_history_at_or_before(fx.client, e, 100 + 2 * 20 + 1)[0], 20u);
  EXPECT_EQ(net_client_history_at(fx.client, e, 100 + 2 * 20 + 1), nullptr);
  // Index 0 names no ghost and 1025 is one past max_ghosts. The next lookup has a valid index but
  // spawn tick 99 instead of 100, so it must not find the present ghost.
  EXPECT_EQ(netcode_client_entity_from_ghost(fx.client, 0, 100), 0u);
  EXPECT_EQ(netcode_client_entity_from_ghost(fx.client, 1025, 100), 0u);
  EXPECT_EQ(netcode_client_entity_from_ghost(fx.client, 1, 99), 0u);
  EXPECT_EQ(netcode_client_entity_from_ghost(fx.client, 1, 100), e->entity);
  u32 index = 0, spawn = 0;
  netcode_client_ghost_from_entity(fx.client, e->entity, &index, &spawn);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(spawn, 100u);
}

TEST(NetClient, SixHundredRowsMakeThreeChunks) {
  ClientFixture fx;
  std::vector<Rec> spawn;
  for (u32 g = 1; g <= 600; ++g) spawn.push_back(piece(g, 1));
  fx.deliver(at(10, spawn));
  fx.frame();
  ASSERT_EQ(fx.client->apply_chunk_count, 3u);
  EXPECT_EQ(fx.client->apply_chunks[0].end_row, 256u);
  EXPECT_EQ(fx.client->apply_chunks[1].first_row, 256u);
  EXPECT_EQ(fx.client->apply_chunks[2].first_row, 512u);
  // 600 rows split into 256, 256 and a last chunk of 88.
  EXPECT_EQ(fx.client->apply_chunks[2].end_row, 600u);
}

TEST(NetClient, OwnedGhostsGetInputRingsThatFollowMoves) {
  ClientFixture fx;
  std::vector<Rec> recs;
  for (u32 g = 1; g <= 3; ++g) {
    Rec r;
    r.ghost = g;
    r.type = 2;
    r.owned = 1;
    r.words = {g, g};
    recs.push_back(r);
  }
  fx.deliver(at(10, recs));
  fx.frame();
  ASSERT_EQ(fx.client->input_ring_count, 3u);
  fx.deliver([] { Msg m = at(11); m.removals = {1}; return m; }());
  fx.frame();
  ASSERT_EQ(fx.client->input_ring_count, 2u);
  for (u32 g = 2; g <= 3; ++g) {
    ASSERT_NE(fx.entry(g).input_ring, 0u);
    // The entry's ring number counts from one, with 0 for none. After ghost 1 and its ring are
    // gone, each remaining entry must still lead to the ring that names it back.
    EXPECT_EQ(fx.client->input_rings[fx.entry(g).input_ring - 1].ghost, g);
    NetInputRing* ring = nullptr;
    EXPECT_TRUE(net_client_input_ring_of(fx.client, fx.ghost(fx.entry(g).entity), fx.entry(g).entity, &ring));
  }
}

TEST(NetClient, ResynchronisationForgetsAcknowledgementsAndEntities) {
  ClientFixture fx;
  fx.deliver(at(10, {piece(1, 1)}));
  fx.deliver(at(11));
  fx.frame();
  EXPECT_EQ(fx.client->ack_tick, 11u);
  EXPECT_EQ(fx.client->ack_mask[0], 1u);
  // Two snapshots are left waiting so that the resynchronisation has a queue to empty.
  fx.deliver(at(14));
  fx.deliver(at(13));
  net_client_resync(fx.client);
  EXPECT_EQ(fx.client->ack_tick, 0u);
  EXPECT_EQ(fx.client->ack_mask[0], 0u);
  EXPECT_EQ(fx.client->snapshot_count, 0u);
  EXPECT_FALSE(fx.entry(1).in_use);
  u8 packet[256];
  fx.client->time_state = NetTimeState{};
  u32 n = netcode_client_write_commands(fx.client, packet, sizeof packet);
  ASSERT_GT(n, 0u);
  BitReader r;
  bit_reader_init(&r, packet, n);
  EXPECT_EQ(bit_reader_read(&r, 8), (u32)NET_MSG_COMMANDS);
  NetCommandHeader h;
  ASSERT_TRUE(net_command_header_read(&r, &h));
  EXPECT_EQ(h.ack_tick, 0u);
}

// ---------------------------------------------------------------------------------------------
// Display

TEST(NetClient, InterpolationBlendsExtrapolatesAndShowsOneStateAlone) {
  ClientFixture fx;
  fx.deliver(at(100, {piece(1, 0)}));
  fx.frame();
  GhostMirrorEntry* e = &fx.client->mirror[1];
  const u32 *from, *to;
  i32 span;
  EXPECT_EQ(net_client_sample_history(fx.client, e, 5000, 0.5f, &from, &to, &span), 0.0f);
  u32 words[4] = {100, 0, 0, 0};
  net_client_history_store(fx.client, e, 102, words);
  // The states are at 100 and 102, so display time 101.5 lies 1.5 of 2 ticks along, a blend of
  // 0.75.
  EXPECT_FLOAT_EQ(net_client_sample_history(fx.client, e, 101, 0.5f, &from, &to, &span), 0.75f);
  EXPECT_EQ(span, 2);
  EXPECT_FLOAT_EQ(net_client_sample_history(fx.client, e, 102, 0.0f, &from, &to, &span), 1.0f);
  EXPECT_EQ(to[0], 100u);
  words[0] = 101;
  net_client_history_store(fx.client, e, 103, words);
  // 30 ticks past the newest with a span of 1: capped at 20 spans.
  EXPECT_FLOAT_EQ(net_client_sample_history(fx.client, e, 133, 0.0f, &from, &to, &span), 21.0f);
  net_client_sample_history(fx.client, e, 90, 0.0f, &from, &to, &span);
  EXPECT_EQ(from, to);
  EXPECT_EQ(from[0], 0u);  // the oldest state

  // The apply phase writes the blend into the entity.
  fx.client->time_state.started = 1;
  fx.client->time_state.interp_tick = 101;
  fx.client->time_state.interp_frac = 0.5f;
  // The frame's phases are not run here, so the chunks are built and the pass number is advanced
  // by hand before apply is called as lane 0 of 1.
  net_apply_chunks_build(fx.client);
  fx.client->pass++;
  net_client_apply(fx.client, 0, 1);
  // At 101.5 the blend between 0 at tick 100 and 100 at tick 102 is 0.75, hence 75.
  EXPECT_EQ(fx.get<i32>(e->entity, fx.pos)[0], 75);
}

TEST(NetClient, ACorrectionFadesToOneHundredthOverTheCorrectionTime) {
  ClientFixture fx(64, [](NetcodeClientDesc& d, NetTestTypes&) { d.correction_time = 0.5f; });
  fx.deliver(at(100, {piece(1, 0, 0.0f)}));
  fx.frame();
  GhostMirrorEntry* e = &fx.client->mirror[1];
  f32* shown = (f32*)fx.get<f32>(e->entity, fx.fl);
  *shown = 1.0f;  // displayed one unit away from the server's 0
  // Must come after the displayed value was changed, since the correction is the difference
  // between what the entity shows and the server's state at that moment.
  net_client_begin_correction(fx.client, 1);
  fx.client->time_state.started = 1;
  fx.client->time_state.interp_tick = 100;
  for (u32 i = 0; i <= 10; ++i) {
    // The first round passes no time and must show the full error. Ten rounds of 0.05 then add up
    // to the correction time of 0.5, where a hundredth is left.
    fx.client->frame_dt = i == 0 ? 0.0f : 0.05f;
    net_client_frame(fx.client);
    // The display time is put back on tick 100 after each net_client_frame, so the server's value
    // stays 0 and whatever the entity shows is the remaining correction.
    fx.client->time_state.interp_tick = 100;
    fx.client->time_state.interp_frac = 0.0f;
    net_client_apply(fx.client, 0, 1);
    if (i == 0) {
      EXPECT_NEAR(*fx.get<f32>(e->entity, fx.fl), 1.0f, 1e-5f);
    }
  }
  EXPECT_NEAR(*fx.get<f32>(e->entity, fx.fl), 0.01f, 1e-4f);
  // The fade goes on past the correction time until the rest is dropped; the entry must then hold
  // no correction and the fading count must return to zero.
  for (u32 i = 0; i < 10 && fx.client->fading_count; ++i) {
    fx.client->frame_dt = 0.05f;
    net_client_frame(fx.client);
  }
  EXPECT_EQ(fx.client->fading_count, 0u);
  EXPECT_EQ(e->correction, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Command packet

struct Read {
  NetCommandHeader h;
  BitReader r;
};
// Leaves the reader right behind the header, so a test can go on with the views and inputs. The
// reader still points into p, which has to outlive the result.
Read read_packet(const u8* p, u32 n) {
  Read out;
  bit_reader_init(&out.r, p, n);
  EXPECT_EQ(bit_reader_read(&out.r, 8), (u32)NET_MSG_COMMANDS);
  EXPECT_TRUE(net_command_header_read(&out.r, &out.h));
  return out;
}

// Stands in for the clock. Until started is set, a command packet carries tick 0 and ends after
// its header.
void start_time(NetcodeClient* c, u32 predicted, f32 frac = 0.0f) {
  c->time_state.started = 1;
  c->time_state.predicted_tick = predicted;
  c->time_state.predicted_frac = frac;
}

TEST(NetClient, CommandPacketHeaderCases) {
  ClientFixture fx;
  u8 p[512];
  u32 n = netcode_client_write_commands(fx.client, p, sizeof p);
  ASSERT_GT(n, 0u);
  Read a = read_packet(p, n);
  EXPECT_EQ(a.h.tick, 0u);
  EXPECT_EQ(a.h.final, 0u);
  EXPECT_EQ(bit_reader_bits_read(&a.r), 8u + 32 + 8 + 4);  // nothing after the header
  start_time(fx.client, 1003);
  fx.client->ack_tick = 1000;
  fx.client->ack_mask[0] = fx.client->ack_mask[1] = ~0ull;
  // The packet's block acknowledgement is 16 bits wide: 65537 - 65536 = 1.
  fx.client->blocks_received = 65537;
  n = netcode_client_write_commands(fx.client, p, sizeof p);
  EXPECT_EQ(netcode_client_write_commands(fx.client, p + 256, 256), 0u);  // the same tick again
  Read b = read_packet(p, n);
  EXPECT_EQ(b.h.tick, 1003u);
  EXPECT_EQ(b.h.final, 1u);
  EXPECT_EQ(b.h.ack_tick, 1000u);
  EXPECT_EQ(b.h.ack_mask[1], ~0ull);
  EXPECT_EQ(b.h.block_ack, 1u);
  // Bit layout: the ack after 8 + 32 + 8 + 1 + 1 bits is cv(6); then 1 and cv(128).
  BitReader r;
  bit_reader_init(&r, p, n);
  bit_reader_skip(&r, 50);
  // The acknowledged tick is sent as its zigzag distance from the packet's tick: 1003 - 1000 = 3,
  // which becomes 6.
  EXPECT_EQ(net_v1_read(&r), 6u);
  EXPECT_EQ(bit_reader_read(&r, 1), 1u);
  // The flag of 1 chose run coding, and a single run of 128 ones covers both mask words.
  EXPECT_EQ(net_v1_read(&r), 128u);
  // Alternating bits go raw.
  start_time(fx.client, 1010);
  // The value changes at every bit, so each run would be one bit long and cost more than the 128
  // raw bits. The flag is then 0 and the mask words follow as they are.
  fx.client->ack_mask[0] = fx.client->ack_mask[1] = 0x5555555555555555ull;
  n = netcode_client_write_commands(fx.client, p, sizeof p);
  bit_reader_init(&r, p, n);
  bit_reader_skip(&r, 50);
  net_v1_read(&r);
  EXPECT_EQ(bit_reader_read(&r, 1), 0u);
  EXPECT_EQ(bit_reader_read_u64(&r, 64), 0x5555555555555555ull);
  // Too small a buffer: the ERROR line and 0.
  NetTestLog log;
  start_time(fx.client, 1020);
  EXPECT_EQ(netcode_client_write_commands(fx.client, p, 4), 0u);
  EXPECT_TRUE(log.has("netcode: the command packet does not fit in 4 bytes (0 owned ghosts)"));
}

TEST(NetClient, CommandPacketInputsAndViewHistoryReachTheServerReader) {
  for (u32 mode : {0u, 1u}) {
    ClientFixture fx(64, [mode](NetcodeClientDesc& d, NetTestTypes& t) {
      d.view_history_mode = mode;
      const_cast<NetGhostType*>(t.type_list[2])->lag_compensated = 1;
    });
    Rec r;
    r.ghost = 5;
    r.type = 2;
    r.owned = 1;
    r.spawn_age = 10;
    r.words = {1, 2};
    // Spawn tick 990 - 10 = 980, which the packet's input entry is checked against below.
    fx.deliver(at(990, {r}));
    fx.frame();
    u64 e = fx.entry(5).entity;
    ASSERT_EQ(fx.client->input_ring_count, 1u);
    u8 p[512];
    u32 n = 0;
    for (u32 k : {1000u, 1002u, 1003u, 1004u}) {  // a gap at 1001
      u32* steer = (u32*)fx.get<u32>(e, fx.input);
      steer[0] = k;
      steer[1] = k == 1002 ? 3 : 0;  // an event at 1002
      start_time(fx.client, k);
      n = netcode_client_write_commands(fx.client, p, sizeof p);
      ASSERT_GT(n, 0u);
      // Writing the packet clears the event in the component, so the next tick does not count it
      // again. The ring's running total still carries it, which is why the state decoded for 1004
      // holds 3 although steer[1] was 0 at that tick.
      EXPECT_EQ(fx.get<u32>(e, fx.input)[1], 0u);  // the event was consumed
    }
    Read rd = read_packet(p, n);
    u32 views = net_v1_read(&rd.r);
    std::vector<u32> ticks;
    u32 previous = rd.h.tick;
    for (u32 i = 0; i < views; ++i) {
      // The view ticks run newest first, each coded as its distance from the one before, starting
      // from the packet's own tick. For 1004, 1003 and 1002 the distances are 0, 1 and 1.
      previous -= net_v1_read(&rd.r);
      ticks.push_back(previous);
      net_v1_read(&rd.r);
      net_v1_read(&rd.r);
      bit_reader_read(&rd.r, 16);
    }
    if (mode == 0) {
      // Mode 0 ends at 1002 although a packet was also written at 1000; mode 1 reaches back over
      // the gap and includes it.
      EXPECT_EQ(ticks, (std::vector<u32>{1004, 1003, 1002}));
    } else {
      EXPECT_EQ(ticks, (std::vector<u32>{1004, 1003, 1002, 1000}));
    }
    EXPECT_EQ(net_v1_read(&rd.r), 1u);
    EXPECT_EQ(net_v1_read(&rd.r), 5u);
    EXPECT_EQ(net_unzz(net_v1_read(&rd.r)), (i32)(1004 - 980));
    u32 bits = net_v1_read(&rd.r);
    // The input section decodes with the server's reader: the event stays in the running total.
    NetInputRing ring;
    net_input_ring_init(&ring, 2, &fx.heap.alloc);
    ASSERT_TRUE(net_input_decode(fx.input, &fx.client->codebook, &fx.client->ghost_types[2], &rd.r, 1004, 0, &ring, bits));
    u32 at_tick = 0;
    const u32* w = net_input_ring_find(&ring, 2, 1004, &at_tick);
    ASSERT_TRUE(w);
    EXPECT_EQ(w[0], 1004u);
    EXPECT_EQ(w[1], 3u);
    // The entries came from the fixture's heap, whose destructor expects nothing to be left in
    // use.
    fx.heap.alloc.free(fx.heap.alloc.ctx, ring.entries);
  }
}

TEST(NetClient, CommandPacketsEqualTheIndependentWriters) {
  ClientFixture fx;
  Rec r;
  r.ghost = 9;
  r.type = 2;
  r.owned = 1;
  r.spawn_age = 3;
  r.words = {1, 2};
  fx.deliver(at(1000, {r}));
  fx.frame();
  u64 e = fx.entry(9).entity;
  u32* steer = (u32*)fx.get<u32>(e, fx.input);
  steer[0] = 77;
  steer[1] = 2;
  start_time(fx.client, 1003);
  // Mixed runs in the first word and a nearly empty second one give all three writers a mask that
  // is neither uniform nor alternating.
  fx.client->ack_mask[0] = 0x00FF00FF00FF00F0ull;
  fx.client->ack_mask[1] = 0x1ull;
  fx.client->blocks_received = 5;
  u8 p[512];
  u32 n = netcode_client_write_commands(fx.client, p, sizeof p);
  ASSERT_GT(n, 0u);
  // The input section as the input codec writes it for the client's ring.
  u8 section[256];
  BitWriter w;
  bit_writer_init(&w, section, sizeof section);
  const NetClientInputRing* ring = &fx.client->input_rings[0];
  // Has to follow the client's write, which is what puts the steer values of tick 1003 into the
  // ring. The 4 is the client's default redundancy.
  ASSERT_TRUE(net_input_encode(fx.input, &fx.client->codebook, &fx.client->ghost_types[2], &ring->ring, 1003, 4, &w));
  u32 bits = bit_writer_bits_written(&w);
  u32 bytes = bit_writer_finish(&w);
  char line[512];
  // One line describes the packet to the reference script: tick, generation, final flag,
  // acknowledged tick, the two mask words, block count, then ghost, spawn tick, bit length and
  // input section. The spawn tick is 1000 - 3 = 997.
  snprintf(line, sizeof line, "1003 0 1 1000 %llx %llx 5 9:997:%u:%s\n", (unsigned long long)fx.client->ack_mask[0],
           (unsigned long long)fx.client->ack_mask[1], bits, net_test_hex(section, bytes).c_str());
  std::string python = net_test_python("net_reference.py", "commands", line);
  EXPECT_EQ(python, net_test_hex(p, n) + "\n");
  // And the server's own writers give the same bytes.
  u8 q[512];
  BitWriter s;
  bit_writer_init(&s, q, sizeof q);
  NetCommandHeader h{};
  h.tick = 1003;
  h.final = 1;
  h.ack_tick = 1000;
  h.ack_mask[0] = fx.client->ack_mask[0];
  h.ack_mask[1] = fx.client->ack_mask[1];
  h.has_block_ack = 1;
  h.block_ack = 5;
  net_command_header_write(&s, &h);
  NetCommandInput in{9, 997, section, bits};
  net_command_inputs_write(&s, &in, 1, 1003);
  EXPECT_EQ(net_test_hex(q, bit_writer_finish(&s)), net_test_hex(p, n));
}

TEST(NetClient, ScenesBindTheirEntitiesAndSurviveResynchronisation) {
  for (bool right_hash : {true, false}) {
    ClientFixture fx;
    u64 pos_id = ecs_component_register(fx.world, 12, 4, "CPos"), fl_id = ecs_component_register(fx.world, 4, 4, "CFloat");
    u64 ents[2];
    // The hash starts from the scene's id, 5, and runs through the entities in the order passed to
    // netcode_client_scene_add; another order would give another hash.
    u64 hash = 5;
    for (u32 k = 0; k < 2; ++k) {
      ents[k] = ecs_entity_new(fx.world);
      NetClientGhost v{0, 0, 0, 0};
      ecs_set(fx.world, ents[k], fx.client->ghost_component, &v);
      u32 state[4] = {10 * k + 1, 10 * k + 2, 10 * k + 3, fbits(0.5f)};
      ecs_set(fx.world, ents[k], pos_id, state);
      ecs_set(fx.world, ents[k], fl_id, &state[3]);
      hash = net_ghost_state_hash(hash, fx.codec(0), state);
    }
    netcode_client_scene_add(fx.client, 5, ents, 2);
    Msg m = at(60);
    // Flipping one bit of the hash is enough to make the scene differ. The right hash binds ghosts
    // 10 and 11 to the two entities, in order.
    m.scenes.push_back(SceneHead{5, 10, 2, 50, true, right_hash ? hash : hash ^ 1});
    NetTestLog log;
    fx.deliver(m);
    fx.frame();
    if (!right_hash) {
      EXPECT_TRUE(log.has("netcode: scene 5 (2 ghosts, baseline tick 50) differs from the server's"));
      EXPECT_EQ(fx.client->generation, 1u);
      EXPECT_FALSE(fx.entry(10).in_use);
      // The mismatch ends in a resynchronisation, but scene entities were made outside the client
      // and must outlive it, unlike the ghosts it spawned.
      EXPECT_TRUE(ecs_is_alive(fx.world, ents[0]));
      continue;
    }
    ASSERT_TRUE(fx.entry(10).in_use);
    EXPECT_EQ(fx.entry(11).entity, ents[1]);
    EXPECT_EQ(fx.ghost(ents[1])->index, 11u);
    EXPECT_EQ(fx.client->ack_tick, 60u);
    // A delta against the scene's baseline tick.
    Msg d = at(61, {piece_delta(11, 40, 11, net_client_history_at(fx.client, &fx.entry(11), 50))});
    fx.deliver(d);
    fx.frame();
    EXPECT_EQ(fx.client->generation, 0u);
    EXPECT_EQ(fx.entry(11).history_count, 3u);
    net_client_resync(fx.client);
    EXPECT_FALSE(fx.entry(11).in_use);
    EXPECT_TRUE(ecs_is_alive(fx.world, ents[1]));
    // The scene stays registered but unbound, its ghosts gone from the mirror while the entities
    // live on.
    EXPECT_EQ(fx.client->scenes[0].bound, 0u);
  }
}

TEST(NetClient, AComponentOnlyInTheNewerStateIsShownFromItAndFractionsRoundDown) {
  ClientFixture fx;
  Rec a;
  a.ghost = 4;
  a.type = 1;
  a.words = {0x1, 10, 20, 0};
  fx.deliver(at(10, {a}));
  fx.frame();
  Rec b = a;
  b.words = {0x3, 30, 40, 99};
  // 12 - 2 = 10 is the spawn tick of the first record, so this is an update of the same ghost that
  // adds extra.
  b.spawn_age = 2;
  fx.deliver(at(12, {b}));
  fx.frame();
  u64 e = fx.entry(4).entity;
  ASSERT_TRUE(fx.get<i32>(e, fx.extra));
  fx.client->time_state.interp_tick = 11;
  fx.client->time_state.interp_frac = 0.9999999f;  // taken as 65535 / 65536
  net_apply_chunks_build(fx.client);
  fx.client->pass++;
  // A 5 is planted so that the 99 found afterwards must have been written by this apply. The older
  // state has no extra to blend from.
  i32* extra = (i32*)fx.get<i32>(e, fx.extra);
  *extra = 5;
  net_client_apply(fx.client, 0, 1);
  EXPECT_EQ(*fx.get<i32>(e, fx.extra), 99);  // from the newer state, no blend
  const u32 *from, *to;
  i32 span;
  // The states are at 10 and 12, so the blend is (1 + 65535 / 65536) / 2, just under 1. Rounding
  // the fraction up to 1 would show the newer state before its tick.
  f32 blend = net_client_sample_history(fx.client, &fx.entry(4), 11, 65535.0f / 65536.0f, &from, &to, &span);
  EXPECT_LT(blend, 1.0f);
  EXPECT_EQ(from[1], 10u);
  EXPECT_EQ(to[1], 30u);
}

TEST(NetClient, BlocksFramedByTheServersBlockWriterAreTaken) {
  ClientFixture fx(64, [](NetcodeClientDesc&, NetTestTypes& t) {
    std::string words(64, 'i');
    t.type("big", {t.desc("CBig0", 0x6001, words, 64), t.desc("CBig1", 0x6002, words, 64), t.desc("CBig2", 0x6003, words, 64)});
  });
  const NetGhostCodec* big = fx.codec(3);
  NetBlockStreams streams;
  ASSERT_TRUE(net_block_streams_create(&streams, fx.client->ghost_types, fx.client->ghost_type_count, 1, &fx.heap.alloc));
  std::vector<u32> words(big->W);
  for (u32 k = 0; k < big->W; ++k) words[k] = k * 977 + 5;
  std::vector<u8> bits(8192);
  BitWriter p;
  bit_writer_init(&p, bits.data(), (u32)bits.size());
  // Type, spawn age and the ownership bit come ahead of the state, the same start that build gives
  // a full record.
  net_v1_write(&p, 3);  // type
  net_v1_write(&p, 1);  // spawn age
  bit_writer_write(&p, 0, 1);
  NetGhostBaselines b{};
  std::vector<u32> ma(big->F), pr(big->F);
  NetGhostScratch scratch{ma.data(), pr.data()};
  net_ghost_encode_delta(big, net_ghost_mask_set(big, false), words.data(), &b, &p, &scratch);
  u32 n = bit_writer_bits_written(&p);
  bit_writer_finish(&p);
  NetItemRecord record{};
  // Ghost 6 with all three ages 0, so the client reads a full record and needs no baseline.
  NetBlockItem item{6, 0, {0, 0, 0}};
  net_block_write(&streams, &fx.client->codebook, 0, &record, &item, 29, bits.data(), n, 30, 0);
  const NetBlockEntry& e = streams.connections[0].ring[0];
  EXPECT_EQ(netcode_client_on_message(fx.client, streams.connections[0].buffer + e.offset, e.length), 1);
  fx.frame();
  ASSERT_TRUE(fx.entry(6).in_use);
  EXPECT_EQ(fx.entry(6).spawn_tick, 29u);
  EXPECT_EQ(fx.client->blocks_received, 1u);
  EXPECT_EQ(fx.client->ack_tick, 0u);
  // The history is one flat array of W words for each state, and history_head is the place of the
  // newest.
  const u32* state = fx.entry(6).history + (u64)fx.entry(6).history_head * big->W;
  EXPECT_EQ(memcmp(state, words.data(), 4ull * big->W), 0);
  // Given back to the fixture's heap here, before its destructor checks that nothing is in use.
  net_block_streams_free(&streams, &fx.heap.alloc);
}

}  // namespace

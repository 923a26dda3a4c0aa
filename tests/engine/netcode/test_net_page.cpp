// Shared encodings of one tick: ghost updates encoded once per baseline set and owner flag and
// handed to every connection that needs them, and the page table's claim, publish and probe
// rules. The snapshots written from shared bits are read by the independent Python reader.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_delta.h"
#include "engine/netcode/net_msg.h"
#include "engine/netcode/net_page.h"
#include "engine/netcode/net_server_gather.h"
#include "engine/netcode/net_server_intake.h"
#include "engine/netcode/net_server_phases.h"
#include "engine/netcode/net_server_relevance.h"
#include "engine/netcode/net_server_snapshot.h"
#include "engine/netcode/net_server_tiles.h"
#include "engine/spatial_grid/grid_test_util.h"
#include "lib/base/base_arena.h"
#include "lib/codec/codec_bits.h"
#include "net_test_util.h"

namespace {

struct PageFixture {
  CountingHeap heap;
  EcsWorld* world;
  NetTestTypes types;
  NetcodeServerDesc desc{};
  NetcodeServer* server = nullptr;
  std::vector<u64> comp_ids;
  u32 tick = 0;
  std::string lines;
  // `big` adds a type too large for a snapshot (sent in blocks) as type 1.
  explicit PageFixture(bool big = false) {
    net_test_enter_lane();
    world = ecs_world_create();
    NetComponentDesc* body = types.desc("PBody", 0x3001, "iiir", 3);
    types.type("piece", {body});
    std::vector<NetComponentDesc*> parts;
    if (big) {
      for (u32 i = 0; i < 5; ++i)
        parts.push_back(types.desc(("PBig" + std::to_string(i)).c_str(), 0x3100 + i, std::string(60, 'r'), 1));
      types.type("slab", parts);
    }
    desc.world = world;
    desc.registry = types.reg();
    desc.alloc = &heap.alloc;
    desc.max_ghosts = 64;
    desc.max_connections = 4;
    server = netcode_server_create(&desc);
    comp_ids.push_back(ecs_component_register(world, 16, 4, "PBody"));
    if (big)
      for (u32 i = 0; i < 5; ++i)
        comp_ids.push_back(ecs_component_register(world, 240, 4, ("PBig" + std::to_string(i)).c_str()));
    for (u32 t = 0; t < server->type_count; ++t) {
      lines += "type " + std::to_string(server->types[t].type.mask_mode);
      for (u32 set = 0; set < 4; ++set) lines += " " + net_test_type_spec(server->types[t], set);
      lines += "\n";
    }
  }
  ~PageFixture() {
    netcode_server_free(server);
    EXPECT_EQ(heap.live, 0);
    ecs_world_destroy(world);
  }
  u32 connect() {
    u32 row = netcode_server_accept(server);
    u8 m[9];
    net_hello_write(m, server->registry_hash);
    EXPECT_EQ(netcode_server_on_message(server, row, m, 9), 0u);
    return row;
  }
  u64 spawn(u32 v, u32 owner = 0) {
    u64 e = ecs_entity_new(world);
    NetGhost g{0, 0, 0, owner};
    ecs_set(world, e, server->ghost_id, &g);
    set(e, v);
    return e;
  }
  void set(u64 e, u32 v) {
    u32 words[4] = {v, v + 1, v + 2, v * 7};
    ecs_set(world, e, comp_ids[0], words);
  }
  void gather() {
    netcode_server_gather(server, ++tick);
    netcode_server_run_phases(server, 0, 1, nullptr);
    ecs_tick_advance(world);
  }
  std::vector<u8> write(u32 row) {
    std::vector<u8> buf(1400);
    u32 n = netcode_server_write_snapshot(server, row, buf.data(), 1400);
    buf.resize(n);
    lines += "conn " + std::to_string(row) + "\nmsg " + net_test_hex(buf.data(), n) + "\n";
    return buf;
  }
  void ack(u32 row) {
    u64 mask[2] = {0, 0};
    net_server_apply_acks(server, row, tick, mask, server->connections[row].resync_epoch, false);
  }
  std::vector<std::string> read() {
    std::string out = net_test_python("net_reference.py", "snapshots", lines);
    std::vector<std::string> result;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) result.push_back(l);
    return result;
  }
};

}  // namespace

TEST(NetPage, ConnectionsWithTheSameBaselinesShareOneEncodingAndAnOwnerGetsItsOwn) {
  PageFixture fx;
  u32 a = fx.connect(), b = fx.connect(), owner = fx.connect();
  const u32 ghosts = 6;
  std::vector<u64> es;
  for (u32 i = 0; i < ghosts; ++i) es.push_back(fx.spawn(10 * i + 1, i == 2 ? owner + 1 : 0));
  NetServerConnection* c = fx.server->connections;
  for (u32 round = 0; round < 3; ++round) {
    if (round) fx.set(es[round], 500 + round);
    fx.gather();
    std::vector<u8> ma = fx.write(a), mb = fx.write(b), mo = fx.write(owner);
    // The first writer encodes, the second takes every update from the slots: same message bytes.
    EXPECT_EQ(ma, mb) << "round " << round;
    EXPECT_GT(c[a].stored, 0u);
    EXPECT_EQ(c[b].stored, 0u);
    EXPECT_EQ(c[b].reused, c[a].stored);
    // The owned ghost is in every message; its owner flag gives the owner an encoding of its own,
    // whose creation header carries the owner bit.
    EXPECT_EQ(c[owner].stored, 1u);
    EXPECT_EQ(c[owner].reused, c[a].stored - 1);
    EXPECT_EQ(ma != mo, round == 0) << "round " << round;
    EXPECT_EQ(c[a].uncached + c[b].uncached + c[owner].uncached, 0u);
    for (u32 r : {a, b, owner}) c[r].stored = c[r].reused = 0, fx.ack(r);
  }
  // Every message decodes to the server's states (shared bits included).
  std::vector<std::string> got = fx.read();
  ASSERT_EQ(got.size(), 9u);
  for (const std::string& l : got) EXPECT_EQ(l.find("error"), std::string::npos) << l;
}

TEST(NetPage, CachedBitsAreTheEncodingItselfAndFourBaselineSetsFillTheSlots) {
  PageFixture fx;
  u32 row = fx.connect();
  u64 e = fx.spawn(7);
  for (u32 i = 0; i < 4; ++i) fx.set(e, 7 + i), fx.gather();
  u32 g = 1;
  NetServerConnection* c = &fx.server->connections[row];
  u32 fields = fx.server->types[0].F;
  std::vector<u32> m(fields), p(fields);
  NetGhostScratch scratch = {m.data(), p.data()};
  std::vector<u8> area(512);
  // Five baseline sets: four take the slots, the fifth is encoded in the caller's scratch.
  u32 sets[5][3] = {{0, 0, 0}, {3, 0, 0}, {3, 2, 0}, {3, 2, 1}, {2, 0, 0}};
  std::vector<std::vector<u8>> first;
  for (u32 k = 0; k < 5; ++k) {
    NetUpdateItem item = {g, {sets[k][0], sets[k][1], sets[k][2]}, {}};
    for (u32 j = 0; j < 3; ++j) item.states[j] = sets[k][j] ? netcode_server_ghost_words_at(fx.server, g, sets[k][j]) : nullptr;
    u32 n = 0;
    const u8* bits = net_ghost_encode_cached(fx.server, c, row, &item, fx.tick, area.data(), 512, &scratch, &n);
    ASSERT_NE(bits, nullptr);
    EXPECT_EQ(bits == area.data(), k == 4) << k;
    first.emplace_back(bits, bits + (n + 7) / 8);
  }
  EXPECT_EQ(c->stored, 4u);
  EXPECT_EQ(c->uncached, 1u);
  // Asked again, the four come from their slots byte for byte; the fifth is encoded again, the same.
  for (u32 k = 0; k < 5; ++k) {
    NetUpdateItem item = {g, {sets[k][0], sets[k][1], sets[k][2]}, {}};
    for (u32 j = 0; j < 3; ++j) item.states[j] = sets[k][j] ? netcode_server_ghost_words_at(fx.server, g, sets[k][j]) : nullptr;
    u32 n = 0;
    const u8* bits = net_ghost_encode_cached(fx.server, c, row, &item, fx.tick, area.data(), 512, &scratch, &n);
    ASSERT_NE(bits, nullptr);
    EXPECT_EQ(std::vector<u8>(bits, bits + (n + 7) / 8), first[k]) << k;
  }
  EXPECT_EQ(c->reused, 4u);
  EXPECT_EQ(c->uncached, 2u);
  // The next tick's generation makes every slot claimable again.
  fx.gather();
  NetUpdateItem item = {g, {fx.tick - 1, 0, 0}, {netcode_server_ghost_words_at(fx.server, g, fx.tick - 1), nullptr, nullptr}};
  u32 n = 0;
  EXPECT_NE(net_ghost_encode_cached(fx.server, c, row, &item, fx.tick, area.data(), 512, &scratch, &n), area.data());
  EXPECT_EQ(c->stored, 5u);
}

TEST(NetPage, AGhostTypeSentInBlocksIsNeverCached) {
  PageFixture fx(true);
  ASSERT_EQ(fx.server->has_blocks, 1u);
  u32 row = fx.connect(), other = fx.connect();
  u64 e = ecs_entity_new(fx.world);
  NetGhost g{1, 0, 0, 0};
  ecs_set(fx.world, e, fx.server->ghost_id, &g);
  std::mt19937 rng(5);
  std::vector<u32> words(60);
  for (u32 i = 0; i < 5; ++i) {
    for (u32& v : words) v = rng() % 50;  // small enough for a snapshot
    ecs_set(fx.world, e, fx.comp_ids[1 + i], words.data());
  }
  fx.gather();
  fx.write(row);
  fx.write(other);
  NetServerConnection* c = fx.server->connections;
  EXPECT_EQ(c[row].stored + c[other].stored + c[row].reused + c[other].reused, 0u);
  EXPECT_EQ(c[row].uncached, 1u);
  EXPECT_EQ(c[other].uncached, 1u);
  for (u32 k = 0; k < NET_ENCODE_SLOTS; ++k) EXPECT_EQ(fx.server->page_cache->encodings[4 + k].status, 0u);
}

namespace {

u32 page_home(const NetPageCache* cache, u32 key, const u32 t[3]) {
  u8 b[16];
  u32 v[4] = {key, t[0], t[1], t[2]};
  for (u32 i = 0; i < 4; ++i)
    for (u32 k = 0; k < 4; ++k) b[i * 4 + k] = (u8)(v[i] >> (8 * k));
  return net_page_fnv1a(b, 16) & (cache->page_slot_count - 1);
}

struct CacheFixture {
  CountingHeap heap;
  NetPageCache* cache;
  CacheFixture() { cache = net_page_cache_create(&heap.alloc, 8, 16, true); }
  ~CacheFixture() {
    net_page_cache_free(cache, &heap.alloc);
    EXPECT_EQ(heap.live, 0);
  }
};

}  // namespace

TEST(NetPage, FnvOneAIsTheStandardHash) {
  EXPECT_EQ(net_page_fnv1a("", 0), 0x811c9dc5u);
  EXPECT_EQ(net_page_fnv1a("a", 1), 0xe40c292cu);
  EXPECT_EQ(net_page_fnv1a("foobar", 6), 0xbf9cf968u);
}

TEST(NetPage, PagesAreClaimedPublishedFoundAndTheThirtyThirdProbeIsNeverMade) {
  CacheFixture fx;
  NetPageCache* c = fx.cache;
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->page_slot_count, NET_PAGE_SLOTS_START);
  const u32 G = 5, key = 0x1234, t[3] = {40, 38, 30};
  u32 home = page_home(c, key, t);
  u32 mask = c->page_slot_count - 1;
  // 32 busy slots from the home: a lane building, one failed, others ready with other pages.
  for (u32 i = 0; i < 32; ++i) {
    NetPageSlot* s = &c->page_slots[(home + i) & mask];
    s->status = (u64)G * 4 + (i == 7 ? NET_SLOT_FAILED : i % 2 ? NET_SLOT_READY : NET_SLOT_BUILDING);
    s->key = key + 1 + i;
  }
  NetPageClaim r = net_page_lookup(c, G, key, t);
  EXPECT_EQ(r.page, nullptr);
  EXPECT_EQ(r.slot, 0xFFFFFFFFu);
  EXPECT_EQ(r.probes, 32u);
  EXPECT_EQ(c->page_slots[(home + 32) & mask].status, 0u);  // never looked at, never claimed
  // A slot left from an older generation is claimable: the 32nd.
  c->page_slots[(home + 31) & mask].status = (u64)(G - 1) * 4 + NET_SLOT_READY;
  r = net_page_lookup(c, G, key, t);
  ASSERT_EQ(r.slot, (home + 31) & mask);
  EXPECT_EQ(c->page_slots[r.slot].status, (u64)G * 4 + NET_SLOT_BUILDING);
  u8* page = net_page_place(c, 3, G, r.slot, 20);
  ASSERT_NE(page, nullptr);
  memcpy(page, "a page of twenty b.", 20);
  net_page_publish(c, G, r.slot, key, t, page);
  NetPageClaim hit = net_page_lookup(c, G, key, t);
  EXPECT_EQ(hit.page, page);
  EXPECT_EQ(hit.slot, 0xFFFFFFFFu);
  // Other ticks are another page; the next generation finds nothing ready.
  const u32 t2[3] = {40, 38, 31};
  EXPECT_NE(net_page_lookup(c, G, key, t2).page, page);
  NetPageClaim later = net_page_lookup(c, G + 1, key, t);
  EXPECT_EQ(later.page, nullptr);
  EXPECT_NE(later.slot, 0xFFFFFFFFu);
}

TEST(NetPage, AFullStoreFailsThePageAndGrowsForTheNextTick) {
  CacheFixture fx;
  NetPageCache* c = fx.cache;
  const u32 G = 2;
  u32 t[3] = {1, 0, 0};
  // Lanes take 64 KiB chunks: sixteen of them fill the 1 MiB store.
  for (u32 lane = 0; lane < 16; ++lane) {
    NetPageClaim r = net_page_lookup(c, G, lane, t);
    ASSERT_NE(r.slot, 0xFFFFFFFFu);
    u8* p = net_page_place(c, lane, G, r.slot, 100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((u64)(p - c->store), (u64)lane * NET_PAGE_CHUNK);
    net_page_publish(c, G, r.slot, lane, t, p);
  }
  // Within a lane's chunk pages follow each other (rounded to 8 bytes).
  NetPageClaim r = net_page_lookup(c, G, 100, t);
  u8* p = net_page_place(c, 0, G, r.slot, 13);
  EXPECT_EQ((u64)(p - c->store), 104u);
  net_page_publish(c, G, r.slot, 100, t, p);
  // A lane without a chunk finds the store full: the slot fails and stays failed this tick.
  r = net_page_lookup(c, G, 200, t);
  ASSERT_NE(r.slot, 0xFFFFFFFFu);
  EXPECT_EQ(net_page_place(c, 20, G, r.slot, 100), nullptr);
  EXPECT_EQ(c->page_slots[r.slot].status, (u64)G * 4 + NET_SLOT_FAILED);
  NetPageClaim again = net_page_lookup(c, G, 200, t);
  EXPECT_EQ(again.page, nullptr);
  EXPECT_NE(again.slot, r.slot);
  net_page_fail(c, G, again.slot);
  // A page larger than a chunk takes a chunk of its own size.
  ASSERT_TRUE(net_page_cache_tick(c, &fx.heap.alloc));
  EXPECT_EQ(c->store_capacity, (17ull * NET_PAGE_CHUNK) * 3 / 2);
  EXPECT_EQ(c->store_cursor, 0u);
  r = net_page_lookup(c, G + 1, 1, t);
  p = net_page_place(c, 0, G + 1, r.slot, 3 * NET_PAGE_CHUNK);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(c->store_cursor, 3ull * NET_PAGE_CHUNK);
}

TEST(NetPage, TheTableDoublesUntilAQuarterHoldsLastTicksPages) {
  CacheFixture fx;
  NetPageCache* c = fx.cache;
  c->lanes[0].built = 1500;
  c->lanes[5].built = 1000;
  ASSERT_TRUE(net_page_cache_tick(c, &fx.heap.alloc));
  EXPECT_EQ(c->page_slot_count, 16384u);  // 2500 pages: 4096 / 4 < 2500 <= 16384 / 4
  EXPECT_EQ(c->lanes[0].built + c->lanes[5].built, 0u);
  ASSERT_TRUE(net_page_cache_tick(c, &fx.heap.alloc));
  EXPECT_EQ(c->page_slot_count, 16384u);  // never shrinks
}

TEST(NetPage, LanesRacingForTheSamePagesEachGetAValidCopy) {
  CacheFixture fx;
  NetPageCache* c = fx.cache;
  const u32 lanes = 4, keys = 200, G = 9;
  std::vector<u32> wrong(lanes, 0), built(lanes, 0);
  grid_run_lanes(lanes, [&](u32 lane) {
    for (u32 k = 0; k < keys; ++k) {
      u32 key = (k * 7 + lane * 13) % keys;  // each lane in its own order
      u32 t[3] = {key + 3, key + 2, 0};
      NetPageClaim r = net_page_lookup(c, G, key, t);
      u32 got;
      if (r.page) {
        memcpy(&got, r.page, 4);
      } else if (r.slot != 0xFFFFFFFFu) {
        u8* p = net_page_place(c, lane, G, r.slot, 8);
        memcpy(p, &key, 4);
        net_page_publish(c, G, r.slot, key, t, p);
        built[lane]++;
        got = key;
      } else {
        got = key;
      }
      if (got != key) wrong[lane]++;
    }
  });
  u32 total = 0;
  for (u32 l = 0; l < lanes; ++l) {
    EXPECT_EQ(wrong[l], 0u);
    total += built[l];
  }
  EXPECT_GE(total, keys);  // every page built at least once, a few twice after a race
  EXPECT_LE(total, keys * lanes);
  // Afterwards every page is found, with its own bytes.
  for (u32 key = 0; key < keys; ++key) {
    u32 t[3] = {key + 3, key + 2, 0}, got = 0;
    NetPageClaim r = net_page_lookup(c, G, key, t);
    ASSERT_NE(r.page, nullptr) << key;
    memcpy(&got, r.page, 4);
    EXPECT_EQ(got, key);
  }
}

namespace {

// A positioned server with tiles of one cell: ghosts stand in tiles of 10 x 10 units.
struct TilePageFixture {
  CountingHeap heap;
  EcsWorld* world;
  NetTestTypes types;
  NetcodeServerDesc desc{};
  NetcodeServer* server = nullptr;
  u64 body_id = 0;
  u32 tick = 0;
  u32 a = 0, b = 0;
  TilePageFixture() {
    net_test_enter_lane();
    world = ecs_world_create();
    NetComponentDesc* body = types.desc("QBody", 0x3201, "iiii", 2);
    NetGhostType* piece = types.type("piece", {body});
    piece->positioned = 1;
    desc.world = world;
    desc.registry = types.reg();
    desc.alloc = &heap.alloc;
    desc.max_ghosts = 256;
    desc.max_connections = 2;
    desc.tile_size = 10.0f;
    desc.play_space[3] = 320.0f, desc.play_space[4] = 50.0f, desc.play_space[5] = 320.0f;
    server = netcode_server_create(&desc);
    body_id = ecs_component_register(world, 16, 4, "QBody");
    a = connect();
    b = connect();
    f32 at[3] = {0, 0, 0};
    netcode_server_set_view(server, a, at, 30.0f);
    netcode_server_set_view(server, b, at, 30.0f);
  }
  ~TilePageFixture() {
    netcode_server_free(server);
    EXPECT_EQ(heap.live, 0);
    ecs_world_destroy(world);
  }
  u32 connect() {
    u32 row = netcode_server_accept(server);
    u8 m[9];
    net_hello_write(m, server->registry_hash);
    EXPECT_EQ(netcode_server_on_message(server, row, m, 9), 0u);
    return row;
  }
  u64 spawn(f32 x, f32 z, u32 owner = 0) {
    u64 e = ecs_entity_new(world);
    NetGhost g{0, 0, 0, owner};
    ecs_set(world, e, server->ghost_id, &g);
    place(e, x, z, 0);
    return e;
  }
  void place(u64 e, f32 x, f32 z, i32 w) {
    i32 p[4];
    f32 fx = x, fz = z, fy = 1.0f;
    memcpy(&p[0], &fx, 4), memcpy(&p[1], &fy, 4), memcpy(&p[2], &fz, 4);
    p[3] = w;
    ecs_set(world, e, body_id, p);
  }
  u32 index(u64 e) { return ((const NetGhost*)ecs_get(world, e, server->ghost_id))->index; }
  void gather() {
    netcode_server_gather(server, ++tick);
    netcode_server_run_phases(server, 0, 1, nullptr);
    ecs_tick_advance(world);
  }
  u32 key_of(u64 e) { return net_page_key(server->tile_state->leaf_of[index(e)] - 1, 0, 0); }
};

// A run read back: ages, and per entry its ghost and the bits of its update.
struct ReadRun {
  u32 ages[3];
  std::vector<std::pair<u32, std::vector<u8>>> entries;
};

std::vector<ReadRun> read_runs(const NetcodeServer* s, const u8* data, u32 bits, u32 runs) {
  BitReader r;
  bit_reader_init(&r, data, (bits + 7) / 8 + 8);
  std::vector<ReadRun> out;
  const NetCodebookClass* const* cl = s->codebook.global_slots;
  for (u32 k = 0; k < runs; ++k) {
    ReadRun run;
    EXPECT_EQ(bit_reader_read(&r, 1), 1u);  // a page run
    for (u32 j = 0; j < 3; ++j) run.ages[j] = net_code_read(&r, cl[NET_CLASS_BASELINE_AGE + j]);
    u32 count = net_code_read(&r, cl[NET_CLASS_RUN_COUNT]), previous = 0;
    for (u32 i = 0; i < count; ++i) {
      u32 g = previous + net_code_read(&r, cl[NET_CLASS_GHOST_STEP]) + 1;
      u32 n = net_code_read(&r, cl[NET_CLASS_ITEM_BITS]);
      BitWriter w;
      std::vector<u8> bytes((n + 7) / 8 + 8);
      bit_writer_init(&w, bytes.data(), (u32)bytes.size());
      for (u32 left = n; left;) {
        u32 take = left > 32 ? 32 : left;
        bit_writer_write(&w, bit_reader_read(&r, take), take);
        left -= take;
      }
      bytes.resize(bit_writer_finish(&w));
      run.entries.push_back({g, bytes});
      previous = g;
    }
    out.push_back(run);
  }
  EXPECT_EQ(bit_reader_bits_read(&r), bits);
  return out;
}

// The individual encoding of a ghost for a connection that does not own it.
std::vector<u8> individual(NetcodeServer* s, u32 row, u32 g, const u32 ticks[3], u32 count, u32 T) {
  NetUpdateItem item = {g, {0, 0, 0}, {}};
  for (u32 k = 0; k < count; ++k) item.ticks[k] = ticks[k], item.states[k] = netcode_server_ghost_words_at(s, g, ticks[k]);
  std::vector<u32> m(s->types[0].F), p(s->types[0].F);
  NetGhostScratch scratch = {m.data(), p.data()};
  std::vector<u8> area(512);
  u32 n = 0;
  const u8* bits = net_ghost_encode_cached(s, &s->connections[row], row, &item, T, area.data(), 512, &scratch, &n);
  return bits ? std::vector<u8>(bits, bits + (n + 7) / 8) : std::vector<u8>();
}

}  // namespace

TEST(NetPage, APageCarriesItsTileShardsUpdatesOnceAndLeavesUnchangedMembersOut) {
  TilePageFixture fx;
  // Five ghosts in one tile (one owned by connection a), one in the next tile.
  std::vector<u64> es;
  for (u32 i = 0; i < 5; ++i) es.push_back(fx.spawn(1.0f + (f32)i, 2.0f, i == 3 ? fx.a + 1 : 0));
  u64 other = fx.spawn(15.0f, 2.0f);
  fx.gather();
  fx.gather();
  // At tick 3 only es[1] changes.
  fx.place(es[1], 2.0f, 2.0f, 77);
  fx.gather();
  NetcodeServer* s = fx.server;
  u32 key = fx.key_of(es[0]);
  ASSERT_EQ(fx.key_of(es[4]), key);
  ASSERT_NE(fx.key_of(other), key);
  Arena* arena = arena_create(MB(16), KB(64));
  std::vector<u32> m(s->types[0].F), p(s->types[0].F);
  NetGhostScratch scratch = {m.data(), p.data()};
  NetServerConnection* c = s->connections;

  // Without baselines: every member a creation (owner bit 0 for all), bits equal to a
  // non-owner's individual encoding.
  u32 none[3] = {0, 0, 0};
  const NetPage* page = net_page_encode(s, &c[fx.a], key, none, fx.tick, arena, &scratch);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->entry_count, 5u);
  EXPECT_EQ(page->class_counts[3], 5u);
  EXPECT_EQ(c[fx.a].stored, 5u);
  u64 ids = 0;
  for (u64 e : es) ids |= 1ull << (fx.index(e) % 64);
  EXPECT_EQ(page->id_mask, ids);
  EXPECT_EQ(page->owner_mask, 1ull << (fx.a + 1));
  std::vector<ReadRun> runs = read_runs(s, net_page_stream(page), page->bit_length, 1);
  ASSERT_EQ(runs[0].entries.size(), 5u);
  for (u32 i = 0; i < 5; ++i) {
    u32 g = fx.index(es[i]);
    EXPECT_EQ(runs[0].entries[i].first, g);
    EXPECT_EQ(runs[0].entries[i].second, individual(s, fx.b, g, none, 0, fx.tick)) << i;
  }
  EXPECT_EQ(net_page_masked_bits(s, page, nullptr, none, fx.tick), page->bit_length);
  // The page keeps that unmasked size from its build, for the tick it was built at.
  EXPECT_EQ(page->full_bits, page->bit_length);
  EXPECT_EQ(page->full_tick, fx.tick);
  u64 nothing = 0;
  EXPECT_EQ(net_page_masked_bits(s, page, &nothing, none, fx.tick), 0u);
  // The other connection gets the same page from the cache.
  EXPECT_EQ(net_page_encode(s, &c[fx.b], key, none, fx.tick, arena, &scratch), page);
  EXPECT_EQ(c[fx.b].reused, 5u);

  // Against ticks 2 and 1: only the ghost changed since tick 1 is in the page, with two baselines.
  u32 two[3] = {2, 1, 0};
  const NetPage* delta = net_page_encode(s, &c[fx.a], key, two, fx.tick, arena, &scratch);
  ASSERT_NE(delta, nullptr);
  ASSERT_EQ(delta->entry_count, 1u);
  EXPECT_EQ(delta->class_counts[1], 1u);
  runs = read_runs(s, net_page_stream(delta), delta->bit_length, 1);
  EXPECT_EQ(runs[0].ages[0], 1u);
  EXPECT_EQ(runs[0].ages[1], 2u);
  EXPECT_EQ(runs[0].ages[2], 0u);
  u32 g1 = fx.index(es[1]);
  ASSERT_EQ(runs[0].entries.size(), 1u);
  EXPECT_EQ(runs[0].entries[0].first, g1);
  EXPECT_EQ(runs[0].entries[0].second, individual(s, fx.b, g1, two, 2, fx.tick));
  // Masking the one entry out costs nothing; the masked size of the rest is exact.
  EXPECT_EQ(net_page_masked_bits(s, delta, nullptr, two, fx.tick), delta->bit_length);
  EXPECT_EQ(delta->full_bits, delta->bit_length);

  // The writer merges two pages of equal ticks into one run per class, ids ascending; a mask drops
  // an entry.
  const NetPage* far = net_page_encode(s, &c[fx.a], fx.key_of(other), none, fx.tick, arena, &scratch);
  ASSERT_EQ(far->entry_count, 1u);
  u64 keep = 0x1Fu & ~(1ull << 2);  // drop es[2]
  NetChosenPage chosen[3] = {{far, nullptr, {0, 0, 0}}, {delta, nullptr, {2, 1, 0}}, {page, &keep, {0, 0, 0}}};
  std::vector<u8> out(4096);
  BitWriter bw;
  bit_writer_init(&bw, out.data(), (u32)out.size());
  u32 written = net_server_write_pages(s, &c[fx.a], &bw, chosen, 3, fx.tick, arena, nullptr, nullptr);
  EXPECT_EQ(written, 6u);
  u32 bits = bit_writer_bits_written(&bw);
  ASSERT_NE(bit_writer_finish(&bw), 0u);
  // Groups follow the hash of their ticks; both runs are read whatever their order, to the last bit.
  std::vector<ReadRun> merged = read_runs(s, out.data(), bits, 2);
  u32 creations = 0;
  for (const ReadRun& r : merged) {
    if (r.ages[0] != 0) continue;
    creations++;
    ASSERT_EQ(r.entries.size(), 5u);
    std::vector<u32> want = {fx.index(es[0]), fx.index(es[1]), fx.index(es[3]), fx.index(es[4]), fx.index(other)};
    for (u32 i = 0; i < 5; ++i) {
      EXPECT_EQ(r.entries[i].first, want[i]);
      EXPECT_EQ(r.entries[i].second, individual(s, fx.b, want[i], none, 0, fx.tick));
    }
  }
  EXPECT_EQ(creations, 1u);
  arena_destroy(arena);
}

// Every member of a page goes in it however long its update is: a member's room in the page is
// its type's worst case (one code of at most 44 bits per mask word and per state word, and a
// creation header), so none is ever left out for its size. Here every word jumps between
// extremes each tick, against no baseline and against one, two and three (extrapolated) ones.
TEST(NetPage, MembersWithTheLongestUpdatesAllGoInThePage) {
  TilePageFixture fx;
  std::vector<u64> es;
  for (u32 i = 0; i < 6; ++i) es.push_back(fx.spawn(1.0f + (f32)i, 2.0f));
  for (u32 t = 0; t < 6; ++t) {
    for (u32 i = 0; i < es.size(); ++i) {
      bool odd = (t + i) % 2 != 0;
      fx.place(es[i], odd ? 9.5f : 0.5f, odd ? 0.25f : 9.75f, odd ? 0x7FFFFFFF : (i32)0x80000001u);
    }
    fx.gather();
  }
  NetcodeServer* s = fx.server;
  u32 key = fx.key_of(es[0]);
  for (u64 e : es) ASSERT_EQ(fx.key_of(e), key);
  Arena* arena = arena_create(MB(16), KB(64));
  std::vector<u32> m(s->types[0].F), p(s->types[0].F);
  NetGhostScratch scratch = {m.data(), p.data()};
  u32 bound_bits = 8 * net_block_worst_item(s->types[0].F, s->types[0].W), T = fx.tick;
  const u32 sets[4][3] = {{0, 0, 0}, {T - 1, 0, 0}, {T - 1, T - 2, 0}, {T - 1, T - 2, T - 3}};
  u32 longest = 0;
  for (u32 k = 0; k < 4; ++k) {
    const NetPage* page = net_page_encode(s, &s->connections[fx.a], key, sets[k], T, arena, &scratch);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->entry_count, es.size()) << k;
    EXPECT_EQ(page->class_counts[3 - k], es.size()) << k;
    std::vector<ReadRun> runs = read_runs(s, net_page_stream(page), page->bit_length, 1);
    for (const auto& entry : runs[0].entries) {
      u32 bits = (u32)entry.second.size() * 8;
      EXPECT_LE(bits, bound_bits);
      longest = bits > longest ? bits : longest;
    }
  }
  // The extremes make long updates: several codes of the longest kind.
  EXPECT_GT(longest, 4u * 38u);
  arena_destroy(arena);
}

// The update writer against the bit writer's path (the creation header's codes, then the delta
// codec) over random types (with and without a presence word, raw and integer words, up to 15
// components, audiences and owner-only fields), states, baselines and mask sets: the same bits,
// count and recorded values, and 0 exactly when the bits do not fit, with v1 codes and with class
// codes (every class recording, two in three cooked), in areas of every size around the update's.
TEST(NetPage, TheUpdateWriterGivesTheBitWritersBits) {
  for (bool cooked : {false, true}) {
    net_test_enter_lane();
    NetTestArena arena;
    std::mt19937 rng(cooked ? 31 : 29);
    NetTestTypes t;
    const u32 type_count = 12;
    t.random(rng, type_count, "U");
    std::vector<NetGhostCodec> codecs(type_count);
    net_ghost_types_init(codecs.data(), t.reg()->ghost_types, type_count, nullptr, &arena.alloc);
    NetCodebook cb;
    u8 lens[NET_CODE_SYMBOLS];
    for (u32 s = 0; s < NET_CODE_SYMBOLS; ++s) lens[s] = s < 152 ? 8 : 9;
    u32 enc[NET_CODE_SYMBOLS];
    huffman_canonical_codes(lens, NET_CODE_SYMBOLS, enc);
    net_codes_init(&cb, t.reg(), nullptr, cooked, &arena.alloc);
    for (u32 i = 0; i < cb.class_count && cooked; ++i) cb.classes[i].encoder = i % 3 ? enc : nullptr;
    net_codes_bind(&cb, codecs.data(), type_count);
    const u64 counter_words = cb.counters ? (u64)cb.class_count * cb.lanes * 2 * NET_CODE_SYMBOLS : 0;
    u32 masks[2][16];
    NetGhostScratch scratch{masks[0], masks[1]};
    auto state = [&](const NetGhostCodec& c, const std::vector<u32>* like) { return net_test_random_state(c, rng, like); };
    for (u32 round = 0; round < 600; ++round) {
      const NetGhostCodec& c = codecs[rng() % type_count];
      u32 set = rng() % NET_MASK_SETS, depth = rng() % 4;
      std::vector<u32> oldest = state(c, nullptr), previous = state(c, &oldest), baseline = state(c, &previous);
      std::vector<u32> cur = state(c, &baseline);
      NetGhostBaselines b{};
      b.baseline = depth >= 1 ? baseline.data() : nullptr;
      b.previous = depth >= 2 ? previous.data() : nullptr;
      b.oldest = depth >= 3 ? oldest.data() : nullptr;
      u32 now = 1 + rng() % 0xFFFFFFF0u;
      net_ghost_baselines_ticks(&b, now, now - 1 - rng() % 3, now - 4 - rng() % 3, now - 8 - rng() % 5);
      NetUpdateHeader header = {(u32)(rng() % 300), (u32)(rng() % 4 ? rng() % 40 : rng()), (u32)(rng() % 2)};
      const NetUpdateHeader* h = depth == 0 && rng() % 4 ? &header : nullptr;
      auto reference = [&](u8* area, u32 capacity, u32* bits) {
        BitWriter w;
        bit_writer_init(&w, area, capacity);
        if (h) {
          net_code_write(&w, cb.global_slots[NET_CLASS_GHOST_TYPE], h->type);
          net_code_write(&w, cb.global_slots[NET_CLASS_SPAWN_AGE], h->spawn_age);
          bit_writer_write(&w, h->owner, 1);
        }
        net_ghost_encode_delta(&c, set, cur.data(), &b, &w, &scratch);
        *bits = bit_writer_bits_written(&w);
        return bit_writer_finish(&w) == 0 ? 0u : *bits;
      };
      // The bit writer's bits in a large area give the size the other areas are cut around.
      std::vector<u8> full(1 << 14);
      u32 full_bits = 0;
      ASSERT_GT(reference(full.data(), (u32)full.size(), &full_bits), 0u);
      u32 bytes = (full_bits + 7) / 8, pick = rng() % 5;
      u32 capacity = pick == 0 ? bytes : pick == 1 ? bytes - 1 : pick == 2 ? bytes + (u32)(rng() % 16) : (u32)full.size();
      std::vector<u64> before(cb.counters, cb.counters + counter_words);
      std::vector<u8> want(capacity + 8, 0xA5), got(capacity + 8, 0xA5);
      u32 ignored = 0, want_bits = reference(want.data(), capacity, &ignored);
      std::vector<u64> middle(cb.counters, cb.counters + counter_words);
      u32 got_bits = net_ghost_write_update(cb.global_slots, &c, set, h, cur.data(), &b, got.data(), capacity, &scratch);
      std::vector<u64> after(cb.counters, cb.counters + counter_words);
      ASSERT_EQ(got_bits, want_bits) << "round " << round << " capacity " << capacity << " of " << bytes;
      for (u64 k = 0; k < counter_words; ++k) ASSERT_EQ(after[k] - middle[k], middle[k] - before[k]) << round;
      EXPECT_EQ(std::vector<u8>(got.begin() + capacity, got.end()), std::vector<u8>(8, 0xA5)) << "wrote past the area";
      if (!want_bits) continue;
      // The same bytes, the last one padded with zero bits in both.
      ASSERT_EQ(std::vector<u8>(got.begin(), got.begin() + bytes), std::vector<u8>(want.begin(), want.begin() + bytes))
          << "round " << round;
    }
    net_codes_free(&cb, &arena.alloc);
  }
}

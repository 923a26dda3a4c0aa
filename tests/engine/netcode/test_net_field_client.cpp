// The field on the client: message order, the acknowledgement window, parts, configuration and
// refresh requests; the chain readers (ghost lists, far chains, mid-tile chains and their
// histories); far ghost proxies at the interpolation tick; and a server's chains carried to a
// client through loss, reorder and bit flips, recovered by deltas, keyframes and resends.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_field.h"
#include "engine/netcode/net_field_client.h"
#include "engine/netcode/net_field_codec.h"
#include "engine/netcode/net_msg.h"
#include "engine/netcode/net_server_gather.h"
#include "engine/netcode/net_server_intake.h"
#include "engine/netcode/net_server_phases.h"
#include "lib/codec/codec_bits.h"
#include "net_test_util.h"

namespace {

constexpr u32 kGhosts = 256;  // 5 far chains

// A server with a field of positioned ghosts and a client of the same registry in worlds of their own.
struct Pair {
  CountingHeap heap;
  EcsWorld* server_world;
  EcsWorld* client_world;
  NetTestTypes types;
  NetcodeServerDesc desc{};
  NetcodeServer* server = nullptr;
  NetcodeClient* client = nullptr;
  NetField* f = nullptr;
  u64 body = 0;
  u32 tick = 0, row = 0;
  std::vector<u64> ghosts;
  std::vector<std::vector<u8>> sent;  // the last send's messages

  explicit Pair(u32 count = 3, u32 optional_far = 0) {
    net_test_enter_lane();
    server_world = ecs_world_create();
    client_world = ecs_world_create();
    NetComponentDesc* b = types.desc("PBody", 0x3901, "iiiii", 2);
    NetComponentDesc* tag = types.desc("PTag", 0x3902, "i", 1);
    NetGhostType* piece = types.type("piece", {b, tag}, 2u);
    piece->positioned = 1;
    piece->field_components = optional_far;
    desc.world = server_world;
    desc.registry = types.reg();
    desc.alloc = &heap.alloc;
    desc.max_connections = 2;
    desc.max_ghosts = kGhosts;
    desc.play_space[3] = 320.0f, desc.play_space[4] = 10.0f, desc.play_space[5] = 320.0f;
    desc.field.enable = 1;
    desc.field.counts[NET_FIELD_FAR_PERIOD] = 4;
    desc.field.counts[NET_FIELD_TILE_PERIOD] = 2;
    server = netcode_server_create(&desc);
    f = server->field;
    body = ecs_component_register(server_world, 20, 4, "PBody");
    for (u32 i = 0; i < count; ++i) add_ghost(100.0f + 7.0f * (f32)i, 100.0f + 3.0f * (f32)(i % 5));
    row = netcode_server_accept(server);
    u8 m[9];
    net_hello_write(m, server->registry_hash);
    EXPECT_EQ(netcode_server_on_message(server, row, m, 9), 0u);
    f32 at[3] = {100.0f, 1.0f, 100.0f};
    netcode_server_set_view(server, row, at, 20.0f);
    NetcodeClientDesc cd{};
    cd.world = client_world;
    cd.registry = types.reg();
    cd.max_ghosts = kGhosts;
    cd.alloc = &heap.alloc;
    client = netcode_client_create(&cd);
  }
  ~Pair() {
    netcode_client_free(client);
    netcode_server_free(server);
    EXPECT_EQ(heap.live, 0);
    ecs_world_destroy(client_world);
    ecs_world_destroy(server_world);
  }
  NetFieldClient* fc() { return (NetFieldClient*)client->field_client; }
  u64 add_ghost(f32 x, f32 z) {
    u64 e = ecs_entity_new(server_world);
    NetGhost g{0, 0, 0, 0};
    ecs_set(server_world, e, server->ghost_id, &g);
    f32 p[5] = {x, 1.0f, z, 0, 0};
    ecs_set(server_world, e, body, p);
    ghosts.push_back(e);
    return e;
  }
  void move(u64 e, f32 dx, f32 dz) {
    f32* p = ecs_is_alive(server_world, e) ? (f32*)ecs_get(server_world, e, body) : nullptr;
    if (!p) return;
    p[0] += dx, p[2] += dz;
    ecs_modified(server_world, e, body);
  }
  void gather() {
    netcode_server_gather(server, ++tick);
    netcode_server_run_phases(server, 0, 1, nullptr);
    ecs_tick_advance(server_world);
  }
  // The server's messages for the connection this tick.
  void send(u32 slots = 16) {
    std::vector<u8> buf((u64)slots * 1200);
    u32 lengths[16];
    u32 n = net_field_send_chains(server, row, buf.data(), 1200, slots, slots * 1200, lengths);
    sent.clear();
    for (u32 i = 0; i < n; ++i) sent.emplace_back(buf.begin() + 1200 * i, buf.begin() + 1200 * i + lengths[i]);
  }
  void deliver(const std::vector<u8>& m) { netcode_client_on_message(client, m.data(), (u32)m.size()); }
  // The client decodes and acknowledges (with its requests), as its command packet would.
  void decode_and_ack() {
    net_field_client_update(client);
    NetFieldClient* c = fc();
    if (!c || !c->ack_sequence) return;
    net_field_ack(server, row, c->ack_sequence, c->ack_mask, c->requests, c->request_count);
    c->request_count = 0;
  }
  // Every far chain's latest update equals the client's row, slot by slot.
  void expect_far_records_equal() {
    NetFieldClient* c = fc();
    ASSERT_TRUE(c && c->configured);
    for (u32 r = 0; r < f->far_chains; ++r) {
      const NetFieldChain* ch = &f->chains[r];
      if (!ch->update_count) continue;
      const NetFieldUpdate* u = &ch->ring[(ch->update_count - 1) % ch->capacity];
      EXPECT_EQ(c->rows[r].tick, u->tick) << r;
      EXPECT_EQ(c->rows[r].mask, f->far_masks[r]) << r;
      for (u32 b = 0; b < 64; ++b) {
        u32 s = 64 * r + b;
        if (!((f->far_masks[r] >> b) & 1u)) continue;
        const NetFieldFarGhost* g = &c->ghosts[s];
        ASSERT_GT(g->far_count, 0) << s;
        const NetFieldGhostState &x = g->far_samples[g->far_head], &y = f->far_states[s];
        // A state at rest carries no tick of its own: it holds at any tick.
        bool rest = !y.vx && !y.vy && !y.vz;
        EXPECT_TRUE(memcmp(&x, &y, 24) == 0 && (rest || x.tick == y.tick))
            << s << ": client " << x.qx << "," << x.qy << "," << x.qz << " v " << x.vx << "," << x.vy << "," << x.vz
            << " @" << x.tick << " server " << y.qx << "," << y.qy << "," << y.qz << " v " << y.vx << "," << y.vy
            << "," << y.vz << " @" << y.tick;
        EXPECT_EQ(g->in_far_chain, 1) << s;
      }
    }
  }
};

// A field message built by hand: header, entries (payload bits given as bytes) and the count.
struct HandMessage {
  std::vector<u8> buf = std::vector<u8>(4096);
  BitWriter w;
  NetFieldMessage m;
  HandMessage(const NetField* f, u32 sequence, u32 tick, bool config) {
    bit_writer_init(&w, buf.data(), (u32)buf.size());
    net_field_message_begin(&m, &w, f, sequence, tick, config);
  }
  void entry(u32 kind, u32 row, u32 t, u32 base, const std::vector<u8>& bytes, u32 bits) {
    net_field_message_entry(&m, kind, row, t, base, bytes.data(), bits);
  }
  std::vector<u8> done() {
    u32 n = net_field_message_close(&m, buf.data());
    return std::vector<u8>(buf.begin(), buf.begin() + n);
  }
};

}  // namespace

TEST(NetFieldClient, AcknowledgementWindowAndMessageOrder) {
  struct Case {
    std::vector<u32> seqs;
    u32 last;
    u64 mask;
  } cases[] = {
      {{10, 12, 11}, 12, 0x3},
      {{10, 12, 11, 12}, 12, 0x3},
      {{5, 69}, 69, 1ull << 63},
      {{5, 70}, 70, 0},
      {{100, 36}, 100, 1ull << 63},
      {{100, 35}, 100, 0},
      {{0, 7}, 7, 0},
      {{0xFFFFFFFFu, 1}, 1, 0x2},
  };
  for (const Case& k : cases) {
    u32 last = 0;
    u64 mask = 0;
    for (u32 s : k.seqs) net_field_ack_note(&last, &mask, s);
    EXPECT_EQ(last, k.last);
    EXPECT_EQ(mask, k.mask) << k.seqs.size();
  }
  // Queued 1 then 0xFFFFFFFF: decoded oldest first across the wrap; a 9-byte message is ignored
  // and a tick-0 message refused.
  Pair p;
  p.gather();
  HandMessage a(p.f, 0xFFFFFFFFu, 5, true), b(p.f, 1, 6, false), z(p.f, 3, 0, false);
  std::vector<u8> ma = a.done(), mb = b.done(), mz = z.done();
  p.deliver(mb);
  p.deliver(ma);
  std::vector<u8> nine(9, 6);
  p.deliver(nine);
  p.deliver(mz);
  net_field_client_update(p.client);
  NetFieldClient* c = p.fc();
  ASSERT_EQ(c->configured, 1u);
  EXPECT_EQ(c->ack_sequence, 1u);
  EXPECT_EQ(c->ack_mask, 0x2u);  // 0xFFFFFFFF is 2 behind 1 (0 is skipped by sequences too)
  EXPECT_EQ(c->messages, 3u);
  EXPECT_EQ(c->malformed, 1u);
  EXPECT_EQ(c->latest_tick, 6u);
  EXPECT_EQ(c->row_count, p.f->chain_count);
}

TEST(NetFieldClient, ConfigurationMustFitAndMessagesBeforeItAreNotAcknowledged) {
  Pair p;
  p.gather();
  HandMessage before(p.f, 4, 9, false);
  p.deliver(before.done());
  net_field_client_update(p.client);
  EXPECT_EQ(p.fc()->configured, 0u);
  EXPECT_EQ(p.fc()->ack_sequence, 0u);
  // A server with another ghost count: logged, and everything later accepted unread.
  u32 chains = p.f->far_chains;
  p.f->far_chains = 9;
  HandMessage wrong(p.f, 5, 10, true);
  std::vector<u8> m = wrong.done();
  p.f->far_chains = chains;
  p.deliver(m);
  net_field_client_update(p.client);
  EXPECT_EQ(p.fc()->configured, 0u);
  HandMessage right(p.f, 6, 11, true);
  p.deliver(right.done());
  net_field_client_update(p.client);
  EXPECT_EQ(p.fc()->configured, 1u);
  EXPECT_EQ(p.fc()->ack_sequence, 6u);
  EXPECT_EQ(p.fc()->ack_mask, 0u);
}

TEST(NetFieldClient, PartsArrivingOutOfOrderDecodeOnceAndRepeatsAreDropped) {
  Pair p;
  HandMessage cfg(p.f, 1, 50, true);
  p.deliver(cfg.done());
  net_field_client_update(p.client);
  NetFieldClient* c = p.fc();
  // A ghost list of 300 births is far longer than a part: 3 parts.
  std::vector<u8> bytes(4000);
  BitWriter w;
  bit_writer_init(&w, bytes.data(), (u32)bytes.size());
  net_v1_write(&w, 400);  // every slot twice: the second birth at the same tick is read and ignored
  for (u32 j = 0; j < 400; ++j) {
    u32 i = 1 + j % 200;
    net_v1_write(&w, i);  // slot
    net_v1_write(&w, 0);  // type
    bit_writer_write(&w, 40 + i, p.f->coarse_x_bits);
    bit_writer_write(&w, 80, p.f->coarse_z_bits);
    for (u32 k = 0; k < 3; ++k) net_v1_write(&w, 0);  // y, vx, vz
    bit_writer_write(&w, 0, 1);
    NetGhostScratch scratch;
    u32 mask[4] = {}, pred[4] = {};
    scratch.mask = mask, scratch.predicted = pred;
    u32 words[7] = {1, (u32)i, i * 2654435761u, i * 40503u, 4, 5, 0}, zeros[7] = {};
    NetGhostBaselines bl{};
    bl.baseline = zeros;
    net_ghost_encode_delta(&p.client->ghost_types[0], 4, words, &bl, &w, &scratch);
  }
  net_v1_write(&w, 0);
  u32 bits = bit_writer_bits_written(&w);
  bit_writer_finish(&w);
  ASSERT_GT(bits, 16000u);
  ASSERT_LE(bits, 24000u);
  const u32 order[] = {2, 0, 0, 1};
  for (u32 i = 0; i < 4; ++i) {
    u32 part = order[i];
    u32 pb = part < 2 ? 8000 : bits - 16000;
    NetFieldPartSlot* done = net_field_client_parts(p.client, c, NET_FIELD_GHOST_LIST, 0, 60, 0, part, 3, bits,
                                                    bytes.data() + 1000 * part, pb);
    if (i < 3) {
      EXPECT_EQ(done, nullptr) << i;
      EXPECT_EQ(c->ghosts[1].has_state, 0);
    } else {
      ASSERT_NE(done, nullptr);
      EXPECT_TRUE(net_field_client_entry(p.client, c, done->buffer, done->total_bits, done->kind, done->row,
                                         done->tick, done->base_tick));
      done->part_count = 0;
    }
  }
  for (u32 s : {1u, 100u, 200u}) {
    EXPECT_EQ(c->ghosts[s].has_state, 1) << s;
    EXPECT_EQ(c->ghosts[s].spawn_tick, 60u);
    EXPECT_EQ(c->ghosts[s].far_samples[0].qx, (i32)(40 + s));
  }
  // Refusals: count 0 or above 64, index past the count, totals and parts too long.
  EXPECT_EQ(net_field_client_parts(p.client, c, 0, 1, 9, 8, 0, 0, 0, bytes.data(), 8), nullptr);
  EXPECT_EQ(net_field_client_parts(p.client, c, 0, 1, 9, 8, 3, 3, 100, bytes.data(), 8), nullptr);
  EXPECT_EQ(net_field_client_parts(p.client, c, 0, 1, 9, 8, 0, 65, 100, bytes.data(), 8), nullptr);
  EXPECT_EQ(net_field_client_parts(p.client, c, 0, 1, 9, 8, 0, 2, 16001, bytes.data(), 8), nullptr);
  EXPECT_EQ(net_field_client_parts(p.client, c, 0, 1, 9, 8, 0, 2, 100, bytes.data(), 8001), nullptr);
  // An incomplete update is forgotten after 120 updates.
  ASSERT_EQ(net_field_client_parts(p.client, c, 0, 1, 9, 8, 0, 2, 100, bytes.data(), 8), nullptr);
  u32 used = 0;
  for (u32 i = 0; i < NET_FIELD_CLIENT_PARTS; ++i) used += c->parts[i].part_count != 0;
  EXPECT_EQ(used, 1u);
  for (u32 i = 0; i < 121; ++i) net_field_client_update(p.client);
  used = 0;
  for (u32 i = 0; i < NET_FIELD_CLIENT_PARTS; ++i) used += c->parts[i].part_count != 0;
  EXPECT_EQ(used, 0u);
}

TEST(NetFieldClient, HistoriesAndStates) {
  NetFieldGhostState h[3] = {};
  u8 head = 0, count = 0;
  auto st = [](u32 tick, i32 qx) { return NetFieldGhostState{qx, 0, 0, 0, 0, 0, tick}; };
  struct Step {
    u32 tick;
    i32 qx;
    u8 head, count;
  } steps[] = {{10, 1, 0, 1}, {12, 2, 1, 2}, {12, 3, 1, 2}, {14, 4, 2, 3}, {16, 5, 0, 3}, {11, 6, 0, 1}};
  for (const Step& s : steps) {
    NetFieldGhostState x = st(s.tick, s.qx);
    net_field_history_push(h, &head, &count, &x);
    EXPECT_EQ(head, s.head) << s.tick;
    EXPECT_EQ(count, s.count) << s.tick;
    EXPECT_EQ(h[head].qx, s.qx);
  }
  // A state delta read back: prediction with rounding and the errors on top.
  u8 buf[64] = {};
  BitWriter w;
  bit_writer_init(&w, buf, sizeof buf);
  NetFieldGhostState o{1000, 5, 2000, 300, 0, -300, 100}, n{1004, 7, 1990, 310, 2, -290, 110};
  net_field_write_state_delta(&w, nullptr, &o, &n, 9);
  bit_writer_finish(&w);
  BitReader r;
  bit_reader_init(&r, buf, sizeof buf);
  NetFieldGhostState back = net_field_read_state_delta(&r, nullptr, &o, 110, 9);
  EXPECT_EQ(memcmp(&back, &n, sizeof n), 0);
  // A full state with velocity keeps the tick of its age; at rest it takes the update's tick.
  bit_writer_init(&w, buf, sizeof buf);
  i32 base[3] = {-33, 0, 479};
  NetFieldGhostState moving{100, -4, 600, 3, 0, 0, 95};
  net_field_write_full_state(&w, nullptr, &moving, base, 10, 10, 100);
  bit_writer_finish(&w);
  bit_reader_init(&r, buf, sizeof buf);
  NetFieldGhostState full = net_field_read_state(&r, nullptr, 100, base, 10, 10);
  EXPECT_EQ(memcmp(&full, &moving, sizeof full), 0);
}

TEST(NetFieldClient, GhostListBirthsAndDeathsByIncarnationAndTileClaims) {
  Pair p;
  HandMessage cfg(p.f, 1, 50, true);
  p.deliver(cfg.done());
  net_field_client_update(p.client);
  NetFieldClient* c = p.fc();
  auto list = [&](u32 T, std::vector<u32> births, std::vector<std::pair<u32, u32>> deaths) {
    std::vector<u8> bytes(1024);
    BitWriter w;
    bit_writer_init(&w, bytes.data(), (u32)bytes.size());
    net_v1_write(&w, (u32)births.size());
    for (u32 s : births) {
      net_v1_write(&w, s);
      net_v1_write(&w, 0);
      bit_writer_write(&w, s, p.f->coarse_x_bits);
      bit_writer_write(&w, 7, p.f->coarse_z_bits);
      for (u32 k = 0; k < 3; ++k) net_v1_write(&w, 0);
      bit_writer_write(&w, 0, 1);
      NetGhostScratch scratch;
      u32 mask[4] = {}, pred[4] = {};
      scratch.mask = mask, scratch.predicted = pred;
      u32 words[7] = {1, 1, 2, 3, 4, 5, 0}, zeros[7] = {};
      NetGhostBaselines bl{};
      bl.baseline = zeros;
      net_ghost_encode_delta(&p.client->ghost_types[0], 4, words, &bl, &w, &scratch);
    }
    net_v1_write(&w, (u32)deaths.size());
    u32 prev = 0;
    for (auto [s, age] : deaths) {
      net_v1_write(&w, s - prev);
      prev = s;
      net_v1_write(&w, age);
    }
    u32 bits = bit_writer_bits_written(&w);
    bit_writer_finish(&w);
    BitReader r;
    bit_reader_init(&r, bytes.data(), (bits + 7) / 8);
    return net_field_client_ghost_list(p.client, c, &r, T);
  };
  EXPECT_TRUE(list(500, {7, 9}, {}));
  EXPECT_EQ(c->ghosts[7].spawn_tick, 500u);
  EXPECT_EQ(c->ghosts[7].listed, 1);
  EXPECT_TRUE(list(510, {}, {{7, 3}}));  // another incarnation (spawned 507): ignored
  EXPECT_EQ(c->ghosts[7].death_tick, 0u);
  EXPECT_TRUE(list(700, {}, {{7, 200}, {9, 200}}));
  EXPECT_EQ(c->ghosts[7].death_tick, 700u);
  EXPECT_EQ(c->ghosts[9].death_tick, 700u);
  EXPECT_TRUE(list(650, {7}, {}));  // older than the death: read and ignored
  EXPECT_EQ(c->ghosts[7].spawn_tick, 500u);
  EXPECT_TRUE(list(701, {7}, {}));  // reborn
  EXPECT_EQ(c->ghosts[7].spawn_tick, 701u);
  EXPECT_EQ(c->ghosts[7].death_tick, 0u);
  EXPECT_FALSE(list(702, {kGhosts + 1}, {}));
  // Tile claims: a ghost claimed by tile A at 100 is left to it by tile B at 100 + period, taken at 101 + period.
  u32 N = c->far_chain_count;
  u32 A = N + 0, B = N + 1;
  auto tile = [&](u32 row, u32 T) {
    std::vector<u8> bytes(256);
    BitWriter w;
    bit_writer_init(&w, bytes.data(), (u32)bytes.size());
    u32 slots[1] = {9};
    NetFieldGhostState st{40, 0, 40, 0, 0, 0, T};
    u32 t = row - N;
    net_field_write_mid_keyframe(&w, nullptr, p.f, t / c->tiles_z, t % c->tiles_z, slots, &st, 1, T);
    u32 bits = bit_writer_bits_written(&w);
    bit_writer_finish(&w);
    BitReader r;
    bit_reader_init(&r, bytes.data(), (bits + 7) / 8);
    return net_field_client_tile_chain(p.client, c, &r, row, T, true, 0);
  };
  c->ghosts[9].death_tick = 0;
  u32 P = c->tile_period;
  EXPECT_TRUE(tile(A, 100));
  EXPECT_EQ(c->ghosts[9].tile_row, A + 1);
  EXPECT_TRUE(tile(B, 100 + P));
  EXPECT_EQ(c->ghosts[9].tile_row, A + 1);
  EXPECT_TRUE(tile(B, 101 + P));
  EXPECT_EQ(c->ghosts[9].tile_row, B + 1);
  // A late update of a row is ignored.
  EXPECT_TRUE(tile(B, 100));
  EXPECT_EQ(c->rows[B].tick, 101 + P);
}

TEST(NetFieldClient, ProxiesAppearAtBirthAndGoAfterDeathWithTheirComponentSets) {
  for (u32 far_kept : {0u, 2u}) {
    Pair p(0, far_kept);
    HandMessage cfg(p.f, 1, 50, true);
    p.deliver(cfg.done());
    net_field_client_update(p.client);
    NetFieldClient* c = p.fc();
    NetFieldFarGhost* g = &c->ghosts[12];
    g->has_state = 1, g->listed = 1, g->spawn_tick = 500, g->type = 0;
    NetFieldGhostState st{400, 4, 400, 0, 0, 0, 500};
    net_field_history_push(g->far_samples, &g->far_head, &g->far_count, &st);
    const NetGhostCodec* codec = &p.client->ghost_types[0];
    ASSERT_EQ(codec->presence_word, 1u);
    u32* words = &c->ghost_words[12 * p.client->max_state_words];
    words[0] = 3;  // both components present
    words[codec->first_word[0]] = 0x42c80000u;  // x = 100.0f
    words[codec->first_word[1]] = 9;
    c->touched[c->touched_count++] = 12, g->in_touched = 1;
    p.client->time_state.interp_tick = 498;
    net_far_proxies_update(p.client, c);
    EXPECT_EQ(g->entity, 0u);
    EXPECT_EQ(g->deferred_flag, 1);
    p.client->time_state.interp_tick = 500;
    net_far_proxies_update(p.client, c);
    ASSERT_NE(g->entity, 0u);
    ASSERT_TRUE(ecs_has(p.client_world, g->entity, codec->component_ids[0]));
    EXPECT_EQ(ecs_has(p.client_world, g->entity, codec->component_ids[1]) != 0, far_kept != 0);
    net_far_proxies_place(p.client, c);
    const f32* pos = (const f32*)ecs_get(p.client_world, g->entity, codec->component_ids[0]);
    ASSERT_NE(pos, nullptr);
    EXPECT_FLOAT_EQ(pos[0], 100.0f);
    EXPECT_FLOAT_EQ(pos[1], 1.0f);
    // Death at 700: kept up to 700, destroyed once the interpolation tick passes it.
    g->death_tick = 700, g->listed = 0;
    c->touched[c->touched_count++] = 12, g->in_touched = 1;
    u64 e = g->entity;
    for (u32 a : {600u, 700u}) {
      p.client->time_state.interp_tick = a;
      net_far_proxies_update(p.client, c);
      EXPECT_EQ(g->entity, e) << a;
    }
    p.client->time_state.interp_tick = 701;
    net_far_proxies_update(p.client, c);
    EXPECT_EQ(g->entity, 0u);
    EXPECT_FALSE(ecs_is_alive(p.client_world, e));
    // A ghost mirrored near never has a proxy; freeing the client destroys the proxies left.
    g->death_tick = 0, g->in_far_chain = 1;
    p.client->mirror[12].in_use = 1;
    c->touched[c->touched_count++] = 12, g->in_touched = 1;
    net_far_proxies_update(p.client, c);
    EXPECT_EQ(g->entity, 0u);
    p.client->mirror[12].in_use = 0;
    net_far_proxies_update(p.client, c);  // deferred while near: back at once
    EXPECT_NE(g->entity, 0u);
  }
}

TEST(NetFieldClient, ServerChainsReachTheClientAndProxiesFollowTheServer) {
  Pair p(40);
  std::mt19937 rng(7);
  f32 worst = 0.0f;
  u32 checked = 0;
  for (u32 i = 0; i < 400; ++i) {
    for (u32 k = 0; k < p.ghosts.size(); ++k) p.move(p.ghosts[k], 0.05f * (f32)(k % 3), -0.04f * (f32)(k % 2));
    p.gather();
    p.send();
    for (auto& m : p.sent) p.deliver(m);
    p.decode_and_ack();
    p.client->time_state.interp_tick = p.tick;
    p.client->time_state.interp_frac = 0.0f;
    net_far_proxies_update(p.client, p.fc());
    net_far_proxies_place(p.client, p.fc());
    if (i < 20) continue;
    for (u32 k = 0; k < p.ghosts.size(); ++k) {
      const NetGhost* ng = (const NetGhost*)ecs_get(p.server_world, p.ghosts[k], p.server->ghost_id);
      ASSERT_NE(ng, nullptr);
      NetFieldFarGhost* g = &p.fc()->ghosts[ng->index];
      ASSERT_NE(g->entity, 0u) << k;
      const f32* want = (const f32*)ecs_get(p.server_world, p.ghosts[k], p.body);
      const f32* have = (const f32*)ecs_get(p.client_world, g->entity, p.client->ghost_types[0].component_ids[0]);
      f32 dx = have[0] - want[0], dz = have[2] - want[2];
      worst = std::max(worst, sqrtf(dx * dx + dz * dz));
      checked++;
    }
  }
  EXPECT_GT(checked, 1000u);
  // Coarse error 0.5 plus half a coarse step of quantisation.
  EXPECT_LE(worst, 0.5f + 0.125f + 1e-3f);
  p.expect_far_records_equal();
}

TEST(NetFieldClient, LossReorderAndBurstsRecoverByDeltasAndKeyframes) {
  struct Case {
    const char* name;
    u32 loss_percent, burst, reorder;
  } cases[] = {{"loss20", 20, 0, 0}, {"bursts", 0, 12, 0}, {"reorder", 5, 0, 1}};
  for (const Case& k : cases) {
    Pair p(60);
    std::mt19937 rng(11);
    std::vector<std::vector<u8>> held;
    u32 burst_left = 0;
    for (u32 i = 0; i < 300; ++i) {
      for (u32 g = 0; g < p.ghosts.size(); ++g) p.move(p.ghosts[g], g % 4 == 0 ? 0.3f : 0.0f, g % 3 == 0 ? 0.2f : 0.0f);
      if (i == 100) p.add_ghost(150.0f, 150.0f);
      if (i == 120) ecs_entity_destroy(p.server_world, p.ghosts[5]);
      p.gather();
      p.send();
      for (auto& m : p.sent) {
        if (k.burst && rng() % 40 == 0) burst_left = k.burst;
        bool drop = (k.loss_percent && rng() % 100 < k.loss_percent) || burst_left > 0;
        if (burst_left) burst_left--;
        if (drop) continue;
        if (k.reorder && rng() % 3 == 0) {
          held.push_back(m);
          continue;
        }
        p.deliver(m);
      }
      if (k.reorder && !held.empty() && rng() % 2 == 0) {
        for (auto it = held.rbegin(); it != held.rend(); ++it) p.deliver(*it);
        held.clear();
      }
      p.decode_and_ack();
    }
    // Quiet network: everything arrives.
    for (u32 i = 0; i < 80; ++i) {
      p.gather();
      p.send();
      for (auto& m : p.sent) p.deliver(m);
      p.decode_and_ack();
    }
    SCOPED_TRACE(k.name);
    p.expect_far_records_equal();
    const NetFieldConnection* fc = &p.f->connections[p.row];
    EXPECT_GT(fc->messages_lost, 0u);
  }
}

TEST(NetFieldClient, AKeyframeAfterALostDeltaRetiresGhostsThatLeft) {
  Pair p(6);
  for (u32 i = 0; i < 12; ++i) {
    p.gather();
    p.send();
    for (auto& m : p.sent) p.deliver(m);
    p.decode_and_ack();
  }
  NetFieldClient* c = p.fc();
  const NetGhost* ng = (const NetGhost*)ecs_get(p.server_world, p.ghosts[2], p.server->ghost_id);
  u32 slot = ng->index;
  u32 r = slot / 64;
  ASSERT_TRUE((c->rows[r].mask >> (slot % 64)) & 1u);
  ecs_entity_destroy(p.server_world, p.ghosts[2]);
  // Every message of the next far period is lost: the delta that dropped the ghost never arrives.
  for (u32 i = 0; i < 8; ++i) {
    p.gather();
    p.send();
  }
  ASSERT_FALSE((p.f->far_masks[r] >> (slot % 64)) & 1u);
  // The client cannot follow the next delta, asks, and gets the keyframe.
  for (u32 i = 0; i < 40; ++i) {
    p.gather();
    p.send();
    for (auto& m : p.sent) p.deliver(m);
    p.decode_and_ack();
    p.client->time_state.interp_tick = p.tick;
    net_far_proxies_update(p.client, c);
  }
  EXPECT_EQ(c->rows[r].mask, p.f->far_masks[r]);
  EXPECT_EQ(c->ghosts[slot].in_far_chain, 0);
  EXPECT_NE(c->ghosts[slot].death_tick, 0u);
  EXPECT_EQ(c->ghosts[slot].entity, 0u);
}

TEST(NetFieldClient, BitFlippedMessagesStopAtTheFaultAndMarkTheRow) {
  Pair p(30);
  std::mt19937 rng(3);
  u32 flipped = 0;
  for (u32 i = 0; i < 200; ++i) {
    for (u32 g = 0; g < p.ghosts.size(); ++g) p.move(p.ghosts[g], 0.1f, 0.0f);
    p.gather();
    p.send();
    for (auto& m : p.sent) {
      if (i > 10 && rng() % 4 == 0 && m.size() > 12) {
        std::vector<u8> bad = m;
        u32 bit = 8 * 11 + rng() % (8 * ((u32)bad.size() - 11));  // past the header's sequence and tick
        bad[bit / 8] ^= (u8)(1u << (bit % 8));
        p.deliver(bad);
        flipped++;
        continue;
      }
      p.deliver(m);
    }
    p.decode_and_ack();
  }
  EXPECT_GT(flipped, 10u);
  EXPECT_GT(p.fc()->failed_updates + p.fc()->malformed, 0u);
  for (u32 i = 0; i < 80; ++i) {
    p.gather();
    p.send();
    for (auto& m : p.sent) p.deliver(m);
    p.decode_and_ack();
  }
  p.expect_far_records_equal();
}

TEST(NetFieldClient, RequestsAreCappedAndRepeatedOnlyAfterFifteenTicks) {
  Pair p;
  HandMessage cfg(p.f, 1, 50, true);
  p.deliver(cfg.done());
  net_field_client_update(p.client);
  NetFieldClient* c = p.fc();
  for (u32 r = 0; r < 20; ++r) net_field_client_mark_row(c, p.f->far_chains + r);
  net_field_client_mark_row(c, p.f->far_chains);  // once in the list
  EXPECT_EQ(c->refresh_row_count, 20u);
  net_field_client_update(p.client);
  EXPECT_EQ(c->request_count, 16u);
  // The command packet sends the 16 and empties the list.
  u8 buf[1200];
  u32 n = netcode_client_write_commands(p.client, buf, sizeof buf);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(c->request_count, 0u);
  BitReader r;
  bit_reader_init(&r, buf, n);
  EXPECT_EQ(bit_reader_read(&r, 8), (u32)NET_MSG_COMMANDS);
  NetCommandHeader h{};
  ASSERT_TRUE(net_command_header_read(&r, &h));
  EXPECT_EQ(h.has_field_ack, 1u);
  EXPECT_EQ(h.field_message, 1u);
  EXPECT_EQ(h.chain_count, 16u);
  EXPECT_EQ(h.chains[0], p.f->far_chains);
  // The next update asks for the 4 left; the first 16 wait 15 ticks.
  net_field_client_update(p.client);
  EXPECT_EQ(c->request_count, 4u);
  c->request_count = 0;
  for (u32 t : {51u, 64u}) {
    HandMessage m(p.f, t, t, false);
    p.deliver(m.done());
    net_field_client_update(p.client);
    EXPECT_EQ(c->request_count, 0u) << t;
  }
  HandMessage m(p.f, 65, 65, false);
  p.deliver(m.done());
  net_field_client_update(p.client);
  EXPECT_EQ(c->request_count, 16u);
  // A server reading 20 requests of a flooding client queues at most 16 chains from one packet.
  NetFieldConnection* sc = &p.f->connections[p.row];
  u64 before = sc->chains_asked;
  u32 chains[NET_COMMAND_MAX_CHAINS];
  for (u32 i = 0; i < NET_COMMAND_MAX_CHAINS; ++i) chains[i] = i;
  netcode_server_field_ack(p.server, p.row, 0, 0, chains, NET_COMMAND_MAX_CHAINS);
  EXPECT_EQ(sc->chains_asked - before, 16u);
}

TEST(NetFieldClient, LostMessagesQueueTheirChainsOnceUnlessCarriedAgain) {
  Pair p(10);
  for (u32 i = 0; i < 12; ++i) {
    p.gather();
    p.send();
    for (auto& m : p.sent) p.deliver(m);
    p.decode_and_ack();
  }
  NetFieldConnection* c = &p.f->connections[p.row];
  // Carried again: a keyframe of chain 0 lost after a later message carried a newer update.
  p.gather();
  p.send();
  u32 lost = c->sequence;
  NetFieldInFlight* m = &c->in_flight[lost % NET_FIELD_IN_FLIGHT];
  ASSERT_EQ(m->sequence, lost);
  u64 queued = c->resends_queued;
  u32 chain = c->log[m->log_position % c->log_capacity] & 0x3FFFFFFFu;
  if (chain < p.f->chain_count) {
    c->acks[chain].client_tick = c->acks[chain].client_tick + 1;  // a newer update went out since
    m->resolved = 1;
    net_resend_lost_items(p.f, c, m);
    EXPECT_EQ(c->acks[chain].queued, 0);
  }
  // Lost while still current: queued once, however often its loss is reported.
  u32 k = 0;
  c->acks[k].client_tick = 77;
  c->acks[k].queued = 0;
  u32 head_count = c->queue_count;
  c->log[c->log_position % c->log_capacity] = 1u << 30 | k;  // a keyframe of chain k at 77
  c->log[(c->log_position + 1) % c->log_capacity] = 77;
  NetFieldInFlight rec{};
  rec.sequence = 999, rec.log_position = c->log_position, rec.entry_count = 1;
  c->log_position += 2;
  u64 lost_before = c->messages_lost;
  net_resend_lost_items(p.f, c, &rec);
  EXPECT_EQ(c->acks[k].queued, 1);
  EXPECT_EQ(c->acks[k].client_tick, 0u);
  EXPECT_EQ(c->queue_count, head_count + 1);
  c->acks[k].client_tick = 77;
  net_resend_lost_items(p.f, c, &rec);
  EXPECT_EQ(c->queue_count, head_count + 1);
  EXPECT_GE(c->resends_queued, queued + 1);
  // Too old: the log was written over since; counted and nothing else.
  NetFieldInFlight old = rec;
  c->log_position += c->log_capacity + 2;
  c->acks[k].client_tick = 77;
  net_resend_lost_items(p.f, c, &old);
  EXPECT_EQ(c->messages_lost, lost_before + 3);
  EXPECT_EQ(c->acks[k].client_tick, 77u);
  // Ghost-list entries send the lists again from the tick before the older loss.
  c->ghost_list_tick = 300;
  for (u32 t : {290u, 280u, 295u}) {
    c->log[c->log_position % c->log_capacity] = 2u << 30 | 0x3FFFFFFFu;
    c->log[(c->log_position + 1) % c->log_capacity] = t;
    NetFieldInFlight gl{};
    gl.sequence = 1000 + t, gl.log_position = c->log_position, gl.entry_count = 1;
    c->log_position += 2;
    net_resend_lost_items(p.f, c, &gl);
  }
  EXPECT_EQ(c->ghost_list_tick, 279u);
  // An acknowledgement of a message never sent is ignored whole.
  u32 seq = c->sequence;
  net_field_ack(p.server, p.row, seq + 1000, 0, nullptr, 0);
  EXPECT_NE(c->highest_ack, seq + 1000);
}

// Changing hands by incarnation: a ghost the mirror lets go passes its entity to the field's
// record of the same incarnation (whose old proxy goes) and glides from where it stood; another
// incarnation's record takes nothing and the entity goes. A ghost coming near takes the proxy's
// entity when the type and incarnation match, else the proxy goes and a new entity is made.
TEST(NetFieldClient, EntitiesChangeHandsOnlyWithinOneIncarnation) {
  Pair p(0);
  HandMessage cfg(p.f, 1, 50, true);
  p.deliver(cfg.done());
  net_field_client_update(p.client);
  NetFieldClient* c = p.fc();
  ASSERT_TRUE(c && c->configured);
  NetcodeClient* cl = p.client;
  struct Case {
    u32 far_spawn, far_type;
    bool handed;
  };
  for (Case k : {Case{500, 0, true}, Case{0, 0, true}, Case{400, 0, false}, Case{500, 1, false}}) {
    const u32 g = 9;
    NetFieldFarGhost* F = &c->ghosts[g];
    *F = NetFieldFarGhost{};
    F->has_state = 1, F->in_far_chain = 1, F->spawn_tick = k.far_spawn, F->type = k.far_type;
    NetClientGhost v{0, g, 500, 0};
    u64 old_proxy = net_ghost_spawn_default(cl, &v);
    F->entity = old_proxy;
    // Near: the mirror binds the ghost and takes the proxy when it is the same incarnation.
    GhostMirrorEntry* m = &cl->mirror[g];
    *m = GhostMirrorEntry{};
    m->in_use = 1, m->type = 0, m->spawn_tick = 500;
    net_ghost_bind_entity(cl, m, g, 3);
    EXPECT_EQ(F->entity, 0u);
    EXPECT_EQ(m->entity == old_proxy, k.handed) << k.far_spawn;
    EXPECT_EQ(ecs_is_alive(p.client_world, old_proxy), k.handed) << k.far_spawn;
    EXPECT_EQ(F->blend_pending, k.handed ? 1 : 0);
    u64 near_entity = m->entity;
    // Far again: the record takes the entity back; a proxy made meanwhile goes.
    F->blend_pending = 0;
    F->spawn_tick = k.far_spawn;
    u64 stray = net_ghost_spawn_default(cl, &v);
    F->entity = stray;
    net_client_remove_ghost(cl, g);
    EXPECT_EQ(m->in_use, 0u);
    EXPECT_EQ(F->entity == near_entity, k.handed) << k.far_spawn;
    EXPECT_EQ(ecs_is_alive(p.client_world, near_entity), k.handed) << k.far_spawn;
    EXPECT_EQ(ecs_is_alive(p.client_world, stray), !k.handed) << k.far_spawn;
    if (k.handed) {
      EXPECT_EQ(F->spawn_tick, 500u);
      EXPECT_EQ(F->blend_pending, 1);
    }
    if (F->entity && ecs_is_alive(p.client_world, F->entity)) ecs_entity_destroy(p.client_world, F->entity);
    if (ecs_is_alive(p.client_world, stray)) ecs_entity_destroy(p.client_world, stray);
    F->entity = 0;
  }
}

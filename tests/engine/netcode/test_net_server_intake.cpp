// The server's message intake: admission by hello and ID token, the command packet's layout, the
// command tick rules, acknowledgement merges and the inputs of owned ghosts.
#include <gtest/gtest.h>
#include <time.h>

#include <map>
#include <sstream>

#include "engine/ecs/ecs_resources.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_delta.h"
#include "engine/netcode/net_server_intake.h"
#include "lib/codec/codec_bits.h"
#include "net_test_util.h"

namespace {

struct IntakeFixture {
  NetTestArena arena{MB(256)};
  EcsWorld* world;
  NetTestTypes types;
  NetcodeServerDesc desc{};
  NetComponentDesc* input;
  NetcodeServer* server = nullptr;
  explicit IntakeFixture(bool lag = false) {
    net_test_enter_lane();
    world = ecs_world_create();
    NetComponentDesc* body = types.desc("Body", 0x1001, "iiii", 2);
    input = types.input("Steer", 0x3001, "iii");
    NetGhostType* piece = types.type("piece", {body});
    piece->input = input;
    piece->lag_compensated = lag ? 1 : 0;
    piece->positioned = lag ? 1 : 0;  // lag compensation keeps where ghosts were
    types.rpc("Roll", 0x2001, "ii", 5);
    desc.world = world;
    desc.registry = types.reg();
    desc.alloc = &arena.alloc;
    desc.max_ghosts = 64;
    desc.max_connections = 4;
    if (lag) desc.play_space[3] = desc.play_space[4] = desc.play_space[5] = 256.0f;
    server = netcode_server_create(&desc);
  }
  ~IntakeFixture() {
    netcode_server_free(server);
    ecs_world_destroy(world);
  }
  u32 hello(u32 row, u64 hash) {
    u8 m[9];
    net_hello_write(m, hash);
    return netcode_server_on_message(server, row, m, sizeof m);
  }
  u32 admit() {
    u32 row = netcode_server_accept(server);
    EXPECT_EQ(hello(row, server->registry_hash), 0u);
    return row;
  }
  // A live ghost of the piece type owned by `owner` (row + 1) with generation `gen`.
  void live_ghost(u32 g, u32 owner, u32 gen) {
    NetGhostSlot* s = &server->slots[g];
    s->state = NET_GHOST_LIVE;
    s->type = 0;
    s->owner = owner;
    s->generation = gen;
    s->entity = 1000 + g;
    netcode_server_prepare_input_ring(server, g);
  }
};

struct Packet {
  u8 bytes[2048];
  BitWriter w;
  Packet() { bit_writer_init(&w, bytes, sizeof bytes); }
  u32 finish() { return bit_writer_finish(&w); }
};

// The input payload of one ghost for tick t: its codec's block over a ring holding `value`.
std::vector<u8> input_payload(IntakeFixture& fx, u32 tick, u32 value, u32* bits) {
  NetInputRing ring;
  net_input_ring_init(&ring, 3, &fx.arena.alloc);
  u32 words[3] = {value, value + 1, value + 2};
  net_input_ring_store(&ring, 3, tick, words);
  u8 buf[256];
  BitWriter w;
  bit_writer_init(&w, buf, sizeof buf);
  EXPECT_TRUE(net_input_encode(fx.input, &fx.server->codebook, &fx.server->types[0], &ring, tick, 1, &w));
  *bits = bit_writer_bits_written(&w);
  u32 n = bit_writer_finish(&w);
  return std::vector<u8>(buf, buf + n);
}

u32 ring_value(IntakeFixture& fx, u32 g, u32 tick) {
  u32 at = 0;
  const u32* e = net_input_ring_find(fx.server->input_rings[g], 3, tick, &at);
  return e && at == tick ? e[0] : 0xFFFFFFFFu;
}

TEST(NetServerIntake, HelloAdmitsOrWaitsForTheToken) {
  IntakeFixture fx;
  u32 row = netcode_server_accept(fx.server);
  u8 ctrl = NET_MSG_CONTROL, rpc = NET_MSG_RPC;
  u8 token[3] = {NET_MSG_ID_TOKEN, 'x', 'y'};
  EXPECT_EQ(netcode_server_on_message(fx.server, row, &ctrl, 1), (u32)NET_DROP_MALFORMED);
  EXPECT_EQ(netcode_server_on_message(fx.server, row, &rpc, 1), (u32)NET_DROP_MALFORMED);
  EXPECT_EQ(netcode_server_on_message(fx.server, row, token, 3), (u32)NET_DROP_MALFORMED);
  u8 short_hello[8] = {NET_MSG_HELLO};
  EXPECT_EQ(netcode_server_on_message(fx.server, row, short_hello, 8), (u32)NET_DROP_MALFORMED);
  {
    NetTestLog log;
    u64 other = fx.server->registry_hash ^ 1;
    EXPECT_EQ(fx.hello(row, other), (u32)NET_DROP_TYPES_DIFFER);
    char want[160];
    snprintf(want, sizeof want, "netcode: connection %u refused: its registry hash %llu is not the server's %llu", row,
             (unsigned long long)other, (unsigned long long)fx.server->registry_hash);
    EXPECT_TRUE(log.has(want)) << want;
  }
  EXPECT_EQ(fx.hello(row, fx.server->registry_hash), 0u);
  EXPECT_EQ(fx.server->connections[row].admitted, 1u);
  EXPECT_EQ(netcode_server_on_message(fx.server, row, &ctrl, 1), 0u);
  EXPECT_EQ(fx.hello(row, fx.server->registry_hash), (u32)NET_DROP_MALFORMED);
  // A free row and an empty message are ignored.
  EXPECT_EQ(netcode_server_on_message(fx.server, 3, &ctrl, 1), 0u);
  EXPECT_EQ(netcode_server_on_message(fx.server, row, &ctrl, 0), 0u);

  // With identities required, the hello waits for the token.
  NetcodeIdentity id{};
  fx.server->identity = &id;
  u32 second = netcode_server_accept(fx.server);
  EXPECT_EQ(fx.hello(second, fx.server->registry_hash), 0u);
  EXPECT_EQ(fx.server->connections[second].hello_matched, 1u);
  EXPECT_EQ(fx.server->connections[second].admitted, 0u);
  NetTestLog log;
  EXPECT_EQ(netcode_server_on_message(fx.server, second, token, 3), (u32)NET_DROP_LOGIN);
  EXPECT_TRUE(log.has("netcode: connection 1 refused: its ID token is unknown key"));  // no keys installed
  fx.server->identity = nullptr;
}

TEST(NetServerIntake, LoginTokensAreCheckedWithTheirExactRefusals) {
  IntakeFixture fx;
  i64 now = (i64)time(nullptr);
  std::string out = net_test_python("net_tokens.py", std::to_string(now), "");
  ASSERT_EQ(out.rfind("PYTHON FAILED", 0), std::string::npos) << out;
  std::istringstream lines(out);
  std::string jwks_text;
  std::getline(lines, jwks_text);
  std::map<std::string, std::string> tokens;
  for (std::string line; std::getline(lines, line);) {
    size_t sp = line.find(' ');
    tokens[line.substr(0, sp)] = line.substr(sp + 1);
  }
  ASSERT_EQ(tokens.size(), 12u);
  NetcodeIdentity id{};
  ASSERT_TRUE(jwks_parse(jwks_text.data(), jwks_text.size(), &fx.arena.alloc, &id.keys));
  const char* digests[] = {"0011", "ab12cd"};
  id.issuer = "https://id.example";
  id.audience = "pellimore";
  id.digests = digests;
  id.digest_count = 2;
  id.now = now;
  fx.server->identity = &id;
  const struct {
    const char* name;
    const char* refusal;  // null = admitted
  } cases[] = {
      {"valid", nullptr},
      {"expired", "expired"},
      {"future", "issued in the future"},
      {"issuer", "from another issuer"},
      {"audience", "for another title"},
      {"nonce", "for another host"},
      {"kid", "unknown key"},
      {"signature", "bad signature"},
      {"sub65", "carrying an unusable player id or name"},
      {"name129", "carrying an unusable player id or name"},
      {"sub64name128", nullptr},
      {"emptyname", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    u32 row = netcode_server_accept(fx.server);
    ASSERT_NE(row, NET_SERVER_NO_ROW);
    EXPECT_EQ(fx.hello(row, fx.server->registry_hash), 0u);
    std::vector<u8> msg(1, NET_MSG_ID_TOKEN);
    msg.insert(msg.end(), tokens[c.name].begin(), tokens[c.name].end());
    NetTestLog log;
    u32 r = netcode_server_on_message(fx.server, row, msg.data(), (u32)msg.size());
    const NetServerConnection& conn = fx.server->connections[row];
    if (!c.refusal) {
      EXPECT_EQ(r, 0u);
      EXPECT_EQ(conn.admitted, 1u);
      EXPECT_EQ(conn.identity_verified, 0u);
    } else {
      EXPECT_EQ(r, (u32)NET_DROP_LOGIN);
      EXPECT_EQ(conn.admitted, 0u);
      EXPECT_TRUE(log.has(std::string("its ID token is ") + c.refusal)) << (log.lines.empty() ? "" : log.lines[0]);
    }
    if (std::string(c.name) == "valid") {
      EXPECT_EQ(std::string((const char*)conn.identity, conn.id_length), "player-1");
      EXPECT_EQ(std::string((const char*)conn.identity + 64, conn.name_length), "Alice");
      // Once admitted, another token is ignored.
      EXPECT_EQ(netcode_server_on_message(fx.server, row, msg.data(), 3), 0u);
    }
    netcode_server_drop_connection(fx.server, row);
  }
  // No keys installed: every token is refused as from an unknown key.
  id.keys.count = 0;
  u32 row = netcode_server_accept(fx.server);
  fx.hello(row, fx.server->registry_hash);
  std::vector<u8> msg(1, NET_MSG_ID_TOKEN);
  msg.insert(msg.end(), tokens["valid"].begin(), tokens["valid"].end());
  NetTestLog log;
  EXPECT_EQ(netcode_server_on_message(fx.server, row, msg.data(), (u32)msg.size()), (u32)NET_DROP_LOGIN);
  EXPECT_TRUE(log.has("netcode: connection 0 refused: its ID token is unknown key"));
  fx.server->identity = nullptr;
}

TEST(NetServerIntake, HeaderAndBitsetsRoundTrip) {
  NetCommandHeader cases[4] = {};
  cases[0].tick = 100, cases[0].epoch = 3, cases[0].final = 1;
  cases[1].tick = 7, cases[1].ack_tick = 0xFFFFFFF0u, cases[1].ack_mask[0] = 0xFF00FF00FF00FF00ull,
  cases[1].ack_mask[1] = 0x123456789ull;  // raw words
  cases[2].tick = 0, cases[2].ack_tick = 5, cases[2].ack_mask[0] = ~0ull, cases[2].has_block_ack = 1,
  cases[2].block_ack = 65535;  // runs
  cases[3].tick = 9, cases[3].has_field_ack = 1, cases[3].field_message = 77, cases[3].field_mask = 5,
  cases[3].chain_count = 3, cases[3].chains[0] = 1, cases[3].chains[1] = 900, cases[3].chains[2] = 0;
  for (const NetCommandHeader& h : cases) {
    Packet p;
    net_command_header_write(&p.w, &h);
    u32 n = p.finish();
    BitReader r;
    bit_reader_init(&r, p.bytes, n);
    ASSERT_EQ(bit_reader_read(&r, 8), (u32)NET_MSG_COMMANDS);
    NetCommandHeader got;
    ASSERT_TRUE(net_command_header_read(&r, &got));
    EXPECT_EQ(got.tick, h.tick);
    EXPECT_EQ(got.epoch, h.epoch);
    EXPECT_EQ(got.final, h.final);
    EXPECT_EQ(got.ack_tick, h.ack_tick);
    EXPECT_EQ(got.ack_mask[0], h.ack_mask[0]);
    EXPECT_EQ(got.ack_mask[1], h.ack_mask[1]);
    EXPECT_EQ(got.block_ack, h.block_ack);
    EXPECT_EQ(got.field_message, h.field_message);
    EXPECT_EQ(got.field_mask, h.field_mask);
    ASSERT_EQ(got.chain_count, h.chain_count);
    for (u32 i = 0; i < h.chain_count; ++i) EXPECT_EQ(got.chains[i], h.chains[i]);
  }
  // A mostly-full mask codes as runs, a noisy one raw.
  u64 full[2] = {~0ull, ~0ull >> 1}, noisy[2] = {0x5555555555555555ull, 0xAAAAAAAAAAAAAAAAull};
  for (const u64* m : {full, noisy}) {
    Packet p;
    net_bitset_write(&p.w, m, 2);
    u32 bits = bit_writer_bits_written(&p.w);
    u32 n = p.finish();
    EXPECT_EQ(p.bytes[0] & 1, m == full ? 1 : 0);
    EXPECT_EQ(bits < 129, m == full);
    BitReader r;
    bit_reader_init(&r, p.bytes, n);
    u64 got[2];
    ASSERT_TRUE(net_bitset_read(&r, got, 2));
    EXPECT_EQ(got[0], m[0]);
    EXPECT_EQ(got[1], m[1]);
  }
  // Runs: only the first may be empty, none may pass the end, and they must reach it.
  struct RunCase {
    std::vector<u32> runs;
    bool ok;
  };
  const RunCase runs[] = {{{0, 64}, true}, {{64}, true}, {{10, 0, 54}, false}, {{65}, false}, {{10, 20}, false}};
  for (const RunCase& rc : runs) {
    Packet p;
    bit_writer_write(&p.w, 1, 1);
    for (u32 v : rc.runs) net_v1_write(&p.w, v);
    u32 n = p.finish();
    BitReader r;
    bit_reader_init(&r, p.bytes, n);
    u64 got;
    EXPECT_EQ(net_bitset_read(&r, &got, 1), rc.ok);
  }
  // A field acknowledgement that announces 17 chains yields 16.
  Packet p;
  NetCommandHeader h{};
  h.tick = 3, h.has_field_ack = 1, h.field_message = 1, h.chain_count = 16;
  for (u32 i = 0; i < 16; ++i) h.chains[i] = i;
  net_command_header_write(&p.w, &h);
  u32 n = p.finish();
  // Rewrite with a count of 17 and one more chain index.
  Packet q;
  bit_writer_write(&q.w, NET_MSG_COMMANDS, 8);
  bit_writer_write(&q.w, 3, 32);
  bit_writer_write(&q.w, 0, 8);
  bit_writer_write(&q.w, 0, 3);
  bit_writer_write(&q.w, 1, 1);
  bit_writer_write(&q.w, 1, 32);
  u64 zero = 0;
  net_bitset_write(&q.w, &zero, 1);
  net_v1_write(&q.w, 17);
  for (u32 i = 0; i < 17; ++i) net_v1_write(&q.w, i);
  n = q.finish();
  BitReader r;
  bit_reader_init(&r, q.bytes, n);
  bit_reader_read(&r, 8);
  ASSERT_TRUE(net_command_header_read(&r, &h));
  EXPECT_EQ(h.chain_count, 16u);
}

// Writes a command packet: header, then (when views is not null) the view records, then inputs.
u32 command_packet(Packet& p, const NetCommandHeader& h, const std::vector<NetCommandInput>& inputs,
                   const std::vector<NetViewRecord>* views = nullptr) {
  net_command_header_write(&p.w, &h);
  if (views) net_command_views_write(&p.w, views->data(), (u32)views->size(), h.tick, h.ack_tick);
  net_command_inputs_write(&p.w, inputs.data(), (u32)inputs.size(), h.tick);
  return p.finish();
}

TEST(NetServerIntake, InputsOfOthersGhostsAreSkippedAndTicksApplyOnce) {
  IntakeFixture fx;
  u32 a = fx.admit(), b = fx.admit();
  fx.server->gather_tick = 40;
  fx.live_ghost(5, a + 1, 30);
  fx.live_ghost(6, b + 1, 31);  // owned by the other connection
  fx.live_ghost(7, a + 1, 32);
  auto send = [&](u32 tick, bool final, u32 value, u32 gen5 = 30) {
    u32 bits = 0;
    std::vector<u8> payload = input_payload(fx, tick, value, &bits);
    std::vector<NetCommandInput> in = {{5, gen5, payload.data(), bits}, {6, 31, payload.data(), bits},
                                       {7, 32, payload.data(), bits}};
    NetCommandHeader h{};
    h.tick = tick;
    h.final = final;
    Packet p;
    u32 n = command_packet(p, h, in);
    return netcode_server_on_message(fx.server, a, p.bytes, n);
  };
  EXPECT_EQ(send(41, false, 10), 0u);
  EXPECT_EQ(ring_value(fx, 5, 41), 10u);
  EXPECT_EQ(ring_value(fx, 7, 41), 10u);  // read after the skipped entry
  EXPECT_EQ(ring_value(fx, 6, 41), 0xFFFFFFFFu);  // no player acts for another
  EXPECT_EQ(fx.server->slots[6].input_writer, 0u);
  EXPECT_EQ(fx.server->connections[a].newest_final_input_tick, 40u);
  // The same tick again is taken only with the final flag; older ticks are ignored.
  EXPECT_EQ(send(41, false, 20), 0u);
  EXPECT_EQ(ring_value(fx, 5, 41), 10u);
  EXPECT_EQ(send(41, true, 30), 0u);
  EXPECT_EQ(ring_value(fx, 5, 41), 30u);
  EXPECT_EQ(fx.server->connections[a].newest_final_input_tick, 41u);
  EXPECT_EQ(send(41, true, 40), 0u);  // already final: nothing applied twice
  EXPECT_EQ(ring_value(fx, 5, 41), 30u);
  EXPECT_EQ(send(39, true, 50), 0u);
  EXPECT_EQ(ring_value(fx, 5, 39), 0xFFFFFFFFu);
  // A stale generation is skipped too.
  EXPECT_EQ(send(42, false, 60, 29), 0u);
  EXPECT_EQ(ring_value(fx, 5, 42), 0xFFFFFFFFu);
  EXPECT_EQ(ring_value(fx, 7, 42), 60u);
  // Tick 0xFFFFFFFF then 1 is newer.
  fx.server->connections[a].newest_input_tick = 0xFFFFFFFFu;
  EXPECT_EQ(send(1, false, 70), 0u);
  EXPECT_EQ(fx.server->connections[a].newest_input_tick, 1u);
}

TEST(NetServerIntake, AcknowledgementsMergeAndAZeroAckDropsThePacket) {
  IntakeFixture fx;
  u32 a = fx.admit();
  NetServerConnection& c = fx.server->connections[a];
  auto ack = [&](u32 tick, u64 m0, u64 m1, u8 epoch = 0) {
    u64 m[2] = {m0, m1};
    net_server_apply_acks(fx.server, a, tick, m, epoch, false);
  };
  ack(100, 0x1, 0);
  EXPECT_EQ(c.newest_ack, 100u);
  EXPECT_EQ(c.ack_mask[0], 1u);
  ack(103, 0x0, 0);  // 100 is now 3 back: bit 2, 99 bit 3
  EXPECT_EQ(c.newest_ack, 103u);
  EXPECT_EQ(c.ack_mask[0], 0xCu);
  ack(101, 0x1, 0);  // older: 101 is bit 1, its mask (100) shifted by 2 is bit 2
  EXPECT_EQ(c.ack_mask[0], 0xEu);
  ack(103 + 128, 0x0, 0);  // 128 newer: 103 lands on bit 127
  EXPECT_EQ(c.newest_ack, 231u);
  EXPECT_EQ(c.ack_mask[0], 0u);
  EXPECT_EQ(c.ack_mask[1], 1ull << 63);
  ack(231 + 129, 0x3, 0);  // 129 newer: replaced
  EXPECT_EQ(c.newest_ack, 360u);
  EXPECT_EQ(c.ack_mask[0], 3u);
  EXPECT_EQ(c.ack_mask[1], 0u);
  ack(360 - 129, ~0ull, ~0ull);  // 129 older: nothing
  EXPECT_EQ(c.ack_mask[0], 3u);
  EXPECT_EQ(c.ack_mask[1], 0u);
  // Half the tick space away, in either direction, changes nothing it should not.
  for (u32 far : {360u + 0x80000000u, 360u + 0x7FFFFFFFu, 360u + 0x80000001u}) {
    u32 before = c.newest_ack;
    ack(far, 1, 0);
    EXPECT_TRUE(c.newest_ack == before || c.newest_ack == far);
    c.newest_ack = 360, c.ack_mask[0] = 3, c.ack_mask[1] = 0;
  }
  // A new epoch resets the connection instead.
  c.ghost_count = 1;
  c.ghosts[0] = 5;
  fx.server->slots[5].references = 1;
  ack(361, 0, 0, 7);
  EXPECT_EQ(c.resync_epoch, 7);
  EXPECT_EQ(c.newest_ack, 0u);
  EXPECT_EQ(c.ghost_count, 0u);
  EXPECT_EQ(fx.server->slots[5].references, 0);
  EXPECT_EQ(c.reset, 1u);

  // A packet with the acknowledgement bit and A = 0 is dropped whole: no ack, no command tick.
  ack(400, 0, 0, 7);
  Packet p;
  bit_writer_write(&p.w, NET_MSG_COMMANDS, 8);
  bit_writer_write(&p.w, 0, 32);  // T = 0, so A is 32 bits
  bit_writer_write(&p.w, 7, 8);
  bit_writer_write(&p.w, 1, 1);
  bit_writer_write(&p.w, 1, 1);
  bit_writer_write(&p.w, 0, 32);
  u32 n = p.finish();
  EXPECT_EQ(netcode_server_on_message(fx.server, a, p.bytes, n), 0u);
  EXPECT_EQ(c.newest_ack, 400u);
  // Acknowledgements of ticks never sent still merge by the tick rule (the writer resolves
  // only its own records); 129 ahead of the stored one replaces it.
  NetCommandHeader h{};
  h.tick = 600;
  h.epoch = 7;
  h.ack_tick = 529;
  Packet q;
  n = command_packet(q, h, {});
  EXPECT_EQ(netcode_server_on_message(fx.server, a, q.bytes, n), 0u);
  EXPECT_EQ(c.newest_ack, 529u);
  EXPECT_EQ(c.newest_input_tick, 600u);
}

TEST(NetServerIntake, ViewRecordsWhenTheRegistryHasLagCompensatedTypes) {
  IntakeFixture fx(true);
  u32 a = fx.admit();
  fx.server->gather_tick = 40;
  fx.live_ghost(5, a + 1, 30);
  for (u32 count : {9u, 33u}) {
    std::vector<NetViewRecord> views;
    u32 tick = 41 + count;
    for (u32 i = 0; i < count; ++i) views.push_back({tick - i, 35 - i % 3, 34 - i % 3, (u16)(i * 1000)});
    u32 bits = 0;
    std::vector<u8> payload = input_payload(fx, tick, 5 + count, &bits);
    NetCommandHeader h{};
    h.tick = tick;
    h.ack_tick = 36;
    Packet p;
    u32 n = command_packet(p, h, {{5, 30, payload.data(), bits}}, &views);
    EXPECT_EQ(netcode_server_on_message(fx.server, a, p.bytes, n), 0u);
    // Nine records are read and the inputs after them applied; thirty-three are malformed.
    EXPECT_EQ(ring_value(fx, 5, tick), count == 9 ? 14u : 0xFFFFFFFFu);
  }
}

TEST(NetServerIntake, RpcMessagesGoToTheCodecAndFloodsAreHeld) {
  IntakeFixture fx;
  fx.server->gather_tick = 500;  // the credit counts from the gather tick at accept
  u32 a = fx.admit();
  // A message that does not decode is malformed.
  u8 bad[4] = {NET_MSG_RPC, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(netcode_server_on_message(fx.server, a, bad, 4), (u32)NET_DROP_MALFORMED);
  // A flood of Roll (5 per second, full credit of 60 ticks x 5) is held to its credit.
  const NetComponentDesc* roll = fx.server->rpcs.types[0];
  u8 record[64];
  u32 value[2] = {1, 2};
  u32 len = net_rpc_encode(&fx.server->rpcs, roll, value, &fx.server->input_source.entity_map, record);
  NetRpcQueue q{};
  for (u32 i = 0; i < 40; ++i) net_rpc_queue_append(&q, record, len, &fx.arena.alloc);
  u32 delivered = 0;
  for (u32 round = 0; round < 20; ++round) {
    u8 msg[1200];
    u32 n = net_rpc_pack(&q, msg, sizeof msg);
    if (!n) break;
    EXPECT_EQ(netcode_server_on_message(fx.server, a, msg, n), 0u);
  }
  delivered = fx.server->rpcs.received_count;
  EXPECT_GT(delivered, 0u);
  EXPECT_LT(delivered, 40u);
  EXPECT_GT(fx.server->limiter.stats[4ull * a + 2], 0u);  // counted over the rate
  net_rpc_queue_free(&q, &fx.arena.alloc);
}

// Command packets written by the independent Python writer (raw and run-length acknowledgement
// masks, a block count, inputs) are accepted by the server.
TEST(NetServerIntake, PacketsOfTheIndependentWriterAreAccepted) {
  IntakeFixture fx;
  u32 a = fx.admit();
  fx.server->gather_tick = 40;
  fx.live_ghost(5, a + 1, 30);
  u32 bits = 0;
  std::vector<u8> payload = input_payload(fx, 41, 77, &bits);
  std::string lines = "41 0 1 39 ffffffffffffffff 7fffffffffffffff - 5:30:" + std::to_string(bits) + ":" +
                      net_test_hex(payload.data(), (u32)payload.size()) + "\n" +
                      "42 0 0 40 5555555555555555 aaaaaaaaaaaaaaaa 3\n";
  std::string out = net_test_python("net_reference.py", "commands", lines);
  ASSERT_EQ(out.rfind("PYTHON FAILED", 0), std::string::npos) << out;
  std::istringstream hex(out);
  std::string first, second;
  std::getline(hex, first);
  std::getline(hex, second);
  auto bytes = [](const std::string& h) {
    std::vector<u8> b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back((u8)strtoul(h.substr(i, 2).c_str(), nullptr, 16));
    return b;
  };
  std::vector<u8> p1 = bytes(first), p2 = bytes(second);
  // The first mask is nearly all ones (coded as runs), the second alternating bits (coded raw).
  EXPECT_EQ(netcode_server_on_message(fx.server, a, p1.data(), (u32)p1.size()), 0u);
  const NetServerConnection& c = fx.server->connections[a];
  EXPECT_EQ(c.newest_ack, 39u);
  EXPECT_EQ(c.ack_mask[0], ~0ull);
  EXPECT_EQ(c.ack_mask[1], ~0ull >> 1);
  EXPECT_EQ(c.newest_input_tick, 41u);
  EXPECT_EQ(c.newest_final_input_tick, 41u);
  EXPECT_EQ(ring_value(fx, 5, 41), 77u);
  EXPECT_EQ(netcode_server_on_message(fx.server, a, p2.data(), (u32)p2.size()), 0u);
  EXPECT_EQ(c.newest_ack, 40u);
  // Tick 39 (all of whose mask was set) moves to bit 0 and its mask up by one: every bit is set.
  EXPECT_EQ(c.ack_mask[0], ~0ull);
  EXPECT_EQ(c.ack_mask[1], ~0ull);
  EXPECT_EQ(c.newest_input_tick, 42u);
  EXPECT_EQ(c.newest_final_input_tick, 41u);
}

TEST(NetServerIntake, ScheduleInputsSetsTheSimulationTick) {
  IntakeFixture fx;
  netcode_server_schedule_inputs(fx.server, 9);  // nothing gathered yet: any tick
  fx.server->gather_tick = 0xFFFFFFFFu;
  netcode_server_schedule_inputs(fx.server, 1);  // the tick after 0xFFFFFFFF skips 0
  EXPECT_EQ(fx.server->input_tick, 1u);
  const NetSimTime* t = (const NetSimTime*)ecs_resource_get(fx.world, ecs_resource_find(fx.world, "NetSimTime"));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->tick, 1u);
  EXPECT_EQ(t->input_tick, 1u);
  EXPECT_EQ(t->extra, 0u);
  fx.server->gather_tick = 5;
  EXPECT_DEATH(netcode_server_schedule_inputs(fx.server, 5), "netcode: inputs scheduled for tick 5 after gathering 5");
}

}  // namespace

// RPCs: ids, records and messages, malformed messages, the rate limiter, holding and delivery as
// entities, and the start-up check that every RPC type fits a message.
#include <gtest/gtest.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_msg.h"
#include "engine/netcode/net_rpc.h"
#include "net_test_util.h"

namespace {

// One world and one registry of three types. Hashes decide the ids, so component_ids[0] is Roll,
// [1] is Ping and [2] is Chat throughout these tests.
struct RpcFixture {
  NetTestArena arena;
  NetTestTypes t;
  EcsWorld* world;
  NetRpcRegistry reg{};
  NetComponentDesc* chat;
  NetComponentDesc* roll;
  NetComponentDesc* ping;
  RpcFixture() {
    net_test_enter_lane();
    world = ecs_world_create();
    chat = t.rpc("Chat", 900, "iiri");
    // The trailing 4 is Roll's rate limit; the limiter tests rely on it and on Ping having none.
    roll = t.rpc("Roll", 300, "i", 4);
    ping = t.rpc("Ping", 600, "");
    net_rpc_registry_init(&reg, t.rpc_list.data(), (u32)t.rpc_list.size(), world, &arena.alloc, 0);
  }
  ~RpcFixture() { ecs_world_destroy(world); }
  // Encodes into a buffer of the type's full capacity and then trims it to the length written. The
  // extra word keeps the value pointer valid for Ping, whose word list is empty.
  u32 encode(NetComponentDesc* d, std::vector<u32> words, std::vector<u8>* rec) {
    rec->resize(net_rpc_record_capacity(d));
    words.resize(d->words + 1);
    u32 n = net_rpc_encode(&reg, d, words.data(), nullptr, rec->data());
    rec->resize(n);
    return n;
  }
  // Packs a single message. RPCs that do not fit in room stay behind in the local queue, so
  // callers keep their lists small enough for one message.
  std::vector<u8> message(std::vector<std::pair<NetComponentDesc*, std::vector<u32>>> rpcs, u32 room = 1200) {
    NetRpcQueue q{};
    for (auto& [d, w] : rpcs) {
      std::vector<u8> rec;
      encode(d, w, &rec);
      net_rpc_queue_append(&q, rec.data(), (u32)rec.size(), &arena.alloc);
    }
    std::vector<u8> m(room);
    m.resize(net_rpc_pack(&q, m.data(), room));
    return m;
  }
};

TEST(NetRpc, IdsFollowTypeHashesInEitherOrder) {
  RpcFixture f;
  EXPECT_EQ(f.reg.types[0], f.roll);
  EXPECT_EQ(f.reg.types[1], f.ping);
  EXPECT_EQ(f.reg.types[2], f.chat);
  NetRpcRegistry other;
  std::vector<const NetComponentDesc*> reversed(f.t.rpc_list.rbegin(), f.t.rpc_list.rend());
  net_rpc_registry_init(&other, reversed.data(), 3, f.world, &f.arena.alloc, 0);
  for (u32 i = 0; i < 3; ++i) {
    EXPECT_EQ(other.types[i], f.reg.types[i]);
    EXPECT_EQ(other.component_ids[i], f.reg.component_ids[i]);
  }
}

TEST(NetRpc, RecordLayoutAndCosts) {
  RpcFixture f;
  std::vector<u8> rec;
  // All zero: 2 bits per integer word and 1 per raw word.
  EXPECT_EQ(f.encode(f.chat, {0, 0, 0, 0}, &rec), 4u + 1u);
  // The head is a little-endian 32-bit value: the id in the low 15 bits and the payload's bit
  // count above it. Chat's zeros take 2 + 2 + 1 + 2 = 7 bits, hence one payload byte after the 4
  // of the head; Ping has the head alone.
  u32 head = rec[0] | rec[1] << 8 | rec[2] << 16 | (u32)rec[3] << 24;
  EXPECT_EQ(head & 0x7FFF, 2u);
  EXPECT_EQ(head >> 15, 2u + 2 + 1 + 2);
  EXPECT_EQ(f.encode(f.ping, {}, &rec), 4u);
}

TEST(NetRpc, ReceiveDeliversEntities) {
  RpcFixture f;
  std::vector<u8> m = f.message({{f.chat, {1, 0xFFFFFFFF, 0xABCDEF01, 77}}, {f.ping, {}}, {f.roll, {6}}});
  ASSERT_GT(m.size(), 0u);
  ASSERT_TRUE(net_rpc_receive(&f.reg, f.world, m.data(), (u32)m.size(), 5, nullptr, &f.arena.alloc, nullptr));
  ASSERT_EQ(f.reg.received_count, 3u);
  // Entities come out in sending order, Chat, Ping, Roll, while component_ids is indexed by type
  // id, so the first entity is read with index 2 and the last with index 0.
  u32* chat = (u32*)ecs_get(f.world, f.reg.received[0], f.reg.component_ids[2]);
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(chat[0], 1u);
  EXPECT_EQ(chat[1], 0xFFFFFFFFu);
  EXPECT_EQ(chat[2], 0xABCDEF01u);
  EXPECT_EQ(chat[3], 77u);
  EXPECT_EQ(((NetRpcReceived*)ecs_get(f.world, f.reg.received[2], f.reg.received_id))->connection, 5u);
  EXPECT_EQ(*(u32*)ecs_get(f.world, f.reg.received[2], f.reg.component_ids[0]), 6u);
  // Kept before the release, which empties the received list and destroys its entities.
  u64 first = f.reg.received[0];
  net_rpc_release_phase(&f.reg, f.world, nullptr);
  EXPECT_EQ(f.reg.received_count, 0u);
  EXPECT_FALSE(ecs_is_alive(f.world, first));
}

TEST(NetRpc, MalformedMessages) {
  RpcFixture f;
  NetTestLog log;
  std::vector<u8> two = f.message({{f.roll, {1}}, {f.roll, {2}}});
  // Claim 3 RPCs while holding 2: the same body behind the count 3.
  std::vector<u8> three(two.size() + 1);
  {
    BitReader r;
    bit_reader_init(&r, two.data(), (u32)two.size());
    bit_reader_skip(&r, 8);
    ASSERT_EQ(net_v1_read(&r), 2u);
    BitWriter w;
    bit_writer_init(&w, three.data(), (u32)three.size());
    bit_writer_write(&w, NET_MSG_RPC, 8);
    net_v1_write(&w, 3);
    while (bit_reader_bits_left(&r)) bit_writer_write(&w, bit_reader_read(&r, 1), 1);
    three.resize(bit_writer_finish(&w));
  }
  EXPECT_FALSE(net_rpc_receive(&f.reg, f.world, three.data(), (u32)three.size(), 1, nullptr, &f.arena.alloc, nullptr));
  // The two complete RPCs ahead of the missing third stay delivered although the call reports
  // failure. The later malformed messages add nothing, so the count is still 2 at the end.
  EXPECT_EQ(f.reg.received_count, 2u);
  EXPECT_TRUE(log.has("netcode: a malformed RPC message from connection 1"));
  // An unknown id (bits 11..25 of the message), a length that disagrees, a wrong kind.
  std::vector<u8> unknown = f.message({{f.roll, {1}}});
  // Stream bit 11 is bit 3 of byte 1, so 0x38 sets the three lowest id bits. Id 0 becomes 7 while
  // the registry has three types.
  unknown[1] |= 0x38;  // id bits 0..2 -> 7
  EXPECT_FALSE(net_rpc_receive(&f.reg, f.world, unknown.data(), (u32)unknown.size(), 1, nullptr, &f.arena.alloc, nullptr));
  std::vector<u8> wrong_len = f.message({{f.roll, {1}}});
  // Bit 26 is bit 2 of byte 3. Flipping it changes the stated payload length by one, and the value
  // no longer ends where the head says.
  wrong_len[3] ^= 0x04;  // length bit 0 (stream bit 26)
  EXPECT_FALSE(
      net_rpc_receive(&f.reg, f.world, wrong_len.data(), (u32)wrong_len.size(), 1, nullptr, &f.arena.alloc, nullptr));
  std::vector<u8> kind = f.message({{f.roll, {1}}});
  kind[0] = NET_MSG_SNAPSHOT;
  EXPECT_FALSE(net_rpc_receive(&f.reg, f.world, kind.data(), (u32)kind.size(), 1, nullptr, &f.arena.alloc, nullptr));
  EXPECT_EQ(f.reg.received_count, 2u);
}

TEST(NetRpc, PackFillsAMessageAndKeepsTheRestInOrder) {
  RpcFixture f;
  NetRpcQueue q{};
  for (u32 i = 0; i < 600; ++i) {
    std::vector<u8> rec;
    // The value doubles as a sequence number, which the last loop compares with the position in
    // the received list.
    f.encode(f.roll, {i}, &rec);
    net_rpc_queue_append(&q, rec.data(), (u32)rec.size(), &f.arena.alloc);
  }
  std::vector<u32> seen;
  u8 m[1200];
  // Packing returns 0 once the queue is empty, which ends the loop. Nothing is released between
  // messages, so the received list grows to all 600 in order.
  while (u32 len = net_rpc_pack(&q, m, sizeof m)) {
    ASSERT_LE(len, 1200u);
    u32 before = f.reg.received_count;
    ASSERT_TRUE(net_rpc_receive(&f.reg, f.world, m, len, 0, nullptr, &f.arena.alloc, nullptr));
    EXPECT_GT(f.reg.received_count, before);
  }
  ASSERT_EQ(f.reg.received_count, 600u);
  for (u32 i = 0; i < 600; ++i) EXPECT_EQ(*(u32*)ecs_get(f.world, f.reg.received[i], f.reg.component_ids[0]), i);
  net_rpc_queue_free(&q, &f.arena.alloc);
}

TEST(NetRpc, RateAndPerTickCap) {
  RpcFixture f;
  NetRpcLimiter lim;
  net_rpc_limiter_init(&lim, 2, f.reg.count, 0, 60, &f.arena.alloc);
  lim.now = 100;
  net_rpc_limiter_connect(&lim, &f.reg, 0, 100);
  // Rate 4 at 60 ticks: 4 at once, then one per 15 ticks.
  u32 accepted = 0;
  // The burst lets 4 of 6 through. One more is due after 60 / 4 = 15 ticks, so tick 114 refuses
  // and tick 115 allows exactly one. Refusals: 2 + 1 + 1 = 4, the value checked in stats[2].
  for (u32 i = 0; i < 6; ++i) accepted += net_rpc_allow(&lim, 1, 0, 0, f.roll);
  EXPECT_EQ(accepted, 4u);
  lim.now = 114;
  EXPECT_FALSE(net_rpc_allow(&lim, 1, 0, 0, f.roll));
  lim.now = 115;
  EXPECT_TRUE(net_rpc_allow(&lim, 1, 0, 0, f.roll));
  EXPECT_FALSE(net_rpc_allow(&lim, 1, 0, 0, f.roll));
  EXPECT_EQ(lim.stats[2], 4u);
  // The 257th RPC of a connection in one tick is dropped (an unlimited type).
  net_rpc_limiter_connect(&lim, &f.reg, 1, 100);
  accepted = 0;
  for (u32 i = 0; i < 257; ++i) accepted += net_rpc_allow(&lim, 1, 1, 1, f.ping);
  EXPECT_EQ(accepted, 256u);
  // Each connection has four counters in a row, so index 4 is the first counter of connection 1,
  // the one for the per-tick cap.
  EXPECT_EQ(lim.stats[4 + 0], 1u);
  // Releasing with the limiter starts a new count for the cap, so Ping is allowed again although
  // lim.now has not moved.
  net_rpc_release_phase(&f.reg, f.world, &lim);
  EXPECT_TRUE(net_rpc_allow(&lim, 1, 1, 1, f.ping));
}

TEST(NetRpc, FloodHeldToItsRate) {
  RpcFixture f;
  NetRpcLimiter lim;
  net_rpc_limiter_init(&lim, 1, f.reg.count, 0, 60, &f.arena.alloc);
  net_rpc_limiter_connect(&lim, &f.reg, 0, 1);
  std::vector<std::pair<NetComponentDesc*, std::vector<u32>>> batch(100, {f.roll, {3}});
  std::vector<u8> m = f.message(batch);
  u32 delivered = 0;
  for (u32 tick = 1; tick <= 100; ++tick) {
    lim.now = tick;
    // Dropped RPCs do not make a message malformed, so the call still returns true. The count is
    // added up before the release clears it in every tick.
    ASSERT_TRUE(net_rpc_receive(&f.reg, f.world, m.data(), (u32)m.size(), 0, nullptr, &f.arena.alloc, &lim));
    delivered += f.reg.received_count;
    net_rpc_release_phase(&f.reg, f.world, &lim);
  }
  // 10,000 sent over 100 ticks: the burst of 4 and one more per 15 ticks.
  EXPECT_EQ(delivered, 4u + 99u / 15u);
}

TEST(NetRpc, HoldDeliversInOrderWhenCleared) {
  RpcFixture f;
  // While the hold is set, a good message is accepted but yields no entities; clearing it turns
  // the held records into entities, oldest first.
  net_rpc_set_hold(&f.reg, f.world, 1, nullptr, &f.arena.alloc, nullptr);
  std::vector<u8> m = f.message({{f.roll, {8}}, {f.roll, {9}}});
  ASSERT_TRUE(net_rpc_receive(&f.reg, f.world, m.data(), (u32)m.size(), 0, nullptr, &f.arena.alloc, nullptr));
  EXPECT_EQ(f.reg.received_count, 0u);
  net_rpc_set_hold(&f.reg, f.world, 0, nullptr, &f.arena.alloc, nullptr);
  ASSERT_EQ(f.reg.received_count, 2u);
  EXPECT_EQ(*(u32*)ecs_get(f.world, f.reg.received[1], f.reg.component_ids[0]), 9u);
  EXPECT_EQ(f.reg.held_length, 0u);
}

TEST(NetRpcDeath, TypesThatCouldOutgrowAMessageStopAtStartUp) {
  net_test_enter_lane();
  NetTestArena arena;
  NetTestTypes t;
  // 260 integer words: up to 9880 bits, more than 1200 bytes can take (250 would just fit).
  t.rpc("HugeText", 5, std::string(260, 'i'));
  NetTestTypes fits;
  fits.rpc("LongText", 5, std::string(250, 'i'));
  NetRpcRegistry ok;
  net_rpc_registry_init(&ok, fits.rpc_list.data(), 1, nullptr, &arena.alloc, 0);
  EXPECT_EQ(ok.count, 1u);
  NetRpcRegistry reg;
  // The death check runs its statement in a child process, so reg can be used again here
  // afterwards.
  EXPECT_DEATH(net_rpc_registry_init(&reg, t.rpc_list.data(), 1, nullptr, &arena.alloc, 0), "RPC HugeText can take");
  // A smaller client buffer counts too.
  NetTestTypes small;
  // At up to 38 bits a word, 40 words take 1520 bits, which is 190 bytes. That fits the default
  // size, but a buffer of 190 bytes has no room left for the kind, the count and the head.
  small.rpc("Note", 6, std::string(40, 'i'));
  net_rpc_registry_init(&reg, small.rpc_list.data(), 1, nullptr, &arena.alloc, 0);
  EXPECT_DEATH(net_rpc_registry_init(&reg, small.rpc_list.data(), 1, nullptr, &arena.alloc, 190), "RPC Note can take");
  NetTestTypes twice;
  twice.rpc("A", 7, "i");
  twice.rpc("B", 7, "i");
  EXPECT_DEATH(net_rpc_registry_init(&reg, twice.rpc_list.data(), 2, nullptr, &arena.alloc, 0), "RPC B registered twice");
}

// The conversion hook receives no descriptor, so it reads the word count from this global. It has
// to be set together with d->words before each encode.
u32 g_wide_words;
void wide_to_wire(const NetEntityMap*, const void* value, u32* words) { memcpy(words, value, 4 * g_wide_words); }

// The record's own limit of 65535 payload bits, on a registry filled by hand (registration keeps
// such types out).
TEST(NetRpcDeath, RecordBitLimit) {
  net_test_enter_lane();
  NetTestTypes t;
  // Built with the larger count, 2016 words, so that the word kinds and the record buffer cover
  // both encodes below.
  NetComponentDesc* d = t.rpc("Wide", 5, std::string(1985 + 31, 'r'));
  d->to_wire = wide_to_wire;
  const NetComponentDesc* types[1] = {d};
  u64 ids[1] = {0};
  NetRpcRegistry reg{};
  reg.types = types;
  reg.component_ids = ids;
  reg.count = 1;
  std::vector<u32> value(d->words + 1, 0);
  // A raw word of 0 takes 1 bit and one of value 1 takes 33. With 30 zeros that makes 1985 * 33 +
  // 30 = 65535 bits, exactly the limit; the 31st zero makes 65536.
  for (u32 i = 0; i < 1985; ++i) value[i] = 1;
  std::vector<u8> rec(net_rpc_record_capacity(d));
  d->words = g_wide_words = 1985 + 30;
  u32 n = net_rpc_encode(&reg, d, value.data(), nullptr, rec.data());
  EXPECT_EQ(n, 4u + (65535u + 7) / 8);
  u32 head = rec[0] | rec[1] << 8 | rec[2] << 16 | (u32)rec[3] << 24;
  EXPECT_EQ(head >> 15, 65535u);
  d->words = g_wide_words = 1985 + 31;
  EXPECT_DEATH(net_rpc_encode(&reg, d, value.data(), nullptr, rec.data()), "RPC Wide is 65536 bits");
}

}  // namespace

// Netcode messages: hello, the server's admission order, fragments and their reassembly, the
// client's block limit.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/netcode/net_msg.h"
#include "net_test_util.h"

namespace {

// Length is compared first, so memcmp reads three bytes only when the token has them. The two-byte
// "no" fails on length alone.
bool good_token(void*, const u8* token, u32 length) { return length == 3 && memcmp(token, "yes", 3) == 0; }

// The extra bytes stay zero after the 9-byte hello, so hello(H, 1) has a valid start and only its
// length of 10 is wrong.
std::vector<u8> hello(u64 hash, u32 extra = 0) {
  std::vector<u8> m(NET_HELLO_SIZE + extra);
  net_hello_write(m.data(), hash);
  return m;
}

TEST(NetMsg, HelloLayout) {
  std::vector<u8> m = hello(0x0807060504030201ull);
  // Type byte 04 comes first, then the hash with its lowest byte first: 0x...0201 is written as 01
  // 02, up to 08.
  EXPECT_EQ(net_test_hex(m.data(), 9), "040102030405060708");
  u8 t[8];
  // A null token of length 0 still makes a message, the type byte alone.
  EXPECT_EQ(net_id_token_write(t, sizeof t, nullptr, 0), 1u);
  EXPECT_EQ(t[0], NET_MSG_ID_TOKEN);
}

TEST(NetMsg, AdmissionOrder) {
  NetTestLog log;
  const u64 H = 0xABCDEF;
  std::vector<u8> rpc = {NET_MSG_RPC, 0}, ctl = {NET_MSG_CONTROL}, cmd = {NET_MSG_COMMANDS, 1, 2};
  std::vector<u8> token = {NET_MSG_ID_TOKEN, 'y', 'e', 's'}, bad_token = {NET_MSG_ID_TOKEN, 'n', 'o'};
  struct Step {
    std::vector<u8> msg;
    NetDropReason drop;
    // No drop and no route together mean the message is accepted but handed to nobody. A command
    // sent before admission gets this, while an rpc or control message that early is malformed.
    NetMsgRoute route;
    // The state's value after the step, not a change: a second hello is refused and leaves it at
    // 1.
    u32 admitted;
  };
  struct Case {
    const char* what;
    // With 0 a matching hello admits at once. With 1 it leaves admitted at 0 until a token
    // verifies; a bad token after that changes nothing.
    u32 login;
    std::vector<Step> steps;
  } cases[] = {
      {"10-byte hello", 0, {{hello(H, 1), NET_DROP_MALFORMED, NET_ROUTE_NONE, 0}}},
      {"hello after admission", 0, {{hello(H), NET_DROP_NONE, NET_ROUTE_NONE, 1}, {hello(H), NET_DROP_MALFORMED, NET_ROUTE_NONE, 1}}},
      {"token before hello", 1, {{token, NET_DROP_MALFORMED, NET_ROUTE_NONE, 0}}},
      {"command before admission", 0,
       {{cmd, NET_DROP_NONE, NET_ROUTE_NONE, 0}, {hello(H), NET_DROP_NONE, NET_ROUTE_NONE, 1},
        {cmd, NET_DROP_NONE, NET_ROUTE_COMMANDS, 1}, {rpc, NET_DROP_NONE, NET_ROUTE_RPC, 1}, {ctl, NET_DROP_NONE, NET_ROUTE_NONE, 1}}},
      {"rpc before admission", 0, {{rpc, NET_DROP_MALFORMED, NET_ROUTE_NONE, 0}}},
      {"control before admission", 0, {{ctl, NET_DROP_MALFORMED, NET_ROUTE_NONE, 0}}},
      {"other types", 0, {{hello(H + 1), NET_DROP_TYPES_DIFFER, NET_ROUTE_NONE, 0}}},
      {"login", 1,
       {{hello(H), NET_DROP_NONE, NET_ROUTE_NONE, 0}, {cmd, NET_DROP_NONE, NET_ROUTE_NONE, 0},
        {token, NET_DROP_NONE, NET_ROUTE_NONE, 1}, {bad_token, NET_DROP_NONE, NET_ROUTE_NONE, 1}}},
      {"refused login", 1, {{hello(H), NET_DROP_NONE, NET_ROUTE_NONE, 0}, {bad_token, NET_DROP_LOGIN, NET_ROUTE_NONE, 0}}},
  };
  for (const Case& c : cases) {
    // Each case starts from a zeroed state, which its steps then share, so a later step depends on
    // the ones before it.
    NetAdmission state{};
    NetAdmitDesc desc{H, c.login, good_token, nullptr, 7};
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      NetAdmitResult r = net_admit_message(&state, &desc, s.msg.data(), (u32)s.msg.size());
      EXPECT_EQ(r.drop, s.drop) << c.what << " step " << i;
      EXPECT_EQ(r.route, s.route) << c.what << " step " << i;
      EXPECT_EQ(state.admitted, s.admitted) << c.what << " step " << i;
    }
  }
  EXPECT_TRUE(log.has("netcode: connection 7 refused: its registry hash"));
  EXPECT_STREQ(net_drop_reason_text(NET_DROP_MALFORMED), "malformed netcode message");
  EXPECT_STREQ(net_drop_reason_text(NET_DROP_TYPES_DIFFER), "client netcode types differ from the server's (rebuild it)");
  EXPECT_STREQ(net_drop_reason_text(NET_DROP_LOGIN), "the player's login did not verify on this host");
  // A value outside the known reasons gives an empty string, not null.
  EXPECT_STREQ(net_drop_reason_text(9), "");
}

// The length must be at least 1, for the type byte. The factor 7 is odd, so the pattern repeats
// only after 256 bytes and pieces of 100 bytes differ; swapped pieces would show.
std::vector<u8> snapshot_of(u32 length) {
  std::vector<u8> s(length);
  for (u32 i = 0; i < length; ++i) s[i] = (u8)(i * 7 + 3);
  s[0] = NET_MSG_SNAPSHOT;
  return s;
}

// Room is the size of a whole fragment, its 5-byte header included. With room 105, 250 bytes
// become payloads of 100, 100 and 50, and the resize trims the last buffer to 55.
std::vector<std::vector<u8>> split(const std::vector<u8>& snap, u32 room, u16 seq) {
  u32 n = net_fragment_count((u32)snap.size(), room);
  std::vector<std::vector<u8>> out;
  for (u32 j = 0; j < n; ++j) {
    std::vector<u8> f(room);
    f.resize(net_fragment_write(f.data(), snap.data(), (u32)snap.size(), room, seq, j, n));
    out.push_back(f);
  }
  return out;
}

TEST(NetMsg, FragmentsInEveryOrder) {
  NetTestArena arena;
  const u32 M = 105;
  std::vector<u8> snap = snapshot_of(250);  // 2.5 x (M - 5)
  std::vector<std::vector<u8>> parts = split(snap, M, 41);
  ASSERT_EQ(parts.size(), 3u);
  for (auto& p : parts) {
    EXPECT_EQ(p[4], 3);
    // The sequence is in bytes 1 and 2, low byte first. Byte 3 is the piece's index and byte 4 the
    // count.
    EXPECT_EQ(p[1] | p[2] << 8, 41);
  }
  // It must start sorted, because next_permutation stops after the last ordering and would miss
  // those before the start.
  std::vector<int> order = {0, 1, 2};
  int orders = 0;
  // One assembly serves all six rounds, so a finished message must let the same sequence, 41, be
  // collected again.
  NetFragmentAssembly s{};
  do {
    const u8* whole = nullptr;
    u32 got = 0;
    // Only the last call's result is kept: the message is complete when the third piece arrives,
    // whichever that is.
    for (int i : order) got = net_fragment_add(&s, &arena.alloc, parts[i].data(), (u32)parts[i].size(), &whole);
    ASSERT_EQ(got, snap.size());
    EXPECT_EQ(std::vector<u8>(whole, whole + got), snap);
    ++orders;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(orders, 6);
  net_fragment_free(&s, &arena.alloc);
}

TEST(NetMsg, FragmentRefusals) {
  NetTestArena arena;
  NetFragmentAssembly s{};
  const u8* whole;
  std::vector<u8> snap = snapshot_of(300);
  std::vector<std::vector<u8>> old_parts = split(snap, 105, 65535), new_parts = split(snap, 105, 0);
  // Counts 1 and 9, an index past the count, a message of 5 bytes.
  for (u8 count : {1, 9}) {
    // A copy, since the untouched pieces are needed further down.
    std::vector<u8> f = old_parts[0];
    f[4] = count;
    f[3] = 0;
    EXPECT_EQ(net_fragment_add(&s, &arena.alloc, f.data(), (u32)f.size(), &whole), 0u);
    // A refused piece must not start an assembly, so the count stays 0.
    EXPECT_EQ(s.count, 0u);
  }
  std::vector<u8> f = old_parts[0];
  // The 300 bytes make three pieces, so the valid indices are 0 to 2.
  f[3] = 4;
  EXPECT_EQ(net_fragment_add(&s, &arena.alloc, f.data(), (u32)f.size(), &whole), 0u);
  EXPECT_EQ(net_fragment_add(&s, &arena.alloc, f.data(), 5, &whole), 0u);
  EXPECT_EQ(s.count, 0u);
  // Sequence 0 follows 65535 (wrapping): it abandons it, and a late piece of 65535 is refused.
  EXPECT_EQ(net_fragment_add(&s, &arena.alloc, old_parts[0].data(), (u32)old_parts[0].size(), &whole), 0u);
  EXPECT_EQ(net_fragment_add(&s, &arena.alloc, new_parts[0].data(), (u32)new_parts[0].size(), &whole), 0u);
  EXPECT_EQ(net_fragment_add(&s, &arena.alloc, old_parts[1].data(), (u32)old_parts[1].size(), &whole), 0u);
  // Bit 0 is piece 0 of sequence 0. Had the late piece been taken, bit 1 would be set too.
  EXPECT_EQ(s.mask, 1u);
  // A repeated piece and a different count for the same sequence are refused.
  EXPECT_EQ(net_fragment_add(&s, &arena.alloc, new_parts[0].data(), (u32)new_parts[0].size(), &whole), 0u);
  std::vector<u8> other = new_parts[1];
  // Piece 1 claims five pieces where the assembly expects three. Its bit stays clear, so the
  // genuine piece 1 is still accepted below.
  other[4] = 5;
  EXPECT_EQ(net_fragment_add(&s, &arena.alloc, other.data(), (u32)other.size(), &whole), 0u);
  EXPECT_EQ(s.mask, 1u);
  u32 got = 0;
  // Piece 0 is already held, so pieces 1 and 2 complete the message.
  for (size_t i = 1; i < new_parts.size(); ++i)
    got = net_fragment_add(&s, &arena.alloc, new_parts[i].data(), (u32)new_parts[i].size(), &whole);
  EXPECT_EQ(got, 300u);
  // A rebuilt message that is not a snapshot is discarded.
  std::vector<u8> not_snap = snapshot_of(200);
  // Changed before the split, so each fragment is valid by itself and the wrong type shows only
  // once both are joined.
  not_snap[0] = NET_MSG_RPC;
  std::vector<std::vector<u8>> np = split(not_snap, 105, 1);
  // Starts nonzero so that the 0 expected below has to come from a call.
  got = 1;
  for (auto& p : np) got = net_fragment_add(&s, &arena.alloc, p.data(), (u32)p.size(), &whole);
  EXPECT_EQ(got, 0u);
  net_fragment_free(&s, &arena.alloc);
}

TEST(NetMsg, ClientSnapshotAndBlockLimits) {
  NetTestLog log;
  u8 snap[7] = {NET_MSG_SNAPSHOT, 5, 0, 0, 0, 9, 0};
  EXPECT_TRUE(net_snapshot_acceptable(snap, 7, 9));
  EXPECT_FALSE(net_snapshot_acceptable(snap, 7, 8));
  // Five bytes end before the 9 at bytes 5 and 6.
  EXPECT_FALSE(net_snapshot_acceptable(snap, 5, 9));
  snap[1] = 0;
  // Bytes 1 to 4 are now all zero, which is refused although the same length and limit passed
  // above.
  EXPECT_FALSE(net_snapshot_acceptable(snap, 7, 9));
  u32 held = 0;
  // The argument is the number already held: 0 to 3 are kept, and the fifth try, with 4 held, is
  // refused and logged.
  for (u32 i = 0; i < 5; ++i)
    if (net_block_keep(held)) ++held;
  EXPECT_EQ(held, 4u);
  EXPECT_TRUE(log.has("netcode: a block past the 4 in flight; dropped"));
}

}  // namespace

// The ghost delta codec: a property test over random ghost types and states (and the decoder
// against a word-by-word reference on damaged items), the costs of the usual cases with v1 codes,
// and truncated items.
#include <gtest/gtest.h>

#include <random>

#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_delta.h"
#include "net_test_util.h"

namespace {

struct RandomTypes {
  NetTestTypes t;
  std::vector<NetGhostCodec> codecs;
  RandomTypes(std::mt19937& rng, u32 count, NetTestArena* arena) {
    t.random(rng, count, "T");
    codecs.resize(count);
    net_ghost_types_init(codecs.data(), t.reg()->ghost_types, count, nullptr, &arena->alloc);
  }
};

bool field_in(const NetGhostCodec& c, u32 set, u32 k) {
  u32 f = c.word_field[k];
  return (c.mask_sets[set][f / 32] >> (f % 32) & 1) != 0;
}

// What the decoder must give: the state for fields of the set, the base value elsewhere.
std::vector<u32> expected(const NetGhostCodec& c, u32 set, const std::vector<u32>& cur, const u32* baseline) {
  std::vector<u32> e(c.W);
  u32 P = c.presence_word ? cur[0] : c.all_components;
  u32 Q = baseline ? (c.presence_word ? baseline[0] : c.all_components) : 0;
  if (c.presence_word) e[0] = P;
  for (u32 k = c.presence_word; k < c.W; ++k) {
    u32 comp = c.word_component[k];
    if (!(P >> comp & 1)) continue;
    u32 base = baseline && (Q >> comp & 1) ? baseline[k] : 0;
    e[k] = field_in(c, set, k) ? cur[k] : base;
  }
  return e;
}

// The decoder word by word, straight from the wire format: what the codec's decoder must give for
// any bits, well formed or not (the same words, the same bits read).
bool reference_decode(const NetGhostCodec& c, u32 set, const NetGhostBaselines& b, BitReader* r, u32* out) {
  auto slot = [&](u32 s) -> const NetCodebookClass* {
    return c.delta_slots ? c.delta_slots[(b.baseline ? 0u : c.W + c.F + 1) + s] : nullptr;
  };
  const u32 pw = c.presence_word;
  u32 P = c.all_components;
  if (pw) P = out[0] = ((b.baseline ? b.baseline[0] : 0u) - (u32)net_unzz(net_code_read(r, slot(0)))) & P;
  const u32 Q = b.baseline ? (pw ? b.baseline[0] : c.all_components) : 0;
  const u32 E = b.extrapolate ? P & Q & (pw ? b.previous[0] & b.oldest[0] : ~0u) : 0;
  const u32 C = b.baseline && b.previous ? P & (pw ? b.baseline[0] & b.previous[0] : ~0u) : 0;
  std::vector<u32> M(c.F);
  for (u32 i = 0; i < c.F; ++i) {
    u32 G = 0;
    for (u32 k = pw; k < c.W; ++k)
      if ((C >> c.word_component[k] & 1) && b.previous[k] != b.baseline[k] && c.word_field[k] / 32 == i)
        G |= 1u << c.word_field[k] % 32;
    G &= c.mask_sets[set][i];
    M[i] = (G - (u32)net_unzz(net_code_read(r, slot(1 + i)))) & c.mask_sets[set][i];
  }
  for (u32 k = pw; k < c.W; ++k) {
    const u32 j = c.word_component[k], f = c.word_field[k];
    const u32 base = (Q >> j & 1) ? b.baseline[k] : 0u;
    out[k] = (P >> j & 1) ? base : 0u;
    if (!(P >> j & 1) || !(M[f / 32] >> f % 32 & 1)) continue;
    if (c.word_kind[k] == NET_WORD_RAW) {
      if (bit_reader_read(r, 1)) out[k] = bit_reader_read(r, 32);
      continue;
    }
    u32 predicted = base;
    if (E >> j & 1) {
      i64 bv = (i32)base, p = (i32)b.previous[k], o = (i32)b.oldest[k];
      i64 V = bv - p - (p - o) * b.step_ratio / 16, d = bv - p;
      if ((V < 0 ? -V : V) < (d < 0 ? -d : d)) predicted = (u32)(u64)(bv + d * b.lead_ratio / 16);
    }
    out[k] = predicted - (u32)net_unzz(net_code_read(r, slot(c.F + 1 + k)));
  }
  return r->overflow == 0;
}

void property_run(bool cooked) {
  net_test_enter_lane();
  NetTestArena arena;
  std::mt19937 rng(cooked ? 77 : 13);
  RandomTypes types(rng, 12, &arena);
  NetCodebook cb;
  // Every class the types can code gets the same flat code (lengths 8 and 9).
  u8 lens[NET_CODE_SYMBOLS];
  for (u32 s = 0; s < NET_CODE_SYMBOLS; ++s) lens[s] = s < 152 ? 8 : 9;
  u32 enc[NET_CODE_SYMBOLS];
  huffman_canonical_codes(lens, NET_CODE_SYMBOLS, enc);
  std::vector<u32> dec(huffman_decode_table_size(lens, NET_CODE_SYMBOLS, 8));
  huffman_build_decode_table(lens, NET_CODE_SYMBOLS, 8, dec.data());
  net_codes_init(&cb, &types.t.registry, nullptr, cooked, &arena.alloc);
  for (u32 i = 0; i < cb.class_count && cooked; ++i) {
    cb.classes[i].encoder = enc;
    cb.classes[i].decoder = dec.data();
  }
  net_codes_bind(&cb, types.codecs.data(), (u32)types.codecs.size());
  std::vector<u8> buf(1 << 14);
  u32 masks[2][16];
  NetGhostScratch scratch{masks[0], masks[1]};
  for (u32 round = 0; round < 400; ++round) {
    const NetGhostCodec& c = types.codecs[rng() % types.codecs.size()];
    u32 set = rng() % NET_MASK_SETS;
    u32 depth = rng() % 4;
    std::vector<u32> oldest = net_test_random_state(c, rng, nullptr);
    std::vector<u32> previous = net_test_random_state(c, rng, &oldest);
    std::vector<u32> baseline = net_test_random_state(c, rng, &previous);
    std::vector<u32> cur = net_test_random_state(c, rng, &baseline);
    NetGhostBaselines b{};
    b.baseline = depth >= 1 ? baseline.data() : nullptr;
    b.previous = depth >= 2 ? previous.data() : nullptr;
    b.oldest = depth >= 3 ? oldest.data() : nullptr;
    u32 now = 1 + rng() % 0xFFFFFFF0u;
    net_ghost_baselines_ticks(&b, now, now - 1 - rng() % 3, now - 4 - rng() % 3, now - 8 - rng() % 5);
    BitWriter w;
    bit_writer_init(&w, buf.data(), (u32)buf.size());
    net_ghost_encode_delta(&c, set, cur.data(), &b, &w, &scratch);
    u32 bits = bit_writer_bits_written(&w);
    u32 len = bit_writer_finish(&w);
    ASSERT_GT(len, 0u);
    std::vector<u32> out(c.W + 1, 0xDEADBEEF);
    BitReader r;
    bit_reader_init(&r, buf.data(), len);
    ASSERT_TRUE(net_ghost_decode_delta(&c, set, &b, &r, out.data(), &scratch)) << round;
    EXPECT_EQ(bit_reader_bits_read(&r), bits) << round;
    EXPECT_EQ(out[c.W], 0xDEADBEEFu) << "wrote past the state";
    out.resize(c.W);
    ASSERT_EQ(out, expected(c, set, cur, b.baseline)) << "round " << round << " set " << set << " depth " << depth;
    // Cut short by a byte or more (the item then needs bits past the end): the decoder reports
    // failure and stays inside its output.
    if (len > 1) {
      std::vector<u32> cut(c.W + 1, 0xDEADBEEF);
      bit_reader_init(&r, buf.data(), len - 1 - rng() % (len - 1));
      EXPECT_FALSE(net_ghost_decode_delta(&c, set, &b, &r, cut.data(), &scratch)) << round;
      EXPECT_EQ(cut[c.W], 0xDEADBEEFu);
    }
    // With a few bits flipped (masks naming absent or other fields, other codes): the reference's
    // words, result and bits read.
    for (u32 flips = 1 + rng() % 3; flips; --flips) buf[rng() % len] ^= (u8)(1u << rng() % 8);
    std::vector<u32> got(c.W + 1, 0xDEADBEEF), want(c.W + 1, 0xDEADBEEF);
    BitReader wr;
    bit_reader_init(&r, buf.data(), len);
    bit_reader_init(&wr, buf.data(), len);
    bool got_ok = net_ghost_decode_delta(&c, set, &b, &r, got.data(), &scratch);
    ASSERT_EQ(got_ok, reference_decode(c, set, b, &wr, want.data())) << round;
    EXPECT_EQ(bit_reader_bits_read(&r), bit_reader_bits_read(&wr)) << round;
    ASSERT_EQ(got, want) << "round " << round << " set " << set << " depth " << depth;
  }
  net_codes_free(&cb, &arena.alloc);
}

TEST(NetGhostDelta, RandomTypesRoundTripWithV1) { property_run(false); }
TEST(NetGhostDelta, RandomTypesRoundTripWithClassCodes) { property_run(true); }

struct OneType {
  NetTestTypes t;
  NetGhostCodec c;
  NetTestArena arena;
  OneType(const std::string& kinds, u32 fields, u32 optional, u32 comps = 1) {
    net_test_enter_lane();
    std::vector<NetComponentDesc*> list;
    for (u32 j = 0; j < comps; ++j) list.push_back(t.desc(("P" + std::to_string(j)).c_str(), 1 + j, kinds, fields));
    t.type("T", list, optional);
    net_ghost_types_init(&c, t.reg()->ghost_types, 1, nullptr, &arena.alloc);
  }
  u32 encode(const std::vector<u32>& cur, const NetGhostBaselines& b, std::vector<u8>* out = nullptr) {
    u8 buf[4096];
    BitWriter w;
    bit_writer_init(&w, buf, sizeof buf);
    u32 m[2][16];
    NetGhostScratch s{m[0], m[1]};
    net_ghost_encode_delta(&c, 1, cur.data(), &b, &w, &s);
    u32 bits = bit_writer_bits_written(&w);
    u32 len = bit_writer_finish(&w);
    if (out) out->assign(buf, buf + len);
    return bits;
  }
  std::vector<u32> decode(const std::vector<u8>& bytes, const NetGhostBaselines& b, bool* ok) {
    std::vector<u32> out(c.W);
    BitReader r;
    bit_reader_init(&r, bytes.data(), (u32)bytes.size());
    u32 m[2][16];
    NetGhostScratch s{m[0], m[1]};
    *ok = net_ghost_decode_delta(&c, 1, &b, &r, out.data(), &s);
    return out;
  }
};

TEST(NetGhostDelta, V1CostTable) {
  // 40 fields over 15 components: F = 2 mask words, with a presence word.
  OneType g("iii", 3, 0x1, 14);
  ASSERT_EQ(g.c.F, 2u);
  std::vector<u32> s(g.c.W, 5);
  s[0] = g.c.all_components;
  NetGhostBaselines b{s.data(), s.data(), nullptr, 0, 0, 0};
  EXPECT_EQ(g.encode(s, b), 2u * 2 + 2);  // unchanged: zz(0) per mask word and the presence
  // Without a presence word: 2 bits per mask word alone.
  OneType plain("iiii", 4, 0, 9);
  std::vector<u32> p(plain.c.W, 9);
  NetGhostBaselines pb{p.data(), p.data(), nullptr, 0, 0, 0};
  EXPECT_EQ(plain.encode(p, pb), 2u * plain.c.F);
  // Fields that change exactly as they did between the previous state and the baseline: mask zz(0).
  std::vector<u32> prev = p, cur = p;
  prev[3] = 1;
  cur[3] = 2;
  NetGhostBaselines cb{p.data(), prev.data(), nullptr, 0, 0, 0};
  std::vector<u8> bytes;
  EXPECT_EQ(plain.encode(cur, cb, &bytes), 2u * plain.c.F + net_v1_bits(net_zz((i32)(9 - 2))));
}

TEST(NetGhostDelta, ExtrapolationAndTheTurnRule) {
  OneType g("i", 1, 0);
  std::vector<u32> oldest = {10}, previous = {20}, baseline = {30};
  NetGhostBaselines b{baseline.data(), previous.data(), oldest.data(), 0, 0, 0};
  net_ghost_baselines_ticks(&b, 4, 3, 2, 1);
  ASSERT_EQ(b.extrapolate, 1u);
  std::vector<u8> bytes;
  EXPECT_EQ(g.encode({40}, b, &bytes), 2u + 2u);  // mask zz(0) and the word zz(0)
  bool ok;
  EXPECT_EQ(g.decode(bytes, b, &ok), std::vector<u32>{40});
  EXPECT_TRUE(ok);
  // The motion turned: the prediction is the plain baseline value, 40 costs zz(-10) = 19.
  oldest = {25};
  EXPECT_EQ(g.encode({40}, b, &bytes), 2u + net_v1_bits(19));
  EXPECT_EQ(g.decode(bytes, b, &ok), std::vector<u32>{40});
  // Ticks across the skipped 0 count as one step each.
  net_ghost_baselines_ticks(&b, 2, 1, 0xFFFFFFFFu, 0xFFFFFFFEu);
  EXPECT_EQ(b.extrapolate, 1u);
  EXPECT_EQ(b.step_ratio, 16);
  EXPECT_EQ(b.lead_ratio, 16);
  EXPECT_EQ(net_tick_diff(1, 0xFFFFFFFFu), 1);
  EXPECT_EQ(net_tick_diff(0xFFFFFFFFu, 1), -1);
}

TEST(NetGhostDelta, PresenceChanges) {
  OneType g("ii", 1, 0x2, 2);
  std::vector<u32> base = {3, 7, 8, 9, 10};
  NetGhostBaselines b{base.data(), nullptr, nullptr, 0, 0, 0};
  std::vector<u8> bytes;
  bool ok;
  // Component 1 disappears: none of its words is written and the decoder zeroes them.
  u32 bits = g.encode({1, 7, 8, 0, 0}, b, &bytes);
  EXPECT_EQ(bits, net_v1_bits(net_zz(3 - 1)) + 2u);
  EXPECT_EQ(g.decode(bytes, b, &ok), (std::vector<u32>{1, 7, 8, 0, 0}));
  // It reappears: coded against zeros, not against its stale words.
  std::vector<u32> gone = {1, 7, 8, 55, 66};
  NetGhostBaselines b2{gone.data(), nullptr, nullptr, 0, 0, 0};
  g.encode({3, 7, 8, 55, 66}, b2, &bytes);
  EXPECT_EQ(g.decode(bytes, b2, &ok), (std::vector<u32>{3, 7, 8, 55, 66}));
  EXPECT_TRUE(ok);
  // A ghost without a baseline writes every field that is not 0.
  NetGhostBaselines none{};
  g.encode({3, 0, 0, 4, 0}, none, &bytes);
  EXPECT_EQ(g.decode(bytes, none, &ok), (std::vector<u32>{3, 0, 0, 4, 0}));
  EXPECT_TRUE(ok);
  // Truncated: failure.
  bytes.resize(bytes.size() - 1);
  g.decode(bytes, none, &ok);
  EXPECT_FALSE(ok);
}

}  // namespace

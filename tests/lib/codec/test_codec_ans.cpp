#include <gtest/gtest.h>

#include <thread>

#include "codec_test_util.h"
#include "lib/codec/codec_ans.h"

static std::vector<u8> encode(const std::vector<i16>& values, CodecTestArena& arena) {
  std::vector<u8> out(ans_encode_bound(values.size()));
  u64 n = ans_encode_i16(values.data(), values.size(), out.data(), arena.get());
  EXPECT_LE(n, ans_encode_bound(values.size()));
  out.resize(n);
  return out;
}

static bool decode(const std::vector<u8>& stream, std::vector<i16>& out, CodecTestArena& arena) {
  return ans_decode_i16(stream.data(), stream.size(), out.data(), out.size(), arena.get());
}

// Reads the header: table log, symbol count and the position after the count.
static void header(const std::vector<u8>& s, u32* n, u32* S, size_t* after) {
  *n = s[0];
  u32 v = 0, shift = 0;
  size_t i = 1;
  for (;; i++, shift += 7) {
    v |= (u32)(s[i] & 0x7F) << shift;
    if (!(s[i] & 0x80)) break;
  }
  *S = v;
  *after = i + 1;
}

TEST(CodecAns, StreamLayout) {
  codec_test_enter_lane();
  CodecTestArena arena;
  // One repeated value: zero runs below its symbol, then one frequency of T.
  std::vector<i16> same(100, 70);  // symbol 140
  std::vector<u8> s = encode(same, arena);
  u32 n, S;
  size_t at;
  header(s, &n, &S, &at);
  EXPECT_EQ(S, 141u);
  EXPECT_EQ(n, 12u);
  EXPECT_EQ(s[at], (63 << 2 | 3));        // 64 zeros
  EXPECT_EQ(s[at + 1], (63 << 2 | 3));    // 64 zeros
  EXPECT_EQ(s[at + 2], (11 << 2 | 3));    // 12 zeros
  EXPECT_EQ(s[at + 3], (0 << 2 | 1));     // f = 4096 = 64 << 6: one extra byte
  EXPECT_EQ(s[at + 4], 64);
  std::vector<i16> back(100);
  ASSERT_TRUE(decode(s, back, arena));
  EXPECT_EQ(back, same);

  // From T = 16384 the lone frequency takes two extra bytes.
  std::vector<i16> wide(10, 300);  // symbol 600: S = 601, n = 15
  s = encode(wide, arena);
  header(s, &n, &S, &at);
  EXPECT_EQ(n, 15u);
  EXPECT_EQ(S, 601u);
  size_t f = at + (600 + 63) / 64;
  EXPECT_EQ(s[f], 2);  // 32768 = 0 | 0 << 6 | 2 << 14
  EXPECT_EQ(s[f + 1], 0);
  EXPECT_EQ(s[f + 2], 2);

  std::vector<i16> two = {0, -1, -1, 0};
  s = encode(two, arena);
  header(s, &n, &S, &at);
  EXPECT_EQ(S, 2u);
  EXPECT_EQ(n, 12u);

  std::vector<i16> low = {-32768, 5};
  s = encode(low, arena);
  header(s, &n, &S, &at);
  EXPECT_EQ(S, 65536u);
  EXPECT_EQ(n, 20u);
  back.assign(2, 0);
  ASSERT_TRUE(decode(s, back, arena));
  EXPECT_EQ(back, low);
}

// Round trips over many distributions and sizes; the length never passes the bound.
TEST(CodecAns, RoundTrips) {
  codec_test_enter_lane();
  CodecTestArena arena;
  std::mt19937_64 rng(99);
  auto check = [&](const std::vector<i16>& values) {
    std::vector<u8> s = encode(values, arena);
    std::vector<i16> back(values.size());
    ASSERT_TRUE(decode(s, back, arena));
    ASSERT_EQ(back, values);
    // The scratch form, and a shorter count giving the first values.
    std::fill(back.begin(), back.end(), 0);
    ASSERT_TRUE(ans_decode_i16_scratch(s.data(), s.size(), back.data(), back.size(), arena.get()));
    ASSERT_EQ(back, values);
    std::vector<i16> head(values.size() / 2);
    ASSERT_TRUE(decode(s, head, arena));
    ASSERT_TRUE(std::equal(head.begin(), head.end(), values.begin()));
  };
  for (u64 count = 1; count <= 300; count++) {
    std::vector<i16> v(count);
    for (auto& x : v) x = (i16)rng();
    check(v);
  }
  for (u64 count : {1000, 65536, 200000}) {
    for (int shape = 0; shape < 6; shape++) {
      std::vector<i16> v(count);
      std::geometric_distribution<int> geo(0.05);
      std::normal_distribution<double> normal(0, 3000);
      for (auto& x : v) {
        switch (shape) {
          case 0: x = (i16)(rng() % 16 - 8); break;                       // narrow uniform (n = 12)
          case 1: x = (i16)geo(rng); break;                               // skewed
          case 2: x = (i16)std::max(-32768.0, std::min(32767.0, normal(rng))); break;  // n = 19..20
          case 3: x = (i16)rng(); break;                                  // full range
          case 4: x = rng() % 1000 ? 0 : (i16)rng(); break;               // one dominant symbol
          default: x = (i16)(rng() % 600 - 300); break;                   // n = 15
        }
      }
      check(v);
    }
  }
}

TEST(CodecAns, CorruptStreamsAreRefused) {
  codec_test_enter_lane();
  CodecTestArena arena;
  std::vector<i16> values(500);
  std::mt19937 rng(5);
  for (auto& v : values) v = (i16)(rng() % 40 - 20);
  std::vector<u8> good = encode(values, arena);
  std::vector<i16> out(values.size(), 7);

  // Table log outside 12..20.
  for (u8 n : {11, 21, 0, 255}) {
    std::vector<u8> s = good;
    s[0] = n;
    EXPECT_FALSE(decode(s, out, arena)) << (int)n;
    std::fill(out.begin(), out.end(), 7);
    EXPECT_FALSE(ans_decode_i16_scratch(s.data(), s.size(), out.data(), out.size(), arena.get()));
    for (i16 v : out) ASSERT_EQ(v, 0);
  }
  // Frequencies summing to T − 1: a stream of two symbols, 4095 + 1 → 4094 + 1.
  {
    std::vector<u8> s = {12, 2, (u8)(63 << 2 | 1), 63, (u8)(1 << 2), 1, 0};
    std::vector<i16> two(1);
    EXPECT_TRUE(ans_decode_i16(s.data(), s.size(), two.data(), 1, arena.get()));
    s[2] = (u8)(62 << 2 | 1);
    EXPECT_FALSE(ans_decode_i16(s.data(), s.size(), two.data(), 1, arena.get()));
  }
  // Hand-made refusals.
  const std::vector<std::vector<u8>> bad = {
      {},                                         // empty
      {12},                                       // no symbol count
      {12, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},   // varint longer than 5 bytes
      {12, 0},                                    // S = 0
      {12, 0x81, 0x80, 0x04},                     // S = 65537
      {12, 1, 1},                                 // frequency entry cut short
      {12, 1, (u8)(1 << 2 | 3), 0},               // a zero run past S − 1
      {12, 1, 1, 64, 0},                          // M = 0
      {12, 1, 1, 64, 2, 0},                       // M past the data
      {12, 1, 1, 64, 1, 0x40},                    // final state tag asks for 2 bytes of 1
      {12, 1, 1, 64, 4, 0xFF, 0xFF, 0xFF, 0xFF},  // state not below 1024 × T
      {12, 1, 2, 64, 1, 0},                       // frequency above T
  };
  std::vector<i16> one(1);
  for (size_t i = 0; i < bad.size(); i++)
    EXPECT_FALSE(ans_decode_i16(bad[i].data(), bad[i].size(), one.data(), 1, arena.get())) << i;
  // Every truncation and single-byte change of a good stream is refused or decodes without
  // reading outside it (the sanitizer build checks the reads).
  for (size_t cut = 0; cut < good.size(); cut++) {
    std::vector<u8> s(good.begin(), good.begin() + cut);
    decode(s, out, arena);
  }
  for (size_t i = 0; i < good.size(); i++) {
    std::vector<u8> s = good;
    s[i] ^= (u8)(1 + rng() % 255);
    decode(s, out, arena);
  }
}

// Off the lanes the scratch decoder has only the thread's small fallback arena: a stream whose
// tables do not fit there is refused (output zeroed) instead of stopping the program.
TEST(CodecAns, ScratchOffTheLanesRefusesWhatDoesNotFit) {
  codec_test_enter_lane();
  CodecTestArena arena;
  std::vector<i16> values = {-32768, 1, 2, 3};
  std::vector<u8> s = encode(values, arena);
  std::vector<i16> out(values.size(), 9);
  bool ok = true;
  std::thread t([&] { ok = ans_decode_i16_scratch(s.data(), s.size(), out.data(), out.size(), nullptr); });
  t.join();
  EXPECT_FALSE(ok);
  for (i16 v : out) EXPECT_EQ(v, 0);
}

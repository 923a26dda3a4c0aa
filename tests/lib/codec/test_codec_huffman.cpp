/*
 * Checks the Huffman code from symbol frequencies to decoded symbols: building length-limited code
 * lengths, judging whether lengths form a full code, assigning canonical words, and decoding
 * through tables. Optimality is tested by cost and not by exact lengths, since different length
 * sets can be equally cheap; two reference calculations here supply the expected cost. The last
 * test joins the stages, writing a message with the code words and reading it back at several
 * table widths.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <queue>

#include "codec_test_util.h"
#include "lib/codec/codec_bits.h"
#include "lib/codec/codec_huffman.h"

// Optimal length-limited cost by the coin-collector formulation, written independently:
// each level's list is the leaves plus the pairs of the deeper level, sorted; the cost is the
// sum of the 2n − 2 cheapest items of the top list.
static u64 reference_limited_cost(const std::vector<u64>& freq, u32 max_length) {
  // For frequencies {1, 1, 2} and limit 2 the list becomes {1, 1, 2, 2}, and its first 2 * 3 - 2 =
  // 4 items add up to 6, the cost of lengths 2, 2, 1.
  std::vector<u64> leaves = freq;
  std::sort(leaves.begin(), leaves.end());
  std::vector<u64> list = leaves;
  for (u32 level = max_length; level > 1; level--) {
    std::vector<u64> next = leaves;
    // An odd item left at the end is dropped; the list is sorted, so it is the dearest one.
    for (size_t i = 0; i + 1 < list.size(); i += 2) next.push_back(list[i] + list[i + 1]);
    std::sort(next.begin(), next.end());
    list = next;
  }
  u64 cost = 0;
  // Needs at least one symbol and 2^max_length >= n; otherwise the list is shorter than 2n - 2
  // items.
  for (size_t i = 0; i < 2 * freq.size() - 2; i++) cost += list[i];
  return cost;
}

// Each merge puts one more bit on every symbol below it, so the sum of the merged weights is the
// total coded size. {1, 1, 2} merges to 2 and then 4, giving 6.
static u64 reference_huffman_cost(const std::vector<u64>& freq) {
  std::priority_queue<u64, std::vector<u64>, std::greater<u64>> q(freq.begin(), freq.end());
  u64 cost = 0;
  while (q.size() > 1) {
    u64 a = q.top(); q.pop();
    u64 b = q.top(); q.pop();
    cost += a + b;
    q.push(a + b);
  }
  return cost;
}

static u64 cost_of(const std::vector<u64>& freq, const std::vector<u8>& lengths) {
  u64 c = 0;
  for (size_t i = 0; i < freq.size(); i++) c += freq[i] * lengths[i];
  return c;
}

TEST(CodecHuffman, BuildLengthsArguments) {
  codec_test_enter_lane();
  CodecTestArena arena;
  u64 f[5] = {1, 2, 3, 4, 5};
  u8 len[5];
  ASSERT_TRUE(huffman_build_lengths(f, 2, 15, len, arena.get()));
  EXPECT_EQ(len[0], 1);
  EXPECT_EQ(len[1], 1);
  EXPECT_FALSE(huffman_build_lengths(f, 5, 2, len, arena.get()));  // 4 codes < 5 symbols
  EXPECT_TRUE(huffman_build_lengths(f, 4, 2, len, arena.get()));
  // A single symbol is refused, as are limits outside 1 to 15 in the two calls that follow.
  EXPECT_FALSE(huffman_build_lengths(f, 1, 15, len, arena.get()));
  EXPECT_FALSE(huffman_build_lengths(f, 4, 0, len, arena.get()));
  EXPECT_FALSE(huffman_build_lengths(f, 4, 16, len, arena.get()));
}

// Lengths respect the limit, fill the code space, and cost what an optimal code costs.
TEST(CodecHuffman, LengthsAreOptimalUnderTheLimit) {
  codec_test_enter_lane();
  CodecTestArena arena;
  std::mt19937_64 rng(1);
  struct Case { u32 count, max_length; int shape; };
  // With {4096, 12} and {256, 8} the limit leaves just enough codes, so every symbol must get
  // exactly the maximum length.
  const Case cases[] = {{360, 12, 0}, {360, 12, 1}, {360, 9, 1}, {20, 15, 0}, {100, 7, 1},
                        {4096, 12, 0}, {4096, 15, 1}, {3, 2, 0}, {256, 8, 2}, {50, 15, 2}};
  for (const Case& c : cases) {
    for (int round = 0; round < 3; round++) {
      std::vector<u64> freq(c.count);
      for (u32 i = 0; i < c.count; i++) {
        if (c.shape == 0) freq[i] = rng() % 1000;  // zeros included
        else if (c.shape == 1) freq[i] = (u64)1 << (rng() % 30);  // skewed
        else freq[i] = 7;  // all equal
      }
      std::vector<u8> lengths(c.count);
      ASSERT_TRUE(huffman_build_lengths(freq.data(), c.count, c.max_length, lengths.data(), arena.get()));
      // Symbols of frequency zero still need a code, because huffman_lengths_valid rejects a
      // length of 0.
      ASSERT_TRUE(huffman_lengths_valid(lengths.data(), c.count, c.max_length)) << c.count << "/" << c.max_length;
      EXPECT_EQ(cost_of(freq, lengths), reference_limited_cost(freq, c.max_length)) << c.count << "/" << c.max_length;
      // With 20 symbols and 15 bits the limit is expected not to bind, so the cost must also match
      // unrestricted Huffman; this checks the two references against each other as well.
      if (c.count == 20) {
        EXPECT_EQ(cost_of(freq, lengths), reference_huffman_cost(freq));
      }
      // Deterministic: the same input gives the same lengths.
      std::vector<u8> again(c.count);
      huffman_build_lengths(freq.data(), c.count, c.max_length, again.data(), arena.get());
      EXPECT_EQ(lengths, again);
    }
  }
}

TEST(CodecHuffman, SortIsStable) {
  u64 f[6] = {5, 1, 5, 0, 1, 5};
  u32 order[6], scratch[6];
  huffman_sort_symbols(f, order, scratch, 6);
  // The 0 at index 3 comes first, then the 1s at 1 and 4, then the 5s at 0, 2 and 5, equal values
  // keeping their index order.
  const u32 expect[6] = {3, 1, 4, 0, 2, 5};
  for (int i = 0; i < 6; i++) EXPECT_EQ(order[i], expect[i]);
}

TEST(CodecHuffman, LengthsValid) {
  struct Case { std::vector<u8> lengths; u32 max; bool ok; };
  // Lengths pass when the sum of 2^-length is exactly 1: {1, 2, 2} gives 1/2 + 1/4 + 1/4, {1, 2,
  // 3} gives only 7/8, and {1, 1, 1} gives 3/2.
  const Case cases[] = {
      {{1, 2, 2}, 15, true}, {{1, 2, 3}, 15, false}, {{1, 1, 1}, 15, false}, {{0, 1, 1}, 15, false},
      {{1, 2, 3, 3}, 3, true}, {{1, 2, 4, 4, 3}, 3, false}, {{1, 1}, 1, true}, {{1}, 15, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(huffman_lengths_valid(c.lengths.data(), (u32)c.lengths.size(), c.max), c.ok);
}

TEST(CodecHuffman, CanonicalWords) {
  // A word is the code shifted left by 8 plus its length, with the code's bits reversed. The
  // canonical codes are 0, 10, 110 and 111, so symbol 2 stores 110 as 011, giving 0x303.
  const u8 lengths[4] = {1, 2, 3, 3};
  u32 words[4];
  huffman_canonical_codes(lengths, 4, words);
  EXPECT_EQ(words[0], 0x001u);
  EXPECT_EQ(words[1], 0x102u);
  EXPECT_EQ(words[2], 0x303u);
  EXPECT_EQ(words[3], 0x703u);
}

// Every symbol written with its code word reads back through decode tables of every first-level
// width; a table at least as wide as the longest code has no links.
TEST(CodecHuffman, EveryCodeDecodesBack) {
  codec_test_enter_lane();
  CodecTestArena arena;
  std::mt19937_64 rng(4);
  const u32 count = 360, max_length = 12;
  std::vector<u64> freq(count);
  for (auto& f : freq) f = (u64)1 << (rng() % 24);
  std::vector<u8> lengths(count);
  ASSERT_TRUE(huffman_build_lengths(freq.data(), count, max_length, lengths.data(), arena.get()));
  std::vector<u32> words(count);
  huffman_canonical_codes(lengths.data(), count, words.data());

  std::vector<u32> message;
  for (u32 s = 0; s < count; s++) message.push_back(s);
  for (int i = 0; i < 2000; i++) message.push_back((u32)(rng() % count));
  // Codes have at most 12 bits, so two bytes a symbol are ample.
  std::vector<u8> buf(message.size() * 2 + 16);
  BitWriter w;
  bit_writer_init(&w, buf.data(), (u32)buf.size());
  for (u32 s : message) bit_writer_write(&w, words[s] >> 8, words[s] & 0xFF);
  u32 bits = bit_writer_bits_written(&w);
  u32 bytes = bit_writer_finish(&w);
  ASSERT_GT(bytes, 0u);
  u32 longest = *std::max_element(lengths.begin(), lengths.end());

  // Widths run from 1, where most codes need links, to 13, which exceeds the 12-bit limit and so
  // must be link-free.
  for (u32 b = 1; b <= 13; b++) {
    std::vector<u32> table(huffman_decode_table_size(lengths.data(), count, b));
    huffman_build_decode_table(lengths.data(), count, b, table.data());
    if (b >= longest) {
      ASSERT_EQ(table.size(), (size_t)1 << b);
      for (u32 e : table) ASSERT_EQ(e & HUFFMAN_ENTRY_LINK, 0u);
    }
    BitReader r;
    bit_reader_init(&r, buf.data(), bytes);
    for (size_t i = 0; i < message.size(); i++) ASSERT_EQ(huffman_decode_symbol(table.data(), b, &r), (i32)message[i]) << b;
    // A stream cut short fails on the symbol it cannot finish, never reading past its end.
    std::vector<u8> cut(buf.begin(), buf.begin() + (bits - 1) / 8);
    // Keeping (bits - 1) / 8 whole bytes removes between 1 and 8 real bits: 17 bits keep 2 bytes,
    // 16 bits keep 1. At least the last symbol is thus incomplete.
    bit_reader_init(&r, cut.data(), (u32)cut.size());
    size_t decoded = 0;
    while (decoded < message.size() && huffman_decode_symbol(table.data(), b, &r) == (i32)message[decoded]) decoded++;
    EXPECT_LT(decoded, message.size());
    EXPECT_EQ(r.overflow, 1u);
  }
}

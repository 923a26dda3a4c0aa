// Inflate against zlib and libdeflate streams, the error rules on hand-made streams, and Adler-32
// against zlib's, at every CPU level.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "image_test_util.h"
#include "lib/image/image.h"

namespace {

struct StateBox {
  alignas(16) u8 bytes[INFLATE_STATE_SIZE];
  InflateState* get() {
    memset(bytes, 0, sizeof(bytes));
    return (InflateState*)bytes;
  }
};

std::vector<std::vector<u8>> sample_inputs() {
  std::vector<std::vector<u8>> inputs;
  std::mt19937 rng(7);
  std::string text;
  const char* words[] = {"table ", "piece ", "dice ", "card ", "the ", "of ", "board\n", "token, "};
  while (text.size() < 40000) text += words[rng() % 8];
  inputs.emplace_back(text.begin(), text.end());
  std::vector<u8> random(30000);
  for (auto& b : random) b = (u8)rng();
  inputs.push_back(random);
  std::vector<u8> runs;
  while (runs.size() < 50000) runs.insert(runs.end(), 1 + rng() % 300, (u8)(rng() % 4));
  inputs.push_back(runs);
  // Image rows: a smooth gradient with noise, as a PNG filter would leave it.
  std::vector<u8> rows;
  for (int y = 0; y < 64; y++) {
    rows.push_back(2);
    for (int x = 0; x < 600; x++) rows.push_back((u8)((x * 3 + y) / 7 + (rng() % 3)));
  }
  inputs.push_back(rows);
  inputs.push_back({});
  inputs.push_back({42});
  return inputs;
}

std::vector<u8> zlib_deflate(const std::vector<u8>& in, int level, int strategy, int window_bits) {
  z_stream z = {};
  deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, strategy);
  std::vector<u8> out(deflateBound(&z, in.size()) + 64);
  z.next_in = (Bytef*)in.data();
  z.avail_in = (uInt)in.size();
  z.next_out = out.data();
  z.avail_out = (uInt)out.size();
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Decodes with every level's build; checks bytes, produced and consumed sizes.
void expect_zlib_roundtrip(const std::vector<u8>& stream, const std::vector<u8>& want, const std::string& what) {
  for (u32 level = 0; level < 3; level++) {
    const ImageLevelOps* ops = image_level_ops(level);
    StateBox box;
    std::vector<u8> out(want.size() + 300);
    u64 consumed = 0, produced = 0;
    // Trailing bytes after the stream must not be counted.
    std::vector<u8> body(stream.begin() + 2, stream.end() - 4);
    body.push_back(0xAB);
    InflateResult r = ops->inflate_raw(box.get(), body.data(), body.size(), out.data(), out.size(), &consumed, &produced);
    ASSERT_EQ(r, INFLATE_OK) << what << " level " << level;
    ASSERT_EQ(produced, want.size()) << what;
    ASSERT_EQ(consumed, stream.size() - 6) << what;
    ASSERT_TRUE(std::equal(want.begin(), want.end(), out.begin())) << what;
  }
}

TEST(ImageInflate, ZlibLevelsStrategiesAndWindows) {
  auto inputs = sample_inputs();
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  for (size_t i = 0; i < inputs.size(); i++)
    for (int level = 0; level <= 9; level++)
      for (int s : strategies)
        for (int wb = 9; wb <= 15; wb++) {
          if (i < 4 && wb != 15 && wb != 9 && level != 6 && level != 1) continue;  // keep the matrix quick
          auto stream = zlib_deflate(inputs[i], level, s, wb);
          expect_zlib_roundtrip(stream, inputs[i],
                                "input " + std::to_string(i) + " level " + std::to_string(level) + " strategy " +
                                    std::to_string(s) + " wb " + std::to_string(wb));
          // The wrapper agrees.
          StateBox box;
          std::vector<u8> out(inputs[i].size());
          u64 consumed = 0;
          ASSERT_EQ(zlib_inflate(box.get(), stream.data(), stream.size(), out.data(), out.size(), &consumed, nullptr),
                    INFLATE_OK);
          ASSERT_EQ(consumed, stream.size());
        }
}

TEST(ImageInflate, LibdeflateLevels) {
  auto inputs = sample_inputs();
  for (int level = 1; level <= 12; level++) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    for (size_t i = 0; i < inputs.size(); i++) {
      std::vector<u8> out(libdeflate_zlib_compress_bound(c, inputs[i].size()));
      size_t n = libdeflate_zlib_compress(c, inputs[i].data(), inputs[i].size(), out.data(), out.size());
      out.resize(n);
      expect_zlib_roundtrip(out, inputs[i], "libdeflate level " + std::to_string(level) + " input " + std::to_string(i));
    }
    libdeflate_free_compressor(c);
  }
}

// Little-endian bit writer for hand-made streams.
struct Bits {
  std::vector<u8> bytes;
  u32 nbits = 0;
  void put(u32 value, u32 count) {
    for (u32 i = 0; i < count; i++) {
      if (nbits % 8 == 0) bytes.push_back(0);
      bytes.back() |= (u8)(((value >> i) & 1) << (nbits % 8));
      nbits++;
    }
  }
  // A Huffman code, most significant bit first.
  void code(u32 code, u32 len) {
    for (u32 i = 0; i < len; i++) put((code >> (len - 1 - i)) & 1, 1);
  }
};

// A dynamic block header with the given literal/length and offset lengths, all code lengths
// sent as plain precode symbols with every precode length 4 (16 codes; 17, 18 and some unused).
void dynamic_header(Bits* b, const std::vector<u8>& lit, const std::vector<u8>& dist, bool start_with_repeat = false) {
  b->put(1, 1);
  b->put(2, 2);
  b->put((u32)lit.size() - 257, 5);
  b->put((u32)dist.size() - 1, 5);
  b->put(19 - 4, 4);
  // Precode: lengths 0..15 and 16 get length 5 (17 symbols, complete would need 32: use 5 bits
  // for 0..15 and 16 plus 17, 18 with length 5 too -> 19 codes of 5 bits is incomplete), so give
  // 13 symbols length 4 and 6 symbols length 5: 13/16 + 6/32 = 1.
  static const u8 order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  u8 plen[19];
  for (int s = 0; s < 19; s++) plen[s] = s < 13 ? 4 : 5;
  for (int i = 0; i < 19; i++) b->put(plen[order[i]], 3);
  // Canonical codes of the precode.
  u32 codes[19];
  u32 code = 0, next[6] = {};
  u32 count[6] = {};
  for (int s = 0; s < 19; s++) count[plen[s]]++;
  for (u32 l = 1; l < 6; l++) {
    code = (code + count[l - 1]) << 1;
    next[l] = code;
  }
  for (int s = 0; s < 19; s++) codes[s] = next[plen[s]]++;
  if (start_with_repeat) {
    b->code(codes[16], plen[16]);
    b->put(0, 2);
  }
  for (u8 l : lit) b->code(codes[l], plen[l]);
  for (u8 l : dist) b->code(codes[l], plen[l]);
}

struct RawCase {
  const char* name;
  std::vector<u8> stream;
  u64 capacity;
  InflateResult want;
};

TEST(ImageInflate, ErrorRules) {
  std::vector<RawCase> cases;
  {  // stored block with a bad NLEN
    Bits b;
    b.put(1, 1);
    b.put(0, 2);
    std::vector<u8> s = b.bytes;
    s.insert(s.end(), {3, 0, 0xfc, 0xfe, 'a', 'b', 'c'});
    cases.push_back({"stored NLEN", s, 16, INFLATE_BAD_DATA});
  }
  {  // block type 3
    Bits b;
    b.put(1, 1);
    b.put(3, 2);
    cases.push_back({"type 3", b.bytes, 16, INFLATE_BAD_DATA});
  }
  {  // dynamic block starting with repeat code 16
    Bits b;
    std::vector<u8> lit(257, 0), dist(1, 1);
    lit[256] = 1;
    lit[65] = 1;
    dynamic_header(&b, lit, dist, true);
    cases.push_back({"repeat first", b.bytes, 16, INFLATE_BAD_DATA});
  }
  // Literal 'A' (code 0) and end of block (code 1), each 1 bit; offset code as given.
  auto one_block = [](std::vector<u8> dist, bool with_match) {
    Bits b;
    std::vector<u8> lit(258, 0);
    lit[65] = 2;
    lit[256] = 2;
    lit[257] = 1;  // length 3: code 0
    dynamic_header(&b, lit, dist);
    // canonical: 257 (len 1) = 0; 65 = 10; 256 = 11
    b.code(2, 2);  // 'A'
    if (with_match) {
      b.code(0, 1);  // length 3
      b.code(0, dist[0] == 1 ? 1 : 2);  // offset symbol 0 (distance 1)
    }
    b.code(3, 2);  // end
    return b.bytes;
  };
  cases.push_back({"single length-1 offset code", one_block({1}, true), 4, INFLATE_OK});
  cases.push_back({"two codes of length 2 only", one_block({2, 2}, true), 4, INFLATE_BAD_DATA});
  {  // distance 1 at the first output byte
    Bits b;
    b.put(1, 1);
    b.put(1, 2);
    b.code(0x1, 7);   // length symbol 257 (fixed code 0000001)
    b.code(0, 5);     // distance 1
    b.code(0, 7);     // end of block
    cases.push_back({"distance before start", b.bytes, 16, INFLATE_BAD_DATA});
  }
  for (const RawCase& c : cases) {
    StateBox box;
    std::vector<u8> out(c.capacity + 16);
    u64 produced = 0;
    InflateResult r = inflate_raw(box.get(), c.stream.data(), c.stream.size(), out.data(), c.capacity, nullptr, &produced);
    EXPECT_EQ(r, c.want) << c.name;
  }
}

TEST(ImageInflate, WrapperAndOutputRules) {
  std::vector<u8> data(5000);
  for (size_t i = 0; i < data.size(); i++) data[i] = (u8)(i * 7 / 13);
  auto z = itest_zlib(data, 6);
  ASSERT_EQ(z[0], 0x78);
  ASSERT_EQ(z[1], 0x9C);
  StateBox box;
  std::vector<u8> out(data.size() + 100);
  u64 produced = 99, consumed = 0;
  // Five bytes are bad data; the dictionary bit, method 7 and window exponent 8 too.
  EXPECT_EQ(zlib_inflate(box.get(), z.data(), 5, out.data(), out.size(), nullptr, &produced), INFLATE_BAD_DATA);
  EXPECT_EQ(produced, 0u);
  for (auto header : std::vector<std::pair<u8, u8>>{{0x78, 0xBB}, {0x77, 0x00}, {0x88, 0x00}}) {
    auto bad = z;
    bad[0] = header.first;
    bad[1] = header.second;
    bad[1] = (u8)(bad[1] + (31 - ((bad[0] << 8 | bad[1]) % 31)) % 31);
    EXPECT_EQ(zlib_inflate(box.get(), bad.data(), bad.size(), out.data(), out.size(), nullptr, nullptr), INFLATE_BAD_DATA)
        << (int)header.first;
  }
  // Into a larger buffer: short output without the produced pointer, the true size with it.
  EXPECT_EQ(zlib_inflate(box.get(), z.data(), z.size(), out.data(), out.size(), nullptr, nullptr), INFLATE_SHORT_OUTPUT);
  EXPECT_EQ(zlib_inflate(box.get(), z.data(), z.size(), out.data(), out.size(), &consumed, &produced), INFLATE_OK);
  EXPECT_EQ(produced, data.size());
  EXPECT_EQ(consumed, z.size());
  // One byte short of room.
  EXPECT_EQ(zlib_inflate(box.get(), z.data(), z.size(), out.data(), data.size() - 1, nullptr, &produced),
            INFLATE_NO_SPACE);
  EXPECT_LE(produced, data.size() - 1);
  // A wrong checksum.
  auto bad = z;
  bad.back() ^= 1;
  EXPECT_EQ(zlib_inflate(box.get(), bad.data(), bad.size(), out.data(), out.size(), nullptr, &produced),
            INFLATE_BAD_CHECKSUM);
  // Cut just before the trailer: bad data from the wrapper although every byte may be there.
  std::vector<u8> cut(z.begin(), z.end() - 4);
  EXPECT_EQ(zlib_inflate(box.get(), cut.data(), cut.size(), out.data(), out.size(), nullptr, &produced),
            INFLATE_BAD_DATA);
  // Every truncation is refused, never read past.
  for (size_t n = 0; n < z.size(); n += 7) {
    std::vector<u8> t(z.begin(), z.begin() + n);
    EXPECT_NE(zlib_inflate(box.get(), t.data(), t.size(), out.data(), out.size(), nullptr, &produced), INFLATE_OK);
  }
}

TEST(ImageInflate, Adler32MatchesZlibOverSplits) {
  std::mt19937 rng(3);
  std::vector<u8> data(300000);
  for (auto& b : data) b = (u8)rng();
  // All 0xFF bytes push the sums hardest.
  std::vector<u8> ff(200000, 0xFF);
  for (const auto* buf : {&data, &ff}) {
    u32 want = (u32)::adler32(1, buf->data(), (uInt)buf->size());
    for (u32 level = 0; level < 3; level++) {
      const ImageLevelOps* ops = image_level_ops(level);
      EXPECT_EQ(ops->adler32(1, buf->data(), buf->size()), want);
      const size_t cuts[] = {1, 31, 4095, 4096, 4097, 65535, 65536, 65537, 65553, 100000};
      for (size_t cut : cuts) {
        u32 a = ops->adler32(1, buf->data(), cut);
        a = ops->adler32(a, buf->data() + cut, buf->size() - cut);
        EXPECT_EQ(a, want) << cut;
      }
      // Unaligned starts above 65,536 bytes.
      for (int off = 1; off < 4; off++) {
        u32 a = ops->adler32(1, buf->data(), (size_t)off);
        a = ops->adler32(a, buf->data() + off, buf->size() - off);
        EXPECT_EQ(a, want);
      }
    }
  }
  EXPECT_EQ(adler32_nullable(5, nullptr, 10), 1u);
}

}  // namespace

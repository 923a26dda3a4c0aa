#include <gtest/gtest.h>

#include "codec_test_util.h"
#include "lib/codec/codec_bits.h"

TEST(CodecBits, WriterByteLayout) {
  u8 buf[16];
  BitWriter w;
  bit_writer_init(&w, buf, sizeof(buf));
  bit_writer_write(&w, 0b101, 3);
  EXPECT_EQ(bit_writer_finish(&w), 1u);
  EXPECT_EQ(buf[0], 0x05);

  bit_writer_init(&w, buf, sizeof(buf));
  bit_writer_write(&w, 0xAB, 8);
  bit_writer_write(&w, 0xC, 4);
  ASSERT_EQ(bit_writer_finish(&w), 2u);
  EXPECT_EQ(buf[0], 0xAB);
  EXPECT_EQ(buf[1], 0x0C);

  // Raw bytes after 3 pending bits start on the next byte.
  bit_writer_init(&w, buf, sizeof(buf));
  bit_writer_write(&w, 0b011, 3);
  const u8 raw[3] = {0x11, 0x22, 0x33};
  bit_writer_write_bytes(&w, raw, 3);
  EXPECT_EQ(bit_writer_bits_written(&w), 32u);
  ASSERT_EQ(bit_writer_finish(&w), 4u);
  EXPECT_EQ(buf[0], 0x03);
  EXPECT_EQ(buf[1], 0x11);
  EXPECT_EQ(buf[3], 0x33);
}

// Random fields written with the 32-bit and 64-bit forms mixed: the bytes equal an independent
// bit-by-bit model (bit k of the stream is bit k % 8 of byte k / 8), and every reader form reads
// the values back.
TEST(CodecBits, MixedFormsMatchBitModel) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; round++) {
    int fields = 1 + (int)(rng() % 60);
    std::vector<u32> widths;
    std::vector<u64> values;
    for (int i = 0; i < fields; i++) {
      u32 n = (u32)(rng() % 65);
      u64 v = rng();
      if (n < 64) v &= (((u64)1 << n) - 1);
      widths.push_back(n);
      values.push_back(v);
    }
    std::vector<u8> model(fields * 8 + 8, 0);
    u64 bit = 0;
    for (int i = 0; i < fields; i++)
      for (u32 k = 0; k < widths[i]; k++, bit++)
        if (values[i] >> k & 1) model[bit / 8] |= (u8)(1u << (bit % 8));
    u32 expect_len = (u32)((bit + 7) / 8);

    std::vector<u8> buf(fields * 8 + 16, 0xEE);
    BitWriter w;
    bit_writer_init(&w, buf.data(), (u32)buf.size());
    for (int i = 0; i < fields; i++) {
      bool wide = (rng() & 1) || widths[i] > 32;
      if (wide) bit_writer_write_u64(&w, values[i], widths[i]);
      else bit_writer_write(&w, (u32)values[i], widths[i]);
      ASSERT_EQ(bit_writer_bits_written(&w), 0u + [&] { u64 s = 0; for (int j = 0; j <= i; j++) s += widths[j]; return (u32)s; }());
    }
    ASSERT_EQ(bit_writer_finish(&w), expect_len);
    ASSERT_EQ(memcmp(buf.data(), model.data(), expect_len), 0) << "round " << round;

    BitReader r;
    bit_reader_init(&r, buf.data(), expect_len);
    for (int i = 0; i < fields; i++) {
      u64 got;
      switch (rng() % 3) {
        case 0: got = bit_reader_read_u64(&r, widths[i]); break;
        case 1:
          if (widths[i] <= 32) { got = bit_reader_read(&r, widths[i]); break; }
          got = bit_reader_read(&r, 32);
          got |= (u64)bit_reader_read(&r, widths[i] - 32) << 32;
          break;
        default:
          if (widths[i] <= 32) {
            got = bit_reader_peek(&r, widths[i]);
            bit_reader_skip(&r, widths[i]);
          } else {
            got = bit_reader_read_u64(&r, widths[i]);
          }
      }
      ASSERT_EQ(got, values[i]) << "round " << round << " field " << i;
    }
    EXPECT_EQ(r.overflow, 0u);
    EXPECT_EQ(bit_reader_bits_left(&r), expect_len * 8 - bit);
  }
}

TEST(CodecBits, ReaderEdges) {
  const u8 data[4] = {0xFF, 0x00, 0xA5, 0x3C};
  BitReader r;
  bit_reader_init(&r, data, 4);
  EXPECT_EQ(bit_reader_read(&r, 0), 0u);
  EXPECT_EQ(bit_reader_bits_read(&r), 0u);
  EXPECT_EQ(bit_reader_read(&r, 32), 0x3CA500FFu);  // the 32-bit mask is all ones
  EXPECT_EQ(r.overflow, 0u);

  // A read past the end: 0, overflow, bits read unchanged; then everything is a no-op.
  bit_reader_init(&r, data, 4);
  bit_reader_read(&r, 20);
  EXPECT_EQ(bit_reader_read(&r, 13), 0u);
  EXPECT_EQ(r.overflow, 1u);
  EXPECT_EQ(bit_reader_bits_read(&r), 20u);
  EXPECT_EQ(bit_reader_bits_left(&r), 0u);
  EXPECT_EQ(bit_reader_read(&r, 1), 0u);
  EXPECT_EQ(bit_reader_peek(&r, 1), 0u);
  bit_reader_skip(&r, 1);
  EXPECT_EQ(bit_reader_bits_read(&r), 20u);

  // A peek at the end gives the bits that exist, zeros above, and no overflow.
  bit_reader_init(&r, data, 4);
  bit_reader_skip(&r, 28);
  EXPECT_EQ(bit_reader_peek(&r, 12), 0x3u);
  EXPECT_EQ(r.overflow, 0u);

  // A 40-bit read whose last 8 bits are missing keeps the low 32 bits and sets overflow.
  bit_reader_init(&r, data, 4);
  EXPECT_EQ(bit_reader_read_u64(&r, 40), 0x3CA500FFull);
  EXPECT_EQ(r.overflow, 1u);

  // Skips: exactly to the end succeeds, one bit further overflows.
  for (u32 start : {0u, 3u, 8u}) {
    bit_reader_init(&r, data, 4);
    bit_reader_skip(&r, start);
    bit_reader_skip(&r, 32 - start);
    EXPECT_EQ(r.overflow, 0u);
    EXPECT_EQ(bit_reader_bits_read(&r), 32u);
    EXPECT_EQ(bit_reader_bits_left(&r), 0u);
    bit_reader_init(&r, data, 4);
    bit_reader_skip(&r, start);
    bit_reader_skip(&r, 33 - start);
    EXPECT_EQ(r.overflow, 1u);
  }
}

// Long skips over both refill paths land on the same bit as reading.
TEST(CodecBits, SkipMatchesRead) {
  std::vector<u8> data(64);
  std::mt19937 rng(3);
  for (auto& b : data) b = (u8)rng();
  for (u32 before = 0; before < 20; before++)
    for (u32 n = 0; n + before + 7 <= 64 * 8; n += 5) {
      BitReader a, b;
      bit_reader_init(&a, data.data(), 64);
      bit_reader_init(&b, data.data(), 64);
      bit_reader_read(&a, before);
      bit_reader_read(&b, before);
      bit_reader_skip(&a, n);
      for (u32 k = n; k > 0;) {
        u32 step = k > 32 ? 32 : k;
        bit_reader_read(&b, step);
        k -= step;
      }
      ASSERT_EQ(bit_reader_bits_read(&a), before + n);
      ASSERT_EQ(bit_reader_read(&a, 7), bit_reader_read(&b, 7)) << before << " " << n;
    }
}

TEST(CodecBits, WriterOverflow) {
  // Capacity 0 takes 10 bits without noticing; finish then returns 0 and sets overflow.
  BitWriter w;
  bit_writer_init(&w, nullptr, 0);
  bit_writer_write(&w, 0x3FF, 10);
  EXPECT_EQ(w.overflow, 0u);
  EXPECT_EQ(bit_writer_finish(&w), 0u);
  EXPECT_EQ(w.overflow, 1u);

  // A buffer exactly the message length finishes; one byte less gives 0, for both forms.
  for (int wide = 0; wide < 2; wide++) {
    for (u32 cap : {13u, 12u}) {
      std::vector<u8> buf(cap);
      bit_writer_init(&w, buf.data(), cap);
      for (int i = 0; i < 10; i++) {
        if (wide) bit_writer_write_u64(&w, 0x2AB, 10);
        else bit_writer_write(&w, 0x2AB, 10);
      }
      EXPECT_EQ(bit_writer_finish(&w), cap == 13 ? 13u : 0u) << wide;
    }
  }

  // write_bytes that does not fit sets overflow; later writes do nothing.
  u8 buf[4];
  bit_writer_init(&w, buf, 4);
  bit_writer_write(&w, 1, 1);
  u8 raw[4] = {};
  bit_writer_write_bytes(&w, raw, 4);
  EXPECT_EQ(w.overflow, 1u);
  bit_writer_write(&w, 1, 1);
  EXPECT_EQ(bit_writer_finish(&w), 0u);

  // finish leaves the writer usable: later output appends after the padded length.
  bit_writer_init(&w, buf, 4);
  bit_writer_write(&w, 1, 1);
  EXPECT_EQ(bit_writer_finish(&w), 1u);
  bit_writer_write(&w, 0xFF, 8);
  EXPECT_EQ(bit_writer_finish(&w), 2u);
  EXPECT_EQ(buf[1], 0xFF);
}

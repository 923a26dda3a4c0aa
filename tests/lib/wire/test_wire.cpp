/*
 * Checks the wire reader and writer against fixed byte strings, covering big-endian integers, QUIC
 * variable-length integers and length-prefixed vectors. The tests also pin the failure rule both
 * sides share: a call that lacks room moves nothing, sets failed, and makes later calls on the
 * same object do nothing.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "lib/wire/wire.h"

namespace {

// Returns just the bytes written, so a refused value gives an empty vector. The 16-byte buffer
// exceeds the longest encoding of 8, so a failure here comes from the value and not from lack of
// room.
std::vector<u8> write_varint(u64 v, u32* failed) {
  u8 buf[16];
  WireWriter w = wire_writer(buf, sizeof buf);
  wire_write_varint(&w, v);
  *failed = w.failed;
  return std::vector<u8>(buf, w.pos);
}

TEST(Wire, StickyReaderFailure) {
  const u8 one[] = {0xAB};
  WireReader r = wire_reader(one, 1);
  EXPECT_EQ(wire_read_u16(&r), 0);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(r.pos, one);  // the byte is not consumed
  EXPECT_EQ(wire_read_u8(&r), 0);  // fails although one byte remains
  EXPECT_EQ(wire_read_bytes(&r, 0), nullptr);
}

// The top two bits of the first byte select a length of 1, 2, 4 or 8 bytes, and the rest is the
// value. For 7b bd the bits are 01, so two bytes are read, and 0x7bbd without them is 0x3bbd, or
// 15293.
TEST(Wire, VarintReads) {
  // RFC 9000 appendix A.1 examples and the over-long two-byte form.
  struct Case {
    std::vector<u8> bytes;
    u64 value;
  } cases[] = {
      {{0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}, 151288809941952652ull},
      {{0x9d, 0x7f, 0x3e, 0x7d}, 494878333},
      {{0x7b, 0xbd}, 15293},
      {{0x25}, 37},
      {{0x40, 0x25}, 37},
  };
  for (auto& c : cases) {
    WireReader r = wire_reader(c.bytes.data(), (u32)c.bytes.size());
    EXPECT_EQ(wire_read_varint(&r), c.value);
    EXPECT_EQ(r.failed, 0u);
    EXPECT_EQ(r.pos, r.end);
  }
  // An eight-byte encoding needs its first byte and seven more: with six more it fails.
  const u8 short8[] = {0xC0, 1, 2, 3, 4, 5, 6};
  WireReader r = wire_reader(short8, sizeof short8);
  EXPECT_EQ(wire_read_varint(&r), 0u);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(r.pos, short8);
}

TEST(Wire, Vectors) {
  const u8 empty24[] = {0, 0, 0, 9};
  WireReader r = wire_reader(empty24, sizeof empty24);
  WireReader s = wire_read_vector(&r, WIRE_LEN_U24);
  EXPECT_EQ(s.failed, 0u);
  EXPECT_EQ(s.pos, s.end);
  EXPECT_EQ(wire_read_u8(&r), 9);

  // The prefix promises five bytes but two follow, so the parent fails as well as the returned
  // reader, whose pointers are null.
  const u8 longer[] = {0, 0, 5, 1, 2};
  r = wire_reader(longer, sizeof longer);
  s = wire_read_vector(&r, WIRE_LEN_U24);
  EXPECT_EQ(s.pos, nullptr);
  EXPECT_EQ(s.end, nullptr);
  EXPECT_EQ(s.failed, 1u);
  EXPECT_EQ(r.failed, 1u);

  // Three vectors in a row: length 2 in one byte, length 1 as the two-byte varint 40 01, then
  // length 1 in two bytes. Each read must leave r at the next prefix.
  const u8 kinds[] = {2, 0xAA, 0xBB, 0x40, 1, 0xCC, 0, 1, 0xDD};
  r = wire_reader(kinds, sizeof kinds);
  s = wire_read_vector(&r, WIRE_LEN_U8);
  EXPECT_EQ(wire_read_u16(&s), 0xAABB);
  s = wire_read_vector(&r, WIRE_LEN_VARINT);
  EXPECT_EQ(wire_read_u8(&s), 0xCC);
  s = wire_read_vector(&r, WIRE_LEN_U16);
  EXPECT_EQ(wire_read_u8(&s), 0xDD);
  EXPECT_EQ(r.failed, 0u);
  EXPECT_EQ(r.pos, r.end);

  r = wire_reader(kinds, sizeof kinds);
  // 4 is not an accepted kind of length prefix, so both readers fail even though bytes are
  // available.
  s = wire_read_vector(&r, 4);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(s.failed, 1u);
}

TEST(Wire, VarintWrites) {
  // Values on both sides of a length boundary show that the shortest form is chosen: 63 fits six
  // bits, while 64 needs two bytes.
  struct Case {
    u64 value;
    std::vector<u8> bytes;
  } cases[] = {
      {63, {0x3F}},
      {64, {0x40, 0x40}},
      {16383, {0x7F, 0xFF}},
      {16384, {0x80, 0x00, 0x40, 0x00}},
      {1ull << 30, {0xC0, 0, 0, 0, 0x40, 0, 0, 0}},
      {WIRE_VARINT_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (auto& c : cases) {
    u32 failed = 0;
    EXPECT_EQ(write_varint(c.value, &failed), c.bytes) << c.value;
    EXPECT_EQ(failed, 0u);
    WireReader r = wire_reader(c.bytes.data(), (u32)c.bytes.size());
    EXPECT_EQ(wire_read_varint(&r), c.value);
  }
  u32 failed = 0;
  // Only 62 bits are left for the value, so 2^62 is the first one refused.
  EXPECT_TRUE(write_varint(1ull << 62, &failed).empty());
  EXPECT_EQ(failed, 1u);

  u8 b[8] = {};
  // Here the caller sets the length, so 5 may take a longer form than it needs.
  quic_varint_put(b, 5, 2);
  EXPECT_EQ(0, memcmp(b, "\x40\x05", 2));
  quic_varint_put(b, 5, 4);
  EXPECT_EQ(0, memcmp(b, "\x80\x00\x00\x05", 4));
  EXPECT_EQ(quic_varint_size(1ull << 62), 8u);
}

TEST(Wire, FixedWritesAndRoom) {
  u8 b[8] = {};
  WireWriter w = wire_writer(b, sizeof b);
  // The 24-bit write keeps the low three bytes and drops the leading 01.
  wire_write_u24(&w, 0x01020304);
  wire_write_u32(&w, 0xA1B2C3D4);
  EXPECT_EQ(0, memcmp(b, "\x02\x03\x04\xA1\xB2\xC3\xD4", 7));

  u8 three[3];
  w = wire_writer(three, 3);
  wire_write_u16(&w, 0x1234);
  // One byte is left, so this write fails without storing half of the value. The one-byte write
  // after it would fit but is refused too, and the position stays at 2.
  wire_write_u16(&w, 0x5678);
  EXPECT_EQ(w.failed, 1u);
  wire_write_u8(&w, 1);
  wire_write_bytes(&w, "", 0);
  EXPECT_EQ(w.pos - three, 2);
}

}  // namespace

// Annex-B to length-prefixed conversion: start code forms, trailing zeros, parameter sets picked
// out, delimiters dropped, the IDR flag and a short output.
#include <gtest/gtest.h>

#include <vector>

#include "engine/video/video_h264.h"

namespace {

// Feeds small hand-written Annex-B access units to h264_annexb_to_avcc and compares the bytes, the
// IDR flag and the parameter set lengths that come back. Each test goes through one helper, which
// returns the converted bytes cut to the reported length together with the info. One test runs a
// table of inputs with ample room, the other shrinks the room around the exact size needed.
struct Converted {
  std::vector<u8> out;
  H264AccessUnitInfo info;
};

Converted convert(const std::vector<u8>& in, u32 room = 256) {
  Converted c;
  c.out.resize(room);
  // The return value is the number of bytes written, so resizing to it lets a test compare whole
  // vectors; 0 gives an empty one.
  u32 n = h264_annexb_to_avcc(in.data(), (u32)in.size(), c.out.data(), room, &c.info);
  c.out.resize(n);
  return c;
}

TEST(VideoH264, ConvertsAccessUnits) {
  struct Case {
    const char* name;
    std::vector<u8> in;
    std::vector<u8> out;
    u32 idr, sps_length, pps_length;
  } cases[] = {
      {"four-byte start codes, parameter sets picked out, AUD dropped",
       {0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x67, 0x64, 0, 0x0A, 0xAC, 0, 0, 0, 1, 0x68, 0xEB, 0, 0, 0, 1, 0x65, 0x88, 0x84},
       {0, 0, 0, 3, 0x65, 0x88, 0x84},
       1, 5, 2},
      {"three-byte start codes and a non-IDR slice after an SEI",
       {0, 0, 1, 0x06, 0x05, 0x01, 0x80, 0, 0, 1, 0x41, 0x9A, 0x02},
       {0, 0, 0, 4, 0x06, 0x05, 0x01, 0x80, 0, 0, 0, 3, 0x41, 0x9A, 0x02},
       0, 0, 0},
      {"trailing zero bytes end a NAL unit",
       {0, 0, 1, 0x41, 0x9A, 0, 0, 0, 0, 0, 0, 1, 0x41, 0x77, 0, 0},
       {0, 0, 0, 2, 0x41, 0x9A, 0, 0, 0, 2, 0x41, 0x77},
       0, 0, 0},
      {"bytes before the first start code are skipped; an empty NAL unit is skipped",
       {0xAB, 0xCD, 0, 0, 1, 0, 0, 1, 0x25, 0x11},
       {0, 0, 0, 2, 0x25, 0x11},
       1, 0, 0},
      {"parameter sets only: nothing written", {0, 0, 1, 0x67, 0x42, 0xC0, 0x0A, 0, 0, 1, 0x68, 0xCE}, {}, 0, 4, 2},
      {"no start code", {0x65, 0x88, 0x84}, {}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Converted r = convert(c.in);
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.info.idr, c.idr) << c.name;
    EXPECT_EQ(r.info.sps_length, c.sps_length) << c.name;
    EXPECT_EQ(r.info.pps_length, c.pps_length) << c.name;
    // The pointer is only read when a length was reported. The low five bits of the first byte are
    // the NAL unit type: 0x67 & 0x1F is 7, an SPS.
    if (c.sps_length) {
      EXPECT_EQ(r.info.sps[0] & 0x1F, 7) << c.name;
    }
    if (c.pps_length) {
      EXPECT_EQ(r.info.pps[0] & 0x1F, 8) << c.name;
    }
  }
}

TEST(VideoH264, ShortRoomWritesNothing) {
  std::vector<u8> in = {0, 0, 1, 0x65, 1, 2, 3, 4, 0, 0, 1, 0x41, 5, 6};
  // Exactly enough: NAL units of 5 and 3 bytes, each behind a 4-byte length, make 9 + 7 = 16.
  EXPECT_EQ(convert(in, 16).out.size(), 16u);
  // The first unit would fit in 15 bytes, yet the result is 0 and not 9: the output is all or
  // nothing.
  EXPECT_EQ(convert(in, 15).out.size(), 0u);
  EXPECT_EQ(convert(in, 0).out.size(), 0u);
}

}  // namespace

// H.264 byte-stream helpers: the conversion of an Annex-B access unit (start codes) into the
// length-prefixed NAL units an MP4 sample holds, picking out the parameter sets on the way.
#pragma once

#include "lib/base/base_types.h"

// What the conversion found in one access unit. The SPS and PPS point into the input.
struct H264AccessUnitInfo {
  const u8* sps;  // NAL type 7 without start code, or null
  u32 sps_length;
  const u8* pps;  // NAL type 8 without start code, or null
  u32 pps_length;
  u32 idr;     // 1 when a NAL unit of type 5 (IDR slice) was copied
  u32 copied;  // NAL units copied to the output
};

// Converts the Annex-B access unit `in` into 4-byte big-endian length-prefixed NAL units in
// `out` (room bytes). Start codes of three and four bytes are found; each NAL unit ends before
// the next start code with trailing zero bytes removed; SPS (7) and PPS (8) are picked out into
// `info` and not copied; access unit delimiters (9) are dropped; every other NAL unit is copied.
// Returns the bytes written, 0 when the room is short (or nothing was copied).
u32 h264_annexb_to_avcc(const u8* in, u32 size, u8* out, u32 room, H264AccessUnitInfo* info);

// Random NAL streams through the Annex-B to length-prefixed conversion: the output stays inside
// its room, parses back as length-prefixed NAL units that hold no start code, parameter set or
// delimiter, and the parameter sets found point into the input.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "engine/video/video_h264.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  u32 room = (u32)size + 16;
  u8* out = (u8*)malloc(room);
  H264AccessUnitInfo info;
  u32 n = h264_annexb_to_avcc(data, (u32)size, out, room, &info);
  if (n > room) abort();
  u32 at = 0, units = 0;
  while (at < n) {
    if (at + 4 > n) abort();
    u32 length = ((u32)out[at] << 24) | ((u32)out[at + 1] << 16) | ((u32)out[at + 2] << 8) | out[at + 3];
    if (length == 0 || at + 4 + length > n) abort();
    u8 type = out[at + 4] & 0x1F;
    if (type == 7 || type == 8 || type == 9) abort();
    for (u32 i = 0; i + 2 < length; i++) {
      const u8* p = out + at + 4 + i;
      if (p[0] == 0 && p[1] == 0 && p[2] == 1) abort();
    }
    at += 4 + length;
    units++;
  }
  if (units != info.copied) abort();
  if (info.sps && (info.sps < data || info.sps + info.sps_length > data + size)) abort();
  if (info.pps && (info.pps < data || info.pps + info.pps_length > data + size)) abort();
  // A smaller room either fits the same bytes or refuses with 0.
  if (n > 0) {
    u32 m = h264_annexb_to_avcc(data, (u32)size, out, n - 1, &info);
    if (m != 0) abort();
  }
  free(out);
  return 0;
}

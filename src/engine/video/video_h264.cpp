// Annex-B to length-prefixed conversion.
#include "engine/video/video_h264.h"

namespace {

constexpr u8 H264_NAL_IDR = 5;
constexpr u8 H264_NAL_SPS = 7;
constexpr u8 H264_NAL_PPS = 8;
constexpr u8 H264_NAL_AUD = 9;

// The position just past the next start code (00 00 01) at or after `from`, or `size`.
u32 next_nal_start(const u8* in, u32 size, u32 from) {
  for (u32 i = from; i + 3 <= size; i++) {
    if (in[i + 2] > 1) {
      i += 2;  // no start code can end at i+2 or before
      continue;
    }
    if (in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 1) return i + 3;
  }
  return size;
}

}  // namespace

u32 h264_annexb_to_avcc(const u8* in, u32 size, u8* out, u32 room, H264AccessUnitInfo* info) {
  *info = {};
  u32 written = 0;
  u32 start = next_nal_start(in, size, 0);
  while (start < size) {
    u32 next = next_nal_start(in, size, start);
    // The NAL unit runs up to the next start code (its 00 00 01), less trailing zero bytes (the
    // first zero of a four-byte start code, or trailing_zero_8bits).
    u32 end = next < size ? next - 3 : size;
    while (end > start && in[end - 1] == 0) end--;
    u32 length = end - start;
    if (length > 0) {
      u8 type = in[start] & 0x1F;
      if (type == H264_NAL_SPS) {
        info->sps = in + start;
        info->sps_length = length;
      } else if (type == H264_NAL_PPS) {
        info->pps = in + start;
        info->pps_length = length;
      } else if (type != H264_NAL_AUD) {
        if ((u64)written + 4 + length > room) return 0;
        out[written + 0] = (u8)(length >> 24);
        out[written + 1] = (u8)(length >> 16);
        out[written + 2] = (u8)(length >> 8);
        out[written + 3] = (u8)length;
        __builtin_memcpy(out + written + 4, in + start, length);
        written += 4 + length;
        info->copied++;
        if (type == H264_NAL_IDR) info->idr = 1;
      }
    }
    start = next;
  }
  return written;
}

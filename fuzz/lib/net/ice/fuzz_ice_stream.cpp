// The TCP and TLS stream framing of STUN messages and ChannelData: frames are cut one after the
// other from the bytes as a stream reader would, and each is read as what its first byte says.
#include <stdlib.h>

#include "lib/net/ice/ice_stun.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > 1 << 20) return 0;
  u32 at = 0;
  while (at < size) {
    u32 left = (u32)(size - at);
    i32 frame = stun_frame_length(data + at, left);
    if (frame < 0 || frame == 0) break;
    if ((u32)frame > left || frame < 4) abort();
    // A shorter prefix never claims a longer or different frame.
    if (stun_frame_length(data + at, (u32)frame - 1) > 0) abort();
    if (data[at] > 3) {
      u16 channel;
      const u8* payload;
      u32 length;
      if (!turn_channel_data_parse(data + at, (u32)frame, &channel, &payload, &length)) abort();
      if (payload + length > data + at + frame) abort();
    } else {
      StunMessage m;
      stun_parse(data + at, (u32)frame, &m);
    }
    at += (u32)frame;
  }
  return 0;
}

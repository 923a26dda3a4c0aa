// Packets from remote peers: records of packets and loss requests fed to one decoder, and every
// packet also split by opus_packet_frames. Output stays within frame_size x channels (the output
// buffer is exactly that size), and the decoder stays usable.
//
// Input: byte 0 = bit 0 channels - 1, bits 1..3 the output capacity; then records: a kind byte
// (bit 0: a loss request) and, for a packet, a 16-bit little-endian length and that many bytes.
#include <stdlib.h>
#include <string.h>

#include "lib/codec/opus/opus_decoder.h"

static void* fuzz_alloc(void*, u64 size, u64 align, i32 zero) {
  void* p = aligned_alloc(align < 16 ? 16 : align, (size + 15) & ~15ull);
  if (p && zero) memset(p, 0, size);
  return p;
}
static void fuzz_free(void*, void* p) { free(p); }

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 1) return 0;
  static const i32 capacities[8] = {120, 240, 480, 960, 1920, 2880, 5760, 100};
  i32 channels = 1 + (data[0] & 1);
  i32 capacity = capacities[(data[0] >> 1) & 7];
  Allocator a;
  memset(&a, 0, sizeof(a));
  a.alloc = fuzz_alloc;
  a.free = fuzz_free;
  OpusDecoder* dec = opus_decoder_create(channels, &a);
  if (!dec) abort();
  f32* pcm = (f32*)malloc(sizeof(f32) * capacity * channels);
  size_t pos = 1;
  int records = 0;
  while (pos < size && records < 64) {
    u8 kind = data[pos++];
    records++;
    i32 r;
    if (kind & 1) {
      r = opus_decode_f32(dec, nullptr, 0, pcm, capacity);
    } else {
      if (pos + 2 > size) break;
      u32 len = data[pos] | (u32)data[pos + 1] << 8;
      pos += 2;
      if (len > size - pos) len = (u32)(size - pos);
      // The packet in a buffer of its exact size, so a read past it is caught.
      u8* packet = (u8*)malloc(len ? len : 1);
      memcpy(packet, data + pos, len);
      pos += len;
      i16 sizes[OPUS_MAX_FRAMES];
      i32 offset = 0;
      i32 count = opus_packet_frames(packet, (i32)len, sizes, &offset);
      if (count > OPUS_MAX_FRAMES) abort();
      if (count > 0) {
        i32 total = offset;
        for (i32 i = 0; i < count; i++) {
          if (sizes[i] < 0 || sizes[i] > OPUS_MAX_FRAME_BYTES) abort();
          total += sizes[i];
        }
        if (total > (i32)len) abort();
      }
      r = opus_decode_f32(dec, len ? packet : nullptr, (i32)len, pcm, capacity);
      free(packet);
    }
    if (r > capacity || r > OPUS_MAX_PACKET_SAMPLES || r < OPUS_UNSUPPORTED) abort();
  }
  // Still usable: a loss request of a valid size succeeds.
  f32 tail[960 * 2];
  if (opus_decode_f32(dec, nullptr, 0, tail, 960) != 960) abort();
  free(pcm);
  opus_decoder_destroy(dec);
  return 0;
}

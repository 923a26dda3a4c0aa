// Opus packet framing (RFC 6716 section 3) and the per-frame loop over the CELT decoder.
#include "lib/codec/opus/opus_decoder.h"

#include <string.h>

#include "lib/codec/opus/opus_range.h"
#include "os/core/os_log.h"

// Turns CELT-only Opus packets into interleaved float samples, or fills in sound for lost ones.
// opus_decode_f32 reads the TOC byte, has opus_packet_frames check and split the packet, then
// records bandwidth, frame size and stream channels in the decoder. opus_decode_one_frame relies
// on those fields for each frame, so they must be set first; they also outlive the packet and
// shape later concealment. The scratch arena is rewound per call, while the CELT state carries on
// from frame to frame until a reset.
#define OPUS_SCRATCH_RESERVE (8ull << 20)
#define OPUS_SCRATCH_COMMIT (64ull << 10)

// Indexed by the two TOC bandwidth bits; each entry is the end band handed to the CELT decoder, so
// it must match what the encoder chose for the same bits.
static const i32 opus_end_band_for_bandwidth[4] = {13, 17, 19, 21};

// Shared by creation and reset. The existing state buffer is passed back in, so celt.state must
// already be set when this runs.
static void opus_decoder_init_state(OpusDecoder* d) {
  f32* state = d->celt.state;
  celt_decoder_init(&d->celt, state, d->scratch, d->channels);
  d->stream_channels = d->channels;
  d->bandwidth = OPUS_BANDWIDTH_FULL;
  d->frame_size = 120;
  d->has_decoded = 0;
}

OpusDecoder* opus_decoder_create(i32 channels, const Allocator* allocator) {
  if (!allocator || (channels != 1 && channels != 2)) {
    LOG_ERROR("opus", "opus_decoder_create: needs an allocator and 1 or 2 channels (got %)", channels);
    return nullptr;
  }
  OpusDecoder* d = (OpusDecoder*)allocator->alloc(allocator->ctx, sizeof(OpusDecoder), 16, 1);
  if (!d) {
    LOG_ERROR("opus", "opus_decoder_create: out of memory");
    return nullptr;
  }
  memset(d, 0, sizeof(*d));
  d->allocator = *allocator;
  d->scratch = arena_create_loc(OPUS_SCRATCH_RESERVE, OPUS_SCRATCH_COMMIT, __FILE__, __LINE__);
  f32* state = (f32*)allocator->alloc(allocator->ctx, sizeof(f32) * CELT_STATE_FLOATS(channels), 16, 1);
  // Either allocation may have failed alone, so each one is released only if it succeeded, and the
  // record goes last.
  if (!d->scratch || !state) {
    LOG_ERROR("opus", "opus_decoder_create: out of memory");
    if (state && allocator->free) allocator->free(allocator->ctx, state);
    if (d->scratch) arena_destroy(d->scratch);
    if (allocator->free) allocator->free(allocator->ctx, d);
    return nullptr;
  }
  d->channels = channels;
  d->celt.state = state;
  opus_decoder_init_state(d);
  return d;
}

void opus_decoder_destroy(OpusDecoder* d) {
  if (!d) return;
  // Copied out because the allocator is stored in the record that it frees.
  Allocator a = d->allocator;
  arena_destroy(d->scratch);
  if (a.free) {
    a.free(a.ctx, d->celt.state);
    a.free(a.ctx, d);
  }
}

void opus_decoder_reset(OpusDecoder* d) {
  if (!d) return;
  opus_decoder_init_state(d);
}

// The top bits select the mode, and the duration bits mean different things in each. At 48000, a
// CELT byte gives 120, 240, 480 or 960 samples: code 3 is (48000 << 3) / 400 = 960. Hybrid gives
// 10 or 20 ms, SILK 10, 20, 40 or 60 ms.
i32 opus_toc_frame_samples(u8 toc, i32 rate) {
  if (toc & 0x80) return (rate << ((toc >> 3) & 3)) / 400;
  if ((toc & 0x60) == 0x60) return (toc & 0x08) ? rate / 50 : rate / 100;
  i32 size = (toc >> 3) & 3;
  return size == 3 ? rate * 60 / 1000 : (rate << size) / 100;
}

i32 opus_frame_length_read(const u8* bytes, i32 available, i32* size) {
  if (available < 1) {
    *size = -1;
    return -1;
  }
  if (bytes[0] < 252) {
    *size = bytes[0];
    return 1;
  }
  if (available < 2) {
    *size = -1;
    return -1;
  }
  *size = 4 * bytes[1] + bytes[0];
  return 2;
}

i32 opus_packet_frames(const u8* data, i32 length, i16* sizes, i32* payload_offset) {
  if (length < 0) return OPUS_BAD_ARG;
  if (length == 0 || !data) return OPUS_INVALID_PACKET;
  const u8* p = data;
  u8 toc = *p++;
  i32 len = length - 1;
  i32 count;
  i32 last_size;
  i32 e = opus_toc_frame_samples(toc, 48000);
  // The low two TOC bits give the layout: one frame, two equal frames, two with the first size
  // coded, or a counted list. The last frame's size is never coded but follows from the bytes
  // left.
  switch (toc & 3) {
    case 0:
      count = 1;
      last_size = len;
      break;
    case 1:
      count = 2;
      if (len & 1) return OPUS_INVALID_PACKET;
      last_size = len / 2;
      sizes[0] = (i16)last_size;
      break;
    case 2: {
      count = 2;
      i32 s;
      i32 n = opus_frame_length_read(p, len, &s);
      len -= n;
      if (n < 0 || s < 0 || s > len) return OPUS_INVALID_PACKET;
      p += n;
      sizes[0] = (i16)s;
      last_size = len - s;
      break;
    }
    default: {
      if (len < 1) return OPUS_INVALID_PACKET;
      u8 ch = *p++;
      count = ch & 0x3F;
      // This also bounds the writes to sizes: a frame is at least 120 samples, so at most 5760 /
      // 120 = 48 frames pass.
      if (count <= 0 || count * e > OPUS_MAX_PACKET_SAMPLES) return OPUS_INVALID_PACKET;
      len--;
      if (ch & 0x40) {
        i32 b;
        do {
          if (len <= 0) return OPUS_INVALID_PACKET;
          b = *p++;
          len--;
          // A padding byte of 255 stands for 254 padding bytes and says another length byte
          // follows: 255 then 10 means 264. The padding lies at the packet's end, so it comes off
          // len while p skips the length bytes alone.
          i32 tmp = b == 255 ? 254 : b;
          len -= tmp;
        } while (b == 255);
        if (len < 0) return OPUS_INVALID_PACKET;
      }
      if (ch & 0x80) {
        last_size = len;
        for (i32 i = 0; i < count - 1; i++) {
          i32 s;
          i32 n = opus_frame_length_read(p, len, &s);
          len -= n;
          if (n < 0 || s < 0 || s > len) return OPUS_INVALID_PACKET;
          p += n;
          sizes[i] = (i16)s;
          // The loop tests each size by itself; this running remainder catches a sum that is too
          // large. With 100 bytes and one-byte sizes 30 and 40, the third frame gets 100 - 31 - 41
          // = 28.
          last_size -= n + s;
        }
        if (last_size < 0) return OPUS_INVALID_PACKET;
      } else {
        last_size = len / count;
        // Equal frames must use up the payload exactly: 100 bytes in 3 frames would leave one over
        // and is refused.
        if (last_size * count != len) return OPUS_INVALID_PACKET;
        for (i32 i = 0; i < count - 1; i++) sizes[i] = (i16)last_size;
      }
      break;
    }
  }
  // Coded sizes cannot exceed 1275, so testing the derived one is enough. It also covers the
  // equal-size layouts, whose entries were already narrowed to i16.
  if (last_size > OPUS_MAX_FRAME_BYTES) return OPUS_INVALID_PACKET;
  sizes[count - 1] = (i16)last_size;
  if (payload_offset) *payload_offset = (i32)(p - data);
  return count;
}

i32 opus_decode_one_frame(OpusDecoder* d, const u8* frame, i32 frame_length, f32* pcm, i32 capacity) {
  if (capacity < 120) return OPUS_BUFFER_TOO_SMALL;
  i32 n = capacity < OPUS_MAX_PACKET_SAMPLES ? capacity : OPUS_MAX_PACKET_SAMPLES;
  // A lost frame (no data, or 0 or 1 bytes) is concealed at most one frame of the last packet's
  // duration at a time: a longer request is filled by several calls.
  if (!frame || frame_length <= 1) {
    frame = nullptr;
    if (n > d->frame_size) n = d->frame_size;
  }
  RangeCoder coder;
  memset(&coder, 0, sizeof(coder));
  i32 size;
  if (frame) {
    range_dec_init(&coder, frame, (u32)frame_length);
    size = d->frame_size;
    d->celt.end_band = opus_end_band_for_bandwidth[d->bandwidth];
  } else {
    // With no decoded signal to extend, the output is silence, and n is returned without rounding
    // to a CELT size.
    if (!d->has_decoded) {
      memset(pcm, 0, sizeof(f32) * n * d->channels);
      return n;
    }
    size = n;
    if (size > 960) size = 960;
    // CELT takes 120, 240, 480 or 960 samples, so other lengths round down: 600 becomes 480, and
    // the caller's loop asks for the remaining 120.
    if (size > 480 && size < 960) size = 480;
    else if (size > 240 && size < 480) size = 240;
    else if (size > 120 && size < 240) size = 120;
  }
  if (n < size) return OPUS_BAD_ARG;
  d->celt.stream_channels = d->stream_channels;
  d->celt.start_band = 0;
  i32 r = celt_decode_frame(&d->celt, frame, frame ? frame_length : 0, pcm, size, &coder);
  if (frame) d->has_decoded = 1;
  // The CELT result serves only as an error status; the count returned is the size requested.
  return r < 0 ? r : size;
}

i32 opus_decode_f32(OpusDecoder* d, const u8* data, i32 length, f32* pcm, i32 frame_size) {
  if (!d || !pcm) {
    LOG_ERROR("opus", "opus_decode_f32: needs a decoder and an output");
    return OPUS_BAD_ARG;
  }
  arena_reset(d->scratch);
  i32 limit = frame_size < OPUS_MAX_PACKET_SAMPLES ? frame_size : OPUS_MAX_PACKET_SAMPLES;
  if (!data || length == 0) {
    // One call conceals at most 960 samples, even if pcm has room for more, so the caller must use
    // the returned count. Multiples of 120 keep the loop's remainder from dropping below the
    // smallest frame.
    i32 n = limit < 960 ? limit : 960;
    if (n % 120 != 0) return OPUS_BAD_ARG;
    if (n <= 0) return OPUS_BUFFER_TOO_SMALL;
    i32 done = 0;
    do {
      i32 r = opus_decode_one_frame(d, nullptr, 0, pcm + done * d->channels, n - done);
      if (r < 0) return r;
      done += r;
    } while (done < n);
    return done;
  }
  if (length < 0) return OPUS_BAD_ARG;
  u8 toc = data[0];
  if (!(toc & 0x80)) {
    LOG_ERROR("opus", "opus_decode_f32: a % packet; the engine's Opus decoder is CELT-only (no SILK)",
              (toc & 0x60) == 0x60 ? "hybrid" : "SILK");
    return OPUS_UNSUPPORTED;
  }
  i32 e = opus_toc_frame_samples(toc, 48000);
  i16* sizes = (i16*)arena_alloc(d->scratch, sizeof(i16) * OPUS_MAX_FRAMES, 16, 0);
  i32 offset = 0;
  i32 count = opus_packet_frames(data, length, sizes, &offset);
  if (count < 0) return count;
  // The whole packet must fit before any field changes, so a refused packet leaves the settings
  // used for concealment as they were.
  if (count * e > limit) return OPUS_BUFFER_TOO_SMALL;
  d->bandwidth = (toc >> 5) & 3;
  d->frame_size = e;
  d->stream_channels = (toc & 0x4) ? 2 : 1;
  const u8* p = data + offset;
  i32 done = 0;
  for (i32 i = 0; i < count; i++) {
    // done counts samples per channel, hence the scaling by output channels, which may differ from
    // the stream's. A frame of 0 or 1 bytes is concealed here at the packet's frame size.
    i32 r = opus_decode_one_frame(d, p, sizes[i], pcm + done * d->channels, limit - done);
    if (r < 0) return r;
    done += r;
    p += sizes[i];
  }
  return done;
}

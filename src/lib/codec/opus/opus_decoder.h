// The engine's Opus decoder (RFC 6716): CELT-only packets into float samples at 48000 per second,
// with packet-loss concealment. SILK-only and hybrid packets are refused.
#pragma once

#include "lib/base/base_arena.h"
#include "lib/codec/opus/celt_decoder.h"

#define OPUS_BAD_ARG -1
#define OPUS_BUFFER_TOO_SMALL -2
#define OPUS_FRAME_OVERRUN -3
#define OPUS_INVALID_PACKET -4
#define OPUS_UNSUPPORTED -5

#define OPUS_MAX_FRAMES 48
#define OPUS_MAX_PACKET_SAMPLES 5760  // 120 ms
#define OPUS_MAX_FRAME_BYTES 1275

enum OpusBandwidth : i32 {
  OPUS_BANDWIDTH_NARROW = 0,
  OPUS_BANDWIDTH_WIDE = 1,
  OPUS_BANDWIDTH_SUPERWIDE = 2,
  OPUS_BANDWIDTH_FULL = 3,
};

// One decoder per stream, used by one thread at a time.
struct OpusDecoder {
  Allocator allocator;       // copy of the caller's; the record and its state buffer come from it
  Arena* scratch;            // rewound at the start of every decode call
  CeltDecoderState celt;
  i32 channels;              // output channels, fixed at creation
  i32 stream_channels;       // channels of the last accepted packet
  i32 bandwidth;             // OpusBandwidth of the last accepted packet
  i32 frame_size;            // samples per frame of the last accepted packet (120 at creation)
  i32 has_decoded;           // 0 until a frame was decoded from data; concealment is silence until then
};

// Null (after an ERROR line on "opus") for a null allocator, a channel count other than 1 or 2, or
// when the allocator cannot supply the decoder's memory.
OpusDecoder* opus_decoder_create(i32 channels, const Allocator* allocator);
// Releases the scratch arena, the state buffer and the record. Null is ignored.
void opus_decoder_destroy(OpusDecoder* decoder);
// Back to the creation state (nothing decoded yet).
void opus_decoder_reset(OpusDecoder* decoder);
// Decodes a packet (or conceals lost audio when data is null or length 0) into interleaved floats
// at +-1.0 full scale; frame_size is pcm's capacity in samples per channel. Returns the samples per
// channel written or a negative status (OPUS_*).
i32 opus_decode_f32(OpusDecoder* decoder, const u8* data, i32 length, f32* pcm, i32 frame_size);
i32 opus_decode_one_frame(OpusDecoder* decoder, const u8* frame, i32 frame_length, f32* pcm, i32 capacity);
// Samples per frame of a TOC byte at a sample rate.
i32 opus_toc_frame_samples(u8 toc, i32 rate);
// Splits a packet into frames: sizes (room for 48), the offset of the first frame's data; returns
// the frame count, -1 for a negative length, -4 for a malformed packet.
i32 opus_packet_frames(const u8* packet, i32 length, i16* sizes, i32* payload_offset);
// Reads one coded frame size; returns the bytes used (1 or 2), or -1 with size -1.
i32 opus_frame_length_read(const u8* bytes, i32 available, i32* size);

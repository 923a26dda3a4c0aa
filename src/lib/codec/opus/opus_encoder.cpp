// The Opus layer of the encoder: argument checks, the per-packet rate, stereo and bandwidth
// decisions, DC removal, the guard against invalid input, the stereo width and the TOC byte.
#include "lib/codec/opus/opus_encoder.h"

#include <math.h>
#include <string.h>
#ifdef __SSE__
#include <xmmintrin.h>
#endif

#include "lib/codec/opus/celt_bands.h"
#include "lib/codec/opus/opus_range.h"
#include "os/core/os_log.h"

// Encodes one frame of float samples into a packet of a TOC byte followed by CELT data. For each
// call, opus_encode_f32 derives an equivalent rate from bitrate, output room, frame length and
// complexity, and uses it with the optional signal analysis to choose channels, bandwidth and
// stereo width. The samples then pass through DC removal and the width fade before CELT codes
// them. Several choices depend on the previous packet's, so one encoder must see the frames of one
// stream in order.
#define OPUS_ENC_SCRATCH_RESERVE (8ull << 20)
#define OPUS_ENC_SCRATCH_COMMIT (64ull << 10)
#define OPUS_ENC_MAX_BYTES 1276

OpusEncoder* opus_encoder_create(const OpusEncoderDesc* desc, const Allocator* allocator) {
  if (!desc || !allocator || (desc->channels != 1 && desc->channels != 2)) {
    LOG_ERROR("opus", "opus_encoder_create: needs a desc, an allocator and 1 or 2 channels");
    return nullptr;
  }
  // Zero selects 10, so a zeroed desc field gives full complexity, and 0 itself cannot be
  // requested.
  u32 complexity = desc->complexity ? desc->complexity : 10;
  u32 max_rate = 510000u * desc->channels;
  // The unsigned casts make a negative bitrate a huge number, which fails the upper limit.
  if (complexity > 10 || (u32)desc->bitrate < 6000u || (u32)desc->bitrate > max_rate) {
    LOG_ERROR("opus", "opus_encoder_create: complexity % or bitrate % out of range (0..10, 6000..% bps)", complexity,
              desc->bitrate, max_rate);
    return nullptr;
  }
  OpusEncoder* e = (OpusEncoder*)allocator->alloc(allocator->ctx, sizeof(OpusEncoder), 16, 1);
  if (!e) {
    LOG_ERROR("opus", "opus_encoder_create: out of memory");
    return nullptr;
  }
  memset(e, 0, sizeof(*e));
  e->allocator = *allocator;
  e->scratch = arena_create_loc(OPUS_ENC_SCRATCH_RESERVE, OPUS_ENC_SCRATCH_COMMIT, __FILE__, __LINE__);
  i32 channels = (i32)desc->channels;
  f32* history =
      (f32*)allocator->alloc(allocator->ctx, sizeof(f32) * CELT_ENC_HISTORY_FLOATS * (u64)channels, 16, 1);
  if (!e->scratch || !history) {
    LOG_ERROR("opus", "opus_encoder_create: out of memory");
    if (history && allocator->free) allocator->free(allocator->ctx, history);
    if (e->scratch) arena_destroy(e->scratch);
    if (allocator->free) allocator->free(allocator->ctx, e);
    return nullptr;
  }
  memset(history, 0, sizeof(f32) * CELT_ENC_HISTORY_FLOATS * (u64)channels);
  celt_encoder_init(&e->celt, history, channels, (i32)complexity);
  e->channels = e->stream_channels = channels;
  e->complexity = (i32)complexity;
  e->bitrate = desc->bitrate;
  e->constrained_vbr = desc->constrained_vbr ? 1 : 0;
  // The record is already zeroed; these fields need other values. A voice share of -1 means
  // unknown, a width of 16384 is full stereo, and first_frame switches off the bandwidth
  // hysteresis once.
  e->voice_share = -1;
  e->stereo_width = 16384;
  e->first_frame = 1;
  e->bandwidth = OPUS_ENC_FULLBAND;
  e->analysis.rate = 48000;
  return e;
}

void opus_encoder_destroy(OpusEncoder* e) {
  if (!e) return;
  // Copied out first, since freeing the record would take the allocator with it.
  Allocator a = e->allocator;
  arena_destroy(e->scratch);
  if (a.free) {
    a.free(a.ctx, e->celt.history);
    a.free(a.ctx, e);
  }
}

i32 opus_encoder_lookahead(const OpusEncoder* encoder) {
  (void)encoder;
  return OPUS_ENC_LOOKAHEAD;
}

// Per channel: the filter's state after each sample is a first-order recursion (the state before
// sample i is what the output subtracts), solved a block at a time by celt_first_order_scan.
void opus_dc_reject(const f32* in, f32 cutoff, f32* out, f32* memory, i32 n, i32 channels, i32 rate) {
  enum { BLOCK = 256 };
  // For the 3 Hz cutoff at 48000 this is about 0.00039, so the state follows the input's mean very
  // slowly.
  f32 a = 6.3f * cutoff / (f32)rate;
  f32 u[BLOCK], state[BLOCK];
  for (i32 c = 0; c < channels; c++) {
    // Each channel uses one slot, two apart; the slots between are not touched here.
    f32 m = memory[2 * c];
    for (i32 i0 = 0; i0 < n; i0 += BLOCK) {
      i32 len = n - i0 < BLOCK ? n - i0 : BLOCK;
      const f32* x = in + i0 * channels + c;
      f32* y = out + i0 * channels + c;
      if (channels == 1) {
        i32 i = 0;
#ifdef __SSE__
        const __m128 va = _mm_set1_ps(a), tiny = _mm_set1_ps(1e-30f);
        for (; i + 4 <= len; i += 4) _mm_storeu_ps(u + i, _mm_add_ps(_mm_mul_ps(va, _mm_loadu_ps(x + i)), tiny));
#endif
        // The tiny offset keeps the state from decaying into denormal floats during silence, where
        // arithmetic can be very slow. The SSE path must add it too.
        for (; i < len; i++) u[i] = a * x[i] + 1e-30f;
      } else {
        for (i32 i = 0; i < len; i++) u[i] = a * x[i * channels] + 1e-30f;
      }
      celt_first_order_scan(u, state, len, 1.f - a, m);
      // The first sample subtracts the state left by the previous block or call; the others find
      // theirs in state[i - 1].
      y[0] = x[0] - m;
      if (channels == 1) {
        i32 i = 1;
#ifdef __SSE__
        for (; i + 4 <= len; i += 4)
          _mm_storeu_ps(y + i, _mm_sub_ps(_mm_loadu_ps(x + i), _mm_loadu_ps(state + i - 1)));
#endif
        for (; i < len; i++) y[i] = x[i] - state[i - 1];
      } else {
        for (i32 i = 1; i < len; i++) y[i * channels] = x[i * channels] - state[i - 1];
      }
      m = state[len - 1];
    }
    memory[2 * c] = m;
  }
}

// Narrows stereo by moving each channel toward their mean: g of 0 changes nothing, 1 gives mono.
// With 0.8 and 0.2 at width 0.5, d is 0.15 and the result 0.65 and 0.35. d is computed before
// either write, so in and out may be the same buffer. The fade loop is not limited by n, so
// overlap / step must not exceed it.
void opus_stereo_width_fade(const f32* in, f32* out, f32 width_from, f32 width_to, i32 overlap, i32 n, i32 channels,
                            const f32* window, i32 rate) {
  // The window is laid out for 48000 samples per second, so lower rates step through it.
  i32 step = 48000 / rate;
  if (step < 1) step = 1;
  f32 g_from = 1.f - width_from, g_to = 1.f - width_to;
  i32 i = 0;
  for (; i < overlap / step; i++) {
    f32 w = window[i * step] * window[i * step];
    f32 g = w * g_to + (1.f - w) * g_from;
    f32 d = 0.5f * (in[i * channels] - in[i * channels + 1]) * g;
    out[i * channels] = in[i * channels] - d;
    out[i * channels + 1] = in[i * channels + 1] + d;
  }
  for (; i < n; i++) {
    f32 d = 0.5f * (in[i * channels] - in[i * channels + 1]) * g_to;
    out[i * channels] = in[i * channels] - d;
    out[i * channels + 1] = in[i * channels + 1] + d;
  }
}

struct OpusBandwidthRow {
  i32 bandwidth;
  i32 music_threshold, music_hysteresis, speech_threshold, speech_hysteresis;
};
// Ordered from widest to narrowest, because the search takes the first row whose threshold the
// rate reaches. Narrowband has no row and is the fallback.
static const OpusBandwidthRow opus_bandwidth_rows[4] = {
    {OPUS_ENC_FULLBAND, 12000, 2000, 14000, 2000},
    {OPUS_ENC_SUPERWIDEBAND, 11000, 1000, 13500, 1000},
    {OPUS_ENC_WIDEBAND, 9000, 700, 9000, 700},
    {OPUS_ENC_MEDIUMBAND, 9000, 700, 9000, 700},
};

i32 opus_encode_f32(OpusEncoder* e, const f32* pcm, i32 frame_size, u8* out, u32 capacity) {
  if (!e || !pcm || !out || (frame_size != 120 && frame_size != 240 && frame_size != 480 && frame_size != 960) ||
      capacity < 3) {
    LOG_ERROR("opus", "opus_encode_f32: needs an encoder, 120/240/480/960 samples and an output of 3+ bytes");
    return -1;
  }
  arena_reset(e->scratch);
  const i32 channels = e->channels;
  i32 max_bytes = capacity < OPUS_ENC_MAX_BYTES ? (i32)capacity : OPUS_ENC_MAX_BYTES;
  i32 silent = celt_max_abs(pcm, frame_size * channels) <= 1.f / (f32)(1 << 24);
  // Cleared so that valid stays 0 when the analysis is skipped, which disables bandwidth detection
  // below.
  memset(&e->info, 0, sizeof(e->info));
  if (e->complexity >= 7) {
    opus_analysis_step(e->scratch, &e->analysis, e->celt.mode, pcm, frame_size, 0, 0, -2, channels, 24);
    opus_analysis_read(&e->analysis, &e->info, frame_size);
  }
  // A silent frame keeps the last voice share unless a valid analysis replaces it.
  if (!silent) e->voice_share = -1;
  i32 detected = 0;
  if (e->info.valid) {
    f32 p = e->previous_mode == 0 ? e->info.music_prob : e->info.music_prob_max;
    e->voice_share = (i32)floorf(0.5f + 100.f * (1.f - p));
    i32 bw = e->info.bandwidth;
    // Detection relies on the OPUS_ENC_* bandwidths being nonzero, as 0 means nothing was
    // detected, and ascending, as they are compared below.
    detected = bw <= 12 ? OPUS_ENC_NARROWBAND
               : bw <= 14 ? OPUS_ENC_MEDIUMBAND
               : bw <= 16 ? OPUS_ENC_WIDEBAND
               : bw <= 18 ? OPUS_ENC_SUPERWIDEBAND
                          : OPUS_ENC_FULLBAND;
  }

  i32 frame_rate = 48000 / frame_size;
  // The rate the output buffer can hold: 100 bytes per 20 ms frame is 50 * 100 * 8 = 40000 bits
  // per second.
  i32 frame_bitrate = frame_rate * max_bytes * 8;
  if (e->bitrate < frame_bitrate) frame_bitrate = e->bitrate;
  e->frame_bitrate = frame_bitrate;
  // Bits per second charged for frames shorter than 20 ms: stereo at 10 ms costs (80 + 20) * 50 =
  // 5000.
  auto overhead = [&](i32 ch) { return frame_rate > 50 ? (40 * ch + 20) * (frame_rate - 50) : 0; };
  // Maps 0 to 100 percent onto 0 to 127; the square w then weighs speech against music out of
  // 16384. An unknown share gives 48, so w is 2304, leaning to music.
  i32 v = e->voice_share >= 0 ? (e->voice_share * 327) >> 8 : 48;
  i32 w = v * v;
  if (channels == 2) {
    // Staying in stereo needs 2000 less than entering it, so a rate near the limit does not flip
    // the channel count on each packet.
    i32 threshold = (e->stream_channels == 2 ? 16000 : 18000) + ((w * 2000) >> 14);
    e->stream_channels = (frame_bitrate - overhead(2)) * (90 + e->complexity) / 100 > threshold ? 2 : 1;
  } else {
    e->stream_channels = 1;
  }
  // Computed again because the overhead depends on the channel count just chosen. Complexity 10
  // keeps the full rate; 4 keeps 94 percent, then nine tenths of that.
  i32 equiv = (frame_bitrate - overhead(e->stream_channels)) * (90 + e->complexity) / 100;
  if (e->complexity < 5) equiv = equiv * 9 / 10;

  i32 bandwidth = OPUS_ENC_NARROWBAND;
  for (i32 k = 0; k < 4; k++) {
    const OpusBandwidthRow* r = &opus_bandwidth_rows[k];
    i32 threshold = r->music_threshold + (((r->speech_threshold - r->music_threshold) * w) >> 14);
    i32 hysteresis = r->music_hysteresis + (((r->speech_hysteresis - r->music_hysteresis) * w) >> 14);
    if (!e->first_frame) {
      // With w at 2304 the fullband threshold is 12281: a narrower stream must reach 14281 to move
      // up, while a fullband one stays down to 10281.
      if (e->rate_bandwidth < r->bandwidth) threshold += hysteresis;
      else threshold -= hysteresis;
    }
    if (equiv >= threshold) {
      bandwidth = r->bandwidth;
      break;
    }
  }
  // Stored before the detected cap, so the hysteresis follows the rate decision and not the
  // signal's content.
  e->rate_bandwidth = bandwidth;
  if (detected) {
    i32 sc = e->stream_channels;
    // A floor under the detected bandwidth that rises with the rate: at 64000 in stereo,
    // superwideband stays allowed even if narrowband was detected.
    i32 minimum = equiv <= 18000 * sc   ? OPUS_ENC_NARROWBAND
                  : equiv <= 24000 * sc ? OPUS_ENC_MEDIUMBAND
                  : equiv <= 30000 * sc ? OPUS_ENC_WIDEBAND
                  : equiv <= 44000 * sc ? OPUS_ENC_SUPERWIDEBAND
                                        : OPUS_ENC_FULLBAND;
    i32 cap = detected > minimum ? detected : minimum;
    if (cap < bandwidth) bandwidth = cap;
  }
  // CELT has no mediumband configuration, so it is coded as wideband.
  if (bandwidth == OPUS_ENC_MEDIUMBAND) bandwidth = OPUS_ENC_WIDEBAND;
  e->bandwidth = bandwidth;

  RangeCoder coder;
  // The coder starts one byte in, leaving out[0] for the TOC byte.
  range_enc_init(&coder, out + 1, (u32)(max_bytes - 1));
  f32* buffer = (f32*)arena_alloc(e->scratch, sizeof(f32) * frame_size * channels, 16, 0);
  opus_dc_reject(pcm, 3.f, buffer, e->dc_memory, frame_size, channels, 48000);
  f32 energy = celt_inner_product(buffer, buffer, frame_size * channels);
  // The negated test also catches NaN, for which every comparison is false. The filter memory is
  // cleared too, or the bad value would carry into later frames.
  if (!(energy < 1e9f)) {
    memset(buffer, 0, sizeof(f32) * frame_size * channels);
    memset(e->dc_memory, 0, sizeof(e->dc_memory));
  }
  i32 end_band = bandwidth == OPUS_ENC_NARROWBAND ? 13
                 : bandwidth == OPUS_ENC_WIDEBAND ? 17
                 : bandwidth == OPUS_ENC_SUPERWIDEBAND ? 19
                                                      : 21;
  e->celt.end_band = end_band;
  e->celt.stream_channels = e->stream_channels;
  // Falls from 16384 at 32000 to 0 at 16000; 24000 gives 16384 - 1638 = 14746. The divisor stays
  // at 2000 or more because lower rates take the zero branch.
  i32 width = equiv > 32000 ? 16384 : (equiv < 16000 ? 0 : 16384 - 2048 * (32000 - equiv) / (equiv - 14000));
  // Also runs when only the old width is narrow, so that widening back to full stereo fades in.
  if (channels == 2 && (e->stereo_width < 16384 || width < 16384)) {
    opus_stereo_width_fade(buffer, buffer, (f32)e->stereo_width / 16384.f, (f32)width / 16384.f, CELT_OVERLAP,
                           frame_size, 2, e->celt.mode->window, 48000);
    e->stereo_width = width;
  }
  e->celt.analysis = e->info;
  e->celt.constrained_vbr = e->constrained_vbr;
  e->celt.bitrate = frame_bitrate < 750000 * channels ? frame_bitrate : 750000 * channels;

  out[0] = 0;
  i32 n = celt_encode_frame(e->scratch, &e->celt, buffer, frame_size, max_bytes - 1, &coder);
  if (n < 0) return -3;
  i32 b = bandwidth == OPUS_ENC_NARROWBAND ? 0 : bandwidth == OPUS_ENC_WIDEBAND ? 1
                                             : bandwidth == OPUS_ENC_SUPERWIDEBAND ? 2
                                                                                    : 3;
  i32 p = frame_size == 120 ? 0 : frame_size == 240 ? 1 : frame_size == 480 ? 2 : 3;
  // Fullband, 960 samples and stereo give 0x80 | 0x60 | 0x18 | 0x04 = 0xFC. The low two bits stay
  // 0, meaning one frame.
  out[0] = (u8)(0x80 | (b << 5) | (p << 3) | ((e->stream_channels == 2 ? 1 : 0) << 2));
  e->previous_mode = OPUS_ENC_MODE_CELT;
  e->first_frame = 0;
  // If the coder used more bits than it had, the frame is replaced by a single byte, which
  // opus_decode_one_frame treats as lost and conceals.
  if (range_tell(&coder) > 8 * (max_bytes - 1)) {
    out[1] = 0;
    return 2;
  }
  return n + 1;
}

// The per-frame mix: voice gains, the choice of the loudest voices, resampled rendering into the
// six buses, summing, soft clipping, the push to the output; QOA voice decoders; captures and
// pacing for the video recorder.
#include "engine/audio/audio_system.h"

#include "os/audio/os_audio.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"

#include <math.h>
#include <string.h>
#include <xmmintrin.h>

namespace {

// Scales i16 to float: -32768 becomes exactly -1.0 and 32767 becomes about 0.99997, so a decoded
// sample never reaches +1.0.
constexpr f32 kInv32768 = 1.0f / 32768.0f;
// Multiplied into the tail gain once per output frame. Starting from 1.0 it drops below kTailEnd
// after 112 frames, about 2.3 ms at 48 kHz.
constexpr f32 kTailDecay = 0.94f;
constexpr f32 kTailEnd = 0.001f;
constexpr u32 kQoaWindowBytesPerChannel = QOA_VOICE_WINDOW_FRAMES * 2;
// Flush-to-zero and denormals-are-zero in MXCSR.
constexpr u32 kMxcsrFlushDenormals = 0x8040;

// Grows a float buffer of the system to at least `samples` (never shrinks).
void grow(AudioSystem* sys, float** buffer, u32* capacity, u32 samples) {
  // The capacity counts floats, not bytes. Samples gained by growing hold no defined values, so
  // callers clear or overwrite the buffer before reading it.
  if (*capacity >= samples && *buffer) return;
  Allocator* a = sys->allocator;
  *buffer = (float*)a->realloc(a->ctx, *buffer, (u64)samples * 4, 0);
  *capacity = samples;
}

// Cubic through four neighbouring samples, evaluated between p1 (f = 0) and p2 (f = 1). The curve
// can overshoot its inputs: taps 0, 1, 1, 0 at f = 0.5 give 1.125, so full-scale clips can exceed
// 1.0 here.
f32 catmull_rom(f32 p0, f32 p1, f32 p2, f32 p3, f32 f) {
  return p1 + f * (0.5f * (p2 - p0) + f * ((p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3) + f * (1.5f * (p1 - p2) + 0.5f * (p3 - p0))));
}

// Maps any frame index into the clip. With 100 frames, -1 becomes 99 and 100 becomes 0 when
// looping; otherwise they clamp to 0 and 99. An empty clip yields 0.
i64 wrap_index(i64 i, u32 frames, bool loop) {
  if (frames == 0) return 0;
  if (loop) {
    i64 r = i % (i64)frames;
    // The remainder of a negative index is negative or zero in C++, hence the correction.
    return r < 0 ? r + frames : r;
  }
  return i < 0 ? 0 : (i >= (i64)frames ? (i64)frames - 1 : i);
}

// ---- QOA voice windows ----------------------------------------------------------------------

void qoa_voice_seek(QoaVoiceDecoder* d, u32 k) {
  // The window is four history slots followed by one decoded QOA frame, interleaved by channel.
  // After a jump nothing before the new frame is known, so the history slots are zeroed and
  // `history` is set to 0 to keep readers off them. `k` counts QOA frames, not samples.
  u32 ch = d->channels;
  memset(d->window, 0, (u64)4 * ch * 2);
  u32 n = 0;
  if (qoa_stream_seek(&d->stream, k)) n = qoa_stream_decode_frame(&d->stream, d->window + 4 * ch, QOA_FRAME_SAMPLES);
  d->frames_in_window = n;
  d->window_start = k * QOA_FRAME_SAMPLES;
  d->history = 0;
  d->valid = 1;
  // A failed seek and an empty decode look the same to readers: the window holds no frames and is
  // not used by the direct read paths.
  d->failed = n ? 0 : 1;
}

// Brings the window to frame i. If i lies inside the window or less than one QOA frame beyond it,
// the stream is decoded onward, which keeps history; a step back or a longer jump needs a real
// seek, which loses it.
void qoa_voice_window_seek(QoaVoiceDecoder* d, i64 i, bool loop) {
  u32 ch = d->channels;
  u32 clip_frames = d->stream.samples;
  if (d->valid && !d->failed && i >= (i64)d->window_start &&
      i < (i64)d->window_start + d->frames_in_window + QOA_FRAME_SAMPLES) {
    while (i >= (i64)d->window_start + d->frames_in_window) {
      if ((u64)d->window_start + d->frames_in_window < clip_frames) {
        // Decoded frames start at slot 4, so the last four of them begin at slot frames_in_window.
        // They must be saved before the decode overwrites them, and memmove is needed because a
        // very short frame makes the ranges overlap.
        memmove(d->window, d->window + (u64)d->frames_in_window * ch, (u64)4 * ch * 2);
        u32 n = qoa_stream_decode_frame(&d->stream, d->window + 4 * ch, QOA_FRAME_SAMPLES);
        d->window_start += d->frames_in_window;
        // Uses the old frame count, so it has to come before the count is replaced. With fewer
        // than four frames to carry over, the history is not trusted at all.
        d->history = d->frames_in_window >= 4 ? 4 : 0;
        d->frames_in_window = n;
        if (!n) {
          d->failed = 1;
          break;
        }
      } else {
        // The clip has no more data. A loop returns to its first frame; a one-shot keeps the
        // window where it is and the reader clamps its slot.
        if (loop) qoa_voice_seek(d, 0);
        break;
      }
    }
    return;
  }
  qoa_voice_seek(d, (u32)(i / QOA_FRAME_SAMPLES));
}

// ---- rendering -------------------------------------------------------------------------------

struct MixLists {
  // Handles of voices that end in this block, released only after the mix, because the candidate
  // list refers to voices by their index in the array.
  u64* release;
  u32 release_count;
};

// There is no bounds check: the list has room for one entry per voice, and a voice is queued at
// most once per block. The stop fade clears its active flag when it queues, and the tail path
// skips voices already stopping.
void add_release(MixLists* l, u64 voice) { l->release[l->release_count++] = voice; }

// A sample pair from a stream ring at fractional frame p past the read offset; false when the
// ring does not hold frame trunc(p).
bool sample_ring_read(const AudioSource* s, f64 p, f32* l, f32* r) {
  const SampleRing* ring = &s->ring;
  u32 f = ring->bytes_per_frame;
  u32 size = ring->size;
  if (!size || !f) return false;
  // read and write stay below size, so no division is needed to wrap (this runs per sample)
  u32 bytes = ring->write >= ring->read ? ring->write - ring->read : ring->write + size - ring->read;
  u32 q = f == 4 ? bytes >> 2 : (f == 2 ? bytes >> 1 : bytes / f);
  u64 k = (u64)p;
  // Equal read and write offsets mean an empty ring, so q is 0 and every read fails here.
  if (k >= q) return false;
  // Other channel counts play as silence but still report success, so the position advances and
  // the ring keeps draining.
  if (s->channels != 1 && s->channels != 2) {
    *l = *r = 0;
    return true;
  }
  // The newest queued frame has no successor yet, so it is interpolated with itself, which holds
  // its value.
  u64 k1 = k + 1 < q ? k + 1 : k;
  f32 t = (f32)(p - (f64)k);
  const u8* d = ring->data;
  // Reads a little-endian sample byte by byte, since its two bytes may sit on either side of the
  // ring's end.
  auto at = [&](u64 frame, u32 c) -> f32 {
    u64 off = ring->read + frame * f + c * 2;  // frame < q: below 2 * size
    if (off >= size) off -= size;
    u64 next = off + 1 == size ? 0 : off + 1;
    i16 v = (i16)(d[off] | (d[next] << 8));
    return (f32)v * kInv32768;
  };
  f32 a0 = at(k, 0), a1 = at(k1, 0);
  *l = a0 + (a1 - a0) * t;
  if (s->channels == 2) {
    f32 b0 = at(k, 1), b1 = at(k1, 1);
    *r = b0 + (b1 - b0) * t;
  } else {
    *r = *l;
  }
  return true;
}

// `n` output frames of a voice whose every tap lies in `base` (frame base_frame + i at base + i *
// C): a PCM clip's interior or a QOA voice's decoded window, with no wrap, end or loop point among
// them. The same samples as the general loop below, in chunks whose taps and gains are gathered
// first so that the interpolation and the mix run over plain arrays.
template <u32 C>
void render_interior(AudioVoice* v, const i16* base, i64 base_frame, i32 n, float* dst, float* send, f32* gain_l,
                     f32* gain_r, f32 inc_l, f32 inc_r) {
  constexpr i32 kChunk = 64;
  u64 position = v->position, step = v->step;
  f32 gl = *gain_l, gr = *gain_r;
  f32 l = 0, r = 0;
  for (i32 m0 = 0; m0 < n; m0 += kChunk) {
    i32 count = n - m0 < kChunk ? n - m0 : kChunk;
    alignas(32) f32 t[4][C][kChunk], frac[kChunk], gains[2][kChunk], out[2][kChunk];
    for (i32 k = 0; k < count; ++k) {
      // Points at the first tap, frame w - 1. With base_frame 5000 and a position of 5003 it is
      // base + 2 * C. For a QOA window the offset may be negative and then reaches into the
      // history slots.
      const i16* p = base + ((i64)(position >> 32) - 1 - base_frame) * C;
      // (u32 -> f32 then the exact power-of-two scale rounds like the f64 quotient)
      frac[k] = (f32)(u32)position * 0x1p-32f;
      for (u32 c = 0; c < C; ++c)
        for (u32 j = 0; j < 4; ++j) t[j][c][k] = (f32)p[j * C + c];
      // The gain steps before it is used, as in the general loop, so the last frame of a block
      // lands on the target and the first one is already a step away from the old gain.
      gl += inc_l;
      gr += inc_r;
      gains[0][k] = gl;
      gains[1][k] = gr;
      position += step;
    }
    for (u32 c = 0; c < C; ++c)
      for (i32 k = 0; k < count; ++k)  // at a fraction of 0 this is exactly the sample itself
        out[c][k] = catmull_rom(t[0][c][k] * kInv32768, t[1][c][k] * kInv32768, t[2][c][k] * kInv32768,
                                t[3][c][k] * kInv32768, frac[k]);
    // For mono, C - 1 is 0 and both sides read the same channel; for stereo it is channel 1.
    const f32* right = out[C - 1];
    float* d = dst + 2 * m0;
    for (i32 k = 0; k < count; ++k) {
      d[2 * k] += gains[0][k] * out[0][k];
      d[2 * k + 1] += gains[1][k] * right[k];
    }
    if (send) {
      float* e = send + 2 * m0;
      for (i32 k = 0; k < count; ++k) {
        e[2 * k] += out[0][k] * gains[0][k] * v->send;
        e[2 * k + 1] += right[k] * gains[1][k] * v->send;
      }
    }
    l = out[0][count - 1];
    r = right[count - 1];
  }
  // The clip's tail fades out from these values, so they must be kept here too, in case the clip
  // ends in the next block.
  if (n > 0) {
    v->last_left = l;
    v->last_right = r;
  }
  // The position is stored unwrapped: callers only pass runs that stay clear of the loop point.
  v->position = position;
  v->frames_advanced += (u64)n;
  *gain_l = gl;
  *gain_r = gr;
}

// How many of the next `n` frames from `position` keep all four taps (w - 1 .. w + 2) within
// [low, high).
i32 frames_with_taps_in(u64 position, u64 step, i32 n, i64 low, i64 high) {
  i64 w = (i64)(position >> 32);
  if (n <= 0 || w - 1 < low || w + 2 >= high) return 0;
  // The position never moves, so if the first frame fits then all do; this also avoids dividing by
  // zero below.
  if (step == 0) return n;
  u64 end = (u64)(high - 2) << 32;  // the first position whose w + 2 reaches high
  // Counts the positions before `end`, rounding up. With position 10.0, step 1.0 and high 20, end
  // is 18.0 and k is 8: frames 10 to 17, the last one reading up to frame 19.
  u64 k = (end - position - 1) / step + 1;
  return k < (u64)n ? (i32)k : n;
}

// A QOA voice's frames from m whose taps all lie in the decoded window (and inside the clip):
// rendered from the window; returns how many.
i32 render_qoa_window_run(AudioVoice* v, const AudioSource* s, i32 m, i32 n, float* dst, float* send, f32* gl,
                          f32* gr, f32 inc_l, f32 inc_r) {
  const QoaVoiceDecoder* d = v->qoa_decoder;
  if (!d || !d->valid || d->failed || (s->channels != 1 && s->channels != 2)) return 0;
  i64 low = (i64)d->window_start - d->history, high = (i64)d->window_start + d->frames_in_window;
  // Tap w - 1 must be at least 1, so positions in frames 0 and 1 go through the general path. The
  // upper limit is cut to the clip's length as well as the window's end.
  if (low < 1) low = 1;
  if (high > (i64)s->frames) high = s->frames;
  i32 count = frames_with_taps_in(v->position, v->step, n - m, low, high);
  if (count <= 0) return 0;
  // Skips the four history slots so that window_start sits at base; history frames are then
  // reached at negative offsets.
  const i16* base = d->window + 4 * s->channels;
  float* e = send ? send + 2 * m : nullptr;
  if (s->channels == 1) render_interior<1>(v, base, d->window_start, count, dst + 2 * m, e, gl, gr, inc_l, inc_r);
  else render_interior<2>(v, base, d->window_start, count, dst + 2 * m, e, gl, gr, inc_l, inc_r);
  return count;
}

void render_voice(AudioSystem* sys, AudioVoice* v, u64 handle, AudioSource* s, i32 n, MixLists* lists) {
  float* dst = sys->bus_buffers[v->bus < AUDIO_BUS_COUNT ? v->bus : 0];
  float* send = (sys->aux_send && v->send > 0) ? sys->send_buffer : nullptr;
  // Mode 0 starts at the target gain at once, mode 1 fades in from silence, and mode 2 continues
  // from the gain the previous block ended on. After one rendered block a voice is in mode 2 until
  // mix_choose_voices culls it.
  if (v->ramp_mode == 0) {
    v->gain_left = v->target_left;
    v->gain_right = v->target_right;
  } else if (v->ramp_mode == 1) {
    v->gain_left = v->gain_right = 0;
  }
  v->ramp_mode = 2;
  // Spreading the gain change over the whole block avoids a step, and so a click, at block
  // borders.
  f32 inc_l = (v->target_left - v->gain_left) / (f32)n;
  f32 inc_r = (v->target_right - v->gain_right) / (f32)n;
  f32 gl = v->gain_left, gr = v->gain_right;
  bool loop = v->loop != 0;
  u64 loop_len = (u64)s->frames << 32;
  // The whole block can take the fast path only if the first frame has a predecessor, the last one
  // has two successors, and the end position needs no loop wrap. With step 1.0, position 1.0 and n
  // = 512, the last frame is 512, so the clip needs at least 515 frames.
  if (s->kind == AUDIO_SOURCE_PCM && s->samples && (s->channels == 1 || s->channels == 2) && n > 0 &&
      (v->position >> 32) >= 1 && ((v->position + (u64)(n - 1) * v->step) >> 32) + 2 < s->frames &&
      v->position + (u64)n * v->step < loop_len) {
    const i16* samples = s->samples;
    if (s->channels == 1) render_interior<1>(v, samples, 0, n, dst, send, &gl, &gr, inc_l, inc_r);
    else render_interior<2>(v, samples, 0, n, dst, send, &gl, &gr, inc_l, inc_r);
    // Sets the exact target, dropping the rounding error the repeated additions gathered.
    v->gain_left = v->target_left;
    v->gain_right = v->target_right;
    return;
  }
  bool qoa_runs = s->kind == AUDIO_SOURCE_QOA && v->qoa_decoder;
  for (i32 m = 0; m < n; ++m) {
    if (qoa_runs) {  // the frames whose taps are decoded already, then one through the general path
      // After a run, one frame goes through the general path. Its reads move the decoder's window
      // onward, so the next turn of the loop can usually find another run. The run advances the
      // position, gains and counters itself.
      m += render_qoa_window_run(v, s, m, n, dst, send, &gl, &gr, inc_l, inc_r);
      if (m >= n) break;
    }
    f32 l = 0, r = 0;
    if (s->kind == AUDIO_SOURCE_STREAM) {
      // Positions are 32.32 fixed point. For a stream, the whole part counts frames past the
      // ring's read offset, not frames since the start.
      f64 p = (f64)(v->position >> 32) + (f64)(u32)v->position / 4294967296.0;
      if (sample_ring_read(s, p, &l, &r)) {
        v->last_left = l;
        v->last_right = r;
        v->tail_active = 0;
        v->position += v->step;
        v->frames_advanced++;
      } else {
        // On an underrun the voice outputs silence without advancing, so playback resumes at the
        // same place once data arrives. The gain ramp goes on regardless.
        l = r = 0;
      }
    } else {
      u64 w = v->position >> 32;
      // Past the end of a one-shot, the last sample is repeated with a decaying gain instead of
      // cutting to zero, which would click. When the tail is inaudible the voice is queued for
      // release.
      if (!loop && w >= s->frames) {
        if (!v->tail_active) {
          v->tail_active = 1;
          v->tail_gain = 1.0f;
        }
        l = v->tail_gain * v->last_left;
        r = v->tail_gain * v->last_right;
        v->tail_gain *= kTailDecay;
        // A voice already stopping is released by its fade in mix_voice_gains; without this test
        // it could be queued twice.
        if (v->tail_gain < kTailEnd && v->state != AUDIO_VOICE_STOPPING) {
          v->state = AUDIO_VOICE_STOPPING;
          add_release(lists, handle);
        }
      } else {
        f32 f = (f32)((f64)(u32)v->position / 4294967296.0);
        if (s->kind == AUDIO_SOURCE_PCM) {
          l = audio_sample_cubic(s->samples, s->channels, s->frames, (i64)w, f, 0, loop);
          r = s->channels > 1 ? audio_sample_cubic(s->samples, s->channels, s->frames, (i64)w, f, 1, loop) : l;
        } else if (v->qoa_decoder) {
          l = qoa_voice_sample_cubic(v->qoa_decoder, (i64)w, f, 0, s->frames, loop);
          r = s->channels > 1 ? qoa_voice_sample_cubic(v->qoa_decoder, (i64)w, f, 1, s->frames, loop) : l;
        }
        v->last_left = l;
        v->last_right = r;
        v->frames_advanced++;
        v->position += v->step;
        // Subtracting repeatedly handles a step longer than the clip. The frames test matters:
        // with a loop_len of 0 this would never finish.
        if (loop && s->frames > 0 && (s->kind == AUDIO_SOURCE_PCM || v->qoa_decoder))
          while (v->position >= loop_len) v->position -= loop_len;
      }
    }
    gl += inc_l;
    gr += inc_r;
    dst[2 * m] += gl * l;
    dst[2 * m + 1] += gr * r;
    if (send) {
      send[2 * m] += l * gl * v->send;
      send[2 * m + 1] += r * gr * v->send;
    }
  }
  v->gain_left = v->target_left;
  v->gain_right = v->target_right;
  if (s->kind == AUDIO_SOURCE_STREAM && s->ring.size) {
    SampleRing* ring = &s->ring;
    u32 f = ring->bytes_per_frame;
    u32 queued = ((ring->write + ring->size - ring->read) % ring->size) / f;
    u64 whole = v->position >> 32;
    // With a step above 1.0 the position can pass the write offset: with 100 frames queued, step
    // 2.0 moves from 99 to 101. The read offset must not overtake the write offset, or the ring
    // would look nearly full.
    if (whole > queued) whole = queued;
    ring->read = (u32)((ring->read + whole * f) % ring->size);
    // The whole frames were consumed by moving the read offset, so only the fraction carries into
    // the next block.
    v->position &= 0xFFFFFFFFull;
    queued -= (u32)whole;
    // Bounds the latency by discarding the oldest frames. With a limit of 4800 and 5000 queued,
    // 200 are skipped and counted; a limit of 0 means no bound.
    if (s->max_queued_frames && queued > s->max_queued_frames) {
      u32 drop = queued - s->max_queued_frames;
      ring->read = (u32)((ring->read + (u64)drop * f) % ring->size);
      s->dropped_frames += drop;
    }
  }
}

void capture_feed(AudioMixOutput* out, AudioCaptureSlot* c, const float* frames, u32 n) {
  u64 needed = (u64)c->frames + n;
  if (needed > c->capacity_frames) {
    // Doubling keeps the number of reallocations low over a long recording. With capacity 24000
    // and 23900 + 512 frames needed, it grows to 48000; a need beyond double is met exactly.
    u64 cap = 2ull * c->capacity_frames > needed ? 2ull * c->capacity_frames : needed;
    c->buffer = (float*)out->allocator->realloc(out->allocator->ctx, c->buffer, cap * out->channels * 4, 0);
    c->capacity_frames = (u32)cap;
  }
  memcpy(c->buffer + (u64)c->frames * out->channels, frames, (u64)n * out->channels * 4);
  c->frames += n;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Samples

f32 audio_sample_cubic(const i16* samples, u32 channels, u32 frames, i64 w, f32 f, u32 channel, bool loop) {
  if (!samples || !frames || !channels) return 0;
  if (w >= 1 && w + 2 < (i64)frames) {  // all four taps inside the clip: no wrap or limit
    const i16* p = samples + (u64)(w - 1) * channels + channel;
    f32 p1 = (f32)p[channels] * kInv32768;
    if (f == 0.0f) return p1;
    return catmull_rom((f32)p[0] * kInv32768, p1, (f32)p[2 * channels] * kInv32768, (f32)p[3 * channels] * kInv32768, f);
  }
  // Near the edges each tap is wrapped or clamped by itself. At the last frame of a one-shot, both
  // later taps repeat that frame.
  auto at = [&](i64 i) { return (f32)samples[(u64)wrap_index(i, frames, loop) * channels + channel] * kInv32768; };
  if (f == 0.0f) return at(w);
  return catmull_rom(at(w - 1), at(w), at(w + 1), at(w + 2), f);
}

QoaVoiceDecoder* qoa_voice_decoder_acquire(AudioSystem* sys, const AudioSource* source) {
  u32 ch = source->channels;
  if (ch < 1 || ch > QOA_MAX_CHANNELS) {
    LOG_ERROR("engine", "audio: QOA voice with % channels, the decoder takes 1 to %", ch, QOA_MAX_CHANNELS);
    return nullptr;
  }
  // Free decoders are pooled by channel count, because the window's size depends on it and a
  // reused block must fit.
  QoaVoiceDecoder* d = sys->qoa_free_decoders[ch - 1];
  if (d) {
    sys->qoa_free_decoders[ch - 1] = d->next;
  } else {
    if (!sys->qoa_decoder_arena) {
      // The arena is created on first use and sized for the largest number of voices the array may
      // reach, one decoder each.
      u32 cap = sys->voices.max_capacity ? sys->voices.max_capacity : sys->voices.capacity;
      sys->qoa_decoder_arena = arena_create_loc((u64)(cap ? cap : 1) * QOA_VOICE_ARENA_BYTES_PER_VOICE, 65536, __FILE__, __LINE__);
      if (!sys->qoa_decoder_arena) return nullptr;
      arena_set_name(sys->qoa_decoder_arena, "audio: qoa voice decoders");
    }
    d = (QoaVoiceDecoder*)arena_alloc(sys->qoa_decoder_arena, sizeof(QoaVoiceDecoder) + (u64)ch * kQoaWindowBytesPerChannel, 16, 1);
    d->window = (i16*)(d + 1);
  }
  // The window lies directly behind the struct in the same allocation. Its pointer has to survive
  // the clearing of a reused decoder.
  i16* window = d->window;
  memset(d, 0, sizeof(*d));
  d->window = window;
  d->channels = ch;
  // On failure the decoder goes back to its pool, which works only because `channels` was set
  // above: the release picks the list by it.
  if (!qoa_stream_open(&d->stream, source->qoa_data, (i32)source->qoa_size)) {
    qoa_voice_decoder_release(sys, d);
    return nullptr;
  }
  memset(d->window, 0, (u64)ch * kQoaWindowBytesPerChannel);
  return d;
}

void qoa_voice_decoder_release(AudioSystem* sys, QoaVoiceDecoder* d) {
  if (!d || d->channels < 1 || d->channels > QOA_MAX_CHANNELS) return;
  d->next = sys->qoa_free_decoders[d->channels - 1];
  sys->qoa_free_decoders[d->channels - 1] = d;
}

// Reads the clip's first and last three frames once (the window is left on the last frame).
static void qoa_voice_read_edges(QoaVoiceDecoder* d, u32 frames) {
  u32 ch = d->channels;
  // Marked as tried and failed first, so that an early return below is not followed by another
  // attempt; only a complete read sets 1.
  d->edges = 2;
  u32 last = (frames - 1) / QOA_FRAME_SAMPLES;
  qoa_voice_seek(d, 0);
  if (d->failed || d->frames_in_window < 3) return;
  memcpy(d->head, d->window + 4 * ch, (u64)3 * ch * 2);
  qoa_voice_seek(d, last);
  // The decoded frame must end exactly at the clip's end and contain all of its last three frames,
  // or the copy below would read the wrong slots.
  if (d->failed || d->window_start + d->frames_in_window != frames || frames - 3 < d->window_start) return;
  memcpy(d->tail, d->window + (u64)(frames - 3 - d->window_start + 4) * ch, (u64)3 * ch * 2);
  d->edges = 1;
}

f32 qoa_voice_sample(QoaVoiceDecoder* d, i64 index, u32 channel, u32 frames, bool loop) {
  i64 i = wrap_index(index, frames, loop);
  bool in_window = d->valid && !d->failed && i >= (i64)d->window_start - d->history &&
                   i < (i64)d->window_start + d->frames_in_window;
  // Around the loop point the four taps come from both ends of the clip. Moving the window for
  // them would mean seeking back and forth several times per output frame, so the outer three
  // frames at each end are cached. Three suffice: at w = frames - 2 the taps are frames - 3 to
  // frames - 1 and then 0, and at w = 0 they reach frame 2.
  if (!in_window && loop && frames >= 2 * QOA_FRAME_SAMPLES && (i < 3 || i >= (i64)frames - 3)) {
    if (!d->edges) qoa_voice_read_edges(d, frames);
    if (d->edges == 1) {
      const i16* e = i < 3 ? d->head + i * d->channels : d->tail + (i - ((i64)frames - 3)) * d->channels;
      return (f32)e[channel] * kInv32768;
    }
  }
  if (!in_window) qoa_voice_window_seek(d, i, loop);
  // The frame just before window_start maps to slot 3, the newest history slot. Clamping keeps the
  // read inside the buffer when the seek failed or decoded too little.
  i64 slot = i - (i64)d->window_start + 4;
  if (slot < 0) slot = 0;
  if (slot > (i64)QOA_VOICE_WINDOW_FRAMES - 1) slot = QOA_VOICE_WINDOW_FRAMES - 1;
  return (f32)d->window[(u64)slot * d->channels + channel] * kInv32768;
}

f32 qoa_voice_sample_cubic(QoaVoiceDecoder* d, i64 w, f32 f, u32 channel, u32 frames, bool loop) {
  // All four taps inside the clip and the decoded window: read them straight from it.
  if (d->valid && !d->failed && w >= 1 && w + 2 < (i64)frames && w - 1 >= (i64)d->window_start - d->history &&
      w + 2 < (i64)d->window_start + d->frames_in_window) {
    const i16* p = d->window + (u64)(w - 1 - (i64)d->window_start + 4) * d->channels + channel;
    u32 c = d->channels;
    return catmull_rom((f32)p[0] * kInv32768, (f32)p[c] * kInv32768, (f32)p[2 * c] * kInv32768, (f32)p[3 * c] * kInv32768, f);
  }
  // The taps are read in rising order, so at most the later ones push the window forward. The four
  // history frames then still hold the earlier taps when the second channel asks for them.
  f32 p0 = qoa_voice_sample(d, w - 1, channel, frames, loop);
  f32 p1 = qoa_voice_sample(d, w, channel, frames, loop);
  f32 p2 = qoa_voice_sample(d, w + 1, channel, frames, loop);
  f32 p3 = qoa_voice_sample(d, w + 2, channel, frames, loop);
  return catmull_rom(p0, p1, p2, p3, f);
}

// ---------------------------------------------------------------------------------------------
// The tick and one block

void audio_system_update(AudioSystem* sys, f32 dt) {
  if (!sys) return;
  AudioMixOutput* out = audio_system_capture_state(sys);
  // While paced, the block length depends on the number of ticks alone, not on dt.
  if (out->pace_fps) {
    if (dt > 0) {
      out->pace_ticks++;
      // Computing the running total and taking the difference keeps rounding from building up. At
      // 44100 Hz and 24 fps the ticks alternate between 1837 and 1838 frames, exactly 44100 per 24
      // ticks.
      u64 total = (u64)sys->sample_rate * out->pace_ticks / out->pace_fps;
      u64 n = total - out->pace_frames;
      out->pace_frames = total;
      audio_mix_frames(sys, dt, (u32)n);
    }
    return;
  }
  bool capturing = false;
  for (u32 i = 0; i < AUDIO_CAPTURE_SLOTS; ++i) capturing |= out->captures[i].active != 0;
  // Without an output device nothing asks for frames, so a running capture is driven by elapsed
  // time. The fraction of a frame left over is carried to the next update.
  if (!os_audio_is_active() && capturing) {
    if (dt > 0) {
      f64 x = (f64)dt * sys->sample_rate + out->capture_remainder;
      u64 n = (u64)x;
      out->capture_remainder = x - (f64)n;
      if (n) audio_mix_frames(sys, dt, (u32)n);
    }
    return;
  }
  // With a device, the mix fills whatever room its queue reports.
  i32 n = os_audio_writable_frames();
  if (n >= 1) audio_mix_frames(sys, dt, (u32)n);
}

void audio_mix_frames(AudioSystem* sys, f32 dt, u32 frames) {
  // The flags affect the whole thread's SSE arithmetic, so the caller's state is restored
  // afterwards. Decaying signals can otherwise fall into denormals, which are slow on many CPUs.
  u32 saved = _mm_getcsr();
  _mm_setcsr(saved | kMxcsrFlushDenormals);
  audio_mix(sys, dt, frames > 0x7FFFFFFFu ? 0x7FFFFFFF : (i32)frames);
  _mm_setcsr(saved);
}

// The per-block lists (release list, then the candidates) share one buffer that only grows.
static u32* mix_lists_prepare(AudioSystem* sys, MixLists* lists) {
  u32 cap = sys->voices.capacity;
  if (sys->mixed_capacity < cap * 3) {
    // The candidates are padded to an even count so that the u64 list is 8-byte aligned. With cap
    // 5 the releases start at index 6 and end at byte 64; the allocation is 76 bytes.
    sys->mixed_list = (u32*)sys->allocator->realloc(sys->allocator->ctx, sys->mixed_list, (u64)cap * 3 * 4 + 16, 0);  // cap u32 candidates, cap u64 releases
    sys->mixed_capacity = cap * 3;
  }
  *lists = MixLists{(u64*)(sys->mixed_list + ((cap + 1) & ~1u)), 0};
  return sys->mixed_list;
}

// The listener's unit right vector (zero when forward and up are parallel).
static void mix_listener_right(const AudioSystem* sys, f32 right[3]) {
  const f32* fw = sys->listener_forward;
  const f32* up = sys->listener_up;
  // Forward cross up: forward (0, 0, -1) with up (0, 1, 0) gives right (1, 0, 0).
  f32 rx = fw[1] * up[2] - fw[2] * up[1], ry = fw[2] * up[0] - fw[0] * up[2], rz = fw[0] * up[1] - fw[1] * up[0];
  f32 rl = sqrtf(rx * rx + ry * ry + rz * rz);
  if (rl > 0) {
    rx /= rl;
    ry /= rl;
    rz /= rl;
  } else {
    rx = ry = rz = 0;
  }
  right[0] = rx;
  right[1] = ry;
  right[2] = rz;
}

// The gains of every voice: fades (a finished stop queues the release), volume ramps,
// attenuation, audibility and the left and right targets; then the bus gains apply.
static void mix_voice_gains(AudioSystem* sys, const f32 right[3], MixLists* lists) {
  const f32 rx = right[0], ry = right[1], rz = right[2];
  f64 time = sys->time;
  for (u32 i = 0; i < sys->voices.count; ++i) {
    AudioVoice* v = &sys->voices.items[i];
    // The switch to paused comes one block after the fade ends, so the block that ramps down to
    // the final gain is still rendered.
    if (v->state == AUDIO_VOICE_PAUSING && !v->fade.active) v->state = AUDIO_VOICE_PAUSED;
    f32 h = 1.0f;
    if (v->state == AUDIO_VOICE_PAUSING || v->state == AUDIO_VOICE_STOPPING) {
      AudioRamp* fd = &v->fade;
      if (fd->active && time >= fd->end) {
        h = fd->to;
        fd->active = 0;
        // The voice is still rendered in this block, ramping to the fade's end value, and is
        // released after it.
        if (v->state == AUDIO_VOICE_STOPPING) add_release(lists, handle_array_handle_at(&sys->voices, i));
      } else if (fd->active) {
        // A fade of no length jumps to its end instead of dividing by zero.
        h = fd->end <= fd->start ? fd->from + fd->delta
                                 : fd->from + fd->delta * (f32)((time - fd->start) / (fd->end - fd->start));
      } else {
        h = fd->to;
      }
    }
    AudioRamp* vr = &v->volume_ramp;
    if (vr->active && time >= vr->end) {
      v->volume = vr->to;
      vr->active = 0;
    } else if (vr->active) {
      v->volume = vr->end <= vr->start ? vr->from + vr->delta
                                       : vr->from + vr->delta * (f32)((time - vr->start) / (vr->end - vr->start));
    }
    f32 dx = v->world_position[0] - sys->listener_position[0];
    f32 dy = v->world_position[1] - sys->listener_position[1];
    f32 dz = v->world_position[2] - sys->listener_position[2];
    f32 d = sqrtf(dx * dx + dy * dy + dz * dz);
    f32 a = 1.0f;
    if (v->spatial && v->atten != AUDIO_ATTEN_NONE && v->min_distance < v->max_distance) {
      // The curve uses the clamped distance, and a linear fall to zero at max_distance is
      // multiplied in. For min 2, max 10 and distance 6, linear gives 0.5 * 0.4 = 0.2 and the
      // other curves 0.333 * 0.4 = 0.133.
      f32 c = d < v->min_distance ? v->min_distance : (d > v->max_distance ? v->max_distance : d);
      f32 g;
      switch (v->atten) {
        case AUDIO_ATTEN_LINEAR: g = 1.0f - (c - v->min_distance) / (v->max_distance - v->min_distance); break;
        case AUDIO_ATTEN_EXP: g = 1.0f / (c / v->min_distance); break;
        default: g = v->min_distance / c; break;
      }
      f32 fall = 1.0f - d / v->max_distance;
      a = (fall > 0 ? fall : 0) * g;
    }
    v->attenuation = a;
    f32 bus_gain = sys->applied_bus_gain[v->bus < AUDIO_BUS_COUNT ? v->bus : 0];
    // Audibility only ranks voices, so it includes the bus gain. The level below leaves it out,
    // because mix_render applies it when the buses are summed.
    v->audibility = v->volume * bus_gain * h * a;
    f32 level = v->volume * h * a;
    f32 left, right_gain;
    if (v->spatial) {
      if (d > 0.00001f) {
        // s is the cosine of the angle to the listener's right. Straight ahead both sides get 0.6;
        // fully to the right gives 0.2 and 1.0, so the far ear never goes silent.
        f32 s = (rx * dx + ry * dy + rz * dz) / d;
        left = (1.0f - s) * 0.4f + 0.2f;
        right_gain = s * 0.4f + 0.6f;
      } else {
        left = right_gain = 1.0f;
      }
    } else {
      // Equal-power panning: pan -1 to 1 maps to angles 0 to pi/2, and the centre gives 0.707 on
      // both sides.
      f32 theta = v->pan * 0.7853982f + 0.7853982f;
      left = cosf(theta);
      right_gain = sinf(theta);
    }
    v->target_left = level * left;
    v->target_right = level * right_gain;
  }
  for (u32 b = 0; b < AUDIO_BUS_COUNT; ++b) sys->applied_bus_gain[b] = sys->bus_gain[b];
}

// Chooses the loudest voices (the older one first on equal audibility) to the front of the
// candidates and culls the rest (stopped, or kept in time); returns how many were chosen.
static u32 mix_choose_voices(AudioSystem* sys, u32* candidates, i32 n) {
  f64 time = sys->time;
  u32 count = 0;
  for (u32 i = 0; i < sys->voices.count; ++i)
    if (sys->voices.items[i].state != AUDIO_VOICE_PAUSED) candidates[count++] = i;
  u32 chosen = count < sys->mix_voice_limit ? count : sys->mix_voice_limit;
  // A partial selection sort: only the chosen front is put in order, and the rest need none.
  for (u32 j = 0; j < chosen; ++j) {
    u32 best = j;
    for (u32 k = j + 1; k < count; ++k) {
      const AudioVoice* a = &sys->voices.items[candidates[k]];
      const AudioVoice* b = &sys->voices.items[candidates[best]];
      if (a->audibility > b->audibility || (a->audibility == b->audibility && a->sequence < b->sequence)) best = k;
    }
    u32 t = candidates[j];
    candidates[j] = candidates[best];
    candidates[best] = t;
  }
  for (u32 k = chosen; k < count; ++k) {
    AudioVoice* v = &sys->voices.items[candidates[k]];
    // A voice that was heard before fades in from silence when it is chosen again. One still in
    // mode 0 keeps its immediate start, unless it keeps time and would enter mid-clip.
    if (v->ramp_mode == 2 || v->cull == AUDIO_CULL_KEEP_TIME) v->ramp_mode = 1;
    if (v->cull == AUDIO_CULL_STOP) {
      v->state = AUDIO_VOICE_STOPPING;
      // A fade that starts and ends now: the next block finds it finished in mix_voice_gains and
      // queues the release.
      v->fade = AudioRamp{1.0f, 0.0f, -1.0f, time, time, 1};
    } else if (v->cull == AUDIO_CULL_KEEP_TIME) {
      AudioSource* s = handle_array_get(&sys->sources, v->source);
      if (s && s->ready && s->frames) {
        // Moves on as if it had been rendered, so a later return is in step with the time passed.
        // Modulo does the loop wrap in one go.
        v->position += (u64)n * v->step;
        v->frames_advanced += (u64)n;
        u64 len = (u64)s->frames << 32;
        if (v->loop) v->position %= len;
      }
    }
  }
  return chosen;
}

// The bus buffers (cleared), the output buffer and the send buffer (cleared) for the block.
static void mix_buffers(AudioSystem* sys, u32 samples) {
  for (u32 b = 0; b < AUDIO_BUS_COUNT; ++b) {
    // All buses share one capacity, and grow() raises the value it is given. Each bus gets a copy,
    // or the first would make the others look large enough already.
    u32 c = sys->bus_capacity;
    grow(sys, &sys->bus_buffers[b], &c, samples);
    memset(sys->bus_buffers[b], 0, (u64)samples * 4);
  }
  if (sys->bus_capacity < samples) sys->bus_capacity = samples;
  // Not cleared, because both the render path and the silent path write every sample of it.
  grow(sys, &sys->output_buffer, &sys->output_capacity, samples);
  if (sys->aux_send) {
    grow(sys, &sys->send_buffer, &sys->send_capacity, samples);
    memset(sys->send_buffer, 0, (u64)samples * 4);
  }
}

// Renders the chosen voices into their buses, copies the tapped buses, runs the bus hooks, sums
// the buses and the send into the master and shapes the master into the output.
static void mix_render(AudioSystem* sys, const u32* candidates, u32 chosen, i32 n, u32 samples, MixLists* lists) {
  for (u32 j = 0; j < chosen; ++j) {
    u32 index = candidates[j];
    AudioVoice* v = &sys->voices.items[index];
    AudioSource* s = handle_array_get(&sys->sources, v->source);
    if (!s || !s->ready || (s->kind != AUDIO_SOURCE_STREAM && s->frames == 0)) continue;
    render_voice(sys, v, handle_array_handle_at(&sys->voices, index), s, n, lists);
  }
  for (u32 b = 0; b < AUDIO_BUS_COUNT; ++b) {
    if (!sys->bus_tap_enabled[b]) continue;
    grow(sys, &sys->bus_tap_buffer[b], &sys->bus_tap_capacity[b], samples);
    // Taps are taken before the hooks and bus gains, so they show the voices alone.
    memcpy(sys->bus_tap_buffer[b], sys->bus_buffers[b], (u64)samples * 4);
    sys->bus_tap_frames[b] = (u32)n;
  }
  float* master = sys->bus_buffers[AUDIO_BUS_MASTER];
  for (u32 b = 1; b < AUDIO_BUS_COUNT; ++b)
    if (sys->bus_process[b]) sys->bus_process[b](sys->bus_process_user[b], sys->bus_buffers[b], (u32)n, sys->sample_rate);
  for (u32 b = 1; b < AUDIO_BUS_COUNT; ++b) {
    f32 g = sys->applied_bus_gain[b];
    const float* src = sys->bus_buffers[b];
    for (u32 i = 0; i < samples; ++i) master[i] += g * src[i];
  }
  // The hook works in place on the send buffer, and its result joins the master directly. The
  // sends therefore bypass the hooks and gains of the voices' own buses, but not those of the
  // master.
  if (sys->aux_send) {
    sys->aux_send(sys->aux_send_user, sys->send_buffer, (u32)n, sys->sample_rate);
    for (u32 i = 0; i < samples; ++i) master[i] += sys->send_buffer[i];
  }
  if (sys->bus_process[AUDIO_BUS_MASTER])
    sys->bus_process[AUDIO_BUS_MASTER](sys->bus_process_user[AUDIO_BUS_MASTER], master, (u32)n, sys->sample_rate);
  f32 g = sys->applied_bus_gain[AUDIO_BUS_MASTER];
  for (u32 i = 0; i < samples; ++i) {
    f32 x = g * master[i];
    // A cubic soft clip that meets its limits without a jump: at 1.65, 1.4355 - 0.4492 = 0.9863.
    // With the 0.95 below, the output peaks near 0.937, and quiet signals are scaled by about
    // 0.83.
    f32 y = x <= -1.65f ? -0.9862875f : (x >= 1.65f ? 0.9862875f : 0.87f * x - 0.1f * x * x * x);
    sys->output_buffer[i] = 0.95f * y;
  }
}

void audio_mix(AudioSystem* sys, f32 dt, i32 n) {
  // Time moves before the gains are computed, so fades are evaluated at the block's new time, even
  // when no frames are asked for.
  sys->time += dt;
  if (n <= 0) {
    for (u32 b = 0; b < AUDIO_BUS_COUNT; ++b) sys->bus_tap_frames[b] = 0;
    return;
  }
  AudioMixOutput* out = audio_system_capture_state(sys);
  MixLists lists;
  u32* candidates = mix_lists_prepare(sys, &lists);
  f32 right[3];
  mix_listener_right(sys, right);
  mix_voice_gains(sys, right, &lists);
  u32 chosen = mix_choose_voices(sys, candidates, n);

  u32 samples = (u32)n * 2;
  mix_buffers(sys, samples);
  // An installed hook must run even with no voices, since an effect such as a reverb may still be
  // ringing out.
  bool hooks = sys->aux_send != nullptr;
  for (u32 b = 0; b < AUDIO_BUS_COUNT; ++b) hooks |= sys->bus_process[b] != nullptr;
  bool mixed = chosen > 0 || hooks;
  if (mixed) {
    mix_render(sys, candidates, chosen, n, samples, &lists);
  } else {
    for (u32 b = 0; b < AUDIO_BUS_COUNT; ++b) sys->bus_tap_frames[b] = 0;
    memset(sys->output_buffer, 0, (u64)samples * 4);
  }

  // Captures get every block (silence included) so a recording keeps its length.
  for (u32 i = 0; i < AUDIO_CAPTURE_SLOTS; ++i)
    if (out->captures[i].active) capture_feed(out, &out->captures[i], sys->output_buffer, (u32)n);

  // Paced blocks never reach the device, as they follow the recorder's clock. A block without
  // voices or hooks is not pushed either.
  if (mixed && !out->pace_fps) {
    os_audio_push(sys->output_buffer, n);
    sys->last_push_time_ns = os_time_ns();
    sys->last_push_frames = (u64)n;
    sys->frames_pushed += (u64)n;
    sys->last_push_queued = os_audio_queued_frames();
  }
  sys->frames_mixed += (u64)n;
  // Comes last, when nothing uses the voice indices of this block any more.
  for (u32 i = lists.release_count; i-- > 0;) audio_voice_release(sys, lists.release[i]);
}

// ---------------------------------------------------------------------------------------------
// Captures and pacing

AudioMixOutput* audio_system_capture_state(AudioSystem* sys) {
  // Created on first use, so captures and pacing need no setup step.
  if (!sys->mix_output) {
    Allocator* a = sys->allocator;
    sys->mix_output = (AudioMixOutput*)a->alloc(a->ctx, sizeof(AudioMixOutput), 16, 1);
    sys->mix_output->allocator = a;
    sys->mix_output->sample_rate = sys->sample_rate;
    sys->mix_output->channels = 2;
  }
  return sys->mix_output;
}

u32 audio_capture_begin(AudioMixOutput* out) {
  if (!out) return 0;
  for (u32 i = 0; i < AUDIO_CAPTURE_SLOTS; ++i) {
    AudioCaptureSlot* c = &out->captures[i];
    if (c->active) continue;
    if (!c->buffer) {
      // Starts with room for half a second, 24000 frames at 48 kHz. A slot used before keeps its
      // old, perhaps larger, buffer.
      u32 frames = out->sample_rate / 2 ? out->sample_rate / 2 : 1;
      c->buffer = (float*)out->allocator->alloc(out->allocator->ctx, (u64)frames * 2 * 4, 16, 0);
      c->capacity_frames = frames;
    }
    c->frames = 0;
    c->active = 1;
    // Slots are numbered from 1, which leaves 0 free to mean failure.
    return i + 1;
  }
  LOG_ERROR("engine", "audio_capture_begin: all % captures are in use", AUDIO_CAPTURE_SLOTS);
  return 0;
}

void audio_capture_end(AudioMixOutput* out, u32 slot) {
  if (!out || slot < 1 || slot > AUDIO_CAPTURE_SLOTS) return;
  // The buffer stays with the slot for the next capture; only the recorded frames are dropped.
  out->captures[slot - 1].active = 0;
  out->captures[slot - 1].frames = 0;
}

float* audio_capture_take(AudioMixOutput* out, u32 slot, u32* frames) {
  if (frames) *frames = 0;
  if (!out || slot < 1 || slot > AUDIO_CAPTURE_SLOTS || !out->captures[slot - 1].active) return nullptr;
  AudioCaptureSlot* c = &out->captures[slot - 1];
  if (frames) *frames = c->frames;
  // Hands out the slot's own buffer and restarts it from the beginning. The next mixed block
  // overwrites or even reallocates it, so the caller must finish with the data before then and
  // must not free it.
  c->frames = 0;
  return c->buffer;
}

bool audio_system_pace_begin(AudioMixOutput* out, u32 fps) {
  if (!out || fps == 0) return false;
  // Several users may pace at once, but only at the same rate, because they share one tick
  // counter.
  if (out->pace_fps && out->pace_fps != fps) {
    LOG_ERROR("engine", "audio_system_pace_begin: already paced at % fps, asked for %", out->pace_fps, fps);
    return false;
  }
  out->pace_refs++;
  // Only the first user resets the counters; a later one joins the running schedule without
  // disturbing it.
  if (out->pace_refs == 1) {
    out->pace_fps = fps;
    out->pace_ticks = 0;
    out->pace_frames = 0;
  }
  return true;
}

void audio_system_pace_end(AudioMixOutput* out) {
  if (!out || out->pace_refs == 0) return;
  // Real-time output resumes only when the last user has ended. Extra calls are ignored by the
  // test above.
  if (--out->pace_refs == 0) out->pace_fps = 0;
}

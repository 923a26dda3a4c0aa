// WAV parsing in place and QOA frame decoding.
#include "engine/audio/audio_decode.h"

#include "os/core/os_log.h"

#include <string.h>

namespace {

// These readers build values byte by byte, so the pointer needs no alignment and the host's byte
// order does not matter. They check no bounds: the caller must have proved the bytes are there.
u32 rd_le32(const u8* p) { return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24); }
u16 rd_le16(const u8* p) { return (u16)(p[0] | (p[1] << 8)); }
u32 rd_be32(const u8* p) { return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | (u32)p[3]; }
u32 rd_be24(const u8* p) { return ((u32)p[0] << 16) | ((u32)p[1] << 8) | (u32)p[2]; }
u16 rd_be16(const u8* p) { return (u16)((p[0] << 8) | p[1]); }
u64 rd_be64(const u8* p) { return ((u64)rd_be32(p) << 32) | rd_be32(p + 4); }

// The QOA dequantisation table: scale factors round((s + 1)^2.75) times 0.75, 2.5, 4.5 and 7 with
// alternating signs, each rounded half away from zero.
const i32 kDequant[16][8] = {
    {1, -1, 3, -3, 5, -5, 7, -7},
    {5, -5, 18, -18, 32, -32, 49, -49},
    {16, -16, 53, -53, 95, -95, 147, -147},
    {34, -34, 113, -113, 203, -203, 315, -315},
    {63, -63, 210, -210, 378, -378, 588, -588},
    {104, -104, 345, -345, 621, -621, 966, -966},
    {158, -158, 528, -528, 950, -950, 1477, -1477},
    {228, -228, 760, -760, 1368, -1368, 2128, -2128},
    {316, -316, 1053, -1053, 1895, -1895, 2947, -2947},
    {422, -422, 1405, -1405, 2529, -2529, 3934, -3934},
    {548, -548, 1828, -1828, 3290, -3290, 5117, -5117},
    {696, -696, 2320, -2320, 4176, -4176, 6496, -6496},
    {868, -868, 2893, -2893, 5207, -5207, 8099, -8099},
    {1064, -1064, 3548, -3548, 6386, -6386, 9933, -9933},
    {1286, -1286, 4288, -4288, 7718, -7718, 12005, -12005},
    {1536, -1536, 5120, -5120, 9216, -9216, 14336, -14336},
};

// Takes 64 bits so that a sum beyond the i32 range is clamped rather than wrapped first.
i32 clamp_s16(i64 v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : (i32)v); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// WAV

bool wav_decode(const u8* data, u32 size, AudioPcmClip* out) {
  // Cleared before any check, so a refused file leaves ok at 0, though format fields already
  // parsed may stay filled.
  memset(out, 0, sizeof(*out));
  if (!data || size < 12) {
    LOG_WARN("lib", "file too small for wav header: %", size);
    return false;
  }
  if (memcmp(data, "RIFF", 4) != 0) {
    LOG_WARN("lib", "invalid riff header");
    return false;
  }
  if (memcmp(data + 8, "WAVE", 4) != 0) {
    LOG_WARN("lib", "invalid wave header");
    return false;
  }
  bool have_fmt = false, have_data = false;
  // Sizes come from the file: the walk adds them in 64 bits and ends at the end of the data.
  u64 pos = 12;
  // The strict comparison guarantees at least one byte after the chunk header, so left is never 0.
  // A data chunk header that ends exactly at the end of the file is therefore not visited and
  // counts as missing.
  while (pos + 8 < (u64)size) {
    const u8* chunk = data + pos;
    u64 chunk_size = rd_le32(chunk + 4);
    u64 left = (u64)size - pos - 8;
    if (memcmp(chunk, "fmt ", 4) == 0) {
      // Both the declared size and the bytes present must cover the 16 bytes of fields read below.
      if (chunk_size < 16 || left < 16) {
        LOG_WARN("lib", "format chunk too small");
        return false;
      }
      out->format_tag = rd_le16(chunk + 8);
      out->channels = rd_le16(chunk + 10);
      out->sample_rate = rd_le32(chunk + 12);
      out->avg_bytes_per_sec = rd_le32(chunk + 16);
      out->block_align = rd_le16(chunk + 20);
      out->bits_per_sample = rd_le16(chunk + 22);
      if (out->format_tag != 1) {
        LOG_WARN("lib", "unsupported audio format: %", (u32)out->format_tag);
        return false;
      }
      have_fmt = true;
    } else if (memcmp(chunk, "data", 4) == 0) {
      out->samples = chunk + 8;
      out->data_bytes = (u32)(chunk_size < left ? chunk_size : left);
      have_data = true;
      // The walk ends at the first data chunk, so a format chunk stored after it is not seen and
      // the file is refused below.
      break;
    }
    // RIFF pads odd chunks to an even length: a chunk of 5 bytes advances the walk by 8 + 5 + 1 =
    // 14.
    pos += 8 + chunk_size + (chunk_size & 1);
  }
  if (!have_fmt || !have_data) {
    LOG_WARN("lib", "missing required chunks: fmt=%, data=%", have_fmt ? 1u : 0u, have_data ? 1u : 0u);
    return false;
  }
  // Keeps the divisor below from being zero: bits_per_sample / 8 is at least 1 and so is channels.
  if (out->channels == 0 || out->bits_per_sample < 8) {
    LOG_WARN("lib", "wav: % channels, % bits per sample", (u32)out->channels, (u32)out->bits_per_sample);
    return false;
  }
  // A partial frame at the end is dropped: 10 bytes of 16-bit stereo give 10 / 4 = 2 frames.
  out->frames = out->data_bytes / ((u32)(out->bits_per_sample / 8) * out->channels);
  out->ok = 1;
  return true;
}

// Reads through clip->samples, so the file's memory must still be alive. The depth is checked
// before the loop, which leaves 32 bits as the switch's default case.
bool wav_to_s16(const AudioPcmClip* clip, i16* out) {
  u32 bits = clip->bits_per_sample;
  if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;
  u32 bps = bits / 8;
  u64 n = (u64)clip->frames * clip->channels;
  const u8* p = clip->samples;
  for (u64 i = 0; i < n; ++i, p += bps) {
    i32 v;
    switch (bits) {
      // Unsigned 8-bit has its midpoint at 128: 0 gives -32768, 128 gives 0 and 255 gives 32512.
      case 8: v = ((i32)p[0] - 128) * 256; break;
      case 16: v = (i16)rd_le16(p); break;
      case 24: {
        // The three bytes go into the top of the word so that the shift back down extends the
        // sign: FF FF FF becomes -1.
        i32 s = (i32)(((u32)p[0] << 8) | ((u32)p[1] << 16) | ((u32)p[2] << 24)) >> 8;
        // Adding 128, half a step, rounds to nearest. The largest input, 8388607, would round to
        // 32768, hence the clamp to 32767.
        v = clamp_s16(((i64)s + 128) >> 8);
        break;
      }
      default: v = clamp_s16(((i64)(i32)rd_le32(p) + 32768) >> 16); break;
    }
    out[i] = (i16)v;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// QOA

i32 qoa_read_header(const u8* data, i32 size, QoaHeader* out) {
  // Asks for 16 bytes, not 8, because the channels and rate come from the first frame's header,
  // which follows the file header.
  if (!data || size < 16) return 0;
  if (memcmp(data, "qoaf", 4) != 0) return 0;
  u32 samples = rd_be32(data + 4);
  u32 channels = data[8];
  u32 rate = rd_be24(data + 9);
  if (!samples || !channels || !rate || channels > QOA_MAX_CHANNELS) return 0;
  out->channels = channels;
  out->sample_rate = rate;
  out->samples = samples;
  // Only the file header counts as consumed; qoa_read_frame reads the frame header again.
  return (i32)QOA_HEADER_BYTES;
}

// Everything is validated before decoding starts, so a return of 0 leaves state, out and
// out_frames untouched.
u32 qoa_read_frame(const u8* frame, u32 bytes_available, QoaDecoderState* state, i16* out, u32* out_frames) {
  u32 channels = state->channels;
  if (channels == 0 || channels > QOA_MAX_CHANNELS) return 0;
  u32 min_bytes = 8 + 16 * channels;
  if (bytes_available < min_bytes) return 0;
  u32 fch = frame[0];
  u32 frate = rd_be24(frame + 1);
  u32 fsamples = rd_be16(frame + 4);
  u32 fsize = rd_be16(frame + 6);
  u32 slices = (fsamples + QOA_SLICE_SAMPLES - 1) / QOA_SLICE_SAMPLES;
  // This one test lets the slice loop read without further bounds checks. A full stereo frame
  // needs 40 + 256 * 2 * 8 = 4136 bytes. The sample limit also bounds what is written to out.
  if (fch != channels || frate != state->sample_rate || fsize < min_bytes || fsize > bytes_available ||
      fsamples > QOA_FRAME_SAMPLES || fsize < min_bytes + slices * channels * 8)
    return 0;
  const u8* p = frame + 8;
  QoaLms lms[QOA_MAX_CHANNELS];
  for (u32 c = 0; c < channels; ++c, p += 16) {
    for (u32 i = 0; i < 4; ++i) {
      // The cast through i16 restores the sign before widening to i32.
      lms[c].history[i] = (i16)rd_be16(p + 2 * i);
      lms[c].weights[i] = (i16)rd_be16(p + 8 + 2 * i);
    }
  }
  // Slices alternate by channel: 20 samples of channel 0, then the same 20 of channel 1, and so
  // on. The last slice may be cut short by end, but still takes 8 bytes.
  for (u32 sample_index = 0; sample_index < fsamples; sample_index += QOA_SLICE_SAMPLES) {
    u32 end = sample_index + QOA_SLICE_SAMPLES < fsamples ? sample_index + QOA_SLICE_SAMPLES : fsamples;
    for (u32 c = 0; c < channels; ++c, p += 8) {
      u64 slice = rd_be64(p);
      // The top 4 bits pick the row; the other 60 hold twenty 3-bit codes. Each code is read at
      // bit 57 and the slice then shifts left by 3 to bring up the next.
      const i32* dq = kDequant[slice >> 60];
      QoaLms* l = &lms[c];
      for (u32 s = sample_index; s < end; ++s) {
        i64 prediction = 0;
        for (u32 i = 0; i < 4; ++i) prediction += (i64)l->weights[i] * l->history[i];
        i32 residual = dq[(slice >> 57) & 7];
        // With weights[3] = 16384, history[3] = 100 and the rest zero, the prediction is 1638400
        // >> 13 = 200; a residual of 7 gives 207.
        i32 sample = clamp_s16((prediction >> 13) + residual);
        slice <<= 3;
        i32 delta = residual >> 4;
        // Must run before the history moves, since each weight is adjusted by the sign of the
        // sample it was multiplied with. A residual of 49 gives a delta of 3.
        for (u32 i = 0; i < 4; ++i) l->weights[i] += l->history[i] < 0 ? -delta : delta;
        l->history[0] = l->history[1];
        l->history[1] = l->history[2];
        l->history[2] = l->history[3];
        l->history[3] = sample;
        out[(u64)s * channels + c] = (i16)sample;
      }
    }
  }
  memcpy(state->lms, lms, sizeof(QoaLms) * channels);
  *out_frames = fsamples;
  return (u32)(p - frame);
}

bool qoa_stream_open(QoaStream* s, const u8* data, i32 size) {
  memset(s, 0, sizeof(*s));
  QoaHeader h;
  if (!qoa_read_header(data, size, &h)) return false;
  s->data = data;
  s->size = (u32)size;
  s->position = QOA_HEADER_BYTES;
  s->channels = h.channels;
  s->sample_rate = h.sample_rate;
  s->samples = h.samples;
  // Widened so that adding 5119 cannot overflow; 5121 samples give 2 frames.
  s->frame_count = (u32)(((u64)h.samples + QOA_FRAME_SAMPLES - 1) / QOA_FRAME_SAMPLES);
  s->frame_index = 0;
  s->frame_bytes = h.channels * QOA_FRAME_CHANNEL_BYTES + 8;
  return true;
}

// Room for a full frame is required even for a shorter last one. The stream moves on only after a
// successful decode, so a refused frame leaves position and predictor state as they were.
u32 qoa_stream_decode_frame(QoaStream* s, i16* out, u32 room_frames) {
  if (!s->data || s->frame_index >= s->frame_count || room_frames < QOA_FRAME_SAMPLES || s->position >= s->size)
    return 0;
  QoaDecoderState state;
  state.channels = s->channels;
  state.sample_rate = s->sample_rate;
  memcpy(state.lms, s->lms, sizeof(s->lms));
  u32 frames = 0;
  u32 used = qoa_read_frame(s->data + s->position, s->size - s->position, &state, out, &frames);
  if (!used) return 0;
  memcpy(s->lms, state.lms, sizeof(s->lms));
  s->position += used;
  s->frame_index += 1;
  return frames;
}

// Relies on every frame before the target being full size: stereo frame 3 starts at 3 * 4136 + 8 =
// 12416. A refused seek leaves the stream unchanged.
bool qoa_stream_seek(QoaStream* s, u32 frame) {
  if (!s->data || frame >= s->frame_count) return false;
  u64 offset = (u64)frame * s->frame_bytes + QOA_HEADER_BYTES;
  if (offset >= s->size) return false;
  s->position = (u32)offset;
  s->frame_index = frame;
  // Zeros are enough here because qoa_read_frame loads the predictor state from the frame itself.
  memset(s->lms, 0, sizeof(s->lms));
  return true;
}

i16* qoa_decode_all(const u8* data, i32 size, Allocator* allocator, u32* out_frames, u32* out_channels,
                    u32* out_sample_rate) {
  QoaStream s;
  if (!qoa_stream_open(&s, data, size)) return nullptr;
  // Sized in whole frames, so the last decode also has the 5120 frames of room it asks for.
  u64 total = (u64)s.frame_count * QOA_FRAME_SAMPLES * s.channels;
  i16* samples = (i16*)allocator->alloc(allocator->ctx, total * 2, 16, 1);
  u32 frames = 0;
  while (frames < s.samples) {
    u32 n = qoa_stream_decode_frame(&s, samples + (u64)frames * s.channels, QOA_FRAME_SAMPLES);
    // A frame that fails ends the loop but keeps what was decoded before it.
    if (!n) break;
    frames += n;
  }
  if (out_frames) *out_frames = frames;
  if (out_channels) *out_channels = s.channels;
  if (out_sample_rate) *out_sample_rate = s.sample_rate;
  return samples;
}

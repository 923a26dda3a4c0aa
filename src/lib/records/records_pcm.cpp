/*
 * Fills a caller-supplied sound description for 16-bit mono samples, where one frame is one 2-byte
 * sample; 100 frames take 200 bytes.
 */
#include "lib/records/records_pcm.h"

AudioPcmDesc* pcm16_mono_desc(AudioPcmDesc* out, const i16* samples, u32 frame_count, u32 sample_rate) {
  out->format_tag = PCM_FORMAT_INTEGER;
  out->channels = 1;
  out->sample_rate = sample_rate;
  out->byte_rate = 2 * sample_rate;
  out->block_align = 2;
  out->bits_per_sample = 16;
  out->samples = samples;
  out->byte_size = 2 * frame_count;
  out->frame_count = frame_count;
  out->valid = 1;
  return out;
}

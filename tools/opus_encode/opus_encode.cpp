// opus_encode: a WAV file (8 to 32 bits, any rate, mono or stereo) or the microphone into an Ogg
// Opus file (RFC 7845 over RFC 3533) with the engine's encoder. Input at another rate than 48,000
// goes through the microphone's resampler; channels are mixed down or doubled to the settings'.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "engine/audio/audio_decode.h"
#include "engine/audio/microphone.h"
#include "lib/codec/opus/opus_encoder.h"

namespace {

// Frame counts, resampler output and granule positions are all in units of this rate, so one
// second is 48,000 whatever the file's own rate was.
constexpr u32 kRate = 48000;
constexpr i32 kFrame = 960;  // 20 ms

// The name is only printed in the closing summary. The other four fields are copied into the
// encoder's description in main, and channels also fixes how the frames are interleaved.
struct Settings {
  const char* name;
  u32 channels;
  i32 bitrate;
  u32 complexity;
  i32 constrained_vbr;
};
const Settings kVoice = {"voice", 1, 48000, 6, 1};
const Settings kRecord = {"recording", 2, 192000, 10, 0};

void* tool_alloc(void*, u64 size, u64 align, i32 zero) {
  // Alignments below 16 are raised to 16. A failed allocation comes back as null, and only the
  // size asked for is cleared, not the rounding.
  void* p = aligned_alloc(align < 16 ? 16 : align, (size + 15) & ~15ull);
  if (p && zero) memset(p, 0, size);
  return p;
}
void* tool_realloc(void*, void* ptr, u64 size, i32) { return realloc(ptr, size); }
void tool_free(void*, void* p) { free(p); }

bool read_file(const char* path, std::vector<u8>* out) {
  // Appends in chunks, so the size need not be known first. An empty file gives true and adds
  // nothing. When fopen fails, errno holds the reason the caller prints.
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  u8 buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out->insert(out->end(), buf, buf + n);
  fclose(f);
  return true;
}

// The Ogg page checksum: CRC-32 with the polynomial 0x04c11db7, not reflected, starting at 0.
u32 ogg_crc(const u8* data, size_t n) {
  u32 crc = 0;
  for (size_t i = 0; i < n; i++) {
    // Each byte enters at the top of the register because the shift goes left, towards the high
    // bit.
    crc ^= (u32)data[i] << 24;
    for (int k = 0; k < 8; k++) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
  }
  return crc;
}

// Least significant byte first, the byte order of Ogg pages and of the Opus header fields.
void put32(std::vector<u8>* v, u32 x) {
  for (int i = 0; i < 4; ++i) v->push_back((u8)(x >> (8 * i)));
}
void put64(std::vector<u8>* v, u64 x) {
  for (int i = 0; i < 8; ++i) v->push_back((u8)(x >> (8 * i)));
}

// Writes Ogg pages of one logical stream, one packet per page.
struct OggWriter {
  FILE* f;
  u32 serial;
  u32 sequence;
  bool ok = true;
  void page(const u8* packet, size_t size, u64 granule, u8 flags) {
    std::vector<u8> p = {'O', 'g', 'g', 'S', 0, flags};
    put64(&p, granule);
    put32(&p, serial);
    put32(&p, sequence++);
    put32(&p, 0);  // checksum, filled below
    // A packet's length is written as a run of 255s closed by one value below 255, so the closing
    // value is needed even when it is 0. 120 bytes give the single entry 120; 510 give 255, 255,
    // 0. The count has to fit one byte, which holds for packets under 65,025 bytes.
    size_t segments = size / 255 + 1;
    p.push_back((u8)segments);
    for (size_t i = 0; i + 1 < segments; ++i) p.push_back(255);
    p.push_back((u8)(size % 255));
    p.insert(p.end(), packet, packet + size);
    // The sum covers the whole page with its checksum field still zero, so it must be taken before
    // the field is filled. The field starts at byte 22: 4 + 1 + 1 + 8 + 4 + 4.
    u32 crc = ogg_crc(p.data(), p.size());
    for (int i = 0; i < 4; ++i) p[22 + i] = (u8)(crc >> (8 * i));
    // A short write is only remembered here; main looks at the flag once, after closing the file.
    if (fwrite(p.data(), 1, p.size(), f) != p.size()) ok = false;
  }
};

// Interleaved float frames at 48,000 with the settings' channel count, from a decoded WAV.
bool wav_to_frames(const char* path, u32 channels, std::vector<f32>* out) {
  std::vector<u8> file;
  if (!read_file(path, &file)) {
    fprintf(stderr, "opus_encode: cannot read %s: %s\n", path, strerror(errno));
    return false;
  }
  AudioPcmClip clip;
  if (!wav_decode(file.data(), (u32)file.size(), &clip)) {
    fprintf(stderr, "opus_encode: %s is not a WAV file this tool reads (see the log line above)\n", path);
    return false;
  }
  // A zero rate has to stop here because the rate is a divisor further down.
  if (clip.channels < 1 || clip.channels > 2 || !clip.sample_rate) {
    fprintf(stderr, "opus_encode: %s has %u channels at %u Hz; mono or stereo only\n", path, clip.channels, clip.sample_rate);
    return false;
  }
  // Every bit depth passes through 16-bit samples, so deeper files are reduced to that precision.
  std::vector<i16> pcm((size_t)clip.frames * clip.channels);
  if (!wav_to_s16(&clip, pcm.data())) {
    fprintf(stderr, "opus_encode: %s has %u bits per sample; 8, 16, 24 or 32 only\n", path, clip.bits_per_sample);
    return false;
  }
  // One channel at a time at the file's rate, then at 48,000.
  std::vector<std::vector<f32>> lanes(channels);
  for (u32 c = 0; c < channels; ++c) {
    std::vector<f32> in(clip.frames);
    for (u32 i = 0; i < clip.frames; ++i) {
      if (clip.channels == channels) {
        in[i] = pcm[(size_t)i * clip.channels + c] / 32768.0f;
      } else if (clip.channels == 2) {  // stereo to mono
        // The sum of two samples over 65,536 is their average over 32,768: 16,384 and 0 give 0.25.
        // The sum is made in int, so it cannot overflow.
        in[i] = (pcm[(size_t)i * 2] + pcm[(size_t)i * 2 + 1]) / 65536.0f;
      } else {  // mono to both
        in[i] = pcm[i] / 32768.0f;
      }
    }
    if (clip.sample_rate == kRate) {
      lanes[c] = std::move(in);
      continue;
    }
    std::vector<float> history(AUDIO_RESAMPLER_CAPACITY);
    // Each channel gets a fresh resampler and history, so nothing carries over from one channel to
    // the other and both come out equally long.
    AudioResampler r = {};
    r.in_rate = (f32)clip.sample_rate;
    r.out_rate = (f32)kRate;
    // Input frames per output frame: 44,100 Hz gives 0.91875, 96,000 Hz gives 2.
    r.step = (f64)clip.sample_rate / kRate;
    // Going down in rate, the cutoff shrinks with the ratio to keep out tones the new rate cannot
    // hold: 96,000 Hz gives 0.25, while 44,100 Hz stays at 0.5.
    r.cutoff = 0.5f * (r.out_rate / r.in_rate < 1 ? r.out_rate / r.in_rate : 1);
    r.half_taps = AUDIO_RESAMPLER_HALF_TAPS;
    r.capacity = AUDIO_RESAMPLER_CAPACITY;
    r.history = history.data();
    r.position = r.half_taps;
    // Half a window of silence in front so the converted sound starts on time, and behind so it
    // ends whole.
    std::vector<f32> padded((size_t)r.half_taps, 0.0f);
    padded.insert(padded.end(), in.begin(), in.end());
    padded.insert(padded.end(), (size_t)r.half_taps * 2 + 2, 0.0f);
    std::vector<f32>& o = lanes[c];
    // Room for all the padded input at the new rate, plus a margin of 16 for rounding.
    o.resize((size_t)((f64)padded.size() / r.step) + 16);
    i32 done = 0;
    for (size_t at = 0; at < padded.size(); at += 2048) {
      i32 n = (i32)(padded.size() - at < 2048 ? padded.size() - at : 2048);
      done += audio_resampler_process(&r, padded.data() + at, n, o.data() + done, (i32)o.size() - done);
    }
    // Cuts off what the silent padding produced, so the length matches the file's: 44,100 frames
    // at 44,100 Hz give 48,000. The product is 64-bit because it would overflow 32 bits within a
    // few seconds of sound.
    size_t expected = (size_t)((u64)clip.frames * kRate / clip.sample_rate);
    o.resize(expected < (size_t)done ? expected : (size_t)done);
  }
  size_t frames = lanes[0].size();
  out->assign(frames * channels, 0.0f);
  for (u32 c = 0; c < channels; ++c)
    for (size_t i = 0; i < frames && i < lanes[c].size(); ++i) (*out)[i * channels + c] = lanes[c][i];
  return true;
}

// Records from the default capture device through the microphone reader and the gain control.
bool mic_to_frames(f64 seconds, std::vector<f32>* out) {
  Microphone mic = {};
  MicrophoneDesc desc = {(i32)kRate};
  if (!microphone_open(&mic, &desc) || !microphone_sample_rate(&mic)) {
    fprintf(stderr, "opus_encode: no microphone (see the log line above)\n");
    return false;
  }
  AudioAgc agc = {(f32)kRate, 0.1f, 10.0f, 1.0f, 0.1f};
  // One value per frame, as the microphone path is mono: 2.5 seconds is 120,000.
  size_t want = (size_t)(seconds * kRate);
  fprintf(stderr, "opus_encode: recording %.1f s from the microphone at %u Hz\n", seconds, microphone_sample_rate(&mic));
  float block[kFrame];
  while (out->size() < want) {
    i32 n = microphone_read(&mic, block, kFrame);
    // Nothing to read yet: wait 5 ms rather than spin, then ask again.
    if (n <= 0) {
      struct timespec ts = {0, 5 * 1000 * 1000};
      nanosleep(&ts, nullptr);
      continue;
    }
    audio_agc_process(&agc, block, n);
    out->insert(out->end(), block, block + n);
  }
  // The last block can run past the wanted length, so the excess is dropped.
  out->resize(want);
  microphone_close(&mic);
  return true;
}

int usage() {
  fprintf(stderr,
          "usage: opus_encode [--record] IN.wav OUT.opus\n"
          "       opus_encode --mic SECONDS OUT.opus\n"
          "  voice settings (the default): mono, 48 kbit/s, complexity 6, constrained VBR, 20 ms frames\n"
          "  --record: stereo, 192 kbit/s, complexity 10, VBR, 20 ms frames\n");
  // Bad arguments exit with 2, failures while working with 1.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings* s = &kVoice;
  f64 mic_seconds = 0;
  int at = 1;
  if (at < argc && !strcmp(argv[at], "--record")) {
    s = &kRecord;
    at++;
  } else if (at < argc && !strcmp(argv[at], "--mic")) {
    if (at + 1 >= argc) return usage();
    char* end = nullptr;
    mic_seconds = strtod(argv[at + 1], &end);
    // Trailing characters such as the "s" in "5s" are refused. Writing the test as !(x > 0) also
    // refuses NaN.
    if (!end || *end || !(mic_seconds > 0) || mic_seconds > 3600) {
      fprintf(stderr, "opus_encode: --mic wants a number of seconds (0 to 3600), not '%s'\n", argv[at + 1]);
      return 2;
    }
    at += 2;
  }
  // From here on, a positive mic_seconds is what marks microphone mode, which has no input path
  // and keeps the mono voice settings.
  if (argc - at != (mic_seconds > 0 ? 1 : 2)) return usage();
  const char* out_path = argv[argc - 1];
  std::vector<f32> frames;
  if (mic_seconds > 0 ? !mic_to_frames(mic_seconds, &frames) : !wav_to_frames(argv[at], s->channels, &frames)) return 1;

  Allocator heap = {};
  heap.alloc = tool_alloc;
  heap.realloc = tool_realloc;
  heap.free = tool_free;
  OpusEncoderDesc desc = {s->channels, s->bitrate, s->complexity, s->constrained_vbr};
  // Created before the output is opened, so a refused encoder does not truncate an existing file.
  OpusEncoder* enc = opus_encoder_create(&desc, &heap);
  if (!enc) return 1;
  FILE* f = fopen(out_path, "wb");
  if (!f) {
    fprintf(stderr, "opus_encode: cannot write %s: %s\n", out_path, strerror(errno));
    opus_encoder_destroy(enc);
    return 1;
  }
  OggWriter ogg = {f, (u32)time(nullptr) ^ 0x51a7e5u, 0};
  u32 pre_skip = (u32)opus_encoder_lookahead(enc);
  std::vector<u8> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, (u8)s->channels, (u8)pre_skip, (u8)(pre_skip >> 8)};
  put32(&head, kRate);  // the input rate
  head.push_back(0);    // output gain
  head.push_back(0);
  head.push_back(0);  // channel mapping family 0
  // Flag 2 marks the stream's first page. Both header pages carry granule 0 since they hold no
  // sound.
  ogg.page(head.data(), head.size(), 0, 2);
  static const char kVendor[] = "Pellimore opus_encode";
  std::vector<u8> tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
  // The length is stored in front of the text, so the terminating zero is left out of both.
  put32(&tags, sizeof(kVendor) - 1);
  tags.insert(tags.end(), kVendor, kVendor + sizeof(kVendor) - 1);
  put32(&tags, 0);
  ogg.page(tags.data(), tags.size(), 0, 0);

  // Whole frames until the input and the codec's delay are out, the last padded with silence.
  u64 total = frames.size() / s->channels;
  // The decoder drops the first pre_skip frames, so that many more must be encoded. With 48,000
  // frames and a lookahead of 312, 48,312 are needed, which takes 51 packets.
  u64 needed = total + pre_skip;
  u64 packets = (needed + kFrame - 1) / kFrame;
  std::vector<f32> block((size_t)kFrame * s->channels);
  u8 packet[1275];
  u64 bytes = 0;
  for (u64 p = 0; p < packets; ++p) {
    for (i32 i = 0; i < kFrame * (i32)s->channels; ++i) {
      u64 k = p * kFrame * s->channels + (u64)i;
      block[(size_t)i] = k < frames.size() ? frames[(size_t)k] : 0.0f;
    }
    i32 n = opus_encode_f32(enc, block.data(), kFrame, packet, sizeof(packet));
    if (n <= 0) {
      fprintf(stderr, "opus_encode: the encoder failed on packet %llu (%d)\n", (unsigned long long)p, n);
      fclose(f);
      opus_encoder_destroy(enc);
      return 1;
    }
    bool last = p + 1 == packets;
    // A granule counts the frames decoded by the end of its page, pre-skip included. The last one
    // stops at the real end, so players trim the padding: in the example 48,312 instead of 48,960.
    // Flag 4 marks the last page.
    u64 granule = last ? needed : (p + 1) * kFrame;
    ogg.page(packet, (size_t)n, granule, last ? 4 : 0);
    bytes += (u64)n;
  }
  opus_encoder_destroy(enc);
  // fclose comes first so that it runs in either case and its final flush is checked too.
  if (fclose(f) != 0 || !ogg.ok) {
    fprintf(stderr, "opus_encode: writing %s failed\n", out_path);
    return 1;
  }
  printf("opus_encode: %s: %llu packets of 20 ms, %.1f s, %.1f kbit/s (%s settings)\n", out_path,
         (unsigned long long)packets, (f64)total / kRate, total ? (f64)bytes * 8 / ((f64)total / kRate) / 1000 : 0.0,
         s->name);
  return 0;
}

// Shared helpers of the Opus tests: a heap allocator, test signals and libopus-made streams.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <stdio.h>

#include <cmath>
#include <string>
#include <vector>

#include "lib/base/base_arena.h"

static void* opus_test_alloc(void*, u64 size, u64 align, i32 zero) {
  void* p = aligned_alloc(align < 16 ? 16 : align, (size + 15) & ~15ull);
  if (p && zero) memset(p, 0, size);
  return p;
}
static void opus_test_free(void*, void* p) { free(p); }

static inline Allocator opus_test_allocator() {
  Allocator a;
  memset(&a, 0, sizeof(a));
  a.alloc = opus_test_alloc;
  a.free = opus_test_free;
  return a;
}

enum OpusTestSignal { SIG_SWEEP, SIG_WHITE, SIG_PINK, SIG_CLICKS, SIG_SILENCE, SIG_CHORD, SIG_COUNT };

// Interleaved 16-bit samples at 48000 per second.
static inline std::vector<i16> opus_test_signal(int kind, int channels, int samples, unsigned seed) {
  std::vector<i16> pcm((size_t)samples * channels);
  unsigned s = seed * 2654435761u + 1;
  float b0 = 0, b1 = 0, b2 = 0;
  for (int i = 0; i < samples; i++) {
    for (int c = 0; c < channels; c++) {
      float v = 0;
      float t = (float)i / 48000.f;
      s = s * 1664525u + 1013904223u;
      float w = ((int)(s >> 8) / 8388608.f) - 1.f;
      switch (kind) {
        case SIG_SWEEP: v = 0.5f * sinf(2 * 3.14159265f * (100.f * t + 4000.f * t * t) + c); break;
        case SIG_WHITE: v = 0.3f * w; break;
        case SIG_PINK:
          b0 = 0.99765f * b0 + w * 0.0990460f;
          b1 = 0.96300f * b1 + w * 0.2965164f;
          b2 = 0.57000f * b2 + w * 1.0526913f;
          v = 0.15f * (b0 + b1 + b2 + w * 0.1848f);
          break;
        case SIG_CLICKS: v = (i % 2400) < 3 ? 0.9f : 0.f; break;
        case SIG_SILENCE: v = 0; break;
        default:
          v = 0.2f * (sinf(2 * 3.14159265f * 261.6f * t) + sinf(2 * 3.14159265f * 329.6f * t * (1 + 0.01f * c)) +
                      sinf(2 * 3.14159265f * 392.0f * t));
          break;
      }
      float x = v * 32767.f;
      if (x > 32767.f) x = 32767.f;
      if (x < -32768.f) x = -32768.f;
      pcm[(size_t)i * channels + c] = (i16)lrintf(x);
    }
  }
  return pcm;
}

struct OpusTestPacket {
  std::vector<u8> bytes;  // empty: a lost packet
};

// The libopus peer lives in opus_peer.cpp, the one file that includes libopus's header (its names
// are the same as ours).
enum { PEER_APP_VOIP = 0, PEER_APP_AUDIO = 1, PEER_APP_LOWDELAY = 2 };
enum { PEER_BW_NB = 0, PEER_BW_WB = 1, PEER_BW_SWB = 2, PEER_BW_FB = 3 };

struct OpusTestStreamDesc {
  int frame_size;    // 120, 240, 480, 960
  int channels;      // coded channels
  int bandwidth;     // PEER_BW_*
  int bitrate;       // bits per second
  int vbr;           // 0 CBR, 1 VBR, 2 constrained VBR
  int signal;        // OpusTestSignal
  int frames;        // frames to encode
  int application;   // PEER_APP_*
  int complexity;
};

// Encodes a stream with libopus; one packet per frame.
std::vector<OpusTestPacket> peer_encode(const OpusTestStreamDesc& d, unsigned seed);
// Joins `count` consecutive packets into one (codes 1, 2 or 3), padded by `pad` bytes when pad > 0.
std::vector<OpusTestPacket> peer_repacketize(const std::vector<OpusTestPacket>& in, int count, int pad);

struct PeerDecoder;
PeerDecoder* peer_decoder_create(int channels);
void peer_decoder_destroy(PeerDecoder* d);
// opus_decode_float; a null data pointer conceals.
int peer_decode(PeerDecoder* d, const u8* data, int len, float* pcm, int frame_size);
unsigned peer_final_range(PeerDecoder* d);

static inline std::vector<u8> read_all(const std::string& path) {
  std::vector<u8> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  u8 buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

// The packets of an Ogg file's first stream (pages read in order; checksums are not checked here).
static inline std::vector<std::vector<u8>> ogg_packets(const std::vector<u8>& f) {
  std::vector<std::vector<u8>> packets;
  std::vector<u8> partial;
  size_t pos = 0;
  while (pos + 27 <= f.size() && !memcmp(&f[pos], "OggS", 4)) {
    u32 nseg = f[pos + 26];
    const u8* lace = &f[pos + 27];
    size_t body = pos + 27 + nseg;
    for (u32 i = 0; i < nseg && body + lace[i] <= f.size(); i++) {
      partial.insert(partial.end(), &f[body], &f[body] + lace[i]);
      body += lace[i];
      if (lace[i] < 255) {
        packets.push_back(partial);
        partial.clear();
      }
    }
    pos = body;
  }
  return packets;
}


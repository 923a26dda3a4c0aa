// opus_decode: Ogg Opus (RFC 7845 over RFC 3533) to a 16-bit WAV with the engine's Opus decoder.
// Prints the packet count, any refused SILK or hybrid packets, and the SNR against opusdec's
// decoding of the same file (a REFERENCE.wav given as third argument, else opusdec is run).
#include <errno.h>
#include <math.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "lib/codec/opus/opus_decoder.h"

// Works in memory from start to end: ogg_read checks the pages and joins their segments into
// packets, and main takes the header from packet 0 and feeds packets from index 2 on to one
// decoder, in order. The floats collect in one interleaved buffer, which is trimmed, scaled and
// written as a WAV. The same 16-bit samples are then compared with a reference; a missing or
// unreadable reference changes only the printed line, not the exit code.
extern char** environ;

// Allocator callback: the alignment is raised to at least 16 and the size rounded up to a multiple
// of 16, e.g. 20 to 32. Only the requested size is zeroed.
static void* tool_alloc(void*, u64 size, u64 align, i32 zero) {
  void* p = aligned_alloc(align < 16 ? 16 : align, (size + 15) & ~15ull);
  if (p && zero) memset(p, 0, size);
  return p;
}
static void tool_free(void*, void* p) { free(p); }

static bool read_file(const char* path, std::vector<u8>* out) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  u8 buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out->insert(out->end(), buf, buf + n);
  fclose(f);
  return true;
}

// Bitwise CRC, highest bit first, starting at 0 with no final inversion; the common reflected
// CRC-32 routines give other values.
static u32 ogg_crc(const u8* data, size_t n) {
  u32 crc = 0;
  for (size_t i = 0; i < n; i++) {
    crc ^= (u32)data[i] << 24;
    for (int k = 0; k < 8; k++) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
  }
  return crc;
}

// The top byte is widened to u32 first, because a value of 128 or more shifted by 24 would not fit
// in int.
static inline u32 rd32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }
static inline u16 rd16(const u8* p) { return (u16)(p[0] | p[1] << 8); }

struct OggStream {
  std::vector<std::vector<u8>> packets;
  i64 last_granule = -1;
  bool ok = true;
  const char* error = "";
};

// The packets of the first logical stream, in order.
static OggStream ogg_read(const std::vector<u8>& file) {
  OggStream s;
  std::vector<u8> partial;
  u32 serial = 0;
  bool have_serial = false;
  size_t pos = 0;
  while (pos + 27 <= file.size()) {
    const u8* h = &file[pos];
    if (memcmp(h, "OggS", 4) != 0 || h[4] != 0) {
      s.ok = false;
      s.error = "not an Ogg page";
      return s;
    }
    u32 nseg = h[26];
    // A page cut off by the end of the file ends the loop without an error; the packets before it
    // are kept.
    if (pos + 27 + nseg > file.size()) break;
    size_t body = 0;
    for (u32 i = 0; i < nseg; i++) body += h[27 + i];
    size_t page_len = 27 + nseg + body;
    if (pos + page_len > file.size()) break;
    std::vector<u8> page(h, h + page_len);
    // The checksum is defined with its own four bytes as zero, so it is computed on a copy.
    page[22] = page[23] = page[24] = page[25] = 0;
    if (ogg_crc(page.data(), page.size()) != rd32(h + 22)) {
      s.ok = false;
      s.error = "page checksum mismatch";
      return s;
    }
    u32 page_serial = rd32(h + 14);
    if (!have_serial) {
      serial = page_serial;
      have_serial = true;
    }
    if (page_serial == serial) {
      i64 granule = (i64)((u64)rd32(h + 6) | (u64)rd32(h + 10) << 32);
      const u8* data = h + 27 + nseg;
      size_t off = 0;
      for (u32 i = 0; i < nseg; i++) {
        u8 lace = h[27 + i];
        partial.insert(partial.end(), data + off, data + off + lace);
        off += lace;
        // A segment of 255 says the packet goes on, so 255, 255, 10 is one packet of 520 bytes.
        // partial is declared outside the page loop, which lets a packet continue on the next
        // page.
        if (lace < 255) {
          s.packets.push_back(partial);
          partial.clear();
        }
      }
      // -1 marks a page on which no packet ends, so it has no position to keep.
      if (granule != -1) s.last_granule = granule;
    }
    pos += page_len;
  }
  return s;
}

static bool write_wav(const char* path, const std::vector<i16>& pcm, int channels) {
  FILE* f = fopen(path, "wb");
  if (!f) return false;
  u32 data_bytes = (u32)(pcm.size() * 2);
  u8 h[44];
  memcpy(h, "RIFF", 4);
  u32 v = 36 + data_bytes;
  memcpy(h + 4, &v, 4);
  memcpy(h + 8, "WAVEfmt ", 8);
  v = 16;
  memcpy(h + 16, &v, 4);
  u16 w = 1;
  memcpy(h + 20, &w, 2);
  w = (u16)channels;
  memcpy(h + 22, &w, 2);
  v = 48000;
  memcpy(h + 24, &v, 4);
  v = 48000 * 2 * channels;
  memcpy(h + 28, &v, 4);
  w = (u16)(2 * channels);
  memcpy(h + 32, &w, 2);
  w = 16;
  memcpy(h + 34, &w, 2);
  memcpy(h + 36, "data", 4);
  memcpy(h + 40, &data_bytes, 4);
  bool ok = fwrite(h, 1, 44, f) == 44 && fwrite(pcm.data(), 2, pcm.size(), f) == pcm.size();
  return fclose(f) == 0 && ok;
}

// The 16-bit samples of a PCM WAV file.
static bool read_wav(const char* path, std::vector<i16>* out, int* channels) {
  std::vector<u8> f;
  if (!read_file(path, &f) || f.size() < 12 || memcmp(&f[0], "RIFF", 4) || memcmp(&f[8], "WAVE", 4)) return false;
  size_t pos = 12;
  int bits = 0;
  while (pos + 8 <= f.size()) {
    u32 len = rd32(&f[pos + 4]);
    const u8* body = &f[pos + 8];
    if (!memcmp(&f[pos], "fmt ", 4) && len >= 16 && pos + 8 + 16 <= f.size()) {
      *channels = rd16(body + 2);
      bits = rd16(body + 14);
    } else if (!memcmp(&f[pos], "data", 4)) {
      // bits is still 0 if the data chunk comes before the format chunk, so that order is refused
      // here too.
      if (bits != 16) return false;
      size_t n = len;
      if (pos + 8 + n > f.size()) n = f.size() - pos - 8;
      out->resize(n / 2);
      memcpy(out->data(), body, out->size() * 2);
      return true;
    }
    pos += 8 + len + (len & 1);
  }
  return false;
}

// Runs opusdec (no shell) into a temporary WAV.
static bool run_opusdec(const char* in, char* out_path) {
  // opusdec writes a WAV header only for a name ending in ".wav".
  strcpy(out_path, "/tmp/opus_decode_ref_XXXXXX.wav");
  // The 4 is the length of ".wav", which follows the XXXXXX to be replaced.
  int fd = mkstemps(out_path, 4);
  if (fd < 0) return false;
  close(fd);
  const char* argv[] = {"opusdec", "--quiet", "--no-dither", "--rate", "48000", in, out_path, nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "opusdec", nullptr, nullptr, (char* const*)argv, environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: opus_decode IN.opus OUT.wav [REFERENCE.wav]\n");
    return 2;
  }
  std::vector<u8> file;
  if (!read_file(argv[1], &file)) {
    fprintf(stderr, "opus_decode: cannot read %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  OggStream ogg = ogg_read(file);
  if (!ogg.ok) {
    fprintf(stderr, "opus_decode: %s: %s\n", argv[1], ogg.error);
    return 1;
  }
  // The header fields read below reach byte 18, hence at least 19 bytes; a second packet, also a
  // header, has to be present.
  if (ogg.packets.size() < 2 || ogg.packets[0].size() < 19 || memcmp(ogg.packets[0].data(), "OpusHead", 8)) {
    fprintf(stderr, "opus_decode: %s: no OpusHead header\n", argv[1]);
    return 1;
  }
  const u8* head = ogg.packets[0].data();
  int channels = head[9];
  int pre_skip = rd16(head + 10);
  i16 gain_q8 = (i16)rd16(head + 16);
  int family = head[18];
  if (family != 0 || channels < 1 || channels > 2) {
    fprintf(stderr, "opus_decode: %s: only mono and stereo streams (mapping family 0) are supported\n", argv[1]);
    return 1;
  }
  Allocator a;
  memset(&a, 0, sizeof(a));
  a.alloc = tool_alloc;
  a.free = tool_free;
  OpusDecoder* dec = opus_decoder_create(channels, &a);
  if (!dec) return 1;
  // The gain is in 1/256 dB: 1536 is 6 dB, a factor of about 1.995.
  float gain = powf(10.f, (float)gain_q8 / (20.f * 256.f));
  // 5760 samples are 120 ms at 48000, the longest Opus packet, times two channels.
  std::vector<float> pcm(5760 * 2);
  std::vector<float> all;
  int packets = 0, silk = 0, hybrid = 0, errors = 0;
  for (size_t i = 2; i < ogg.packets.size(); i++) {
    const std::vector<u8>& p = ogg.packets[i];
    packets++;
    int n;
    // A clear top bit in the first byte means SILK or hybrid; both 0x60 bits set as well picks
    // hybrid, so 0x78 is hybrid and 0x08 is SILK.
    if (!p.empty() && !(p[0] & 0x80)) {
      if ((p[0] & 0x60) == 0x60) hybrid++;
      else silk++;
      // Keep the timing: a refused packet's duration is concealed.
      int dur = opus_toc_frame_samples(p[0], 48000);
      i16 sizes[48];
      int count = opus_packet_frames(p.data(), (int)p.size(), sizes, nullptr);
      if (count < 0) count = 1;
      int total = dur * count;
      n = 0;
      // Null input asks the decoder for concealment, at most 960 samples a call: three 960-sample
      // frames take three calls. A result of 0 or less ends the loop, which could not progress.
      while (n < total) {
        int r = opus_decode_f32(dec, nullptr, 0, pcm.data(), total - n < 960 ? total - n : 960);
        if (r <= 0) break;
        all.insert(all.end(), pcm.begin(), pcm.begin() + r * channels);
        n += r;
      }
      continue;
    }
    n = opus_decode_f32(dec, p.data(), (int)p.size(), pcm.data(), 5760);
    if (n < 0) {
      errors++;
      continue;
    }
    all.insert(all.end(), pcm.begin(), pcm.begin() + n * channels);
  }
  opus_decoder_destroy(dec);
  size_t frames = all.size() / channels;
  size_t first = (size_t)pre_skip < frames ? (size_t)pre_skip : frames;
  size_t last = frames;
  // The final position counts the pre-skip too, so it is a frame index into all: with pre-skip
  // 312, position 48312 and 48960 decoded, samples 312 to 48311 remain, 48000 in total.
  if (ogg.last_granule >= pre_skip && (size_t)ogg.last_granule < last) last = (size_t)ogg.last_granule;
  if (last < first) last = first;
  std::vector<i16> out;
  out.reserve((last - first) * channels);
  for (size_t i = first * channels; i < last * channels; i++) {
    float v = all[i] * gain * 32768.f;
    // Full scale 1.0 becomes 32768, one above the i16 range, so clamp before the cast.
    v = v > 32767.f ? 32767.f : v < -32768.f ? -32768.f : v;
    out.push_back((i16)lrintf(v));
  }
  if (!write_wav(argv[2], out, channels)) {
    fprintf(stderr, "opus_decode: cannot write %s\n", argv[2]);
    return 1;
  }
  printf("packets: %d\n", packets);
  if (silk || hybrid) printf("refused: %d SILK and %d hybrid packets (concealed)\n", silk, hybrid);
  if (errors) printf("packets that failed to decode: %d\n", errors);
  printf("samples: %zu per channel, %d channel(s)\n", last - first, channels);
  char tmp[64] = "";
  const char* ref_path = argc > 3 ? argv[3] : nullptr;
  if (!ref_path && run_opusdec(argv[1], tmp)) ref_path = tmp;
  if (ref_path) {
    std::vector<i16> ref;
    int ref_channels = 0;
    if (read_wav(ref_path, &ref, &ref_channels) && ref_channels == channels) {
      size_t n = ref.size() < out.size() ? ref.size() : out.size();
      double sig = 0, noise = 0;
      for (size_t i = 0; i < n; i++) {
        double r = ref[i], d = (double)out[i] - r;
        sig += r * r;
        noise += d * d;
      }
      // Zero noise is split off to avoid dividing by it; the small term keeps log10 finite for a
      // silent reference.
      if (noise == 0) printf("SNR against opusdec: identical over %zu samples\n", n / channels);
      else printf("SNR against opusdec: %.1f dB over %zu samples\n", 10 * log10((sig + 1e-9) / noise), n / channels);
    } else {
      printf("SNR against opusdec: reference not readable\n");
    }
  } else {
    printf("SNR against opusdec: opusdec not available\n");
  }
  // run_opusdec fills tmp before it can fail, so a leftover file is removed in that case too; a
  // reference given by the user leaves tmp empty.
  if (tmp[0]) unlink(tmp);
  return 0;
}

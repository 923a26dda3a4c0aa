// The engine's Opus encoder beside libopus, driven by opus_encoder_peer_test.py (and by hand).
//
//   opus_encode_compare stream IN.f32 CHANNELS FRAME BITRATE COMPLEXITY CVBR OUT_PREFIX [zero]
//     Encodes IN (interleaved 32-bit floats at 48000 Hz, padded with the codec's 120 samples of
//     delay and to whole frames) with our encoder and with libopus's low-delay (CELT-only) encoder at
//     the same settings. Every packet of ours is decoded by libopus and by our decoder, whose final
//     ranges must equal our encoder's. Writes OUT_PREFIX.ours.pkt (packets, each behind a 16-bit
//     little-endian length), OUT_PREFIX.ours.f32 and OUT_PREFIX.libopus.f32 (both streams decoded by
//     libopus) and prints one JSON line of counts. With `zero` our encoder's music/activity
//     classifier runs with all-zero weights instead of its trained ones.
//   opus_encode_compare matrix SPEECH.f32 STRIDE [PACKET_PREFIX]
//     Every STRIDE-th case of {2.5, 5, 10, 20 ms} x {mono, stereo} x {6 .. 510 kbit/s} x
//     {complexity 0..10} x {VBR, constrained VBR} x {sweep, noise, pink noise, clicks, silence,
//     chord, speech}: every packet decodes in both decoders at the encoder's final range, none is
//     longer than 1275 bytes, mono input never sets the stereo bit, unconstrained VBR never fills
//     the rate reservoir. Prints the totals; exits 1 on any failure. STRIDE 1 is the whole sweep.
//     With PACKET_PREFIX the packets of the mono and stereo cases are kept, one after another, in
//     PACKET_PREFIX.1.pkt and PACKET_PREFIX.2.pkt (lengths as above), for another decoder to read.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/codec/opus/opus_decoder.h"
#include "lib/codec/opus/opus_encoder.h"
#include "lib/codec/opus/opus_peer_encoder.h"
#include "lib/codec/opus/opus_test_util.h"

namespace {

struct Counts {
  long packets = 0, range_mismatches = 0, libopus_errors = 0, our_errors = 0, encode_errors = 0;
  long bytes = 0, max_bytes = 0, reservoir_nonzero = 0, identical = 0, bytes_libopus = 0, mono_stereo_bit = 0;
};

bool read_floats(const char* path, std::vector<f32>* out) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  f32 buf[4096];
  size_t n;
  while ((n = fread(buf, 4, 4096, f)) > 0) out->insert(out->end(), buf, buf + n);
  fclose(f);
  return true;
}

bool write_bytes(const std::string& path, const void* data, size_t n) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(data, 1, n, f) == n;
  return fclose(f) == 0 && ok;
}

struct Settings {
  int channels, frame, bitrate, complexity, cvbr;
  int zero_weights;  // the classifier with all-zero weights (outputs 0.5)
};

// Encodes pcm (whole frames) with ours, checking every packet in both decoders; optionally keeps
// the packets and libopus's decoding of them.
Counts encode_and_check(const Settings& s, const std::vector<f32>& pcm, std::vector<u8>* packets,
                        std::vector<f32>* decoded) {
  Counts c;
  Allocator a = opus_test_allocator();
  OpusEncoderDesc d = {(u32)s.channels, s.bitrate, (u32)s.complexity, s.cvbr};
  OpusEncoder* enc = opus_encoder_create(&d, &a);
  if (!enc) {
    c.encode_errors = 1;
    return c;
  }
  if (s.zero_weights) enc->analysis.classifier = &opus_analysis_classifier_zero;
  OpusDecoder* ours = opus_decoder_create(s.channels, &a);
  PeerDecoder* peer = peer_decoder_create(s.channels);
  const size_t step = (size_t)s.frame * s.channels;
  std::vector<f32> out_ours(step), out_peer(step);
  u8 packet[1500];
  for (size_t off = 0; off + step <= pcm.size(); off += step) {
    i32 n = opus_encode_f32(enc, &pcm[off], s.frame, packet, 1275);
    if (n < 2) {
      c.encode_errors++;
      break;
    }
    c.packets++;
    c.bytes += n;
    if (n > c.max_bytes) c.max_bytes = n;
    if (!s.cvbr && enc->celt.rate_reservoir != 0) c.reservoir_nonzero++;
    if (s.channels == 1 && (packet[0] & 4)) c.mono_stereo_bit++;
    u32 range = enc->celt.seed;
    if (opus_decode_f32(ours, packet, n, out_ours.data(), s.frame) != s.frame) c.our_errors++;
    if (peer_decode(peer, packet, n, out_peer.data(), s.frame) != s.frame) c.libopus_errors++;
    // A 2-byte packet is a frame the encoder gave up on; it carries no range to compare.
    if (n > 2 && (peer_final_range(peer) != range || ours->celt.rng != range)) c.range_mismatches++;
    if (packets) {
      packets->push_back((u8)n);
      packets->push_back((u8)(n >> 8));
      packets->insert(packets->end(), packet, packet + n);
    }
    if (decoded) decoded->insert(decoded->end(), out_peer.begin(), out_peer.end());
  }
  peer_decoder_destroy(peer);
  opus_decoder_destroy(ours);
  opus_encoder_destroy(enc);
  return c;
}

int run_stream(int argc, char** argv) {
  if (argc != 9 && !(argc == 10 && !strcmp(argv[9], "zero"))) return 2;
  Settings s = {atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), atoi(argv[6]), atoi(argv[7]), argc == 10};
  std::string prefix = argv[8];
  std::vector<f32> pcm;
  if (!read_floats(argv[2], &pcm) || s.channels < 1 || s.channels > 2 || s.frame <= 0) {
    fprintf(stderr, "opus_encode_compare: cannot read %s or bad settings\n", argv[2]);
    return 2;
  }
  // The codec's delay, then whole frames.
  const size_t step = (size_t)s.frame * s.channels;
  pcm.resize(pcm.size() + (size_t)OPUS_ENC_LOOKAHEAD * s.channels, 0.f);
  pcm.resize((pcm.size() + step - 1) / step * step, 0.f);

  std::vector<u8> packets;
  std::vector<f32> decoded;
  Counts c = encode_and_check(s, pcm, &packets, &decoded);

  PeerEncoder* theirs = peer_encoder_create(s.channels, s.bitrate, s.complexity, s.cvbr);
  PeerDecoder* peer = peer_decoder_create(s.channels);
  std::vector<f32> decoded_theirs, buf(step);
  u8 packet[1500];
  size_t at = 0;
  for (size_t off = 0; off + step <= pcm.size(); off += step) {
    int n = peer_encode_float(theirs, &pcm[off], s.frame, packet, 1275);
    if (n < 1 || peer_decode(peer, packet, n, buf.data(), s.frame) != s.frame) break;
    decoded_theirs.insert(decoded_theirs.end(), buf.begin(), buf.end());
    c.bytes_libopus += n;
    // Ours at the same position (length-prefixed).
    if (at + 2 <= packets.size()) {
      size_t len = packets[at] | (size_t)packets[at + 1] << 8;
      if (len == (size_t)n && !memcmp(&packets[at + 2], packet, (size_t)n)) c.identical++;
      at += 2 + len;
    }
  }
  peer_decoder_destroy(peer);
  peer_encoder_destroy(theirs);
  bool ok = write_bytes(prefix + ".ours.pkt", packets.data(), packets.size()) &&
            write_bytes(prefix + ".ours.f32", decoded.data(), decoded.size() * 4) &&
            write_bytes(prefix + ".libopus.f32", decoded_theirs.data(), decoded_theirs.size() * 4);
  printf("{\"packets\": %ld, \"range_mismatches\": %ld, \"libopus_errors\": %ld, \"our_errors\": %ld, "
         "\"encode_errors\": %ld, \"bytes\": %ld, \"max_bytes\": %ld, \"reservoir_nonzero\": %ld, "
         "\"identical\": %ld, \"bytes_libopus\": %ld, \"mono_stereo_bit\": %ld}\n",
         c.packets, c.range_mismatches, c.libopus_errors, c.our_errors, c.encode_errors, c.bytes, c.max_bytes,
         c.reservoir_nonzero, c.identical, c.bytes_libopus, c.mono_stereo_bit);
  return ok ? 0 : 1;
}

int run_matrix(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  std::vector<u8> kept[2];
  std::vector<f32> speech;
  long stride = atol(argv[3]);
  if (!read_floats(argv[2], &speech) || speech.size() < 48000 || stride < 1) {
    fprintf(stderr, "opus_encode_compare: cannot read speech from %s (a second at least) or bad stride\n", argv[2]);
    return 2;
  }
  const int frames[4] = {120, 240, 480, 960};
  const int rates[14] = {6000, 8000, 12000, 16000, 24000, 32000, 48000, 64000, 96000, 128000, 192000, 256000, 384000, 510000};
  const int signals = SIG_COUNT + 1;  // the test signals and speech
  const int samples = 9600;           // 0.2 s per case
  Counts total;
  long cases = 0, failed = 0, index = 0;
  for (int f = 0; f < 4; f++)
    for (int ch = 1; ch <= 2; ch++)
      for (int r = 0; r < 14; r++)
        for (int cx = 0; cx <= 10; cx++)
          for (int cvbr = 0; cvbr < 2; cvbr++)
            for (int sig = 0; sig < signals; sig++, index++) {
              if (index % stride != 0) continue;
              Settings s = {ch, frames[f], rates[r], cx, cvbr, 0};
              std::vector<f32> pcm((size_t)samples * ch);
              if (sig < SIG_COUNT) {
                std::vector<i16> v = opus_test_signal(sig, ch, samples, (unsigned)index);
                for (size_t i = 0; i < v.size(); i++) pcm[i] = v[i] / 32768.f;
              } else {  // a stretch of the speech, the second channel a little later
                size_t start = ((size_t)index * 7919) % (speech.size() - samples - 64);
                for (int i = 0; i < samples; i++)
                  for (int c = 0; c < ch; c++) pcm[(size_t)i * ch + c] = speech[start + i + c * 37];
              }
              Counts c = encode_and_check(s, pcm, argc == 5 ? &kept[ch - 1] : nullptr, nullptr);
              cases++;
              bool bad = c.range_mismatches || c.libopus_errors || c.our_errors || c.encode_errors ||
                         c.max_bytes > 1275 || c.reservoir_nonzero || c.mono_stereo_bit;
              if (bad) {
                failed++;
                if (failed <= 20)
                  fprintf(stderr, "failed: frame %d ch %d rate %d cx %d cvbr %d signal %d: ranges %ld, libopus %ld, "
                          "ours %ld, encode %ld, max %ld bytes, reservoir %ld, mono with the stereo bit %ld\n",
                          s.frame, ch, s.bitrate, cx, cvbr, sig, c.range_mismatches, c.libopus_errors, c.our_errors,
                          c.encode_errors, c.max_bytes, c.reservoir_nonzero, c.mono_stereo_bit);
              }
              total.packets += c.packets;
              total.range_mismatches += c.range_mismatches;
              total.libopus_errors += c.libopus_errors;
              total.our_errors += c.our_errors;
              if (c.max_bytes > total.max_bytes) total.max_bytes = c.max_bytes;
            }
  if (argc == 5)
    for (int ch = 1; ch <= 2; ch++)
      if (!write_bytes(std::string(argv[4]) + "." + std::to_string(ch) + ".pkt", kept[ch - 1].data(), kept[ch - 1].size()))
        failed++;
  printf("{\"cases\": %ld, \"failed\": %ld, \"packets\": %ld, \"range_mismatches\": %ld, \"libopus_errors\": %ld, "
         "\"our_errors\": %ld, \"max_bytes\": %ld}\n",
         cases, failed, total.packets, total.range_mismatches, total.libopus_errors, total.our_errors, total.max_bytes);
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && !strcmp(argv[1], "stream")) return run_stream(argc, argv);
  if (argc >= 2 && !strcmp(argv[1], "matrix")) return run_matrix(argc, argv);
  fprintf(stderr, "usage: opus_encode_compare stream IN.f32 CHANNELS FRAME BITRATE COMPLEXITY CVBR OUT_PREFIX\n"
                  "       opus_encode_compare matrix SPEECH.f32 STRIDE [PACKET_PREFIX]\n");
  return 2;
}

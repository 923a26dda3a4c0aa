// Ogg Opus files made by other encoders (opusenc with 5 and 2.5 ms frames, ffmpeg's own CELT
// encoder) decode with libopus's final ranges and samples.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "lib/codec/opus/opus_decoder.h"
#include "opus_test_util.h"

// Each listed file is split into packets and fed to our decoder and the libopus peer in lockstep,
// both created with the channel count from the file's own header. Sample count and range state are
// compared after each packet, so a bitstream divergence is reported where it starts; sample errors
// add up over the file and are judged once at the end.
TEST(OpusFiles, OtherEncodersMatchLibopus) {
  const char* files[] = {"opusenc_stereo_5ms.opus", "opusenc_mono_2_5ms.opus", "ffmpeg_celt_stereo.opus",
                         "speech_espeak_5ms.opus", "speech_espeak_ffmpeg.opus"};
  for (const char* name : files) {
    std::string path = std::string(QX_SOURCE_DIR) + "/tests/data/opus/" + name;
    std::vector<std::vector<u8>> packets = ogg_packets(read_all(path));
    ASSERT_GT(packets.size(), 10u) << path;
    ASSERT_EQ(memcmp(packets[0].data(), "OpusHead", 8), 0);
    // Byte 9 of the identification header, after the 8-byte magic and the version, is the channel
    // count.
    int channels = packets[0][9];
    Allocator a = opus_test_allocator();
    OpusDecoder* ours = opus_decoder_create(channels, &a);
    PeerDecoder* ref = peer_decoder_create(channels);
    std::vector<float> p1(5760 * 2), p2(5760 * 2);
    double sig = 0, noise = 0, maxerr = 0;
    int celt = 0;
    // Packets 0 and 1 are the identification and comment headers, so audio begins at 2.
    for (size_t i = 2; i < packets.size(); i++) {
      const std::vector<u8>& p = packets[i];
      ASSERT_TRUE(p[0] & 0x80) << name << ": packet " << i << " is not CELT-only";
      celt++;
      int n1 = opus_decode_f32(ours, p.data(), (int)p.size(), p1.data(), 5760);
      int n2 = peer_decode(ref, p.data(), (int)p.size(), p2.data(), 5760);
      ASSERT_EQ(n1, n2) << name << " packet " << i;
      ASSERT_EQ(ours->celt.rng, peer_final_range(ref)) << name << " packet " << i;
      for (int k = 0; k < n1 * channels; k++) {
        double e = fabs((double)p1[k] - p2[k]);
        maxerr = std::max(maxerr, e);
        sig += (double)p2[k] * p2[k];
        noise += e * e;
      }
    }
    EXPECT_GT(celt, 10);
    EXPECT_LT(maxerr, 1e-4) << name;
    // The 1e-30 keeps a sample-exact file from dividing by zero.
    EXPECT_GE(10 * log10(sig / (noise + 1e-30)), 60.0) << name;
    opus_decoder_destroy(ours);
    peer_decoder_destroy(ref);
  }
}

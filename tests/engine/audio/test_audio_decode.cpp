// WAV clips made by sox and Python's wave module (8- to 32-bit samples checked against sox's own
// conversion to 16 bits), by libsndfile through python3-soundfile (checked against numpy) and
// hand-built edge cases; QOA clips made by the reference encoder in
// tests/data/audio, whose reconstruction the decoder must match bit for bit.
#include <gtest/gtest.h>

#include "engine/audio/audio_decode.h"
#include "engine/audio/audio_test_util.h"

namespace {

// Checks the WAV and QOA decoders against references made elsewhere. WAV input comes from outside
// tools run through the shell or from the byte builders below, which nest: fmt_body fills a chunk,
// chunk appends it to a list, and riff wraps the list. Accepted files have their header fields and
// samples compared; refused WAV files are recognised by their log message. QOA output is compared
// by hash, taken over count * 2 bytes, so count means samples over all channels, not frames.
u64 fnv64(const i16* s, u64 count) {
  u64 h = 0xCBF29CE484222325ull;
  const u8* p = (const u8*)s;
  for (u64 i = 0; i < count * 2; ++i) {
    h ^= p[i];
    h *= 0x100000001B3ull;
  }
  return h;
}

// Low byte first, as RIFF wants it, whatever the host's byte order: 1000 (0x3E8) becomes E8 03 00
// 00.
void put32(std::vector<u8>& v, u32 x) {
  for (int i = 0; i < 4; ++i) v.push_back((u8)(x >> (8 * i)));
}
void put16(std::vector<u8>& v, u16 x) {
  v.push_back((u8)x);
  v.push_back((u8)(x >> 8));
}
// The default of `declared` stands for the body's real size, so 0xFFFFFFFF itself cannot be
// written as a false size. The pad byte depends on the real body and is not counted in the size
// field: a 5-byte body gives 8 + 5 + 1 = 14 bytes with 5 declared.
void chunk(std::vector<u8>& v, const char* id, const std::vector<u8>& body, u32 declared = 0xFFFFFFFFu) {
  v.insert(v.end(), id, id + 4);
  put32(v, declared == 0xFFFFFFFFu ? (u32)body.size() : declared);
  v.insert(v.end(), body.begin(), body.end());
  if (body.size() & 1) v.push_back(0);
}
// Builds the 16-byte form. Byte rate and block size are derived from the other fields: 8000 hertz,
// mono, 16 bits give 16000 bytes a second and 2 bytes a frame.
std::vector<u8> fmt_body(u16 tag, u16 channels, u32 rate, u16 bits) {
  std::vector<u8> b;
  put16(b, tag);
  put16(b, channels);
  put32(b, rate);
  put32(b, rate * channels * bits / 8);
  put16(b, (u16)(channels * bits / 8));
  put16(b, bits);
  return b;
}
// The size field counts the WAVE tag and the chunks but not the 8 bytes before them, so an empty
// list makes a 12-byte file that declares 4.
std::vector<u8> riff(const std::vector<u8>& chunks) {
  std::vector<u8> v = {'R', 'I', 'F', 'F'};
  put32(v, (u32)chunks.size() + 4);
  v.insert(v.end(), {'W', 'A', 'V', 'E'});
  v.insert(v.end(), chunks.begin(), chunks.end());
  return v;
}

}  // namespace

TEST(Wav, DepthsFromPythonWaveConvertLikeSox) {
  std::string dir = audio_temp_dir();
  std::string py = dir + "/make.py";
  // Writes 1000 stereo frames for each width from 1 to 4 bytes. The two channels differ in level,
  // sign and pitch, so swapped channels would show, and the small (i % 7) term varies the lowest
  // bits. One-byte samples are stored unsigned around 128, the wider ones signed.
  const char* script =
      "import wave, math, sys\n"
      "for w in (1, 2, 3, 4):\n"
      "    f = wave.open(sys.argv[1] + '/d%d.wav' % w, 'wb')\n"
      "    f.setnchannels(2); f.setsampwidth(w); f.setframerate(22050)\n"
      "    top = (1 << (8 * w - 1)) - 1\n"
      "    data = bytearray()\n"
      "    for i in range(1000):\n"
      "        for c in range(2):\n"
      "            v = int(top * (0.9 if c == 0 else -0.7) * math.sin(2 * math.pi * (300 + 200 * c) * i / 22050) + (i % 7) * (c * 2 - 1))\n"
      "            v = max(-top - 1, min(top, v))\n"
      "            data += ((v + 128) & 255).to_bytes(1, 'little') if w == 1 else v.to_bytes(w, 'little', signed=True)\n"
      "    f.writeframes(bytes(data)); f.close()\n";
  ASSERT_TRUE(audio_write_file(py, script, strlen(script)));
  ASSERT_EQ(audio_run("/usr/bin/python3 " + py + " " + dir), 0);
  for (int w = 1; w <= 4; ++w) {
    std::string wav = dir + "/d" + std::to_string(w) + ".wav", raw = dir + "/d" + std::to_string(w) + ".raw";
    // -D turns sox's dither off; with that noise added, a byte-for-byte comparison could not hold.
    ASSERT_EQ(audio_run("sox -D " + wav + " -b 16 -e signed-integer -t raw " + raw), 0) << w;
    std::vector<u8> file = audio_read_file(wav), ref = audio_read_file(raw);
    AudioPcmClip clip;
    ASSERT_TRUE(wav_decode(file.data(), (u32)file.size(), &clip)) << w;
    EXPECT_EQ(clip.bits_per_sample, 8 * w);
    EXPECT_EQ(clip.channels, 2);
    EXPECT_EQ(clip.sample_rate, 22050u);
    ASSERT_EQ(clip.frames, 1000u);
    // 1000 frames of two channels are 2000 samples, or 4000 bytes, which is the size the raw
    // reference must have.
    std::vector<i16> s16(2000);
    ASSERT_TRUE(wav_to_s16(&clip, s16.data()));
    ASSERT_EQ(ref.size(), 4000u);
    EXPECT_EQ(memcmp(s16.data(), ref.data(), 4000), 0) << "bits " << 8 * w;
  }
}

TEST(Wav, SoxFloatAndExtensibleFilesAreRefused) {
  std::string dir = audio_temp_dir();
  struct Case {
    const char* args;
    // The number in each message is the file's format tag: 3 is IEEE float, and 65534 (0xFFFE) is
    // the extensible format that sox picks for four 24-bit channels.
    const char* message;
  } cases[] = {{"-b 32 -e floating-point -c 1", "unsupported audio format: 3"},
               {"-b 24 -e signed-integer -c 4", "unsupported audio format: 65534"}};
  for (const Case& c : cases) {
    std::string wav = dir + "/x.wav";
    ASSERT_EQ(audio_run(std::string("sox -n -r 8000 ") + c.args + " " + wav + " synth 0.01 sine 440"), 0);
    std::vector<u8> file = audio_read_file(wav);
    AudioPcmClip clip;
    EXPECT_FALSE(wav_decode(file.data(), (u32)file.size(), &clip));
    EXPECT_TRUE(audio_log_has(c.message)) << c.message;
  }
  // sox's own 16-bit file decodes with its samples in place.
  std::string wav = dir + "/s16.wav";
  ASSERT_EQ(audio_run("sox -n -r 11025 -b 16 -c 2 " + wav + " synth 0.02 sine 440"), 0);
  std::vector<u8> file = audio_read_file(wav);
  AudioPcmClip clip;
  ASSERT_TRUE(wav_decode(file.data(), (u32)file.size(), &clip));
  // 11025 * 0.02 is 220.5, of which 220 whole frames are written.
  EXPECT_EQ(clip.frames, 220u);
  // The clip points into the file's buffer and holds no samples of its own, so `file` has to
  // outlive it. Ending exactly at the buffer's end shows that the header was skipped by the right
  // amount.
  EXPECT_EQ(clip.samples + clip.data_bytes, file.data() + file.size());
}

TEST(Wav, ChunkWalkEdgeCases) {
  std::vector<u8> pcm = {1, 0, 2, 0, 3, 0, 4, 0};
  std::vector<u8> list = {'I', 'N', 'F', 'O', 'x'};  // odd size: a pad byte follows
  {
    std::vector<u8> c;
    // An odd chunk stands before fmt and another before data. A walk that missed a pad byte would
    // read the next id one byte early and lose the chunk.
    chunk(c, "LIST", list);
    chunk(c, "fmt ", fmt_body(1, 1, 8000, 16));
    chunk(c, "junk", {9, 9, 9});
    chunk(c, "data", pcm);
    std::vector<u8> f = riff(c);
    AudioPcmClip clip;
    ASSERT_TRUE(wav_decode(f.data(), (u32)f.size(), &clip));
    EXPECT_EQ(clip.frames, 4u);
    EXPECT_EQ(((const i16*)clip.samples)[3], 4);
  }
  {  // data longer than the file: cut to the bytes present
    std::vector<u8> c;
    chunk(c, "fmt ", fmt_body(1, 2, 8000, 16));
    chunk(c, "data", pcm, 1000);
    std::vector<u8> f = riff(c);
    AudioPcmClip clip;
    ASSERT_TRUE(wav_decode(f.data(), (u32)f.size(), &clip));
    // 8 bytes are present of the 1000 declared; at 2 channels of 2 bytes that makes 2 frames.
    EXPECT_EQ(clip.data_bytes, 8u);
    EXPECT_EQ(clip.frames, 2u);
  }
  {  // a chunk size near 2^32 ends the walk instead of wrapping back into the file
    std::vector<u8> c;
    chunk(c, "fmt ", fmt_body(1, 1, 8000, 16));
    // The size is 2^32 - 8, so adding the 8 header bytes in 32 bits would give a step of 0.
    chunk(c, "big ", {}, 0xFFFFFFF8u);
    chunk(c, "data", pcm);
    std::vector<u8> f = riff(c);
    AudioPcmClip clip;
    EXPECT_FALSE(wav_decode(f.data(), (u32)f.size(), &clip));
    EXPECT_TRUE(audio_log_has("missing required chunks: fmt=1, data=0"));
  }
  struct Bad {
    std::vector<u8> bytes;
    const char* message;
  };
  std::vector<u8> shortfmt;
  // Holds the tag and the channel count and then stops, before the sample rate.
  chunk(shortfmt, "fmt ", {1, 0, 1, 0});
  std::vector<u8> nochan;
  chunk(nochan, "fmt ", fmt_body(1, 0, 8000, 16));
  chunk(nochan, "data", pcm);
  std::vector<u8> truncated = riff({});
  // One byte short of the 12 that RIFF, the size and WAVE take.
  truncated.resize(11);
  std::vector<Bad> bad = {
      {truncated, "file too small for wav header: 11"},
      {{'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, "invalid riff header"},
      {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'X'}, "invalid wave header"},
      {riff(shortfmt), "format chunk too small"},
      {riff(nochan), "wav: 0 channels, 16 bits per sample"},
  };
  for (const Bad& b : bad) {
    AudioPcmClip clip;
    EXPECT_FALSE(wav_decode(b.bytes.data(), (u32)b.bytes.size(), &clip)) << b.message;
    EXPECT_TRUE(audio_log_has(b.message)) << b.message;
  }
}

TEST(Qoa, DecodesTheReferenceEncodersFilesBitExact) {
  struct Case {
    const char* name;
    u32 channels, rate, frames;
    u64 hash;
  } cases[] = {{"sweep_mono.qoa", 1, 44100, 12000, 0x06EF1E999129B298ull},
               {"tone_noise_stereo.qoa", 2, 48000, 6000, 0x71F783D42C5CD3C0ull},
               {"tones_8ch.qoa", 8, 22050, 5200, 0x68F7F1F23A3E0905ull}};
  AudioTestArena a;
  for (const Case& c : cases) {
    std::vector<u8> f = audio_read_file(audio_data_path(c.name));
    ASSERT_FALSE(f.empty()) << c.name;
    u32 frames = 0, channels = 0, rate = 0;
    i16* s = qoa_decode_all(f.data(), (i32)f.size(), &a.allocator, &frames, &channels, &rate);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(channels, c.channels);
    EXPECT_EQ(rate, c.rate);
    // The hash wants samples, so frames are multiplied by channels: the stereo clip has 6000 * 2 =
    // 12000.
    EXPECT_EQ(fnv64(s, (u64)frames * channels), c.hash) << c.name;
  }
}

TEST(Qoa, StreamLimitsSeekAndDamage) {
  std::vector<u8> f = audio_read_file(audio_data_path("sweep_mono.qoa"));
  ASSERT_FALSE(f.empty());
  AudioTestArena a;
  u32 frames, channels, rate;
  i16* all = qoa_decode_all(f.data(), (i32)f.size(), &a.allocator, &frames, &channels, &rate);
  ASSERT_TRUE(all);
  QoaStream s;
  ASSERT_TRUE(qoa_stream_open(&s, f.data(), (i32)f.size()));
  // 12000 samples at 5120 a frame make two full frames and one of 1760.
  EXPECT_EQ(s.frame_count, 3u);
  // A full mono frame is an 8-byte header, 16 bytes of predictor state and 256 slices of 8 bytes:
  // 8 + 16 + 2048.
  EXPECT_EQ(s.frame_bytes, 2072u);
  // Room for eight channels is 5120 * 8 * 2 = 81920 bytes, kept off the stack by static.
  static i16 out[QOA_FRAME_SAMPLES * 8];
  EXPECT_EQ(qoa_stream_decode_frame(&s, out, QOA_FRAME_SAMPLES - 1), 0u);  // room too small
  // Seeking counts frames from 0, not samples, so 2 is the last valid index here and 3 is refused
  // below.
  ASSERT_TRUE(qoa_stream_seek(&s, 2));
  EXPECT_EQ(qoa_stream_decode_frame(&s, out, QOA_FRAME_SAMPLES), 1760u);  // the short last frame
  EXPECT_EQ(memcmp(out, all + 2 * 5120, 1760 * 2), 0);
  EXPECT_EQ(qoa_stream_decode_frame(&s, out, QOA_FRAME_SAMPLES), 0u);
  EXPECT_FALSE(qoa_stream_seek(&s, 3));

  // A flipped byte in the second frame's header stops decoding at that frame.
  std::vector<u8> damaged = f;
  // Skips the 8-byte file header and the whole first frame. The flip turns 1 channel into 65.
  damaged[8 + 2072] ^= 0x40;  // its channel count
  i16* part = qoa_decode_all(damaged.data(), (i32)damaged.size(), &a.allocator, &frames, &channels, &rate);
  ASSERT_TRUE(part);
  EXPECT_EQ(frames, 5120u);
  EXPECT_EQ(memcmp(part, all, 5120 * 2), 0);

  // Nine channels and a sample count of 0 (a streaming file) are refused.
  QoaHeader h;
  std::vector<u8> nine = f;
  // Byte 8 is the first frame's channel count, directly behind the file header; bytes 4 to 7,
  // cleared below, hold the sample count.
  nine[8] = 9;
  EXPECT_EQ(qoa_read_header(nine.data(), (i32)nine.size(), &h), 0);
  std::vector<u8> zero = f;
  zero[4] = zero[5] = zero[6] = zero[7] = 0;
  EXPECT_FALSE(qoa_stream_open(&s, zero.data(), (i32)zero.size()));
  // The 8-byte file header and the first frame's 8-byte header need 16 bytes; 15 is one too few.
  // On success the call returns 8, the offset of the first frame.
  EXPECT_EQ(qoa_read_header(f.data(), 15, &h), 0);
  EXPECT_EQ(qoa_read_header(f.data(), (i32)f.size(), &h), 8);
}

// Files written by libsndfile (python3-soundfile): every integer depth, a LIST chunk between fmt and
// data, an odd-sized data chunk with its pad byte and a LIST behind it, data declared longer than
// the file, float and extensible files, headers cut short. The accepted ones decode to the 16-bit
// samples numpy computes from libsndfile's own reading of the same file.
TEST(Wav, SoundfileFilesDecodeToNumpysSamples) {
  if (audio_run("/usr/bin/python3 -c 'import soundfile, numpy' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-soundfile is not installed";
  const std::string dir = audio_temp_dir();
  ASSERT_EQ(audio_run("/usr/bin/python3 " + std::string(QX_SOURCE_DIR) +
                      "/tests/engine/audio/soundfile_fixtures.py " + dir),
            0);
  FILE* manifest = fopen((dir + "/manifest.txt").c_str(), "r");
  ASSERT_NE(manifest, nullptr);
  char line[256];
  u32 accepted = 0, refused = 0;
  // A line reads "refuse NAME MESSAGE" for a file that must be turned down; otherwise the name is
  // followed by channels, rate, bits and frames.
  while (fgets(line, sizeof(line), manifest)) {
    line[strcspn(line, "\n")] = 0;
    char kind[16], name[64];
    int used = 0;
    // %n stores where the rest of the line begins and does not count as a conversion, hence 2. The
    // widths 15 and 63 leave a byte for the terminator.
    ASSERT_EQ(sscanf(line, "%15s %63s %n", kind, name, &used), 2) << line;
    const std::vector<u8> file = audio_read_file(dir + "/" + name + ".wav");
    AudioPcmClip clip;
    if (strcmp(kind, "refuse") == 0) {
      EXPECT_FALSE(wav_decode(file.data(), (u32)file.size(), &clip)) << name;
      EXPECT_TRUE(audio_log_has(line + used)) << name << ": " << (line + used);
      ++refused;
      continue;
    }
    unsigned channels, rate, bits, frames;
    ASSERT_EQ(sscanf(line + used, "%u %u %u %u", &channels, &rate, &bits, &frames), 4) << line;
    ASSERT_TRUE(wav_decode(file.data(), (u32)file.size(), &clip)) << name;
    EXPECT_EQ(clip.channels, channels) << name;
    EXPECT_EQ(clip.sample_rate, rate) << name;
    EXPECT_EQ(clip.bits_per_sample, bits) << name;
    ASSERT_EQ(clip.frames, frames) << name;
    const std::vector<u8> ref = audio_read_file(dir + "/" + name + ".s16");
    ASSERT_EQ(ref.size(), (size_t)frames * channels * 2) << name;
    std::vector<i16> s16((size_t)frames * channels);
    ASSERT_TRUE(wav_to_s16(&clip, s16.data())) << name;
    u32 differ = 0;
    // Comparing two bytes at a time avoids reading the byte buffer as 16-bit values, and the sum
    // reports how many samples differ in one failure.
    for (size_t i = 0; i < s16.size(); ++i) differ += memcmp(&s16[i], &ref[i * 2], 2) != 0;
    EXPECT_EQ(differ, 0u) << name;
    ++accepted;
  }
  fclose(manifest);
  // Fixed totals make the test fail when the manifest is empty or cut short, which the loop alone
  // would pass.
  EXPECT_EQ(accepted, 7u);
  EXPECT_EQ(refused, 5u);
  audio_run("rm -rf " + dir);
}

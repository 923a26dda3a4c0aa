// The microphone reader over the real ALSA capture path (fed by ../../os/audio/mic_feed.h), its
// resampler against a numpy transcription of its formula and against scipy's resample_poly, and the
// voice gain control's rules.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "../../os/audio/mic_feed.h"
#include "audio_test_util.h"
#include "engine/audio/microphone.h"
#include "os/audio/os_mic.h"

namespace {

template <typename F>
bool wait_for(F done) {  // polls; fails after five seconds (a hang, not a timing bound)
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    usleep(1000);
  }
  return done();
}

std::vector<float> sine(u32 n, f32 hz, u32 rate, f32 amp) {
  std::vector<float> s(n);
  for (u32 i = 0; i < n; ++i) s[i] = amp * (f32)sin(2.0 * M_PI * hz * i / rate);
  return s;
}

void write_floats(const std::string& path, const std::vector<float>& f) {
  ASSERT_TRUE(audio_write_file(path, f.data(), f.size() * 4));
}

// A resampler as microphone_ensure_started builds one.
struct Resampler {
  AudioResampler r = {};
  std::vector<float> history = std::vector<float>(AUDIO_RESAMPLER_CAPACITY);
  Resampler(f32 in, f32 out) {
    r.in_rate = in;
    r.out_rate = out;
    r.step = (f64)in / out;
    r.cutoff = 0.5f * fminf(out / in, 1.0f);
    r.half_taps = AUDIO_RESAMPLER_HALF_TAPS;
    r.capacity = AUDIO_RESAMPLER_CAPACITY;
    r.history = history.data();
    r.position = r.half_taps;
  }
  // Feeds the input in slices, as the reader does.
  std::vector<float> run(const std::vector<float>& in, i32 slice) {
    std::vector<float> out(in.size() * 4 + 16);
    i32 done = 0;
    for (size_t at = 0; at < in.size(); at += (size_t)slice) {
      i32 n = (i32)std::min<size_t>((size_t)slice, in.size() - at);
      done += audio_resampler_process(&r, in.data() + at, n, out.data() + done, (i32)out.size() - done);
    }
    out.resize((size_t)done);
    return out;
  }
};

struct MicReader : ::testing::Test {
  MicFeed feed;
  Microphone mic = {};
  void SetUp() override { ASSERT_TRUE(feed.open()); }
  void TearDown() override {
    feed.close();
    microphone_close(&mic);
  }
  // Closes and opens again with a fresh feed (the capture thread may be waiting in the old pipe).
  bool reopen(const MicrophoneDesc* desc) {
    feed.close();
    microphone_close(&mic);
    return feed.open() && microphone_open(&mic, desc);
  }
  std::vector<float> read_all(size_t want) {
    std::vector<float> got;
    float buf[3000];
    wait_for([&] {
      i32 n = microphone_read(&mic, buf, 3000);
      got.insert(got.end(), buf, buf + n);
      return got.size() >= want;
    });
    return got;
  }
};

}  // namespace

TEST_F(MicReader, DeviceRateSamplesArriveUnchangedAndOtherRatesAreConverted) {
  float buf[16];
  EXPECT_EQ(microphone_read(&mic, buf, 16), 0);  // not open
  MicrophoneDesc at48 = {48000};
  ASSERT_TRUE(microphone_open(&mic, &at48));
  EXPECT_TRUE(microphone_is_active(&mic));
  EXPECT_EQ(microphone_read(&mic, buf, 16), 0);  // nothing captured yet
  EXPECT_EQ(microphone_sample_rate(&mic), 48000u);
  EXPECT_TRUE(mic.direct);
  std::vector<float> s = sine(24 * 1024, 1000, 48000, 0.5f);
  ASSERT_TRUE(feed.send(s));
  std::vector<float> got = read_all(s.size());
  ASSERT_EQ(got.size(), s.size());
  EXPECT_EQ(memcmp(got.data(), s.data(), s.size() * 4), 0);

  // A rate of 0 delivers the device's.
  MicrophoneDesc device = {0};
  ASSERT_TRUE(reopen(&device));
  EXPECT_EQ(microphone_sample_rate(&mic), 48000u);
  EXPECT_TRUE(mic.direct);

  // At 16,000 the reader converts: the same samples as the resampler fed directly.
  MicrophoneDesc at16 = {16000};
  ASSERT_TRUE(reopen(&at16));
  EXPECT_EQ(microphone_sample_rate(&mic), 16000u);
  EXPECT_FALSE(mic.direct);
  EXPECT_FLOAT_EQ(mic.ratio, 3.0f);
  ASSERT_TRUE(feed.send(s));
  Resampler ref(48000, 16000);
  std::vector<float> want = ref.run(s, 4096);
  got = read_all(want.size());
  ASSERT_GE(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-6) << i;

  // Reopening at the same rates keeps the resampler and only resets it; another rate rebuilds it.
  float* history = mic.resampler.history;
  ASSERT_TRUE(reopen(&at16));
  EXPECT_EQ(microphone_sample_rate(&mic), 16000u);
  EXPECT_EQ(mic.resampler.history, history);
  EXPECT_EQ(mic.resampler.count, 0);
  EXPECT_EQ(mic.resampler.position, AUDIO_RESAMPLER_HALF_TAPS);
  MicrophoneDesc at24 = {24000};
  ASSERT_TRUE(reopen(&at24));
  EXPECT_EQ(microphone_sample_rate(&mic), 24000u);
  EXPECT_EQ(mic.resampler_out_rate, 24000u);
  EXPECT_EQ(mic.resampler.step, 2.0);
}

TEST(MicResampler, MatchesTheFormulaAndScipyAndPassesEqualRatesThrough) {
  std::string dir = audio_temp_dir();
  // Input: a 1 kHz sine at 16 kHz with a little noise, fed in uneven slices.
  std::vector<float> in = sine(16000, 1000, 16000, 0.5f);
  for (size_t i = 0; i < in.size(); ++i) in[i] += 0.01f * (f32)((i * 7919) % 101) / 101.0f;
  Resampler r(16000, 48000);
  std::vector<float> out = r.run(in, 1000);
  write_floats(dir + "/in.f32", in);
  write_floats(dir + "/out.f32", out);
  // The formula in numpy, and scipy's
  // polyphase resampler as the quality anchor.
  const char* script =
      "import sys, numpy as np\n"
      "d = sys.argv[1]\n"
      "x = np.fromfile(d + '/in.f32', dtype='<f4').astype(np.float64)\n"
      "ours = np.fromfile(d + '/out.f32', dtype='<f4').astype(np.float64)\n"
      "H = 16; cutoff = 0.5 * min(48000 / 16000, 1.0); step = 16000 / 48000\n"
      "# the walk of the position through the history, slice by slice\n"
      "pos = float(H); start = 0; count = 0; at_abs = []; b_rel = []\n"
      "for at in range(0, len(x), 1000):\n"
      "    count += min(1000, len(x) - at)\n"
      "    while int(np.floor(pos)) + H < count:\n"
      "        at_abs.append(start); b_rel.append(pos); pos = pos + step\n"
      "    drop = int(np.floor(pos)) - H\n"
      "    if drop > 0: start += drop; count -= drop; pos = pos - drop\n"
      "b = np.array(b_rel); c = np.floor(b).astype(int)\n"
      "k = c[:, None] + np.arange(-H + 1, H + 1)[None, :]; t = k - b[:, None]\n"
      "a = 2 * np.pi * cutoff * t\n"
      "sinc = np.where(np.abs(a) < 1e-6, 2 * cutoff, 2 * cutoff * np.sin(a) / np.where(a == 0, 1, a))\n"
      "win = 0.42 + 0.5 * np.cos(np.pi * t / H) + 0.08 * np.cos(2 * np.pi * t / H)\n"
      "w = np.where((np.abs(t) > H) | (k < 0), 0, sinc * win)\n"
      "xs = x[np.clip(k + np.array(at_abs)[:, None], 0, len(x) - 1)]\n"
      "s = w.sum(1); out = np.where(np.abs(s) < 1e-6, 0, (w * xs).sum(1) / np.where(s == 0, 1, s))\n"
      "same = len(out) == len(ours)\n"
      "diff = np.abs(out - ours).max() if same else 1\n"
      "open(d + '/numpy.txt', 'w').write('%d %.9g\\n' % (same, diff))\n";
  ASSERT_TRUE(audio_write_file(dir + "/ref.py", script, strlen(script)));
  ASSERT_EQ(audio_run("/usr/bin/python3 " + dir + "/ref.py " + dir + " > " + dir + "/log.txt 2>&1"), 0)
      << (const char*)audio_read_file(dir + "/log.txt").data();
  std::vector<u8> verdict = audio_read_file(dir + "/numpy.txt");
  verdict.push_back(0);
  int same_count = 0;
  double max_diff = 1;
  ASSERT_EQ(sscanf((const char*)verdict.data(), "%d %lf", &same_count, &max_diff), 2);
  EXPECT_EQ(same_count, 1);
  EXPECT_LE(max_diff, 1e-6);

  // The quality anchor: a clean 1 kHz sine taken 16 -> 48 kHz against scipy's resample_poly.
  std::vector<float> clean = sine(16000, 1000, 16000, 0.5f);
  Resampler q(16000, 48000);
  std::vector<float> up = q.run(clean, 4000);
  write_floats(dir + "/up.f32", up);
  const char* snr =
      "import sys, numpy as np\n"
      "from scipy.signal import resample_poly\n"
      "d = sys.argv[1]\n"
      "ours = np.fromfile(d + '/up.f32', dtype='<f4').astype(np.float64)\n"
      "x = (0.5 * np.sin(2 * np.pi * 1000 * np.arange(16000) / 16000)).astype(np.float32).astype(np.float64)\n"
      "ref = resample_poly(x, 3, 1, window=('kaiser', 10.0))  # its default window is itself only near 60 dB here\n"
      "# ours starts half_taps input samples late: output i is input position 16 + i/3\n"
      "ref = ref[48:48 + len(ours)]; n = len(ref); ours = ours[:n]\n"
      "a, b = ours[3000:n - 3000], ref[3000:n - 3000]\n"
      "open(d + '/snr.txt', 'w').write('%.3f\\n' % (10 * np.log10((b * b).sum() / ((a - b) ** 2).sum())))\n";
  ASSERT_TRUE(audio_write_file(dir + "/snr.py", snr, strlen(snr)));
  ASSERT_EQ(audio_run("/usr/bin/python3 " + dir + "/snr.py " + dir + " > " + dir + "/log2.txt 2>&1"), 0)
      << (const char*)audio_read_file(dir + "/log2.txt").data();
  std::vector<u8> snr_text = audio_read_file(dir + "/snr.txt");
  snr_text.push_back(0);
  EXPECT_GT(atof((const char*)snr_text.data()), 60.0);

  // Equal rates pass samples through unchanged.
  Resampler same(48000, 48000);
  same.r.passthrough = 1;
  float o[3];
  EXPECT_EQ(audio_resampler_process(&same.r, in.data(), 5, o, 3), 3);
  EXPECT_EQ(memcmp(o, in.data(), 12), 0);
  audio_run("rm -rf '" + dir + "'");
}

TEST(MicGainControl, FollowsTheRules) {
  struct Case {
    const char* what;
    f32 level, gain, max_gain, amp;
    i32 n;
    f32 want_level, want_gain;  // < 0: not checked
  };
  const f32 t = 480.0f / 48000;  // 10 ms blocks
  const f32 rms_in = 0.1f / sqrtf(2.0f);
  const Case cases[] = {
      // Below the 0.003 gate the level stays; the gain tends to target / level.
      {"gate keeps the level", 0.05f, 2.0f, 10.0f, 0.002f, 480, 0.05f, 2.0f},
      // A quiet speaker: the gain rises at most x4 per second.
      {"rise is capped", 0.01f, 1.0f, 100.0f, 0.004f, 480, -1, expf(1.38156f * t)},
      // A loud one: the gain falls at least x0.01 per second.
      {"fall is capped", 1.0f, 5.0f, 100.0f, 0.15f, 480, -1, 5.0f * expf(-4.6052f * t)},
      // max_gain and the 0.05 floor bound it.
      {"max_gain bounds", 0.0001f, 9.99f, 10.0f, 0.0f, 480, 0.0001f, 10.0f},
      {"0.05 floor", 10.0f, 0.05f, 10.0f, 0.0f, 480, 10.0f, 0.05f},
      // The smoothed level moves towards the block's RMS.
      {"level smooths", 0.0f, 1.0f, 100.0f, 0.1f, 480, (1 - expf(-5 * t)) * rms_in, -1},
  };
  for (const Case& c : cases) {
    AudioAgc agc = {48000, 0.1f, c.max_gain, c.gain, c.level};
    std::vector<float> s = sine((u32)c.n, 1000, 48000, c.amp);
    audio_agc_process(&agc, s.data(), c.n);
    if (c.want_level >= 0) {
      EXPECT_NEAR(agc.level, c.want_level, 1e-5) << c.what;
    }
    if (c.want_gain >= 0) {
      EXPECT_NEAR(agc.gain, c.want_gain, 1e-4) << c.what;
    }
  }
  // A block whose peak would pass 0.97 is scaled down to it, and the gain with it.
  AudioAgc agc = {48000, 0.5f, 10, 4.0f, 0.125f};
  std::vector<float> s = sine(480, 1000, 48000, 0.5f);
  audio_agc_process(&agc, s.data(), 480);
  f32 peak = 0;
  for (float v : s) peak = fmaxf(peak, fabsf(v));
  EXPECT_NEAR(peak, 0.97f, 1e-6);
  EXPECT_LT(agc.gain, 0.97f / 0.5f + 1e-4f);
}

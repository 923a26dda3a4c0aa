// The opus_encode tool end to end: WAV files made by sox become Ogg Opus files that opusdec
// decodes to the input's length and sound, and that ffprobe reports as opus at 48000 Hz.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace {

std::string run_text(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof(buf), p)) out += buf;
  int rc = pclose(p);
  out += "exit " + std::to_string(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1);
  return out;
}

// Samples of a sound file as 32-bit floats (sox converts).
std::vector<float> samples(const std::string& path) {
  std::string raw = path + ".f32";
  std::vector<float> out;
  if (system(("sox '" + path + "' -t f32 '" + raw + "'").c_str()) != 0) return out;
  FILE* f = fopen(raw.c_str(), "rb");
  if (!f) return out;
  float buf[4096];
  size_t n;
  while ((n = fread(buf, 4, 4096, f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

struct OpusEncodeTool : ::testing::Test {
  std::string dir;
  void SetUp() override {
    char tmpl[] = "/tmp/qx_opus_encode_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { (void)system(("rm -rf '" + dir + "'").c_str()); }
};

}  // namespace

TEST_F(OpusEncodeTool, WavFilesBecomeOggOpusThatOthersDecode) {
  struct Case {
    const char* what;
    const char* sox;    // synth arguments after the output options
    const char* flags;  // settings
    int rate, channels, out_channels;
  };
  const Case cases[] = {
      {"stereo tones, recording settings", "synth 2 sine 440 sine 660 gain -6", "--record", 48000, 2, 2},
      {"mono chirp at 22050, voice settings", "synth 1.5 sine 200-3000 gain -3", "", 22050, 1, 1},
      {"stereo at 44100 mixed down, voice settings", "synth 1 sine 300 sine 500 gain -6", "", 44100, 2, 1},
  };
  for (const Case& c : cases) {
    std::string wav = dir + "/in.wav", opus = dir + "/out.opus", dec = dir + "/dec.wav";
    ASSERT_EQ(system(("sox -n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) +
                      " -b 16 -t wavpcm '" + wav + "' " + c.sox)
                         .c_str()),
              0);
    std::string out = run_text(std::string(QX_OPUS_ENCODE_PATH) + " " + c.flags + " '" + wav + "' '" + opus + "'");
    ASSERT_NE(out.find("exit 0"), std::string::npos) << c.what << ": " << out;
    std::string probe = run_text("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv '" + opus + "'");
    EXPECT_NE(probe.find("stream,opus,48000," + std::to_string(c.out_channels)), std::string::npos) << c.what << probe;
    out = run_text("opusdec --force-wav --rate 48000 '" + opus + "' '" + dec + "'");
    ASSERT_NE(out.find("exit 0"), std::string::npos) << c.what << ": " << out;
    // The decoder trims the codec's delay by the header's pre-skip and the end by the last granule:
    // the sound has the input's length, and it is the input's sound.
    std::string ref = dir + "/ref.wav";
    ASSERT_EQ(system(("sox '" + wav + "' -r 48000 -c " + std::to_string(c.out_channels) + " '" + ref + "'").c_str()), 0);
    std::vector<float> a = samples(ref), b = samples(dec);
    ASSERT_EQ(b.size(), a.size()) << c.what;
    double signal = 0, noise = 0;
    for (size_t i = a.size() / 10; i < a.size() * 9 / 10; ++i) {
      signal += (double)a[i] * a[i];
      noise += (double)(a[i] - b[i]) * (a[i] - b[i]);
    }
    EXPECT_GT(10 * log10(signal / noise), 10.0) << c.what;
  }
}

// --mic records through the microphone reader and the gain control: here from ALSA's file plugin
// fed a 1 kHz sine (unpaced, so the recording takes no real time), into a second of Ogg Opus.
TEST_F(OpusEncodeTool, MicrophoneRecordingBecomesOggOpus) {
  std::string raw = dir + "/mic.raw", conf = dir + "/asound.conf", opus = dir + "/mic.opus", dec = dir + "/mic.wav";
  std::vector<float> sine(72000);
  for (size_t i = 0; i < sine.size(); ++i) sine[i] = 0.05f * sinf(2.0f * 3.14159265f * 1000.0f * (float)i / 48000.0f);
  FILE* f = fopen(raw.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(sine.data(), 4, sine.size(), f), sine.size());
  fclose(f);
  f = fopen(conf.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "pcm.qxmic {\n type file\n slave { pcm { type null } }\n file \"%s/out.raw\"\n infile \"%s\"\n format \"raw\"\n}\n",
          dir.c_str(), raw.c_str());
  fclose(f);
  std::string env = "ALSA_CONFIG_PATH='" + conf + "' QX_AUDIO_CAPTURE_DEVICE=qxmic ";
  std::string out = run_text(env + QX_OPUS_ENCODE_PATH + " --mic 1 '" + opus + "'");
  ASSERT_NE(out.find("exit 0"), std::string::npos) << out;
  EXPECT_NE(out.find("mic: capture started (raw 48000hz)"), std::string::npos) << out;
  std::string probe = run_text("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv '" + opus + "'");
  EXPECT_NE(probe.find("stream,opus,48000,1"), std::string::npos) << probe;
  out = run_text("opusdec --force-wav --rate 48000 '" + opus + "' '" + dec + "'");
  ASSERT_NE(out.find("exit 0"), std::string::npos) << out;
  std::vector<float> b = samples(dec);
  ASSERT_EQ(b.size(), 48000u);
  // The gain control lifts the quiet sine towards its target level: louder than what was fed.
  double energy = 0;
  for (size_t i = 24000; i < b.size(); ++i) energy += (double)b[i] * b[i];
  EXPECT_GT(sqrt(energy / 24000), 0.05 / sqrt(2.0));
}

TEST_F(OpusEncodeTool, BadInputIsRefusedWithAReason) {
  std::string tool = QX_OPUS_ENCODE_PATH;
  std::string out = run_text(tool + " '" + dir + "/none.wav' '" + dir + "/x.opus'");
  EXPECT_NE(out.find("cannot read " + dir + "/none.wav"), std::string::npos) << out;
  EXPECT_NE(out.find("exit 1"), std::string::npos) << out;
  ASSERT_EQ(system(("echo hello > '" + dir + "/text.wav'").c_str()), 0);
  out = run_text(tool + " '" + dir + "/text.wav' '" + dir + "/x.opus'");
  EXPECT_NE(out.find("is not a WAV file this tool reads"), std::string::npos) << out;
  out = run_text(tool + " --mic abc '" + dir + "/x.opus'");
  EXPECT_NE(out.find("--mic wants a number of seconds"), std::string::npos) << out;
  EXPECT_NE(run_text(tool).find("usage: opus_encode"), std::string::npos);
}

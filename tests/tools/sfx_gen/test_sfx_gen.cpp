// The generated cue clips read back through the engine's decoders: 16-bit mono at 44,100 Hz,
// lengths in their bounds, not silent, variants distinct, and the room tone's QOA file decoding
// to the encoder's own reconstruction and to a loop without a seam; and the 31 clips the build
// cooks beside the program, loaded as the table's sound rig asks for them, all become playable.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "asset_test_util.h"
#include "engine/assets/asset_blobs.h"
#include "engine/audio/audio_decode.h"
#include "engine/audio/audio_system.h"
#include "engine/audio/audio_test_util.h"
#include "sfx_synth.h"

namespace {

double rms(const std::vector<int16_t>& s) {
  double e = 0;
  for (int16_t v : s) e += (double)v * v;
  return s.empty() ? 0 : sqrt(e / s.size());
}

TEST(SfxGen, EveryCueDecodesAsAudibleMonoWavOfItsLength) {
  for (uint32_t i = 0; i < SFX_CUE_COUNT; ++i) {
    const SfxCue& c = sfx_cues()[i];
    std::vector<int16_t> pcm = sfx_render(i);
    std::vector<uint8_t> wav = sfx_wav_bytes(pcm);
    AudioPcmClip clip;
    ASSERT_TRUE(wav_decode(wav.data(), (u32)wav.size(), &clip)) << c.name;
    EXPECT_EQ(clip.format_tag, 1) << c.name;
    EXPECT_EQ(clip.channels, 1) << c.name;
    EXPECT_EQ(clip.sample_rate, 44100u) << c.name;
    EXPECT_EQ(clip.bits_per_sample, 16) << c.name;
    EXPECT_EQ(clip.frames, pcm.size()) << c.name;
    std::vector<int16_t> back(clip.frames);
    ASSERT_TRUE(wav_to_s16(&clip, back.data())) << c.name;
    EXPECT_EQ(back, pcm) << c.name;
    double seconds = (double)clip.frames / 44100;
    int peak = 0;
    for (int16_t v : back) peak = std::max(peak, abs((int)v));
    if (c.kind == 12) {
      EXPECT_GE(seconds, 4.0) << c.name;
      EXPECT_LE(seconds, 30.0) << c.name;
      EXPECT_GT(rms(back), 300.0) << c.name;  // a quiet bed, but never silence
    } else {
      EXPECT_GE(seconds, 0.08) << c.name;
      EXPECT_LE(seconds, 1.5) << c.name;
      EXPECT_GT(peak, 16000) << c.name;
      EXPECT_LT(peak, 32767) << c.name;  // normalised, never clipped
      EXPECT_GT(rms(back), 500.0) << c.name;
      EXPECT_LT(abs((int)back.back()), 64) << c.name;  // faded out, no click at the end
    }
  }
}

TEST(SfxGen, NamesFollowTheCueTableAndVariantsDiffer) {
  const char* stems[] = {"card_flick", "card_slide", "card_flip", "card_shuffle", "die_felt", "dice_clatter", "die_rail",
                         "chip_clack", "pawn_wood",  "bag_in",     "bag_out",   "coin_flip",    "table_ambience"};
  uint32_t prev_kind = 0;
  for (uint32_t i = 0; i < SFX_CUE_COUNT; ++i) {
    const SfxCue& c = sfx_cues()[i];
    EXPECT_GE(c.kind, prev_kind);
    prev_kind = c.kind;
    std::string expect = c.kind == 12 ? std::string(stems[12])
                                      : std::string(stems[c.kind]) + "_0" + std::to_string(c.variant + 1);
    EXPECT_EQ(expect, c.name);
  }
  EXPECT_EQ(sfx_cues()[30].kind, 12u);
  // The same clip every run; each variant a different take.
  EXPECT_EQ(sfx_render(10), sfx_render(10));
  EXPECT_NE(sfx_render(10), sfx_render(11));
  EXPECT_NE(sfx_render(0), sfx_render(1));
}

TEST(SfxGen, RoomToneQoaDecodesToItsReconstructionAndLoops) {
  std::vector<int16_t> pcm = sfx_render(30);
  std::vector<int16_t> recon;
  std::vector<uint8_t> qoa = sfx_qoa_bytes(pcm, &recon);
  AudioTestArena a;
  u32 frames = 0, channels = 0, rate = 0;
  i16* s = qoa_decode_all(qoa.data(), (i32)qoa.size(), &a.allocator, &frames, &channels, &rate);
  ASSERT_TRUE(s);
  EXPECT_EQ(frames, pcm.size());
  EXPECT_EQ(channels, 1u);
  EXPECT_EQ(rate, 44100u);
  ASSERT_EQ(recon.size(), pcm.size());
  EXPECT_EQ(0, memcmp(s, recon.data(), recon.size() * 2));
  // Close to the source: the coding noise stays well under the signal.
  double err = 0, sig = 0;
  for (size_t i = 0; i < pcm.size(); ++i) {
    double d = (double)pcm[i] - recon[i];
    err += d * d;
    sig += (double)pcm[i] * pcm[i];
  }
  EXPECT_GT(10 * log10(sig / std::max(err, 1.0)), 20.0);
  // Seamless: the step from the last sample to the first is like any step inside the loop.
  double step = 0;
  for (size_t i = 1; i < pcm.size(); ++i) step = std::max(step, fabs((double)pcm[i] - pcm[i - 1]));
  EXPECT_LE(fabs((double)pcm.front() - pcm.back()), step);
}

TEST(SfxGen, CookedCuesLoadAsPlayableSources) {
  std::string old(4096, 0);
  ASSERT_TRUE(getcwd(old.data(), old.size()));
  ASSERT_EQ(chdir(QX_SFX_PROGRAM_DIR), 0);
  // The blob layouts the loads validate against; the table is reset afterwards.
  type_table_reset();
  u32 n = 0;
  const TypeInfo* const* builtin = reflect_builtin_types(&n);
  type_table_register(builtin, n);
  asset_register_reflect_types();
  type_table_finalize();
  {
    LogCapture log;
    LaneRig rig(2);
    AssetSystemCreateDesc d{};
    AssetSystem* assets = make_test_system(&d);
    AudioTestArena a;
    AudioSystem audio;
    audio_system_create(&audio, &a.allocator, nullptr);
    u64 sources[SFX_CUE_COUNT];
    for (uint32_t i = 0; i < SFX_CUE_COUNT; ++i) {
      std::string path = std::string("tabletop/sfx/") + sfx_cues()[i].name + ".qxt";
      sources[i] = audio_source_create_from_asset(&audio, assets, path.c_str());
      ASSERT_NE(sources[i], 0u) << path;
    }
    rig.settle(assets);
    audio_update_sources(&audio, assets);
    for (uint32_t i = 0; i < SFX_CUE_COUNT; ++i) {
      const AudioSource* s = handle_array_get(&audio.sources, sources[i]);
      ASSERT_TRUE(s) << sfx_cues()[i].name;
      EXPECT_TRUE(s->ready) << sfx_cues()[i].name;
      EXPECT_EQ(s->sample_rate, 44100u) << sfx_cues()[i].name;
      EXPECT_EQ(s->channels, 1u) << sfx_cues()[i].name;
      EXPECT_EQ(s->frames, sfx_render(i).size()) << sfx_cues()[i].name;
      EXPECT_EQ(s->kind, i == 30 ? AUDIO_SOURCE_QOA : AUDIO_SOURCE_PCM) << sfx_cues()[i].name;
    }
    EXPECT_FALSE(log.contains("failed to load"));
    EXPECT_FALSE(log.contains("no audio file found"));
    audio_system_destroy(&audio);
  }
  type_table_reset();
  ASSERT_EQ(chdir(old.c_str()), 0);
}

}  // namespace

// The table's cue clips, synthesised: card flicks, slides, flips and shuffles, dice on felt and on
// the rail, chips, wooden pawns, the draw bag, coin flips and the room-tone loop, each made from
// seeded noise and decaying modal resonances (no recorded material), and written as 16-bit
// 44,100-hertz mono WAV and, for the loop, QOA.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

constexpr uint32_t SFX_RATE = 44100;
constexpr uint32_t SFX_CUE_COUNT = 31;

struct SfxCue {
  const char* name;  // file stem under "tabletop/sfx/", e.g. "card_flick_01"
  uint32_t kind;     // 0..12 in the table's cue-kind order
  uint32_t variant;  // 0-based
};

// The 31 cues in the table's entry order (entry 30 is the room-tone loop).
const SfxCue* sfx_cues();

// The mono 16-bit samples of cue `index` (0..30); the same on every run.
std::vector<int16_t> sfx_render(uint32_t index);

// A RIFF/WAVE file: PCM, 16 bits, mono, at SFX_RATE.
std::vector<uint8_t> sfx_wav_bytes(const std::vector<int16_t>& samples);

// A QOA file of mono samples at SFX_RATE; `recon`, when given, receives what a decoder produces.
std::vector<uint8_t> sfx_qoa_bytes(const std::vector<int16_t>& samples, std::vector<int16_t>* recon = nullptr);

// Table audio synthesis: the clips and ambience stems.
#pragma once

#include "lib/base/base_arena.h"
#include "lib/math/math_base.h"

// ---- table audio synthesis ----------------------------------------------------------------------------

enum TtAmbienceStem : u32 { TT_STEM_ROOM = 0, TT_STEM_AIR = 1, TT_STEM_DRONE = 2, TT_STEM_COUNT = 3 };
enum : u32 { TT_AUDIO_RATE = 44100, TT_STEM_SAMPLES = 88200 };

// Sample count of a clip (0 for clips out of range).
u32 tt_audio_clip_samples(u32 clip);
// 16-bit mono samples at 44.1 kHz from `allocator`; false (nothing allocated) when silent.
bool tt_audio_synth_clip(u32 clip, Allocator* allocator, i16** out, u32* count);
bool tt_audio_synth_stem(u32 stem, Allocator* allocator, i16** out, u32* count);
// Finishing of a float buffer (cleaned, optionally shaped with fades, scaled to a target RMS with
// peak 0.92 at most, rounded to 16 bits); false when silent.
bool tt_audio_finish_pcm(f64* samples, u32 count, u32 fade_in, u32 fade_out, f64 target_rms, bool shape,
                         Allocator* allocator, i16** out);

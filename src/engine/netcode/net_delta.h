// The ghost delta codec: one ghost's wire state written against up to three baselines the receiver
// holds, with a predicted change mask and linear extrapolation of integer words.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/netcode/net_ghost.h"

struct BitWriter;
struct BitReader;

// The states the receiver already holds for an item (filled by the caller).
struct NetGhostBaselines {
  const u32* baseline;  // W words, or null: coded against nothing
  const u32* previous;  // one baseline older, or null
  const u32* oldest;    // the one before that, or null
  u32 extrapolate;      // set only when all three exist and their tick distances are 1..2^24-1
  i32 step_ratio;       // 16 (baseline - previous) / (previous - oldest) in ticks
  i32 lead_ratio;       // 16 (now - baseline) / (baseline - previous) in ticks
};

// Scratch of two arrays of F words each (the change mask and the predicted mask).
struct NetGhostScratch {
  u32* mask;
  u32* predicted;
};

void net_ghost_encode_delta(const NetGhostCodec* codec, u32 mask_set, const u32* current,
                            const NetGhostBaselines* baselines, BitWriter* writer, NetGhostScratch* scratch);
// False when the reader ran past its data (out_words then holds a partial state).
bool net_ghost_decode_delta(const NetGhostCodec* codec, u32 mask_set, const NetGhostBaselines* baselines,
                            BitReader* reader, u32* out_words, NetGhostScratch* scratch);
// The change mask predicted from the change between the previous state and the baseline.
void net_ghost_predicted_mask(const NetGhostCodec* codec, u32 mask_set, const NetGhostBaselines* baselines,
                              u32 presence, u32* out_predicted);
// Fills the extrapolation fields from the four ticks (0 for a missing state).
void net_ghost_baselines_ticks(NetGhostBaselines* baselines, u32 now, u32 baseline_tick, u32 previous_tick,
                               u32 oldest_tick);
// The distance from tick b to tick a under the netcode tick rule (0 is skipped when ticks wrap).
static inline i32 net_tick_diff(u32 a, u32 b) {
  i32 d = (i32)(a - b);
  if (d > 0 && a < b) return d - 1;
  if (d < 0 && a > b) return d + 1;
  return d;
}

// Bits below n (n at most 64).
static inline u64 net_low_bits(u32 n) { return n >= 64 ? ~0ull : (1ull << n) - 1; }

// Bit k for each word k of the components in `components` (for codecs of at most 64 words).
static inline u64 net_ghost_component_words(const NetGhostCodec* c, u32 components) {
  u64 m = 0;
  const u32 n = c->type.component_count;
  for (u32 s = components & c->all_components; s; s &= s - 1) {
    const u32 j = (u32)__builtin_ctz(s);
    m |= net_low_bits(j + 1 < n ? c->first_word[j + 1] : c->W) & ~net_low_bits(c->first_word[j]);
  }
  return m;
}

// Bit k set for each of the W (at most 64) words in which a and b differ (b null: a's non-zero words).
static inline u64 net_words_differ(const u32* a, const u32* b, u32 W) {
  u64 m = 0;
  u32 k = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; k + 4 <= W; k += 4) {
    __m128i x = _mm_loadu_si128((const __m128i*)(a + k));
    __m128i y = b ? _mm_loadu_si128((const __m128i*)(b + k)) : zero;
    u32 same = (u32)_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(x, y)));
    m |= (u64)(~same & 15u) << k;
  }
#endif
  for (; k < W; ++k) m |= (u64)(a[k] != (b ? b[k] : 0u)) << k;
  return m;
}

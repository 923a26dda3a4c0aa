// The ghost delta codec: one ghost's wire state written against up to three baselines the receiver
// holds, with a predicted change mask and linear extrapolation of integer words.
#pragma once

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

/*
 * Codes one ghost's wire state against states the receiver already holds, and rebuilds it from
 * them. The stream is the presence word if the codec has one, then F change-mask words, then the
 * words of the marked fields in ascending order. Both directions derive the same base values,
 * predicted mask and extrapolated values from the baselines and the presence; apart from raw
 * words, what travels is expected minus actual, modulo 2^32. The arithmetic and the order of one
 * direction therefore cannot change without the other. Extrapolation needs
 * net_ghost_baselines_ticks to have filled the ratios first.
 */
#include "engine/netcode/net_delta.h"

#include <string.h>

#include "engine/netcode/net_codes.h"

namespace {

inline bool has(u32 mask, u32 component) { return (mask >> component & 1u) != 0; }

// The table holds two runs of 1 + F + W slots, the based run first. Within a run, slot 0 is for
// the presence word, 1 to F for the mask words and F + 1 + k for word k.
inline const NetCodebookClass* slot(const NetGhostCodec* c, bool based, u32 s) {
  if (!c->delta_slots) return nullptr;
  return c->delta_slots[(based ? 0u : c->W + c->F + 1) + s];
}

struct Common {
  u32 Q;  // baseline presence
  u32 E;  // components eligible for extrapolation
};

Common common(const NetGhostCodec* c, const NetGhostBaselines* b, u32 P) {
  Common m{};
  if (b->baseline) m.Q = c->presence_word ? b->baseline[0] : c->all_components;
  if (b->extrapolate && b->baseline && b->previous && b->oldest) {
    m.E = P & m.Q;
    if (c->presence_word) m.E &= b->previous[0] & b->oldest[0];
  }
  return m;
}

inline u32 base_value(const NetGhostCodec* c, const NetGhostBaselines* b, const Common& m, u32 k) {
  return b->baseline && has(m.Q, c->word_component[k]) ? b->baseline[k] : 0u;
}

inline u32 prediction(const NetGhostCodec* c, const NetGhostBaselines* b, const Common& m, u32 k, u32 base) {
  if (!has(m.E, c->word_component[k])) return base;
  i64 bv = (i32)base, p = (i32)b->previous[k], o = (i32)b->oldest[k];
  // V is how far the last step strays from the step before it, scaled to the same tick distance.
  // Extrapolation is used only when that is smaller than the step itself: 100, 110, 120 with both
  // ratios 16 gives V = 0, d = 10 and predicts 130, while 100, 110, 105 gives V = -15, d = -5 and
  // stays at 105. The ratios are below 2^28 and the differences below 2^32, so the products fit 64
  // bits.
  i64 V = bv - p - (p - o) * b->step_ratio / 16;
  i64 d = bv - p;
  if ((V < 0 ? -V : V) < (d < 0 ? -d : d)) return (u32)(u64)(bv + d * b->lead_ratio / 16);
  return base;
}

// The decoder for codecs of at most 64 words: the words present, based on the baseline and
// extrapolated are bit sets, the predicted mask comes from the words in which the previous state
// moved from the baseline, and only the words of the change mask's fields are read, in word order.
bool decode_words(const NetGhostCodec* c, u32 a, const NetGhostBaselines* b, BitReader* r, u32* out, u32* M, u32* G,
                  u32 P, const Common& m) {
  const bool based = b->baseline != nullptr;
  const u32 W = c->W, F = c->F, pw = c->presence_word;
  const u16* field = c->word_field;
  const u32* mask = c->mask_sets[a];
  const u64 all = net_low_bits(W) & ~net_low_bits(pw);
  // The component sets are usually all the same: each set's words are worked out once.
  const u32 PQ = P & m.Q;
  const u64 present = pw ? net_ghost_component_words(c, P) : all;
  const u64 held = !based ? 0 : !pw ? all : PQ == P ? present : net_ghost_component_words(c, PQ);
  const u64 moving = !m.E ? 0 : !pw ? all : m.E == PQ ? held : net_ghost_component_words(c, m.E);
  for (u32 i = 0; i < F; ++i) G[i] = 0;
  if (based && b->previous) {
    // Without a presence word, word 0 is ordinary data and C means nothing; the !pw test below
    // keeps it from being used.
    const u32 C = b->baseline[0] & b->previous[0] & P;
    const u64 compared = !pw ? all : C == PQ ? held : C == m.E ? moving : net_ghost_component_words(c, C);
    for (u64 d = net_words_differ(b->previous, b->baseline, W) & compared; d; d &= d - 1) {
      const u32 f = field[__builtin_ctzll(d)];
      G[f / 32] |= 1u << (f % 32);
    }
  }
  const u64* field_words = c->field_words;
  u64 read = 0;
  for (u32 i = 0; i < F; ++i) {
    G[i] &= mask[i];
    M[i] = (G[i] - (u32)net_unzz(net_code_read(r, slot(c, based, 1 + i)))) & mask[i];
    for (u32 f = M[i]; f; f &= f - 1) read |= field_words[32 * i + (u32)__builtin_ctz(f)];
  }
  // From here out[k] holds the base value of every word, the baseline's where the component is in
  // both states and 0 elsewhere, so words that are not read are already final.
  if (held) {
    memcpy(out + pw, b->baseline + pw, 4ull * (W - pw));
    for (u64 z = all & ~held; z; z &= z - 1) out[__builtin_ctzll(z)] = 0;
  } else {
    memset(out + pw, 0, 4ull * (W - pw));
  }
  // A mask bit for a field of an absent component must not consume bits or disturb the zero stored
  // for its word.
  for (read &= present; read; read &= read - 1) {
    const u32 k = (u32)__builtin_ctzll(read);
    if (c->word_kind[k] == NET_WORD_RAW) {
      if (bit_reader_read(r, 1)) out[k] = bit_reader_read(r, 32);
    } else {
      const u32 base = out[k];
      const u32 predicted = moving >> k & 1u ? prediction(c, b, m, k, base) : base;
      out[k] = predicted - (u32)net_unzz(net_code_read(r, slot(c, based, c->F + 1 + k)));
    }
  }
  return r->overflow == 0;
}

}  // namespace

void net_ghost_baselines_ticks(NetGhostBaselines* b, u32 now, u32 tb, u32 tp, u32 to) {
  b->extrapolate = 0;
  b->step_ratio = 0;
  b->lead_ratio = 0;
  if (!b->baseline || !b->previous || !b->oldest || !tb || !tp || !to) return;
  i32 d0 = net_tick_diff(now, tb), d1 = net_tick_diff(tb, tp), d2 = net_tick_diff(tp, to);
  // Distances below 2^24 keep 16 * d within an i32. With ticks 100, 110, 120 and now 125,
  // step_ratio is 16 and lead_ratio is 16 * 5 / 10 = 8, half a step ahead.
  const i32 limit = 1 << 24;
  if (d0 <= 0 || d1 <= 0 || d2 <= 0 || d0 >= limit || d1 >= limit || d2 >= limit) return;
  b->extrapolate = 1;
  b->step_ratio = 16 * d1 / d2;
  b->lead_ratio = 16 * d0 / d1;
}

void net_ghost_predicted_mask(const NetGhostCodec* c, u32 a, const NetGhostBaselines* b, u32 presence, u32* G) {
  for (u32 i = 0; i < c->F; ++i) G[i] = 0;
  if (b->baseline && b->previous) {
    u32 cm = c->presence_word ? (b->baseline[0] & b->previous[0]) : c->all_components;
    cm &= presence;
    for (u32 k = c->presence_word; k < c->W; ++k) {
      if (has(cm, c->word_component[k]) && b->previous[k] != b->baseline[k]) {
        u32 f = c->word_field[k];
        G[f / 32] |= 1u << (f % 32);
      }
    }
  }
  for (u32 i = 0; i < c->F; ++i) G[i] &= c->mask_sets[a][i];
}

void net_ghost_encode_delta(const NetGhostCodec* c, u32 a, const u32* cur, const NetGhostBaselines* b, BitWriter* w,
                            NetGhostScratch* s) {
  bool based = b->baseline != nullptr;
  u32 P = c->presence_word ? cur[0] : c->all_components;
  Common m = common(c, b, P);
  if (c->presence_word) {
    u32 q = based ? b->baseline[0] : 0u;
    net_code_write(w, slot(c, based, 0), net_zz((i32)(q - P)));
  }
  u32* M = s->mask;
  u32* G = s->predicted;
  for (u32 i = 0; i < c->F; ++i) M[i] = 0;
  for (u32 k = c->presence_word; k < c->W; ++k) {
    if (!has(P, c->word_component[k])) continue;
    if (base_value(c, b, m, k) != cur[k]) {
      u32 f = c->word_field[k];
      M[f / 32] |= 1u << (f % 32);
    }
  }
  // Changes in fields outside mask set a are not sent, so the receiver keeps the base value there
  // and its state can differ from cur.
  for (u32 i = 0; i < c->F; ++i) M[i] &= c->mask_sets[a][i];
  net_ghost_predicted_mask(c, a, b, P, G);
  for (u32 i = 0; i < c->F; ++i) net_code_write(w, slot(c, based, 1 + i), net_zz((i32)(G[i] - M[i])));
  for (u32 k = c->presence_word; k < c->W; ++k) {
    u32 f = c->word_field[k];
    if (!(M[f / 32] >> (f % 32) & 1u)) continue;
    u32 base = base_value(c, b, m, k);
    if (c->word_kind[k] == NET_WORD_RAW) {
      if (cur[k] != base) {
        // The flag sits in the low bit with the value above it, matching the decoder's read of 1
        // bit and then 32. The flag is needed because a field can span several words of which only
        // some changed.
        bit_writer_write_u64(w, 1ull | (u64)cur[k] << 1, 33);
      } else {
        bit_writer_write(w, 0, 1);
      }
    } else {
      net_code_write(w, slot(c, based, c->F + 1 + k), net_zz((i32)(prediction(c, b, m, k, base) - cur[k])));
    }
  }
}

bool net_ghost_decode_delta(const NetGhostCodec* c, u32 a, const NetGhostBaselines* b, BitReader* r, u32* out,
                            NetGhostScratch* s) {
  bool based = b->baseline != nullptr;
  u32 P = c->all_components;
  if (c->presence_word) {
    u32 q = based ? b->baseline[0] : 0u;
    // Undoes the encoder's q - P: with q = 5 and P = 7 the residual is -2, and 5 + 2 gives 7
    // again. Bits of components the codec does not have are dropped.
    P = (q - (u32)net_unzz(net_code_read(r, slot(c, based, 0)))) & c->all_components;
    out[0] = P;
  }
  Common m = common(c, b, P);
  u32* M = s->mask;
  u32* G = s->predicted;
  // The bit-set decoder reads the same stream in the same order as the loop below, so the two have
  // to stay in step.
  if (c->field_words) return decode_words(c, a, b, r, out, M, G, P, m);
  net_ghost_predicted_mask(c, a, b, P, G);
  for (u32 i = 0; i < c->F; ++i)
    M[i] = (G[i] - (u32)net_unzz(net_code_read(r, slot(c, based, 1 + i)))) & c->mask_sets[a][i];
  for (u32 k = c->presence_word; k < c->W; ++k) {
    if (!has(P, c->word_component[k])) {
      out[k] = 0;
      continue;
    }
    u32 base = base_value(c, b, m, k);
    out[k] = base;
    u32 f = c->word_field[k];
    if (!(M[f / 32] >> (f % 32) & 1u)) continue;
    if (c->word_kind[k] == NET_WORD_RAW) {
      if (bit_reader_read(r, 1)) out[k] = bit_reader_read(r, 32);
    } else {
      out[k] = prediction(c, b, m, k, base) - (u32)net_unzz(net_code_read(r, slot(c, based, c->F + 1 + k)));
    }
  }
  return r->overflow == 0;
}

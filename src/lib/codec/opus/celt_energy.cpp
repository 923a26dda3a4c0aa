// Coarse, fine and final band energies (RFC 6716 section 4.3.2).
#include "lib/codec/opus/celt_energy.h"

#include <math.h>
#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/codec/opus/opus_range.h"

// Stores each band's log energy as whole steps predicted from the previous frame and from lower
// bands, then narrows the remainder with raw bits. In the encoder, the coarse stage leaves its
// rounding remainder in error, and the fine and final stages consume it and shrink it. The decoder
// functions rebuild the same numbers in band_log, which also serves as the predictor for the next
// frame. Both sides therefore have to make identical budget tests and identical arithmetic, and
// the stages have to run in the order coarse, fine, final.
#define LAPLACE_LOG_MINP 0
#define LAPLACE_MINP (1 << LAPLACE_LOG_MINP)
#define LAPLACE_NMIN 16

static inline i32 imin(i32 a, i32 b) { return a < b ? a : b; }
static inline i32 imax(i32 a, i32 b) { return a > b ? a : b; }

// Share of the 32768 total given to magnitude 1 of one sign, before the floor of LAPLACE_MINP is
// added. 32 units are held back for the tail. With fs0 = 16384 and decay = 8192, ft is 16352 and
// the result is 4088.
static u32 laplace_first_freq(u32 fs0, i32 decay) {
  u32 ft = 32768 - LAPLACE_MINP * (2 * LAPLACE_NMIN) - fs0;
  return ft * (u32)(16384 - decay) >> 15;
}

// Walks outward from zero, with the negative half of each magnitude lying just below its positive
// half. With fs = 16384 and decay = 8192, -1 covers 16384 to 20472, +1 covers 20473 to 24561, and
// magnitude 2 starts at 24562.
i32 celt_laplace_decode(RangeCoder* coder, u32 fs, i32 decay) {
  i32 val = 0;
  u32 fm = range_dec_freq_bits(coder, 15);
  u32 fl = 0;
  if (fm >= fs) {
    val++;
    fl = fs;
    fs = laplace_first_freq(fs, decay) + LAPLACE_MINP;
    while (fs > LAPLACE_MINP && fm >= fl + 2 * fs) {
      fs *= 2;
      fl += fs;
      // The floor is removed before scaling and added back afterwards, so only the decaying part
      // shrinks. fs is doubled here, so a shift of 15 scales one side by decay / 16384: 4088
      // becomes 2044 at decay 8192.
      fs = ((fs - 2 * LAPLACE_MINP) * (u32)decay) >> 15;
      fs += LAPLACE_MINP;
      val++;
    }
    // Once the width is down to the floor, the remaining magnitudes are equally wide, so the
    // distance is found by division instead of looping.
    if (fs <= LAPLACE_MINP) {
      i32 di = (i32)(fm - fl) >> (LAPLACE_LOG_MINP + 1);
      val += di;
      fl += 2 * (u32)di * LAPLACE_MINP;
    }
    if (fm < fl + fs) val = -val;
    else fl += fs;
  }
  range_dec_update(coder, fl, fl + fs < 32768 ? fl + fs : 32768, 32768);
  return val;
}

// Mirrors the decoder's interval walk, but keeps fs without the floor until the end. value is
// in-out: a magnitude too far out for the table is reduced to the last one that fits, and the
// caller must continue with that reduced value.
void celt_laplace_encode(RangeCoder* coder, i32* value, u32 fs, i32 decay) {
  u32 fl = 0;
  i32 val = *value;
  if (val) {
    // s is -1 for negatives and 0 otherwise, so (val + s) ^ s gives the magnitude and the same
    // mask later restores the sign.
    i32 s = -(val < 0);
    val = (val + s) ^ s;
    fl = fs;
    fs = laplace_first_freq(fs, decay);
    i32 i;
    for (i = 1; fs > 0 && i < val; i++) {
      fs *= 2;
      fl += fs + 2 * LAPLACE_MINP;
      fs = (fs * (u32)decay) >> 15;
    }
    if (!fs) {
      // Limits the tail index to the space left below 32768, counting slots in negative and
      // positive pairs.
      i32 ndi_max = (i32)(32768 - fl + LAPLACE_MINP - 1) >> LAPLACE_LOG_MINP;
      ndi_max = (ndi_max - s) >> 1;
      i32 di = imin(val - i, ndi_max - 1);
      fl += (u32)(2 * di + 1 + s) * LAPLACE_MINP;
      fs = (u32)imin(LAPLACE_MINP, (i32)(32768 - fl));
      *value = (i + di + s) ^ s;
    } else {
      fs += LAPLACE_MINP;
      // Positive values skip the negative half, which comes first.
      fl += fs & (u32)~s;
    }
  }
  range_enc_freq_bits(coder, fl, fl + fs, 15);
}

// band_log holds the previous frame's energies on entry and this frame's on return. The branches
// on remaining bits have to match those in celt_energy_coarse_pass, or the two sides lose step.
void celt_energy_coarse_decode(const CeltConfig* mode, i32 start, i32 end, f32* band_log, i32 intra, RangeCoder* coder,
                               i32 ch, i32 LM) {
  const u8* model = celt_energy_prob_model[LM][intra];
  f32 prev[2] = {0, 0};
  f32 coef, beta;
  if (intra) {
    coef = 0;
    beta = celt_energy_beta_intra;
  } else {
    beta = celt_energy_beta_coef[LM];
    coef = celt_energy_pred_coef[LM];
  }
  i32 budget = (i32)coder->storage * 8;
  for (i32 i = start; i < end; i++) {
    for (i32 c = 0; c < ch; c++) {
      i32 q;
      i32 left = budget - range_tell(coder);
      if (left >= 15) {
        // The model holds a pair of bytes per band, zero frequency then decay, and bands from 20
        // upward share the last pair.
        i32 pi = 2 * imin(i, 20);
        q = celt_laplace_decode(coder, (u32)model[pi] << 7, model[pi + 1] << 6);
      } else if (left >= 2) {
        q = range_dec_symbol(coder, celt_icdf_small_energy, 2);
        // Undoes the zigzag mapping: symbols 0, 1, 2 become 0, -1, 1.
        q = (q >> 1) ^ -(q & 1);
      } else if (left >= 1) {
        q = -range_dec_bit(coder, 1);
      } else {
        // With no bits left nothing is read and the energy steps down by one; the encoder assumes
        // the same value.
        q = -1;
      }
      f32 e = band_log[i + c * CELT_BANDS];
      if (e < -9.f) e = -9.f;
      band_log[i + c * CELT_BANDS] = coef * e + prev[c] + (f32)q;
      // Carries (1 - beta) * q into the next band, so a step in one band partly shifts the
      // prediction of those above it.
      prev[c] = prev[c] + (f32)q - beta * (f32)q;
    }
  }
}

void celt_energy_fine_decode(const CeltConfig* mode, i32 start, i32 end, f32* band_log, const i32* fine_quant,
                             RangeCoder* coder, i32 ch) {
  for (i32 i = start; i < end; i++) {
    if (fine_quant[i] <= 0) continue;
    // A band is refined for all its channels or for none.
    if (range_tell(coder) + ch * fine_quant[i] > (i32)coder->storage * 8) continue;
    for (i32 c = 0; c < ch; c++) {
      u32 q = range_dec_raw_bits(coder, (u32)fine_quant[i]);
      // Picks the centre of one of 2^fine_quant equal cells across -0.5 to 0.5. With 2 bits, q =
      // 0..3 gives -0.375, -0.125, 0.125, 0.375.
      f32 offset = ((f32)q + 0.5f) * (f32)(1 << (14 - fine_quant[i])) * (1.f / 16384) - 0.5f;
      band_log[i + c * CELT_BANDS] += offset;
    }
  }
}

// Spends leftover bits one per channel, priority 0 bands first, then priority 1. Each bit halves
// the current cell: after 2 fine bits the offset is plus or minus 0.0625.
void celt_energy_final_decode(const CeltConfig* mode, i32 start, i32 end, f32* band_log, const i32* fine_quant,
                              const i32* fine_priority, i32 bits_left, RangeCoder* coder, i32 ch) {
  for (i32 prio = 0; prio < 2; prio++) {
    for (i32 i = start; i < end && bits_left >= ch; i++) {
      if (fine_quant[i] >= CELT_MAX_FINE_BITS || fine_priority[i] != prio) continue;
      for (i32 c = 0; c < ch; c++) {
        u32 q = range_dec_raw_bits(coder, 1);
        f32 offset = ((f32)q - 0.5f) * (f32)(1 << (14 - fine_quant[i] - 1)) * (1.f / 16384);
        band_log[i + c * CELT_BANDS] += offset;
      }
      bits_left -= ch;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Encoder

i32 celt_energy_coarse_pass(const CeltConfig* mode, i32 start, i32 end, const f32* energies, f32* band_log,
                            u32 budget, i32 tell, const u8* model, f32* error, RangeCoder* coder, i32 ch, i32 LM,
                            i32 intra, f32 max_decay, i32 lfe) {
  if (tell + 3 <= (i32)budget) range_enc_bit(coder, intra, 3);
  f32 coef, beta;
  if (intra) {
    coef = 0;
    beta = celt_energy_beta_intra;
  } else {
    beta = celt_energy_beta_coef[LM];
    coef = celt_energy_pred_coef[LM];
  }
  f32 prev[2] = {0, 0};
  i32 badness = 0;
  for (i32 i = start; i < end; i++) {
    for (i32 c = 0; c < ch; c++) {
      f32 x = energies[i + c * CELT_BANDS];
      f32 old = band_log[i + c * CELT_BANDS];
      f32 e = old < -9.f ? -9.f : old;
      f32 f = x - coef * e - prev[c];
      i32 qi = (i32)floorf(0.5f + f);
      // Limits how fast a band may fall between frames. With old = 10, max_decay = 3 and x = 2,
      // bound is 7 and qi is raised by 5, though never above 0.
      f32 bound = (old > -28.f ? old : -28.f) - max_decay;
      if (qi < 0 && x < bound) {
        qi += (i32)(bound - x);
        if (qi > 0) qi = 0;
      }
      // Taken after the decay limit, so badness counts only changes forced by the budget or lfe.
      i32 qi0 = qi;
      tell = range_tell(coder);
      // Sets aside 3 bits per channel for this band and each later one; when the rest runs short,
      // large steps are restricted first upward, then downward.
      i32 bits_left = (i32)budget - tell - 3 * ch * (end - i);
      if (i != start && bits_left < 30) {
        if (bits_left < 24) qi = imin(1, qi);
        if (bits_left < 16) qi = imax(-1, qi);
      }
      if (lfe && i >= 2) qi = imin(qi, 0);
      if ((i32)budget - tell >= 15) {
        i32 pi = 2 * imin(i, 20);
        celt_laplace_encode(coder, &qi, (u32)model[pi] << 7, model[pi + 1] << 6);
      } else if ((i32)budget - tell >= 2) {
        qi = imax(-1, imin(qi, 1));
        range_enc_symbol(coder, 2 * qi ^ -(qi < 0), celt_icdf_small_energy, 2);
      } else if ((i32)budget - tell >= 1) {
        // One bit codes 0 or -1 only; keep the encoder's energy equal to what the decoder reads.
        qi = imax(-1, imin(0, qi));
        range_enc_bit(coder, -qi, 1);
      } else {
        qi = -1;
      }
      // Normally within half a step, but larger when qi was limited above.
      error[i + c * CELT_BANDS] = f - (f32)qi;
      badness += abs(qi0 - qi);
      band_log[i + c * CELT_BANDS] = coef * e + prev[c] + (f32)qi;
      prev[c] = prev[c] + (f32)qi - beta * (f32)qi;
    }
  }
  return lfe ? 0 : badness;
}

void celt_energy_coarse_encode(Arena* arena, const CeltConfig* mode, i32 start, i32 end, i32 eff_end,
                               const f32* energies, f32* band_log, u32 budget, f32* error, RangeCoder* coder, i32 ch,
                               i32 LM, i32 available_bytes, i32 force_intra, f32* delayed_intra, i32 two_pass,
                               i32 loss_rate, i32 lfe) {
  i32 intra = force_intra ||
              (!two_pass && *delayed_intra > 2 * ch * (end - start) && available_bytes > ch * (end - start));
  // Handicap added to the predicted attempt's size on a tie; it grows with the loss rate, as intra
  // frames do not depend on earlier energies.
  i32 intra_bias = (i32)(((f32)budget * *delayed_intra * (f32)loss_rate) / (f32)(ch * 512));
  f32 new_distortion = 0;
  // Has to run before the passes, while band_log still holds the previous frame.
  for (i32 c = 0; c < ch; c++)
    for (i32 i = start; i < eff_end; i++) {
      f32 d = energies[i + c * CELT_BANDS] - band_log[i + c * CELT_BANDS];
      new_distortion += d * d;
    }
  if (new_distortion > 200.f) new_distortion = 200.f;
  i32 tell = range_tell(coder);
  // Without room for the 3-bit flag no flag is written, so the frame has to be predicted.
  if (tell + 3 > (i32)budget) two_pass = intra = 0;
  f32 max_decay = 16.f;
  if (end - start > 10) max_decay = fminf(max_decay, 0.125f * (f32)available_bytes);
  if (lfe) max_decay = 3.f;
  // Copies the coder's state but not the bytes behind buf, which is why the intra bytes are saved
  // separately below.
  RangeCoder enc_start = *coder;
  f32* log_intra = (f32*)arena_alloc(arena, sizeof(f32) * ch * CELT_BANDS, 16, 0);
  f32* error_intra = (f32*)arena_alloc(arena, sizeof(f32) * ch * CELT_BANDS, 16, 0);
  // The intra attempt works on a copy so that the predicted attempt still sees the old energies.
  memcpy(log_intra, band_log, sizeof(f32) * ch * CELT_BANDS);
  i32 badness1 = 0;
  if (two_pass || intra)
    badness1 = celt_energy_coarse_pass(mode, start, end, energies, log_intra, budget, tell,
                                       celt_energy_prob_model[LM][1], error_intra, coder, ch, LM, 1, max_decay, lfe);
  if (!intra) {
    u32 tell_intra = range_tell_frac(coder);
    RangeCoder enc_intra = *coder;
    u32 nstart = range_bytes(&enc_start);
    u32 nintra = range_bytes(&enc_intra);
    u32 save_len = nintra > nstart ? nintra - nstart : 0;
    u8* saved = (u8*)arena_alloc(arena, save_len ? save_len : 1, 16, 0);
    // The predicted attempt restarts at the same position and overwrites these bytes.
    if (save_len) memcpy(saved, coder->buf + nstart, save_len);
    *coder = enc_start;
    i32 badness2 = celt_energy_coarse_pass(mode, start, end, energies, band_log, budget, tell,
                                           celt_energy_prob_model[LM][0], error, coder, ch, LM, 0, max_decay, lfe);
    // Intra wins with fewer lost steps, or on a tie when the predicted size plus the bias exceeds
    // the intra size.
    if (two_pass && (badness1 < badness2 || (badness1 == badness2 && (i32)range_tell_frac(coder) + intra_bias >
                                                                         (i32)tell_intra))) {
      *coder = enc_intra;
      if (save_len) memcpy(coder->buf + nstart, saved, save_len);
      memcpy(band_log, log_intra, sizeof(f32) * ch * CELT_BANDS);
      memcpy(error, error_intra, sizeof(f32) * ch * CELT_BANDS);
      intra = 1;
    }
  } else {
    memcpy(band_log, log_intra, sizeof(f32) * ch * CELT_BANDS);
    memcpy(error, error_intra, sizeof(f32) * ch * CELT_BANDS);
  }
  f32 p = celt_energy_pred_coef[LM];
  // An intra frame restarts the accumulated distortion; a predicted one fades it by the squared
  // prediction coefficient and adds its own.
  if (intra) *delayed_intra = new_distortion;
  else *delayed_intra = p * p * *delayed_intra + new_distortion;
}

void celt_energy_fine_encode(const CeltConfig* mode, i32 start, i32 end, f32* band_log, f32* error,
                             const i32* fine_quant, RangeCoder* coder, i32 ch) {
  for (i32 i = start; i < end; i++) {
    i32 fq = fine_quant[i];
    if (fq <= 0) continue;
    // The same test as in the decoder, so both skip the same bands.
    if (range_tell(coder) + ch * fq > (i32)coder->storage * 8) continue;
    i32 frac = 1 << fq;
    for (i32 c = 0; c < ch; c++) {
      // With fq = 2 and an error of 0.3, q2 is 3, the offset is 0.375 and -0.075 remains. The
      // clamps cover errors outside half a step.
      i32 q2 = (i32)floorf((error[i + c * CELT_BANDS] + 0.5f) * (f32)frac);
      if (q2 > frac - 1) q2 = frac - 1;
      if (q2 < 0) q2 = 0;
      range_enc_raw_bits(coder, (u32)q2, (u32)fq);
      f32 offset = ((f32)q2 + 0.5f) * (f32)(1 << (14 - fq)) * (1.f / 16384) - 0.5f;
      band_log[i + c * CELT_BANDS] += offset;
      error[i + c * CELT_BANDS] -= offset;
    }
  }
}

void celt_energy_final_encode(const CeltConfig* mode, i32 start, i32 end, f32* band_log, f32* error,
                              const i32* fine_quant, const i32* fine_priority, i32 bits_left, RangeCoder* coder,
                              i32 ch) {
  for (i32 prio = 0; prio < 2; prio++) {
    for (i32 i = start; i < end && bits_left >= ch; i++) {
      if (fine_quant[i] >= CELT_MAX_FINE_BITS || fine_priority[i] != prio) continue;
      for (i32 c = 0; c < ch; c++) {
        // The sign of the remainder picks the half; bands and priorities are visited in the
        // decoder's order.
        i32 q2 = error[i + c * CELT_BANDS] < 0 ? 0 : 1;
        range_enc_raw_bits(coder, (u32)q2, 1);
        f32 offset = ((f32)q2 - 0.5f) * (f32)(1 << (14 - fine_quant[i] - 1)) * (1.f / 16384);
        // band_log may be null, in which case only error is updated.
        if (band_log) band_log[i + c * CELT_BANDS] += offset;
        error[i + c * CELT_BANDS] -= offset;
      }
      bits_left -= ch;
    }
  }
}

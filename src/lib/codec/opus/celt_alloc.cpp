// Allocation search, interpolation, band skipping and the fine-energy split.
#include "lib/codec/opus/celt_alloc.h"

#include "lib/codec/opus/opus_range.h"

// Divides a bit budget among the bands and splits each band's share between fine-energy bits and
// the rest. celt_alloc_compute sets bits aside for the side flags, finds the two neighbouring
// allocation vectors around the budget and passes both to celt_alloc_interpolate, which blends
// them, drops bands from the top and splits what remains. Amounts are in units where one bit is 1
// << CELT_BITRES. Encoding and decoding share the arithmetic and differ in writing or reading the
// flags, so rounding and flag order must stay identical on both sides.
#define ALLOC_STEPS 6
#define FINE_OFFSET 21

static inline i32 imin(i32 a, i32 b) { return a < b ? a : b; }
static inline i32 imax(i32 a, i32 b) { return a > b ? a : b; }

void celt_alloc_caps(const CeltConfig* m, i32* cap, i32 LM, i32 ch) {
  for (i32 i = 0; i < CELT_BANDS; i++) {
    i32 N = (m->band_edges[i + 1] - m->band_edges[i]) << LM;
    // The table has one row per LM and channel count: LM 3 with two channels is row 2 * 3 + 2 - 1
    // = 7. A stored 0 still gives 64 / 4 = 16 units per coefficient and channel.
    cap[i] = (m->pulse_cache.caps[CELT_BANDS * (2 * LM + ch - 1) + i] + 64) * ch * N >> 2;
  }
}

static i32 celt_alloc_interpolate(const CeltConfig* m, i32 start, i32 end, i32 skip_start, const i32* bits1,
                                  const i32* bits2, const i32* thresh, const i32* cap, i32 total, i32* balance_out,
                                  i32 skip_reserve, i32* intensity, i32 intensity_reserve, i32* dual_stereo,
                                  i32 dual_reserve, i32* bits, i32* ebits, i32* fine_priority, i32 C, i32 LM,
                                  RangeCoder* ec, i32 encode, i32 prev, i32 signal_bandwidth) {
  const i16* eb = m->band_edges;
  i32 alloc_floor = C << CELT_BITRES;
  i32 stereo = C > 1;
  i32 logM = LM << CELT_BITRES;
  i32 lo = 0, hi = 1 << ALLOC_STEPS;
  // Six halvings of 0..64 leave lo as the largest tried weight, in 64ths, whose sum fits, or 0.
  // With bits1 100, bits2 40 and mid 32 a band gets 100 + (32 * 40 >> 6) = 120.
  for (i32 i = 0; i < ALLOC_STEPS; i++) {
    i32 mid = (lo + hi) >> 1;
    i32 psum = 0, done = 0;
    for (i32 j = end; j-- > start;) {
      i32 tmp = bits1[j] + (mid * bits2[j] >> ALLOC_STEPS);
      // Walking down from the top, bands count as the floor or nothing until one reaches its
      // threshold; from there down each counts its full amount up to the cap.
      if (tmp >= thresh[j] || done) {
        done = 1;
        psum += imin(tmp, cap[j]);
      } else if (tmp >= alloc_floor) {
        psum += alloc_floor;
      }
    }
    if (psum > total) hi = mid;
    else lo = mid;
  }
  i32 psum = 0, done = 0;
  for (i32 j = end; j-- > start;) {
    i32 tmp = bits1[j] + (lo * bits2[j] >> ALLOC_STEPS);
    if (tmp < thresh[j] && !done) {
      tmp = tmp >= alloc_floor ? alloc_floor : 0;
    } else {
      done = 1;
    }
    tmp = imin(tmp, cap[j]);
    bits[j] = tmp;
    psum += tmp;
  }
  i32 coded;
  for (coded = end;; coded--) {
    i32 j = coded - 1;
    if (j <= skip_start) {
      total += skip_reserve;
      break;
    }
    i32 left = total - psum;
    i32 span = eb[coded] - eb[start];
    i32 percoeff = (i32)((u32)left / (u32)span);
    left -= span * percoeff;
    // rem is what remains for band j after the lower bands have taken one unit per coefficient, as
    // the later loop hands it out. With span 10 and left 37, percoeff is 3 and 7 remain; a band
    // starting 6 above start gets 1 of them.
    i32 rem = imax(left - (eb[j] - eb[start]), 0);
    i32 band_width = eb[coded] - eb[j];
    i32 band_bits = bits[j] + percoeff * band_width + rem;
    // The extra bit in this test covers the flag. A band that fails is dropped without a flag,
    // since the decoder reaches the same verdict from the same numbers.
    if (band_bits >= imax(thresh[j], alloc_floor + (1 << CELT_BITRES))) {
      if (encode) {
        i32 depth_threshold = coded > 17 ? (j < prev ? 7 : 9) : 0;
        if (coded <= start + 2 ||
            (band_bits > (depth_threshold * band_width << LM << CELT_BITRES) >> 4 && j <= signal_bandwidth)) {
          range_enc_bit(ec, 1, 1);
          break;
        }
        range_enc_bit(ec, 0, 1);
      } else if (range_dec_bit(ec, 1)) {
        break;
      }
      // A 0 flag is paid for by the band just tested. The final 1 is paid from skip_reserve, so
      // that reserve is returned only when the loop stops without a flag.
      psum += 1 << CELT_BITRES;
      band_bits -= 1 << CELT_BITRES;
    }
    psum -= bits[j] + intensity_reserve;
    // Fewer coded bands leave fewer possible intensity values, so the reserve shrinks and the
    // difference returns to the budget.
    if (intensity_reserve > 0) intensity_reserve = celt_log2_frac[j - start];
    psum += intensity_reserve;
    if (band_bits >= alloc_floor) {
      psum += alloc_floor;
      bits[j] = alloc_floor;
    } else {
      bits[j] = 0;
    }
  }
  if (intensity_reserve > 0) {
    if (encode) {
      *intensity = imin(*intensity, coded);
      range_enc_uint(ec, (u32)(*intensity - start), (u32)(coded + 1 - start));
    } else {
      *intensity = start + (i32)range_dec_uint(ec, (u32)(coded + 1 - start));
    }
  } else {
    *intensity = 0;
  }
  if (*intensity <= start) {
    total += dual_reserve;
    dual_reserve = 0;
  }
  if (dual_reserve > 0) {
    if (encode) range_enc_bit(ec, *dual_stereo, 1);
    else *dual_stereo = range_dec_bit(ec, 1);
  } else {
    *dual_stereo = 0;
  }
  i32 left = total - psum;
  i32 span = eb[coded] - eb[start];
  i32 percoeff = (i32)((u32)left / (u32)span);
  left -= span * percoeff;
  for (i32 j = start; j < coded; j++) bits[j] += percoeff * (eb[j + 1] - eb[j]);
  for (i32 j = start; j < coded; j++) {
    i32 tmp = imin(left, eb[j + 1] - eb[j]);
    bits[j] += tmp;
    left -= tmp;
  }
  i32 balance = 0;
  i32 j;
  for (j = start; j < coded; j++) {
    i32 N0 = eb[j + 1] - eb[j];
    i32 N = N0 << LM;
    i32 bit = bits[j] + balance;
    i32 excess;
    if (N > 1) {
      excess = imax(bit - cap[j], 0);
      bits[j] = bit - excess;
      i32 den = C * N + (C == 2 && N > 2 && !*dual_stereo && j < *intensity);
      i32 NClogN = den * (m->log_n[j] + logM);
      i32 offset = (NClogN >> 1) - den * FINE_OFFSET;
      if (N == 2) offset += den << CELT_BITRES >> 2;
      if (bits[j] + offset < den * 2 << CELT_BITRES) offset += NClogN >> 2;
      else if (bits[j] + offset < den * 3 << CELT_BITRES) offset += NClogN >> 3;
      ebits[j] = imax(0, bits[j] + offset + (den << (CELT_BITRES - 1)));
      // The half den added above rounds to nearest. With CELT_BITRES 3, den 8 and bits plus offset
      // 100, (100 + 32) / 8 = 16 units, or 2 fine bits.
      ebits[j] = (i32)((u32)ebits[j] / (u32)den) >> CELT_BITRES;
      if (C * ebits[j] > (bits[j] >> CELT_BITRES)) ebits[j] = bits[j] >> stereo >> CELT_BITRES;
      ebits[j] = imin(ebits[j], CELT_MAX_FINE_BITS);
      // Set when the fine bits already reach the unrounded target, clear when rounding or a limit
      // left them short. This needs bits[j] before the next line reduces it.
      fine_priority[j] = ebits[j] * (den << CELT_BITRES) >= bits[j] + offset;
      bits[j] -= C * ebits[j] << CELT_BITRES;
    } else {
      excess = imax(0, bit - (C << CELT_BITRES));
      bits[j] = bit - excess;
      ebits[j] = 0;
      fine_priority[j] = 1;
    }
    if (excess > 0) {
      // Excess first buys whole fine bits per channel. With CELT_BITRES 3, two channels and an
      // excess of 40, 2 bits each cost 32, and 8 carry over to the next band.
      i32 extra_fine = imin(excess >> (stereo + CELT_BITRES), CELT_MAX_FINE_BITS - ebits[j]);
      ebits[j] += extra_fine;
      i32 extra_bits = extra_fine * C << CELT_BITRES;
      fine_priority[j] = extra_bits >= excess - balance;
      excess -= extra_bits;
    }
    balance = excess;
  }
  *balance_out = balance;
  for (; j < end; j++) {
    ebits[j] = bits[j] >> stereo >> CELT_BITRES;
    bits[j] = 0;
    fine_priority[j] = ebits[j] < 1;
  }
  return coded;
}

i32 celt_alloc_compute(const CeltConfig* m, i32 start, i32 end, const i32* offsets, const i32* cap, i32 trim,
                       i32* intensity, i32* dual_stereo, i32 total, i32* balance, i32* pulses, i32* fine_quant,
                       i32* fine_priority, i32 C, i32 LM, RangeCoder* ec, i32 encode, i32 prev,
                       i32 signal_bandwidth) {
  const i16* eb = m->band_edges;
  total = imax(total, 0);
  i32 len = CELT_BANDS;
  i32 skip_reserve = total >= 1 << CELT_BITRES ? 1 << CELT_BITRES : 0;
  total -= skip_reserve;
  i32 intensity_reserve = 0, dual_reserve = 0;
  if (C == 2) {
    intensity_reserve = celt_log2_frac[end - start];
    if (intensity_reserve > total) {
      intensity_reserve = 0;
    } else {
      total -= intensity_reserve;
      dual_reserve = total >= 1 << CELT_BITRES ? 1 << CELT_BITRES : 0;
      total -= dual_reserve;
    }
  }
  i32 bits1[CELT_BANDS], bits2[CELT_BANDS], thresh[CELT_BANDS], trim_offset[CELT_BANDS];
  for (i32 j = start; j < end; j++) {
    i32 N0 = eb[j + 1] - eb[j];
    thresh[j] = imax(C << CELT_BITRES, (3 * N0 << LM << CELT_BITRES) >> 4);
    // The tilt is neutral at trim 5 + LM. A higher trim adds bits towards the low bands, and the
    // factor is zero for band end - 1.
    trim_offset[j] = C * N0 * (trim - 5 - LM) * (end - j - 1) * (1 << (LM + CELT_BITRES)) >> 6;
    if ((N0 << LM) == 1) trim_offset[j] -= C << CELT_BITRES;
  }
  i32 lo = 1, hi = m->alloc_vector_count - 1;
  do {
    i32 done = 0, psum = 0;
    i32 mid = (lo + hi) >> 1;
    for (i32 j = end; j-- > start;) {
      i32 N = eb[j + 1] - eb[j];
      i32 bitsj = C * N * m->alloc_vectors[mid * len + j] << LM >> 2;
      if (bitsj > 0) bitsj = imax(0, bitsj + trim_offset[j]);
      bitsj += offsets[j];
      if (bitsj >= thresh[j] || done) {
        done = 1;
        psum += imin(bitsj, cap[j]);
      } else if (bitsj >= C << CELT_BITRES) {
        psum += C << CELT_BITRES;
      }
    }
    if (psum > total) hi = mid - 1;
    else lo = mid + 1;
  } while (lo <= hi);
  // The search ends with lo just past the last vector that fits, so hi takes that index and lo
  // steps back. If all tried vectors fit, hi equals alloc_vector_count and the caps serve as the
  // upper end.
  hi = lo--;
  i32 skip_start = start;
  for (i32 j = start; j < end; j++) {
    i32 N = eb[j + 1] - eb[j];
    i32 b1 = C * N * m->alloc_vectors[lo * len + j] << LM >> 2;
    i32 b2 = hi >= m->alloc_vector_count ? cap[j] : C * N * m->alloc_vectors[hi * len + j] << LM >> 2;
    if (b1 > 0) b1 = imax(0, b1 + trim_offset[j]);
    if (b2 > 0) b2 = imax(0, b2 + trim_offset[j]);
    if (lo > 0) b1 += offsets[j];
    b2 += offsets[j];
    // The highest boosted band ends up in skip_start, where the skipping loop stops, so boosted
    // bands stay coded.
    if (offsets[j] > 0) skip_start = j;
    b2 = imax(0, b2 - b1);
    bits1[j] = b1;
    bits2[j] = b2;
  }
  return celt_alloc_interpolate(m, start, end, skip_start, bits1, bits2, thresh, cap, total, balance, skip_reserve,
                                intensity, intensity_reserve, dual_stereo, dual_reserve, pulses, fine_quant,
                                fine_priority, C, LM, ec, encode, prev, signal_bandwidth);
}

// Range decoder and encoder (RFC 6716 sections 4.1 and 5.1).
#include "lib/codec/opus/opus_range.h"

#include <string.h>

// Both halves narrow a range once per symbol, then normalize it back above RANGE_CODE_BOT by
// moving whole bytes between val and the buffer. The decoder must repeat the encoder's calls in
// the same order with the same tables and totals, since nothing in the stream marks where a symbol
// ends. Each half keeps its position in one RangeCoder, so init comes first, and an encoded frame
// is complete only after range_enc_finish. Raw bits skip the range arithmetic and pass through
// end_window, but they count in nbits_total like the rest.
static inline i32 range_ilog(u32 v) { return v ? 32 - __builtin_clz(v) : 0; }

// ---------------------------------------------------------------------------------------------
// Decoder

static inline i32 range_read_byte(RangeCoder* c) { return c->offs < c->storage ? c->buf[c->offs++] : 0; }

// Each direction is checked against storage alone, so the two read positions may cross in a short
// frame. Past the end it yields zeros instead of failing.
static inline i32 range_read_byte_from_end(RangeCoder* c) {
  return c->end_offs < c->storage ? c->buf[c->storage - ++c->end_offs] : 0;
}

void range_dec_normalize(RangeCoder* c) {
  while (c->rng <= RANGE_CODE_BOT) {
    c->nbits_total += RANGE_SYM_BITS;
    c->rng <<= RANGE_SYM_BITS;
    i32 sym = c->rem;
    c->rem = range_read_byte(c);
    // Code bytes straddle the input bytes by one bit: the last bit of the previous byte and the
    // upper seven of the new one form each step.
    sym = (sym << RANGE_SYM_BITS | c->rem) >> (RANGE_SYM_BITS - RANGE_CODE_EXTRA);
    c->val = ((c->val << RANGE_SYM_BITS) + (255 & ~(u32)sym)) & (RANGE_CODE_TOP - 1);
  }
}

void range_dec_init(RangeCoder* c, const u8* buf, u32 storage) {
  c->buf = (u8*)buf;
  c->storage = storage;
  c->end_offs = 0;
  c->end_window = 0;
  c->nend_bits = 0;
  // This gives 33 - 3 * 8 = 9. The normalize below then runs three times (128 to 2^15, 2^23, 2^31)
  // and reaches 33, the encoder's starting count, so range_tell agrees on both sides.
  c->nbits_total = RANGE_CODE_BITS + 1 - ((RANGE_CODE_BITS - RANGE_CODE_EXTRA) / RANGE_SYM_BITS) * RANGE_SYM_BITS;
  c->offs = 0;
  c->rng = 1u << RANGE_CODE_EXTRA;
  c->rem = range_read_byte(c);
  c->val = c->rng - 1 - (u32)(c->rem >> (RANGE_SYM_BITS - RANGE_CODE_EXTRA));
  c->ext = 0;
  c->error = 0;
  range_dec_normalize(c);
}

u32 range_dec_freq(RangeCoder* c, u32 ft) {
  // The divisor is kept in ext for range_dec_update, which must follow with the same ft before
  // another symbol is read.
  c->ext = c->rng / ft;
  u32 s = c->val / c->ext;
  // val counts down from the top of the range, hence the subtraction. The clamp is needed because
  // rng / ft truncates: the leftover part of the range belongs to symbol 0.
  return ft - (s + 1 < ft ? s + 1 : ft);
}

u32 range_dec_freq_bits(RangeCoder* c, u32 bits) {
  c->ext = c->rng >> bits;
  u32 s = c->val / c->ext;
  u32 ft = 1u << bits;
  return ft - (s + 1 < ft ? s + 1 : ft);
}

void range_dec_update(RangeCoder* c, u32 fl, u32 fh, u32 ft) {
  u32 s = c->ext * (ft - fh);
  c->val -= s;
  // The symbol at fl == 0 takes whatever remains of the range, including the division remainder,
  // exactly as range_enc_freq does.
  c->rng = fl > 0 ? c->ext * (fh - fl) : c->rng - s;
  range_dec_normalize(c);
}

i32 range_dec_bit(RangeCoder* c, u32 logp) {
  u32 r = c->rng;
  u32 d = c->val;
  u32 s = r >> logp;
  // A one has probability 1 / 2^logp: with rng 2^31 and logp 3 it is read when val is below 2^28.
  i32 ret = d < s;
  if (!ret) c->val = d - s;
  c->rng = ret ? s : r - s;
  range_dec_normalize(c);
  return ret;
}

i32 range_dec_symbol(RangeCoder* c, const u8* icdf, u32 ftb) {
  u32 s = c->rng;
  u32 d = c->val;
  u32 r = s >> ftb;
  i32 k = -1;
  u32 t;
  do {
    t = s;
    // The table falls to a final 0, which ends the loop. With ftb 2 and {2, 1, 0}, symbol 0 has
    // half the range and symbols 1 and 2 a quarter each.
    s = r * icdf[++k];
  } while (d < s);
  c->val = d - s;
  c->rng = t - s;
  range_dec_normalize(c);
  return k;
}

u32 range_dec_raw_bits(RangeCoder* c, u32 n) {
  u32 window = c->end_window;
  i32 available = c->nend_bits;
  // Refilling stops above 24 bits, so up to 25 bits can be requested whatever was left over.
  if ((u32)available < n) {
    do {
      window |= (u32)range_read_byte_from_end(c) << available;
      available += RANGE_SYM_BITS;
    } while (available <= RANGE_WINDOW_SIZE - RANGE_SYM_BITS);
  }
  u32 ret = window & ((1u << n) - 1u);
  window >>= n;
  available -= (i32)n;
  c->end_window = window;
  c->nend_bits = available;
  c->nbits_total += (i32)n;
  return ret;
}

u32 range_dec_uint(RangeCoder* c, u32 ft) {
  ft--;
  i32 ftb = range_ilog(ft);
  if (ftb > RANGE_UINT_BITS) {
    ftb -= RANGE_UINT_BITS;
    // Large totals are split: for ft 1001 the maximum is 1000, ftb becomes 2 and top 251. Symbol
    // 250 with raw bits 3 would give 1003, so it is clamped to 1000 and flagged.
    u32 top = (ft >> ftb) + 1;
    u32 s = range_dec_freq(c, top);
    range_dec_update(c, s, s + 1, top);
    u32 t = s << ftb | range_dec_raw_bits(c, (u32)ftb);
    if (t <= ft) return t;
    c->error = 1;
    return ft;
  }
  ft++;
  u32 s = range_dec_freq(c, ft);
  range_dec_update(c, s, s + 1, ft);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Encoder

static void range_write_byte(RangeCoder* c, u32 value) {
  if (c->offs + c->end_offs >= c->storage) {
    c->error = -1;
    return;
  }
  c->buf[c->offs++] = (u8)value;
}

static void range_write_byte_at_end(RangeCoder* c, u32 value) {
  if (c->offs + c->end_offs >= c->storage) {
    c->error = -1;
    return;
  }
  c->buf[c->storage - ++c->end_offs] = (u8)value;
}

static void range_carry_out(RangeCoder* c, i32 cval) {
  // A byte of 255 cannot be written yet, because a later carry would turn it into 0 and pass on.
  // With rem 0x12, two pending and cval 0x105, the output is 0x13, 0, 0, and 5 is held.
  if (cval != 255) {
    i32 carry = cval >> RANGE_SYM_BITS;
    if (c->rem >= 0) range_write_byte(c, (u32)(c->rem + carry));
    if (c->ext > 0) {
      u32 sym = (u32)(255 + carry) & 255;
      do range_write_byte(c, sym);
      while (--(c->ext) > 0);
    }
    c->rem = cval & 255;
  } else {
    c->ext++;
  }
}

void range_enc_normalize(RangeCoder* c) {
  while (c->rng <= RANGE_CODE_BOT) {
    range_carry_out(c, (i32)(c->val >> 23));
    c->val = (c->val << RANGE_SYM_BITS) & (RANGE_CODE_TOP - 1);
    c->rng <<= RANGE_SYM_BITS;
    c->nbits_total += RANGE_SYM_BITS;
  }
}

void range_enc_init(RangeCoder* c, u8* buf, u32 storage) {
  c->buf = buf;
  c->storage = storage;
  c->end_offs = 0;
  c->end_window = 0;
  c->nend_bits = 0;
  c->nbits_total = RANGE_CODE_BITS + 1;
  c->offs = 0;
  c->rng = RANGE_CODE_TOP;
  c->rem = -1;
  c->val = 0;
  c->ext = 0;
  c->error = 0;
}

void range_enc_freq(RangeCoder* c, u32 fl, u32 fh, u32 ft) {
  u32 r = c->rng / ft;
  if (fl > 0) {
    c->val += c->rng - r * (ft - fl);
    c->rng = r * (fh - fl);
  } else {
    c->rng -= r * (ft - fh);
  }
  range_enc_normalize(c);
}

void range_enc_freq_bits(RangeCoder* c, u32 fl, u32 fh, u32 bits) {
  u32 r = c->rng >> bits;
  if (fl > 0) {
    c->val += c->rng - r * ((1u << bits) - fl);
    c->rng = r * (fh - fl);
  } else {
    c->rng -= r * ((1u << bits) - fh);
  }
  range_enc_normalize(c);
}

void range_enc_bit(RangeCoder* c, i32 bit, u32 logp) {
  u32 s = c->rng >> logp;
  u32 r = c->rng - s;
  if (bit) {
    c->val += r;
    c->rng = s;
  } else {
    c->rng = r;
  }
  range_enc_normalize(c);
}

void range_enc_symbol(RangeCoder* c, i32 k, const u8* icdf, u32 ftb) {
  u32 r = c->rng >> ftb;
  if (k > 0) {
    c->val += c->rng - r * icdf[k - 1];
    c->rng = r * (u32)(icdf[k - 1] - icdf[k]);
  } else {
    c->rng -= r * icdf[k];
  }
  range_enc_normalize(c);
}

void range_enc_raw_bits(RangeCoder* c, u32 value, u32 n) {
  if (n == 0) return;  // nothing to store (and a full window must not be shifted by 32)
  u32 window = c->end_window;
  i32 used = c->nend_bits;
  // Flushing leaves at most 7 bits in the window, so 25 more fit. The value must have no bits set
  // above n, or they would mix with later ones.
  if (used + (i32)n > RANGE_WINDOW_SIZE) {
    do {
      range_write_byte_at_end(c, window & 255);
      window >>= RANGE_SYM_BITS;
      used -= RANGE_SYM_BITS;
    } while (used >= RANGE_SYM_BITS);
  }
  window |= value << used;
  used += (i32)n;
  c->end_window = window;
  c->nend_bits = used;
  c->nbits_total += (i32)n;
}

void range_enc_uint(RangeCoder* c, u32 value, u32 ft) {
  ft--;
  i32 ftb = range_ilog(ft);
  if (ftb > RANGE_UINT_BITS) {
    ftb -= RANGE_UINT_BITS;
    u32 top = (ft >> ftb) + 1;
    u32 hi = value >> ftb;
    range_enc_freq(c, hi, hi + 1, top);
    range_enc_raw_bits(c, value & ((1u << ftb) - 1u), (u32)ftb);
  } else {
    range_enc_freq(c, value, value + 1, ft + 1);
  }
}

void range_enc_shrink(RangeCoder* c, u32 size) {
  // The regions may overlap, hence memmove. The caller must keep size at or above offs + end_offs;
  // it is not checked here.
  memmove(c->buf + size - c->end_offs, c->buf + c->storage - c->end_offs, c->end_offs);
  c->storage = size;
}

void range_enc_finish(RangeCoder* c) {
  i32 l = RANGE_CODE_BITS - range_ilog(c->rng);
  u32 msk = (RANGE_CODE_TOP - 1) >> l;
  u32 end = (c->val + msk) & ~msk;
  // Finds the shortest ending that decodes correctly whatever bits follow it. If the block of size
  // msk + 1 does not fit inside the range, one more bit is spent. An untouched encoder needs 0
  // bits and writes no range byte.
  if ((end | msk) >= c->val + c->rng) {
    l++;
    msk >>= 1;
    end = (c->val + msk) & ~msk;
  }
  while (l > 0) {
    range_carry_out(c, (i32)(end >> 23));
    end = (end << RANGE_SYM_BITS) & (RANGE_CODE_TOP - 1);
    l -= RANGE_SYM_BITS;
  }
  if (c->rem >= 0 || c->ext > 0) range_carry_out(c, 0);
  u32 window = c->end_window;
  i32 used = c->nend_bits;
  while (used >= RANGE_SYM_BITS) {
    range_write_byte_at_end(c, window & 255);
    window >>= RANGE_SYM_BITS;
    used -= RANGE_SYM_BITS;
  }
  if (!c->error) {
    // The gap must be zero before the last partial raw byte is ORed in below.
    if (c->buf) memset(c->buf + c->offs, 0, c->storage - c->offs - c->end_offs);
    if (used > 0) {
      if (c->end_offs >= c->storage) {
        c->error = -1;
      } else {
        // -l is the number of spare low bits in the last range byte. When the buffer is full the
        // raw bits share that byte, and those that do not fit are cut with an error.
        l = -l;
        if (c->offs + c->end_offs >= c->storage && l < used) {
          window &= (1u << l) - 1;
          c->error = -1;
        }
        c->buf[c->storage - c->end_offs - 1] |= (u8)window;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Both

i32 range_tell(const RangeCoder* c) { return c->nbits_total - range_ilog(c->rng); }

u32 range_tell_frac(const RangeCoder* c) {
  static const u32 correction[8] = {35733, 38967, 42495, 46340, 50535, 55109, 60097, 65535};
  i32 nbits = c->nbits_total << RANGE_BITRES;
  i32 l = range_ilog(c->rng);
  // Needs a normalized rng. With rng 2^31 and 33 bits counted, r is 32768, b is 0 and the result
  // is 264 - 256 = 8, one whole bit.
  u32 r = c->rng >> (l - 16);
  u32 b = (r >> 12) - 8;
  b += r > correction[b];
  l = (l << 3) + (i32)b;
  return (u32)(nbits - l);
}

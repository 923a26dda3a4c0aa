// CFF and CFF2 tables: INDEX structures, DICT tokens and operands, exact decimal reals, the
// Top and Private DICTs, charsets, FDSelect and Font DICT subroutines, the item variation store.
#include <math.h>
#include <string.h>

#include "engine/font/font_internal.h"
#include "lib/base/base_arena.h"
#include "os/core/os_log.h"

static inline void* otf_alloc(Allocator* a, u64 size) { return a->alloc(a->ctx, size, 16, 0); }

// ---------------------------------------------------------------------------------------------
// INDEX

static inline u32 otf_read_offset(const u8* p, u32 size) {
  u32 v = 0;
  for (u32 i = 0; i < size; i++) v = (v << 8) | p[i];
  return v;
}

static void otf_index_clear(OtfCffIndex* out) {
  memset(out, 0, sizeof(*out));
  out->offset_size = 1;
}

bool otf_index_read(OtfReader* r, bool count32, bool skip, OtfCffIndex* out) {
  otf_index_clear(out);
  u64 cs = count32 ? 4 : 2;
  if (r->pos > r->size || r->size - r->pos < cs) return false;
  u64 count = count32 ? otf_u32(r->bytes + r->pos) : otf_u16(r->bytes + r->pos);
  r->pos += cs;
  if (count == 0 || (count32 && count == 0xFFFFFFFFu)) return true;
  if (r->pos >= r->size) return false;
  u32 off_size = r->bytes[r->pos++];
  if (off_size < 1 || off_size > 4) return false;
  u64 arr = (u64)off_size * (count + 1);
  if (arr > 0xFFFFFFFFu || arr > r->size - r->pos) return false;
  const u8* offsets = r->bytes + r->pos;
  r->pos += arr;
  u32 last = otf_read_offset(offsets + (u64)off_size * count, off_size);
  if (last == 0) return true;
  u64 data_len = (u64)last - 1;
  if (skip) {
    r->pos = data_len > r->size - r->pos ? r->size + 1 : r->pos + data_len;
    return true;
  }
  if (data_len > r->size - r->pos) return false;
  out->data = r->bytes + r->pos;
  out->data_size = data_len;
  out->offsets = offsets;
  out->offsets_size = arr;
  out->offset_size = off_size;
  r->pos += data_len;
  return true;
}

u32 otf_index_count(const OtfCffIndex* index) {
  if (!index->offsets || index->offset_size == 0) return 0;
  return (u32)(index->offsets_size / index->offset_size - 1);
}

bool otf_index_get(const OtfCffIndex* index, i64 item, OtfView* out) {
  if (item < 0 || item >= (i64)otf_index_count(index)) return false;
  u32 a = otf_read_offset(index->offsets + (u64)item * index->offset_size, index->offset_size);
  u32 b = otf_read_offset(index->offsets + (u64)(item + 1) * index->offset_size, index->offset_size);
  if (a < 1 || b < 1 || b < a || (u64)b - 1 > index->data_size) return false;
  *out = OtfView{index->data + a - 1, (u64)(b - a)};
  return true;
}

// ---------------------------------------------------------------------------------------------
// DICT

void otf_dict_init(OtfDictParser* p, const u8* bytes, u64 size, u32 capacity, Allocator* allocator) {
  memset(p, 0, sizeof(*p));
  p->bytes = bytes;
  p->size = size;
  p->capacity = capacity;
  p->allocator = allocator;
  p->operands = (f64*)otf_alloc(allocator, sizeof(f64) * capacity);
}

static inline bool otf_dict_is_operand(u8 b) { return (b >= 28 && b <= 30) || (b >= 32 && b <= 254); }

bool otf_dict_next_op(OtfDictParser* p, u32* op) {
  p->operand_start = p->pos;
  while (p->pos < p->size) {
    u8 b = p->bytes[p->pos];
    if (b == 28) {
      p->pos += 3;
    } else if (b == 29) {
      p->pos += 5;
    } else if (b == 30) {
      p->pos++;
      while (p->pos < p->size) {
        u8 n = p->bytes[p->pos++];
        if ((n >> 4) == 0xF || (n & 0xF) == 0xF) break;
      }
    } else if (b >= 32 && b <= 246) {
      p->pos += 1;
    } else if (b >= 247 && b <= 254) {
      p->pos += 2;
    } else if (b == 12) {
      if (p->pos + 1 >= p->size) return false;
      *op = 1200 + p->bytes[p->pos + 1];
      p->pos += 2;
      return true;
    } else {
      *op = b;
      p->pos++;
      return true;
    }
  }
  return false;
}

bool otf_dict_read_real(OtfDictParser* p, f64* out, Allocator* allocator) {
  // The text lives on the stack: a DICT of many reals must not grow the caller's memory.
  char text[64];
  u32 len = 0;
  while (p->pos < p->size) {
    u8 byte = p->bytes[p->pos++];
    for (u32 half = 0; half < 2; half++) {
      u32 nib = half == 0 ? (byte >> 4) : (byte & 0xF);
      const char* add = nullptr;
      char digit[2] = {0, 0};
      if (nib <= 9) {
        digit[0] = (char)('0' + nib);
        add = digit;
      } else if (nib == 0xA) {
        add = ".";
      } else if (nib == 0xB) {
        add = "E";
      } else if (nib == 0xC) {
        add = "E-";
      } else if (nib == 0xE) {
        add = "-";
      } else if (nib == 0xF) {
        return otf_parse_real(text, len, out, allocator);
      } else {
        return false;
      }
      for (const char* c = add; *c; c++) {
        if (len >= 64) return false;
        text[len++] = *c;
      }
    }
  }
  return false;
}

bool otf_dict_read_operand(u8 first, OtfDictParser* p, f64* out) {
  const u8* s = p->bytes;
  if (first == 28) {
    if (p->size - p->pos < 2) return false;
    *out = otf_i16(s + p->pos);
    p->pos += 2;
  } else if (first == 29) {
    if (p->size - p->pos < 4) return false;
    *out = (i32)otf_u32(s + p->pos);
    p->pos += 4;
  } else if (first == 30) {
    return otf_dict_read_real(p, out, p->allocator);
  } else if (first >= 32 && first <= 246) {
    *out = (f64)first - 139;
  } else if (first >= 247 && first <= 250) {
    if (p->pos >= p->size) return false;
    *out = (f64)((first - 247) * 256 + s[p->pos++] + 108);
  } else if (first >= 251 && first <= 254) {
    if (p->pos >= p->size) return false;
    *out = -(f64)((first - 251) * 256) - s[p->pos++] - 108;
  } else {
    return false;
  }
  return true;
}

bool otf_dict_operands(OtfDictParser* p) {
  u64 end = p->pos;
  p->pos = p->operand_start;
  p->count = 0;
  bool ok = true;
  while (p->pos < p->size && otf_dict_is_operand(p->bytes[p->pos]) && p->count < p->capacity) {
    u8 b = p->bytes[p->pos++];
    f64 v;
    if (!otf_dict_read_operand(b, p, &v)) {
      ok = false;
      break;
    }
    p->operands[p->count++] = v;
  }
  p->pos = end;
  return ok;
}

bool otf_dict_int(f64 v, i64* out) {
  if (!(v > -2147483648.0)) return false;
  i64 i = v >= 2147483647.0 ? 2147483647 : (i64)v;
  if (i < 0) return false;
  *out = i;
  return true;
}

bool otf_private_subrs(OtfView private_dict, i64* subrs_offset, Allocator* allocator) {
  OtfDictParser p;
  otf_dict_init(&p, private_dict.data, private_dict.size, OTF_CFF_DICT_OPERANDS, allocator);
  bool found = false;
  u32 op;
  while (otf_dict_next_op(&p, &op)) {
    if (op == 19) {
      i64 v;
      if (otf_dict_operands(&p) && p.count == 1 && otf_dict_int(p.operands[0], &v)) {
        *subrs_offset = v;
        found = true;
      } else {
        found = false;
      }
    } else if (op == 20 || op == 21) {
      otf_dict_operands(&p);
    }
  }
  return found;
}

// ---------------------------------------------------------------------------------------------
// Decimal reals

void otf_big_mul_add(OtfBig* a, u32 factor, u32 addend) {
  u64 carry = addend;
  for (u32 i = 0; i < a->n; i++) {
    u64 v = (u64)a->limbs[i] * factor + carry;
    a->limbs[i] = (u32)v;
    carry = v >> 32;
  }
  if (carry) {
    QX_ASSERTF(a->n < OTF_BIG_LIMBS, "a->n < OTF_BIG_LIMBS");
    a->limbs[a->n++] = (u32)carry;
  }
}

void otf_big_mul_pow10(OtfBig* a, u32 k) {
  if (a->n == 0) return;
  while (k >= 9) {
    otf_big_mul_add(a, 1000000000u, 0);
    k -= 9;
  }
  static const u32 pow10[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  if (k) otf_big_mul_add(a, pow10[k], 0);
}

void otf_big_shl(OtfBig* a, u32 bits) {
  if (a->n == 0) return;
  u32 limbs = bits / 32, rem = bits % 32;
  QX_ASSERTF(a->n + limbs + 1 <= OTF_BIG_LIMBS, "a->n + limbs + 1 <= OTF_BIG_LIMBS");
  if (rem) {
    u32 carry = 0;
    for (u32 i = 0; i < a->n; i++) {
      u32 v = a->limbs[i];
      a->limbs[i] = (v << rem) | carry;
      carry = v >> (32 - rem);
    }
    a->limbs[a->n++] = carry;
  }
  if (limbs) {
    for (u32 i = a->n; i-- > 0;) a->limbs[i + limbs] = a->limbs[i];
    for (u32 i = 0; i < limbs; i++) a->limbs[i] = 0;
    a->n += limbs;
  }
  while (a->n && a->limbs[a->n - 1] == 0) a->n--;
}

static u32 otf_big_bits(const OtfBig* a) {
  if (a->n == 0) return 0;
  return 32 * (a->n - 1) + (32 - (u32)__builtin_clz(a->limbs[a->n - 1]));
}

static i32 otf_big_cmp(const OtfBig* a, const OtfBig* b) {
  if (a->n != b->n) return a->n < b->n ? -1 : 1;
  for (u32 i = a->n; i-- > 0;)
    if (a->limbs[i] != b->limbs[i]) return a->limbs[i] < b->limbs[i] ? -1 : 1;
  return 0;
}

// a -= b (a >= b).
static void otf_big_sub(OtfBig* a, const OtfBig* b) {
  i64 borrow = 0;
  for (u32 i = 0; i < a->n; i++) {
    i64 v = (i64)a->limbs[i] - (i < b->n ? b->limbs[i] : 0) - borrow;
    borrow = v < 0;
    a->limbs[i] = (u32)(v + (borrow << 32));
  }
  while (a->n && a->limbs[a->n - 1] == 0) a->n--;
}

static f64 otf_f64_bits(u64 bits) {
  f64 v;
  memcpy(&v, &bits, 8);
  return v;
}

bool otf_parse_real(const char* text, u32 length, f64* out, Allocator* allocator) {
  u32 i = 0;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  u32 digits_start = i, int_digits = 0, frac_digits = 0;
  while (i < length && text[i] >= '0' && text[i] <= '9') i++, int_digits++;
  u32 frac_start = i;
  if (i < length && text[i] == '.') {
    i++;
    frac_start = i;
    while (i < length && text[i] >= '0' && text[i] <= '9') i++, frac_digits++;
  }
  if (int_digits + frac_digits == 0) return false;
  i64 exponent = 0;
  if (i < length && (text[i] == 'E' || text[i] == 'e')) {
    i++;
    bool eneg = false;
    if (i < length && (text[i] == '+' || text[i] == '-')) eneg = text[i++] == '-';
    if (i >= length || text[i] < '0' || text[i] > '9') return false;
    while (i < length && text[i] >= '0' && text[i] <= '9') {
      if (exponent <= 0xFFFFFFF) exponent = exponent * 10 + (text[i] - '0');
      i++;
    }
    if (eneg) exponent = -exponent;
  }
  if (i != length) return false;
  const u64 sign = negative ? (1ull << 63) : 0;

  // The three big integers live on the stack (780 bytes), whatever the number of reals parsed.
  QX_UNUSED(allocator);
  OtfBig big[3];
  OtfBig* N = &big[0];
  OtfBig* D = &big[1];
  OtfBig* T = &big[2];
  N->n = 0;
  i64 cnt = 0;
  for (u32 k = digits_start; k < frac_start + frac_digits; k++) {
    char c = text[k];
    if (c == '.') continue;
    if (cnt == 0 && c == '0') continue;
    otf_big_mul_add(N, 10, (u32)(c - '0'));
    cnt++;
  }
  i64 e10 = exponent - (i64)frac_digits;
  if (N->n == 0) {
    *out = otf_f64_bits(sign);
    return true;
  }
  if (e10 + cnt > 310) {
    *out = otf_f64_bits(sign | 0x7FF0000000000000ull);
    return true;
  }
  if (e10 + cnt < -324) {
    *out = otf_f64_bits(sign);
    return true;
  }
  D->n = 1;
  D->limbs[0] = 1;
  if (e10 >= 0)
    otf_big_mul_pow10(N, (u32)e10);
  else
    otf_big_mul_pow10(D, (u32)-e10);
  i64 f = (i64)otf_big_bits(N) - (i64)otf_big_bits(D);
  *T = f >= 0 ? *D : *N;
  otf_big_shl(T, (u32)(f >= 0 ? f : -f));
  i32 c = f >= 0 ? otf_big_cmp(N, T) : otf_big_cmp(T, D);
  i64 t = c < 0 ? f - 1 : f;
  if (t > 1023) {
    *out = otf_f64_bits(sign | 0x7FF0000000000000ull);
    return true;
  }
  t -= 52;
  if (t < -1074) {
    t = -1074;
    otf_big_shl(N, 1074);
  } else if (t >= 0) {
    otf_big_shl(D, (u32)t);
  } else {
    otf_big_shl(N, (u32)-t);
  }
  u64 m = 0;
  for (i32 k = 53; k >= 0; k--) {
    *T = *D;
    otf_big_shl(T, (u32)k);
    if (otf_big_cmp(N, T) >= 0) {
      otf_big_sub(N, T);
      m |= 1ull << k;
    }
  }
  *T = *N;
  otf_big_shl(T, 1);
  c = otf_big_cmp(T, D);
  if (c > 0 || (c == 0 && (m & 1))) m++;
  if (m == (1ull << 53)) {
    t += 1;
    m = 1ull << 52;
  }
  if (t + 52 > 1023) {
    *out = otf_f64_bits(sign | 0x7FF0000000000000ull);
    return true;
  }
  if (m & (1ull << 52))
    *out = otf_f64_bits(sign | ((u64)(t + 1075) << 52) | (m & ((1ull << 52) - 1)));
  else
    *out = otf_f64_bits(sign | m);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Charsets

bool otf_cff_charset_read(u32 glyph_count, OtfReader* r, u32* kind, OtfView* charset) {
  if (r->pos >= r->size) return false;
  u8 format = r->bytes[r->pos];
  u64 start = r->pos + 1, pos = start;
  u32 left = glyph_count > 0 ? glyph_count - 1 : 0;
  if (format == 0) {
    if (2 * (u64)left > r->size - start) return false;
    *kind = OTF_CHARSET_FORMAT0;
    *charset = OtfView{r->bytes + start, 2 * (u64)left};
    return true;
  }
  if (format != 1 && format != 2) return false;
  u64 rec = format == 1 ? 3 : 4;
  while (left > 0) {
    if (rec > r->size - pos) return false;
    u32 n_left = format == 1 ? r->bytes[pos + 2] : otf_u16(r->bytes + pos + 2);
    if (format == 2 && n_left == 0xFFFF) return false;
    if (n_left + 1 > left) return false;
    left -= n_left + 1;
    pos += rec;
  }
  *kind = format == 1 ? OTF_CHARSET_FORMAT1 : OTF_CHARSET_FORMAT2;
  *charset = OtfView{r->bytes + start, pos - start};
  return true;
}

// ---------------------------------------------------------------------------------------------
// CFF

static bool otf_in_table(u64 offset, u64 size) { return offset < size; }

bool otf_cff_init(OtfCffFont* cff, OtfView table, u16 units_per_em, Allocator* allocator) {
  memset(cff, 0, sizeof(*cff));
  cff->bytes = table.data;
  cff->size = table.size;
  cff->units_per_em = units_per_em;
  const f32 default_matrix[6] = {0.001f, 0, 0, 0.001f, 0, 0};
  memcpy(cff->font_matrix, default_matrix, sizeof(default_matrix));
  otf_index_clear(&cff->global_subrs);
  otf_index_clear(&cff->charstrings);
  otf_index_clear(&cff->local_subrs);
  otf_index_clear(&cff->fd_array);
  if (table.size < 3 || table.data[0] != 1) return false;
  u32 hdr = table.data[2];
  OtfReader r = {table.data, table.size, hdr >= 5 ? hdr : 4u};
  OtfCffIndex names, top_index, strings;
  if (!otf_index_read(&r, false, true, &names)) return false;
  if (r.pos > r.size) return false;
  if (!otf_index_read(&r, false, false, &top_index)) return false;
  OtfView top;
  if (!otf_index_get(&top_index, 0, &top)) return false;

  OtfDictParser p;
  otf_dict_init(&p, top.data, top.size, OTF_CFF_DICT_OPERANDS, allocator);
  i64 charset_off = 0, encoding_off = 0, charstrings_off = -1, private_size = -1, private_off = -1, fd_array_off = -1,
      fd_select_off = -1;
  bool has_charset = false, has_fd_array = false, has_fd_select = false;
  u32 op;
  while (otf_dict_next_op(&p, &op)) {
    i64 v;
    switch (op) {
      case 15:
        if (otf_dict_operands(&p) && p.count >= 1 && otf_dict_int(p.operands[0], &v)) charset_off = v, has_charset = true;
        break;
      case 16:
        if (otf_dict_operands(&p) && p.count >= 1 && otf_dict_int(p.operands[0], &v)) encoding_off = v;
        break;
      case 17:
        if (!otf_dict_operands(&p) || p.count < 1 || !otf_dict_int(p.operands[0], &v)) return false;
        charstrings_off = v;
        break;
      case 18: {
        i64 s, o;
        if (otf_dict_operands(&p) && p.count >= 2 && otf_dict_int(p.operands[0], &s) && otf_dict_int(p.operands[1], &o))
          private_size = s, private_off = o;
        break;
      }
      case 1207:
        if (!otf_dict_operands(&p)) return false;
        if (p.count == 6)
          for (u32 k = 0; k < 6; k++) cff->font_matrix[k] = (f32)p.operands[k];
        break;
      case 1230:
        cff->cid_keyed = 1;
        break;
      case 1236:
        if (otf_dict_operands(&p) && p.count >= 1 && otf_dict_int(p.operands[0], &v)) fd_array_off = v, has_fd_array = true;
        break;
      case 1237:
        if (otf_dict_operands(&p) && p.count >= 1 && otf_dict_int(p.operands[0], &v))
          fd_select_off = v, has_fd_select = true;
        break;
      default:
        break;
    }
  }
  if (charstrings_off < 0) return false;
  if (!otf_index_read(&r, false, true, &strings)) return false;
  if (r.pos > r.size) return false;
  if (!otf_index_read(&r, false, false, &cff->global_subrs)) return false;
  if (!otf_in_table((u64)charstrings_off, table.size)) return false;
  OtfReader cr = {table.data, table.size, (u64)charstrings_off};
  if (!otf_index_read(&cr, false, false, &cff->charstrings)) return false;
  u32 glyphs = otf_index_count(&cff->charstrings);
  if (glyphs < 1 || glyphs > 65535) return false;
  cff->glyph_count = (u16)glyphs;
  if (charset_off <= 2) {
    cff->charset_kind = (u32)charset_off;
  } else {
    if (!otf_in_table((u64)charset_off, table.size)) return false;
    OtfReader sr = {table.data, table.size, (u64)charset_off};
    if (!otf_cff_charset_read(glyphs, &sr, &cff->charset_kind, &cff->charset)) return false;
  }
  const f32* m = cff->font_matrix;
  cff->transform = units_per_em != 1000 || m[0] != default_matrix[0] || m[1] != 0 || m[2] != 0 || m[3] != default_matrix[3] ||
                   m[4] != 0 || m[5] != 0;
  if (!cff->cid_keyed) {
    if (encoding_off >= 2) {
      if (!otf_in_table((u64)encoding_off, table.size)) return false;
      const u8* e = table.data + encoding_off;
      u64 avail = table.size - (u64)encoding_off;
      if (avail < 2) return false;
      u32 format = e[0] & 0x7F;
      u64 len;
      if (format == 0)
        len = 2 + (u64)e[1];
      else if (format == 1)
        len = 2 + 2 * (u64)e[1];
      else
        return false;
      if (len > avail) return false;
      if (e[0] & 0x80) {
        if (len + 1 > avail) return false;
        u64 sups = e[len];
        if (len + 1 + 3 * sups > avail) return false;
      }
    }
    if (private_off < 0) return true;
    if ((u64)private_off + (u64)private_size > table.size) return false;
    i64 subrs;
    if (!otf_private_subrs(OtfView{table.data + private_off, (u64)private_size}, &subrs, allocator)) return true;
    u64 at = (u64)private_off + (u64)subrs;
    if (!otf_in_table(at, table.size)) return false;
    OtfReader lr = {table.data, table.size, at};
    return otf_index_read(&lr, false, false, &cff->local_subrs);
  }
  if (!has_charset || !has_fd_array || !has_fd_select || charset_off <= 2) return false;
  if (!otf_in_table((u64)fd_array_off, table.size)) return false;
  OtfReader fr = {table.data, table.size, (u64)fd_array_off};
  if (!otf_index_read(&fr, false, false, &cff->fd_array)) return false;
  if (!otf_in_table((u64)fd_select_off, table.size)) return false;
  u8 format = table.data[fd_select_off];
  OtfView rest = {table.data + fd_select_off + 1, table.size - (u64)fd_select_off - 1};
  if (format == 0) {
    if (rest.size < glyphs) return false;
  } else if (format != 3) {
    return false;
  }
  cff->fd_select_format = format;
  cff->fd_select = rest;
  return true;
}

// The Font DICT of a glyph through FDSelect formats 0, 3 (and 4 for CFF2); false when not found.
static bool otf_fd_select(u8 format, OtfView s, u32 glyph, u32* fd) {
  if (format == 0) {
    if (glyph >= s.size) return false;
    *fd = s.data[glyph];
    return true;
  }
  if (format == 3) {
    if (s.size < 2) return false;
    u32 ranges = otf_u16(s.data);
    if (ranges < 1 || ranges > 65534) return false;
    for (u32 i = 0; i < ranges; i++) {
      u64 at = 2 + 3 * (u64)i;
      if (at + 5 > s.size) return false;
      u32 first = otf_u16(s.data + at), next = otf_u16(s.data + at + 3);
      if (first <= glyph && glyph < next) {
        *fd = s.data[at + 2];
        return true;
      }
    }
    return false;
  }
  if (format == 4) {
    if (s.size < 4) return false;
    u32 ranges = otf_u32(s.data);
    if (ranges < 1) return false;
    for (u32 i = 0; i < ranges; i++) {
      u64 at = 4 + 6 * (u64)i;
      if (at + 10 > s.size) return false;
      u32 first = otf_u32(s.data + at), next = otf_u32(s.data + at + 6);
      if (first <= glyph && glyph < next) {
        *fd = otf_u16(s.data + at + 4);
        return true;
      }
    }
    return false;
  }
  return false;
}

bool otf_cff_fd_subrs(const OtfCffFont* cff, u32 glyph, OtfCffIndex* out, Allocator* allocator) {
  otf_index_clear(out);
  u32 fd;
  if (!otf_fd_select(cff->fd_select_format, cff->fd_select, glyph, &fd)) return false;
  OtfView font_dict;
  if (!otf_index_get(&cff->fd_array, fd, &font_dict)) return false;
  OtfDictParser p;
  otf_dict_init(&p, font_dict.data, font_dict.size, OTF_CFF_DICT_OPERANDS, allocator);
  u32 op;
  bool found = false;
  i64 size = 0, offset = 0;
  while (otf_dict_next_op(&p, &op)) {
    if (op != 18) continue;
    if (!otf_dict_operands(&p) || p.count != 2) return false;
    f64 s = p.operands[0], o = p.operands[1];
    size = s >= 2147483647.0 ? 2147483647 : (s <= -2147483648.0 ? -2147483648LL : (i64)s);
    offset = o >= 2147483647.0 ? 2147483647 : (o <= -2147483648.0 ? -2147483648LL : (i64)o);
    found = true;
    break;
  }
  if (!found || size < 0 || offset < 0 || (u64)offset + (u64)size > cff->size) return false;
  i64 subrs;
  if (!otf_private_subrs(OtfView{cff->bytes + offset, (u64)size}, &subrs, allocator)) return false;
  u64 at = (u64)offset + (u64)subrs;
  if (!otf_in_table(at, cff->size)) return false;
  OtfReader r = {cff->bytes, cff->size, at};
  return otf_index_read(&r, false, false, out);
}

static const u8 otf_standard_encoding[256] = {
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,
    13,  14,  15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  26,  27,  28,  29,  30,  31,  32,  33,  34,
    35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,  48,  49,  50,  51,  52,  53,  54,  55,  56,
    57,  58,  59,  60,  61,  62,  63,  64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,
    79,  80,  81,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,  0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110,
    0,   111, 112, 113, 114, 0,   115, 116, 117, 118, 119, 120, 121, 122, 0,   123, 0,   124, 125, 126, 127, 128,
    129, 130, 131, 0,   132, 133, 0,   134, 135, 136, 137, 0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   138, 0,   139, 0,   0,   0,   0,   140, 141, 142, 143, 0,   0,   0,   0,   0,   144,
    0,   0,   0,   145, 0,   0,   146, 147, 148, 149, 0,   0,   0,   0,
};

bool otf_cff_seac_glyph(const OtfCffFont* cff, f32 code, u32* glyph) {
  if (!(code >= 0 && code <= 255)) return false;
  u32 sid = otf_standard_encoding[(u32)code];
  switch (cff->charset_kind) {
    case OTF_CHARSET_ISO_ADOBE:
      if (sid > 228) return false;
      *glyph = sid;
      return true;
    case OTF_CHARSET_EXPERT:
    case OTF_CHARSET_EXPERT_SUBSET:
      return false;
    default:
      break;
  }
  if (sid == 0) {
    *glyph = 0;
    return true;
  }
  const u8* s = cff->charset.data;
  u64 n = cff->charset.size;
  if (cff->charset_kind == OTF_CHARSET_FORMAT0) {
    for (u64 i = 0; i + 2 <= n; i += 2)
      if (otf_u16(s + i) == sid) {
        *glyph = (u32)(i / 2 + 1);
        return true;
      }
    return false;
  }
  u64 rec = cff->charset_kind == OTF_CHARSET_FORMAT1 ? 3 : 4;
  u32 running = 1;
  for (u64 i = 0; i + rec <= n; i += rec) {
    u32 first = otf_u16(s + i);
    u32 left = rec == 3 ? s[i + 2] : otf_u16(s + i + 2);
    if (first <= sid && sid <= first + left) {
      *glyph = running + sid - first;
      return true;
    }
    running += left + 1;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// CFF2

// Points a parser at other DICT bytes, keeping its operand array.
static void otf_dict_reuse(OtfDictParser* p, const u8* bytes, u64 size) {
  p->bytes = bytes;
  p->size = size;
  p->pos = p->operand_start = 0;
  p->count = 0;
}

// The Subrs INDEX of one CFF2 Font DICT: 1 found, 0 none, -1 malformed. The two parsers' operand
// arrays are the caller's, so a long FDArray takes no memory per Font DICT.
static i32 otf_cff2_font_dict_subrs(const OtfCff2Font* cff2, OtfView font_dict, OtfCffIndex* out, OtfDictParser* parsers) {
  OtfDictParser& p = parsers[0];
  otf_dict_reuse(&p, font_dict.data, font_dict.size);
  u32 op;
  while (otf_dict_next_op(&p, &op)) {
    if (op != 18) continue;
    i64 size, offset;
    if (!otf_dict_operands(&p) || p.count != 2 || !otf_dict_int(p.operands[0], &size) ||
        !otf_dict_int(p.operands[1], &offset))
      return 0;
    if ((u64)offset + (u64)size > cff2->size) return -1;
    OtfDictParser& q = parsers[1];
    otf_dict_reuse(&q, cff2->bytes + offset, (u64)size);
    while (otf_dict_next_op(&q, &op)) {
      if (op != 19) continue;
      i64 subrs;
      if (!otf_dict_operands(&q) || q.count != 1 || !otf_dict_int(q.operands[0], &subrs)) return 0;
      u64 at = (u64)offset + (u64)subrs;
      if (!otf_in_table(at, cff2->size)) return -1;
      OtfReader r = {cff2->bytes, cff2->size, at};
      return otf_index_read(&r, true, false, out) ? 1 : -1;
    }
    return 0;
  }
  return 0;
}

bool otf_cff2_init(OtfCff2Font* cff2, OtfView table, Allocator* allocator) {
  memset(cff2, 0, sizeof(*cff2));
  otf_index_clear(&cff2->global_subrs);
  otf_index_clear(&cff2->local_subrs);
  otf_index_clear(&cff2->charstrings);
  otf_index_clear(&cff2->fd_array);
  cff2->bytes = table.data;
  cff2->size = table.size;
  if (table.size < 5 || table.data[0] != 2) return false;
  u64 hdr = table.data[2] >= 6 ? table.data[2] : 5;
  u64 top_len = otf_u16(table.data + 3);
  if (hdr > table.size || top_len > table.size - hdr) return false;
  OtfDictParser p;
  otf_dict_init(&p, table.data + hdr, top_len, OTF_CFF2_DICT_OPERANDS, allocator);
  i64 charstrings_off = -1, fd_array_off = -1, vstore_off = -1, fd_select_off = -1;
  u32 op;
  while (otf_dict_next_op(&p, &op)) {
    i64 v;
    if (op == 17) {
      if (!otf_dict_operands(&p) || p.count < 1 || !otf_dict_int(p.operands[0], &v)) return false;
      charstrings_off = v;
    } else if (op == 1236) {
      if (otf_dict_operands(&p) && p.count >= 1 && otf_dict_int(p.operands[0], &v)) fd_array_off = v;
    } else if (op == 24) {
      if (otf_dict_operands(&p) && p.count >= 1 && otf_dict_int(p.operands[0], &v)) vstore_off = v;
    } else if (op == 1237) {
      if (otf_dict_operands(&p) && p.count >= 1 && otf_dict_int(p.operands[0], &v)) fd_select_off = v;
    }
  }
  if (charstrings_off < 0) return false;
  OtfReader r = {table.data, table.size, hdr + top_len};
  if (!otf_index_read(&r, true, false, &cff2->global_subrs)) return false;
  if (!otf_in_table((u64)charstrings_off, table.size)) return false;
  OtfReader cr = {table.data, table.size, (u64)charstrings_off};
  if (!otf_index_read(&cr, true, false, &cff2->charstrings)) return false;

  if (vstore_off >= 0) {
    u64 at = (u64)vstore_off + 2;
    if (at > table.size || table.size - at < 8) return false;
    const u8* vs = table.data + at;
    u64 vs_size = table.size - at;
    if (otf_u16(vs) != 1) return false;
    u64 region_off = otf_u32(vs + 2);
    u64 data_count = otf_u16(vs + 6);
    if (4 * data_count > vs_size - 8) return false;
    if (region_off > vs_size || vs_size - region_off < 4) return false;
    u32 axes = otf_u16(vs + region_off), regions = otf_u16(vs + region_off + 2);
    if ((u64)axes * regions > 0xFFFF) return false;
    if (6 * (u64)axes * regions > vs_size - region_off - 4) return false;
    cff2->vstore = OtfView{vs, vs_size};
    cff2->data_offsets = OtfView{vs + 8, 4 * data_count};
    cff2->region_axis_count = (u16)axes;
    cff2->region_count = (u16)regions;
    cff2->regions = OtfView{vs + region_off + 4, 6 * (u64)axes * regions};
  }
  if (fd_array_off < 0) return true;
  if (!otf_in_table((u64)fd_array_off, table.size)) return false;
  OtfReader fr = {table.data, table.size, (u64)fd_array_off};
  if (!otf_index_read(&fr, true, false, &cff2->fd_array)) return false;
  u32 fds = otf_index_count(&cff2->fd_array);
  if (fds == 0) return true;
  // Several Font DICTs with an FDSelect: each glyph takes the Subrs of its own Font DICT.
  if (fds > 1 && fd_select_off >= 0 && otf_in_table((u64)fd_select_off, table.size)) {
    u8 format = table.data[fd_select_off];
    if (format == 0 || format == 3 || format == 4) {
      cff2->per_glyph_subrs = 1;
      cff2->fd_select_format = format;
      cff2->fd_select = OtfView{table.data + fd_select_off + 1, table.size - (u64)fd_select_off - 1};
    }
  }
  OtfDictParser parsers[2];
  otf_dict_init(&parsers[0], nullptr, 0, OTF_CFF2_DICT_OPERANDS, allocator);
  otf_dict_init(&parsers[1], nullptr, 0, OTF_CFF2_DICT_OPERANDS, allocator);
  for (u32 i = 0; i < fds; i++) {
    OtfView font_dict;
    if (!otf_index_get(&cff2->fd_array, i, &font_dict)) continue;
    i32 res = otf_cff2_font_dict_subrs(cff2, font_dict, &cff2->local_subrs, parsers);
    if (res < 0) return false;
    if (res > 0) return true;
  }
  otf_index_clear(&cff2->local_subrs);
  return true;
}

bool otf_cff2_fd_subrs(const OtfCff2Font* cff2, u32 glyph, OtfCffIndex* out, Allocator* allocator) {
  otf_index_clear(out);
  u32 fd;
  if (!otf_fd_select(cff2->fd_select_format, cff2->fd_select, glyph, &fd)) return false;
  OtfView font_dict;
  if (!otf_index_get(&cff2->fd_array, fd, &font_dict)) return false;
  OtfDictParser parsers[2];
  otf_dict_init(&parsers[0], nullptr, 0, OTF_CFF2_DICT_OPERANDS, allocator);
  otf_dict_init(&parsers[1], nullptr, 0, OTF_CFF2_DICT_OPERANDS, allocator);
  return otf_cff2_font_dict_subrs(cff2, font_dict, out, parsers) >= 0;
}

// UTF-8 and UTF-16 conversion and the line-break rule between ideographic characters.
#include "lib/base/base_utf8.h"

// Converts text between UTF-8 and UTF-16, maps offsets between the two, and decides where a line
// may break next to ideographic characters. The routines that walk UTF-8 forward all go through
// one strict decoder, which reports a malformed byte as an invalid codepoint and advances by one,
// so those loops make progress on any input and agree on how damaged text is counted. Converting
// either way replaces bad input with U+FFFD. The line-break part works on codepoints alone,
// combining a character class with lists of characters barred from starting or ending a line.
u32 utf8_decode_at(const char* text, u32 len, u32 pos, u32* out_codepoint) {
  *out_codepoint = UTF8_INVALID_CODEPOINT;
  if (pos >= len) return 1;
  const u8* s = (const u8*)text + pos;
  u32 left = len - pos;
  u8 b0 = s[0];
  if (b0 < 0x80) {
    *out_codepoint = b0;
    return 1;
  }
  // need is the sequence length and min the smallest value that deserves it. E2 82 AC starts with
  // cp 2, becomes 0x82 and then 0x20AC.
  u32 need, cp, min;
  if ((b0 & 0xE0) == 0xC0) {
    need = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 1;  // a stray continuation byte or 0xF8..0xFF
  }
  // A sequence cut off by the end of the text is malformed; this also keeps the loop below within
  // len.
  if (left < need) return 1;
  for (u32 i = 1; i < need; i++) {
    // Returns 1 rather than i, so the offending byte is decoded afresh: E2 41 gives one invalid
    // codepoint and then "A".
    if ((s[i] & 0xC0) != 0x80) return 1;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  // Refuses overlong forms (C0 80 would decode to 0), surrogates, and values beyond Unicode's last
  // codepoint.
  if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 1;
  *out_codepoint = cp;
  return need;
}

// Writes up to four bytes without a NUL, so out needs room for four. Returns 0 and writes nothing
// for a surrogate or a value above 0x10FFFF.
u32 utf8_encode_codepoint(u32 cp, char* out) {
  u8* o = (u8*)out;
  if (cp < 0x80) {
    o[0] = (u8)cp;
    return 1;
  }
  if (cp < 0x800) {
    o[0] = (u8)(0xC0 | (cp >> 6));
    o[1] = (u8)(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  if (cp < 0x10000) {
    o[0] = (u8)(0xE0 | (cp >> 12));
    o[1] = (u8)(0x80 | ((cp >> 6) & 0x3F));
    o[2] = (u8)(0x80 | (cp & 0x3F));
    return 3;
  }
  if (cp > 0x10FFFF) return 0;
  o[0] = (u8)(0xF0 | (cp >> 18));
  o[1] = (u8)(0x80 | ((cp >> 12) & 0x3F));
  o[2] = (u8)(0x80 | ((cp >> 6) & 0x3F));
  o[3] = (u8)(0x80 | (cp & 0x3F));
  return 4;
}

// Steps back over continuation bytes (10xxxxxx) to a lead byte or the start, without checking that
// the sequence is well formed.
u32 utf8_prev_boundary(const char* text, u32 pos) {
  if (pos == 0) return 0;
  u32 p = pos - 1;
  while (p > 0 && ((u8)text[p] & 0xC0) == 0x80) p--;
  return p;
}

u32 utf8_count_codepoints(const char* text, u32 len) {
  u32 count = 0, cp;
  for (u32 pos = 0; pos < len; count++) pos += utf8_decode_at(text, len, pos, &cp);
  return count;
}

// UTF-16 units of one decoded character (a bad byte becomes one U+FFFD unit).
static inline u32 utf16_units_of(u32 cp) { return (cp != UTF8_INVALID_CODEPOINT && cp > 0xFFFF) ? 2 : 1; }

u32 utf8_offset_to_utf16(const char* text, u32 len, u32 n_bytes) {
  u32 end = n_bytes < len ? n_bytes : len;
  u32 units = 0, cp;
  for (u32 pos = 0; pos < end;) {
    // Decoding against len, not end, counts a character whole when n_bytes falls inside it: one
    // byte into a three-byte character still gives 1 unit.
    pos += utf8_decode_at(text, len, pos, &cp);
    units += utf16_units_of(cp);
  }
  return units;
}

u32 utf8_offset_from_utf16(const char* text, u32 len, u32 n_units) {
  u32 units = 0, pos = 0, cp;
  while (pos < len) {
    u32 step = utf8_decode_at(text, len, pos, &cp);
    u32 u = utf16_units_of(cp);
    // Rounds down: a target in the middle of a surrogate pair stops before that character, so the
    // returned offset does not split it.
    if (units + u > n_units) break;
    units += u;
    pos += step;
  }
  return pos;
}

u32 utf8_to_utf16(const char* text, u32 len, u16* out, u32 cap) {
  u32 n = 0, cp;
  for (u32 pos = 0; pos < len;) {
    pos += utf8_decode_at(text, len, pos, &cp);
    if (cp == UTF8_INVALID_CODEPOINT) cp = UNICODE_REPLACEMENT_CHARACTER;
    if (cp < 0x10000) {
      // n advances even when nothing is stored, so the return value is the full length needed, and
      // a call with cap 0 just measures.
      if (n < cap) out[n] = (u16)cp;
      n++;
    } else {
      u32 v = cp - 0x10000;
      if (n < cap) out[n] = (u16)(0xD800 + (v >> 10));
      n++;
      // Subtracting 0x10000 leaves the low ten bits alone, so cp serves as well as v. U+1F600
      // gives v 0xF600 and the units D83D DE00.
      if (n < cap) out[n] = (u16)(0xDC00 + (cp & 0x3FF));
      n++;
    }
  }
  return n;
}

u32 utf16_to_utf8(const u16* units, u32 count, char* out, u32 cap) {
  u32 n = 0;
  for (u32 i = 0; i < count;) {
    u32 cp = units[i];
    // i + 1 is checked before the second unit is read. A high surrogate without its low half falls
    // through and becomes U+FFFD.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
      i += 2;
    } else {
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = UNICODE_REPLACEMENT_CHARACTER;
      i += 1;
    }
    char bytes[4];
    u32 k = utf8_encode_codepoint(cp, bytes);
    // A character is stored whole or not at all. Once one does not fit, n exceeds cap, so nothing
    // later is written, yet n still ends as the full length.
    if (n + k <= cap)
      for (u32 j = 0; j < k; j++) out[n + j] = bytes[j];
    n += k;
  }
  return n;
}

// Takes units one at a time and returns true when a codepoint is ready: D83D returns false, then
// DE00 yields U+1F600. high must be 0 before the first unit.
bool utf16_join_surrogates(Utf16Joiner* joiner, u16 unit, u32* out_codepoint) {
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    // A second high surrogate replaces a pending one, which is lost.
    joiner->high = unit;
    return false;
  }
  u32 high = joiner->high;
  // Cleared for any other unit, so a stale high half cannot pair with a later low one.
  joiner->high = 0;
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    if (!high) return false;
    *out_codepoint = 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00u);
    return true;
  }
  *out_codepoint = unit;
  return true;
}

// ---- Line breaks ---------------------------------------------------------------------------

static bool is_small_kana(u32 c) {
  // Used in two places that must agree: small kana are left out of unicode_is_cjk and may not
  // start a line.
  switch (c) {
    case 0x3041: case 0x3043: case 0x3045: case 0x3047: case 0x3049: case 0x3063: case 0x3083:
    case 0x3085: case 0x3087: case 0x308E: case 0x3095: case 0x3096: case 0x30A1: case 0x30A3:
    case 0x30A5: case 0x30A7: case 0x30A9: case 0x30C3: case 0x30E3: case 0x30E5: case 0x30E7:
    case 0x30EE: case 0x30F5: case 0x30F6:
      return true;
    default:
      return false;
  }
}

// Wider than ideographs: it also accepts Hangul syllables, full-size kana, and fullwidth digits
// and letters.
bool unicode_is_cjk(u32 c) {
  if (c >= 0x2E80 && c <= 0x2FFF) return true;
  if (c == 0x3006 || c == 0x3007 || c == 0x30FF) return true;
  if (c >= 0x3400 && c <= 0x4DBF) return true;
  if (c >= 0x4E00 && c <= 0x9FFF) return true;
  if (c >= 0xAC00 && c <= 0xD7A3) return true;
  if (c >= 0xF900 && c <= 0xFAFF) return true;
  if ((c >= 0x3041 && c <= 0x3096) || (c >= 0x30A1 && c <= 0x30FA)) return !is_small_kana(c);
  if ((c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF3A) || (c >= 0xFF41 && c <= 0xFF5A)) return true;
  if ((c >= 0x20000 && c <= 0x2FFFD) || (c >= 0x30000 && c <= 0x3FFFD)) return true;
  return false;
}

// Characters that may not start a line.
static bool no_line_start(u32 c) {
  if (c < 0x80) {
    switch (c) {
      case '!': case '"': case '\'': case ')': case ',': case '.': case '/': case ':': case ';':
      case '?': case ']': case '}':
        return true;
      default:
        return false;
    }
  }
  switch (c) {
    case 0x00A0: case 0x200D: case 0x2019: case 0x201D: case 0x2060: case 0xFEFF:
    case 0x3001: case 0x3002: case 0x3005: case 0x3009: case 0x300B: case 0x300D: case 0x300F:
    case 0x3011: case 0x3015: case 0x3017: case 0x3019: case 0x301B: case 0x301E: case 0x301F:
    case 0x303B: case 0x30A0:
    case 0xFF01: case 0xFF09: case 0xFF0C: case 0xFF0E: case 0xFF1A: case 0xFF1B: case 0xFF1F:
    case 0xFF3D: case 0xFF5D: case 0xFF60: case 0xFF61: case 0xFF63: case 0xFF64: case 0xFF65:
      return true;
    default:
      break;
  }
  // Combining marks and variation selectors belong to the character before them, so a break must
  // not separate them.
  if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
      (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) ||
      (c >= 0xE0100 && c <= 0xE01EF) || (c >= 0x31F0 && c <= 0x31FF))
    return true;
  if (is_small_kana(c)) return true;
  if ((c >= 0x3099 && c <= 0x309E) || (c >= 0x30FB && c <= 0x30FE)) return true;
  if (c >= 0xFF67 && c <= 0xFF70) return true;
  return false;
}

// Characters that may not end a line.
static bool no_line_end(u32 c) {
  switch (c) {
    // Straight quotes are in both lists because they do not show whether they open or close; no
    // break is allowed on either side.
    case '"': case '\'': case '(': case '[': case '{':
    case 0x00A0: case 0x200D: case 0x2018: case 0x201C: case 0x2060: case 0xFEFF:
    case 0x3008: case 0x300A: case 0x300C: case 0x300E: case 0x3010: case 0x3014: case 0x3016:
    case 0x3018: case 0x301A: case 0x301D:
    case 0xFF08: case 0xFF3B: case 0xFF5B: case 0xFF5F: case 0xFF62:
      return true;
    default:
      return false;
  }
}

// A break needs a CJK character on at least one side and no veto from the lists. 0x4E2D followed
// by the full stop 0x3002 gives false, but the reverse order gives true.
bool unicode_can_break_between(u32 previous, u32 next) {
  // A shortcut for ordinary text: unicode_is_cjk accepts nothing below 0x2E80.
  if (previous < 0x2E80 && next < 0x2E80) return false;
  // Spaces and control characters are refused here, so a caller must handle breaks at them itself.
  if (previous <= 0x20 || next <= 0x20) return false;
  if (!unicode_is_cjk(previous) && !unicode_is_cjk(next)) return false;
  if (no_line_start(next)) return false;
  if (no_line_end(previous)) return false;
  return true;
}

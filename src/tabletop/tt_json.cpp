// The game's JSON: a small document tree read over the JSON cursor, the string quoting and the
// fixed-decimal number layout of every document the game writes, and SHA-256 digests as text.
#include "tabletop/tabletop.h"

#include "lib/base/base_format.h"
#include "lib/crypto/crypto_sha256.h"
#include "lib/formats/formats_json.h"
#include "os/core/os_log.h"

#include <emmintrin.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

namespace {

constexpr const char* kChannel = "tabletop";

// A short string read before: documents repeat a few member names (and a few values, such as a
// piece's kind and label) over and over, and a repeated one is handed out again instead of being
// copied once more. The first 16 bytes are kept beside it, then its closing quote when it fits
// (zero after), to compare in one step; `next` is the one read right after it last time, the first
// guess (records repeat their members in the same order).
struct KnownKey {
  u8 head[16];
  const char* text;
  u32 len;
  KnownKey* next;
};
constexpr u32 KNOWN_KEYS = 256;
constexpr u32 KNOWN_KEY_MAX = 48;

// The strings of one table, and the last one read from it.
struct KnownTable {
  KnownKey slot[KNOWN_KEYS];
  KnownKey* last;
};

struct ParseState {
  Allocator* allocator;
  KnownTable names;   // member names
  KnownTable values;  // string values
  bool logged_room;  // the out-of-room refusal is logged once per parse
  // Members of the open containers, innermost last: a container's members collect here and are
  // copied once, at their exact count, when it closes. Grows by doubling (the old block stays in
  // the allocator: at most as much again as the deepest moment needs).
  TtJsonValue* stack_items;
  const char** stack_keys;
  u32 stack_top, stack_capacity;
};

inline bool is_blank(u8 c) { return c == ' ' || (c >= 9 && c <= 13); }

inline u8 peek_at(const JsonReader* r) { return r->pos < r->len ? (u8)r->data[r->pos] : 0; }

// Documents the game writes hold no blanks: the first byte settles most calls.
inline void skip_blanks(JsonReader* r) {
  u32 p = r->pos;
  const u32 end = r->len;
  if (QX_LIKELY(p < end && (u8)r->data[p] > ' ')) return;
  while (p < end && is_blank((u8)r->data[p])) p++;
  r->pos = p;
}

// Bytes the allocator can still hand out; unbounded when it does not say.
inline bool has_room(ParseState* st, u64 bytes) {
  Allocator* a = st->allocator;
  if (!a->size_remaining) return true;
  if (a->size_remaining(a->ctx) >= bytes + 64) return true;
  if (!st->logged_room) {
    st->logged_room = true;
    LOG_WARN(kChannel, "JSON document too large for its scratch memory (% bytes wanted): container dropped", bytes);
  }
  return false;
}

// Raw length of the string at the cursor (on its quote) up to its closing quote, which bounds its
// unescaped length; the rest of the text when it is unterminated.
u32 raw_string_span(const JsonReader* r) {
  u32 p = r->pos + 1;
  while (p < r->len) {
    char c = r->data[p];
    if (c == '"') break;
    p += c == '\\' ? 2 : 1;
  }
  return p - r->pos;
}

const char* read_string(JsonReader* r, ParseState* st) {
  // The rest of the text bounds the string: measure it only when that much room is not left.
  Allocator* a = st->allocator;
  bool roomy = !a->size_remaining || a->size_remaining(a->ctx) >= (u64)(r->len - r->pos) + 65;
  if (!roomy && !has_room(st, (u64)raw_string_span(r) + 1)) return nullptr;
  Allocator* saved = r->alloc;
  r->alloc = st->allocator;
  char* s = json_read_string(r);
  r->alloc = saved;
  r->error = 0;  // the tree reader reports failures through the nodes alone
  return s;
}

// True when the text at `at` (before `end`) is the known string followed by its closing quote.
inline bool known_at(const KnownKey* k, const u8* at, const u8* end) {
  const u32 n = k->len;
  if (n < 16 && end - at >= 16) {
    const u32 eq = (u32)_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)at), _mm_loadu_si128((const __m128i*)k->head)));
    const u32 want = (1u << (n + 1)) - 1;
    return (eq & want) == want;
  }
  return (u64)(end - at) > n && at[n] == '"' && memcmp(k->text, at, n) == 0;
}

// A short string at the cursor (on its quote) from `table`: a plain ASCII one without escapes is
// looked up among those read before and, when found, shared; the rest are read as any string.
const char* read_known(JsonReader* r, ParseState* st, KnownTable* table) {
  const u8* d = (const u8*)r->data;
  const u32 start = r->pos + 1, end = r->len;
  // The string that followed the last one before: every byte, the quote included, must match (a
  // known string holds no quote, backslash, control or non-ASCII byte).
  KnownKey* const last = table->last;
  if (last && last->next && start <= end && known_at(last->next, d + start, d + end)) {
    r->pos = start + last->next->len + 1;
    table->last = last->next;
    return table->last->text;
  }
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x20);
  u32 p = start;
  // Sixteen bytes at a time: the first quote, backslash, control or non-ASCII byte (the signed
  // compare takes bytes of 0x80 and above as below 0x20).
  while (p + 16 <= end && p - start <= KNOWN_KEY_MAX) {
    __m128i v = _mm_loadu_si128((const __m128i*)(d + p));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                               _mm_cmplt_epi8(v, control));
    u32 mask = (u32)_mm_movemask_epi8(hit);
    if (mask) {
      p += (u32)__builtin_ctz(mask);
      goto scanned;
    }
    p += 16;
  }
  while (p < end && p - start <= KNOWN_KEY_MAX) {
    u8 c = d[p];
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++p;
  }
scanned:
  const u32 n = p - start;
  if (p >= end || d[p] != '"' || n == 0 || n > KNOWN_KEY_MAX) {
    table->last = nullptr;
    return read_string(r, st);
  }
  // Two slots per string (by its first two and last letters and its length); a new one takes an
  // empty slot, else the second.
  const u32 x = (u32)d[start] | (u32)d[start + 1] << 8 | (u32)d[p - 1] << 16 | n << 24;
  KnownKey* pair = &table->slot[((x * 0x9E3779B1u) >> 24) & (KNOWN_KEYS - 2)];
  KnownKey* found = nullptr;
  if (pair[0].len == n && known_at(&pair[0], d + start, d + end)) {
    found = &pair[0];
  } else if (pair[1].len == n && known_at(&pair[1], d + start, d + end)) {
    found = &pair[1];
  } else {
    const char* s = read_string(r, st);
    if (!s) {
      table->last = nullptr;
      return s;
    }
    found = &pair[pair[0].len ? 1 : 0];
    // Whatever pointed at the slot's old string now guesses this one, which is checked before use.
    memset(found, 0, sizeof(*found));
    memcpy(found->head, s, n < 16 ? n : 16);
    if (n < 16) found->head[n] = '"';
    found->text = s;
    found->len = n;
  }
  r->pos = p + 1;
  if (last) last->next = found;
  table->last = found;
  return found->text;
}

// Consumes the literal when it is spelled out in full; otherwise nothing moves.
bool match_literal(JsonReader* r, const char* lit, u32 n) {
  if (r->len - r->pos < n || memcmp(r->data + r->pos, lit, n) != 0) return false;
  r->pos += n;
  return true;
}

void parse_value(JsonReader* r, ParseState* st, u32 depth, u32 slot);

// Up to eight digits (len 1..8, all of them checked to be digits) as a whole number: the bytes are
// placed as the low digits of an eight-digit number with leading zeros and combined pairwise.
inline u64 eight_digits(const u8* digits, u32 len) {
  u64 chunk;
  memcpy(&chunk, digits, 8);
  chunk = (chunk & 0x0F0F0F0F0F0F0F0Full) << (8 * (8 - len));
  chunk = (chunk * 2561) >> 8;
  chunk = ((chunk & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
  return ((chunk & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32;
}

inline bool ends_number(u8 c) { return c == ',' || c == ']' || c == '}' || is_blank(c); }

// The plain numbers the game writes ("-12", "0.03125", "-0.00000": no exponent, at most 15 digits,
// followed by a blank, a comma, a bracket or the end) in one pass: the digits are a whole number
// below 2^53 and the power of ten is exact, so one division rounds as the full reader does.
// Anything else is left to the cursor's reader (false, nothing consumed).
bool read_plain_number(JsonReader* r, f64* out) {
  static const f64 kPow10[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  static const u64 kPow10u[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  const u8* d = (const u8*)r->data;
  const u32 end = r->len;
  u32 p = r->pos;
  const bool negative = p < end && d[p] == '-';
  p += negative;
  if (p >= end || (u8)(d[p] - '0') > 9) return false;
  u64 m = 0;
  u32 frac = 0;
  if (p + 17 <= end) {
    // Sixteen bytes at once: the whole part and the fraction each up to eight digits.
    const __m128i x = _mm_sub_epi8(_mm_loadu_si128((const __m128i*)(d + p)), _mm_set1_epi8('0'));
    const u32 digit = (u32)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(9)), x));
    const u32 other = ~digit;  // bit 16 and above set: a stop within reach
    const u32 whole = (u32)__builtin_ctz(other);
    if (whole <= 8 && (whole == 1 || d[p] != '0')) {
      u32 q = p + whole;
      m = eight_digits(d + p, whole);
      if (d[q] == '.') {
        frac = (u32)__builtin_ctz(other >> (whole + 1));
        if (!frac) return false;
        if (frac <= 8 && whole + frac <= 15) {
          const u64 fraction = eight_digits(d + q + 1, frac);
          q += 1 + frac;
          // A fraction of zeros ("1.00000") leaves the whole number: no division.
          if (fraction) m = m * kPow10u[frac] + fraction;
          else frac = 0;
        } else {
          m = 0;
          frac = 0;
          goto digit_by_digit;
        }
      }
      if (!ends_number(d[q])) return false;
      f64 v = frac && m ? (f64)m / kPow10[frac] : (f64)m;  // no division for a zero
      *out = negative ? -v : v;
      r->pos = q;
      return true;
    }
  }
digit_by_digit:
  u32 digits = 0;
  if (d[p] == '0') {
    ++p;
  } else {
    while (p < end && (u8)(d[p] - '0') <= 9) {
      m = m * 10 + (u64)(d[p++] - '0');
      if (++digits > 15) return false;
    }
  }
  if (p < end && d[p] == '.') {
    const u32 first = ++p;
    while (p < end && (u8)(d[p] - '0') <= 9) {
      m = m * 10 + (u64)(d[p++] - '0');
      if (++digits > 15) return false;
    }
    frac = p - first;
    if (!frac) return false;
  }
  if (p < end && !ends_number(d[p])) return false;
  f64 v = frac && m ? (f64)m / kPow10[frac] : (f64)m;  // no division for a zero
  *out = negative ? -v : v;
  r->pos = p;
  return true;
}

// A malformed container is a null node; its members collected so far are dropped.
void fail_container(ParseState* st, u32 base, u32 slot) {
  st->stack_top = base;
  st->stack_items[slot] = TtJsonValue{};
}

bool grow_stack(ParseState* st) {
  u32 grown = st->stack_capacity ? st->stack_capacity * 2 : 64;
  if (grown < st->stack_capacity || !has_room(st, (u64)grown * (sizeof(TtJsonValue) + sizeof(char*)) + 32))
    return false;
  Allocator* a = st->allocator;
  auto* ni = (TtJsonValue*)a->alloc(a->ctx, (u64)grown * sizeof(TtJsonValue), 16, 0);
  auto* nk = (const char**)a->alloc(a->ctx, (u64)grown * sizeof(char*), 16, 0);
  if (!ni || !nk) return false;
  if (st->stack_top) {
    memcpy(ni, st->stack_items, (u64)st->stack_top * sizeof(TtJsonValue));
    memcpy(nk, st->stack_keys, (u64)st->stack_top * sizeof(char*));
  }
  st->stack_items = ni;
  st->stack_keys = nk;
  st->stack_capacity = grown;
  return true;
}

// Fills one node field by field: copying a whole node built a moment ago in other widths stalls
// the loads behind its stores.
inline void set_node(TtJsonValue* n, u32 kind, f64 number, const char* string, u32 count, TtJsonValue* items,
                     const char** keys) {
  n->kind = kind;
  n->number = number;
  n->string = string;
  n->count = count;
  n->items = items;
  n->keys = keys;
}

// Parses a container into the node at stack index `slot`; its members go above the current top.
void parse_container(JsonReader* r, ParseState* st, u32 depth, bool object, u32 slot) {
  const char close = object ? '}' : ']';
  const u32 kind = object ? TT_JSON_OBJECT : TT_JSON_ARRAY;
  r->pos++;  // the bracket
  skip_blanks(r);
  if (peek_at(r) == (u8)close) {
    r->pos++;
    set_node(&st->stack_items[slot], kind, 0, nullptr, 0, nullptr, nullptr);
    return;
  }
  const u32 base = st->stack_top;
  for (;;) {
    const char* key = nullptr;
    if (object) {
      skip_blanks(r);
      if (peek_at(r) != '"') return fail_container(st, base, slot);
      key = read_known(r, st, &st->names);
      if (!key) return fail_container(st, base, slot);
      skip_blanks(r);
      if (peek_at(r) != ':') return fail_container(st, base, slot);
      r->pos++;
    }
    if (st->stack_top == st->stack_capacity && !grow_stack(st)) return fail_container(st, base, slot);
    const u32 at = st->stack_top++;
    st->stack_keys[at] = key;
    // Strings and plain numbers, most members, are read here; the rest as any value.
    skip_blanks(r);
    const u8 first = peek_at(r);
    f64 number;
    if (depth + 1 > TT_JSON_MAX_DEPTH) {
      parse_value(r, st, depth + 1, at);
    } else if (first == '"') {
      set_node(&st->stack_items[at], TT_JSON_STRING, 0, read_known(r, st, &st->values), 0, nullptr, nullptr);
    } else if (((u8)(first - '0') <= 9 || first == '-') && read_plain_number(r, &number)) {
      set_node(&st->stack_items[at], TT_JSON_NUMBER, number, nullptr, 0, nullptr, nullptr);
    } else {
      parse_value(r, st, depth + 1, at);
    }
    skip_blanks(r);
    u8 c = peek_at(r);
    if (r->pos < r->len) r->pos++;
    if (c == ',') continue;
    if (c != (u8)close) return fail_container(st, base, slot);
    break;
  }
  const u32 count = st->stack_top - base;
  st->stack_top = base;
  if (!has_room(st, (u64)count * (sizeof(TtJsonValue) + sizeof(char*)) + 32)) return fail_container(st, base, slot);
  // One block: the members, then their names.
  Allocator* a = st->allocator;
  auto* items = (TtJsonValue*)a->alloc(a->ctx, (u64)count * (sizeof(TtJsonValue) + sizeof(char*)), 16, 0);
  if (!items) return fail_container(st, base, slot);
  auto* keys = (const char**)(items + count);
  memcpy(items, st->stack_items + base, (u64)count * sizeof(TtJsonValue));
  memcpy(keys, st->stack_keys + base, (u64)count * sizeof(char*));
  set_node(&st->stack_items[slot], kind, 0, nullptr, count, items, keys);
}

void parse_value(JsonReader* r, ParseState* st, u32 depth, u32 slot) {
  skip_blanks(r);
  TtJsonValue* out = &st->stack_items[slot];
  if (depth > TT_JSON_MAX_DEPTH) return set_node(out, TT_JSON_NULL, 0, nullptr, 0, nullptr, nullptr);
  u8 c = peek_at(r);
  switch (c) {
    case '"':
      return set_node(out, TT_JSON_STRING, 0, read_known(r, st, &st->values), 0, nullptr, nullptr);
    case 't':
    case 'f':
      // A misspelt literal is a malformed value: nothing is consumed, so its container fails.
      if (match_literal(r, "true", 4)) return set_node(out, TT_JSON_BOOL, 1.0, nullptr, 0, nullptr, nullptr);
      if (match_literal(r, "false", 5)) return set_node(out, TT_JSON_BOOL, 0, nullptr, 0, nullptr, nullptr);
      return set_node(out, TT_JSON_NULL, 0, nullptr, 0, nullptr, nullptr);
    case 'n':
      match_literal(r, "null", 4);
      return set_node(out, TT_JSON_NULL, 0, nullptr, 0, nullptr, nullptr);
    case '[':
      return parse_container(r, st, depth, false, slot);
    case '{':
      return parse_container(r, st, depth, true, slot);
    default: {
      f64 number;
      if (read_plain_number(r, &number)) return set_node(out, TT_JSON_NUMBER, number, nullptr, 0, nullptr, nullptr);
      number = json_read_number(r);  // 0 when no number starts here
      r->error = 0;
      return set_node(out, TT_JSON_NUMBER, number, nullptr, 0, nullptr, nullptr);
    }
  }
}

}  // namespace

TtJsonValue tt_json_parse_value(JsonReader* reader, Allocator* allocator, u32 depth) {
  ParseState st;
  memset(&st, 0, sizeof(st));
  st.allocator = allocator;
  if (!grow_stack(&st)) return TtJsonValue{};
  st.stack_top = 1;
  parse_value(reader, &st, depth, 0);
  return st.stack_items[0];
}

TtJsonValue tt_json_parse_text(const char* text, Allocator* allocator) {
  JsonReader r;
  json_reader_init(&r, text, allocator);
  return tt_json_parse_value(&r, allocator, 0);
}

const TtJsonValue* tt_json_find(const TtJsonValue* node, const char* key) {
  if (!node || node->kind != TT_JSON_OBJECT) return nullptr;
  // Documents are read member by member, many of them absent: the first letter turns most
  // members away, and member names are short enough to compare in place.
  const char first = key[0];
  for (u32 i = 0; i < node->count; ++i) {
    const char* k = node->keys[i];
    if (!k || k[0] != first) continue;
    u32 j = 0;
    while (k[j] == key[j] && k[j]) j++;
    if (k[j] == key[j]) return &node->items[i];
  }
  return nullptr;
}

f32 tt_json_get_number(const TtJsonValue* node, const char* key, f32 fallback) {
  const TtJsonValue* v = tt_json_find(node, key);
  if (!v || (v->kind != TT_JSON_NUMBER && v->kind != TT_JSON_BOOL)) return fallback;
  return (f32)v->number;
}

const char* tt_json_get_string(const TtJsonValue* node, const char* key, const char* fallback) {
  const TtJsonValue* v = tt_json_find(node, key);
  if (!v || v->kind != TT_JSON_STRING || !v->string) return fallback;
  return v->string;
}

// ---- writers --------------------------------------------------------------------------------------

void tt_json_write_string(StringBuilder* sb, const char* text) {
  static const char hex[] = "0123456789abcdef";
  sb_append_char(sb, '"');
  if (text) {
    const char* run = text;
    const char* p = text;
    for (;; ++p) {
      u8 c = (u8)*p;
      bool plain = c != 0 && c >= 32 && c != '"' && c != '\\';
      if (plain) continue;
      if (p > run) sb_append(sb, run, (u32)(p - run));
      run = p + 1;
      if (c == 0) break;
      char esc[6] = {'\\', 0, 0, 0, 0, 0};
      u32 n = 2;
      switch (c) {
        case 8: esc[1] = 'b'; break;
        case 9: esc[1] = 't'; break;
        case 10: esc[1] = 'n'; break;
        case 12: esc[1] = 'f'; break;
        case 13: esc[1] = 'r'; break;
        case '"': esc[1] = '"'; break;
        case '\\': esc[1] = '\\'; break;
        default:
          esc[1] = 'u';
          esc[2] = '0';
          esc[3] = '0';
          esc[4] = hex[c >> 4];
          esc[5] = hex[c & 15];
          n = 6;
          break;
      }
      sb_append(sb, esc, n);
    }
  }
  sb_append_char(sb, '"');
}

// True when value * 10^decimals lies exactly halfway between two integers. The product is held
// exactly as p + e (e from a fused multiply-add), so the test involves no rounding: when p has a
// fraction, |e| is below half its ulp and cannot complete a half.
static bool is_exact_half(f64 value, u32 decimals) {
  f64 scale = 1.0;
  for (u32 i = 0; i < decimals; ++i) scale *= 10.0;
  f64 p = value * scale;
  f64 e = fma(value, scale, -p);
  f64 ap = fabs(p);
  f64 frac_p = ap - floor(ap);
  if (e == 0) return frac_p == 0.5;
  if (frac_p != 0) return false;
  f64 ae = fabs(e);
  return ae - floor(ae) == 0.5;
}

void tt_json_write_fixed(StringBuilder* sb, f64 value, u32 decimals) {
  if (decimals > FMT_MAX_DECIMALS) decimals = FMT_MAX_DECIMALS;
  if (isnan(value)) {
    sb_append(sb, "nan", 3);
    return;
  }
  if (isinf(value)) {
    if (value < 0) sb_append(sb, "-inf", 4);
    else sb_append(sb, "inf", 3);
    return;
  }
  if (value == 0) value = 0.0;  // negative zero prints unsigned
  static const f64 kScale[10] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  if (decimals <= 9) {
    // Common case: |value| x 10^decimals below 2^52 is held exactly as p + e and rounded here.
    f64 a = fabs(value);
    f64 p = a * kScale[decimals];
    if (p < 4503599627370496.0) {
      f64 e = fma(a, kScale[decimals], -p);
      f64 whole = floor(p);
      f64 frac = p - whole;
      u64 q = (u64)whole + ((frac > 0.5 || (frac == 0.5 && e >= 0)) ? 1 : 0);
      char digits[40];
      u32 n = 0;
      u64 scale = (u64)kScale[decimals];
      u64 ip = q / scale, fp = q % scale;
      char* end = digits + sizeof digits;
      char* at = end;
      for (u32 i = 0; i < decimals; ++i, fp /= 10) *--at = (char)('0' + fp % 10);
      if (decimals) *--at = '.';
      do {
        *--at = (char)('0' + ip % 10);
        ip /= 10;
      } while (ip);
      if (value < 0) *--at = '-';
      n = (u32)(end - at);
      sb_append(sb, at, n);
      return;
    }
  }
  char buffer[360];
  // The C library rounds the exact binary value correctly but sends exact halves to even. A half
  // prints exactly with one more decimal (its last digit a 5), which is then rounded away from
  // zero by hand.
  bool half = fabs(value) < 4503599627370496.0 && is_exact_half(value, decimals);
  int n = snprintf(buffer + 1, sizeof buffer - 1, "%.*f", (int)(decimals + (half ? 1 : 0)), value);
  if (n <= 0 || n >= (int)sizeof buffer - 1) return;
  char* text = buffer + 1;
  if (half) {
    text[--n] = 0;  // the 5
    if (decimals == 0) text[--n] = 0;  // the point
    int i = n - 1;
    for (; i >= 0; --i) {
      if (text[i] == '.') continue;
      if (text[i] == '-') break;
      if (text[i] == '9') {
        text[i] = '0';
        continue;
      }
      text[i]++;
      break;
    }
    if (i < 0 || text[i] == '-') {  // carried out of the leading digit
      int at = i < 0 ? 0 : 1;
      memmove(buffer, text, (size_t)at);
      text = buffer;
      text[at] = '1';
      n++;
    }
  }
  sb_append(sb, text, (u32)n);
}

void tt_json_write_vec3(StringBuilder* sb, v3 v) {
  sb_append_char(sb, '[');
  tt_json_write_fixed(sb, v.x, 5);
  sb_append_char(sb, ',');
  tt_json_write_fixed(sb, v.y, 5);
  sb_append_char(sb, ',');
  tt_json_write_fixed(sb, v.z, 5);
  sb_append_char(sb, ']');
}

void tt_json_write_quat(StringBuilder* sb, quat q) {
  sb_append_char(sb, '[');
  tt_json_write_fixed(sb, q.x, 5);
  sb_append_char(sb, ',');
  tt_json_write_fixed(sb, q.y, 5);
  sb_append_char(sb, ',');
  tt_json_write_fixed(sb, q.z, 5);
  sb_append_char(sb, ',');
  tt_json_write_fixed(sb, q.w, 5);
  sb_append_char(sb, ']');
}

// ---- digests --------------------------------------------------------------------------------------

TtSha256Digest tt_sha256(const void* data, u32 size) {
  static const char hex[] = "0123456789abcdef";
  u8 digest[32];
  sha256(data, size, digest);
  TtSha256Digest out{};
  out.length = 64;
  for (u32 i = 0; i < 32; ++i) {
    out.text[2 * i] = hex[digest[i] >> 4];
    out.text[2 * i + 1] = hex[digest[i] & 15];
  }
  return out;
}

String128Bytes tt_sha256_hex(const void* data, u32 size) {
  TtSha256Digest d = tt_sha256(data, size);
  String128Bytes out{};
  out.len = 64;
  memcpy(out.value, d.text, 65);
  return out;
}

// ---- UTF-8 text ------------------------------------------------------------------------------------

namespace {

// The length of the well-formed UTF-8 character at s[0..n) (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), 0 when the bytes there are not one.
u32 utf8_char_length(const u8* s, u64 n) {
  if (!n) return 0;
  u8 c = s[0];
  if (c < 0x80) return 1;
  u32 len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (!len || n < len) return 0;
  u8 lo = 0x80, hi = 0xBF;
  if (c == 0xE0) lo = 0xA0;
  if (c == 0xED) hi = 0x9F;
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;
  if (s[1] < lo || s[1] > hi) return 0;
  for (u32 i = 2; i < len; ++i)
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
  return len;
}

}  // namespace

u32 tt_utf8_prefix(const char* text, u32 max_bytes) {
  if (!text) return 0;
  const u8* s = (const u8*)text;
  u32 at = 0;
  while (at < max_bytes && s[at]) {
    u64 room = 0;
    while (room < 4 && at + room < max_bytes && s[at + room]) ++room;
    u32 len = utf8_char_length(s + at, room);
    if (!len) break;
    at += len;
  }
  return at;
}

u32 tt_text_set(char* out, u32 capacity, const char* text) {
  if (!capacity) return 0;
  u32 n = tt_utf8_prefix(text, capacity - 1);
  if (n) memmove(out, text, n);
  out[n] = 0;
  return n;
}

void tt_string32_set(String32Bytes* out, const char* text) {
  out->len = tt_text_set(out->value, sizeof(out->value), text);
}
void tt_string64_set(String64Bytes* out, const char* text) {
  out->len = tt_text_set(out->value, sizeof(out->value), text);
}
void tt_string128_set(String128Bytes* out, const char* text) {
  out->len = tt_text_set(out->value, sizeof(out->value), text);
}

u64 tt_utf8_invalid_bytes(const char* text, u64 len) {
  const u8* s = (const u8*)text;
  u64 bad = 0;
  for (u64 at = 0; at < len;) {
    if (s[at] < 0x80) {
      ++at;
      continue;
    }
    u32 n = utf8_char_length(s + at, len - at);
    if (n) {
      at += n;
    } else {
      ++bad;
      ++at;
    }
  }
  return bad;
}

u64 tt_utf8_drop_invalid(const char* text, u64 len, char* out) {
  const u8* s = (const u8*)text;
  u64 w = 0;
  for (u64 at = 0; at < len;) {
    u32 n = s[at] < 0x80 ? 1 : utf8_char_length(s + at, len - at);
    if (!n) {
      ++at;
      continue;
    }
    memmove(out + w, s + at, n);
    w += n;
    at += n;
  }
  return w;
}

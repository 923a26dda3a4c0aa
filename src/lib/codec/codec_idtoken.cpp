// ID-token verification: RS256 JSON Web Tokens against a JSON Web Key Set.
#include "lib/codec/codec_idtoken.h"

#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/codec/codec_base64.h"
#include "lib/crypto/crypto_rsa.h"
#include "lib/crypto/crypto_sha256.h"
#include "os/core/os_thread_context.h"

// Verifies signed tokens of three base64url parts against a set of RSA keys, on top of a small
// JSON scanner. The scanner moves a cursor through the text and reports values as spans that are
// still escaped; json_unescape turns a span into text where a member is wanted. jwks_parse fills
// the key set first, and jwt_verify then picks a key by its kid. The order there matters: split
// and decode, read the header, find the key, verify the signature, then read the payload and
// compare times. Temporary data lives in a scratch scope; kept strings and moduli come from the
// caller's allocator.
static constexpr u32 JWT_JSON_MAX_INTEGER_DIGITS = 15;

static inline bool jwt_is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

static inline bool jwt_span_eq(const char* a, u32 a_len, const char* b) {
  u32 b_len = (u32)strlen(b);
  return a_len == b_len && memcmp(a, b, a_len) == 0;
}
static inline bool jwt_string_is(String s, const char* b) { return jwt_span_eq(s.value, s.len, b); }

// ---- Scanner ----------------------------------------------------------------------------------

void jwt_json_skip_ws(JwtJsonReader* r) {
  while (r->pos < r->text.len && jwt_is_blank(r->text.value[r->pos])) r->pos++;
}

bool jwt_json_match_char(JwtJsonReader* r, char c) {
  jwt_json_skip_ws(r);
  if (r->pos < r->text.len && r->text.value[r->pos] == c) {
    r->pos++;
    return true;
  }
  return false;
}

// Scans from just after an opening quote to the closing one (a backslash skips the next
// character); *end is the closing quote's position, which is consumed. strict refuses control
// characters.
static bool jwt_json_scan_string(JwtJsonReader* r, bool strict, u32* end) {
  const char* t = r->text.value;
  while (r->pos < r->text.len) {
    // The cast to u8 keeps bytes of 0x80 and up from turning negative where char is signed, which
    // would make the strict test refuse UTF-8 text.
    u8 c = (u8)t[r->pos];
    if (strict && c < 0x20) return false;
    if (c == '"') {
      *end = r->pos++;
      return true;
    }
    // Stepping over the pair keeps \" from ending the string. A backslash as the last character
    // leaves pos at len + 1, which ends the loop, and the scan fails.
    r->pos += c == '\\' ? 2 : 1;
  }
  return false;
}

bool jwt_json_read_string_span(JwtJsonReader* r, u32* start, u32* end) {
  if (!jwt_json_match_char(r, '"')) return false;
  *start = r->pos;
  return jwt_json_scan_string(r, true, end);
}

bool jwt_json_skip_value(JwtJsonReader* r) {
  jwt_json_skip_ws(r);
  if (r->pos >= r->text.len) return false;
  const char* t = r->text.value;
  char c = t[r->pos];
  if (c == '"') {
    u32 s, e;
    return jwt_json_read_string_span(r, &s, &e);
  }
  if (c == '{' || c == '[') {
    u32 depth = 0;
    // The loop starts on the opening bracket itself, so depth is 1 after the first step and cannot
    // wrap below zero. For [{"a":1}] it runs 1, 2, 1, 0. Strings are skipped whole, so a bracket
    // in quoted text, as in ["]"], does not count.
    while (r->pos < r->text.len) {
      char d = t[r->pos++];
      if (d == '"') {
        u32 e;
        if (!jwt_json_scan_string(r, false, &e)) return false;
      } else if (d == '{' || d == '[') {
        depth++;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }
  // A bare word runs up to a blank, comma or closing bracket. That character is not consumed,
  // since the caller needs it to find the next member or the end. An empty word, as at the ] of an
  // empty array, is a failure.
  u32 begin = r->pos;
  while (r->pos < r->text.len) {
    char d = t[r->pos];
    if (jwt_is_blank(d) || d == ',' || d == ']' || d == '}') break;
    r->pos++;
  }
  return r->pos > begin;
}

// An optional '-' and 1 to 15 decimal digits, nothing else.
static bool jwt_json_parse_integer(const char* s, u32 len, i64* out) {
  u32 i = 0;
  bool negative = len > 0 && s[0] == '-';
  if (negative) i = 1;
  u32 digits = len - i;
  // Fifteen digits stay below 10^15, so v cannot overflow i64, and jwt_verify_inner can add a u32
  // skew to a time without a range check. The digit count also rejects an empty text and a lone
  // '-'.
  if (digits < 1 || digits > JWT_JSON_MAX_INTEGER_DIGITS) return false;
  i64 v = 0;
  for (; i < len; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = negative ? -v : v;
  return true;
}

// The closing brace is tried before the comma, so {} and {"a":1} end normally, while {"a":1,}
// consumes the comma and then fails for want of a quote. Pass first as true only for the first
// call on an object. Each call resets *error, so callers can test it after their loop ends.
bool jwt_json_next_member(JwtJsonReader* r, bool first, const Allocator* allocator, JwtJsonMember* out, bool* error) {
  *error = false;
  *out = JwtJsonMember{};
  if (jwt_json_match_char(r, '}')) return false;
  if ((!first && !jwt_json_match_char(r, ',')) || !jwt_json_match_char(r, '"')) {
    *error = true;
    return false;
  }
  u32 key_start = r->pos, key_end;
  if (!jwt_json_scan_string(r, true, &key_end) ||
      !json_unescape(r->text.value + key_start, key_end - key_start, allocator, &out->key) ||
      !jwt_json_match_char(r, ':')) {
    *error = true;
    return false;
  }
  jwt_json_skip_ws(r);
  // A string value is recorded without its quotes and with its escapes unresolved; callers pass
  // the span to json_unescape or, for n and e, straight to base64url_decode.
  if (r->pos < r->text.len && r->text.value[r->pos] == '"') {
    out->kind = JWT_JSON_STRING;
    if (!jwt_json_read_string_span(r, &out->start, &out->end)) {
      *error = true;
      return false;
    }
    return true;
  }
  out->start = r->pos;
  if (!jwt_json_skip_value(r)) {
    *error = true;
    return false;
  }
  out->end = r->pos;
  out->kind = jwt_json_parse_integer(r->text.value + out->start, out->end - out->start, &out->integer)
                  ? JWT_JSON_INTEGER
                  : JWT_JSON_OTHER;
  return true;
}

static inline i32 jwt_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at s[i..i+3]; -1 when they are missing or not hex.
static i32 jwt_hex4(const char* s, u32 len, u32 i) {
  if (len - i < 4) return -1;
  i32 v = 0;
  for (u32 k = 0; k < 4; k++) {
    i32 h = jwt_hex_value(s[i + k]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}

bool json_unescape(const char* text, u32 length, const Allocator* allocator, String* out) {
  *out = String{};
  char* dst = (char*)allocator->alloc(allocator->ctx, (u64)length + 1, 1, 0);
  u32 o = 0;
  for (u32 i = 0; i < length;) {
    char c = text[i++];
    if (c != '\\') {
      dst[o++] = c;
      continue;
    }
    if (i == length) return false;
    char e = text[i++];
    switch (e) {
      case '"': case '/': case '\\': dst[o++] = e; continue;
      case 'b': dst[o++] = 8; continue;
      case 'f': dst[o++] = 12; continue;
      case 'n': dst[o++] = 10; continue;
      case 'r': dst[o++] = 13; continue;
      case 't': dst[o++] = 9; continue;
      case 'u': break;
      default: return false;
    }
    i32 u = jwt_hex4(text, length, i);
    if (u < 0) return false;
    i += 4;
    u32 cp = (u32)u;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (length - i < 6 || text[i] != '\\' || text[i + 1] != 'u') return false;
      i32 low = jwt_hex4(text, length, i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      i += 6;
      cp = 0x10000 + (cp - 0xD800) * 0x400 + ((u32)low - 0xDC00);
    }
    if (cp < 0x80) {
      dst[o++] = (char)cp;
    } else if (cp < 0x800) {
      dst[o++] = (char)(0xC0 | cp >> 6);
      dst[o++] = (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      dst[o++] = (char)(0xE0 | cp >> 12);
      dst[o++] = (char)(0x80 | ((cp >> 6) & 0x3F));
      dst[o++] = (char)(0x80 | (cp & 0x3F));
    } else {
      dst[o++] = (char)(0xF0 | cp >> 18);
      dst[o++] = (char)(0x80 | ((cp >> 12) & 0x3F));
      dst[o++] = (char)(0x80 | ((cp >> 6) & 0x3F));
      dst[o++] = (char)(0x80 | (cp & 0x3F));
    }
  }
  dst[o] = 0;
  *out = String{dst, o};
  return true;
}

// ---- Key sets ---------------------------------------------------------------------------------

// Reads one key object (the reader just after its '{'). Returns whether the key is usable; a
// scanner error sets *error.
static bool jwks_parse_key(JwtJsonReader* r, const Allocator* allocator, const Allocator* scratch, JwksKey* key,
                           bool* error) {
  *key = JwksKey{};
  String kty = {}, alg = {}, use = {};
  bool has_alg = false, has_use = false, has_n = false, unusable = false;
  JwtJsonMember m;
  const char* t = r->text.value;
  // An unusable member does not stop the loop: reading on to the closing brace leaves the cursor
  // where jwks_parse can go on with the next key.
  for (bool first = true; jwt_json_next_member(r, first, scratch, &m, error); first = false) {
    const char* body = t + m.start;
    u32 body_len = m.end - m.start;
    bool is_kty = jwt_string_is(m.key, "kty"), is_alg = jwt_string_is(m.key, "alg");
    bool is_use = jwt_string_is(m.key, "use"), is_kid = jwt_string_is(m.key, "kid");
    if (is_kty || is_alg || is_use || is_kid) {
      String value;
      // Of these four members only kid outlives the call, so it alone is unescaped into the
      // caller's allocator.
      if (m.kind != JWT_JSON_STRING || !json_unescape(body, body_len, is_kid ? allocator : scratch, &value)) {
        unusable = true;
        continue;
      }
      if (is_kty) kty = value;
      if (is_alg) alg = value, has_alg = true;
      if (is_use) use = value, has_use = true;
      if (is_kid) key->kid = value;
    } else if (jwt_string_is(m.key, "n")) {
      u64 capacity = (u64)body_len * 3 / 4 + 1;
      u8* bytes = (u8*)allocator->alloc(allocator->ctx, capacity, 16, 0);
      u64 n = m.kind == JWT_JSON_STRING ? base64url_decode(body, body_len, bytes, capacity) : 0;
      if (n == 0) {
        unusable = true;
        continue;
      }
      key->modulus = bytes;
      key->modulus_length = (u32)n;
      has_n = true;
    } else if (jwt_string_is(m.key, "e")) {
      u64 capacity = (u64)body_len * 3 / 4 + 1;
      u8* bytes = (u8*)scratch->alloc(scratch->ctx, capacity, 16, 0);
      u64 n = m.kind == JWT_JSON_STRING ? base64url_decode(body, body_len, bytes, capacity) : 0;
      if (n < 1 || n > JWKS_MAX_EXPONENT_BYTES) {
        unusable = true;
        continue;
      }
      u64 e = 0;
      // The bytes are big-endian: the common "AQAB" decodes to 01 00 01, and e runs 1, 0x100,
      // 0x10001 = 65537. The eight-byte limit above keeps the shift from losing bits.
      for (u64 i = 0; i < n; i++) e = e << 8 | bytes[i];
      key->exponent = e;
    }
  }
  if (*error || unusable) return false;
  if (!jwt_string_is(kty, "RSA")) return false;
  if (has_alg && !jwt_string_is(alg, "RS256")) return false;
  if (has_use && !jwt_string_is(use, "sig")) return false;
  if (key->kid.len == 0) return false;
  if (!has_n || key->modulus_length > JWKS_MAX_MODULUS_BYTES) return false;
  // A key without an e member still has the exponent 0 it was cleared to, so this one test covers
  // both an absent and a zero exponent.
  return key->exponent != 0;
}

bool jwks_parse(const char* text, u64 length, const Allocator* allocator, Jwks* out) {
  *out = Jwks{};
  if (!text || length > 0xFFFFFFFFull) return false;
  Arena* arena = tctx_scratch_arena(allocator_get_arena(allocator));
  TempScope scope;
  temp_scope_begin(&scope, arena);
  Allocator scratch;
  arena_allocator(&scratch, arena);

  JwtJsonReader r = {String{text, (u32)length}, 0};
  if (jwt_json_match_char(&r, '{')) {
    JwtJsonMember m;
    bool error;
    for (bool first = true; jwt_json_next_member(&r, first, &scratch, &m, &error); first = false) {
      if (!jwt_string_is(m.key, "keys")) continue;
      if (m.kind != JWT_JSON_OTHER || text[m.start] != '[') break;
      // The array's text is the span skipped for the member.
      u32 capacity = 0;
      // Each key object has its own opening brace, so the count is an upper bound; braces in
      // nested objects or strings only raise it. [{"kid":"a"},{"kid":"{"}] gives 3 for two keys.
      for (u32 i = m.start; i < m.end; i++) capacity += text[i] == '{';
      if (capacity == 0) capacity = 1;
      out->keys = (JwksKey*)allocator->alloc(allocator->ctx, sizeof(JwksKey) * (u64)capacity, 16, 1);
      JwtJsonReader a = {String{text, m.end}, m.start + 1};
      for (;;) {
        jwt_json_skip_ws(&a);
        if (a.pos < a.text.len && text[a.pos] == '{') {
          a.pos++;
          JwksKey key;
          bool key_error = false;
          bool usable = jwks_parse_key(&a, allocator, &scratch, &key, &key_error);
          // A scanner error ends the array, but keys read before it are kept, and the result
          // depends on count alone.
          if (key_error) break;
          if (usable && out->count < capacity) out->keys[out->count++] = key;
        } else if (!jwt_json_skip_value(&a)) {
          break;
        }
        if (!jwt_json_match_char(&a, ',')) break;
      }
      break;
    }
  }
  temp_scope_end(&scope);
  return out->count > 0;
}

// ---- Tokens -----------------------------------------------------------------------------------

const char* jwt_result_name(u32 result) {
  switch (result) {
    case JWT_OK: return "ok";
    case JWT_MALFORMED: return "malformed";
    case JWT_UNKNOWN_KEY: return "unknown key";
    case JWT_BAD_SIGNATURE: return "bad signature";
    case JWT_EXPIRED: return "expired";
    case JWT_ISSUED_IN_FUTURE: return "issued in the future";
    default: return "?";
  }
}

// Decodes a base64url part into a new scratch buffer of the given capacity; 0 when it is empty
// or invalid.
static u64 jwt_decode_part(const char* text, u64 length, const Allocator* scratch, u64 capacity, u8** out) {
  *out = (u8*)scratch->alloc(scratch->ctx, capacity, 16, 0);
  return base64url_decode(text, length, *out, capacity);
}

static JwtResult jwt_verify_inner(const Jwks* jwks, const char* token, u64 length, i64 now, u32 skew,
                                  const Allocator* allocator, const Allocator* scratch, JwtClaims* claims) {
  if (length == 0 || length > JWT_MAX_TOKEN_LENGTH) return JWT_MALFORMED;
  u64 d1 = 0, d2 = 0;
  u32 dots = 0;
  // For "aa.bb.cc" d1 is 2 and d2 is 5, which gives parts of 2, 5 - 2 - 1 = 2 and 8 - 5 - 1 = 2
  // characters. The loop runs on to the end so that a third dot is counted and refused.
  for (u64 i = 0; i < length; i++) {
    if (token[i] != '.') continue;
    if (++dots == 1) d1 = i;
    else if (dots == 2) d2 = i;
  }
  if (dots != 2) return JWT_MALFORMED;

  u8 *header, *payload, *signature;
  u64 header_len = jwt_decode_part(token, d1, scratch, d1 + 1, &header);
  u64 payload_len = jwt_decode_part(token + d1 + 1, d2 - d1 - 1, scratch, d2 - d1 + 1, &payload);
  u64 signature_len = jwt_decode_part(token + d2 + 1, length - d2 - 1, scratch, length - d2, &signature);
  if (!header_len || !payload_len || !signature_len) return JWT_MALFORMED;

  // Header: the algorithm is pinned to RS256 and the key named by kid.
  JwtJsonReader r = {String{(const char*)header, (u32)header_len}, 0};
  if (!jwt_json_match_char(&r, '{')) return JWT_MALFORMED;
  String alg = {}, kid = {};
  JwtJsonMember m;
  bool error;
  for (bool first = true; jwt_json_next_member(&r, first, scratch, &m, &error); first = false) {
    bool is_alg = jwt_string_is(m.key, "alg"), is_kid = jwt_string_is(m.key, "kid");
    if (jwt_string_is(m.key, "crit")) return JWT_MALFORMED;
    if (!is_alg && !is_kid) continue;
    String value;
    if (m.kind != JWT_JSON_STRING || !json_unescape(r.text.value + m.start, m.end - m.start, scratch, &value))
      return JWT_MALFORMED;
    (is_alg ? alg : kid) = value;
  }
  if (error) return JWT_MALFORMED;
  if (!jwt_string_is(alg, "RS256") || kid.len == 0) return JWT_MALFORMED;

  const JwksKey* key = nullptr;
  // The first key with a matching kid wins when several share it; a null jwks ends as
  // JWT_UNKNOWN_KEY.
  for (u32 i = 0; jwks && i < jwks->count && !key; i++) {
    const JwksKey* k = &jwks->keys[i];
    if (k->kid.len == kid.len && memcmp(k->kid.value, kid.value, kid.len) == 0) key = k;
  }
  if (!key) return JWT_UNKNOWN_KEY;

  u8 digest[32];
  // The first d2 characters are the header, the first dot and the payload, still in base64url: the
  // signature covers that text, not the decoded bytes.
  sha256(token, d2, digest);
  // The payload is not parsed as JSON until this test passes, so claims are taken only from signed
  // content.
  if (!rsa_verify_token(key->modulus, key->modulus_length, key->exponent, digest, signature, (u32)signature_len))
    return JWT_BAD_SIGNATURE;

  // Payload claims.
  JwtJsonReader p = {String{(const char*)payload, (u32)payload_len}, 0};
  if (!jwt_json_match_char(&p, '{')) return JWT_MALFORMED;
  bool has_exp = false, has_iat = false;
  for (bool first = true; jwt_json_next_member(&p, first, scratch, &m, &error); first = false) {
    String* text_claim = nullptr;
    if (jwt_string_is(m.key, "iss")) text_claim = &claims->iss;
    else if (jwt_string_is(m.key, "sub")) text_claim = &claims->sub;
    else if (jwt_string_is(m.key, "aud")) text_claim = &claims->aud;
    else if (jwt_string_is(m.key, "nonce")) text_claim = &claims->nonce;
    else if (jwt_string_is(m.key, "name")) text_claim = &claims->name;
    if (text_claim) {
      if (m.kind != JWT_JSON_STRING ||
          !json_unescape(p.text.value + m.start, m.end - m.start, allocator, text_claim))
        return JWT_MALFORMED;
      continue;
    }
    bool is_exp = jwt_string_is(m.key, "exp"), is_iat = jwt_string_is(m.key, "iat");
    if (!is_exp && !is_iat) continue;
    if (m.kind != JWT_JSON_INTEGER) return JWT_MALFORMED;
    if (is_exp) claims->exp = m.integer, has_exp = true;
    else claims->iat = m.integer, has_iat = true;
  }
  if (error || !has_exp || !has_iat) return JWT_MALFORMED;

  // Both bounds are inclusive. With exp 1000 and skew 60, a now of 1060 passes and 1061 is
  // expired; with iat 1000, 940 passes and 939 is in the future. Expiry is tested first, so it is
  // the result reported when both tests would fail.
  if (claims->exp + (i64)skew < now) return JWT_EXPIRED;
  if (claims->iat - (i64)skew > now) return JWT_ISSUED_IN_FUTURE;
  return JWT_OK;
}

JwtResult jwt_verify(const Jwks* jwks, const char* token, u64 length, i64 now, u32 skew,
                     const Allocator* allocator, JwtClaims* claims) {
  *claims = JwtClaims{};
  if (!token) return JWT_MALFORMED;
  Arena* arena = tctx_scratch_arena(allocator_get_arena(allocator));
  TempScope scope;
  temp_scope_begin(&scope, arena);
  Allocator scratch;
  arena_allocator(&scratch, arena);
  // The checks sit in a function of their own so that each of its early returns still passes
  // through temp_scope_end here.
  JwtResult result = jwt_verify_inner(jwks, token, length, now, skew, allocator, &scratch, claims);
  temp_scope_end(&scope);
  // Claims are filled in while the payload is read, before the times are compared, so an expired
  // token would otherwise leave its claims with the caller.
  if (result != JWT_OK) *claims = JwtClaims{};
  return result;
}

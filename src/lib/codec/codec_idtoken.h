// ID-token verification: JSON Web Tokens (RFC 7519) in compact form signed with RS256
// (RSASSA-PKCS1-v1_5 with SHA-256), checked against a JSON Web Key Set (RFC 7517) of RSA keys.
// A small JSON scanner of its own reads only what it needs and refuses the rest as malformed.
//
// What jwt_verify checks: the form of the token, the algorithm (exactly "RS256"; "none", HS256,
// RS512 and anything else are malformed, and so is any "crit" header member), the key (the
// header's kid must name a key of the set: no kid, an empty kid or an unknown kid is refused),
// the signature over the header and payload as sent, the types of the claims below, and the
// times (exp + skew >= now, iat − skew <= now; both claims required).
//
// What it leaves to the CALLER, who must check them for the token to mean anything:
//   - iss: the issuer is the identity provider the key set came from;
//   - aud: the audience is this program's client id (aud must be a single string here; an array
//     is refused as malformed);
//   - nonce: equals the nonce of the sign-in request the token answers, where one was sent;
//   - sub: the subject is the account the caller expects.
// The key set itself must come from a trusted source (the provider's JWKS over TLS).
#pragma once

#include "lib/base/base_types.h"

struct Allocator;

// ---- Records ----------------------------------------------------------------------------------

// One RSA public key of a key set. kid and modulus come from the allocator given to jwks_parse.
struct JwksKey {
  String kid;           // key id (NUL-terminated)
  const u8* modulus;    // big-endian bytes
  u32 modulus_length;
  u64 exponent;
};

struct Jwks {
  JwksKey* keys;
  u32 count;
};

// Claims of a verified token. Strings are NUL-terminated, their text from the allocator given to
// jwt_verify; absent claims are zero. The whole record is zeroed when verification fails.
struct JwtClaims {
  String iss;
  String sub;
  String aud;
  String nonce;
  String name;
  i64 iat;
  i64 exp;
};

enum JwtResult : u32 {
  JWT_OK = 0,
  JWT_MALFORMED = 1,
  JWT_UNKNOWN_KEY = 2,
  JWT_BAD_SIGNATURE = 3,
  JWT_EXPIRED = 4,
  JWT_ISSUED_IN_FUTURE = 5,
};

// A cursor of the JSON scanner over a text.
struct JwtJsonReader {
  String text;
  u32 pos;
};

enum JwtJsonKind : u32 {
  JWT_JSON_STRING = 0,
  JWT_JSON_INTEGER = 1,  // an optional '-' and 1 to 15 decimal digits
  JWT_JSON_OTHER = 2,
};

// One object member read by jwt_json_next_member.
struct JwtJsonMember {
  String key;       // unescaped, NUL-terminated
  u32 kind;         // JwtJsonKind
  u32 start;        // value span in the text (for a string: inside the quotes)
  u32 end;
  i64 integer;      // the value for JWT_JSON_INTEGER
};

// ---- Constants --------------------------------------------------------------------------------

static constexpr u64 JWT_MAX_TOKEN_LENGTH = 8192;
static constexpr u32 JWKS_MAX_MODULUS_BYTES = 1024;
static constexpr u32 JWKS_MAX_EXPONENT_BYTES = 8;

// ---- Functions --------------------------------------------------------------------------------

// Reads the RSA signing keys of a JWKS text; true when at least one usable key was read. Unusable
// keys (other kty, alg other than RS256, use other than "sig", empty kid, bad n or e) are skipped.
bool jwks_parse(const char* text, u64 length, const Allocator* allocator, Jwks* out);
// Verifies a compact token at time now (seconds since 1970), allowing skew seconds on both time
// checks. Claims' strings come from the allocator. Callers still check iss, aud and nonce.
JwtResult jwt_verify(const Jwks* jwks, const char* token, u64 length, i64 now, u32 skew,
                     const Allocator* allocator, JwtClaims* out);
// "ok", "malformed", "unknown key", "bad signature", "expired", "issued in the future"; else "?".
const char* jwt_result_name(u32 result);
// The body of a JSON string with its escapes resolved, in a new NUL-terminated allocation of
// length + 1 bytes; false on a bad escape or a lone surrogate.
bool json_unescape(const char* text, u32 length, const Allocator* allocator, String* out);

// Scanner steps.
void jwt_json_skip_ws(JwtJsonReader* reader);
// Skips blanks; consumes c and returns true when it comes next.
bool jwt_json_match_char(JwtJsonReader* reader, char c);
// Reads a string; its body is [start, end).
bool jwt_json_read_string_span(JwtJsonReader* reader, u32* start, u32* end);
// Skips one value (a string, a bracketed value, or a bare word).
bool jwt_json_skip_value(JwtJsonReader* reader);
// Reads the next member of an object whose '{' was consumed. False at the end of the object
// (error clear) or on a scanner error (error set). Keys come from the allocator.
bool jwt_json_next_member(JwtJsonReader* reader, bool first, const Allocator* allocator, JwtJsonMember* out,
                          bool* error);

// ID-token verification against a fixed key set, key-set parsing and the JSON member scanner on
// outside text. The first byte picks the entry point.
#include <stdlib.h>
#include <string.h>

#include "fuzz_codec_lane.h"
#include "lib/codec/codec_idtoken.h"

// The public half of the 2048-bit throwaway test key of tests/lib/codec/data.
static const char kJwks[] =
    "{\"keys\":[{\"kty\":\"RSA\",\"kid\":\"k2048\",\"use\":\"sig\",\"alg\":\"RS256\","
    "\"n\":\"sy4rNJPltLI0toBNVHtorw6p3fn3NMnyGyZfX6Pkk6g4yPmgZAbFoPeVRjvcwzZb02IslxUqNclttm7pjzudmEF4qD1Pq3UQiyJMX9Hpy6eR_WZEf126lyrEr-sNXtLo9XJM8TvYDsqT4cRX7Sc39BjFduhlKskOlisVN7ZvF1_jb9t_GKkXzkVq5eSYJ4UAsfqIo9HWqB5fwQCEubT79ZckI1O308SVNQBIfGnrp0B8mOMzupy_vpwY8zma-iN-cUHchePkHOOUYzs8gFXYpbZjgDHteJNSejuR8TahjVaYpDwhuMJundWD_sMaKIs12-K8_TKUVaGkPGUtjnrwCQ\",\"e\":\"AQAB\"}]}";

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  fuzz_codec_enter_lane();
  if (size < 1) return 0;
  u8 mode = data[0] % 3;
  char* text = (char*)malloc(size - 1 ? size - 1 : 1);  // exact size, so reads past it are caught
  memcpy(text, data + 1, size - 1);
  u32 len = (u32)(size - 1);
  Arena* arena = tctx_get()->temp[1];
  TempScope scope;
  temp_scope_begin(&scope, arena);
  Allocator a;
  arena_allocator(&a, arena);
  if (mode == 0) {
    Jwks jwks;
    if (!jwks_parse(kJwks, sizeof(kJwks) - 1, &a, &jwks)) abort();
    JwtClaims claims;
    JwtResult r = jwt_verify(&jwks, text, len, 1700000000, 60, &a, &claims);
    if (r > JWT_ISSUED_IN_FUTURE) abort();
  } else if (mode == 1) {
    Jwks jwks;
    bool ok = jwks_parse(text, len, &a, &jwks);
    if (ok != (jwks.count > 0)) abort();
    for (u32 i = 0; i < jwks.count; i++)
      if (!jwks.keys[i].kid.len || !jwks.keys[i].exponent || jwks.keys[i].modulus_length > JWKS_MAX_MODULUS_BYTES) abort();
  } else {
    JwtJsonReader r = {String{text, len}, 0};
    if (jwt_json_match_char(&r, '{')) {
      JwtJsonMember m;
      bool error;
      for (bool first = true; jwt_json_next_member(&r, first, &a, &m, &error); first = false) {
        if (m.start > m.end || m.end > len) abort();
        if (m.kind == JWT_JSON_STRING) {
          String s;
          json_unescape(text + m.start, m.end - m.start, &a, &s);
        }
      }
    }
  }
  temp_scope_end(&scope);
  free(text);
  return 0;
}

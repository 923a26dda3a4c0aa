/*
 * Tests identity-token checking from the outside in: whole tokens against an RSA key set, then
 * key-set parsing, then the JSON string and member readers. The first test has a Python script
 * produce the key set and a list of named tokens, each with the result number it must give, and
 * then breaks a good token in several ways. The other tests use handwritten JSON. The clock is
 * passed in as a value, so the expiry checks do not depend on when the tests run.
 */
#include <gtest/gtest.h>

#include "codec_test_util.h"
#include "lib/codec/codec_idtoken.h"

// The same time goes to make_tokens.py and to jwt_verify, so claim times and the verifier's clock
// stay in step.
static const i64 kNow = 1700000000;

// A null value becomes an empty string, because std::string must not be built from a null pointer.
static std::string str(String s) { return std::string(s.value ? s.value : "", s.len); }

// The matrix made by make_tokens.py with python3-jwt and python3-cryptography from the throwaway
// RSA test keys in data/ (2048, 3072 and 4096 bits, a second 2048-bit key, a 1024-bit key).
TEST(CodecIdToken, MatrixFromPython) {
  codec_test_enter_lane();
  CodecTestArena arena;
  std::string dir = codec_test_source_dir() + "/tests/lib/codec/data";
  std::vector<std::string> lines =
      codec_test_lines(codec_test_python("make_tokens.py", "'" + dir + "' " + std::to_string(kNow)));
  ASSERT_GT(lines.size(), 20u) << (lines.empty() ? "" : lines[0]);
  ASSERT_EQ(lines[0].compare(0, 5, "JWKS "), 0);
  std::string jwks_text = lines[0].substr(5);
  // The key set stays in this arena for the whole test, so the claims are given allocators of
  // their own.
  const Allocator* keys_alloc = arena.get();
  Jwks jwks;
  ASSERT_TRUE(jwks_parse(jwks_text.data(), jwks_text.size(), keys_alloc, &jwks));
  ASSERT_EQ(jwks.count, 4u);  // the EC key is skipped
  EXPECT_EQ(str(jwks.keys[0].kid), "k2048");
  // Lengths are in bytes: 256 is the 2048-bit key and 512 the 4096-bit one.
  EXPECT_EQ(jwks.keys[0].modulus_length, 256u);
  EXPECT_EQ(jwks.keys[0].exponent, 65537u);
  EXPECT_EQ(jwks.keys[2].modulus_length, 512u);

  Arena* claims_arena = ARENA_CREATE(MB(1), 0);
  Allocator claims_alloc;
  arena_allocator(&claims_alloc, claims_arena);
  int seen = 0;
  for (size_t i = 1; i < lines.size(); i++) {
    char name[64];
    u32 expect;
    int consumed = 0;
    // %63s leaves room for the terminator in name. %n stores how far the scan got but is not
    // counted, so a good line returns 2 and the token starts at consumed.
    ASSERT_EQ(sscanf(lines[i].c_str(), "TOKEN %63s %u %n", name, &expect, &consumed), 2) << lines[i];
    std::string token = lines[i].substr(consumed);
    JwtClaims claims;
    JwtResult r = jwt_verify(&jwks, token.data(), token.size(), kNow, 60, &claims_alloc, &claims);
    EXPECT_EQ((u32)r, expect) << name << ": " << jwt_result_name(r);
    // A refused token must leave no claims behind, so a caller that overlooks the result finds
    // empty fields.
    if (r != JWT_OK) {
      EXPECT_EQ(claims.iss.value, nullptr);
      EXPECT_EQ(claims.exp, 0);
    }
    if (!strncmp(name, "valid_", 6)) {
      EXPECT_EQ(str(claims.iss), "https://id.example");
      EXPECT_EQ(str(claims.sub), "user-1");
      EXPECT_EQ(str(claims.aud), "pellimore");
      EXPECT_EQ(str(claims.nonce), "n-0S6_WzA2Mj");
      EXPECT_EQ(str(claims.name), "Ada");
      // The string is zero-terminated just past len, so it can also be used as a C string.
      EXPECT_EQ(claims.name.value[claims.name.len], 0);
      EXPECT_EQ(claims.iat, kNow - 10);
      EXPECT_EQ(claims.exp, kNow + 3600);
    }
    if (!strcmp(name, "name_escapes")) {
      EXPECT_EQ(str(claims.name), "\xC3\xA9\xF0\x9F\x98\x80\n\"/");
    }
    seen++;
  }
  EXPECT_EQ(seen, (int)lines.size() - 1);
  arena_destroy(claims_arena);

  // The token's form, before any key is looked at.
  const std::string valid = lines[1].substr(lines[1].rfind(' ') + 1);
  JwtClaims claims;
  CodecTestArena scratch;  // arena.get() would rewind the key set
  // Each scratch.get() rewinds the claims of the call before, which is fine here because only the
  // result code is used.
  auto verify = [&](const std::string& t) { return jwt_verify(&jwks, t.data(), t.size(), kNow, 60, scratch.get(), &claims); };
  EXPECT_EQ(verify(valid), JWT_OK);
  // Filling up with 'A' brings the token to 8193 bytes while its characters and its two dots stay
  // legal.
  std::string big = valid + std::string(8193 - valid.size(), 'A');
  EXPECT_EQ(verify(big), JWT_MALFORMED);
  // Cuts are made at the dots: substr(d1) starts with a dot, so its header is empty, and joining
  // up to d1 + 1 with the text from d2 leaves two dots side by side.
  size_t d1 = valid.find('.'), d2 = valid.rfind('.');
  EXPECT_EQ(verify(valid.substr(0, d2)), JWT_MALFORMED);                 // one dot
  EXPECT_EQ(verify(valid + ".AAAA"), JWT_MALFORMED);                     // three dots
  EXPECT_EQ(verify(valid.substr(0, d2 + 1)), JWT_MALFORMED);             // empty signature
  EXPECT_EQ(verify(valid.substr(d1)), JWT_MALFORMED);                    // empty header
  EXPECT_EQ(verify(valid.substr(0, d1 + 1) + valid.substr(d2)), JWT_MALFORMED);  // empty payload
  EXPECT_EQ(verify(""), JWT_MALFORMED);
  // Skew widens both checks; without it the bounds move.
  EXPECT_EQ(jwt_verify(&jwks, valid.data(), valid.size(), kNow + 3600 + 60, 60, scratch.get(), &claims), JWT_OK);
  // The token expires at kNow + 3600 and was issued at kNow - 10, so with no skew one second past
  // either bound is enough to refuse it.
  EXPECT_EQ(jwt_verify(&jwks, valid.data(), valid.size(), kNow + 3600 + 1, 0, scratch.get(), &claims), JWT_EXPIRED);
  EXPECT_EQ(jwt_verify(&jwks, valid.data(), valid.size(), kNow - 11, 0, scratch.get(), &claims), JWT_ISSUED_IN_FUTURE);
}

TEST(CodecIdToken, KeySets) {
  codec_test_enter_lane();
  CodecTestArena arena;
  // n = 2 bytes is enough to be read (the size rule is the verifier's); e = AQAB = 65537.
  struct Case { const char* text; u32 count; };
  // In the long "other" case, the nested "keys" is ignored, the non-object entries are skipped,
  // and the later empty "keys" does not discard the key already found.
  const Case cases[] = {
      {R"({"keys":[{"kty":"EC","kid":"a"},{"kty":"RSA","kid":"b","n":"AQAB","e":"AQAB"}]})", 1},
      {R"({"keys":[{"kty":"RSA","kid":"b","use":"enc","n":"AQAB","e":"AQAB"}]})", 0},
      {R"({"keys":[{"kty":"RSA","kid":"b","n":"AQAB","e":"AQIDBAUGBwgJ"}]})", 0},  // 9-byte exponent
      {R"({"keys":[{"kty":"RSA","kid":"b","n":"AQAB","e":"AQIDBAUGBwg"}]})", 1},   // 8 bytes
      {R"({"keys":[{"kty":"RSA","kid":"b","alg":"RS512","n":"AQAB","e":"AQAB"}]})", 0},
      {R"({"keys":[{"kty":"RSA","kid":"","n":"AQAB","e":"AQAB"}]})", 0},
      {R"({"keys":[{"kty":"RSA","kid":"b","e":"AQAB"}]})", 0},                     // no modulus
      {R"({"keys":[{"kty":"RSA","kid":"b","n":"AQAB","e":"AA"}]})", 0},            // exponent 0
      {R"({"keys":[{"kty":"RSA","kid":"b","n":"AQA=","e":"AQAB"}]})", 0},          // padded n
      {R"({"keys":[{"kty":"RSA","kid":7,"n":"AQAB","e":"AQAB"}]})", 0},            // kid not a string
      {R"({"other":{"keys":1},"keys":[1,"x",{"kty":"RSA","kid":"c","n":"AQAB","e":"AQAB"}],"keys":[]})", 1},
      {R"({"keys":{"kty":"RSA"}})", 0},
      {R"({"keys":[{"kty":"RSA","kid":"b","n":"AQAB","e":"AQAB"})", 0},            // unterminated
      {R"([{"kty":"RSA","kid":"b","n":"AQAB","e":"AQAB"}])", 0},                   // not an object
      {"", 0},
  };
  for (const Case& c : cases) {
    Jwks jwks;
    bool ok = jwks_parse(c.text, strlen(c.text), arena.get(), &jwks);
    // A well-formed set without one usable key counts as failure, and count must still be set to
    // 0.
    EXPECT_EQ(ok, c.count > 0) << c.text;
    EXPECT_EQ(jwks.count, c.count) << c.text;
  }
  Jwks jwks;
  const char* big = R"({"keys":[{"kty":"RSA","kid":"b\u00e9","n":"AQAB","e":"AQIDBAUGBwg"}]})";
  ASSERT_TRUE(jwks_parse(big, strlen(big), arena.get(), &jwks));
  EXPECT_EQ(str(jwks.keys[0].kid), "b\xC3\xA9");
  // The exponent bytes 01 to 08 are read with the most significant first; eight of them just fill
  // 64 bits.
  EXPECT_EQ(jwks.keys[0].exponent, 0x0102030405060708ull);
  EXPECT_EQ(jwks.keys[0].modulus_length, 3u);
}

TEST(CodecIdToken, JsonPieces) {
  codec_test_enter_lane();
  CodecTestArena arena;
  struct Case { const char* in; bool ok; const char* out; };
  // A surrogate pair joins into one character: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, four
  // UTF-8 bytes. Either half alone, or a high half followed by anything but an escaped low half,
  // is an error.
  const Case cases[] = {
      {R"(\u00e9)", true, "\xC3\xA9"},
      {R"(\ud83d\ude00)", true, "\xF0\x9F\x98\x80"},
      {R"(a\"\\\/\b\f\n\r\tz)", true, "a\"\\/\b\f\n\r\tz"},
      {R"(\u20AC)", true, "\xE2\x82\xAC"},
      {R"(\udc00)", false, ""},
      {R"(\ud83d)", false, ""},
      {R"(\ud83dx\ude00)", false, ""},
      {R"(\ud83d\u0041)", false, ""},
      {R"(\x)", false, ""},
      {R"(\u12)", false, ""},
      {R"(\u12G4)", false, ""},
      {"abc\\", false, ""},
  };
  for (const Case& c : cases) {
    String s;
    bool ok = json_unescape(c.in, (u32)strlen(c.in), arena.get(), &s);
    EXPECT_EQ(ok, c.ok) << c.in;
    if (ok) {
      EXPECT_EQ(str(s), c.out) << c.in;
      EXPECT_EQ(s.value[s.len], 0);
    }
  }

  // Member kinds and spans.
  const char* obj = R"({ "s" : "a\"b", "i":-123456789012345, "big":1234567890123456, "f":1.5e9, "a":[1,{"x":"]"}] , "o":{} })";
  JwtJsonReader r = {String{obj, (u32)strlen(obj)}, 0};
  // The opening brace has to be consumed first; jwt_json_next_member starts at a member.
  ASSERT_TRUE(jwt_json_match_char(&r, '{'));
  struct Want { const char* key; u32 kind; const char* span; };
  // Spans are raw input: strings lose their quotes but keep their escapes, and the "]" inside a
  // string must not close the array. Fifteen digits still count as an integer, sixteen do not.
  const Want want[] = {{"s", JWT_JSON_STRING, R"(a\"b)"}, {"i", JWT_JSON_INTEGER, "-123456789012345"},
                       {"big", JWT_JSON_OTHER, "1234567890123456"}, {"f", JWT_JSON_OTHER, "1.5e9"},
                       {"a", JWT_JSON_OTHER, R"([1,{"x":"]"}])"}, {"o", JWT_JSON_OTHER, "{}"}};
  JwtJsonMember m;
  bool error;
  for (size_t i = 0; i < array_count(want); i++) {
    ASSERT_TRUE(jwt_json_next_member(&r, i == 0, arena.get(), &m, &error)) << i;
    EXPECT_EQ(str(m.key), want[i].key);
    EXPECT_EQ(m.kind, want[i].kind) << want[i].key;
    EXPECT_EQ(std::string(obj + m.start, m.end - m.start), want[i].span);
  }
  // False with error unset means the object ended properly; the broken inputs below also end in
  // false, but with error set.
  EXPECT_FALSE(jwt_json_next_member(&r, false, arena.get(), &m, &error));
  EXPECT_FALSE(error);

  for (const char* broken : {R"({"a":1,})", R"({"a" 1})", R"({"a":})", R"({"a":"x)", "{\"a\":\"\x01\"}", R"({"a":1 "b":2})",
                             R"({a:1})", R"({"a":[1,2})"}) {
    JwtJsonReader b = {String{broken, (u32)strlen(broken)}, 0};
    ASSERT_TRUE(jwt_json_match_char(&b, '{'));
    bool first = true;
    while (jwt_json_next_member(&b, first, arena.get(), &m, &error)) first = false;
    EXPECT_TRUE(error) << broken;
  }

  // make_tokens.py writes its expected results as these numbers, so renumbering JwtResult means
  // changing the script too.
  EXPECT_STREQ(jwt_result_name(0), "ok");
  EXPECT_STREQ(jwt_result_name(1), "malformed");
  EXPECT_STREQ(jwt_result_name(2), "unknown key");
  EXPECT_STREQ(jwt_result_name(3), "bad signature");
  EXPECT_STREQ(jwt_result_name(4), "expired");
  EXPECT_STREQ(jwt_result_name(5), "issued in the future");
  EXPECT_STREQ(jwt_result_name(7), "?");
}

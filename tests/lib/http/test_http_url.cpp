/*
 * Tests looking up one parameter in a query string and turning a PKCE verifier into its challenge.
 * Each test owns an arena whose allocator it passes to the calls, and it reads the results before
 * that arena is destroyed.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/base/base_arena.h"
#include "lib/http/http_url.h"

struct UrlTestArena {
  Arena* arena = ARENA_CREATE(MB(4), 0);
  Allocator allocator;
  UrlTestArena() { arena_allocator(&allocator, arena); }
  ~UrlTestArena() { arena_destroy(arena); }
};

// A name that occurs twice, lacks its equals sign or has a broken percent escape counts as a
// failure, while "a=" succeeds with an empty value. Names match whole and by case.
TEST(HttpUrl, QueryGet) {
  UrlTestArena a;
  struct Case {
    const char* query;
    const char* name;
    bool ok;
    const char* value;
  } cases[] = {
      {"a=1&b=x%2By+z", "b", true, "x+y z"},
      {"a=1&b=x%2By+z", "a", true, "1"},
      {"a=1&b=x%2By+z", "c", false, ""},
      {"a=1&a=2", "a", false, ""},
      {"a=%4", "a", false, ""},
      {"a=%4g", "a", false, ""},
      {"a=%", "a", false, ""},
      {"a=%e2%9C%93", "a", true, "\xe2\x9c\x93"},
      {"a=", "a", true, ""},
      {"a", "a", false, ""},
      {"ab=1", "a", false, ""},
      {"A=1", "a", false, ""},
      {"code=abc&state=xyz&code_x=1", "code", true, "abc"},
      {"&&a=1&&", "a", true, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " / " + c.name);
    // Starts with a bogus pointer and length, so a failed lookup must clear both to pass.
    String out{(const char*)1, 7};
    EXPECT_EQ(http_query_get(c.query, c.name, &a.allocator, &out), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::string(out.value, out.len), c.value);
      EXPECT_EQ(out.value[out.len], 0);
    } else {
      EXPECT_EQ(out.value, nullptr);
      EXPECT_EQ(out.len, 0u);
    }
  }
}

TEST(HttpUrl, PkceChallenge) {
  UrlTestArena a;
  // RFC 7636, appendix B.
  const char* verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  char* challenge = net_sha256_base64url(verifier, strlen(verifier), &a.allocator);
  ASSERT_NE(challenge, nullptr);
  EXPECT_STREQ(challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(strlen(challenge), NET_SHA256_BASE64URL_LENGTH);
}

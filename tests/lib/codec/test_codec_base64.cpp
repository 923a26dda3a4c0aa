#include <gtest/gtest.h>

#include "codec_test_util.h"
#include "lib/codec/codec_base64.h"

static std::string b64_decode(const std::string& text, u64 capacity = 1024) {
  std::vector<u8> out(capacity + 1);
  u64 n = base64_decode(text.data(), text.size(), out.data(), capacity);
  return n ? std::string((const char*)out.data(), n) : std::string("<fail>");
}

static std::string b64url_decode(const std::string& text, u64 capacity = 1024) {
  std::vector<u8> out(capacity + 1);
  u64 n = base64url_decode(text.data(), text.size(), out.data(), capacity);
  return n ? std::string((const char*)out.data(), n) : std::string("<fail>");
}

static std::string b64url_encode(const std::vector<u8>& bytes) {
  std::string out(base64url_encoded_length(bytes.size()), '?');
  u64 n = base64url_encode(bytes.data(), bytes.size(), out.data());
  EXPECT_EQ(n, out.size());
  return out;
}

// Random inputs of 0 to 200 bytes: python's base64 and ours agree both ways.
TEST(CodecBase64, AgreesWithPython) {
  std::vector<std::string> lines = codec_test_lines(codec_test_python("reference.py", "base64 300"));
  ASSERT_EQ(lines.size(), 300u);
  for (const std::string& line : lines) {
    char hex[1024], std_text[1024], url[1024];
    ASSERT_EQ(sscanf(line.c_str(), "%1023s %1023s %1023s", hex, std_text, url), 3) << line;
    std::vector<u8> bytes = strcmp(hex, "-") ? codec_test_unhex(hex) : std::vector<u8>();
    std::string s = strcmp(std_text, "-") ? std_text : "", u = strcmp(url, "-") ? url : "";
    std::string expect((const char*)bytes.data(), bytes.size());
    EXPECT_EQ(b64url_encode(bytes), u);
    if (bytes.empty()) continue;  // an empty result reads as failure in both decoders
    EXPECT_EQ(b64_decode(s), expect) << s;
    EXPECT_EQ(b64url_decode(u), expect) << u;
    EXPECT_EQ(b64url_decode(u, u.size() * 3 / 4), expect) << "exact capacity";
  }
}

// Where base64_decode deliberately departs from python's strict decoder
// (base64.b64decode(text, validate=True)), and where it agrees.
TEST(CodecBase64, DeliberateDifferencesFromPython) {
  struct Case { const char* text; const char* ours; const char* python; };
  const Case cases[] = {
      {"TWFu", "Man", "Man"},
      {"TQ==", "M", "M"},
      {"TR==", "M", "M"},         // leftover bits dropped by both
      {"TQ", "M", "ERR"},         // padding not required
      {"TQ=", "M", "ERR"},
      {"TQ==TWFu", "M", "ERR"},   // nothing after the first "=" is read
      {"TWFu=", "Man", "Man"},
      {"TW Fu", "<fail>", "ERR"}, // white space fails in both
      {"TW\nFu", "<fail>", "ERR"},
      {"TW-u", "<fail>", "ERR"},  // the url alphabet is not standard base64
      {"T", "<fail>", "ERR"},     // 6 bits give no byte
  };
  std::string input;
  for (const Case& c : cases) input += codec_test_hex(c.text, strlen(c.text)) + "\n";
  std::vector<std::string> py = codec_test_lines(codec_test_python("reference.py", "b64strict", input));
  ASSERT_EQ(py.size(), array_count(cases));
  for (size_t i = 0; i < array_count(cases); i++) {
    const Case& c = cases[i];
    EXPECT_EQ(b64_decode(c.text), c.ours) << c.text;
    std::string p = py[i] == "ERR" ? "ERR" : py[i] == "-" ? "" : [&] {
      std::vector<u8> b = codec_test_unhex(py[i]);
      return std::string((const char*)b.data(), b.size());
    }();
    EXPECT_EQ(p, c.python) << c.text;
  }
}

TEST(CodecBase64, Edges) {
  EXPECT_EQ(b64_decode("TWFu", 3), "Man");
  EXPECT_EQ(b64_decode("TWFu", 2), "<fail>");  // output past capacity
  EXPECT_EQ(b64url_encode({1}).size(), 2u);
  EXPECT_EQ(b64url_encode({1, 2}).size(), 3u);
  EXPECT_EQ(b64url_encode({1, 2, 3}).size(), 4u);
  EXPECT_EQ(b64url_encode({0xFB, 0xFF}), "-_8");
  EXPECT_EQ(b64url_decode("-_8"), "\xFB\xFF");
  struct Case { const char* text; u64 capacity; };
  const Case failing[] = {
      {"", 16},       // empty
      {"T", 16},      // length 1 mod 4
      {"TQ==", 16},   // padding
      {"TR", 16},     // low 4 bits of the last character set
      {"TWF", 16},    // low 2 bits of the last character set
      {"TW+u", 16},   // standard alphabet
      {"TW u", 16},
      {"TWFu", 2},    // capacity below (length × 3) / 4
  };
  for (const Case& c : failing) EXPECT_EQ(b64url_decode(c.text, c.capacity), "<fail>") << c.text;
  EXPECT_EQ(b64url_decode("TWE"), "Ma");
  EXPECT_EQ(b64url_decode("TWA"), "M`");
}

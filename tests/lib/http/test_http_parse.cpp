/*
 * Checks the HTTP/1 head parsers and the chunked body decoder against literal texts, comparing the
 * result code and the fields left behind. Both parsers answer with the number of bytes read when
 * the head is complete, -1 when it is malformed and -2 when more bytes are needed. The decoder
 * uses -1 and -2 in the same way, and otherwise returns how many bytes follow the body. Most head
 * tests go through two wrappers that turn output pointers into strings, while the chunked case
 * tests feed one decoder state piece by piece.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/http/http_parse.h"

// A null pointer becomes the text "<null>", so a table can tell a field the parser did not reach
// from one that is present but empty, such as the message of "HTTP/1.1 200".
static std::string S(const char* p, u64 n) { return p ? std::string(p, n) : std::string("<null>"); }

// Method and path are copied, but the headers keep the pointers the parser stored, so a test that
// reads them keeps the parsed text alive.
struct RequestResult {
  int r;
  std::string method, path;
  int minor;
  u64 count;
  HttpHeader headers[8];
};

// The count goes in as the number of header slots and comes back as the number filled, so capacity
// must not exceed the 8 entries of the array. A nonzero last is the length an earlier call had
// already seen and turns on the completeness pre-check.
static RequestResult parse_request(const std::string& text, u64 capacity = 8, u64 last = 0) {
  RequestResult out{};
  // Not initialised, yet read below whatever the result is, so the parser has to set all four even
  // when it fails early.
  const char *m, *p;
  u64 ml, pl;
  out.count = capacity;
  out.r = http_parse_request_head(text.data(), text.size(), &m, &ml, &p, &pl, &out.minor, out.headers, &out.count, last);
  out.method = S(m, ml);
  out.path = S(p, pl);
  return out;
}

struct ResponseResult {
  int r;
  int minor, status;
  std::string message;
  u64 count;
  HttpHeader headers[8];
};

static ResponseResult parse_response(const std::string& text, u64 capacity = 8, u64 last = 0) {
  ResponseResult out{};
  const char* msg;
  u64 ml;
  out.count = capacity;
  out.r = http_parse_response_head(text.data(), text.size(), &out.minor, &out.status, &msg, &ml, out.headers, &out.count, last);
  out.message = S(msg, ml);
  return out;
}

// Rows also fix what is reported before a failure. For "GET / HTTP/1.1x" the minor version 1 is
// already stored when the x gives -1, while a tab in the path leaves a method but no path. An
// empty method is refused only after the path is stored. One empty line before the request is
// skipped, a second is an error, and a bare LF can end a line.
TEST(HttpParse, RequestLines) {
  struct Case {
    const char* text;
    int result;  // -3: the whole length
    const char* method;
    const char* path;
    int minor;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", -3, "GET", "/", 1},
      {"GET / HTTP/1.1\r\n", -2, "GET", "/", 1},
      {"\r\nGET / HTTP/1.0\n\n", -3, "GET", "/", 0},
      {"\r\n\r\nGET / HTTP/1.1\r\n\r\n", -1, "<null>", "<null>", -1},
      {"GET    /a?b=c     HTTP/1.1\r\n\r\n", -3, "GET", "/a?b=c", 1},
      {"GET /\t HTTP/1.1\r\n\r\n", -1, "GET", "<null>", -1},
      {"GET /\x7f HTTP/1.1\r\n\r\n", -1, "GET", "<null>", -1},
      {"GET /\xc3\xa9 HTTP/1.1\r\n\r\n", -3, "GET", "/\xc3\xa9", 1},
      {"GET / HTTP/2.0\r\n\r\n", -1, "GET", "/", -1},
      {"GET / HTTP/1.x\r\n\r\n", -1, "GET", "/", -1},
      {"GET / HTTP/1.1x\r\n\r\n", -1, "GET", "/", 1},
      {"GET / HTTP/1.1\rx\r\n", -1, "GET", "/", 1},
      {"GET / HTTP/1.1\r", -2, "GET", "/", 1},
      {" / HTTP/1.1\r\n\r\n", -1, "", "/", -1},
      {"G(T / HTTP/1.1\r\n\r\n", -1, "<null>", "<null>", -1},
      {"M-SEARCH|~x * HTTP/1.1\r\n\r\n", -3, "M-SEARCH|~x", "*", 1},
      {"GET", -2, "<null>", "<null>", -1},
      {"", -2, "<null>", "<null>", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string t(c.text);
    RequestResult r = parse_request(t);
    // The first row is 18 bytes long, so its -3 becomes an expected result of 18.
    EXPECT_EQ(r.r, c.result == -3 ? (int)t.size() : c.result);
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.minor, c.minor);
  }
}

// The status is stored once its three digits are read: "200OK" fails with status 200 and no
// message, while "20" is merely incomplete and leaves 0. A message keeps trailing spaces, as in
// "Not Found ", and may hold bytes above 0x7f but not the control byte 0x01.
TEST(HttpParse, ResponseLines) {
  struct Case {
    const char* text;
    int result;  // -3: the whole length
    int status;
    const char* message;
  } cases[] = {
      {"HTTP/1.1 200\r\n\r\n", -3, 200, ""},
      {"HTTP/1.1 200 OK\r\n\r\n", -3, 200, "OK"},
      {"HTTP/1.0   404    Not Found \n\n", -3, 404, "Not Found "},
      {"HTTP/1.1 200OK\r\n\r\n", -1, 200, "<null>"},
      {"HTTP/1.1 20", -2, 0, "<null>"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", -1, 0, "<null>"},
      {"HTTP/1.1", -2, 0, "<null>"},
      {"HTTP/1.1\t200 OK\r\n\r\n", -1, 0, "<null>"},
      {"HTTP/2.0 200 OK\r\n\r\n", -1, 0, "<null>"},
      {"HTTP/1.1 200 O\x01K\r\n\r\n", -1, 200, "<null>"},
      {"HTTP/1.1 200 \xe2\x9c\x93\r\n\r\n", -3, 200, "\xe2\x9c\x93"},
      {"HTTP/1.1 200 OK\r\n", -2, 200, "OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string t(c.text);
    ResponseResult r = parse_response(t);
    EXPECT_EQ(r.r, c.result == -3 ? (int)t.size() : c.result);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.message, c.message);
  }
}

// Each row is placed between a valid request line and the closing empty line. Blanks around a
// value are trimmed, a blank before the colon is an error, and so is one that starts the first
// header, since there is nothing to continue. Four headers fill a capacity of 4 exactly; the fifth
// gives -1.
TEST(HttpParse, HeaderLines) {
  struct Case {
    const char* lines;
    int result;  // -3: success
    u64 capacity;
    u64 count;
    const char* name0;
    const char* value0;
  } cases[] = {
      {"Host:x\r\n", -3, 8, 1, "Host", "x"},
      {"Host: \t x y \t \r\n", -3, 8, 1, "Host", "x y"},
      {"Host :x\r\n", -1, 8, 0, "", ""},
      {":x\r\n", -1, 8, 0, "", ""},
      {"A: \x80\xff\r\n", -3, 8, 1, "A", "\x80\xff"},
      {"A: x\x7fy\r\n", -1, 8, 0, "", ""},
      {" A: x\r\n", -1, 8, 0, "", ""},
      {"A:\r\n", -3, 8, 1, "A", ""},
      {"A:1\nB:2\nC:3\nD:4\n", -3, 4, 4, "A", "1"},
      {"A:1\nB:2\nC:3\nD:4\nE:5\n", -1, 4, 4, "A", "1"},
      {"Verylongheadername-more-than-sixteen|~: a value that is longer than sixteen bytes\r\n", -3, 8, 1,
       "Verylongheadername-more-than-sixteen|~", "a value that is longer than sixteen bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    std::string t = std::string("GET / HTTP/1.1\r\n") + c.lines + "\r\n";
    RequestResult r = parse_request(t, c.capacity);
    EXPECT_EQ(r.r, c.result == -3 ? (int)t.size() : c.result);
    // Rows that fail are compared by result alone, so their count, name and value columns have no
    // effect.
    if (c.result == -3) {
      EXPECT_EQ(r.count, c.count);
      EXPECT_EQ(S(r.headers[0].name, r.headers[0].name_length), c.name0);
      EXPECT_EQ(S(r.headers[0].value, r.headers[0].value_length), c.value0);
    }
  }
  // A NUL inside a value.
  std::string nul = std::string("GET / HTTP/1.1\r\nA: x") + '\0' + "y\r\n\r\n";
  EXPECT_EQ(parse_request(nul).r, -1);
}

// A folded line is not joined to the header before it. It takes a header slot of its own, with a
// null name and its leading blanks kept, which is why two headers and one fold count as 3.
TEST(HttpParse, ContinuationLine) {
  std::string t = "HTTP/1.1 200 OK\r\nX-Long: one\r\n \t two\r\nNext: 3\r\n\r\n";
  ResponseResult r = parse_response(t);
  ASSERT_EQ(r.r, (int)t.size());
  // An ASSERT rather than an EXPECT, because the lines below read entries 1 and 2.
  ASSERT_EQ(r.count, 3u);
  EXPECT_EQ(r.headers[1].name, nullptr);
  EXPECT_EQ(r.headers[1].name_length, 0u);
  EXPECT_EQ(S(r.headers[1].value, r.headers[1].value_length), " \t two");
  EXPECT_EQ(S(r.headers[2].name, r.headers[2].name_length), "Next");
}

// Every prefix of a complete head is incomplete, with and without the pre-check; the scans must
// not read past the given length (the prefix is copied to an exact allocation).
TEST(HttpParse, EveryPrefixIsIncomplete) {
  std::string req =
      "POST /upload/some/long/path/with/segments?query=1 HTTP/1.1\r\nHost: example.test:8080\r\n"
      "Content-Type: application/octet-stream\r\nX-Pipes|Tilde~: value\twith\ttabs  \r\n\r\n";
  std::string resp =
      "HTTP/1.1 301 Moved Permanently Somewhere Else\r\nLocation: https://example.test/a/b/c\r\n"
      "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n";
  // The bound is inclusive, so the last round parses the whole head and must return its length;
  // each earlier round must return -2.
  for (size_t n = 0; n <= req.size(); n++) {
    std::vector<char> exact(req.begin(), req.begin() + n);
    RequestResult r;
    const char *m, *p;
    u64 ml, pl;
    // The parser overwrites the count, so the capacity is set again before each call.
    r.count = 8;
    int res = http_parse_request_head(exact.data(), n, &m, &ml, &p, &pl, &r.minor, r.headers, &r.count, 0);
    ASSERT_EQ(res, n == req.size() ? (int)n : -2) << n;
    r.count = 8;
    // Acts as if one byte had arrived since the previous call. For n of 0 or 1 the value is 1,
    // because 0 would switch the pre-check off.
    res = http_parse_request_head(exact.data(), n, &m, &ml, &p, &pl, &r.minor, r.headers, &r.count, n > 1 ? n - 1 : 1);
    ASSERT_EQ(res, n == req.size() ? (int)n : -2) << n;
  }
  for (size_t n = 0; n <= resp.size(); n++) {
    std::vector<char> exact(resp.begin(), resp.begin() + n);
    ResponseResult r;
    const char* msg;
    u64 ml;
    r.count = 8;
    int res = http_parse_response_head(exact.data(), n, &r.minor, &r.status, &msg, &ml, r.headers, &r.count, 0);
    ASSERT_EQ(res, n == resp.size() ? (int)n : -2) << n;
  }
  ResponseResult r = parse_response(resp);
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.message, "Moved Permanently Somewhere Else");
  ASSERT_EQ(r.count, 3u);
  EXPECT_EQ(S(r.headers[0].value, r.headers[0].value_length), "https://example.test/a/b/c");
}

// A bad byte at each position of a long value or name is found by the 16-byte scans.
TEST(HttpParse, BadByteAtEveryPosition) {
  // Both lengths span several 16-byte blocks plus a tail (70 is 4 blocks and 6 bytes, 40 is 2
  // blocks and 8), so the bad byte lands in each lane of a block and in the leftover bytes.
  std::string value(70, 'v');
  std::string name(40, 'n');
  for (size_t i = 0; i < value.size(); i++) {
    std::string v = value;
    v[i] = '\x1f';
    EXPECT_EQ(parse_request("GET / HTTP/1.1\r\nName: " + v + "\r\n\r\n").r, -1) << i;
  }
  for (size_t i = 0; i < name.size(); i++) {
    std::string n = name;
    n[i] = '@';
    EXPECT_EQ(parse_request("GET / HTTP/1.1\r\n" + n + ": v\r\n\r\n").r, -1) << i;
  }
  // Starts at 1 to keep the leading slash. A tab is the bad byte here because a path refuses it,
  // although a header value may contain one.
  for (size_t i = 1; i < value.size(); i++) {
    std::string p = "/" + value;
    p[i] = '\t';
    EXPECT_EQ(parse_request("GET " + p + " HTTP/1.1\r\n\r\n").r, -1) << i;
  }
}

TEST(HttpParse, CompletenessPreCheck) {
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
  // Without the empty line, the pre-check answers -2 without parsing (even garbage).
  EXPECT_EQ(parse_request("garbage garbage", 8, 3).r, -2);
  EXPECT_EQ(parse_request(head, 8, 10).r, -2);
  std::string full = head + "\r\n";
  // The head is 25 bytes, so the pre-check resumes at byte 22, the x, and sees the line end
  // together with the new empty line.
  EXPECT_EQ(parse_request(full, 8, head.size()).r, (int)full.size());
  // A CR followed by another byte is malformed in the pre-check.
  EXPECT_EQ(parse_request("GET / HTTP/1.1\rX\n\n", 8, 1).r, -1);
  // The pre-check starts 3 bytes before the old end: an empty line split across calls is found.
  std::string lf = "GET / HTTP/1.1\n\n";
  // Of 16 bytes, 15 were seen before. Resuming at 12 covers the LF at 14 as well as the new one at
  // 15; resuming at 15 would see only a single LF.
  EXPECT_EQ(parse_request(lf, 8, lf.size() - 1).r, (int)lf.size());
}

// ---------------------------------------------------------------------------------------------
// Chunked

// Feeds the body in pieces of `step` bytes (appending each piece after the decoded data, as a
// receive loop would) and returns the decoded bytes, the final result and the bytes after it.
static i64 decode_in_steps(const std::string& body, size_t step, std::string* data, std::string* rest,
                           bool trailer = false) {
  // Zeroed once and kept for the whole body, since a size line or chunk can be cut anywhere
  // between two pieces.
  HttpChunkedDecoder d{};
  d.consume_trailer = trailer ? 1 : 0;
  std::vector<char> buf;
  data->clear();
  for (size_t at = 0; at < body.size();) {
    size_t n = std::min(step, body.size() - at);
    std::vector<char> piece(body.begin() + at, body.begin() + at + n);
    at += n;
    // On entry size is the number of raw bytes; on return it is the number of decoded bytes, which
    // the decoder has moved to the front of the same buffer.
    u64 size = n;
    i64 r = http_chunked_decode(&d, piece.data(), &size);
    // Done before the result is looked at, so data decoded ahead of an error is kept: "4, wiki, X"
    // yields "wiki" along with -1.
    data->append(piece.data(), size);
    if (r != -2) {
      // The r bytes after the decoded data are not part of the body. Together with the pieces not
      // yet fed they form the rest; after an error rest is left untouched.
      if (r >= 0) {
        *rest = std::string(piece.data() + size, (size_t)r) + body.substr(at);
      }
      return r;
    }
  }
  return -2;
}

// Sizes are hexadecimal in either case, so A and a both mean 10, and may have up to 16 digits: a
// 17th is refused even when the extra ones are zeros. Decoding stops after the last size line, so
// the final CR LF of the second row is left over and gives 2.
TEST(HttpParse, ChunkedCases) {
  struct Case {
    const char* body;
    i64 result;
    const char* data;
  } cases[] = {
      {"4\r\nwiki\r\n0\r\n", 0, "wiki"},
      {"4\r\nwiki\r\n5\r\npedia\r\n0\r\n\r\n", 2, "wikipedia"},
      {"4\nwiki\r\n0\r\n", -1, ""},
      {"00000000000000004\r\nwiki\r\n0\r\n", -1, ""},
      {"0000000000000004\r\nwiki\r\n0\r\n", 0, "wiki"},
      {"4;name=value\r\nwiki\r\n0\r\n", 0, "wiki"},
      {"4 \r\nwiki\r\n0\r\n", 0, "wiki"},
      {"A\r\n0123456789\r\n0\r\n", 0, "0123456789"},
      {"a\r\n0123456789\r\n0\r\n", 0, "0123456789"},
      {"x\r\n", -1, ""},
      {"4x\r\n", -1, ""},
      {"4\r\nwikiX\r\n", -1, "wiki"},
      {"4\r\nwiki\rX", -1, "wiki"},
      {"4\r\nwi", -2, "wi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string data, rest;
    EXPECT_EQ(decode_in_steps(c.body, 1 << 20, &data, &rest), c.result);
    EXPECT_EQ(data, c.data);
  }
}

// The third chunk's data is CR LF CR, which shows that data is taken by its length and not
// searched for line ends. Size 1a is 26, the length of the alphabet.
TEST(HttpParse, ChunkedSplitAtEveryByteAndTrailers) {
  std::string body = "5\r\nhello\r\n1a;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n3\r\n\r\n\r\r\n0\r\nX-Trailer: 1\r\n\r\nNEXT";
  std::string whole, whole_rest;
  ASSERT_EQ(decode_in_steps(body, 1 << 20, &whole, &whole_rest, true), 4);
  EXPECT_EQ(whole, "helloabcdefghijklmnopqrstuvwxyz\r\n\r");
  EXPECT_EQ(whole_rest, "NEXT");
  // The return value is not compared here, because the bytes left in the last piece depend on the
  // step; with a step of 1 it is 0, and rest comes wholly from the unfed part.
  for (size_t step = 1; step < body.size(); step++) {
    std::string data, rest;
    decode_in_steps(body, step, &data, &rest, true);
    ASSERT_EQ(data, whole) << step;
    ASSERT_EQ(rest, "NEXT") << step;
  }
  // Without consume_trailer the body ends right after the last size line.
  std::string data, rest;
  EXPECT_GT(decode_in_steps(body, 1 << 20, &data, &rest, false), 0);
  EXPECT_EQ(rest, "X-Trailer: 1\r\n\r\nNEXT");
}

TEST(HttpParse, ChunkedOverheadRefused) {
  // Framing only: one-byte chunks with long extensions.
  HttpChunkedDecoder d{};
  // One data byte costs 206 bytes of framing, 207 in all.
  std::string piece = "1;" + std::string(200, 'e') + "\r\nx\r\n";
  i64 r = -2;
  u64 offered = 0;
  // The second condition ends the loop if the decoder never refuses.
  while (r == -2 && offered < 10'000'000) {
    std::vector<char> buf(piece.begin(), piece.end());
    u64 size = buf.size();
    r = http_chunked_decode(&d, buf.data(), &size);
    offered += piece.size();
  }
  EXPECT_EQ(r, -1);
  EXPECT_GE(d.total_overhead, HTTP_CHUNKED_OVERHEAD_LIMIT);
  EXPECT_LT(offered, 120'000u);
  // Mostly data: never refused.
  HttpChunkedDecoder ok{};
  // Hexadecimal 400 is 1024, so each piece carries only 7 bytes of framing. No zero-size chunk is
  // sent, hence -2 each time.
  std::string data_piece = "400\r\n" + std::string(1024, 'd') + "\r\n";
  for (int i = 0; i < 500; i++) {
    std::vector<char> buf(data_piece.begin(), data_piece.end());
    u64 size = buf.size();
    ASSERT_EQ(http_chunked_decode(&ok, buf.data(), &size), -2);
    ASSERT_EQ(size, 1024u);
  }
}

/*
 * Checks the WebSocket support at two levels. The codec tests call the Base64, accept-key, frame
 * and UTF-8 functions on fixed inputs with no network. The remaining tests connect to a helper
 * server process that ws_servers starts once and shares through g_ws; connect builds the URL,
 * wait_state follows the connection's state and next_message polls for data. The URL path picks
 * the server's behaviour, and frame_hex writes whole frames into that path so that a test decides
 * which bytes come back.
 */
#include <string.h>

#include <string>
#include <vector>

#include "http_test_util.h"
#include "lib/codec/codec_base64.h"
#include "os/http/os_http_internal.h"

// ---------------------------------------------------------------------------------------------
// Codec

TEST(OsWebSocket, Base64AndAcceptKey) {
  char out[64];
  u8 sixteen[16] = {0}, twenty[20] = {0};
  // The returned length leaves out the terminator. 16 bytes make six groups of three, the last
  // holding one byte, so 6 * 4 = 24 characters ending in "=="; 20 bytes make seven groups, the
  // last holding two, so 28 characters with a single "=".
  EXPECT_EQ(base64_encode(sixteen, 16, out), 24u);
  EXPECT_STREQ(out + 22, "==");
  EXPECT_EQ(base64_encode(twenty, 20, out), 28u);
  EXPECT_EQ(out[27], '=');
  EXPECT_EQ(base64_encode("foobar", 6, out), 8u);
  EXPECT_STREQ(out, "Zm9vYmFy");
  base64_encode("fo", 2, out);
  EXPECT_STREQ(out, "Zm8=");
  // RFC 6455, section 1.3.
  char accept[32];
  EXPECT_EQ(ws_accept_key("dGhlIHNhbXBsZSBub25jZQ==", 24, accept), 28u);
  EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(OsWebSocket, FrameBuildAndParse) {
  const u8 key[4] = {0x37, 0xfa, 0x21, 0x3d};
  // The sizes sit on both sides of each change of length form: 125 is the last that fits the
  // second byte, 126 and 65535 bound the 16-bit form, and 65536 is the first to need 64 bits.
  for (u64 n : {0ull, 1ull, 125ull, 126ull, 65535ull, 65536ull, 70000ull}) {
    for (bool masked : {false, true}) {
      SCOPED_TRACE(n);
      std::vector<u8> payload(n);
      for (u64 i = 0; i < n; i++) payload[i] = (u8)(i * 13);
      std::vector<u8> frame(n + WS_MAX_HEADER);
      u32 length = ws_frame_build(frame.data(), 1, WS_OP_BINARY, masked ? key : nullptr, payload.data(), n);
      // Two fixed bytes, plus 2 or 8 for an extended length, plus 4 for the key: 126 masked bytes
      // give 4 + 4 = 8, and 70000 masked bytes give 10 + 4 = 14.
      u32 header = (n <= 125 ? 2 : n <= 65535 ? 4 : 10) + (masked ? 4 : 0);
      EXPECT_EQ(length, header + n);
      EXPECT_EQ(frame[1] & 0x7F, n <= 125 ? n : n <= 65535 ? 126u : 127u);
      // Every shorter prefix is incomplete.
      WsFrame f;
      for (u32 cut : {0u, 1u, header - 1, length - 1}) {
        if (cut < length) {
          // The parser's result has three meanings: 0 asks for more bytes, a negative value
          // rejects the frame, and a positive value is the number of bytes the frame occupies.
          EXPECT_EQ(ws_frame_parse(frame.data(), cut, &f), 0) << cut;
        }
      }
      EXPECT_EQ(ws_frame_parse(frame.data(), length, &f), (i64)length);
      EXPECT_EQ(f.fin, 1u);
      EXPECT_EQ(f.opcode, WS_OP_BINARY);
      EXPECT_EQ(f.masked, masked ? 1u : 0u);
      EXPECT_EQ(f.length, n);
      // This also holds for masked frames, so the payload must be unmasked by the time the parser
      // returns. The test on n keeps memcmp away from the pointer of an empty vector, which may be
      // null.
      EXPECT_EQ(0, n ? memcmp(f.payload, payload.data(), n) : 0);
    }
  }
  // Malformed headers.
  struct Bad {
    std::vector<u8> bytes;
    const char* why;
  } bad[] = {
      {{0x82, 126, 0x00, 100}, "126 form for 100"},
      {{0x82, 127, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, "127 form for 65535"},
      {{0x82, 127, 0x80, 0, 0, 0, 0, 1, 0, 0}, "top bit"},
      {{0x89, 126, 0x00, 126}, "ping with the 126 form"},
      {{0x09, 0x00}, "ping without fin"},
      {{0xC2, 0x00}, "reserved bit"},
  };
  for (const Bad& b : bad) {
    WsFrame f;
    std::vector<u8> copy = b.bytes;
    // The first four entries announce payload bytes that are not there. A negative result instead
    // of 0 shows that a bad header is refused without waiting for them.
    EXPECT_LT(ws_frame_parse(copy.data(), copy.size(), &f), 0) << b.why;
  }
  // A ping of 125 bytes is fine.
  std::vector<u8> ping(125 + WS_MAX_HEADER);
  // The temporary string lives until the end of this full expression, so its data stays valid
  // during the call.
  u32 len = ws_frame_build(ping.data(), 1, WS_OP_PING, nullptr, std::string(125, 'p').data(), 125);
  WsFrame f;
  EXPECT_EQ(ws_frame_parse(ping.data(), len, &f), (i64)len);
}

TEST(OsWebSocket, Utf8Validation) {
  // The refused texts cover overlong forms (c0 af and e0 80 af would both encode "/"), a surrogate
  // (ed a0 80), a value above U+10FFFF (f4 90 80 80), sequences cut short, a lone continuation
  // byte and a byte that UTF-8 does not use.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"plain", true},           {"\xc3\xa9", true},        {"\xe2\x82\xac", true}, {"\xf0\x9f\x98\x80", true},
      {"\xc0\xaf", false},       {"\xe0\x80\xaf", false},   {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false},
      {"\xc3", false},           {"\x80", false},           {"\xff", false},         {"a\xe2\x82", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ws_utf8_valid((const u8*)c.text, strlen(c.text)), c.ok) << c.text;
}

// ---------------------------------------------------------------------------------------------
// Against servers

struct WsServers {
  FILE* pipe = nullptr;
  int ws = 0, raw = 0, tls = 0;
  bool started = false;
};
static WsServers g_ws;

static WsServers& ws_servers() {
  if (!g_ws.started) {
    // Set before the attempt, so a failed start is not repeated by later tests; the ports then
    // stay 0 and every call reports it below.
    g_ws.started = true;
    std::string line = http_test_start_server("ws_server.py", &g_ws.pipe);
    sscanf(line.c_str(), "PORTS %d %d %d", &g_ws.ws, &g_ws.raw, &g_ws.tls);
  }
  // EXPECT, because the ASSERT macros return without a value and cannot be used in a function that
  // returns a reference.
  EXPECT_NE(g_ws.ws, 0) << "WebSocket server did not start";
  return g_ws;
}

static WebSocket* connect(const std::string& path, int port = 0, u64 max_message = 0, bool tls = false,
                          bool insecure = false) {
  if (!port) port = ws_servers().ws;
  std::string u = std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port) + path;
  WebSocketDesc d{};
  // d.url points into u, so u has to stay alive until os_ws_connect returns.
  d.url = u.c_str();
  d.subprotocol = "qx1";
  d.max_message_size = max_message;
  d.insecure = insecure ? 1 : 0;
  return os_ws_connect(&d);
}

static u32 wait_state(WebSocket* ws, u32 from, u64 deadline_ms = 10000) {
  return http_test_wait([&] { return os_ws_state(ws); }, from, deadline_ms);
}

// Waits for the next message (up to 10 s).
static bool next_message(WebSocket* ws, std::string* out, u32* kind = nullptr) {
  HttpTestArena a;
  for (int i = 0; i < 20000; i++) {
    WsMessage m;
    // Receiving comes before the state check, so a message already queued is delivered even if the
    // connection has failed since. A closed state does not end the loop: with nothing left to
    // read, the call runs its full 10 s.
    if (os_ws_recv(ws, &m, &a.allocator)) {
      // Copied out here because the arena behind the message ends with this function.
      out->assign((const char*)m.data, m.length);
      if (kind) *kind = m.kind;
      return true;
    }
    if (os_ws_state(ws) == WS_STATE_FAILED) return false;
    usleep(500);
  }
  return false;
}

TEST(OsWebSocket, EchoSizesAndSubprotocol) {
  WebSocket* ws = connect("/echo");
  ASSERT_NE(ws, nullptr);
  ASSERT_EQ(wait_state(ws, WS_STATE_CONNECTING), WS_STATE_OPEN);
  std::string m;
  // The server speaks first. This greeting has to be consumed before the loop, or each echo would
  // be compared with the message before it.
  ASSERT_TRUE(next_message(ws, &m));
  EXPECT_EQ(m, "proto:qx1");
  for (u32 n : {0u, 125u, 126u, 65535u, 65536u, 300000u}) {
    SCOPED_TRACE(n);
    std::string text(n, 'a');
    for (u32 i = 0; i < n; i++) text[i] = (char)('a' + i % 26);
    ASSERT_TRUE(os_ws_send_text(ws, text.data(), n));
    u32 kind = 0;
    ASSERT_TRUE(next_message(ws, &m, &kind));
    EXPECT_EQ(kind, WS_KIND_TEXT);
    // Comparing inside EXPECT_TRUE keeps a failure from printing up to 300000 characters; only the
    // size is shown.
    EXPECT_TRUE(m == text) << m.size();
    std::string bin(n, '\0');
    // 7 is odd, so the larger sizes run through all 256 byte values, including ones that would be
    // invalid in a text message.
    for (u32 i = 0; i < n; i++) bin[i] = (char)(i * 7);
    ASSERT_TRUE(os_ws_send_binary(ws, bin.data(), n));
    ASSERT_TRUE(next_message(ws, &m, &kind));
    EXPECT_EQ(kind, WS_KIND_BINARY);
    EXPECT_TRUE(m == bin);
  }
  for (int i = 0; i < 200 && os_ws_send_pending(ws); i++) usleep(1000);
  EXPECT_EQ(os_ws_send_pending(ws), 0u);
  os_ws_close(ws);
}

TEST(OsWebSocket, FragmentsPingAndClose) {
  WebSocket* ws = connect("/fragmented");
  ASSERT_EQ(wait_state(ws, WS_STATE_CONNECTING), WS_STATE_OPEN);
  std::string m;
  u32 kind = 0;
  ASSERT_TRUE(next_message(ws, &m, &kind));
  EXPECT_EQ(m, "abcdef");
  EXPECT_EQ(kind, WS_KIND_TEXT);
  ASSERT_TRUE(next_message(ws, &m, &kind));
  EXPECT_EQ(m, std::string("\x01\x02\x03"));
  EXPECT_EQ(kind, WS_KIND_BINARY);
  os_ws_close(ws);

  ws = connect("/ping");
  ASSERT_EQ(wait_state(ws, WS_STATE_CONNECTING), WS_STATE_OPEN);
  // The test sends no pong itself, so this message depends on the client answering the ping on its
  // own.
  ASSERT_TRUE(next_message(ws, &m));
  EXPECT_EQ(m, "pong received");
  os_ws_close(ws);

  // The server closes with a code: closed (3), earlier messages still readable.
  for (int code : {1000, 1001, 4001}) {
    ws = connect("/close/" + std::to_string(code));
    ASSERT_NE(ws, nullptr);
    u32 st = wait_state(ws, WS_STATE_CONNECTING);
    // The connection can pass through open and closed between two polls, so the second wait is
    // made only if open was actually seen.
    if (st == WS_STATE_OPEN) st = wait_state(ws, WS_STATE_OPEN);
    EXPECT_EQ(st, WS_STATE_CLOSED) << code;
    ASSERT_TRUE(next_message(ws, &m));
    EXPECT_EQ(m, "before");
    os_ws_close(ws);
  }
  // The client's close: a close frame without a status code (1005 on the server's side).
  ws = connect("/record-close");
  // Waiting for a message first proves the connection is open, so the close below ends an
  // established connection and not a handshake.
  ASSERT_TRUE(next_message(ws, &m));
  os_ws_close(ws);
  // Ask until the server has recorded the close ("None" before; 10 s guard against a hang).
  for (int attempt = 0; attempt < 100; attempt++) {
    ws = connect("/last-close");
    ASSERT_TRUE(next_message(ws, &m));
    os_ws_close(ws);
    if (m != "None") break;
    usleep(100000);
  }
  EXPECT_EQ(m, "1005");
}

static u32 raw_outcome(const std::string& path, u64 max_message = 0) {
  WebSocket* ws = connect(path, ws_servers().raw, max_message);
  // 99 marks a refused connect, apart from the states the callers expect. If a wait times out, the
  // unchanged state is returned and fails the caller's comparison.
  if (!ws) return 99;
  u32 st = wait_state(ws, WS_STATE_CONNECTING);
  if (st == WS_STATE_OPEN) st = wait_state(ws, WS_STATE_OPEN);
  os_ws_close(ws);
  return st;
}

static std::string frame_hex(u8 first, const std::string& payload, bool masked = false) {
  std::vector<u8> f(payload.size() + WS_MAX_HEADER);
  const u8 key[4] = {1, 2, 3, 4};
  u32 n = ws_frame_build(f.data(), first >> 7, first & 0x0F, masked ? key : nullptr, payload.data(), payload.size());
  // The builder receives only the fin bit and the opcode, so the first byte is put back whole to
  // keep any reserved bits. For 0x80 the split gives fin 1 and opcode 0, the last piece of a split
  // message; 0x01 is a text message's first piece, without fin.
  f[0] = first;
  static const char* d = "0123456789abcdef";
  std::string s;
  for (u32 i = 0; i < n; i++) {
    s += d[f[i] >> 4];
    s += d[f[i] & 15];
  }
  return s;
}

TEST(OsWebSocket, HandshakeAndFrameRefusals) {
  EXPECT_EQ(raw_outcome("/wrong-accept"), WS_STATE_FAILED);
  EXPECT_EQ(raw_outcome("/no-accept"), WS_STATE_FAILED);
  EXPECT_EQ(raw_outcome("/status-200"), WS_STATE_FAILED);
  EXPECT_EQ(raw_outcome("/drop-while-connecting"), WS_STATE_FAILED);
  // The accept header in any case with tabs and spaces; then the server ends the connection: 3.
  EXPECT_EQ(raw_outcome("/frames/"), WS_STATE_CLOSED);
  // Masked server frames are accepted; a text message split in three arrives whole.
  WebSocket* ws = connect("/frames/" + frame_hex(0x01, "ab", true) + frame_hex(0x00, "cd") + frame_hex(0x80, "ef"),
                          ws_servers().raw);
  std::string m;
  ASSERT_TRUE(next_message(ws, &m));
  EXPECT_EQ(m, "abcdef");
  os_ws_close(ws);
  EXPECT_EQ(raw_outcome("/frames/" + frame_hex(0x80, "orphan")), WS_STATE_FAILED);   // continuation first
  EXPECT_EQ(raw_outcome("/frames/" + frame_hex(0x81, "\xc0\xaf")), WS_STATE_FAILED);  // invalid UTF-8
  EXPECT_EQ(raw_outcome("/frames/" + frame_hex(0x82, "\xc0\xaf")), WS_STATE_CLOSED);  // binary is not checked
  EXPECT_EQ(raw_outcome("/frames/c200"), WS_STATE_FAILED);                             // reserved bit
  // A frame announcing more than the limit fails before its payload arrives.
  EXPECT_EQ(raw_outcome("/frames/827f0000000100000000", 1 << 20), WS_STATE_FAILED);
  // The handshake succeeds and the message over the limit then fails the connection (both may
  // be taken from one read, so the open state need not be seen in between).
  WebSocket* big = connect("/big", 0, 1 << 20);
  ASSERT_NE(big, nullptr);
  u32 st = wait_state(big, WS_STATE_CONNECTING);
  if (st == WS_STATE_OPEN) st = wait_state(big, WS_STATE_OPEN);
  EXPECT_EQ(st, WS_STATE_FAILED);
  // Separates a failure after the handshake from one during it, which the final state alone cannot
  // do. It has to be read before the handle is closed.
  EXPECT_EQ(__atomic_load_n(&big->handshake_done, __ATOMIC_ACQUIRE), 1u);
  os_ws_close(big);
  // Forbidden header bytes.
  std::string u = "ws://127.0.0.1:" + std::to_string(ws_servers().ws) + "/echo";
  WebSocketDesc d{};
  d.url = u.c_str();
  // The line break in the value would otherwise start a second header line in the request.
  WsHeaderPair bad[] = {{"X-A", "1\r\nX-B: 2"}};
  d.headers = bad;
  d.header_count = 1;
  EXPECT_EQ(os_ws_connect(&d), nullptr);
  // Dropping the headers leaves the subprotocol as the only reason for the next refusal.
  d.header_count = 0;
  d.subprotocol = "qx1\r\nX: y";
  EXPECT_EQ(os_ws_connect(&d), nullptr);
  EXPECT_EQ(os_ws_state(nullptr), WS_STATE_FAILED);
}

TEST(OsWebSocket, TlsAndInsecureOnlyFromCode) {
  // An untrusted certificate fails; skipping the check is a field of the description only.
  WebSocket* ws = connect("/echo", ws_servers().tls, 0, true, false);
  // The certificate is judged during the handshake, so connect still returns a handle and the
  // failure appears later as a state.
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(wait_state(ws, WS_STATE_CONNECTING), WS_STATE_FAILED);
  os_ws_close(ws);
  ws = connect("/echo", ws_servers().tls, 0, true, true);
  ASSERT_EQ(wait_state(ws, WS_STATE_CONNECTING), WS_STATE_OPEN);
  std::string m;
  ASSERT_TRUE(next_message(ws, &m));
  EXPECT_EQ(m, "proto:qx1");
  // Large enough for the 64-bit length form and for several TLS records: at 16384 bytes each,
  // 70000 bytes need at least five, so the message has to be put together from multiple records.
  std::string text(70000, 'z');
  ASSERT_TRUE(os_ws_send_text(ws, text.data(), (u32)text.size()));
  ASSERT_TRUE(next_message(ws, &m));
  EXPECT_TRUE(m == text);
  os_ws_close(ws);
}

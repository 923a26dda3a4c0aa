// The server's WebSocket carrier over loopback TCP, driven by a raw socket peer that writes its
// own requests and masked frames: the upgrade and its refusals, frames, pings, close frames and
// session records both ways.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "endpoint_test_util.h"
#include "lib/net/endpoint/net_websocket.h"
#include "lib/wire/wire.h"
#include "os/http/os_websocket.h"
#include "os/net/os_tcp_listener.h"

using namespace eptest;

namespace {

// The accept value that UpgradeRefusalsAndAcceptance expects is derived from this key, so the two
// change together. The key is 24 base64 characters for 16 bytes; one refusal case sends it without
// its first character.
const char kKey[] = "dGhlIHNhbXBsZSBub25jZQ==";  // RFC 6455's sample key

// Builds an upgrade request. An empty version, protocol or key leaves that header out altogether,
// which is how the refusal cases drop one. The extra text goes in just before the blank line, so
// it must bring its own CRLF.
std::string request(const std::string& first = "GET /qx HTTP/1.1", const std::string& extra = "",
                    const std::string& version = "13", const std::string& protocol = "qx1",
                    const std::string& key = kKey) {
  std::string r = first + "\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  if (!version.empty()) r += "Sec-WebSocket-Version: " + version + "\r\n";
  if (!protocol.empty()) r += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
  if (!key.empty()) r += "Sec-WebSocket-Key: " + key + "\r\n";
  return r + extra + "\r\n";
}

// Builds one client frame, masked with a fixed key unless told otherwise. Room is reserved for the
// longest header, 2 bytes plus an 8-byte length plus a 4-byte mask, which is 14, and the string is
// then cut to the length that was built. A fin of 0 begins or continues a fragmented message, and
// opcode 0 marks a continuation.
std::string frame(u32 fin, u8 opcode, const std::string& payload, bool masked = true) {
  std::string out(payload.size() + 14, '\0');
  const u8 mask[4] = {0x11, 0x22, 0x33, 0x44};
  const u32 n = ws_frame_build((u8*)out.data(), fin, opcode, masked ? mask : nullptr, payload.data(), payload.size());
  out.resize(n);
  return out;
}

// A session control record is the byte 0x20, a varint type and the payload. The byte 0x20 (32)
// comes right after the lane bytes: 0 to 15 are the reliable lanes and 16 to 31 the unreliable
// ones, so unreliable lane 4 is 0x14.
std::string control(u32 type, const std::string& payload) {
  u8 head[16];
  WireWriter w = wire_writer(head, sizeof head);
  wire_write_varint(&w, type);
  return std::string(1, '\x20') + std::string((const char*)head, (size_t)(w.pos - head)) + payload;
}

// A World whose server endpoint also takes TCP connections on a free loopback port. A limit of 0
// keeps the default; others are put in the config before listen() so that the endpoint starts with
// them.
struct WsWorld : World {
  TcpListener* listener = nullptr;
  u16 port = 0;
  explicit WsWorld(u32 max_message = 0, u32 max_sessions = 0) {
    if (max_message) server_config.max_message_size = max_message;
    if (max_sessions) server_config.max_sessions = max_sessions;
    listen();
    listener = os_tcp_listen_plain("127.0.0.1", 0);
    port = (u16)os_tcp_listener_port(listener);
    net_endpoint_set_tcp_listener(&server.ep, listener);
  }
  // The endpoint goes first because it still refers to the listener. A test that closes the
  // listener itself must set the pointer to null, or it would be closed twice here.
  ~WsWorld() {
    if (server.live) net_endpoint_free(&server.ep);
    server.live = false;
    if (listener) os_tcp_listener_close(listener);
  }
  // Writes HELLO for the given client id with the server's own version and hashes, so that the two
  // sides match. Each 64-bit hash goes out as its high half and then its low half. The six fixed
  // words take 24 bytes, and with the token's length and the token they must fit the 256 bytes of
  // p.
  std::string hello(u64 client_id) {
    std::vector<u8> tok = token(client_id);
    u8 p[256];
    WireWriter w = wire_writer(p, sizeof p);
    wire_write_u32(&w, 1);
    wire_write_u32(&w, server_config.game_version);
    wire_write_u32(&w, (u32)(server_config.rpc_hash >> 32));
    wire_write_u32(&w, (u32)server_config.rpc_hash);
    wire_write_u32(&w, (u32)(server_config.schema_hash >> 32));
    wire_write_u32(&w, (u32)server_config.schema_hash);
    wire_write_varint(&w, tok.size());
    wire_write_bytes(&w, tok.data(), (u32)tok.size());
    return control(NET_MSG_HELLO, std::string((const char*)p, (size_t)(w.pos - p)));
  }
};

// A raw TCP peer; every wait pumps the server endpoint (bounded in updates, not in time).
struct Peer {
  WsWorld* w;
  int fd = -1;
  std::string in;
  bool eof = false;
  // The kernel completes the connection from the listener's backlog, so this blocking connect
  // returns although the server is pumped by the same thread. The receive buffer has to be set
  // before connecting, since the TCP window is negotiated from it then.
  explicit Peer(WsWorld* world, int rcvbuf = 0) : w(world) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(w->port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, (sockaddr*)&a, sizeof a), 0);
  }
  ~Peer() {
    if (fd >= 0) close(fd);
  }
  // Blocks until the kernel has taken the bytes, while the server, pumped by this same thread,
  // reads nothing; a write must therefore fit the socket buffers.
  void send(const std::string& bytes) { ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size()); }
  // Waits at most a millisecond and does one read. An error such as a reset counts as the end of
  // the stream, just like an orderly close, and after that the method returns at once.
  void read_some() {
    pollfd p{fd, POLLIN, 0};
    if (eof || poll(&p, 1, 1) <= 0) return;
    char buf[65536];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      eof = true;
    else
      in.append(buf, (size_t)n);
  }
  // Tests the condition before the first update and once more after the last, so a result of the
  // final update still counts. The condition may have side effects, as some tests collect frames
  // in it.
  bool until(const std::function<bool()>& done, u32 limit = 3000) {
    for (u32 i = 0; i < limit; i++) {
      if (done()) return true;
      w->tick();
      read_some();
    }
    return done();
  }
  // The next whole server frame (unmasked): opcode and payload.
  bool next_frame(u8* opcode, std::string* payload) {
    // A header length of zero or less means the header cannot be used yet, and a whole header
    // still has to wait for its payload. If the frame is not complete within the update limit, the
    // method returns false and leaves the buffer alone.
    bool got = until([&] {
      u64 length;
      const i32 h = ws_frame_header((const u8*)in.data(), in.size(), &length);
      return h > 0 && in.size() >= h + length;
    });
    if (!got) return false;
    u64 length;
    const i32 h = ws_frame_header((const u8*)in.data(), in.size(), &length);
    EXPECT_EQ((u8)in[1] & 0x80, 0);  // the server never masks
    *opcode = (u8)in[0] & 0x0F;
    *payload = in.substr((size_t)h, (size_t)length);
    // One read can bring several frames, so just this one is removed and the rest stays for the
    // next call.
    in.erase(0, (size_t)(h + length));
    return true;
  }
  // The next record that is not one of the session's periodic ones (RECEIVED, QUALITY, PING).
  std::string next_record() {
    // The opcode is not looked at, so the payload of a pong or close frame would come back as a
    // record too. An empty string stands for no frame in time, which a caller cannot tell from an
    // empty payload.
    u8 op;
    std::string p;
    while (next_frame(&op, &p)) {
      if (p.size() >= 2 && p[0] == 0x20 &&
          (p[1] == NET_MSG_RECEIVED || p[1] == NET_MSG_QUALITY || p[1] == NET_MSG_PING))
        continue;
      return p;
    }
    return "";
  }
  // Removes the response head up to its blank line and keeps what follows, because the first
  // frames may arrive in the same read.
  void upgrade() {
    send(request());
    ASSERT_TRUE(until([&] { return in.find("\r\n\r\n") != std::string::npos; }));
    ASSERT_EQ(in.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << in;
    in.erase(0, in.find("\r\n\r\n") + 4);
  }
  // Upgrades, sends HELLO in a binary frame and expects a control record of type 2 as the first
  // answer that is not periodic. A failed assertion in here ends this method but not the calling
  // test.
  void join(u64 client_id) {
    upgrade();
    send(frame(1, 2, w->hello(client_id)));
    const std::string welcome = next_record();
    ASSERT_GE(welcome.size(), 2u);
    ASSERT_EQ(welcome.substr(0, 2), std::string("\x20\x02", 2));
  }
};

const NetEvent* closed_event(WsWorld& w) { return w.server.event(NET_EVENT_CLOSED); }

}  // namespace

// The match ignores case, trims spaces and tabs, skips empty items and needs a whole item. So
// "qx1x, xqx1" does not hold qx1 although both items contain it, and "qx 1" is one item that
// differs.
TEST(NetWebSocket, TokenLists) {
  struct Case {
    const char* value;
    const char* token;
    u32 has;
  } cases[] = {
      {"websocket", "websocket", 1},     {"keep-alive, Upgrade", "upgrade", 1}, {" ,\tUPGRADE \t", "upgrade", 1},
      {"chat, QX1", "qx1", 1},           {"qx1x, xqx1", "qx1", 0},             {"", "qx1", 0},
      {"qx 1", "qx1", 0},                {"a,,b,qx1", "qx1", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(net_token_list_has(c.value, (u32)strlen(c.value), c.token), c.has) << c.value;
}

// Each request meets a new server, so one refusal cannot affect the next case. The request for
// /other also has a wrong version, and its 404 shows that the path is judged before the version.
// The path may carry a query, and the protocol may be one of a list in either case.
TEST(NetWebSocket, UpgradeRefusalsAndAcceptance) {
  struct Case {
    std::string request;
    const char* status;
  } cases[] = {
      {request("GET /qx HTTP/1.0"), "HTTP/1.1 400 Bad Request\r\n"},
      {request("POST /qx HTTP/1.1"), "HTTP/1.1 400 Bad Request\r\n"},
      {request("GET /other HTTP/1.1", "", "8"), "HTTP/1.1 404 Not Found\r\n"},
      {request("GET /qx HTTP/1.1", "", "8"), "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\n"},
      {request("GET /qx HTTP/1.1", "", ""), "HTTP/1.1 426 Upgrade Required\r\n"},
      {request("GET /qx HTTP/1.1", "", "13", "qx1", std::string(kKey).substr(1)), "HTTP/1.1 400 Bad Request\r\n"},
      {request("GET /qx HTTP/1.1", "", "13", "chat"), "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /qx HTTP/1.1\r\nbad header line\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {request("GET /qx?room=4 HTTP/1.1", "", "13", "chat, QX1"), "HTTP/1.1 101 Switching Protocols\r\n"},
      {request("GET /qx HTTP/1.1", "X-Padding: " + std::string(8200, 'a') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const Case& c : cases) {
    WsWorld w;
    Peer p(&w);
    p.send(c.request);
    ASSERT_TRUE(p.until([&] { return p.in.find("\r\n\r\n") != std::string::npos; })) << c.status;
    // Searching backwards from position 0 can match at the very start alone, so this tests for a
    // prefix.
    EXPECT_EQ(p.in.rfind(c.status, 0), 0u) << p.in;
    // The accepted case ends here; what follows holds for refusals, which close the server's
    // session and then the connection.
    if (strstr(c.status, "101")) {
      EXPECT_NE(p.in.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
      EXPECT_NE(p.in.find("Sec-WebSocket-Protocol: qx1\r\n"), std::string::npos);
      continue;
    }
    EXPECT_NE(p.in.find("Connection: close\r\n"), std::string::npos);
    ASSERT_TRUE(p.until([&] { return closed_event(w) != nullptr; }));
    EXPECT_EQ(closed_event(w)->code, NET_CLOSE_PROTOCOL);
    EXPECT_EQ(std::string((const char*)closed_event(w)->reason, closed_event(w)->reason_length),
              "WebSocket upgrade refused");
    EXPECT_TRUE(p.until([&] { return p.eof; }));
  }
}

// The upgrade parser has to keep its state across reads of one byte, and bytes after the head must
// be kept and read as frames.
TEST(NetWebSocket, RequestOneBytePerUpdateThenFramesInTheSamePacket) {
  WsWorld w;
  Peer p(&w);
  const std::string head = request();
  for (size_t i = 0; i < head.size(); i++) {
    p.send(head.substr(i, 1));
    w.tick();
    p.read_some();
    // The reply may come with the last byte but not before it, so the check leaves that byte out.
    if (i + 1 < head.size()) {
      ASSERT_TRUE(p.in.empty()) << i;
    }
  }
  ASSERT_TRUE(p.until([&] { return p.in.find("\r\n\r\n") != std::string::npos; }));
  EXPECT_EQ(p.in.rfind("HTTP/1.1 101", 0), 0u);

  // A second peer sends its head, HELLO and a lane message in one write.
  Peer q(&w);
  // The lane byte is a string of its own because a hex escape takes all hex digits that follow:
  // written together with "early", it would swallow the e and the a as well.
  q.send(request() + frame(1, 2, w.hello(9)) + frame(1, 2, std::string("\x05", 1) + "early"));
  ASSERT_TRUE(q.until([&] { return w.server.event(NET_EVENT_CONNECTED) != nullptr; }));
  ASSERT_TRUE(q.until([&] { return !w.server.messages.empty(); }));
  EXPECT_EQ(w.server.messages[0].lane, 5u);
  EXPECT_EQ(std::string(w.server.messages[0].bytes.begin(), w.server.messages[0].bytes.end()), "early");
}

TEST(NetWebSocket, RecordsBothWaysPingInsideFragmentsAndReceived) {
  WsWorld w;
  Peer p(&w);
  p.join(77);
  const NetEvent* connected = w.server.event(NET_EVENT_CONNECTED);
  ASSERT_NE(connected, nullptr);
  EXPECT_EQ(connected->client_id, 77u);
  const u32 id = connected->session;

  // Reliable lane 3 in three fragments with a ping between them; unreliable lane 15 (byte 31).
  const std::string message = std::string("\x03", 1) + std::string(300, 'm');
  // The message has 301 bytes with its lane byte and is cut into 100, 100 and 101. A control frame
  // may stand between fragments and must not disturb the assembly; the 300 bytes delivered are the
  // message without its lane byte.
  p.send(frame(0, 2, message.substr(0, 100)) + frame(0, 0, message.substr(100, 100)) + frame(1, 9, "ping!") +
         frame(1, 0, message.substr(200)) + frame(1, 2, std::string("\x1f", 1) + "u"));
  u8 op = 0;
  std::string payload;
  // Skips frames until the pong (opcode 10) arrives; the loop also ends when no further frame
  // comes in time.
  while (op != 10 && p.next_frame(&op, &payload)) {
  }
  EXPECT_EQ(op, 10);
  EXPECT_EQ(payload, "ping!");
  ASSERT_TRUE(p.until([&] { return w.server.messages.size() == 2; }));
  EXPECT_EQ(w.server.messages[0].lane, 3u);
  EXPECT_EQ(w.server.messages[0].reliable, 1u);
  EXPECT_EQ(w.server.messages[0].bytes.size(), 300u);
  EXPECT_EQ(w.server.messages[1].lane, 15u);
  EXPECT_EQ(w.server.messages[1].reliable, 0u);

  // The server reports what arrived: RECEIVED with three varints, the first the bytes received.
  bool received = false;
  // The flag is tested before another frame is taken, so the payload still holds the RECEIVED
  // record when the wait ends and the reader below can decode it.
  ASSERT_TRUE(p.until([&] {
    while (!received && p.next_frame(&op, &payload))
      if (payload.size() > 2 && payload[0] == 0x20 && payload[1] == NET_MSG_RECEIVED) received = true;
    return received;
  }));
  // Skips the control byte and the type, each one byte. The count must cover both records with
  // their lane bytes, 301 + 2 = 303, and the three varints must use up the record exactly.
  WireReader r = wire_reader(payload.data() + 2, (u32)payload.size() - 2);
  EXPECT_GE(wire_read_varint(&r), message.size() + 2);
  wire_read_varint(&r);
  wire_read_varint(&r);
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(wire_remaining(&r), 0u);

  // Server to client: a small unreliable message and reliable ones in the 7-bit, 16-bit and 64-bit
  // length forms.
  ASSERT_EQ(net_session_send(&w.server.ep, id, 4, "x", 1, 0), 1);
  EXPECT_EQ(p.next_record(), std::string("\x14x", 2));
  // The lane byte adds one to each size, so these sit on the edges of the length forms: 125 is the
  // last 7-bit length and 126 the first 16-bit one, 65535 the last 16-bit length and 65536 the
  // first 64-bit one.
  for (u32 size : {124u, 125u, 65534u, 65535u, 70000u}) {
    const std::string big(size, 'b');
    ASSERT_EQ(net_session_send(&w.server.ep, id, 2, big.data(), size, 1), 1);
    EXPECT_EQ(p.next_record(), std::string("\x02", 1) + big) << size;
  }
}

// The payload 0x03 0xe8 is status 1000, a normal close. The session reports it as code 0 from the
// remote side, not as 1000.
TEST(NetWebSocket, CloseFrameIsThePeersGoodbye) {
  WsWorld w;
  Peer p(&w);
  p.join(5);
  p.send(frame(1, 8, std::string("\x03\xe8", 2)));
  ASSERT_TRUE(p.until([&] { return closed_event(w) != nullptr; }));
  EXPECT_EQ(closed_event(w)->remote, 1u);
  EXPECT_EQ(closed_event(w)->code, 0u);
  EXPECT_EQ(closed_event(w)->reason_length, 0u);
  ASSERT_TRUE(p.until([&] { return p.eof; }));
  // The server answers with its own close frame: 0x88 is the final bit with opcode 8, then a
  // length of 2 and status 1000.
  EXPECT_NE(p.in.find(std::string("\x88\x02\x03\xe8", 4)), std::string::npos);

  // A close with a reason passes the reason on.
  Peer q(&w);
  q.join(6);
  // The first peer's close event is still in the list and would satisfy the wait below before this
  // peer's close has been handled.
  w.server.events.clear();
  q.send(frame(1, 8, std::string("\x03\xe8", 2) + "bye now"));
  ASSERT_TRUE(q.until([&] { return closed_event(w) != nullptr; }));
  EXPECT_EQ(std::string((const char*)closed_event(w)->reason, closed_event(w)->reason_length), "bye now");
}

// With a limit of 1000 bytes, 1001 after the lane byte is too big, and 2000 bytes of z fail on
// size although z is no valid first byte. The record "!x" starts with 0x21, one past the control
// byte; a lone space is the control byte without a type; and the last case has one varint more
// than RECEIVED allows.
TEST(NetWebSocket, BadFramesAndRecordsFailTheSession) {
  struct Case {
    std::string bytes;
    u32 code;
    const char* reason;
  } cases[] = {
      {frame(1, 2, std::string("\x01", 1) + "x", false), NET_CLOSE_PROTOCOL, "bad WebSocket frame"},
      {frame(1, 1, "text"), NET_CLOSE_PROTOCOL, "WebSocket text message"},
      {frame(1, 3, "\x01x"), NET_CLOSE_PROTOCOL, "WebSocket text message"},
      {frame(1, 0, "\x01x"), NET_CLOSE_PROTOCOL, "bad WebSocket fragment"},
      {frame(0, 2, "\x01x") + frame(1, 2, "\x01y"), NET_CLOSE_PROTOCOL, "bad WebSocket fragment"},
      {frame(1, 2, std::string("\x01", 1) + std::string(1001, 'z')), NET_CLOSE_TOO_BIG, "message too big"},
      {frame(1, 2, std::string(2000, 'z')), NET_CLOSE_TOO_BIG, "message too big"},
      {frame(1, 2, "!x"), NET_CLOSE_PROTOCOL, "bad WebSocket record"},
      {frame(1, 2, ""), NET_CLOSE_PROTOCOL, "bad WebSocket record"},
      {frame(1, 2, " "), NET_CLOSE_PROTOCOL, "bad control record"},
      {frame(1, 2, control(NET_MSG_RECEIVED, std::string("\x01\x02\x03\x04", 4))), NET_CLOSE_PROTOCOL,
       "malformed RECEIVED"},
  };
  for (const Case& c : cases) {
    WsWorld w(1000);
    Peer p(&w);
    p.join(3);
    // Exactly the max message size is still a message.
    p.send(frame(1, 2, std::string("\x01", 1) + std::string(1000, 'k')));
    // The delivery shows that the session worked up to here, so the failure that follows comes
    // from the case's own bytes.
    ASSERT_TRUE(p.until([&] { return w.server.messages.size() == 1; })) << c.reason;
    p.send(c.bytes);
    ASSERT_TRUE(p.until([&] { return closed_event(w) != nullptr; })) << c.reason;
    EXPECT_EQ(closed_event(w)->code, c.code) << c.reason;
    EXPECT_EQ(std::string((const char*)closed_event(w)->reason, closed_event(w)->reason_length), c.reason);
    // The peer is told: GOODBYE with the code, then the close frame.
    const std::string goodbye = p.next_record();
    ASSERT_GE(goodbye.size(), 3u) << c.reason;
    EXPECT_EQ((u8)goodbye[1], NET_MSG_GOODBYE);
    u8 op;
    std::string payload;
    // Takes the very next frame without skipping periodic records, so the close frame must follow
    // GOODBYE directly.
    ASSERT_TRUE(p.next_frame(&op, &payload));
    EXPECT_EQ(op, 8);
  }
}

TEST(NetWebSocket, FullServerAnswers503) {
  // A server of one session keeps 16 more slots for the handshakes of sessions that will be refused.
  WsWorld w(0, 1);
  // A Peer closes its socket when destroyed, so the vector holds pointers and does not move the
  // peers when it grows.
  std::vector<std::unique_ptr<Peer>> held;
  for (u32 i = 0; i < 17; i++) held.push_back(std::make_unique<Peer>(&w));
  // All 17 slots (1 + 16) must be taken before the next peer connects, or that peer could still
  // get one.
  ASSERT_TRUE(held[0]->until([&] { return w.server.ep.websocket_sessions == 17; }));
  Peer b(&w);
  // Waits for the end of the stream rather than for a first byte, so the whole reply is in the
  // buffer when it is compared.
  ASSERT_TRUE(b.until([&] { return b.eof; }));
  EXPECT_EQ(b.in.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << b.in;
}

// The 4096-byte receive buffer leaves the kernel little room to take in data for a peer that does
// not read, so the server's own queue grows soon.
TEST(NetWebSocket, UnreliableMessagesShedWhileTheConnectionIsBacklogged) {
  WsWorld w;
  Peer p(&w, 4096);
  p.join(8);
  const u32 id = w.server.event(NET_EVENT_CONNECTED)->session;
  const std::string chunk(65536, 'c');
  NetSession* s = net_session_get(&w.server.ep, id);
  ASSERT_NE(s, nullptr);
  // The peer stops reading; reliable records keep being taken until the connection backs up.
  u32 sent = 0;
  // Nothing is pumped or read in this loop, so the queue can pass the threshold. The 400 rounds
  // bound it at 25 MiB of payload; reaching that count fails the test instead of filling memory on
  // and on.
  while (os_tcp_send_pending(s->ws->server) <= NET_WS_SHED_PENDING && sent < 400) {
    ASSERT_EQ(net_session_send(&w.server.ep, id, 0, chunk.data(), (u32)chunk.size(), 1), 1);
    sent++;
  }
  ASSERT_LT(sent, 400u);
  // Above the threshold a send returns 0 for an unreliable message, which is dropped, while a
  // reliable one is still accepted.
  EXPECT_EQ(net_session_send(&w.server.ep, id, 0, "u", 1, 0), 0);
  EXPECT_EQ(net_session_send(&w.server.ep, id, 0, "r", 1, 1), 1);
}

// python3-websockets as the client: the upgrade, records both ways, RECEIVED, a ping and a close
// with a status only.
TEST(NetWebSocket, PythonWebsocketsPeer) {
  if (system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3-websockets is not installed";
  WsWorld w;
  std::string hex;
  // HELLO is binary and may contain zero bytes, which a command argument cannot carry, so it is
  // passed as hex. The loop variable is unsigned because a negative char would print as more than
  // two digits.
  for (u8 c : w.hello(31)) {
    char b[3];
    snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  const std::string cmd = qx_src("/usr/bin/python3 " "@QX_SOURCE_DIR@" "/tests/lib/net/endpoint/ws_peer.py ") +
                          std::to_string(w.port) + " " + hex + " 2>&1";
  FILE* peer = popen(cmd.c_str(), "r");
  ASSERT_NE(peer, nullptr);
  const int fd = fileno(peer);
  std::string out;
  bool replied = false, done = false;
  // The server runs on this thread, so it must be updated while the child works; waiting for the
  // child alone would stall both. The end of the child's output ends the loop.
  for (u32 i = 0; i < 20000 && !done; i++) {
    w.tick();
    if (!replied && !w.server.messages.empty()) {
      replied = true;
      net_session_send(&w.server.ep, w.server.messages[0].session, 2, "from-server", 11, 1);
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1) > 0) {
      char buf[512];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) done = true;
      else out.append(buf, (size_t)n);
    }
  }
  // The child's error output goes into the same pipe, so a failure there shows in the message of
  // each check.
  EXPECT_EQ(pclose(peer), 0) << out;
  EXPECT_NE(out.find("subprotocol qx1"), std::string::npos) << out;
  EXPECT_NE(out.find("welcome True lane True received True"), std::string::npos) << out;
  EXPECT_NE(out.find("pong"), std::string::npos) << out;
  ASSERT_EQ(w.server.messages.size(), 2u);
  EXPECT_EQ(w.server.messages[0].lane, 3u);
  EXPECT_EQ(std::string(w.server.messages[0].bytes.begin(), w.server.messages[0].bytes.end()), "from-python");
  EXPECT_EQ(w.server.messages[1].lane, 1u);
  EXPECT_EQ(w.server.messages[1].reliable, 0u);
  ASSERT_TRUE(w.run_until([&] { return closed_event(w) != nullptr; }));
  EXPECT_EQ(closed_event(w)->remote, 1u);
  EXPECT_EQ(closed_event(w)->code, 0u);
}

// Frames built by python3-wsproto's frame layer after its own handshake: each fails the session
// with its code and text, and the peer reads GOODBYE with that code, then the close frame (1000).
TEST(NetWebSocket, WsprotoFramesFailTheSession) {
  if (system("/usr/bin/python3 -c 'import wsproto' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3-wsproto is not installed";
  struct Case {
    const char* name;
    u32 code;
    const char* reason;
  } cases[] = {
      {"unmasked", NET_CLOSE_PROTOCOL, "bad WebSocket frame"},
      {"text", NET_CLOSE_PROTOCOL, "WebSocket text message"},
      {"orphan", NET_CLOSE_PROTOCOL, "bad WebSocket fragment"},
      {"interleave", NET_CLOSE_PROTOCOL, "bad WebSocket fragment"},
      {"too_big", NET_CLOSE_TOO_BIG, "message too big"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsWorld w(1000);
    std::string hex;
    for (u8 b : w.hello(41)) {
      char t[3];
      snprintf(t, sizeof t, "%02x", b);
      hex += t;
    }
    const std::string cmd =
        qx_src("/usr/bin/python3 " "@QX_SOURCE_DIR@" "/tests/lib/net/endpoint/ws_wsproto_peer.py ") +
        std::to_string(w.port) + " " + hex + " 1000 " + c.name + " 2>&1";
    FILE* peer = popen(cmd.c_str(), "r");
    ASSERT_NE(peer, nullptr);
    const int fd = fileno(peer);
    std::string out;
    // The loop goes on after the session has failed, until the child closes its output, because
    // the child still has to read GOODBYE and the close frame.
    for (u32 i = 0; i < 20000; i++) {
      w.tick();
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1) <= 0) continue;
      char buf[512];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, (size_t)n);
    }
    EXPECT_EQ(pclose(peer), 0) << out;
    EXPECT_NE(out.find("subprotocol qx1"), std::string::npos) << out;
    ASSERT_NE(closed_event(w), nullptr) << out;
    EXPECT_EQ(closed_event(w)->code, c.code);
    EXPECT_EQ(std::string((const char*)closed_event(w)->reason, closed_event(w)->reason_length), c.reason);
    // The child's report puts both on consecutive lines, which proves the order as well as the
    // contents.
    EXPECT_NE(out.find("goodbye " + std::to_string(c.code) + " " + c.reason + "\nclose 1000"), std::string::npos)
        << out;
    EXPECT_TRUE(w.server.messages.empty());
  }
}

// The simulation of a server WebSocket: the down rate spaces records out in order, the up lag
// delays what arrived, and up loss takes only unreliable records.
TEST(NetWebSocket, SimulatedRateLagAndLoss) {
  WsWorld w;
  Peer p(&w);
  p.join(12);
  w.step = 10000;
  const u32 id = w.server.event(NET_EVENT_CONNECTED)->session;
  ASSERT_TRUE(p.until([&] { return w.server.ep.now > 100000 + 5000000; }));  // RECEIVED settled
  NetSim sim;
  memset(&sim, 0, sizeof sim);
  // At 1000 bytes a second, a record of 500 bytes (499 and the lane byte) takes half a second. The
  // first may arrive no earlier than 0.5 s after the start, and the second, queued behind it, no
  // earlier than 1 s.
  sim.down.rate = 1000;
  sim.up.lag = 50;
  sim.up.loss = 1000000;
  net_session_set_sim(&w.server.ep, id, &sim);
  EXPECT_EQ(w.server.ep.simulated_sessions, 1u);
  p.in.clear();
  const u64 start = w.server.ep.now;
  const std::string body(499, 'r');
  ASSERT_EQ(net_session_send(&w.server.ep, id, 1, body.data(), 499, 1), 1);
  ASSERT_EQ(net_session_send(&w.server.ep, id, 1, body.data(), 499, 1), 1);
  u64 arrived[2] = {0, 0};
  u32 count = 0;
  ASSERT_TRUE(p.until(
      [&] {
        u8 op;
        std::string payload;
        u64 length;
        // Frames are taken only when already whole in the buffer, so next_frame does not pump the
        // server and the recorded time is that of the arrival. The 4 is the header of an unmasked
        // 500-byte frame: 2 bytes and a 16-bit length.
        while (count < 2 && ws_frame_header((const u8*)p.in.data(), p.in.size(), &length) > 0 &&
               p.in.size() >= length + 4 && p.next_frame(&op, &payload))
          if (payload.size() == 500) arrived[count++] = w.server.ep.now;
        return count == 2;
      },
      3000));
  EXPECT_GE(arrived[0], start + 500000);
  EXPECT_LT(arrived[0], start + 1000000);
  EXPECT_GE(arrived[1], start + 1000000);

  w.server.messages.clear();
  const u64 sent_at = w.server.ep.now;
  // Byte 0x12 is unreliable lane 2, which the loss setting must drop, and 0x02 is reliable lane 2,
  // which must come through after the 50 ms lag.
  p.send(frame(1, 2, std::string("\x12lost", 5)) + frame(1, 2, std::string("\x02kept", 5)));
  u64 delivered = 0;
  ASSERT_TRUE(p.until([&] {
    if (!w.server.messages.empty() && !delivered) delivered = w.server.ep.now;
    return delivered != 0;
  }));
  // Twenty more updates of 10 ms reach well past the lag, so a dropped record that was merely late
  // would still show up.
  for (u32 i = 0; i < 20; i++) w.tick();
  ASSERT_EQ(w.server.messages.size(), 1u);
  EXPECT_EQ(w.server.messages[0].lane, 2u);
  EXPECT_GE(delivered, sent_at + 50000);
}

// With a congestion rate the server paces from the peer's RECEIVED reports: unlimited before the
// first one, a finite allowance after it.
TEST(NetWebSocket, ReceivedFeedsTheStreamRecovery) {
  WsWorld w;
  // The constructor has already started the endpoint, so the rate is set in the endpoint's own
  // config, and before the peer joins so that its session is created with a recovery.
  w.server.ep.config.congestion_rate = 1000000;
  w.server.ep.config.congestion_interval = 10000;
  Peer p(&w);
  p.join(13);
  const u32 id = w.server.event(NET_EVENT_CONNECTED)->session;
  NetSession* s = net_session_get(&w.server.ep, id);
  ASSERT_NE(s->ws->recovery, nullptr);
  // Unbounded before the first report: the largest message.
  EXPECT_EQ(net_session_send_allowance(&w.server.ep, id, 10000), w.server_config.max_message_size);
  EXPECT_EQ(net_session_datagram_room(&w.server.ep, id, 10000), w.server_config.max_message_size);
  EXPECT_EQ(net_session_max_message(&w.server.ep, id), w.server_config.max_message_size);
  const std::string body(1000, 'q');
  ASSERT_EQ(net_session_send(&w.server.ep, id, 0, body.data(), 1000, 1), 1);
  u8 v[24];
  WireWriter wr = wire_writer(v, sizeof v);
  // The hand-made report acknowledges all reliable bytes sent so far, which gives the recovery its
  // first acknowledgement and ends the unlimited phase.
  wire_write_varint(&wr, s->ws->reliable_bytes_sent);
  wire_write_varint(&wr, 1000);
  wire_write_varint(&wr, w.server.ep.now);
  p.send(frame(1, 2, control(NET_MSG_RECEIVED, std::string((const char*)v, (size_t)(wr.pos - v)))));
  // Read before the server is pumped again; the growth of this counter then shows that the report
  // has been taken in.
  const u64 before = s->bytes_received;
  ASSERT_TRUE(p.until([&] { return s->bytes_received > before; }));
  EXPECT_TRUE(net_session_is_open(&w.server.ep, id));
  EXPECT_EQ(s->ws->recovery->acknowledged_once, 1u);
  EXPECT_LT(net_session_send_allowance(&w.server.ep, id, 10000), w.server_config.max_message_size);
  // The session offers one byte less than the recovery allows, since a message travels with its
  // lane byte in front.
  EXPECT_EQ(net_session_send_allowance(&w.server.ep, id, 10000) + 1,
            recovery_stream_allowance(s->ws->recovery, w.server.ep.now, 10000));
}

namespace {

// Pumps the world with a real millisecond per step while the platform's threads do their part.
bool pump_until(WsWorld& w, const std::function<bool()>& done, u32 limit = 5000) {
  // The limit counts steps, and each also sleeps a millisecond because real TCP connections need
  // real time, which updates of the simulated clock alone would not give them.
  for (u32 i = 0; i < limit; i++) {
    if (done()) return true;
    w.tick();
    poll(nullptr, 0, 1);
  }
  return done();
}

// Starts a client whose QUIC goes to the given port of the simulated network: on port 1 the server
// answers, on port 2 nothing does. The config keeps a bare pointer to the URL, so the text lives
// in a static string, and a later call replaces the text of an earlier one.
Side* connect_nowhere(WsWorld& w, const std::string& url, u32 quic_port) {
  static std::string kept;
  kept = url;
  w.client_config.fallback_url = kept.c_str();
  w.clients.push_back(std::make_unique<Side>());
  Side* c = w.clients.back().get();
  NetDatagramIo* io = w.bind((u16)(1000 + w.port_count));
  const NetAddress server = loop_addr((u16)quic_port);
  const std::vector<u8> tok = w.token(41);
  net_endpoint_connect_quic(&c->ep, &w.client_config, tlstest::heap(), io, nullptr, &server, tok.data(),
                            (u32)tok.size(), w.now, kUnixStart);
  c->live = true;
  return c;
}

}  // namespace

// QUIC that does not answer: after the fall-back delay the client runs its session over the
// WebSocket, and records flow both ways until the client's goodbye.
TEST(NetWebSocket, ClientFallsBackAfterTheDelay) {
  WsWorld w;
  Side* c = connect_nowhere(w, "ws://127.0.0.1:" + std::to_string(w.port) + "/qx", 2);
  const u64 start = w.now;
  NetSession* s = net_session_get(&c->ep, c->ep.main_session);
  ASSERT_TRUE(w.run_until([&] { return s->ws != nullptr; }, 2000));
  // The simulated clock decides when the fall-back starts, so the bounds can be tight: 1.5 s, and
  // at most two steps more.
  EXPECT_GE(w.now - start, 1500000u);
  EXPECT_LE(w.now - start, 1500000u + 2 * w.step);
  // From here the WebSocket opens over real TCP, so the wait has to give real time as well.
  ASSERT_TRUE(pump_until(w, [&] { return c->event(NET_EVENT_CONNECTED) && w.server.event(NET_EVENT_CONNECTED); }));
  EXPECT_EQ(s->kind, (u32)NET_KIND_WEBSOCKET);
  EXPECT_EQ(s->quic, nullptr);
  const u32 server_id = w.server.event(NET_EVENT_CONNECTED)->session;
  ASSERT_EQ(net_session_send(&c->ep, c->ep.main_session, 6, "up", 2, 1), 1);
  ASSERT_EQ(net_session_send(&w.server.ep, server_id, 7, "down", 4, 1), 1);
  ASSERT_TRUE(pump_until(w, [&] { return !c->messages.empty() && !w.server.messages.empty(); }));
  EXPECT_EQ(c->messages[0].lane, 7u);
  EXPECT_EQ(std::string(c->messages[0].bytes.begin(), c->messages[0].bytes.end()), "down");
  EXPECT_EQ(w.server.messages[0].lane, 6u);
  net_session_close(&c->ep, c->ep.main_session, "done playing");
  ASSERT_TRUE(pump_until(w, [&] { return closed_event(w) != nullptr && c->event(NET_EVENT_CLOSED); }));
  EXPECT_EQ(closed_event(w)->remote, 1u);
  EXPECT_EQ(closed_event(w)->code, 0u);
  EXPECT_EQ(std::string((const char*)closed_event(w)->reason, closed_event(w)->reason_length), "done playing");
}

// QUIC that connects within the delay never opens a WebSocket.
TEST(NetWebSocket, PreferredCarrierInTimeNeedsNoFallBack) {
  WsWorld w;
  Side* c = connect_nowhere(w, "ws://127.0.0.1:" + std::to_string(w.port) + "/qx", 1);
  ASSERT_TRUE(w.run_until([&] { return c->event(NET_EVENT_CONNECTED) != nullptr; }, 1400));
  NetSession* s = net_session_get(&c->ep, c->ep.main_session);
  // Keeps updating after the connection, so that a WebSocket attempt started in that stretch would
  // be noticed below.
  for (u32 i = 0; i < 300; i++) w.tick();
  EXPECT_EQ(s->kind, (u32)NET_KIND_QUIC);
  EXPECT_EQ(s->ws, nullptr);
  EXPECT_EQ(w.server.ep.websocket_sessions, 0u);
}

// A WebSocket that fails while QUIC still tries is not retried; the session ends by its own
// timers (QUIC's idle timeout or the handshake timeout, whichever comes first).
TEST(NetWebSocket, FailedWebSocketLeavesThePreferredCarrierTrying) {
  WsWorld w;
  // The port is remembered before its listener goes away, so the client gets an address where
  // nothing listens any more.
  const u16 dead = w.port;
  os_tcp_listener_close(w.listener);
  w.listener = nullptr;
  // The endpoint must forget the closed listener before the next update, or it would go on asking
  // it for connections.
  net_endpoint_set_tcp_listener(&w.server.ep, nullptr);
  Side* c = connect_nowhere(w, "ws://127.0.0.1:" + std::to_string(dead) + "/qx", 2);
  NetSession* s = net_session_get(&c->ep, c->ep.main_session);
  ASSERT_TRUE(w.run_until([&] { return s->ws != nullptr; }, 2000));
  ASSERT_TRUE(pump_until(w, [&] { return s->websocket_failed != 0; }, 3000));
  EXPECT_EQ(s->ws, nullptr);
  EXPECT_NE(s->quic, nullptr);
  // Larger steps of 100 ms let the timers run out in few updates: 200 of them cover 20 s.
  w.step = 100000;
  ASSERT_TRUE(w.run_until([&] { return c->event(NET_EVENT_CLOSED) != nullptr; }, 200));
  // NET_CLOSE_CARRIER is the code of a lost connection; the failed WebSocket must not be what ends
  // this session.
  EXPECT_NE(c->event(NET_EVENT_CLOSED)->code, NET_CLOSE_CARRIER);
  EXPECT_EQ(s->ws, nullptr);
}

// A connection that ends closes the session with 267; a refused peer that keeps its side open is
// let go one second after the refusal.
TEST(NetWebSocket, LostConnectionAndLinger) {
  WsWorld w;
  {
    // Leaving this block destroys the peer, which closes its socket without a close frame, and
    // that is what the server has to report as a lost connection.
    Peer p(&w);
    p.join(21);
  }
  ASSERT_TRUE(pump_until(w, [&] { return closed_event(w) != nullptr; }));
  EXPECT_EQ(closed_event(w)->code, NET_CLOSE_CARRIER);
  EXPECT_EQ(std::string((const char*)closed_event(w)->reason, closed_event(w)->reason_length),
            "WebSocket connection lost");
  EXPECT_EQ(w.server.ep.websocket_sessions, 0u);

  w.server.events.clear();
  Peer q(&w);
  q.send("POST /qx HTTP/1.1\r\n\r\n");
  // The server has ended its side, but this peer keeps its own socket open, so the session stays
  // counted until the linger time is over.
  ASSERT_TRUE(q.until([&] { return q.eof; }));
  const u64 refused = w.now;
  ASSERT_TRUE(q.until([&] { return w.server.ep.websocket_sessions == 0; }, 1200));
  EXPECT_GE(w.now, refused + 900000);  // the reply went out at the refusal, a little before
}

// QUIC that connects at about 1.6 s, while the WebSocket (whose server never answers the upgrade)
// is still opening, wins: the WebSocket attempt is closed.
TEST(NetWebSocket, LatePreferredCarrierWinsOverAnOpeningWebSocket) {
  WsWorld w;
  TcpListener* silent = os_tcp_listen_plain("127.0.0.1", 0);  // accepts, never answers
  const std::string url = "ws://127.0.0.1:" + std::to_string(os_tcp_listener_port(silent)) + "/qx";
  w.client_config.fallback_url = url.c_str();
  NetSim lag;
  memset(&lag, 0, sizeof lag);
  // The lag is longer than the 1.5 s fall-back delay, so the WebSocket attempt starts before QUIC
  // can finish its handshake.
  lag.up.lag = 1600;
  NetSimulator sim;
  net_sim_init(&sim, &lag, 7, tlstest::heap());
  Side* c = w.connect(w.token(51), 0, &w.client_config, &sim);
  NetSession* s = net_session_get(&c->ep, c->ep.main_session);
  ASSERT_TRUE(w.run_until([&] { return s->ws != nullptr; }, 2000));
  EXPECT_FALSE(s->control_open);
  ASSERT_TRUE(w.run_until([&] { return c->event(NET_EVENT_CONNECTED) != nullptr; }, 4000));
  EXPECT_GE(w.now, 5000000u + 1600000u);
  EXPECT_EQ(s->kind, (u32)NET_KIND_QUIC);
  EXPECT_EQ(s->ws, nullptr);
  w.tick();
  // The client still uses the simulator, and the world outlives it, so the client is freed by hand
  // before the simulator and marked as no longer live.
  if (c->live) net_endpoint_free(&c->ep);
  c->live = false;
  net_sim_free(&sim);
  os_tcp_listener_close(silent);
}

// A peer that goes silent (its connection still open) is pinged each report interval and closed
// with 266 "idle timeout" once nothing has come for the idle timeout.
TEST(NetWebSocket, SilentPeerIsPingedThenClosedIdle) {
  WsWorld w;
  Peer p(&w);
  p.join(5);
  // With steps of 100 ms, the 200 updates below cover 20 s of simulated time, in which the peer
  // reads but sends nothing.
  w.step = 100000;
  ASSERT_TRUE(p.until([&] { return closed_event(w) != nullptr; }, 200));
  EXPECT_EQ(closed_event(w)->code, (u32)NET_CLOSE_IDLE);
  EXPECT_EQ(std::string((const char*)closed_event(w)->reason, closed_event(w)->reason_length), "idle timeout");
  u32 pings = 0;
  // The wait has already collected the frames, so they are walked in place by offset instead of
  // being taken with next_frame, which would pump the server again. The walk stops at the first
  // frame that is not whole.
  for (size_t at = 0;;) {
    u64 length;
    const i32 h = ws_frame_header((const u8*)p.in.data() + at, p.in.size() - at, &length);
    if (h <= 0 || p.in.size() - at < h + length) break;
    const std::string payload = p.in.substr(at + h, length);
    pings += payload.size() >= 2 && payload[0] == 0x20 && payload[1] == NET_MSG_PING;
    at += h + length;
  }
  EXPECT_GE(pings, 9u);
}

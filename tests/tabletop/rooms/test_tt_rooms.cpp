// Rooms: the code and URL rules, the rehost secret, the line protocol on a host and on a guest
// (sent lines captured), the content hand-over and the reclaim's preconditions, and a host and a
// guest of the game meeting through the stand-in room service and joining over ICE on 127.0.0.1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/netcode/net_ice_servers.h"
#include "engine/netcode/net_identity.h"
#include "engine/netcode/net_runtime.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "tabletop/rooms/tt_rooms.h"
#include "tabletop/tt_net.h"

namespace {

void enter_lane() {
  static thread_local ThreadContext ctx;
  static thread_local bool made = false;
  if (!made) {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, MB(64), KB(64));
    made = true;
  }
  tctx_set_current(&ctx);
}

struct Args {
  std::vector<std::string> text;
  std::vector<char*> argv;
  Args(std::initializer_list<const char*> a) {
    text.push_back("pellimore");
    for (const char* s : a) text.push_back(s);
    for (std::string& s : text) argv.push_back(s.data());
    argv.push_back(nullptr);
  }
  i32 argc() const { return (i32)text.size(); }
};

struct Log {
  std::vector<std::string> lines;
  static void sink(const LogSinkRecord* r, void* user) { ((Log*)user)->lines.emplace_back(r->message, r->message_len); }
  Log() { os_log_set_sink(sink, this); }
  ~Log() { os_log_set_sink(nullptr, nullptr); }
  bool has(const std::string& t) const {
    for (const std::string& l : lines)
      if (l.find(t) != std::string::npos) return true;
    return false;
  }
};

// A player's record with its sent lines captured instead of a socket.
struct Player {
  Args args;
  TtNet net{};
  std::vector<std::string> sent;
  bool fail_send = false;
  explicit Player(Args a, bool host) : args(std::move(a)) {
    tt_net_parse_options(&net, args.argc(), args.argv.data());
    TtRooms* r = tt_rooms_of(&net);
    r->send = capture;
    r->send_user = this;
    r->options_read = 1;
    net.hosting_room = host;
  }
  ~Player() { tt_net_release(&net); }
  static bool capture(void* user, const char* text, u32 length) {
    Player* p = (Player*)user;
    if (p->fail_send) return false;
    p->sent.emplace_back(text, length);
    return true;
  }
  void line(const std::string& text) {
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back(0);
    tt_rooms_handle_line(&net, copy.data(), (u32)text.size());
  }
};

TEST(TtRooms, RoomCodes) {
  struct Case {
    const char* text;
    const char* code;  // null: refused
  };
  const Case cases[] = {
      {"room=ABCDEF12&x=1", "ABCDEF12"},
      {" abcdef12#top", "abcdef12"},
      {"https://rooms.example/invite?room=0a1B2c3D", "0a1B2c3D"},
      {"\t01234567 ", "01234567"},
      {"ABCDEF1", nullptr},
      {"ABCDEF123", nullptr},
      {"ABCDEF1G", nullptr},
      {"ABCDEF12x", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    char out[9];
    ASSERT_EQ(tt_rooms_parse_code(c.text, out), c.code != nullptr) << c.text;
    if (c.code) {
      EXPECT_STREQ(out, c.code) << c.text;
    }
  }
  enter_lane();
  Player p(Args{"--rooms-url", "wss://rooms.example/"}, false);
  EXPECT_EQ(tt_rooms_connect(&p.net, "ABCDEF1"), nullptr);
  EXPECT_STREQ(p.net.status_text, "Use 8 characters (0-9, A-F)");
}

TEST(TtRooms, ServiceUrlsMustUseTlsUnlessLoopback) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"wss://rooms.example", true},     {"https://rooms.example/base", true}, {"ws://127.0.0.1:8080", true},
      {"http://localhost:80/", true},    {"ws://[::1]:9000", true},            {"ws://192.0.2.7:8080", false},
      {"http://rooms.example", false},   {"ws://127.0.0.1.example", false},    {"ftp://rooms.example", false},
      {"ws://localhost.evil:1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(tt_rooms_url_allowed(c.url), c.ok) << c.url;
  enter_lane();
  {
    Player p(Args{"--rooms-url", "ws://192.0.2.7:8080"}, false);
    EXPECT_EQ(tt_rooms_connect(&p.net, "ABCDEF12"), nullptr);
    EXPECT_STREQ(p.net.status_text, "Room service must use TLS");
    EXPECT_EQ(p.net.room_connected, 0u);
  }
  {
    Player p(Args{}, false);
    EXPECT_EQ(tt_rooms_connect(&p.net, nullptr), nullptr);
    EXPECT_STREQ(p.net.status_text, "No room service");
  }
  Player p(Args{"--rooms-url", "wss://rooms.example//"}, false);
  char out[256];
  ASSERT_GT(tt_rooms_base(&p.net, out, sizeof out), 0u);
  EXPECT_STREQ(out, "wss://rooms.example");
  ASSERT_GT(tt_rooms_base_url(&p.net, out, sizeof out), 0u);
  EXPECT_STREQ(out, "https://rooms.example");
  Player slashes(Args{"--rooms-url", "///"}, false);
  EXPECT_EQ(tt_rooms_base(&slashes.net, out, sizeof out), 0u);
}

TEST(TtRooms, RehostSecretFromAFileOnlyItsOwnerReads) {
  char path[] = "/tmp/tt_rooms_secretXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "0123456789abcdef0123\n", 21), 21);
  close(fd);
  chmod(path, 0600);
  std::string arg = std::string("@") + path;
  char out[64];
  ASSERT_TRUE(tt_rooms_read_secret(arg.c_str(), out, sizeof out));
  EXPECT_STREQ(out, "0123456789abcdef0123");
  chmod(path, 0644);
  EXPECT_FALSE(tt_rooms_read_secret(arg.c_str(), out, sizeof out));
  unlink(path);
  setenv("PELLIMORE_REHOST_SECRET", "fromtheenvironment", 1);
  ASSERT_TRUE(tt_rooms_read_secret(nullptr, out, sizeof out));
  EXPECT_STREQ(out, "fromtheenvironment");
  unsetenv("PELLIMORE_REHOST_SECRET");
  EXPECT_FALSE(tt_rooms_read_secret(nullptr, out, sizeof out));
}

TEST(TtRooms, LinesOnAHostAndOnAGuest) {
  enter_lane();
  Player host(Args{"--rooms-url", "wss://rooms.example"}, true);
  Player guest(Args{"--rooms-url", "wss://rooms.example"}, false);
  // admit: echoed; during a reclaim the host secret follows.
  host.line("admit x");
  ASSERT_EQ(host.sent.size(), 1u);
  EXPECT_EQ(host.sent.back(), "admit x");
  host.net.reclaiming = 1;
  string64_set(&host.net.host_secret, "s3cret-s3cret-s3cret");
  host.line("admit x");
  EXPECT_EQ(host.sent.back(), "admit x s3cret-s3cret-s3cret");
  host.net.reclaiming = 0;
  // servers and keys within and beyond their limits.
  TtRooms* hr = tt_rooms_of(&host.net);
  host.line("servers 1700000000:u1 Y3JlZA==");
  EXPECT_STREQ(hr->turn_username, "1700000000:u1");
  EXPECT_STREQ(hr->turn_credential, "Y3JlZA==");
  host.line("servers " + std::string(257, 'u') + " c");
  EXPECT_STREQ(hr->turn_username, "1700000000:u1");
  host.line("keys " + std::string(2047, 'k'));
  EXPECT_EQ(hr->room_keys_len, 2047u);
  host.line("keys " + std::string(2048, 'j'));
  EXPECT_EQ(hr->room_keys[0], 'k');
  // A line of 4096 bytes is handled, one of 4097 ignored.
  std::string at = "role " + std::string(4096 - 5, 'x');
  std::string over = "admit " + std::string(4097 - 6, 'x');
  size_t before = host.sent.size();
  host.line(over);
  EXPECT_EQ(host.sent.size(), before);
  guest.line("admit " + std::string(4096 - 6, 'y'));
  EXPECT_EQ(guest.sent.size(), 1u);
  guest.line(at);  // an unknown role word: ignored
  // ready: code, user id and the transport word.
  guest.line("ready ABCDEF12 u-guest rtc");
  EXPECT_STREQ(guest.net.room_code.value, "ABCDEF12");
  EXPECT_STREQ(guest.net.room_user_id.value, "u-guest");
  EXPECT_EQ(guest.net.peer_paths, 1u);
  EXPECT_STREQ(guest.net.status_text, "Waiting for host");
  guest.line("ready ABCDEF12 u-guest");
  EXPECT_EQ(guest.net.peer_paths, 0u);
  // Kinds each role ignores.
  guest.line("host_secret guest-should-not-keep");
  EXPECT_EQ(guest.net.host_secret.len, 0u);
  guest.line("left somebody");
  guest.line("peer somebody");
  host.line("role spectator");
  EXPECT_EQ(host.net.local_role, 0u);
  host.line("bundle classic:chess");
  EXPECT_EQ(host.net.required_bundle.len, 0u);
  host.line("host_reconnecting");
  EXPECT_EQ(hr->host_reloading_notice, 0u);
  host.line("kicked");
  host.line("ticket 00 token");
  EXPECT_EQ(host.net.runtime, nullptr);
  host.line("host_secret abc");
  EXPECT_STREQ(host.net.host_secret.value, "abc");
  // Roles on a guest.
  guest.net.local_seat = 1;
  guest.line("role promoted");
  EXPECT_EQ(guest.net.local_role, (u32)TT_NET_CONN_PROMOTED);
  guest.line("role player");
  EXPECT_EQ(guest.net.local_role, (u32)TT_NET_CONN_PLAYER);
  guest.line("role spectator");
  EXPECT_EQ(guest.net.local_role, (u32)TT_NET_CONN_SPECTATOR);
  EXPECT_EQ(guest.net.local_seat, TT_NET_SEAT_NONE);
  {
    Log log;
    guest.line("host_reconnecting");
    EXPECT_STREQ(guest.net.status_text, "Host reloading — reconnecting...");
    EXPECT_TRUE(log.has("rooms: host is reloading, waiting to reconnect"));
  }
  // A ticket that does not decode is ignored; binary-ish and empty lines do nothing.
  guest.line("ticket zz token");
  EXPECT_EQ(guest.net.runtime, nullptr);
  guest.line("");
  guest.line("signal host candidate");  // no runtime: dropped
  // A failed send shows in the status.
  guest.fail_send = true;
  guest.line("admit z");
  EXPECT_STREQ(guest.net.status_text, "Signaling send failed");
  // kicked: the guest goes offline.
  guest.line("kicked");
  EXPECT_STREQ(guest.net.status_text, "Removed by host");
  EXPECT_EQ(guest.net.removed_notice, 1u);
}

TEST(TtRooms, BundleStates) {
  enter_lane();
  struct Case {
    const char* id;
    u32 state;
    const char* status;  // null: unchanged
  };
  const Case cases[] = {
      {"none", 3, "Bundle ready — connecting..."},
      {"", 3, "Bundle ready — connecting..."},
      {"custom", 3, nullptr},
      {"cloud:", 3, nullptr},
      {"classic:", 3, nullptr},
      {"cloud:game-42", 1, "Loading game bundle..."},
      {"classic:chess", 1, "Loading classic bundle..."},
      {"local:My-Cool-Game:0123456789abcdef", 2, "Load matching custom bundle to join"},
  };
  for (const Case& c : cases) {
    Player g(Args{"--rooms-url", "wss://rooms.example"}, false);
    g.net.status_text = "before";
    Log log;
    g.line(std::string("bundle ") + c.id);
    EXPECT_EQ(g.net.bundle_state, c.state) << c.id;
    EXPECT_STREQ(g.net.status_text, c.status ? c.status : "before") << c.id;
    EXPECT_TRUE(log.has(std::string("rooms: host requires bundle '") + c.id + "' (state ")) << c.id;
  }
  Player g(Args{"--rooms-url", "wss://rooms.example"}, false);
  tt_rooms_of(&g.net)->socket = (WebSocket*)1;  // counts as open for the restore step; never used
  g.line("bundle classic:poker");
  tt_rooms_restore(&g.net, nullptr);
  EXPECT_EQ(g.net.bundle_state, 4u);
  EXPECT_STREQ(g.net.status_text, "Unknown classic bundle");
  g.line("bundle none");
  tt_rooms_restore(&g.net, nullptr);
  tt_rooms_restore(&g.net, nullptr);
  u32 ready = 0;
  for (const std::string& l : g.sent) ready += l == "bundle_ready";
  EXPECT_EQ(ready, 1u);
  tt_rooms_of(&g.net)->socket = nullptr;
  // A host announces its bundle once per change.
  Player h(Args{"--rooms-url", "wss://rooms.example"}, true);
  tt_rooms_of(&h.net)->socket = (WebSocket*)1;
  string64_set(&h.net.room_code, "ABCDEF12");
  tt_rooms_restore(&h.net, nullptr);
  tt_rooms_restore(&h.net, nullptr);
  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(h.sent[0], "bundle none");
  const char* id = "classic:go";
  memcpy(h.net.bundle_id.value, id, strlen(id) + 1);
  h.net.bundle_id.len = (u32)strlen(id);
  tt_rooms_restore(&h.net, nullptr);
  tt_rooms_restore(&h.net, nullptr);
  ASSERT_EQ(h.sent.size(), 2u);
  EXPECT_EQ(h.sent[1], "bundle classic:go");
  tt_rooms_of(&h.net)->socket = nullptr;
}

TEST(TtRooms, ReclaimPreconditions) {
  enter_lane();
  Player p(Args{"--rooms-url", "ws://192.0.2.7:1"}, false);
  tt_rooms_reclaim(&p.net, "ABCDEF12", "0123456789abcde");  // 15 characters
  EXPECT_EQ(p.net.reclaiming, 0u);
  EXPECT_EQ(p.net.hosting_room, 0u);
  tt_rooms_reclaim(&p.net, "ABCDEF1", "0123456789abcdef");
  EXPECT_EQ(p.net.hosting_room, 0u);
  tt_rooms_reclaim(&p.net, "ABCDEF12", "0123456789abcdef");  // not TLS: refused with the expiry toast
  EXPECT_EQ(p.net.hosting_room, 1u);
  EXPECT_STREQ(p.net.status_text, "Room service must use TLS");
  EXPECT_EQ(tt_rooms_of(&p.net)->room_expired_notice, 1u);
}

// ---- with the stand-in room service ------------------------------------------------------------

struct Service {
  FILE* pipe = nullptr;
  int port = 0;
  pid_t pid = 0;
  explicit Service(bool rtc = false, const std::string& options = "") {
    std::string cmd = std::string("exec /usr/bin/python3 ") + QX_ROOMS_SERVICE + " --port 0" + (rtc ? " --rtc" : "") +
                      options + " & echo $!";
    pipe = popen(cmd.c_str(), "r");
    char line[128];
    if (pipe && fgets(line, sizeof line, pipe)) pid = atoi(line);
    if (pipe && fgets(line, sizeof line, pipe)) sscanf(line, "listening %d", &port);
  }
  ~Service() {
    if (pid > 0) kill(pid, SIGTERM);
    if (pipe) pclose(pipe);
  }
};

struct Game {
  Args args;
  TtNet net{};
  explicit Game(Args a) : args(std::move(a)) { tt_net_parse_options(&net, args.argc(), args.argv.data()); }
  ~Game() {
    tt_rooms_close(&net);
    tt_net_release(&net);
  }
  void frame() {
    tt_rooms_update(&net);
    tt_rooms_restore(&net, nullptr);
    tt_net_intake_start(&net);
    tt_net_intake_flush(&net, 1.0f / 60.0f, true);
    tt_net_sync_update(&net);
    tt_net_sync_send(&net, 1.0f / 60.0f, true);
  }
};

// Frames the host until it holds a room (a runtime and an eight-letter code).
void wait_hosting(Game& host, u32 tries = 3000) {
  for (u32 i = 0; i < tries && !(host.net.runtime && host.net.room_code.len == 8); ++i) {
    host.frame();
    usleep(1000);
  }
}

// Frames both until the guest's netcode runs (and, with `host_sees_guest`, the host counts the
// guest's connection beside its own).
void wait_joined(Game& host, Game& guest, bool host_sees_guest, u32 tries = 20000) {
  for (u32 i = 0; i < tries && !(guest.net.runtime && netcode_state(guest.net.runtime) == NETCODE_RUNNING &&
                                 (!host_sees_guest || host.net.runtime->connection_count >= 2));
       ++i) {
    host.frame();
    guest.frame();
    usleep(500);
  }
}

// Whether one of the host's connections carries the guest's service id: its login verified.
bool login_verified(const Game& host, const Game& guest) {
  for (u32 slot = 0; slot < TT_NET_MAX_CONNS; ++slot) {
    NetConnectionInfo info;
    if (netcode_connection_info(host.net.runtime, slot, &info) && info.subject_len &&
        std::string(info.subject, info.subject_len) == guest.net.room_user_id.value)
      return true;
  }
  return false;
}

TEST(TtRoomsService, HostAndGuestMeetAndJoinOverIce) {
  enter_lane();
  Service service;
  ASSERT_GT(service.port, 0) << "room_service.py did not start";
  std::string url = "ws://127.0.0.1:" + std::to_string(service.port);
  Log log;
  std::string port = std::to_string(20000 + getpid() % 20000);  // the host's own UDP port, apart from other tests
  Game host(Args{"--rooms-url", url.c_str(), "--host-room", "--name", "Ann", "--stun-host", "127.0.0.1", "--turn-host",
                 "127.0.0.1", "--port", port.c_str()});
  wait_hosting(host);
  ASSERT_EQ(host.net.room_code.len, 8u);
  ASSERT_NE(host.net.runtime, nullptr);
  EXPECT_EQ(host.net.status_text == nullptr || strcmp(host.net.status_text, "Host identity or ICE setup failed") != 0,
            true);
  EXPECT_TRUE(log.has("rooms: hosting " + std::string(host.net.room_code.value)));
  EXPECT_EQ(host.net.host_secret.len, 32u);
  Game guest(Args{"--rooms-url", url.c_str(), "--room", host.net.room_code.value});
  wait_joined(host, guest, true);
  ASSERT_NE(guest.net.runtime, nullptr);
  EXPECT_EQ(netcode_state(guest.net.runtime), (u32)NETCODE_RUNNING);
  EXPECT_TRUE(log.has("rooms: bundle ready, requesting host ticket"));
  // The guest's login verified on the host: its connection carries the service's id for it.
  EXPECT_TRUE(login_verified(host, guest));
  // Lines a hostile or confused service might send the host: the eight slots fill (the guest holds
  // one), a ninth "peer" gets no ticket, a signal for a peer without a slot is dropped, and two
  // slots with one id both go on "left".
  TtRooms* hr = tt_rooms_of(&host.net);
  std::vector<std::string> sent;
  hr->send = [](void* user, const char* text, u32 length) {
    ((std::vector<std::string>*)user)->emplace_back(text, length);
    return true;
  };
  hr->send_user = &sent;
  auto line = [&](const std::string& text) {
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back(0);
    tt_rooms_handle_line(&host.net, copy.data(), (u32)text.size());
  };
  auto tickets = [&] {
    u32 n = 0;
    for (const std::string& l : sent) n += l.rfind("ticket ", 0) == 0;
    return n;
  };
  for (u32 i = 0; i < 5; ++i) line("peer p" + std::to_string(i));
  line("peer dup");
  line("peer dup");
  EXPECT_EQ(tickets(), 7u);
  ASSERT_FALSE(sent.empty());
  std::string t = sent.back();  // "ticket dup <digest> <ticket>"
  EXPECT_EQ(t.substr(0, 11), "ticket dup ");
  EXPECT_EQ(t.find(' ', 11), 11u + 64u);
  line("peer ninth");
  EXPECT_EQ(tickets(), 7u);
  line("signal nobody candidate:1 1 udp 2130706431 127.0.0.1 9 typ host");
  line("signal dup " + std::string(300, 'x'));
  line("left dup");
  u32 free_slots = 0;
  for (u32 i = 0; i < TT_ROOMS_PEERS; ++i) free_slots += hr->room_peers[i].len == 0;
  EXPECT_EQ(free_slots, 2u);
  hr->send = nullptr;
  // The service going away ends the room on both sides; they go on offline.
  kill(service.pid, SIGTERM);
  for (u32 i = 0; i < 3000 && (tt_rooms_of(&host.net)->socket || tt_rooms_of(&guest.net)->socket); ++i) {
    host.frame();
    guest.frame();
    usleep(1000);
  }
  EXPECT_STREQ(host.net.status_text, "Room connection closed");
  EXPECT_STREQ(guest.net.status_text, "Room connection closed");
  EXPECT_EQ(host.net.online, 0u);
  EXPECT_EQ(host.net.host_secret.len, 0u);  // wiped when the room closed
}

// The service over TLS with a certificate from a test CA that the players trust through
// SSL_CERT_FILE (chain and name checks on): host and guest meet and the guest's login verifies.
// A service whose certificate another CA signed gives the host no room.
TEST(TtRoomsService, HostAndGuestMeetOverTls) {
  enter_lane();
  char dir_template[] = "/tmp/tt_rooms_tlsXXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string make_certs =
      "cd " + dir +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
      " -days 2 -subj /CN=tt-rooms-test-ca"
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other.key -out other.pem"
      " -days 2 -subj /CN=tt-rooms-other-ca"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr"
      " -subj /CN=127.0.0.1 && printf 'subjectAltName=IP:127.0.0.1\n' > san.txt"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
      " -extfile san.txt"
      " && openssl x509 -req -in server.csr -CA other.pem -CAkey other.key -CAcreateserial -out untrusted.pem"
      " -days 2 -extfile san.txt";
  ASSERT_EQ(system(("(" + make_certs + ") >/dev/null 2>&1").c_str()), 0);
  // The players' TLS client reads its trusted roots once: the test CA only.
  setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
  {
    // A service whose certificate another CA signed: the socket never opens, so no room.
    Service untrusted(false, " --cert " + dir + "/untrusted.pem --key " + dir + "/server.key");
    ASSERT_GT(untrusted.port, 0) << "room_service.py did not start";
    const std::string bad = "wss://127.0.0.1:" + std::to_string(untrusted.port);
    Game host(Args{"--rooms-url", bad.c_str(), "--host-room"});
    host.frame();  // reads the options and opens the socket
    ASSERT_NE(tt_rooms_of(&host.net)->socket, nullptr);
    for (u32 i = 0; i < 3000 && tt_rooms_of(&host.net)->socket; ++i) {
      host.frame();
      usleep(1000);
    }
    EXPECT_EQ(tt_rooms_of(&host.net)->socket, nullptr);
    EXPECT_STREQ(host.net.status_text, "Room connection closed");
    EXPECT_EQ(host.net.room_code.len, 0u);
  }
  Service service(false, " --cert " + dir + "/server.pem --key " + dir + "/server.key");
  ASSERT_GT(service.port, 0) << "room_service.py did not start";
  const std::string url = "wss://127.0.0.1:" + std::to_string(service.port);
  std::string port = std::to_string(20000 + (getpid() + 7) % 20000);
  Game host(Args{"--rooms-url", url.c_str(), "--host-room", "--stun-host", "127.0.0.1", "--turn-host", "127.0.0.1",
                 "--port", port.c_str()});
  wait_hosting(host, 5000);
  ASSERT_EQ(host.net.room_code.len, 8u);
  Game guest(Args{"--rooms-url", url.c_str(), "--room", host.net.room_code.value});
  wait_joined(host, guest, true);
  ASSERT_NE(guest.net.runtime, nullptr);
  EXPECT_EQ(netcode_state(guest.net.runtime), (u32)NETCODE_RUNNING);
  EXPECT_TRUE(login_verified(host, guest)) << "the login issued by https://127.0.0.1:port did not verify";
  unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

TEST(TtRoomsService, ReadyEndingInRtcPlaysOverTheWebRtcStyleCarrier) {
  enter_lane();
  Service service(true);
  ASSERT_GT(service.port, 0);
  std::string url = "ws://127.0.0.1:" + std::to_string(service.port);
  std::string port = std::to_string(20000 + (getpid() + 2) % 20000);
  Game host(Args{"--rooms-url", url.c_str(), "--host-room", "--port", port.c_str()});
  wait_hosting(host);
  ASSERT_EQ(host.net.room_code.len, 8u);
  Game guest(Args{"--rooms-url", url.c_str(), "--room", host.net.room_code.value});
  wait_joined(host, guest, false);
  EXPECT_EQ(guest.net.peer_paths, 1u);
  ASSERT_NE(guest.net.runtime, nullptr);
  ASSERT_EQ(netcode_state(guest.net.runtime), (u32)NETCODE_RUNNING);
  NetcodeStats stats;
  netcode_stats(&stats, guest.net.runtime);
  EXPECT_EQ(stats.carrier, (u32)NET_KIND_RTC);
}

TEST(TtRoomsService, ALoginForAnotherRoomDoesNotVerify) {
  enter_lane();
  Service service;
  ASSERT_GT(service.port, 0);
  std::string url = "ws://127.0.0.1:" + std::to_string(service.port);
  std::string port = std::to_string(20000 + (getpid() + 3) % 20000);
  Game host(Args{"--rooms-url", url.c_str(), "--host-room", "--port", port.c_str()});
  for (u32 i = 0; i < 3000 && !(host.net.runtime && netcode_ice_ready(host.net.runtime)); ++i) {
    host.frame();
    usleep(1000);
  }
  ASSERT_TRUE(host.net.runtime && netcode_ice_ready(host.net.runtime));
  // The host now checks logins against another room's code: the guest's token names this one.
  TtRooms* r = tt_rooms_of(&host.net);
  char issuer[256];
  tt_rooms_base_url(&host.net, issuer, sizeof issuer);
  NetcodeIdentityKeysDesc kd{issuer, "00000000", r->room_keys, r->room_keys_len, host.net.room_user_id.value, "Host"};
  ASSERT_TRUE(netcode_identity_keys(host.net.runtime, &kd));
  Log log;
  Game guest(Args{"--rooms-url", url.c_str(), "--room", host.net.room_code.value});
  for (u32 i = 0; i < 20000 && !log.has("did not verify on this host"); ++i) {
    host.frame();
    guest.frame();
    usleep(500);
  }
  EXPECT_TRUE(log.has("its ID token is for another title"));
  EXPECT_TRUE(log.has("the player's login did not verify on this host"));
  EXPECT_EQ(host.net.runtime->connection_count, 1u);  // the host's own player only
}

// A hostile service whose logins name a certificate digest other than the one in the host's ticket
// line: the host refuses the guest's login and keeps playing alone.
TEST(TtRoomsService, ALoginForAnotherCertificateDoesNotVerify) {
  enter_lane();
  Service service(false, " --hostile-nonce");
  ASSERT_GT(service.port, 0);
  std::string url = "ws://127.0.0.1:" + std::to_string(service.port);
  std::string port = std::to_string(20000 + (getpid() + 5) % 20000);
  Game host(Args{"--rooms-url", url.c_str(), "--host-room", "--port", port.c_str()});
  for (u32 i = 0; i < 3000 && !(host.net.runtime && netcode_ice_ready(host.net.runtime)); ++i) {
    host.frame();
    usleep(1000);
  }
  ASSERT_TRUE(host.net.runtime && netcode_ice_ready(host.net.runtime));
  Log log;
  Game guest(Args{"--rooms-url", url.c_str(), "--room", host.net.room_code.value});
  for (u32 i = 0; i < 20000 && !log.has("did not verify on this host"); ++i) {
    host.frame();
    guest.frame();
    usleep(500);
  }
  EXPECT_TRUE(log.has("its ID token is for another host"));
  EXPECT_TRUE(log.has("the player's login did not verify on this host"));
  EXPECT_EQ(host.net.runtime->connection_count, 1u);  // the host's own player only
}

// A second guest presenting the ticket the host made for the first (as one that copied it would,
// with its own valid login; the stand-in hands every later guest the first guest's ticket): the
// host refuses it as already used from another address, and the first guest plays on.
TEST(TtRoomsService, AGuestReplayingAnotherGuestsTicketIsRefused) {
  enter_lane();
  Service service(false, " --replay-ticket");
  ASSERT_GT(service.port, 0);
  std::string url = "ws://127.0.0.1:" + std::to_string(service.port);
  std::string port = std::to_string(20000 + (getpid() + 6) % 20000);
  Game host(Args{"--rooms-url", url.c_str(), "--host-room", "--port", port.c_str()});
  wait_hosting(host);
  ASSERT_EQ(host.net.room_code.len, 8u);
  Game first(Args{"--rooms-url", url.c_str(), "--room", host.net.room_code.value});
  wait_joined(host, first, true);
  ASSERT_NE(first.net.runtime, nullptr);
  ASSERT_EQ(netcode_state(first.net.runtime), (u32)NETCODE_RUNNING);
  ASSERT_TRUE(login_verified(host, first));
  Log log;
  Game second(Args{"--rooms-url", url.c_str(), "--room", host.net.room_code.value});
  for (u32 i = 0; i < 20000 && !log.has("connect token already used") && host.net.runtime->connection_count < 3; ++i) {
    host.frame();
    first.frame();
    second.frame();
    usleep(500);
  }
  EXPECT_TRUE(log.has("netcode: disconnected: error 260 by the server 'connect token already used'"));
  EXPECT_FALSE(login_verified(host, second));
  // The rightful guest keeps its place and goes on playing.
  for (u32 i = 0; i < 200; ++i) {
    host.frame();
    first.frame();
    second.frame();
    usleep(500);
  }
  EXPECT_EQ(host.net.runtime->connection_count, 2u);
  ASSERT_NE(first.net.runtime, nullptr);
  EXPECT_EQ(netcode_state(first.net.runtime), (u32)NETCODE_RUNNING);
  EXPECT_TRUE(login_verified(host, first));
}

TEST(TtRoomsService, ARestartedHostReclaimsItsRoomWithTheSecretFromAFile) {
  enter_lane();
  Service service;
  ASSERT_GT(service.port, 0);
  std::string url = "ws://127.0.0.1:" + std::to_string(service.port);
  std::string port = std::to_string(20000 + (getpid() + 4) % 20000);
  std::string code, secret;
  {
    Game first(Args{"--rooms-url", url.c_str(), "--host-room", "--port", port.c_str()});
    for (u32 i = 0; i < 3000 && !(first.net.runtime && first.net.room_code.len == 8 && first.net.host_secret.len); ++i) {
      first.frame();
      usleep(1000);
    }
    ASSERT_EQ(first.net.room_code.len, 8u);
    code = first.net.room_code.value;
    secret = first.net.host_secret.value;
  }  // the program ends: its socket closes and the service keeps the room for a while
  char path[] = "/tmp/tt_rooms_rehostXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, secret.data(), secret.size()), (ssize_t)secret.size());
  close(fd);
  std::string at = std::string("@") + path;
  {
    Log log;
    Game again(Args{"--rooms-url", url.c_str(), "--rehost-room", code.c_str(), "--rehost-secret", at.c_str(), "--port",
                    port.c_str()});
    for (u32 i = 0; i < 3000 && !log.has("rooms: resumed hosting"); ++i) {
      again.frame();
      usleep(1000);
    }
    EXPECT_TRUE(log.has("rooms: resumed hosting " + code));
    EXPECT_STREQ(again.net.room_code.value, code.c_str());
    EXPECT_EQ(again.net.reclaiming, 0u);
    for (const std::string& l : log.lines) EXPECT_EQ(l.find(secret), std::string::npos) << l;  // never logged
  }
  // A wrong secret: the service ends the socket and the player goes on offline.
  fd = open(path, O_WRONLY | O_TRUNC);
  ASSERT_EQ(write(fd, "0123456789abcdef0123456789abcdef", 32), 32);
  close(fd);
  Game wrong(Args{"--rooms-url", url.c_str(), "--rehost-room", code.c_str(), "--rehost-secret", at.c_str()});
  for (u32 i = 0; i < 3000 && !(wrong.net.status_text && strcmp(wrong.net.status_text, "Previous room expired") == 0);
       ++i) {
    wrong.frame();
    usleep(1000);
  }
  EXPECT_STREQ(wrong.net.status_text, "Previous room expired");
  EXPECT_EQ(wrong.net.host_secret.len, 0u);
  unlink(path);
}

// coturn on 127.0.0.1:3478 (the TURN port the rooms use) taking the stand-in's time-limited
// credentials; both sides relay only.
struct Coturn {
  pid_t pid = -1;
  Coturn() {
    std::vector<std::string> args = {"/usr/bin/turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                                     "--listening-port=3478", "--min-port=49160", "--max-port=49199",
                                     "--use-auth-secret", "--static-auth-secret=pellimore-test-turn-secret",
                                     "--realm=pellimore.test", "--allow-loopback-peers", "--no-dtls", "--no-tls",
                                     "--no-cli", "--log-file=/dev/null", "--no-stdout-log",
                                     "--pidfile=/tmp/tt_rooms_coturn_" + std::to_string(getpid()) + ".pid"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back((char*)a.c_str());
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
    usleep(300000);  // coturn opens its listener before serving; allocations are retried anyway
  }
  ~Coturn() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

TEST(TtRoomsService, RelayOnlyPlaysThroughCoturn) {
  enter_lane();
  Coturn turn;
  ASSERT_GT(turn.pid, 0);
  Service service;
  ASSERT_GT(service.port, 0);
  std::string url = "ws://127.0.0.1:" + std::to_string(service.port);
  std::string port = std::to_string(20000 + (getpid() + 1) % 20000);
  Game host(Args{"--rooms-url", url.c_str(), "--host-room", "--relay-only", "--port", port.c_str()});
  wait_hosting(host);
  ASSERT_EQ(host.net.room_code.len, 8u);
  Game guest(Args{"--rooms-url", url.c_str(), "--room", host.net.room_code.value, "--relay-only"});
  wait_joined(host, guest, false, 30000);
  ASSERT_NE(guest.net.runtime, nullptr);
  ASSERT_EQ(netcode_state(guest.net.runtime), (u32)NETCODE_RUNNING);
  IcePeerInfo info{};
  for (u32 i = 0; i < 5000 && !netcode_ice_peer_info(guest.net.runtime, NETCODE_NONE, &info); ++i) {
    host.frame();
    guest.frame();
    usleep(1000);
  }
  EXPECT_EQ(info.path, ICE_PATH_TURN_UDP);
}

}  // namespace

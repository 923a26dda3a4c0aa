// The netcode runtime: role options, start-up refusals, the tick clock, the phase lists of each
// role, join tickets and their text forms, the simulated-network grammar, the link's budgets and
// a host whose own player joins through the loopback network and mirrors the server's ghosts, and
// a dedicated server and a client in one process over real loopback UDP.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

#include "engine/netcode/net_identity.h"
#include "engine/netcode/net_link.h"
#include "engine/netcode/net_runtime.h"
#include "engine/netcode/net_runtime_internal.h"
#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "net_test_util.h"

namespace {

// Builds an argv from literals, with "prog" standing in as the program name. The pointers are
// collected after all strings are in place, because a growing vector moves its strings and would
// leave earlier pointers dangling. Copying an Args would have the same effect, so the tests build
// it where it is used.
struct Args {
  std::vector<std::string> text;
  std::vector<char*> ptrs;
  Args(std::initializer_list<const char*> a) {
    text.emplace_back("prog");
    for (const char* s : a) text.emplace_back(s);
    for (auto& s : text) ptrs.push_back(s.data());
  }
  i32 argc() { return (i32)ptrs.size(); }
  char** argv() { return ptrs.data(); }
};

// A registry of one positioned piece type, as the end-to-end tests share it.
struct Game {
  NetTestTypes types;
  NetComponentDesc* pos;
  Game() {
    pos = types.desc("RtPos", 0x9101, "iii", 3);
    types.type("piece", {pos});
  }
};

TEST(NetRuntime, RoleOptions) {
  CountingHeap heap;
  // The same options object goes through all the parses, so each one has to write the role itself;
  // without arguments the role is host.
  NetcodeRoleOptions o;
  {
    Args a{};
    ASSERT_TRUE(netcode_parse_role_options(a.argc(), a.argv(), &o, &heap.alloc));
    EXPECT_EQ(o.role, (u32)NETCODE_HOST);
  }
  {
    Args a{"--server"};
    ASSERT_TRUE(netcode_parse_role_options(a.argc(), a.argv(), &o, &heap.alloc));
    EXPECT_EQ(o.role, (u32)NETCODE_SERVER);
  }
  {
    Args a{"--host"};
    ASSERT_TRUE(netcode_parse_role_options(a.argc(), a.argv(), &o, &heap.alloc));
    EXPECT_EQ(o.role, (u32)NETCODE_HOST);
    EXPECT_EQ(o.codebook_record, 0u);
  }
  {
    Args a{"--server", "--netcode-record"};
    ASSERT_TRUE(netcode_parse_role_options(a.argc(), a.argv(), &o, &heap.alloc));
    EXPECT_EQ(o.role, (u32)NETCODE_SERVER);
    EXPECT_EQ(o.codebook_record, 1u);
  }
  // 2050 digits are valid hexadecimal of even length, 1025 bytes, so this case is refused for
  // something other than its digits. The shorter cases cover an odd digit count ("abc"), letters
  // outside the range ("zz") and well-formed digits that hold no ticket ("0011").
  const std::string too_long(2050, 'a');
  struct Case {
    std::vector<const char*> args;
    const char* error;
  } cases[] = {
      {{"--join"}, "netcode: --join needs a ticket"},
      {{"--server", "--join", "abcd"}, "netcode: --server and --join ask for two roles"},
      {{"--join", "abc"}, "netcode: --join: not a ticket"},
      {{"--join", "zz"}, "netcode: --join: not a ticket"},
      {{"--join", "0011"}, "netcode: --join: not a ticket"},
      {{"--join", too_long.c_str()}, "netcode: --join: not a ticket"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> text{"prog"};
    for (const char* s : c.args) text.emplace_back(s);
    std::vector<char*> ptrs;
    for (auto& s : text) ptrs.push_back(s.data());
    // A fresh log per case, so a message left by an earlier case cannot satisfy the check.
    NetTestLog log;
    EXPECT_FALSE(netcode_parse_role_options((i32)ptrs.size(), ptrs.data(), &o, &heap.alloc)) << c.error;
    EXPECT_TRUE(log.has(c.error)) << c.error;
  }
  // Neither accepted nor refused command lines may leave memory allocated.
  EXPECT_EQ(heap.live, 0);
}

TEST(NetRuntime, InitRefusalsAndDefaults) {
  net_test_enter_lane();
  CountingHeap heap;
  Game g;
  EcsWorld* w = ecs_world_create();
  EcsWorld* sw = ecs_world_create();
  // Starts from a descriptor with the common fields filled in; each case then changes or leaves
  // out the one thing its message is about. Host and client cases are incomplete as they come from
  // here, since no server world or ticket is set.
  auto base = [&](u32 role) {
    NetcodeDesc d{};
    d.role = role;
    d.world = w;
    d.registry = g.types.reg();
    d.alloc = &heap.alloc;
    return d;
  };
  struct Case {
    const char* name;
    NetcodeDesc d;
    const char* error;
  };
  std::vector<Case> cases;
  cases.push_back({"no registry", base(NETCODE_SERVER), "netcode_init: role, world, registry and alloc are required"});
  cases.back().d.registry = nullptr;
  cases.push_back({"bot", base(NETCODE_BOT), "netcode_init: bots need a development build"});
  cases.push_back({"host without server world", base(NETCODE_HOST), "a host needs its own server_world"});
  cases.push_back({"host with the same world", base(NETCODE_HOST), "a host needs its own server_world"});
  cases.back().d.server_world = w;
  cases.push_back({"client without ticket", base(NETCODE_CLIENT), "netcode_init: a client needs a join ticket"});
  cases.push_back({"65521 connections", base(NETCODE_SERVER), "netcode_init: max_connections 65521 above 65520"});
  cases.back().d.server_desc.max_connections = 65521;
  cases.push_back({"interval 17", base(NETCODE_SERVER), "netcode_init: net_interval 17 above 16"});
  cases.back().d.server.net_interval = 17;
  cases.push_back({"local-only server", base(NETCODE_SERVER), "netcode_init: local_only is a host with no socket"});
  cases.back().d.server.local_only = 1;
  for (Case& c : cases) {
    NetTestLog log;
    EXPECT_EQ(netcode_init(&c.d), nullptr) << c.name;
    EXPECT_TRUE(log.has(c.error)) << c.name;
  }
  // A refused start has to give back whatever it allocated before it noticed the problem.
  EXPECT_EQ(heap.live, 0);
  // Defaults: 60 ticks of 16666 us, lane 1; 64 ticks give 15625 us.
  for (auto [rate, us] : {std::pair<u32, u32>{0, 16666}, {64, 15625}}) {
    // A rate of 0 selects the default of 60. The tick length is 1000000 divided by the rate,
    // rounded down: 60 gives 16666 and 64 gives 15625.
    NetcodeDesc d = base(NETCODE_SERVER);
    d.tick_rate = rate;
    d.server_desc.max_connections = 4;
    d.server_desc.max_ghosts = 64;
    // 16 is the largest interval accepted; the refused case above uses 17.
    d.server.net_interval = 16;
    NetcodeRuntime* rt = netcode_init(&d);
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->tick_us, us);
    EXPECT_EQ(rt->lane, 1u);
    // State 0 is a server that has not opened its sockets yet, which happens in the first frame
    // and not in netcode_init.
    EXPECT_EQ(netcode_state(rt), 0u);
    netcode_close(rt);
  }
  netcode_close(nullptr);
  EXPECT_EQ(heap.live, 0);
  ecs_world_destroy(w);
  ecs_world_destroy(sw);
}

TEST(NetRuntime, TickClock) {
  f64 a = 0, p = 0;
  EXPECT_EQ(netcode_tick_clock(&a, &p, 16666, 16666), 1u);
  a = 0, p = 0;
  // A frame of 5.5 ticks runs 4 and drops the rest: both the accumulator and the phase go back to
  // zero, so a long stall does not leave a backlog for later frames.
  EXPECT_EQ(netcode_tick_clock(&a, &p, 16666 * 5.5, 16666), 4u);
  EXPECT_EQ(a, 0.0);
  EXPECT_EQ(p, 0.0);
  // Frames of one tick keep running one tick each while the phase settles the accumulator near half a tick.
  u32 total = 0;
  for (u32 i = 0; i < 200; ++i) total += netcode_tick_clock(&a, &p, 16666, 16666);
  EXPECT_EQ(total, 200u);
  // The sum must lie within a quarter of a tick of the middle, about 8333 plus or minus 4167
  // microseconds. Sitting there keeps small variations in frame time from producing frames with no
  // tick or with two.
  EXPECT_NEAR(a + p, 16666 / 2.0, 16666 / 4.0);
  // Tick 0 is skipped at the wrap: 0xFFFFFFFF + 1 and 0xFFFFFFFE + 2 would both land on 0 and give
  // 1 instead.
  EXPECT_EQ(netcode_tick_advance(0xFFFFFFFFu, 1), 1u);
  EXPECT_EQ(netcode_tick_advance(0xFFFFFFFEu, 2), 1u);
  EXPECT_EQ(netcode_tick_advance(5, 3), 8u);
}

// Copies the phase names of one list in running order. List 0 holds the phases before the update
// and list 1 those after it.
std::vector<std::string> names(const NetcodeRuntime* rt, u32 list) {
  u32 n;
  const NetcodePhase* p = netcode_phase_list(rt, list, &n);
  std::vector<std::string> out;
  for (u32 i = 0; i < n; ++i) out.emplace_back(p[i].name);
  return out;
}

TEST(NetRuntime, PhaseListsPerRole) {
  net_test_enter_lane();
  CountingHeap heap;
  Game g;
  EcsWorld* w = ecs_world_create();
  EcsWorld* sw = ecs_world_create();
  NetcodeDesc d{};
  d.world = w;
  d.registry = g.types.reg();
  d.alloc = &heap.alloc;
  d.server_desc.max_ghosts = 64;
  // A dedicated server: entries 1-7 and 1-29, no client entry.
  d.role = NETCODE_SERVER;
  NetcodeRuntime* rt = netcode_init(&d);
  ASSERT_NE(rt, nullptr);
  auto l0 = names(rt, 0), l1 = names(rt, 1);
  EXPECT_EQ(l0, (std::vector<std::string>{"host begin", "host slots", "events", "link begin", "link receive",
                                          "link merge", "joined"}));
  // The size is checked first because the fixed indices below would otherwise read past the end.
  // The indices pin the order, so adding a phase in the middle means updating them.
  ASSERT_EQ(l1.size(), 29u);
  EXPECT_EQ(l1[0], "prepass");
  EXPECT_EQ(l1[23], "link send begin");
  EXPECT_EQ(l1[25], "send");
  EXPECT_EQ(l1[28], "flush end");
  // Nothing listens before the first frame; every gated phase is skipped.
  EXPECT_EQ(rt->listening, 0u);
  netcode_close(rt);
  // Platform paths: zeroed records after the sockets, each with a listening endpoint that stays
  // quiet while the path is inactive.
  d.server.bind_address = "127.0.0.1";
  d.server.path_count = 2;
  rt = netcode_init(&d);
  ASSERT_NE(rt, nullptr);
  // The sockets open during the first frames, so the path records can be checked only after some
  // have run.
  for (u32 f = 0; f < 3; ++f) netcode_frame(rt, 1.0f / 60.0f);
  ASSERT_EQ(rt->listening, 1u);
  // One socket endpoint comes first and the two paths follow, so path 1 has endpoint index 1 + 1 =
  // 2.
  EXPECT_EQ(rt->endpoint_count, 3u);
  ASSERT_EQ(rt->path_total, 2u);
  EXPECT_EQ(rt->paths[1].endpoint_index, 2u);
  EXPECT_EQ(rt->paths[1].active, 0u);
  EXPECT_EQ(rt->endpoints[2], rt->paths[1].endpoint);
  netcode_close(rt);
  d.server.path_count = 0;
  // A host: 7 + 16 entries in list 0 and 29 + 1 in list 1 (44 argument entries at most).
  d.role = NETCODE_HOST;
  d.server_world = sw;
  // With local_only the host has no socket, so bind_address, still set from the server above,
  // plays no part in this start.
  d.server.local_only = 1;
  rt = netcode_init(&d);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(names(rt, 0).size(), 23u);
  EXPECT_EQ(names(rt, 1).size(), 30u);
  EXPECT_EQ(names(rt, 1).back(), "client flush");
  EXPECT_LE(rt->arg_count, 44u);
  netcode_close(rt);
  EXPECT_EQ(heap.live, 0);
  ecs_world_destroy(w);
  ecs_world_destroy(sw);
}

// A ticket laid out by hand: n host bytes, d digests, t token bytes.
std::vector<u8> ticket_bytes(const std::string& host, u32 d, u32 t, u16 udp = 4000, u32 interval = 1) {
  std::vector<u8> b{'Q', 'X', 'N', 'C', 3, 1};
  b.push_back((u8)udp);
  b.push_back((u8)(udp >> 8));
  b.push_back(0x2c);  // TCP 300
  b.push_back(0x01);
  b.push_back(60);
  b.push_back(0);
  b.push_back((u8)interval);
  for (u8 x : {0, 4, 0, 0}) b.push_back(x);
  for (u32 i = 0; i < 8; ++i) b.push_back((u8)(i + 1));
  b.push_back((u8)host.size());
  for (char c : host) b.push_back((u8)c);
  b.push_back((u8)d);
  for (u32 i = 0; i < 32 * d; ++i) b.push_back((u8)i);
  b.push_back((u8)t);
  b.push_back((u8)(t >> 8));
  // The token and the session key are filled by one running pattern, which lets a test tell from a
  // key byte whether the token length was honoured.
  for (u32 i = 0; i < t + 32; ++i) b.push_back((u8)(0x80 + i));
  return b;
}

TEST(NetRuntime, TicketFormat) {
  NetJoinTicket t;
  std::vector<u8> good = ticket_bytes("example.org", 1, 164);
  ASSERT_TRUE(netcode_ticket_parse(good.data(), (u32)good.size(), &t));
  // 61 + 11 + 32 + 164 = 268 bytes: the fixed part, the host name, one digest and the longest
  // token accepted.
  EXPECT_EQ(good.size(), 61u + 11 + 32 + 164);
  EXPECT_EQ(t.udp_port, 4000);
  EXPECT_EQ(t.tcp_port, 300);
  EXPECT_EQ(t.max_ghosts, 1024u);
  EXPECT_EQ(t.protocol_id, 0x0807060504030201ull);
  EXPECT_EQ(std::string(t.host, t.host_len), "example.org");
  EXPECT_EQ(t.token_len, 164u);
  // The key starts right after the token, at position 164 of the pattern, so its first byte is
  // 0x80 + 164 cut to 8 bits, 0x24.
  EXPECT_EQ(t.session_key[0], (u8)(0x80 + 164));
  // One byte more or less, port 0, interval 0 or 17, five digests, a 165-byte token, an empty host.
  std::vector<u8> longer = good;
  // The length has to match exactly: the parser refuses a trailing byte just as it refuses a
  // missing one.
  longer.push_back(0);
  EXPECT_FALSE(netcode_ticket_parse(longer.data(), (u32)longer.size(), &t));
  EXPECT_FALSE(netcode_ticket_parse(good.data(), (u32)good.size() - 1, &t));
  auto bad = [&](std::vector<u8> b) { return !netcode_ticket_parse(b.data(), (u32)b.size(), &t); };
  EXPECT_TRUE(bad(ticket_bytes("h", 0, 16, 0)));
  EXPECT_TRUE(bad(ticket_bytes("h", 0, 16, 4000, 0)));
  EXPECT_TRUE(bad(ticket_bytes("h", 0, 16, 4000, 17)));
  EXPECT_FALSE(bad(ticket_bytes("h", 0, 16, 4000, 16)));
  EXPECT_TRUE(bad(ticket_bytes("h", 5, 16)));
  EXPECT_TRUE(bad(ticket_bytes("h", 0, 165)));
  EXPECT_TRUE(bad(ticket_bytes("", 0, 16)));
  // Port 0 is allowed with the WebRTC-style flag.
  std::vector<u8> rtc = ticket_bytes("h", 0, 16, 0);
  // Byte 5 holds the flags, after the four letters and the byte 3.
  rtc[5] |= NETCODE_TICKET_RTC;
  EXPECT_FALSE(bad(rtc));
  // Hexadecimal text.
  u8 out[4];
  EXPECT_EQ(netcode_hex_decode("0A0b", out, sizeof out), 2u);
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0x0B);
  EXPECT_EQ(netcode_hex_decode("abc", out, sizeof out), 0u);
  EXPECT_EQ(netcode_hex_decode("0g", out, sizeof out), 0u);
  // Five bytes do not fit into four, and the result is 0 rather than a shortened decode.
  EXPECT_EQ(netcode_hex_decode("0011223344", out, sizeof out), 0u);
  char text[8];
  // Two bytes need four digits and a terminator, so 5 is enough and 4 is refused. The text
  // expected here also depends on the failed decodes above having left the first two bytes of out
  // alone.
  EXPECT_EQ(netcode_hex_encode(out, 2, text, 5), 4u);
  EXPECT_STREQ(text, "0a0b");
  EXPECT_EQ(netcode_hex_encode(out, 2, text, 4), 0u);
  char digest[65];
  // The first digest is filled with 0, 1, 2 and so on, so the text starts "0001". Its 64 digits
  // need a buffer of 65, and 64 is refused.
  EXPECT_EQ(netcode_ticket_digest_hex(good.data(), (u32)good.size(), digest, sizeof digest), 64u);
  EXPECT_EQ(std::string(digest, 4), "0001");
  EXPECT_EQ(netcode_ticket_digest_hex(good.data(), (u32)good.size(), digest, 64), 0u);
}

TEST(NetRuntime, TicketFallbackUrl) {
  NetJoinTicket t;
  std::vector<u8> b = ticket_bytes("play.example", 0, 16);
  ASSERT_TRUE(netcode_ticket_parse(b.data(), (u32)b.size(), &t));
  char url[128];
  EXPECT_GT(netcode_ticket_fallback_url(&t, url, sizeof url), 0u);
  EXPECT_STREQ(url, "ws://play.example:300/qx");
  t.flags |= NETCODE_TICKET_WSS;
  netcode_ticket_fallback_url(&t, url, sizeof url);
  EXPECT_STREQ(url, "wss://play.example:300/qx");
  // An address with colons must go into brackets, or its last part would read as the port.
  t.host = "::1";
  t.host_len = 3;
  netcode_ticket_fallback_url(&t, url, sizeof url);
  EXPECT_STREQ(url, "wss://[::1]:300/qx");
  // Without a TCP port there is nothing to fall back to. The buffer is emptied as well, so the URL
  // of the previous call does not remain in it.
  t.tcp_port = 0;
  EXPECT_EQ(netcode_ticket_fallback_url(&t, url, sizeof url), 0u);
  EXPECT_STREQ(url, "");
}

TEST(NetRuntime, TicketFileMustBePrivate) {
  std::vector<u8> b = ticket_bytes("h", 0, 16);
  std::string hex = net_test_hex(b.data(), (u32)b.size());
  char path[] = "/tmp/qx_ticketXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Writes the hexadecimal text with a line end, as a shell would leave it; the reader has to
  // accept the newline.
  ASSERT_EQ(write(fd, (hex + "\n").data(), hex.size() + 1), (ssize_t)hex.size() + 1);
  close(fd);
  u8 out[NETCODE_TICKET_MAX];
  std::string arg = std::string("@") + path;
  chmod(path, 0600);
  EXPECT_EQ(netcode_ticket_from_text(arg.c_str(), out, sizeof out), (u32)b.size());
  // Mode 0640 adds read access for the group, which is enough to refuse the file.
  chmod(path, 0640);
  {
    NetTestLog log;
    EXPECT_EQ(netcode_ticket_from_text(arg.c_str(), out, sizeof out), 0u);
    EXPECT_TRUE(log.has("may be read by others"));
    // The refusal may name the file but must not print the ticket, since that would put its key in
    // the log.
    EXPECT_FALSE(log.has(hex.substr(0, 16)));
  }
  unlink(path);
  // Without the leading '@' the argument is the ticket text itself, and no file is involved.
  EXPECT_EQ(netcode_ticket_from_text(hex.c_str(), out, sizeof out), (u32)b.size());
}

TEST(NetRuntime, SimGrammar) {
  u32 conn;
  NetSim s;
  ASSERT_TRUE(net_sim_parse("2:lag300", &conn, &s));
  EXPECT_EQ(conn, 2u);
  NetSim lag300{};
  // Finds the profile by name, so the test does not depend on its place in the table.
  for (u32 i = 0; i < NET_SIM_PROFILES; ++i)
    if (std::string(net_sim_profile_name(i)) == "lag300") lag300 = net_sim_profile(i);
  EXPECT_EQ(memcmp(&s, &lag300, sizeof s), 0);
  ASSERT_TRUE(net_sim_parse("2 lag300", &conn, &s));
  EXPECT_EQ(conn, 2u);
  ASSERT_TRUE(net_sim_parse("LAN", &conn, &s));
  // Without a connection in front, the parser reports 0xFFFFFFFF, which stands for all
  // connections.
  EXPECT_EQ(conn, 0xFFFFFFFFu);
  ASSERT_TRUE(net_sim_parse(" lag=150, jitter = 30,loss=2 ", &conn, &s));
  EXPECT_EQ(s.up.lag, 150u);
  EXPECT_EQ(s.down.jitter, 30u);
  // Loss is kept in parts per million, so 2 percent is 20000. A field without a prefix applies to
  // both directions.
  EXPECT_EQ(s.down.loss, 20000u);
  EXPECT_EQ(s.up.loss, 20000u);
  ASSERT_TRUE(net_sim_parse("up_loss=0.5", &conn, &s));
  EXPECT_EQ(s.up.loss, 5000u);
  // The previous text had set this to 20000, so every parse has to start from a cleared setting.
  EXPECT_EQ(s.down.loss, 0u);
  ASSERT_TRUE(net_sim_parse("loss=100", &conn, &s));
  EXPECT_EQ(s.up.loss, 1000000u);
  ASSERT_TRUE(net_sim_parse("loss=1.23456", &conn, &s));
  // Digits beyond the fourth decimal are cut off and not rounded: 1.23456 percent would be
  // 12345.6.
  EXPECT_EQ(s.up.loss, 12345u);
  ASSERT_TRUE(net_sim_parse("reorder=5,kbps=256,mtu=1200,", &conn, &s));
  EXPECT_EQ(s.up.reorder, 50000u);
  // The delay of 30 was not in the text; it is filled in when only the reorder rate is given.
  EXPECT_EQ(s.up.reorder_delay, 30u);
  // 256 kilobits a second are 256 * 1000 / 8 = 32000 bytes a second, and the queue defaults to one
  // second of that rate.
  EXPECT_EQ(s.down.rate, 32000u);
  EXPECT_EQ(s.down.queue, 32000u);
  EXPECT_EQ(s.mtu, 1200u);
  // The rejected texts probe the edges of the grammar. mtu exists once and takes no direction
  // prefix, loss ends at 100, and a lone "5" is looked up as a profile because no separator
  // follows it. 34359739 kbps times 125 is 4294967375 bytes a second, just past what 32 bits hold.
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"up_mtu=1200", "is not a field"}, {"loss=100.1", "is not a field"}, {"loss=101", "is not a field"},
      {"lag=", "is not a field"},        {"lag=x", "is not a field"},      {"5", "is not a profile"},
      {"fast", "is not a profile"},      {"", "net_sim: [<connection>:]"}, {"99999999999:lan", "is not a number"},
      {"kbps=34359739", "is not a field"},
  };
  for (const Bad& b : bad) {
    NetTestLog log;
    EXPECT_FALSE(net_sim_parse(b.text, &conn, &s)) << b.text;
    EXPECT_TRUE(log.has(b.error)) << b.text;
  }
}

TEST(NetRuntime, LinkBudgetsAndSlots) {
  u32 n;
  // With 0 as the first argument the snapshot has to fit one message, so the budget is the smaller
  // of the window and 1200.
  EXPECT_EQ(net_link_budget(0, 800, 1200, &n), 800u);
  EXPECT_EQ(net_link_budget(0, 5000, 1200, &n), 1200u);
  // 2400 bytes make two fragments, each giving 5 of its 1200 bytes to a header: 2 * 1195 = 2390.
  EXPECT_EQ(net_link_budget(2400, 5000, 1200, &n), 2390u);
  EXPECT_EQ(n, 2u);
  // However large the limit and the window are, a snapshot gets at most 8 fragments, 9560 bytes.
  EXPECT_EQ(net_link_budget(100000, 100000, 1200, &n), 8u * 1195);
  EXPECT_EQ(n, 8u);
  // A 2400-byte snapshot in messages of 1200 bytes: 1195 + 1195 + 10 bytes of payload.
  EXPECT_EQ(net_fragment_count(2400, 1200), 3u);
  u8 snap[2400] = {}, part[1200];
  // The third fragment carries what two full ones leave over, 2400 - 2390 = 10 bytes, plus its
  // 5-byte header.
  EXPECT_EQ(net_fragment_write(part, snap, 2400, 1200, 1, 2, 3), 15u);
  // With interval 4, slot 5 is served where send_tick + 5 is a multiple of 4.
  std::vector<u32> due;
  for (u32 t = 0; t < 12; ++t)
    if (net_link_slot_due(5, t, 4)) due.push_back(t);
  EXPECT_EQ(due, (std::vector<u32>{3, 7, 11}));
  // The rate is rounded up: 1000000 / 16666 is slightly above 60 and gives 61, and at interval 4
  // slightly above 15 gives 16. Zeros fall back to 60 instead of dividing by zero.
  EXPECT_EQ(net_link_snapshots_per_second(1, 16666), 61u);
  EXPECT_EQ(net_link_snapshots_per_second(4, 16666), 16u);
  EXPECT_EQ(net_link_snapshots_per_second(0, 0), 60u);
}

// ---------------------------------------------------------------------------------------------
// End to end

struct Session {
  CountingHeap heap;
  Game g;
  std::vector<EcsWorld*> worlds;
  std::vector<NetcodeRuntime*> runtimes;
  u64 pos_id = 0;
  EcsWorld* world() {
    worlds.push_back(ecs_world_create());
    return worlds.back();
  }
  ~Session() {
    for (NetcodeRuntime* rt : runtimes) netcode_close(rt);
    for (EcsWorld* w : worlds) ecs_world_destroy(w);
  }
  // Server and client descriptors both come from here and so share the protocol id and the type
  // registry, which they need to agree on to join. Tests then set what differs between the roles.
  NetcodeDesc desc(u32 role, EcsWorld* w) {
    NetcodeDesc d{};
    d.role = role;
    d.world = w;
    d.registry = g.types.reg();
    d.alloc = &heap.alloc;
    d.protocol_id = 0x51585254ull;
    d.server_desc.max_ghosts = 256;
    d.server_desc.max_connections = 4;
    return d;
  }
  // Makes a ghost whose position is {v, 2v, v + 5}, for instance {7, 14, 12} for 7. Its NetGhost
  // starts as zeros: index 0 means the server has not taken it up yet and owner 0 means nobody
  // owns it. Registering on each call relies on a known name giving back its existing id.
  u64 spawn(EcsWorld* sw, u32 v) {
    pos_id = ecs_component_register(sw, 12, 4, "RtPos");
    u64 e = ecs_entity_new(sw);
    NetGhost gh{0, 0, 0, 0};
    ecs_set(sw, e, ecs_component_register(sw, sizeof(NetGhost), 4, "NetGhost"), &gh);
    u32 p[3] = {v, v * 2, v + 5};
    ecs_set(sw, e, pos_id, p);
    return e;
  }
  // Gives each runtime one frame in list order until done() holds. Reaching the limit is not
  // reported, so a test has to check its condition again afterwards.
  void frames(const std::vector<NetcodeRuntime*>& rts, const std::function<bool()>& done, u32 limit) {
    for (u32 i = 0; i < limit && !done(); ++i)
      for (NetcodeRuntime* rt : rts) netcode_frame(rt, 1.0f / 60.0f);
  }
};

// Whether the client's mirror holds the server's ghost with its state.
bool mirrored(NetcodeRuntime* server, NetcodeRuntime* client, EcsWorld* sw, u64 e, u64 pos_id) {
  if (!client->client) return false;
  const NetGhost* g = (const NetGhost*)ecs_get(sw, e, server->server->ghost_id);
  if (!g || g->index == 0) return false;
  const GhostMirrorEntry& m = client->client->mirror[g->index];
  if (!m.in_use || !m.history) return false;
  const u32* s = m.history + (u64)m.history_head * client->client->ghost_types[0].W;
  return memcmp(s, ecs_get(sw, e, pos_id), 12) == 0;
}

TEST(NetRuntimeEndToEnd, HostPlayerJoinsThroughTheLoopbackNetwork) {
  net_test_enter_lane();
  Session s;
  EcsWorld* pw = s.world();
  EcsWorld* sw = s.world();
  NetcodeDesc d = s.desc(NETCODE_HOST, pw);
  d.server_world = sw;
  d.server.local_only = 1;
  NetcodeRuntime* rt;
  {
    NetTestLog log;
    rt = netcode_init(&d);
    ASSERT_NE(rt, nullptr);
    s.runtimes.push_back(rt);
    netcode_frame(rt, 1.0f / 60.0f);
    EXPECT_TRUE(log.has("netcode: local host: its own player only, no socket or listener"));
  }
  EXPECT_EQ(rt->listening, 1u);
  u64 e = s.spawn(sw, 7);
  // A host is server and client in one runtime, so the same pointer goes in for both.
  s.frames({rt}, [&] { return mirrored(rt, rt, sw, e, s.pos_id); }, 20000);
  ASSERT_TRUE(mirrored(rt, rt, sw, e, s.pos_id));
  EXPECT_EQ(netcode_state(rt), 2u);
  EXPECT_EQ(rt->connection_count, 1u);
  u32 local = netcode_local_connection(rt);
  ASSERT_NE(local, NETCODE_NONE);
  EXPECT_EQ(rt->slot_client[local], NETCODE_HOST_PLAYER);
  // The ghost changes and the mirror follows.
  u32 p[3] = {100, 200, 300};
  // This changes the server's copy at once, so mirrored() turns false and the next wait ends when
  // the new state has really arrived.
  ecs_set(sw, e, s.pos_id, p);
  s.frames({rt}, [&] { return mirrored(rt, rt, sw, e, s.pos_id); }, 300);
  EXPECT_TRUE(mirrored(rt, rt, sw, e, s.pos_id));
  NetcodeStats st;
  netcode_stats(&st, rt);
  EXPECT_GT(st.snapshots, 0u);
  EXPECT_GT(st.recv_unreliable, 0u);
  EXPECT_EQ(st.connection_count, 1u);
  // Only the host's own player gets a ticket in local-only mode.
  u8 ticket[NETCODE_TICKET_MAX];
  NetcodeTicketDesc td{};
  td.client_id = 5;
  EXPECT_EQ(netcode_make_ticket(rt, &td, ticket, sizeof ticket), 0u);
  td.client_id = NETCODE_HOST_PLAYER;
  u32 n = netcode_make_ticket(rt, &td, ticket, sizeof ticket);
  EXPECT_GT(n, 0u);
  // One byte too little gives 0, not a cut-off ticket.
  EXPECT_EQ(netcode_make_ticket(rt, &td, ticket, n - 1), 0u);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// A dedicated server and a client in one process over real loopback UDP

namespace {

TEST(NetRuntimeEndToEnd, ServerAndClientOverUdpJoinMirrorAndLeave) {
  net_test_enter_lane();
  // Runs the whole session twice, over QUIC and then over the plain UDP carrier, which the server
  // has to allow through udp_allow_plaintext.
  for (u32 udp_carrier : {0u, 1u}) {
    Session s;
    EcsWorld* sw = s.world();
    EcsWorld* cw = s.world();
    NetcodeDesc d = s.desc(NETCODE_SERVER, sw);
    d.server.bind_address = "127.0.0.1";
    d.server.udp_allow_plaintext = 1;
    NetcodeRuntime* server = netcode_init(&d);
    ASSERT_NE(server, nullptr);
    s.runtimes.push_back(server);
    {
      NetTestLog log;
      // The ticket below needs the real port, and the descriptor asks for none in particular, so
      // the server must have opened its socket first.
      netcode_frame(server, 1.0f / 60.0f);
      EXPECT_TRUE(log.has("netcode: server on udp ")) << udp_carrier;
    }
    ASSERT_EQ(server->listening, 1u);
    ASSERT_NE(server->udp_port, 0);
    u64 e = s.spawn(sw, 11);
    u8 ticket[NETCODE_TICKET_MAX];
    NetcodeTicketDesc td{};
    td.client_id = 42;
    u32 n = netcode_make_ticket(server, &td, ticket, sizeof ticket);
    ASSERT_GT(n, 0u);
    NetJoinTicket parsed;
    ASSERT_TRUE(netcode_ticket_parse(ticket, n, &parsed));
    EXPECT_EQ(parsed.udp_port, server->udp_port);
    // The ticket pins the server's certificate: the client gets its digest along with the address,
    // which is why exactly one digest is expected.
    EXPECT_EQ(parsed.flags & NETCODE_TICKET_PINNED, (u32)NETCODE_TICKET_PINNED);
    EXPECT_EQ(parsed.digest_count, 1u);
    NetcodeDesc cd = s.desc(NETCODE_CLIENT, cw);
    cd.client.ticket = ticket;
    cd.client.ticket_len = n;
    cd.client.udp_carrier = udp_carrier;
    // Turns the client's simulator on from the start, as the netcode_set_sim call further down
    // needs it.
    cd.client.network_sim = 1;
    NetcodeRuntime* client = netcode_init(&cd);
    ASSERT_NE(client, nullptr);
    s.runtimes.push_back(client);
    EXPECT_EQ(netcode_state(client), 1u);
    s.frames({server, client}, [&] { return mirrored(server, client, sw, e, s.pos_id); }, 20000);
    ASSERT_TRUE(mirrored(server, client, sw, e, s.pos_id)) << udp_carrier;
    EXPECT_EQ(netcode_state(client), 2u);
    NetcodeStats cs;
    netcode_stats(&cs, client);
    EXPECT_EQ(cs.carrier, udp_carrier ? (u32)NET_KIND_UDP : (u32)NET_KIND_QUIC);
    // The connection is an entity of the server world with the token's client id.
    ASSERT_EQ(server->connection_count, 1u);
    // Only one client has joined, so the first slot with an entity is its slot.
    u32 slot = 0;
    while (slot < server->max_connections && !server->slot_entity[slot]) slot++;
    ASSERT_LT(slot, server->max_connections);
    u64 ce = server->slot_entity[slot];
    const NetConnection* nc = (const NetConnection*)ecs_get(sw, ce, server->ids.connection);
    ASSERT_NE(nc, nullptr);
    EXPECT_EQ(nc->client_id, 42u);
    EXPECT_FALSE(ecs_has(sw, ce, server->ids.joined));  // retired after the server step that showed it
    EXPECT_EQ(netcode_local_connection(server), NETCODE_NONE);
    // The client's simulator takes settings; the server names a connection that exists or not.
    NetSim lan{};
    EXPECT_TRUE(netcode_set_sim(client, 0, &lan));
    EXPECT_TRUE(netcode_set_sim(server, slot, nullptr));
    EXPECT_FALSE(netcode_set_sim(server, slot + 1, nullptr));
    // An owned ghost of the client: destroyed when the client leaves.
    u64 owned = s.spawn(sw, 3);
    NetGhost* og = (NetGhost*)ecs_get(sw, owned, server->server->ghost_id);
    // Owners are stored as slot + 1, because 0 stands for a ghost without an owner and slot 0 is a
    // valid slot.
    og->owner = slot + 1;
    s.frames({server, client}, [&] { return mirrored(server, client, sw, owned, s.pos_id); }, 20000);
    // Closed by hand to play a leaving player. The client was the last runtime added, so pop_back
    // removes just that one from the session's list.
    netcode_close(client);
    s.runtimes.pop_back();
    s.frames({server}, [&] { return server->connection_count == 0 && !ecs_is_alive(sw, ce); }, 200000);
    EXPECT_EQ(server->connection_count, 0u);
    EXPECT_FALSE(ecs_is_alive(sw, ce));
    EXPECT_FALSE(ecs_is_alive(sw, owned));
    // The ghost without an owner stays; what goes with the player is what the player owned.
    EXPECT_TRUE(ecs_is_alive(sw, e));
  }
}

TEST(NetRuntimeEndToEnd, ClientOfAnotherBuildIsRefused) {
  net_test_enter_lane();
  Session s;
  EcsWorld* sw = s.world();
  EcsWorld* cw = s.world();
  NetcodeDesc d = s.desc(NETCODE_SERVER, sw);
  d.server.bind_address = "127.0.0.1";
  NetcodeRuntime* server = netcode_init(&d);
  ASSERT_NE(server, nullptr);
  s.runtimes.push_back(server);
  netcode_frame(server, 1.0f / 60.0f);
  u8 ticket[NETCODE_TICKET_MAX];
  NetcodeTicketDesc td{};
  td.client_id = 7;
  u32 n = netcode_make_ticket(server, &td, ticket, sizeof ticket);
  ASSERT_GT(n, 0u);
  // The client's registry has another ghost type.
  NetTestTypes other;
  // Another name, hash and word count than the server's registry, while the protocol id stays
  // equal, so the refusal comes from the comparison of the types.
  other.type("other", {other.desc("RtOther", 0x9202, "ii", 2)});
  NetcodeDesc cd = s.desc(NETCODE_CLIENT, cw);
  cd.registry = other.reg();
  cd.client.ticket = ticket;
  cd.client.ticket_len = n;
  NetcodeRuntime* client = netcode_init(&cd);
  ASSERT_NE(client, nullptr);
  s.runtimes.push_back(client);
  NetTestLog log;
  // The client reports the close once its connection has drained (a bounded wait on real time).
  s.frames({server, client}, [&] { return netcode_state(client) == 3; }, 200000);
  EXPECT_EQ(netcode_state(client), 3u);
  EXPECT_TRUE(log.has("by the server 'client netcode types differ from the server's (rebuild it)'"));
  // The client keeps the reason that the server sent, so a game can show it, and the server counts
  // the refusal in refused_types.
  EXPECT_STREQ(client->error_text, "client netcode types differ from the server's (rebuild it)");
  NetcodeStats st;
  netcode_stats(&st, server);
  EXPECT_EQ(st.refused_types, 1u);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ECS binding

#include "engine/commands/commands_registry.h"
#include "engine/ecs/ecs_flush.h"
#include "engine/input/input_events.h"
#include "engine/netcode/ecs_netcode.h"

namespace {

// Resolves each entry of a list in two steps, list_rows to a row and the row to its ECS system. A
// system that no longer exists appears as "?" and keeps its place.
std::vector<std::string> system_names(EcsWorld* w, u32 list) {
  EcsNetcode* en = ecs_netcode_get(w);
  std::vector<std::string> out;
  for (u32 i = 0; i < en->list_count[list]; ++i) {
    const EcsNetcodeRow* r = &en->rows[en->list_rows[list][i]];
    EcsSystem* s = ecs_system_at(w, r->system);
    out.emplace_back(s ? s->name : "?");
  }
  return out;
}

// Runs a console command by name, as typed text would. It passes no world or runtime: the commands
// find the running netcode themselves, which is why the tests can ask for it again after a stop.
QxCommandResult run_command(const char* name, const char* args) {
  static InputEvents events{};
  static QxCommandContext ctx{&events, 0.0f, 0, 0, 1.0f};
  QxCommandResult r{};
  QxCommandInvocation inv{name, args, nullptr, 0, &ctx};
  qx_command_execute(&r, &inv);
  return r;
}

TEST(NetRuntimeEcs, FencesRowsAndCommands) {
  net_test_enter_lane();
  Session s;
  EcsWorld* sw = s.world();
  // The descriptor names no world; ecs_netcode_start receives it as its own argument.
  NetcodeDesc d = s.desc(NETCODE_SERVER, nullptr);
  d.server.bind_address = "127.0.0.1";
  ASSERT_NE(ecs_netcode_start(sw, &d), nullptr);
  // A dedicated server: list 0 without fences, list 1 between two fences.
  auto l0 = system_names(sw, 0), l1 = system_names(sw, 1);
  EXPECT_EQ(l0.front(), "netcode_serial");
  for (auto& n : l0) EXPECT_NE(n, "netcode_fence");
  EXPECT_EQ(l1.front(), "netcode_fence");
  EXPECT_EQ(l1.back(), "netcode_fence");
  EXPECT_EQ(std::count(l0.begin(), l0.end(), "link receive"), 1);
  EcsNetcodeTerm terms[8];
  // In its second list a server reads the game's component and writes NetGhost, where it keeps the
  // ghost's index.
  EXPECT_EQ(ecs_netcode_component_terms(ecs_netcode_get(sw)->runtime, 1, terms, 8), 2u);
  EXPECT_STREQ(terms[0].name, "RtPos");
  EXPECT_EQ(terms[0].written, 0u);
  EXPECT_STREQ(terms[1].name, "NetGhost");
  EXPECT_EQ(terms[1].written, 1u);
  // Commands on a server.
  EXPECT_EQ(run_command("net_sim", "loss5").ok, 1);
  QxCommandResult r = run_command("net_sim", "9:lan");
  EXPECT_EQ(r.ok, 0);
  EXPECT_STREQ(r.message, "net_sim: no such connection");
  r = run_command("net_sim", "bogus");
  EXPECT_EQ(r.ok, 0);
  EXPECT_STREQ(r.message, "net_sim: [<connection>:]<profile> | none | lag=ms,jitter=ms,loss=%,...");
  r = run_command("net_codebook", "");
  EXPECT_STREQ(r.message, "net_codebook: <path.qxt>");
  r = run_command("net_codebook", "/tmp/qx_never.qxt");
  EXPECT_STREQ(r.message, "net_codebook: nothing recorded (run the server with --netcode-record)");
  ecs_netcode_stop(sw);
  ecs_netcode_stop(sw);  // nothing the second time
  EXPECT_EQ(ecs_netcode_get(sw), nullptr);
  r = run_command("net_sim", "lan");
  EXPECT_STREQ(r.message, "net_sim: no netcode is running");
  r = run_command("net_codebook", "x.qxt");
  EXPECT_STREQ(r.message, "net_codebook: no netcode server is running");
}

TEST(NetRuntimeEcs, HostRunsThroughTheWorldsFlushes) {
  net_test_enter_lane();
  Session s;
  EcsWorld* pw = s.world();
  EcsWorld* sw = s.world();
  NetcodeDesc d = s.desc(NETCODE_HOST, nullptr);
  d.server_world = sw;
  d.server.local_only = 1;
  NetcodeRuntime* rt = ecs_netcode_start(pw, &d);
  ASSERT_NE(rt, nullptr);
  // A host: list 0 between fences that write every registry component; list 1 without.
  auto l0 = system_names(pw, 0), l1 = system_names(pw, 1);
  EXPECT_EQ(l0.front(), "netcode_fence");
  EXPECT_EQ(l0.back(), "netcode_fence");
  for (auto& n : l1) EXPECT_NE(n, "netcode_fence");
  EcsNetcodeTerm terms[8];
  ASSERT_EQ(ecs_netcode_component_terms(rt, 0, terms, 8), 2u);
  EXPECT_EQ(terms[0].written, 1u);
  u64 e = s.spawn(sw, 5);
  // One pass is one frame spelled out: queue the receive list and flush, run the update, then
  // queue the send list and flush. The update has to come after the first flush, so that it works
  // on what was received.
  for (u32 i = 0; i < 600 && !mirrored(rt, rt, sw, e, s.pos_id); ++i) {
    ecs_netcode_enqueue_receive(pw);
    ecs_flush(pw, 1.0f / 60.0f);
    ecs_netcode_update_system(pw);
    ecs_netcode_enqueue_send(pw);
    ecs_flush(pw, 1.0f / 60.0f);
  }
  EXPECT_TRUE(mirrored(rt, rt, sw, e, s.pos_id));
  EcsNetcode* en = ecs_netcode_get(pw);
  u64 timed = 0;
  // Sums all rows, since a single short phase could well measure as zero.
  for (u32 r = 0; r < en->row_count; ++r) timed += en->timing[r];
  EXPECT_GT(timed, 0u);
  QxCommandResult r = run_command("net_sim", "lan");
  EXPECT_EQ(r.ok, 1);  // the host's server side takes it for every connection
  ecs_netcode_stop(pw);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Server and clients: tickets, RPCs, departures, faults

namespace {

// A dedicated server on loopback UDP with a ticket maker, and clients joined with its tickets.
struct Match {
  Session s;
  EcsWorld* sw;
  NetcodeRuntime* server = nullptr;
  NetComponentDesc* ping;
  u32 rpcs_seen = 0;
  // Runs at the server's ticks and adds up the RPCs delivered there, because the received list is
  // emptied again after each tick. The runtime holds a pointer to this Match, which therefore must
  // stay where it was constructed.
  static void tick(void* user, EcsWorld*) {
    Match* m = (Match*)user;
    m->rpcs_seen += m->server->server->rpcs.received_count;
  }
  // Brings the server up and runs one frame so that its ports are known before the first ticket.
  // When the start fails, server stays null, and the tests check that first.
  explicit Match(u16 udp_port = 0, u16 ws_port = 0, u32 keep_owned = 0, u32 record = 0, u32 socket_lanes = 0) {
    ping = s.g.types.rpc("RtPing", 0x9401, "ii");
    sw = s.world();
    NetcodeDesc d = s.desc(NETCODE_SERVER, sw);
    d.server.bind_address = "127.0.0.1";
    d.server.udp_port = udp_port;
    d.server.websocket_port = ws_port;
    d.server.keep_owned = keep_owned;
    d.server.socket_lanes = socket_lanes;
    d.codebook_record = record;
    d.tick = tick;
    d.tick_user = this;
    server = netcode_init(&d);
    if (!server) return;
    s.runtimes.push_back(server);
    netcode_frame(server, 1.0f / 60.0f);
  }
  // Shrinks the buffer to the length written, so a failed ticket comes out as an empty vector.
  std::vector<u8> ticket(u64 client_id) {
    std::vector<u8> t(NETCODE_TICKET_MAX);
    NetcodeTicketDesc td{};
    td.client_id = client_id;
    t.resize(netcode_make_ticket(server, &td, t.data(), (u32)t.size()));
    return t;
  }
  // Several tests pass a temporary ticket, so netcode_init must be finished with the bytes by the
  // time it returns. Each client gets a world of its own, since it builds its mirror there.
  NetcodeRuntime* join(const std::vector<u8>& t, u32 fallback_ms = 0) {
    NetcodeDesc cd = s.desc(NETCODE_CLIENT, s.world());
    cd.client.ticket = t.data();
    cd.client.ticket_len = (u32)t.size();
    cd.client.network_sim = 1;
    cd.client.fallback_delay_ms = fallback_ms;
    NetcodeRuntime* c = netcode_init(&cd);
    if (c) s.runtimes.push_back(c);
    return c;
  }
  // Plays a departure. Erasing the pointer keeps later frames and the session's destructor away
  // from the closed runtime.
  void leave(NetcodeRuntime* c) {
    netcode_close(c);
    s.runtimes.erase(std::find(s.runtimes.begin(), s.runtimes.end(), c));
  }
  // Frames until done or the limit (closes are reported once a connection has drained, on real time).
  void run(const std::function<bool()>& done, u32 limit = 200000) { s.frames(s.runtimes, done, limit); }
  // Frames until `done` or `seconds` of wall time have passed: for what waits on the server's lane
  // threads and the kernel (a carrier's handshake), which a loaded machine may not run within any
  // fixed number of the test thread's frames.
  void run_for(const std::function<bool()>& done, f64 seconds) {
    // The clock is read once per batch of up to 200 frames, so the wait may run over by the length
    // of one batch.
    u64 start = os_time_ns();
    while (!done() && (f64)os_elapsed_ns(os_time_ns(), start) * 1e-9 < seconds) s.frames(s.runtimes, done, 200);
  }
  // Checks for an entity besides the client id, so that a free slot does not match. NETCODE_NONE
  // means the player has no slot.
  u32 slot_of(u64 client_id) {
    for (u32 i = 0; i < server->max_connections; ++i)
      if (server->slot_entity[i] && server->slot_client[i] == client_id) return i;
    return NETCODE_NONE;
  }
};

TEST(NetRuntimeMatch, RpcsBothWaysAndTheServerLeaving) {
  net_test_enter_lane();
  Match m;
  ASSERT_NE(m.server, nullptr);
  NetcodeRuntime* c = m.join(m.ticket(9));
  ASSERT_NE(c, nullptr);
  // Both ends have to be ready: the server can have the slot filled while the client is still
  // waiting to hear that it joined.
  m.run([&] { return m.slot_of(9) != NETCODE_NONE && netcode_state(c) == 2; });
  u32 slot = m.slot_of(9);
  ASSERT_NE(slot, NETCODE_NONE);
  // Client to server: delivered at a server tick.
  u32 v[2] = {4, 5};
  netcode_send_rpc(c, NETCODE_TO_SERVER, m.ping, v);
  m.run([&] { return m.rpcs_seen > 0; });
  EXPECT_GT(m.rpcs_seen, 0u);
  // An empty outbox shows that the RPC went out in a message and is not queued a second time.
  EXPECT_EQ(c->client->rpc_outbox.length, 0u);
  // Server to the client's slot, and a free slot or one out of range (nothing sent).
  NetcodeStats st;
  // Slot + 1 is free and 1000 is out of range. The count of 1 checked below shows that neither was
  // sent or queued for anyone.
  netcode_send_rpc(m.server, slot + 1, m.ping, v);
  netcode_send_rpc(m.server, 1000, m.ping, v);
  netcode_send_rpc(m.server, slot, m.ping, v);
  u64 before = netcode_stats(&st, c)->recv_reliable;
  // Both calls fill the same st, which works because the server's count is compared before the
  // second call overwrites it.
  m.run([&] { return netcode_stats(&st, m.server)->rpcs > 0 && netcode_stats(&st, c)->recv_reliable > before; });
  EXPECT_EQ(netcode_stats(&st, m.server)->rpcs, 1u);
  // The server leaves: the client's session closes with the reason logged and state 3.
  NetTestLog log;
  m.leave(m.server);
  // Match keeps a plain pointer, so it is cleared along with the runtime it pointed to.
  m.server = nullptr;
  // The client hears the close at once and reports it when its connection has drained.
  m.run([&] { return netcode_state(c) == 3; }, 200000);
  EXPECT_EQ(netcode_state(c), 3u);
  EXPECT_TRUE(log.has("netcode: disconnected: error")) << (log.lines.empty() ? "" : log.lines.back());
  EXPECT_TRUE(log.has("by the server 'the host left'"));
}

TEST(NetRuntimeMatch, OneTicketFromTwoAddressesAndClosingBeforeConnecting) {
  net_test_enter_lane();
  Match m;
  ASSERT_NE(m.server, nullptr);
  std::vector<u8> t = m.ticket(21);
  NetcodeRuntime* a = m.join(t);
  m.run([&] { return netcode_state(a) == 2; });
  ASSERT_EQ(netcode_state(a), 2u);
  NetTestLog log;
  // The same ticket comes from a second socket while the first session lives. The newcomer is
  // turned away with error 260 and the session already running keeps its place.
  NetcodeRuntime* b = m.join(t);
  m.run([&] { return netcode_state(b) == 3; });
  EXPECT_EQ(netcode_state(b), 3u);
  EXPECT_TRUE(log.has("error 260 by the server"));
  EXPECT_EQ(netcode_state(a), 2u);
  // A client that never connected closes no session.
  NetcodeDesc cd = m.s.desc(NETCODE_CLIENT, m.s.world());
  std::vector<u8> lost = t;
  // Bytes 6 and 7 of a ticket are the UDP port.
  lost[6] = lost[7] = 0xFF;  // UDP port 65535: nobody answers
  cd.client.ticket = lost.data();
  cd.client.ticket_len = (u32)lost.size();
  NetcodeRuntime* c = netcode_init(&cd);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(netcode_state(c), 1u);
  // This client was not added to the session's list, so the test closes it itself.
  netcode_close(c);
}

TEST(NetRuntimeMatch, OwnedGhostsKeptWhenAsked) {
  net_test_enter_lane();
  // The third argument sets keep_owned, the one difference from the end-to-end test in which the
  // departing player's ghost disappears.
  Match m(0, 0, 1);
  ASSERT_NE(m.server, nullptr);
  NetcodeRuntime* c = m.join(m.ticket(3));
  m.run([&] { return m.slot_of(3) != NETCODE_NONE; });
  u32 slot = m.slot_of(3);
  ASSERT_NE(slot, NETCODE_NONE);
  u64 owned = m.s.spawn(m.sw, 1);
  ((NetGhost*)ecs_get(m.sw, owned, m.server->server->ghost_id))->owner = slot + 1;
  u64 ce = m.server->slot_entity[slot];
  m.leave(c);
  // Waits for the connection's entity to go, because the owned ghosts are dealt with as part of
  // the same departure; checking earlier would prove nothing.
  m.run([&] { return !ecs_is_alive(m.sw, ce); });
  EXPECT_FALSE(ecs_is_alive(m.sw, ce));
  EXPECT_TRUE(ecs_is_alive(m.sw, owned));
}

TEST(NetRuntimeMatch, SimulatedLossOnBothSidesConverges) {
  net_test_enter_lane();
  Match m;
  ASSERT_NE(m.server, nullptr);
  NetcodeRuntime* c = m.join(m.ticket(5));
  std::vector<u64> ghosts;
  for (u32 i = 0; i < 20; ++i) ghosts.push_back(m.s.spawn(m.sw, i));
  auto all = [&] {
    for (u64 e : ghosts)
      if (!mirrored(m.server, c, m.sw, e, m.s.pos_id)) return false;
    return true;
  };
  m.run(all);
  ASSERT_TRUE(all());
  u32 conn;
  NetSim sim;
  ASSERT_TRUE(net_sim_parse("loss20", &conn, &sim));
  // Both directions lose packets: the server's simulator covers all its connections through
  // NETCODE_NONE, and the client has its own.
  EXPECT_TRUE(netcode_set_sim(m.server, NETCODE_NONE, &sim));
  EXPECT_TRUE(netcode_set_sim(c, NETCODE_NONE, &sim));
  for (u32 f = 0; f < 120; ++f) {
    u32 p[3] = {f, f + 1, f + 2};
    // Spreads 120 changes over 20 ghosts, six for each, so newer states overtake lost ones. Frames
    // are run by hand here because the loop has to go on whether or not the mirrors agree.
    ecs_set(m.sw, ghosts[f % ghosts.size()], m.s.pos_id, p);
    netcode_frame(m.server, 1.0f / 60.0f);
    netcode_frame(c, 1.0f / 60.0f);
  }
  EXPECT_TRUE(netcode_set_sim(m.server, NETCODE_NONE, nullptr));
  EXPECT_TRUE(netcode_set_sim(c, NETCODE_NONE, nullptr));
  // With the simulators off, the states whose packets were lost must still arrive, though no ghost
  // changes any more.
  m.run(all);
  EXPECT_TRUE(all());
  EXPECT_EQ(netcode_state(c), 2u);
}

TEST(NetRuntimeMatch, TwoServersOnOnePortTakeFreePortsAndTicketsCarryThem) {
  net_test_enter_lane();
  Match first;
  ASSERT_NE(first.server, nullptr);
  ASSERT_TRUE(first.server->listening);
  NetTestLog log;
  // Asks for the very ports the first server holds. The log is created beforehand because the
  // message comes while this constructor runs.
  Match second(first.server->udp_port, first.server->tcp_port);
  ASSERT_NE(second.server, nullptr);
  EXPECT_TRUE(second.server->listening);
  EXPECT_TRUE(log.has("is held by another socket: a free port instead (the tickets carry it)"));
  EXPECT_NE(second.server->udp_port, first.server->udp_port);
  NetJoinTicket t;
  std::vector<u8> bytes = second.ticket(1);
  ASSERT_TRUE(netcode_ticket_parse(bytes.data(), (u32)bytes.size(), &t));
  EXPECT_EQ(t.udp_port, second.server->udp_port);
}

TEST(NetRuntimeMatch, JoinedClientFallsBackToWebSocketFromTheTicket) {
  net_test_enter_lane();
  // A WebSocket port of its own: a free one is taken when this one is held (the ticket carries it).
  Match m(0, (u16)(20000 + getpid() % 20000));
  ASSERT_NE(m.server, nullptr);
  ASSERT_NE(m.server->tcp, nullptr);
  std::vector<u8> t = m.ticket(77);
  NetJoinTicket parsed;
  ASSERT_TRUE(netcode_ticket_parse(t.data(), (u32)t.size(), &parsed));
  EXPECT_EQ(parsed.tcp_port, m.server->tcp_port);
  EXPECT_EQ(parsed.flags & NETCODE_TICKET_WSS, 0u);  // a self-signed server's listener is plain
  // Its UDP port names a port nobody serves: QUIC never answers and the WebSocket takes over.
  u16 dead = (u16)(m.server->udp_port == 65535 ? 65534 : 65535);
  t[6] = (u8)dead;
  t[7] = (u8)(dead >> 8);
  // Waits 50 ms for QUIC before the WebSocket is tried as well.
  NetcodeRuntime* c = m.join(t, 50);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c->fallback_url, nullptr);
  EXPECT_EQ(std::string(c->fallback_url), "ws://127.0.0.1:" + std::to_string(m.server->tcp_port) + "/qx");
  u64 e = m.s.spawn(m.sw, 9);
  m.run([&] { return mirrored(m.server, c, m.sw, e, m.s.pos_id); }, 20000);
  EXPECT_TRUE(mirrored(m.server, c, m.sw, e, m.s.pos_id));
  NetcodeStats st;
  EXPECT_EQ(netcode_stats(&st, c)->carrier, (u32)NET_KIND_WEBSOCKET);
}

// A joined client whose QUIC is held back by its simulator runs on the WebSocket, which the host
// sockets' first lane serves. Its QUIC gets through once the simulator lets it: the program runs
// on a processor whose RSS socket feeds the second lane, so the new carrier lands there and the
// session moves across lanes; the link follows it to the second lane's endpoint and the client
// keeps mirroring over QUIC.
TEST(NetRuntimeMatch, JoinedClientMovesFromTheWebSocketOntoQuicOnAnotherLane) {
  net_test_enter_lane();
  Match m(0, (u16)(20000 + (getpid() + 7) % 20000), 0, 0, 2);
  ASSERT_NE(m.server, nullptr);
  ASSERT_NE(m.server->host, nullptr);
  // The second lane exists only if the server made two; the fifth constructor argument asks for
  // them.
  ASSERT_EQ(m.server->host->lane_count, 2u);
  // Run on an odd processor: the kernel hands loopback datagrams sent there to the RSS socket bound
  // to it, which feeds lane 1 of 2.
  cpu_set_t before, pinned;
  // The mask is saved so that the thread can be given back its processors at the end of the test.
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof before, &before), 0);
  i32 odd = -1;
  // Looks for the first odd processor that this thread may use and that has a socket of its own.
  // On a machine without one, odd stays -1: the move to QUIC is still tested, but not which lane
  // it lands on.
  for (i32 cpu = 1; cpu < CPU_SETSIZE && odd < 0; cpu += 2)
    if (CPU_ISSET(cpu, &before) && (u32)cpu < m.server->host->socket_count) odd = cpu;
  if (odd >= 0) {
    CPU_ZERO(&pinned);
    CPU_SET(odd, &pinned);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof pinned, &pinned), 0);
  }
  std::vector<u8> t = m.ticket(78);
  // Built by hand instead of through join(), because the simulator must be in place before the
  // first packet leaves. A loss of 1000000 parts per million drops everything.
  NetcodeDesc cd = m.s.desc(NETCODE_CLIENT, m.s.world());
  cd.client.ticket = t.data();
  cd.client.ticket_len = (u32)t.size();
  cd.client.network_sim = 1;
  cd.client.fallback_delay_ms = 50;
  cd.sim.up.loss = 1000000;  // QUIC does not get through until the simulator is cleared
  NetcodeRuntime* c = netcode_init(&cd);
  ASSERT_NE(c, nullptr);
  m.s.runtimes.push_back(c);
  u64 e = m.s.spawn(m.sw, 11);
  NetcodeStats st;
  m.run([&] { return mirrored(m.server, c, m.sw, e, m.s.pos_id); }, 40000);
  ASSERT_TRUE(mirrored(m.server, c, m.sw, e, m.s.pos_id));
  EXPECT_EQ(netcode_stats(&st, c)->carrier, (u32)NET_KIND_WEBSOCKET);
  const u32 slot = m.slot_of(78);
  ASSERT_NE(slot, NETCODE_NONE);
  // The starting point of the move: the WebSocket is served by the first endpoint.
  EXPECT_EQ(m.server->link->rows[slot].endpoint, 0u);
  EXPECT_TRUE(netcode_set_sim(c, NETCODE_NONE, nullptr));
  m.run_for([&] { return netcode_stats(&st, c)->carrier == (u32)NET_KIND_QUIC; }, 60.0);
  // st still holds what the waiting condition read last, so this also fails when the 60 seconds
  // ran out.
  EXPECT_EQ(st.carrier, (u32)NET_KIND_QUIC);
  const u32 lane = m.server->link->rows[slot].endpoint;
  if (odd >= 0) {
    EXPECT_EQ(lane, 1u);
  }
  // The link can also look up a slot from endpoint and session. After the move that lookup has to
  // agree with the row, or packets from the new lane would not find their connection.
  EXPECT_EQ(net_link_slot(m.server->link, lane, m.server->link->rows[slot].session), slot);
  // Still the same connection, and the mirror follows a change made after the move.
  u32 p[3] = {40, 41, 42};
  ecs_set(m.sw, e, m.s.pos_id, p);
  m.run([&] { return mirrored(m.server, c, m.sw, e, m.s.pos_id); }, 40000);
  EXPECT_TRUE(mirrored(m.server, c, m.sw, e, m.s.pos_id));
  EXPECT_EQ(m.slot_of(78), slot);
  EXPECT_EQ(m.server->connection_count, 1u);
  EXPECT_EQ(netcode_state(c), 2u);
  if (odd >= 0) pthread_setaffinity_np(pthread_self(), sizeof before, &before);
}

// A server that requires logins: a player whose ID token verifies joins and shows its subject;
// the same player joining again from a second client closes the first connection with "the
// player joined again", and the second keeps its entity.
TEST(NetRuntimeMatch, ThePlayerJoiningAgainClosesTheEarlierConnection) {
  net_test_enter_lane();
  Session s;
  EcsWorld* sw = s.world();
  NetcodeDesc d = s.desc(NETCODE_SERVER, sw);
  d.server.bind_address = "127.0.0.1";
  d.server.require_identity = 1;
  NetcodeRuntime* server = netcode_init(&d);
  ASSERT_NE(server, nullptr);
  s.runtimes.push_back(server);
  netcode_frame(server, 1.0f / 60.0f);
  // For a server, state 2 means it is up; its certificate and digests exist from then on and are
  // needed for the tokens.
  ASSERT_EQ(netcode_state(server), 2u);
  ASSERT_NE(server->identity_block, nullptr);
  ASSERT_GE(server->identity_block->identity.digest_count, 1u);
  // Tokens whose nonce names the server's certificate, from PyJWT.
  std::string out = net_test_python("net_tokens.py", std::to_string((i64)time(nullptr)) + " " +
                                                         server->identity_block->digests[0], "");
  ASSERT_EQ(out.rfind("PYTHON FAILED", 0), std::string::npos) << out;
  // The script's first line is the key set, and named tokens follow, one per line. The search text
  // "\nvalid " is 7 characters long, so the token starts at at + 7 and ends before the next line
  // break.
  std::string jwks = out.substr(0, out.find('\n'));
  size_t at = out.find("\nvalid ");
  ASSERT_NE(at, std::string::npos);
  std::string token = out.substr(at + 7, out.find('\n', at + 1) - at - 7);
  NetcodeIdentityKeysDesc kd{"https://id.example", "pellimore", jwks.c_str(), (u32)jwks.size(), "host-1", "Ann"};
  ASSERT_TRUE(netcode_identity_keys(server, &kd));
  // Both clients present the same ID token under different client ids. The server can thus
  // recognise the player only by the token's subject.
  auto join = [&](u64 client_id) {
    std::vector<u8> t(NETCODE_TICKET_MAX);
    NetcodeTicketDesc td{};
    td.client_id = client_id;
    t.resize(netcode_make_ticket(server, &td, t.data(), (u32)t.size()));
    NetcodeDesc cd = s.desc(NETCODE_CLIENT, s.world());
    cd.client.ticket = t.data();
    cd.client.ticket_len = (u32)t.size();
    cd.client.id_token = token.c_str();
    cd.client.id_token_len = (u32)token.size();
    NetcodeRuntime* c = netcode_init(&cd);
    if (c) s.runtimes.push_back(c);
    return c;
  };
  auto slot_of = [&](u64 client_id) {
    for (u32 i = 0; i < server->max_connections; ++i)
      if (server->slot_entity[i] && server->slot_client[i] == client_id) return i;
    return NETCODE_NONE;
  };
  // A slot alone is not enough: the connection info becomes available once the ID token has been
  // accepted, and the subject and name are read from it.
  auto admitted = [&](u64 client_id) {
    u32 slot = slot_of(client_id);
    NetConnectionInfo info;
    return slot != NETCODE_NONE && netcode_connection_info(server, slot, &info);
  };
  NetcodeRuntime* first = join(31);
  ASSERT_NE(first, nullptr);
  s.frames(s.runtimes, [&] { return admitted(31); }, 20000);
  ASSERT_TRUE(admitted(31));
  NetConnectionInfo info;
  ASSERT_TRUE(netcode_connection_info(server, slot_of(31), &info));
  EXPECT_EQ(std::string(info.subject, info.subject_len), "player-1");
  EXPECT_EQ(std::string(info.name, info.name_len), "Alice");
  NetTestLog log;
  NetcodeRuntime* second = join(32);
  ASSERT_NE(second, nullptr);
  // The events can fall in different frames, so the wait covers all three: the second is admitted,
  // the first has heard its close, and the first one's slot is free.
  s.frames(s.runtimes, [&] { return admitted(32) && netcode_state(first) == 3 && slot_of(31) == NETCODE_NONE; },
           200000);
  EXPECT_TRUE(admitted(32));
  EXPECT_EQ(netcode_state(first), 3u);
  EXPECT_STREQ(first->error_text, "the player joined again");
  EXPECT_TRUE(log.has("by the server 'the player joined again'"));
  EXPECT_EQ(slot_of(31), NETCODE_NONE);
  EXPECT_EQ(netcode_state(second), 2u);
  EXPECT_EQ(server->connection_count, 1u);
}

TEST(NetRuntime, IdTokensAndAddressChoice) {
  net_test_enter_lane();
  CountingHeap heap;
  Game g;
  EcsWorld* w = ecs_world_create();
  EcsWorld* sw = ecs_world_create();
  std::string token(1101, 't');
  // 1100 bytes is the longest ID token sent. One byte more does not stop the start: the token is
  // left out with a warning, and the runtime keeps a length of 0.
  for (u32 len : {1100u, 1101u}) {
    NetcodeDesc d{};
    d.role = NETCODE_HOST;
    d.world = w;
    d.server_world = sw;
    d.registry = g.types.reg();
    d.alloc = &heap.alloc;
    d.server.local_only = 1;
    d.client.id_token = token.c_str();
    d.client.id_token_len = len;
    NetTestLog log;
    NetcodeRuntime* rt = netcode_init(&d);
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->id_token_len, len == 1100 ? 1100u : 0u);
    EXPECT_EQ(log.has("netcode_init: the ID token is 1101 bytes, more than 1100: it is not sent"), len == 1101);
    netcode_close(rt);
  }
  EXPECT_EQ(heap.live, 0);
  ecs_world_destroy(w);
  ecs_world_destroy(sw);
  NetAddress found[2]{};
  found[0].family = NET_FAMILY_IPV6;
  found[1].family = NET_FAMILY_IPV4;
  // An IPv4 address is preferred wherever it stands in the list; without one the first entry is
  // taken.
  EXPECT_EQ(netcode_pick_address(found, 2), 1u);
  EXPECT_EQ(netcode_pick_address(found, 1), 0u);
  found[1].family = NET_FAMILY_IPV6;
  EXPECT_EQ(netcode_pick_address(found, 2), 0u);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lanes

#include "engine/spatial_grid/grid_test_util.h"

namespace {

// Every lane runs the two lists and the update of a server and a client; the all-lanes phases
// share their work and the main-lane ones run on lane 0 between barriers. The worlds are made in
// a four-lane context so that every lane has its command buffer.
TEST(NetRuntimeLanes, AFrameOnFourLanesMirrors) {
  Session s;
  EcsWorld *sw = nullptr, *cw = nullptr;
  NetcodeRuntime *server = nullptr, *client = nullptr;
  std::vector<u64> ghosts;
  // Each of the four lanes runs this for one frame. Lane 0 alone begins the frame, and the barrier
  // holds the others until that is done. The lanes must go through the runtimes in the same order,
  // since the lists contain barriers of their own.
  auto frame = [&](u32 lane) {
    ThreadContext* ctx = tctx_get();
    for (NetcodeRuntime* rt : {server, client}) {
      if (!rt) continue;
      if (lane == 0) netcode_begin_frame(rt, 1.0f / 60.0f);
      lane_sync(ctx);
      netcode_run_list(rt, 0, lane, 4);
      netcode_update(rt);
      netcode_run_list(rt, 1, lane, 4);
    }
  };
  grid_run_lanes(4, [&](u32 lane) {
    if (lane == 0) {
      sw = s.world();
      cw = s.world();
      NetcodeDesc d = s.desc(NETCODE_SERVER, sw);
      d.server.bind_address = "127.0.0.1";
      server = netcode_init(&d);
    }
    lane_sync(tctx_get());
    // Tested after the barrier, when all lanes see the same pointer. They either all leave here or
    // all go on; a lane that left alone would keep the others waiting.
    if (!server) return;
    frame(lane);
    lane_sync(tctx_get());  // every lane is through the frame before lane 0 makes the client
    if (lane == 0) {
      s.runtimes.push_back(server);
      u8 ticket[NETCODE_TICKET_MAX];
      NetcodeTicketDesc td{};
      td.client_id = 8;
      u32 n = netcode_make_ticket(server, &td, ticket, sizeof ticket);
      NetcodeDesc cd = s.desc(NETCODE_CLIENT, cw);
      cd.client.ticket = ticket;
      cd.client.ticket_len = n;
      client = netcode_init(&cd);
      if (client) s.runtimes.push_back(client);
      for (u32 i = 0; i < 40; ++i) ghosts.push_back(s.spawn(sw, i * 3));
    }
  });
  ASSERT_NE(server, nullptr);
  ASSERT_NE(client, nullptr);
  auto all = [&] {
    for (u64 e : ghosts)
      if (!mirrored(server, client, sw, e, s.pos_id)) return false;
    return true;
  };
  // Each frame is a separate run of four lanes, so all() reads the worlds and mirrors while no
  // lane is working on them.
  for (u32 f = 0; f < 20000 && !all(); ++f) grid_run_lanes(4, frame);
  net_test_enter_lane();
  EXPECT_TRUE(all());
  EXPECT_EQ(netcode_state(client), 2u);
  // The link adopts the number of lanes that run the lists.
  EXPECT_EQ(server->link->lane_count, 4u);
}

// Four clients of a server on four lanes and one socket: every lane sends its share of the
// connections' datagrams on that socket at once, and every client mirrors the whole set.
TEST(NetRuntimeLanes, FourClientsOfAServerWhoseLanesShareItsSocketAllMirror) {
  Session s;
  EcsWorld* sw = nullptr;
  NetcodeRuntime* server = nullptr;
  std::vector<NetcodeRuntime*> clients;
  std::vector<u64> ghosts;
  // Loops over the session's own list, so clients added during the setup take part from the next
  // frame on.
  auto frame = [&](u32 lane) {
    ThreadContext* ctx = tctx_get();
    for (NetcodeRuntime* rt : s.runtimes) {
      if (lane == 0) netcode_begin_frame(rt, 1.0f / 60.0f);
      lane_sync(ctx);
      netcode_run_list(rt, 0, lane, 4);
      netcode_update(rt);
      netcode_run_list(rt, 1, lane, 4);
    }
  };
  grid_run_lanes(4, [&](u32 lane) {
    if (lane == 0) {
      sw = s.world();
      NetcodeDesc d = s.desc(NETCODE_SERVER, sw);
      d.server.bind_address = "127.0.0.1";
      // With one socket lane, the four lanes have a single socket to send through.
      d.server.socket_lanes = 1;
      server = netcode_init(&d);
      if (server) s.runtimes.push_back(server);
    }
    lane_sync(tctx_get());
    if (!server) return;
    frame(lane);
    // No lane may still be looping over s.runtimes when lane 0 adds to it below, because a growing
    // vector can move its contents.
    lane_sync(tctx_get());
    if (lane == 0) {
      for (u32 i = 0; i < 4; ++i) {
        u8 ticket[NETCODE_TICKET_MAX];
        NetcodeTicketDesc td{};
        td.client_id = 20 + i;
        u32 n = netcode_make_ticket(server, &td, ticket, sizeof ticket);
        NetcodeDesc cd = s.desc(NETCODE_CLIENT, s.world());
        cd.client.ticket = ticket;
        cd.client.ticket_len = n;
        NetcodeRuntime* c = netcode_init(&cd);
        if (!c) continue;
        clients.push_back(c);
        s.runtimes.push_back(c);
      }
      // 120 ghosts for each of four clients give every lane enough to send.
      for (u32 i = 0; i < 120; ++i) ghosts.push_back(s.spawn(sw, i * 5));
    }
  });
  ASSERT_NE(server, nullptr);
  ASSERT_EQ(clients.size(), 4u);
  auto all = [&] {
    for (NetcodeRuntime* c : clients)
      for (u64 e : ghosts)
        if (!mirrored(server, c, sw, e, s.pos_id)) return false;
    return true;
  };
  for (u32 f = 0; f < 20000 && !all(); ++f) grid_run_lanes(4, frame);
  net_test_enter_lane();
  EXPECT_TRUE(all());
  EXPECT_EQ(server->connection_count, 4u);
  for (NetcodeRuntime* c : clients) EXPECT_EQ(netcode_state(c), 2u);
}

// A host on four lanes: lane 0 joins the host's own player inside the first update while the
// other lanes are in that update too; every lane then runs the player's tick with it.
TEST(NetRuntimeLanes, AHostJoinsItsPlayerOnFourLanes) {
  Session s;
  EcsWorld *pw = nullptr, *sw = nullptr;
  NetcodeRuntime* host = nullptr;
  u64 e = 0;
  auto frame = [&](u32 lane) {
    if (lane == 0) netcode_begin_frame(host, 1.0f / 60.0f);
    lane_sync(tctx_get());
    netcode_run_list(host, 0, lane, 4);
    netcode_update(host);
    netcode_run_list(host, 1, lane, 4);
  };
  // This run only creates the host and its ghost. No frame runs here, so the player's join happens
  // in the first frame of the loop below.
  grid_run_lanes(4, [&](u32 lane) {
    if (lane == 0) {
      pw = s.world();
      sw = s.world();
      NetcodeDesc d = s.desc(NETCODE_HOST, pw);
      d.server_world = sw;
      d.server.local_only = 1;
      host = netcode_init(&d);
      if (host) {
        s.runtimes.push_back(host);
        e = s.spawn(sw, 5);
      }
    }
    lane_sync(tctx_get());
  });
  ASSERT_NE(host, nullptr);
  for (u32 f = 0; f < 20000 && !mirrored(host, host, sw, e, s.pos_id); ++f) grid_run_lanes(4, frame);
  net_test_enter_lane();
  EXPECT_TRUE(mirrored(host, host, sw, e, s.pos_id));
  EXPECT_EQ(netcode_state(host), 2u);
  EXPECT_EQ(host->connection_count, 1u);
}

}  // namespace

namespace {

TEST(NetRuntimeEcs, RecordingServerWritesItsCodebook) {
  net_test_enter_lane();
  Match m(0, 0, 0, 1);
  ASSERT_NE(m.server, nullptr);
  NetcodeRuntime* c = m.join(m.ticket(4));
  u64 e = m.s.spawn(m.sw, 12);
  m.run([&] { return mirrored(m.server, c, m.sw, e, m.s.pos_id); });
  char path[] = "/tmp/qx_codebookXXXXXX";
  // mkstemp creates the file empty, so a size above zero later shows that the command wrote to it.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // Calls the command's function with a chosen runtime instead of going through run_command, since
  // this match was not started as the ECS world's netcode.
  QxCommandCall call{};
  QxCommandResult r{};
  call.args = path;
  call.result = &r;
  // Starts out as success, so the check below shows that the command did not report a failure.
  r.ok = 1;
  ecs_netcode_cmd_net_codebook(&call, m.server);
  EXPECT_EQ(r.ok, 1) << r.message;
  struct stat st;
  ASSERT_EQ(stat(path, &st), 0);
  EXPECT_GT(st.st_size, 0);
  unlink(path);
  // A client has no server to record.
  call.result = &r;
  ecs_netcode_cmd_net_codebook(&call, c);
  EXPECT_STREQ(r.message, "net_codebook: no netcode server is running");
}

}  // namespace

namespace {

// A client that goes silent leaves its congestion window full: every tick of the server starves
// that connection, and the starvation WARN comes once, when a second of snapshots has starved,
// while the starved ticks keep counting.
TEST(NetRuntimeMatch, AStarvedConnectionWarnsOnce) {
  net_test_enter_lane();
  Match m;
  ASSERT_NE(m.server, nullptr);
  NetcodeRuntime* c = m.join(m.ticket(61));
  ASSERT_NE(c, nullptr);
  std::vector<u64> ghosts;
  // With this many ghosts changing at once, the snapshots soon fill the window of a client that no
  // longer answers.
  for (u32 i = 0; i < 200; ++i) ghosts.push_back(m.s.spawn(m.sw, 1000 + i));
  m.run([&] { return mirrored(m.server, c, m.sw, ghosts.back(), m.s.pos_id); }, 20000);
  ASSERT_TRUE(mirrored(m.server, c, m.sw, ghosts.back(), m.s.pos_id));
  const u32 slot = m.slot_of(61);
  ASSERT_NE(slot, NETCODE_NONE);
  NetTestLog log;
  u32 frames = 0;
  auto warned = [&] {
    u32 n = 0;
    // Counts lines that begin with the warning for this slot; find() returning 0 means the text
    // stands at the very start.
    for (const std::string& l : log.lines) n += l.find("netcode: connection " + std::to_string(slot) + " starved a second") == 0;
    return n;
  };
  // Only the server runs from here; every ghost changes every tick, so snapshots keep coming.
  for (; frames < 2000 && !warned(); ++frames) {
    for (u32 i = 0; i < ghosts.size(); ++i) {
      u32 p[3] = {frames, i, 7};
      ecs_set(m.sw, ghosts[i], m.s.pos_id, p);
    }
    netcode_frame(m.server, 1.0f / 60.0f);
  }
  ASSERT_EQ(warned(), 1u);
  // The loop stops right after the frame that warned, so the warning is still the last line
  // logged.
  EXPECT_NE(log.lines.back().find(" cwnd "), std::string::npos);
  const u64 starved = m.server->link->rows[slot].stats.starved;
  EXPECT_GE(starved, 60u);
  for (u32 i = 0; i < 120; ++i) netcode_frame(m.server, 1.0f / 60.0f);
  EXPECT_EQ(warned(), 1u);
  // A frame of 1/60 second runs one tick, and each tick adds one starved snapshot: 120 frames add
  // exactly 120, while the number of warnings stays at 1.
  EXPECT_EQ(m.server->link->rows[slot].stats.starved, starved + 120);
}

TEST(NetRuntimeMatch, AFullServerRefusesTheNextPlayer) {
  net_test_enter_lane();
  Session s;
  EcsWorld* sw = s.world();
  NetcodeDesc d = s.desc(NETCODE_SERVER, sw);
  d.server.bind_address = "127.0.0.1";
  // One slot in total, so the second ticket is valid but finds no room. The refusal comes when
  // joining, not when the ticket is made.
  d.server_desc.max_connections = 1;
  NetcodeRuntime* server = netcode_init(&d);
  ASSERT_NE(server, nullptr);
  s.runtimes.push_back(server);
  netcode_frame(server, 1.0f / 60.0f);
  std::vector<NetcodeRuntime*> clients;
  for (u64 id : {1ull, 2ull}) {
    u8 ticket[NETCODE_TICKET_MAX];
    NetcodeTicketDesc td{};
    td.client_id = id;
    u32 n = netcode_make_ticket(server, &td, ticket, sizeof ticket);
    NetcodeDesc cd = s.desc(NETCODE_CLIENT, s.world());
    cd.client.ticket = ticket;
    cd.client.ticket_len = n;
    clients.push_back(netcode_init(&cd));
    s.runtimes.push_back(clients.back());
    // Ends at 2 for a player who joined or at 3 for one who was closed, so the same wait serves
    // both clients. The second starts only after the first has taken the slot.
    s.frames(s.runtimes, [&] { return netcode_state(clients.back()) >= 2; }, 200000);
  }
  EXPECT_EQ(netcode_state(clients[0]), 2u);
  EXPECT_EQ(netcode_state(clients[1]), 3u);
  EXPECT_NE(std::string(clients[1]->error_text).find("full"), std::string::npos) << clients[1]->error_text;
  EXPECT_EQ(server->connection_count, 1u);
}

}  // namespace

namespace {

// A host with sockets: its own player on the loopback endpoint and a remote player on the UDP
// socket, both admitted through one link (the socket endpoint first, the loopback second).
TEST(NetRuntimeEndToEnd, HostServesItsPlayerAndARemoteOne) {
  net_test_enter_lane();
  Session s;
  EcsWorld* pw = s.world();
  EcsWorld* sw = s.world();
  NetcodeDesc d = s.desc(NETCODE_HOST, pw);
  d.server_world = sw;
  d.server.bind_address = "127.0.0.1";
  // A value other than the default, so the check on the parsed ticket shows that the interval
  // travels to the client.
  d.server.net_interval = 2;
  NetcodeRuntime* host = netcode_init(&d);
  ASSERT_NE(host, nullptr);
  s.runtimes.push_back(host);
  netcode_frame(host, 1.0f / 60.0f);
  // The UDP socket and the loopback make two endpoints, with the loopback last.
  ASSERT_EQ(host->endpoint_count, 2u);
  EXPECT_EQ(host->endpoints[1], host->loop_endpoint);
  u8 ticket[NETCODE_TICKET_MAX];
  NetcodeTicketDesc td{};
  td.client_id = 31;
  u32 n = netcode_make_ticket(host, &td, ticket, sizeof ticket);
  ASSERT_GT(n, 0u);
  NetJoinTicket t;
  ASSERT_TRUE(netcode_ticket_parse(ticket, n, &t));
  EXPECT_EQ(t.interval, 2u);
  EXPECT_EQ(t.udp_port, host->udp_port);
  NetcodeDesc cd = s.desc(NETCODE_CLIENT, s.world());
  cd.client.ticket = ticket;
  cd.client.ticket_len = n;
  NetcodeRuntime* remote = netcode_init(&cd);
  ASSERT_NE(remote, nullptr);
  s.runtimes.push_back(remote);
  u64 e = s.spawn(sw, 21);
  // The host counts as its own client here, and both mirrors have to hold the ghost in the same
  // frame for the wait to end.
  s.frames(s.runtimes, [&] { return mirrored(host, host, sw, e, s.pos_id) && mirrored(host, remote, sw, e, s.pos_id); },
           20000);
  EXPECT_TRUE(mirrored(host, host, sw, e, s.pos_id));
  EXPECT_TRUE(mirrored(host, remote, sw, e, s.pos_id));
  EXPECT_EQ(host->connection_count, 2u);
  u32 local = netcode_local_connection(host);
  ASSERT_NE(local, NETCODE_NONE);
  // The host's own player sits on endpoint 1, the loopback, and not on the socket that the remote
  // player uses.
  EXPECT_EQ(host->link->rows[local].endpoint, 1u);
}

}  // namespace

// The game's online start: options, roles, the worlds of each role, and a host and a guest started
// through the game's own record joining over UDP on 127.0.0.1 with the game's registry.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/commands/commands_registry.h"
#include "engine/ecs/ecs_flush.h"
#include "engine/ecs/ecs_resources.h"
#include "engine/netcode/ecs_netcode.h"
#include "os/core/os_thread_context.h"
#include "tabletop/tt_net.h"
#include "tabletop/tt_net_components.h"
#include "tabletop/tt_net_invite.h"
#include "tabletop/tt_net_sfx.h"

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

// An argument list that outlives the record reading it.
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

struct Net {
  Args args;
  TtNet net{};
  explicit Net(Args a) : args(std::move(a)) { tt_net_parse_options(&net, args.argc(), args.argv.data()); }
  ~Net() { tt_net_release(&net); }
  // One frame: the intake's receive list, then the send list the frame's sync runs.
  void frame() {
    tt_net_intake_start(&net);
    tt_net_intake_flush(&net, 1.0f / 60.0f, true);
    tt_net_build_invite(&net);
    tt_net_sync_update(&net);
    tt_net_sync_send(&net, 1.0f / 60.0f, true);
  }
};

std::string port_text() { return std::to_string(20000 + getpid() % 20000); }

}  // namespace

TEST(TtTogetherStart, OptionsChooseSeatNameRoleAndPort) {
  enter_lane();
  struct Seat {
    const char* text;
    i32 seat;
  };
  for (Seat s : {Seat{"West", 1}, Seat{"1", 1}, Seat{"west", 1}, Seat{"WEST", -1}, Seat{"south", 0},
                 Seat{"East", 3}, Seat{"spectator", 4}, Seat{"spec", 4}, Seat{"", -1}, Seat{"5", -1}})
    EXPECT_EQ(tt_net_parse_seat(s.text), s.seat) << s.text;
  EXPECT_EQ(tt_net_parse_seat(nullptr), -1);
  struct Port {
    const char* text;
    u16 port;
  };
  for (Port p : {Port{"65535", 4433}, Port{"0", 4433}, Port{"65534", 65534}, Port{"x12", 4433}, Port{"80", 80}}) {
    Args a{"--port", p.text};
    EXPECT_EQ(tt_net_port_option(a.argc(), a.argv.data()), p.port) << p.text;
  }
  {
    Net n({"--seat", "North", "--name", "Ann", "--relay-only"});
    EXPECT_EQ(n.net.start_seat, 2);
    EXPECT_EQ(n.net.has_name, 1u);
    EXPECT_STREQ(n.net.name.value, "Ann");
    EXPECT_EQ(n.net.relay_only, 1u);
    EXPECT_EQ(n.net.role, (u32)TT_NET_ROLE_HOST);
    EXPECT_EQ(n.net.start_requested, 0u);
    EXPECT_EQ(n.net.start_seat, 2);
  }
  {
    Net n({"--name", ""});
    EXPECT_EQ(n.net.has_name, 0u);
    EXPECT_EQ(n.net.start_seat, -1);
  }
  {
    Net n({"--server"});
    EXPECT_EQ(n.net.role, (u32)TT_NET_ROLE_DEDICATED);
    EXPECT_EQ(n.net.start_requested, 1u);
  }
  {
    Net n({"--clients", "2"});
    EXPECT_EQ(n.net.start_requested, 1u);
  }
  {
    // An undecodable ticket: a client without a start request.
    Net n({"--join", "abc"});
    EXPECT_EQ(n.net.role, (u32)TT_NET_ROLE_CLIENT);
    EXPECT_EQ(n.net.ticket_len, 0u);
    EXPECT_EQ(n.net.start_requested, 0u);
  }
  {
    // With --host as well the start is asked for, and the netcode refuses a client without a ticket.
    Net n({"--join", "zz", "--host"});
    EXPECT_EQ(n.net.start_requested, 1u);
    n.frame();
    EXPECT_EQ(n.net.start_requested, 0u);
    EXPECT_EQ(n.net.online, 0u);
    EXPECT_EQ(n.net.is_client, 0u);
    EXPECT_NE(n.net.world, nullptr);  // the worlds stay until the next stop
  }
}

TEST(TtTogetherStart, RolesMakeTheirWorldsAndRestartStopsFirst) {
  enter_lane();
  std::string port = port_text();
  Net n({"--server", "--port", port.c_str(), "--bind", "127.0.0.1"});
  n.frame();
  ASSERT_EQ(n.net.online, 1u);
  EXPECT_EQ(n.net.is_dedicated, 1u);
  EXPECT_EQ(n.net.server_world, n.net.world);
  EXPECT_EQ(n.net.local_seat, 0u);
  EXPECT_EQ(n.net.local_role, (u32)TT_NET_CONN_HOST);
  EXPECT_GE(n.net.next_client_id, 2000u);
  EXPECT_EQ(ecs_resource_get(n.net.server_world, ecs_resource_find(n.net.server_world, "MultiplayerNet")),
            (void*)n.net.runtime);
  EXPECT_EQ(ecs_resource_get(n.net.server_world, ecs_resource_find(n.net.server_world, "TtNetHostRes")),
            (void*)&n.net);
  EXPECT_EQ(n.net.runtime->protocol_id, TT_NET_PROTOCOL_ID);
  EXPECT_EQ(n.net.runtime->registry, &tt_net_registry);
  // A host start stops the server first (the port is free again) and makes two worlds.
  tt_net_start(&n.net, TT_NET_ROLE_HOST, nullptr);
  ASSERT_EQ(n.net.online, 1u);
  EXPECT_EQ(n.net.is_dedicated, 0u);
  ASSERT_NE(n.net.server_world, nullptr);
  EXPECT_NE(n.net.server_world, n.net.world);
  tt_net_stop(&n.net);
  EXPECT_EQ(n.net.world, nullptr);
  EXPECT_EQ(n.net.runtime, nullptr);
  EXPECT_EQ(n.net.online, 1u);  // stop leaves online and role to the caller
  EXPECT_EQ(n.net.role, (u32)TT_NET_ROLE_HOST);
}

TEST(TtTogetherStart, GuestJoinsAHostWithTheGamesRegistry) {
  enter_lane();
  std::string port = port_text();
  Net host({"--host", "--port", port.c_str(), "--bind", "127.0.0.1", "--name", "Ann"});
  host.frame();
  ASSERT_EQ(host.net.online, 1u);
  for (u32 i = 0; i < 10; ++i) host.frame();
  // The invite appears once the host runs; its ticket names the bind address, not 127.0.0.1 by default.
  for (u32 i = 0; i < 2000 && !host.net.invite_len; ++i) host.frame();
  ASSERT_GT(host.net.invite_len, 0u);
  EXPECT_EQ(strlen(host.net.invite), host.net.invite_len);
  EXPECT_EQ(host.net.next_client_id, 2001u);
  std::string hex = host.net.invite;
  u8 ticket[NETCODE_TICKET_MAX];
  u32 n = netcode_hex_decode(hex.c_str(), ticket, sizeof ticket);
  ASSERT_GT(n, 0u);
  NetJoinTicket parsed;
  ASSERT_TRUE(netcode_ticket_parse(ticket, n, &parsed));
  EXPECT_EQ(std::string(parsed.host, parsed.host_len), "127.0.0.1");
  // The ticket carries the port the host listens on: the one asked for, unless another program held
  // it (or the WebSocket port after it) and the host took free ones.
  ASSERT_NE(host.net.runtime, nullptr);
  EXPECT_EQ(parsed.udp_port, host.net.runtime->udp_port);
  // Built once: the next frame keeps it.
  host.frame();
  EXPECT_EQ(host.net.next_client_id, 2001u);
  // net_invite writes it to a file only its owner may read; the next invite is a new ticket.
  char dir[] = "/tmp/tt_invite_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/invite.hex";
  std::string args = " " + file + " ";
  QxCommandCall call{args.c_str(), nullptr, nullptr, 0, nullptr};
  tt_net_cmd_invite(&call, &host.net);
  struct stat st_file;
  ASSERT_EQ(stat(file.c_str(), &st_file), 0);
  EXPECT_EQ(st_file.st_mode & 0777, 0600u);
  EXPECT_EQ((u64)st_file.st_size, hex.size());
  EXPECT_EQ(host.net.invite_len, 0u);
  host.frame();
  EXPECT_GT(host.net.invite_len, 0u);
  EXPECT_NE(std::string(host.net.invite), hex);
  EXPECT_EQ(host.net.next_client_id, 2002u);
  // The guest reads the written ticket with @<path>.
  hex = "@" + file;
  // The ticket wins over --server.
  Net guest({"--join", hex.c_str(), "--server", "--seat", "West", "--name", "Bob"});
  EXPECT_EQ(guest.net.role, (u32)TT_NET_ROLE_CLIENT);
  EXPECT_EQ(guest.net.ticket_len, n);
  unlink(file.c_str());
  rmdir(dir);
  EXPECT_EQ(guest.net.start_requested, 1u);
  guest.frame();
  ASSERT_EQ(guest.net.online, 1u);
  EXPECT_EQ(guest.net.is_client, 1u);
  EXPECT_EQ(guest.net.server_world, nullptr);
  EXPECT_EQ(guest.net.local_seat, (u32)TT_NET_SEAT_NONE);
  EXPECT_EQ(guest.net.local_role, (u32)TT_NET_CONN_PLAYER);
  // Both sides fold the same registry into their hello: the guest reaches the running state.
  for (u32 i = 0; i < 20000 && netcode_state(guest.net.runtime) != NETCODE_RUNNING; ++i) {
    host.frame();
    guest.frame();
  }
  EXPECT_EQ(netcode_state(guest.net.runtime), (u32)NETCODE_RUNNING);
  NetcodeStats st;
  EXPECT_GE(netcode_stats(&st, host.net.runtime)->connection_count, 1u);
}

TEST(TtTogetherStart, InviteHostIsReachableFromAnotherMachine) {
  enter_lane();
  char buf[64];
  struct Case {
    Args args;
    const char* want;  // null: any non-loopback address of this machine, or none
  };
  Case cases[] = {
      {Args{"--invite-host", "play.example.org", "--bind", "10.1.2.3"}, "play.example.org"},
      {Args{"--bind", "10.1.2.3"}, "10.1.2.3"},
      {Args{"--bind", "0.0.0.0"}, nullptr},
      {Args{}, nullptr},
  };
  for (Case& c : cases) {
    TtNet net{};
    net.argc = c.args.argc();
    net.argv = c.args.argv.data();
    const char* got = tt_net_invite_host(&net, buf, sizeof buf);
    if (c.want) {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.want);
    } else if (got) {
      // The wildcard never names the loopback address: a guest elsewhere could not reach it.
      EXPECT_NE(std::string(got), "127.0.0.1");
      EXPECT_NE(std::string(got).rfind("127.", 0), 0u);
      EXPECT_NE(std::string(got), "0:0:0:0:0:0:0:1");
    }
  }
}

// A cue the host relays plays once on the guest, its non-finite floats made 0 on the way.
TEST(TtTogetherStart, GuestPlaysRelayedSoundCuesOnce) {
  enter_lane();
  std::string port = std::to_string(20000 + (getpid() + 7) % 20000);
  Net host({"--host", "--port", port.c_str(), "--bind", "127.0.0.1"});
  for (u32 i = 0; i < 2000 && !host.net.invite_len; ++i) host.frame();
  ASSERT_GT(host.net.invite_len, 0u);
  std::string hex = host.net.invite;
  Net guest({"--join", hex.c_str()});
  guest.frame();
  ASSERT_EQ(guest.net.online, 1u);
  NetcodeRuntime* h = host.net.runtime;
  auto guest_slot = [&] {
    for (u32 s = 0; s < h->max_connections; ++s)
      if (h->slot_entity[s] && h->slot_client[s] == 2000) return s;
    return (u32)NETCODE_NONE;
  };
  for (u32 i = 0; i < 20000 && (netcode_state(guest.net.runtime) != NETCODE_RUNNING || guest_slot() == NETCODE_NONE);
       ++i) {
    host.frame();
    guest.frame();
  }
  ASSERT_NE(guest_slot(), (u32)NETCODE_NONE);
  TtNetSfxRpc cue = tt_net_sfx_make(3, v3{1.234f, 0.006f, -2.347f}, 0.5f, 1.0f);
  cue.y = nanf("");
  netcode_send_rpc(h, guest_slot(), &tt_net_sfx_rpc_desc, &cue);
  TtNetSfxRpc played[4];
  u32 total = 0, frames_with = 0;
  TtNetSfxRpc got{};
  for (u32 i = 0; i < 600; ++i) {
    host.frame();
    guest.frame();
    u32 n = tt_net_sfx_receive(&guest.net, nullptr, played, 4);
    if (n) {
      got = played[0];
      frames_with++;
    }
    total += n;
    if (total && i > 200) break;
  }
  EXPECT_EQ(total, 1u);
  EXPECT_EQ(frames_with, 1u);
  EXPECT_EQ(got.kind, 3u);
  EXPECT_FLOAT_EQ(got.x, 1.23f);
  EXPECT_EQ(got.y, 0.0f);
  EXPECT_FLOAT_EQ(got.z, -2.35f);
  // Nothing on the host.
  EXPECT_EQ(tt_net_sfx_receive(&host.net, nullptr, played, 4), 0u);
}

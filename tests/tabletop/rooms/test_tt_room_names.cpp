// Names and chat in a room: the display name's sources, the host storing the names guests send,
// a guest resending its name each second until its cursor shows it, and chat lines whose seat and
// sender the host corrects before posting and relaying them.
#include "tabletop/rooms/tt_room_names.h"

#include "engine/netcode/net_server.h"
#include "tabletop/tt_chat.h"
#include "tabletop/tt_net.h"
#include "tabletop/tt_net_components.h"
#include "tabletop/tt_table_tools.h"

#include "../tt_save_world.h"

using namespace tt_test;

namespace {

TtPlayerName name_of(const char* text) { return tt_player_name_sanitize(text, (u32)strlen(text)); }

TEST(RoomNames, DisplayNamePreference) {
  TtSettings settings{};
  struct Case {
    const char* setting;
    const char* account;
    const char* option;
    const char* expect;
  } cases[] = {
      {"Ann", "Bea", "Cy", "Ann"},
      {"", "  Bea  ", "Cy", "Bea"},
      {"", "", " Cy", "Cy"},
      {"", "01234567-89ab-cdef-0123-456789abcdef", "Cy", "Cy"},  // an account id is no name
      {"", nullptr, nullptr, "Guest"},
      {"", "\x01\x02", "", "Guest"},
  };
  for (const Case& c : cases) {
    settings.display_name = name_of(c.setting);
    TtPlayerName got = tt_net_display_name(&settings, c.account, c.option);
    EXPECT_STREQ(got.text, c.expect) << c.setting << "|" << (c.account ? c.account : "") << "|"
                                     << (c.option ? c.option : "");
  }
  EXPECT_STREQ(tt_net_display_name(nullptr, nullptr, "Dee").text, "Dee");
}

struct HostConns {
  TtNet net{};
  TtNetConn conns[TT_NET_MAX_CONNS]{};
  HostConns() {
    net.conns = conns;
    net.online = 1;
    net.role = TT_NET_ROLE_HOST;
    conns[0] = TtNetConn{};
    conns[0].active = 1;
    conns[0].local = 1;
    conns[0].seat = 0;
    conns[0].name = name_of("Host");
    conns[2].active = 1;
    conns[2].seat = 1;
    conns[2].name = name_of("Ann");
    conns[5].active = 1;
    conns[5].seat = TT_NET_SEAT_NONE;
  }
};

TEST(RoomNames, HostStoresNamesOfActiveGuestsOnly) {
  HostConns h;
  TtNetNameRpc rpc{};
  memcpy(rpc.name_bytes, " Zed\x07", 5);
  EXPECT_TRUE(tt_net_name_receive(&h.net, &rpc, 5));
  EXPECT_STREQ(h.conns[5].name.text, "Zed");
  // No terminator in the 32 bytes: the name is cut, nothing is read past them.
  memset(rpc.name_bytes, 'x', sizeof(rpc.name_bytes));
  EXPECT_TRUE(tt_net_name_receive(&h.net, &rpc, 2));
  EXPECT_EQ(h.conns[2].name.length, 31u);
  // The host's own record, an inactive one and an index past the records keep their names.
  memcpy(rpc.name_bytes, "Mallory", 8);
  EXPECT_FALSE(tt_net_name_receive(&h.net, &rpc, 0));
  EXPECT_FALSE(tt_net_name_receive(&h.net, &rpc, 3));
  EXPECT_FALSE(tt_net_name_receive(&h.net, &rpc, 8));
  EXPECT_STREQ(h.conns[0].name.text, "Host");
  EXPECT_EQ(h.conns[3].name.length, 0u);
}

TEST(RoomNames, GuestResendsEachSecondUntilItsCursorShowsTheName) {
  HostConns h;
  const TtPlayerName display = name_of("Ann");
  h.conns[2].name = name_of("Player 3");
  f32 timer = 0;
  std::vector<int> sent_at;  // frame numbers, 0.25 s apart
  for (int frame = 0; frame < 40; ++frame) {
    // The cursor ghost shows the host's record; the host learns the name only after frame 9.
    TtNetNameRpc out;
    const TtPlayerName& shown = h.conns[2].name;
    if (tt_net_name_resend(&timer, 0.25f, shown.text, shown.length, &display, &out)) {
      sent_at.push_back(frame);
      EXPECT_STREQ(out.name_bytes, "Ann");
      for (u32 i = 3; i < sizeof(out.name_bytes); ++i) EXPECT_EQ(out.name_bytes[i], 0);
      if (frame > 9) {
        EXPECT_TRUE(tt_net_name_receive(&h.net, &out, 2));
      }
    }
  }
  EXPECT_EQ(sent_at, (std::vector<int>{0, 4, 8, 12}));
  EXPECT_STREQ(h.conns[2].name.text, "Ann");
}

struct ChatRoom : SaveWorld {
  TtToolsState* t;
  HostConns h;
  TtToolsLink link{};
  struct Sent {
    u32 target;
    TtToolChatMsg msg;
  };
  std::vector<Sent> sent;
  ChatRoom() {
    t = tt_tools_init(w, nullptr);
    link.running = 1;
    link.slot_in_use = (1u << 0) | (1u << 2) | (1u << 5);
    link.slot_local = 1u << 0;
    link.user = this;
    link.send = [](void* user, u32 target, u32 kind, const void* payload, u32 size) {
      ASSERT_EQ(kind, (u32)TT_TOOL_MSG_CHAT);
      ASSERT_EQ(size, sizeof(TtToolChatMsg));
      Sent s{target, {}};
      memcpy(&s.msg, payload, size);
      ((ChatRoom*)user)->sent.push_back(s);
    };
  }
  ~ChatRoom() { tt_tools_release(w); }
  const TtChatLine& last() { return t->chat_lines[t->chat_count - 1]; }
};

TtNetChatRpc chat(u32 seat, const char* sender, const char* text) {
  TtNetChatRpc rpc{};
  rpc.seat = seat;
  memcpy(rpc.sender_bytes, sender, strlen(sender));
  memcpy(rpc.text_bytes, text, strlen(text));
  return rpc;
}

TEST(RoomChat, HostCorrectsSeatAndSenderThenRelaysToTheOthers) {
  ChatRoom r;
  // Ann (seat 1, connection 2) claims to be the host in seat 0.
  TtNetChatRpc rpc = chat(0, "Host", "I win");
  EXPECT_TRUE(tt_chat_receive_line(r.w, &r.h.net, &r.link, &rpc, 2));
  ASSERT_EQ(r.t->chat_count, 1u);
  EXPECT_STREQ(r.last().name.value, "Ann");
  EXPECT_EQ(r.last().seat, 1u);
  EXPECT_STREQ(r.last().text.value, "I win");
  ASSERT_EQ(r.sent.size(), 1u);  // to connection 5 only: not back to Ann, not to the host's own slot
  EXPECT_EQ(r.sent[0].target, 5u);
  EXPECT_STREQ(r.sent[0].msg.name, "Ann");
  EXPECT_EQ(r.sent[0].msg.seat, 1u);
  EXPECT_STREQ(r.sent[0].msg.text, "I win");
  // A nameless spectator is "Guest" in its own seat.
  r.sent.clear();
  rpc = chat(2, "North", "hi");
  EXPECT_TRUE(tt_chat_receive_line(r.w, &r.h.net, &r.link, &rpc, 5));
  EXPECT_STREQ(r.last().name.value, "Guest");
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0].target, 2u);
  EXPECT_EQ(r.sent[0].msg.seat, (u32)TT_NET_SEAT_NONE);
  // Inactive records and indexes past the records are dropped, nothing posted or relayed.
  r.sent.clear();
  for (u32 from : {1u, 7u, 8u, 1000u}) EXPECT_FALSE(tt_chat_receive_line(r.w, &r.h.net, &r.link, &rpc, from));
  EXPECT_EQ(r.t->chat_count, 2u);
  EXPECT_TRUE(r.sent.empty());
}

TEST(RoomChat, ClientPostsAsReceivedAndUnterminatedBytesStayInside) {
  ChatRoom r;
  r.h.net.is_client = 1;
  r.h.net.role = TT_NET_ROLE_CLIENT;
  TtNetChatRpc rpc = chat(3, "Bea", "hello");
  EXPECT_TRUE(tt_chat_receive_line(r.w, &r.h.net, nullptr, &rpc, 0));
  EXPECT_STREQ(r.last().name.value, "Bea");
  EXPECT_EQ(r.last().seat, 3u);
  // Every byte set: the sender and text are cut at their fields' ends.
  memset(rpc.sender_bytes, 'n', sizeof(rpc.sender_bytes));
  memset(rpc.text_bytes, 't', sizeof(rpc.text_bytes));
  EXPECT_TRUE(tt_chat_receive_line(r.w, &r.h.net, nullptr, &rpc, 0));
  EXPECT_EQ(r.last().name.len, 31u);
  EXPECT_EQ(r.last().text.len, 127u);
  EXPECT_TRUE(r.sent.empty());
}

TEST(RoomNames, SeatNamesFromCursorsOnlineAndHotSeatOffline) {
  SaveWorld base;
  EcsWorld* nw = ecs_world_create();
  EcsQuery cursors;
  const EcsTerm terms[2] = {EcsIn(NetGhost), EcsIn(TtNetCursor)};
  memset(&cursors, 0, sizeof(cursors));
  ecs_query_init(&cursors, nw, terms, 2);
  auto add = [&](u32 seat, const char* name) {
    u64 e = ecs_entity_new(nw);
    NetGhost g{};
    TtNetCursor c{};
    c.seat = seat;
    memcpy(c.name_bytes, name, strlen(name));
    ecs_set(nw, e, ecs_component_register(nw, sizeof(NetGhost), 4, "NetGhost"), &g);
    ecs_set(nw, e, ecs_component_register(nw, sizeof(TtNetCursor), alignof(TtNetCursor), "TtNetCursor"), &c);
  };
  add(1, " Ann ");
  add(3, "");
  add(TT_NET_SEAT_NONE, "Spectator");
  TtSettings settings{};
  settings.hotseat_names[1] = name_of("Wes");
  settings.hotseat_names[2] = name_of("Nora");
  const TtPlayerName display = name_of("Me");
  TtPlayerName seats[4];
  for (TtPlayerName& s : seats) s = name_of("stale");
  int runtime_stand = 0;
  TtNet net{};
  net.online = 1;
  net.is_client = 1;
  net.world = nw;
  net.runtime = (NetcodeRuntime*)&runtime_stand;  // a client never asks its runtime here
  tt_net_seat_names(seats, &net, &cursors, &settings, &display);
  const char* online[4] = {"", "Ann", "", "Guest"};
  for (u32 s = 0; s < 4; ++s) EXPECT_STREQ(seats[s].text, online[s]) << s;
  net.online = 0;
  tt_net_seat_names(seats, &net, &cursors, &settings, &display);
  const char* offline[4] = {"Me", "Wes", "Nora", ""};
  for (u32 s = 0; s < 4; ++s) EXPECT_STREQ(seats[s].text, offline[s]) << s;
  ecs_world_destroy(nw);
}

}  // namespace

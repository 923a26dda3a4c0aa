// The online panel over a real UI system: which rows and buttons each state shows (offline with
// and without a room service, a running host), and what its buttons do (join from the clipboard
// or the entry, relay only, copy a fresh invite, the host's seat, promote, demote and kick).
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/ecs/ecs_world.h"
#include "engine/host/host_engine.h"
#include "engine/netcode/net_runtime.h"
#include "engine/netcode/net_server.h"
#include "engine/ui/ui_internal.h"
#include "os/desktop/os_user_files.h"
#include "tabletop/rooms/tt_online_panel.h"
#include "tabletop/tt_net.h"
#include "tabletop/tt_net_components.h"
#include "tabletop/tt_net_invite.h"
#include "tabletop/tt_net_table.h"
#include "tabletop/tt_table.h"
#include "tabletop/tt_zones.h"
#include "tabletop/ui/tt_ui_kit.h"

extern QxEngine g_qx_engine;

namespace {

UITextDimensions measure(UITextSlice text, UITextConfig*, void*) { return UITextDimensions{text.length * 7.0f, 16, 12}; }

struct Args {
  std::vector<std::string> text;
  std::vector<char*> argv;
  Args(std::initializer_list<const char*> a) {
    text.push_back("pellimore");
    for (const char* s : a) text.push_back(s);
    for (std::string& s : text) argv.push_back(s.data());
    argv.push_back(nullptr);
  }
};

ThreadContext* lane() {
  static LaneGroup group{};
  static ThreadContext ctx;
  static bool made = false;
  if (!made) {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    made = true;
  }
  tctx_set_current(&ctx);
  return &ctx;
}

struct PanelScene {
  Args args;
  std::unique_ptr<TtAccess> access{new TtAccess()};
  TtUiKit kit = {};
  UISystem* ui;
  EcsWorld* world;
  InputSnapshot in = {};
  TtNet net = {};
  explicit PanelScene(Args a) : args(std::move(a)) {
    lane();
    g_qx_engine.width = 1280, g_qx_engine.height = 900;
    UIInitDesc desc = {};
    desc.font_cache_dir = "";
    ui = ui_create(&desc, nullptr);
    Lay_SetMeasureTextFunction(measure, ui);
    world = ecs_world_create();
    tt_table_hud(world);
    tt_table_turns(world);
    tt_table_zones(world);
    tt_table_intent(world);
    access->ui_scale = 1, access->window_width = 1280, access->window_height = 900;
    kit.access = access.get(), kit.ui = ui, kit.world = world;
    tt_net_parse_options(&net, (i32)args.text.size(), args.argv.data());
    net.panel_open = 1;
  }
  ~PanelScene() {
    tt_net_release(&net);
    tt_online_panel_release(world);
    ecs_world_destroy(world);
  }
  void frame() {
    access->layer_mask = access->layer_request;
    access->layer_request = 0;
    ui_begin_frame(ui, &in, 1.0f / 60.0f);
    tt_online_panel(&kit, &in, &net, 1.0f / 60.0f);
    ui_end_frame(ui);
    memset(in.keys, 0, sizeof(in.keys));
  }
  UIElementData box(UIElementId id) {
    lay_set_current_context(ui->layout);
    return lay_get_element_data(id);
  }
  bool drawn(UIElementId id) {
    UIRenderCommandArray cmds = ui_render_commands(ui);
    for (i32 i = 0; i < cmds.length; i++)
      if (cmds.items[i].id == id.id) return true;
    return false;
  }
  bool shown(const char* id) { return drawn(ui_id(id)); }
  void click(UIElementId id) {
    frame();
    UIElementData e = box(id);
    ASSERT_TRUE(e.found);
    in.pointer_x = e.box.x + e.box.width / 2, in.pointer_y = e.box.y + e.box.height / 2;
    frame();
    in.keys[QX_KEY_MOUSE_LEFT] = KeyState{1, 1, 0};
    frame();
    in.keys[QX_KEY_MOUSE_LEFT] = KeyState{};
    frame();
  }
  std::string toast() { return tt_table_hud(world)->toast.value; }
};

TEST(OnlinePanel, TextsOfTheStatusLine) {
  TtNet net{};
  EXPECT_STREQ(tt_online_role_title(&net), "Offline");
  EXPECT_STREQ(tt_online_status(&net), "Local play");
  net.status_text = "Room connection closed";
  EXPECT_STREQ(tt_online_status(&net), "Room connection closed");
  net.online = 1;
  EXPECT_STREQ(tt_online_status(&net), "Disconnected");  // no runtime
  EXPECT_STREQ(tt_online_role_title(&net), "Authoritative Host");
  net.is_client = 1;
  EXPECT_STREQ(tt_online_role_title(&net), "Client");
  net.is_dedicated = 1;
  EXPECT_STREQ(tt_online_role_title(&net), "Dedicated Server");
  const char* roles[5] = {"Spectator", "Player", "Promoted", "Host", "Spectator"};
  for (u32 r = 0; r < 5; ++r) EXPECT_STREQ(tt_online_local_role(r), roles[r]);
  struct Row {
    const char* name;
    u32 seat, role;
    const char* expect;
  } rows[] = {
      {" Ann ", 1, 1, "Ann \xC2\xB7 West \xC2\xB7 Player"},
      {"", 4, 0, "Guest \xC2\xB7 Spec \xC2\xB7 Spectator"},
      {"Hal", 0, 3, "Hal \xC2\xB7 South \xC2\xB7 Host"},
      {"Zed", 9, 2, "Zed \xC2\xB7 Spec \xC2\xB7 Promoted"},
  };
  for (const Row& r : rows) {
    char name[32] = {};
    memcpy(name, r.name, strlen(r.name));
    char out[128];
    tt_online_player_row(name, sizeof name, r.seat, r.role, out, sizeof out);
    EXPECT_STREQ(out, r.expect);
  }
}

TEST(OnlinePanel, OfflineWithoutAndWithARoomService) {
  PanelScene s(Args{});
  s.frame();
  s.frame();
  ASSERT_TRUE(s.shown("OnlinePanel"));
  // No service: no entry, no Join, no relay toggle; Host Room and Join Clipboard.
  EXPECT_FALSE(s.shown("RoomCode"));
  EXPECT_FALSE(s.shown("BtnRoomJoin"));
  EXPECT_FALSE(s.shown("BtnRelayOnly"));
  EXPECT_TRUE(s.shown("BtnNetHost"));
  EXPECT_TRUE(s.shown("BtnNetJoinClip"));
  EXPECT_FALSE(s.shown("BtnNetCopyInvite"));
  EXPECT_FALSE(s.shown("BtnNetLeave"));
  EXPECT_FALSE(s.drawn(ui_idi("BtnNetSeat", 0)));
  // The clipboard's text is taken as a hexadecimal ticket: not one gives "Invalid join code".
  ASSERT_TRUE(os_clipboard_set_text("not a ticket", 12));
  s.click(ui_id("BtnNetJoinClip"));
  EXPECT_EQ(s.toast(), "Invalid join code");
  EXPECT_EQ(s.net.online, 0u);
  EXPECT_FALSE(tt_online_join_text(&s.net, "0g", 2));
  EXPECT_FALSE(tt_online_join_text(&s.net, "", 0));

  PanelScene r(Args{"--rooms-url", "ws://127.0.0.1:9"});
  r.frame();
  r.frame();
  EXPECT_TRUE(r.shown("RoomCode"));
  EXPECT_TRUE(r.shown("BtnRoomJoin"));
  EXPECT_TRUE(r.shown("BtnRelayOnly"));
  r.click(ui_id("BtnRelayOnly"));
  EXPECT_EQ(r.net.relay_only, 1u);
  r.click(ui_id("BtnRelayOnly"));
  EXPECT_EQ(r.net.relay_only, 0u);
  // An empty entry joins nothing.
  r.click(ui_id("BtnRoomJoin"));
  EXPECT_EQ(r.toast(), "Invalid join code");
  EXPECT_EQ(r.net.room_connected, 0u);
}

TEST(OnlinePanel, RunningHostCopiesInvitesAndModerates) {
  const std::string port = std::to_string(23000 + (getpid() * 17 + 3) % 17000);
  PanelScene s(Args{"--host", "--port", port.c_str(), "--bind", "127.0.0.1", "--name", "Hal"});
  auto pump = [&](auto done) {
    for (u32 i = 0; i < 4000 && !done(); ++i) {
      const f32 dt = 1.0f / 60.0f;
      tt_net_intake_start(&s.net);
      tt_net_intake_flush(&s.net, dt, true);
      tt_net_build_invite(&s.net);
      tt_net_sync_update(&s.net);
      tt_net_sync_send(&s.net, dt, true);
    }
    return done();
  };
  ASSERT_TRUE(pump([&] { return s.net.invite_len > 0; }));
  ASSERT_NE(s.net.server_world, nullptr);
  // Players as the host's server world lists them: a player on connection 3, a spectator on 4 and
  // a removed player on 5 beside the host's own cursor.
  EcsWorld* sw = s.net.server_world;
  auto add = [&](u32 conn, u32 seat, u32 role, const char* name, bool removed) {
    u64 e = ecs_entity_new(sw);
    NetGhost g{};
    TtNetCursor c{};
    c.seat = seat;
    c.role = role;
    c.conn_id = removed ? (conn | TT_NET_CONN_REMOVED) : conn;
    memcpy(c.name_bytes, name, strlen(name));
    ecs_set(sw, e, ecs_component_register(sw, sizeof(NetGhost), 4, "NetGhost"), &g);
    ecs_set(sw, e, ecs_component_register(sw, tt_net_cursor_desc.size, tt_net_cursor_desc.align, tt_net_cursor_desc.name),
            &c);
    TtNetConn* rec = &s.net.conns[conn];
    rec->active = 1;
    rec->seat = seat;
    rec->role = role;
    rec->removed = removed ? 1 : 0;
  };
  add(0, 0, TT_NET_CONN_HOST, "Hal", false);
  s.net.conns[0].local = 1;
  add(3, 1, TT_NET_CONN_PLAYER, "Ann", false);
  add(4, TT_NET_SEAT_NONE, TT_NET_CONN_SPECTATOR, "", false);
  add(5, 2, TT_NET_CONN_PLAYER, "Gone", true);
  s.frame();
  s.frame();
  EXPECT_TRUE(s.shown("BtnNetCopyInvite"));
  EXPECT_TRUE(s.shown("BtnNetLeave"));
  EXPECT_FALSE(s.shown("BtnNetHost"));
  EXPECT_FALSE(s.shown("RoomCode"));
  // Three rows (the removed player is not listed); the host's own has no moderation row.
  u32 rows = 0, mod_rows = 0;
  for (u32 r = 0; r < 4; ++r) {
    rows += s.box(ui_idi("NetPeerRow", r)).found;
    mod_rows += s.box(ui_idi("NetPeerModRow", r)).found;
  }
  EXPECT_EQ(rows, 3u);
  EXPECT_EQ(mod_rows, 2u);
  // Find the rows of Ann (Promote, Demote, Kick) and of the spectator (Promote and Kick only).
  i32 ann = -1, spectator = -1;
  for (u32 r = 0; r < 3; ++r) {
    if (!s.box(ui_idi("NetPeerModRow", r)).found) continue;
    if (s.drawn(ui_idi("BtnNetDemote", r))) ann = (i32)r;
    else spectator = (i32)r;
  }
  ASSERT_GE(ann, 0);
  ASSERT_GE(spectator, 0);
  EXPECT_TRUE(s.drawn(ui_idi("BtnNetPromote", (u32)spectator)));
  EXPECT_TRUE(s.drawn(ui_idi("BtnNetKick", (u32)spectator)));

  // Demote and kick wait for the host's next input pass; promote acts at once.
  s.click(ui_idi("BtnNetDemote", (u32)ann));
  EXPECT_EQ(s.net.pending_action, 1u);
  EXPECT_EQ(s.net.pending_conn, 3u);
  s.click(ui_idi("BtnNetKick", (u32)spectator));
  EXPECT_EQ(s.net.pending_action, 2u);
  EXPECT_EQ(s.net.pending_conn, 4u);
  s.click(ui_idi("BtnNetPromote", (u32)spectator));
  EXPECT_EQ(s.net.conns[4].role, (u32)TT_NET_CONN_PLAYER);  // a free seat was found
  EXPECT_LT(s.net.conns[4].seat, 4u);

  // The host's seat buttons set its viewing seat.
  s.click(ui_idi("BtnNetSeat", 2));
  EXPECT_EQ(tt_table_turns(s.world)->view_seat, 2u);
  EXPECT_EQ(tt_table_zones(s.world)->dirty, 1u);

  // Copy Invite: a fresh ticket (the next client id) on the clipboard.
  const std::string first = s.net.invite;
  ASSERT_TRUE(pump([&] { return netcode_state(s.net.runtime) == NETCODE_RUNNING; }));
  s.click(ui_id("BtnNetCopyInvite"));
  EXPECT_EQ(s.toast(), "Copied fresh invite code to clipboard");
  ASSERT_GT(s.net.invite_len, 0u);
  EXPECT_NE(std::string(s.net.invite), first);
  char clip[2100];
  u32 n = os_clipboard_get_text(clip, sizeof clip);
  EXPECT_EQ(std::string(clip, n), std::string(s.net.invite));

  // Leave: offline, the offline row comes back.
  s.click(ui_id("BtnNetLeave"));
  EXPECT_EQ(s.net.online, 0u);
  EXPECT_EQ(s.net.runtime, nullptr);
  s.frame();
  EXPECT_TRUE(s.shown("BtnNetHost"));
}

}  // namespace

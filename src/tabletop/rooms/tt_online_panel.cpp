/*
 * Draws the multiplayer panel and turns its buttons into room, connection, seat and moderation
 * requests. Drawing reads TtNet, notes at most one action per frame, and carries it out only after
 * the layout is closed. Clipboard text passes through tt_online_join_text, which uses the room
 * service when a rooms URL is set and a hex ticket otherwise. The join field lives in a world
 * resource with its own arena, built on first use and destroyed by tt_online_panel_release.
 * Leaving resets TtNet to local play.
 */
#include "tabletop/rooms/tt_online_panel.h"

#include <stdio.h>
#include <string.h>

#include "engine/ecs/ecs.h"
#include "engine/ecs/ecs_resources.h"
#include "engine/netcode/net_runtime.h"
#include "engine/ui/ui.h"
#include "engine/ui/ui_field.h"
#include "lib/base/base_format.h"
#include "lib/base/base_arena.h"
#include "os/desktop/os_user_files.h"
#include "tabletop/rooms/tt_room_messages.h"
#include "tabletop/rooms/tt_rooms.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_intents.h"
#include "tabletop/tt_net.h"
#include "tabletop/tt_net_components.h"
#include "tabletop/tt_net_invite.h"
#include "tabletop/tt_net_table.h"
#include "tabletop/tt_zones.h"
#include "tabletop/ui/tt_tool_panels.h"
#include "tabletop/ui/tt_ui_kit.h"

namespace {

const char* kPanelResource = "TtOnlinePanelState";
// Longest accepted text without its terminator; buffers are declared one byte larger.
constexpr u32 kClipboardMax = 2063;
// Indexed by seat, with 4 standing for spectator.
const char* const kSeatButtons[5] = {"South", "West", "North", "East", "Spec"};

// The arena backs the allocator that the join field is set up with, so all three live and end
// together. A null arena means the state has not been set up.
struct PanelState {
  Arena* arena;
  Allocator allocator;
  UITextField join_field;
};

// Finds the state, and creates it only when make is true; callers that pass false must expect
// null. Resource index 0 counts as not found.
PanelState* panel_state(EcsWorld* world, bool make) {
  if (!world) return nullptr;
  u32 index = ecs_resource_find(world, kPanelResource);
  if (!index) {
    if (!make) return nullptr;
    index = ecs_resource_add(world, sizeof(PanelState), alignof(PanelState), kPanelResource);
    if (!index) return nullptr;
  }
  PanelState* s = (PanelState*)ecs_resource_get(world, index);
  if (!s) {
    if (!make) return nullptr;
    s = (PanelState*)ecs_resource_ensure(world, index);
    if (!s) return nullptr;
    // New storage is zeroed so that the arena test below can tell it has not been set up.
    memset(s, 0, sizeof(*s));
  }
  // Kept apart from creating the resource because tt_online_panel_release clears the state but
  // leaves the resource in place. The next use then comes through here and builds a new arena.
  if (!s->arena && make) {
    s->arena = arena_create_loc(KB(16), KB(16), __FILE__, __LINE__);
    arena_allocator(&s->allocator, s->arena);
    ui_text_field_init(&s->join_field, &s->allocator, 128);
  }
  return s;
}

bool in_room(const TtNet* net) { return net->room_connected != 0; }

const char* role_label(u32 role) { return tt_online_local_role(role); }

enum Action : u32 {
  ACT_NONE = 0,
  ACT_COPY_INVITE,
  ACT_LEAVE,
  ACT_HOST,
  ACT_JOIN,
  ACT_JOIN_CLIPBOARD,
  ACT_RELAY,
  ACT_LOAD_BUNDLE,
  ACT_RETRY_BUNDLE,
  ACT_SEAT,
  ACT_PROMOTE,
  ACT_DEMOTE,
  ACT_KICK,
};

}  // namespace

const char* tt_online_role_title(const TtNet* net) {
  if (!net->online) return "Offline";
  if (net->is_dedicated) return "Dedicated Server";
  if (net->is_client) return "Client";
  return "Authoritative Host";
}

// The custom status_text shows only while offline; once online, the text follows the runtime
// state.
const char* tt_online_status(const TtNet* net) {
  if (!net->online) return net->status_text ? net->status_text : "Local play";
  if (!net->runtime) return "Disconnected";
  switch (netcode_state(net->runtime)) {
    case 0: return "Starting...";
    case 1: return "Connecting...";
    case 2: return "Connected";
    default: return "Disconnected";
  }
}

const char* tt_online_local_role(u32 local_role) {
  switch (local_role) {
    case TT_NET_CONN_PLAYER: return "Player";
    case TT_NET_CONN_PROMOTED: return "Promoted";
    case TT_NET_CONN_HOST: return "Host";
    default: return "Spectator";
  }
}

// Writes a row such as "Guest · West · Player" for an empty name in seat 1, and returns its length
// without the terminator. The name need not be terminated, as the scan stops at name_size. A row
// that is cut short returns size - 1, so size must be at least 1.
u32 tt_online_player_row(const char* name_bytes, u32 name_size, u32 seat, u32 role, char* out, u32 size) {
  u32 n = 0;
  while (name_bytes && n < name_size && name_bytes[n]) ++n;
  TtPlayerName name = tt_player_name_sanitize(name_bytes, n);
  const char* shown = name.length ? name.text : "Guest";
  const char* seat_name = seat < 4 ? kSeatButtons[seat] : "Spec";
  i32 w = snprintf(out, size, "%s \xC2\xB7 %s \xC2\xB7 %s", shown, seat_name, role_label(role));
  return w < 0 ? 0 : ((u32)w < size ? (u32)w : size - 1);
}

// Returns true when a connection attempt was started. Text that is empty or longer than
// kClipboardMax is refused rather than cut.
bool tt_online_join_text(TtNet* net, const char* text, u32 length) {
  if (!text || length == 0 || length > kClipboardMax) return false;
  char copy[kClipboardMax + 1];
  // The source need not be terminated, so the copy adds the zero that the calls below rely on.
  memcpy(copy, text, length);
  copy[length] = 0;
  if (net->rooms_url) return tt_rooms_connect(net, copy) != nullptr;
  if (!net->ticket) return false;
  u8 ticket[TT_NET_TICKET_BYTES];
  // Decodes into a local buffer first, so text that is not a ticket leaves the one in net
  // unchanged.
  const u32 n = netcode_hex_decode(copy, ticket, sizeof(ticket));
  if (n == 0) return false;
  memcpy(net->ticket, ticket, n);
  net->ticket_len = n;
  memset(ticket, 0, sizeof(ticket));
  tt_net_start(net, TT_NET_ROLE_CLIENT, nullptr);
  return net->online != 0;
}

void tt_online_go_offline(TtNet* net) {
  // A socket may exist before the room counts as connected, so leaving in the middle of connecting
  // also closes it.
  if (net->room_connected || (net->rooms && net->rooms->socket)) tt_rooms_close(net);
  tt_net_stop(net);
  // Has to run before hosting_room is cleared, as that flag decides whether the host secret is
  // wiped.
  if (net->hosting_room) memset(&net->host_secret, 0, sizeof(net->host_secret));
  net->hosting_room = 0;
  net->online = 0;
  net->is_client = 0;
  net->is_dedicated = 0;
  net->start_requested = 0;
  net->local_seat = 0;
  // Local play counts as host, and the panel's role line shows it that way.
  net->local_role = TT_NET_CONN_HOST;
}

// Creates the state when needed, so the field can be used before the panel is first drawn.
// tt_online_panel_release ends the field's storage, so fetch it again after that.
UITextField* tt_online_join_field(EcsWorld* world) {
  PanelState* s = panel_state(world, true);
  return s ? &s->join_field : nullptr;
}

// Does not create state just to destroy it. Zeroing makes a second call return early and lets
// panel_state start over.
void tt_online_panel_release(EcsWorld* world) {
  PanelState* s = panel_state(world, false);
  if (!s || !s->arena) return;
  arena_destroy(s->arena);
  memset(s, 0, sizeof(*s));
}

void tt_online_panel(TtUiKit* kit, const InputSnapshot* in, TtNet* net, f32 dt) {
  if (!kit || !kit->world || !net || !net->panel_open) return;
  EcsWorld* world = kit->world;
  PanelState* state = panel_state(world, true);
  if (!state) return;
  // Read once at the top, so the rows drawn below agree on which mode the panel is in.
  const bool online = net->online != 0;
  const bool room = in_room(net);
  const bool service = net->rooms_url != nullptr;
  const UIColor text_color = {226, 232, 242, 255};
  const UIColor dim = {152, 164, 182, 255};

  const TtToolBox box = {10, 10, 10, 10, 6, UIColor{16, 19, 25, 242}, 10, UIColor{96, 150, 230, 185}, 1};
  tt_tool_panel_open(kit, ui_id("OnlinePanel"), 312, &box, LAY_ATTACH_RIGHT_TOP, UIVec2{-12, 64});
  char text[2200];
  format_textf(text, sizeof text, "MULTIPLAYER  \xC2\xB7  %", tt_online_role_title(net));
  tt_tool_text(kit, text, 12, 700, UIColor{170, 206, 255, 255});
  format_textf(text, sizeof text, "Status: %  |  Role: %", tt_online_status(net), tt_online_local_role(net->local_role));
  tt_tool_text(kit, text, 11, 400, text_color);
  if (online && net->local_role == TT_NET_CONN_SPECTATOR)
    tt_tool_text(kit, "Spectator view (table edits disabled by host)", 11, 400, dim);

  // Buttons only record what was pressed, because an action such as leaving changes the fields the
  // rest of the panel still reads. If two fire in one frame, the later one wins. action_arg holds
  // a seat or a connection id.
  Action action = ACT_NONE;
  u32 action_arg = 0;
  if (service && !online && !room)
    tt_ui_text_input(kit, in, dt, &state->join_field, ui_id("RoomCode"), "Room code or invite link", 0);

  tt_tool_row_open(kit, ui_id("NetActionRow"), 6, true);
  if (online || room) {
    if (!net->is_client && net->invite_len > 0 && tt_ui_button(kit, in, ui_id("BtnNetCopyInvite"), "Copy Invite", false))
      action = ACT_COPY_INVITE;
    if (tt_ui_button(kit, in, ui_id("BtnNetLeave"), "Leave", false)) action = ACT_LEAVE;
  } else {
    if (tt_ui_button(kit, in, ui_id("BtnNetHost"), "Host Room", false)) action = ACT_HOST;
    if (service && tt_ui_button(kit, in, ui_id("BtnRoomJoin"), "Join", false)) action = ACT_JOIN;
    if (tt_ui_button(kit, in, ui_id("BtnNetJoinClip"), "Join Clipboard", false)) action = ACT_JOIN_CLIPBOARD;
  }
  lay_close_element();
  if (service && !online && !room &&
      tt_ui_button(kit, in, ui_id("BtnRelayOnly"), "Relay only", net->relay_only != 0))
    action = ACT_RELAY;

  if (net->room_code.len) tt_tool_text(kit, net->room_code.value, 14, 700, text_color);
  // Shown only when the invite is longer than the room code already printed above it.
  if (net->hosting_room && net->invite && net->invite_len > net->room_code.len)
    tt_tool_text(kit, net->invite, 11, 400, dim);
  // State 2 offers to load the bundle by hand and state 4 reports a failed load. Both are for
  // guests in a room, not the host.
  if (room && !net->hosting_room && net->bundle_state == 2) {
    format_textf(text, sizeof text, "Host uses custom bundle: %", net->required_bundle.value);
    tt_tool_text(kit, text, 11, 400, text_color);
    tt_tool_text(kit, "Load the matching .ttgame bundle to connect.", 11, 400, dim);
    if (tt_ui_button(kit, in, ui_id("BtnNetLoadBundle"), "Load Custom Bundle (.ttgame)", false)) action = ACT_LOAD_BUNDLE;
  }
  if (room && !net->hosting_room && net->bundle_state == 4) {
    tt_tool_text(kit, "Could not load the host's custom bundle.", 11, 400, text_color);
    if (tt_ui_button(kit, in, ui_id("BtnNetRetryBundle"), "Retry Bundle", false)) action = ACT_RETRY_BUNDLE;
  }

  if (online) {
    tt_tool_text(kit, "Claim Seat", 11, 700, dim);
    tt_tool_row_open(kit, ui_id("NetSeatRow"), 6, true);
    for (u32 s = 0; s < 5; ++s) {
      // Any local seat from 4 up lights the Spec button.
      const bool active = net->local_seat == s || (s == 4 && net->local_seat >= 4);
      if (tt_ui_button(kit, in, ui_idi("BtnNetSeat", s), kSeatButtons[s], active)) {
        action = ACT_SEAT;
        action_arg = s;
      }
    }
    lay_close_element();

    tt_tool_text(kit, "Connected Players", 11, 700, dim);
    TtNetCursor cursors[64];
    const u32 count = tt_room_cursors(net, cursors, 64, nullptr);
    // Clients see the list without moderation buttons.
    const bool moderates = !net->is_client && net->conns;
    u32 row = 0;
    for (u32 i = 0; i < count; ++i) {
      const TtNetCursor* c = &cursors[i];
      // The removed mark is a bit inside conn_id. Skipped entries do not advance row, so the
      // widget ids of the visible rows stay consecutive.
      if (c->conn_id & TT_NET_CONN_REMOVED) continue;
      tt_tool_row_open(kit, ui_idi("NetPeerRow", row), 6, true);
      tt_online_player_row(c->name_bytes, sizeof(c->name_bytes), c->seat, c->role, text, sizeof text);
      tt_tool_text(kit, text, 11, 400, text_color);
      lay_close_element();
      const u32 b = c->conn_id;
      // The range check on b must come before conns is indexed. The host's own row gets no
      // moderation buttons.
      if (moderates && c->role != TT_NET_CONN_HOST && b < TT_NET_MAX_CONNS && net->conns[b].active &&
          !net->conns[b].removed) {
        tt_tool_row_open(kit, ui_idi("NetPeerModRow", row), 6, true);
        // The two role tests overlap at player, so a player can be both promoted and demoted.
        if (c->role <= TT_NET_CONN_PLAYER && tt_ui_button(kit, in, ui_idi("BtnNetPromote", row), "Promote", false)) {
          action = ACT_PROMOTE;
          action_arg = b;
        }
        if (c->role >= TT_NET_CONN_PLAYER && tt_ui_button(kit, in, ui_idi("BtnNetDemote", row), "Demote", false)) {
          action = ACT_DEMOTE;
          action_arg = b;
        }
        if (tt_ui_button(kit, in, ui_idi("BtnNetKick", row), "Kick", false)) {
          action = ACT_KICK;
          action_arg = b;
        }
        lay_close_element();
      }
      row++;
    }
  }
  lay_close_element();

  switch (action) {
    case ACT_NONE: break;
    case ACT_COPY_INVITE:
      // Cleared first so that the test after building reflects the new invite; if none is made,
      // the old text is not copied.
      net->invite_len = 0;
      tt_net_build_invite(net);
      if (net->invite_len) {
        os_clipboard_set_text(net->invite, net->invite_len);
        tt_hud_toast(world, "Copied fresh invite code to clipboard");
      }
      break;
    case ACT_LEAVE: tt_online_go_offline(net); break;
    case ACT_HOST:
      // With the room service, a null code asks for a room to host, while a typed code joins one.
      if (service) tt_rooms_connect(net, nullptr);
      else tt_net_start(net, TT_NET_ROLE_HOST, nullptr);
      break;
    case ACT_JOIN:
      if (state->join_field.length > 0) {
        char code[kClipboardMax + 1];
        // Leaves room for the terminator. Typed text over 2063 characters is cut here, whereas
        // clipboard text of that length is refused.
        u32 n = (u32)state->join_field.length < kClipboardMax ? (u32)state->join_field.length : kClipboardMax;
        memcpy(code, state->join_field.text, n);
        code[n] = 0;
        tt_rooms_connect(net, code);
      } else {
        tt_hud_toast(world, "Invalid join code");
      }
      break;
    case ACT_JOIN_CLIPBOARD: {
      char clip[kClipboardMax + 1];
      const u32 n = os_clipboard_get_text(clip, sizeof(clip));
      if (!tt_online_join_text(net, clip, n)) tt_hud_toast(world, "Invalid join code");
      memset(clip, 0, sizeof(clip));
    } break;
    case ACT_RELAY: net->relay_only ^= 1u; break;
    case ACT_LOAD_BUNDLE: tt_table_intent(world)->import_export = 1; break;
    case ACT_RETRY_BUNDLE:
      // Leaving state 4 also hides the failure message and its Retry button, unless the load fails
      // again.
      net->bundle_state = 1;
      net->status_text = "Retrying bundle load...";
      tt_rooms_of(net)->bundle_download_started = 0;
      break;
    case ACT_SEAT:
      // A client can only ask for a seat, while the host switches its view at once and marks the
      // zones dirty. For the host, Spec falls outside the seat < 4 test and does nothing.
      if (net->is_client) {
        // Sent with the next input, as the seat asked for on the command line is.
        net->start_seat = (i32)action_arg;
        net->seat_requested = 0;
      } else if (action_arg < 4) {
        tt_table_turns(world)->view_seat = action_arg;
        tt_table_zones(world)->dirty = 1;
      }
      break;
    // Promotion is applied directly, while demotion and kicking leave a request in one shared
    // slot, 1 for demote and 2 for kick. A second request made before the first is taken up
    // replaces it.
    case ACT_PROMOTE: tt_net_promote(net, action_arg); break;
    case ACT_DEMOTE:
      net->pending_action = 1;
      net->pending_conn = action_arg;
      break;
    case ACT_KICK:
      net->pending_action = 2;
      net->pending_conn = action_arg;
      break;
  }
}

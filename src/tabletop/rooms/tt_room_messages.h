// What the players of a room tell each other every frame beside the table itself: their display
// names, chat lines and the table tools' messages (strokes, pings and the shared rules). Sending
// goes through the running netcode's RPCs; received messages are read from this machine's netcode
// world (a client's own, the host's server world) exactly once each. The host is the authority on
// who a message comes from: names are stored per connection, chat lines and tool messages take
// the seat and name the host knows for the connection they arrived on, and the host relays them.
#pragma once

#include "lib/base/base_types.h"
#include "tabletop/tt_settings.h"

struct EcsWorld;
struct TtNet;
struct TtToolsLink;

// Per-machine state of the names step (an ECS resource of the game world, made on first use).
struct TtRoomNamesState {
  f32 resend_timer;  // seconds until the client may send its name again
};
TtRoomNamesState* tt_room_names_state(EcsWorld* game_world);

struct TtNetCursor;

// The room's players as this machine knows them: the cursors of its netcode world (a client's
// newest received states, the host's server world), at most `capacity`; *own (may be null) gets
// the index of a client's own cursor, `capacity` when none. Returns the count (0 offline).
u32 tt_room_cursors(TtNet* net, TtNetCursor* out, u32 capacity, u32* own);

// Whether the netcode runs (online, a runtime in its running state).
bool tt_room_netcode_running(const TtNet* net);

// The tools' link over the netcode: running while the netcode runs; the peer slots are the host's
// connection records (in use: active and not removed; local: the host's own player; the seat of
// each); sending maps each tool message to its RPC (a client's to the server, the host's to a slot).
void tt_room_tools_link(TtNet* net, TtToolsLink* out);

// Host: drops received RPCs the sender may not send (the table's RPC rules). Safe to repeat.
void tt_room_filter_received(TtNet* net);

// Once per frame on every machine. Online: the host stores the names its guests sent and its own
// player's display name; a client resends its display name each second while the cursor the host
// shows for it carries another; `names`' four seats are the seated cursors' names ("Guest" for an
// empty one). Offline: the seats are the settings' hot-seat names (seat 0 falls back to the
// display name). `names` and `settings` may be null.
void tt_room_names_frame(TtNet* net, TtPlayerNames* names, const TtSettings* settings, const TtPlayerName* display,
                         TtRoomNamesState* state, f32 dt);

// Once per frame: every chat line received since the last call is posted to the game world's chat
// (and its script event queued); the host corrects seat and sender first and relays through `link`.
// Returns the lines posted.
u32 tt_room_chat_frame(TtNet* net, EcsWorld* game_world, TtToolsLink* link);

// Once per frame after the tools' sending: every draw, then ping, then rules message received since
// the last call is applied to the game world's tools (and relayed by the host through `link`).
// Returns the messages applied.
u32 tt_room_tools_frame(TtNet* net, EcsWorld* game_world, TtToolsLink* link);

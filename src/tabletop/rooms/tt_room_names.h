// Names and chat between the players of a room. Each player tells the host its display name; the
// host keeps the name of every connection and is the one authority on who said what: a chat line
// a guest sends is posted and relayed with the seat and name the host knows for that connection,
// whatever the line itself claimed.
#pragma once

#include "lib/base/base_types.h"
#include "tabletop/tt_settings.h"

struct EcsWorld;
struct TtNet;
struct TtNetChatRpc;
struct TtNetNameRpc;
struct TtToolsLink;

// The local display name, in this order: the settings' player name, the signed-in account's name,
// the --name option (both cleaned), else "Guest". Any argument may be null.
TtPlayerName tt_net_display_name(const TtSettings* settings, const char* account_name, const char* option_name);

// Host: a name received from `connection` names that connection's record when the record is
// active and not the host's own player; returns whether it did.
bool tt_net_name_receive(TtNet* net, const TtNetNameRpc* rpc, u32 connection);

// Client, once per frame: the resend timer runs down (not below 0); when it is 0 and the name the
// host shows on this player's cursor differs from the display name, `out` gets the display name
// (zero-padded), the timer restarts at 1 second and the result is true: the caller sends it.
bool tt_net_name_resend(f32* timer, f32 dt, const char* cursor_name, u32 cursor_name_bytes,
                        const TtPlayerName* display, TtNetNameRpc* out);

// One chat line received from `connection` (the connection index on the host). On the host a line
// from an index above 7 or an inactive record is dropped; otherwise its seat and sender become the
// record's ("Guest" for an empty name), it is posted and relayed through `link` (may be null) to
// every other player. A client posts the line as received. Returns whether it was posted.
bool tt_chat_receive_line(EcsWorld* world, const TtNet* net, TtToolsLink* link, const TtNetChatRpc* rpc,
                          u32 connection);

struct EcsQuery;

// The four seat names of the frame. Online (a running netcode): cleared, then each seated
// cursor of this machine's netcode world (`cursors` over NetGhost and TtNetCursor) names its seat
// ("Guest" when its name is empty). Offline: the settings' hot-seat names, seat 0 taking the
// display name when its own is empty.
void tt_net_seat_names(TtPlayerName seat_names[4], const TtNet* net, EcsQuery* cursors, const TtSettings* settings,
                       const TtPlayerName* display);

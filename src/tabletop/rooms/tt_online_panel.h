// The online panel: where a player hosts or joins (by room code, invite link or a join ticket on
// the clipboard), copies the invite, leaves, picks a seat and, as host, promotes, demotes or
// removes the connected players. It reflects TtNet every frame; its only state of its own is the
// text typed into the room code entry. Main lane, inside the game's UI frame.
#pragma once

#include "lib/base/base_types.h"

struct EcsWorld;
struct InputSnapshot;
struct TtNet;
struct TtUiKit;
struct UITextField;

// The status line's parts: the role title ("Dedicated Server", "Client", "Authoritative Host";
// "Offline"), the status ("Starting...", "Connecting...", "Connected", "Disconnected"; offline the
// net's status text or "Local play") and the local role ("Player", "Promoted", "Host", "Spectator").
const char* tt_online_role_title(const TtNet* net);
const char* tt_online_status(const TtNet* net);
const char* tt_online_local_role(u32 local_role);
// "% · % · %": a player's cleaned name ("Guest" when empty), seat ("South" .. "East", else "Spec")
// and role label; returns the length.
u32 tt_online_player_row(const char* name_bytes, u32 name_size, u32 seat, u32 role, char* out, u32 size);

// What "Join Clipboard" does with `text`: with a room service, a non-empty text joins that room;
// without, the text is decoded as a hexadecimal join ticket into the net's ticket and a client
// starts. False (the caller toasts "Invalid join code") when neither happened.
bool tt_online_join_text(TtNet* net, const char* text, u32 length);
// Leaves the room and stops the netcode; the table stays as it is.
void tt_online_go_offline(TtNet* net);

// The panel's entry field (made on first use in the world) and its release.
UITextField* tt_online_join_field(EcsWorld* world);
void tt_online_panel_release(EcsWorld* world);

// Draws the panel while the net's panel_open is set and runs the clicked buttons' actions.
void tt_online_panel(TtUiKit* kit, const InputSnapshot* input, TtNet* net, f32 dt);

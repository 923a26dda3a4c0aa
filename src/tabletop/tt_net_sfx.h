// Table sounds from the network: on a guest the cues the host sends, on a host the cues of its
// guests, played through the same sanitising and clamps as local ones.
#pragma once

#include "tabletop/tt_net.h"
#include "tabletop/tt_sound.h"

// Plays every sound cue RPC the netcode received this frame (a kind of 13 or more is skipped,
// non-finite floats become 0, then the cue functions' clamps and mute apply); copies the played
// records into `played` (up to `capacity`, may be null) and returns how many were played.
// On a host or dedicated server a cue counts by the connection it came on, as the host's record of
// that connection has it: from a connection that may not act on the table (no seat as a player, a
// spectator, demoted or kicked) it is dropped and counted in its `cues_refused`; otherwise it is
// played here (not on a dedicated server), sent on to every other open guest and counted in its
// `cues_played`.
u32 tt_net_sfx_receive(TtNet* net, EcsWorld* game_world, TtNetSfxRpc* played, u32 capacity);

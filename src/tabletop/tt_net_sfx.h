// Table sounds from the network on a guest: the cues the host relays, played through the same
// sanitising and clamps as local ones.
#pragma once

#include "tabletop/tt_net.h"
#include "tabletop/tt_sound.h"

// Plays every sound cue RPC the guest's netcode received this frame (non-finite floats become 0,
// then the cue functions' clamps and mute apply); copies the played records into `played` (up to
// `capacity`, may be null) and returns how many were played. Nothing on a host or server.
u32 tt_net_sfx_receive(TtNet* net, EcsWorld* game_world, TtNetSfxRpc* played, u32 capacity);

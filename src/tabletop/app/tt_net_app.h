// The game's frame hooks for online play: the input step early in the frame and the table sync.
#pragma once

struct TtAppState;

// Main lane, after the netcode's receive half: a guest writes its pointer, buttons and table
// requests for the host; a host drops RPCs their senders may not send.
void tt_net_app_input(TtAppState* state);
// Main lane, after the physics steps: a guest applies the host's table, a host carries out its
// players' input and replicates its table.
void tt_net_app_sync(TtAppState* state);

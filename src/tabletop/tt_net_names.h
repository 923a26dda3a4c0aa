#pragma once
// Player names on the hosting side: every replicated player entity of the server world carries a
// MultiplayerName, filled from the player's connection when the server has its name, otherwise
// with the placeholder "Player N" (N = the owning connection's number) from the first frame on.
// A connection's name is shown to every other player: invalid UTF-8, control characters and
// bidirectional controls are dropped before the name is cut to the component.
#include "lib/base/base_types.h"

struct EcsWorld;
struct EcsIter;
typedef struct EcsIter EcsSystemRun;
struct MultiplayerName;

// Defines the name system once per world (first lane only) and enqueues it for this frame's flush.
// Called every frame by the host's server-system registration.
void multiplayer_names_register(EcsWorld* world);
// The system: names the rows of NetGhost and MultiplayerName with the server the MultiplayerNet
// singleton holds (null when none).
void multiplayer_name_server_system(EcsSystemRun* run);
// Writes `text` into `name`: invalid UTF-8 sequences, C0 and C1 controls, DEL and bidirectional
// controls are dropped, then the rest is cut to at most 63 bytes without splitting a character;
// len is set and the unused bytes are zeroed. Returns the length written.
u32 multiplayer_name_cut(MultiplayerName* name, const char* text, u32 length);

// The invite a direct host hands out: a join ticket as lowercase hex, made for the address a guest
// on another machine can reach.
#pragma once

#include "tabletop/tt_net.h"

// The host name a direct host's ticket carries: --invite-host when given; else --bind unless it is
// the wildcard; else the machine's first non-loopback address (IPv4 first); null when none is
// known (the netcode's default, 127.0.0.1). `out` holds at least 64 bytes.
const char* tt_net_invite_host(const TtNet* net, char* out, u32 capacity);
// Builds `invite` once the netcode runs, not on a client, while invite_len is 0: a new ticket with
// the next client id, a lifetime of 3600 s and the invite host, hex encoded. A failure leaves
// invite_len 0 so that the next frame tries again.
void tt_net_build_invite(TtNet* net);

struct QxCommandCall;
// Console command "net_invite <path>": the online panel's "Copy Invite" into a new file that only
// its owner may read (mode 0600); the next invite is a new ticket. `user` is the TtNet.
void tt_net_cmd_invite(QxCommandCall* call, void* user);
// Console command "net_status": logs what the online panel shows (role, state, status text, the
// invite's length, the connection count and round trip) and every player with its seat, role and
// name, the sound cues each guest sent (played or refused), the chat feed and every die with its
// face. `user` is the TtNet.
void tt_net_cmd_status(QxCommandCall* call, void* user);
// Console commands "net_demote <connection>" and "net_kick <connection>": the online panel's
// moderation buttons for a guest of this host or server, carried out in the next frame's input.
// `user` is the TtNet.
void tt_net_cmd_demote(QxCommandCall* call, void* user);
void tt_net_cmd_kick(QxCommandCall* call, void* user);
// Writes the text into a new file of mode 0600 at path (through a temporary file and a rename).
bool tt_net_write_private(const char* path, const char* text, u32 length);

// The server's gather as a fixed table of phases that every lane walks in order: serial phases run
// on lane 0 while the others wait, wide phases on every lane with its share of the work, and a
// phase whose enabling test fails is skipped by all lanes.
#pragma once

#include "engine/netcode/net_server.h"

static constexpr u32 NET_SERVER_PHASES = 23;

typedef void (*NetServerPhaseFn)(NetcodeServer* server, u32 lane, u32 lanes);
typedef bool (*NetServerPhaseTest)(const NetcodeServer* server);

struct NetServerPhase {
  NetServerPhaseFn body;
  NetServerPhaseTest enabled;  // null = always
  NetcodeServer* server;
  void* gate;                  // the runtime's own gate, or null
  u32 wide;
  const char* name;
};

// Fills the server's table.
void netcode_server_phases_init(NetcodeServer* server);
// The table (NET_SERVER_PHASES entries).
const NetServerPhase* netcode_server_phases(const NetcodeServer* server);
// Runs the table on the calling lane of a group of `lanes` (every lane calls it), with the
// all-lane barrier between phases; lane 0 counts each phase it runs in runs[phase] when not null.
void netcode_server_run_phases(NetcodeServer* server, u32 lane, u32 lanes, u32* runs);

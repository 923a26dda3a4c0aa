// Gathering: once per gathered tick the server gives new ghosts indices and state slots, packs the
// components of changed tables into state words, finds what changed and what died, and keeps a
// 64-entry history in which unchanged pages of 64 ghosts share one image.
#pragma once

#include "engine/netcode/net_server.h"

struct EcsTable;
struct EcsColumn;

static constexpr u32 NET_GATHER_CHUNK_ROWS = 256;
static constexpr u32 NET_GATHER_MAX_ELAPSED = 64;

// A run of up to 256 rows of one changed table of one ghost type.
struct NetGatherChunk {
  u32 type;
  u32 first, end;
  const u64* entities;
  u8* ghosts;                            // NetGhost column
  u8* components[NET_MAX_COMPONENTS];    // the type's columns in its order, null when absent
  u32 candidates;
  u32 mask[8];                           // bit (row - first): a new-ghost candidate
  u32 rows_only;                         // only rows the ECS marked (or new ghosts) need packing
  u32 quiet;                             // every row of the type holds its ghost as at the table's last scan
  u32 table_index;                       // the table's index in the ECS
  EcsColumn* marked[NET_MAX_COMPONENTS]; // the type's tracked columns in its order, null when absent
  u32 run;                               // 1: every row r is of the type and holds ghost index base + r
  u32 base;
};

// Sets the tick the next run of the gather phases gathers; tick 0 asserts.
void netcode_server_gather(NetcodeServer* server, u32 tick);
// The phases in their order; wide ones take the lane and lane count.
void netcode_server_prepass(NetcodeServer* server);
void netcode_server_scan(NetcodeServer* server, u32 lane, u32 lanes);
void netcode_server_assign(NetcodeServer* server);
void netcode_server_items(NetcodeServer* server, u32 lane, u32 lanes);
void netcode_server_pages(NetcodeServer* server, u32 lane, u32 lanes);
void netcode_server_commit(NetcodeServer* server);
void netcode_server_kill(NetcodeServer* server, u32 lane, u32 lanes);
void netcode_server_ids(NetcodeServer* server, u32 lane, u32 lanes);
// Frees a dead ghost's index once nothing holds it; true when it was freed now.
bool netcode_server_release_ghost(NetcodeServer* server, u32 index);
// An image of a page's words: from lanes 0..lanes-1's free lists of its type, else allocated.
NetPageImage* netcode_server_page_image(NetcodeServer* server, u32 page, u32 tick, u32 lanes, const u32* words);
// The history entry of a tick, or null.
NetHistoryEntry* netcode_server_history_find(NetcodeServer* server, u32 tick);
// A ghost's state words at a tick, or null.
const u32* netcode_server_ghost_words_at(NetcodeServer* server, u32 ghost, u32 tick);
// Sizes a ghost's input ring for its type.
void netcode_server_input_buffer(NetcodeServer* server, u32 index, u32 type);

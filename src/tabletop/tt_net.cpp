// The game's online state: option reading, the netcode's start in a role with the game's registry,
// its stop and the per-frame intake.
#include "tabletop/tt_net.h"

#include <stdlib.h>
#include <string.h>

#include "engine/ecs/ecs_commands.h"
#include "engine/ecs/ecs_flush.h"
#include "engine/ecs/ecs_resources.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/ecs_netcode.h"
#include "os/core/os_log.h"
#include "tabletop/tt_net_components.h"
#include "tabletop/tt_net_table.h"

static const char* kChannel = "tabletop";

// This size and the next are in bytes and grow with TT_NET_MAX_PIECES, because both buffers are
// held as plain bytes.
static constexpr u32 PIECE_LIST_BYTES = TT_NET_MAX_PIECES * sizeof(TtNetRepEntry);
static constexpr u32 PIECE_MIRROR_BYTES = TT_NET_MAX_PIECES * 72;
// Holds 64-bit ids, so 256 bytes make room for 32 zones.
static constexpr u32 ZONE_GHOST_BYTES = 256;

// ---- options ------------------------------------------------------------------------------------

static const char* arg_value(i32 argc, char** argv, const char* name) {
  // Stops one short of the end so that argv[i + 1] exists: an option given last has no value. The
  // first match wins, and the next argument is taken as it stands, even if it is an option itself.
  for (i32 i = 1; i + 1 < argc; ++i)
    if (strcmp(argv[i], name) == 0) return argv[i + 1];
  return nullptr;
}

static bool arg_flag(i32 argc, char** argv, const char* name) {
  for (i32 i = 1; i < argc; ++i)
    if (strcmp(argv[i], name) == 0) return true;
  return false;
}

// Accepts the number, the small name or the capitalised name, compared exactly: "2", "north" and
// "North" all give 2, while "NORTH" gives -1. Seat 4 is the spectator.
i32 tt_net_parse_seat(const char* text) {
  if (!text) return -1;
  static const char* const names[5][3] = {{"0", "south", "South"},
                                          {"1", "west", "West"},
                                          {"2", "north", "North"},
                                          {"3", "east", "East"},
                                          {"4", "spec", "spectator"}};
  for (i32 s = 0; s < 5; ++s)
    for (const char* n : names[s])
      if (strcmp(text, n) == 0) return s;
  return -1;
}

u16 tt_net_port_option(i32 argc, char** argv) {
  const char* v = arg_value(argc, argv, "--port");
  if (!v || !*v) return TT_NET_DEFAULT_PORT;
  char* end = nullptr;
  long p = strtol(v, &end, 10);
  // The limit is 65534 and not 65535 because the WebSocket port is this one plus 1. Text after the
  // digits, as in "7000x", also leads to the default port.
  if (*end || p < 1 || p > 65534) return TT_NET_DEFAULT_PORT;
  return (u16)p;
}

const char* tt_net_role_name(u32 role) {
  switch (role) {
    case TT_NET_ROLE_DEDICATED: return "dedicated server";
    case TT_NET_ROLE_CLIENT: return "client";
    case TT_NET_ROLE_HOST: return "host";
    default: return "none";
  }
}

// Takes from the heap that belongs to this TtNet; the buffers made with it are given back together
// when tt_net_release destroys the heap.
static void* net_alloc(TtNet* net, u64 size) { return net->alloc.alloc(net->alloc.ctx, size, 16, 1); }

// Has to run before anything else here: it clears the whole struct and creates the heap and the
// buffers, so running it on a TtNet in use would lose both. The argument array is kept by pointer
// and read again at each start, so it must outlive the TtNet.
void tt_net_parse_options(TtNet* net, i32 argc, char** argv) {
  memset(net, 0, sizeof *net);
  net->start_seat = -1;
  net->argc = argc;
  net->argv = argv;
  net->heap = TLSF_CREATE(TT_NET_HEAP_RESERVE, TT_NET_HEAP_COMMIT);
  tlsf_allocator(&net->alloc, net->heap);
  // These buffers last from here to tt_net_release; tt_net_stop only clears their contents.
  net->conns = (TtNetConn*)net_alloc(net, sizeof(TtNetConn) * TT_NET_MAX_CONNS);
  net->peer_conns = (i32*)net_alloc(net, sizeof(i32) * TT_NET_MAX_CONNS);
  net->drop_list = (u64*)net_alloc(net, sizeof(u64) * TT_NET_MAX_CONNS);
  net->piece_list = (u8*)net_alloc(net, PIECE_LIST_BYTES);
  net->piece_mirror = (u8*)net_alloc(net, PIECE_MIRROR_BYTES);
  net->zone_ghosts = (u64*)net_alloc(net, ZONE_GHOST_BYTES);
  net->invite = (char*)net_alloc(net, TT_NET_INVITE_BYTES);
  net->ticket = (u8*)net_alloc(net, TT_NET_TICKET_BYTES);

  net->start_seat = tt_net_parse_seat(arg_value(argc, argv, "--seat"));
  const char* name = arg_value(argc, argv, "--name");
  if (name && *name) {
    string64_set(&net->name, name);
    net->has_name = 1;
  }
  net->rooms_url = arg_value(argc, argv, "--rooms-url");
  net->relay_only = arg_flag(argc, argv, "--relay-only") ? 1 : 0;

  bool server = arg_flag(argc, argv, "--server");
  // The flag is tested apart from its value, so "--join" as the last argument still selects the
  // client role, only without a ticket. It also takes precedence over "--server".
  if (arg_flag(argc, argv, "--join")) {
    net->role = TT_NET_ROLE_CLIENT;
    const char* text = arg_value(argc, argv, "--join");
    // A hex ticket or "@<path>" of a file only its owner may read.
    net->ticket_len = text ? netcode_ticket_from_text(text, net->ticket, TT_NET_TICKET_BYTES) : 0;
    if (!net->ticket_len) LOG_WARN(kChannel, "tt_net: --join: no ticket could be read; not joining");
  } else {
    net->role = server ? TT_NET_ROLE_DEDICATED : TT_NET_ROLE_HOST;
  }
  if (net->ticket_len)
    net->start_requested = 1;
  else
    net->start_requested =
        (server || arg_flag(argc, argv, "--host") || arg_value(argc, argv, "--clients")) ? 1 : 0;
}

// ---- start and stop -------------------------------------------------------------------------------

static void set_pointer_resource(EcsWorld* world, const char* name, void* pointer) {
  u32 index = ecs_resource_find(world, name);
  // Index 0 means the name is not known yet. Declaring only then lets the same call first create
  // the resource and later replace its pointer.
  if (!index) index = ecs_resource_declare(world, name);
  ecs_resource_set(world, index, pointer);
}

// Can be called at any time, also before the first start, as each pointer is checked. The netcode
// is stopped first because it works on the worlds that are destroyed at the end; the session's
// counters and lists are cleared in between.
void tt_net_stop(TtNet* net) {
  if (net->runtime && net->world) ecs_netcode_stop(net->world);
  net->runtime = nullptr;
  net->piece_count = 0;
  net->replicated_once = 0;
  net->sfx_sent = 0;
  net->own_cursor = 0;
  net->mat_size = net->mat_received = net->mat_request = net->mat_done = 0;
  net->mat_buf = nullptr;
  memset(net->mat_expect, 0, sizeof net->mat_expect);
  memset(net->input_counts, 0, sizeof net->input_counts);
  memset(net->input_carry, 0, sizeof net->input_carry);
  net->input_action = net->input_deal = net->input_seat = 0;
  net->connected_time = 0;
  net->mirror_count = 0;
  net->table_ghost = 0;
  net->zone_count = 0;
  net->drop_count = 0;
  net->kicked = 0;
  net->joined_count = 0;
  net->invite_len = 0;
  if (net->invite) net->invite[0] = 0;
  if (net->peer_conns) memset(net->peer_conns, 0, sizeof(i32) * TT_NET_MAX_CONNS);
  if (net->conns) memset(net->conns, 0, sizeof(TtNetConn) * TT_NET_MAX_CONNS);
  // In the dedicated role both pointers are the same world, which must be destroyed only once.
  if (net->server_world && net->server_world != net->world) ecs_world_destroy(net->server_world);
  if (net->world) ecs_world_destroy(net->world);
  net->server_world = nullptr;
  net->world = nullptr;
}

// Always begins from a stopped state, so it also serves to change role. It builds the worlds,
// fills the description by role and starts the netcode; online is set only when that succeeds. The
// id token is used only by a client connected to a room.
void tt_net_start(TtNet* net, u32 role, const char* id_token) {
  tt_net_stop(net);
  net->role = role;
  net->purged = 0;
  net->seat_requested = 0;
  net->is_dedicated = role == TT_NET_ROLE_DEDICATED;
  net->is_client = role == TT_NET_ROLE_CLIENT;
  net->local_seat = net->is_client ? TT_NET_SEAT_NONE : 0;
  net->camera_seat = TT_NET_SEAT_NONE;
  net->local_role = net->is_client ? TT_NET_CONN_PLAYER : TT_NET_CONN_HOST;
  // Only ever raised to the first id and not reset by a stop, so a restart goes on counting
  // instead of handing out earlier ids again.
  if (net->next_client_id < TT_NET_FIRST_CLIENT_ID) net->next_client_id = TT_NET_FIRST_CLIENT_ID;

  net->world = ecs_world_create();
  // A dedicated server has one world for both purposes, a host has a second one for its server
  // side, and a client has no server world.
  if (role == TT_NET_ROLE_DEDICATED)
    net->server_world = net->world;
  else if (role == TT_NET_ROLE_HOST)
    net->server_world = ecs_world_create();
  if (net->server_world) {
    // Null for now, since the runtime does not exist yet; the real pointer is put in after a
    // successful start.
    set_pointer_resource(net->server_world, "MultiplayerNet", nullptr);
    set_pointer_resource(net->server_world, "TtNetHostRes", net);
  }

  static const u32 netcode_roles[4] = {0, NETCODE_SERVER, NETCODE_CLIENT, NETCODE_HOST};
  NetcodeDesc d{};
  // The role is the index, so the table's order must follow the TT_NET_ROLE values; a number
  // outside it becomes 0.
  d.role = role < 4 ? netcode_roles[role] : 0;
  d.world = net->world;
  d.server_world = role == TT_NET_ROLE_HOST ? net->server_world : nullptr;
  d.registry = &tt_net_registry;
  d.protocol_id = TT_NET_PROTOCOL_ID;
  u16 port = tt_net_port_option(net->argc, net->argv);
  d.server.udp_port = port;
  // One above the UDP port: with "--port 7000" this is 7001.
  d.server.websocket_port = (u16)(port + 1);
  d.server.bind_address = arg_value(net->argc, net->argv, "--bind");
  d.server_desc.max_ghosts = TT_NET_MAX_GHOSTS;
  d.server_desc.max_connections = TT_NET_MAX_CONNS;
  d.alloc = &net->alloc;
  if (role == TT_NET_ROLE_DEDICATED || role == TT_NET_ROLE_HOST) {
    d.tick = tt_net_srv_register_systems;
    d.tick_user = net;
  }
  if (role == TT_NET_ROLE_CLIENT && net->ticket_len) {
    d.client.ticket = net->ticket;
    d.client.ticket_len = net->ticket_len;
  }
  // A guest's packets pass through the network simulator (idle until the console's net_sim sets
  // loss, delay, repeats or reordering), so a guest's faults can be tried on a real link.
  if (role == TT_NET_ROLE_CLIENT) d.client.network_sim = 1;
  // In a room the host's guests and a guest's host are reached over ICE peers; guests log in.
  if (net->room_connected && role == TT_NET_ROLE_HOST) {
    d.server.ice_peers = TT_NET_MAX_CONNS;
    d.server.require_identity = 1;
    d.client.relay_only = net->relay_only;
  } else if (net->room_connected && role == TT_NET_ROLE_CLIENT) {
    d.client.ice = 1;
    d.client.rtc = net->peer_paths;
    d.client.relay_only = net->relay_only;
    d.client.id_token = id_token;
    d.client.id_token_len = id_token ? (u32)strlen(id_token) : 0;
  }
  NetcodeRoleOptions options{};
  bool parsed = false;
  if (role == TT_NET_ROLE_DEDICATED || role == TT_NET_ROLE_HOST) {
    parsed = netcode_parse_role_options(net->argc, net->argv, &options, &net->alloc);
    // When the options are parsed, the netcode gets the argument list that the parser returned,
    // otherwise the process's own.
    d.argc = parsed ? options.argc : net->argc;
    d.argv = parsed ? options.argv : net->argv;
    d.codebook_record = parsed ? options.codebook_record : 0;
  }
  net->runtime = ecs_netcode_start(net->world, &d);
  if (parsed && options.ticket) {
    // Overwritten before it is freed, so the ticket does not linger in heap memory that is handed
    // out again.
    memset(options.ticket, 0, NETCODE_TICKET_MAX);
    net->alloc.free(net->alloc.ctx, options.ticket);
  }
  if (!net->runtime) {
    LOG_ERROR(kChannel, "tt_net: netcode failed to start for role %", role);
    // With online at 0 the per-frame functions return at once. The worlds made above stay until
    // the next tt_net_stop, which the next start or the release calls.
    net->online = 0;
    net->is_dedicated = 0;
    net->is_client = 0;
    return;
  }
  if (net->server_world) set_pointer_resource(net->server_world, "MultiplayerNet", net->runtime);
  net->online = 1;
  LOG_INFO(kChannel, "tt_net: started as %", tt_net_role_name(role));
}

// The stop has to come first: it clears buffers that lie in the heap and ends the runtime that
// allocates from it. Afterwards the TtNet needs tt_net_parse_options again before it can start.
void tt_net_release(TtNet* net) {
  tt_net_stop(net);
  if (net->mat_arena) arena_destroy(net->mat_arena);
  net->mat_arena = nullptr;
  if (net->heap) tlsf_destroy(net->heap);
  net->heap = nullptr;
}

// ---- frame ------------------------------------------------------------------------------------

void tt_net_intake_start(TtNet* net) {
  if (!net->start_requested) return;
  // Cleared before the start, so a start that fails is not repeated on the next frame.
  net->start_requested = 0;
  tt_net_start(net, net->role, nullptr);
}

static bool running(const TtNet* net) { return net->online && net->runtime && net->world; }

// Only the main lane queues the receive, so it is queued once; the other lanes still go through
// begin, flush and end.
void tt_net_intake_flush(TtNet* net, f32 dt, bool main_lane) {
  if (!running(net)) return;
  ecs_begin(net->world);
  if (main_lane) ecs_netcode_enqueue_receive(net->world);
  // The step is capped at 0.05 s: after a stall of 0.2 s the world advances by 0.05 and not by the
  // whole gap.
  ecs_flush(net->world, dt < 0.05f ? dt : 0.05f);
  ecs_end(net->world);
}

void tt_net_sync_update(TtNet* net) {
  if (running(net)) ecs_netcode_update_system(net->world);
}

// The counterpart of tt_net_intake_flush, with the same lane rule and step cap, but it queues the
// send.
void tt_net_sync_send(TtNet* net, f32 dt, bool main_lane) {
  if (!running(net)) return;
  ecs_begin(net->world);
  if (main_lane) ecs_netcode_enqueue_send(net->world);
  ecs_flush(net->world, dt < 0.05f ? dt : 0.05f);
  ecs_end(net->world);
}

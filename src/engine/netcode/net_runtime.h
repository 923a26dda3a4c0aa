// The netcode runtime: the one record through which a program takes part in a replicated session,
// as a dedicated server, a host (its own player joins its server through the in-process loopback
// network) or a client (joins a server named by a join ticket). It builds the server and client
// sides, the certificate store and two phase lists that run it each frame: list 0 (receive half)
// at the start of the program's frame, list 1 (send half) after its own simulation, and
// netcode_update between them. Also here: the command-line role options, join tickets, the
// connections as entities of the server world, the public operations and the simulated network.
#pragma once

// clang-format off
#include "engine/netcode/net_runtime_endpoint.h"
// clang-format on
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_server.h"
#include "lib/crypto/crypto_random.h"
#include "lib/heap/heap_tlsf.h"

struct NetLink;
struct NetcodeSender;
struct TcpListener;
struct ResolveRequest;

// ---------------------------------------------------------------------------------------------
// Constants

enum NetcodeRole : u32 {
  NETCODE_SERVER = 1,
  NETCODE_CLIENT = 2,
  NETCODE_HOST = 3,
  NETCODE_BOT = 4,
};

enum NetcodeState : u32 {
  NETCODE_STARTING = 0,
  NETCODE_CONNECTING = 1,
  NETCODE_RUNNING = 2,
  NETCODE_FAILED = 3,
};

static constexpr u32 NETCODE_DEFAULT_TICK_RATE = 60;
static constexpr u32 NETCODE_DEFAULT_LANE = 1;
static constexpr u32 NETCODE_MAX_CONNECTIONS = 65520;
static constexpr u32 NETCODE_MAX_INTERVAL = 16;
static constexpr u32 NETCODE_DEFAULT_ENDPOINT_SIZE = 98304;
static constexpr u32 NETCODE_ID_TOKEN_MAX = 1100;
static constexpr u32 NETCODE_PHASE_CAPACITY = 64;
static constexpr u32 NETCODE_ERROR_TEXT = 65;
static constexpr u32 NETCODE_TICKET_MAX = 1024;
static constexpr u32 NETCODE_TICKET_MAGIC_SIZE = 4;
static constexpr u32 NETCODE_TICKET_VERSION = 3;
static constexpr u32 NETCODE_TICKET_MAX_DIGESTS = 4;
static constexpr u32 NETCODE_TICKET_DEFAULT_LIFETIME_S = 300;
static constexpr u64 NETCODE_HOST_PLAYER = ~0ull;
static constexpr u32 NETCODE_TO_SERVER = 0xFFFFFFFEu;
static constexpr u32 NETCODE_TO_ALL = 0xFFFFFFFFu;
static constexpr u32 NETCODE_NONE = 0xFFFFFFFFu;
static constexpr u16 NETCODE_LOOPBACK_SERVER_PORT = 1;
static constexpr u16 NETCODE_LOOPBACK_CLIENT_PORT = 2;

// Advances a world by one simulation tick (server world: the program enqueues its systems).
typedef void (*NetcodeTickFn)(void* user, EcsWorld* world);

// ---------------------------------------------------------------------------------------------
// Description

// Settings of the server side (copied whole into the runtime).
struct NetcodeServerBlock {
  u16 udp_port;
  u16 websocket_port;       // TCP; 0 = no WebSocket fall-back
  u32 local_only;           // a host whose own player alone joins: no socket at all
  const char* bind_address; // null = "0.0.0.0"
  u32 cert_mode;            // 0 or 1 self-signed and pinned, 2 files, 3 ACME
  const char* cert_name;
  const char* cert_path;
  const char* key_path;
  const char* acme_directory;
  const char* acme_contact;
  const char* acme_store;
  const u8* token_key;      // 32 bytes, or null for random ones
  u32 endpoint_flags;       // server validation mode handed to the endpoints
  u32 endpoint_size;        // 0 = 98304
  u32 net_interval;         // 1..16, 0 = 1
  u32 keep_owned;           // ghosts of a connection that leaves stay
  u32 ice_peers;            // ICE peer slots on a UDP socket of their own (0: none)
  u16 ice_port;
  u32 path_count;           // platform paths (created zeroed, never activated here)
  u32 require_identity;     // connections must present a verified ID token once keys are installed
  u32 udp_allow_plaintext;
  u32 udp_plaintext_any;
  u32 socket_lanes;         // lanes of the host sockets; 0 = the calling lane context's count
};

// Settings of the client side (copied whole into the runtime).
struct NetcodeClientBlock {
  const u8* ticket;
  u32 ticket_len;
  u32 network_sim;          // create the simulator even with zero settings
  u32 endpoint_size;        // 0 = 98304
  u32 ice, rtc, relay_only; // join through ICE (rtc: over the WebRTC-style carrier), relayed only
  const char* id_token;
  u32 id_token_len;
  u32 udp_carrier;          // connect over the qx/1 UDP carrier instead of QUIC
  NetClientSpawnFn spawn;
  void* spawn_user;
  u32 input_redundancy;
  u32 min_input_delay;
  f32 correction_time;
  f32 interp_delay;
  u32 fallback_delay_ms;    // 0 = the endpoint's default
  const NetCodebookAsset* codebook;
};

struct NetcodeDesc {
  u32 role;
  EcsWorld* world;
  EcsWorld* server_world;
  const NetRegistry* registry;
  NetcodeTickFn tick;
  void* tick_user;
  u32 tick_rate;
  u64 protocol_id;
  u32 lane;
  NetcodeServerBlock server;
  NetcodeServerDesc server_desc;  // world, registry and alloc are filled by the runtime
  NetcodeClientBlock client;
  NetSim sim;
  i32 argc;
  char** argv;
  u32 dev_clients, dev_bots;      // always 0 here
  u32 codebook_record;
  const NetCodebookAsset* codebook;
  const Allocator* alloc;
};

struct NetcodeRoleOptions {
  u32 role;
  u8* ticket;
  u32 ticket_len;
  i32 argc;
  char** argv;
  u32 dev_clients, dev_bots;
  u32 codebook_record;  // --netcode-record: the server records value statistics for net_codebook
};

// ---------------------------------------------------------------------------------------------
// Phases

typedef void (*NetcodePhaseFn)(void* arg, u32 lane, u32 lanes);
typedef bool (*NetcodeReadyFn)(void* arg);

struct NetcodePhase {
  NetcodePhaseFn fn;
  NetcodeReadyFn ready;
  void* arg;
  const u32* gate;
  u32 all_lanes;
  f32 weight;
  const char* name;
};

enum NetcodePhaseKind : u32 {
  NETCODE_PHASE_SERVER = 0,
  NETCODE_PHASE_LINK_RECEIVE = 1,
  NETCODE_PHASE_LINK_SEND = 2,
  NETCODE_PHASE_CLIENT = 3,
};

struct NetcodePhaseArg {
  struct NetcodeRuntime* runtime;
  u32 kind;
  u32 index;
};

// ---------------------------------------------------------------------------------------------
// Runtime

struct NetcodeRuntime {
  // Identity.
  u32 role;
  const Allocator* alloc;
  const NetRegistry* registry;
  NetcodeTickFn tick;
  void* tick_user;
  u32 tick_rate;
  u32 tick_us;
  u64 protocol_id;
  u32 lane;
  f32 frame_dt;
  u64 now_us;
  CryptoRng rng;
  // Phase lists.
  NetcodePhase* lists[2];
  NetcodePhaseArg* args;
  u32 list_count[2];
  u32 arg_count;
  // Frame flags.
  u32 run_ticks, ticks;
  u32 client_present, client_active;
  // Server part.
  EcsWorld* server_world;
  NetcodeServer* server;
  NetcodeServerDesc server_desc;
  NetcodeServerBlock sv;
  char* bind_text;
  u8 token_key[32];
  u32 max_connections, max_ghosts;
  u64* slot_entity;
  u64* slot_client;
  u8* slot_left;
  u32 left_count;
  u32 connection_count;
  f64 tick_accum_us, tick_phase_us;
  u32 server_tick;
  u32 listening, listen_failed;
  NetLockedMap* used_tokens;  // local-only mode's own table
  u32 established;
  NetCert* certs;
  NetLink* link;
  NetEndpoint** endpoints;
  u32 endpoint_count;
  NetLoopback* loopback;
  NetLoopbackPort loop_ports[2];
  NetDatagramIo loop_io[2];
  NetEndpoint* loop_endpoint;
  Arena* loop_heap;
  Allocator loop_alloc;
  struct NetHost* host;
  u32 host_in_use;
  TcpListener* tcp;
  u16 tcp_port;
  u16 udp_port;   // the bound UDP port (tickets carry it)
  struct NetPlatformPath* paths;
  u32 path_total;
  // Server-world components and systems (the systems are defined on first use).
  struct NetcodeConnectionIds {
    u64 connection, joined, left, view;
  } ids;
  i32 sys_drop_owned, sys_views, sys_joined_done, sys_left_done;
  // Client part.
  EcsWorld* client_world;
  NetcodeClient* client;
  NetcodeClientBlock cl;
  const NetCodebookAsset* client_codebook;
  NetEndpoint* client_endpoint;
  u32 client_started;
  u32 state;
  NetcodeSender* sender;
  char* error_text;
  u8* id_token;
  u32 id_token_len;
  char* host_text;
  u32 pinned_count;
  u8 (*pinned)[32];
  NetUdpSocketHolder* client_socket;
  u32 client_socket_open;
  NetDatagramIo client_io;
  NetSimulator* sim_state;
  u32 sim_active;
  char* fallback_url;
  // A pending name lookup of the ticket's host and the connect settings saved for it.
  ResolveRequest* lookup;
  NetEndpointConfig* pending_config;
  u8* pending_token;
  u32 pending_token_len;
  u8 pending_key[32];
  u16 pending_port;
  // Simulation settings.
  NetSim sim;
  // ICE servers, endpoint and peers; login keys (created on first use).
  struct NetcodeIceState* ice_state;
  struct NetcodeIdentityBlock* identity_block;
};

// The server-world resource through which the runtime's systems reach it.
// A way in that the embedding provides (its datagram interface, the server's address for a
// client, a verification and a tick callback). The runtime creates the records zeroed once it
// listens, each with a listening endpoint; nothing in this system fills or activates one.
typedef bool (*NetPathVerifyFn)(void* user, const NetAddress* address, u8* out, u32 capacity);
typedef void (*NetPathTickFn)(void* user, u64 now_us);
struct NetPlatformPath {
  NetDatagramIo io;        // the embedding's interface for the path
  NetAddress peer;
  NetPathVerifyFn verify;
  NetPathTickFn tick;
  void* user;
  u32 active;
  u32 endpoint_index;
  NetEndpoint* endpoint;
  Tlsf* heap;
  Allocator alloc;
  NetDatagramIo forward;   // what the path's endpoint uses: the embedding's slots while active
};

struct NetcodeSelf {
  NetcodeRuntime* runtime;
};

// ---------------------------------------------------------------------------------------------
// Roles, options and start-up

NetcodeRuntime* netcode_init(const NetcodeDesc* desc);
// "--server", "--host", "--join <hex>|@<file>" and "--netcode-record" from argv[1]. A ticket is
// decoded into 1024 bytes from `alloc`, which the caller frees (and wipes: it admits a player).
bool netcode_parse_role_options(i32 argc, char** argv, NetcodeRoleOptions* out, const Allocator* alloc);
u32 netcode_state(const NetcodeRuntime* runtime);
void netcode_close(NetcodeRuntime* runtime);
// Logs the failure, sets the client state to failed and keeps the text (at most 64 characters).
void netcode_fail(NetcodeRuntime* runtime, const char* text);

// ---------------------------------------------------------------------------------------------
// Frame phases

void netcode_build_phases(NetcodeRuntime* runtime);
const NetcodePhase* netcode_phase_list(const NetcodeRuntime* runtime, u32 list, u32* out_count);
void netcode_begin_frame(NetcodeRuntime* runtime, f32 frame_seconds);
// Called on every lane between the two halves.
void netcode_update(NetcodeRuntime* runtime);
// The tick clock: ticks to run for a frame of frame_us (at most 4; the backlog beyond is dropped).
u32 netcode_tick_clock(f64* accum_us, f64* phase_us, f64 frame_us, f64 tick_us);
// The server tick after `tick` advanced by n (tick 0 is never used).
u32 netcode_tick_advance(u32 tick, u32 n);
// Runs one list on the calling lane (every lane calls it, with the all-lane barrier between
// phases); netcode_begin_frame is run first for list 0 when begin is set.
void netcode_run_list(NetcodeRuntime* runtime, u32 list, u32 lane, u32 lanes);
// A whole frame on one lane: list 0, netcode_update, list 1.
void netcode_frame(NetcodeRuntime* runtime, f32 frame_seconds);

// ---------------------------------------------------------------------------------------------
// Client command sender

void netcode_start_sender(NetcodeRuntime* runtime);
void netcode_client_send(NetcodeRuntime* runtime);

// ---------------------------------------------------------------------------------------------
// Listener

bool netcode_start_listener(NetcodeRuntime* runtime);
bool netcode_server_open_fail(NetcodeRuntime* runtime, const char* text);

// ---------------------------------------------------------------------------------------------
// Join tickets

struct NetcodeTicketDesc {
  u64 client_id;
  const char* host;     // null = "127.0.0.1"
  u32 lifetime_s;       // 0 = 300
  const void* user_data;
  u32 user_data_len;    // at most 64
};

struct NetJoinTicket {
  u32 flags;
  u16 udp_port, tcp_port;
  u32 tick_rate;
  u32 interval;
  u32 max_ghosts;
  u64 protocol_id;
  const char* host;
  u32 host_len;
  u32 digest_count;
  const u8* digests;
  u32 token_len;
  const u8* token;
  const u8* session_key;
};

enum : u32 {
  NETCODE_TICKET_PINNED = 1,
  NETCODE_TICKET_WSS = 2,
  NETCODE_TICKET_RTC = 4,
};

u32 netcode_make_ticket(NetcodeRuntime* runtime, const NetcodeTicketDesc* desc, u8* out, u32 capacity);
bool netcode_ticket_parse(const u8* bytes, u32 length, NetJoinTicket* out);
u32 netcode_ticket_digest_hex(const u8* bytes, u32 length, char* out, u32 capacity);
u32 netcode_hex_encode(const u8* bytes, u32 count, char* out, u32 capacity);
u32 netcode_hex_decode(const char* text, u8* out, u32 capacity);
// The joined client's WebSocket fall-back URL from a ticket ("ws://" or "wss://" host:port "/qx");
// 0 (and an empty text) when the ticket has no TCP port.
u32 netcode_ticket_fallback_url(const NetJoinTicket* ticket, char* out, u32 capacity);
void netcode_join(NetcodeRuntime* runtime, const u8* ticket, u32 length, u32 local);
// Which of a name lookup's first two addresses a client connects to (an IPv4 second one wins).
u32 netcode_pick_address(const NetAddress* found, u32 count);
// Reads a ticket given as "@<path>" (a file that neither group nor others may read) or as hex.
u32 netcode_ticket_from_text(const char* text, u8* out, u32 capacity);

// ---------------------------------------------------------------------------------------------
// Connections, events and the public API

struct NetConnection {
  u32 slot;
  u32 spare;
  u64 client_id;
};
static_assert(sizeof(NetConnection) == 16 && alignof(NetConnection) == 8, "NetConnection layout");
struct NetConnectionJoined {
  u8 marker;
};
struct NetConnectionLeft {
  u8 marker;
};
struct NetView {
  f32 x, y, z, w;
};

struct NetConnectionInfo {
  const char* subject;
  u32 subject_len;
  const char* name;
  u32 name_len;
};

struct NetcodeStats {
  u32 state;
  u32 tick;
  u32 connection_count;
  // Link totals.
  u64 snapshots, snapshot_bytes, fields, field_bytes, starved, send_failures, unflagged, fragmented, rpcs, blocks,
      block_bytes, refused_malformed, refused_types, refused_login, refused_full, starving_now, granted;
  // Client figures.
  u64 recv_unreliable, recv_unreliable_bytes, recv_fields, recv_field_bytes, recv_reliable, recv_malformed;
  u64 send_failures_client;
  NetSessionStats session;
  u32 carrier;
  // Host socket figures.
  u64 host_datagrams_in, host_datagrams_out, host_bytes_in, host_bytes_out;
};

void netcode_send_rpc(NetcodeRuntime* runtime, u32 target, const NetComponentDesc* type, const void* payload);
u32 netcode_local_connection(const NetcodeRuntime* runtime);
bool netcode_connection_info(const NetcodeRuntime* runtime, u32 slot, NetConnectionInfo* out);
NetcodeStats* netcode_stats(NetcodeStats* out, const NetcodeRuntime* runtime);
void netcode_check_ticket_player(NetcodeRuntime* runtime);
void netcode_add_connection_entity(NetcodeRuntime* runtime);
void netcode_client_receive(NetcodeRuntime* runtime);
void netcode_client_receive_phase(void* runtime, u32 lane, u32 lanes);
// Registers the connection components of a world (idempotent) and returns their ids.
NetcodeRuntime::NetcodeConnectionIds netcode_register_connection_types(EcsWorld* world);
// The server step's systems (defined on first use).
void netcode_define_systems(NetcodeRuntime* runtime);

// ---------------------------------------------------------------------------------------------
// Network simulation

bool net_sim_parse(const char* text, u32* out_connection, NetSim* out);
bool net_sim_parse_field(const char* name, u32 name_len, const char* value, u32 value_len, NetSim* sim);
bool net_sim_parse_percent(const char* text, u32 length, u32* out_millionths);
bool netcode_set_sim(NetcodeRuntime* runtime, u32 connection, const NetSim* sim);

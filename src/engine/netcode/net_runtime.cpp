// The netcode runtime: roles and start-up, the command-line role options, teardown, the two phase
// lists, the frame start with its tick clock, the update between the halves with the server step,
// and the client's command sender.
#include "engine/netcode/net_runtime.h"

#include <math.h>
#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_flush.h"
#include "engine/ecs/ecs_resources.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_ice_servers.h"
#include "engine/netcode/net_identity.h"
#include "engine/netcode/net_link.h"
#include "engine/netcode/net_predict.h"
#include "engine/netcode/net_runtime_internal.h"
#include "engine/netcode/net_server_gather.h"
#include "engine/netcode/net_server_intake.h"
#include "engine/netcode/net_server_phases.h"
#include "lib/base/base_format.h"
#include "lib/net/cert/net_cert.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"
#include "os/net/os_net_resolve.h"

// ---------------------------------------------------------------------------------------------
// Small helpers

void* netcode_alloc(const NetcodeRuntime* rt, u64 size) {
  // A size of 0 becomes 1, so an empty request still reaches the allocator as a valid one.
  return rt->alloc->alloc(rt->alloc->ctx, size ? size : 1, 16, 1);
}

// Null is skipped here, which lets teardown free fields that a partial start never filled. The
// allocator's own free function is called unchecked, so the runtime's allocator must have one.
void netcode_free(const NetcodeRuntime* rt, void* p) {
  if (p) rt->alloc->free(rt->alloc->ctx, p);
}

// Takes a length rather than relying on a terminator, and adds one itself; the ID token is copied
// this way too. The caller owns the copy and releases it with netcode_free.
char* netcode_strdup(const NetcodeRuntime* rt, const char* text, u32 length) {
  char* s = (char*)netcode_alloc(rt, (u64)length + 1);
  if (length) memcpy(s, text, length);
  s[length] = 0;
  return s;
}

// Keeps the latest text, cut to NETCODE_ERROR_TEXT - 1 bytes plus the terminator. Without a buffer
// it does nothing.
void netcode_keep_error(NetcodeRuntime* rt, const char* text) {
  if (!rt->error_text) return;
  u32 n = (u32)strlen(text);
  if (n > NETCODE_ERROR_TEXT - 1) n = NETCODE_ERROR_TEXT - 1;
  memcpy(rt->error_text, text, n);
  rt->error_text[n] = 0;
}

u64 netcode_now_us() { return os_time_ns() / 1000; }
u64 netcode_unix_s() { return os_unix_time_ms() / 1000; }

// Setting the state does more than report: netcode_begin_frame then clears client_active,
// netcode_client_flush stops sending, and a host without a client no longer tries to join its own
// server.
void netcode_fail(NetcodeRuntime* rt, const char* text) {
  LOG_ERROR("netcode", "netcode: %", text);
  rt->state = NETCODE_FAILED;
  netcode_keep_error(rt, text);
}

// A listen failure outranks everything else. A host answers with its player's connection state
// once that client exists; until then, like a dedicated server, it answers from whether it is
// listening.
u32 netcode_state(const NetcodeRuntime* rt) {
  if (rt->listen_failed) return NETCODE_FAILED;
  if (rt->role == NETCODE_CLIENT || (rt->role == NETCODE_HOST && rt->client)) return rt->state;
  return rt->listening ? 2u : 0u;
}

static bool has_server(const NetcodeRuntime* rt) { return rt->role == NETCODE_SERVER || rt->role == NETCODE_HOST; }
static bool has_client(const NetcodeRuntime* rt) { return rt->role == NETCODE_CLIENT || rt->role == NETCODE_HOST; }

// ---------------------------------------------------------------------------------------------
// Role options

bool netcode_parse_role_options(i32 argc, char** argv, NetcodeRoleOptions* out, const Allocator* alloc) {
  memset(out, 0, sizeof *out);
  out->role = NETCODE_HOST;
  out->argc = argc;
  out->argv = argv;
  bool server = false;
  const char* ticket = nullptr;
  for (i32 i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (strcmp(a, "--server") == 0) {
      server = true;
    } else if (strcmp(a, "--netcode-record") == 0) {
      out->codebook_record = 1;
    } else if (strcmp(a, "--join") == 0) {
      if (i + 1 >= argc) {
        LOG_ERROR("netcode", "netcode: --join needs a ticket");
        return false;
      }
      // Consumes the next argument whatever it looks like, so a ticket is not examined as an
      // option. If --join is repeated, the last ticket counts.
      ticket = argv[++i];
    }
  }
  if (server && ticket) {
    LOG_ERROR("netcode", "netcode: --server and --join ask for two roles");
    return false;
  }
  if (!ticket) {
    out->role = server ? NETCODE_SERVER : NETCODE_HOST;
    return true;
  }
  u8* bytes = (u8*)alloc->alloc(alloc->ctx, NETCODE_TICKET_MAX, 16, 1);
  u32 n = netcode_ticket_from_text(ticket, bytes, NETCODE_TICKET_MAX);
  NetJoinTicket parsed;
  // Both steps must succeed: the text has to decode to at least one byte, and those bytes have to
  // parse as a ticket. The parsed form is dropped and the raw bytes are handed on.
  if (n == 0 || !netcode_ticket_parse(bytes, n, &parsed)) {
    // The ticket is a secret: wipe what was read and never log it.
    memset(bytes, 0, NETCODE_TICKET_MAX);
    alloc->free(alloc->ctx, bytes);
    LOG_ERROR("netcode", "netcode: --join: not a ticket (a host or server prints its join lines)");
    return false;
  }
  out->role = NETCODE_CLIENT;
  out->ticket = bytes;
  out->ticket_len = n;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Creation

static bool refuse(const char* text) {
  LOG_ERROR("netcode", "%", text);
  return false;
}

// Runs before anything is allocated, so a refusal needs no cleanup. Limits left at 0 pass here,
// because init_server replaces them with defaults.
static bool check_desc(const NetcodeDesc* d) {
  // A bot is excused from having a world so that it gets past this test and receives its own
  // message from the next one.
  if (!d->role || !d->registry || !d->alloc || (!d->world && d->role != NETCODE_BOT))
    return refuse("netcode_init: role, world, registry and alloc are required");
  if (d->role == NETCODE_BOT)
    return refuse("netcode_init: bots need a development build that hosts over UDP and launches processes");
  if (d->role > NETCODE_BOT) return refuse("netcode_init: role, world, registry and alloc are required");
  // The host simulates the server and predicts its player side by side, so sharing one world would
  // have both write the same entities.
  if (d->role == NETCODE_HOST && (!d->server_world || d->server_world == d->world))
    return refuse("netcode_init: a host needs its own server_world beside the player's world");
  if (d->role == NETCODE_CLIENT && d->client.ticket_len == 0)
    return refuse("netcode_init: a client needs a join ticket");
  bool server = d->role == NETCODE_SERVER || d->role == NETCODE_HOST;
  if (server && d->server_desc.max_connections > NETCODE_MAX_CONNECTIONS) {
    LOG_ERROR("netcode", "netcode_init: max_connections % above % (the transport's session ids)",
              d->server_desc.max_connections, NETCODE_MAX_CONNECTIONS);
    return false;
  }
  if (d->server.local_only && (d->role != NETCODE_HOST || d->server.ice_peers || d->server.path_count ||
                               d->dev_clients || d->dev_bots))
    return refuse("netcode_init: local_only is a host with no socket: no ICE peers, paths, --clients or --bots");
  if (server && d->server.net_interval > NETCODE_MAX_INTERVAL) {
    LOG_ERROR("netcode", "netcode_init: net_interval % above 16 (a snapshot every 16 ticks at most)",
              d->server.net_interval);
    return false;
  }
  if (d->role == NETCODE_CLIENT && d->client.rtc && !d->client.ice)
    return refuse("netcode_init: the WebRTC-style carrier runs over ICE (client.rtc needs client.ice)");
  return true;
}

// May stop halfway and return false. netcode_init then calls netcode_close, which is why teardown
// tests what exists instead of assuming a finished start.
static bool init_server(NetcodeRuntime* rt, const NetcodeDesc* d) {
  rt->server_world = d->role == NETCODE_HOST ? d->server_world : d->world;
  rt->sv = d->server;
  if (rt->sv.cert_mode == 0) rt->sv.cert_mode = NET_CERT_SELF_SIGNED;
  const char* bind = d->server.bind_address ? d->server.bind_address : "0.0.0.0";
  rt->bind_text = netcode_strdup(rt, bind, (u32)strlen(bind));
  // Without a supplied key the runtime draws a random one, so the key differs between runs unless
  // the caller provides it.
  if (d->server.token_key)
    memcpy(rt->token_key, d->server.token_key, 32);
  else
    crypto_rng_fill(&rt->rng, rt->token_key, 32);
  // The key now lives in the runtime; dropping the pointer means the caller's buffer is not needed
  // after start-up.
  rt->sv.token_key = nullptr;
  NetcodeServerDesc sd = d->server_desc;
  sd.world = rt->server_world;
  sd.registry = d->registry;
  sd.alloc = d->alloc;
  // Values set in server_desc win, and zeros are filled from the runtime or the defaults. For
  // net_interval the order is server_desc, then d->server, then 1, a snapshot every tick.
  if (!sd.max_ghosts) sd.max_ghosts = NET_SERVER_DEFAULT_MAX_GHOSTS;
  if (!sd.max_connections) sd.max_connections = NET_SERVER_DEFAULT_CONNECTIONS;
  if (!sd.tick_rate) sd.tick_rate = rt->tick_rate;
  if (!sd.lag_tick_rate) sd.lag_tick_rate = rt->tick_rate;
  if (!sd.net_interval) sd.net_interval = d->server.net_interval ? d->server.net_interval : 1;
  if (!sd.codebook) sd.codebook = d->codebook;
  // Either place can turn recording on, and neither can turn it off for the other.
  sd.codebook_record |= d->codebook_record;
  rt->server_desc = sd;
  rt->max_connections = sd.max_connections;
  rt->max_ghosts = sd.max_ghosts;
  rt->server = netcode_server_create(&sd);
  if (!rt->server) return refuse("netcode_init: the server was not created");
  if (rt->sv.require_identity) netcode_identity_create(rt);  // checked once keys are installed
  rt->slot_entity = (u64*)netcode_alloc(rt, 8ull * rt->max_connections);
  rt->slot_client = (u64*)netcode_alloc(rt, 8ull * rt->max_connections);
  rt->slot_left = (u8*)netcode_alloc(rt, rt->max_connections);
  rt->ids = netcode_register_connection_types(rt->server_world);
  // The world carries a pointer back to its runtime, so code that is handed just the world can
  // find it. An existing resource is reused, which allows a second runtime on the same world after
  // the first has closed.
  u32 self = ecs_resource_find(rt->server_world, "NetcodeSelf");
  if (!self) self = ecs_resource_add(rt->server_world, sizeof(NetcodeSelf), 8, "NetcodeSelf");
  NetcodeSelf* holder = (NetcodeSelf*)ecs_resource_ensure(rt->server_world, self);
  holder->runtime = rt;
  NetCertConfig cc{};
  cc.mode = rt->sv.cert_mode;
  cc.name = d->server.cert_name;
  cc.cert_path = d->server.cert_path;
  cc.key_path = d->server.key_path;
  cc.acme_directory = d->server.acme_directory;
  cc.acme_contact = d->server.acme_contact;
  cc.acme_store = d->server.acme_store;
  rt->certs = net_cert_init(&cc, rt->alloc, netcode_now_us(), netcode_unix_s());
  if (!rt->certs) return refuse("netcode_init: the certificate store did not start");
  // server_step calls netcode_define_systems before it enqueues any of these, so no system id is
  // needed yet.
  rt->sys_drop_owned = rt->sys_views = rt->sys_joined_done = rt->sys_left_done = -1;
  return true;
}

// Prepares state without connecting. A pure client joins right after this in netcode_init; a host
// joins from netcode_update once its server listens.
static void init_client(NetcodeRuntime* rt, const NetcodeDesc* d) {
  rt->client_world = d->world;
  rt->cl = d->client;
  rt->client_codebook = d->client.codebook ? d->client.codebook : d->codebook;
  // These two point into the caller's memory: the ticket goes to netcode_join separately, and the
  // ID token is copied below.
  rt->cl.ticket = nullptr;
  rt->cl.id_token = nullptr;
  rt->state = NETCODE_STARTING;
  if (d->client.id_token && d->client.id_token_len) {
    // An oversized token is not fatal. It is logged and left out, and the join goes ahead without
    // it.
    if (d->client.id_token_len <= NETCODE_ID_TOKEN_MAX) {
      rt->id_token = (u8*)netcode_strdup(rt, d->client.id_token, d->client.id_token_len);
      rt->id_token_len = d->client.id_token_len;
    } else {
      LOG_ERROR("netcode", "netcode_init: the ID token is % bytes, more than %: it is not sent", d->client.id_token_len,
                NETCODE_ID_TOKEN_MAX);
    }
  }
}

// Returns null if the description is refused or the server part fails, with everything already
// made released. netcode_build_phases increments list_count and arg_count without setting them
// first, so the runtime's memory has to start zeroed.
NetcodeRuntime* netcode_init(const NetcodeDesc* d) {
  if (!check_desc(d)) return nullptr;
  NetcodeRuntime* rt = (NetcodeRuntime*)d->alloc->alloc(d->alloc->ctx, sizeof(NetcodeRuntime), 64, 1);
  rt->role = d->role;
  rt->alloc = d->alloc;
  rt->registry = d->registry;
  rt->tick = d->tick;
  rt->tick_user = d->tick_user;
  rt->tick_rate = d->tick_rate ? d->tick_rate : NETCODE_DEFAULT_TICK_RATE;
  // Whole microseconds, rounded down: 60 ticks per second gives 16666.
  rt->tick_us = 1000000u / rt->tick_rate;
  rt->protocol_id = d->protocol_id;
  rt->lane = d->lane ? d->lane : NETCODE_DEFAULT_LANE;
  rt->now_us = netcode_now_us();
  crypto_rng_init(&rt->rng);
  rt->sim = d->sim;
  rt->error_text = (char*)netcode_alloc(rt, NETCODE_ERROR_TEXT);
  if (has_server(rt) && !init_server(rt, d)) {
    netcode_close(rt);
    return nullptr;
  }
  if (has_client(rt)) {
    init_client(rt, d);
    if (rt->role == NETCODE_CLIENT) netcode_join(rt, d->client.ticket, d->client.ticket_len, 0);
  }
  // Comes after init_server because the list takes names and lane flags from the live server's
  // phase table.
  netcode_build_phases(rt);
  return rt;
}

// ---------------------------------------------------------------------------------------------
// Teardown

static void close_client(NetcodeRuntime* rt) {
  if (rt->client_started && rt->client_endpoint) {
    NetEndpoint* ep = rt->client_endpoint;
    u64 now = netcode_now_us();
    if (rt->state == NETCODE_RUNNING) {
      net_session_close(ep, ep->main_session, "client closed");
      NetSession* s = net_session_get(ep, ep->main_session);
      if (s) s->linger_deadline = 0;  // the client goes now: no waiting for the goodbye's acknowledgement
      net_endpoint_update(ep, now);
    }
    net_endpoint_flush(ep, now);
  }
  netcode_sender_free(rt);
  if (rt->client_endpoint) {
    net_endpoint_free(rt->client_endpoint);
    netcode_free(rt, rt->client_endpoint);
    rt->client_endpoint = nullptr;
  }
  if (rt->sim_active) {
    net_sim_free(rt->sim_state);
    netcode_free(rt, rt->sim_state);
    rt->sim_active = 0;
  }
  netcode_cancel_lookup(rt);
  if (rt->client_socket) {
    if (rt->client_socket_open) net_udp_socket_close_holder(rt->client_socket);
    netcode_free(rt, rt->client_socket);
  }
  if (rt->client) netcode_client_free(rt->client);
  netcode_free(rt, rt->id_token);
  netcode_free(rt, rt->host_text);
  netcode_free(rt, rt->pinned);
  netcode_free(rt, rt->fallback_url);
}

static void close_server(NetcodeRuntime* rt) {
  u64 now = netcode_now_us();
  if (rt->listening) {
    for (u32 e = 0; e < rt->endpoint_count; ++e) {
      NetEndpoint* ep = rt->endpoints[e];
      for (u32 k = 0; k < ep->slot_count; ++k) {
        NetSession* s = net_session_at(ep, k);
        // Sessions still shaking hands are told as well, so a peer in the middle of joining learns
        // that the host left instead of waiting for a timeout.
        if (s && (s->state == NET_SESSION_HANDSHAKING || s->state == NET_SESSION_ESTABLISHED)) {
          net_session_close(ep, net_session_id(s), "the host left");
          s->linger_deadline = 0;  // the host goes now: no waiting for the goodbye's acknowledgement
        }
      }
      // The update closes the carriers with the reason; the flush sends what they wrote.
      net_endpoint_update(ep, now);
      net_endpoint_flush(ep, now);
    }
  }
  net_link_free(rt->link);
  netcode_listener_free(rt);
  // The ICE peers' endpoint holds a reference to the serving certificate: it goes first.
  netcode_ice_free(rt);
  if (rt->certs) net_cert_free(rt->certs);
  if (rt->server) netcode_server_free(rt->server);
  if (rt->server_world) {
    u32 self = ecs_resource_find(rt->server_world, "NetcodeSelf");
    NetcodeSelf* holder = self ? (NetcodeSelf*)ecs_resource_get(rt->server_world, self) : nullptr;
    // Cleared only if it still names this runtime, since a newer runtime on the same world may
    // have replaced the pointer.
    if (holder && holder->runtime == rt) holder->runtime = nullptr;
  }
  netcode_free(rt, rt->slot_entity);
  netcode_free(rt, rt->slot_client);
  netcode_free(rt, rt->slot_left);
  netcode_free(rt, rt->bind_text);
}

void netcode_close(NetcodeRuntime* rt) {
  if (!rt) return;
  close_client(rt);
  close_server(rt);
  netcode_ice_free(rt);
  netcode_identity_free(rt);
  netcode_free(rt, rt->error_text);
  netcode_free(rt, rt->lists[0]);
  netcode_free(rt, rt->lists[1]);
  netcode_free(rt, rt->args);
  // The key is wiped before the block goes back to the allocator, which could hand the same memory
  // out again.
  memset(rt->token_key, 0, sizeof rt->token_key);
  rt->alloc->free(rt->alloc->ctx, rt);
}

// ---------------------------------------------------------------------------------------------
// Phase lists

static void phase_call(void* arg, u32 lane, u32 lanes) {
  NetcodePhaseArg* a = (NetcodePhaseArg*)arg;
  NetcodeRuntime* rt = a->runtime;
  switch (a->kind) {
    case NETCODE_PHASE_SERVER: {
      const NetServerPhase* p = &netcode_server_phases(rt->server)[a->index];
      p->body(p->server, lane, lanes);
      break;
    }
    case NETCODE_PHASE_LINK_RECEIVE:
    case NETCODE_PHASE_LINK_SEND: {
      const NetLinkPhase* p = &rt->link->phases[a->index];
      p->fn(p->user, lane, lanes);
      break;
    }
    default: {
      const NetClientPhase* p = &rt->client->phases[a->index];
      p->run(p->user, lane, lanes);
      break;
    }
  }
}

// Must pass before phase_call runs, because phase_call uses rt->link and rt->client without
// testing them. The phase's own gate or condition is applied here as well, on top of the list
// entry's gate.
static bool phase_ready(void* arg) {
  NetcodePhaseArg* a = (NetcodePhaseArg*)arg;
  NetcodeRuntime* rt = a->runtime;
  switch (a->kind) {
    case NETCODE_PHASE_SERVER: {
      const NetServerPhase* p = &netcode_server_phases(rt->server)[a->index];
      return !p->enabled || p->enabled(p->server);
    }
    case NETCODE_PHASE_LINK_RECEIVE:
    case NETCODE_PHASE_LINK_SEND:
      return rt->link != nullptr;
    default: {
      if (!rt->client) return false;
      const NetClientPhase* p = &rt->client->phases[a->index];
      return (!p->gate || *p->gate != 0) && (!p->condition || p->condition(p->user));
    }
  }
}

// Appends to the two lists in call order, which is also execution order.
struct PhaseBuilder {
  NetcodeRuntime* rt;
  void add(u32 list, NetcodePhaseFn fn, void* arg, const u32* gate, u32 all_lanes, const char* name,
           NetcodeReadyFn ready = nullptr) {
    QX_ASSERTF(rt->list_count[list] < NETCODE_PHASE_CAPACITY, "netcode: phase lists past their capacity");
    rt->lists[list][rt->list_count[list]++] = NetcodePhase{fn, ready, arg, gate, all_lanes, 0.0f, name};
  }
  void add_target(u32 list, u32 kind, u32 index, const u32* gate, u32 all_lanes, const char* name) {
    QX_ASSERTF(rt->arg_count < NETCODE_PHASE_CAPACITY, "netcode: phase lists past their capacity");
    // The list entry keeps this address, so the args array has to stay where it is; it is
    // allocated once at full capacity and does not grow.
    NetcodePhaseArg* a = &rt->args[rt->arg_count++];
    *a = NetcodePhaseArg{rt, kind, index};
    add(list, phase_call, a, gate, all_lanes, name, phase_ready);
  }
};

// Indexed by link phase. The first three go into the list before the update and the other three
// into the list after it, so names, lane flags and the split at 3 in netcode_build_phases must
// change together.
static const char* const kLinkNames[NET_LINK_PHASES] = {"link begin",      "link receive", "link merge",
                                                        "link send begin", "snapshots",    "send"};
// 1 means that every lane runs the phase, 0 that lane 0 runs it alone.
static const u32 kLinkLanes[NET_LINK_PHASES] = {0, 1, 0, 0, 1, 1};
// The client's table: scan, decode and commit four times, then the field, the serial frame phase and apply.
static const char* const kClientNames[NET_CLIENT_PHASES] = {
    "scan", "decode", "commit", "scan", "decode", "commit", "scan", "decode", "commit", "scan", "decode", "commit",
    "field", "rpc+time+apply list", "apply"};
static const u32 kClientLanes[NET_CLIENT_PHASES] = {0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1};

// List 0 receives before the simulation and list 1 sends after it. Gates are addresses of runtime
// fields read anew at every run, so lists built once follow the state of the frame. Server and
// link send phases hang on run_ticks and are skipped in a frame without a tick, while the flush
// entries still run to move waiting traffic.
void netcode_build_phases(NetcodeRuntime* rt) {
  rt->lists[0] = (NetcodePhase*)netcode_alloc(rt, sizeof(NetcodePhase) * NETCODE_PHASE_CAPACITY);
  rt->lists[1] = (NetcodePhase*)netcode_alloc(rt, sizeof(NetcodePhase) * NETCODE_PHASE_CAPACITY);
  rt->args = (NetcodePhaseArg*)netcode_alloc(rt, sizeof(NetcodePhaseArg) * NETCODE_PHASE_CAPACITY);
  PhaseBuilder b{rt};
  if (has_server(rt)) {
    b.add(0, netcode_host_begin, rt, &rt->host_in_use, 0, "host begin");
    b.add(0, netcode_host_slots, rt, &rt->host_in_use, 1, "host slots");
    b.add(0, netcode_host_events, rt, &rt->listening, 0, "events");
    for (u32 i = 0; i < 3; ++i)
      b.add_target(0, NETCODE_PHASE_LINK_RECEIVE, i, &rt->listening, kLinkLanes[i], kLinkNames[i]);
    b.add(0, netcode_joined_phase, rt, &rt->listening, 0, "joined");
  }
  if (has_client(rt)) {
    // Has to come before the client phases, which scan and decode what this step has taken in.
    b.add(0, netcode_client_receive_phase, rt, &rt->client_present, 0, "client receive");
    for (u32 i = 0; i < NET_CLIENT_PHASES; ++i)
      b.add_target(0, NETCODE_PHASE_CLIENT, i, &rt->client_present, kClientLanes[i], kClientNames[i]);
  }
  if (has_server(rt)) {
    const NetServerPhase* sp = netcode_server_phases(rt->server);
    for (u32 i = 0; i < NET_SERVER_PHASES; ++i)
      b.add_target(1, NETCODE_PHASE_SERVER, i, &rt->run_ticks, sp[i].wide, sp[i].name);
    for (u32 i = 3; i < NET_LINK_PHASES; ++i)
      b.add_target(1, NETCODE_PHASE_LINK_SEND, i, &rt->run_ticks, kLinkLanes[i], kLinkNames[i]);
    b.add(1, netcode_flush_begin, rt, &rt->host_in_use, 0, "flush begin");
    b.add(1, netcode_host_slots, rt, &rt->host_in_use, 1, "flush slots");
    b.add(1, netcode_flush_end, rt, &rt->listening, 0, "flush end");
  }
  if (has_client(rt)) b.add(1, netcode_client_flush, rt, &rt->client_present, 0, "client flush");
}

const NetcodePhase* netcode_phase_list(const NetcodeRuntime* rt, u32 list, u32* out_count) {
  *out_count = rt->list_count[list & 1];
  // The mask turns any list number into 0 or 1, so the lookup stays in range.
  return rt->lists[list & 1];
}

// Every lane must call this with the same list. The barrier follows each entry even if it was
// skipped or belonged to lane 0, so no lane starts a phase while another is still in the previous
// one. A lane 0 phase is told it is lane 0 of 1, so it does all of the work itself.
void netcode_run_list(NetcodeRuntime* rt, u32 list, u32 lane, u32 lanes) {
  ThreadContext* ctx = tctx_get();
  for (u32 i = 0; i < rt->list_count[list]; ++i) {
    const NetcodePhase* p = &rt->lists[list][i];
    bool run = (!p->gate || *p->gate != 0) && (!p->ready || p->ready(p->arg));
    if (run) {
      if (p->all_lanes)
        p->fn(p->arg, lane, lanes);
      else if (lane == 0)
        p->fn(p->arg, 0, 1);
    }
    if (lanes > 1) lane_sync(ctx);
  }
}

// A whole frame on a single lane. It also shows the order to keep when the parts are driven
// separately: begin, list 0, update, list 1.
void netcode_frame(NetcodeRuntime* rt, f32 frame_seconds) {
  netcode_begin_frame(rt, frame_seconds);
  netcode_run_list(rt, 0, 0, 1);
  netcode_update(rt);
  netcode_run_list(rt, 1, 0, 1);
}

// ---------------------------------------------------------------------------------------------
// Frame start and the tick clock

u32 netcode_tick_clock(f64* accum_us, f64* phase_us, f64 f, f64 g) {
  f64 a = *accum_us, p = *phase_us;
  f64 n = floor((f + a + p) / g);
  // After a long stall at most 4 ticks run and the remaining time is dropped, so that catching up
  // does not make the next frame late as well.
  if (n >= 5) {
    *accum_us = 0;
    *phase_us = 0;
    return 4;
  }
  // A negative phase can push the sum below zero in a very short frame.
  if (n < 0) n = 0;
  // The phase is left out, so it can move a tick to a neighbouring frame but does not add or lose
  // time over the long run.
  a = f + a - n * g;
  f64 k = floor(f / g + 0.5);
  // Steers only if the frame lasts within a quarter tick of a whole number of ticks. At g = 16666,
  // a frame of 33333 gives k = 2 and qualifies; a frame of 6944 gives k = 0 and leaves the phase
  // alone.
  if (k >= 1 && fabs(f - k * g) * 4 < g) {
    f64 target = g / 2 - a;
    if (target < -g / 2) target = -g / 2;
    if (target > g / 2) target = g / 2;
    f64 step = target - p;
    // At most 1/64 tick per frame, about 260 microseconds at g = 16666, so a correction of half a
    // tick is spread over 32 frames.
    if (step < -g / 64) step = -g / 64;
    if (step > g / 64) step = g / 64;
    p += step;
  }
  *accum_us = a;
  *phase_us = p;
  return (u32)n;
}

u32 netcode_tick_advance(u32 tick, u32 n) {
  u32 t = tick + n;
  // A wrapped sum is one too low because the step over 0 has to be left out of the count:
  // 0xFFFFFFFE plus 3 wraps to 1 and becomes 2, matching the sequence 0xFFFFFFFF, 1, 2.
  if (t < tick || t == 0) t++;  // tick 0 is never used
  return t;
}

// Must run before the lists, since it sets the gates they read. Clearing run_ticks and ticks first
// keeps last frame's values from driving a server that is not listening.
void netcode_begin_frame(NetcodeRuntime* rt, f32 frame_seconds) {
  rt->frame_dt = frame_seconds;
  rt->run_ticks = 0;
  rt->ticks = 0;
  rt->now_us = netcode_now_us();
  if (has_server(rt)) {
    net_cert_tick(rt->certs, rt->now_us, netcode_unix_s());
    // Listening waits until the certificate store has an identity, which may take several frames.
    // A failed attempt is remembered and not repeated.
    if (!rt->listening && !rt->listen_failed && net_cert_has_identity(rt->certs)) {
      if (netcode_start_listener(rt))
        rt->listening = 1;
      else
        rt->listen_failed = 1;
    }
    if (rt->listening) {
      rt->ticks = netcode_tick_clock(&rt->tick_accum_us, &rt->tick_phase_us, (f64)rt->frame_dt * 1000000.0,
                                     (f64)rt->tick_us);
      rt->run_ticks = rt->ticks != 0;
      if (rt->link) rt->link->now_us = rt->now_us;
      NetEntityMap map{rt->server, netcode_server_ghost_from_entity, netcode_server_entity_from_ghost};
      // In a frame without ticks no system would see a new RPC entity, so arrivals are held. The
      // next frame with ticks releases them here, ahead of the receive phases, so older RPCs come
      // before new ones.
      net_rpc_set_hold(&rt->server->rpcs, rt->server_world, rt->ticks == 0, &map, (Allocator*)rt->alloc,
                       &rt->server->limiter);
    }
  }
  netcode_poll_lookup(rt);
  netcode_ice_frame(rt);
  netcode_refresh_digests(rt);
  // A snapshot for the phase gates; netcode_update refreshes it if the host's client appears later
  // in the frame.
  rt->client_present = rt->client != nullptr;
  rt->client_active = rt->client_started && rt->state != NETCODE_FAILED;
}

// ---------------------------------------------------------------------------------------------
// The update between the halves

static void lanes_of(u32* lane, u32* lanes) {
  ThreadContext* ctx = tctx_get();
  *lane = ctx ? ctx->group_lane : 0;
  *lanes = ctx && ctx->group_lanes ? ctx->group_lanes : 1;
}

static void sync_lanes(u32 lanes) {
  if (lanes > 1) lane_sync(tctx_get());
}

// Every lane runs this and must reach the same barriers, so the branches around them depend on
// ticks and left, which each lane reads before lane 0 changes anything. Lane 0 does the serial
// work and all lanes join in the ECS flushes.
static void server_step(NetcodeRuntime* rt, u32 lane, u32 lanes) {
  u32 ticks = rt->ticks;
  bool left = rt->left_count != 0;
  if (lane == 0 && ticks && left) {
    netcode_define_systems(rt);
    ecs_system_enqueue(rt->server_world, rt->sys_drop_owned);
  }
  sync_lanes(lanes);
  if (ticks && left) {
    // A separate flush with zero elapsed time, so entities owned by departed connections are gone
    // before the tick's systems run.
    EcsFlushDesc fd{0.0f, 1, 0};
    ecs_flush_ex(rt->server_world, &fd);
    if (lane == 0) {
      // Done after the flush, because the slots that left must stay marked until its systems have
      // finished.
      memset(rt->slot_left, 0, rt->max_connections);
      rt->left_count = 0;
    }
    sync_lanes(lanes);
  }
  if (lane == 0 && ticks) {
    // Enqueue order matters: the views come first, then whatever the program's tick callback adds,
    // and the joined and left markers are finished last, after the program's systems have had a
    // chance to see them.
    netcode_define_systems(rt);
    ecs_system_enqueue(rt->server_world, rt->sys_views);
    u32 next = rt->server_tick == 0xFFFFFFFFu ? 1u : netcode_tick_advance(rt->server_tick, 1);
    netcode_server_schedule_inputs(rt->server, next);
    if (rt->tick) rt->tick(rt->tick_user, rt->server_world);
    ecs_system_enqueue(rt->server_world, rt->sys_joined_done);
    ecs_system_enqueue(rt->server_world, rt->sys_left_done);
  }
  sync_lanes(lanes);
  if (ticks) {
    // The callback enqueued its systems once; the flush receives the tick count and a fixed step
    // of 1 / tick_rate. With 3 ticks due, the gather below still happens once, from the state
    // after the last.
    EcsFlushDesc fd{1.0f / (f32)rt->tick_rate, (i32)ticks, 0};
    ecs_flush_ex(rt->server_world, &fd);
    if (lane == 0) {
      rt->server_tick = netcode_tick_advance(rt->server_tick, ticks);
      netcode_server_gather(rt->server, rt->server_tick);
    }
  }
  sync_lanes(lanes);
}

// Call it on every lane between the two lists. The server steps first, so a host's client works
// against a server that has finished its ticks for this frame.
void netcode_update(NetcodeRuntime* rt) {
  u32 lane, lanes;
  lanes_of(&lane, &lanes);
  if (has_server(rt)) server_step(rt, lane, lanes);
  // The host joins its own server like any other player, with a ticket it makes itself. The state
  // test stops a failed attempt from being repeated every frame.
  if (lane == 0 && rt->role == NETCODE_HOST && rt->listening && !rt->client && rt->state != NETCODE_FAILED) {
    u8 ticket[NETCODE_TICKET_MAX];
    NetcodeTicketDesc td{};
    td.client_id = NETCODE_HOST_PLAYER;
    u32 n = netcode_make_ticket(rt, &td, ticket, sizeof ticket);
    if (n)
      netcode_join(rt, ticket, n, 1);
    else
      netcode_fail(rt, "the host could not make its own player's ticket");
    // The ticket is a secret, so the stack copy is wiped as soon as the join has been started.
    memset(ticket, 0, sizeof ticket);
    rt->client_present = rt->client != nullptr;
  }
  // Every lane reads the client only after lane 0's join above: a lane that read it before would
  // skip the client's tick and leave the others at its barriers.
  if (rt->role == NETCODE_HOST) sync_lanes(lanes);
  // The command packet goes out before the client's tick: it samples the input the program wrote
  // during its own simulation, which the tick's re-simulation then replaces with the sent
  // command's input (events cleared). Sent after the tick, every command carried the previous
  // one's input and a new input never reached the server.
  if (rt->client) {
    if (lane == 0 && rt->state == NETCODE_RUNNING) netcode_client_send(rt);
    // The client's tick runs on all lanes and must not begin while lane 0 is still writing
    // commands from the same client.
    sync_lanes(lanes);
    netcode_client_tick(rt->client, rt->tick, rt->tick_user, 1.0f / (f32)rt->tick_rate, rt->frame_dt);
  }
  sync_lanes(lanes);
}

// ---------------------------------------------------------------------------------------------
// Client command sender

void netcode_start_sender(NetcodeRuntime* rt) {
  // The sender and its buffer are kept if they already exist; the pointers below are refreshed
  // because the client and endpoint may be new.
  if (!rt->sender) {
    rt->sender = (NetcodeSender*)netcode_alloc(rt, sizeof(NetcodeSender));
    rt->sender->buffer = (u8*)netcode_alloc(rt, NETCODE_SENDER_BUFFER);
  }
  NetcodeSender* s = rt->sender;
  s->client = rt->client;
  s->endpoint = rt->client_endpoint;
  s->lane = rt->lane;
  s->tick_us = rt->tick_us;
  rt->state = NETCODE_CONNECTING;
}

void netcode_sender_free(NetcodeRuntime* rt) {
  if (!rt->sender) return;
  netcode_free(rt, rt->sender->buffer);
  netcode_free(rt, rt->sender);
  rt->sender = nullptr;
}

// Commands go first, then the hello, the ID token and the queued RPCs. The hello and token steps
// return on a failed send, so nothing behind them overtakes them, and the next call tries again.
void netcode_client_send(NetcodeRuntime* rt) {
  NetcodeSender* s = rt->sender;
  if (!s || !rt->client_endpoint) return;
  NetEndpoint* ep = rt->client_endpoint;
  u32 session = ep->main_session;
  if (!net_session_is_open(ep, session)) return;
  NetcodeClient* c = rt->client;
  NetSessionStats st{};
  // A smoothed round trip of 0 means there is no measurement yet, so the client keeps its earlier
  // values. The session reports microseconds: 25000 becomes 25 ms.
  if (net_session_stats(ep, session, &st) && st.smoothed_rtt) {
    c->path_rtt_ms = (f32)st.smoothed_rtt * 0.001f;
    c->path_rtt_var_ms = (f32)st.rtt_variation * 0.001f;
  }
  u32 room = net_session_max_message(ep, session);
  // Commands must fit both the session's message limit and the buffer; a reported limit of 0 falls
  // back to the buffer size.
  if (room > NETCODE_SENDER_BUFFER || room == 0) room = NETCODE_SENDER_BUFFER;
  u32 n = netcode_client_write_commands(c, s->buffer, room);
  if (n) {
    if (!net_session_send(ep, session, s->lane, s->buffer, n, 0)) s->send_failures++;
    net_session_mark_app_limited(ep, session);
  }
  if (!s->hello_sent) {
    u8 hello[NET_HELLO_SIZE];
    net_hello_write(hello, c->registry_hash);
    if (!net_session_send(ep, session, s->lane, hello, sizeof hello, 1)) return;
    s->hello_sent = 1;
    c->hello_sent = 1;
  }
  if (!s->token_sent) {
    // Without a token the message is still sent, with length 0, and token_sent is set in the same
    // way.
    u32 len = c->id_token ? c->id_token_length : 0;
    if (len + 1 > NETCODE_SENDER_BUFFER) return;  // waits (the token is longer than one message)
    u32 k = net_id_token_write(s->buffer, NETCODE_SENDER_BUFFER, c->id_token, len);
    if (!net_session_send(ep, session, s->lane, s->buffer, k, 1)) return;
    s->token_sent = 1;
    c->id_token_sent = 1;
  }
  for (;;) {
    // Each call takes its records out of the outbox, so the loop ends when the outbox is empty.
    // The registry must have been checked against a room no larger than this buffer, or a large
    // RPC would hit the assertion in net_rpc_pack.
    u32 k = net_rpc_pack(&c->rpc_outbox, s->buffer, NETCODE_SENDER_BUFFER);
    if (!k) break;
    if (!net_session_send(ep, session, s->lane, s->buffer, k, 1)) {
      s->send_failures++;
      break;
    }
  }
}

// The last entry of list 1, so it sends what netcode_client_send queued during this frame's
// update. The lane arguments are unused because the entry runs on lane 0 alone.
void netcode_client_flush(void* arg, u32, u32) {
  NetcodeRuntime* rt = (NetcodeRuntime*)arg;
  if (rt->client_started && rt->client_endpoint && rt->state != NETCODE_FAILED)
    net_endpoint_flush(rt->client_endpoint, rt->now_us);
}

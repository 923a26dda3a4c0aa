// The server's ways in: the endpoint description, the UDP sockets with an optional WebSocket
// fall-back listener on TCP, the in-process loopback for a host's own player, the phases that
// receive and flush them, and their teardown.
#include <string.h>

#include "engine/netcode/net_ice_servers.h"
#include "engine/netcode/net_link.h"
#include "engine/netcode/net_runtime_internal.h"
#include "lib/base/base_format.h"
#include "lib/net/cert/net_cert.h"
#include "os/core/os_log.h"
#include "os/net/os_tcp_listener.h"

// Opens a server's endpoints, drives the host's receive and send passes, and tears it all down.
// netcode_start_listener fills one configuration that the loopback, the platform paths and ICE
// reuse, so they share the token key, the limits and one used-token table. Host lanes, loopback
// and paths enter rt->endpoints in that order, and the finished array goes to net_link_create. In
// a pass the begin step comes before the slots step, and netcode_flush_end closes the send pass.
// Opening failures go through netcode_server_open_fail, whose false result becomes the caller's
// own.
bool netcode_server_open_fail(NetcodeRuntime* rt, const char* text) {
  netcode_keep_error(rt, text);
  LOG_ERROR("netcode", "netcode: the server did not open: %", text);
  return false;
}

void netcode_server_endpoint_config(const NetcodeRuntime* rt, NetEndpointConfig* c) {
  net_quic_config_defaults(c);
  c->cert = rt->certs;
  c->protocol_id = rt->protocol_id;
  memcpy(c->token_key, rt->token_key, 32);
  c->max_sessions = rt->max_connections;
  // A net_interval of 0 counts as 1, as it does in the tickets. An interval of 3 with a tick_us of
  // 16666 gives 49998.
  c->congestion_interval = (rt->sv.net_interval ? rt->sv.net_interval : 1) * rt->tick_us;
  c->max_message_size = rt->sv.endpoint_size ? rt->sv.endpoint_size : NETCODE_DEFAULT_ENDPOINT_SIZE;
  c->server_validation_mode = rt->sv.endpoint_flags;
  c->udp_allow_plaintext = rt->sv.udp_allow_plaintext;
  c->udp_plaintext_any = rt->sv.udp_plaintext_any;
  // A client that fell back to the WebSocket moves back onto QUIC once it gets through.
  c->sessions_may_move = rt->sv.websocket_port != 0;
}

// ---------------------------------------------------------------------------------------------
// Host sockets

static NetHost* host_create(NetcodeRuntime* rt, const NetAddress* bind, const NetEndpointConfig* config) {
  NetHost* h = (NetHost*)netcode_alloc(rt, sizeof(NetHost));
  // The zeroed description leaves heap_reserve and processors at 0, so the host works out both
  // itself.
  NetHostDesc hd{};
  hd.config = *config;
  hd.socket.local = *bind;
  hd.lanes = rt->sv.socket_lanes;
  if (!net_host_create(h, &hd, rt->alloc, rt->now_us, netcode_unix_s())) {
    netcode_free(rt, h);
    return nullptr;
  }
  return h;
}

static void host_free(NetcodeRuntime* rt, NetHost* h) {
  if (!h) return;
  net_host_free(h);
  netcode_free(rt, h);
}

// TCP is opened before UDP because its outcome decides which UDP port is asked for. Either may end
// up on a port the system picks, so rt->tcp_port and rt->udp_port are read back from what was
// opened, not from the settings.
static bool open_sockets(NetcodeRuntime* rt, NetEndpointConfig* config) {
  char text[160];
  NetAddress bind;
  if (!os_addr_parse(rt->bind_text, rt->sv.udp_port, &bind)) {
    FmtArgList<const char*> a(rt->bind_text);
    FmtArgs args = a.args();
    format_text(text, sizeof text, "the bind address '%' is not an IP address", &args);
    return netcode_server_open_fail(rt, text);
  }
  if (rt->sv.websocket_port) {
    u16 asked = rt->sv.websocket_port;
    auto open_tcp = [&](u16 port) -> TcpListener* {
      // Certificate mode 1 listens in plain TCP, the other modes in TLS. netcode_make_ticket makes
      // the same split when it sets the WSS flag, so change both together, or clients get a URL
      // scheme the listener does not speak.
      return rt->sv.cert_mode == 1 ? os_tcp_listen_plain(rt->bind_text, port)
                                   : net_cert_tls_listen(rt->certs, rt->bind_text, port);
    };
    rt->tcp = open_tcp(asked);
    if (!rt->tcp) {
      rt->tcp = open_tcp(0);
      if (rt->tcp) {
        LOG_INFO("netcode", "netcode: port % is held by another server: free ports instead (the tickets carry them)",
                 asked);
        // Once TCP has lost its port, UDP does not try its configured one either. With both set to
        // 7000 and TCP 7000 taken, the host binds UDP port 0 and the system chooses.
        bind.port = 0;
      }
    }
    if (!rt->tcp) {
      FmtArgList<const char*, u32> a(rt->bind_text, asked);
      FmtArgs args = a.args();
      format_text(text, sizeof text, "no WebSocket listener on % (port % or a free one)", &args);
      return netcode_server_open_fail(rt, text);
    }
    rt->tcp_port = (u16)os_tcp_listener_port(rt->tcp);
  }
  rt->host = host_create(rt, &bind, config);
  // A bind port of 0 already left the choice to the system, so only a fixed port is worth a second
  // attempt.
  if (!rt->host && bind.port) {
    LOG_INFO("netcode", "netcode: UDP port % is held by another socket: a free port instead (the tickets carry it)",
             bind.port);
    u16 asked = bind.port;
    bind.port = 0;
    rt->host = host_create(rt, &bind, config);
    bind.port = asked;
  }
  if (!rt->host) {
    // Without a host there is no endpoint to hand the TCP listener to. Clearing the pointer keeps
    // netcode_listener_free from closing it again.
    if (rt->tcp) {
      os_tcp_listener_close(rt->tcp);
      rt->tcp = nullptr;
      rt->tcp_port = 0;
    }
    FmtArgList<const char*, u32> a(rt->bind_text, (u32)rt->sv.udp_port);
    FmtArgs args = a.args();
    format_text(text, sizeof text, "no UDP socket on % (port % or a free one)", &args);
    return netcode_server_open_fail(rt, text);
  }
  rt->udp_port = rt->host->local.port;
  // Lane 0 gets the one TCP listener, whatever the lane count. A session's WebSocket and its new
  // QUIC carrier can thus sit on different lanes, which net_host_flush sorts out after a receive
  // pass.
  if (rt->tcp) net_endpoint_set_tcp_listener(net_host_endpoint(rt->host, 0), rt->tcp);
  rt->host_in_use = 1;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Platform paths

static u32 path_recv(void* user, NetDatagram* d, u32 capacity) {
  NetPlatformPath* p = (NetPlatformPath*)user;
  return p->active && p->io.recv_batch ? p->io.recv_batch(p->io.user, d, capacity) : 0;
}

static u32 path_send(void* user, const NetDatagram* d, u32 count) {
  NetPlatformPath* p = (NetPlatformPath*)user;
  // Without an active sender the whole count is reported as taken. Returning 0 would look like a
  // full socket whose datagrams have to wait for another try.
  return p->active && p->io.send_batch ? p->io.send_batch(p->io.user, d, count) : count;
}

static void path_notify(void* user, const NetAddress* address, u32 open) {
  NetPlatformPath* p = (NetPlatformPath*)user;
  if (p->active && p->io.on_session) p->io.on_session(p->io.user, address, open);
}

// The path records, zeroed, each with its heap and a listening endpoint over the forwarding
// interface (inactive: nothing received, everything sent is dropped).
static void open_paths(NetcodeRuntime* rt, const NetEndpointConfig* config) {
  rt->path_total = rt->sv.path_count;
  if (!rt->path_total) return;
  rt->paths = (NetPlatformPath*)netcode_alloc(rt, sizeof(NetPlatformPath) * rt->path_total);
  for (u32 i = 0; i < rt->path_total; ++i) {
    NetPlatformPath* p = &rt->paths[i];
    p->heap = tlsf_create(256ull << 20, MB(1));
    tlsf_allocator(&p->alloc, p->heap);
    p->forward = NetDatagramIo{p, path_recv, path_send, NetAddress{}, 1200, 0, path_notify};
    // The endpoint lives in its path's own heap, not in the runtime's allocator, so free_paths
    // must call net_endpoint_free before tlsf_destroy takes the memory away.
    p->endpoint = (NetEndpoint*)p->alloc.alloc(p->alloc.ctx, sizeof(NetEndpoint), 64, 1);
    p->endpoint_index = rt->endpoint_count;
    // The copy gives each endpoint its own index while the used-token table stays shared. The
    // index is the slot the endpoint takes in rt->endpoints: after four host lanes and a loopback,
    // the first path gets 5.
    NetEndpointConfig c = *config;
    c.endpoint_index = (u8)rt->endpoint_count;
    net_endpoint_listen(p->endpoint, &c, &p->alloc, &p->forward, nullptr, rt->now_us, netcode_unix_s());
    rt->endpoints[rt->endpoint_count++] = p->endpoint;
  }
}

static void free_paths(NetcodeRuntime* rt) {
  for (u32 i = 0; i < rt->path_total; ++i) {
    NetPlatformPath* p = &rt->paths[i];
    if (p->endpoint) net_endpoint_free(p->endpoint);
    if (p->heap) tlsf_destroy(p->heap);
  }
  netcode_free(rt, rt->paths);
  rt->paths = nullptr;
  rt->path_total = 0;
}

bool netcode_start_listener(NetcodeRuntime* rt) {
  NetEndpointConfig config;
  netcode_server_endpoint_config(rt, &config);
  if (rt->sv.local_only) {
    rt->used_tokens = (NetLockedMap*)netcode_alloc(rt, sizeof(NetLockedMap));
    // A local-only server has no host whose table it could share, so it makes its own. For 32
    // connections the size passed is 32 * 4 + 64 = 192.
    net_locked_map_init(rt->used_tokens, rt->alloc, rt->max_connections * 4 + 64);
    config.used_tokens = rt->used_tokens;
    config.established_counter = &rt->established;
  } else if (!open_sockets(rt, &config)) {
    return false;
  } else {
    // Every server endpoint shares the host sockets' used-token table, so that a ticket used on
    // one way in (the ICE endpoint above all: each room guest comes through it) cannot be used
    // again from another address on any.
    config.used_tokens = net_host_endpoint(rt->host, 0)->config.used_tokens;
  }
  u32 host_lanes = rt->host ? rt->host->lane_count : 0;
  // The array is sized once, with a slot for ICE if it has peers. Four lanes, a host player, two
  // paths and ICE make 8 slots; a total of 0 still allocates one.
  u32 total = host_lanes + (rt->role == NETCODE_HOST ? 1 : 0) + rt->sv.path_count + (rt->sv.ice_peers ? 1 : 0);
  rt->endpoints = (NetEndpoint**)netcode_alloc(rt, sizeof(NetEndpoint*) * (total ? total : 1));
  for (u32 i = 0; i < host_lanes; ++i) rt->endpoints[rt->endpoint_count++] = net_host_endpoint(rt->host, i);
  if (rt->role == NETCODE_HOST) {
    rt->loop_heap = arena_create(256ull << 20, MB(1));
    arena_allocator(&rt->loop_alloc, rt->loop_heap);
    rt->loopback = (NetLoopback*)netcode_alloc(rt, sizeof(NetLoopback));
    net_loopback_init(rt->loopback, rt->alloc, 4096);
    NetAddress a{};
    a.family = NET_FAMILY_IPV4;
    a.address[0] = 127;
    a.address[3] = 1;
    a.port = NETCODE_LOOPBACK_SERVER_PORT;
    net_loopback_bind(&rt->loop_io[0], rt->loopback, &rt->loop_ports[0], &a);
    rt->loop_endpoint = (NetEndpoint*)netcode_alloc(rt, sizeof(NetEndpoint));
    config.endpoint_index = (u8)rt->endpoint_count;
    net_endpoint_listen(rt->loop_endpoint, &config, rt->alloc, &rt->loop_io[0], nullptr, rt->now_us, netcode_unix_s());
    rt->endpoints[rt->endpoint_count++] = rt->loop_endpoint;
    // Without a UDP host the runtime still reports a nonzero port, the same one
    // netcode_make_ticket writes in that case.
    if (!rt->udp_port) rt->udp_port = NETCODE_LOOPBACK_SERVER_PORT;
  }
  open_paths(rt, &config);
  if (!rt->sv.local_only && !netcode_ice_listen(rt, &config)) return netcode_server_open_fail(rt, "no ICE socket");
  // Settings made before listening began were only stored in rt->sim by netcode_set_sim, so they
  // are applied here, once the endpoints exist.
  if (!net_sim_is_zero(&rt->sim))
    for (u32 e = 0; e < rt->endpoint_count; ++e) net_server_set_sim(rt->endpoints[e], &rt->sim);
  NetLinkDesc ld{};
  ld.lane = rt->lane;
  ld.tick_us = rt->tick_us;
  ld.net_interval = rt->sv.net_interval;
  ld.alloc = rt->alloc;
  memcpy(ld.play_space, rt->server_desc.play_space, sizeof ld.play_space);
  // Has to follow the last addition to rt->endpoints: the link receives the count as it stands
  // now, and its rows name endpoints by index.
  rt->link = net_link_create(rt->server, rt->endpoints, rt->endpoint_count, &ld);
  if (rt->sv.local_only) {
    LOG_INFO("netcode", "netcode: local host: its own player only, no socket or listener");
  } else {
    char tcp[64] = "";
    if (rt->tcp) {
      FmtArgList<u32> a((u32)rt->tcp_port);
      FmtArgs args = a.args();
      format_text(tcp, sizeof tcp, ", websocket fallback on tcp %", &args);
    }
    const char* cert = rt->sv.cert_mode == 1   ? "a fingerprinted certificate"
                       : rt->sv.cert_mode == 2 ? "the certificate files"
                                               : "an ACME certificate";
    const char* mode = rt->host->mode == NET_HOST_SINGLE ? "kernel-steered" : "RSS sockets";
    LOG_INFO("netcode", "netcode: server on udp % (% slots, %)% with %", rt->udp_port, host_lanes, mode, tcp, cert);
  }
  return true;
}

// Paths go before the host because their endpoints were given the host's used-token table. The
// endpoint array only borrows its pointers, so freeing it early releases no endpoint; the host,
// the path records and the loopback field own theirs.
void netcode_listener_free(NetcodeRuntime* rt) {
  free_paths(rt);
  netcode_free(rt, rt->endpoints);
  rt->endpoints = nullptr;
  rt->endpoint_count = 0;
  host_free(rt, rt->host);
  rt->host = nullptr;
  if (rt->used_tokens) {
    net_locked_map_free(rt->used_tokens);
    netcode_free(rt, rt->used_tokens);
    rt->used_tokens = nullptr;
  }
  if (rt->tcp) os_tcp_listener_close(rt->tcp);
  rt->tcp = nullptr;
  if (rt->loop_endpoint) {
    // The endpoint goes before the loopback that it sends and receives through.
    net_endpoint_free(rt->loop_endpoint);
    netcode_free(rt, rt->loop_endpoint);
    rt->loop_endpoint = nullptr;
  }
  if (rt->loopback) {
    net_loopback_free(rt->loopback);
    netcode_free(rt, rt->loopback);
    rt->loopback = nullptr;
  }
  if (rt->loop_heap) arena_destroy(rt->loop_heap);
  rt->loop_heap = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Phases of the host sockets and the flush

// The host sockets' receive phase ("host begin", "host slots", then "events") and send phase
// ("flush begin", "flush slots", "flush end"): on more lanes than the host has, "flush slots"
// builds each lane endpoint's output on one lane while all of them send it.
void netcode_host_begin(void* arg, u32, u32) {
  NetcodeRuntime* rt = (NetcodeRuntime*)arg;
  if (rt->host) net_host_on_socket_event(rt->host, rt->now_us, 0);
}

void netcode_host_slots(void* arg, u32 lane, u32 lanes) {
  NetcodeRuntime* rt = (NetcodeRuntime*)arg;
  // Can run on several lanes at once, with net_host_poll sharing out the endpoints. The phase
  // given by the begin step decides whether this receives or sends, so that step must be finished
  // first.
  if (rt->host) net_host_poll(rt->host, lane, lanes);
}

void netcode_flush_begin(void* arg, u32, u32) {
  NetcodeRuntime* rt = (NetcodeRuntime*)arg;
  if (rt->host) net_host_on_socket_event(rt->host, rt->now_us, 1);
}

void netcode_flush_end(void* arg, u32, u32) {
  NetcodeRuntime* rt = (NetcodeRuntime*)arg;
  if (rt->host) net_host_flush(rt->host);
  // Paths, loopback and ICE are not among the host's lane endpoints, so the lane pass does not
  // flush them and this single-lane step does.
  for (u32 i = 0; i < rt->path_total; ++i) net_endpoint_flush(rt->paths[i].endpoint, rt->now_us);
  if (rt->loop_endpoint) net_endpoint_flush(rt->loop_endpoint, rt->now_us);
  netcode_ice_flush(rt);
}

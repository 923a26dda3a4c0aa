// ICE servers by URL, the ICE endpoint of the runtime and the signalling lines.
#include "engine/netcode/net_ice_servers.h"

#include <string.h>

#include "engine/netcode/net_runtime_internal.h"
#include "lib/net/endpoint/net_rtc.h"
#include "os/core/os_log.h"
#include "os/net/os_net_resolve.h"

// ---------------------------------------------------------------------------------------------
// URLs

static bool starts(const char* text, const char* prefix, u32 n) { return strncmp(text, prefix, n) == 0; }

// The scheme sets kind, default transport and default port, the query may then change the
// transport, and what lies between is cut into host and port. "turn:host:3479?transport=tcp" gives
// TURN over TCP, port 3479 and host_len 4. A false return can leave out half filled, so its fields
// count only on true.
bool netcode_parse_ice_url(const char* url, NetIceUrl* out) {
  *out = {};
  if (!url) return false;
  const char* p = url;
  if (starts(p, "stun:", 5)) {
    out->kind = ICE_SERVER_STUN;
    out->transport = ICE_TRANSPORT_UDP;
    out->port = 3478;
    p += 5;
  } else if (starts(p, "turns:", 6)) {
    out->kind = ICE_SERVER_TURN;
    out->transport = ICE_TRANSPORT_TLS;
    out->port = 5349;
    p += 6;
  } else if (starts(p, "turn:", 5)) {
    out->kind = ICE_SERVER_TURN;
    out->transport = ICE_TRANSPORT_UDP;
    out->port = 3478;
    p += 5;
  } else {
    return false;
  }
  const char* query = strchr(p, '?');
  // end stops before the query, which keeps the host and port searches below from running into it.
  const char* end = query ? query : p + strlen(p);
  if (query) {
    if (strcmp(query, "?transport=tcp") == 0) {
      if (out->kind == ICE_SERVER_STUN) return false;
      // A turns: URL keeps ICE_TRANSPORT_TLS here, since TLS already runs over TCP; just the UDP
      // default of turn: changes.
      if (out->transport == ICE_TRANSPORT_UDP) out->transport = ICE_TRANSPORT_TCP;
    } else if (strcmp(query, "?transport=udp") == 0) {
      if (out->transport == ICE_TRANSPORT_TLS) return false;
    } else {
      return false;
    }
  }
  const char* host = p;
  const char* host_end;
  const char* after;
  // An IPv6 literal holds colons itself, so its brackets mark where the host ends: "[::1]:3478"
  // gives host "::1" and port 3478. After the bracket comes either the end or a ':' with a port.
  if (*p == '[') {
    host = p + 1;
    host_end = (const char*)memchr(host, ']', (size_t)(end - host));
    if (!host_end) return false;
    after = host_end + 1;
    if (after != end && *after != ':') return false;
  } else {
    // Without brackets the first ':' ends the host, so a bare "::1" yields an empty host and fails
    // the length check below.
    host_end = (const char*)memchr(p, ':', (size_t)(end - p));
    if (!host_end) host_end = end;
    after = host_end;
  }
  u32 host_len = (u32)(host_end - host);
  if (host_len < 1 || host_len > NETCODE_ICE_HOST_MAX) return false;
  if (after != end) {
    const char* digits = after + 1;  // after the ':'
    u32 n = (u32)(end - digits);
    // Five digits at most keep value at or below 99999, so it can't overflow before the range
    // check. A ':' with nothing after it is refused too.
    if (n < 1 || n > 5) return false;
    u32 value = 0;
    for (u32 i = 0; i < n; ++i) {
      if (digits[i] < '0' || digits[i] > '9') return false;
      value = value * 10 + (u32)(digits[i] - '0');
    }
    if (value < 1 || value > 65535) return false;
    out->port = (u16)value;
  }
  // The host is a slice of the caller's URL without a terminator: use it with host_len, and copy
  // it if it must outlive the URL.
  out->host = host;
  out->host_len = host_len;
  return true;
}

// ---------------------------------------------------------------------------------------------
// The state

static NetcodeIceState* ice_state(NetcodeRuntime* rt) {
  // Callers read fields such as servers and open right after this, so they count on the fresh
  // block being zeroed.
  if (!rt->ice_state) rt->ice_state = (NetcodeIceState*)netcode_alloc(rt, sizeof(NetcodeIceState));
  return rt->ice_state;
}

// Null gives an empty string and longer text is cut to 256 characters. Zeroing the whole tail
// guarantees the terminator and removes the rest of a longer credential that stood here before.
static void copy_credential(char* out, const char* text) {
  u32 n = text ? (u32)strlen(text) : 0;
  if (n > NETCODE_ICE_CREDENTIAL - 1) n = NETCODE_ICE_CREDENTIAL - 1;
  if (n) memcpy(out, text, n);
  memset(out + n, 0, NETCODE_ICE_CREDENTIAL - n);
}

// Missing strings at the end of the last triple count as null. A bad URL or a full table makes the
// result false, but the loop goes on, so the other entries still take effect.
bool netcode_set_ice_servers(NetcodeRuntime* rt, const char* const* strings, u32 count) {
  NetcodeIceState* st = ice_state(rt);
  if (!st->servers)
    st->servers = (NetIceServer*)netcode_alloc(rt, sizeof(NetIceServer) * NETCODE_ICE_MAX_SERVERS);
  bool all = true;
  for (u32 i = 0; i < count; i += 3) {
    const char* url = strings[i];
    const char* user = i + 1 < count ? strings[i + 1] : nullptr;
    const char* credential = i + 2 < count ? strings[i + 2] : nullptr;
    NetIceUrl u;
    if (!netcode_parse_ice_url(url, &u)) {
      LOG_ERROR("netcode", "netcode: '%' is not a stun:, turn: or turns: URL", url ? url : "");
      all = false;
      continue;
    }
    NetIceServer* server = nullptr;
    for (u32 s = 0; s < st->server_count && !server; ++s) {
      NetIceServer* e = &st->servers[s];
      // Kind, transport, port and host together identify a server; giving the same one again
      // replaces its username and credential instead of using another slot. The lengths are
      // compared first because u.host has no terminator.
      if (e->kind == u.kind && e->transport == u.transport && e->port == u.port && strlen(e->host) == u.host_len &&
          memcmp(e->host, u.host, u.host_len) == 0)
        server = e;
    }
    if (!server) {
      // The limit applies to new servers; an entry already in the table can still be updated when
      // it is full.
      if (st->server_count == NETCODE_ICE_MAX_SERVERS) {
        LOG_ERROR("netcode", "netcode: more than % ICE servers", NETCODE_ICE_MAX_SERVERS);
        all = false;
        continue;
      }
      server = &st->servers[st->server_count++];
      *server = {};
      server->kind = u.kind;
      server->transport = u.transport;
      server->port = u.port;
      // u.host points into the caller's string, so the entry keeps its own copy, which
      // netcode_ice_free releases.
      server->host = netcode_strdup(rt, u.host, u.host_len);
      server->lookup = os_resolve_start(server->host, server->port);
      if (!server->lookup) LOG_WARN("netcode", "netcode: ICE server '%' did not resolve", server->host);
    }
    copy_credential(server->username, user);
    copy_credential(server->credential, credential);
    // Clearing given makes the next resolve pass hand the server to the agent again, now with the
    // new credentials.
    server->given = 0;
  }
  netcode_ice_resolve_servers(rt);
  return all;
}

// Works in two passes: the first polls lookups and hands resolved servers to the agent, the second
// releases the gathering holds. Releasing last means gathering doesn't resume before the servers
// resolved in this call have been added.
void netcode_ice_resolve_servers(NetcodeRuntime* rt) {
  NetcodeIceState* st = rt->ice_state;
  if (!st || !st->servers) return;
  for (u32 s = 0; s < st->server_count; ++s) {
    NetIceServer* e = &st->servers[s];
    if (e->lookup) {
      // Each server takes at most one hold, remembered in holding, so that holds and releases
      // balance: two pending lookups take two holds and later give back two.
      if (st->open && !e->holding) {
        net_ice_hold_gathering(&st->ice);
        e->holding = 1;
      }
      u32 found = 0;
      u32 state = os_resolve_poll(e->lookup, e->addresses, 2, &found);
      // A pending lookup keeps its request and its hold, and the next call polls it again.
      if (state == RESOLVE_PENDING) continue;
      if (state == RESOLVE_DONE && found) {
        e->address_count = found;
      } else {
        e->address_count = 0;
        LOG_WARN("netcode", "netcode: ICE server '%' did not resolve", e->host);
      }
      os_resolve_release(e->lookup);
      e->lookup = nullptr;
    }
    // given keeps a server from being added again on each frame. It is set before the adds, so one
    // the agent has no room for is not retried until given is cleared.
    if (st->open && !e->given && e->address_count) {
      e->given = 1;
      // A name that resolved to two addresses becomes two agent servers with the same credentials.
      for (u32 a = 0; a < e->address_count; ++a) {
        IceServerDesc d{};
        d.kind = e->kind;
        d.transport = e->transport;
        d.address = e->addresses[a];
        d.username = e->username;
        d.username_length = (u32)strlen(e->username);
        d.password = e->credential;
        d.password_length = (u32)strlen(e->credential);
        if (net_ice_add_server(&st->ice, &d, e->transport == ICE_TRANSPORT_TLS ? e->host : nullptr) < 0)
          LOG_WARN("netcode", "netcode: no room for ICE server '%'", e->host);
      }
    }
  }
  for (u32 s = 0; s < st->server_count; ++s) {
    NetIceServer* e = &st->servers[s];
    // A null lookup means the name has either resolved or failed. Both release the hold, so a name
    // that can't be resolved doesn't block gathering for good.
    if (e->holding && !e->lookup) {
      e->holding = 0;
      if (st->open) net_ice_release_gathering(&st->ice);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The endpoint

bool netcode_ice_open(NetcodeRuntime* rt, u32 peers, u16 port, const Allocator* alloc) {
  NetcodeIceState* st = ice_state(rt);
  // An endpoint that is already open is kept as it is; the peers and port of a later call are not
  // applied.
  if (st->open) return true;
  NetSocketDesc sd{};
  sd.local.family = NET_FAMILY_IPV4;
  sd.local.port = port;
  sd.max_datagram_size = NETCODE_ICE_DATAGRAM_MAX;
  if (!net_udp_socket_open_holder(&st->socket, &sd, 0, alloc, &st->socket_io)) {
    LOG_ERROR("netcode", "netcode: no UDP socket for ICE on port %", (u32)port);
    return false;
  }
  NetAddress interfaces[ICE_MAX_HOST_ADDRESSES];
  u32 found = os_net_adapters(interfaces, ICE_MAX_HOST_ADDRESSES);
  // The socket is IPv4: its candidates are the IPv4 interface addresses.
  u32 count = 0;
  // Compacts the list in place. count never exceeds i, so no entry is overwritten before it has
  // been read.
  for (u32 i = 0; i < found; ++i)
    if (interfaces[i].family == NET_FAMILY_IPV4) interfaces[count++] = interfaces[i];
  NetIceDesc desc{};
  desc.io = st->socket_io;
  desc.agent.host_addresses = interfaces;
  desc.agent.host_count = count;
  desc.agent.max_peers = peers ? peers : 1;
  // now_us can still be 0 here, in which case the clock is read directly to give the agent its
  // start time.
  if (!net_ice_create(&st->ice, &desc, (Allocator*)alloc, rt->now_us ? rt->now_us : netcode_now_us())) {
    // open is still 0 at this point, so closing the socket leaves the state ready for another
    // attempt.
    net_udp_socket_close_holder(&st->socket);
    return false;
  }
  net_ice_bind_io(&st->ice_io, &st->ice);
  // This must precede netcode_ice_resolve_servers below, which hands servers over just while open
  // is set. Servers given before the endpoint existed reach the agent through that call.
  st->open = 1;
  st->peers = desc.agent.max_peers;
  st->client_peer = NETCODE_NONE;
  for (u32 s = 0; st->servers && s < st->server_count; ++s) st->servers[s].given = 0;
  netcode_ice_resolve_servers(rt);
  LOG_INFO("netcode", "netcode: ICE on udp % (% interface addresses, % peers)", (u32)st->socket_io.local_address.port,
           count, st->peers);
  return true;
}

bool netcode_ice_ready(const NetcodeRuntime* rt) {
  const NetcodeIceState* st = rt->ice_state;
  if (!st || !st->open || !st->server_side || !st->endpoint) return false;
  // An identity_block means logins are required. server->identity stays null until activate in
  // net_identity.cpp sets it, so peers are held off until tokens can be checked.
  return !rt->identity_block || (rt->server && rt->server->identity);
}

u32 netcode_ice_accept(NetcodeRuntime* rt) {
  NetcodeIceState* st = rt->ice_state;
  if (!st || !st->open || !st->server_side || !st->endpoint) {
    LOG_ERROR("netcode", "netcode_ice_accept: no ICE endpoint (a server with ice_peers, once it is RUNNING)");
    return NETCODE_NONE;
  }
  if (rt->identity_block && !rt->server->identity) {
    LOG_ERROR("netcode", "netcode_ice_accept: logins are not checked yet (no identity keys, or the host's own player "
                         "has not joined); refused");
    return NETCODE_NONE;
  }
  // Preset so that the caller gets NETCODE_NONE when net_ice_accept assigns no slot.
  u32 peer = NETCODE_NONE;
  net_ice_accept(&st->ice, 0, rt->cl.relay_only, &peer);
  return peer;
}

// Returns one line per call, so callers repeat it until it gives 0. The returned length leaves out
// the terminator.
u32 netcode_ice_poll_signal(NetcodeRuntime* rt, u32* out_peer, char* out, u32 capacity) {
  NetcodeIceState* st = rt->ice_state;
  if (!st || !st->open) return 0;
  NetIceSignal line;
  while (net_ice_poll_signal(&st->ice, &line)) {
    // The terminator needs a byte as well: a 100 byte line takes a capacity of 101. A line that
    // doesn't fit has already left the queue, so it is dropped and the next one is tried.
    if (line.length + 1 > capacity) {
      LOG_ERROR("netcode", "netcode_ice_poll_signal: a % byte line does not fit in %", line.length, capacity);
      continue;
    }
    memcpy(out, line.line, line.length);
    out[line.length] = 0;
    if (out_peer) *out_peer = line.peer;
    return line.length;
  }
  return 0;
}

static bool is_rtc_line(const char* text, u32 length) { return length >= 4 && memcmp(text, "rtc ", 4) == 0; }

bool netcode_ice_add_signal(NetcodeRuntime* rt, u32 peer, const char* text, u32 length) {
  NetcodeIceState* st = rt->ice_state;
  if (!st || !st->open || !text) return false;
  // client_peer is set by netcode_ice_connect alone; on a server it stays NETCODE_NONE, so a
  // server must name the peer.
  if (peer == NETCODE_NONE) peer = st->client_peer;
  if (peer == NETCODE_NONE) return false;
  if (!is_rtc_line(text, length)) {
    char line[NET_ICE_LINE_MAX + 1];
    // text comes with a length and needs no terminator, while the agent is given a terminated
    // copy. An embedded zero byte would cut that copy short, so such a line is refused.
    if (length > NET_ICE_LINE_MAX || memchr(text, 0, length)) return false;
    memcpy(line, text, length);
    line[length] = 0;
    return net_ice_add_signal(&st->ice, peer, line) != 0;
  }
  NetRtcOffer offer;
  if (!net_rtc_parse_offer(text, length, &offer)) return false;
  NetAddress address = net_ice_peer_address(&st->ice, peer);
  if (address.family == 0) return false;
  // The offer is bound to the address that stands for this ICE peer, which ties the carrier
  // session to the peer whose signalling brought the line.
  offer.address = address;
  if (st->server_side && st->endpoint) {
    if (net_endpoint_rtc_offer(st->endpoint, &offer) == NET_SESSION_NONE) return false;
    char answer[NET_RTC_LINE_MIN + 64];
    const u8* fingerprint = net_endpoint_rtc_fingerprint(st->endpoint);
    if (!fingerprint) return false;
    // The answer takes the role matching the offer's and travels back through the peer's signal
    // queue, so netcode_ice_poll_signal delivers it like an ICE line.
    u32 n = net_rtc_make_offer(net_rtc_answer_role(offer.role), NETCODE_RTC_SCTP_PORT, NETCODE_RTC_MAX_MESSAGE,
                               fingerprint, answer, sizeof answer);
    if (!n) return false;
    net_ice_queue_signal(&st->ice, peer, answer);
    return true;
  }
  if (!st->server_side && rt->cl.rtc && rt->client_endpoint)
    return net_endpoint_rtc_answer(rt->client_endpoint, &offer) != 0;
  return false;
}

bool netcode_ice_peer_info(const NetcodeRuntime* rt, u32 peer, IcePeerInfo* out) {
  *out = {};
  const NetcodeIceState* st = rt->ice_state;
  if (!st || !st->open) return false;
  if (peer == NETCODE_NONE) peer = st->client_peer;
  if (peer == NETCODE_NONE) return false;
  return ice_agent_peer_info(st->ice.agent, peer, out) != 0;
}

bool netcode_ice_joined(const NetcodeRuntime* rt) {
  const NetcodeIceState* st = rt->ice_state;
  return st && st->open && !st->server_side && st->client_peer != NETCODE_NONE;
}

// ---------------------------------------------------------------------------------------------
// Runtime hooks

void netcode_ice_frame(NetcodeRuntime* rt) {
  NetcodeIceState* st = rt->ice_state;
  if (!st) return;
  // Resolving comes before the tick, so the agent already has newly resolved servers when its
  // timers run.
  netcode_ice_resolve_servers(rt);
  if (st->open) net_ice_tick(&st->ice, rt->now_us);
}

bool netcode_ice_listen(NetcodeRuntime* rt, const NetEndpointConfig* config) {
  // No ICE peers configured counts as success: the server simply runs without this endpoint.
  if (!rt->sv.ice_peers) return true;
  if (!netcode_ice_open(rt, rt->sv.ice_peers, rt->sv.ice_port, rt->alloc)) return false;
  NetcodeIceState* st = rt->ice_state;
  st->server_side = 1;
  st->endpoint = (NetEndpoint*)netcode_alloc(rt, sizeof(NetEndpoint));
  // The config is copied because this endpoint needs its own index, which equals its position in
  // rt->endpoints.
  NetEndpointConfig c = *config;
  c.endpoint_index = (u8)rt->endpoint_count;
  st->endpoint_index = rt->endpoint_count;
  net_endpoint_listen(st->endpoint, &c, rt->alloc, &st->ice_io, nullptr, rt->now_us, netcode_unix_s());
  rt->endpoints[rt->endpoint_count++] = st->endpoint;
  return true;
}

bool netcode_ice_connect(NetcodeRuntime* rt, const NetEndpointConfig* config, const u8* token, u32 token_len) {
  if (!netcode_ice_open(rt, 1, 0, rt->alloc)) {
    netcode_fail(rt, "no ICE socket");
    return false;
  }
  NetcodeIceState* st = rt->ice_state;
  u32 peer = NETCODE_NONE;
  NetAddress to = net_ice_accept(&st->ice, 1, rt->cl.relay_only, &peer);
  // peer was preset to NETCODE_NONE, so this catches an accept that gave no slot.
  if (peer == NETCODE_NONE) {
    netcode_fail(rt, "no ICE socket");
    return false;
  }
  st->client_peer = peer;
  rt->client_endpoint = (NetEndpoint*)netcode_alloc(rt, sizeof(NetEndpoint));
  if (rt->cl.rtc) {
    net_endpoint_connect_rtc(rt->client_endpoint, config, rt->alloc, &st->ice_io, nullptr, token, token_len, rt->now_us,
                             netcode_unix_s());
    // The offer goes to the host with the ICE lines; its answer comes back through add_signal.
    const u8* fingerprint = net_endpoint_rtc_fingerprint(rt->client_endpoint);
    char line[NET_RTC_LINE_MIN + 64];
    if (fingerprint &&
        net_rtc_make_offer(0, NETCODE_RTC_SCTP_PORT, NETCODE_RTC_MAX_MESSAGE, fingerprint, line, sizeof line))
      net_ice_queue_signal(&st->ice, peer, line);
  } else {
    // QUIC connects straight to the peer's address, whereas the branch above starts without one
    // and waits for the host's answer line.
    net_endpoint_connect_quic(rt->client_endpoint, config, rt->alloc, &st->ice_io, nullptr, &to, token, token_len,
                              rt->now_us, netcode_unix_s());
  }
  rt->client_started = 1;
  return true;
}

void netcode_ice_update(NetcodeRuntime* rt) {
  NetcodeIceState* st = rt->ice_state;
  // endpoint is set on the listening side only; a joiner's connection lives in rt->client_endpoint
  // and is not updated here.
  if (st && st->endpoint) net_endpoint_update(st->endpoint, rt->now_us);
}

void netcode_ice_flush(NetcodeRuntime* rt) {
  NetcodeIceState* st = rt->ice_state;
  if (st && st->endpoint) net_endpoint_flush(st->endpoint, rt->now_us);
}

void netcode_ice_free(NetcodeRuntime* rt) {
  NetcodeIceState* st = rt->ice_state;
  if (!st) return;
  // Teardown runs from user to provider: the endpoint sends through ice_io, which rests on the ICE
  // peers, which in turn use the socket.
  if (st->endpoint) {
    net_endpoint_free(st->endpoint);
    netcode_free(rt, st->endpoint);
  }
  if (st->open) {
    net_ice_free_peers(&st->ice);
    net_udp_socket_close_holder(&st->socket);
  }
  for (u32 s = 0; st->servers && s < st->server_count; ++s) {
    NetIceServer* e = &st->servers[s];
    if (e->lookup) os_resolve_release(e->lookup);
    netcode_free(rt, e->host);
    // The credential is wiped before its memory goes back to the allocator.
    memset(e->credential, 0, sizeof e->credential);
  }
  netcode_free(rt, st->servers);
  netcode_free(rt, st);
  rt->ice_state = nullptr;
}

// The runtime's ICE ways in: the STUN and TURN servers given as URLs (parsed, resolved by name and
// handed to the ICE agent), the ICE endpoint on its own UDP socket with its peer slots (a server
// has `ice_peers` of them behind one listening network endpoint, a joiner has one), and the
// signalling lines the program carries between the two sides by its own means. An "rtc" line
// among them sets up the WebRTC-style carrier instead of being an ICE line.
#pragma once

#include "engine/netcode/net_runtime.h"
#include "lib/net/ice/net_ice.h"

struct ResolveRequest;

static constexpr u32 NETCODE_ICE_MAX_SERVERS = 4;
static constexpr u32 NETCODE_ICE_CREDENTIAL = 257;  // at most 256 characters and a NUL
static constexpr u32 NETCODE_ICE_DATAGRAM_MAX = 2048;
static constexpr u32 NETCODE_ICE_HOST_MAX = 253;
static constexpr u32 NETCODE_RTC_SCTP_PORT = 5000;
static constexpr u32 NETCODE_RTC_MAX_MESSAGE = 262144;

// One URL of netcode_set_ice_servers, parsed.
struct NetIceUrl {
  u32 kind;       // ICE_SERVER_STUN or ICE_SERVER_TURN
  u32 transport;  // ICE_TRANSPORT_UDP, _TCP or _TLS
  u16 port;
  const char* host;  // into the URL text (brackets of an IPv6 literal removed)
  u32 host_len;
};

struct NetIceServer {
  u32 kind;
  u32 transport;
  u16 port;
  char* host;
  char username[NETCODE_ICE_CREDENTIAL];
  char credential[NETCODE_ICE_CREDENTIAL];
  ResolveRequest* lookup;
  NetAddress addresses[2];
  u32 address_count;
  u32 holding;
  u32 given;
};

// The runtime's ICE state (one allocation, made on first use).
struct NetcodeIceState {
  NetIceServer* servers;  // NETCODE_ICE_MAX_SERVERS, allocated on first use
  u32 server_count;
  u32 open;               // the ICE endpoint exists
  u32 server_side;        // the endpoint serves the server's peers
  NetUdpSocketHolder socket;
  NetDatagramIo socket_io;
  NetIce ice;
  NetDatagramIo ice_io;   // what the network endpoints use
  NetEndpoint* endpoint;  // server: the listening endpoint over the ICE peers
  u32 endpoint_index;
  u32 client_peer;        // joiner: its one peer (the host)
  u32 peers;
};

// Parses one stun:, turn: or turns: URL; false when it is not one.
bool netcode_parse_ice_url(const char* url, NetIceUrl* out);
// Strings in triples (URL, username, credential; null counts as empty); true when every URL was taken.
bool netcode_set_ice_servers(NetcodeRuntime* runtime, const char* const* strings, u32 count);
// Polls pending name lookups and hands resolved servers to the ICE endpoint (every frame).
void netcode_ice_resolve_servers(NetcodeRuntime* runtime);
// The ICE endpoint on its own UDP socket (port 0: any) with `peers` slots; true when it exists.
bool netcode_ice_open(NetcodeRuntime* runtime, u32 peers, u16 port, const Allocator* alloc);
// Server: its ICE endpoint is up and logins are checked (when it requires them): accept may take peers.
bool netcode_ice_ready(const NetcodeRuntime* runtime);
// Server: the next free ICE peer slot, or NETCODE_NONE.
u32 netcode_ice_accept(NetcodeRuntime* runtime);
// The next outgoing signalling line (zero-terminated in out) and its peer; 0 when none waits.
u32 netcode_ice_poll_signal(NetcodeRuntime* runtime, u32* out_peer, char* out, u32 capacity);
// A remote line for a peer (NETCODE_NONE: a joiner's own peer); true when it was taken.
bool netcode_ice_add_signal(NetcodeRuntime* runtime, u32 peer, const char* text, u32 length);
// The peer's selected path and round-trip time; false without an ICE endpoint or peer, or before
// the agent has selected a path.
bool netcode_ice_peer_info(const NetcodeRuntime* runtime, u32 peer, IcePeerInfo* out);
// Joiner: its connection runs over the ICE endpoint (to its one peer).
bool netcode_ice_joined(const NetcodeRuntime* runtime);

// Runtime hooks: the frame step (resolving and the agent's timers), the server's listening
// endpoint over the ICE peers, the joiner's connection to its peer, and teardown.
void netcode_ice_frame(NetcodeRuntime* runtime);
bool netcode_ice_listen(NetcodeRuntime* runtime, const NetEndpointConfig* config);
bool netcode_ice_connect(NetcodeRuntime* runtime, const NetEndpointConfig* config, const u8* token, u32 token_len);
void netcode_ice_update(NetcodeRuntime* runtime);
void netcode_ice_flush(NetcodeRuntime* runtime);
void netcode_ice_free(NetcodeRuntime* runtime);

// The ICE agent (RFC 8445, full, one component, UDP): a sans-I/O agent serving several peers over
// one local UDP port. It owns the local candidates, the STUN servers and their transactions, the
// peers with their credentials, remote candidates, pairs and selected paths, and an address map
// from a datagram's sender to its peer. The owner hands it received bytes with its monotonic time
// (u64 microseconds), ticks it, and takes datagrams to send from the output ring and reports from
// the event ring. Checks, nomination and consent freshness (RFC 7675) run per peer on the tick.
//
// No locks, no threads: every call comes from one thread at a time.
#pragma once

#include "lib/base/base_types.h"
#include "lib/net/ice/ice_candidate.h"
#include "os/net/os_net_address.h"

struct Allocator;
struct IceAgent;

// ---------------------------------------------------------------------------------------------
// Constants

static constexpr u32 ICE_MAX_SERVERS = 8;
static constexpr u32 ICE_MAX_ALLOCATIONS = 4;
static constexpr u32 ICE_MAX_HOST_ADDRESSES = 8;
static constexpr u32 ICE_MAX_LOCAL_CANDIDATES = 16;
static constexpr u32 ICE_MAX_REMOTE_CANDIDATES = 24;
static constexpr u32 ICE_MAX_PAIRS = 64;
static constexpr u32 ICE_OUTPUT_RING = 128;
static constexpr u32 ICE_EVENT_RING = 256;
static constexpr u32 ICE_CREDENTIAL_PART = 257;
static constexpr u32 ICE_NO_PEER = 0xFFFFFFFFu;

// Server kinds and transports.
static constexpr u32 ICE_SERVER_STUN = 0;
static constexpr u32 ICE_SERVER_TURN = 1;
static constexpr u32 ICE_TRANSPORT_UDP = 0;
static constexpr u32 ICE_TRANSPORT_TCP = 1;
static constexpr u32 ICE_TRANSPORT_TLS = 2;

// Event kinds.
static constexpr u32 ICE_EVENT_CANDIDATE = 1;       // a local candidate was added or replaced
static constexpr u32 ICE_EVENT_GATHERING_DONE = 2;
static constexpr u32 ICE_EVENT_PEER_STATE = 3;      // state: 1 checking, 2 connected, 3 failed
static constexpr u32 ICE_EVENT_PATH = 4;            // the selected path changed (all zero: lost)

// Peer states.
static constexpr u8 ICE_PEER_NEW = 0;
static constexpr u8 ICE_PEER_CHECKING = 1;
static constexpr u8 ICE_PEER_CONNECTED = 2;
static constexpr u8 ICE_PEER_FAILED = 3;
static constexpr u8 ICE_PEER_CLOSED = 4;

// Pair states.
static constexpr u8 ICE_PAIR_FROZEN = 0;
static constexpr u8 ICE_PAIR_WAITING = 1;
static constexpr u8 ICE_PAIR_IN_PROGRESS = 2;
static constexpr u8 ICE_PAIR_SUCCEEDED = 3;
static constexpr u8 ICE_PAIR_FAILED = 4;

// Path kinds (ice_path_kind_name).
static constexpr u32 ICE_PATH_NONE = 0;
static constexpr u32 ICE_PATH_DIRECT = 1;
static constexpr u32 ICE_PATH_TURN_UDP = 2;
static constexpr u32 ICE_PATH_TURN_TCP = 3;
static constexpr u32 ICE_PATH_TURN_TLS = 4;
static constexpr u32 ICE_PATH_PEER_RELAY = 5;

// Results of ice_agent_input.
static constexpr i32 ICE_INPUT_CONSUMED = 0;
static constexpr i32 ICE_INPUT_DATA = 1;
static constexpr i32 ICE_INPUT_NOT_ICE = 2;

// ---------------------------------------------------------------------------------------------
// Records

struct IceServerDesc {
  u32 kind;        // ICE_SERVER_*
  u32 transport;   // ICE_TRANSPORT_*
  NetAddress address;
  const char* username;  // at most 256 bytes are kept
  u32 username_length;
  const char* password;
  u32 password_length;
};

// Zero fields take the defaults shown.
struct IceAgentConfig {
  const NetAddress* host_addresses;  // the machine's interface addresses, in preference order
  u32 host_count;
  u16 port;                          // the local UDP port
  const IceServerDesc* servers;
  u32 server_count;
  u32 max_peers;                     // 1
  u32 check_interval_us;             // 25000: pacing of one peer's ordinary checks (Ta)
  u32 consent_interval_us;           // 5000000: mean interval of consent checks
  u32 consent_timeout_us;            // 30000000: a selected pair's life without a good check
  u32 check_timeout_us;              // 8000000: a check's retries, a peer's idle limit
  u32 nominate_delay_us;             // 300000: wait for better pairs before nominating
  u32 turn_lifetime_s;               // 600
  const u8* rng_seed;                // 32 bytes for a reproducible run, or null
};

struct IceEvent {
  u32 kind;            // ICE_EVENT_*
  u32 peer;            // handle, ICE_NO_PEER for agent-wide events
  u32 state;
  IceCandidate local;
  IceCandidate remote;
  u32 rtt_us;
};

// A datagram to send; data stays valid until its ring entry is written again.
struct IceOutput {
  u32 via_stream;      // 0 the UDP socket, 1 the TURN server's stream
  u32 server;
  NetAddress address;  // destination over UDP
  const u8* data;
  u32 length;
};

struct IceInput {
  u32 from_stream;     // 0 the UDP socket, 1 a TURN server's stream
  u32 server;
  NetAddress address;  // the sender over UDP
  const u8* data;
  u32 length;
};

// Application data found by ice_agent_input; data points into the input.
struct IceDelivery {
  u32 peer;
  const u8* data;
  u32 length;
};

struct IcePeerInfo {
  u32 path;            // ICE_PATH_*
  u32 local_type;
  u32 remote_type;
  u32 remote_family;
  u32 rtt_us;
};

// How to send application data to a peer.
struct IceSendPath {
  u32 kind;            // 0 none, 1 direct, 2 ChannelData, 3 Send indication
  u32 via_stream;
  u32 server;
  NetAddress address;       // the peer (direct) or the TURN server
  NetAddress peer_address;  // the peer as the TURN server sees it
  u16 channel;
};

// A server as the agent keeps it.
struct IceServer {
  u32 kind;
  u32 transport;
  NetAddress address;
  char username[ICE_CREDENTIAL_PART];
  u32 username_length;
  char password[ICE_CREDENTIAL_PART];
  u32 password_length;
};

// ---------------------------------------------------------------------------------------------
// Creation and servers

IceAgent* ice_agent_create(const IceAgentConfig* config, Allocator* allocator, u64 now);
void ice_agent_destroy(IceAgent* agent);
// The server's index, the existing index for a known server (credentials replaced), or -1.
i32 ice_agent_add_server(IceAgent* agent, const IceServerDesc* desc);
const IceServer* ice_agent_server(const IceAgent* agent, u32 index);
int ice_agent_server_is_stream(const IceAgent* agent, u32 index);
void ice_agent_hold_gathering(IceAgent* agent);
void ice_agent_release_gathering(IceAgent* agent);
int ice_agent_gathering_done(const IceAgent* agent);

// ---------------------------------------------------------------------------------------------
// Peers (an invalid handle is refused everywhere)

// A handle ((generation << 16) | slot), or -1 when every slot is taken.
i32 ice_agent_add_peer(IceAgent* agent, u32 controlling, u32 relay_only);
void ice_agent_remove_peer(IceAgent* agent, u32 handle);
// Copies the peer's local credentials (empty strings for an invalid handle).
void ice_agent_local_credentials(const IceAgent* agent, u32 handle, char ufrag[ICE_CREDENTIAL_PART],
                                 char password[ICE_CREDENTIAL_PART]);
// Every local candidate in order, or only relayed ones for a relay-only peer; the count copied.
u32 ice_agent_local_candidates(const IceAgent* agent, u32 handle, IceCandidate* out, u32 capacity);
int ice_agent_candidate_allowed(const IceAgent* agent, u32 handle, const IceCandidate* candidate);
// 1 when different credentials replaced earlier ones (an ICE restart), else 0.
int ice_agent_set_remote_credentials(IceAgent* agent, u32 handle, const char* ufrag, const char* password);
// 1 when added or already known, 0 when refused.
int ice_agent_add_remote_candidate(IceAgent* agent, u32 handle, const IceCandidate* candidate);
void ice_agent_remote_end_of_candidates(IceAgent* agent, u32 handle);
void ice_agent_remote_mdns_candidate(IceAgent* agent, u32 handle);
// 1 and the selected path's facts, or 0 (output zeroed) without a selected pair.
int ice_agent_peer_info(const IceAgent* agent, u32 handle, IcePeerInfo* out);
// 1 and how to send to the peer, or 0 (output zeroed).
int ice_agent_send_path(const IceAgent* agent, u32 handle, IceSendPath* out);
// The peer's state (ICE_PEER_*), ICE_PEER_CLOSED for an invalid handle.
u32 ice_agent_peer_state(const IceAgent* agent, u32 handle);
// The peer's controlling flag (0 for an invalid handle).
u32 ice_agent_peer_controlling(const IceAgent* agent, u32 handle);

// ---------------------------------------------------------------------------------------------
// Running

// ICE_INPUT_CONSUMED, ICE_INPUT_DATA (delivery set) or ICE_INPUT_NOT_ICE.
i32 ice_agent_input(IceAgent* agent, const IceInput* input, u64 now, IceDelivery* delivery);
void ice_agent_tick(IceAgent* agent, u64 now);
int ice_agent_poll_event(IceAgent* agent, IceEvent* out);
int ice_agent_poll_output(IceAgent* agent, IceOutput* out);
// Grows whenever something that affects send paths changes.
u32 ice_agent_changes(const IceAgent* agent);
const char* ice_path_kind_name(u32 kind);
// A TURN server's TCP or TLS stream opened (ready 1) or was lost (ready 0).
void ice_agent_set_stream_ready(IceAgent* agent, u32 server, u32 ready, u64 now);
// Application data wrapped for a relayed send path (kind 2 ChannelData, padded to 4 on a stream;
// kind 3 a Send indication); the bytes written, 0 for another kind or when it does not fit.
u32 turn_wrap(IceAgent* agent, const IceSendPath* path, const void* payload, u32 length, u8* out, u32 capacity);

// Join tickets: making them on a listening server, their hexadecimal text and file forms, parsing,
// and joining with one (the client, its connect settings, the way in and a pending name lookup).
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/netcode/net_ice_servers.h"
#include "engine/netcode/net_runtime_internal.h"
#include "lib/base/base_format.h"
#include "lib/net/cert/net_cert.h"
#include "os/core/os_log.h"
#include "os/net/os_net_resolve.h"

// Makes, encodes, parses and uses join tickets. netcode_make_ticket and netcode_ticket_parse must
// agree on one layout: 26 fixed bytes, the host text, a digest count and 32-byte digests, a token
// length and token, and a 32-byte key. netcode_join parses a ticket, creates the client, copies
// what must outlive the ticket into the runtime, and goes by loopback, ICE or an address. For a
// host name, the token, key and configuration are parked until netcode_poll_lookup has an address.
static const u8 kMagic[4] = {'Q', 'X', 'N', 'C'};

// Ticket numbers are little-endian and handled byte by byte, so neither the machine's byte order
// nor alignment matters: 0x1234 is stored as 34 12.
static void put16(u8* p, u32 v) {
  p[0] = (u8)v;
  p[1] = (u8)(v >> 8);
}
static void put32(u8* p, u32 v) {
  for (u32 i = 0; i < 4; ++i) p[i] = (u8)(v >> (8 * i));
}
static void put64(u8* p, u64 v) {
  for (u32 i = 0; i < 8; ++i) p[i] = (u8)(v >> (8 * i));
}
static u32 get16(const u8* p) { return (u32)p[0] | (u32)p[1] << 8; }
static u32 get32(const u8* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
static u64 get64(const u8* p) {
  u64 v = 0;
  for (u32 i = 0; i < 8; ++i) v |= (u64)p[i] << (8 * i);
  return v;
}

// ---------------------------------------------------------------------------------------------
// Hexadecimal text

u32 netcode_hex_encode(const u8* bytes, u32 count, char* out, u32 capacity) {
  // Two digits per byte plus the terminating zero must fit, so three bytes need a capacity of 7
  // and return 6. The 64-bit sum keeps a huge count from wrapping.
  if ((u64)capacity < 2ull * count + 1) return 0;
  static const char digits[] = "0123456789abcdef";
  for (u32 i = 0; i < count; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  out[2 * count] = 0;
  return 2 * count;
}

static i32 hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns the byte count, or 0 for an odd length, too many bytes or a character that is no hex
// digit. Bytes before a bad digit are already written, so out means nothing after a 0.
u32 netcode_hex_decode(const char* text, u8* out, u32 capacity) {
  u64 n = strlen(text);
  if (n % 2 || n / 2 > capacity) return 0;
  for (u64 i = 0; i < n / 2; ++i) {
    i32 hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return 0;
    out[i] = (u8)(hi << 4 | lo);
  }
  return (u32)(n / 2);
}

// "@<path>": the file is read once and must not be readable by group or others (a ticket is a
// secret); its text is hexadecimal with optional surrounding white space. Anything else is hex.
u32 netcode_ticket_from_text(const char* text, u8* out, u32 capacity) {
  if (text[0] != '@') {
    if (strlen(text) < 2) return 0;
    return netcode_hex_decode(text, out, capacity);
  }
  int fd = open(text + 1, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LOG_ERROR("netcode", "netcode: --join: the ticket file % cannot be read", text + 1);
    return 0;
  }
  struct stat st;
  // The checks use the open descriptor, so they concern the very file read next, even if the path
  // is replaced meanwhile. The mask 077 covers the group and other permission bits: mode 600
  // passes, 640 does not.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    close(fd);
    LOG_ERROR("netcode", "netcode: --join: the ticket file % may be read by others (chmod 600 it)", text + 1);
    return 0;
  }
  char buf[2 * NETCODE_TICKET_MAX + 64];
  // One byte is held back for the zero written at buf[end], which can be as far along as n.
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  u32 begin = 0, end = (u32)n;
  while (begin < end && (buf[begin] == ' ' || buf[begin] == '\n' || buf[begin] == '\r' || buf[begin] == '\t')) begin++;
  while (end > begin && (buf[end - 1] == ' ' || buf[end - 1] == '\n' || buf[end - 1] == '\r' || buf[end - 1] == '\t'))
    end--;
  buf[end] = 0;
  u32 k = end - begin >= 2 ? netcode_hex_decode(buf + begin, out, capacity) : 0;
  memset(buf, 0, sizeof buf);
  return k;
}

// ---------------------------------------------------------------------------------------------
// Format

bool netcode_ticket_parse(const u8* b, u32 length, NetJoinTicket* t) {
  // The pointers stored in t lead into b, so b must stay alive and unchanged while t is used. The
  // host text has no terminating zero, and after a false return t may be partly filled.
  memset(t, 0, sizeof *t);
  if (length < 28 || memcmp(b, kMagic, 4) != 0 || b[4] != NETCODE_TICKET_VERSION) return false;
  t->flags = b[5];
  t->udp_port = (u16)get16(b + 6);
  t->tcp_port = (u16)get16(b + 8);
  t->tick_rate = get16(b + 10);
  t->interval = b[12];
  t->max_ghosts = get32(b + 13);
  t->protocol_id = get64(b + 17);
  u32 n = b[25];
  // Each variable part is checked against length before the count behind it is read. With a 9-byte
  // host and one digest, the digest count is at 35, the digests at 36, the token length at 68 and
  // the token at 70.
  if (length < 27 + n) return false;
  t->host = (const char*)(b + 26);
  t->host_len = n;
  u32 d = b[26 + n];
  if (d > NETCODE_TICKET_MAX_DIGESTS || length < 29 + n + 32 * d) return false;
  t->digest_count = d;
  t->digests = b + 27 + n;
  u32 tl = get16(b + 27 + n + 32 * d);
  if (tl > NET_CONNECT_TOKEN_SIZE) return false;
  // The 61 is made of 26 fixed bytes, 1 for the digest count, 2 for the token length and 32 for
  // the key. The match is exact, so surplus bytes at the end also make a ticket malformed.
  if ((u64)length != 61ull + n + 32ull * d + tl) return false;
  t->token_len = tl;
  t->token = b + 29 + n + 32 * d;
  t->session_key = t->token + tl;
  // Port 0 gives an ordinary joiner nothing to connect to, so it is accepted only with the RTC
  // flag.
  if (t->udp_port == 0 && !(t->flags & NETCODE_TICKET_RTC)) return false;
  if (t->tick_rate == 0 || t->interval < 1 || t->interval > NETCODE_MAX_INTERVAL || t->max_ghosts == 0 || n == 0)
    return false;
  return true;
}

u32 netcode_ticket_digest_hex(const u8* bytes, u32 length, char* out, u32 capacity) {
  NetJoinTicket t;
  // The 64 digits of one digest and the terminating zero take 65 bytes; further digests are not
  // written.
  if (capacity <= 64 || !netcode_ticket_parse(bytes, length, &t) || t.digest_count == 0) return 0;
  return netcode_hex_encode(t.digests, 32, out, capacity);
}

u32 netcode_ticket_fallback_url(const NetJoinTicket* t, char* out, u32 capacity) {
  if (capacity) out[0] = 0;
  if (t->tcp_port == 0 || capacity == 0) return 0;
  const char* scheme = (t->flags & NETCODE_TICKET_WSS) ? "wss://" : "ws://";
  char host[260];
  memcpy(host, t->host, t->host_len);
  host[t->host_len] = 0;
  // An IPv6 address in a URL stands in brackets.
  bool v6 = memchr(t->host, ':', t->host_len) != nullptr;
  FmtArgList<const char*, const char*, const char*, const char*, u32> a(scheme, v6 ? "[" : "", host, v6 ? "]" : "",
                                                                       (u32)t->tcp_port);
  FmtArgs args = a.args();
  u32 truncated = 0;
  u64 n = format_text_ex(out, capacity, "%%%%:%/qx", &args, &truncated);
  // A URL cut short could name a different port, so an empty result replaces it.
  if (truncated) {
    out[0] = 0;
    return 0;
  }
  return (u32)n;
}

u32 netcode_make_ticket(NetcodeRuntime* rt, const NetcodeTicketDesc* desc, u8* out, u32 capacity) {
  if (!rt->server || !rt->listening) return 0;
  // A local-only server opens no socket, so a ticket for anyone but its own player would lead
  // nowhere.
  if (rt->sv.local_only && desc->client_id != NETCODE_HOST_PLAYER) return 0;
  const char* host = desc->host ? desc->host : "127.0.0.1";
  u32 n = (u32)strlen(host);
  if (n == 0 || n >= 256) return 0;
  u8 digests[NETCODE_TICKET_MAX_DIGESTS][32];
  u32 d = net_cert_fingerprint(rt->certs, digests, NETCODE_TICKET_MAX_DIGESTS);
  // Clamped to the rows of digests, because d sets the length of the copy below.
  if (d > NETCODE_TICKET_MAX_DIGESTS) d = NETCODE_TICKET_MAX_DIGESTS;
  if (desc->user_data_len > 64) return 0;
  u8 token[NET_CONNECT_TOKEN_SIZE];
  u8 key[32];
  u32 lifetime = desc->lifetime_s ? desc->lifetime_s : NETCODE_TICKET_DEFAULT_LIFETIME_S;
  // The key filled in here travels in the ticket as its session key, which connect_address hands
  // over when the UDP carrier is used.
  u32 t = net_connect_token_write(rt->token_key, rt->protocol_id, desc->client_id, desc->user_data,
                                  desc->user_data_len, netcode_unix_s() + lifetime, &rt->rng, token, key);
  // The same sum that netcode_ticket_parse demands. It is compared with capacity before the first
  // write, so a buffer that is too short stays untouched.
  u32 total = 61 + n + 32 * d + t;
  if (t == 0 || total > capacity) {
    memset(key, 0, sizeof key);
    return 0;
  }
  u32 flags = 0;
  if (rt->tcp && rt->sv.cert_mode != 1) flags |= NETCODE_TICKET_WSS;
  if (rt->sv.cert_mode == 1) flags |= NETCODE_TICKET_PINNED;
  memcpy(out, kMagic, 4);
  out[4] = NETCODE_TICKET_VERSION;
  out[5] = (u8)flags;
  // Comes from the bound socket and not from the settings, because open_sockets may have moved to
  // a free port.
  put16(out + 6, rt->host ? rt->host->local.port : NETCODE_LOOPBACK_SERVER_PORT);
  put16(out + 8, rt->tcp ? rt->tcp_port : 0);
  put16(out + 10, rt->tick_rate);
  out[12] = (u8)(rt->sv.net_interval ? rt->sv.net_interval : 1);
  put32(out + 13, rt->max_ghosts);
  put64(out + 17, rt->protocol_id);
  out[25] = (u8)n;
  memcpy(out + 26, host, n);
  out[26 + n] = (u8)d;
  memcpy(out + 27 + n, digests, 32ull * d);
  put16(out + 27 + n + 32 * d, t);
  memcpy(out + 29 + n + 32 * d, token, t);
  memcpy(out + 29 + n + 32 * d + t, key, 32);
  memset(key, 0, sizeof key);
  return total;
}

// ---------------------------------------------------------------------------------------------
// Joining

static bool client_config(NetcodeRuntime* rt, const NetJoinTicket* t, NetEndpointConfig* c) {
  // Pins, host text and fall-back URL are read from the runtime, not from t, so netcode_join has
  // to store them first. The configuration holds the runtime's string pointers, so those strings
  // must outlive its use.
  net_quic_config_defaults(c);
  c->protocol_id = t->protocol_id;
  c->max_message_size = rt->cl.endpoint_size ? rt->cl.endpoint_size : NETCODE_DEFAULT_ENDPOINT_SIZE;
  c->congestion_interval = rt->tick_us;
  u32 pins = rt->pinned_count < 4 ? rt->pinned_count : 4;
  for (u32 i = 0; i < pins; ++i) memcpy(c->quic.tls.pinned_digests[i], rt->pinned[i], 32);
  c->quic.tls.pinned_count = pins;
  c->quic.tls.server_name = rt->host_text;
  c->fallback_url = rt->fallback_url;
  if (rt->cl.fallback_delay_ms) c->fallback_delay_ms = rt->cl.fallback_delay_ms;
  c->udp_allow_plaintext = 0;
  return true;
}

// Creates the simulator once, if it was asked for or settings are already present. With
// network_sim set it exists even when all settings are zero, so that netcode_set_sim can change
// them later.
static void make_simulator(NetcodeRuntime* rt) {
  if (rt->sim_active || (!rt->cl.network_sim && net_sim_is_zero(&rt->sim))) return;
  rt->sim_state = (NetSimulator*)netcode_alloc(rt, sizeof(NetSimulator));
  net_sim_init(rt->sim_state, &rt->sim, rt->now_us, rt->alloc);
  rt->sim_active = 1;
}

// Opens the client's UDP socket for the address and connects over QUIC or the qx/1 UDP carrier.
static void connect_address(NetcodeRuntime* rt, const NetAddress* to, const NetEndpointConfig* config,
                            const u8* token, u32 token_len, const u8* key) {
  rt->client_socket = (NetUdpSocketHolder*)netcode_alloc(rt, sizeof(NetUdpSocketHolder));
  NetSocketDesc sd{};
  sd.local.family = to->family;
  // Coalesced receives: a server sends a connection's datagrams of one flush as one segmented
  // train, which the kernel then hands over whole (the endpoint splits it by its segment size)
  // instead of cutting it into one buffer per datagram on the way in.
  sd.flags = OS_NET_SOCK_GRO;
  if (!net_udp_socket_open_holder(rt->client_socket, &sd, NET_UDP_SOCKET_REOPEN, rt->alloc, &rt->client_io)) {
    netcode_fail(rt, "no UDP socket");
    return;
  }
  rt->client_socket_open = 1;
  make_simulator(rt);
  rt->client_endpoint = (NetEndpoint*)netcode_alloc(rt, sizeof(NetEndpoint));
  NetSimulator* sim = rt->sim_active ? rt->sim_state : nullptr;
  if (rt->cl.udp_carrier)
    net_endpoint_connect_udp(rt->client_endpoint, config, rt->alloc, &rt->client_io, sim, to, token, token_len, key,
                             rt->now_us, netcode_unix_s());
  else
    net_endpoint_connect_quic(rt->client_endpoint, config, rt->alloc, &rt->client_io, sim, to, token, token_len,
                              rt->now_us, netcode_unix_s());
  // Set only at the end: after a failed socket open this point is not reached, and the callers
  // then do not start the sender.
  rt->client_started = 1;
}

// Returns an index into found: IPv6 then IPv4 gives 1, IPv4 then IPv6 gives 0, and a single
// address gives 0. A count of 0 also gives 0, so the caller must rule out an empty result first.
u32 netcode_pick_address(const NetAddress* found, u32 count) {
  // The second address when there are two and it is IPv4 (IPv4 reaches more servers).
  return count == 2 && found[1].family == NET_FAMILY_IPV4 ? 1u : 0u;
}

// Drops the lookup and what was parked for it, after success as well as failure. The token is
// zeroed while its length is still known and its block still held.
void netcode_cancel_lookup(NetcodeRuntime* rt) {
  if (rt->lookup) os_resolve_release(rt->lookup);
  rt->lookup = nullptr;
  if (rt->pending_token) {
    memset(rt->pending_token, 0, rt->pending_token_len);
    netcode_free(rt, rt->pending_token);
  }
  rt->pending_token = nullptr;
  netcode_free(rt, rt->pending_config);
  rt->pending_config = nullptr;
  memset(rt->pending_key, 0, sizeof rt->pending_key);
}

// Can be called every frame: it returns at once when there is no lookup or no answer yet. The
// cancel comes last because connect_address still reads the parked token, key and configuration.
void netcode_poll_lookup(NetcodeRuntime* rt) {
  if (!rt->lookup) return;
  NetAddress found[2];
  u32 count = 0;
  u32 st = os_resolve_poll(rt->lookup, found, 2, &count);
  if (st == RESOLVE_PENDING) return;
  if (st == RESOLVE_DONE && count > 0) {
    const NetAddress* to = &found[netcode_pick_address(found, count)];
    connect_address(rt, to, rt->pending_config, rt->pending_token, rt->pending_token_len, rt->pending_key);
    if (rt->client_started) netcode_start_sender(rt);
  } else {
    char text[320];
    FmtArgList<const char*> a(rt->host_text ? rt->host_text : "");
    FmtArgs args = a.args();
    format_text(text, sizeof text, "the ticket's host % has no address", &args);
    netcode_fail(rt, text);
  }
  netcode_cancel_lookup(rt);
}

// The client of a parsed ticket, with the program's client settings.
static NetcodeClient* create_client(NetcodeRuntime* rt, const NetJoinTicket* t) {
  // Ghost limit, tick rate and interval come from the ticket, since they are the values of the
  // server that wrote it; the rest are the program's own settings.
  NetcodeClientDesc cd{};
  cd.world = rt->client_world;
  cd.registry = rt->registry;
  cd.alloc = rt->alloc;
  cd.max_ghosts = t->max_ghosts;
  cd.tick_rate = t->tick_rate;
  cd.net_interval = t->interval;
  cd.spawn = rt->cl.spawn;
  cd.spawn_user = rt->cl.spawn_user;
  cd.input_redundancy = rt->cl.input_redundancy;
  cd.min_input_delay = rt->cl.min_input_delay;
  cd.correction_time = rt->cl.correction_time;
  cd.interp_delay = rt->cl.interp_delay;
  cd.codebook_asset = rt->client_codebook;
  return netcode_client_create(&cd);
}

// The host's own player: loopback port 2 to the server's port 1, without simulation.
static void join_locally(NetcodeRuntime* rt, const NetJoinTicket* t, const NetEndpointConfig* config) {
  NetAddress a{};
  a.family = NET_FAMILY_IPV4;
  a.address[0] = 127;
  a.address[3] = 1;
  a.port = NETCODE_LOOPBACK_CLIENT_PORT;
  // Takes the second end of the loopback, so netcode_start_listener must have created it and bound
  // the first. The same address with the server's port then serves as the destination.
  net_loopback_bind(&rt->loop_io[1], rt->loopback, &rt->loop_ports[1], &a);
  a.port = NETCODE_LOOPBACK_SERVER_PORT;
  rt->client_endpoint = (NetEndpoint*)netcode_alloc(rt, sizeof(NetEndpoint));
  net_endpoint_connect_quic(rt->client_endpoint, config, rt->alloc, &rt->loop_io[1], nullptr, &a, t->token,
                            t->token_len, rt->now_us, netcode_unix_s());
  rt->client_started = 1;
}

// A joiner over the network: an address connects at once, a name starts a lookup that the frame
// start completes.
static void join_remote(NetcodeRuntime* rt, const NetJoinTicket* t, const NetEndpointConfig* config) {
  char host[260];
  memcpy(host, t->host, t->host_len);
  host[t->host_len] = 0;
  NetAddress to;
  if (os_addr_parse(host, t->udp_port, &to)) {
    connect_address(rt, &to, config, t->token, t->token_len, t->session_key);
    return;
  }
  rt->lookup = os_resolve_start(host, t->udp_port);
  if (!rt->lookup) {
    netcode_fail(rt, "the ticket's host name cannot be resolved");
    return;
  }
  // The lookup outlasts this call, while config is a local of netcode_join and the token lies in
  // the caller's ticket buffer, so both are copied.
  rt->pending_config = (NetEndpointConfig*)netcode_alloc(rt, sizeof(NetEndpointConfig));
  *rt->pending_config = *config;
  rt->pending_token = (u8*)netcode_alloc(rt, t->token_len ? t->token_len : 1);
  memcpy(rt->pending_token, t->token, t->token_len);
  rt->pending_token_len = t->token_len;
  memcpy(rt->pending_key, t->session_key, 32);
  rt->state = NETCODE_CONNECTING;
}

// A nonzero local picks the loopback even if ICE is enabled. Failures are reported through
// netcode_fail, as there is no return value.
void netcode_join(NetcodeRuntime* rt, const u8* ticket, u32 length, u32 local) {
  NetJoinTicket t;
  if (!ticket || !netcode_ticket_parse(ticket, length, &t)) {
    netcode_fail(rt, "malformed join ticket");
    return;
  }
  rt->client = create_client(rt, &t);
  if (!rt->client) {
    netcode_fail(rt, "the client was not created");
    return;
  }
  // Only network joins carry the ID token, and it must be in place before the hello goes out. One
  // longer than NETCODE_ID_TOKEN_MAX is left out without an error.
  if (!local && rt->id_token && rt->id_token_len <= NETCODE_ID_TOKEN_MAX && !rt->client->hello_sent) {
    rt->client->id_token = (u8*)netcode_alloc(rt, rt->id_token_len);
    memcpy(rt->client->id_token, rt->id_token, rt->id_token_len);
    rt->client->id_token_length = rt->id_token_len;
  }
  // The ticket's memory belongs to the caller and its host text has no terminator, so the runtime
  // keeps its own copies of the host and the digests.
  rt->host_text = netcode_strdup(rt, t.host, t.host_len);
  rt->pinned_count = t.digest_count;
  rt->pinned = (u8(*)[32])netcode_alloc(rt, 32ull * (t.digest_count ? t.digest_count : 1));
  memcpy(rt->pinned, t.digests, 32ull * t.digest_count);
  // The WebSocket fall-back the ticket names (none without a TCP port). None for a join over ICE:
  // there the ticket's host text is no address of the host (a room's host names none, so it reads
  // 127.0.0.1), and a WebSocket to it would leave the ICE path for whatever listens there.
  char url[300];
  if (!local && !rt->cl.ice && netcode_ticket_fallback_url(&t, url, sizeof url))
    rt->fallback_url = netcode_strdup(rt, url, (u32)strlen(url));
  NetEndpointConfig config;
  client_config(rt, &t, &config);
  if (local)
    join_locally(rt, &t, &config);
  else if (rt->cl.ice)
    netcode_ice_connect(rt, &config, t.token, t.token_len);
  else
    join_remote(rt, &t, &config);
  // Not yet set while a name lookup is pending; netcode_poll_lookup then starts the sender once it
  // has connected.
  if (rt->client_started) netcode_start_sender(rt);
}

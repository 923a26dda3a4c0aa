// The qx/1 UDP carrier beside outside peers: seal plus open of a 1200-byte packet beside
// OpenSSL's EVP AES-128-GCM; hello/challenge/confirm handshakes per second on one endpoint (no
// public-key step); 64-byte reliable lane messages per second and a 1 MiB message's MB/s between
// two endpoints on 127.0.0.1 beside ENet's reliable packets over the same loopback, with the
// endpoint's QUIC carrier on the same runs and its handshakes per second printed beside ours.
#include <benchmark/benchmark.h>
#include <enet/enet.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

#include "lib/crypto/crypto_chacha.h"
#include "lib/net/endpoint/net_loopback.h"
#include "lib/net/endpoint/net_udp.h"
#include "lib/net/tls13/tls13_test_util.h"

namespace {

// Microseconds of the monotonic clock, so the deadlines and the times handed to the endpoints
// don't jump when the system date is changed. Its zero is arbitrary; calendar time enters
// separately, through kUnix.
u64 wall_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (u64)ts.tv_sec * 1000000u + (u64)ts.tv_nsec / 1000u;
}

// A zero size becomes one byte, so the caller gets a pointer of its own that heap_free can take.
void* heap_alloc(void*, u64 size, u64, i32 zero) {
  void* p = malloc(size ? size : 1);
  if (zero) memset(p, 0, size);
  return p;
}
void heap_free(void*, void* p) { free(p); }
// Only the allocate and free slots are filled; the rest are null, so code given this allocator has
// no resize function to call.
Allocator g_heap = {heap_alloc, nullptr, nullptr, nullptr, heap_free, nullptr, nullptr, nullptr, nullptr};

constexpr u64 kProtocol = 0x7178000000000001ull;
// A fixed calendar time for the endpoints and the tokens alike: a token that expires at kUnix +
// 3600 has one hour left when an endpoint starts at kUnix, whatever the machine's date.
constexpr u64 kUnix = 1800000000;
const u8 kTokenKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// --- Packet protection

void UdpSealOpen_Ours(benchmark::State& state) {
  // Both key sets come from the same secret and the same label, so recv opens what send has
  // sealed. A real connection would have one label for each direction.
  NetUdpKeys send{}, recv{};
  u8 secret[32] = {7};
  net_udp_direction_keys(&send, 0, secret, NET_UDP_LABEL_CLIENT);
  net_udp_direction_keys(&recv, 0, secret, NET_UDP_LABEL_CLIENT);
  // The packet is 7 header bytes, the body and a 16-byte tag: for 1200 bytes the body is 1200 - 7
  // - 16 = 1177.
  const u32 size = (u32)state.range(0), body = size - 7 - 16;
  std::vector<u8> packet(size);
  u64 number = 0;
  for (auto _ : state) {
    // Sealing and opening both work in place. The fill is repeated in the OpenSSL loop too, so
    // both sides carry the same cost for it.
    memset(packet.data() + 7, 0x5A, body);
    net_udp_seal(&send, number, packet.data(), 7, body);
    if (!net_udp_open(&recv, number, packet.data(), 7, body)) state.SkipWithError("open failed");
    // The open must be given the number the seal used, so it moves on only after both are done.
    number++;
    benchmark::DoNotOptimize(packet.data());
  }
  // Counts the whole packet, header and tag included, once for each seal and open together.
  state.SetBytesProcessed(state.iterations() * size);
}

void UdpSealOpen_OpenSsl(benchmark::State& state) {
  const u32 size = (u32)state.range(0), body = size - 7 - 16;
  u8 key[16] = {7}, nonce[12] = {1};
  std::vector<u8> packet(size), plain(body);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  // The cipher and key are set once, outside the timed loop. Inside it the init calls pass just a
  // nonce, which keeps the expanded key and leaves key setup out of the measurement.
  EVP_EncryptInit_ex(enc, EVP_aes_128_gcm(), nullptr, key, nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_128_gcm(), nullptr, key, nullptr);
  int n;
  for (auto _ : state) {
    memset(packet.data() + 7, 0x5A, body);
    nonce[11]++;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce);
    // With a null output the 7 header bytes are authenticated but not encrypted. The decrypt side
    // must feed the same bytes before its ciphertext or the tag won't match.
    EVP_EncryptUpdate(enc, nullptr, &n, packet.data(), 7);
    EVP_EncryptUpdate(enc, packet.data() + 7, &n, packet.data() + 7, (int)body);
    EVP_EncryptFinal_ex(enc, packet.data() + 7 + body, &n);
    // The tag exists only after the final call, and goes right behind the body as in our packet.
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, packet.data() + 7 + body);
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(dec, nullptr, &n, packet.data(), 7);
    EVP_DecryptUpdate(dec, plain.data(), &n, packet.data() + 7, (int)body);
    // The expected tag has to be set before the final call, since that is where GCM compares it; a
    // mismatch makes EVP_DecryptFinal_ex return zero or less.
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, packet.data() + 7 + body);
    if (EVP_DecryptFinal_ex(dec, plain.data() + n, &n) <= 0) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetBytesProcessed(state.iterations() * size);
}

// --- Handshakes: hello -> challenge -> confirm -> session on one server endpoint, the client's
// part done by hand (open the challenge, derive keys, seal a PING in the confirm).

void UdpHandshake_Ours(benchmark::State& state) {
  NetEndpoint server;
  NetEndpointConfig config;
  net_quic_config_defaults(&config);
  config.protocol_id = kProtocol;
  memcpy(config.token_key, kTokenKey, 32);
  config.max_sessions = 1024;
  // The I/O table stays empty: the loop hands datagrams to the server and takes its replies by
  // direct calls, so no socket or kernel time is measured.
  NetDatagramIo io{};
  net_endpoint_init(&server, &config, &g_heap, &io, nullptr, 1000000, kUnix, 1);
  net_udp_state_create(&server);
  CryptoRng rng;
  crypto_rng_init(&rng);
  u8 session_key[32];
  // Five fixed bytes come first and the connect token follows at offset 5. The token and its
  // session key are made once and used again for each handshake, so token writing isn't timed.
  u8 hello[NET_UDP_HELLO_SIZE] = {UDP_HELLO, 0, 1, 0, 0};
  net_connect_token_write(kTokenKey, kProtocol, 5, "b", 1, kUnix + 3600, &rng, hello + 5, session_key);
  NetAddress from{};
  from.family = NET_FAMILY_IPV4;
  from.address[0] = 127;
  from.address[3] = 1;
  u16 port = 1;
  for (auto _ : state) {
    // A new source port makes each hello come from another address. The u16 wraps after 65535
    // handshakes, by which time the sessions of the earlier ports have been freed.
    from.port = port++;
    // The server's clock is moved by hand, 10 microseconds a handshake, because
    // net_endpoint_update is not called here.
    server.now += 10;
    net_udp_on_hello(&server, &from, hello, sizeof hello);
    NetAddress to;
    NetSession* producer;
    u8 challenge[2048];
    if (net_udp_next_datagram(&server, challenge, &to, &producer) != NET_UDP_CHALLENGE_SIZE) {
      state.SkipWithError("no challenge");
      break;
    }
    NetUdpConn client{};
    memcpy(client.session_key, session_key, 32);
    u8 key[32], body[99];
    net_udp_challenge_key(session_key, key);
    // The challenge is one type byte, which is authenticated as clear text, then a 24-byte nonce
    // at 1, 99 bytes of ciphertext at 25 and the tag at 25 + 99 = 124.
    xchacha20_poly1305_open(key, challenge + 1, challenge, 1, challenge + 25, 99, challenge + 124, body);
    // The first four bytes of the opened body are the connection id, high byte first: 0, 0, 1, 2
    // gives 258. The same id finds the session in the server's map below.
    client.connection_id = (u32)body[0] << 24 | (u32)body[1] << 16 | (u32)body[2] << 8 | body[3];
    // The client's keys come from its session key and the bytes at body + 5, which the confirm
    // sends back. The session key must therefore be copied into the client before this call.
    net_udp_derive_keys(&client, 0, body + 5);
    // A 101-byte header, a one-byte PING frame and a 16-byte tag. The header holds the type at 0,
    // the id at 1, the cookie from 5 and two zero bytes at 99 and 100.
    u8 confirm[101 + 1 + 16];
    confirm[0] = UDP_CONFIRM;
    memcpy(confirm + 1, body, 4);
    memcpy(confirm + 5, body + 5, NET_UDP_COOKIE_SIZE);
    confirm[99] = confirm[100] = 0;
    confirm[101] = UDP_FRAME_PING;
    // Sealed last, once the header is complete, since the 101 header bytes are passed in with the
    // one byte of body.
    net_udp_seal(&client.send_keys, 0, confirm, 101, 1);
    net_udp_on_datagram(&server, &from, confirm, sizeof confirm);
    // The session in the map is the proof that the confirm was accepted; net_udp_on_datagram's own
    // result is not looked at.
    NetSession* s = (NetSession*)quic_map_find(&server.udp->conns, client.connection_id);
    if (!s) {
      state.SkipWithError("no session");
      break;
    }
    // Freed within the loop so that sessions don't pile up towards the limit of 1024 and each
    // handshake meets the same empty server.
    net_session_free(&server, s);
  }
  net_endpoint_free(&server);
  state.SetItemsProcessed(state.iterations());
}

// --- Transfers over 127.0.0.1

// A self-signed server identity for the QUIC runs, made once.
tlstest::Identity* identity() {
  // Kept until the process ends, because the server configurations point into its entries and key
  // without copying them.
  static tlstest::Identity* id = nullptr;
  if (!id) {
    CryptoRng rng;
    crypto_rng_init(&rng);
    id = new tlstest::Identity();
    tlstest::make_p256_identity(id, &rng);
  }
  return id;
}

// Server and client configurations; QUIC ones carry the identity and its pinned digest.
void configs(NetEndpointConfig* server, NetEndpointConfig* client) {
  net_quic_config_defaults(server);
  server->protocol_id = kProtocol;
  memcpy(server->token_key, kTokenKey, 32);
  server->congestion_rate = 400000000;
  // Must be above the largest message sent here: 2 MiB leaves room for the 1 MiB transfers.
  server->max_message_size = 2u << 20;
  server->udp_stream_buffer = 8u << 20;
  server->max_sessions = 1024;
  *client = *server;
  // The client was copied before this point, so it has the same limits and protocol id but none of
  // the server's certificate fields.
  tlstest::Identity* id = identity();
  server->quic.tls.cert_chain = id->entries.data();
  server->quic.tls.cert_count = (u32)id->entries.size();
  server->quic.tls.ecdsa_key = id->p256;
  client->quic.tls.groups[0] = TLS13_GROUP_X25519;
  client->quic.tls.group_count = 1;
  client->quic.tls.server_name = "localhost";
  // The certificate is self-signed, so the client recognises it by this digest and not by a chain
  // to a known authority.
  memcpy(client->quic.tls.pinned_digests[0], id->digest, 32);
  client->quic.tls.pinned_count = 1;
}

struct Pair {
  NetSocket* server_socket = nullptr;
  NetSocket* client_socket = nullptr;
  NetEndpoint server{}, client{};
  u32 server_session = NET_SESSION_NONE;
  bool ok = false;
  explicit Pair(bool quic = false) {
    NetSocketDesc desc{};
    // Port 0 lets the system pick a free port for each socket. The client learns the server's from
    // sio.local_address, so the server's socket has to be open before the connect.
    os_addr_parse("127.0.0.1", 0, &desc.local);
    NetDatagramIo sio{}, cio{};
    if (!net_udp_socket_open(&server_socket, &desc, &g_heap, &sio) ||
        !net_udp_socket_open(&client_socket, &desc, &g_heap, &cio))
      return;
    NetEndpointConfig config, client_config;
    configs(&config, &client_config);
    const u64 now = wall_us();
    net_endpoint_listen(&server, &config, &g_heap, &sio, nullptr, now, kUnix);
    CryptoRng rng;
    crypto_rng_init(&rng);
    u8 token[NET_CONNECT_TOKEN_SIZE], key[32];
    // The UDP carrier takes the session key beside the token. The QUIC connect isn't given it, as
    // TLS makes its own keys.
    net_connect_token_write(kTokenKey, kProtocol, 9, "b", 1, kUnix + 3600, &rng, token, key);
    if (quic)
      net_endpoint_connect_quic(&client, &client_config, &g_heap, &cio, nullptr, &sio.local_address, token,
                                sizeof token, now, kUnix);
    else
      net_endpoint_connect_udp(&client, &client_config, &g_heap, &cio, nullptr, &sio.local_address, token,
                               sizeof token, key, now, kUnix);
    // Bounded by steps and not by time. The loop ends when the client reports CONNECTED, so the
    // server's event has to be polled by that same step; this is why the server's queue is emptied
    // first.
    for (u32 i = 0; i < 200000 && !ok; i++) {
      step();
      NetEvent e;
      while (net_endpoint_poll_event(&server, &e))
        if (e.type == NET_EVENT_CONNECTED) server_session = e.session;
      while (net_endpoint_poll_event(&client, &e)) ok = ok || e.type == NET_EVENT_CONNECTED;
    }
    ok = ok && server_session != NET_SESSION_NONE;
  }
  // The client goes first, so what it sends can reach the server within the same step; the
  // server's answer is read in the next one.
  void step() {
    net_endpoint_update(&client, wall_us());
    net_endpoint_update(&server, wall_us());
  }
  // The endpoints go before the sockets their I/O runs on. After a failed socket open they are
  // still zero-initialised, so net_endpoint_free has to accept such an endpoint.
  ~Pair() {
    net_endpoint_free(&client);
    net_endpoint_free(&server);
    if (server_socket) net_udp_socket_close(&server_socket);
    if (client_socket) net_udp_socket_close(&client_socket);
  }
};

// Sends `count` reliable messages of `size` bytes on lane 1 and runs both endpoints until the
// server has them all; false on a stall.
bool transfer(Pair* p, u32 count, u32 size) {
  std::vector<u8> msg(size, 0x42);
  u32 sent = 0, got = 0;
  // 30 seconds for the whole transfer, in microseconds.
  const u64 end = wall_us() + 30000000;
  while (got < count) {
    // At most 4096 messages are under way at once: of 10000, the first pass queues up to 4096 and
    // later passes as many as the server has taken. A refused send just ends the pass and is tried
    // again after the next step.
    while (sent < count && sent - got < 4096 && net_session_send(&p->client, p->client.main_session, 1, msg.data(), size, 1))
      sent++;
    net_endpoint_flush(&p->client, wall_us());
    p->step();
    NetMessage m;
    while (net_endpoint_poll_message(&p->server, &m)) got += m.reliable;
    if (wall_us() > end) return false;
  }
  return true;
}

// The connection is made before the timed loop and serves all iterations, so the handshake isn't
// part of the rate. Bytes count payload alone: 10000 messages of 64 bytes are 640000 an iteration.
void messages(benchmark::State& state, bool quic) {
  Pair p(quic);
  if (!p.ok) {
    state.SkipWithError("no session");
    return;
  }
  const u32 count = 10000, size = (u32)state.range(0);
  for (auto _ : state)
    if (!transfer(&p, count, size)) state.SkipWithError("stalled");
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * count * (u64)size);
}
void UdpMessages_Ours(benchmark::State& state) { messages(state, false); }
void UdpMessages_Quic(benchmark::State& state) { messages(state, true); }

// One message is under way at a time, so the figure includes the wait for its last part and not
// just a steady stream.
void megabyte(benchmark::State& state, bool quic) {
  Pair p(quic);
  if (!p.ok) {
    state.SkipWithError("no session");
    return;
  }
  for (auto _ : state)
    if (!transfer(&p, 1, 1u << 20)) state.SkipWithError("stalled");
  state.SetBytesProcessed(state.iterations() * (1u << 20));
}
void UdpMegabyte_Ours(benchmark::State& state) { megabyte(state, false); }
void UdpMegabyte_Quic(benchmark::State& state) { megabyte(state, true); }

// Whole QUIC sessions (TLS handshake, then HELLO/WELCOME) made on one server endpoint through
// the in-process loopback network, for the handshake rate beside the UDP carrier's.
void UdpHandshake_QuicSession(benchmark::State& state) {
  NetEndpointConfig config, client_config;
  configs(&config, &client_config);
  NetLoopback lb;
  net_loopback_init(&lb, &g_heap, 4096);
  NetLoopbackPort ports[2];
  NetDatagramIo ios[2];
  NetAddress sa{}, ca{};
  sa.family = ca.family = NET_FAMILY_IPV4;
  sa.address[0] = ca.address[0] = 127;
  sa.address[3] = ca.address[3] = 1;
  sa.port = 1;
  ca.port = 2;
  net_loopback_bind(&ios[0], &lb, &ports[0], &sa);
  net_loopback_bind(&ios[1], &lb, &ports[1], &ca);
  NetEndpoint server;
  u64 now = 1000000;
  net_endpoint_listen(&server, &config, &g_heap, &ios[0], nullptr, now, kUnix);
  CryptoRng rng;
  crypto_rng_init(&rng);
  // A new id for each session, so no two tokens name the same client.
  u64 client_id = 1;
  for (auto _ : state) {
    u8 token[NET_CONNECT_TOKEN_SIZE];
    // Each session moves the server's clock on by 20 s: the token's hour counts from its time.
    net_connect_token_write(kTokenKey, kProtocol, client_id++, "b", 1, net_endpoint_unix_time(&server) + 3600, &rng,
                            token, nullptr);
    NetEndpoint client;
    net_endpoint_connect_quic(&client, &client_config, &g_heap, &ios[1], nullptr, &sa, token, sizeof token, now, kUnix);
    bool up = false;
    // Time is simulated: 1000 rounds of 100 microseconds allow 0.1 s on the endpoints' clock. The
    // server's CONNECTED event decides; the client's events are read and dropped.
    for (u32 i = 0; i < 1000 && !up; i++) {
      now += 100;
      net_endpoint_update(&client, now);
      net_endpoint_update(&server, now);
      NetEvent e;
      while (net_endpoint_poll_event(&server, &e)) up = up || e.type == NET_EVENT_CONNECTED;
      while (net_endpoint_poll_event(&client, &e)) {
      }
    }
    if (!up) state.SkipWithError("no session");
    // The client is freed before the next one is made, since they all use the same loopback port.
    net_endpoint_free(&client);
    for (u32 i = 0; i < server.slot_count; i++) {  // the server forgets the session at once
      NetSession* s = net_session_at(&server, i);
      if (s->state != NET_SESSION_FREE) net_session_fail(&server, s, 0, "");
    }
    // Moves the simulated clock 20 s on without waiting. After 180 sessions that adds up to 3600
    // s, so tokens dated from kUnix would have run out by then.
    now += 20000000;
    net_endpoint_update(&server, now);
    NetEvent e;
    // Empties the queue, so the next session's loop doesn't start with events of this one.
    while (net_endpoint_poll_event(&server, &e)) {
    }
  }
  net_endpoint_free(&server);
  net_loopback_free(&lb);
  state.SetItemsProcessed(state.iterations());
}

// ENet's counterpart of Pair: two hosts in one thread and one peer, which belongs to the client
// host and goes with it.
struct EnetPair {
  ENetHost* server = nullptr;
  ENetHost* client = nullptr;
  ENetPeer* peer = nullptr;
  bool ok = false;
  EnetPair() {
    enet_initialize();
    ENetAddress a{};
    enet_address_set_host(&a, "127.0.0.1");
    a.port = 0;
    // One peer, two channels and no bandwidth limits. Two channels are needed because the
    // transfers send on channel 1.
    server = enet_host_create(&a, 1, 2, 0, 0);
    client = enet_host_create(nullptr, 1, 2, 0, 0);
    if (!server || !client) return;
    // The server was bound to port 0, so the real port is taken from the host; the address is then
    // set to loopback again.
    ENetAddress to = server->address;
    enet_address_set_host(&to, "127.0.0.1");
    peer = enet_host_connect(client, &to, 2, 0);
    ENetEvent e;
    for (u32 i = 0; i < 1000 && !ok; i++) {
      // Waits up to 1 ms for the server, which bounds the idle wait at about a second over 1000
      // rounds. The client is polled without waiting.
      enet_host_service(server, &e, 1);
      while (enet_host_service(client, &e, 0) > 0) ok = ok || e.type == ENET_EVENT_TYPE_CONNECT;
    }
  }
  ~EnetPair() {
    if (client) enet_host_destroy(client);
    if (server) enet_host_destroy(server);
    enet_deinitialize();
  }
};

// Follows transfer step by step, with the same window of 4096, the same fill byte and the same 30
// s limit, so the two libraries are given equal work.
bool enet_transfer(EnetPair* p, u32 count, u32 size) {
  std::vector<u8> msg(size, 0x42);
  u32 sent = 0, got = 0;
  const u64 end = wall_us() + 30000000;
  ENetEvent e;
  while (got < count) {
    while (sent < count && sent - got < 4096) {
      ENetPacket* packet = enet_packet_create(msg.data(), size, ENET_PACKET_FLAG_RELIABLE);
      // ENet takes over the packet only when the send succeeds; on failure it is still ours and
      // must be destroyed here.
      if (enet_peer_send(p->peer, 1, packet) != 0) {
        enet_packet_destroy(packet);
        break;
      }
      sent++;
    }
    // Pushes the queued packets out before the server is serviced; the client loop further down
    // then takes in the acknowledgements.
    enet_host_service(p->client, &e, 0);
    while (enet_host_service(p->server, &e, 0) > 0) {
      if (e.type == ENET_EVENT_TYPE_RECEIVE) {
        got++;
        // A received packet belongs to the receiver, so leaving this out would leak one packet a
        // message.
        enet_packet_destroy(e.packet);
      }
    }
    while (enet_host_service(p->client, &e, 0) > 0) {
    }
    if (wall_us() > end) return false;
  }
  return true;
}

void UdpMessages_Enet(benchmark::State& state) {
  EnetPair p;
  if (!p.ok) {
    state.SkipWithError("no ENet connection");
    return;
  }
  const u32 count = 10000, size = (u32)state.range(0);
  for (auto _ : state)
    if (!enet_transfer(&p, count, size)) state.SkipWithError("stalled");
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * count * (u64)size);
}

void UdpMegabyte_Enet(benchmark::State& state) {
  EnetPair p;
  if (!p.ok) {
    state.SkipWithError("no ENet connection");
    return;
  }
  for (auto _ : state)
    if (!enet_transfer(&p, 1, 1u << 20)) state.SkipWithError("stalled");
  state.SetBytesProcessed(state.iterations() * (1u << 20));
}

}  // namespace

// The argument is the size of the whole packet, not of its payload.
BENCHMARK(UdpSealOpen_Ours)->Arg(1200);
BENCHMARK(UdpSealOpen_OpenSsl)->Arg(1200);
BENCHMARK(UdpHandshake_Ours);
BENCHMARK(UdpHandshake_QuicSession)->Unit(benchmark::kMicrosecond);
// UseRealTime bases the rates on wall time and adds "/real_time" to the name, which Finalize
// relies on to find the run.
BENCHMARK(UdpMessages_Ours)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(UdpMessages_Enet)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(UdpMessages_Quic)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
// The argument isn't read by the benchmark. It puts the "/1" into the name that Finalize looks up.
BENCHMARK(UdpMegabyte_Ours)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(UdpMegabyte_Enet)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(UdpMegabyte_Quic)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Prints "<name>: ours / theirs" for each pair after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keyed by the full benchmark name, arguments and suffixes included. A later run of the same
  // name replaces the earlier one.
  std::map<std::string, double> rate, cpu_per_iteration;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // The byte rate is preferred and the item rate is the fallback, which the handshakes need as
      // they set no bytes. Both halves of a pair must report the same kind for the ratio to mean
      // something.
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rate[r.benchmark_name()] = it->second;
      // CPU time is given in the unit the benchmark was registered with, so paired benchmarks must
      // share a unit.
      if (r.iterations) cpu_per_iteration[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // These strings must match the registered names exactly, arguments and "/real_time" included;
    // a pair with an unknown name is skipped without a message.
    const char* pairs[][2] = {{"UdpSealOpen_Ours/1200", "UdpSealOpen_OpenSsl/1200"},
                              {"UdpMessages_Ours/64/real_time", "UdpMessages_Enet/64/real_time"},
                              {"UdpMegabyte_Ours/1/real_time", "UdpMegabyte_Enet/1/real_time"},
                              {"UdpMessages_Ours/64/real_time", "UdpMessages_Quic/64/real_time"},
                              {"UdpMegabyte_Ours/1/real_time", "UdpMegabyte_Quic/1/real_time"},
                              {"UdpHandshake_Ours", "UdpHandshake_QuicSession"}};
    // The transfers are timed by the wall clock; on a loaded machine their CPU time per run (both
    // endpoints and the kernel's loopback work run on the benchmark's thread) shows the same
    // comparison without the time the scheduler gave to other processes.
    for (auto& p : pairs) {
      // count is asked first because operator[] would add a missing name with rate 0. It also
      // covers a run where a filter left out half of a pair.
      if (!rate.count(p[0]) || !rate.count(p[1]) || rate[p[1]] <= 0) continue;
      printf("%s: %.2fx of %s", p[0], rate[p[0]] / rate[p[1]], p[1]);
      const bool real_time = strstr(p[0], "real_time") && cpu_per_iteration.count(p[0]) && cpu_per_iteration.count(p[1]);
      // Less time is better, so this ratio is turned round: 2 ms for ours and 3 ms for theirs
      // print 1.50x, just as rates of 300 and 200 do.
      if (real_time && cpu_per_iteration[p[0]] > 0)
        printf(" (by CPU time: %.2fx)", cpu_per_iteration[p[1]] / cpu_per_iteration[p[0]]);
      printf("\n");
    }
  }
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The library calls ReportRuns as results come in and Finalize at the end, so the ratios follow
  // the normal table.
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return 0;
}

#pragma once
// Our clients and one QuicServer joined in memory: datagrams go at once (no delay) in both
// directions, a virtual clock jumps to the next timer when nothing else is to be done.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/net/tls13/tls13_test_util.h"
#include "lib/quic/server/quic_server.h"

namespace servertest {

using tlstest::Identity;

struct Client {
  QuicConn* conn = nullptr;
  NetAddress addr{};
  std::vector<QuicEvent> events;
  u64 retries_seen = 0;
};

struct World {
  CryptoRng rng;
  QuicServer server;
  QuicConfig client_config{}, server_config{};
  std::vector<Client> clients;
  u64 now = 1000000;
  NetAddress server_addr{};
  u64 to_server = 0, to_clients = 0;
  std::vector<QuicConn*> senders;  // the connection of every server datagram, in order
  std::function<bool()> app;       // run after each pump; true when it wrote something

  explicit World(const Identity& id, u32 validation_mode = 2, u32 limit = 100000, const char* alpn = "h3") {
    crypto_rng_init(&rng);
    quic_config_defaults(&client_config);
    quic_config_defaults(&server_config);
    client_config.tls.groups[0] = TLS13_GROUP_X25519;
    client_config.tls.group_count = 1;
    Tls13Config& c = client_config.tls;
    c.alpn[0] = NetBytes{(const u8*)alpn, (u32)strlen(alpn)};
    c.alpn_count = 1;
    c.server_name = "localhost";
    memcpy(c.pinned_digests[0], id.digest, 32);
    c.pinned_count = 1;
    Tls13Config& s = server_config.tls;
    s.alpn[0] = NetBytes{(const u8*)"h3", 2};
    s.alpn[1] = NetBytes{(const u8*)"qx/1", 4};
    s.alpn_count = 2;
    s.cert_chain = id.entries.data();
    s.cert_count = (u32)id.entries.size();
    s.ecdsa_key = id.rsa ? nullptr : id.p256;
    s.rsa_key = id.rsa;
    quic_server_create(&server, &server_config, tlstest::heap(), &rng, 0x5A, limit);
    server.validation_mode = validation_mode;
    server_addr.family = NET_FAMILY_IPV4;
    server_addr.address[0] = 127;
    server_addr.address[3] = 1;
    server_addr.port = 4433;
  }
  ~World() {
    for (Client& c : clients) quic_conn_free(c.conn);
    quic_server_free(&server);
  }
  static NetAddress client_address(u32 i) {
    NetAddress a{};
    a.family = NET_FAMILY_IPV4;
    a.address[0] = 10;
    a.address[1] = (u8)(i >> 16);
    a.address[2] = (u8)(i >> 8);
    a.address[3] = (u8)i;
    a.port = (u16)(40000 + i % 20000);
    return a;
  }
  u32 add_client() {
    Client c;
    c.addr = client_address((u32)clients.size() + 1);
    c.conn = quic_conn_create_client(&client_config, tlstest::heap(), &rng, nullptr, &server_addr, now);
    clients.push_back(c);
    return (u32)clients.size() - 1;
  }
  // Client i's next datagram into buf; its length (0: none ready).
  u32 client_send(u32 i, u8 (&buf)[1500]) {
    NetAddress to;
    u32 path;
    return quic_conn_send(clients[i].conn, now, buf, sizeof buf, &to, &path);
  }
  // The client's next datagram, or empty.
  std::vector<u8> client_datagram(u32 i) {
    u8 buf[1500];
    u32 n = client_send(i, buf);
    return std::vector<u8>(buf, buf + n);
  }
  // The server takes a datagram from client i (it may change the bytes in place).
  void server_take(u32 i, u8* d, u32 n) {
    to_server++;
    quic_server_on_datagram(&server, now, 0, &clients[i].addr, d, n);
  }
  void to_server_dgram(u32 i, std::vector<u8> d) { server_take(i, d.data(), (u32)d.size()); }
  Client* client_at(const NetAddress& a) {
    for (Client& c : clients)
      if (os_addr_equal(&c.addr, &a)) return &c;
    return nullptr;
  }
  // Moves everything that is ready, both ways, until nothing moves. Returns datagrams moved.
  u64 pump() {
    u64 moved = 0;
    for (bool again = true; again;) {
      again = false;
      for (u32 i = 0; i < clients.size(); i++) {
        if (!clients[i].conn) continue;
        for (;;) {
          u8 d[1500];
          const u32 n = client_send(i, d);
          if (n == 0) break;
          server_take(i, d, n);
          again = true;
          moved++;
        }
      }
      u8 buf[1500];
      NetAddress to;
      u32 path;
      for (;;) {
        u32 n = quic_server_send(&server, now, buf, sizeof buf, &to, &path);
        if (!n) break;
        senders.push_back(server.last_sender);
        again = true;
        moved++;
        to_clients++;
        Client* c = client_at(to);
        if (c && c->conn) {
          if ((buf[0] & 0xF0) == 0xF0) c->retries_seen++;
          quic_conn_on_datagram(c->conn, now, 0, &server_addr, buf, n);
        }
      }
      for (Client& c : clients) {
        QuicEvent e;
        while (c.conn && quic_conn_poll_event(c.conn, &e)) c.events.push_back(e);
      }
    }
    return moved;
  }
  u64 next_timer() {
    u64 t = quic_server_next_timeout(&server);
    for (Client& c : clients)
      if (c.conn) t = std::min(t, quic_conn_next_timeout(c.conn));
    return t;
  }
  void timers() {
    for (Client& c : clients)
      if (c.conn && quic_conn_next_timeout(c.conn) <= now) quic_conn_on_timeout(c.conn, now);
    quic_server_free_slot(&server, now);
  }
  bool run_until(const std::function<bool()>& done, u64 limit_us = 30000000) {
    u64 end = now + limit_us;
    while (now < end) {
      pump();
      while (app && app()) pump();
      if (done()) return true;
      u64 t = next_timer();
      if (t == QUIC_NONE || t > end) break;  // never jump past the limit (idle timers sit far ahead)
      if (t > now) now = t;
      timers();
    }
    return done();
  }
  bool connected(u32 i) {
    QuicConn* c = clients[i].conn;
    return c && c->state == QUIC_STATE_ESTABLISHED && c->handshake_confirmed;
  }
};

// A long-header packet of the given version and ids, padded with zeros to size bytes.
inline std::vector<u8> long_packet(u32 version, u32 type_bits, u32 dcid_len, u32 scid_len, u32 size, u8 fill = 0x11) {
  std::vector<u8> p;
  p.push_back((u8)(0xC0 | (type_bits << 4)));
  for (int i = 0; i < 4; i++) p.push_back((u8)(version >> (24 - 8 * i)));
  p.push_back((u8)dcid_len);
  for (u32 i = 0; i < dcid_len; i++) p.push_back((u8)(fill + i));
  p.push_back((u8)scid_len);
  for (u32 i = 0; i < scid_len; i++) p.push_back((u8)(0x80 + i));
  if (version == 1 && type_bits == 0) p.push_back(0);  // empty token
  if (version == 1) {
    u32 rest = size - (u32)p.size() - 2;
    p.push_back((u8)(0x40 | (rest >> 8)));
    p.push_back((u8)rest);
  }
  p.resize(size, 0);
  return p;
}

}  // namespace servertest

/*
 * Runs a test server as a loop of turns, each of which waits, reads, answers and writes. turn
 * sleeps until the socket or the server's next timer needs it, receive feeds the server,
 * serve_apps moves events into the HTTP/3 sessions and response bytes out of them, and send
 * flushes what was queued. The sessions and responses maps both use the connection pointer in
 * their keys, and the close callback set in open erases a connection's entries. open must run
 * before the first turn.
 */
#pragma once
// Our QUIC server with an HTTP/3 session per connection on one UDP socket of 127.0.0.1 (opened
// with GRO), driven as its owner would: received batches into quic_server_on_datagram, queued
// replies and connection datagrams out until none is left, the per-tick update, and plain GETs
// answered with 200 and a body of pseudo-random bytes.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/quic/conn/quic_udp_harness.h"
#include "lib/quic/h3/h3.h"
#include "lib/quic/server/quic_server.h"

namespace h3test {

using namespace quictest;

// The product is 64 bits wide and the cast keeps its bits 11 to 18, so a byte depends on its
// offset alone: body_byte(0) is 0 and body_byte(1) is 0xEF. Any part of a body can be checked
// without a copy.
inline u8 body_byte(u64 i) { return (u8)((i * 0x9E3779B1u) >> 11); }

struct ServerDriver {
  NetSocket* sock = nullptr;
  NetPoller* poller = nullptr;
  QuicServer server{};
  H3SessionConfig h3{};
  std::map<QuicConn*, H3Session*> sessions;
  struct Response {
    u64 sent = 0;
    u32 header_sent = 0, done = 0;
  };
  // Stream ids start afresh on each connection, so the key needs both parts. An entry stays after
  // its response is done, since its presence tells serve_apps that later data on the stream is
  // request body.
  std::map<std::pair<QuicConn*, u64>, Response> responses;
  std::vector<u8> blob;
  u64 requests = 0, responses_done = 0, key_updates = 0, path_changes = 0, retries_seen = 0;
  // WebTransport: streams handed out by a session, and the owner's handling of their data and
  // of datagrams (called with the stream id, or QUIC_NONE for datagrams).
  std::set<std::pair<QuicConn*, u64>> wt_streams;
  std::function<void(QuicConn*, H3Session*, u64)> on_wt;

  void open(CryptoRng* rng, const Identity& id, u64 body, u32 validation_mode) {
    poller = os_net_poller_create(tlstest::heap());
    NetSocketDesc d = {};
    d.local.family = NET_FAMILY_IPV4;
    d.local.address[0] = 127;
    d.local.address[3] = 1;
    d.poller = poller;
    d.flags = OS_NET_SOCK_GRO;
    d.max_datagram_size = 2048;
    sock = os_net_socket_open(&d, tlstest::heap());
    QuicConfig cfg;
    quic_config_defaults(&cfg);
    Tls13Config& t = cfg.tls;
    t.alpn[0] = NetBytes{(const u8*)"h3", 2};
    t.alpn_count = 1;
    t.cert_chain = id.entries.data();
    t.cert_count = (u32)id.entries.size();
    t.ecdsa_key = id.p256;
    quic_server_create(&server, &cfg, tlstest::heap(), rng, 0x42, 1000);
    server.validation_mode = validation_mode;
    // The callback gets the driver back through this pointer, so the driver must stay at the same
    // address once open has run.
    server.close_user = this;
    server.close_fn = [](void* u, QuicServer*, QuicConn* c) {
      ServerDriver* d = (ServerDriver*)u;
      d->key_updates += c->key_updates;
      auto it = d->sessions.find(c);
      if (it != d->sessions.end()) {
        h3_session_free(it->second);
        delete it->second;
        d->sessions.erase(it);
      }
      // Left in place, these entries would be inherited by a later connection allocated at the
      // same address. erase returns the next iterator, which keeps the walk valid.
      for (auto r = d->responses.begin(); r != d->responses.end();)
        r = r->first.first == c ? d->responses.erase(r) : std::next(r);
    };
    h3_session_defaults(&h3);
    h3.accept_plain_requests = 1;
    blob.resize(body);
    for (u64 i = 0; i < body; i++) blob[i] = body_byte(i);
  }
  u16 port() const { return os_net_local_address(sock).port; }
  ~ServerDriver() {
    quic_server_free(&server);
    os_net_socket_close(sock);
    os_net_poller_destroy(poller);
  }
  void receive(u64 now) {
    static u8 bufs[16][OS_NET_GRO_DATAGRAM_AREA];
    NetDatagram d[16];
    for (;;) {
      for (u32 i = 0; i < 16; i++) {
        d[i] = NetDatagram{};
        d[i].data = bufs[i];
        d[i].capacity = sizeof bufs[i];
      }
      u32 n = os_net_recv(sock, d, 16);
      for (u32 i = 0; i < n; i++) {
        // GRO may join several datagrams from one peer, and they must be split again: 3000 bytes
        // with a segment size of 1200 become 1200, 1200 and 600. A segment size of 0 means one
        // datagram, taken whole.
        u32 seg = d[i].segment_size ? d[i].segment_size : d[i].length;
        for (u32 off = 0; off < d[i].length; off += seg) {
          u32 len = std::min(seg, d[i].length - off);
          quic_server_on_datagram(&server, now, 0, &d[i].peer, d[i].data + off, len);
        }
      }
      // A full batch may have left datagrams in the socket, so only a short one ends the loop.
      if (n < 16) break;
    }
  }
  void send(u64 now) {
    // Queued replies first, in one batch.
    if (server.reply_count) {
      NetDatagram d[QUIC_SERVER_REPLIES];
      u32 n = server.reply_count;
      for (u32 i = 0; i < n; i++) {
        QuicServerReply* r = quic_server_reply_slot(&server, i);
        d[i] = NetDatagram{};
        d[i].peer = r->to;
        d[i].data = r->bytes;
        d[i].length = r->length;
        // A first byte of 0xF0 to 0xFF is a QUIC version 1 long header of packet type 3, which is
        // Retry.
        if ((r->bytes[0] & 0xF0) == 0xF0) retries_seen++;
      }
      os_net_send(sock, d, n);
      quic_server_reply_consume(&server, n);
    }
    static u8 buf[64 * 1500];
    NetDatagram batch[64];
    u32 count = 0, used = 0;
    // Datagrams are packed end to end with a limit of 1500 bytes apiece, so 64 of them fit in buf.
    // The cap of 4096 allows 64 full batches per call; the rest waits for the next turn.
    for (int i = 0; i < 4096; i++) {
      NetAddress to;
      u32 path;
      u32 n = quic_server_send(&server, now, buf + used, 1500, &to, &path);
      if (!n) break;
      batch[count] = NetDatagram{};
      batch[count].peer = to;
      batch[count].data = buf + used;
      batch[count].length = n;
      count++;
      used += n;
      if (count == 64) {
        os_net_send(sock, batch, count);
        count = used = 0;
      }
    }
    if (count) os_net_send(sock, batch, count);
  }
  void serve_apps() {
    for (u32 i = 0; i < server.connection_count; i++) {
      QuicConn* c = server.connections[i];
      H3Session* s = nullptr;
      auto it = sessions.find(c);
      if (it != sessions.end()) s = it->second;
      if (!s && c->state == QUIC_STATE_ESTABLISHED) {
        s = new H3Session;
        h3_session_init(s, c, tlstest::heap(), 1, &h3);
        h3_session_open_control_streams(s);
        sessions[c] = s;
      }
      if (!s) continue;
      QuicEvent e;
      while (quic_conn_poll_event(c, &e)) {
        if (e.kind == QUIC_EVENT_DATAGRAM) {
          if (on_wt) on_wt(c, s, QUIC_NONE);
        } else if ((e.kind == QUIC_EVENT_STREAM_READABLE || e.kind == QUIC_EVENT_STREAM_OPENED) &&
                   wt_streams.count({c, e.value})) {
          if (on_wt) on_wt(c, s, e.value);
        } else if (e.kind == QUIC_EVENT_STREAM_READABLE || e.kind == QUIC_EVENT_STREAM_OPENED) {
          if (responses.count({c, e.value})) {  // the request body after HEADERS: drained
            u8 sink[4096];
            u32 fin;
            while (quic_conn_stream_read(c, e.value, sink, sizeof sink, &fin)) {
            }
          } else {
            u32 r = h3_session_on_stream_data(s, e.value);
            // Once recorded here, the stream's later events take the branch above and go to on_wt
            // without passing through the session.
            if (r == H3_RESULT_WT_BIDI || r == H3_RESULT_WT_UNI) {
              wt_streams.insert({c, e.value});
              if (on_wt) on_wt(c, s, e.value);
            }
          }
        } else if (e.kind == QUIC_EVENT_STREAM_RESET) {
          h3_session_on_stream_reset(s, e.value);
        } else if (e.kind == QUIC_EVENT_PATH_CHANGED) {
          path_changes++;
        }
      }
      // The state check keeps a session error from closing the same connection again on later
      // turns.
      if (s->error_code && c->state < QUIC_STATE_CLOSING) quic_conn_close(c, s->error_code, s->error_message);
      u64 polled;
      u32 polled_bidi;
      while (h3_session_poll_stream(s, &polled, &polled_bidi)) {
        wt_streams.insert({c, polled});
        if (on_wt) on_wt(c, s, polled);
      }
      H3PlainRequest r;
      while (h3_session_next_plain_request(s, &r)) {
        requests++;
        responses[{c, r.stream_id}] = Response{};
        h3_plain_request_free(s, &r);
      }
    }
    for (auto& [key, r] : responses) {
      if (r.done) continue;
      auto it = sessions.find(key.first);
      if (it == sessions.end()) continue;
      H3Session* s = it->second;
      if (!r.header_sent) {
        QpackField f{(const u8*)":status", (const u8*)"200", 7, 3};
        if (!h3_send_headers(s, key.second, &f, 1, 0)) continue;
        r.header_sent = 1;
      }
      while (r.sent < blob.size()) {
        // A body of 40000 bytes goes out as DATA frames of 16000, 16000 and 8000, the last with
        // the end of the stream. A refused write leaves sent as it was, so the next turn resumes
        // with the same chunk.
        u32 k = (u32)std::min<u64>(blob.size() - r.sent, 16000);
        if (!h3_stream_write_frame(s, key.second, 0x00, blob.data() + r.sent, k, r.sent + k == blob.size())) break;
        r.sent += k;
      }
      if (r.sent == blob.size()) {
        r.done = 1;
        responses_done++;
      }
    }
  }
  void turn(u64 max_wait_us = 5000) {
    u64 now = wall_us();
    u64 t = quic_server_next_timeout(&server);
    // With the default limit, a timer due in 2000 us waits 2000, one due in 9000 waits 5000, and
    // one already due does not wait.
    u64 wait = t == QUIC_NONE ? max_wait_us : t > now ? std::min<u64>(t - now, max_wait_us) : 0;
    NetSocket* ready[1];
    os_net_poller_wait(poller, wait, ready, 1);
    now = wall_us();
    receive(now);
    quic_server_free_slot(&server, now);
    serve_apps();
    send(wall_us());
  }
};

}  // namespace h3test

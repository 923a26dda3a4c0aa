#pragma once
// A QUIC connection on a real UDP socket of 127.0.0.1, driven as its owner would: received batches
// into quic_conn_on_datagram, sends until 0 with equal-sized datagrams in one segmented send,
// timers from quic_conn_next_timeout. A server side makes its connection from the first Initial.
// Also: outside programs (ngtcp2's examples, openssl) started and stopped by the tests, and a
// minimal HTTP/3 (control stream with empty SETTINGS, static-table QPACK, DATA frames).
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/quic/conn/quic_conn_test_util.h"
#include "os/core/os_core.h"
#include "os/udp/os_udp.h"

extern char** environ;

namespace quictest {

static inline u64 wall_us() { return os_time_ns() / 1000; }

struct Child {
  pid_t pid = 0;
  int status = -1;
  std::string log;
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::string& log_path, const std::vector<std::string>& env = {}) {
    log = log_path;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back((char*)a.c_str());
    args.push_back(nullptr);
    std::vector<std::string> envs;
    // The given variables replace inherited ones of the same name.
    for (char** e = environ; *e; e++) {
      const char* eq = strchr(*e, '=');
      size_t name = eq ? (size_t)(eq - *e) + 1 : strlen(*e);
      bool replaced = false;
      for (const std::string& g : env) replaced |= g.compare(0, name, *e, name) == 0;
      if (!replaced) envs.push_back(*e);
    }
    for (const std::string& e : env) envs.push_back(e);
    std::vector<char*> envp;
    for (std::string& e : envs) envp.push_back((char*)e.c_str());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), 0101 | 01000, 0644);  // O_WRONLY|O_CREAT|O_TRUNC
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
  }
  // Waits up to limit_ms for the child to end; returns its exit status or -1.
  int wait(u64 limit_ms) {
    for (u64 t = 0; pid; t += 10) {
      int st;
      pid_t r = waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        pid = 0;
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status;
      }
      if (t >= limit_ms) break;
      usleep(10000);
    }
    return pid ? -1 : status;
  }
  void stop() {
    if (!pid) return;
    kill(pid, SIGTERM);
    if (wait(2000) < 0 && pid) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = 0;
    }
  }
  ~Child() { stop(); }
};

static inline std::string read_text(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return "";
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

static inline std::string temp_dir() {
  char tmpl[] = "/tmp/qx_quic_XXXXXX";
  return mkdtemp(tmpl);
}

struct UdpEndpoint {
  NetSocket* sock = nullptr;
  NetPoller* poller = nullptr;
  QuicConn* conn = nullptr;
  int server = 0;
  QuicConfig config{};
  CryptoRng* rng = nullptr;
  u32 path_id = 0;
  u64 received_datagrams = 0;
  // Equal-sized datagrams go out as one segmented send; a loopback capture sees such a send as
  // one large datagram, so the capture test sends them one by one.
  bool segmented = true;
  std::vector<QuicEvent> events;

  bool open(u16 port = 0) {
    poller = os_net_poller_create(tlstest::heap());
    NetSocketDesc d = {};
    d.local.family = NET_FAMILY_IPV4;
    d.local.address[0] = 127;
    d.local.address[3] = 1;
    d.local.port = port;
    d.poller = poller;
    d.max_datagram_size = 2048;
    sock = os_net_socket_open(&d, tlstest::heap());
    return sock != nullptr;
  }
  // Rebinds to a new local port (the next datagrams leave from it).
  void rebind() {
    NetSocket* old = sock;
    NetSocketDesc d = {};
    d.local.family = NET_FAMILY_IPV4;
    d.local.address[0] = 127;
    d.local.address[3] = 1;
    d.poller = poller;
    d.max_datagram_size = 2048;
    sock = os_net_socket_open(&d, tlstest::heap());
    os_net_socket_close(old);
  }
  u16 port() const { return os_net_local_address(sock).port; }
  ~UdpEndpoint() {
    quic_conn_free(conn);
    os_net_socket_close(sock);
    os_net_poller_destroy(poller);
  }
  void flush(u64 now) {
    static u8 buf[64 * 1500];
    NetAddress peer, first_peer{};
    u32 path, used = 0, seg = 0, count = 0;
    for (int i = 0; i < 4096; i++) {
      u32 n = quic_conn_send(conn, now, buf + used, 1500, &peer, &path);
      if (n && count && (n != seg || !quic_addr_equal_test(peer, first_peer) || used + n > sizeof buf - 1500)) {
        send_batch(buf, used, seg, first_peer);
        memmove(buf, buf + used, n);
        used = 0;
        count = 0;
      }
      if (!n) break;
      if (!count) {
        seg = n;
        first_peer = peer;
      }
      used += n;
      count++;
      if (n < seg) {  // a shorter datagram ends the run
        send_batch(buf, used, seg, first_peer);
        used = count = 0;
      }
    }
    if (used) send_batch(buf, used, seg, first_peer);
  }
  static bool quic_addr_equal_test(const NetAddress& a, const NetAddress& b) { return memcmp(&a, &b, sizeof a) == 0; }
  void send_batch(u8* data, u32 len, u32 seg, const NetAddress& to) {
    NetDatagram d = {};
    d.peer = to;
    d.data = data;
    d.length = len;
    if (segmented) {
      d.segment_size = len > seg ? seg : 0;
      os_net_send(sock, &d, 1);
      return;
    }
    for (u32 off = 0; off < len; off += seg) {
      d.data = data + off;
      d.length = std::min(seg, len - off);
      os_net_send(sock, &d, 1);
    }
  }
  // Receives what is waiting; a server makes its connection from the first Initial.
  void receive(u64 now) {
    static u8 bufs[64][2048];
    NetDatagram d[64];
    for (;;) {
      for (u32 i = 0; i < 64; i++) {
        d[i] = NetDatagram{};
        d[i].data = bufs[i];
        d[i].capacity = sizeof bufs[i];
      }
      u32 n = os_net_recv(sock, d, 64);
      for (u32 i = 0; i < n; i++) {
        received_datagrams++;
        u32 seg = d[i].segment_size ? d[i].segment_size : d[i].length;
        for (u32 off = 0; off < d[i].length; off += seg) {
          u32 len = d[i].length - off < seg ? d[i].length - off : seg;
          if (!conn && server) {
            QuicPacketHeader h;
            if (!quic_parse_header(d[i].data + off, len, 8, &h) || h.type != QUIC_PACKET_INITIAL || len < 1200)
              continue;
            conn = quic_conn_create_server(&config, tlstest::heap(), rng, nullptr, &h, path_id, &d[i].peer, now);
          }
          if (conn) quic_conn_on_datagram(conn, now, path_id, &d[i].peer, d[i].data + off, len);
        }
      }
      if (n < 64) break;
    }
  }
  // One turn of the owner's loop: wait for datagrams or the next timer (at most max_wait_us).
  void turn(u64 max_wait_us = 20000) {
    u64 now = wall_us();
    u64 wait = max_wait_us;
    if (conn) {
      u64 t = quic_conn_next_timeout(conn);
      if (t != QUIC_NONE) wait = t > now ? std::min<u64>(t - now, max_wait_us) : 0;
    }
    NetSocket* ready[1];
    os_net_poller_wait(poller, wait, ready, 1);
    now = wall_us();
    receive(now);
    if (!conn) return;
    if (quic_conn_next_timeout(conn) <= now) quic_conn_on_timeout(conn, now);
    QuicEvent e;
    while (quic_conn_poll_event(conn, &e)) events.push_back(e);
  }
};

// --- Minimal HTTP/3 (static-table QPACK only)

static inline void h3_frame(std::vector<u8>* out, u64 type, const std::vector<u8>& payload) {
  u8 tmp[16];
  WireWriter w = wire_writer(tmp, sizeof tmp);
  wire_write_varint(&w, type);
  wire_write_varint(&w, payload.size());
  out->insert(out->end(), tmp, w.pos);
  out->insert(out->end(), payload.begin(), payload.end());
}

// HEADERS for GET https://localhost<path>: :method GET (17), :scheme https (23), :authority
// (name 0) and :path (name 1) as literals with static name references.
static inline std::vector<u8> h3_request(const std::string& path) {
  std::string f = std::string("\x00\x00\xD1\xD7\x50\x09localhost\x51", 16) + (char)path.size() + path;
  std::vector<u8> out;
  h3_frame(&out, 0x01, std::vector<u8>(f.begin(), f.end()));
  return out;
}

// Reads HTTP/3 frames from a stream's bytes; DATA payloads are handed to `data`.
struct H3Reader {
  std::vector<u8> buf;
  u64 data_bytes = 0;
  u32 headers = 0;
  template <typename F>
  void feed(const u8* p, u32 n, F&& data) {
    buf.insert(buf.end(), p, p + n);
    for (;;) {
      WireReader r = wire_reader(buf.data(), (u32)buf.size());
      u64 type = wire_read_varint(&r), len = wire_read_varint(&r);
      if (r.failed || wire_remaining(&r) < len) return;
      const u8* payload = wire_read_bytes(&r, (u32)len);
      if (type == 0x00) {
        data(payload, (u32)len);
        data_bytes += len;
      } else if (type == 0x01) {
        headers++;
      }
      buf.erase(buf.begin(), buf.begin() + (r.pos - buf.data()));
    }
  }
};

// A seeded UDP relay between one client and a server on 127.0.0.1, on its own thread: each
// datagram is dropped, delayed by a random jitter (so reordered) or duplicated.
struct Relay {
  NetSocket* front = nullptr;  // the client talks to this one
  NetSocket* back = nullptr;   // and this one talks to the server
  NetPoller* poller = nullptr;
  NetAddress server{}, client{};
  u32 loss = 10, duplicate = 1;
  u64 jitter_us = 200000;
  // A bottleneck: bytes per second each way (0 = none), a fixed one-way delay and the longest
  // queue in time; a datagram that would wait longer is dropped at the tail.
  u64 rate = 0, delay_us = 0, queue_us = 0;
  u64 next_free[2] = {};
  u64 state = 0x2545F4914F6CDD1Dull;
  std::atomic<int> stop{0};
  std::thread thread;
  u64 forwarded = 0, dropped = 0, duplicated = 0;
  struct Held {
    u64 at;
    int to_server;
    std::vector<u8> bytes;
  };
  std::vector<Held> held;

  u64 next_rand() {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return state;
  }
  u16 open(u16 server_port) {
    poller = os_net_poller_create(tlstest::heap());
    NetSocketDesc d = {};
    d.local.family = NET_FAMILY_IPV4;
    d.local.address[0] = 127;
    d.local.address[3] = 1;
    d.poller = poller;
    d.max_datagram_size = 2048;
    front = os_net_socket_open(&d, tlstest::heap());
    back = os_net_socket_open(&d, tlstest::heap());
    server = d.local;
    server.port = server_port;
    thread = std::thread([this] { run(); });
    return os_net_local_address(front).port;
  }
  void run() {
    static thread_local u8 bufs[64][2048];
    while (!stop.load()) {
      NetSocket* ready[2];
      os_net_poller_wait(poller, 200, ready, 2);
      u64 now = wall_us();
      for (int side = 0; side < 2; side++) {
        NetSocket* s = side ? back : front;
        NetDatagram d[64];
        for (u32 i = 0; i < 64; i++) {
          d[i] = NetDatagram{};
          d[i].data = bufs[i];
          d[i].capacity = 2048;
        }
        u32 n = os_net_recv(s, d, 64);
        for (u32 i = 0; i < n; i++) {
          if (!side) client = d[i].peer;
          u32 seg = d[i].segment_size ? d[i].segment_size : d[i].length;
          for (u32 off = 0; off < d[i].length; off += seg) {
            u32 len = std::min(seg, d[i].length - off);
            if (loss && next_rand() % 100 < loss) {
              dropped++;
              continue;
            }
            u64 at = now;
            if (rate) {
              u64 start = std::max(now, next_free[side]);
              if (start - now > queue_us) {
                dropped++;
                continue;
              }
              next_free[side] = start + (u64)len * 1000000 / rate;
              at = next_free[side];
            }
            at += delay_us;
            int copies = duplicate && next_rand() % 100 < duplicate ? 2 : 1;
            duplicated += copies - 1;
            for (int k = 0; k < copies; k++)
              held.push_back(Held{at + (jitter_us ? next_rand() % (jitter_us + 1) : 0), !side,
                                  std::vector<u8>(d[i].data + off, d[i].data + off + len)});
          }
        }
      }
      for (size_t i = 0; i < held.size();) {
        if (held[i].at > now) {
          i++;
          continue;
        }
        NetDatagram out = {};
        out.peer = held[i].to_server ? server : client;
        out.data = held[i].bytes.data();
        out.length = (u32)held[i].bytes.size();
        os_net_send(held[i].to_server ? back : front, &out, 1);
        forwarded++;
        held[i] = std::move(held.back());
        held.pop_back();
      }
    }
  }
  ~Relay() {
    stop = 1;
    if (thread.joinable()) thread.join();
    os_net_socket_close(front);
    os_net_socket_close(back);
    os_net_poller_destroy(poller);
  }
};

}  // namespace quictest

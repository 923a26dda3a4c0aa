// Host sockets: lane counts, the routing byte of each packet form, RSS sockets per processor,
// software forwarding with its per-lane cap, handshakes of many clients whose datagrams reach
// the lanes' sockets in turn, and a server runtime over four RSS lanes that a client joins and
// mirrors.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/netcode/net_runtime_host.h"
#include "engine/netcode/net_runtime.h"
#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "lib/net/endpoint/endpoint_test_util.h"
#include "lib/net/endpoint/net_session_move.h"
#include "os/net/os_tcp_listener.h"
#include "net_test_util.h"

namespace {

TEST(NetRuntimeHost, LaneCountsAndRouting) {
  net_test_enter_lane();
  EXPECT_EQ(net_host_lane_count(300), 256u);
  EXPECT_EQ(net_host_lane_count(0), 1u);  // the test's lane context has one lane
  EXPECT_EQ(net_host_lane_count(4), 4u);
  struct Case {
    std::vector<u8> bytes;
    u32 received_on;
    u32 lane;
  } cases[] = {
      {{}, 2, 0},                                     // empty
      {{0x40}, 2, 0},                                 // short header of 1 byte
      {{0xE0, 0, 0, 0, 1, 8}, 2, 0},                  // long header of 6 bytes (Handshake)
      {{0xC3, 0, 0, 0, 1, 8, 7, 1, 2}, 2, 2},         // Initial stays where it arrived
      {{0xD0, 0, 0, 0, 1, 8, 7, 1, 2}, 3, 3},         // 0-RTT likewise
      {{0xC3, 0, 0, 0, 1, 4, 5, 1, 2}, 2, 1},         // a later Initial to the server's id: 5 % 4
      {{0xD0, 0, 0, 0, 1, 4, 7, 1, 2}, 2, 3},         // a later 0-RTT likewise
      {{0xC3, 0, 0, 0, 1}, 2, 2},                     // Initial too short for its id length
      {{0xE1, 0, 0, 0, 1, 8, 6, 1, 2}, 2, 2},         // Handshake: the connection id's first byte (6 % 4)
      {{0x41, 7, 9, 9}, 0, 3},                        // short header: byte 1 (7 % 4)
  };
  for (const Case& c : cases)
    EXPECT_EQ(net_host_route(c.bytes.data(), (u32)c.bytes.size(), 4, c.received_on), c.lane);
}

NetHostDesc desc(u32 lanes, u32 processors) {
  NetHostDesc d{};
  net_quic_config_defaults(&d.config);
  d.config.max_sessions = 8;
  d.socket.local.family = NET_FAMILY_IPV4;
  d.socket.local.address[0] = 127;
  d.socket.local.address[3] = 1;
  d.lanes = lanes;
  d.processors = processors;
  d.heap_reserve = MB(64);
  return d;
}

TEST(NetRuntimeHost, RssSocketsAndForwarding) {
  net_test_enter_lane();
  CountingHeap heap;
  NetHost h;
  NetHostDesc d = desc(4, 8);
  ASSERT_TRUE(net_host_create(&h, &d, &heap.alloc, 1000, 1800000000));
  EXPECT_EQ(h.mode, (u32)NET_HOST_RSS);
  EXPECT_EQ(h.socket_count, 8u);
  EXPECT_NE(h.local.port, 0);
  for (u32 j = 0; j < 4; ++j) {
    EXPECT_EQ(h.lanes[j].send_socket, h.sockets[j]);
    EXPECT_EQ(net_host_endpoint(&h, j)->config.endpoint_index, j);
  }
  EXPECT_EQ(net_host_endpoint(&h, 4), nullptr);
  // Lane 1 forwards 129 datagrams to lane 2: 128 are queued, one is dropped; lane 2 reads them
  // from the sorted batch in the order they were forwarded.
  NetDatagram rec{};
  rec.peer = h.local;
  for (u32 i = 0; i < 129; ++i) {
    u8 payload[3] = {0x41, 2, (u8)i};
    net_host_queue_datagram(&h.lanes[1], payload, sizeof payload, &rec, 2);
  }
  EXPECT_EQ(h.lanes[1].forward_count, 128u);
  EXPECT_EQ(h.dropped, 1u);
  net_host_on_socket_event(&h, 2000, 0);
  EXPECT_EQ(h.batch_count, 128u);
  EXPECT_EQ(h.lanes[1].forward_count, 0u);
  std::vector<std::vector<u8>> buffers(200, std::vector<u8>(2048));
  std::vector<NetDatagram> out(200);
  for (u32 i = 0; i < 200; ++i) out[i] = NetDatagram{{}, buffers[i].data(), 0, 2048, 0};
  EXPECT_EQ(net_host_recv(&h.lanes[0], out.data(), 200), 0u);
  u32 got = net_host_recv(&h.lanes[2], out.data(), 200);
  ASSERT_EQ(got, 128u);
  for (u32 i = 0; i < got; ++i) EXPECT_EQ(out[i].data[2], (u8)i);
  net_host_free(&h);
  EXPECT_EQ(h.lane_count, 0u);
  EXPECT_EQ(heap.live, 0);
  // One lane: one socket of the lane's own, never forwarding.
  d = desc(1, 8);
  ASSERT_TRUE(net_host_create(&h, &d, &heap.alloc, 1000, 1800000000));
  EXPECT_EQ(h.mode, (u32)NET_HOST_SINGLE);
  EXPECT_EQ(h.socket_count, 0u);
  net_host_free(&h);
  EXPECT_EQ(heap.live, 0);
}

// A socket read that gives a datagram for the other lane and then one for the reading lane: the
// kept datagram reaches the first record without taking that record's buffer away, so every
// record keeps the buffer its caller gave it. The caller, like the endpoint, makes ready again
// only the records a read returned; two datagrams of the next read then each keep their own
// bytes (with a buffer handed on, both would land in one buffer and the first record would
// carry the second datagram under the first one's sender).
TEST(NetRuntimeHost, KeptDatagramsLeaveEveryRecordItsOwnBuffer) {
  net_test_enter_lane();
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);  // the kernel keeps picking one socket
  CountingHeap heap;
  NetHost h;
  NetHostDesc d = desc(2, 2);
  ASSERT_TRUE(net_host_create(&h, &d, &heap.alloc, 1000, 1800000000));
  ASSERT_EQ(h.mode, (u32)NET_HOST_RSS);
  NetSocketDesc sd{};
  sd.local = d.socket.local;
  NetSocket* sender = os_net_socket_open(&sd, &heap.alloc);
  ASSERT_NE(sender, nullptr);
  auto send = [&](std::vector<u8> bytes) {
    NetDatagram g{h.local, bytes.data(), (u32)bytes.size(), 0, 0};
    ASSERT_EQ(os_net_send(sender, &g, 1), 1u);
  };
  constexpr u32 kRecords = 8;
  std::vector<std::vector<u8>> buffers(kRecords, std::vector<u8>(2048));
  std::vector<NetDatagram> out(kRecords);
  for (u32 i = 0; i < kRecords; ++i) out[i] = NetDatagram{{}, buffers[i].data(), 0, 2048, 0};
  auto read = [&](u32 lane) {
    h.lanes[lane].polled = 0;
    const u32 n = net_host_recv(&h.lanes[lane], out.data(), kRecords);
    for (u32 i = 0; i < kRecords; ++i) EXPECT_EQ(out[i].data, buffers[i].data()) << "record " << i;
    for (u32 i = 0; i < n; ++i) out[i] = NetDatagram{{}, buffers[i].data(), 0, 2048, 0};
    return n;
  };
  // Which lane's socket this sender's datagrams reach: a probe for lane 0 is kept there, or
  // forwarded from lane 1.
  send({0x41, 0, 'p'});
  u32 on = 2;
  for (u32 i = 0; i < 1000 && on == 2; ++i) {
    if (read(0) == 1) on = 0;
    else if (read(1) == 0 && h.forwarded == 1) on = 1;
    else usleep(1000);
  }
  ASSERT_NE(on, 2u);
  net_host_on_socket_event(&h, 2000, 0);  // the forwarded probe, if any, into the batch
  h.lanes[0].cursor = h.range_start[1];    // and past it
  const u32 other = 1 - on;
  const u64 forwarded = h.forwarded;
  send({0x41, (u8)other, 'a'});
  send({0x41, (u8)on, 'b', 'b'});
  ASSERT_EQ(read(on), 1u);
  EXPECT_EQ(h.forwarded, forwarded + 1);
  send({0x41, (u8)on, 'c', 'c', 'c'});
  send({0x41, (u8)on, 'd', 'd', 'd', 'd'});
  std::string got;
  for (u32 i = 0; i < 1000 && got.size() < 2; ++i) {
    h.lanes[on].polled = 0;
    const u32 n = net_host_recv(&h.lanes[on], out.data(), kRecords);
    for (u32 k = 0; k < n; ++k) {
      EXPECT_EQ(out[k].length, 5u + (u32)got.size()) << "record " << k;
      got += (char)out[k].data[2];
    }
    for (u32 k = 0; k < n; ++k) out[k] = NetDatagram{{}, buffers[k].data(), 0, 2048, 0};
  }
  EXPECT_EQ(got, "cd");
  os_net_socket_close(sender);
  net_host_free(&h);
  EXPECT_EQ(heap.live, 0);
  sched_setaffinity(0, sizeof before, &before);
}

// The third of 8 RSS sockets cannot open (the process runs out of descriptors right there):
// the ERROR line names socket 2 of 8 and the host is left empty, nothing open or allocated.
TEST(NetRuntimeHost, AFailingRssSocketLeavesNothing) {
  net_test_enter_lane();
  {  // the platform's network layer starts (its own descriptors stay for the process)
    CountingHeap heap;
    NetHost h;
    NetHostDesc d = desc(4, 8);
    ASSERT_TRUE(net_host_create(&h, &d, &heap.alloc, 1000, 1800000000));
    net_host_free(&h);
  }
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  i32 probe = open("/dev/null", O_RDONLY);  // the lowest free descriptor
  ASSERT_GE(probe, 0);
  close(probe);
  bool seen = false;
  for (i32 limit = probe + 1; limit < probe + 256 && !seen; ++limit) {
    CountingHeap heap;
    NetHost h;
    NetHostDesc d = desc(4, 8);
    NetTestLog log;
    rlimit low = saved;
    low.rlim_cur = (rlim_t)limit;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    bool ok = net_host_create(&h, &d, &heap.alloc, 1000, 1800000000);
    setrlimit(RLIMIT_NOFILE, &saved);
    if (ok) {
      net_host_free(&h);
      break;  // every socket opened: the failing limits lie below
    }
    if (!log.has("net host: RSS socket 2 of 8 failed")) continue;
    seen = true;
    EXPECT_EQ(h.lane_count, 0u);
    EXPECT_EQ(h.lanes, nullptr);
    EXPECT_EQ(heap.live, 0);
    i32 after = open("/dev/null", O_RDONLY);
    EXPECT_EQ(after, probe);  // every descriptor went back
    close(after);
  }
  EXPECT_TRUE(seen);
}

// The host's replies leave through the loopback network's server port.
NetDatagramIo* g_reply_io;
u32 reply_through_loopback(void*, const NetDatagram* datagrams, u32 count) {
  return g_reply_io->send_batch(g_reply_io->user, datagrams, count);
}

// The kernel hands a client's datagrams to the socket of the shared port that belongs to the
// processor the sender ran on. Here every client moves to another processor after its first
// datagram: its first Initial reaches one lane's socket, all later datagrams the next lane's,
// and the host forwards them as its receive would. Every client completes its handshake on the
// lane that holds its connection.
TEST(NetRuntimeHost, HandshakesCompleteWhicheverSocketReceives) {
  net_test_enter_lane();
  for (u32 lanes : {2u, 4u}) {
    SCOPED_TRACE(lanes);
    eptest::World w;
    CountingHeap heap;
    NetHost h;
    NetHostDesc d = desc(lanes, lanes);
    d.config = w.server_config;
    d.config.max_sessions = 16;
    ASSERT_TRUE(net_host_create(&h, &d, &heap.alloc, w.now, eptest::kUnixStart));
    ASSERT_EQ(h.mode, (u32)NET_HOST_RSS);
    g_reply_io = w.bind(1);
    for (u32 i = 0; i < lanes; ++i) h.lanes[i].endpoint.io.send_batch = reply_through_loopback;
    constexpr u32 kClients = 12;
    for (u32 c = 0; c < kClients; ++c) w.connect(w.token(100 + c));
    std::vector<std::vector<u8>> buffers(64, std::vector<u8>(2048));
    std::vector<NetDatagram> in(64);
    std::vector<u32> seen(65536, 0);
    auto established = [&] {
      for (auto& c : w.clients)
        if (!c->event(NET_EVENT_CONNECTED)) return false;
      return h.sessions == kClients;
    };
    for (u32 tick = 0; tick < 3000 && !established(); ++tick) {
      w.tick();
      for (;;) {
        for (u32 i = 0; i < 64; ++i) in[i] = NetDatagram{{}, buffers[i].data(), 0, 2048, 0};
        u32 got = g_reply_io->recv_batch(g_reply_io->user, in.data(), 64);
        for (u32 k = 0; k < got; ++k) {
          u32 on = (in[k].peer.port + (seen[in[k].peer.port]++ ? 1 : 0)) % lanes;
          u32 to = net_host_route(in[k].data, in[k].length, lanes, on);
          net_host_queue_datagram(&h.lanes[on], in[k].data, in[k].length, &in[k], to);
        }
        if (got < 64) break;
      }
      net_host_on_socket_event(&h, w.now, 0);
      net_host_poll(&h, 0, 1);
      net_host_on_socket_event(&h, w.now, 1);
      net_host_poll(&h, 0, 1);
    }
    EXPECT_TRUE(established());
    EXPECT_EQ(h.sessions, kClients);
    // No lane met a packet of a connection it does not hold (a lost acknowledgement that only
    // the client's retransmissions without it made up for).
    u32 per_lane = 0;
    u64 stray = 0;
    for (u32 i = 0; i < lanes; ++i) {
      per_lane += h.lanes[i].endpoint.server.connection_count;
      stray += h.lanes[i].endpoint.server.counters.initials_dropped_room_left;
    }
    EXPECT_EQ(per_lane, kClients);
    EXPECT_EQ(stray, 0u);
    EXPECT_EQ(h.dropped, 0u);
    net_host_free(&h);
    EXPECT_EQ(heap.live, 0);
  }
}

// A client falls back to the WebSocket (served by the first lane) while its QUIC is held back;
// when QUIC gets through, the kernel hands its datagrams to the second lane's socket, so the
// ATTACH that asks to take the session over reaches another lane than the WebSocket session.
// The host's cross-lane step moves the session there: one MOVED event on the second lane naming
// the first, numbered messages both ways arrive once and in order across the move, and the
// WebSocket goes once the move is done.
TEST(NetRuntimeHost, SessionMovesOntoQuicThatReachedAnotherLane) {
  net_test_enter_lane();
  eptest::World w;
  w.server_config.sessions_may_move = 1;
  CountingHeap heap;
  NetHost h;
  NetHostDesc d = desc(2, 2);
  d.config = w.server_config;
  ASSERT_TRUE(net_host_create(&h, &d, &heap.alloc, w.now, eptest::kUnixStart));
  ASSERT_EQ(h.mode, (u32)NET_HOST_RSS);
  TcpListener* listener = os_tcp_listen_plain("127.0.0.1", 0);
  ASSERT_NE(listener, nullptr);
  net_endpoint_set_tcp_listener(&h.lanes[0].endpoint, listener);
  std::string url = "ws://127.0.0.1:" + std::to_string(os_tcp_listener_port(listener)) + "/qx";
  g_reply_io = w.bind(1);
  for (u32 i = 0; i < 2; ++i) h.lanes[i].endpoint.io.send_batch = reply_through_loopback;
  NetEndpointConfig cc = w.client_config;
  cc.fallback_url = url.c_str();
  cc.fallback_delay_ms = 20;
  NetSimulator sim{};
  NetSim blocked{};
  blocked.up.loss = 1000000;  // QUIC does not get through until unblocked
  net_sim_init(&sim, &blocked, 7, tlstest::heap());
  eptest::Side* c = w.connect(w.token(77), 0, &cc, &sim);

  struct LaneEvent {
    u32 lane;
    NetEvent e;
  };
  std::vector<LaneEvent> events;
  std::vector<u32> up;  // numbers received by the server, in order of arrival
  std::vector<u32> up_lane;
  u32 server_session = NET_SESSION_NONE, server_lane = 0, sent_up = 0, sent_down = 0;
  std::vector<u8> buffer(2048);
  auto step = [&](bool traffic) {
    w.tick();
    for (;;) {  // every datagram for the server reaches the second lane's socket
      NetDatagram in{{}, buffer.data(), 0, 2048, 0};
      if (!g_reply_io->recv_batch(g_reply_io->user, &in, 1)) break;
      net_host_queue_datagram(&h.lanes[1], in.data, in.length, &in, net_host_route(in.data, in.length, 2, 1));
    }
    net_host_on_socket_event(&h, w.now, 0);
    net_host_poll(&h, 0, 1);
    net_host_flush(&h);
    for (u32 i = 0; i < 2; ++i) {
      NetEvent e;
      while (net_endpoint_poll_event(&h.lanes[i].endpoint, &e)) {
        events.push_back({i, e});
        if (e.type == NET_EVENT_CONNECTED || e.type == NET_EVENT_MOVED) {
          server_session = e.session;
          server_lane = i;
        }
      }
      NetMessage m;
      while (net_endpoint_poll_message(&h.lanes[i].endpoint, &m)) {
        u32 n;
        memcpy(&n, m.bytes, 4);
        up.push_back(n);
        up_lane.push_back(i);
      }
    }
    if (traffic) {
      u8 b[4];
      memcpy(b, &sent_up, 4);
      if (net_session_send(&c->ep, c->ep.main_session, 2, b, 4, 1)) sent_up++;
      memcpy(b, &sent_down, 4);
      if (server_session != NET_SESSION_NONE &&
          net_session_send(&h.lanes[server_lane].endpoint, server_session, 2, b, 4, 1))
        sent_down++;
    }
    net_host_on_socket_event(&h, w.now, 1);
    net_host_poll(&h, 0, 1);
    net_host_flush(&h);
    poll(nullptr, 0, 1);  // real time for the platform's WebSocket threads
  };
  auto main_session = [&] { return net_session_get(&c->ep, c->ep.main_session); };
  auto pump = [&](const std::function<bool()>& done, bool traffic, u32 limit) {
    for (u32 i = 0; i < limit && !done(); ++i) step(traffic);
    return done();
  };
  // On the WebSocket of the first lane, movable.
  ASSERT_TRUE(pump(
      [&] {
        NetSession* m = main_session();
        return m && m->state == NET_SESSION_ESTABLISHED && m->move && m->move->state == NET_MOVE_KEY_KNOWN &&
               server_session != NET_SESSION_NONE;
      },
      false, 5000));
  EXPECT_EQ(main_session()->kind, (u32)NET_KIND_WEBSOCKET);
  EXPECT_EQ(server_lane, 0u);
  EXPECT_EQ(h.lanes[0].endpoint.websocket_sessions, 1u);
  const u32 ws_session = server_session;
  for (u32 i = 0; i < 20; ++i) step(true);  // traffic on the WebSocket first
  sim.settings.up.loss = 0;
  ASSERT_TRUE(pump([&] { return server_lane == 1 && main_session()->kind == (u32)NET_KIND_QUIC; }, true, 8000));
  for (u32 i = 0; i < 20; ++i) step(true);  // and on QUIC after the move
  ASSERT_TRUE(pump(
      [&] {
        NetSession* m = main_session();
        return up.size() == sent_up && c->messages.size() == sent_down && !m->ws &&
               h.lanes[0].endpoint.websocket_sessions + h.lanes[1].endpoint.websocket_sessions == 0;
      },
      false, 3000));
  u32 moved = 0;
  for (const LaneEvent& le : events) {
    EXPECT_NE(le.e.type, (u32)NET_EVENT_CLOSED);
    if (le.e.type != NET_EVENT_MOVED) continue;
    moved++;
    EXPECT_EQ(le.lane, 1u);
    EXPECT_EQ(le.e.code, 0u);  // the lane that held the session before
    EXPECT_EQ(le.e.previous_session, ws_session);
    EXPECT_EQ(le.e.client_id, 77u);
  }
  EXPECT_EQ(moved, 1u);
  EXPECT_EQ(h.sessions, 1u);
  EXPECT_EQ(h.lanes[1].endpoint.server.connection_count, 1u);
  // Every message once and in order, on the first lane before the move and the second after it.
  ASSERT_GT(sent_up, 40u);
  for (u32 i = 0; i < up.size(); ++i) ASSERT_EQ(up[i], i);
  EXPECT_EQ(up_lane.front(), 0u);
  EXPECT_EQ(up_lane.back(), 1u);
  for (u32 i = 0; i < c->messages.size(); ++i) {
    u32 n;
    memcpy(&n, c->messages[i].bytes.data(), 4);
    ASSERT_EQ(n, i);
  }
  EXPECT_GT(sent_down, 40u);
  for (auto& side : w.clients) {
    net_endpoint_free(&side->ep);
    side->live = false;
  }
  net_host_free(&h);
  os_tcp_listener_close(listener);
  net_sim_free(&sim);
  EXPECT_EQ(heap.live, 0);
}

TEST(NetRuntimeHost, ServerOnFourRssLanesServesAClient) {
  net_test_enter_lane();
  CountingHeap heap;
  NetTestTypes types;
  NetComponentDesc* pos = types.desc("HostPos", 0x9301, "iii", 3);
  types.type("piece", {pos});
  EcsWorld* sw = ecs_world_create();
  EcsWorld* cw = ecs_world_create();
  NetcodeDesc d{};
  d.role = NETCODE_SERVER;
  d.world = sw;
  d.registry = types.reg();
  d.alloc = &heap.alloc;
  d.server_desc.max_ghosts = 64;
  d.server_desc.max_connections = 4;
  d.server.bind_address = "127.0.0.1";
  d.server.socket_lanes = 4;
  NetcodeRuntime* server = netcode_init(&d);
  ASSERT_NE(server, nullptr);
  {
    NetTestLog log;
    netcode_frame(server, 1.0f / 60.0f);
    EXPECT_TRUE(log.has("(4 slots, RSS sockets) with a fingerprinted certificate"));
  }
  u64 pos_id = ecs_component_register(sw, 12, 4, "HostPos");
  u64 e = ecs_entity_new(sw);
  NetGhost g{0, 0, 0, 0};
  ecs_set(sw, e, server->server->ghost_id, &g);
  u32 p[3] = {1, 2, 3};
  ecs_set(sw, e, pos_id, p);
  u8 ticket[NETCODE_TICKET_MAX];
  NetcodeTicketDesc td{};
  td.client_id = 1;
  u32 n = netcode_make_ticket(server, &td, ticket, sizeof ticket);
  ASSERT_GT(n, 0u);
  NetcodeDesc cd = d;
  cd.role = NETCODE_CLIENT;
  cd.world = cw;
  cd.client.ticket = ticket;
  cd.client.ticket_len = n;
  NetcodeRuntime* client = netcode_init(&cd);
  ASSERT_NE(client, nullptr);
  auto mirrored = [&] {
    const NetGhost* sg = (const NetGhost*)ecs_get(sw, e, server->server->ghost_id);
    if (!client->client || sg->index == 0) return false;
    const GhostMirrorEntry& m = client->client->mirror[sg->index];
    return m.in_use && m.history && memcmp(m.history + (u64)m.history_head * 3, p, 12) == 0;
  };
  for (u32 i = 0; i < 3000 && !mirrored(); ++i) {
    netcode_frame(server, 1.0f / 60.0f);
    netcode_frame(client, 1.0f / 60.0f);
  }
  EXPECT_TRUE(mirrored());
  EXPECT_EQ(server->connection_count, 1u);
  netcode_close(client);
  netcode_close(server);
  EXPECT_EQ(heap.live, 0);
  ecs_world_destroy(sw);
  ecs_world_destroy(cw);
}

}  // namespace

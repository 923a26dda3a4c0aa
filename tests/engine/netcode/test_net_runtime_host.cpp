// Host sockets: lane counts, the routing byte of each packet form, RSS sockets per processor,
// software forwarding with its per-lane cap, handshakes of many clients whose datagrams reach
// the lanes' sockets in turn, and a server runtime over four RSS lanes that a client joins and
// mirrors.
#include <gtest/gtest.h>

#include <vector>

#include "engine/netcode/net_runtime_host.h"
#include "engine/netcode/net_runtime.h"
#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "lib/net/endpoint/endpoint_test_util.h"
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

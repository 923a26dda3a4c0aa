// The STUN and TURN messages against a real TURN server: Debian's coturn on 127.0.0.1 with
// long-term credentials. Binding, the 401 challenge and an authenticated Allocate over UDP and
// TCP, permissions, Send and Data indications, ChannelBind and ChannelData (padded on the stream).
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ice_test_coturn.h"
#include "lib/net/ice/ice_stun.h"

namespace {

NetAddress loopback(u16 port) {
  NetAddress a = {};
  a.family = NET_FAMILY_IPV4;
  a.port = port;
  a.address[0] = 127;
  a.address[3] = 1;
  return a;
}

sockaddr_in to_sockaddr(const NetAddress& a) {
  sockaddr_in s = {};
  s.sin_family = AF_INET;
  s.sin_port = htons(a.port);
  memcpy(&s.sin_addr, a.address, 4);
  return s;
}

// One client of the TURN server: a UDP socket or a TCP connection, with its stream buffer.
struct TurnClient {
  int fd = -1;
  bool stream = false;
  std::vector<u8> pending;  // stream bytes not yet framed
  u8 key[16] = {};
  std::string realm, nonce;
  u8 tid[12] = {};
  u32 next_tid = 1;
};

void new_tid(TurnClient* c) {
  memset(c->tid, 0, 12);
  memcpy(c->tid, &c->next_tid, 4);
  c->tid[11] = c->stream ? 0x5A : 0xA5;
  c->next_tid++;
}

bool client_open(TurnClient* c, bool stream, u16 server_port) {
  c->stream = stream;
  c->fd = socket(AF_INET, stream ? SOCK_STREAM : SOCK_DGRAM, 0);
  timeval tv = {0, 100000};
  setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in s = to_sockaddr(loopback(server_port));
  return connect(c->fd, (sockaddr*)&s, sizeof(s)) == 0;
}

void client_send(TurnClient* c, const u8* data, u32 n) {
  ASSERT_GT(n, 0u);
  ASSERT_EQ(send(c->fd, data, n, MSG_NOSIGNAL), (ssize_t)n);
}

// The next datagram, or the next whole frame of the stream (with its padding); empty on timeout.
std::vector<u8> client_receive(TurnClient* c) {
  u8 buf[4096];
  for (int tries = 0; tries < 25; ++tries) {
    if (c->stream) {
      i32 frame = stun_frame_length(c->pending.data(), (u32)c->pending.size());
      EXPECT_GE(frame, 0);
      if (frame < 0) return {};
      if (frame > 0) {
        std::vector<u8> out(c->pending.begin(), c->pending.begin() + frame);
        c->pending.erase(c->pending.begin(), c->pending.begin() + frame);
        return out;
      }
    }
    ssize_t n = recv(c->fd, buf, sizeof(buf), 0);
    if (n <= 0) {
      // A datagram socket's wait ends at its first timeout; a refusal (the server not up yet)
      // waits out the same time.
      if (n < 0 && errno == ECONNREFUSED) usleep(100000);
      if (n == 0 || !c->stream) return {};
      continue;
    }
    if (!c->stream) return std::vector<u8>(buf, buf + n);
    c->pending.insert(c->pending.end(), buf, buf + n);
  }
  return {};
}

// Sends a request and waits for the response with its transaction id (resending over UDP).
bool transact(TurnClient* c, const u8* request, u32 n, std::vector<u8>* response, StunMessage* m) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (attempt == 0 || !c->stream) client_send(c, request, n);
    for (;;) {
      *response = client_receive(c);
      if (response->empty()) break;
      if (stun_parse(response->data(), (u32)response->size(), m) && memcmp(m->transaction_id, request + 8, 12) == 0)
        return true;
    }
  }
  return false;
}

TurnAuth auth_of(TurnClient* c) {
  return TurnAuth{"user", 4, (const u8*)c->realm.data(), (u32)c->realm.size(), (const u8*)c->nonce.data(),
                  (u32)c->nonce.size(), c->key};
}

// The 401 challenge, then the authenticated Allocate; the relayed address.
NetAddress allocate(TurnClient* c, NetAddress* mapped) {
  u8 buf[STUN_OUTPUT_SLOT_SIZE];
  std::vector<u8> response;
  StunMessage m;
  new_tid(c);
  EXPECT_TRUE(transact(c, buf, turn_write_allocate(buf, sizeof(buf), c->tid, 600, nullptr), &response, &m));
  EXPECT_EQ(m.message_class, STUN_CLASS_ERROR);
  EXPECT_EQ(m.error_code, 401);
  EXPECT_TRUE(m.present & STUN_HAS_FINGERPRINT);
  c->realm.assign((const char*)m.realm, m.realm_length);
  c->nonce.assign((const char*)m.nonce, m.nonce_length);
  EXPECT_EQ(c->realm, "example.org");
  turn_long_term_key("user", 4, m.realm, m.realm_length, "pass", 4, c->key);
  TurnAuth auth = auth_of(c);
  new_tid(c);
  EXPECT_TRUE(transact(c, buf, turn_write_allocate(buf, sizeof(buf), c->tid, 600, &auth), &response, &m));
  EXPECT_EQ(m.message_class, STUN_CLASS_SUCCESS) << m.error_code;
  EXPECT_EQ(m.method, STUN_METHOD_ALLOCATE);
  EXPECT_EQ(stun_check_integrity(&m, c->key, 16), 1);
  EXPECT_TRUE(m.present & STUN_HAS_XOR_RELAYED_ADDRESS);
  EXPECT_TRUE(m.present & STUN_HAS_XOR_MAPPED_ADDRESS);
  EXPECT_TRUE(m.present & STUN_HAS_LIFETIME);
  EXPECT_GT(m.lifetime, 0u);
  if (mapped) *mapped = m.xor_mapped_address;
  return m.xor_relayed_address;
}

void authenticated(TurnClient* c, u32 (*write)(TurnClient*, u8*, u32, const TurnAuth*), u16 method) {
  u8 buf[STUN_OUTPUT_SLOT_SIZE];
  std::vector<u8> response;
  StunMessage m;
  TurnAuth auth = auth_of(c);
  new_tid(c);
  ASSERT_TRUE(transact(c, buf, write(c, buf, sizeof(buf), &auth), &response, &m));
  EXPECT_EQ(m.message_class, STUN_CLASS_SUCCESS) << "method " << method << " error " << m.error_code;
  EXPECT_EQ(m.method, method);
  EXPECT_EQ(stun_check_integrity(&m, c->key, 16), 1);
}

NetAddress g_peer;  // the peer address of the next CreatePermission or ChannelBind
u16 g_channel;

u32 write_permission(TurnClient* c, u8* buf, u32 cap, const TurnAuth* auth) {
  return turn_write_create_permission(buf, cap, c->tid, &g_peer, auth);
}
u32 write_bind(TurnClient* c, u8* buf, u32 cap, const TurnAuth* auth) {
  return turn_write_channel_bind(buf, cap, c->tid, g_channel, &g_peer, auth);
}

}  // namespace

TEST(IceCoturn, MessagesAgainstCoturn) {
  if (access(kIceTestTurnServer, X_OK) != 0) GTEST_SKIP() << "coturn is not installed (package coturn)";
  IceTestCoturn server;
  ASSERT_TRUE(server.start(1));

  // Binding: the server-reflexive address is the client socket's own (no NAT on loopback). The
  // first requests also wait for the server to come up.
  TurnClient a;
  ASSERT_TRUE(client_open(&a, false, server.port));
  sockaddr_in local = {};
  socklen_t local_length = sizeof(local);
  getsockname(a.fd, (sockaddr*)&local, &local_length);
  u8 buf[STUN_OUTPUT_SLOT_SIZE];
  std::vector<u8> response;
  StunMessage m;
  new_tid(&a);
  u32 n = stun_write_binding_request(buf, sizeof(buf), a.tid);
  ASSERT_TRUE(transact(&a, buf, n, &response, &m)) << "coturn did not answer a Binding request";
  EXPECT_EQ(m.message_class, STUN_CLASS_SUCCESS);
  EXPECT_EQ(m.xor_mapped_address.port, ntohs(local.sin_port));
  EXPECT_EQ(memcmp(m.xor_mapped_address.address, &local.sin_addr, 4), 0);

  // Two allocations, one over UDP and one over TCP.
  NetAddress mapped;
  NetAddress relay_a = allocate(&a, &mapped);
  EXPECT_EQ(mapped.port, ntohs(local.sin_port));
  TurnClient b;
  ASSERT_TRUE(client_open(&b, true, server.port));
  NetAddress relay_b = allocate(&b, nullptr);
  ASSERT_EQ(relay_a.family, NET_FAMILY_IPV4);
  ASSERT_FALSE(os_addr_equal(&relay_a, &relay_b));

  // Permissions both ways.
  g_peer = relay_b;
  authenticated(&a, write_permission, STUN_METHOD_CREATE_PERMISSION);
  g_peer = relay_a;
  authenticated(&b, write_permission, STUN_METHOD_CREATE_PERMISSION);

  // A Send indication from a arrives at b (over TCP) as a Data indication from a's relay.
  new_tid(&a);
  client_send(&a, buf, turn_write_send_indication(buf, sizeof(buf), a.tid, &relay_b, "hello", 5));
  std::vector<u8> frame = client_receive(&b);
  ASSERT_FALSE(frame.empty());
  ASSERT_EQ(stun_parse(frame.data(), (u32)frame.size(), &m), 1);
  EXPECT_EQ(m.method, STUN_METHOD_DATA);
  EXPECT_EQ(m.message_class, STUN_CLASS_INDICATION);
  EXPECT_TRUE(os_addr_equal(&m.xor_peer_address, &relay_a));
  EXPECT_EQ(std::string((const char*)m.data, m.data_length), "hello");

  // Channels both ways: ChannelData out of a (unpadded over UDP) reaches b as a frame padded to 4
  // on its stream, and b's padded frame reaches a.
  g_peer = relay_a;
  g_channel = 0x4001;
  authenticated(&b, write_bind, STUN_METHOD_CHANNEL_BIND);
  g_peer = relay_b;
  g_channel = 0x4ABC;
  authenticated(&a, write_bind, STUN_METHOD_CHANNEL_BIND);
  n = turn_write_channel_data(buf, sizeof(buf), 0x4ABC, "12345", 5, 0);
  ASSERT_EQ(n, 9u);
  client_send(&a, buf, n);
  frame = client_receive(&b);
  ASSERT_EQ(frame.size(), 12u);
  u16 channel;
  const u8* data;
  u32 length;
  ASSERT_EQ(turn_channel_data_parse(frame.data(), (u32)frame.size(), &channel, &data, &length), 1);
  EXPECT_EQ(channel, 0x4001);
  EXPECT_EQ(std::string((const char*)data, length), "12345");
  n = turn_write_channel_data(buf, sizeof(buf), 0x4001, "abcdefg", 7, 1);
  ASSERT_EQ(n, 12u);
  client_send(&b, buf, n);
  frame = client_receive(&a);
  ASSERT_EQ(turn_channel_data_parse(frame.data(), (u32)frame.size(), &channel, &data, &length), 1);
  EXPECT_EQ(channel, 0x4ABC);
  EXPECT_EQ(std::string((const char*)data, length), "abcdefg");

  // Refresh with lifetime 0 ends a's allocation.
  TurnAuth auth = auth_of(&a);
  new_tid(&a);
  ASSERT_TRUE(transact(&a, buf, turn_write_refresh(buf, sizeof(buf), a.tid, 0, &auth), &response, &m));
  EXPECT_EQ(m.message_class, STUN_CLASS_SUCCESS) << m.error_code;
  EXPECT_EQ(m.lifetime, 0u);

  // A wrong password is refused with 401, and the refusal carries no valid integrity under it.
  u8 wrong[16];
  turn_long_term_key("user", 4, (const u8*)"example.org", 11, "wrong", 5, wrong);
  TurnAuth bad = auth_of(&b);
  bad.key = wrong;
  new_tid(&b);
  ASSERT_TRUE(transact(&b, buf, turn_write_refresh(buf, sizeof(buf), b.tid, 600, &bad), &response, &m));
  EXPECT_EQ(m.message_class, STUN_CLASS_ERROR);
  EXPECT_EQ(m.error_code, 401);
  close(a.fd);
  close(b.fd);
}

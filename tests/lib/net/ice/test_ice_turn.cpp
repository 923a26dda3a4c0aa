// The agent's TURN client against a scripted server on a fake clock: authentication, lifetimes
// and refreshes, failures and retries, the 437 answer, turn_wrap; and two relay-only agents
// connecting through a real coturn on 127.0.0.1.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../../quic/quic_test_heap.h"
#include "ice_test_coturn.h"
#include "ice_test_pcap.h"
#include "lib/net/ice/ice_agent.h"
#include "lib/net/ice/ice_stream.h"
#include "lib/net/ice/ice_stun.h"

namespace {

NetAddress v4(u8 a, u8 b, u8 c, u8 d, u16 port) {
  NetAddress out = {};
  out.family = NET_FAMILY_IPV4;
  out.port = port;
  out.address[0] = a;
  out.address[1] = b;
  out.address[2] = c;
  out.address[3] = d;
  return out;
}

const NetAddress kServer = v4(192, 0, 2, 30, 3478);

// A scripted TURN server: answers each request the agent sends according to `answer`.
struct Scripted {
  CountingHeap heap;
  IceAgent* agent = nullptr;
  u8 key[16];
  u32 allocates = 0, refreshes = 0;
  std::vector<u64> allocate_times;
  // error code for Allocate (0: success), LIFETIME in the success (0: none)
  u16 allocate_error = 0;
  bool always_401 = false;
  bool stale_once = false;  // the next authenticated request gets 438 with a new nonce
  std::string nonce = "nonce1";
  u32 lifetime = 600;

  explicit Scripted(u32 turn_lifetime = 0) {
    counting_heap_init(&heap);
    u8 seed[32] = {42};
    NetAddress host = v4(10, 0, 0, 1, 5000);
    IceServerDesc turn = {ICE_SERVER_TURN, ICE_TRANSPORT_UDP, kServer, "user", 4, "pass", 4};
    IceAgentConfig config = {};
    config.host_addresses = &host;
    config.host_count = 1;
    config.port = 5000;
    config.servers = &turn;
    config.server_count = 1;
    config.rng_seed = seed;
    config.turn_lifetime_s = turn_lifetime;
    agent = ice_agent_create(&config, &heap.allocator, 0);
    turn_long_term_key("user", 4, (const u8*)"realm", 5, "pass", 4, key);
  }
  ~Scripted() {
    ice_agent_destroy(agent);
    EXPECT_EQ(heap.live, 0);
  }

  // Answers every queued request, and the requests those answers cause, at `now`.
  void answer(u64 now) {
    IceOutput o;
    std::vector<std::vector<u8>> outs;
    while (ice_agent_poll_output(agent, &o)) outs.emplace_back(o.data, o.data + o.length);
    for (size_t k = 0; k < outs.size(); ++k) {
      std::vector<u8> bytes = outs[k];
      StunMessage m;
      ASSERT_EQ(stun_parse(bytes.data(), (u32)bytes.size(), &m), 1);
      u8 buf[STUN_OUTPUT_SLOT_SIZE];
      StunWriter w;
      bool authed = m.present & STUN_HAS_MESSAGE_INTEGRITY;
      if (authed) {
        EXPECT_EQ(stun_check_integrity(&m, key, 16), 1);
      }
      if (m.method == STUN_METHOD_ALLOCATE) {
        allocates++;
        allocate_times.push_back(now);
      }
      if (m.method == STUN_METHOD_REFRESH) refreshes++;
      u16 error = 0;
      if (authed) {
        EXPECT_EQ(std::string((const char*)m.nonce, m.nonce_length), nonce);
      }
      if (!authed || always_401) error = 401;
      else if (stale_once) {
        error = 438;
        stale_once = false;
        nonce = "nonce2";
      }
      else if (m.method == STUN_METHOD_ALLOCATE) error = allocate_error;
      if (m.method == STUN_METHOD_ALLOCATE && allocate_error == 437) error = 437;
      if (error) {
        stun_writer_begin(&w, buf, sizeof(buf), stun_message_type(m.method, STUN_CLASS_ERROR), m.transaction_id);
        u8* v = stun_add_attribute(&w, STUN_ATTR_ERROR_CODE, 4);
        v[0] = v[1] = 0;
        v[2] = (u8)(error / 100);
        v[3] = (u8)(error % 100);
        if (error == 401 || error == 438) {
          memcpy(stun_add_attribute(&w, STUN_ATTR_REALM, 5), "realm", 5);
          memcpy(stun_add_attribute(&w, STUN_ATTR_NONCE, 6), nonce.data(), 6);
        }
      } else {
        stun_writer_begin(&w, buf, sizeof(buf), stun_message_type(m.method, STUN_CLASS_SUCCESS), m.transaction_id);
        if (m.method == STUN_METHOD_ALLOCATE) {
          NetAddress relayed = v4(192, 0, 2, 30, 49152), mapped = v4(198, 51, 100, 1, 40000);
          stun_add_xor_address(&w, STUN_ATTR_XOR_RELAYED_ADDRESS, &relayed);
          stun_add_xor_address(&w, STUN_ATTR_XOR_MAPPED_ADDRESS, &mapped);
        }
        if (lifetime && (m.method == STUN_METHOD_ALLOCATE || m.method == STUN_METHOD_REFRESH))
          stun_add_u32(&w, STUN_ATTR_LIFETIME, lifetime);
        stun_add_integrity(&w, key, 16);
      }
      stun_add_fingerprint(&w);
      IceInput in = {};
      in.address = kServer;
      in.data = buf;
      in.length = stun_writer_finish(&w);
      IceDelivery d;
      EXPECT_EQ(ice_agent_input(agent, &in, now, &d), ICE_INPUT_CONSUMED);
      while (ice_agent_poll_output(agent, &o)) outs.emplace_back(o.data, o.data + o.length);
    }
  }
  // Ticks every 10 ms from `from` to `to`, answering as it goes.
  void run(u64 from, u64 to) {
    for (u64 now = from; now <= to; now += 10000) {
      ice_agent_tick(agent, now);
      answer(now);
    }
  }
};

}  // namespace

TEST(IceTurn, AllocateWithAuthenticationAndRefresh) {
  struct {
    u32 lifetime;       // in the responses (0: none)
    u32 configured;     // turn_lifetime_s
    u64 refresh_at_us;  // first Refresh
  } cases[] = {{600, 0, 540000000}, {100, 0, 50000000}, {121, 0, 61000000}, {0, 0, 540000000}, {0, 100, 50000000}};
  for (auto& c : cases) {
    Scripted s(c.configured);
    s.lifetime = c.lifetime;
    s.answer(0);
    EXPECT_EQ(s.allocates, 2u);  // 401, then the authenticated one
    std::vector<IceCandidate> added;
    IceEvent e;
    bool done = false;
    while (ice_agent_poll_event(s.agent, &e)) {
      if (e.kind == ICE_EVENT_CANDIDATE) added.push_back(e.local);
      if (e.kind == ICE_EVENT_GATHERING_DONE) done = true;
    }
    EXPECT_TRUE(done);
    ASSERT_EQ(added.size(), 3u);  // host, server-reflexive, relayed
    EXPECT_EQ(added[1].type, ICE_CANDIDATE_SRFLX);
    EXPECT_EQ(added[2].type, ICE_CANDIDATE_RELAY);
    EXPECT_EQ(added[2].priority, 6291711u);
    NetAddress mapped = v4(198, 51, 100, 1, 40000);
    EXPECT_TRUE(os_addr_equal(&added[2].related_address, &mapped));
    // The first Refresh at the expected time, not before.
    u64 step = 1000000, now = 0;
    while (s.refreshes == 0 && now < 700000000) {
      now += step;
      ice_agent_tick(s.agent, now);
      s.answer(now);
    }
    EXPECT_EQ(now, c.refresh_at_us) << c.lifetime << " " << c.configured;
  }
}

// A stale nonce (438) on a Refresh: one re-authentication with the new nonce, and the allocation
// stays.
TEST(IceTurn, StaleNonce) {
  Scripted s;
  s.answer(0);
  s.stale_once = true;
  s.run(539000000, 541000000);
  EXPECT_EQ(s.refreshes, 2u);  // 438, then the one with the new nonce
  EXPECT_EQ(s.nonce, "nonce2");
  EXPECT_EQ(s.allocates, 2u);
  // The next Refresh (540 s later) uses the new nonce too.
  s.run(1079000000, 1081000000);
  EXPECT_EQ(s.refreshes, 3u);
}

TEST(IceTurn, WrongPasswordFailsAndRetries) {
  Scripted s;
  s.always_401 = true;
  s.run(0, 29000000);
  EXPECT_EQ(s.allocates, 3u);  // one without and two with authentication
  EXPECT_EQ(ice_agent_gathering_done(s.agent), 1);
  s.run(29010000, 31000000);
  ASSERT_GE(s.allocate_times.size(), 4u);
  EXPECT_EQ(s.allocate_times[3], 30000000u);
}

TEST(IceTurn, AllocationMismatch) {
  // 437 on the very first Allocate fails the allocation.
  {
    Scripted s;
    s.allocate_error = 437;
    s.run(0, 29000000);
    EXPECT_EQ(s.allocates, 1u);
  }
  // With a relay candidate: one immediate re-Allocate per 437; a second 437 in a row fails and
  // waits 30 s, so Allocate requests never go out back to back.
  Scripted s;
  s.answer(0);
  ASSERT_EQ(s.allocates, 2u);
  // The Refresh at 540 s fails (401 for good), the allocation is cleared and retries at 570 s,
  // into a server that answers 437 (it still holds the old allocation).
  s.run(10000, 539990000);
  s.always_401 = true;
  s.run(540000000, 541000000);
  s.always_401 = false;
  s.allocate_error = 437;
  u32 before = s.allocates;
  s.run(541010000, 661000000);
  std::vector<u64> retries(s.allocate_times.begin() + before, s.allocate_times.end());
  // Two Allocates (the 437 and the one immediate re-Allocate) at each 30-second retry.
  EXPECT_EQ(retries, (std::vector<u64>{570000000, 570000000, 600000000, 600000000, 630000000, 630000000,
                                       660000000, 660000000}));
}

TEST(IceTurn, Wrap) {
  CountingHeap heap;
  counting_heap_init(&heap);
  u8 seed[32] = {};
  IceAgentConfig config = {};
  config.rng_seed = seed;
  IceAgent* agent = ice_agent_create(&config, &heap.allocator, 0);
  u8 out[256], payload[100] = {};
  IceSendPath path = {};
  path.kind = 2;
  path.channel = 0x4000;
  path.via_stream = 1;
  EXPECT_EQ(turn_wrap(agent, &path, "abcde", 5, out, sizeof(out)), 12u);
  EXPECT_EQ(out[3], 5);
  path.via_stream = 0;
  EXPECT_EQ(turn_wrap(agent, &path, "abcde", 5, out, sizeof(out)), 9u);
  path.kind = 3;
  path.peer_address = v4(10, 0, 0, 2, 7);
  path.peer_address.family = NET_FAMILY_IPV6;
  EXPECT_EQ(turn_wrap(agent, &path, payload, 100, out, sizeof(out)), 148u);
  EXPECT_EQ(turn_wrap(agent, &path, payload, 100, out, 147), 0u);
  path.kind = 1;
  EXPECT_EQ(turn_wrap(agent, &path, payload, 1, out, sizeof(out)), 0u);
  ice_agent_destroy(agent);
  EXPECT_EQ(heap.live, 0);
}

namespace {

u64 monotonic_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (u64)ts.tv_sec * 1000000u + (u64)ts.tv_nsec / 1000u;
}

// tshark reads the capture with the server's port decoded as STUN: every packet is there, none is
// malformed, FINGERPRINT attributes are present and none is bad, and both the STUN messages and
// the ChannelData frames were recognised.
void expect_capture_clean(const std::string& capture, u16 port, u32 packets) {
  if (access("/usr/bin/tshark", X_OK) != 0) {
    printf("tshark is not installed (package tshark): the capture is not checked\n");
    return;
  }
  std::string command = "/usr/bin/tshark -n -r " + capture + " -d udp.port==" + std::to_string(port) +
                        ",stun -T fields -E 'separator=|' -e frame.number -e stun.type -e stun.channel"
                        " -e stun.att.crc32.status -e _ws.malformed -e _ws.expert.severity 2>/dev/null";
  FILE* f = popen(command.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[1024];
  u32 frames = 0, messages = 0, channel_data = 0, good_fingerprints = 0;
  while (fgets(line, sizeof(line), f)) {
    frames++;
    std::vector<std::string> fields;
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    size_t at = 0, slash;
    while ((slash = l.find('|', at)) != std::string::npos) {
      fields.push_back(l.substr(at, slash - at));
      at = slash + 1;
    }
    fields.push_back(l.substr(at));
    ASSERT_EQ(fields.size(), 6u) << l;
    messages += !fields[1].empty();
    channel_data += !fields[2].empty();
    if (!fields[3].empty()) {
      EXPECT_EQ(fields[3], "1") << "bad FINGERPRINT in frame " << fields[0];
      good_fingerprints += fields[3] == "1";
    }
    EXPECT_TRUE(fields[4].empty()) << "malformed frame " << fields[0];
  }
  pclose(f);
  EXPECT_EQ(frames, packets);
  EXPECT_GT(messages, 10u);
  EXPECT_GT(channel_data, 0u);
  EXPECT_GT(good_fingerprints, 0u);
}

}  // namespace

// Two relay-only agents connect through coturn: permissions, Send indications, then ChannelBind
// and ChannelData once the pair is selected; data both ways. Every datagram of the exchange goes
// into a capture that tshark then reads: no malformed packet, every FINGERPRINT good.
TEST(IceTurn, RelayOnlyAgentsThroughCoturn) {
  if (access(kIceTestTurnServer, X_OK) != 0) GTEST_SKIP() << "coturn is not installed (package coturn)";
  IceTestCoturn coturn;
  ASSERT_TRUE(coturn.start());
  u16 port = coturn.port;
  NetAddress server = v4(127, 0, 0, 1, port);
  CountingHeap heap;
  counting_heap_init(&heap);
  IceAgent* agents[2];
  int fds[2];
  u32 handles[2];
  NetAddress own[2];
  std::string capture = "/tmp/qx_ice_turn_" + std::to_string(getpid()) + ".pcap";
  IceTestPcap pcap;
  ASSERT_TRUE(pcap.open(capture.c_str()));
  for (int i = 0; i < 2; ++i) {
    fds[i] = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fds[i], (sockaddr*)&a, sizeof(a)), 0);
    socklen_t al = sizeof(a);
    getsockname(fds[i], (sockaddr*)&a, &al);
    os_addr_from_sockaddr(&a, &own[i]);
    IceServerDesc turn = {ICE_SERVER_TURN, ICE_TRANSPORT_UDP, server, "user", 4, "pass", 4};
    u8 seed[32] = {(u8)(60 + i)};
    IceAgentConfig config = {};
    config.servers = &turn;
    config.server_count = 1;
    config.rng_seed = seed;
    agents[i] = ice_agent_create(&config, &heap.allocator, monotonic_us());
    handles[i] = (u32)ice_agent_add_peer(agents[i], i == 0, 1);
  }
  bool exchanged = false;
  u32 received[2] = {0, 0};
  u32 channel_data_sent = 0;
  u64 start = monotonic_us(), last_resend = 0;
  while (monotonic_us() - start < 15000000 && (received[0] < 3 || received[1] < 3)) {
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    poll(p, 2, 5);
    u64 now = monotonic_us();
    for (int i = 0; i < 2; ++i) {
      u8 buf[2048];
      sockaddr_in from;
      socklen_t fl = sizeof(from);
      ssize_t n;
      while ((n = recvfrom(fds[i], buf, sizeof(buf), 0, (sockaddr*)&from, &fl)) > 0) {
        IceInput in = {};
        os_addr_from_sockaddr(&from, &in.address);
        in.data = buf;
        in.length = (u32)n;
        pcap.add(in.address, own[i], buf, (u32)n);
        IceDelivery d;
        if (ice_agent_input(agents[i], &in, now, &d) == ICE_INPUT_DATA) {
          EXPECT_EQ(d.peer, handles[i]);
          EXPECT_EQ(std::string((const char*)d.data, d.length), i ? "to-b" : "to-a");
          received[i]++;
        }
        fl = sizeof(from);
      }
      ice_agent_tick(agents[i], now);
    }
    // Signalling once both have their relayed candidate.
    if (!exchanged && ice_agent_gathering_done(agents[0]) && ice_agent_gathering_done(agents[1])) {
      for (int i = 0; i < 2; ++i) {
        char ufrag[ICE_CREDENTIAL_PART], password[ICE_CREDENTIAL_PART];
        ice_agent_local_credentials(agents[i], handles[i], ufrag, password);
        ASSERT_EQ(ice_agent_set_remote_credentials(agents[1 - i], handles[1 - i], ufrag, password), 0);
        IceCandidate c[16];
        u32 n = ice_agent_local_candidates(agents[i], handles[i], c, 16);
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(c[0].type, ICE_CANDIDATE_RELAY);
        ASSERT_EQ(ice_agent_add_remote_candidate(agents[1 - i], handles[1 - i], &c[0]), 1);
      }
      exchanged = true;
    }
    // Application data once connected, every 50 ms.
    if (now - last_resend > 50000) {
      for (int i = 0; i < 2; ++i) {
        IceSendPath path;
        if (ice_agent_peer_state(agents[i], handles[i]) != ICE_PEER_CONNECTED ||
            !ice_agent_send_path(agents[i], handles[i], &path))
          continue;
        EXPECT_TRUE(path.kind == 2 || path.kind == 3);
        channel_data_sent += path.kind == 2;
        u8 out[64];
        u32 n = turn_wrap(agents[i], &path, i ? "to-a" : "to-b", 4, out, sizeof(out));
        ASSERT_GT(n, 0u);
        u8 sa[NET_SOCKADDR_BUFFER_SIZE];
        u32 sl = os_addr_to_sockaddr(&path.address, false, sa);
        sendto(fds[i], out, n, 0, (sockaddr*)sa, sl);
        pcap.add(own[i], path.address, out, n);
      }
      last_resend = now;
    }
    for (int i = 0; i < 2; ++i) {
      IceOutput o;
      while (ice_agent_poll_output(agents[i], &o)) {
        EXPECT_EQ(o.via_stream, 0u);
        EXPECT_TRUE(os_addr_equal(&o.address, &server));
        u8 sa[NET_SOCKADDR_BUFFER_SIZE];
        u32 sl = os_addr_to_sockaddr(&o.address, false, sa);
        sendto(fds[i], o.data, o.length, 0, (sockaddr*)sa, sl);
        pcap.add(own[i], o.address, o.data, o.length);
      }
    }
  }
  EXPECT_GE(received[0], 3u);
  EXPECT_GE(received[1], 3u);
  EXPECT_GT(channel_data_sent, 0u);
  pcap.close();
  expect_capture_clean(capture, port, pcap.packets);
  unlink(capture.c_str());
  for (int i = 0; i < 2; ++i) {
    IcePeerInfo info;
    ASSERT_EQ(ice_agent_peer_info(agents[i], handles[i], &info), 1);
    EXPECT_EQ(info.path, ICE_PATH_TURN_UDP);
    EXPECT_EQ(info.local_type, ICE_CANDIDATE_RELAY);
    ice_agent_destroy(agents[i]);
    close(fds[i]);
  }
  EXPECT_EQ(heap.live, 0);
}

namespace {

// Opens a stream to the server with the platform callbacks, reports it ready to the agent and
// moves framed bytes both ways until the agent reports a new relayed candidate (or 10 s pass).
// The relayed candidates seen and the Allocate requests sent are added to the outputs.
void allocate_over_stream(IceAgent* agent, const IceStreamIo& io, const NetAddress& server, u32 use_tls,
                          std::vector<IceCandidate>* relayed, u32* allocates) {
  void* stream = nullptr;
  std::vector<u8> pending;
  bool ready = false;
  u64 start = monotonic_us();
  size_t want = relayed->size() + 1;
  while (monotonic_us() - start < 10000000 && relayed->size() < want) {
    u64 now = monotonic_us();
    if (!stream) stream = io.open(io.user, &server, nullptr, use_tls);
    ASSERT_NE(stream, nullptr);
    u32 state = io.state(io.user, stream);
    if (state == 2) {  // the server is not up yet: try again
      io.close(io.user, stream);
      stream = nullptr;
      usleep(20000);
      continue;
    }
    if (state == 1 && !ready) {
      ready = true;
      ice_agent_set_stream_ready(agent, 0, 1, now);
    }
    u8 buf[4096];
    u32 n;
    while ((n = io.recv(io.user, stream, buf, sizeof(buf))) > 0) pending.insert(pending.end(), buf, buf + n);
    i32 frame;
    while ((frame = stun_frame_length(pending.data(), (u32)pending.size())) > 0) {
      IceInput in = {};
      in.from_stream = 1;
      in.server = 0;
      in.data = pending.data();
      in.length = (u32)frame;
      IceDelivery d;
      ice_agent_input(agent, &in, now, &d);
      pending.erase(pending.begin(), pending.begin() + frame);
    }
    ASSERT_GE(frame, 0);
    ice_agent_tick(agent, now);
    IceOutput o;
    while (ice_agent_poll_output(agent, &o)) {
      EXPECT_EQ(o.via_stream, 1u);
      StunMessage m;
      if (stun_parse(o.data, o.length, &m) && m.method == STUN_METHOD_ALLOCATE) (*allocates)++;
      EXPECT_EQ(io.send(io.user, stream, o.data, o.length), 1u);
    }
    IceEvent e;
    while (ice_agent_poll_event(agent, &e))
      if (e.kind == ICE_EVENT_CANDIDATE && e.local.type == ICE_CANDIDATE_RELAY) relayed->push_back(e.local);
    usleep(2000);
  }
  ASSERT_EQ(relayed->size(), want);
  // The stream goes: the allocation is idle and sends nothing until a stream is ready again.
  io.close(io.user, stream);
  ice_agent_set_stream_ready(agent, 0, 0, monotonic_us());
  IceOutput o;
  EXPECT_EQ(ice_agent_poll_output(agent, &o), 0);
}

IceAgent* stream_agent(CountingHeap* heap, const NetAddress& server, u32 transport) {
  IceServerDesc turn = {ICE_SERVER_TURN, transport, server, "user", 4, "pass", 4};
  u8 seed[32] = {77};
  IceAgentConfig config = {};
  config.servers = &turn;
  config.server_count = 1;
  config.rng_seed = seed;
  IceAgent* agent = ice_agent_create(&config, &heap->allocator, monotonic_us());
  EXPECT_EQ(ice_agent_server_is_stream(agent, 0), 1);
  IceOutput first;
  EXPECT_EQ(ice_agent_poll_output(agent, &first), 0);  // the Allocate waits for the stream
  return agent;
}

}  // namespace

// TURN over TCP through the platform stream callbacks: the agent allocates through the stream
// (messages framed on it), goes idle when the stream is lost and allocates again at once when a
// new stream is ready.
TEST(IceTurn, AllocateOverTcpStream) {
  if (access(kIceTestTurnServer, X_OK) != 0) GTEST_SKIP() << "coturn is not installed (package coturn)";
  IceTestCoturn coturn;
  ASSERT_TRUE(coturn.start(2));
  IceStreamIo io;
  net_ice_agent_callbacks(&io);
  NetAddress server = v4(127, 0, 0, 1, coturn.port);
  CountingHeap heap;
  counting_heap_init(&heap);
  IceAgent* agent = stream_agent(&heap, server, ICE_TRANSPORT_TCP);
  std::vector<IceCandidate> relayed;
  u32 allocates = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    allocate_over_stream(agent, io, server, 0, &relayed, &allocates);
    EXPECT_EQ(relayed.back().priority, ice_relay_priority(ICE_TURN_TCP, 0));
    EXPECT_EQ(ice_agent_gathering_done(agent), 1);
  }
  EXPECT_EQ(allocates, 4u);  // 401 and the authenticated Allocate, twice
  ice_agent_destroy(agent);
  EXPECT_EQ(heap.live, 0);
}

// TURN over TLS: coturn serves a certificate from a test CA for 127.0.0.1, and the platform's TLS
// client trusts that CA through SSL_CERT_FILE; its chain and name checks stay on.
TEST(IceTurn, AllocateOverTlsStream) {
  if (access(kIceTestTurnServer, X_OK) != 0) GTEST_SKIP() << "coturn is not installed (package coturn)";
  char dir_template[] = "/tmp/qx_ice_tlsXXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  std::string make_certs =
      "cd " + dir +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
      " -days 2 -subj /CN=qx-ice-test-ca"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr"
      " -subj /CN=127.0.0.1"
      " && printf 'subjectAltName=IP:127.0.0.1\n' > san.txt"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
      " -extfile san.txt";
  ASSERT_EQ(system(("(" + make_certs + ") >/dev/null 2>&1").c_str()), 0);
  setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
  IceTestCoturn coturn;
  coturn.cert = dir + "/server.pem";
  coturn.key = dir + "/server.key";
  ASSERT_TRUE(coturn.start(3));
  IceStreamIo io;
  net_ice_agent_callbacks(&io);
  NetAddress server = v4(127, 0, 0, 1, coturn.tls_port);
  CountingHeap heap;
  counting_heap_init(&heap);
  IceAgent* agent = stream_agent(&heap, server, ICE_TRANSPORT_TLS);
  std::vector<IceCandidate> relayed;
  u32 allocates = 0;
  allocate_over_stream(agent, io, server, 1, &relayed, &allocates);
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].priority, ice_relay_priority(ICE_TURN_TLS, 0));
  EXPECT_EQ(allocates, 2u);
  ice_agent_destroy(agent);
  EXPECT_EQ(heap.live, 0);
  coturn.stop();
  EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}
// Bytes through the allocation: a peer's check inside a Data indication is answered through the
// relay and maps the peer; application data in a Data indication or on a bound channel then
// reaches the peer; a Data indication without DATA, or from an unmapped address, does not.
TEST(IceTurn, DataThroughTheAllocation) {
  Scripted s;
  s.answer(0);
  IceEvent e;
  while (ice_agent_poll_event(s.agent, &e)) {
  }
  u32 peer = (u32)ice_agent_add_peer(s.agent, 0, 1);
  ASSERT_EQ(ice_agent_set_remote_credentials(s.agent, peer, "abcd", "0123456789012345678901"), 0);
  char ufrag[ICE_CREDENTIAL_PART], password[ICE_CREDENTIAL_PART];
  ice_agent_local_credentials(s.agent, peer, ufrag, password);
  NetAddress remote = v4(203, 0, 113, 5, 7000);
  auto data_indication = [&](const void* payload, u32 length, bool with_data, const NetAddress& from, u8* out) {
    u8 tid[12] = {1};
    StunWriter w;
    stun_writer_begin(&w, out, STUN_SCRATCH_SIZE, 0x0017, tid);
    stun_add_xor_address(&w, STUN_ATTR_XOR_PEER_ADDRESS, &from);
    if (with_data) memcpy(stun_add_attribute(&w, STUN_ATTR_DATA, length), payload, length);
    return stun_writer_finish(&w);
  };
  u8 check[STUN_SCRATCH_SIZE], wrapped[STUN_SCRATCH_SIZE];
  u8 tid[12] = {2};
  StunCheckDesc desc = {ufrag, "abcd", password, 100, 5, 1, 0};
  u32 n = stun_write_check(check, sizeof(check), tid, &desc);
  IceInput in = {};
  in.address = kServer;
  in.data = wrapped;
  IceDelivery d;
  u8 app[3] = {0x20, 1, 2};
  in.length = data_indication(app, 3, true, remote, wrapped);
  EXPECT_EQ(ice_agent_input(s.agent, &in, 1000, &d), ICE_INPUT_NOT_ICE);  // not mapped yet
  in.length = data_indication(check, n, true, remote, wrapped);
  EXPECT_EQ(ice_agent_input(s.agent, &in, 1000, &d), ICE_INPUT_CONSUMED);
  // The success response goes back through the server as a Send indication to the peer.
  IceOutput o;
  ASSERT_EQ(ice_agent_poll_output(s.agent, &o), 1);
  EXPECT_TRUE(os_addr_equal(&o.address, &kServer));
  StunMessage m;
  ASSERT_EQ(stun_parse(o.data, o.length, &m), 1);
  EXPECT_EQ(m.method, STUN_METHOD_SEND);
  EXPECT_TRUE(os_addr_equal(&m.xor_peer_address, &remote));
  StunMessage inner;
  ASSERT_EQ(stun_parse(m.data, m.data_length, &inner), 1);
  EXPECT_EQ(inner.message_class, STUN_CLASS_SUCCESS);
  EXPECT_TRUE(os_addr_equal(&inner.xor_mapped_address, &remote));
  in.length = data_indication(app, 3, true, remote, wrapped);
  ASSERT_EQ(ice_agent_input(s.agent, &in, 1000, &d), ICE_INPUT_DATA);
  EXPECT_EQ(d.peer, peer);
  EXPECT_EQ(d.length, 3u);
  EXPECT_EQ(d.data[0], 0x20);
  in.length = data_indication(app, 3, false, remote, wrapped);
  EXPECT_EQ(ice_agent_input(s.agent, &in, 1000, &d), ICE_INPUT_NOT_ICE);
  NetAddress stranger = v4(203, 0, 113, 6, 7000);
  in.length = data_indication(app, 3, true, stranger, wrapped);
  EXPECT_EQ(ice_agent_input(s.agent, &in, 1000, &d), ICE_INPUT_NOT_ICE);
  // ChannelData on a channel that is not bound is not the agent's.
  in.length = turn_write_channel_data(wrapped, sizeof(wrapped), 0x4000, app, 3, 0);
  EXPECT_EQ(ice_agent_input(s.agent, &in, 1000, &d), ICE_INPUT_NOT_ICE);
  // The peer-reflexive remote candidate learned from the relayed check was paired with the
  // relay candidate; the send path goes through the server by Send indication.
  IceSendPath path;
  ASSERT_EQ(ice_agent_send_path(s.agent, peer, &path), 1);
  EXPECT_EQ(path.kind, 3u);
  EXPECT_TRUE(os_addr_equal(&path.address, &kServer));
  EXPECT_TRUE(os_addr_equal(&path.peer_address, &remote));
}

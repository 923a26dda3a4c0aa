// The association against usrsctp in AF_CONN mode: packets passed in memory (no DTLS), usrsctp
// without threads and its timers driven by the test's clock. Set-up both ways, 18 streams,
// large ordered and unordered messages both ways, partial reliability under loss, usrsctp's
// stream reset, heartbeats and usrsctp's shutdown.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <usrsctp.h>

#include <stdio.h>
#include <unistd.h>

#include <deque>
#include <map>

#include "lib/net/sctp/sctp_test_util.h"

namespace {

// Joins two SCTP endpoints through one Peer object, whose address serves usrsctp as connection
// address, callback argument and packet destination. Packets leaving usrsctp are queued by its
// output callback, and pump() hands them to our association, collects our replies and feeds those
// back until neither side has more to say. Both directions are logged before any simulated loss,
// so tests can look for chunk types on the wire as well as delivered messages. Time moves when
// pump() is called, so each test queues work and then runs enough steps for it to finish. The Peer
// must stay registered with usrsctp for as long as its sockets can still send.
struct Peer;

struct UsrPacket {
  std::vector<u8> bytes;
};

struct Peer {
  SctpSide ours;
  struct socket* listener = nullptr;
  struct socket* sock = nullptr;
  // Filled by conn_output and drained by pump(), so our side is never entered from inside a
  // usrsctp call.
  std::deque<std::vector<u8>> to_ours;
  // Every packet taken off the queue is logged here, including those then dropped as lost. A chunk
  // found here was sent, not necessarily received.
  std::vector<std::vector<u8>> from_usr_all;
  std::vector<std::vector<u8>> from_ours_all;
  std::map<u16, std::string> partial;  // usrsctp side, per stream until MSG_EOR
  std::vector<SctpReceived> usr_received;
  // A period of 0 turns loss off. The counters advance just while their period is set, because the
  // test in pump() stops before the increment otherwise.
  u32 drop_usr_data_every = 0, drop_ours_data_every = 0, usr_data = 0, ours_data = 0;
  // In microseconds: pump() adds 1000 per millisecond.
  u64 now = 1000000;
  int comm_up = 0, shutdown_event = 0, reset_event = 0;
};

// Runs inside usrsctp calls, with the registered address as addr. The bytes are copied because the
// buffer is usrsctp's and need not outlive the call; returning 0 reports the packet as sent.
int conn_output(void* addr, void* buffer, size_t length, u8, u8) {
  Peer* p = (Peer*)addr;
  p->to_ours.emplace_back((u8*)buffer, (u8*)buffer + length);
  return 0;
}

// Handles both notifications and message data. Notifications just raise counters, while data is
// gathered per stream until its last piece, since a large message can arrive in several calls.
int usr_receive(struct socket*, union sctp_sockstore, void* data, size_t length, struct sctp_rcvinfo info, int flags,
                void* ulp) {
  Peer* p = (Peer*)ulp;
  if (data == nullptr) return 1;
  if (flags & MSG_NOTIFICATION) {
    const union sctp_notification* n = (const union sctp_notification*)data;
    if (n->sn_header.sn_type == SCTP_ASSOC_CHANGE && n->sn_assoc_change.sac_state == SCTP_COMM_UP) p->comm_up++;
    if (n->sn_header.sn_type == SCTP_SHUTDOWN_EVENT) p->shutdown_event++;
    if (n->sn_header.sn_type == SCTP_STREAM_RESET_EVENT) p->reset_event++;
  } else {
    // Pieces are keyed by stream so that messages arriving on different streams do not run
    // together. Clearing the string at MSG_EOR keeps the next message on that stream from starting
    // with the old bytes.
    std::string& s = p->partial[info.rcv_sid];
    s.append((const char*)data, length);
    if (flags & MSG_EOR) {
      p->usr_received.push_back({info.rcv_sid, ntohl(info.rcv_ppid), s});
      s.clear();
    }
  }
  // usrsctp passes ownership of the buffer to the callback, so notifications and data alike must
  // be freed here.
  free(data);
  return 1;
}

// Walks the chunks after the 12-byte common header, looking for type 0, DATA. Chunk lengths
// exclude padding, so the step rounds up to four: a length of 17 moves on by 20. A length under 4
// cannot cover its own header and ends the walk, which with length 0 would otherwise never
// advance.
bool has_data(const std::vector<u8>& p) {
  for (size_t at = 12; at + 4 <= p.size();) {
    u32 len = (u32)p[at + 2] << 8 | p[at + 3];
    if (p[at] == 0) return true;
    if (len < 4) break;
    at += (len + 3) & ~3u;
  }
  return false;
}

// The same walk as has_data over a whole packet log, for a given chunk type. A match anywhere in a
// bundled packet counts, not just in its first chunk.
bool has_chunk(const std::vector<std::vector<u8>>& packets, u8 type) {
  for (const std::vector<u8>& p : packets) {
    for (size_t at = 12; at + 4 <= p.size();) {
      u32 len = (u32)p[at + 2] << 8 | p[at + 3];
      if (p[at] == type) return true;
      if (len < 4) break;
      at += (len + 3) & ~3u;
    }
  }
  return false;
}

void set_options(struct socket* s) {
  // 1 MiB each way, four times the largest test message of 262144 bytes. usr_send needs this room
  // because it expects a non-blocking socket to take the whole message at once.
  int buffer = 1 << 20;
  usrsctp_setsockopt(s, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  usrsctp_setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  struct sctp_initmsg init = {};
  // Matches the 18 streams given to our side in SetUp, which makes 17 the highest usable stream
  // number; the tests send on it.
  init.sinit_num_ostreams = 18;
  init.sinit_max_instreams = 18;
  ASSERT_EQ(usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init), 0);
  struct sctp_assoc_value av = {};
  av.assoc_id = SCTP_ALL_ASSOC;
  // Allows this endpoint to request stream resets, which the stream reset test does through
  // SCTP_RESET_STREAMS.
  av.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &av, sizeof av);
  int on = 1;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
  // These are the notifications usr_receive counts. Each must be subscribed to separately, or its
  // counter stays at zero.
  u16 events[] = {SCTP_ASSOC_CHANGE, SCTP_SHUTDOWN_EVENT, SCTP_STREAM_RESET_EVENT};
  for (u16 e : events) {
    struct sctp_event ev = {};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = e;
    ev.se_on = 1;
    usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev);
  }
}

struct UsrsctpTest : ::testing::Test {
  Peer peer;
  u16 port = 0;

  static void SetUpTestSuite() {
    // Must come before any socket is made. Without threads, usrsctp's timers advance just when
    // usrsctp_handle_timers is called, which keeps its work on the test's thread.
    usrsctp_init_nothreads(0, conn_output, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_pr_enable(1);
    usrsctp_sysctl_set_sctp_reconfig_enable(1);
  }
  static void TearDownTestSuite() {
    // usrsctp_finish refuses while endpoints are still winding down, so each failed try advances
    // the timers by a second, for at most 100 tries.
    for (int i = 0; i < 100 && usrsctp_finish() != 0; i++) usrsctp_handle_timers(1000);
  }

  void SetUp() override {
    // A port per test: usrsctp keeps a closed association's port for a while.
    static u16 next_port = 5000;
    port = next_port++;
    // Done before any socket binds to this address. The pointer is also what conn_output gets
    // back, so peer must not move while registered.
    usrsctp_register_address(&peer);
    peer.ours.create(11, peer.now, 18, 1200, port);
  }
  void TearDown() override {
    // The order matters: closing first lets usrsctp queue its last packets, the pumps deliver them
    // and run timers, and the address is withdrawn once that traffic has had its chance.
    if (peer.sock) usrsctp_close(peer.sock);
    if (peer.listener) usrsctp_close(peer.listener);
    peer.sock = peer.listener = nullptr;
    for (int i = 0; i < 5; i++) pump(1);
    usrsctp_deregister_address(&peer);
  }

  struct socket* make_socket() {
    // The last argument comes back as ulp in usr_receive, so received messages land in this test's
    // Peer.
    struct socket* s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, usr_receive, nullptr, 0, &peer);
    EXPECT_NE(s, nullptr);
    set_options(s);
    struct sockaddr_conn sconn = {};
    sconn.sconn_family = AF_CONN;
    sconn.sconn_port = htons(port);
    sconn.sconn_addr = &peer;
    EXPECT_EQ(usrsctp_bind(s, (struct sockaddr*)&sconn, sizeof sconn), 0);
    return s;
  }
  void connect_active() {
    peer.sock = make_socket();
    struct sockaddr_conn sconn = {};
    sconn.sconn_family = AF_CONN;
    sconn.sconn_port = htons(port);
    sconn.sconn_addr = &peer;
    // Packets move just in pump(), on this same thread, so a blocking connect would wait for a
    // handshake nobody is carrying. EINPROGRESS is therefore a normal result below.
    usrsctp_set_non_blocking(peer.sock, 1);
    int rc = usrsctp_connect(peer.sock, (struct sockaddr*)&sconn, sizeof sconn);
    EXPECT_TRUE(rc == 0 || errno == EINPROGRESS);
  }

  // One step of `ms` milliseconds: timers, then packets both ways until quiet.
  void pump(u32 ms) {
    peer.now += (u64)ms * 1000;
    usrsctp_handle_timers(ms);
    if (peer.ours.assoc) sctp_tick(peer.ours.assoc, peer.now);
    // A reply can provoke another reply, so rounds repeat until one moves nothing. The cap keeps
    // two endpoints that answer each other endlessly from hanging the test.
    for (int round = 0; round < 1000; round++) {
      bool moved = false;
      while (!peer.to_ours.empty()) {
        std::vector<u8> p = std::move(peer.to_ours.front());
        peer.to_ours.pop_front();
        peer.from_usr_all.push_back(p);
        moved = true;
        // Packets without DATA are neither dropped nor counted, so handshakes and acknowledgements
        // get through. With a period of 3, the 3rd, 6th and 9th DATA packets are lost.
        if (has_data(p) && peer.drop_usr_data_every && ++peer.usr_data % peer.drop_usr_data_every == 0) continue;
        sctp_input(peer.ours.assoc, p.data(), (u32)p.size(), peer.now);
      }
      u8 buf[2048];
      while (u32 n = sctp_output(peer.ours.assoc, buf, sizeof buf, peer.now)) {
        std::vector<u8> p(buf, buf + n);
        peer.from_ours_all.push_back(p);
        moved = true;
        if (has_data(p) && peer.drop_ours_data_every && ++peer.ours_data % peer.drop_ours_data_every == 0) continue;
        // usrsctp may answer from within this call through conn_output, which refills to_ours; the
        // next round picks that up.
        usrsctp_conninput(&peer, buf, n, 0);
      }
      if (!moved) break;
    }
  }
  void run(u32 steps, u32 ms = 10) {
    for (u32 i = 0; i < steps; i++) pump(ms);
  }

  // A negative limit sends reliably; 0 or more caps the retransmissions, so 0 means the message is
  // sent once. The ppid goes out in network order and usr_receive converts it back. True means
  // usrsctp accepted all the bytes, not that they were delivered.
  bool usr_send(u16 stream, u32 ppid, const std::string& data, bool unordered, int limit) {
    struct sctp_sendv_spa spa = {};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = stream;
    spa.sendv_sndinfo.snd_ppid = htonl(ppid);
    spa.sendv_sndinfo.snd_flags = SCTP_EOR | (unordered ? SCTP_UNORDERED : 0);
    if (limit >= 0) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
      spa.sendv_prinfo.pr_value = (u32)limit;
    }
    ssize_t n = usrsctp_sendv(peer.sock, data.data(), data.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
    return n == (ssize_t)data.size();
  }

  void establish_active() {
    connect_active();
    run(20);
    ASSERT_EQ(sctp_assoc_state(peer.ours.assoc), 1u);
    ASSERT_EQ(peer.comm_up, 1);
  }
};

TEST_F(UsrsctpTest, UsrsctpActiveMessagesBothWaysHeartbeatAndShutdown) {
  establish_active();
  // Both sides opened at once: the INITs crossed.
  EXPECT_TRUE(has_chunk(peer.from_usr_all, 1));
  EXPECT_TRUE(has_chunk(peer.from_ours_all, 1));
  EXPECT_EQ(peer.ours.assoc->out_streams, 18);
  EXPECT_EQ(peer.ours.assoc->peer_partial, 1u);
  // The two patterns differ from the first byte (1, 8, 15 against 5, 18, 31), so data mixed up
  // between the messages fails the comparison.
  std::string big(262144, 0), mid(200000, 0);
  for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 7 + 1);
  for (size_t i = 0; i < mid.size(); i++) mid[i] = (char)(i * 13 + 5);
  ASSERT_EQ(sctp_send(peer.ours.assoc, 3, 53, mid.data(), (u32)mid.size(), 0, -1), 1);
  ASSERT_EQ(sctp_send(peer.ours.assoc, 17, 51, "fast", 4, 1, 0), 1);
  ASSERT_EQ(sctp_send(peer.ours.assoc, 0, 50, big.data(), (u32)big.size(), 1, -1), 1);
  ASSERT_TRUE(usr_send(17, 51, "quick", true, 0));
  ASSERT_TRUE(usr_send(5, 53, big, false, -1));
  run(300);
  ASSERT_EQ(peer.usr_received.size(), 3u);
  // Messages on different streams may finish in any order, so they are looked up by stream. Each
  // stream carries one message per direction, and the size check above catches extras that the map
  // would hide.
  std::map<u16, SctpReceived> by_stream;
  for (const SctpReceived& r : peer.usr_received) by_stream[r.stream] = r;
  EXPECT_TRUE(by_stream[3].data == mid);
  EXPECT_EQ(by_stream[3].ppid, 53u);
  EXPECT_EQ(by_stream[17].data, "fast");
  EXPECT_TRUE(by_stream[0].data == big);
  ASSERT_EQ(peer.ours.received.size(), 2u);
  std::map<u16, SctpReceived> ours_by_stream;
  for (const SctpReceived& r : peer.ours.received) ours_by_stream[r.stream] = r;
  EXPECT_TRUE(ours_by_stream[5].data == big);
  EXPECT_EQ(ours_by_stream[17].data, "quick");
  EXPECT_EQ(sctp_buffered_bytes(peer.ours.assoc), 0u);
  // A HEARTBEAT on demand (usrsctp's own heartbeat timer reads the real clock) gets our answer.
  struct sctp_paddrparams pp = {};
  struct sockaddr_conn* to = (struct sockaddr_conn*)&pp.spp_address;
  to->sconn_family = AF_CONN;
  to->sconn_port = htons(port);
  to->sconn_addr = &peer;
  pp.spp_flags = SPP_HB_DEMAND;
  EXPECT_EQ(usrsctp_setsockopt(peer.sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp), 0);
  run(5);
  // Chunk type 4 is HEARTBEAT and 5 is HEARTBEAT ACK.
  EXPECT_TRUE(has_chunk(peer.from_usr_all, 4));
  EXPECT_TRUE(has_chunk(peer.from_ours_all, 5));
  EXPECT_EQ(sctp_assoc_state(peer.ours.assoc), 1u);
  // usrsctp shuts down: our SHUTDOWN ACK, its SHUTDOWN COMPLETE.
  usrsctp_shutdown(peer.sock, SHUT_WR);
  run(20);
  EXPECT_TRUE(has_chunk(peer.from_ours_all, 8));
  EXPECT_EQ(sctp_assoc_state(peer.ours.assoc), 2u);
  EXPECT_STREQ(sctp_close_reason(peer.ours.assoc), "shutdown complete");
}

TEST_F(UsrsctpTest, UsrsctpPassiveAcceptsOurInit) {
  peer.listener = make_socket();
  ASSERT_EQ(usrsctp_listen(peer.listener, 1), 0);
  run(20);
  ASSERT_EQ(sctp_assoc_state(peer.ours.assoc), 1u);
  // The handshake finished during the run above, so a connection is already waiting and accept
  // need not block.
  peer.sock = usrsctp_accept(peer.listener, nullptr, nullptr);
  ASSERT_NE(peer.sock, nullptr);
  ASSERT_EQ(sctp_send(peer.ours.assoc, 9, 51, "hello", 5, 0, -1), 1);
  run(20);
  ASSERT_EQ(peer.usr_received.size(), 1u);
  EXPECT_EQ(peer.usr_received[0].data, "hello");
  EXPECT_EQ(peer.usr_received[0].stream, 9);
}

TEST_F(UsrsctpTest, PartialReliabilityUnderLossBothWays) {
  establish_active();
  // Every third DATA packet is lost each way while twelve limit-0 messages go out; then four
  // more without loss, whose SACK gap reports make usrsctp give up the lost ones (its T3 timer
  // reads the real clock, so the test leans on gap reports, not timeouts).
  peer.drop_usr_data_every = 3;
  peer.drop_ours_data_every = 3;
  for (int i = 0; i < 16; i++) {
    // Messages 0 to 11, "a" to "l", go out under loss and 12 to 15, "m" to "p", without it.
    if (i == 12) peer.drop_usr_data_every = peer.drop_ours_data_every = 0;
    std::string m(1, (char)('a' + i));
    ASSERT_TRUE(usr_send(17, 51, m, false, 0));
    ASSERT_EQ(sctp_send(peer.ours.assoc, 17, 51, m.data(), 1, 0, 0), 1);
    pump(1);
  }
  run(200);
  // Type 192 is FORWARD TSN, by which a sender tells its peer to skip messages it has given up on.
  EXPECT_TRUE(has_chunk(peer.from_usr_all, 192));
  EXPECT_TRUE(has_chunk(peer.from_ours_all, 192));
  for (std::vector<SctpReceived>* got : {&peer.ours.received, &peer.usr_received}) {
    EXPECT_LT(got->size(), 16u);
    ASSERT_FALSE(got->empty());
    EXPECT_EQ(got->back().data, "p");  // the last message arrives: nothing stalls behind the lost ones
    // Each message is one letter in rising order, so a strict increase rules out both reordering
    // and duplicates while allowing gaps.
    for (size_t i = 1; i < got->size(); i++) EXPECT_LT((*got)[i - 1].data, (*got)[i].data);
  }
  EXPECT_EQ(sctp_assoc_state(peer.ours.assoc), 1u);
}

TEST_F(UsrsctpTest, UsrsctpStreamResetGetsOurAnswer) {
  establish_active();
  ASSERT_TRUE(usr_send(4, 51, "one", false, -1));
  run(10);
  ASSERT_EQ(peer.ours.received.size(), 1u);
  // The structure ends in a variable-length stream list, so room for one stream number is added
  // behind it.
  u8 raw[sizeof(struct sctp_reset_streams) + sizeof(u16)];
  struct sctp_reset_streams* srs = (struct sctp_reset_streams*)raw;
  memset(raw, 0, sizeof raw);
  srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  srs->srs_number_streams = 1;
  srs->srs_stream_list[0] = 4;
  ASSERT_EQ(usrsctp_setsockopt(peer.sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, raw, sizeof raw), 0);
  run(10);
  ASSERT_EQ(peer.ours.resets.size(), 1u);
  EXPECT_EQ(peer.ours.resets[0].first, 4);
  // Type 130 is RE-CONFIG, which carries our response to the reset request.
  EXPECT_TRUE(has_chunk(peer.from_ours_all, 130));
  EXPECT_GE(peer.reset_event, 1);
  // The stream starts again at SSN 0 and still delivers.
  ASSERT_TRUE(usr_send(4, 51, "two", false, -1));
  run(10);
  ASSERT_EQ(peer.ours.received.size(), 2u);
  EXPECT_EQ(peer.ours.received[1].data, "two");
}

// Writes the packets as raw IPv4 (protocol 132) into a capture file.
void write_capture(const char* path, const std::vector<std::vector<u8>>& packets) {
  FILE* f = fopen(path, "wb");
  ASSERT_NE(f, nullptr);
  // Fields are written in host byte order, which readers detect from the first word. Link type 101
  // means raw IP, so each record starts directly with the IPv4 header built below.
  const u32 header[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 101};
  fwrite(header, 4, 6, f);
  u32 t = 0;
  for (const std::vector<u8>& p : packets) {
    u8 ip[20] = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, 132, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    u32 total = 20 + (u32)p.size();
    ip[2] = (u8)(total >> 8);
    ip[3] = (u8)total;
    u32 sum = 0;
    // The checksum bytes are still zero here, as the sum requires. For a 32-byte packet, total is
    // 52, the words add up to 0xD9BB and the complement 0x2644 is stored.
    for (int i = 0; i < 20; i += 2) sum += (u32)ip[i] << 8 | ip[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = (u8)(~sum >> 8);
    ip[11] = (u8)~sum;
    // Timestamps are one second apart, which keeps the packets in sending order; both lengths
    // equal total because nothing is cut short.
    const u32 record[4] = {++t, 0, total, total};
    fwrite(record, 4, 4, f);
    fwrite(ip, 1, 20, f);
    fwrite(p.data(), 1, p.size(), f);
  }
  fclose(f);
}

TEST_F(UsrsctpTest, TsharkDecodesOurPacketsWithGoodChecksums) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  establish_active();
  std::string big(5000, 'z');
  ASSERT_EQ(sctp_send(peer.ours.assoc, 3, 53, big.data(), (u32)big.size(), 0, -1), 1);
  ASSERT_TRUE(usr_send(5, 51, "hi", false, -1));
  run(20);
  ASSERT_GE(peer.from_ours_all.size(), 4u);
  char path[] = "/tmp/qx_sctp_capture_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // mkstemp was needed for a unique name; write_capture opens the file again by path.
  close(fd);
  write_capture(path, peer.from_ours_all);
  std::string command = std::string("tshark -n -r ") + path +
                        " -o sctp.checksum:crc-32c -T fields -e sctp.checksum.status -e sctp.chunk_type 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char line[512];
  u32 good = 0, rows = 0;
  while (fgets(line, sizeof line, p)) {
    output += line;
    // Packet rows start with a one-digit checksum status and a tab. Since stderr is merged into
    // the output, other lines must be skipped, or they would upset the row count.
    if (line[0] < '0' || line[0] > '9' || line[1] != '\t') continue;  // tshark's own notes
    rows++;
    // Status 1 means tshark found the checksum good.
    good += line[0] == '1';
  }
  pclose(p);
  unlink(path);
  EXPECT_EQ(rows, peer.from_ours_all.size()) << output;
  EXPECT_EQ(good, rows) << output;
}

}  // namespace

// Three real programs, headless, meeting through the stand-in room service (room_service.py) on
// 127.0.0.1: a host (--rooms-url ... --host-room --name Ann) and two guests (--rooms-url ...
// --room CODE). One guest rolls every die with a table intent; once the dice have rolled and come to
// rest, the net_status reports of all three programs list the same face for every die. Played on
// the machine's loopback over the WebRTC-style carrier, and over the QUIC carrier inside a user
// and network namespace of the test's own with coturn as the rooms' STUN and TURN server, where
// dumpcap records the play and tshark's dissectors must read every UDP datagram as DTLS, QUIC or
// STUN/TURN, with the room service's WebSocket the only TCP payload; the same for the
// WebRTC-style carrier in a namespace, whose DTLS 1.3 ciphertext records are read by their header.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tabletop/tt_process_namespace.h"

namespace {

std::string dir_made() {
  char tmpl[] = "/tmp/tt_rooms_programs_XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "";
}

using tt_test::read_all;
using tt_test::start;

// Ends a process the test started, reaps it and forgets it.
void stop(pid_t* pid, int sig = SIGTERM) {
  tt_test::end(*pid, sig);
  *pid = -1;
}

double now_s() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// Waits until `pred` holds; false once the deadline (a generous bound against a hung run) passed.
template <typename Pred>
bool wait_until(double deadline, Pred pred) {
  while (!pred()) {
    if (now_s() > deadline) return false;
    usleep(100000);
  }
  return true;
}

using tt_test::dice_text;
using tt_test::Report;
using tt_test::rest_after_roll;

// The rooms' play of three programs: the stand-in service, a host and two guests (the first of
// which rolls), with coturn when in a namespace. Everything the run starts is stopped by stop_all().
struct Play {
  std::string dir;
  pid_t ns = 0;
  bool rtc = false;  // the service's "ready" lines end in "rtc": the WebRTC-style carrier (DTLS)
  pid_t service = -1, coturn = -1, host = -1, roller = -1, other = -1;
  int service_port = 0;
  std::string code;
  std::string host_log, roller_log, other_log;

  Play(const std::string& d, pid_t space, bool webrtc = false) : dir(d), ns(space), rtc(webrtc) {
    host_log = dir + "/host.log";
    roller_log = dir + "/bob.log";
    other_log = dir + "/cy.log";
    // Headless programs step ten frames a second. Each reports net_status every half second; the
    // roller rolls once, eight seconds in (its join takes about one), and the test ends the
    // programs well before their scripts run out.
    std::ofstream h(dir + "/host.cmd"), b(dir + "/bob.cmd"), c(dir + "/cy.cmd");
    b << "wait 80\nnet_status\nlog info rooms rolling every die\ntable_intent roll_all_dice 1\n";
    for (int i = 0; i < 600; ++i) {
      h << "wait 5\nnet_status\n";
      b << "wait 5\nnet_status\n";
      c << "wait 5\nnet_status\n";
    }
    h << "quit\n";
    b << "quit\n";
    c << "quit\n";
  }
  ~Play() { stop_all(); }
  void stop_all() {
    stop(&roller);
    stop(&other);
    stop(&host);
    stop(&service);
    stop(&coturn, SIGKILL);
  }

  // The service, then (in a namespace) coturn on the TURN port the rooms use, then the host, which
  // must log its room code.
  bool start_service_and_host(double deadline, std::string* why) {
    if (ns > 0) {
      // Long-term credentials in coturn's --use-auth-secret form, the stand-in's default secret.
      coturn = start({"/usr/bin/turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                      "--listening-port=3478", "--min-port=49160", "--max-port=49199", "--use-auth-secret",
                      "--static-auth-secret=pellimore-test-turn-secret", "--realm=pellimore.test",
                      "--allow-loopback-peers", "--no-dtls", "--no-tls", "--no-cli", "--log-file=stdout",
                      "--pidfile=" + dir + "/coturn.pid"},
                     dir + "/coturn.log", ns);
      if (!wait_until(deadline, [&] { return read_all(dir + "/coturn.log").find("Total General servers") != std::string::npos; })) {
        *why = "coturn did not start:\n" + read_all(dir + "/coturn.log");
        return false;
      }
    }
    std::vector<std::string> service_args = {"/usr/bin/python3", QX_ROOMS_SERVICE, "--port", "0"};
    if (rtc) service_args.push_back("--rtc");
    service = start(service_args, dir + "/service.log", ns);
    if (!wait_until(deadline, [&] { return sscanf(read_all(dir + "/service.log").c_str(), "listening %d", &service_port) == 1; })) {
      *why = "room_service.py did not start:\n" + read_all(dir + "/service.log");
      return false;
    }
    // The host's own listening port (UDP, and TCP one above), apart from other tests' on the
    // machine's loopback.
    const std::string port = std::to_string(ns > 0 ? 4433 : 20000 + (getpid() * 7 + 11) % 20000);
    host = start({QX_PELLIMORE_PATH, "--no-gpu", "--rooms-url", url(), "--host-room", "--name", "Ann", "--port", port,
                  "--commands", dir + "/host.cmd"},
                 host_log, ns);
    const std::string hosting = "rooms: hosting ";
    if (!wait_until(deadline, [&] {
          std::string log = read_all(host_log);
          size_t at = log.find(hosting);
          if (at == std::string::npos || log.size() < at + hosting.size() + 8) return false;
          code = log.substr(at + hosting.size(), 8);
          return true;
        })) {
      *why = "the host got no room:\n" + read_all(host_log);
      return false;
    }
    return true;
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(service_port); }
  void start_guests() {
    roller = start({QX_PELLIMORE_PATH, "--no-gpu", "--rooms-url", url(), "--room", code, "--name", "Bob", "--commands",
                    dir + "/bob.cmd"},
                   roller_log, ns);
    other = start({QX_PELLIMORE_PATH, "--no-gpu", "--rooms-url", url(), "--room", code, "--name", "Cy", "--commands",
                   dir + "/cy.cmd"},
                  other_log, ns);
  }

  // After the roller's roll reached the host, the faces of all three programs once the roll ended
  // must be the same.
  void expect_same_faces(double deadline) {
    size_t acted = std::string::npos;
    ASSERT_TRUE(wait_until(deadline, [&] { return (acted = read_all(host_log).find(" table action 1\n")) != std::string::npos; }))
        << "the guest's roll never reached the host\n" << read_all(host_log) << "\n----\n" << read_all(roller_log);
    // The roll was made once the roller had joined: its report just before lists its seat.
    const std::string bob = read_all(roller_log);
    const size_t rolled = bob.find("rolling every die");
    ASSERT_NE(rolled, std::string::npos);
    const size_t before = bob.rfind("net_status: role ", rolled);
    ASSERT_NE(before, std::string::npos) << bob;
    EXPECT_NE(bob.substr(before, rolled - before).find("net_status: local seat "), std::string::npos) << bob;
    // Each program's faces once the dice it shows have rolled and come to rest: the host's after
    // the roll acted, the roller's after its roll, the other guest's after it joined.
    Report host_rest;
    ASSERT_TRUE(wait_until(deadline, [&] { return rest_after_roll(read_all(host_log), acted, &host_rest); }))
        << "the host's dice never rolled and came to rest\n" << read_all(host_log);
    const std::string* logs[2] = {&roller_log, &other_log};
    const size_t joined = read_all(other_log).find("net_status: local seat ");
    ASSERT_NE(joined, std::string::npos) << read_all(other_log);
    const size_t from[2] = {rolled, joined};
    for (int g = 0; g < 2; ++g) {
      SCOPED_TRACE(*logs[g]);
      Report guest_rest;
      ASSERT_TRUE(wait_until(deadline, [&] { return rest_after_roll(read_all(*logs[g]), from[g], &guest_rest); }))
          << read_all(*logs[g]);
      EXPECT_EQ(dice_text(guest_rest.dice), dice_text(host_rest.dice)) << guest_rest.text << "\n----\n" << host_rest.text;
      EXPECT_NE(guest_rest.text.find("state running, status Connected,"), std::string::npos) << guest_rest.text;
    }
    // The host seats all three, and exactly one roll acted on its table.
    const std::string host_text = read_all(host_log);
    EXPECT_NE(host_rest.text.find("state running, status Connected,"), std::string::npos) << host_rest.text;
    EXPECT_NE(host_rest.text.find(" seat 0 role 3 name Ann"), std::string::npos) << host_rest.text;
    EXPECT_NE(host_rest.text.find(" name Bob"), std::string::npos) << host_rest.text;
    EXPECT_NE(host_rest.text.find(" name Cy"), std::string::npos) << host_rest.text;
    EXPECT_EQ(host_text.find(" table action 1\n", acted + 1), std::string::npos) << host_text;
  }
};

}  // namespace

// On the machine's own loopback, the service's "ready" lines ending in "rtc": the programs play
// over the WebRTC-style carrier (DTLS and SCTP), host to host. (The namespace test below plays the
// QUIC carrier.)
TEST(TtRoomsPrograms, AGuestsRollShowsTheSameFacesInHostAndBothGuests) {
  const std::string dir = dir_made();
  ASSERT_FALSE(dir.empty());
  setenv("XDG_DATA_HOME", (dir + "/xdg").c_str(), 1);
  const double deadline = now_s() + 200;
  {
    Play play(dir, 0, true);
    std::string why;
    ASSERT_TRUE(play.start_service_and_host(deadline, &why)) << why;
    play.start_guests();
    play.expect_same_faces(deadline);
    // Carrier 4: the WebRTC-style one.
    EXPECT_NE(read_all(play.roller_log).find("rooms: carrier 4 "), std::string::npos) << read_all(play.roller_log);
    EXPECT_NE(read_all(play.other_log).find("rooms: carrier 4 "), std::string::npos) << read_all(play.other_log);
  }
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

namespace {

// The lines tshark prints for a capture file with a display filter and fields.
std::vector<std::string> tshark_lines(const std::string& dir, const std::string& capture, const std::string& filter,
                                      const std::string& fields) {
  // A fresh profile (HOME in the test's folder). The dissectors that classify the datagrams are
  // tshark's own heuristics for UDP, enabled explicitly: QUIC (long headers by their version, short
  // headers by the connection ids the long ones set up), STUN/TURN (magic cookie, ChannelData by
  // its channel number) and DTLS (record header). No port is forced onto a dissector. Google QUIC's
  // heuristic is off: a DTLS ciphertext record can pass it by chance, and it then claims the whole
  // conversation, ICE's STUN checks on that pair included.
  const std::string cmd = "HOME=" + dir + " XDG_CONFIG_HOME=" + dir + " /usr/bin/tshark -n -r " + capture +
                          " --disable-heuristic gquic --enable-heuristic quic --enable-heuristic stun_udp"
                          " --enable-heuristic dtls_udp -Y '" +
                          filter + "' -T fields " + fields + " 2>/dev/null";
  std::vector<std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[4096];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    out.push_back(s);
  }
  pclose(p);
  return out;
}

// A UDP payload that tshark 4.0 leaves undissected, read as DTLS records (RFC 9147): every record
// either a plaintext record (content type, version FEFD or FEFF, epoch, sequence, length) or a
// ciphertext record with the unified header 001CSLEE (no connection id here, a one- or two-byte
// sequence, the length present or the record running to the datagram's end) whose ciphertext
// holds at least the inner content type and a 16-byte tag. The records must fill the datagram.
bool dtls_records_fill(const std::vector<unsigned char>& d) {
  size_t at = 0;
  while (at < d.size()) {
    const unsigned char first = d[at];
    if (first >= 0x20 && first <= 0x3F) {
      if (first & 0x10) return false;  // a connection id, which the carrier never negotiates
      size_t head = 1 + ((first & 0x08) ? 2 : 1);
      size_t body = 0;
      if (first & 0x04) {
        if (at + head + 2 > d.size()) return false;
        body = (size_t)d[at + head] << 8 | d[at + head + 1];
        head += 2;
      } else {
        if (at + head > d.size()) return false;
        body = d.size() - at - head;
      }
      if (body < 17 || at + head + body > d.size()) return false;
      at += head + body;
    } else if (first >= 20 && first <= 26) {
      if (at + 13 > d.size()) return false;
      const unsigned version = (unsigned)d[at + 1] << 8 | d[at + 2];
      if (version != 0xFEFD && version != 0xFEFF) return false;
      const size_t body = (size_t)d[at + 11] << 8 | d[at + 12];
      if (at + 13 + body > d.size()) return false;
      at += 13 + body;
    } else {
      return false;
    }
  }
  return !d.empty();
}

// A UDP payload that is one whole STUN message (RFC 8489): the two top bits clear, the magic
// cookie, and a length that ends the message at the datagram's end.
bool stun_message_fills(const std::vector<unsigned char>& d) {
  if (d.size() < 20 || (d[0] & 0xC0) != 0) return false;
  const size_t length = (size_t)d[2] << 8 | d[3];
  return d[4] == 0x21 && d[5] == 0x12 && d[6] == 0xA4 && d[7] == 0x42 && 20 + length == d.size();
}

std::vector<unsigned char> hex_bytes(const std::string& hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == ':') ++i;
    out.push_back((unsigned char)std::stoul(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// What the wire of one namespace play held: UDP datagrams by the dissector that read them (and
// "dtls_by_header" for the others when they are whole DTLS records), the datagrams of any
// other kind, the TCP payload beside the room service's, and the guests' logs.
struct Wire {
  std::map<std::string, unsigned> kinds;
  std::string unknown, other_tcp, roller_text, other_text;
  bool coturn_answered = false;
};

void read_wire(const std::string& dir, const std::string& capture, int service_port, Wire* wire);

// Plays the rooms' three programs in namespace `ns` with dumpcap recording it, then reads the
// capture with tshark.
void play_on_the_wire(const std::string& dir, pid_t ns, bool rtc, Wire* wire) {
  const double deadline = now_s() + 200;
  const std::string capture = dir + "/play.pcapng";
  pid_t dumpcap = start({"/usr/bin/dumpcap", "-q", "-i", "any", "-w", capture}, dir + "/dumpcap.log", ns);
  const bool capturing =
      wait_until(deadline, [&] { return read_all(dir + "/dumpcap.log").find("Capturing on") != std::string::npos; });
  int service_port = 0;
  if (capturing) {
    Play play(dir, ns, rtc);
    std::string why;
    if (play.start_service_and_host(deadline, &why)) {
      play.start_guests();
      play.expect_same_faces(deadline);
    } else {
      ADD_FAILURE() << why;
    }
    play.stop_all();
    service_port = play.service_port;
    wire->roller_text = read_all(play.roller_log);
    wire->other_text = read_all(play.other_log);
  }
  stop(&dumpcap);  // dumpcap ends its file on SIGTERM
  ASSERT_TRUE(capturing) << read_all(dir + "/dumpcap.log");
  ASSERT_FALSE(testing::Test::HasFailure());
  read_wire(dir, capture, service_port, wire);
}

// Reads a capture into `wire`: its UDP datagrams by kind, and its TCP payload beside the room
// service's port.
void read_wire(const std::string& dir, const std::string& capture, int service_port, Wire* wire) {
  // Every UDP datagram (not the copies inside ICMP errors) by the dissector that read it.
  for (const std::string& line : tshark_lines(dir, capture, "udp && !icmp && !icmpv6",
                                              "-e frame.number -e frame.protocols -e udp.payload")) {
    std::istringstream w(line);
    std::string number, protocols, payload;
    w >> number >> protocols >> payload;
    const size_t at = protocols.find(":udp:");
    std::string kind = at == std::string::npos ? "" : protocols.substr(at + 5, protocols.find(':', at + 5) - at - 5);
    // Ciphertext looks random, so now and then another of tshark's heuristics (GOOSE, say) claims a
    // datagram tshark cannot read as DTLS, and a heuristic that claims the conversation takes the
    // STUN on it too; every such datagram must still be whole DTLS records or a whole STUN message.
    if (kind != "quic" && kind != "stun" && kind != "dtls") {
      const std::vector<unsigned char> bytes = hex_bytes(payload);
      if (dtls_records_fill(bytes)) kind = "dtls_by_header";
      else if (stun_message_fills(bytes)) kind = "stun";
    }
    wire->kinds[kind]++;
    if (kind != "quic" && kind != "stun" && kind != "dtls" && kind != "dtls_by_header" && wire->unknown.size() < 2000)
      wire->unknown += line.substr(0, 200) + "\n";
  }
  // coturn answered: Binding success responses from its port.
  wire->coturn_answered =
      !tshark_lines(dir, capture, "stun.type == 0x0101 && udp.srcport == 3478", "-e frame.number").empty();
  // TCP payload only to and from the room service.
  for (const std::string& line : tshark_lines(dir, capture, "tcp.len > 0", "-e tcp.srcport -e tcp.dstport")) {
    std::istringstream w(line);
    int a = 0, b = 0;
    w >> a >> b;
    if (a != service_port && b != service_port && wire->other_tcp.size() < 2000) wire->other_tcp += line + "\n";
  }
}

bool wire_tools_missing() {
  return access("/usr/bin/dumpcap", X_OK) != 0 || access("/usr/bin/tshark", X_OK) != 0 ||
         access("/usr/bin/turnserver", X_OK) != 0;
}

}  // namespace

TEST(TtRoomsPrograms, DtlsRecordsFillTheirDatagram) {
  struct Case {
    const char* hex;
    bool whole;
  };
  const Case cases[] = {
      {"2c0001" "0012" "00aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true},   // two-byte sequence, length 18
      {"24" "01" "0011" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true},      // one-byte sequence, length 17
      {"28" "0001" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true},         // no length: to the end
      {"2c0001" "0011" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" "2c0002" "0011" "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", true},
      {"16fefd" "0000" "000000000000" "0002" "0102", true},                 // a plaintext handshake record
      {"2c0001" "0012" "00aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},      // one byte short of its length
      {"2c0001" "0011" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" "ff", false}, // a byte after the last record
      {"2c0001" "0004" "aaaaaaaa", false},                                // too short for a tag
      {"3c0001" "0011" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},      // a connection id
      {"16fefc" "0000" "000000000000" "0002" "0102", false},                // no DTLS version
      {"40" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},               // QUIC's fixed bit, not DTLS
  };
  for (const Case& c : cases) EXPECT_EQ(dtls_records_fill(hex_bytes(c.hex)), c.whole) << c.hex;
}

// A stretch of a carrier play's capture in which one DTLS ciphertext record passes tshark's Google
// QUIC heuristic, which would then claim the pair's ICE checks too: every datagram of it is still
// read as DTLS or STUN.
TEST(TtRoomsPrograms, ACaptureWhoseCiphertextLooksLikeGoogleQuicIsDtlsAndStun) {
  if (wire_tools_missing()) GTEST_SKIP() << "tshark, dumpcap or coturn is not installed";
  const std::string dir = dir_made();
  ASSERT_FALSE(dir.empty());
  Wire wire;
  read_wire(dir, std::string(QX_SOURCE_DIR) + "/tests/data/rooms_wire/ciphertext_like_gquic.pcapng", 0, &wire);
  EXPECT_TRUE(wire.unknown.empty()) << wire.unknown;
  EXPECT_EQ(wire.kinds["stun"], 2u);
  EXPECT_EQ(wire.kinds["dtls_by_header"], 39u);
  std::filesystem::remove_all(dir);
}

// The play inside a namespace of the test's own with coturn. With loopback its only interface the
// programs offer no host candidates and play over coturn's relays. dumpcap (with the namespace's
// capabilities) records the namespace's traffic; tshark must read every UDP datagram as QUIC,
// DTLS or STUN/TURN (the game's QUIC on the relay-to-peer legs, TURN ChannelData and indications
// on the others), and all TCP payload must be the room service's WebSocket.
TEST(TtRoomsPrograms, QuicOverCoturnRelaysIsOnlyQuicAndStunTurnOnTheWire) {
  if (wire_tools_missing()) GTEST_SKIP() << "tshark, dumpcap or coturn is not installed";
  const std::string dir = dir_made();
  ASSERT_FALSE(dir.empty());
  pid_t ns = tt_test::own_namespace(dir);
  if (ns <= 0) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "no user and network namespace here";
  }
  setenv("XDG_DATA_HOME", (dir + "/xdg").c_str(), 1);
  Wire wire;
  play_on_the_wire(dir, ns, false, &wire);
  stop(&ns, SIGKILL);
  ASSERT_FALSE(HasFailure());
  // Both guests played over coturn's relays.
  EXPECT_NE(wire.roller_text.find("ICE path turn-udp"), std::string::npos) << wire.roller_text;
  EXPECT_NE(wire.other_text.find("ICE path turn-udp"), std::string::npos) << wire.other_text;
  EXPECT_TRUE(wire.unknown.empty()) << "datagrams that are neither QUIC, DTLS nor STUN/TURN:\n" << wire.unknown;
  EXPECT_GT(wire.kinds["quic"], 100u);
  EXPECT_GT(wire.kinds["stun"], 0u);
  EXPECT_TRUE(wire.coturn_answered);
  EXPECT_TRUE(wire.other_tcp.empty()) << "TCP payload beside the room service's:\n" << wire.other_tcp;
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

// The same play over the WebRTC-style carrier (the service's "ready" lines ending in "rtc"), in a
// namespace that also holds a veth pair (10.77.0.1), the address the programs offer as their own.
// The carrier runs DTLS 1.3: Debian's tshark 4.0 reads its plaintext handshake records as DTLS but
// not the ciphertext records (the unified header of RFC 9147); those datagrams must be whole DTLS
// records. Nothing else may be on the wire: no QUIC, no plain SCTP or game bytes.
TEST(TtRoomsPrograms, TheWebRtcCarrierIsOnlyDtlsAndStunOnTheWire) {
  if (wire_tools_missing()) GTEST_SKIP() << "tshark, dumpcap or coturn is not installed";
  const std::string dir = dir_made();
  ASSERT_FALSE(dir.empty());
  pid_t ns = tt_test::lossy_namespace(dir, 0, true);
  if (ns <= 0) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "no user and network namespace with a veth pair and nftables here";
  }
  setenv("XDG_DATA_HOME", (dir + "/xdg").c_str(), 1);
  Wire wire;
  play_on_the_wire(dir, ns, true, &wire);
  stop(&ns, SIGKILL);
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(wire.roller_text.find("rooms: carrier 4 "), std::string::npos) << wire.roller_text;
  EXPECT_NE(wire.other_text.find("rooms: carrier 4 "), std::string::npos) << wire.other_text;
  EXPECT_TRUE(wire.unknown.empty()) << "datagrams that are neither DTLS nor STUN/TURN:\n" << wire.unknown;
  EXPECT_EQ(wire.kinds["quic"], 0u);
  EXPECT_GT(wire.kinds["dtls"], 0u);     // the handshakes' plaintext records, by tshark
  std::string counts;
  for (const auto& k : wire.kinds) counts += k.first + " " + std::to_string(k.second) + "\n";
  EXPECT_GT(wire.kinds["dtls_by_header"], 100u) << counts;  // the play
  EXPECT_GT(wire.kinds["stun"], 0u);      // ICE's checks and consent
  EXPECT_TRUE(wire.other_tcp.empty()) << "TCP payload beside the room service's:\n" << wire.other_tcp;
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

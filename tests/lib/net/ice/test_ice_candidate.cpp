// Candidates and signalling lines: priorities, foundations, credentials, the candidate line's
// reader and writer, and address text, checked against python3's ipaddress and aioice's
// candidate reader and writer (Debian's python3-aioice).
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/crypto/crypto_random.h"
#include "lib/net/ice/ice_candidate.h"

namespace {

// The struct starts zeroed, so scope_id and the twelve address bytes after the IPv4 ones stay
// zero. The port is held as a plain number: 50000 here is written as "50000" in a candidate line.
NetAddress v4(u8 a, u8 b, u8 c, u8 d, u16 port = 0) {
  NetAddress out = {};
  out.family = NET_FAMILY_IPV4;
  out.port = port;
  out.address[0] = a;
  out.address[1] = b;
  out.address[2] = c;
  out.address[3] = d;
  return out;
}

// Builds the string from the returned length, so a refused format (length 0) comes back as an
// empty string. The 64 bytes leave room for the longest IPv6 text, 39 characters, or 45 with a
// dotted IPv4 tail.
std::string format(const NetAddress& a) {
  char text[64];
  u32 n = ice_address_format(&a, text, sizeof(text));
  return std::string(text, n);
}

// Runs a python3 script (Debian's interpreter) over input lines; its output lines.
std::vector<std::string> run_python(const char* script, const std::vector<std::string>& input) {
  // mkstemp writes the chosen name over the six X's, so these have to be writable arrays and not
  // pointers to literals.
  char in_path[] = "/tmp/qx_ice_inXXXXXX";
  char py_path[] = "/tmp/qx_ice_pyXXXXXX";
  int in_fd = mkstemp(in_path), py_fd = mkstemp(py_path);
  std::vector<std::string> out;
  // An empty result stands for failure here. Callers compare the number of output lines with what
  // they expect before indexing, so this ends their test.
  if (in_fd < 0 || py_fd < 0) return out;
  std::string all;
  // One line per entry, since the scripts loop over the lines of the file. An entry holding a
  // newline would shift all later answers.
  for (auto& line : input) all += line + "\n";
  EXPECT_EQ(write(in_fd, all.data(), all.size()), (ssize_t)all.size());
  EXPECT_EQ(write(py_fd, script, strlen(script)), (ssize_t)strlen(script));
  close(in_fd);
  close(py_fd);
  // The input path is the script's first argument, which it opens as sys.argv[1].
  std::string command = std::string("/usr/bin/python3 ") + py_path + " " + in_path;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe) {
    char line[1024];
    // fgets stops at 1023 characters, so a longer output line would arrive as two entries and
    // upset the count.
    while (fgets(line, sizeof(line), pipe)) {
      std::string s(line);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      out.push_back(s);
    }
    // pclose waits for python to exit, which is why the files are unlinked after it. An exception
    // in the script, such as a missing aioice module, gives a nonzero status and fails here.
    EXPECT_EQ(pclose(pipe), 0) << "python3 failed: " << script;
  }
  unlink(in_path);
  unlink(py_path);
  return out;
}

}  // namespace

// A priority is (type preference << 24) | (local preference << 8) | 255. For the first IPv4 host,
// 126 << 24 is 2113929216, 50000 << 8 is 12800000, and with 255 they add up to 2126729471. IPv6
// hosts start from 60000 instead, and the index is subtracted: index 2 gives 49998.
TEST(IceCandidate, PrioritiesAndFoundations) {
  EXPECT_EQ(ice_host_priority(NET_FAMILY_IPV4, 0), 2126729471u);
  EXPECT_EQ(ice_host_priority(NET_FAMILY_IPV6, 0), 2129289471u);
  EXPECT_EQ(ice_host_priority(NET_FAMILY_IPV4, 2), (126u << 24) | (49998u << 8) | 255u);
  // 1694498559 is type preference 100 with local preference 65534, one below the 65535 that IPv6
  // gets, so IPv6 ranks first.
  EXPECT_EQ(ice_srflx_priority(NET_FAMILY_IPV4), 1694498559u);
  EXPECT_EQ(ice_srflx_priority(NET_FAMILY_IPV6), (100u << 24) | (65535u << 8) | 255u);
  // Relays have type preference 0, and the transport picks a band of 8192: UDP 3 * 8192 = 24576,
  // TCP 2 * 8192, TLS 8192, each less the index. 24576 << 8 plus 255 is 6291711.
  EXPECT_EQ(ice_relay_priority(ICE_TURN_UDP, 0), 6291711u);
  EXPECT_EQ(ice_relay_priority(ICE_TURN_TCP, 1), ((8192u * 2 - 1) << 8) | 255u);
  EXPECT_EQ(ice_relay_priority(ICE_TURN_TLS, 3), ((8192u - 3) << 8) | 255u);
  // The check priority swaps the type preference 126 for 110 and keeps the low 24 bits of the
  // candidate's own priority.
  EXPECT_EQ(ice_check_priority(2126729471u), (110u << 24) | (50000u << 8) | 255u);

  // The documented first host line.
  IceCandidate c = {};
  c.type = ICE_CANDIDATE_HOST;
  c.address = v4(192, 168, 1, 20, 50000);
  c.priority = ice_host_priority(NET_FAMILY_IPV4, 0);
  // The foundation is derived from the address, so the address must be set first.
  ice_local_foundation(ICE_CANDIDATE_HOST, 0, &c.address, c.foundation);
  char line[ICE_LINE_CAPACITY];
  ASSERT_GT(ice_candidate_format(&c, line, sizeof(line)), 0u);
  // This pins the foundation's exact value as well as the line's layout, so a change to how
  // foundations are computed shows up here.
  EXPECT_STREQ(line, "candidate:3358775136 1 udp 2126729471 192.168.1.20 50000 typ host");
  // The port is not part of the key; the type and server number are.
  char other[ICE_FOUNDATION_MAX + 1];
  NetAddress moved = c.address;
  moved.port = 1;
  ice_local_foundation(ICE_CANDIDATE_HOST, 0, &moved, other);
  EXPECT_STREQ(other, c.foundation);
  ice_local_foundation(ICE_CANDIDATE_SRFLX, 1, &c.address, other);
  EXPECT_STRNE(other, c.foundation);
  // The leading 'p' keeps a peer-reflexive foundation apart from the all-digit one in the host
  // line above.
  ice_prflx_foundation(&c.address, other);
  EXPECT_EQ(other[0], 'p');
  EXPECT_GT(strlen(other), 1u);
}

TEST(IceCandidate, Credentials) {
  CryptoRng rng;
  // A fixed seed (first byte 7, the rest zero) makes the generated credentials the same on every
  // run.
  u8 seed[32] = {7};
  crypto_rng_init_seed(&rng, seed);
  char ufrag[ICE_UFRAG_LENGTH + 1], password[ICE_PASSWORD_LENGTH + 1];
  ice_generate_credentials(&rng, ufrag, password);
  EXPECT_EQ(strlen(ufrag), 8u);
  EXPECT_EQ(strlen(password), 24u);
  EXPECT_EQ(ice_credentials_valid(ufrag, password), 1);
  // One character over the longest accepted text. Starting one character in, as a row below does,
  // gives 256 characters, which is accepted, so the two rows sit on either side of the limit.
  std::string long_text(257, 'a');
  // The rows mark the limits: a ufrag needs at least 4 characters and a password at least 22 (21
  // is refused), neither may have 257, and '+' and '/' are allowed where '-' is not.
  struct {
    const char* ufrag;
    const char* password;
    int ok;
  } cases[] = {
      {"abcd", "0123456789012345678901", 1},
      {"abc", "0123456789012345678901", 0},
      {"abcd", "012345678901234567890", 0},
      {"ab-d", "0123456789012345678901", 0},
      {"a+/d", "01234567890123456789+/", 1},
      {long_text.c_str(), "0123456789012345678901", 0},
      {long_text.c_str() + 1, "0123456789012345678901", 1},
      {"abcd", long_text.c_str(), 0},
  };
  for (auto& c : cases) EXPECT_EQ(ice_credentials_valid(c.ufrag, c.password), c.ok) << c.ufrag << " " << c.password;
}

TEST(IceCandidate, LineReading) {
  // Left uninitialised, so the checks below depend on the reader filling the fields itself.
  IceCandidate c;
  // Shows what the reader tolerates: the "a=" prefix, an upper-case "UDP" and trailing attributes
  // it has no use for.
  ASSERT_EQ(ice_candidate_parse("a=candidate:1 1 UDP 100 10.0.0.5 9 typ host generation 0", &c), 1);
  EXPECT_STREQ(c.foundation, "1");
  EXPECT_EQ(c.priority, 100u);
  EXPECT_EQ(c.type, ICE_CANDIDATE_HOST);
  NetAddress want = v4(10, 0, 0, 5, 9);
  EXPECT_TRUE(os_addr_equal(&c.address, &want));
  // With no raddr on the line the family is set to NET_FAMILY_NONE, which is how a caller tells
  // that there is no related address.
  EXPECT_EQ(c.related_address.family, NET_FAMILY_NONE);

  // Nearly every row is an otherwise good line with one thing wrong: component 2, a foundation of
  // 33 characters, a port of 0 or 65536, a priority of 2^32, a wrongly cased "TYP" or "Host", tcp,
  // a missing type, a host name, an octet of 256, a '-' in the foundation, or a carriage return in
  // mid-line. The last row is the empty line.
  const char* refused[] = {
      "candidate:1 2 udp 100 10.0.0.5 9 typ host",
      "candidate:123456789012345678901234567890123 1 udp 100 10.0.0.5 9 typ host",
      "candidate:1 1 udp 100 10.0.0.5 0 typ host",
      "candidate:1 1 udp 100 10.0.0.5 65536 typ host",
      "candidate:1 1 udp 4294967296 10.0.0.5 9 typ host",
      "candidate:1 1 udp 100 10.0.0.5 9 TYP host",
      "candidate:1 1 tcp 100 10.0.0.5 9 typ host",
      "candidate:1 1 udp 100 10.0.0.5 9 typ Host",
      "candidate:1 1 udp 100 10.0.0.5 9 typ",
      "candidate:1 1 udp 100 host-1234.local 9 typ host",
      "candidate:1 1 udp 100 10.0.0.256 9 typ host",
      "candidate:1-2 1 udp 100 10.0.0.5 9 typ host",
      "candidate:1 1 udp 100 10.0.0.5\r 9 typ host",
      "",
  };
  for (const char* line : refused) EXPECT_EQ(ice_candidate_parse(line, &c), 0) << line;

  // Related addresses.
  struct {
    // A bad related address never refuses the candidate. An unreadable raddr, a missing one or an
    // rport of 65536 leaves no related address and port 0, while "rport x" keeps the address with
    // port 0. When raddr is repeated the last one wins and the rport already read is kept, hence
    // IPv6 with port 9. Tabs, repeated spaces and a closing CR LF are accepted.
    const char* line;
    i16 family;
    u16 port;
  } related[] = {
      {"candidate:2 1 udp 5 1.2.3.4 7 typ srflx raddr 0.0.0.0 rport 0", NET_FAMILY_IPV4, 0},
      {"candidate:2 1 udp 5 1.2.3.4 7 typ srflx raddr 0.0.0.0 rport 65536", NET_FAMILY_NONE, 0},
      {"candidate:2 1 udp 5 1.2.3.4 7 typ srflx rport 5", NET_FAMILY_NONE, 0},
      {"candidate:2 1 udp 5 1.2.3.4 7 typ srflx raddr 10.0.0.1 rport x", NET_FAMILY_IPV4, 0},
      {"candidate:2 1 udp 5 1.2.3.4 7 typ relay raddr 10.0.0.1 rport 9 raddr ::1 generation 0", NET_FAMILY_IPV6, 9},
      {"candidate:2 1 udp 5 1.2.3.4 7 typ srflx raddr bad rport 9", NET_FAMILY_NONE, 0},
      {"candidate:2\t1  udp 5 1.2.3.4 7 typ prflx   raddr 10.0.0.1 rport 9\r\n", NET_FAMILY_IPV4, 9},
      {"candidate:2 1 udp 5 1.2.3.4 7 typ srflx raddr 10.0.0.1", NET_FAMILY_IPV4, 0},
      {"candidate:2 1 udp 5 1.2.3.4 7 typ srflx raddr", NET_FAMILY_NONE, 0},
  };
  for (auto& r : related) {
    ASSERT_EQ(ice_candidate_parse(r.line, &c), 1) << r.line;
    EXPECT_EQ(c.related_address.family, r.family) << r.line;
    EXPECT_EQ(c.related_address.port, r.port) << r.line;
  }

  // Multicast-DNS host lines.
  EXPECT_EQ(ice_candidate_is_mdns("candidate:1 1 udp 100 host-1234.local 9 typ host"), 1);
  // "junk" stands where the priority belongs and the line still counts, so this check does not
  // validate the whole line as ice_candidate_parse does.
  EXPECT_EQ(ice_candidate_is_mdns("a=candidate:x/y 1 UDP junk abcdef.local 9 typ host"), 1);
  // The checks from here on each break one condition: the "candidate:" prefix, a name before
  // ".local", the suffix in lower case, type host, a nonzero port, and a name instead of an
  // address.
  EXPECT_EQ(ice_candidate_is_mdns("1 1 udp 100 host-1234.local 9 typ host"), 0);
  EXPECT_EQ(ice_candidate_is_mdns("candidate:1 1 udp 100 .local 9 typ host"), 0);
  EXPECT_EQ(ice_candidate_is_mdns("candidate:1 1 udp 100 host.LOCAL 9 typ host"), 0);
  EXPECT_EQ(ice_candidate_is_mdns("candidate:1 1 udp 100 host.local 9 typ srflx"), 0);
  EXPECT_EQ(ice_candidate_is_mdns("candidate:1 1 udp 100 host.local 0 typ host"), 0);
  EXPECT_EQ(ice_candidate_is_mdns("candidate:1 1 udp 100 10.0.0.5 9 typ host"), 0);
}

TEST(IceCandidate, LineWriting) {
  IceCandidate c = {};
  c.type = ICE_CANDIDATE_SRFLX;
  c.address = v4(203, 0, 113, 7, 4000);
  c.related_address = v4(10, 0, 0, 1, 5000);
  c.priority = ice_srflx_priority(NET_FAMILY_IPV4);
  strcpy(c.foundation, "42");
  char line[ICE_LINE_CAPACITY];
  // The result is the text's length without the terminator, which is what lets the capacity checks
  // below be stated exactly.
  u32 n = ice_candidate_format(&c, line, sizeof(line));
  EXPECT_STREQ(line, "candidate:42 1 udp 1694498559 203.0.113.7 4000 typ srflx raddr 10.0.0.1 rport 5000");
  EXPECT_EQ(n, strlen(line));
  // Exactly fitting, one short.
  EXPECT_EQ(ice_candidate_format(&c, line, n + 1), n);
  // A capacity of n leaves no room for the terminator, so the call reports 0 and not a shortened
  // length.
  EXPECT_EQ(ice_candidate_format(&c, line, n), 0u);
  // A host candidate never writes its related address; an unknown type is written "host".
  c.type = 9;
  ice_candidate_format(&c, line, sizeof(line));
  EXPECT_STREQ(line, "candidate:42 1 udp 1694498559 203.0.113.7 4000 typ host");
  // Round trip.
  c.type = ICE_CANDIDATE_RELAY;
  ice_candidate_format(&c, line, sizeof(line));
  IceCandidate back;
  ASSERT_EQ(ice_candidate_parse(line, &back), 1);
  EXPECT_EQ(back.type, c.type);
  EXPECT_TRUE(os_addr_equal(&back.address, &c.address));
  EXPECT_TRUE(os_addr_equal(&back.related_address, &c.related_address));
  EXPECT_STREQ(back.foundation, "42");
}

TEST(IceCandidate, AddressText) {
  struct {
    const char* text;
    const char* formatted;  // null: refused
  } cases[] = {
      {"[2001:db8::1]", "2001:db8::1"},
      {"2001:db8::1%3", "2001:db8::1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"::1", "::1"},
      {"::", "::"},
      {"1::", "1::"},
      {"1:0:2:0:3:0:4:0", "1:0:2:0:3:0:4:0"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1:2:3:4:5::1.2.3.4", "1:2:3:4:5:0:102:304"},
      {"0:0:1:0:0:0:1:0", "0:0:1::1:0"},
      {"10.0.0.1", "10.0.0.1"},
      {"[10.0.0.1]", "10.0.0.1"},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {":1::2", nullptr},
      {"1::2::3", nullptr},
      {"1::2:", nullptr},
      {"1:2:3:4:5:6:7", nullptr},
      {"1:2:3:4:5:6:7::8", nullptr},
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
      {"12345::", nullptr},
      {"g::", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"256.1.1.1", nullptr},
      {"1.2.3.1234", nullptr},
      {"1..2.3", nullptr},
      {"", nullptr},
      {"[]", nullptr},
      {"[::1", nullptr},
  };
  for (auto& c : cases) {
    NetAddress a;
    int ok = ice_address_parse(c.text, 77, &a);
    EXPECT_EQ(ok, c.formatted ? 1 : 0) << c.text;
    if (!ok) {
      // A refused text still sets the family, so a caller that looks at the address finds none and
      // not stale contents.
      EXPECT_EQ(a.family, NET_FAMILY_NONE);
      continue;
    }
    EXPECT_EQ(a.port, 77);
    // The zone in "2001:db8::1%3" is dropped and not stored, so the scope stays 0 for that row
    // too.
    EXPECT_EQ(a.scope_id, 0u);
    EXPECT_EQ(format(a), c.formatted) << c.text;
  }
  NetAddress a = {};
  char small[4];
  EXPECT_EQ(ice_address_format(&a, small, sizeof(small)), 0u);
  a = v4(10, 0, 0, 1);
  EXPECT_EQ(ice_address_format(&a, small, sizeof(small)), 0u);
}

// RFC 5952 text of many IPv6 addresses against python3's ipaddress (IPv4-mapped ones aside, which
// Debian's Python writes in hexadecimal).
TEST(IceCandidate, AddressTextMatchesPython) {
  CryptoRng rng;
  u8 seed[32] = {1};
  crypto_rng_init_seed(&rng, seed);
  // These two run in parallel: entry i of input is the hexadecimal form of the address whose text
  // is mine[i].
  std::vector<std::string> mine, input;
  for (u32 i = 0; i < 300; ++i) {
    NetAddress a = {};
    a.family = NET_FAMILY_IPV6;
    // The first 16 bytes supply address bytes and the last 8 choose the kind of each group.
    u8 r[24];
    crypto_rng_fill(&rng, r, sizeof(r));
    for (u32 g = 0; g < 8; ++g) {
      // Kinds 0 and 1 give a zero group, 2 fills just the low byte and 3 both. A selector byte of
      // 6 gives 6 % 4 = 2, a group such as 00ab, which must print without its leading zeros.
      u32 kind = r[16 + g] % 4;  // mostly zero groups, so that runs of every length occur
      a.address[2 * g] = kind == 3 ? r[2 * g] : 0;
      a.address[2 * g + 1] = kind >= 2 ? r[2 * g + 1] : 0;
    }
    // The skip comes before either push_back, which keeps the two vectors aligned.
    if (memcmp(a.address, "\0\0\0\0\0\0\0\0\0\0\xff\xff", 12) == 0) continue;
    char hex_text[40];
    // Each call writes two digits and a terminator, and the next overwrites that terminator. The
    // last one lands at index 32, within the 40 bytes.
    for (u32 k = 0; k < 16; ++k) snprintf(hex_text + 2 * k, 3, "%02x", a.address[k]);
    input.push_back(hex_text);
    mine.push_back(format(a));
  }
  std::vector<std::string> theirs = run_python(
      "import ipaddress, sys\n"
      "for line in open(sys.argv[1]):\n"
      "    print(ipaddress.IPv6Address(bytes.fromhex(line.strip())).compressed)\n",
      input);
  // Has to be an ASSERT, because the loops below index both vectors by the same i. It also catches
  // an empty result from run_python.
  ASSERT_EQ(theirs.size(), mine.size());
  for (size_t i = 0; i < mine.size(); ++i) EXPECT_EQ(mine[i], theirs[i]) << input[i];
  // And python's texts read back to the same bytes.
  for (size_t i = 0; i < theirs.size(); ++i) {
    NetAddress a;
    ASSERT_EQ(ice_address_parse(theirs[i].c_str(), 0, &a), 1) << theirs[i];
    // The address is compared through its text: each address has one canonical form, so equal
    // texts mean equal addresses.
    EXPECT_EQ(format(a), mine[i]);
  }
}

// Our lines read by aioice's Candidate.from_sdp, and aioice's lines read by ours.
TEST(IceCandidate, LinesMatchAioice) {
  std::vector<IceCandidate> candidates;
  // The one variable is changed step by step and copied into the vector at each stage. The host
  // copy is taken before any related address is set.
  IceCandidate c = {};
  c.type = ICE_CANDIDATE_HOST;
  c.address = v4(10, 231, 0, 1, 50000);
  c.priority = ice_host_priority(NET_FAMILY_IPV4, 0);
  ice_local_foundation(c.type, 0, &c.address, c.foundation);
  candidates.push_back(c);
  c.type = ICE_CANDIDATE_SRFLX;
  c.address = v4(198, 51, 100, 9, 61000);
  c.related_address = v4(10, 231, 0, 1, 50000);
  c.priority = ice_srflx_priority(NET_FAMILY_IPV4);
  // A server-reflexive foundation is computed here from the local address it was seen from, not
  // from the public one.
  ice_local_foundation(c.type, 1, &c.related_address, c.foundation);
  candidates.push_back(c);
  c.type = ICE_CANDIDATE_RELAY;
  // An IPv6 relay with an IPv4 related address checks that the two families are handled
  // independently on one line.
  ice_address_parse("2001:db8::7", 49152, &c.address);
  c.related_address = v4(198, 51, 100, 9, 61000);
  c.priority = ice_relay_priority(ICE_TURN_TLS, 2);
  ice_local_foundation(c.type, 2 * 64 + 1, &c.address, c.foundation);
  candidates.push_back(c);
  std::vector<std::string> lines;
  for (auto& k : candidates) {
    char line[ICE_LINE_CAPACITY];
    ASSERT_GT(ice_candidate_format(&k, line, sizeof(line)), 0u);
    lines.push_back(line + strlen("candidate:"));  // aioice reads the attribute value after "candidate:"
  }
  // The script prints two lines per candidate, the fields it read and then the line aioice writes
  // itself, so candidate i owns entries 2 * i and 2 * i + 1.
  std::vector<std::string> theirs = run_python(
      "import sys\n"
      "from aioice.candidate import Candidate\n"
      "for line in open(sys.argv[1]):\n"
      "    c = Candidate.from_sdp(line.strip())\n"
      "    print(c.foundation, c.component, c.transport.lower(), c.priority, c.host, c.port, c.type,\n"
      "          c.related_address, c.related_port)\n"
      "    print('candidate:' + c.to_sdp())\n",
      lines);
  ASSERT_EQ(theirs.size(), 2 * candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    const IceCandidate& k = candidates[i];
    char address[64], related[64];
    ice_address_format(&k.address, address, sizeof(address));
    std::string want = std::string(k.foundation) + " 1 udp " + std::to_string(k.priority) + " " + address + " " +
                       std::to_string(k.address.port) + " " + ice_candidate_type_name(k.type) + " ";
    if (k.type == ICE_CANDIDATE_HOST) {
      // aioice leaves both related fields unset for a host line, and Python prints those as None.
      want += "None None";
    } else {
      ice_address_format(&k.related_address, related, sizeof(related));
      want += std::string(related) + " " + std::to_string(k.related_address.port);
    }
    EXPECT_EQ(theirs[2 * i], want);
    // aioice's own line (with its upper-case "UDP") read by ours.
    IceCandidate back;
    ASSERT_EQ(ice_candidate_parse(theirs[2 * i + 1].c_str(), &back), 1) << theirs[2 * i + 1];
    EXPECT_EQ(back.type, k.type);
    EXPECT_EQ(back.priority, k.priority);
    EXPECT_STREQ(back.foundation, k.foundation);
    EXPECT_TRUE(os_addr_equal(&back.address, &k.address));
    if (k.type != ICE_CANDIDATE_HOST) {
      EXPECT_TRUE(os_addr_equal(&back.related_address, &k.related_address));
    }
  }
}

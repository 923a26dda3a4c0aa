/*
 * Takes addresses from text to struct to socket address and back, then checks what the adapter
 * list leaves out. The parser is compared with two independent references, inet_pton in this
 * process and Python's ipaddress in a child process, so most expected values are computed instead
 * of written down. Fixed cases then pin what the references can't decide, such as where the port
 * comes from. The conversion tests go through a raw buffer whose returned length depends on the
 * socket's family, and the adapter test checks properties only, since the machine's addresses
 * aren't known beforehand.
 */
#include <gtest/gtest.h>
#include <net/if.h>

#include "net_test_util.h"
#include "os/net/os_net_address.h"

using namespace nettest;

// Any other family leaves the zeroed buffer alone and gives an empty string.
static std::string addr_text(const NetAddress& a) {
  char buf[64] = {0};
  if (a.family == NET_FAMILY_IPV4) inet_ntop(AF_INET, a.address, buf, sizeof(buf));
  if (a.family == NET_FAMILY_IPV6) inet_ntop(AF_INET6, a.address, buf, sizeof(buf));
  return buf;
}

// Numeric address text, with the forms callers hand in: bare, bracketed, with a port after the
// bracket (ignored), with a zone. Each is checked against inet_pton on the address part and
// against Python's ipaddress module (canonical text and scope).
TEST(NetAddress, ParseAgreesWithInetPtonAndPython) {
  const char* cases[] = {
      "127.0.0.1", "0.0.0.0", "255.255.255.255", "192.0.2.1", "1.2.3", "01.2.3.4", "1.2.3.4.5", "256.1.1.1",
      "1.2.3.-4", "::", "::1", "[::1]", "[::1]:443", "2001:db8::1", "2001:DB8:0:0:0:0:0:A", "[2001:db8::5]:8080",
      "1::2::3", "12345::", "::ffff:192.0.2.1", "::1.2.3.4", "fe80::1%3", "[fe80::1%3]", "[fe80::1%7]:443",
      "fe80::1%lo", "2001:db8::1%12", "abc", "", "[", "[]", " 1.2.3.4", "1.2.3.4 ", "g::1", "1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7:8:9", "::ffff:1.2.3.256", "0x7f.0.0.1"};
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  std::string input;
  std::vector<std::string> bare;
  for (const char* c : cases) {
    // The address part as a URL host: brackets removed, anything after ']' dropped.
    std::string s = c;
    // "[::1]:443" becomes "::1]:443" here and "::1" below; "[" and "[]" both end up empty.
    if (!s.empty() && s[0] == '[') s = s.substr(1);
    size_t close = s.find(']');
    if (close != std::string::npos) s = s.substr(0, close);
    bare.push_back(s);
    // An empty case still takes a line of its own, so output line i belongs to case i. The
    // script's [:-1] drops only the piece after the last newline.
    input += s + "\n";
  }
  write_file(dir.file("in.txt"), input);
  write_file(dir.file("check.py"),
             "import ipaddress, sys\n"
             "for line in open(sys.argv[1]).read().split('\\n')[:-1]:\n"
             "    try:\n"
             "        a = ipaddress.ip_address(line)\n"
             "        scope = getattr(a, 'scope_id', None) or ''\n"
             "        print('ok', a.version, a.packed.hex(), scope)\n"
             "    except ValueError:\n"
             "        print('bad')\n");
  ASSERT_EQ(run({"/usr/bin/python3", dir.file("check.py"), dir.file("in.txt")}, dir.file("out.txt")), 0);
  std::string out = read_file(dir.file("out.txt"));
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), array_count(cases));
  for (size_t i = 0; i < array_count(cases); i++) {
    SCOPED_TRACE(cases[i]);
    NetAddress a;
    // The parser gets the text as the caller wrote it, brackets and port included; only the
    // references see the stripped form.
    bool ok = os_addr_parse(cases[i], 443, &a);
    // inet_pton on the address part without its zone.
    std::string addr = bare[i].substr(0, bare[i].find('%'));
    u8 bytes[16];
    bool v4 = inet_pton(AF_INET, addr.c_str(), bytes) == 1;
    bool v6 = !v4 && inet_pton(AF_INET6, addr.c_str(), bytes) == 1;
    EXPECT_EQ(ok, v4 || v6);
    EXPECT_EQ(ok, lines[i].rfind("ok", 0) == 0) << lines[i];
    if (!ok) {
      NetAddress zero = {};
      // The test gives the struct no values of its own, so a refused text must leave an all-zero
      // address behind.
      EXPECT_TRUE(os_addr_equal(&a, &zero));
      continue;
    }
    EXPECT_EQ(a.port, 443);
    EXPECT_EQ(a.family, v4 ? NET_FAMILY_IPV4 : NET_FAMILY_IPV6);
    EXPECT_EQ(memcmp(a.address, bytes, v4 ? 4 : 16), 0);
    // "ok <version> <packed bytes in hex> [scope]"
    char version = lines[i][3];
    EXPECT_EQ(version, v4 ? '4' : '6');
    // In "ok 6 <hex> 3" the version is at index 3 and the hex starts at 5. Without a scope Python
    // still prints the separating space, so the scope comes out empty.
    std::string rest = lines[i].substr(5);
    std::string canonical = rest.substr(0, rest.find(' '));
    std::string scope = rest.find(' ') == std::string::npos ? "" : rest.substr(rest.find(' ') + 1);
    std::string hex;
    for (u32 k = 0; k < (v4 ? 4u : 16u); k++) {
      char h[3];
      snprintf(h, sizeof(h), "%02x", a.address[k]);
      hex += h;
    }
    EXPECT_EQ(hex, canonical);
    u32 expect_scope = 0;
    if (!scope.empty()) {
      // "%3" must give 3, while "%lo" must give whatever index this system has for that interface.
      expect_scope = isdigit((unsigned char)scope[0]) ? (u32)atoi(scope.c_str()) : if_nametoindex(scope.c_str());
    }
    EXPECT_EQ(a.scope_id, expect_scope);
  }
}

TEST(NetAddress, ParseEdgeCases) {
  NetAddress a;
  ASSERT_TRUE(os_addr_parse("[fe80::1%3]", 443, &a));
  EXPECT_EQ(a.family, NET_FAMILY_IPV6);
  EXPECT_EQ(a.scope_id, 3u);
  EXPECT_EQ(a.port, 443);
  ASSERT_TRUE(os_addr_parse("192.0.2.1%5", 1, &a));  // an IPv4 zone is dropped
  EXPECT_EQ(a.family, NET_FAMILY_IPV4);
  EXPECT_EQ(a.scope_id, 0u);
  ASSERT_TRUE(os_addr_parse("[::1]:443", 80, &a));  // the port never comes from the text
  EXPECT_EQ(addr_text(a), "::1");
  EXPECT_EQ(a.port, 80);
  // Without brackets the colon and port stay part of the address, which is then no valid IPv4
  // text.
  EXPECT_FALSE(os_addr_parse("192.0.2.1:80", 80, &a));
  ASSERT_TRUE(os_addr_parse("fe80::1%nosuchif9", 1, &a));  // neither an interface nor digits
  EXPECT_EQ(a.scope_id, 0u);
  ASSERT_TRUE(os_addr_parse("fe80::1%42abc", 1, &a));  // leading digits
  EXPECT_EQ(a.scope_id, 42u);
  EXPECT_FALSE(os_addr_parse(nullptr, 1, &a));
}

TEST(NetAddress, SockaddrConversions) {
  sockaddr_in6 mapped = {};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = htons(9000);
  inet_pton(AF_INET6, "::ffff:192.0.2.1", &mapped.sin6_addr);
  NetAddress a;
  os_addr_from_sockaddr(&mapped, &a);
  EXPECT_EQ(a.family, NET_FAMILY_IPV4);
  EXPECT_EQ(addr_text(a), "192.0.2.1");
  EXPECT_EQ(a.port, 9000);

  u8 buffer[NET_SOCKADDR_BUFFER_SIZE];
  NetAddress v6;
  ASSERT_TRUE(os_addr_parse("fe80::2%4", 5, &v6));
  EXPECT_EQ(os_addr_to_sockaddr(&v6, false, buffer), 0u);  // IPv6 on an IPv4 socket
  // 28 is the size of sockaddr_in6, and the 16 further down is that of sockaddr_in.
  ASSERT_EQ(os_addr_to_sockaddr(&v6, true, buffer), 28u);
  NetAddress back;
  os_addr_from_sockaddr(buffer, &back);
  EXPECT_TRUE(os_addr_equal(&back, &v6));

  NetAddress v4;
  ASSERT_TRUE(os_addr_parse("192.0.2.7", 53, &v4));
  ASSERT_EQ(os_addr_to_sockaddr(&v4, true, buffer), 28u);  // mapped form on an IPv6 socket
  sockaddr_in6 s6;
  // Copied out instead of cast, because a byte buffer promises no alignment for sockaddr_in6.
  memcpy(&s6, buffer, sizeof(s6));
  EXPECT_TRUE(IN6_IS_ADDR_V4MAPPED(&s6.sin6_addr));
  EXPECT_EQ(ntohs(s6.sin6_port), 53);
  ASSERT_EQ(os_addr_to_sockaddr(&v4, false, buffer), 16u);
  os_addr_from_sockaddr(buffer, &back);
  EXPECT_TRUE(os_addr_equal(&back, &v4));

  NetAddress none = {};
  ASSERT_EQ(os_addr_to_sockaddr(&none, true, buffer), 28u);  // wildcard
  memcpy(&s6, buffer, sizeof(s6));
  EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&s6.sin6_addr));
  sockaddr_storage other = {};
  other.ss_family = AF_UNIX;
  os_addr_from_sockaddr(&other, &a);
  EXPECT_TRUE(os_addr_equal(&a, &none));
}

TEST(NetAddress, AdaptersSkipLoopbackAndLinkLocal) {
  NetAddress list[64];
  u32 n = os_net_adapters(list, 64);
  // With no adapters the loop checks nothing and the test still passes.
  for (u32 i = 0; i < n; i++) {
    SCOPED_TRACE(addr_text(list[i]));
    EXPECT_EQ(list[i].port, 0);
    EXPECT_EQ(list[i].scope_id, 0u);
    if (list[i].family == NET_FAMILY_IPV4) {
      EXPECT_NE(list[i].address[0], 127);
      EXPECT_FALSE(list[i].address[0] == 169 && list[i].address[1] == 254);
    } else {
      ASSERT_EQ(list[i].family, NET_FAMILY_IPV6);
      // fe80::/10 fixes only the top two bits of the second byte: 0xBF & 0xC0 is 0x80, so FE80 to
      // FEBF all count as link-local.
      EXPECT_FALSE(list[i].address[0] == 0xFE && (list[i].address[1] & 0xC0) == 0x80);
      static const u8 loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      EXPECT_NE(memcmp(list[i].address, loop, 16), 0);
    }
  }
  if (n > 1) {
    // More than one adapter is known to exist here, so the count must be cut to the capacity.
    EXPECT_EQ(os_net_adapters(list, 1), 1u);
  }
  EXPECT_EQ(os_net_adapters(list, 0), 0u);
}

// TLS against real OpenSSL peers on 127.0.0.1: our client against `openssl s_server`, our
// listener against `openssl s_client` and Python's ssl module. Certificates are made by
// `openssl req` in a temporary folder.
#include <gtest/gtest.h>

#include "net_test_util.h"
#include "os/net/os_tcp.h"
#include "os/net/os_tcp_listener.h"
#include "os/net/os_tls.h"

using namespace nettest;

// Both are absolute paths, so the tests need the tools installed exactly there.
static const char* kOpenssl = "/usr/bin/openssl";
static const char* kPython = "/usr/bin/python3";

// One file serves both as the request configuration and as the extension file for signing. [dn]
// can stay empty because subjects come from -subj. The three leaf sections differ only in
// subjectAltName, so a refusal between them comes down to the name.
static const char* kConfig =
    "[req]\n"
    "distinguished_name = dn\n"
    "[dn]\n"
    "[v3_ca]\n"
    "basicConstraints = critical,CA:TRUE\n"
    "keyUsage = critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier = hash\n"
    "[v3_leaf]\n"
    "basicConstraints = CA:FALSE\n"
    "keyUsage = critical,digitalSignature\n"
    "extendedKeyUsage = serverAuth\n"
    "subjectAltName = DNS:localhost,IP:127.0.0.1\n"
    "[v3_other]\n"
    "basicConstraints = CA:FALSE\n"
    "keyUsage = critical,digitalSignature\n"
    "extendedKeyUsage = serverAuth\n"
    "subjectAltName = DNS:other.example\n"
    "[v3_otherip]\n"
    "basicConstraints = CA:FALSE\n"
    "keyUsage = critical,digitalSignature\n"
    "extendedKeyUsage = serverAuth\n"
    "subjectAltName = IP:127.0.0.2\n";

// Makes one set of certificates for the whole suite and shares it through the static folder. "ca"
// signs a, b, other and otherip, while "rogue" signs untrusted. Only "ca" is added to the client's
// trust, which is what makes the untrusted chain fail.
class NetTls : public ::testing::Test {
 protected:
  static TempDir* dir;
  static bool ready;

  // Usable only between SetUpTestSuite and TearDownTestSuite, while dir points to a folder.
  static std::string f(const char* name) { return dir->file(name); }

  // -x509 makes the request sign itself. -nodes leaves the key unencrypted, so the later signing
  // runs without a password prompt.
  static bool make_ca(const char* name) {
    std::string key = std::string(name) + ".key", pem = std::string(name) + ".pem";
    return run({kOpenssl, "req", "-x509", "-config", f("cfg"), "-extensions", "v3_ca", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:P-256", "-nodes", "-keyout", f(key.c_str()), "-out", f(pem.c_str()), "-days", "2",
                "-subj", std::string("/CN=Qx Test ") + name},
               f("log")) == 0;
  }
  // Works in two steps: a key with its signing request, then the signature by the CA. The
  // extensions come in at signing, so the SANs depend on the section named there and not on cn.
  // The CA's files must already exist. Each leaf has its own serial file, which -CAcreateserial
  // makes on demand.
  static bool make_leaf(const char* name, const char* ca, const char* extensions, const char* cn) {
    std::string key = std::string(name) + ".key", csr = std::string(name) + ".csr", pem = std::string(name) + ".pem";
    std::string ca_pem = std::string(ca) + ".pem", ca_key = std::string(ca) + ".key";
    std::string serial = std::string(name) + ".srl";
    return run({kOpenssl, "req", "-new", "-config", f("cfg"), "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-nodes", "-keyout", f(key.c_str()), "-out", f(csr.c_str()), "-subj", std::string("/CN=") + cn},
               f("log")) == 0 &&
           run({kOpenssl, "x509", "-req", "-in", f(csr.c_str()), "-CA", f(ca_pem.c_str()), "-CAkey",
                f(ca_key.c_str()), "-CAserial", f(serial.c_str()), "-CAcreateserial", "-out", f(pem.c_str()), "-days",
                "2", "-extfile", f("cfg"), "-extensions", extensions},
               f("log")) == 0;
  }
  // The "-nokey" name lets both bundles of one certificate exist side by side. The chain
  // certificate is fixed to ca.pem, so this fits only leaves signed by "ca".
  static bool make_p12(const char* name, const char* password, bool with_key) {
    std::string key = std::string(name) + ".key", pem = std::string(name) + ".pem";
    std::string out = std::string(name) + (with_key ? ".p12" : "-nokey.p12");
    std::vector<std::string> args = {kOpenssl, "pkcs12", "-export", "-in", f(pem.c_str()), "-certfile", f("ca.pem"),
                                     "-out", f(out.c_str()), "-passout", std::string("pass:") + password};
    if (with_key) {
      args.push_back("-inkey");
      args.push_back(f(key.c_str()));
    } else {
      args.push_back("-nokeys");
    }
    return run(args, f("log")) == 0;
  }

  static void SetUpTestSuite() {
    dir = new TempDir();
    // The order matters: the configuration comes before the certificates, each CA before its
    // leaves, and each leaf before its bundle. The first failure stops the chain and leaves ready
    // false.
    ready = !dir->path.empty() && write_file(f("cfg"), kConfig) && make_ca("ca") && make_ca("rogue") &&
            make_leaf("a", "ca", "v3_leaf", "Qx Test A") && make_leaf("b", "ca", "v3_leaf", "Qx Test B") &&
            make_leaf("other", "ca", "v3_other", "Qx Test Other") &&
            make_leaf("otherip", "ca", "v3_otherip", "127.0.0.1") &&
            make_leaf("untrusted", "rogue", "v3_leaf", "Qx Test Untrusted") && make_p12("a", "secret", true) &&
            make_p12("b", "", true) && make_p12("a", "secret", false);
    if (ready) {
      std::string ca = read_file(f("ca.pem"));
      // Trust is set once for the suite; the tests name no CA when they connect.
      ready = os_tls_client_trust_pem(ca.data(), (u32)ca.size());
    }
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  // A failed assertion here keeps the test body from running, so a broken setup shows the openssl
  // log instead of a string of odd connection errors.
  void SetUp() override { ASSERT_TRUE(ready) << read_file(f("log")); }

  // Starts `openssl s_server` in reverse-echo mode on a free port; false when it does not come up.
  static bool start_s_server(Child& server, u16* port, const char* cert, std::vector<std::string> extra = {}) {
    // Another process can take the port between free_port and the server's bind, so each round
    // picks a new one.
    for (int attempt = 0; attempt < 3; attempt++) {
      *port = free_port();
      std::string c = std::string(cert) + ".pem", k = std::string(cert) + ".key";
      std::vector<std::string> args = {kOpenssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(*port), "-cert",
                                       f(c.c_str()), "-key", f(k.c_str()), "-rev"};
      for (const std::string& e : extra) args.push_back(e);
      std::string out = f("s_server.out");
      if (!server.start(args, out, true)) return false;
      // The wait also ends when the server exits early, for instance because it could not bind.
      // The pid test tells that apart from a server that is listening, and an exit leads to
      // another round.
      if (wait_until([&] { return read_file(out).find("ACCEPT") != std::string::npos || server.poll_exit(); }, 5000) &&
          server.pid > 0)
        return true;
      server.kill_now();
    }
    return false;
  }
};
TempDir* NetTls::dir = nullptr;
bool NetTls::ready = false;

// Searches all the text so far, because the marker may be split over several receives. The result
// can hold more than the marker, and on a timeout it is whatever came. The state test uses the
// numeric order of the constants, so renumbering them changes when this stops.
static std::string read_until(TcpConnection* c, const std::string& marker, u32 timeout_ms) {
  std::string out;
  char buf[4096];
  wait_until(
      [&] {
        u32 n = os_tcp_recv(c, buf, sizeof(buf), nullptr);
        out.append(buf, n);
        return out.find(marker) != std::string::npos || os_tcp_state(c) >= TCP_STATE_ENDED;
      },
      timeout_ms);
  return out;
}

// After five seconds without a decision this returns TCP_STATE_CONNECTING, which fails the
// callers' comparisons.
static u32 settle(TcpConnection* c) {
  wait_until([&] { return os_tcp_state(c) != TCP_STATE_CONNECTING; }, 5000);
  return os_tcp_state(c);
}

// Only for client connections opened with TLS: the cast assumes a TcpClient, and the session is
// read from its stream. Callers settle the connection first, so the handshake has chosen a
// version.
static const char* protocol_of(TcpConnection* c) { return tls_session_protocol(((TcpClient*)c)->stream.conn->tls); }

TEST_F(NetTls, ClientAgainstOpensslServer) {
  Child server;
  u16 port;
  ASSERT_TRUE(start_s_server(server, &port, "a"));
  // By name (SNI and name check) and by address (IP SAN).
  const char* hosts[] = {"localhost", "127.0.0.1"};
  // One server process takes both connections, one after the other, so the first must be over
  // before the second is served.
  for (const char* host : hosts) {
    SCOPED_TRACE(host);
    TcpConnection* c = os_tcp_connect(host, port, true);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(os_tcp_send(c, "early line\n", 11));  // before the handshake: goes after it
    ASSERT_EQ(settle(c), TCP_STATE_OPEN);
    EXPECT_STREQ(protocol_of(c), "TLSv1.3");
    // -rev turns each line around but keeps its newline last, so the newline can serve as the end
    // marker.
    EXPECT_EQ(read_until(c, "\n", 5000), "enil ylrae\n");
    ASSERT_TRUE(os_tcp_send(c, "hello\n", 6));
    EXPECT_EQ(read_until(c, "\n", 5000), "olleh\n");
    // The server's close notification ends the stream (not a failure).
    ASSERT_TRUE(os_tcp_send(c, "CLOSE\n", 6));
    // In -rev mode s_server takes a line starting with CLOSE as a request to end the connection,
    // so no reversed text is expected.
    ASSERT_TRUE(wait_until([&] { return os_tcp_state(c) != TCP_STATE_OPEN; }, 5000));
    EXPECT_EQ(os_tcp_state(c), TCP_STATE_ENDED);
    EXPECT_TRUE(((TcpClient*)c)->peer_closed);
    os_tcp_close(c);
  }
}

TEST_F(NetTls, ClientTls12Only) {
  Child server;
  u16 port;
  // The server offers nothing newer, so the client has to agree to the older version.
  ASSERT_TRUE(start_s_server(server, &port, "a", {"-tls1_2"}));
  TcpConnection* c = os_tcp_connect("localhost", port, true);
  ASSERT_EQ(settle(c), TCP_STATE_OPEN);
  EXPECT_STREQ(protocol_of(c), "TLSv1.2");
  ASSERT_TRUE(os_tcp_send(c, "abc\n", 4));
  EXPECT_EQ(read_until(c, "\n", 5000), "cba\n");
  // Our own close notification and end of sending: the server ends its side too.
  os_tcp_shutdown_send(c);
  ASSERT_TRUE(wait_until([&] { return os_tcp_state(c) != TCP_STATE_OPEN; }, 5000));
  EXPECT_EQ(os_tcp_state(c), TCP_STATE_ENDED);
  os_tcp_close(c);
}

TEST_F(NetTls, ClientRefusesWrongNameAndUntrustedChain) {
  struct Case {
    const char* cert;
    const char* host;
  };
  // "otherip" names 127.0.0.2 in its only SAN and 127.0.0.1 in its common name: an address
  // literal is checked against the IP SANs alone.
  const Case cases[] = {
      {"other", "localhost"}, {"untrusted", "localhost"}, {"a", "other.example"}, {"otherip", "127.0.0.1"}};
  // Each case has one thing wrong: "other" carries a different name, "untrusted" comes from the
  // rogue CA, and "a" is a good certificate reached under a name it doesn't hold.
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.cert) + " as " + k.host);
    Child server;
    u16 port;
    ASSERT_TRUE(start_s_server(server, &port, k.cert));
    ScriptedResolver resolver;  // every name is this server
    resolver.entries.push_back(entry_v4("127.0.0.1", port));
    resolver.install();
    TcpConnection* c = os_tcp_connect(k.host, port, true);
    EXPECT_EQ(settle(c), TCP_STATE_FAILED);
    EXPECT_FALSE(os_tcp_send(c, "x", 1));
    os_tcp_close(c);
    // Only code can turn validation off.
    c = tcp_client_open(k.host, port, true, true);
    // Same server and same host, so opening now shows that the refusal above came from validation
    // and not from the connection itself.
    EXPECT_EQ(settle(c), TCP_STATE_OPEN);
    os_tcp_close(c);
  }
}

TEST_F(NetTls, ClientPeerClosingDuringHandshakeFails) {
  u16 port = 0;
  int l = raw_listen(4, &port);
  ASSERT_GE(l, 0);
  TcpConnection* c = os_tcp_connect("127.0.0.1", port, true);
  // This accept blocks until the client's TCP connection is there. The socket is then closed
  // without a byte of TLS sent back, so the handshake can't finish and the result is a failure,
  // not an ordinary end.
  int s = accept(l, nullptr, nullptr);
  ASSERT_GE(s, 0);
  close(s);
  EXPECT_EQ(settle(c), TCP_STATE_FAILED);
  os_tcp_close(c);
  close(l);
}

// Polls a listener: each connection's first line gets its upper-cased copy back, then the
// sending side ends (close notification, then FIN). Runs until done() or the time is up.
template <typename F>
static void serve(TcpListener* l, u32 timeout_ms, F done) {
  // Accepted connections belong to serve until it returns. None is taken out of the list while
  // polling, and all are closed together at the end.
  struct Peer {
    TcpConnection* c;
    std::string in;
    bool answered;
  };
  std::vector<Peer> peers;
  char buf[4096];
  wait_until(
      [&] {
        while (TcpConnection* c = os_tcp_accept(l)) peers.push_back({c, "", false});
        for (Peer& p : peers) {
          // The receive is an argument of append, so buf is filled before append copies from it.
          // Reading goes on after the answer, and the answered flag prevents a second reply.
          p.in.append(buf, os_tcp_recv(p.c, buf, sizeof(buf), nullptr));
          size_t nl = p.in.find('\n');
          if (!p.answered && nl != std::string::npos) {
            std::string reply = p.in.substr(0, nl + 1);
            for (char& ch : reply) ch = (char)toupper((unsigned char)ch);
            EXPECT_TRUE(os_tcp_send(p.c, reply.data(), (u32)reply.size()));
            os_tcp_shutdown_send(p.c);
            p.answered = true;
          }
        }
        // Called in every round after the peers were served, so done may also carry out steps of
        // its own, as the certificate swap below does.
        return done();
      },
      timeout_ms);
  for (Peer& p : peers) os_tcp_close(p.c);
}

TEST_F(NetTls, ListenerAgainstOpensslClient) {
  std::string p12 = read_file(f("a.p12"));
  TcpListener* l = os_tcp_listen_tls("127.0.0.1", 0, p12.data(), (u32)p12.size(), "secret");
  ASSERT_NE(l, nullptr);
  Child client;
  // -verify_return_error makes a failed certificate check end the client with an error, which the
  // exit code shows later. -quiet also keeps the client running after its input ends, so it is our
  // close that finishes it.
  ASSERT_TRUE(client.start({kOpenssl, "s_client", "-connect", "127.0.0.1:" + std::to_string(os_tcp_listener_port(l)),
                            "-CAfile", f("ca.pem"), "-verify_return_error", "-verify_hostname", "localhost",
                            "-servername", "localhost", "-quiet"},
                           f("s_client.out"), true));
  // Written before the handshake; the line waits in the pipe until the client reads its input.
  client.write_stdin("ping from s_client\n");
  serve(l, 10000, [&] { return client.poll_exit(); });
  ASSERT_FALSE(client.pid > 0) << "s_client did not finish";
  std::string out = read_file(f("s_client.out"));
  EXPECT_NE(out.find("PING FROM S_CLIENT"), std::string::npos) << out;
  EXPECT_EQ(client.exit_code(), 0) << out;
  os_tcp_listener_close(l);
}

TEST_F(NetTls, ListenerAgainstPythonAndCertificateSwap) {
  std::string a = read_file(f("a.p12")), b = read_file(f("b.p12"));
  TcpListener* l = os_tcp_listen_tls(nullptr, 0, a.data(), (u32)a.size(), "secret");
  ASSERT_NE(l, nullptr);
  // The script opens c1, prints its certificate name, then blocks on stdin until the test has
  // swapped certificates. Only then does it open c2. Both connections send a line afterwards, so
  // c1 is used across the swap. The default context checks chain and host name, and an exception
  // would end the script with a nonzero code.
  write_file(f("client.py"),
             "import socket, ssl, sys\n"
             "ctx = ssl.create_default_context(cafile=sys.argv[2])\n"
             "def conn():\n"
             "    raw = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10)\n"
             "    return ctx.wrap_socket(raw, server_hostname='localhost')\n"
             "def cn(s):\n"
             "    return dict(x[0] for x in s.getpeercert()['subject'])['commonName']\n"
             "c1 = conn()\n"
             "print('c1', cn(c1), c1.version(), flush=True)\n"
             "sys.stdin.readline()\n"
             "c2 = conn()\n"
             "print('c2', cn(c2), flush=True)\n"
             "for name, s in (('c1', c1), ('c2', c2)):\n"
             "    s.sendall(name.encode() + b' says hi\\n')\n"
             "    data = b''\n"
             "    while True:\n"
             "        d = s.recv(100)\n"
             "        if not d:\n"
             "            break\n"
             "        data += d\n"
             "    print(name, 'reply', data.decode().strip(), flush=True)\n");
  Child client;
  ASSERT_TRUE(client.start({kPython, f("client.py"), std::to_string(os_tcp_listener_port(l)), f("ca.pem")},
                           f("py.out"), true));
  bool swapped = false;
  serve(l, 15000, [&] {
    // "c1 " appears only after the first handshake, so certificate A is already in use. The flag
    // is needed because that text stays in the file for every later round.
    if (!swapped && read_file(f("py.out")).find("c1 ") != std::string::npos) {
      EXPECT_TRUE(os_tcp_listener_set_tls(l, b.data(), (u32)b.size(), nullptr));  // empty password
      // The swap must come before "go" is written, or c2 could still be given the old certificate.
      swapped = true;
      client.write_stdin("go\n");
    }
    return client.poll_exit();
  });
  std::string out = read_file(f("py.out"));
  EXPECT_TRUE(swapped) << out;
  EXPECT_NE(out.find("c1 Qx Test A TLSv1.3"), std::string::npos) << out;
  EXPECT_NE(out.find("c2 Qx Test B"), std::string::npos) << out;
  // The connection accepted before the swap keeps working; both end with a clean close.
  EXPECT_NE(out.find("c1 reply C1 SAYS HI"), std::string::npos) << out;
  EXPECT_NE(out.find("c2 reply C2 SAYS HI"), std::string::npos) << out;
  EXPECT_EQ(client.exit_code(), 0) << out;
  os_tcp_listener_close(l);
}

TEST_F(NetTls, ServerCredentialsRefusals) {
  std::string a = read_file(f("a.p12")), nokey = read_file(f("a-nokey.p12"));
  EXPECT_EQ(os_tls_server_credentials(a.data(), (u32)a.size(), "wrong"), nullptr);
  // The password is right here, so the missing key is what gets the bundle refused.
  EXPECT_EQ(os_tls_server_credentials(nokey.data(), (u32)nokey.size(), "secret"), nullptr);
  EXPECT_EQ(os_tls_server_credentials(nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(os_tcp_listen_tls("127.0.0.1", 0, a.data(), (u32)a.size(), "wrong"), nullptr);
  // The same bytes are accepted with the right password, so the refusal above was not due to a bad
  // file.
  TlsServerCredentials* c = os_tls_server_credentials(a.data(), (u32)a.size(), "secret");
  ASSERT_NE(c, nullptr);
  tls_server_credentials_release(c);
  TcpListener* l = os_tcp_listen_tls("127.0.0.1", 0, a.data(), (u32)a.size(), "secret");
  ASSERT_NE(l, nullptr);
  EXPECT_FALSE(os_tcp_listener_set_tls(l, a.data(), (u32)a.size(), "wrong"));
  TcpListener* plain = os_tcp_listen_plain("127.0.0.1", 0);
  EXPECT_FALSE(os_tcp_listener_set_tls(plain, a.data(), (u32)a.size(), "secret"));  // not a TLS listener
  os_tcp_listener_close(plain);
  os_tcp_listener_close(l);
}

// Our client against our listener, with the 1 MiB limits under TLS.
TEST_F(NetTls, OwnClientAndListenerMoveBulkData) {
  std::string a = read_file(f("a.p12"));
  TcpListener* l = os_tcp_listen_tls("127.0.0.1", 0, a.data(), (u32)a.size(), "secret");
  ASSERT_NE(l, nullptr);
  TcpConnection* c = os_tcp_connect("localhost", (u16)os_tcp_listener_port(l), true);
  TcpConnection* s = nullptr;
  ASSERT_TRUE(wait_until([&] { return (s = os_tcp_accept(l)) != nullptr; }, 5000));
  ASSERT_EQ(settle(c), TCP_STATE_OPEN);
  // The two ends may finish the handshake at different moments, and accept can hand out a
  // connection that isn't open yet, so each side is waited for.
  ASSERT_TRUE(wait_until([&] { return os_tcp_state(s) == TCP_STATE_OPEN; }, 5000));
  const u32 total = 6u << 20;
  std::string data(total, 0);
  // The product wraps at 32 bits and its top byte is kept, giving 0, 133, 11 for the first three.
  // Bytes vary with position, so lost or reordered data shows up in the comparison.
  for (u32 i = 0; i < total; i++) data[i] = (char)(i * 2246822519u >> 24);
  u32 sent = 0;
  std::string got;
  char buf[65536];
  u32 ended = 0;
  // One thread drives both ends, so sending and receiving take turns. Without the reads the limits
  // would fill up and sending would stop for good.
  wait_until(
      [&] {
        if (sent < total) {
          // 6 MiB is 6291456 bytes: twenty pieces of 300000 and a last one of 291456.
          u32 n = total - sent < 300000 ? total - sent : 300000;
          // A refused send leaves sent unchanged, so the same piece is offered again in the next
          // round.
          if (os_tcp_send(c, data.data() + sent, n)) sent += n;
          // This sits inside the sent < total block, which isn't entered again once everything is
          // sent, so the shutdown is requested once.
          if (sent == total) os_tcp_shutdown_send(c);
        }
        got.append(buf, os_tcp_recv(s, buf, sizeof(buf), &ended));
        return ended != 0;
      },
      20000);
  // A timeout also leads here, and the size check then shows how far the transfer got.
  EXPECT_EQ(got.size(), (size_t)total);
  EXPECT_TRUE(got == data);
  EXPECT_TRUE(ended);
  os_tcp_close(c);
  os_tcp_close(s);
  os_tcp_listener_close(l);
}

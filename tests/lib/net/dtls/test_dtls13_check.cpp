// DTLS 1.3 ours with ours, checked by an independent reading of the captured datagrams in
// python3-cryptography (dtls13_check.py): every suite and group, with and without a
// HelloRetryRequest, and a KeyUpdate in each direction with a late epoch-3 record.
#include "lib/net/dtls/dtls_peer_util.h"

using namespace dtlstest;

namespace {

// Each case connects over a relay that records its datagrams, then sends application data before
// and after one KeyUpdate from each side. The capture and the client's handshake secret go to the
// script, and its printed counts are matched against what was sent.
TEST(Dtls13Check, CapturedExchangesCheckOutInPython) {
  LaneContext lane;
  Identities ids;
  struct CheckCase {
    u32 prefer, groups_c, groups_s;
    // In the last two rows the server takes only groups 2 while the client's first share is for
    // another group, so a retry is needed. Row {1, 2, 0} narrows the client instead, and its first
    // share already suits the server.
    bool hrr;
  } cases[] = {{1, 0, 0, false}, {2, 0, 0, false}, {1, 2, 0, false}, {1, 0, 2, true}, {2, 0, 2, true}};
  for (const CheckCase& t : cases) {
    SCOPED_TRACE(testing::Message() << t.prefer << " " << t.groups_c << " " << t.groups_s);
    DtlsConfig cc{}, sc{};
    cc.versions = sc.versions = 2;
    cc.suite_preference = sc.suite_preference = t.prefer;
    cc.groups = t.groups_c;
    sc.groups = t.groups_s;
    sc.role = 1;
    PeerConn client(cc, &ids.client, &ids.server, 4);
    PeerConn server(sc, &ids.server, &ids.client, 5);
    Shuffler net(9);
    run_handshake(client.c, server.c, &net);
    ASSERT_EQ(dtls_state(client.c), DTLS_STATE_CONNECTED) << dtls_error_text(client.c);
    ASSERT_EQ(dtls_state(server.c), DTLS_STATE_CONNECTED) << dtls_error_text(server.c);
    EXPECT_EQ(server.c->retried, t.hrr ? 1u : 0u);
    std::string hs = hex(client.c->handshake_secret, 32);
    u64 now = 1000000;
    net.send(1, seal(client.c, "c epoch 3"), now);
    net.send(0, seal(server.c, "s epoch 3"), now);
    // Sealed with the epoch 3 key but held back until both sides have moved to epoch 4, so the
    // server must still be able to open the older epoch.
    Datagram late = seal(client.c, "late epoch 3");
    dtls_key_update_start(client.c, now);
    run_handshake(client.c, server.c, &net, now + 5000000);
    dtls_key_update_start(server.c, now);
    run_handshake(client.c, server.c, &net, now + 5000000);
    ASSERT_EQ(client.c->send_app.epoch, 4u);
    ASSERT_EQ(server.c->send_app.epoch, 4u);
    net.send(1, seal(client.c, "c epoch 4"), now);
    net.send(0, seal(server.c, "s epoch 4"), now);
    net.send(1, late, now);
    run_handshake(client.c, server.c, &net, now + 5000000);
    ASSERT_EQ(server.sink.data.size(), 3u);
    // Sent after the epoch 4 record, so it arrives third.
    EXPECT_EQ(text_of(server.sink.data[2]), "late epoch 3");
    ASSERT_EQ(client.sink.data.size(), 2u);
    TempDir dir;
    // The script gets the hex digits of the suite as plain text: 0x1303 is written as "suite
    // 1303".
    std::string text = "suite " + std::to_string(client.c->suite == 0x1303 ? 1303 : 1301) + "\nhs " + hs + "\n";
    // The first member of a captured pair is the destination, 1 for the server and 0 for the
    // client.
    for (auto& [to, d] : net.capture) text += (to == 1 ? "c2s " : "s2c ") + hex(d.data(), d.size()) + "\n";
    write_file(dir.file("capture.txt"), text);
    std::string out;
    int rc = sh(dir, "/usr/bin/python3 " + std::string(QX_SOURCE_DIR) + "/tests/lib/net/dtls/dtls13_check.py capture.txt", &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("application c2s epoch 4: 1"), std::string::npos) << out;
    EXPECT_NE(out.find("application s2c epoch 4: 1"), std::string::npos) << out;
    // The first record and the late one both count under epoch 3.
    EXPECT_NE(out.find("application c2s epoch 3: 2"), std::string::npos) << out;
    EXPECT_NE(out.find("certificate verify and finished checked"), std::string::npos) << out;
    EXPECT_EQ(out.find("hello retry request") != std::string::npos, t.hrr) << out;
  }
}

}  // namespace

/*
 * Checks the parts shared by the uploaders, then the report and symbol uploaders built on them,
 * against a local HTTPS test server. Each upload test writes files into a temporary root, scripts
 * the answers, drives the uploader's update call until it reports the end, and compares counters,
 * folders and received requests. A report is claimed by renaming it in pending, and its answer
 * decides whether it moves to sent or returns. A symbol file is probed with HEAD first and sent
 * with PUT if the server lacks it.
 */
#include <string.h>

#include "lib/codec/codec_checksum.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "upload_test_util.h"

namespace {

// The settings reader scratches in the calling lane's temporary arena, as on the main thread.
void upload_test_lane() {
  static ThreadContext lane;
  static bool ready;
  // The lane is created once and kept for the whole process, while making it current is repeated
  // on each call.
  if (!ready) {
    tctx_create(&lane, 0, 1, nullptr, nullptr, MB(64), KB(64));
    ready = true;
  }
  tctx_set_current(&lane);
}

TEST(UploadPipeline, DigestSettingsClaimsAndSentFolders) {
  char hex[129];
  upload_sha512_hex("", 0, hex);
  EXPECT_STREQ(hex,
               "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b"
               "931bd47417a81a538327af927da3e");

  upload_test_lane();
  TempRoot root;
  UploadSettings s;
  EXPECT_FALSE(upload_settings_read(root.path.c_str(), &s));  // no file: nothing starts
  // The base must use https and the key must pass a check that "abc" fails; one wrong setting
  // rejects the whole file.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"type UploadSettings\n---\napi_base \"https://up.example/\"\nkey \"" + std::string(kTestKey) + "\"\n", true},
      {"type UploadSettings\n---\napi_base \"http://up.example\"\nkey \"" + std::string(kTestKey) + "\"\n", false},
      {"type UploadSettings\n---\napi_base \"https://up.example\"\nkey \"abc\"\n", false},
      {"not a settings file", false},
  };
  for (const Case& c : cases) {
    root.write("upload.qxt", c.text);
    EXPECT_EQ(upload_settings_read(root.path.c_str(), &s), c.ok) << c.text;
  }
  // The last case left unreadable text behind, so the good file is written again. The trailing
  // slash of its base is removed, which lets paths that begin with "/v1" be appended.
  root.write("upload.qxt", cases[0].text);
  ASSERT_TRUE(upload_settings_read(root.path.c_str(), &s));
  EXPECT_STREQ(s.api_base, "https://up.example");
  EXPECT_STREQ(s.key, kTestKey);

  // A sent folder of 25 files keeps the 20 newest after the next move.
  for (int i = 0; i < 25; i++) root.write("sent/f" + std::to_string(100 + i), "x", 1600000000000ull + i * 1000);
  root.write("pending/new", "y");
  // The 25 files and the moved one make 26. Keeping 20 removes six by file time, so f106 is the
  // oldest left.
  upload_finish_into(root.sub("pending/new").c_str(), root.sub("sent").c_str(), "new", 20);
  std::vector<std::string> left = root.list("sent");
  EXPECT_EQ(left.size(), 20u);
  EXPECT_EQ(left.front(), "f106");  // f100..f105 (the oldest) are gone
  EXPECT_TRUE(std::find(left.begin(), left.end(), "new") != left.end());

  u32 base_len;
  u64 ms;
  // base_len stops before ".claim-", so the first base_len bytes are the plain name to restore
  // when a claim is undone.
  ASSERT_TRUE(upload_claim_split("/a/b.qxreport.claim-1700000000000", &base_len, &ms));
  EXPECT_EQ(base_len, strlen("/a/b.qxreport"));
  EXPECT_EQ(ms, 1700000000000ull);
  EXPECT_FALSE(upload_claim_split("/a/b.qxreport", &base_len, &ms));

  char enc[64];
  // A space becomes %20 and "+" becomes %2B, while "~" and "." pass unchanged.
  upload_percent_encode("a b+c~d.e", enc, sizeof enc);
  EXPECT_STREQ(enc, "a%20b%2Bc~d.e");
}

TEST(ReportUpload, SendsRefusesAndKeepsFiles) {
  UploadServer& server = upload_server();
  PoolGuard pool;
  FakeClock clock;
  TempRoot root;
  // Stale claims (dated by the file's time) come back at start; a 2-minute-old claim stays.
  root.write("reports/pending/old.qxreport.claim-1699999340000", "old report", clock.wall_ms - 11 * 60000);
  root.write("reports/pending/young.qxreport.claim-1699999880000", "young", clock.wall_ms - 2 * 60000);
  root.write("reports/pending/a.qxreport", "report a");
  root.write("reports/pending/b.qxreport", "report b");
  root.write("reports/pending/notes.txt", "never claimed");
  root.write("reports/pending/empty.qxreport", "");
  // These 21 files are dated far back, so when the answered reports arrive the trim to 20 takes
  // old files and the .rejected one is still there to be counted.
  for (int i = 0; i < 21; i++) root.write("reports/sent/s" + std::to_string(10 + i), "x", 1600000000000ull + i);
  upload_requests_clear();
  // Three requests get these in order: 200 and 201 count as sent, while 409 is final too but
  // leaves its file under a .rejected name.
  upload_script({{"/v1/reports", "200, 409, 201"}});
  ReportUploader* u = report_upload_start(upload_base().c_str(), kTestKey, root.path.c_str());
  ASSERT_NE(u, nullptr);
  EXPECT_TRUE(root.list("reports/pending").size() >= 5);
  ASSERT_TRUE(run_frames([&] { return report_upload_update(u); }));
  EXPECT_EQ(report_upload_sent(u), 2u);
  report_upload_stop(u);
  std::vector<UploadRequest> reqs = upload_requests();
  ASSERT_EQ(reqs.size(), 3u);  // a, b and old: the empty file is skipped, notes.txt never claimed
  for (const UploadRequest& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/reports");
    EXPECT_EQ(r.authorization, std::string("Bearer ") + kTestKey);
    EXPECT_EQ(r.digest, r.body_sha512);  // the header equals hashlib's digest of what arrived
    EXPECT_EQ(r.content_type, "application/octet-stream");
  }
  std::vector<std::string> sent = root.list("reports/sent");
  EXPECT_EQ(sent.size(), 20u);
  int rejected = 0;
  for (const std::string& n : sent) rejected += n.size() > 9 && n.substr(n.size() - 9) == ".rejected";
  EXPECT_EQ(rejected, 1);  // the 409 answer
  std::vector<std::string> pending = root.list("reports/pending");
  EXPECT_TRUE(std::find(pending.begin(), pending.end(), "notes.txt") != pending.end());
  EXPECT_TRUE(std::find(pending.begin(), pending.end(), "young.qxreport.claim-1699999880000") != pending.end());
  (void)server;
}

TEST(ReportUpload, ServerTroubleAndBadCertificatesKeepTheReport) {
  PoolGuard pool;
  FakeClock clock;
  struct Case {
    int port;
    const char* script;
  };
  UploadServer& s = upload_server();
  // The good port answers with trouble; the other three present a certificate that must be
  // refused. Their script says 200 on purpose: if the connection went through, the report would
  // leave pending and the check below would fail.
  const Case cases[] = {
      {s.good, "503"}, {s.good, "\"drop\""}, {s.otherca, "200"}, {s.expired, "200"}, {s.wrongname, "200"},
  };
  for (const Case& c : cases) {
    TempRoot root;
    root.write("reports/pending/r.qxreport", "report body");
    upload_requests_clear();
    upload_script({{"/v1/reports", c.script}});
    ReportUploader* u = report_upload_start(upload_base(c.port).c_str(), kTestKey, root.path.c_str());
    ASSERT_NE(u, nullptr);
    ASSERT_TRUE(run_frames([&] { return report_upload_update(u); }));
    report_upload_stop(u);
    // The plain name shows that the claim was undone, so a later run can pick the report up again.
    EXPECT_EQ(root.list("reports/pending"), std::vector<std::string>{"r.qxreport"}) << c.port << " " << c.script;
    bool reached = !upload_requests().empty();
    EXPECT_EQ(reached, c.port == s.good) << "a refused certificate must not let the request through";
  }
  // A plain http:// base never starts.
  upload_test_lane();
  TempRoot root;
  UploadSettings settings;
  root.write("upload.qxt", "type UploadSettings\n---\napi_base \"http://127.0.0.1:" + std::to_string(s.plain) +
                               "\"\nkey \"" + kTestKey + "\"\n");
  EXPECT_FALSE(upload_settings_read(root.path.c_str(), &settings));
}

TEST(SymbolUpload, ProbeThenPutAndTheLimits) {
  PoolGuard pool;
  FakeClock clock;
  TempRoot root;
  // Larger than the 65536 passed in the descriptor below, and it must still arrive as one complete
  // body.
  std::string map(300000, 'm');
  root.write("maps/a.map", map);
  root.write("maps/b.map", "already there");
  const char* id = "0123456789abcdef0123456789abcdef01234567";
  SymbolFile files[3] = {{nullptr, id, "engine a+b.map", "map"}, {nullptr, id, "b.map", "map"},
                         {nullptr, id, "missing.map", "map"}};
  // SymbolFile holds bare pointers, so these strings have to live until the uploader is stopped.
  // The request path is built from the third field, not from the local file name.
  std::string pa = root.sub("maps/a.map"), pb = root.sub("maps/b.map"), pm = root.sub("maps/none.map");
  files[0].path = pa.c_str();
  files[1].path = pb.c_str();
  files[2].path = pm.c_str();
  upload_requests_clear();
  upload_script({{"/v1/symbols/" + std::string(id) + "/engine%20a%2Bb.map", "404, 201"},
                 {"/v1/symbols/" + std::string(id) + "/b.map", "200"}});
  std::string base = upload_base();
  SymbolUploadDesc d = {base.c_str(), kTestKey, files, 3, 65536};
  SymbolUploader* u = symbol_upload_start(&d);
  ASSERT_NE(u, nullptr);
  // The update returns 0 while work remains, 1 when the run ended without a failed file and 2 when
  // at least one failed.
  u32 result = 0;
  ASSERT_TRUE(run_frames([&] { return (result = symbol_upload_update(u)) == 0; }));
  EXPECT_EQ(result, 2u);  // the missing file failed
  EXPECT_EQ(symbol_upload_uploaded(u), 1u);
  EXPECT_EQ(symbol_upload_already_stored(u), 1u);
  EXPECT_EQ(symbol_upload_failed(u), 1u);
  symbol_upload_stop(u);
  std::vector<UploadRequest> reqs = upload_requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[0].path, "/v1/symbols/" + std::string(id) + "/engine%20a%2Bb.map");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].body, map);
  EXPECT_EQ(reqs[1].digest, reqs[1].body_sha512);
  EXPECT_EQ(reqs[1].symbol_kind, "map");
  EXPECT_EQ(reqs[2].method, "HEAD");  // b: the store has it, no PUT

  // 99614720 bytes pass the size check (a HEAD goes out); one more byte is refused at once.
  for (u64 size : {99614720ull, 99614721ull}) {
    std::string big = root.sub("maps/big.map");
    // ftruncate sets the length without writing content, and the scripted 200 to the HEAD means no
    // body is sent. The limit, 99614720, is 95 MiB; the file one byte larger ends with result 2
    // and no request.
    FILE* f = fopen(big.c_str(), "wb");
    ASSERT_EQ(ftruncate(fileno(f), (off_t)size), 0);
    fclose(f);
    SymbolFile one = {big.c_str(), id, "big.map", "map"};
    upload_requests_clear();
    upload_script({{"/v1/symbols/", "200"}});
    SymbolUploadDesc bd = {base.c_str(), kTestKey, &one, 1, 0};
    SymbolUploader* bu = symbol_upload_start(&bd);
    ASSERT_TRUE(run_frames([&] { return (result = symbol_upload_update(bu)) == 0; }));
    symbol_upload_stop(bu);
    EXPECT_EQ(result, size == 99614720ull ? 1u : 2u);
    EXPECT_EQ(upload_requests().size(), size == 99614720ull ? 1u : 0u);
  }
  // A run whose only file is missing ends with result 2 after one update.
  SymbolFile gone = {pm.c_str(), id, "gone.map", "map"};
  SymbolUploadDesc gd = {base.c_str(), kTestKey, &gone, 1, 0};
  SymbolUploader* gu = symbol_upload_start(&gd);
  EXPECT_EQ(symbol_upload_update(gu), 2u);
  symbol_upload_stop(gu);
  // An unfit key is caught at start, which returns null, so there is no uploader to stop.
  SymbolUploadDesc bad_key = {base.c_str(), "short", &gone, 1, 0};
  EXPECT_EQ(symbol_upload_start(&bad_key), nullptr);
}

}  // namespace

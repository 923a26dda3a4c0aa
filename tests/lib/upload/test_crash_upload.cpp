/*
 * Checks that crash records lose user names and key values, and that the crash uploader sends,
 * refuses, keeps or deletes what lies under crashes/pending. The scrub tests use strings built in
 * memory. The upload tests write files of chosen ages into a temporary root, script the server's
 * answers, call crash_upload_update until it stops reporting work, then compare folders, counters
 * and received requests. FakeClock supplies the time from which the file ages are counted.
 */
#include <string.h>

#include "lib/crash/crash_record.h"
#include "lib/crash/crash_session.h"
#include "lib/crash_report/crash_report.h"
#include "lib/telemetry/telemetry.h"
#include "upload_test_util.h"

namespace {

// A home prefix and the name after it become "~". The name ends at a separator or a space, so
// "John Smith" leaves " Smith", and a drive letter with another letter before it is no match. Key,
// token, secret and Bearer values become at most three stars and no more than the value had:
// "abcdef" gives three, "zz" two. Part of an option name is enough, so --keyboard loses its value
// too.
TEST(CrashScrub, UserNamesAndSecretsLeaveNothing) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\Users\\player\\AppData\\x.dll", "~\\AppData\\x.dll"},
      {"/home/player/game", "~/game"},
      {"/Users/Player/lib", "~/lib"},
      {"xC:\\Users\\player", "xC:\\Users\\player"},
      {"C:\\Users\\John Smith", "~ Smith"},
      {"C:\\\\Users\\\\ann\\\\f", "~\\\\f"},
      {"pellimore --rehost-secret abcdef --port 5", "pellimore --rehost-secret *** --port 5"},
      {"run --api-key=12345 --upload_token=zz x", "run --api-key=*** --upload_token=** x"},
      {"Authorization: Bearer abc.def.ghi", "Authorization: Bearer ***"},
      {"--keyboard fr", "--keyboard **"},
      {"/home/", "/home/"},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    // The scrub edits the buffer in place and returns the new length; text.size() keeps the old
    // one, so the comparison cuts at n.
    u32 n = scrub_user_paths(text.data(), (u32)text.size());
    EXPECT_EQ(text.substr(0, n), c.out) << c.in;
  }
  // The tail variant expects text that may begin in the middle of a line, so it drops everything
  // through the first newline before scrubbing. Without a newline nothing can be kept and the
  // length is 0.
  std::string tail = "partial line\nnext /home/bob/x\n";
  u32 n = scrub_user_paths_tail(tail.data(), (u32)tail.size());
  EXPECT_EQ(tail.substr(0, n), "next ~/x\n");
  std::string no_newline = "no newline";
  EXPECT_EQ(scrub_user_paths_tail(no_newline.data(), (u32)no_newline.size()), 0u);
  // The id names a map file under crashes/symbols, so dots and slashes must fail even when the
  // length passed is 40.
  EXPECT_TRUE(crash_module_id_ok("0123456789abcdef0123456789ABCDEF01234567", 40));
  EXPECT_FALSE(crash_module_id_ok("../../../../etc/passwd/0123456789abcdef012", 40));
  EXPECT_FALSE(crash_module_id_ok("0123", 4));
}

// Builds the text of one crash record. Frame 0x401010 lies in the module at 0x400000, at offset
// 0x1010; the second frame lies in libm, whose id is "-". With system_only the first module gets a
// libc path, which leaves no frame in the program's own module.
std::string record_text(const std::string& id, const std::string& log_file, const std::string& tail,
                        const std::string& module_path = "/home/player/pellimore", bool system_only = false) {
  std::string r = "qxcrash 1\nid " + id + "\ntime_ms 1700000000000\nuptime_ms 4000\nplatform linux\narch x86_64\n" +
                  "exe /home/player/pellimore\nlog_file " + log_file +
                  "\napp_kind game_dev\napp_version 0.7.1\ncommand pellimore --rehost-secret hunter2\n" +
                  "signal 11\nsignal_name SIGSEGV\ncode 0\nfault_addr 0x10\nframe 0x401010\nframe 0x7f0000001000\n";
  r += "module 0x400000 0x10000 0123456789abcdef0123456789abcdef01234567 " +
       (system_only ? std::string("/usr/lib/x86_64-linux-gnu/libc.so.6") : module_path) + "\n";
  r += "module 0x7f0000000000 0x10000 - /usr/lib/x86_64-linux-gnu/libm.so.6\n";
  r += "log_tail " + std::to_string(tail.size()) + "\n" + tail + "\nend\n";
  return r;
}

TEST(CrashScrub, RecordTailsAndSignatures) {
  // The sizes sit on either side of the cut: a tail of 65536 bytes counts as cut off at the front
  // and loses its first line, one of 65535 bytes counts as whole. That first line is 22 bytes with
  // its newline, hence size - 22.
  for (u32 size : {65535u, 65536u}) {
    std::string tail = "first partial /home/a\n" + std::string(size - 22, 'x');
    ASSERT_EQ(tail.size(), size);
    std::string rec = record_text(std::string(32, 'a'), "/tmp/none.log", tail);
    u32 n = crash_record_scrub(rec.data(), (u32)rec.size());
    // The record shrinks in place. The parse below has to find the shortened tail, so the count on
    // the log_tail line must have been brought in step with it.
    rec.resize(n);
    CrashRecordView view;
    Arena* arena = ARENA_CREATE(MB(4), KB(64));
    Allocator a;
    arena_allocator(&a, arena);
    ASSERT_TRUE(crash_record_parse(rec.data(), n, &a, &view));
    std::string kept(view.log_tail.ptr, view.log_tail.len);
    if (size == 65536u) {
      EXPECT_EQ(kept, std::string(size - 22, 'x'));  // the first partial line is gone
    } else {
      EXPECT_EQ(kept.substr(0, 17), "first partial ~\nx");
    }
    EXPECT_EQ(rec.find("hunter2"), std::string::npos);
    EXPECT_EQ(rec.find("/home/player"), std::string::npos);
    const char* top = nullptr;
    crash_signature(&view, &a, &top);
    EXPECT_STREQ(top, "pellimore+0x1010");  // the module path was scrubbed to "~/pellimore"
    arena_destroy(arena);
  }
  // Both frames now fall in modules under /usr/lib, so the top of the signature falls back to the
  // first frame's plain address.
  std::string sys = record_text(std::string(32, 'b'), "", "", "", true);
  Arena* arena = ARENA_CREATE(MB(4), KB(64));
  Allocator a;
  arena_allocator(&a, arena);
  CrashRecordView view;
  ASSERT_TRUE(crash_record_parse(sys.data(), (u32)sys.size(), &a, &view));
  const char* top = nullptr;
  crash_signature(&view, &a, &top);
  EXPECT_STREQ(top, "0x401010");
  arena_destroy(arena);
}

struct CrashFixture : ::testing::Test {
  PoolGuard pool;
  FakeClock clock;
  TempRoot root;
  TempRoot state;  // XDG_STATE_HOME: the session-log folder is <state>/pellimore/logs
  void SetUp() override {
    setenv("XDG_STATE_HOME", state.path.c_str(), 1);
    upload_server();
    upload_requests_clear();
  }
  std::string log_path() const { return state.sub("pellimore/logs/session_1.log"); }
  CrashUploader* start(Telemetry* t = nullptr) {
    CrashUploadDesc d = {};
    // The descriptor takes a bare pointer, so the string is static and outlives this call. The
    // next start overwrites it; the tests stop one uploader before starting another.
    static std::string base;
    base = upload_base();
    d.api_base = base.c_str();
    d.key = kTestKey;
    // The tag appears in hex in the name of the back-off file: 0x7a gives send_backoff_7a.
    d.upload_tag = 0x7a;
    d.telemetry = t;
    d.root = root.path.c_str();
    return crash_upload_start(&d);
  }
  void run(CrashUploader* u) {
    ASSERT_TRUE(run_frames([&] { return crash_upload_update(u) == CRASH_RUN_WORKING; }));
  }
};

TEST_F(CrashFixture, SendsRecordLogAndSymbolMapAndReportsTheEvent) {
  std::string id = "0123456789abcdef0123456789abcdef";
  state.write("pellimore/logs/session_1.log", "old line\nlog of /home/player/run\n");
  root.write("crashes/pending/" + id + ".qxcrash", record_text(id, log_path(), "tail\n"), clock.wall_ms - 5000);
  root.write("crashes/symbols/0123456789abcdef0123456789abcdef01234567.map", "symbol map bytes");
  std::string tmp_id = std::string(32, 'c');
  // A temporary file is adopted once it is old enough: at 120 s this complete record is sent,
  // while the one at 30 s is left because its writer may not be done.
  root.write("crashes/pending/" + tmp_id + ".qxcrash.tmp", record_text(tmp_id, "", ""), clock.wall_ms - 120000);
  root.write("crashes/pending/" + std::string(32, 'd') + ".qxcrash.tmp", "young", clock.wall_ms - 30000);
  root.write("crashes/pending/" + std::string(32, 'e') + ".qxcrash", "old", clock.wall_ms - 31ull * 86400000);
  root.write("crashes/pending/junk.qxcrash", "not a record", clock.wall_ms - 1000);
  // One crash answer serves both records and the log. The symbol answers run in order: HEAD gets
  // 404, so the map is PUT and gets 201; the second record's HEAD gets 200 and no PUT follows.
  upload_script({{"/v1/crashes/", "200"}, {"/v1/symbols/", "404, 201, 200"}});
  TempRoot troot;
  TelemetryDesc td = {};
  td.key = kTestKey;
  td.enabled = 1;
  td.memory_only = 1;
  std::string base = upload_base();
  td.api_base = base.c_str();
  Telemetry* t = telemetry_start(&td);
  CrashUploader* u = start(t);
  ASSERT_NE(u, nullptr);
  run(u);
  EXPECT_EQ(crash_upload_sent(u), 2u);     // the record and the finished temporary one
  EXPECT_EQ(crash_upload_refused(u), 1u);  // junk
  EXPECT_EQ(crash_upload_symbols_stored(u), 1u);
  // The uploader was handed t, so it is stopped before t is destroyed.
  crash_upload_stop(u);

  std::vector<std::string> pending = root.list("crashes/pending");
  EXPECT_EQ(pending, std::vector<std::string>{std::string(32, 'd') + ".qxcrash.tmp"});  // 31-day record deleted
  std::vector<std::string> sent = root.list("crashes/sent");
  EXPECT_TRUE(std::find(sent.begin(), sent.end(), "junk.rejected") != sent.end());

  std::vector<UploadRequest> reqs = upload_requests();
  int records = 0, logs = 0, heads = 0, maps = 0;
  for (const UploadRequest& r : reqs) {
    EXPECT_EQ(r.authorization, std::string("Bearer ") + kTestKey);
    if (r.path == "/v1/crashes/" + id) {
      records++;
      EXPECT_EQ(r.method, "PUT");
      // The digest has to cover the scrubbed bytes, since it is compared with the hash of what
      // arrived.
      EXPECT_EQ(r.digest, r.body_sha512);
      EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
      EXPECT_EQ(r.body.find("/home/player"), std::string::npos);
      EXPECT_EQ(r.body.find("hunter2"), std::string::npos);
    } else if (r.path == "/v1/crashes/" + id + "/log") {
      logs++;
      EXPECT_EQ(r.body, "old line\nlog of ~/run\n");
    } else if (r.path.rfind("/v1/symbols/0123456789abcdef0123456789abcdef01234567/engine.map", 0) == 0) {
      (r.method == "HEAD" ? heads : maps)++;
      if (r.method == "PUT") {
        EXPECT_EQ(r.body, "symbol map bytes");
      }
    }
  }
  EXPECT_EQ(records, 1);
  EXPECT_EQ(logs, 1);
  EXPECT_EQ(heads, 2);  // the second record's map is already stored
  EXPECT_EQ(maps, 1);

  // Two crash events in the telemetry batch, the first with the record's signal and address.
  ASSERT_EQ(t->batch.event_count, 2u);
  // The batch header takes 52 bytes and the event header 8. The crash payload begins with a
  // one-byte field, which puts the signal at payload offset 1 and the address at 5; neither is
  // aligned, hence memcpy.
  const u8* ev = t->batch.buffer + 52;
  u16 kind;
  u32 signal;
  u64 addr;
  memcpy(&kind, ev, 2);
  memcpy(&signal, ev + 8 + 1, 4);
  memcpy(&addr, ev + 8 + 5, 8);
  EXPECT_EQ(kind, 8);
  EXPECT_EQ(signal, 11u);
  EXPECT_EQ(addr, 0x10u);
  telemetry_destroy(t);
}

// Each record has one reason for its log to stay behind: a names a log in the session folder but
// is answered 409, b is accepted with 201 but names a file outside that folder. Both records still
// move to sent.
TEST_F(CrashFixture, ConflictSkipsTheLogAndForeignLogsStayHome) {
  std::string a = std::string(32, 'a'), b = std::string(32, 'b');
  state.write("pellimore/logs/session_1.log", "line\n");
  root.write("outside.log", "secret log\n");
  root.write("crashes/pending/" + a + ".qxcrash", record_text(a, log_path(), ""), clock.wall_ms - 2000);
  root.write("crashes/pending/" + b + ".qxcrash", record_text(b, root.sub("outside.log"), ""), clock.wall_ms - 1000);
  upload_script({{"/v1/crashes/" + a, "409"}, {"/v1/crashes/" + b, "201"}});
  CrashUploader* u = start();
  run(u);
  crash_upload_stop(u);
  for (const UploadRequest& r : upload_requests()) EXPECT_EQ(r.path.find("/log"), std::string::npos) << r.path;
  EXPECT_EQ(root.list("crashes/sent").size(), 2u);
}

TEST_F(CrashFixture, ServerErrorPausesAndAtMostEightPerRun) {
  std::string id = std::string(32, 'f');
  root.write("crashes/pending/" + id + ".qxcrash", record_text(id, "", ""), clock.wall_ms - 1000);
  upload_script({{"/v1/crashes/", "503"}});
  CrashUploader* u = start();
  EXPECT_EQ(crash_upload_update(u), CRASH_RUN_WORKING);
  ASSERT_TRUE(run_frames([&] { return crash_upload_update(u) == CRASH_RUN_WORKING; }));
  EXPECT_EQ(crash_upload_update(u), CRASH_RUN_PAUSED);
  crash_upload_stop(u);
  EXPECT_EQ(root.list("crashes/pending"), std::vector<std::string>{id + ".qxcrash"});
  // The back-off is measured from this file's time, so that time is put on the fake clock. The
  // call takes microseconds, hence the factor 1000.
  os_set_file_time(root.sub("crashes/send_backoff_7a").c_str(), clock.wall_ms * 1000);
  upload_requests_clear();
  upload_script({{"/v1/crashes/", "200"}});
  clock.advance_ms(10 * 60000);
  u = start();
  // A run started within the back-off ends at once as FINISHED; PAUSED was the answer of the run
  // that met the 503 itself.
  EXPECT_EQ(crash_upload_update(u), CRASH_RUN_FINISHED);  // still paused: nothing sent
  crash_upload_stop(u);
  EXPECT_TRUE(upload_requests().empty());
  clock.advance_ms(6 * 60000);
  for (int i = 0; i < 9; i++) {
    std::string more(32, (char)('0' + i));
    // Nine new records and the one kept from the first run make ten: eight go out and two remain.
    root.write("crashes/pending/" + more + ".qxcrash", record_text(more, "", ""), clock.wall_ms - 100 + i);
  }
  u = start();
  run(u);
  EXPECT_EQ(crash_upload_sent(u), 8u);
  crash_upload_stop(u);
  EXPECT_EQ(root.list("crashes/pending").size(), 2u);
  EXPECT_FALSE(os_file_exists(root.sub("crashes/send_backoff_7a").c_str()));
}

// The crash_reports_off file wins over pending work: the record is deleted, not kept for later,
// and the first update already reports FINISHED.
TEST_F(CrashFixture, ReportsOffDeletesPendingAndSendsNothing) {
  std::string id = std::string(32, 'a');
  root.write("crashes/pending/" + id + ".qxcrash", record_text(id, "", ""));
  root.write("crash_reports_off", "");
  CrashUploader* u = start();
  EXPECT_EQ(crash_upload_update(u), CRASH_RUN_FINISHED);
  crash_upload_stop(u);
  EXPECT_TRUE(root.list("crashes/pending").empty());
  EXPECT_TRUE(upload_requests().empty());
}

}  // namespace

namespace {

// Last in this program: it arms the process's crash writer.
TEST(CrashOptOut, OptedOutRunsKeepTheirRecordsLocal) {
  TempRoot local;
  setenv("DO_NOT_TRACK", "1", 1);
  EXPECT_TRUE(crash_reports_opted_out((local.path + "/qx").c_str()));
  for (int i = 0; i < 21; i++)
    local.write("qx/crashes/local/" + std::to_string(100 + i) + ".qxcrash", "old", 1600000000000ull + i * 1000);
  // The choice is made here, while the variable is still set; unsetting it afterwards does not
  // turn the later record towards pending. Setup also removes two of the 21 old records.
  ASSERT_TRUE(crash_dirs_init_at(local.path.c_str()));
  unsetenv("DO_NOT_TRACK");
  EXPECT_EQ(local.list("qx/crashes/local").size(), 19u);  // room for this run's record
  crash_record_write(CRASH_CODE_ABORT, "SIGABRT", 0, nullptr, 0, -1, nullptr);
  EXPECT_EQ(local.list("qx/crashes/local").size(), 20u);
  EXPECT_TRUE(local.list("qx/crashes/pending").empty());
  TempRoot other;
  other.write("qx/crash_reports_off", "");
  EXPECT_TRUE(crash_reports_opted_out((other.path + "/qx").c_str()));
  // This needs the variable to be unset by now: local has no crash_reports_off file, so nothing
  // else opts it out.
  EXPECT_FALSE(crash_reports_opted_out((local.path + "/qx").c_str()));
}

}  // namespace

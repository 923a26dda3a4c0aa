// The program's upload services end to end against the scripted HTTPS API: the opt-out matrix,
// claims left by a killed run, a long outage, and the cost of one update step.
#include <string.h>

#include "lib/crash/crash_session.h"
#include "lib/crash_report/crash_report.h"
#include "lib/telemetry/telemetry.h"
#include "os/core/os_thread_context.h"
#include "upload_test_util.h"

namespace {

// The context is created on the first call and kept in statics, so later tests reuse it; only
// tctx_set_current is repeated. Each test calls this before it touches a service.
void services_lane() {
  static ThreadContext lane;
  static bool ready;
  if (!ready) {
    tctx_create(&lane, 0, 1, nullptr, nullptr, MB(64), KB(64));
    ready = true;
  }
  tctx_set_current(&lane);
}

// With the default empty log_file the field stays blank and the record names no log to send.
// Callers use the same id in the file name, and the request path is later matched against it.
std::string crash_record(const std::string& id, const std::string& log_file = "") {
  return "qxcrash 1\nid " + id + "\ntime_ms 1700000000000\nplatform linux\nexe /home/p/pellimore\nlog_file " + log_file +
         "\napp_kind game_dev\nsignal 11\nfault_addr 0x10\nframe 0x401010\nmodule 0x400000 0x10000 - /home/p/x\n"
         "log_tail 0\n\nend\n";
}

// crash and report may be null, as when an opt-out keeps an uploader from starting, so the loop
// tests them before each update. t is read without a test, so telemetry must return an object in
// opted-out runs too.
struct Run {
  Telemetry* t;
  CrashUploader* crash;
  ReportUploader* report;
};

// One run of the services: start, the session event, every uploader stepped until done, stop.
void run_services(const TempRoot& root, u8 app_kind, FakeClock* clock) {
  Run r = {};
  r.t = upload_services_telemetry_start(root.path.c_str(), true);
  SessionDesc desc = {};
  desc.app_kind = app_kind;
  telemetry_session_begin(r.t, &desc);
  r.crash = upload_services_crash_start(root.path.c_str(), r.t);
  r.report = upload_services_report_start(root.path.c_str());
  // idle is not reset when work resumes. The first quiet step makes it 1, moves the clock 31 s and
  // forces another pass; the second makes it 2 and ends the loop. One run therefore moves the fake
  // clock by 31 s at most, which the claim age test has to allow for.
  u32 idle = 0;
  run_frames([&] {
    bool busy = false;
    if (r.crash && crash_upload_update(r.crash) == CRASH_RUN_WORKING) busy = true;
    if (r.report && report_upload_update(r.report)) busy = true;
    telemetry_update(r.t);
    if (r.t->request) busy = true;
    // Telemetry has no end: let it try once more after its idle wait, then stop.
    if (!busy && ++idle < 2) {
      clock->advance_ms(31000);
      busy = true;
    }
    return busy;
  });
  // The crash uploader was handed r.t at its start, so it is stopped while the telemetry still
  // exists. The session end is recorded before the batch is closed, so that it goes into the
  // spooled batch.
  crash_upload_stop(r.crash);
  report_upload_stop(r.report);
  telemetry_session_end(r.t, 0);
  telemetry_close_batch(r.t);
  telemetry_destroy(r.t);
}

// rfind with position 0 can match only at the start of the path, and each comparison adds 0 or 1.
// A prefix such as "/v1/crashes/" also counts deeper paths, including a crash's "/log" upload.
int count_path(const std::vector<UploadRequest>& reqs, const std::string& prefix) {
  int n = 0;
  for (const UploadRequest& r : reqs) n += r.path.rfind(prefix, 0) == 0;
  return n;
}

// The services are given only the root folder, so this file must be in place before run_services
// for them to reach the local server.
void write_settings(const TempRoot& root) {
  root.write("upload.qxt", "type UploadSettings\n---\napi_base \"" + upload_base() + "\"\nkey \"" + kTestKey + "\"\n");
}

// Runs 6 values of DO_NOT_TRACK by 3 markers by 5 app kinds, 90 cases, each in its own root so
// that no queue or marker carries over. app appears in no expectation: the outcome must be the
// same for each kind.
TEST(UploadServices, OptOutMatrix) {
  services_lane();
  PoolGuard pool;
  FakeClock clock;
  upload_script({});
  // The null entry means the variable is unset, which is a different case from the empty string
  // after it.
  const char* dnt_values[] = {nullptr, "", "0", "false", "1", "yes"};
  const char* markers[] = {nullptr, "telemetry_off", "crash_reports_off"};
  for (const char* dnt : dnt_values) {
    for (const char* marker : markers) {
      for (u8 app = 0; app <= 4; app++) {
        TempRoot root;
        write_settings(root);
        std::string id(32, 'a');
        root.write("crashes/pending/" + id + ".qxcrash", crash_record(id), clock.wall_ms - 1000);
        root.write("reports/pending/r.qxreport", "report");
        if (marker) root.write(marker, "");
        if (dnt) setenv("DO_NOT_TRACK", dnt, 1);
        else unsetenv("DO_NOT_TRACK");
        // The server and its request log are shared by the cases, so the log is emptied before
        // each run to make the counts below belong to this case alone.
        upload_requests_clear();
        run_services(root, app, &clock);
        unsetenv("DO_NOT_TRACK");
        // Unset, "", "0" and "false" leave uploads on; "1" and "yes" turn them off. For example
        // "yes" with no marker gives dnt_on, so all three services are expected to send nothing.
        bool dnt_on = dnt && dnt[0] && strcmp(dnt, "0") != 0 && strcmp(dnt, "false") != 0;
        bool telemetry_on = !dnt_on && !(marker && !strcmp(marker, "telemetry_off"));
        bool crash_on = !dnt_on && !(marker && !strcmp(marker, "crash_reports_off"));
        std::vector<UploadRequest> reqs = upload_requests();
        std::string where = std::string("DO_NOT_TRACK=") + (dnt ? dnt : "unset") + " marker " +
                            (marker ? marker : "none") + " app " + std::to_string(app);
        EXPECT_EQ(count_path(reqs, "/v1/events") > 0, telemetry_on) << where;
        EXPECT_EQ(count_path(reqs, "/v1/crashes/"), crash_on ? 1 : 0) << where;
        // Neither marker affects reports; only DO_NOT_TRACK holds them back.
        EXPECT_EQ(count_path(reqs, "/v1/reports"), dnt_on ? 0 : 1) << where;
        if (!telemetry_on) {
          EXPECT_TRUE(root.list("telemetry/spool").empty()) << where;  // nothing queued
        }
        // Queued by an earlier run: kept unsent under DO_NOT_TRACK (no uploader starts), deleted
        // by crash_reports_off otherwise.
        EXPECT_EQ(root.list("crashes/pending").size(), dnt_on ? 1u : 0u) << where;
      }
    }
  }
}

// A claim carries its time in milliseconds in the file name. The test looks at the same claims
// before and after they pass ten minutes of age.
TEST(UploadServices, ClaimsOfAKilledRunAreSentOnceLater) {
  services_lane();
  PoolGuard pool;
  FakeClock clock;
  TempRoot root;
  write_settings(root);
  upload_script({});
  // What a run killed while sending leaves behind: three files under claimed names.
  u64 then = clock.wall_ms;
  std::string id(32, 'b');
  root.write("crashes/pending/" + id + ".qxcrash.claim-" + std::to_string(then), crash_record(id), then);
  root.write("reports/pending/k.qxreport.claim-" + std::to_string(then), "killed report", then);
  // Telemetry is started directly, without a session, so that the batch holds one event and can be
  // recognised later by its size.
  TelemetryDesc td = {};
  td.key = kTestKey;
  td.enabled = 1;
  td.upload_tag = upload_services_tag();
  std::string base = upload_base();
  td.api_base = base.c_str();
  td.root = root.path.c_str();
  Telemetry* t = telemetry_start(&td);
  u8 e = 1;
  telemetry_record(t, 1, &e, 1);
  telemetry_close_batch(t);
  std::vector<std::string> spool = root.list("telemetry/spool");
  ASSERT_EQ(spool.size(), 1u);
  // The spool file's name is known only after listing the folder, so the claim is made by renaming
  // the finished batch.
  os_move_file(root.sub("telemetry/spool/" + spool[0]).c_str(),
               (root.sub("telemetry/spool/" + spool[0]) + ".claim-" + std::to_string(then)).c_str());
  telemetry_destroy(t);

  upload_requests_clear();
  clock.advance_ms(5 * 60000);  // too young: nothing is taken from another run's claims
  run_services(root, SESSION_APP_GAME_DEV, &clock);
  std::vector<UploadRequest> reqs = upload_requests();
  EXPECT_EQ(count_path(reqs, "/v1/crashes/"), 0);
  EXPECT_EQ(count_path(reqs, "/v1/reports"), 0);
  clock.advance_ms(6 * 60000);  // now past 10 minutes
  upload_requests_clear();
  // The claims are now 11 minutes old plus the idle wait of the earlier run. The second run shows
  // that what the first one sent is not sent again.
  run_services(root, SESSION_APP_GAME_DEV, &clock);
  run_services(root, SESSION_APP_GAME_DEV, &clock);
  reqs = upload_requests();
  EXPECT_EQ(count_path(reqs, "/v1/crashes/" + id), 1);
  EXPECT_EQ(count_path(reqs, "/v1/reports"), 1);
  int killed_batches = 0;
  // The one-event batch is 61 bytes long. The size separates it from the batches with session
  // events that these runs send themselves.
  for (const UploadRequest& r : reqs)
    if (r.path == "/v1/events" && r.body.size() == 52 + 9) killed_batches++;  // the one-event batch
  EXPECT_EQ(killed_batches, 1);
  EXPECT_TRUE(root.list("crashes/pending").empty());
  EXPECT_TRUE(root.list("reports/pending").empty());
}

TEST(UploadServices, NothingIsLostAcrossAnOutage) {
  services_lane();
  PoolGuard pool;
  FakeClock clock;
  TempRoot root;
  write_settings(root);
  std::string outage;
  // Builds "drop", 503, "drop", 503 and so on for 20 answers, then 200. The single "/v1/" prefix
  // covers the paths of all three services.
  for (int i = 0; i < 20; i++) outage += (i % 2 ? "503, " : "\"drop\", ");
  outage += "200";
  upload_script({{"/v1/", outage}});
  for (int i = 0; i < 3; i++) {
    std::string id(32, (char)('c' + i));
    root.write("crashes/pending/" + id + ".qxcrash", crash_record(id), clock.wall_ms - 1000 + i);
    root.write("reports/pending/r" + std::to_string(i) + ".qxreport", "report " + std::to_string(i));
  }
  // Thirty runs 16 minutes apart cover at least eight hours of fake time, enough for retries to
  // use up the 20 failures.
  for (int run = 0; run < 30; run++) {
    run_services(root, SESSION_APP_GAME_DEV, &clock);
    clock.advance_ms(16 * 60000);  // past the crash pause
  }
  EXPECT_TRUE(root.list("crashes/pending").empty());
  EXPECT_TRUE(root.list("reports/pending").empty());
  // Telemetry batches are either sent or still queued whole (each run spools its session end).
  for (const std::string& name : root.list("telemetry/spool")) {
    std::string batch = read_all(root.sub("telemetry/spool/" + name));
    EXPECT_TRUE(tlm_batch_validate((const u8*)batch.data(), batch.size(), nullptr)) << name;
  }
  std::vector<std::string> crashes = root.list("crashes/sent"), reports = root.list("reports/sent");
  EXPECT_EQ(crashes.size(), 3u);
  // Comparing exact names also catches a report that was sent under a leftover claim name or filed
  // twice.
  EXPECT_EQ(reports, (std::vector<std::string>{"r0.qxreport", "r1.qxreport", "r2.qxreport"}));
}

TEST(UploadServices, LongestUpdateStepWithAnEightMebibyteLogTail) {
  services_lane();
  PoolGuard pool;
  FakeClock clock;
  TempRoot root, state;
  // The log lies under this state folder, and the crash record below names it by its full path.
  setenv("XDG_STATE_HOME", state.path.c_str(), 1);
  write_settings(root);
  upload_script({});
  // Nine MiB is more than the 8 MiB that may be sent, so the upload has to cut the log. A newline
  // at every 100th byte gives the cut a line end to find.
  std::string log(9u << 20, 'l');
  for (size_t i = 0; i < log.size(); i += 100) log[i] = '\n';
  state.write("pellimore/logs/session_9.log", log);
  std::string id(32, 'f');
  root.write("crashes/pending/" + id + ".qxcrash", crash_record(id, state.sub("pellimore/logs/session_9.log")),
             clock.wall_ms - 1000);
  upload_requests_clear();
  CrashUploader* u = upload_services_crash_start(root.path.c_str(), nullptr);
  u64 longest = 0;
  ASSERT_TRUE(run_frames([&] {
    // Only the update call is timed, not the sleep between frames. The longest time is printed and
    // not checked, so a slow machine cannot fail the test.
    u64 t0 = os_time_ns();
    u32 s = crash_upload_update(u);
    u64 dt = os_time_ns() - t0;
    if (dt > longest) longest = dt;
    return s == CRASH_RUN_WORKING;
  }));
  crash_upload_stop(u);
  printf("longest crash upload step with an 8 MiB log tail: %.2f ms\n", longest / 1e6);
  std::vector<UploadRequest> reqs = upload_requests();
  ASSERT_EQ(count_path(reqs, "/v1/crashes/" + id + "/log"), 1);
  for (const UploadRequest& r : reqs)
    if (r.path.find("/log") != std::string::npos) {
      // The last 8 MiB begin at byte 1048576 and the next newline is at 1048600. Dropping the
      // partial line through that newline costs 25 bytes, well within the 200 allowed.
      EXPECT_LE(r.body.size(), 8u << 20);
      EXPECT_GT(r.body.size(), (8u << 20) - 200);  // the first partial line dropped
    }
  unsetenv("XDG_STATE_HOME");
}

}  // namespace

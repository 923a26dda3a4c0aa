/*
 * Follows a telemetry batch through its life: events are recorded into a buffer, closing the batch
 * writes it to telemetry/spool or, in memory mode, into a small ring, and telemetry_update claims
 * a closed batch and posts it. The tests read fields of Telemetry and raw batch bytes, so they
 * depend on a 52-byte batch header followed by events with 8-byte headers. The fake clock drives
 * ages and retry waits. Opt-out, automation detection and a separate Python reader of the format
 * are covered too.
 */
#include <string.h>

#include <map>

#include "lib/crash/crash_session.h"
#include "lib/telemetry/telemetry.h"
#include "upload_test_util.h"

namespace {

TelemetryDesc desc_for(const TempRoot& root, bool memory_only = false) {
  TelemetryDesc d = {};
  d.build_kind = 1;
  d.variant = 2;
  d.upload_tag = 0xab;
  d.key = kTestKey;
  d.enabled = 1;
  d.memory_only = memory_only;
  d.anonymous = 1;
  // Static because the returned descriptor points into it. The root path is borrowed in the same
  // way, so the TempRoot must outlive the use of the descriptor.
  static std::string base;
  base = upload_base();
  d.api_base = base.c_str();
  d.root = root.path.c_str();
  return d;
}

TEST(TelemetryBatch, FormatLimitsAndValidation) {
  u8 buffer[TLM_BATCH_CAPACITY];
  TlmBatch b;
  TlmHeader h = {};
  // The batch header needs 52 bytes, so a 51-byte buffer is refused and the batch is marked as
  // failed.
  EXPECT_FALSE(tlm_batch_begin(&b, buffer, 51, &h));
  EXPECT_EQ(b.failed, 1u);

  PoolGuard pool;
  FakeClock clock;
  TempRoot root;
  TelemetryDesc td = desc_for(root);
  Telemetry* t = telemetry_start(&td);
  ASSERT_TRUE(telemetry_enabled(t));
  // Session and tag are fixed by hand to make the name predictable: time, tag, session, then a
  // six-digit sequence number. tag_text holds the tag as text between dashes and is kept in step
  // with upload_tag.
  t->session = 0xab;
  t->upload_tag = 0;
  snprintf(t->tag_text, sizeof t->tag_text, "-%016llx-", 0ull);
  char name[TLM_PATH_CAP];
  telemetry_spool_name(t, 1700000000123ull, 7, name, sizeof name);
  EXPECT_STREQ(strrchr(name, '/') + 1, "1700000000123-0000000000000000-00000000000000ab-000007.tlm");

  // One event of 4096 bytes: 52 + 8 + 4096 bytes, valid.
  std::string payload(4096, 'p');
  telemetry_record(t, 9, payload.data(), 4096);
  telemetry_record(t, 9, payload.data(), 4097);  // too long: dropped
  EXPECT_EQ(t->batch.event_count, 1u);
  EXPECT_EQ(t->batch.used, 52u + 8 + 4096);
  telemetry_close_batch(t);
  std::vector<std::string> spool = root.list("telemetry/spool");
  ASSERT_EQ(spool.size(), 1u);
  std::string file = read_all(root.sub("telemetry/spool/" + spool[0]));
  TlmHeader out;
  ASSERT_TRUE(tlm_batch_validate((const u8*)file.data(), file.size(), &out));
  EXPECT_EQ(file.size(), 52u + 8 + 4096);
  EXPECT_EQ(out.event_count, 1u);
  EXPECT_EQ(out.batch_start_ms, clock.wall_ms);
  // Broken files: a byte more than the events, a byte less, a bad magic, a length field that
  // would wrap the walk.
  std::string longer = file + "x", shorter = file.substr(0, file.size() - 1), magic = file;
  magic[0] = 'Z';
  std::string wrap = file;
  // Bytes 2 and 3 of the event header hold the payload length: 4096 becomes 65535, far past the
  // end of the file.
  wrap[52 + 2] = (char)0xff;
  wrap[52 + 3] = (char)0xff;
  for (const std::string* bad : {&longer, &shorter, &magic, &wrap})
    EXPECT_FALSE(tlm_batch_validate((const u8*)bad->data(), bad->size(), nullptr));

  // The 4097th event of a batch goes into a new batch.
  for (int i = 0; i < 4097; i++) telemetry_record(t, 1, "e", 1);
  // One file comes from the first close and one holds 4096 one-byte events; the 4097th sits in the
  // open batch.
  EXPECT_EQ(root.list("telemetry/spool").size(), 2u);
  EXPECT_EQ(t->batch.event_count, 1u);
  telemetry_destroy(t);
}

TEST(TelemetryBatch, SpoolRecoveryForeignTagsAndTheMemoryRing) {
  PoolGuard pool;
  FakeClock clock;
  TempRoot root;
  // The ages are written into the names: the leading number is the batch's time, the number after
  // ".claim-" the time of the claim. A claim ten minutes old is given its plain name back at
  // start.
  std::string old = std::to_string(clock.wall_ms - 31ull * 86400000) + "-00000000000000ab-0000000000000001-000000.tlm";
  root.write("telemetry/spool/" + old, "x");
  root.write("telemetry/spool/" + std::to_string(clock.wall_ms - 11 * 60000) + "-x.tlm.1-2.qxtmp", "half");
  std::string claimed = std::to_string(clock.wall_ms) + "-00000000000000ab-0000000000000001-000001.tlm";
  root.write("telemetry/spool/" + claimed + ".claim-" + std::to_string(clock.wall_ms - 10 * 60000), "back");
  TelemetryDesc td = desc_for(root);
  Telemetry* t = telemetry_start(&td);
  std::vector<std::string> spool = root.list("telemetry/spool");
  EXPECT_EQ(spool, std::vector<std::string>{claimed});  // 31-day batch and old temp file gone, claim back
  // Another process's batch (other tag text) is never claimed; a file one byte longer than its
  // events is deleted at claim time.
  root.write("telemetry/spool/" + claimed, "not a batch");
  root.write("telemetry/spool/" + std::to_string(clock.wall_ms) + "-00000000000000cd-0000000000000001-000001.tlm",
             "foreign");
  // The file with this process's tag, ab, fails validation and is deleted, which leaves nothing to
  // claim; the one tagged cd is passed over.
  EXPECT_FALSE(telemetry_claim_spool(t));
  EXPECT_EQ(root.list("telemetry/spool").size(), 1u);  // only the foreign file is left
  telemetry_destroy(t);

  // Memory mode: a fifth batch drops the oldest.
  TelemetryDesc md = desc_for(root, true);
  Telemetry* m = telemetry_start(&md);
  for (int i = 0; i < 5; i++) {
    u8 e = (u8)i;
    telemetry_record(m, 1, &e, 1);
    telemetry_close_batch(m);
  }
  EXPECT_EQ(m->ring_count, 4u);
  ASSERT_TRUE(telemetry_claim_spool(m));
  // Offset 60 is the first payload byte, which the loop set to the batch's number. Five batches in
  // a ring of four leave number 1 as the oldest.
  EXPECT_EQ(m->upload[52 + 8], 1);  // batch 0 was dropped
  telemetry_destroy(m);
}

TEST(Telemetry, OptOutInstallIdAndAutomation) {
  TempRoot root;
  // The result names the source: 0 for none, 1 for the telemetry_off file, 2 for the variable,
  // which wins when both are present. Unset, empty, "0" and "false" do not count as opting out.
  struct Case {
    const char* value;
    i32 expected;
  } cases[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"false", 0}, {"1", 2}, {"yes", 2}};
  for (const Case& c : cases) {
    if (c.value) setenv("DO_NOT_TRACK", c.value, 1);
    else unsetenv("DO_NOT_TRACK");
    EXPECT_EQ(telemetry_opted_out(root.path.c_str()), c.expected) << (c.value ? c.value : "unset");
    root.write("telemetry_off", "");
    EXPECT_EQ(telemetry_opted_out(root.path.c_str()), c.expected ? c.expected : 1);
    unlink(root.sub("telemetry_off").c_str());
  }
  unsetenv("DO_NOT_TRACK");
  EXPECT_EQ(telemetry_install_id(), telemetry_install_id());
  EXPECT_NE(telemetry_install_id(), 0u);

  using Env = std::map<std::string, std::string>;
  // CLAUDECODE settles the name. AI_AGENT then gives the version if the part before "_" is that
  // same name, with dashes turned into dots: "claude-code_1-2-3" gives 1.2.3, "other_2" gives
  // none. In the row without AI_AGENT the version is the last part of CLAUDE_CODE_EXECPATH.
  // AI_AGENT by itself supplies the name.
  struct AgentCase {
    Env env;
    const char* name;
    const char* version;
    bool found;
  } agents[] = {
      {{{"CLAUDECODE", "1"}, {"AI_AGENT", "claude-code_1-2-3"}}, "claude-code", "1.2.3", true},
      {{{"CLAUDECODE", "1"}, {"AI_AGENT", "other_2"}}, "claude-code", "", true},
      {{{"AI_AGENT", "mybot"}}, "mybot", "", true},
      {{{"CLAUDECODE", "1"}, {"CLAUDE_CODE_EXECPATH", "/opt/claude/versions/1.0.51"}}, "claude-code", "1.0.51", true},
      {{{"CODEX_CI", "1"}, {"CODEX_VERSION", "0.9"}}, "codex", "0.9", true},
      {{{"GEMINI_CLI", ""}}, "", "", false},
  };
  for (const AgentCase& c : agents) {
    // The lambda captures nothing, and the map reaches it through user. Returning 0 for an empty
    // value makes it look unset, which the GEMINI_CLI row relies on.
    auto reader = [](void* user, const char* name, char* out, u32 cap) -> u32 {
      const Env* env = (const Env*)user;
      auto it = env->find(name);
      if (it == env->end() || it->second.empty()) return 0;
      snprintf(out, cap, "%s", it->second.c_str());
      return (u32)it->second.size();
    };
    char scratch[1024];
    AutomationInfo info;
    EXPECT_EQ(telemetry_detect_automation(reader, (void*)&c.env, scratch, sizeof scratch, &info), c.found);
    EXPECT_STREQ(info.name, c.name);
    EXPECT_STREQ(info.version, c.version);
  }
}

TEST(Telemetry, UploadsWithBackOffAndSessionEvents) {
  PoolGuard pool;
  FakeClock clock;
  TempRoot root;
  upload_requests_clear();
  upload_script({{"/v1/events", "503, 503, 503, 503, 503, 200, 429, 200, 404"}});
  TelemetryDesc td = desc_for(root);
  Telemetry* t = telemetry_start(&td);
  // The request is checked before the update inside the loop: once it is null the attempt is over,
  // and a further update could begin the next one.
  auto pump = [&] {  // one attempt: update until the request in flight is answered
    telemetry_update(t);
    run_frames([&] {
      if (!t->request) return false;
      telemetry_update(t);
      return t->request != nullptr;
    });
  };
  u8 e = 1;
  telemetry_record(t, 1, &e, 1);
  telemetry_close_batch(t);
  // Five 503 answers double the wait from 30 s to 480 s. Stopping at w - 1 and then adding one
  // millisecond pins the moment at which a retry becomes due.
  u64 waits[] = {30000, 60000, 120000, 240000, 480000};
  for (u64 w : waits) {
    pump();
    EXPECT_EQ(t->last_status, 503);
    EXPECT_EQ(t->wait_ms, w);
    clock.advance_ms(w - 1);
    size_t before = upload_requests().size();
    telemetry_update(t);  // one millisecond early: nothing is sent
    EXPECT_EQ(upload_requests().size(), before);
    clock.advance_ms(1);
  }
  pump();  // 200: stored, moved to sent, the wait back to its start
  EXPECT_EQ(t->last_status, 200);
  EXPECT_EQ(root.list("telemetry/sent").size(), 1u);
  EXPECT_EQ(t->next_wait_ms, 30000u);
  // 429 is retried; 404 deletes the batch.
  telemetry_record(t, 1, &e, 1);
  telemetry_close_batch(t);
  clock.advance_ms(30000);  // the idle look found nothing and waits its 30 s
  pump();
  EXPECT_EQ(t->last_status, 429);
  // After a 429 the batch is in the spool again, and the same one goes out 30 s later.
  EXPECT_EQ(root.list("telemetry/spool").size(), 1u);
  clock.advance_ms(30000);
  pump();
  EXPECT_EQ(t->last_status, 200);
  telemetry_record(t, 1, &e, 1);
  telemetry_close_batch(t);
  clock.advance_ms(30000);
  pump();
  EXPECT_EQ(t->last_status, 404);
  EXPECT_TRUE(root.list("telemetry/spool").empty());
  for (const UploadRequest& r : upload_requests()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/events");
    EXPECT_EQ(r.authorization, std::string("Bearer ") + kTestKey);
    EXPECT_TRUE(tlm_batch_validate((const u8*)r.body.data(), r.body.size(), nullptr));
  }

  // A session of 5 s ending with exit code 0: kind 4 with a duration near 5000 and the code.
  t->session_start_ns = clock.mono_ns;
  clock.advance_ms(5000);
  telemetry_session_end(t, 0);
  ASSERT_EQ(t->batch.event_count, 1u);
  // In the event, kind is at offset 0, length at 2 and payload at 8. The payload's 8 bytes are the
  // duration in milliseconds and then the exit code.
  const u8* ev = t->batch.buffer + 52;
  u16 kind, len;
  u32 duration;
  i32 code;
  memcpy(&kind, ev, 2);
  memcpy(&len, ev + 2, 2);
  memcpy(&duration, ev + 8, 4);
  memcpy(&code, ev + 12, 4);
  EXPECT_EQ(kind, 4);
  EXPECT_EQ(len, 8);
  EXPECT_EQ(duration, 5000u);
  EXPECT_EQ(code, 0);
  telemetry_destroy(t);

  // Disabled (no key): nothing recorded, nothing spooled.
  TelemetryDesc off = desc_for(root);
  off.key = "";
  // Record, close and destroy are still called on a disabled instance, so callers need no check of
  // their own.
  Telemetry* d = telemetry_start(&off);
  EXPECT_FALSE(telemetry_enabled(d));
  telemetry_record(d, 1, &e, 1);
  telemetry_close_batch(d);
  telemetry_destroy(d);
}

}  // namespace

namespace {

std::string python_read_tlm(const std::string& path) {
  // The environment variable takes precedence over the compiled-in path. A reader that fails shows
  // up as a non-zero status at pclose, with its output in the message.
  const char* src = getenv("QX_SOURCE_DIR");
  std::string cmd = std::string("/usr/bin/python3 '") + (src ? src : QX_SOURCE_DIR) + "/tests/lib/upload/tlm_reader.py' '" +
                    path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) {
    EXPECT_EQ(pclose(p), 0) << out;
  }
  return out;
}

TEST(TelemetryBatch, PythonReadsTheSessionAndCrashEvents) {
  FakeClock clock;
  TempRoot root;
  TelemetryDesc d = desc_for(root);
  Telemetry* t = telemetry_start(&d);
  t->session = 0x1234;
  SessionDesc s = {};
  s.app_kind = 2;
  s.app_version = "0.7.1";
  s.display_width = 1920;
  s.display_height = 1080;
  s.scale_percent = 150;
  s.game_title = "Pellimore";
  telemetry_session_begin(t, &s);  // recorded and closed at once
  TelemetryCrashFields c = {};
  c.app_kind = 2;
  c.signal = 11;
  c.fault_addr = 0x10;
  c.signature = 0xfeedbeef12345678ull;
  c.uptime_ms = 1ull << 40;  // past 32 bits: all ones
  c.crash_id = "0123456789abcdef0123456789abcdef";
  c.top_frame = "pellimore+0x1010";
  c.app_version = "0.7.1";
  u8 payload[4096];
  u32 n = telemetry_encode_crash(payload, sizeof payload, &c);
  telemetry_record(t, TLM_EVENT_CRASH, payload, n);
  telemetry_close_batch(t);
  // The clock stands still, so both names carry the same time, tag and session and the sequence
  // number decides their order. Taking files[0] as the session relies on that and on a sorted
  // list.
  std::vector<std::string> files = root.list("telemetry/spool");
  ASSERT_EQ(files.size(), 2u);
  std::string session = python_read_tlm(root.sub("telemetry/spool/" + files[0]));
  EXPECT_NE(session.find("header 1 2 ab 1234"), std::string::npos) << session;
  EXPECT_NE(session.find("session 2 "), std::string::npos) << session;
  EXPECT_NE(session.find(" 1920 1080 150 0.7.1|"), std::string::npos) << session;
  EXPECT_NE(session.find("|Pellimore|"), std::string::npos) << session;
  std::string crash = python_read_tlm(root.sub("telemetry/spool/" + files[1]));
  // The reader prints the signal and uptime in decimal, the address and signature in hex: 0x10
  // shows as 10, and 1 << 40 ms is clamped to 4294967295, the largest u32.
  EXPECT_NE(crash.find("crash 2 11 10 feedbeef12345678 4294967295 "
                       "0123456789abcdef0123456789abcdef|pellimore+0x1010|0.7.1"),
            std::string::npos)
      << crash;
  telemetry_destroy(t);
}

}  // namespace

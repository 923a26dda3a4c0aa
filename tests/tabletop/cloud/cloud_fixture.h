// The fixture shared by the cloud client's test files.
#pragma once

#include "cloud_harness.h"

#include "lib/base/base_arena.h"
#include "os/http/os_http.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <set>

// Gives each test a zeroed client state tied to a fake game and aimed at the mock service's
// configuration address. A test sets the mock's mode first, then drives the client by start_client
// or sign_in, which call its update function until it settles. What the client sent is read back
// from the mock's request log. Tear-down lets requests finish, shuts the client down, and then
// searches the log and the working folder for secrets the mock recorded.
class CloudTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_NE(mock_start(), nullptr); }
  // Parked keep-alive connections are closed so that nothing outlives the suite.
  static void TearDownTestSuite() { http_pool_clear(); }

  void SetUp() override {
    captured_log_clear();
    mock_mode("{}");
    mock_clear_requests();
    mock_browser("follow");
    state = (TtCloudState*)calloc(1, sizeof(TtCloudState));
    fake_game_bind(&game, &state->game);
    config_url = mock_start()->base() + "/config.json";
    // The launch options hold a bare pointer into config_url, so the string is a member and must
    // not change while the state is in use.
    state->launch.config_url = config_url.c_str();
  }

  void TearDown() override {
    pump_idle(state);
    tt_cloud_shutdown(state);
    free(state);
    // Runs after the shutdown, so anything the shutdown logs or writes is searched too.
    expect_no_secret_leaked();
  }

  // Every token, code and verifier the mock saw: none may be in the log or the working folder.
  void expect_no_secret_leaked() {
    std::set<std::string> secrets;
    for (const std::string& line : mock_all_requests()) {
      for (const char* prefix : {"at-", "rt-", "code-", "code_verifier="}) {
        for (size_t at = line.find(prefix); at != std::string::npos; at = line.find(prefix, at + 1)) {
          // "code_verifier=" is a form key and is skipped; the other prefixes belong to the secret
          // itself.
          size_t start = strcmp(prefix, "code_verifier=") == 0 ? at + strlen(prefix) : at;
          size_t end = start;
          while (end < line.size() && (isalnum((unsigned char)line[end]) || line[end] == '-' || line[end] == '_'))
            end++;
          // Short runs are chance matches: "what-if" yields "at-if", 5 characters, and is dropped.
          if (end - start >= 20) secrets.insert(line.substr(start, end - start));
        }
      }
    }
    std::string log = captured_log();
    // The pattern file stays outside the searched folder, or grep would find the secrets in it.
    std::string patterns = mock_start()->folder + "/secrets.txt";
    FILE* f = fopen(patterns.c_str(), "w");
    for (const std::string& s : secrets) {
      EXPECT_EQ(log.find(s), std::string::npos) << "a secret reached the log";
      fprintf(f, "%s\n", s.c_str());
    }
    fclose(f);
    if (!secrets.empty()) {
      std::string hits = run_capture("grep -rlaF -f '" + patterns + "' '" + mock_start()->work + "' 2>/dev/null");
      EXPECT_EQ(hits, "") << "a secret reached a file of the working folder";
    }
  }

  void start_client() {
    tt_cloud_update(state);
    // A refused configuration also ends the wait, by going idle, so sign_in checks identity_ready
    // itself.
    ASSERT_TRUE(pump_until(state, [&] { return state->identity_ready || (state->idle && !state->pending); }));
  }

  void sign_in() {
    start_client();
    ASSERT_TRUE(state->identity_ready);
    pump_until(state, [&] { return !state->pending && !state->secret_request; });
    tt_signin_start(state);
    ASSERT_NE(state->listener, nullptr);
    // Also returns after a failed sign-in; callers check tt_cloud_signed_in.
    pump_until(state, [&] { return tt_cloud_signed_in(state) || (!state->listener && !state->pending); });
  }

  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const std::string& line : mock_requests()) {
      Arena* a = arena_create(1 << 20, 0);
      Allocator al;
      arena_allocator(&al, a);
      const TtCloudJson* r = tt_cloud_json_parse(line.c_str(), (u32)line.size(), &al);
      std::string p = std::string(tt_cloud_json_cstr(r, "method")) + " " + tt_cloud_json_cstr(r, "path");
      std::string q = tt_cloud_json_cstr(r, "query");
      if (!q.empty()) p += "?" + q;
      out.push_back(p);
      arena_destroy(a);
    }
    return out;
  }

  // The recorded request's member (path like "body" or "headers.authorization").
  std::string request_field(size_t index, const char* member, const char* sub = nullptr) {
    std::vector<std::string> lines = mock_requests();
    if (index >= lines.size()) return "";
    Arena* a = arena_create(1 << 20, 0);
    Allocator al;
    arena_allocator(&al, a);
    const TtCloudJson* r = tt_cloud_json_parse(lines[index].c_str(), (u32)lines[index].size(), &al);
    const TtCloudJson* m = tt_cloud_json_get(r, member);
    // The text is copied out before the arena that holds it is destroyed.
    std::string out = sub ? tt_cloud_json_cstr(m, sub) : (m && m->kind == TT_CLOUD_JSON_STRING ? m->text : "");
    arena_destroy(a);
    return out;
  }

  size_t count_path(const std::string& prefix) {
    size_t n = 0;
    for (const std::string& p : paths()) n += p.rfind(prefix, 0) == 0;
    return n;
  }

  TtCloudState* state = nullptr;
  FakeGame game;
  std::string config_url;
};

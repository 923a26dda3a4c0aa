// The cloud client's test bench: the HTTPS mock service (mock_service.py under Debian's python3)
// with its test CA trusted through SSL_CERT_FILE, a fake xdg-open first on PATH that plays the
// browser, a fake game behind TtCloudGame, and a log capture for the secret scan.
#pragma once

#include "tabletop/cloud/cloud.h"

#include <string>
#include <vector>

struct MockService {
  std::string folder;   // temporary folder of the mock (CA, request log, mode)
  std::string work;     // the tests' working folder
  int pid = 0;
  int port = 0;
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port); }
};

// Starts the mock once per test program; the working folder becomes a fresh temporary folder.
MockService* mock_start(void);
void mock_stop(void);
// Replaces mode.json; clears the request log when asked.
void mock_mode(const std::string& json);
void mock_clear_requests(void);
// The recorded requests, each as one JSON text.
std::vector<std::string> mock_requests(void);
// Every request since the mock started (never cleared).
std::vector<std::string> mock_all_requests(void);
// "follow": the fake browser follows the address and redirects with curl; "manual": it only
// writes the address to <folder>/browser.txt.
void mock_browser(const char* mode);
std::string mock_browser_url(void);
// Runs a shell command line and returns its stdout.
std::string run_capture(const std::string& command);

struct FakeAsset {
  std::string hash, name;
  u32 kind;
  std::string data;
};

struct FakeGame {
  std::vector<std::string> toasts;
  std::vector<FakeAsset> assets;
  std::vector<std::string> room_events;
  std::string table_loaded;
  std::string table_doc = "{\"schemaVersion\":2,\"pieces\":[]}";
  bool table_ok = true;
  u32 store_limit = 1000;
  std::string rooms_url;
  bool welcome_closed = false;
  // The cloud table save: captures asked for, frames a capture stays pending, and the thumbnail
  // written (empty: the thumbnail fails).
  std::vector<std::string> captures;
  bool capture_accepted = true;
  u32 capture_frames = 0;
  std::string thumbnail = "\x89PNG thumb";
  bool has(const std::string& toast) const;
};

void fake_game_bind(FakeGame* game, TtCloudGame* out);
std::string sha256_hex(const std::string& bytes);

// The log text captured since the program started or the last captured_log_clear (each test's
// set-up clears it, so that a test reads only its own lines when the program runs them all).
std::string captured_log(void);
void captured_log_clear(void);

// Calls tt_cloud_update until the predicate holds (false after 20 s, a safety net only).
template <typename F>
bool pump_until(TtCloudState* state, F done) {
  extern void pump_sleep(void);
  extern u64 pump_clock_ms(void);
  u64 start = pump_clock_ms();
  while (!done()) {
    if (pump_clock_ms() - start > 20000) return false;
    tt_cloud_update(state);
    pump_sleep();
  }
  return true;
}
// Pumps until no request is pending and the listener is closed (and a few more frames).
void pump_idle(TtCloudState* state);

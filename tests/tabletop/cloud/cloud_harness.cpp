/*
 * Runs the mock service as a child process and supplies the fake game and log capture the tests
 * inspect. mock_start makes two temporary folders, moves the process into one, installs the fake
 * browser, forks the service and learns its port through a pipe. After that, control and results
 * pass through files in the mock's folder: modes are written there and request logs read back. The
 * client's calls to its game land in the g_ callbacks, which record them in a FakeGame. The tests
 * advance the client themselves, frame by frame, through the pump functions.
 */
#include "cloud_harness.h"

#include "os/system/os_files.h"

#include "lib/crypto/crypto_sha256.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include "lib/base/base_arena.h"
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <mutex>
#include <fstream>
#include <sstream>

static MockService g_mock;
// Guards g_log; readers get a copy, so they hold no lock while searching it.
static std::mutex g_log_lock;
static std::string g_log;

static void log_sink(const LogSinkRecord* record, void*) {
  std::lock_guard<std::mutex> hold(g_log_lock);
  g_log.append(record->message, record->message_len);
  g_log.push_back('\n');
}

std::string captured_log(void) {
  std::lock_guard<std::mutex> hold(g_log_lock);
  return g_log;
}

void captured_log_clear(void) {
  std::lock_guard<std::mutex> hold(g_log_lock);
  g_log.clear();
}

void pump_sleep(void) { usleep(1000); }
// Takes no account of a state's clock_shift_ms, so a test that moves the client's clock does not
// use up pump_until's 20 seconds.
u64 pump_clock_ms(void) { return os_time_ns() / 1000000; }

// The exit status is dropped, and a pipe that cannot be opened gives an empty string.
std::string run_capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

static void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

MockService* mock_start(void) {
  // A nonzero pid marks the service as started, so later calls return the same one.
  if (g_mock.pid) return &g_mock;
  os_log_set_sink(log_sink, nullptr);
  char folder[] = "/tmp/qx-cloud-mock-XXXXXX";
  char work[] = "/tmp/qx-cloud-work-XXXXXX";
  // mkdtemp writes the final name over the X characters, so both templates are writable arrays.
  if (!mkdtemp(folder) || !mkdtemp(work)) return nullptr;
  g_mock.folder = folder;
  g_mock.work = work;
  // Files the client writes by relative path now land where the secret scan looks.
  if (chdir(work) != 0) return nullptr;
  std::string bin = g_mock.folder + "/bin";
  mkdir(bin.c_str(), 0700);
  // In follow mode curl runs in the background, so the script exits without waiting for a callback
  // that the client itself has to serve.
  write_file(bin + "/xdg-open",
             "#!/bin/sh\n"
             "D='" + g_mock.folder + "'\n"
             "printf '%s\\n' \"$1\" > \"$D/browser.txt\"\n"
             "if [ \"$(cat \"$D/browser_mode\" 2>/dev/null)\" = follow ]; then\n"
             "  (curl -s -L --max-time 20 --cacert \"$D/ca.pem\" \"$1\" > /dev/null 2>&1 &)\n"
             "fi\n"
             "exit 0\n");
  chmod((bin + "/xdg-open").c_str(), 0700);
  std::string path = bin + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  setenv("PATH", path.c_str(), 1);
  setenv("SSL_CERT_FILE", (g_mock.folder + "/ca.pem").c_str(), 1);
  // An address from the caller's environment must not stand in for one a test leaves out.
  unsetenv("PELLIMORE_CONFIG_URL");

  int out[2];
  if (pipe(out) != 0) return nullptr;
  std::string script = std::string(QX_SOURCE_DIR) + "/tests/tabletop/cloud/mock_service.py";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl("/usr/bin/python3", "python3", script.c_str(), g_mock.folder.c_str(), (char*)nullptr);
    // Reached only if execl fails; _exit skips the exit handlers and buffered output copied from
    // the parent.
    _exit(127);
  }
  // With the parent's write end left open, the read below would never see end of file if the
  // service died before printing.
  close(out[1]);
  g_mock.pid = pid;
  char line[32] = {};
  u32 n = 0;
  // Reads one line byte by byte; the zeroed buffer keeps its last byte as terminator. "43217\n"
  // gives port 43217, and no output gives 0.
  while (n < sizeof line - 1) {
    ssize_t r = read(out[0], line + n, 1);
    if (r <= 0 || line[n] == '\n') break;
    n++;
  }
  close(out[0]);
  g_mock.port = atoi(line);
  // Registered before the port check, so a service that reported no port is still stopped and its
  // folders removed.
  atexit(mock_stop);
  if (!g_mock.port) return nullptr;
  return &g_mock;
}

void mock_stop(void) {
  if (!g_mock.pid) return;
  kill(g_mock.pid, SIGTERM);
  // The service must be gone before its folder is deleted, or it could still be writing there.
  waitpid(g_mock.pid, nullptr, 0);
  g_mock.pid = 0;
  // The temporary folders go with the mock (their names come from mkdtemp above).
  if (chdir("/") == 0) {
    std::string command = "rm -rf '" + g_mock.folder + "' '" + g_mock.work + "'";
    if (system(command.c_str()) != 0) fprintf(stderr, "could not remove the mock's folders\n");
  }
}

// The whole file is replaced, so settings from an earlier mode do not carry over.
void mock_mode(const std::string& json) { write_file(g_mock.folder + "/mode.json", json); }
void mock_clear_requests(void) { write_file(g_mock.folder + "/requests.jsonl", ""); }
void mock_browser(const char* mode) { write_file(g_mock.folder + "/browser_mode", mode); }

std::string mock_browser_url(void) {
  std::ifstream f(g_mock.folder + "/browser.txt");
  std::string line;
  std::getline(f, line);
  return line;
}

// A missing or emptied file gives no lines, which is how a cleared request log counts as zero
// requests.
static std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::vector<std::string> mock_requests(void) { return read_lines(g_mock.folder + "/requests.jsonl"); }
std::vector<std::string> mock_all_requests(void) { return read_lines(g_mock.folder + "/all_requests.jsonl"); }

bool FakeGame::has(const std::string& toast) const {
  for (const std::string& t : toasts)
    if (t == toast) return true;
  return false;
}

std::string sha256_hex(const std::string& bytes) {
  u8 digest[32];
  sha256(bytes.data(), bytes.size(), digest);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (u8 b : digest) {
    // High half first: byte 0xaf gives index 10, 'a', then 15, 'f'.
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

static void g_toast(void* user, const char* text) { ((FakeGame*)user)->toasts.push_back(text); }
static bool g_read(void* user, const char* text, u32 len) {
  FakeGame* g = (FakeGame*)user;
  // A refused table leaves table_loaded as it was.
  if (!g->table_ok) return false;
  g->table_loaded.assign(text, len);
  return true;
}
static char* g_write(void* user, Allocator* a, u32* len) {
  FakeGame* g = (FakeGame*)user;
  // The copy comes from the caller's allocator and carries a terminating zero that the reported
  // length leaves out.
  char* out = (char*)a->alloc(a->ctx, g->table_doc.size() + 1, 1, 0);
  memcpy(out, g->table_doc.c_str(), g->table_doc.size() + 1);
  *len = (u32)g->table_doc.size();
  return out;
}
static bool g_add(void* user, u32 kind, const char* name, const u8* bytes, u32 size) {
  FakeGame* g = (FakeGame*)user;
  // A store_limit of 0 refuses the first asset; with 2, the third is refused.
  if (g->assets.size() >= g->store_limit) return false;
  std::string data((const char*)bytes, size);
  g->assets.push_back(FakeAsset{sha256_hex(data), name, kind, data});
  return true;
}
static u32 g_count(void* user) { return (u32)((FakeGame*)user)->assets.size(); }
static bool g_get(void* user, u32 index, TtCloudAsset* out) {
  FakeGame* g = (FakeGame*)user;
  if (index >= g->assets.size()) return false;
  // The pointers handed out lead into the stored asset, so adding another asset may invalidate
  // them.
  const FakeAsset& a = g->assets[index];
  *out = TtCloudAsset{a.hash.c_str(), a.name.c_str(), a.kind, (const u8*)a.data.data(), (u32)a.data.size()};
  return true;
}
static void g_rooms(void* user, const char* url) { ((FakeGame*)user)->rooms_url = url; }
static void g_room(void* user, u32 event, const char* text) {
  ((FakeGame*)user)->room_events.push_back(std::to_string(event) + ":" + text);
}
static void g_welcome(void* user) { ((FakeGame*)user)->welcome_closed = true; }

static bool g_capture(void* user, const char* path) {
  FakeGame* g = (FakeGame*)user;
  g->captures.push_back(path);
  return g->capture_accepted;
}
static bool g_capture_pending(void* user) {
  FakeGame* g = (FakeGame*)user;
  // Each call uses up one frame: capture_frames of 2 answers true, true, then false.
  if (!g->capture_frames) return false;
  g->capture_frames--;
  return true;
}
static bool g_thumbnail(void* user, const char*, const char* output) {
  FakeGame* g = (FakeGame*)user;
  // An empty thumbnail fails before any file is written.
  return !g->thumbnail.empty() && os_write_file(output, g->thumbnail.data(), g->thumbnail.size());
}

// Entries are matched by position, and out keeps the game's address, so the game must outlive it.
void fake_game_bind(FakeGame* game, TtCloudGame* out) {
  *out = TtCloudGame{game,    g_toast,   g_read,    g_write,    g_add,          g_count,         g_get,
                     g_rooms, nullptr,   g_room,    g_welcome,  g_capture,      g_capture_pending, g_thumbnail};
}

void pump_idle(TtCloudState* state) {
  // A few frames first: a frame may start the next request of a chain.
  for (u32 round = 0; round < 3; round++) {
    for (u32 i = 0; i < 3; i++) {
      tt_cloud_update(state);
      pump_sleep();
    }
    // Between two requests of a chain nothing is pending, so this can hold too early; the outer
    // loop therefore repeats the frames and the wait three times.
    pump_until(state, [&] { return !state->pending && !state->listener; });
  }
}

/*
 * Starts one Python upload server per test process and talks to it through files in its folder:
 * script.json carries the answers to give, and requests.log brings back what arrived. Most server
 * helpers go through upload_server(), so the first one used launches it. The remaining helpers
 * give tests a hand-moved clock, throwaway folders and a bounded step loop, with destructors
 * undoing the global or on-disk state.
 */
#include "upload_test_util.h"

#include "os/http/os_http.h"

#include <dirent.h>
#include <ftw.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

const char* const kTestKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

static UploadServer g_server;
static bool g_started;

UploadServer& upload_server() {
  // The flag is set before the launch, so a failed start is not tried again; good stays 0 and each
  // later call fails the expectation below. fgets waits for the PORTS line, so the ports are known
  // before anyone uses them.
  if (!g_started) {
    g_started = true;
    const char* src = getenv("QX_SOURCE_DIR");
    std::string cmd = std::string("exec /usr/bin/python3 '") + (src ? src : QX_SOURCE_DIR) +
                      "/tests/lib/upload/upload_server.py'";
    // exec lets Python replace the shell that popen starts. The pipe is left open for the life of
    // the process.
    g_server.pipe = popen(cmd.c_str(), "r");
    char line[1024] = {0};
    char folder[512] = {0};
    if (g_server.pipe && fgets(line, sizeof line, g_server.pipe) &&
        sscanf(line, "PORTS %d %d %d %d %d %511s", &g_server.good, &g_server.otherca, &g_server.expired,
               &g_server.wrongname, &g_server.plain, folder) == 6) {
      g_server.folder = folder;
      // The client trusts the test CA the way a user's machine trusts its roots.
      setenv("SSL_CERT_FILE", (g_server.folder + "/ca.pem").c_str(), 1);
    }
  }
  EXPECT_NE(g_server.good, 0) << "the upload server did not start";
  return g_server;
}

void upload_script(const std::vector<std::pair<std::string, std::string>>& paths) {
  UploadServer& s = upload_server();
  // The generation rises with each script, so two scripts with equal paths still differ. A pair
  // {"/v1/", "503, 200"} becomes "/v1/": [503, 200].
  std::string json = "{\"generation\": " + std::to_string(++s.generation) + ", \"paths\": {";
  for (size_t i = 0; i < paths.size(); i++)
    json += (i ? ", " : "") + std::string("\"") + paths[i].first + "\": [" + paths[i].second + "]";
  json += "}}";
  std::string tmp = s.folder + "/script.json.tmp";
  FILE* f = fopen(tmp.c_str(), "w");
  fputs(json.c_str(), f);
  fclose(f);
  // The rename swaps in the finished file at once, so a reader never finds half-written JSON.
  rename(tmp.c_str(), (s.folder + "/script.json").c_str());
}

static std::string from_hex(const std::string& hex) {
  std::string out(hex.size() / 2, 0);
  for (size_t i = 0; i < out.size(); i++) out[i] = (char)strtol(hex.substr(2 * i, 2).c_str(), nullptr, 16);
  return out;
}

std::vector<UploadRequest> upload_requests() {
  std::vector<UploadRequest> out;
  std::string log = read_all(upload_server().folder + "/requests.log");
  size_t at = 0;
  while (at < log.size()) {
    size_t nl = log.find('\n', at);
    // A last line without its newline may still be in the middle of being written, so it is left
    // out.
    if (nl == std::string::npos) break;
    std::string line = log.substr(at, nl - at);
    at = nl + 1;
    std::vector<std::string> f;
    size_t p = 0;
    // Splitting by hand keeps empty fields, so an absent header does not shift the columns after
    // it.
    for (;;) {
      size_t t = line.find('\t', p);
      f.push_back(line.substr(p, t == std::string::npos ? std::string::npos : t - p));
      if (t == std::string::npos) break;
      p = t + 1;
    }
    // Ten columns are needed because the body is read from f[9]; f[8] is not used.
    if (f.size() < 10) continue;
    UploadRequest r;
    r.method = f[0];
    r.path = f[1];
    r.port = atoi(f[2].c_str());
    r.authorization = f[3];
    r.digest = f[4];
    r.content_type = f[5];
    r.symbol_kind = f[6];
    r.body_sha512 = f[7];
    r.body = from_hex(f[9]);
    out.push_back(r);
  }
  return out;
}

void upload_requests_clear() { unlink((upload_server().folder + "/requests.log").c_str()); }

std::string upload_base(int port) {
  return "https://127.0.0.1:" + std::to_string(port ? port : upload_server().good);
}

static u64 fake_wall(void* user) { return ((FakeClock*)user)->wall_ms; }
static u64 fake_mono(void* user) { return ((FakeClock*)user)->mono_ns; }

FakeClock::FakeClock() {
  // The registered clock points back into this object, so it must stay in place while in use, and
  // only one should live at a time: either destructor resets the clock for both.
  clock = UploadClock{fake_wall, fake_mono, this};
  upload_set_clock(&clock);
}
FakeClock::~FakeClock() { upload_set_clock(nullptr); }

TempRoot::TempRoot() {
  char tmpl[] = "/tmp/qx_upload_XXXXXX";
  path = mkdtemp(tmpl);
}
// Removed in this process (the opt-out matrix makes ninety roots; a shell and rm for each cost
// more than the rest of a case).
static int remove_entry(const char* entry, const struct stat*, int, struct FTW*) { return remove(entry); }

// FTW_DEPTH visits contents before their folder, since remove() fails on a folder that is not
// empty. FTW_PHYS keeps the walk from following symbolic links out of the root.
TempRoot::~TempRoot() { nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

void TempRoot::write(const std::string& rel, const std::string& bytes, u64 mtime_ms) const {
  std::string full = sub(rel);
  std::string dir = full.substr(0, full.rfind('/'));
  os_make_dir_all(dir.c_str());
  FILE* f = fopen(full.c_str(), "wb");
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  // A time of 0 leaves the file's real time alone; otherwise milliseconds are turned into
  // microseconds.
  if (mtime_ms) os_set_file_time(full.c_str(), mtime_ms * 1000);
}

std::vector<std::string> TempRoot::list(const std::string& rel) const {
  std::vector<std::string> out;
  DIR* d = opendir(sub(rel).c_str());
  // A missing folder gives the same empty list as an empty one.
  if (!d) return out;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') out.push_back(e->d_name);
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string read_all(const std::string& path, bool* exists) {
  FILE* f = fopen(path.c_str(), "rb");
  if (exists) *exists = f != nullptr;
  if (!f) return "";
  std::string s;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

// True means that step finished, false that the bound was reached. The default 20000 steps sleep
// for at least 4 seconds in total.
bool run_frames(const std::function<bool()>& step, u32 max_steps) {
  for (u32 i = 0; i < max_steps; i++) {
    if (!step()) return true;
    usleep(200);
  }
  return false;
}

PoolGuard::~PoolGuard() { http_pool_clear(); }

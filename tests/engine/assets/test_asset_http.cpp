// Remote assets: a loopback HTTP server (Python's http.server) serves cooked files; 200 loads and
// writes the local copy, 404 fails, compressed frames arrive and are decoded, a name that would
// leave the cooked folder is never written, remote_only never touches the disk, a base URL is
// joined as it stands, and an unload while the request runs drops it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "asset_test_util.h"

namespace {

const char* k_server = R"PY(
import http.server, sys, time, functools
class H(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        if 'slow' in self.path: time.sleep(0.4)
        return super().do_GET()
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(H, directory=sys.argv[1]))
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

// Starts the server on a folder; stops it when destroyed.
struct Server {
  explicit Server(const std::string& root) {
    int out[2];
    if (pipe(out) != 0) abort();
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execl("/usr/bin/python3", "python3", "-c", k_server, root.c_str(), (char*)nullptr);
      _exit(127);
    }
    close(out[1]);
    char buf[32] = {};
    ssize_t n = 0, got = 0;
    while (got < (ssize_t)sizeof(buf) - 1 && (n = read(out[0], buf + got, 1)) == 1 && buf[got] != '\n') ++got;
    close(out[0]);
    port = atoi(buf);
  }
  ~Server() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  std::string url(const char* suffix = "/") const { return "http://127.0.0.1:" + std::to_string(port) + suffix; }
  pid_t pid;
  int port = 0;
};

u64 load(AssetSystem* s, const char* path, const char* type = nullptr, u32 raw = 0) {
  AssetLoadDesc d{};
  d.path = path;
  d.type_name = type;
  return asset_load_ex(s, &d, raw);
}

}  // namespace

TEST(AssetHttp, LoopbackServerServesLoadsAndWriteBack) {
  TempCwd cwd;
  LaneRig rig(2);
  std::string root = cwd.dir + "/srv";
  std::string r = make_node(1, {"cooked/dep.qxa"});
  std::string dep = make_node(2);
  write_file(root + "/cooked/r.qxa", r);
  write_file(root + "/cooked/dep.qxa", dep);
  // Wherever the client or server folds the "..", there is a file to serve.
  write_file(root + "/cooked/escape.qxa", make_node(3));
  write_file(root + "/escape.qxa", make_node(3));
  write_file(root + "/precooked/p.qxa", make_node(4));
  std::string packed = make_plain("TestPackedBlob", 3000, 0x11);
  write_file("packed.bin", packed);
  ASSERT_EQ(system(("zstd -q -f packed.bin -o " + root + "/cooked/packed.zst").c_str()), 0);
  Server server(root);
  ASSERT_GT(server.port, 0);

  std::string base = server.url();
  AssetSystemCreateDesc d{};
  d.skip_builtin_types = 1;
  d.remote_url = base.c_str();
  AssetSystem* s = make_test_system(&d);
  asset_type_add(s, asset_type_hash("TestPackedBlob"), nullptr, nullptr, 1);
  LogCapture log;
  u64 rh = load(s, "assets/r.qxa");  // remote systems read assets/ from cooked/
  u64 missing = load(s, "cooked/missing.qxa");
  u64 escape = load(s, "cooked/../escape.qxa");
  u64 pk = load(s, "assets/packed", "TestPackedBlob");
  rig.settle(s);
  ASSERT_TRUE(asset_is_ready(s, rh));
  EXPECT_STREQ(asset_get_path(s, rh), "cooked/r.qxa");
  const TestNodeBlob* node = (const TestNodeBlob*)asset_get_data(s, rh);
  EXPECT_TRUE(asset_is_ready(s, node->ref.handle));
  // 200: the local copy is written beside the cooked name, byte for byte.
  EXPECT_EQ(read_file("cooked/r.qxa"), r);
  EXPECT_EQ(read_file("cooked/dep.qxa"), dep);
  // 404.
  EXPECT_EQ(asset_get_state(s, missing), (u32)ASSET_FAILED);
  EXPECT_TRUE(log.contains("http load failed for asset: cooked/missing.qxa"));
  EXPECT_FALSE(file_exists("cooked/missing.qxa"));
  // Served, but its name leaves the cooked folder: used, never written.
  EXPECT_TRUE(asset_is_ready(s, escape));
  EXPECT_TRUE(log.contains("asset cooked/../escape.qxa: not written to disk"));
  EXPECT_FALSE(file_exists("escape.qxa"));
  // A compressed frame over HTTP: decoded, and its frame written as it came.
  ASSERT_TRUE(asset_is_ready(s, pk));
  EXPECT_EQ(memcmp(asset_get_data(s, pk), packed.data(), packed.size()), 0);
  EXPECT_EQ(read_file("cooked/packed.zst"), read_file(root + "/cooked/packed.zst"));
  EXPECT_FALSE(asset_loads_in_flight(s));

  // A base URL without a trailing slash is joined as it stands.
  std::string pre = server.url("/pre");
  AssetSystemCreateDesc d2{};
  d2.skip_builtin_types = 1;
  d2.remote_url = pre.c_str();
  d2.remote_only = 1;
  AssetSystem* s2 = make_test_system(&d2);
  write_file("cooked/p.qxa", make_node(99));  // a local copy that remote_only ignores
  u64 p = load(s2, "cooked/p.qxa");
  u64 slow = load(s2, "cooked/slow.qxa");  // answered after 0.4 s (404)
  rig.settle(s2, 1);
  rig.settle(s2);
  ASSERT_TRUE(asset_is_ready(s2, p));
  EXPECT_EQ(((const TestNodeBlob*)asset_get_data(s2, p))->value, 4u);
  EXPECT_EQ(read_file("cooked/p.qxa"), make_node(99));  // not overwritten
  EXPECT_EQ(asset_get_state(s2, slow), (u32)ASSET_FAILED);

  // Unloading while the request runs: released at the next step, nothing is published.
  u64 slow2 = load(s2, "cooked/slow2.qxa");
  rig.frame(s2);
  EXPECT_EQ(asset_pending_counts(s2).reads_outstanding, 1u);
  asset_unload(s2, slow2);
  rig.frame(s2);
  EXPECT_FALSE(asset_loads_in_flight(s2));
  EXPECT_EQ(s2->lanes[0].count + s2->lanes[1].count, 0u);
  EXPECT_EQ(asset_get_state(s2, slow2), 0u);
}

TEST(AssetHttp, WriteBackNamesStayInsideTheCookedFolder) {
  struct Row {
    std::string name;
    bool ok;
  } rows[] = {
      {"cooked/a/b.qxa", true},
      {"cooked/a..b/c.qxa", true},
      {"cooked/../x.qxa", false},
      {"cooked/a/../../x.qxa", false},
      {"cooked\\..\\x.qxa", false},
      {"cooked/a\\..\\..\\x", false},
      {"/etc/passwd", false},
      {"assets/x.qxa", false},
      {"c:/cooked/x", false},
      {"cooked/C:x", false},
      {"cooked/..", false},
      {"cooked/", false},
      {std::string("cooked/a\0b", 10), false},
  };
  for (const Row& r : rows) EXPECT_EQ(asset_write_back_path_ok(r.name.data(), (u32)r.name.size()), r.ok) << r.name;
}

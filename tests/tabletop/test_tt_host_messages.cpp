// The embedding host's table exchange and storage results: every table operation answered (the
// document written and loaded, assets listed, read and added, the room's bundle result, refusals as
// {id, 0}), storage results and their toasts, the host's name for the player, chunked files in and
// out of order with the 128 MiB bound, blob and saved-object names checked, the saved-object list
// and the recent copy's result; the fetch against a python3 http.server; and the same messages
// through the program's host channel from a fake host.
#include "tabletop/tabletop.h"
#include "tabletop/app/tt_app.h"

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "engine/ecs/transform/ecs_transform.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>
#include <string.h>

#include <string>
#include <vector>

using namespace erb_test;

namespace {

struct Reply {
  u32 kind, id, success;
  std::string data;
};

struct HostWorld {
  LaneGroup group{};
  ThreadContext ctx;
  EcsWorld* w;
  TtMeshes meshes;
  EcsQuery pieces;
  TtAssetStore* store;
  TtAccess* access;
  TtHostStorageRead read = {};
  TtNet net = {};
  TtPlayerNames names = {};
  struct : TtHostTable {
    TtHostFetch fetch_storage = {};
  } host;
  std::vector<Reply> replies;
  HostWorld() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(256), KB(64));
    tctx_set_current(&ctx);
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = world_desc();
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    tt_meshes_init(&meshes, w);
    const EcsTerm terms[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
    memset(&pieces, 0, sizeof(pieces));
    ecs_query_init(&pieces, w, terms, 2);
    store = (TtAssetStore*)calloc(1, sizeof(TtAssetStore));
    store->arena = ARENA_CREATE(MB(64), MB(2));
    arena_allocator(&store->allocator, store->arena);
    access = (TtAccess*)calloc(1, sizeof(TtAccess));
    host.services = TtTableServices{w, &meshes, store, &pieces, nullptr};
    host.net = &net;
    host.names = &names;
    host.access = access;
    host.import = &access->import;
    host.read = &read;
    host.send = TtHostSend{this, [](void* user, u32 kind, const void* payload, u32 size, const void* data, u32 n) {
                             Reply r = {kind, 0, 0, std::string((const char*)data, data ? n : 0)};
                             EXPECT_EQ(size, 8u);
                             memcpy(&r.id, payload, 4);
                             memcpy(&r.success, (const u8*)payload + 4, 4);
                             ((HostWorld*)user)->replies.push_back(r);
                           }};
  }
  ~HostWorld() {
    tt_host_storage_close(&read);
    free(access);
    tt_history_release(tt_table_history(w));
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(meshes.arena);
    arena_destroy(store->arena);
    free(store);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  Reply table(u32 id, u32 op, const std::string& data, u32 index = 0, u32 name_length = 0, u32 kind = 0) {
    u32 p[5] = {id, op, index, name_length, kind};
    tt_host_on_game_bundle(&host, p, data.data(), (u32)data.size());
    EXPECT_FALSE(replies.empty());
    Reply r = replies.back();
    EXPECT_EQ(r.kind, 19u);
    return r;
  }
  void storage(const std::string& name, u32 listing, const std::string& content = "", u32 offset = 0, u32 total = 0) {
    u32 p[4] = {offset, total, (u32)name.size(), listing};
    std::string data = name + content;
    tt_host_on_storage(&host, p, data.data(), (u32)data.size());
  }
  u32 count() {
    u32 n = 0;
    EcsIter it;
    ecs_query_iter(&it, &pieces);
    while (ecs_iter_next(&it)) n += (u32)it.count;
    return n;
  }
  std::string toast() { return tt_table_hud(w)->toast.value; }
};

const std::string kDoc = "{\"schemaVersion\":2,\"pieces\":[{\"kind\":\"die\"},{\"kind\":\"die\"}]}";

}  // namespace

TEST(TtHostMessages, TableOperationsAreAlwaysAnswered) {
  HostWorld t;
  // 1: load a document; one holding a NUL, or on a net client, is refused.
  Reply r = t.table(7, 1, kDoc);
  EXPECT_EQ(r.id, 7u);
  EXPECT_EQ(r.success, 1u);
  EXPECT_EQ(t.count(), 2u);
  EXPECT_EQ(t.table(8, 1, std::string("{\"schemaVersion\":2,\0\"pieces\":[]}", 33)).success, 0u);
  EXPECT_EQ(t.table(9, 1, "").success, 0u);
  EXPECT_EQ(t.count(), 2u);
  t.net.is_client = 1;
  EXPECT_EQ(t.table(10, 1, "{\"schemaVersion\":2,\"pieces\":[]}").success, 0u);
  EXPECT_EQ(t.count(), 2u);
  t.net.is_client = 0;
  // 0: the document as the table writes it; data makes it a refusal.
  r = t.table(11, 0, "");
  EXPECT_EQ(r.success, 1u);
  EXPECT_EQ(r.data.rfind("{\"schemaVersion\":2", 0), 0u);
  EXPECT_NE(r.data.find("\"die\""), std::string::npos);
  EXPECT_EQ(t.table(12, 0, "x").success, 0u);
  // 4: add assets (name then content); kinds above 2, empty content and names out of range refused.
  EXPECT_EQ(t.table(13, 4, "pic\"1.pngPIXELS", 0, 9, 0).success, 1u);
  EXPECT_EQ(t.table(14, 4, "rules.luareturn 1", 0, 9, 2).success, 1u);
  EXPECT_EQ(t.table(15, 4, "x.binDATA", 0, 5, 3).success, 0u);
  EXPECT_EQ(t.table(16, 4, "only", 0, 4, 0).success, 0u);
  EXPECT_EQ(t.table(17, 4, "x.binDATA", 0, 0, 0).success, 0u);
  EXPECT_EQ(t.table(18, 4, std::string(300, 'n') + "DATA", 0, 256, 0).success, 0u);
  t.net.is_client = 1;
  EXPECT_EQ(t.table(19, 4, "y.binMORE", 0, 5, 1).success, 0u);
  t.net.is_client = 0;
  EXPECT_EQ(t.store->count, 2u);
  EXPECT_EQ(t.store->entries[1].kind, 2u);
  // 2: the list in store order; 3: one asset's bytes.
  r = t.table(20, 2, "");
  EXPECT_EQ(r.success, 1u);
  EXPECT_EQ(r.data, "[{\"kind\":0,\"index\":0,\"name\":\"pic\\\"1.png\"},{\"kind\":2,\"index\":1,\"name\":\"rules.lua\"}]");
  r = t.table(21, 3, "", 1);
  EXPECT_EQ(r.success, 1u);
  EXPECT_EQ(r.data, "return 1");
  EXPECT_EQ(t.table(22, 3, "", 2).success, 0u);
  // Unknown operations: {id, 0}.
  r = t.table(24, 99, "");
  EXPECT_EQ(r.success, 0u);
  EXPECT_EQ(r.data, "");
  EXPECT_EQ(t.replies.size(), 17u);  // one answer per request
}

// Operation 5, the room's game bundle: the id the local table matches, the room's own id while
// this program hosts (or has no room, or takes its room back), a waiting guest made ready or failed.
TEST(TtHostMessages, GameBundleResults) {
  HostWorld t;
  auto text = [](const String128Bytes& s) { return std::string(s.value, s.len); };
  auto set = [](String128Bytes* s, const char* v) {
    *s = String128Bytes{};
    s->len = (u32)strlen(v);
    memcpy(s->value, v, s->len);
  };
  struct Case {
    const char* what;
    u32 is_client, room, reclaiming, state;
    const char* required;
    u32 success;
    std::string id;
    u32 result;
    const char* local;    // local_bundle after
    const char* room_id;  // bundle_id after
    u32 state_after;
  } cases[] = {
      {"offline", 0, 0, 0, 0, "", 1, "cloud:abc", 1, "cloud:abc", "cloud:abc", 0},
      {"hosting a room", 0, 1, 0, 0, "", 1, "cloud:abc", 1, "cloud:abc", "old", 0},
      {"taking a hosted room back", 0, 1, 1, 0, "", 1, "cloud:abc", 1, "cloud:abc", "cloud:abc", 0},
      {"guest waiting for it", 1, 1, 0, 1, "cloud:abc", 1, "cloud:abc", 1, "cloud:abc", "old", 3},
      {"guest waiting for another", 1, 1, 0, 1, "cloud:xyz", 1, "cloud:abc", 1, "cloud:abc", "old", 1},
      {"guest not waiting", 1, 1, 0, 2, "cloud:abc", 1, "cloud:abc", 1, "cloud:abc", "old", 2},
      {"load failed while waiting", 1, 1, 0, 1, "cloud:abc", 0, "cloud:abc", 1, "old", "old", 4},
      {"load failed, nothing waits", 1, 1, 0, 3, "cloud:abc", 0, "cloud:abc", 0, "old", "old", 3},
      {"empty id", 0, 0, 0, 0, "", 1, "", 0, "old", "old", 0},
      {"127 bytes", 0, 0, 0, 0, "", 1, std::string(127, 'i'), 1, nullptr, nullptr, 0},
      {"128 bytes", 0, 0, 0, 0, "", 1, std::string(128, 'i'), 0, "old", "old", 0},
  };
  u32 id = 100;
  for (const Case& c : cases) {
    t.net = TtNet{};
    t.net.is_client = c.is_client;
    t.net.room_connected = c.room;
    t.net.reclaiming = c.reclaiming;
    t.net.bundle_state = c.state;
    set(&t.net.required_bundle, c.required);
    set(&t.net.local_bundle, "old");
    set(&t.net.bundle_id, "old");
    Reply r = t.table(id, 5, c.id, 0, 0, c.success);
    EXPECT_EQ(r.id, id++) << c.what;
    EXPECT_EQ(r.success, c.result) << c.what;
    EXPECT_EQ(text(t.net.local_bundle), c.local ? c.local : c.id) << c.what;
    EXPECT_EQ(text(t.net.bundle_id), c.room_id ? c.room_id : c.id) << c.what;
    EXPECT_EQ(t.net.bundle_state, c.state_after) << c.what;
    EXPECT_STREQ(t.net.status_text, c.state_after == 4 ? "Failed to load game bundle" : nullptr) << c.what;
  }
  // A guest adds the host's assets only while it waits for the bundle.
  t.net = TtNet{};
  t.net.is_client = 1;
  EXPECT_EQ(t.table(200, 4, "a.binDATA", 0, 5, 0).success, 0u);
  t.net.bundle_state = 1;
  EXPECT_EQ(t.table(201, 4, "a.binDATA", 0, 5, 0).success, 1u);
  EXPECT_EQ(t.store->count, 1u);
  // Without a net state: no bundle is recorded, the request is still answered.
  t.host.net = nullptr;
  EXPECT_EQ(t.table(202, 5, "cloud:abc", 0, 0, 1).success, 0u);
}

TEST(TtHostMessages, StorageResultsAndChunkedFiles) {
  HostWorld t;
  // Results with toasts and flags.
  t.storage("saves/table_v2.json", 1);
  EXPECT_EQ(t.access->saved_table_exists, 1u);
  t.access->saved_table_exists = 0;
  t.store->table_save_busy = 1;
  t.storage("anything", 2);
  EXPECT_EQ(t.toast(), "Saved");
  EXPECT_EQ(t.access->saved_table_exists, 1u);
  EXPECT_EQ(t.store->table_save_busy, 0u);
  t.store->table_save_busy = 1;
  t.storage("anything", 3);
  EXPECT_EQ(t.toast(), "Save failed");
  EXPECT_EQ(t.store->table_save_busy, 0u);
  t.storage("saves/settings.json", 8);
  EXPECT_EQ(t.toast(), "Could not save settings in this browser");
  t.storage("saves/other.json", 5);
  EXPECT_EQ(t.toast(), "Could not read the requested local file");
  t.storage("saves/settings.json", 4, "");
  EXPECT_EQ(t.names.settings_ready, 1);  // an empty document still counts as read
  t.storage("saves/settings.json", 4, "{\"masterVol\":0.25}");
  EXPECT_NEAR(tt_settings(t.w)->master_vol, 0.25f, 1e-6f);
  // The host's name for the player, cleaned, whatever the file's name.
  t.storage("anything", 9,
            "  Ann\x01"
            "e  ");
  EXPECT_STREQ(t.names.host_name.text, "Anne");
  t.storage("saves/name.txt", 9, "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(t.names.host_name.length, 0u);
  // A bad name size is dropped.
  u32 p[4] = {0, 0, 200, 2};
  tt_hud_toast(t.w, "");
  tt_host_on_storage(&t.host, p, "x", 1);
  EXPECT_EQ(t.toast(), "");

  // The saved table in three chunks, the second first (ignored), then in order.
  std::string a = kDoc.substr(0, 10), b = kDoc.substr(10, 20), c = kDoc.substr(30);
  u32 total = (u32)kDoc.size();
  t.storage("saves/table_v2.json", 0, a, 0, total);
  t.storage("saves/table_v2.json", 0, c, 30, total);
  EXPECT_EQ(t.count(), 0u);
  t.storage("saves/table_v2.json", 0, b, 10, total);
  EXPECT_EQ(t.count(), 0u);
  t.storage("saves/table_v2.json", 0, c, 30, total + 1);  // another total: ignored
  t.storage("saves/table_v2.json", 0, c, 30, total);
  EXPECT_EQ(t.count(), 2u);
  EXPECT_EQ(t.toast(), "Loaded saved table");
  EXPECT_EQ(t.read.arena, nullptr);
  t.storage("saves/table_v2.json", 0, "not json", 0, 8);
  EXPECT_EQ(t.toast(), "Load failed");
  EXPECT_EQ(t.count(), 2u);
  // Out of bounds: a chunk past the total, a total above 128 MiB.
  t.storage("x", 0, "abcd", 0, 3);
  EXPECT_EQ(t.read.arena, nullptr);
  t.storage("x", 0, "abcd", 0, TT_ARCHIVE_MAX_BYTES + 1);
  EXPECT_EQ(t.read.arena, nullptr);
  t.storage("x", 0, "abcd", 0, TT_ARCHIVE_MAX_BYTES);
  EXPECT_NE(t.read.arena, nullptr);  // the largest file starts a read
  tt_host_storage_close(&t.read);

  // Blobs: kind digit 0..2 and 64 hexadecimal digits; other names are refused.
  std::string hex(64, 'a');
  t.storage("blob/1/" + hex, 0, "BLOB", 0, 4);
  ASSERT_EQ(t.store->count, 1u);
  EXPECT_EQ(t.store->entries[0].kind, 1u);
  EXPECT_STREQ(t.store->entries[0].label.value, hex.substr(0, 63).c_str());
  t.storage("blob/3/" + hex, 0, "BLOB2", 0, 5);
  t.storage("blob/1/" + std::string(63, 'a') + "g", 0, "BLOB3", 0, 5);
  EXPECT_EQ(t.store->count, 1u);
  // Saved objects: a name climbing out of its folder is refused, listed entries appended once.
  t.storage("saved_objects/../x.ttobj", 0, std::string(40, 'z'), 0, 40);
  t.storage("saved_objects/Tower.ttobj", 6);
  t.storage("saved_objects/Tower.ttobj", 6);
  t.storage("saved_objects/..\\x.ttobj", 6);
  t.storage("saved_object", 6);
  ASSERT_EQ(t.store->saved_object_count, 1u);
  EXPECT_STREQ(t.store->saved_object_names[0].value, "Tower.ttobj");
  EXPECT_STREQ(t.store->saved_object_paths[0].value, "saved_objects/Tower.ttobj");

  // The recent copy's result for the slot being stored.
  TtSettings* s = tt_settings(t.w);
  s->recent[0] = 1;
  t.access->import.recent_pending = 9;
  string64_set(&t.access->import.archive_name, "Heist.ttgame");
  t.storage("saves/recent-1.ttgame", 6);  // another slot's name
  EXPECT_EQ(t.access->import.recent_pending, 9u);
  t.storage("saves/recent-2.ttgame", 6);
  EXPECT_EQ(t.access->import.recent_pending, 0u);
  EXPECT_EQ(s->recent[0], 9u);
  EXPECT_STREQ(s->archive_names[1].value, "Heist.ttgame");
  t.access->import.recent_pending = 10;
  t.storage("saves/recent-3.ttgame", 7);
  EXPECT_EQ(t.toast(), "Table imported. Could not store a recent copy.");
  EXPECT_EQ(t.access->import.recent_pending, 0u);
}

// ---- the fetch made for the host, against a python3 http.server ----

namespace {

const char* kFetchServer = R"PY(
import http.server, sys, time
log = open(sys.argv[1], "a")
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def handle_any(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n).decode()
        if self.path == "/slow": time.sleep(0.4)
        log.write("%s %s|%s|%s|%s|%s\n" % (self.command, self.path, self.headers.get("Accept"),
                  self.headers.get("Authorization"), self.headers.get("Content-Type"), body))
        log.flush()
        out = ("pong:" + body).encode()
        self.send_response(201)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    do_GET = do_POST = do_PUT = handle_any
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
open(sys.argv[2] + ".tmp", "w").write(str(s.server_address[1]))
import os; os.rename(sys.argv[2] + ".tmp", sys.argv[2])
s.serve_forever()
)PY";

}  // namespace

TEST(TtHostMessages, FetchForTheHost) {
  HostWorld t;
  char dir[] = "/tmp/tt_fetchXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string script = std::string(dir) + "/server.py", log = std::string(dir) + "/requests.txt";
  FILE* f = fopen(script.c_str(), "w");
  fputs(kFetchServer, f);
  fclose(f);
  std::string port_file = std::string(dir) + "/port";
  std::string cmd = "/usr/bin/python3 " + script + " " + log + " " + port_file + " >/dev/null 2>&1 & echo $!";
  FILE* p = popen(cmd.c_str(), "r");
  int pid = 0;
  ASSERT_EQ(fscanf(p, "%d", &pid), 1);
  pclose(p);
  // The server writes its port once it listens.
  std::string port;
  for (int i = 0; i < 500 && port.empty(); ++i) {
    usleep(10000);
    FILE* pf = fopen(port_file.c_str(), "r");
    char buf[32] = {};
    if (pf && fgets(buf, sizeof buf, pf)) port = buf;
    if (pf) fclose(pf);
  }
  ASSERT_FALSE(port.empty());
  std::string base = "http://127.0.0.1:" + port;
  auto fetch = [&](u32 id, u32 method, const std::string& json, const std::string& body) {
    u32 payload[3] = {id, (u32)json.size(), method};
    std::string data = json + body;
    tt_host_on_fetch(&t.host.fetch_storage, &t.host.send, payload, data.data(), (u32)data.size());
  };
  TtHostFetch* running = &t.host.fetch_storage;
  // A POST with both headers; a second fetch while it runs is refused at once; a repeat is ignored.
  fetch(1, 1, "{\"url\":\"" + base + "/slow\",\"authorization\":\"Bearer x\",\"contentType\":\"text/plain\"}", "ping");
  ASSERT_NE(running->request, nullptr);
  fetch(2, 0, "{\"url\":\"" + base + "/other\"}", "");
  fetch(1, 0, "{\"url\":\"" + base + "/other\"}", "");
  ASSERT_EQ(t.replies.size(), 1u);
  EXPECT_EQ(t.replies[0].kind, 17u);
  EXPECT_EQ(t.replies[0].id, 2u);
  EXPECT_EQ(t.replies[0].success, 0u);
  for (int i = 0; i < 500 && running->request; ++i) {
    tt_host_fetch_poll(running, &t.host.send);
    usleep(5000);
  }
  ASSERT_EQ(t.replies.size(), 2u);
  EXPECT_EQ(t.replies[1].id, 1u);
  EXPECT_EQ(t.replies[1].success, 201u);  // the status
  EXPECT_EQ(t.replies[1].data, "pong:ping");
  // A GET without the optional headers; malformed requests answered {id, 0}.
  fetch(3, 0, "{\"url\":\"" + base + "/get\",\"authorization\":5}", "");
  for (int i = 0; i < 500 && running->request; ++i) {
    tt_host_fetch_poll(running, &t.host.send);
    usleep(5000);
  }
  ASSERT_EQ(t.replies.size(), 3u);
  EXPECT_EQ(t.replies[2].success, 201u);
  fetch(4, 0, "{\"authorization\":\"Bearer x\"}", "");
  fetch(5, 9, "{\"url\":\"" + base + "/get\"}", "");
  u32 payload[3] = {6, 100, 0};
  tt_host_on_fetch(running, &t.host.send, payload, "{}", 2);
  ASSERT_EQ(t.replies.size(), 6u);
  for (u32 i = 3; i < 6; ++i) EXPECT_EQ(t.replies[i].success, 0u) << i;
  // A server that is gone: status 0 and no body.
  fetch(7, 0, "{\"url\":\"http://127.0.0.1:1/\"}", "");
  for (int i = 0; i < 500 && running->request; ++i) {
    tt_host_fetch_poll(running, &t.host.send);
    usleep(5000);
  }
  ASSERT_EQ(t.replies.size(), 7u);
  EXPECT_EQ(t.replies[6].success, 0u);
  EXPECT_EQ(t.replies[6].data, "");
  kill(pid, SIGTERM);
  FILE* l = fopen(log.c_str(), "r");
  std::string text;
  char buf[512];
  while (l && fgets(buf, sizeof buf, l)) text += buf;
  if (l) fclose(l);
  EXPECT_EQ(text, "POST /slow|application/json|Bearer x|text/plain|ping\nGET /get|application/json|None|None|\n");
  (void)!system((std::string("rm -rf ") + dir).c_str());
}

// ---- the same messages through the host channel, from a fake host (host_peer.py) ----

// The program runs with its end of a socketpair in QX_HOST_FD; the fake host sends a saved table in
// chunks out of order, a blob, table requests of every operation and three fetches against its own
// http.server, and prints the replies it read back.
TEST(TtHostMessages, ThroughTheChannelWithAFakeHost) {
  char dir[] = "/tmp/tt_host_peerXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);  // the fake host keeps only its own end
  std::string peer =
      std::string("exec /usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/tabletop/host_peer.py " + std::to_string(fds[1]);
  FILE* host = popen(peer.c_str(), "r");
  ASSERT_TRUE(host);
  close(fds[1]);
  fcntl(fds[0], F_SETFD, 0);  // the program inherits its end
  std::string commands = std::string(dir) + "/commands.txt", out = std::string(dir) + "/out.txt";
  FILE* f = fopen(commands.c_str(), "w");
  fputs("wait 45\nquit\n", f);  // 1.5 s at 30 frames a second: the slow fetch takes 0.3 s
  fclose(f);
  std::string exe = QX_PELLIMORE_PATH, folder = exe.substr(0, exe.rfind('/'));
  std::string line = "cd '" + folder + "' && env HOME='" + dir + "' XDG_DATA_HOME='" + dir +
                     "/data' QX_HOST_FD=" + std::to_string(fds[0]) + " timeout 120 '" + exe +
                     "' --no-gpu --max-fps 30 --commands '" + commands + "' > '" + out + "' 2>&1";
  int status = system(line.c_str());
  close(fds[0]);
  std::vector<std::string> replies;
  char buf[8192];
  while (fgets(buf, sizeof buf, host)) replies.push_back(std::string(buf, strcspn(buf, "\n")));
  pclose(host);
  std::string output;
  FILE* o = fopen(out.c_str(), "rb");
  while (o && fgets(buf, sizeof buf, o)) output += buf;
  if (o) fclose(o);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  auto hex = [](const std::string& s) {
    std::string h;
    char b[3];
    for (unsigned char c : s) snprintf(b, sizeof b, "%02x", c), h += b;
    return h;
  };
  auto find = [&](const std::string& prefix) -> std::string {
    for (const std::string& r : replies)
      if (r.rfind(prefix, 0) == 0) return r.substr(prefix.size());
    return "(none)";
  };
  // Kind 19 {id, success} and data; the table written is the one the chunks carried.
  std::string written = find("19 1 1 ");
  EXPECT_EQ(written.rfind(hex("{\"schemaVersion\":2"), 0), 0u) << written;
  size_t dice = 0;
  for (size_t at = written.find(hex("\"die\"")); at != std::string::npos; at = written.find(hex("\"die\""), at + 1))
    dice += at % 2 == 0;
  EXPECT_EQ(dice, 3u);
  EXPECT_EQ(find("19 2 "), "0 ");
  EXPECT_EQ(find("19 3 "), "1 ");
  std::string blob_label;  // the blob's 64 digits, kept as a label of 63
  for (int i = 0; i < 32; ++i) blob_label += "ab";
  blob_label.pop_back();
  EXPECT_EQ(find("19 4 1 "), hex("[{\"kind\":0,\"index\":0,\"name\":\"" + blob_label +
                                 "\"},{\"kind\":2,\"index\":1,\"name\":\"rules.lua\"}]"));
  EXPECT_EQ(find("19 5 1 "), hex("return 1"));
  EXPECT_EQ(find("19 6 "), "1 ");
  EXPECT_EQ(find("19 7 "), "0 ");
  EXPECT_EQ(find("19 8 "), "0 ");
  // Kind 17 {id, status}: the busy and the malformed fetch at once, the first with its body.
  EXPECT_EQ(find("17 11 "), "0 ");
  EXPECT_EQ(find("17 12 "), "0 ");
  EXPECT_EQ(find("17 10 "), "201 " + hex("pong:ping"));
  EXPECT_EQ(find("seen "), "POST /slow|application/json|Bearer t|text/plain|ping");
  EXPECT_EQ(replies.size(), 12u) << output;
  (void)!system((std::string("rm -rf ") + dir).c_str());
}

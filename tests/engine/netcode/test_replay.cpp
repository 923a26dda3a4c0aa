// The replay recorder: a keyframe walked over frames with changed ghosts written first, history
// bounds, message and frame sub-records, segments trimmed to a window, the file's records read
// back by this module's reader and by an independent Python reader, a write failure and a field
// message each logged once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_msg.h"
#include "engine/netcode/net_replay.h"
#include "net_test_util.h"
#include "os/core/os_log.h"

namespace {

// How many logged lines hold the text.
u32 count(const NetTestLog& log, const std::string& part) {
  u32 n = 0;
  for (const std::string& l : log.lines) n += l.find(part) != std::string::npos;
  return n;
}

struct ReplayFixture {
  CountingHeap heap;
  EcsWorld* world;
  NetTestTypes types;
  NetcodeClientDesc desc{};
  NetcodeClient* client = nullptr;
  NetReplayRecorder* rec = nullptr;
  std::string path;
  explicit ReplayFixture(u32 max_ghosts = 64) {
    net_test_enter_lane();
    world = ecs_world_create();
    types.type("piece", {types.desc("RPos", 0x4001, "ii", 2)});
    types.type("card", {types.desc("RCard", 0x4002, "i", 1)});
    desc.world = world;
    desc.alloc = &heap.alloc;
    desc.max_ghosts = max_ghosts;
    desc.registry = types.reg();
    client = netcode_client_create(&desc);
    char dir[] = "/tmp/qx_replayXXXXXX";
    path = std::string(mkdtemp(dir)) + "/session.replay";
  }
  ~ReplayFixture() {
    netcode_client_free(client);
    net_replay_free(rec);
    EXPECT_EQ(heap.live, 0);
    ecs_world_destroy(world);
    unlink(path.c_str());
    rmdir(path.substr(0, path.rfind('/')).c_str());
  }
  void attach(const char* file, u64 trim_us = 0, u64 interval_us = 1000000, i32 windows = 1) {
    NetReplayDesc d{};
    d.history_windows = windows;
    d.trim_window_us = trim_us;
    d.keyframe_interval_us = interval_us;
    d.path = file;
    rec = net_replay_create(client, &d);
  }
  // A mirrored ghost whose history holds the given ticks (values: tick * 10 + word).
  void ghost(u32 g, u32 type, const std::vector<u32>& ticks) {
    GhostMirrorEntry* m = &client->mirror[g];
    memset(m, 0, sizeof *m);
    m->type = type;
    m->in_use = 1;
    m->spawn_tick = ticks.empty() ? 1 : ticks[0];
    m->history = net_client_take_history(client, type);
    u32 words[2];
    for (u32 t : ticks) {
      words[0] = t * 10, words[1] = t * 10 + 1;
      net_client_history_store(client, m, t, words);
      m->last_tick = t;
    }
  }
  void frame(f32 dt = 1.0f / 60.0f) {
    client->frame_dt = dt;
    client->now_us += (u64)(dt * 1e6f);
    net_client_frame(client);
  }
  std::vector<u8> file() {
    std::vector<u8> out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    u8 buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
  }
};

u32 le32(const u8* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

struct Visited {
  u32 segments = 0, complete = 0, ghosts = 0, messages = 0, frames = 0;
  std::vector<NetReplayGhostRecord> records;  // ticks and states point into the reader's scratch
  std::vector<u32> first_ticks;
  std::vector<std::vector<u8>> message_bytes;
  u32 first_ack = 0;
};

Visited read_back(const std::vector<u8>& bytes, const NetcodeClient* c, bool* ok) {
  Visited v;
  NetReplayVisitor vis{};
  vis.user = &v;
  vis.segment = [](void* u, i64, const NetReplayKeyframe* k, u32 complete) {
    Visited* v = (Visited*)u;
    if (v->segments++ == 0) v->first_ack = k->ack_tick;
    v->complete += complete;
  };
  vis.ghost = [](void* u, const NetReplayGhostRecord* g) {
    Visited* v = (Visited*)u;
    v->ghosts++;
    v->records.push_back(*g);
    v->first_ticks.push_back(g->count ? le32(g->ticks) : 0);
  };
  vis.message = [](void* u, const NetReplayMessage* m) {
    Visited* v = (Visited*)u;
    v->messages++;
    v->message_bytes.emplace_back(m->bytes, m->bytes + m->length);
  };
  vis.frame = [](void* u, const NetReplayFrame*) { ((Visited*)u)->frames++; };
  Arena* scratch = arena_create(MB(64), KB(64));
  *ok = net_replay_read(bytes.data(), bytes.size(), c->ghost_types, c->ghost_type_count, &vis, scratch);
  arena_destroy(scratch);
  return v;
}

TEST(NetReplay, AKeyframeWalkSpreadsOverFramesAndTheFileReadsBack) {
  ReplayFixture fx(10000);
  for (u32 g = 10; g <= 10000; g += 10) fx.ghost(g, g % 20 ? 0 : 1, {5, 6});
  fx.client->ack_tick = 100;
  fx.attach(fx.path.c_str());
  ASSERT_NE(fx.rec, nullptr);
  fx.frame();
  // The first frame starts the segment: record kind 1 first, then its keyframe (the walk passed
  // 4096 indices, more than 16 KiB, so it went out), and no frame sub-record yet.
  std::vector<u8> early = fx.file();
  ASSERT_GT(early.size(), 18u);
  EXPECT_EQ(early[0], 1);
  EXPECT_EQ(le32(&early[1]), 8u);
  EXPECT_EQ(early[13], 2);
  EXPECT_EQ(early.size(), 13u + 5u + le32(&early[14]));
  EXPECT_EQ(fx.rec->walk_position, 4097u);
  EXPECT_EQ(fx.rec->oldest_tick, 0u);  // 100 is not above 128
  // A ghost the walk has not reached is written before it changes.
  fx.ghost(9995, 1, {5, 6});
  net_client_remove_ghost(fx.client, 9995);
  fx.frame();
  EXPECT_EQ(fx.rec->walk_position, 8193u);
  EXPECT_TRUE(fx.rec->walking);
  u8 snapshot[8] = {NET_MSG_SNAPSHOT, 7, 0, 0, 0, 1, 2, 3};
  net_replay_client_received(fx.client, snapshot, sizeof snapshot);
  fx.frame();
  EXPECT_FALSE(fx.rec->walking);
  EXPECT_EQ(fx.rec->segments[0].complete, 1u);
  fx.frame();
  net_replay_free(fx.rec);  // flushes what is pending
  fx.rec = nullptr;
  std::vector<u8> bytes = fx.file();
  bool ok = false;
  Visited v = read_back(bytes, fx.client, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(v.segments, 1u);
  EXPECT_EQ(v.complete, 1u);
  EXPECT_EQ(v.ghosts, 1001u);  // with the ghost removed during the walk
  EXPECT_EQ(v.messages, 1u);
  ASSERT_EQ(v.message_bytes.size(), 1u);
  EXPECT_EQ(v.message_bytes[0], std::vector<u8>(snapshot, snapshot + 8));
  EXPECT_EQ(v.frames, 3u);  // every frame after the first
  EXPECT_EQ(v.first_ack, 100u);
  bool seen = false;
  for (u32 i = 0; i < v.records.size(); ++i) {
    EXPECT_EQ(v.records[i].count, 2u);
    EXPECT_EQ(v.first_ticks[i], 5u);
    seen = seen || v.records[i].ghost == 9995;
  }
  EXPECT_TRUE(seen);
  // The independent reader agrees: kind 1 and its keyframe first, and the flush that completes
  // the keyframe writes kind 3 before its kind 4.
  std::string py = net_test_python("net_replay_reader.py", "'" + fx.path + "' 2,1", "");
  EXPECT_NE(py.find("kinds 124234\n"), std::string::npos) << py;
  EXPECT_NE(py.find("segment start=16666 done=1 ack=100"), std::string::npos) << py;
  EXPECT_NE(py.find("ghosts 1001\n"), std::string::npos) << py;
  EXPECT_NE(py.find("messages 1 frames 3\n"), std::string::npos) << py;
  EXPECT_NE(py.find("ghost 9995 type=1 n=2 ticks=5,6 first=50\n"), std::string::npos) << py;
}

TEST(NetReplay, HistoriesReachBackToTheFirstStateBeforeTheBound) {
  ReplayFixture fx;
  std::vector<u32> ticks;
  for (u32 t = 850; t <= 880; ++t) ticks.push_back(t);
  fx.ghost(1, 0, ticks);
  fx.ghost(2, 0, {700});        // one state: written whatever the bound
  fx.ghost(3, 0, {880, 890});   // nothing older than the bound: all of them
  fx.client->ack_tick = 1000;
  fx.attach(fx.path.c_str());
  fx.frame();
  EXPECT_EQ(fx.rec->oldest_tick, 872u);
  fx.frame();
  net_replay_free(fx.rec);
  fx.rec = nullptr;
  std::string py = net_test_python("net_replay_reader.py", "'" + fx.path + "' 2,1", "");
  EXPECT_NE(py.find("ghost 1 type=0 n=10 ticks=871,872,873,874,875,876,877,878,879,880 first=8710\n"),
            std::string::npos)
      << py;
  EXPECT_NE(py.find("ghost 2 type=0 n=1 ticks=700 first=7000\n"), std::string::npos) << py;
  EXPECT_NE(py.find("ghost 3 type=0 n=2 ticks=880,890 first=8800\n"), std::string::npos) << py;
}

TEST(NetReplay, SegmentsAreTrimmedToTheWindowFromACompleteKeyframe) {
  ReplayFixture fx;
  fx.ghost(1, 0, {5});
  fx.attach(nullptr, 2000000, 500000);  // memory only: 2 s kept, a keyframe every 0.5 s
  for (u32 i = 0; i < 300; ++i) fx.frame();
  i64 live = fx.heap.live;
  for (u32 i = 0; i < 300; ++i) fx.frame();
  EXPECT_EQ(fx.rec->frames, 600u);
  EXPECT_LE(fx.heap.live, live + 2);  // buffers of dropped segments are reused
  ASSERT_GE(fx.rec->segment_count, 2u);
  EXPECT_LE(fx.rec->segment_count, 6u);
  EXPECT_TRUE(fx.rec->segments[0].complete);
  EXPECT_GE(fx.rec->now_us - fx.rec->segments[0].start_us, 2000000u);
  EXPECT_LT(fx.rec->now_us - fx.rec->segments[1].start_us, 2000000u);
}

TEST(NetReplay, AWriteFailureIsLoggedOnceAndRecordingGoesOnInMemory) {
  NetTestLog log;
  ReplayFixture fx;
  fx.ghost(1, 0, {5});
  fx.attach("/dev/full", 1000000, 250000);
  ASSERT_NE(fx.rec, nullptr);
  for (u32 i = 0; i < 300; ++i) fx.frame();
  EXPECT_EQ(count(log, "netcode replay: the file write failed; the recording goes on in memory"), 1u);
  EXPECT_EQ(fx.rec->file, nullptr);
  EXPECT_LE(fx.rec->segment_count, 6u);
  EXPECT_GT(fx.rec->segment_count, 1u);
}

TEST(NetReplay, AFieldMessageStopsTheRecordingOnce) {
  NetTestLog log;
  ReplayFixture fx;
  fx.ghost(1, 0, {5});
  fx.attach(fx.path.c_str());
  fx.frame();
  u8 field[4] = {NET_MSG_FIELD, 0, 0, 0};
  for (u32 i = 0; i < 3; ++i) {
    net_replay_client_received(fx.client, field, sizeof field);
    EXPECT_EQ(netcode_client_on_message(fx.client, field, sizeof field), 1);
    fx.frame();
  }
  EXPECT_EQ(count(log, "netcode replay: recording stopped: the server runs the field: its chains are not part of a "
                      "keyframe"),
            1u);
  EXPECT_TRUE(fx.rec->stopped);
  u64 frames = fx.rec->frames;
  fx.frame();
  EXPECT_EQ(fx.rec->frames, frames);
}

TEST(NetReplay, TheConsoleCommandStartsAndStopsARecordingTheClientFrees) {
  ReplayFixture fx;
  fx.ghost(1, 0, {5});
  const char* message = nullptr;
  EXPECT_FALSE(net_replay_command(fx.client, "  ", &message));
  EXPECT_STREQ(message, "net_replay: <path> | stop");
  EXPECT_FALSE(net_replay_command(fx.client, "stop", &message));
  EXPECT_FALSE(net_replay_command(fx.client, "/nonexistent-dir/x.replay", &message));
  EXPECT_STREQ(message, "net_replay: cannot create the file");
  ASSERT_TRUE(net_replay_command(fx.client, fx.path.c_str(), &message));
  EXPECT_FALSE(net_replay_command(fx.client, fx.path.c_str(), &message));
  EXPECT_STREQ(message, "net_replay: already recording (net_replay stop first)");
  fx.frame();
  fx.frame();
  EXPECT_TRUE(net_replay_command(fx.client, "stop", &message));
  ASSERT_TRUE(net_replay_command(fx.client, fx.path.c_str(), &message));  // a new recording
  fx.frame();
  std::string py = net_test_python("net_replay_reader.py", "'" + fx.path + "' 2,1", "");
  EXPECT_NE(py.find("ghosts 1\n"), std::string::npos) << py;
  EXPECT_EQ(net_replay_command(nullptr, "x", &message), false);
  // The client's free takes the console's recorder with it (the fixture counts every block).
}

TEST(NetReplay, TheReaderRefusesMalformedFiles) {
  ReplayFixture fx;
  fx.ghost(1, 0, {5});
  fx.attach(fx.path.c_str());
  fx.frame();
  fx.frame();
  net_replay_free(fx.rec);
  fx.rec = nullptr;
  std::vector<u8> good = fx.file();
  bool ok = false;
  read_back(good, fx.client, &ok);
  ASSERT_TRUE(ok);
  struct Case {
    const char* what;
    std::vector<u8> bytes;
  } cases[] = {
      {"stream before a segment", {2, 0, 0, 0, 0}},
      {"record past the end", std::vector<u8>(good.begin(), good.end() - 1)},
      {"unknown kind", {1, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0}},
      {"start of the wrong length", {1, 4, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& k : cases) {
    read_back(k.bytes, fx.client, &ok);
    EXPECT_FALSE(ok) << k.what;
  }
  // A ghost record of a type the reader does not know.
  std::vector<u8> bad = good;
  for (size_t i = 0; i + 5 < bad.size();) {
    u32 len = le32(&bad[i + 1]);
    if (bad[i] == 2) {
      // The keyframe header is 136 bytes without waiting messages; the ghost's type follows its index.
      bad[i + 5 + 136 + 4] = 9;
      break;
    }
    i += 5 + len;
  }
  read_back(bad, fx.client, &ok);
  EXPECT_FALSE(ok);
}

}  // namespace

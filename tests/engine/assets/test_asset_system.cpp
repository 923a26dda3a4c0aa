// Entries, handles and requests: sharing and reference counts, ready callbacks, raw entries,
// in-memory blobs, unloaders, and a randomized model of the path index and the handles.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/resource.h>

#include <map>
#include <random>

#include "asset_test_util.h"
#include "engine/assets/asset_internal.h"

namespace {

struct Calls {
  std::vector<u64> handles;
  std::vector<std::string> order;
};

void record_ready(const AssetReadyInfo* info) {
  Calls* c = (Calls*)info->user;
  c->handles.push_back(info->handle);
}

u64 load(AssetSystem* s, const char* path, AssetReadyFn fn = nullptr, void* user = nullptr, u32 raw = 0,
         const char* type = nullptr) {
  AssetLoadDesc d{};
  d.path = path;
  d.on_ready = fn;
  d.user = user;
  d.type_name = type;
  return asset_load_ex(s, &d, raw);
}

}  // namespace

TEST(AssetSystem, SamePathSharesOneCountedEntry) {
  TempCwd cwd;
  LaneRig rig(1);
  AssetSystem* s = make_test_system();
  write_file("cooked/a.qxa", make_node(7));
  u64 a = load(s, "cooked/a.qxa");
  u64 b = load(s, "/cooked/a.qxa");  // a leading slash names the same asset
  EXPECT_NE(a, 0u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(asset_get_state(s, a), (u32)ASSET_QUEUED);
  EXPECT_EQ(asset_get_data(s, a), nullptr);
  rig.frame(s);
  ASSERT_TRUE(asset_is_ready(s, a));
  EXPECT_EQ(((TestNodeBlob*)asset_get_data(s, a))->value, 7u);
  EXPECT_STREQ(asset_get_path(s, a), "cooked/a.qxa");
  EXPECT_EQ(asset_get_revision(s, a), 0u);
  EXPECT_EQ(asset_find_ready(s, "cooked/a.qxa"), a);

  asset_unload(s, a);
  EXPECT_TRUE(asset_is_ready(s, a));
  asset_unload(s, a);
  EXPECT_EQ(asset_get_state(s, a), 0u);
  EXPECT_FALSE(asset_is_ready(s, a));
  EXPECT_EQ(asset_get_data(s, a), nullptr);
  EXPECT_EQ(asset_get_path(s, a), nullptr);
  EXPECT_EQ(asset_find_ready(s, "cooked/a.qxa"), 0u);
  asset_unload(s, a);  // stale: ignored
  EXPECT_EQ(s->entries.count, 0u);
  // A new request makes a new entry with a new handle.
  EXPECT_NE(load(s, "cooked/a.qxa"), a);
}

TEST(AssetSystem, ReadyCallbacksQueuedImmediateAndNeverOnFailure) {
  TempCwd cwd;
  LaneRig rig(1);
  AssetSystem* s = make_test_system();
  write_file("cooked/a.qxa", make_node(1));
  Calls first, second, third, failed;
  u64 a = load(s, "cooked/a.qxa", record_ready, &first);
  load(s, "cooked/a.qxa", record_ready, &second);
  u64 missing = load(s, "cooked/missing.qxa", record_ready, &failed);
  EXPECT_TRUE(first.handles.empty());
  {
    LogCapture log;
    rig.frame(s);
    EXPECT_TRUE(log.contains("file read error for asset: cooked/missing.qxa"));
  }
  EXPECT_EQ(first.handles, std::vector<u64>{a});
  EXPECT_EQ(second.handles, std::vector<u64>{a});
  // Already ready: called before asset_load returns.
  load(s, "cooked/a.qxa", record_ready, &third);
  EXPECT_EQ(third.handles, std::vector<u64>{a});
  // Failed: never called, the state says so, and a later request returns the failed entry.
  EXPECT_EQ(asset_get_state(s, missing), (u32)ASSET_FAILED);
  EXPECT_EQ(load(s, "cooked/missing.qxa", record_ready, &failed), missing);
  rig.frame(s);
  EXPECT_TRUE(failed.handles.empty());
  EXPECT_EQ(asset_get_state(s, missing), (u32)ASSET_FAILED);
}

TEST(AssetSystem, RawAndCookedEntriesStayApart) {
  TempCwd cwd;
  LaneRig rig(1);
  AssetSystem* s = make_test_system();
  write_file("cooked/img.bin", "not a blob");
  u64 raw = load(s, "cooked/img.bin", nullptr, nullptr, 1);
  u64 cooked = load(s, "cooked/img.bin");
  EXPECT_NE(raw, cooked);
  EXPECT_EQ(load(s, "cooked/img.bin", nullptr, nullptr, 1), raw);
  LogCapture log;
  rig.frame(s);
  ASSERT_TRUE(asset_is_ready(s, raw));
  EXPECT_EQ(memcmp(asset_get_data(s, raw), "not a blob", 10), 0);
  EXPECT_EQ(asset_get_state(s, cooked), (u32)ASSET_FAILED);
  EXPECT_TRUE(log.contains("invalid asset: cooked/img.bin. buffer len (10)< sizeof(BlobAssetHeader) (56)"));
  // The raw entry is found by path after the cooked one (which is not ready).
  EXPECT_EQ(asset_find_ready(s, "cooked/img.bin"), 0u);
}

TEST(AssetSystem, RegisteredMemoryIsUsedOnceAndRefusedTwice) {
  TempCwd cwd;
  LaneRig rig(1);
  AssetSystem* s = make_test_system();
  std::string blob = make_node(42);
  auto copy = [&](const std::string& b) {
    void* p = s->allocator.alloc(s->allocator.ctx, b.size(), 16, 0);
    memcpy(p, b.data(), b.size());
    return p;
  };
  u64 used = tlsf_size_used(s->heap);
  EXPECT_TRUE(asset_register_memory(s, "cooked/mem.qxa", copy(blob), (u32)blob.size()));
  {
    LogCapture log;
    EXPECT_FALSE(asset_register_memory(s, "cooked/mem.qxa", copy(blob), (u32)blob.size()));
    EXPECT_TRUE(log.contains("asset_register_memory: cooked/mem.qxa is already registered or loaded"));
  }
  u64 h = load(s, "cooked/mem.qxa");  // no such file on disk
  {
    LogCapture log;
    EXPECT_FALSE(asset_register_memory(s, "cooked/mem.qxa", copy(blob), (u32)blob.size()));
    EXPECT_EQ(log.count("is already registered or loaded"), 1u);
  }
  rig.frame(s);
  ASSERT_TRUE(asset_is_ready(s, h));
  EXPECT_EQ(((TestNodeBlob*)asset_get_data(s, h))->value, 42u);
  asset_unload(s, h);
  // Every copy (the used blob, the refused ones, paths, entry) went back to the asset heap.
  EXPECT_EQ(tlsf_size_used(s->heap), used);

  // A registration whose entry unloads before any frame is freed exactly once.
  EXPECT_TRUE(asset_register_memory(s, "cooked/mem2.qxa", copy(blob), (u32)blob.size()));
  u64 h2 = load(s, "cooked/mem2.qxa");
  asset_unload(s, h2);
  rig.frame(s);
  EXPECT_EQ(tlsf_size_used(s->heap), used);
}

TEST(AssetSystem, UnloadersRunOncePerLastReference) {
  TempCwd cwd;
  LaneRig rig(1);
  AssetSystem* s = make_test_system();
  write_file("cooked/a.qxa", make_node(1));
  std::vector<u64> unloaded;
  asset_register_unloader(
      s, asset_type_hash(TEST_NODE_TYPE),
      [](AssetSystem* sys, u64 handle, void* user) {
        // Called before the memory goes: the entry still answers.
        EXPECT_TRUE(asset_get_data(sys, handle) != nullptr);
        ((std::vector<u64>*)user)->push_back(handle);
      },
      &unloaded);
  u64 a = load(s, "cooked/a.qxa");
  load(s, "cooked/a.qxa");
  rig.frame(s);
  asset_unload(s, a);
  EXPECT_TRUE(unloaded.empty());
  asset_unload(s, a);
  EXPECT_EQ(unloaded, std::vector<u64>{a});
}

TEST(AssetSystem, LookupByPathWarnsUntilReady) {
  TempCwd cwd;
  LaneRig rig(1);
  AssetSystem* s = make_test_system();
  write_file("cooked/a.qxa", make_node(3));
  u64 a = load(s, "cooked/a.qxa");
  {
    LogCapture log;
    EXPECT_EQ(asset_get_handle_by_path(s, "cooked/a.qxa"), 0u);
    EXPECT_TRUE(log.contains("asset_get_handle_by_path: not found: cooked/a.qxa"));
    EXPECT_EQ(asset_get_data_by_path(s, "cooked/a.qxa"), nullptr);
  }
  rig.frame(s);
  EXPECT_EQ(asset_get_handle_by_path(s, "cooked/a.qxa"), a);
  EXPECT_EQ(asset_get_data_by_path(s, "cooked/a.qxa"), asset_get_data(s, a));

  // Blob references: by handle, and by path when the handle is 0.
  BlobAssetRef ref{};
  ref.handle = a;
  EXPECT_EQ(asset_blob_get(s, &ref), asset_get_data(s, a));
  u64 size = 0;
  EXPECT_EQ(asset_blob_ref_resolve(s, &ref, &size), asset_get_data(s, a));
  EXPECT_EQ(size, make_node(3).size());
  asset_unload(s, a);
  EXPECT_DEATH(asset_blob_get(s, &ref), "assert triggered: blob asset handle pointed to a invalid entry");
  EXPECT_DEATH(asset_blob_ref_resolve(s, &ref, &size), "assert triggered: BlobAssetRef handle invalid");
}

// A model of the registry: random requests (cooked or raw, from a pool larger than the first
// entry table and path index), unloads and lookups; after every step the system answers as the
// model does.
TEST(AssetSystem, RandomizedModelOfIndexAndHandles) {
  TempCwd cwd;
  LaneRig rig(1);
  AssetSystem* s = make_test_system();
  struct Model {
    u64 handle;
    u32 refs;
  };
  std::map<std::pair<std::string, u32>, Model> live;
  std::vector<u64> stale;
  std::mt19937 rng(12345);
  const u32 pool = 3000;
  auto name = [](u32 i) { return "cooked/m/" + std::to_string(i) + ".qxa"; };
  for (u32 step = 0; step < 30000; ++step) {
    u32 op = rng() % 10;
    u32 i = (u32)(rng() % pool);
    u32 raw = rng() % 4 == 0;
    auto key = std::make_pair(name(i), raw);
    if (op < 6) {
      u64 h = load(s, key.first.c_str(), nullptr, nullptr, raw);
      auto it = live.find(key);
      if (it == live.end()) {
        for (const auto& kv : live) ASSERT_NE(kv.second.handle, h);
        live[key] = Model{h, 1};
      } else {
        ASSERT_EQ(it->second.handle, h) << key.first;
        it->second.refs++;
      }
    } else if (!live.empty()) {
      auto it = live.lower_bound(key);
      if (it == live.end()) it = live.begin();
      asset_unload(s, it->second.handle);
      if (--it->second.refs == 0) {
        stale.push_back(it->second.handle);
        live.erase(it);
      }
    }
    if (step % 997 == 0) {
      ASSERT_EQ(s->entries.count, live.size());
      for (const auto& kv : live) {
        ASSERT_EQ(asset_get_state(s, kv.second.handle), (u32)ASSET_QUEUED);
        ASSERT_STREQ(asset_get_path(s, kv.second.handle), kv.first.first.c_str());
        mutex_lock(s->mutex);
        u64 found = asset_index_find(s, asset_hash_bytes(kv.first.first.data(), kv.first.first.size()), kv.first.second,
                                     kv.first.first.data(), (u32)kv.first.first.size());
        mutex_unlock(s->mutex);
        ASSERT_EQ(found, kv.second.handle);
      }
      for (u64 h : stale) ASSERT_EQ(asset_get_state(s, h), 0u);
    }
  }
  EXPECT_GT(s->entries.capacity, ASSET_ENTRY_CAPACITY);  // the table grew on the way
  for (auto& kv : live) {
    for (u32 r = 0; r < kv.second.refs; ++r) asset_unload(s, kv.second.handle);
  }
  EXPECT_EQ(s->entries.count, 0u);
  // Every queue item is stale now; a frame skips them all without loading anything.
  rig.frame(s);
  EXPECT_FALSE(asset_loads_in_flight(s));
}

// The loader holds many files open: creation raises the soft open-file limit to the hard one, and
// with a low hard limit the reads in flight stay below half of it.
TEST(AssetSystem, OpenFileLimitIsRaisedAndRespected) {
  LaneRig rig(1);
  rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  make_test_system();
  rlimit after;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  // In a child, so the lowered hard limit does not outlive the test.
  auto low_hard_limit = [] {
    rlimit hard;
    hard.rlim_cur = hard.rlim_max = 100;
    setrlimit(RLIMIT_NOFILE, &hard);
    AssetSystem* s = make_test_system();
    exit(s->lane_read_capacity == 50 ? 0 : 1);
  };
  EXPECT_EXIT(low_hard_limit(), ::testing::ExitedWithCode(0), "");
}

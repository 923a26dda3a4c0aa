// The load pipeline: header checks and validation, zstd frames from the zstd tool, dependency
// chains within one frame on one and eight lanes, priorities, failing and cyclic dependencies,
// and unloading that gives every byte back.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <thread>

#include "asset_test_util.h"

namespace {

// Only the path is required. With the defaults the request names no type, has priority 0 and gets
// no callback. `user` reaches `fn` as a raw pointer, so what it points to must outlive the frames
// that run the load.
u64 load(AssetSystem* s, const char* path, const char* type = nullptr, i32 priority = 0, AssetReadyFn fn = nullptr,
         void* user = nullptr) {
  AssetLoadDesc d{};
  d.path = path;
  d.type_name = type;
  d.priority = priority;
  d.on_ready = fn;
  d.user = user;
  return asset_load(s, &d);
}

// The folder is made first because neither `zstd -o` nor a shell redirect creates one. A failed
// ASSERT_EQ returns from this helper only, so the calling test carries on after it.
void run(const std::string& cmd) { ASSERT_EQ(system(("mkdir -p cooked && " + cmd).c_str()), 0) << cmd; }

}  // namespace

TEST(AssetLoad, HeaderChecksAndValidation) {
  TempCwd cwd;
  LaneRig rig(1);
  AssetSystem* s = make_test_system();
  // 56 bytes is exactly sizeof(BlobAssetHeader), the smallest blob accepted. The `short55` case
  // cuts one byte off it to test the other side of that limit.
  std::string ok56 = make_plain("Plain", 56);
  std::string bad_magic = make_plain("Plain", 64);
  bad_magic[1] = 'X';
  std::string bad_version = make_plain("Plain", 64);
  u32 v = 22;
  memcpy(&bad_version[offsetof(BlobAssetHeader, version)], &v, 4);
  std::string long_size = make_plain("Plain", 64);
  // The header claims 65 bytes while the file holds 64, so being off by one is already enough to
  // be refused.
  u64 n = 65;
  memcpy(&long_size[offsetof(BlobAssetHeader, asset_size)], &n, 8);
  // A dependency list that points past the end of the blob.
  std::string bad_array = make_node(1, {"cooked/x.qxa"});
  // Only the offset of the list is damaged. Magic, version and size stay right, so the blob passes
  // the header checks and has to be caught by validation.
  i32 far = 1 << 20;
  memcpy(&bad_array[offsetof(BlobAssetHeader, dependencies)], &far, 4);

  struct Case {
    const char* name;
    std::string bytes;
    u32 state;
    const char* message;
  } cases[] = {
      {"ok56", ok56, ASSET_READY, nullptr},
      {"short55", ok56.substr(0, 55), ASSET_FAILED, "invalid asset: cooked/short55.qxa. buffer len (55)< sizeof(BlobAssetHeader) (56)"},
      {"magic", bad_magic, ASSET_FAILED, "invalid asset: cooked/magic.qxa. magic mismatch. got "},
      {"version", bad_version, ASSET_FAILED, "invalid asset: cooked/version.qxa. version mismatch. got 22 expected 23"},
      {"size", long_size, ASSET_FAILED, "invalid asset: cooked/size.qxa. size mismatch. got 65 expected 64"},
      {"array", bad_array, ASSET_FAILED, "invalid asset: cooked/array.qxa. refused by validation: array outside the blob"},
  };
  // Filled in the order of `cases`, so `handles[i]` belongs to `cases[i]` in the checks below.
  std::vector<u64> handles;
  for (const Case& c : cases) {
    std::string path = std::string("cooked/") + c.name + ".qxa";
    write_file(path, c.bytes);
    handles.push_back(load(s, path.c_str()));
  }
  // Must exist before the frame, because the messages are logged while the lane loads the files.
  LogCapture log;
  rig.frame(s);
  for (size_t i = 0; i < handles.size(); ++i) {
    EXPECT_EQ(asset_get_state(s, handles[i]), cases[i].state) << cases[i].name;
    if (cases[i].message) {
      EXPECT_TRUE(log.contains(cases[i].message)) << cases[i].name;
    }
  }
}

TEST(AssetLoad, ZstdFramesFromTheZstdTool) {
  TempCwd cwd;
  LaneRig rig(2);
  AssetSystemCreateDesc d{};
  d.skip_builtin_types = 0;  // the built-in table marks AnimationBlobAsset as compressed
  AssetSystem* s = make_test_system(&d);
  std::string blob = make_plain("AnimationBlobAsset", 5000, 0x33);
  write_file("plain.bin", blob);
  // With its content size (the tool records it when it knows the input's length).
  run("zstd -q -f plain.bin -o cooked/anim.zst");
  // Streamed from a pipe: no content size in the frame.
  run("cat plain.bin | zstd -q -c > cooked/stream.zst");
  // A truncated frame.
  std::string frame = read_file("cooked/anim.zst");
  // Cutting the tail leaves the start of the frame intact, including its content size. The load
  // therefore gets past the size check that stops `cooked/stream` and fails in the decoder
  // instead.
  write_file("cooked/cut.zst", frame.substr(0, frame.size() - 8));

  LogCapture log;
  u64 anim = load(s, "assets/anim", "AnimationBlobAsset");  // read from cooked/anim.zst
  u64 stream = load(s, "cooked/stream", "AnimationBlobAsset");
  u64 cut = load(s, "cooked/cut", "AnimationBlobAsset");
  rig.settle(s);
  ASSERT_TRUE(asset_is_ready(s, anim));
  // The entry keeps the name it was requested by, although the bytes came from `cooked/anim.zst`.
  EXPECT_STREQ(asset_get_path(s, anim), "assets/anim");
  EXPECT_EQ(memcmp(asset_get_data(s, anim), blob.data(), blob.size()), 0);
  // The frame itself is valid, yet it is refused because it does not state its decoded size.
  // Compressed assets have to be packed from a file or in another way that records the size.
  EXPECT_EQ(asset_get_state(s, stream), (u32)ASSET_FAILED);
  EXPECT_TRUE(log.contains("asset cooked/stream: zstd frame without a content size"));
  EXPECT_EQ(asset_get_state(s, cut), (u32)ASSET_FAILED);
  EXPECT_TRUE(log.contains("zstd decode failed for asset: cooked/cut"));
}

// model -> two materials -> textures (a bare path found in the assets folder by probing); all
// ready after one frame, handles written into the blobs, the bare dependency at its parent's
// priority.
static void chain_in_one_frame(u32 lanes) {
  TempCwd cwd;
  LaneRig rig(lanes);
  AssetSystem* s = make_test_system();
  // Three levels deep: the materials are known only once the model is read, and the textures only
  // once the materials are. `tex_1` is named by both materials, which makes it a shared
  // dependency.
  write_file("cooked/model.qxa", make_node(1, {"cooked/mat_a.qxa", "cooked/mat_b.qxa"}));
  write_file("cooked/mat_a.qxa", make_node(2, {"cooked/tex_1.qxa", "tex/bare.qxa"}));
  write_file("cooked/mat_b.qxa", make_node(3, {"cooked/tex_1.qxa"}));
  write_file("cooked/tex_1.qxa", make_node(4));
  write_file("assets/tex/bare.qxa", make_node(5));
  // Unrelated work spread over the lanes.
  for (int i = 0; i < 64; ++i) {
    std::string p = "cooked/filler/" + std::to_string(i) + ".qxa";
    write_file(p, make_node(100 + i));
    load(s, p.c_str());
  }
  std::vector<u64> ready_order;
  // The vector is filled without a lock. That works because this is the only request that carries
  // the callback. The later comparison also shows that it ran exactly once and not for the
  // dependencies.
  u64 model = load(s, "cooked/model.qxa", nullptr, 9, [](const AssetReadyInfo* i) {
    ((std::vector<u64>*)i->user)->push_back(i->handle);
  }, &ready_order);
  rig.frame(s);
  ASSERT_TRUE(asset_is_ready(s, model)) << lanes;
  EXPECT_FALSE(asset_loads_in_flight(s));
  EXPECT_EQ(ready_order, std::vector<u64>{model});

  const TestNodeBlob* m = (const TestNodeBlob*)asset_get_data(s, model);
  u64 mat_a = m->ref.handle;  // written by the resolve step: the first dependency's handle
  ASSERT_TRUE(asset_is_ready(s, mat_a));
  EXPECT_STREQ(asset_get_path(s, mat_a), "cooked/mat_a.qxa");
  const TestNodeBlob* a = (const TestNodeBlob*)asset_get_data(s, mat_a);
  EXPECT_STREQ(asset_get_path(s, a->ref.handle), "cooked/tex_1.qxa");
  u64 bare = asset_find_ready(s, "assets/tex/bare.qxa");
  ASSERT_NE(bare, 0u);
  // The entry is reached directly in the handle array, so the mutex is held while it is read. The
  // 9 was given to the model alone and arrived at this texture two levels down.
  mutex_lock(s->mutex);
  EXPECT_EQ(handle_array_get(&s->entries, bare)->priority, 9);
  mutex_unlock(s->mutex);

  // Unloading the model releases the whole chain; the lane heaps give every byte back.
  u32 before = s->entries.count;
  asset_unload(s, model);
  // There were 69 entries: 64 fillers plus the model, two materials and two textures. `tex_1`
  // counts once although two materials refer to it, so 64 remain.
  EXPECT_EQ(s->entries.count, before - 5);
  EXPECT_EQ(asset_get_state(s, mat_a), 0u);
  EXPECT_EQ(asset_find_ready(s, "cooked/tex_1.qxa"), 0u);
  for (int i = 0; i < 64; ++i) {
    std::string p = "cooked/filler/" + std::to_string(i) + ".qxa";
    // The filler handles were not kept, so they are looked up by path. One unload is enough to
    // drop each entry, which means the lookup adds no reference of its own.
    asset_unload(s, asset_find_ready(s, p.c_str()));
  }
  EXPECT_EQ(s->entries.count, 0u);
  for (u32 l = 0; l < s->lane_count; ++l) EXPECT_EQ(tlsf_size_used(s->lanes[l].heap), 0u) << "lane " << l;
}

TEST(AssetLoad, DependencyChainResolvesInOneFrameOneLane) { chain_in_one_frame(1); }
TEST(AssetLoad, DependencyChainResolvesInOneFrameEightLanes) { chain_in_one_frame(8); }

TEST(AssetLoad, PrioritiesOrderTheReads) {
  TempCwd cwd;
  LaneRig rig(1);
  AssetSystemCreateDesc d{};
  d.lane_read_capacity = 1;  // one read per pass: results come out in queue order
  AssetSystem* s = make_test_system(&d);
  std::vector<std::string> order;
  // The lambda captures nothing, so it converts to a plain function pointer; the vector travels
  // through `user`.
  auto note = [](const AssetReadyInfo* i) {
    auto* o = (std::vector<std::string>*)i->user;
    o->push_back(std::to_string(i->size));
  };
  // Each size is different, so the size reported to the callback tells which request finished.
  struct Req {
    const char* name;
    i32 priority;
    u32 size;
  } reqs[] = {{"low", 0, 64}, {"high", 5, 80}, {"mid", 2, 96}, {"low2", 0, 112}, {"raised", 0, 128}};
  std::vector<u64> handles;
  for (const Req& r : reqs) {
    std::string p = std::string("cooked/") + r.name + ".qxa";
    write_file(p, make_plain("Plain", r.size));
    handles.push_back(load(s, p.c_str(), nullptr, r.priority, note, &order));
  }
  // A second request raises "raised" above everything (its old queue item becomes stale).
  load(s, "cooked/raised.qxa", nullptr, 9);
  rig.frame(s);
  // `raised` (128) comes first at priority 9, then `high` (80) at 5 and `mid` (96) at 2. `low`
  // (64) and `low2` (112) tie at 0 and keep their request order. 128 appears once, so the stale
  // queue item did not publish it again.
  EXPECT_EQ(order, (std::vector<std::string>{"128", "80", "96", "64", "112"}));
}

TEST(AssetLoad, FailedDependencyFailsEachDependentOnceIdle) {
  TempCwd cwd;
  LaneRig rig(2);
  AssetSystem* s = make_test_system();
  write_file("cooked/p1.qxa", make_node(1, {"cooked/gone.qxa"}));
  // `ok` is dependency 0 and loads, `gone` is dependency 1 and has no file. That gives the "1/2
  // deps ready" and `dep[1]` in the message expected below.
  write_file("cooked/p2.qxa", make_node(2, {"cooked/ok.qxa", "cooked/gone.qxa"}));
  write_file("cooked/ok.qxa", make_node(3));
  LogCapture log;
  u64 p1 = load(s, "cooked/p1.qxa");
  u64 p2 = load(s, "cooked/p2.qxa");
  rig.frame(s);
  EXPECT_EQ(asset_get_state(s, p1), (u32)ASSET_FAILED);
  EXPECT_EQ(asset_get_state(s, p2), (u32)ASSET_FAILED);
  // One message for each of the two parents; the missing file itself is not reported with this
  // text.
  EXPECT_EQ(log.count("dependency failed for asset"), 2u);
  EXPECT_TRUE(log.contains("dependency failed for asset 'cooked/p2.qxa' (type='<unknown>', 1/2 deps ready): "
                           "dep[1]='cooked/gone.qxa' (type='<unknown>')"));
  // The failed entries keep their references: unloading them frees the dependencies.
  asset_unload(s, p1);
  asset_unload(s, p2);
  // Four entries existed: two parents, `ok` and `gone`. `gone` is held by both parents, so it can
  // go only after the second unload.
  EXPECT_EQ(s->entries.count, 0u);
}

TEST(AssetLoad, DependencyCycleFailsInsteadOfWaitingForever) {
  TempCwd cwd;
  LaneRig rig(1);
  AssetSystem* s = make_test_system();
  // Only `a` is requested; `b` enters as its dependency and points back, so neither could ever
  // become ready first. `self` is the shortest cycle, a blob that names itself.
  write_file("cooked/a.qxa", make_node(1, {"cooked/b.qxa"}));
  write_file("cooked/b.qxa", make_node(2, {"cooked/a.qxa"}));
  write_file("cooked/self.qxa", make_node(3, {"cooked/self.qxa"}));
  LogCapture log;
  u64 a = load(s, "cooked/a.qxa");
  u64 self = load(s, "cooked/self.qxa");
  rig.frame(s);
  EXPECT_EQ(asset_get_state(s, a), (u32)ASSET_FAILED);
  EXPECT_EQ(asset_get_state(s, self), (u32)ASSET_FAILED);
  EXPECT_TRUE(log.contains("dependency cycle for asset 'cooked/self.qxa'"));
  EXPECT_FALSE(asset_loads_in_flight(s));
}

TEST(AssetLoad, UnloadWhileQueuedSkipsTheStaleItem) {
  TempCwd cwd;
  LaneRig rig(1);
  AssetSystem* s = make_test_system();
  write_file("cooked/a.qxa", make_node(1));
  int called = 0;
  u64 a = load(s, "cooked/a.qxa", nullptr, 0, [](const AssetReadyInfo* i) { ++*(int*)i->user; }, &called);
  // No frame has run yet, so the request is still in the queue when its entry goes. The file
  // exists, so the missing callback is due to the unload and not to a failed read.
  asset_unload(s, a);
  rig.frame(s);
  EXPECT_EQ(called, 0);
  EXPECT_EQ(s->entries.count, 0u);
  // The frame has to take the stale item out of the queue as well, not just pass over it.
  EXPECT_EQ(s->queue_count, 0u);
  EXPECT_FALSE(asset_loads_in_flight(s));
}

TEST(AssetLoad, LaneHeapTooSmallFailsWithItsMessage) {
  TempCwd cwd;
  LaneRig rig(1);
  AssetSystemCreateDesc d{};
  d.skip_builtin_types = 0;
  d.lane_reserve_size = MB(1);
  d.commit_size = KB(64);
  AssetSystem* s = make_test_system(&d);
  // The blob is twice the 1 MB lane heap. The message quotes 2 MB, the decoded size, not the size
  // of the `.zst` file on disk.
  write_file("plain.bin", make_plain("AnimationBlobAsset", MB(2)));
  run("zstd -q -f plain.bin -o cooked/big.zst");
  LogCapture log;
  u64 h = load(s, "cooked/big", "AnimationBlobAsset");
  rig.frame(s);
  EXPECT_EQ(asset_get_state(s, h), (u32)ASSET_FAILED);
  EXPECT_TRUE(log.contains("asset cooked/big: 2 MB does not fit this lane's file heap "
                           "(AssetSystemCreateDesc.lane_reserve_size, 1 MB)"))
      << (log.lines.empty() ? "" : log.lines.back());
}

// Many lanes, many small blobs, requests from another thread during the frames: the run that
// ThreadSanitizer watches.
TEST(AssetLoad, ManyLanesManyBlobsWithConcurrentRequests) {
  TempCwd cwd;
  for (u32 lanes : {1u, 8u}) {
    LaneRig rig(lanes);
    AssetSystem* s = make_test_system();
    const int count = 400;
    for (int i = 0; i < count; ++i) {
      std::string p = "cooked/n/" + std::to_string(i) + ".qxa";
      std::vector<std::string> deps;
      // Blobs 0, 3, 6 and so on depend on their successor, for example 3 on 4. A successor is
      // never a multiple of 3, so no chain is longer than one step. 399 would point past the last
      // file and gets no dependency.
      if (i % 3 == 0 && i + 1 < count) deps.push_back("cooked/n/" + std::to_string(i + 1) + ".qxa");
      write_file(p, make_node((u32)i, deps));
    }
    std::vector<u64> handles(count);
    // Atomic because the main thread sets it while the other thread polls it.
    std::atomic<bool> stop{false};
    // The thread uses `s` and `stop` by reference and must be joined before they go out of scope.
    // No ASSERT stands between here and the join: an early return would destroy a joinable
    // std::thread, which terminates the process.
    std::thread other([&] {
      // A thread that is not a lane asks for and drops assets while the lanes load.
      for (int round = 0; !stop.load(); ++round) {
        std::string p = "cooked/n/" + std::to_string(round % count) + ".qxa";
        AssetLoadDesc d{};
        d.path = p.c_str();
        // Each round pairs one load with one unload, so the thread leaves no references behind. It
        // may drop an asset that the main thread also asked for, and that must not take away the
        // main thread's reference.
        u64 h = asset_load(s, &d);
        (void)asset_get_state(s, h);
        asset_unload(s, h);
      }
    });
    for (int i = 0; i < count; ++i) {
      std::string p = "cooked/n/" + std::to_string(i) + ".qxa";
      handles[i] = load(s, p.c_str(), nullptr, i % 7);
    }
    rig.settle(s, 20);
    stop = true;
    other.join();
    // The other thread may have queued work right up to the join, so the lanes run again before
    // the results are checked.
    rig.settle(s, 20);
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(asset_is_ready(s, handles[i])) << i << " lanes " << lanes;
      // The value written into file `i` must come back through handle `i`, which would expose
      // entries mixed up while slots are released and reused.
      EXPECT_EQ(((TestNodeBlob*)asset_get_data(s, handles[i]))->value, (u32)i);
    }
    // One unload for each load made by this thread. Blobs that are also dependencies are held by
    // their parent too, and the count reaches 0 only if both references are given back.
    for (int i = 0; i < count; ++i) asset_unload(s, handles[i]);
    EXPECT_EQ(s->entries.count, 0u);
  }
}
